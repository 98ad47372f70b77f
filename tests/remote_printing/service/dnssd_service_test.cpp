// Discovery against a real avahi-daemon; with-avahi.sh runs this binary in a network
// namespace of its own, beside a private daemon.
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <functional>
#include <thread>

#include "e2e/webdriver.hpp"
#include "remote_printing/discovery.hpp"
#include "remote_printing/print_server.hpp"
#include "support/fake_http_peer.hpp"
#include "support/files.hpp"
#include "support/temp_data_dir.hpp"

namespace pictova::remote_printing {
namespace {

using namespace std::chrono_literals;
using e2e::ChildProcess;

// Fixture in which each test gets its own discovery state, fake print server and temporary
// directory. Members are destroyed in reverse order, so the discovery state is released before the
// peer and the directory holding the publishers' log.
class AvahiDiscovery : public testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here makes gtest skip the test body, so the tests can dereference state_
    // without checking it.
    auto started = start_print_server_discovery();
    ASSERT_TRUE(started) << started.error();
    state_ = std::move(*started);
    // The id matches the id=srv-1 that the tests publish. The name need not match: the two-address
    // test announces "Two" and still expects the reach to succeed.
    server_.on("GET", "/v1/info",
               support::FakeReply(200, R"({"id":"srv-1","displayName":"Front","apiVersion":1,"appVersion":"1.0.0"})"));
  }

  ChildProcess run(std::vector<std::string> argv) {
    return ChildProcess::start(argv, {}, temp_.root() / "publishers.log");
  }

  // Options have to precede the positional arguments, and TXT entries come last. With options
  // {"-H", "two-addresses.local"} the command reads: avahi-publish-service -H two-addresses.local
  // "Two Addresses" _pictova-print._tcp PORT id=srv-1 name=Two. The port is the fake peer's, so a
  // reach ends up there.
  ChildProcess publish(const std::string& instance, std::vector<std::string> txt,
                       std::vector<std::string> options = {}) {
    std::vector<std::string> argv = {"avahi-publish-service"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), {instance, "_pictova-print._tcp", std::to_string(server_.port())});
    argv.insert(argv.end(), txt.begin(), txt.end());
    return run(argv);
  }

  // Polls the listing until `done` holds; false after `limit`.
  bool wait_for(const std::function<bool(const std::vector<RemoteServerEntry>&)>& done,
                std::chrono::milliseconds limit = 15s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      // The listing is checked before the clock, so a limit of 0s still gives exactly one look.
      // Tests use that to assert that something holds right now.
      if (done(list_print_servers(*state_))) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(50ms);
    }
  }

  // The result points into `entries` and is valid only as long as that vector. Callers that pass a
  // temporary may do no more than compare it with nullptr.
  static const RemoteServerEntry* find(const std::vector<RemoteServerEntry>& entries, const std::string& id) {
    for (const auto& e : entries)
      if (e.id == id) return &e;
    return nullptr;
  }

  // Copies the list while holding the mutex that guards the records. at() throws for an unknown
  // id, so callers first make sure that the id is listed.
  std::vector<std::string> candidates_of(const std::string& id) {
    std::lock_guard lock(state_->discovered->mutex);
    return state_->discovered->records.at(id).candidates;
  }

  // Polls a shell command (run in this namespace) until it succeeds, or fails when
  // `succeeds` is false; false after 10 s.
  static bool until_command(const std::string& command, bool succeeds) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      // Exit status 0 counts as success, and any other result as failure. The command runs to its
      // end before the deadline is looked at again.
      if ((std::system((command + " >/dev/null 2>&1").c_str()) == 0) == succeeds) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  support::TempDataDir temp_;
  support::FakeHttpPeer server_;
  std::shared_ptr<RemotePrinterDiscovery> state_;
};

TEST_F(AvahiDiscovery, APublishedServerIsListedReachedAndRemoved) {
  // Taken before anything is published, so last_seen has to lie between this moment and the check
  // below.
  const auto before = unix_time_ms();
  // This publisher runs until the end of the test, so srv-2 cannot be missing merely because its
  // service was withdrawn.
  ChildProcess refused = publish("Old Server", {"id=srv-2", "name=Old", "api=2"});
  ChildProcess front = publish("Front Server", {"id=srv-1", "name=Front", "api=1", "version=1.0.0"});

  ASSERT_TRUE(wait_for([](const auto& entries) { return find(entries, "srv-1") != nullptr; }))
      << support::read_text(temp_.root() / "publishers.log");
  // Kept in a local because `entry` points into it.
  auto entries = list_print_servers(*state_);
  const RemoteServerEntry* entry = find(entries, "srv-1");
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->display_name, "Front");
  EXPECT_EQ(entry->endpoint, server_.base_url());
  EXPECT_EQ(entry->api_version, 1u);
  EXPECT_EQ(entry->app_version, "1.0.0");
  EXPECT_EQ(entry->source, "mdns");
  EXPECT_GE(entry->last_seen, before);
  EXPECT_LE(entry->last_seen, unix_time_ms());
  EXPECT_EQ(candidates_of("srv-1"), std::vector<std::string>{server_.base_url()});

  EXPECT_EQ(reach_print_server(*state_, "srv-1"), server_.base_url());
  // One request in total: finding and listing the server sent none, only the reach did.
  EXPECT_EQ(server_.request_count(), 1u);

  // The api=2 server was announced at the same time and never shows.
  EXPECT_EQ(find(list_print_servers(*state_), "srv-2"), nullptr);

  front.stop();
  EXPECT_TRUE(wait_for([](const auto& entries) { return find(entries, "srv-1") == nullptr; }));
  refused.stop();
}

