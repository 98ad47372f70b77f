// Timings of the operator page's previews on an optimised build (scripts/bench-operator):
//   - one preview of a 4000 × 3000 JPEG through the route, side by side with vipsthumbnail
//     making a 320 × 320-bounded JPEG of quality 75 from the same file;
//   - the 100 previews of a full gallery fetched over six connections, as a browser does.
//   pictova_operator_bench <photo.jpg (4000 × 3000)> [runs]
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <httplib.h>
#include <iostream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "operator_booth.hpp"
#include "remote_operator/server.hpp"
#include "support/bench.hpp"

// Builds a booth of 100 copies of one photo, serves it on loopback inside this process, logs in
// over HTTP and reads the gallery for the media ids. The session cookie and those ids then feed
// two measurements: single previews, each followed by a run of an outside program, and
// whole-gallery fetches shared among threads. A missing argument ends with 2. A failed step throws
// to the one handler in main, which ends with 1, so no figure is printed for a measurement in
// which a request failed.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace pictova::remote_operator;

// Keeps fractions of a millisecond, and the steady clock does not jump when the system time is
// changed.
double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: " << argv[0] << " PHOTO.jpg [runs]\n";
    return 2;
  }
  const std::string photo = test::OperatorBooth::read_file(argv[1]);
  // atoi gives 0 for text that is not a number and max raises that to 1, so the medians have at
  // least one sample.
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;
  try {
    test::OperatorBooth booth;
    // The files share their bytes but get write times one second apart, 1'700'000'000 to
    // 1'700'000'099.
    for (int i = 0; i < 100; ++i)
      booth.photo(booth.party_folder(), "photo_" + std::to_string(i) + ".jpg", photo, 1'700'000'000 + i);
    OperatorServerOptions options;
    options.host = "127.0.0.1";
    // Port 0 lets the system pick one; the port in use is read back below, where 0 counts as a
    // failed start.
    options.port = 0;
    options.password_hash = test::operator_password_hash();
    auto server = serve_remote_operator({booth.security, booth.registry, nullptr}, options);
    const int port = server->port();
    if (port == 0) throw std::runtime_error("no port");
    const std::string origin = "http://127.0.0.1:" + std::to_string(port);

    httplib::Client login("127.0.0.1", port);
    auto session = login.Post("/operator/api/session", {{"Origin", origin}},
                              std::string(R"({"password": ")") + test::kOperatorPassword + "\"}", "application/json");
    if (!session || session->status != 204) throw std::runtime_error("login failed");
    const std::string set_cookie = session->get_header_value("set-cookie");
    // Set-Cookie also carries attributes such as Path; only the name=value part before the first
    // semicolon belongs in a Cookie header.
    const httplib::Headers cookie{{"Cookie", set_cookie.substr(0, set_cookie.find(';'))}};
    auto listed = login.Get("/operator/api/gallery", cookie);
    if (!listed || listed->status != 200) throw std::runtime_error("gallery failed");
    std::vector<std::string> ids;
    const nlohmann::json gallery = nlohmann::json::parse(listed->body);
    for (const auto& p : gallery["photos"]) ids.push_back(p["mediaId"]);
    // The last figure divides by 100, so another gallery size would falsify it.
    if (ids.size() != 100) throw std::runtime_error("expected 100 photos");

    // ---- one preview through the route, against vipsthumbnail ----
    const std::string one = booth.party_folder() / "photo_0.jpg";
    const std::string reference = (booth.temp.root() / "reference.jpg").string();
    std::vector<double> ours, theirs;
    for (int r = 0; r <= runs; ++r) {  // run 0 warms the page cache and is not counted
      const auto start = Clock::now();
      // All photos have the same bytes, so this and photo_0.jpg are equal work whichever file the
      // last id names.
      auto preview = login.Get("/operator/api/photos/" + ids.back(), cookie);
      const double t = ms_since(start);
      if (!preview || preview->status != 200) throw std::runtime_error("preview failed");
      const double v = pictova::support::run_program_ms({"vipsthumbnail", one, "--size", "320x320", "-o", reference + "[Q=75]"});
      // Skipped only after both sides have run, so run 0 warms up both.
      if (r == 0) continue;
      ours.push_back(t);
      theirs.push_back(v);
    }
    std::printf("preview of a 4000 x 3000 JPEG through the route: median %.1f ms over %d runs\n", pictova::support::median(ours), runs);
    std::printf("vipsthumbnail --size 320x320 (Q=75), whole process:  median %.1f ms\n", pictova::support::median(theirs));
    std::printf("ratio route / vipsthumbnail: %.2f\n", pictova::support::median(ours) / pictova::support::median(theirs));

    // ---- the whole gallery's previews over six connections ----
    std::vector<double> walls;
    for (int r = 0; r < std::max(1, runs / 2); ++r) {
      std::atomic<std::size_t> next = 0;
      std::atomic<int> failures = 0;
      const auto start = Clock::now();
      std::vector<std::thread> connections;
      for (int c = 0; c < 6; ++c) {
        connections.emplace_back([&] {
          httplib::Client client("127.0.0.1", port);
          client.set_keep_alive(true);
          client.set_read_timeout(std::chrono::seconds(60));
          // next++ gives each index to one thread, so a faster connection simply takes more of
          // them. Each thread stops at its first index past the end.
          for (std::size_t i = next++; i < ids.size(); i = next++) {
            auto res = client.Get("/operator/api/photos/" + ids[i], cookie);
            // An exception leaving a thread function would end the process, so failures are
            // counted here and raised by main after the join.
            if (!res || res->status != 200) ++failures;
          }
        });
      }
      // The threads hold references to this round's locals and must end before those do.
      for (auto& t : connections) t.join();
      if (failures) throw std::runtime_error("previews failed");
      walls.push_back(ms_since(start));
    }
    // Wall time shared out, not the wait for one request: 500 ms prints as 5.0 ms a preview.
    std::printf("100 previews of 4000 x 3000 JPEGs over 6 connections: median %.0f ms (%.1f ms a preview)\n",
                pictova::support::median(walls), pictova::support::median(walls) / 100);
    server->stop();
  } catch (const std::exception& e) {
    std::cerr << "benchmark failed: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
