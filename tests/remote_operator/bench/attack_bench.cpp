// The operator page under guests' attacks on an optimised build, with the server's own
// limits (scripts/bench-operator runs it inside tests/support/with-private-network.sh):
// a staff member's gallery (100 photos) at 127.0.0.1 on a reused and on a new connection,
// and while an attacker at 10.0.0.7 tries each attack; the attack's peak memory; staff's work
// while crowds keep the page full; and a flood of connection attempts from 5,000 addresses.
//   pictova_operator_attack_bench <photo.jpg> [seconds of each siege, default 30] [--sieges-only]
#include <sys/resource.h>

#include <cstdio>
#include <iostream>
#include <stdexcept>

#include "attacks.hpp"
#include "operator_booth.hpp"
#include "remote_operator/server.hpp"
#include "support/bench.hpp"

namespace {

using namespace pictova::remote_operator;
using namespace pictova::remote_operator::test;
using namespace std::chrono_literals;

constexpr const char* kAttacker = "10.0.0.7";
constexpr const char* kStaff = "127.0.0.1";

}  // namespace

// One server and one staff session serve the whole run: setup, gallery timings, attack rows,
// sieges, then the flood. Results are only printed, never judged, so a slow figure still exits 0;
// a missing argument gives 2 and an exception gives 1.
int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: " << argv[0] << " PHOTO.jpg\n";
    return 2;
  }
  const std::string photo = OperatorBooth::read_file(argv[1]);
  // Arguments are positional: the flag is looked for only in third place, so the seconds must be
  // given to use it. Text that is not a number becomes 0 in atoi.
  const std::chrono::seconds siege_seconds(argc > 2 ? std::atoi(argv[2]) : 30);
  const bool everything = argc <= 3 || std::string(argv[3]) != "--sieges-only";
  // The soft limit of descriptors a desktop session gives a program.
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  // The soft limit may not exceed the hard one, hence the minimum: a hard limit of 512 gives 512,
  // a higher one gives 1024. It is set before the server and its clients open sockets.
  limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 1024);
  ::setrlimit(RLIMIT_NOFILE, &limit);
  try {
    // Declared before the server, which is handed the booth's security and registry, so that on
    // leaving the block, also by an exception, the server is destroyed first.
    OperatorBooth booth;
    for (int i = 0; i < 100; ++i)
      booth.photo(booth.party_folder(), "photo_" + std::to_string(i) + ".jpg", photo, 1'700'000'000 + i);
    OperatorServerOptions options;
    // Port 0 lets the system choose a free port, so every target below is built from
    // server->port() after the start.
    options.port = 0;
    options.password_hash = operator_password_hash();
    auto server = serve_remote_operator({booth.security, booth.registry, nullptr}, options);
    if (server->port() == 0) throw std::runtime_error("no port");
    const Target staff{kStaff, server->port()};
    const Target attacker{kAttacker, server->port()};
    const std::string cookie = log_in_from(kStaff, staff, kOperatorPassword);
    if (cookie.empty()) throw std::runtime_error("login failed (run inside with-private-network.sh)");
    const std::string gallery = get_request(staff, "/operator/api/gallery", cookie);
    const Reply listed = exchange(kStaff, staff, gallery);
    // The searched text is 11 characters long, so at + 11 is where the id starts, and the 36
    // characters from there are taken as the id. The first photo listed stands for all previews
    // and prints.
    const auto at = listed.body.find("\"mediaId\":\"");
    if (listed.status != 200 || at == std::string::npos) throw std::runtime_error("gallery failed");
    const std::string preview = "/operator/api/photos/" + listed.body.substr(at + 11, 36);

    if (everything) {
      // ---- the gallery on reused connections (rounds of four requests) and on new ones ----
      std::vector<double> reused, fresh;
      for (int round = 0; round < 10; ++round) {
        const int fd = connect_from(kStaff, kStaff, server->port());
        for (int i = 0; i < 4 && fd >= 0; ++i) {
          const auto start = AttackClock::now();
          if (!send_all(fd, gallery) || read_reply(fd).status != 200) throw std::runtime_error("gallery failed");
          // The first request on each connection is sent but not counted, so ten full rounds give
          // 10 x 3 = 30 samples.
          if (i > 0) reused.push_back(ms_between(start, AttackClock::now()));
        }
        ::close(fd);
        // The clock starts before the exchange, so this figure includes opening the connection,
        // unlike the reused one.
        const auto start = AttackClock::now();
        if (exchange(kStaff, staff, gallery).status != 200) throw std::runtime_error("gallery failed");
        fresh.push_back(ms_between(start, AttackClock::now()));
      }
      std::printf("gallery of 100 photos, reused connection: median %.2f ms over %zu requests\n",
                  pictova::support::median(reused), reused.size());
      std::printf("gallery of 100 photos, new connection each: median %.2f ms\n", pictova::support::median(fresh));

      // ---- staff's gallery while each attack runs ----
      const auto staff_gallery = [&]() -> std::optional<double> {
        // Any answer but a 200 yields no value, which the table counts as a lost request.
        const auto start = AttackClock::now();
        if (exchange(kStaff, staff, gallery, 5s).status != 200) return std::nullopt;
        return ms_between(start, AttackClock::now());
      };
      const std::string host = attacker.host();
      // The empty line that would end the head is left out, so the request stays incomplete
      // however long the bytes trickle in.
      const std::string slow_head = "GET /operator HTTP/1.1\r\nHost: " + host + "\r\n";
      // The head is complete and promises 1000 bytes, but only one is sent at once. At a byte
      // every 4 s the other 999 would take 3996 s, over an hour.
      const std::string slow_body = "POST /operator/api/session HTTP/1.1\r\nHost: " + host +
                                    "\r\nContent-Type: application/json\r\nContent-Length: 1000\r\n\r\n{";
      // Rows with staff_meanwhile measure staff's gallery during the attack and leave lasts at
      // zero; the two upload rows have no staff and set 60 s instead. The first row attacks
      // nothing and is the baseline for the others.
      const struct {
        const char* name;
        std::function<std::string(const Stop&)> attack;
        bool staff_meanwhile;
        std::chrono::milliseconds lasts;
      } rows[] = {
          {"no attack", [](const Stop&) { return std::string("-"); }, true, 0ms},
          {"16 idle connections", [&](const Stop& s) { return trickle(kAttacker, attacker, 16, "", 1h, s); }, true, 0ms},
          {"16 slowloris heads (a byte every 4 s)",
           [&](const Stop& s) { return trickle(kAttacker, attacker, 16, slow_head, 4s, s); }, true, 0ms},
          {"16 slow bodies (a byte every 4 s)",
           [&](const Stop& s) { return trickle(kAttacker, attacker, 16, slow_body, 4s, s); }, true, 0ms},
          // The pace of the attack test's rows.
          {"16 slowloris heads (a byte every 500 ms)",
           [&](const Stop& s) { return trickle(kAttacker, attacker, 16, slow_head, 500ms, s); }, true, 0ms},
          {"16 slow bodies (a byte every 500 ms)",
           [&](const Stop& s) { return trickle(kAttacker, attacker, 16, slow_body, 500ms, s); }, true, 0ms},
          {"64 idle connections from one address",
           [&](const Stop& s) { return hold_connections(kAttacker, attacker, 64, s); }, true, 0ms},
          {"10 clients fetching previews",
           [&](const Stop& stop) {
             // The login uses the right password, and the ten clients share its one session.
             const std::string guest = log_in_from(kAttacker, attacker, kOperatorPassword);
             // Stop is read only between requests, so a client finishes its current exchange, with
             // its 30 s limit, before it leaves.
             std::vector<std::thread> clients;
             std::atomic<int> ok = 0;
             for (int i = 0; i < 10; ++i)
               clients.emplace_back([&] {
                 while (!stop) ok += exchange(kAttacker, attacker, get_request(attacker, preview, guest), 30s).status == 200;
               });
             // All clients must be joined before the count is read, and before the locals they
             // hold by reference go out of scope.
             for (auto& c : clients) c.join();
             return std::to_string(ok.load()) + " previews";
           },
           true, 0ms},
          {"chunked upload of 512 MiB",
           [&](const Stop& s) { return chunked_upload(kAttacker, attacker, 512u << 20, s); }, false, 60s},
          {"1,000,000 header lines (19 MiB)",
           [&](const Stop& s) { return big_head(kAttacker, attacker, 1'000'000, 20, s); }, false, 60s},
      };
      std::printf("\n%-40s %22s %10s %5s  %s\n", "attack", "staff median / worst", "peak RSS+", "fds+", "attacker sees");
      for (const auto& row : rows) {
        const AttackOutcome outcome =
            run_attack(row.attack, row.staff_meanwhile ? staff_gallery : std::function<std::optional<double>()>(),
                       20, row.lasts);
        // A request not answered within 5 s counts as lost (and as 5 s in the median).
        std::vector<double> ms = outcome.staff_ms;
        // Lost requests go in before the sort, so they pull both figures up: 10 and 12 ms with two
        // lost become 10, 12, 5000, 5000, shown as "5000.0 / 5000 ms (2 lost)".
        ms.insert(ms.end(), outcome.staff_failed, 5000.0);
        std::ranges::sort(ms);
        char staff_text[64] = "-";
        // Without samples the "-" stays, and ms.back() is not called on an empty vector.
        if (row.staff_meanwhile && !ms.empty())
          std::snprintf(staff_text, sizeof staff_text, "%.1f / %.0f ms%s", ms[ms.size() / 2], ms.back(),
                        outcome.staff_failed ? (" (" + std::to_string(outcome.staff_failed) + " lost)").c_str() : "");
        std::printf("%-40s %22s %6.1f MiB %5zu  %s\n", row.name, staff_text, outcome.rss_rise_kib / 1024.0,
                    outcome.descriptor_rise, outcome.attacker_sees.c_str());
        // Shows each row as it is finished, even when the output goes to a pipe or file.
        std::fflush(stdout);
        // Whatever the attack left behind is closed before the next one.
        std::this_thread::sleep_for(500ms);
      }
    }

    // ---- sieges that keep the page full: staff's work meanwhile, and the kiosk at rest after ----
    const StaffWork work{cookie, preview,
                         R"({"photoId": ")" + listed.body.substr(at + 11, 36) +
                             R"(", "printerName": "Booth Printer", "copies": 1})",
                         kOperatorPassword};
    std::printf("\nsieges of %lld s each (staff's fresh requests answered, median; on the kept-alive connection; "
                "a slow download; a print sent in pieces over 4 s; logins from new devices):\n",
                static_cast<long long>(siege_seconds.count()));
    for (const SiegeKind& kind : kSieges) {
      const SiegeOutcome outcome = staff_during_siege(staff, kind, siege_seconds, work);
      std::this_thread::sleep_for(1s);  // what the siege left is closed
      // The CPU time spent over two seconds of sleep is halved to give a rate: a rise of 5 ms
      // prints as 2.5 ms CPU/s. Reading it before the pause above would count the siege's clean-up
      // as rest.
      const double cpu_before = cpu_ms();
      std::this_thread::sleep_for(2s);
      std::printf("  %-48s %s; sockets +%zu; at rest %.1f ms CPU/s (%s)\n", kind.name, outcome.summary().c_str(),
                  outcome.socket_rise, (cpu_ms() - cpu_before) / 2, outcome.seen.c_str());
      std::fflush(stdout);
    }

    if (everything) {
      // ---- a flood of connection attempts from 5,000 addresses ----
      const std::size_t fds_before = open_descriptors();
      std::size_t fds_peak = fds_before;
      bool files_ok = true;
      Flood flood(staff, 5000, 60s);
      // The deadline is computed once and leaves 5 s beyond the 60 s given to the flood, so the
      // sampling ends even if the flood still reports running.
      for (const auto until = AttackClock::now() + 65s; flood.running() && AttackClock::now() < until;) {
        fds_peak = std::max(fds_peak, open_descriptors());
        // One failure settles the result: files_ok stays false and the short circuit skips later
        // probes.
        files_ok = files_ok && files_can_be_opened(64);
        std::this_thread::sleep_for(5ms);
      }
      const std::string flood_text = flood.finish();
      std::printf("\nflood of 5,000 addresses: %s; the server's descriptors +%zu at most; files %s\n",
                  flood_text.c_str(), fds_peak - fds_before, files_ok ? "could always be opened" : "COULD NOT be opened");
    }
    server->stop();
  } catch (const std::exception& e) {
    // Rows already printed remain valid output; only the measurements after the failure are
    // missing.
    std::cerr << "benchmark failed: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
