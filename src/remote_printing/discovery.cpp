/*
 * Keeps two maps of print servers, one filled by a DNS-SD browse and one by hand, and answers
 * which servers exist and where to reach them. The browser puts events in a queue, a thread takes
 * them out and inserts or erases discovered records, and other threads read or reorder these under
 * the map's mutex. Where an id is in both maps, listing shows the discovered entry, while lookup
 * tries its addresses first and the manual one last. The two mutexes are taken one after the
 * other, never nested, so no lock order has to be kept.
 */
#include "remote_printing/discovery.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <optional>
#include <system_error>
#include <thread>

#include "core/text.hpp"

namespace pictova::remote_printing {

// The browse and the thread that consumes it. The thread ends when the queue closes,
// which is when this object stops the browse; restarts of the daemon go by as removals.
class DiscoveryThread {
 public:
  DiscoveryThread(std::unique_ptr<platform::DnssdBrowser> browser, std::shared_ptr<platform::DnssdEventQueue> events,
                  std::thread thread)
      : browser_(std::move(browser)), events_(std::move(events)), thread_(std::move(thread)) {}
  ~DiscoveryThread() {
    // The order matters: the browser goes first so that it stops feeding the queue, closing the
    // queue ends the loop's wait, and only then can the join return. Joining before the close
    // could wait forever.
    browser_.reset();
    events_->close();
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::unique_ptr<platform::DnssdBrowser> browser_;
  std::shared_ptr<platform::DnssdEventQueue> events_;
  std::thread thread_;
};

namespace {

constexpr std::string_view kDefaultDisplayName = "Pictova Print Server";

// A TXT value by key (ASCII case ignored, first match). A key without "=" or a value that
// is not UTF-8 reads as "".
std::optional<std::string> txt_value(const std::vector<std::string>& txt, std::string_view key) {
  for (const auto& item : txt) {
    const auto equals = item.find('=');
    // For an item without "=" the position is npos, so substr takes the whole item as the key.
    // Only the first "=" splits: "version=1=b" gives the value "1=b".
    const std::string_view name = std::string_view(item).substr(0, equals);
    if (!core::ascii_iequals(name, key)) continue;
    if (equals == std::string::npos) return std::string();
    std::string_view value = std::string_view(item).substr(equals + 1);
    if (!core::is_valid_utf8(value)) return std::string();
    return std::string(value);
  }
  // An absent key differs from an empty value: handle_resolved drops a service without "id" but
  // accepts one without "api".
  return std::nullopt;
}

// True when "api" names a version other than 1 as an unsigned 32-bit decimal. Anything
// that is not such a number is no reason to ignore the server.
bool names_other_api_version(std::string_view api) {
  // One leading plus sign is accepted, so "+2" names version 2; "+" alone leaves nothing and
  // counts as no number.
  if (api.starts_with('+')) api.remove_prefix(1);
  if (api.empty()) return false;
  std::uint64_t value = 0;
  for (char c : api) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so value never exceeds 32 bits before the next multiplication and
    // the 64-bit sum cannot overflow. "4294967296" is therefore no version number, and "01" reads
    // as 1.
    if (value > 0xFFFFFFFFull) return false;
  }
  return value != 1;
}

// The sort rank of an address, lower is preferred. Text that is not dotted IPv4 gets the last rank
// and is not rejected.
int lan_class(const std::string& address) {
  in_addr parsed{};
  if (inet_pton(AF_INET, address.c_str(), &parsed) != 1) return 3;
  // Host byte order puts the first octet in the top bits, which the shifts below rely on.
  const std::uint32_t a = ntohl(parsed.s_addr);
  if ((a >> 16) == 0xC0A8) return 0;               // 192.168.0.0/16
  if ((a >> 24) == 10) return 1;                   // 10.0.0.0/8
  if ((a >> 20) == ((172u << 4) | 1u)) return 2;   // 172.16.0.0/12
  return 3;
}

// Builds the complete record before taking the lock, so readers never see a half-filled one. A
// service without an id, with another API version or without an IPv4 address is ignored, and a
// record already stored under that id then stays as it was.
void handle_resolved(const platform::DnssdResolved& service, DiscoveredServers& discovered, const core::Clock& clock) {
  auto id = txt_value(service.txt, "id");
  if (!id) return;
  auto name = txt_value(service.txt, "name");
  if (auto api = txt_value(service.txt, "api"); api && names_other_api_version(*api)) return;
  std::vector<std::string> addresses = service.ipv4_addresses;
  if (addresses.empty()) return;
  order_lan_addresses(addresses);

  RemoteServerRecord record;
  record.candidates.reserve(addresses.size());
  for (const auto& address : addresses)
    record.candidates.push_back("http://" + address + ":" + std::to_string(service.port));
  record.entry.id = *id;
  record.entry.display_name = name ? *name : std::string(kDefaultDisplayName);
  // The first candidate after sorting doubles as the shown endpoint. This sets up the rule that
  // prefer_print_server_endpoint keeps later.
  record.entry.endpoint = record.candidates.front();
  record.entry.api_version = 1;
  record.entry.app_version = txt_value(service.txt, "version").value_or("");
  record.entry.last_seen = unix_time_ms(clock);
  record.entry.source = "mdns";
  record.full_name = service.full_name;

  std::lock_guard lock(discovered.mutex);
  // The latest event for an id wins. It replaces the whole record, including an order of
  // candidates that prefer_print_server_endpoint had set.
  discovered.records.insert_or_assign(*id, std::move(record));
}

void handle_removed(const platform::DnssdRemoved& service, DiscoveredServers& discovered) {
  std::lock_guard lock(discovered.mutex);
  // A removal carries the instance name, not the id, so all records are searched. A record that
  // another instance has since taken over under the same id has a different full_name and
  // survives.
  std::erase_if(discovered.records, [&](const auto& item) { return item.second.full_name == service.full_name; });
}

}  // namespace

void to_json(nlohmann::ordered_json& out, const RemoteServerEntry& entry) {
  out = nlohmann::ordered_json::object();
  out["id"] = entry.id;
  out["displayName"] = entry.display_name;
  out["endpoint"] = entry.endpoint;
  out["apiVersion"] = entry.api_version;
  out["appVersion"] = entry.app_version;
  out["lastSeen"] = entry.last_seen;
  out["source"] = entry.source;
}

RemotePrinterDiscovery::RemotePrinterDiscovery()
    : discovered(std::make_shared<DiscoveredServers>()),
      manual(std::make_shared<ManualServers>()),
      clock(&core::system_clock()) {}

RemotePrinterDiscovery::~RemotePrinterDiscovery() = default;

std::shared_ptr<RemotePrinterDiscovery> new_remote_printer_discovery() {
  return std::make_shared<RemotePrinterDiscovery>();
}

std::expected<std::shared_ptr<RemotePrinterDiscovery>, std::string> start_print_server_discovery() {
  auto state = new_remote_printer_discovery();
  auto events = std::make_shared<platform::DnssdEventQueue>();
  auto browser = platform::start_dnssd_browser(std::string(kPrintServiceType), events);
  if (!browser) return std::unexpected(browser.error());
  try {
    // The thread owns shares of the queue and the map, so both last as long as it runs. The clock
    // is a plain pointer copied now; changing state->clock later does not reach the thread.
    std::thread thread([events, discovered = state->discovered, clock = state->clock] {
      remote_printer_discovery_loop(*events, *discovered, *clock);
    });
    state->thread = std::make_unique<DiscoveryThread>(std::move(*browser), events, std::move(thread));
  } catch (const std::system_error& e) {
    // The browser is still owned here and is destroyed on return, so a failed thread start leaves
    // no browse running.
    return std::unexpected(std::string("cannot start the discovery thread: ") + e.what());
  }
  return state;
}

void remote_printer_discovery_loop(platform::DnssdEventQueue& events, DiscoveredServers& discovered,
                                   const core::Clock& clock) {
  while (auto event = events.pop()) {
    try {
      if (const auto* resolved = std::get_if<platform::DnssdResolved>(&*event)) {
        handle_resolved(*resolved, discovered, clock);
      } else {
        handle_removed(std::get<platform::DnssdRemoved>(*event), discovered);
      }
    } catch (const std::exception&) {
      // Out of memory for one record: that event is lost, the thread goes on.
    }
  }
}

void order_lan_addresses(std::vector<std::string>& addresses) {
  // The empty braces select the default less-than, applied to the rank from lan_class. Being
  // stable, the sort keeps the given order among addresses of one range.
  std::ranges::stable_sort(addresses, {}, lan_class);
}

std::vector<RemoteServerEntry> list_print_servers(const RemotePrinterDiscovery& state) {
  std::map<std::string, RemoteServerEntry> working;
  {
    std::lock_guard lock(state.manual->mutex);
    working = state.manual->entries;
  }
  {
    std::lock_guard lock(state.discovered->mutex);
    // Discovered entries go in second so that they overwrite manual ones with the same id. The
    // maps are copied under separate locks, so the result is not one single moment of both.
    for (const auto& [id, record] : state.discovered->records) working.insert_or_assign(id, record.entry);
  }
  std::vector<RemoteServerEntry> entries;
  entries.reserve(working.size());
  // The map yields ids in ascending order, and the stable sort below keeps that order among
  // servers with equal display names.
  for (auto& [id, entry] : working) entries.push_back(std::move(entry));
  // std::string compares bytes as unsigned char: a prefix first, "A" before "a".
  std::ranges::stable_sort(entries, {}, &RemoteServerEntry::display_name);
  return entries;
}

std::expected<std::vector<std::string>, std::string> lookup_print_server(const RemotePrinterDiscovery& state,
                                                                         const std::string& server_id) {
  std::optional<std::vector<std::string>> candidates;
  {
    std::lock_guard lock(state.discovered->mutex);
    if (auto found = state.discovered->records.find(server_id); found != state.discovered->records.end())
      candidates = found->second.candidates;
  }
  if (candidates) {
    std::lock_guard lock(state.manual->mutex);
    if (auto found = state.manual->entries.find(server_id); found != state.manual->entries.end()) {
      // The manual address is added only when it is not among the candidates yet, so that a caller
      // does not try the same one twice. It goes last, after the discovered ones.
      if (std::ranges::find(*candidates, found->second.endpoint) == candidates->end())
        candidates->push_back(found->second.endpoint);
    }
    return std::move(*candidates);
  }
  {
    // The lock was released since the first search, so a record the discovery thread inserted
    // meanwhile is found here. It is answered with its current endpoint alone.
    std::lock_guard lock(state.discovered->mutex);
    if (auto found = state.discovered->records.find(server_id); found != state.discovered->records.end())
      return std::vector<std::string>{found->second.entry.endpoint};
  }
  std::lock_guard lock(state.manual->mutex);
  if (auto found = state.manual->entries.find(server_id); found != state.manual->entries.end())
    return std::vector<std::string>{found->second.endpoint};
  return std::unexpected(std::string(kServerOffline));
}

// Moves the endpoint to the front, or adds it there when it is new, and updates the shown entry in
// the same lock. With candidates A, B, C and endpoint C the order becomes C, A, B. An id that was
// never discovered, or is gone by now, changes nothing; manual entries are not touched.
void prefer_print_server_endpoint(const RemotePrinterDiscovery& state, const std::string& server_id,
                                  const std::string& endpoint) {
  std::lock_guard lock(state.discovered->mutex);
  auto found = state.discovered->records.find(server_id);
  if (found == state.discovered->records.end()) return;
  RemoteServerRecord& record = found->second;
  std::erase(record.candidates, endpoint);
  record.candidates.insert(record.candidates.begin(), endpoint);
  record.entry.endpoint = endpoint;
}

std::expected<void, std::string> add_manual_print_server(const RemotePrinterDiscovery& state,
                                                         RemoteServerEntry entry) {
  std::lock_guard lock(state.manual->mutex);
  // The key is copied out first because the entry, its id included, is moved into the map. An
  // existing entry with that id is replaced.
  std::string id = entry.id;
  state.manual->entries.insert_or_assign(std::move(id), std::move(entry));
  return {};
}

std::expected<bool, std::string> remove_manual_print_server(const RemotePrinterDiscovery& state,
                                                            const std::string& server_id) {
  std::lock_guard lock(state.manual->mutex);
  // False means there was no such manual entry, which is not an error. A discovered server with
  // the same id stays listed.
  return state.manual->entries.erase(server_id) > 0;
}

std::uint64_t unix_time_ms(const core::Clock& clock) {
  const std::int64_t now = clock.now_unix_ms();
  // A plain cast would turn -1 into the largest 64-bit value, a time far in the future.
  return now < 0 ? 0 : static_cast<std::uint64_t>(now);
}

}  // namespace pictova::remote_printing
