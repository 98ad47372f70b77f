/*
 * Runs prepared DNS-SD events through the discovery loop and checks which print servers end up
 * listed, then checks how servers are listed, looked up, preferred and removed. The first half
 * goes through discover(), which runs the loop to its end on the test's own thread and starts from
 * an empty record map each time. The second half skips the loop and fills discovered records and
 * manual entries by hand. Both sides are keyed by server id, and much of the checking is about one
 * id present on both.
 */
#include <gtest/gtest.h>

#include "remote_printing/discovery.hpp"
#include "support/fake_clock.hpp"

namespace pictova::remote_printing {
namespace {

using platform::DnssdEvent;
using platform::DnssdRemoved;
using platform::DnssdResolved;

// The default address and port are enough for a service to be listed, so tests of the TXT keys can
// leave them out.
DnssdResolved service(std::string full_name, std::vector<std::string> txt,
                      std::vector<std::string> addresses = {"192.168.1.7"}, std::uint16_t port = 43821) {
  return DnssdResolved{std::move(full_name), port, std::move(addresses), std::move(txt)};
}

// Runs the discovery loop over `events` until it has taken them all.
std::map<std::string, RemoteServerRecord> discover(const std::vector<DnssdEvent>& events,
                                                   std::int64_t now_ms = 1'700'000'000'123) {
  platform::DnssdEventQueue queue;
  for (const auto& event : events) queue.push(event);
  // Closing before the loop starts is what lets the call below return: the loop takes what was
  // pushed and ends at the closed queue. Nothing else could close it, as the loop occupies this
  // thread.
  queue.close();
  DiscoveredServers discovered;
  support::FakeClock clock(now_ms);
  remote_printer_discovery_loop(queue, discovered, clock);
  return discovered.records;
}

// The value is read as an unsigned 32-bit number, and one that cannot be read counts as version 1.
// So 99999999999 is too large to read and the service stays, while 4294967295 just fits, differs
// from 1 and drops it. Key case is ignored, and of repeated keys the first decides: api=1 then
// api=2 is listed, the reverse is not.
TEST(DiscoveryLoop, TheApiKeyDropsOnlyANumberOtherThanOne) {
  struct Case {
    std::vector<std::string> txt;
    bool listed;
  };
  const Case cases[] = {
      {{"id=s", "api=1"}, true},           {{"id=s", "api=+1"}, true},  {{"id=s", "api=01"}, true},
      {{"id=s", "api="}, true},            {{"id=s", "api"}, true},     {{"id=s", "api=abc"}, true},
      {{"id=s", "api=99999999999"}, true}, {{"id=s", "api=-1"}, true},  {{"id=s", "api=+"}, true},
      {{"id=s"}, true},                    {{"id=s", "api=0"}, false},  {{"id=s", "api=2"}, false},
      {{"id=s", "api=+0"}, false},         {{"id=s", "API=2"}, false},  {{"id=s", "api=4294967295"}, false},
      {{"id=s", "api=1", "api=2"}, true},  {{"id=s", "api=2", "api=1"}, false},
  };
  for (const auto& c : cases) {
    auto records = discover({service("a._pictova-print._tcp.local", c.txt)});
    EXPECT_EQ(records.contains("s"), c.listed) << testing::PrintToString(c.txt);
    if (c.listed && records.contains("s")) {
      EXPECT_EQ(records.at("s").entry.api_version, 1u);
    }
  }
}

TEST(DiscoveryLoop, BuildsTheEntryFromTxtKeys) {
  // ID and Name match despite their case, and the later id=other loses to the first id. The clock
  // handed to the loop supplies the last-seen time.
  auto records = discover({service("Front._pictova-print._tcp.local",
                                   {"ID=srv-1", "Name=Front desk", "version=2.3.4", "id=other"}, {"192.168.1.7"}, 8080)},
                          1'700'000'000'123);
  ASSERT_TRUE(records.contains("srv-1"));
  const auto& record = records.at("srv-1");
  EXPECT_EQ(record.entry, (RemoteServerEntry{"srv-1", "Front desk", "http://192.168.1.7:8080", 1, "2.3.4",
                                             1'700'000'000'123, "mdns"}));
  EXPECT_EQ(record.candidates, std::vector<std::string>{"http://192.168.1.7:8080"});
  EXPECT_EQ(record.full_name, "Front._pictova-print._tcp.local");
}

TEST(DiscoveryLoop, AbsentAndEmptyKeysDiffer) {
  // No id: ignored. An empty id or name is taken as it is; only an absent name gets the default.
  EXPECT_TRUE(discover({service("a", {"name=x"})}).empty());
  auto records = discover({service("a", {"id=", "name="})});
  ASSERT_TRUE(records.contains(""));
  EXPECT_EQ(records.at("").entry.display_name, "");
  EXPECT_EQ(records.at("").entry.app_version, "");

  // A bare id without an equals sign is present with an empty value, so the service is kept; the
  // name is absent and gets the default.
  records = discover({service("a", {"id"})});
  ASSERT_TRUE(records.contains(""));
  EXPECT_EQ(records.at("").entry.display_name, "Pictova Print Server");

  // A value that is not UTF-8 reads as empty.
  records = discover({service("a", {"id=s", std::string("name=\xff\xfe")})});
  ASSERT_TRUE(records.contains("s"));
  EXPECT_EQ(records.at("s").entry.display_name, "");
}

TEST(DiscoveryLoop, ServicesWithoutIpv4AddressesAreNotListed) {
  EXPECT_TRUE(discover({service("a", {"id=s"}, {})}).empty());
}

TEST(DiscoveryLoop, PrivateClassesComeFirstInOrder) {
  auto records =
      discover({service("a", {"id=s"}, {"172.32.0.5", "8.8.8.8", "172.16.9.9", "10.1.2.3", "192.168.1.7"}, 43821)});
  ASSERT_TRUE(records.contains("s"));
  EXPECT_EQ(records.at("s").candidates,
            (std::vector<std::string>{"http://192.168.1.7:43821", "http://10.1.2.3:43821", "http://172.16.9.9:43821",
                                      "http://172.32.0.5:43821", "http://8.8.8.8:43821"}));
  EXPECT_EQ(records.at("s").entry.endpoint, "http://192.168.1.7:43821");
}

// A removal event carries only the service name, so it is matched against the record's full_name,
// not its id.
TEST(DiscoveryLoop, RemovalDropsOnlyTheRecordOfThatService) {
  // Service b replaced a's record under the same id: a's going away leaves b's record.
  auto records = discover({service("a", {"id=s", "name=A"}), service("b", {"id=s", "name=B"}, {"10.0.0.2"}),
                           service("c", {"id=t"}), DnssdRemoved{"a"}});
  ASSERT_TRUE(records.contains("s"));
  EXPECT_EQ(records.at("s").entry.display_name, "B");
  EXPECT_TRUE(records.contains("t"));

  records = discover({service("a", {"id=s"}), service("c", {"id=t"}), DnssdRemoved{"a"}});
  EXPECT_FALSE(records.contains("s"));
  EXPECT_TRUE(records.contains("t"));
}

// ---- the registry ----

RemoteServerEntry manual_entry(std::string id, std::string name, std::string endpoint) {
  return RemoteServerEntry{std::move(id), std::move(name), std::move(endpoint), 1, "1.0", 5, "manual"};
}

// The candidate list must not be empty, because front() supplies the endpoint, and that has to be
// read before the list is moved into the record.
void put_discovered(RemotePrinterDiscovery& state, std::string id, std::string name,
                    std::vector<std::string> candidates) {
  RemoteServerRecord record;
  record.entry = RemoteServerEntry{id, std::move(name), candidates.front(), 1, "", 7, "mdns"};
  record.candidates = std::move(candidates);
  record.full_name = id + "._pictova-print._tcp.local";
  state.discovered->records.insert_or_assign(id, std::move(record));
}

TEST(PrintServerRegistry, ListsEachIdOnceSortedByNameBytes) {
  auto state = new_remote_printer_discovery();
  EXPECT_TRUE(list_print_servers(*state).empty());

  ASSERT_TRUE(add_manual_print_server(*state, manual_entry("m1", "b", "http://10.0.0.1:43821")));
  ASSERT_TRUE(add_manual_print_server(*state, manual_entry("shared", "a", "http://10.0.0.2:43821")));
  put_discovered(*state, "shared", "A", {"http://192.168.1.2:43821"});
  put_discovered(*state, "d2", "ab", {"http://192.168.1.3:43821"});

  auto listed = list_print_servers(*state);
  std::vector<std::pair<std::string, std::string>> seen;
  for (const auto& e : listed) seen.emplace_back(e.display_name, e.source);
  // The discovered record wins for the id on both sides, so the manual name a is not listed. Byte
  // order puts the capital A (0x41) before ab (0x61) and b (0x62).
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{{"A", "mdns"}, {"ab", "mdns"}, {"b", "manual"}}));

