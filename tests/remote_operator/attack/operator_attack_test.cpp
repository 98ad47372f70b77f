// The operator page under guests' attacks, in a private network of its own
// (tests/support/with-private-network.sh): the attacker at 10.0.0.7 (private) or
// 198.51.100.7 (public), a flood from addresses of 127.1.0.0/16, staff at 127.0.0.1.
// Every row is bounded in time and count; each says what the attacker gets, whether staff
// is answered meanwhile, and how far memory and descriptors may rise.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include "attacks.hpp"
#include "operator_booth.hpp"
#include "remote_operator/server.hpp"
#include "support/console_capture.hpp"
#include "support/eventually.hpp"

namespace pictova::remote_operator::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kAttacker = "10.0.0.7";
constexpr const char* kPublic = "198.51.100.7";
constexpr const char* kStaff = "127.0.0.1";
constexpr auto kDeadline = 2000ms;

struct AttackRow {
  const char* attack;
  const char* attacker;  // source address
  std::function<std::string(const Target&, const Stop&)> run;
  std::string attacker_sees;
  bool staff_answered_meanwhile;  // else staff is checked once the attack is over
  std::chrono::milliseconds lasts;  // the attack is stopped after this (it may end sooner)
  long rss_rise_kib;
  std::size_t descriptor_rise;  // the attacker's own sockets included, but for the flood
};

class OperatorPageUnderAttack : public ::testing::Test {
 protected:
  void SetUp() override {
    // The usual soft limit of a desktop session, so that a leak of descriptors shows.
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 1024);
    ::setrlimit(RLIMIT_NOFILE, &limit);

