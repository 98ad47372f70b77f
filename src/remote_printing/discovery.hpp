// The registry of known print servers: those found by DNS-SD and those added by address.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "platform/dnssd.hpp"

namespace pictova::remote_printing {

inline constexpr std::string_view kPrintServiceType = "_pictova-print._tcp.local.";
inline constexpr std::string_view kDiscoveryUnavailable = "Printer discovery state is unavailable";
inline constexpr std::string_view kManualUnavailable = "Manual printer server state is unavailable";
inline constexpr std::string_view kServerOffline = "The selected printer server is offline or no longer configured.";

// One known print server as the web UI sees it.
struct RemoteServerEntry {
  std::string id;
  std::string display_name;
  std::string endpoint;  // base address "http://host:port"
  std::uint32_t api_version = 1;
  std::string app_version;
  std::uint64_t last_seen = 0;  // Unix milliseconds
  std::string source;           // "mdns" or "manual"

  bool operator==(const RemoteServerEntry&) const = default;
};

// id, displayName, endpoint, apiVersion, appVersion, lastSeen, source: in this order.
void to_json(nlohmann::ordered_json& out, const RemoteServerEntry& entry);

// A server found by DNS-SD.
struct RemoteServerRecord {
  RemoteServerEntry entry;
  std::vector<std::string> candidates;  // never empty; the first is entry.endpoint
  std::string full_name;                // the DNS-SD instance that produced it
};

struct DiscoveredServers {
  std::mutex mutex;
  std::map<std::string, RemoteServerRecord> records;
};

struct ManualServers {
  std::mutex mutex;
  std::map<std::string, RemoteServerEntry> entries;
};

// Numeric addresses of a host name, or a failure (the resolver's own text is never shown).
using NameResolver =
    std::function<std::expected<std::vector<std::string>, std::string>(const std::string& host, std::uint16_t port)>;

// How the kiosk talks to print servers; tests shorten the times and replace the resolver.
struct PrintServerNetwork {
  std::chrono::milliseconds connect_timeout{3000};
  std::chrono::milliseconds total_timeout{35000};
  std::uint64_t max_response_bytes = 4 * 1024 * 1024;
  // Between the two attempts of a print job submission.
  std::chrono::milliseconds submit_retry_pause{350};
  NameResolver resolve_name;  // the system's resolver when empty
};

class DiscoveryThread;

// The process-wide state of remote printing. Both maps are shared with the discovery
// thread, each behind its own mutex; a lock is held only to copy, insert or delete.
struct RemotePrinterDiscovery {
  RemotePrinterDiscovery();
  ~RemotePrinterDiscovery();  // stops the browse and joins the discovery thread
  RemotePrinterDiscovery(const RemotePrinterDiscovery&) = delete;
  RemotePrinterDiscovery& operator=(const RemotePrinterDiscovery&) = delete;

  std::shared_ptr<DiscoveredServers> discovered;
  std::shared_ptr<ManualServers> manual;
  const core::Clock* clock;
  PrintServerNetwork network;
  std::unique_ptr<DiscoveryThread> thread;
};

// Both maps empty and no thread: a kiosk without DNS-SD.
std::shared_ptr<RemotePrinterDiscovery> new_remote_printer_discovery();

// Starts the DNS-SD browse and the thread that keeps the discovered map current. Fails
// with the browser's description (for example "Daemon not running"), or when the thread
// cannot be created.
std::expected<std::shared_ptr<RemotePrinterDiscovery>, std::string> start_print_server_discovery();

// The body of the discovery thread: takes events until the queue closes.
void remote_printer_discovery_loop(platform::DnssdEventQueue& events, DiscoveredServers& discovered,
                                   const core::Clock& clock);

// 192.168.0.0/16, then 10.0.0.0/8, then 172.16.0.0/12, then the rest; stable within each.
void order_lan_addresses(std::vector<std::string>& addresses);

// The registry's view for the web UI: manual entries, replaced by discovered ones of the
// same id, sorted by display name (byte order).
std::vector<RemoteServerEntry> list_print_servers(const RemotePrinterDiscovery& state);

// The base addresses at which a server may be reached, preferred first.
std::expected<std::vector<std::string>, std::string> lookup_print_server(const RemotePrinterDiscovery& state,
                                                                         const std::string& server_id);

// Records that `endpoint` answered for the discovered server `server_id`.
void prefer_print_server_endpoint(const RemotePrinterDiscovery& state, const std::string& server_id,
                                  const std::string& endpoint);

std::expected<void, std::string> add_manual_print_server(const RemotePrinterDiscovery& state,
                                                         RemoteServerEntry entry);
std::expected<bool, std::string> remove_manual_print_server(const RemotePrinterDiscovery& state,
                                                            const std::string& server_id);

// The clock as Unix milliseconds; 0 before 1970.
std::uint64_t unix_time_ms(const core::Clock& clock = core::system_clock());

}  // namespace pictova::remote_printing