  // An ordered_json keeps members in the order they were written, so the dump also pins the field
  // order; a plain json would sort the keys.
  nlohmann::ordered_json json = listed.front();
  EXPECT_EQ(json.dump(),
            R"({"id":"shared","displayName":"A","endpoint":"http://192.168.1.2:43821","apiVersion":1,)"
            R"("appVersion":"","lastSeen":7,"source":"mdns"})");
}

TEST(PrintServerRegistry, LookupAppendsTheManualEndpointOnce) {
  auto state = new_remote_printer_discovery();
  EXPECT_EQ(lookup_print_server(*state, "x").error(), "The selected printer server is offline or no longer configured.");

  put_discovered(*state, "s", "S", {"http://192.168.1.2:43821", "http://10.0.0.2:43821"});
  ASSERT_TRUE(add_manual_print_server(*state, manual_entry("s", "S", "http://printer.lan:43821")));
  EXPECT_EQ(*lookup_print_server(*state, "s"),
            (std::vector<std::string>{"http://192.168.1.2:43821", "http://10.0.0.2:43821", "http://printer.lan:43821"}));

  // Adding the same id again replaces the manual entry. Its new endpoint is already the second
  // discovered candidate, so the lookup appends nothing.
  ASSERT_TRUE(add_manual_print_server(*state, manual_entry("s", "S", "http://10.0.0.2:43821")));
  EXPECT_EQ(*lookup_print_server(*state, "s"),
            (std::vector<std::string>{"http://192.168.1.2:43821", "http://10.0.0.2:43821"}));

  ASSERT_TRUE(add_manual_print_server(*state, manual_entry("m", "M", "http://10.9.9.9:43821")));
  EXPECT_EQ(*lookup_print_server(*state, "m"), std::vector<std::string>{"http://10.9.9.9:43821"});
}