TEST_F(AvahiDiscovery, EveryAddressOfTheHostBecomesACandidate) {
  // Both commands publish the same host name, each with one address; -R leaves out the reverse
  // record. The service is then bound to that name with -H instead of the machine's own host name.
  ChildProcess first = run({"avahi-publish-address", "-R", "two-addresses.local", "127.0.0.1"});
  ChildProcess second = run({"avahi-publish-address", "-R", "two-addresses.local", "127.0.0.2"});
  ChildProcess service = publish("Two Addresses", {"id=srv-1", "name=Two"}, {"-H", "two-addresses.local"});

  const std::string port = std::to_string(server_.port());
  ASSERT_TRUE(wait_for([&](const auto& entries) {
    // The entry can be listed while just one address is known, so the wait also asks for the
    // second. The listing test comes first because candidates_of throws for an id without a
    // record.
    return find(entries, "srv-1") != nullptr && candidates_of("srv-1").size() == 2;
  })) << support::read_text(temp_.root() / "publishers.log");
  auto candidates = candidates_of("srv-1");
  // Addresses may arrive in either order, so they are sorted before the comparison.
  std::ranges::sort(candidates);
  EXPECT_EQ(candidates, (std::vector<std::string>{"http://127.0.0.1:" + port, "http://127.0.0.2:" + port}));

  // Only 127.0.0.1 answers: the reach finds it whichever candidate came first.
  EXPECT_EQ(reach_print_server(*state_, "srv-1"), server_.base_url());
  EXPECT_EQ(candidates_of("srv-1").front(), server_.base_url());

  service.stop();
  second.stop();
  first.stop();
}

TEST_F(AvahiDiscovery, DiscoveryGoesOnAcrossADaemonRestart) {
  // The inner lambda copies the id, since the parameter is gone by the time the predicate runs.
  const auto listed = [](std::string id) { return [id](const auto& entries) { return find(entries, id) != nullptr; }; };
  const auto gone = [](std::string id) { return [id](const auto& entries) { return find(entries, id) == nullptr; }; };
  // The address is from a range reserved for documentation. The test only needs the entry to be
  // listed and never reaches it.
  ASSERT_TRUE(add_manual_print_server(*state_, {"typed", "Typed", "http://192.0.2.7:43821", 1, "", 1, "manual"}));
  // This publisher waits for the next daemon and registers again with it.
  ChildProcess first = publish("First Server", {"id=srv-1", "name=First"}, {"-f"});
  ASSERT_TRUE(wait_for(listed("srv-1"))) << support::read_text(temp_.root() / "publishers.log");

  // The daemon goes: what it reported goes with it, the typed server stays.
  ASSERT_EQ(std::system("avahi-daemon -k"), 0);
  // The kill command only signals the daemon, so its end is awaited before anything relies on its
  // absence.
  ASSERT_TRUE(until_command("avahi-daemon -c", false)) << "avahi-daemon did not end";
  EXPECT_TRUE(wait_for(gone("srv-1"), 5s));
  EXPECT_TRUE(wait_for(listed("typed"), 0s));
  // Start-up without a daemon still finds discovery unavailable.
  auto without = start_print_server_discovery();
  ASSERT_FALSE(without);
  EXPECT_EQ(without.error(), "Daemon not running");

  ASSERT_EQ(std::system("avahi-daemon --no-drop-root --no-chroot --no-rlimits -D"), 0);
  // Browsing for a type nobody publishes succeeds once the daemon serves clients, which says more
  // than that its process exists.
  ASSERT_TRUE(until_command("avahi-browse -t -p _pictova-none._tcp", true)) << "avahi-daemon did not come back";
  const auto published = std::chrono::steady_clock::now();
  ChildProcess second = publish("Second Server", {"id=srv-3", "name=Second"});
  EXPECT_TRUE(wait_for(listed("srv-3"), 5s)) << support::read_text(temp_.root() / "publishers.log");
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - published);
  std::cout << "listed " << took.count() << " ms after it was published on the new daemon\n";
  EXPECT_TRUE(wait_for(listed("srv-1"), 5s)) << "the first server registered again";

  // Removal has to work on the new daemon too, and take away only this publisher's entry.
  first.stop();
  EXPECT_TRUE(wait_for(gone("srv-1"), 5s));
  EXPECT_TRUE(wait_for(listed("srv-3"), 0s));
  EXPECT_TRUE(wait_for(listed("typed"), 0s));
  second.stop();
}

}  // namespace
}  // namespace pictova::remote_printing