    booth_.photo(booth_.party_folder(), "big.jpg", jpeg_of(2400, 1600, 1), 1'700'000'002);
    booth_.photo(booth_.party_folder(), "small.jpg", jpeg_of(64, 48, 2), 1'700'000'001);
    serve(kDeadline);
  }

  // A server (in place of the last one) whose requests must arrive within `deadline`, and
  // staff logged in to it.
  void serve(std::chrono::milliseconds deadline) {
    if (server_) server_->stop();
    OperatorServerOptions options;
    options.port = 0;
    options.password_hash = operator_password_hash();
    options.console = &console_;
    options.request_deadline = deadline;
    server_ = serve_remote_operator({booth_.security, booth_.registry, nullptr}, options);
    ASSERT_GT(server_->port(), 0);
    staff_target_ = {kStaff, server_->port()};
    const int probe = connect_from(kAttacker, kAttacker, server_->port());
    if (probe < 0) GTEST_FAIL() << "no 10.0.0.7 (run this binary through tests/support/with-private-network.sh)";
    ::close(probe);
    staff_cookie_ = log_in_from(kStaff, staff_target_, kOperatorPassword);
    ASSERT_FALSE(staff_cookie_.empty());
  }

  Target attacker_target(const char* source) const {
    return {std::string(source) == kPublic ? kPublic : kAttacker, server_->port()};
  }

  // The staff's gallery, on a connection of its own: the time in ms, or none without a 200.
  std::optional<double> staff_gallery() {
    const auto start = AttackClock::now();
    const Reply reply = exchange(kStaff, staff_target_, get_request(staff_target_, "/operator/api/gallery", staff_cookie_));
    if (reply.status != 200) return std::nullopt;
    return ms_between(start, AttackClock::now());
  }

  OperatorBooth booth_;
  support::ConsoleCapture console_;
  std::unique_ptr<OperatorServer> server_;
  Target staff_target_;
  std::string staff_cookie_;
};

std::string cut_in_time(const std::string& seen, int count) {
  return seen == std::to_string(count) + "/" + std::to_string(count) + " cut" ? "all cut" : seen;
}

TEST_F(OperatorPageUnderAttack, StaffIsServedAndTheKioskKeepsItsMemoryAndFiles) {
  const std::string big_preview_path = [&] {
    const Reply listed =
        exchange(kStaff, staff_target_, get_request(staff_target_, "/operator/api/gallery", staff_cookie_));
    const auto at = listed.body.find("\"mediaId\":\"");
    return at == std::string::npos ? std::string() : "/operator/api/photos/" + listed.body.substr(at + 11, 36);
  }();
  ASSERT_FALSE(big_preview_path.empty());

  const std::string slow_head = "GET /operator HTTP/1.1\r\nHost: 10.0.0.7:" + std::to_string(server_->port()) + "\r\n";
  const std::string slow_body = "POST /operator/api/session HTTP/1.1\r\nHost: 10.0.0.7:" +
                                std::to_string(server_->port()) +
                                "\r\nContent-Type: application/json\r\nContent-Length: 1000\r\n\r\n{";
  const auto lasting = kDeadline + 1500ms;

  const AttackRow rows[] = {
      {"chunked upload of 512 MiB", kAttacker,
       [](const Target& t, const Stop& stop) { return chunked_upload(kAttacker, t, 512u << 20, stop); }, "413 cut",
       false, 20s, 16 * 1024, 8},
      {"chunked upload of 512 MiB from a public address", kPublic,
       [](const Target& t, const Stop& stop) { return chunked_upload(kPublic, t, 512u << 20, stop); }, "413 cut",
       false, 20s, 16 * 1024, 8},
      {"JSON body from a public address", kPublic,
       [](const Target& t, const Stop&) {
         const Reply r = exchange(kPublic, t, post_request(t, "/operator/api/jobs",
                                                     R"({"photoId": "x", "printerName": "P", "copies": 1})" +
                                                         std::string(60'000, ' ')));
         return std::to_string(r.status) + " " + r.body;
       },
       "403 Private LAN only", false, 5s, 16 * 1024, 8},
      {"101 header lines", kAttacker, [](const Target& t, const Stop& s) { return big_head(kAttacker, t, 100, 20, s); },
       "431 closed", false, 5s, 16 * 1024, 8},
      {"17 KiB of head", kAttacker, [](const Target& t, const Stop& s) { return big_head(kAttacker, t, 17, 1024, s); },
       "431 closed", false, 5s, 16 * 1024, 8},
      {"1,000,000 header lines", kAttacker,
       [](const Target& t, const Stop& s) { return big_head(kAttacker, t, 1'000'000, 20, s); }, "431 closed", false,
       20s, 16 * 1024, 8},
      {"40 connections from one address", kAttacker,
       [](const Target& t, const Stop& s) { return hold_connections(kAttacker, t, 40, s); }, "16 held", true, 1500ms,
       16 * 1024, 40 + 16 + 8},
      {"16 idle connections", kAttacker,
       [](const Target& t, const Stop& s) { return cut_in_time(trickle(kAttacker, t, 16, "", 1h, s), 16); },
       "all cut", true, lasting, 16 * 1024, 32 + 8},
      {"16 slowloris heads", kAttacker,
       [slow_head](const Target& t, const Stop& s) {
         return cut_in_time(trickle(kAttacker, t, 16, slow_head, 500ms, s), 16);
       },
       "all cut", true, lasting, 16 * 1024, 32 + 8},
      {"16 slow bodies", kAttacker,
       [slow_body](const Target& t, const Stop& s) {
         return cut_in_time(trickle(kAttacker, t, 16, slow_body, 500ms, s), 16);
       },
       "all cut", true, lasting, 16 * 1024, 32 + 8},
      {"10 clients fetching previews", kAttacker,
       [big_preview_path](const Target& t, const Stop& stop) {
         const std::string cookie = log_in_from(kAttacker, t, kOperatorPassword);
         std::vector<std::future<int>> clients;
         for (int i = 0; i < 10; ++i)
           clients.push_back(std::async(std::launch::async, [&] {
             int ok = 0;
             for (int n = 0; n < 50 && !stop; ++n)
               ok += exchange(kAttacker, t, get_request(t, big_preview_path, cookie), 10s).status == 200;
             return ok;
           }));
         int ok = 0;
         for (auto& c : clients) ok += c.get();
         return ok > 0 ? std::string("previews served") : "no preview";
       },
       // Two decodes at a time; the sanitizer's quarantine (256 MiB) keeps what they free for a while,
       // on top of the decoders' own working memory.
       "previews served", true, 3s, 512 * 1024, 20 + 20 + 8},
  };

  for (const AttackRow& row : rows) {
    SCOPED_TRACE(row.attack);
    const Target target = attacker_target(row.attacker);
    const AttackOutcome outcome = run_attack(
        [&](const Stop& stop) { return row.run(target, stop); },
        row.staff_answered_meanwhile ? std::function<std::optional<double>()>([this] { return staff_gallery(); })
                                     : nullptr,
        20, row.lasts);
    EXPECT_EQ(outcome.attacker_sees, row.attacker_sees);
    // Answered, each within the exchange's 3 s; how fast is scripts/bench-operator's figure.
    if (row.staff_answered_meanwhile) {
      EXPECT_EQ(outcome.staff_failed, 0);
    }
    EXPECT_TRUE(staff_gallery().has_value()) << "staff after the attack";
    EXPECT_LE(outcome.rss_rise_kib, row.rss_rise_kib);
    EXPECT_LE(outcome.descriptor_rise, row.descriptor_rise);
    EXPECT_TRUE(outcome.files_ok);
  }
  EXPECT_TRUE(console_.err_lines().empty());
}

TEST_F(OperatorPageUnderAttack, AFloodOfConnectionsLeavesTheKioskItsDescriptors) {
  const std::size_t fds_before = open_descriptors();
  Flood flood(staff_target_, 5000, 30s);
  std::size_t fds_peak = fds_before;
  bool files_ok = true;
  for (const auto until = AttackClock::now() + 35s; flood.running() && AttackClock::now() < until;) {
    fds_peak = std::max(fds_peak, open_descriptors());
    files_ok = files_ok && files_can_be_opened(64);
    std::this_thread::sleep_for(5ms);
  }
  flood.finish();
  EXPECT_EQ(flood.made, 5000);
  // The attacker's count also holds connections still waiting in the kernel's backlog,
  // which cost the kiosk nothing; the kiosk's own descriptors are what the cap bounds.
  EXPECT_GE(flood.most_kept, 200);
  EXPECT_LE(fds_peak - fds_before, 256u + 8u);
  EXPECT_TRUE(files_ok);
  EXPECT_TRUE(support::eventually([this] { return staff_gallery().has_value(); }, 10s));
}

// Each siege against the page's own cuts (10 s for a request, 5 s idle), a few seconds
// long: staff's work goes on, a new device logs in, and the page stays within its descriptors.
TEST_F(OperatorPageUnderAttack, StaffAndNewDevicesGetThroughEverySiege) {
  serve(OperatorServerOptions{}.request_deadline);
  if (HasFatalFailure()) return;
  const Reply listed =
      exchange(kStaff, staff_target_, get_request(staff_target_, "/operator/api/gallery", staff_cookie_));
  const auto at = listed.body.find("\"mediaId\":\"");
  ASSERT_NE(at, std::string::npos) << listed.body;
  const std::string photo_id = listed.body.substr(at + 11, 36);
  const StaffWork work{staff_cookie_, "/operator/api/photos/" + photo_id,
                       R"({"photoId": ")" + photo_id + R"(", "printerName": "Booth Printer", "copies": 1})",
                       kOperatorPassword};
  std::string seen;
  for (const SiegeKind& kind : kSieges) {
    SCOPED_TRACE(kind.name);
    const SiegeOutcome outcome = staff_during_siege(staff_target_, kind, 5s, work);
    seen += std::string(kind.name) + ": " + outcome.summary() + "; ";
    EXPECT_GT(outcome.reopened, 0) << "the page was never full: " << outcome.seen;
    EXPECT_GE(outcome.staff_answered(), 0.9) << outcome.summary();
    EXPECT_EQ(outcome.kept_answered, outcome.kept_asked) << outcome.summary();
    EXPECT_TRUE(outcome.download_complete.value_or(false)) << outcome.summary();
    // The print route's own answer (this kiosk has no spooler): the request was neither
    // refused at the door nor cut while its pieces came.
    EXPECT_EQ(outcome.print_reply.status, 503) << outcome.summary();
    EXPECT_EQ(outcome.print_reply.body, "Printers unavailable");
    // A new device may meet the crowd's churn once in a while, no more.
    EXPECT_GE(outcome.logins, kind.new_devices - 1) << outcome.summary();
    // The page's connections, its room over the total and its lobby, and staff's own sockets.
    EXPECT_LE(outcome.socket_rise, 256u + 8u + 5u) << outcome.summary();
  }
  RecordProperty("sieges", seen);
  EXPECT_TRUE(console_.err_lines().empty());
}

// Connections from 17 addresses of 127.2.0.0/16, 16 each (over the total), one after
// another; once the page has closed those over the total, a page request on each that is
// still open.
struct Burst {
  int closed_at_once = 0;  // closed before the requests went out: the room over the total
  int answered = 0;        // open ones answered with the page
  int unanswered = 0;      // open ones that got nothing before the wait ran out
};

Burst burst_over_the_total(const Target& target) {
  const std::size_t sockets_before = open_sockets();
  std::vector<int> fds;
  for (std::uint32_t peer = 1; peer <= 17; ++peer) {
    const std::string source = "127.2.0." + std::to_string(peer);
    for (int i = 0; i < 16; ++i)
      if (const int fd = connect_from(source, target.address, target.port); fd >= 0) fds.push_back(fd);
  }
  // Those over the total are closed as the page takes them in, the two it seats in its lobby
  // after half a second: a second, or on a busy machine until they are, well within the
  // idle cut (5 s) of those it keeps.
  const std::size_t total = OperatorServerOptions{}.max_connections;
  const std::size_t over = fds.size() > total ? fds.size() - total : 0;
  std::this_thread::sleep_for(1s);
  for (const auto until = AttackClock::now() + 2s;
       static_cast<std::size_t>(std::ranges::count_if(fds, closed_now)) < over && AttackClock::now() < until;)
    std::this_thread::sleep_for(50ms);
  Burst burst;
  std::vector<int> kept;
  for (int fd : fds) {
    if (closed_now(fd))
      ++burst.closed_at_once;
    else
      kept.push_back(fd);
  }
  const std::string request = get_request(target, "/operator");
  for (int fd : kept) send_all(fd, request);
  // Every reply at once: a server that stalls leaves the requests unread until its idle cut
  // closes their connections, unanswered.
  std::vector<std::string> seen(kept.size());
  std::vector<bool> done(kept.size(), false);
  std::size_t pending = kept.size();
  for (const auto until = AttackClock::now() + 10s; pending > 0 && AttackClock::now() < until;) {
    std::vector<pollfd> waiting;
    std::vector<std::size_t> which;
    for (std::size_t i = 0; i < kept.size(); ++i)
      if (!done[i]) {
        waiting.push_back({kept[i], POLLIN, 0});
        which.push_back(i);
      }
    if (::poll(waiting.data(), waiting.size(), 100) <= 0) continue;
    for (std::size_t k = 0; k < waiting.size(); ++k) {
      if (waiting[k].revents == 0) continue;
      const std::size_t i = which[k];
      char buffer[4096];
      const ssize_t n = ::recv(kept[i], buffer, sizeof buffer, MSG_DONTWAIT);
      if (n > 0) seen[i].append(buffer, static_cast<std::size_t>(n));
      if (n <= 0 || seen[i].find("\r\n\r\n") != std::string::npos) {
        done[i] = true;
        --pending;
      }
    }
  }
  for (const std::string& reply : seen) ++(reply.starts_with("HTTP/1.1 200") ? burst.answered : burst.unanswered);
  for (int fd : fds) ::close(fd);
  // The page has let go of them before the next burst.
  for (const auto until = AttackClock::now() + 10s; open_sockets() > sockets_before && AttackClock::now() < until;)
    std::this_thread::sleep_for(20ms);
  return burst;
}

TEST_F(OperatorPageUnderAttack, EveryBurstOverTheTotalIsAnsweredUpToItAndClosedBeyond) {
  // The page's own cuts: those it keeps wait for their requests up to its idle cut.
  serve(OperatorServerOptions{}.request_deadline);
  if (HasFatalFailure()) return;
  // The old stall struck about one burst in three, at random: enough bursts to see it.
  constexpr int kBursts = 8;
  for (int round = 0; round < kBursts; ++round) {
    SCOPED_TRACE("burst " + std::to_string(round + 1));
    const Burst burst = burst_over_the_total(staff_target_);
    EXPECT_EQ(burst.closed_at_once, 17 * 16 - 256);
    EXPECT_EQ(burst.answered, 256);
    EXPECT_EQ(burst.unanswered, 0);
  }
  EXPECT_TRUE(staff_gallery().has_value());
}

}  // namespace
}  // namespace pictova::remote_operator::test