TEST(PrintServerRegistry, PreferMovesTheCandidateFirstForDiscoveredServersOnly) {
  auto state = new_remote_printer_discovery();
  put_discovered(*state, "s", "S", {"http://192.168.1.2:43821", "http://10.0.0.2:43821", "http://10.0.0.3:43821"});
  // The second candidate moves to the front and the other two keep their relative order. The
  // entry's endpoint must follow, or the listing would disagree with the lookup.
  prefer_print_server_endpoint(*state, "s", "http://10.0.0.2:43821");
  const auto& record = state->discovered->records.at("s");
  EXPECT_EQ(record.candidates, (std::vector<std::string>{"http://10.0.0.2:43821", "http://192.168.1.2:43821",
                                                         "http://10.0.0.3:43821"}));
  EXPECT_EQ(record.entry.endpoint, "http://10.0.0.2:43821");

  ASSERT_TRUE(add_manual_print_server(*state, manual_entry("m", "M", "http://10.9.9.9:43821")));
  prefer_print_server_endpoint(*state, "m", "http://10.0.0.7:43821");
  EXPECT_EQ(state->manual->entries.at("m").endpoint, "http://10.9.9.9:43821");
}

TEST(PrintServerRegistry, RemovingManualEntries) {
  auto state = new_remote_printer_discovery();
  put_discovered(*state, "d", "D", {"http://192.168.1.2:43821"});
  ASSERT_TRUE(add_manual_print_server(*state, manual_entry("m", "M", "http://10.9.9.9:43821")));
  // Ids are looked up among the manual entries only and are not trimmed, so the discovered d and
  // the padded m are both refused. The one server left at the end is d.
  EXPECT_EQ(remove_manual_print_server(*state, "d"), false);
  EXPECT_EQ(remove_manual_print_server(*state, " m"), false);
  EXPECT_EQ(remove_manual_print_server(*state, "m"), true);
  EXPECT_EQ(remove_manual_print_server(*state, "m"), false);
  ASSERT_EQ(list_print_servers(*state).size(), 1u);
}

// The result is unsigned, so a plain conversion of -5 would wrap to a huge time.
TEST(PrintServerRegistry, UnixTimeIsZeroBeforeTheEpoch) {
  EXPECT_EQ(unix_time_ms(support::FakeClock(-5)), 0u);
  EXPECT_EQ(unix_time_ms(support::FakeClock(1'700'000'000'123)), 1'700'000'000'123u);
}

}  // namespace
}  // namespace pictova::remote_printing
