// DNS-SD through the Avahi daemon (libavahi-client over D-Bus) on an AvahiThreadedPoll.
//
// Avahi reports a service once per interface and protocol, and its resolver gives one
// address per instance. Instances are merged here per full name, and a record browser on
// each instance's host name supplies the host's other IPv4 addresses, so that a consumer
// sees one service with all of its addresses. Every callback runs on the poll's thread
// and touches nothing but this file's bookkeeping and the event queue.
//
// The daemon may restart (a network change, an update): the client waits for it
// (AVAHI_CLIENT_NO_FAIL). When it goes, everything it reported is reported removed and the
// browse is dropped; when it is back, browsing starts again. A client that fails outright
// (the bus went away) is replaced by a new one, tried every few seconds.
#include "platform/dnssd.hpp"

#include <arpa/inet.h>
#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/address.h>
#include <avahi-common/defs.h>
#include <avahi-common/domain.h>
#include <avahi-common/error.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>
#include <avahi-common/timeval.h>

#include <sys/time.h>

#include <algorithm>
#include <cstring>
#include <list>
#include <map>
#include <string_view>

namespace pictova::platform {
namespace {

constexpr std::uint16_t kDnsClassIn = 1;
constexpr std::uint16_t kDnsTypeA = 1;
// Between two attempts to get a client or a browse back after a failure.
constexpr unsigned kRetryMs = 2000;

class AvahiBrowser;
struct Service;

// One (interface, protocol) instance of a service.
struct Instance {
  Service* service = nullptr;
  AvahiIfIndex interface = AVAHI_IF_UNSPEC;
  AvahiProtocol protocol = AVAHI_PROTO_UNSPEC;
  AvahiServiceResolver* resolver = nullptr;
  AvahiRecordBrowser* host_records = nullptr;

  bool resolved = false;
  std::uint64_t resolved_seq = 0;  // which instance spoke last
  std::uint16_t port = 0;
  std::string host_name;
  std::vector<std::string> resolver_addresses;
  std::vector<std::string> record_addresses;
  std::vector<std::string> txt;

  ~Instance() {
    // Freed before the instance goes, so no callback can see it afterwards.
    if (host_records != nullptr) avahi_record_browser_free(host_records);
    if (resolver != nullptr) avahi_service_resolver_free(resolver);
  }
};

struct Service {
  AvahiBrowser* owner = nullptr;
  std::string full_name;
  std::list<Instance> instances;
  std::optional<DnssdResolved> last_sent;
};

void add_unique(std::vector<std::string>& list, std::string value) {
  if (std::ranges::find(list, value) == list.end()) list.push_back(std::move(value));
}

std::string ipv4_text(const void* network_order_bytes) {
  char text[INET_ADDRSTRLEN] = {};
  if (inet_ntop(AF_INET, network_order_bytes, text, sizeof text) == nullptr) return {};
  return text;
}

class AvahiBrowser final : public DnssdBrowser {
 public:
  explicit AvahiBrowser(std::shared_ptr<DnssdEventQueue> events) : events_(std::move(events)) {}

  ~AvahiBrowser() override {
    if (poll_ != nullptr) avahi_threaded_poll_stop(poll_);
    services_.clear();
    if (browser_ != nullptr) avahi_service_browser_free(browser_);
    if (client_ != nullptr) avahi_client_free(client_);
    if (retry_ != nullptr) avahi_threaded_poll_get(poll_)->timeout_free(retry_);
    if (poll_ != nullptr) avahi_threaded_poll_free(poll_);
    events_->close();
  }

  std::expected<void, std::string> start(const std::string& service_type) {
    // "_x._tcp.local." names its domain; Avahi takes type and domain apart.
    type_ = service_type;
    for (std::string_view suffix : {".local.", ".local"}) {
      if (type_.ends_with(suffix)) {
        type_.resize(type_.size() - suffix.size());
        domain_ = "local";
        break;
      }
    }
    poll_ = avahi_threaded_poll_new();
    if (poll_ == nullptr) return std::unexpected(std::string(avahi_strerror(AVAHI_ERR_NO_MEMORY)));
    int error = 0;
    // The client's first state change, and with it the browse, happens within this call.
    client_ = avahi_client_new(avahi_threaded_poll_get(poll_), AVAHI_CLIENT_NO_FAIL, &on_client_state, this, &error);
    if (client_ == nullptr) return std::unexpected(std::string(avahi_strerror(error)));
    // A daemon missing at start-up means no discovery, as it always did; one that restarts
    // later is waited for.
    switch (avahi_client_get_state(client_)) {
      case AVAHI_CLIENT_CONNECTING:
        return std::unexpected(std::string(avahi_strerror(AVAHI_ERR_NO_DAEMON)));
      case AVAHI_CLIENT_FAILURE:
        return std::unexpected(std::string(avahi_strerror(avahi_client_errno(client_))));
      default:
        break;
    }
    if (browser_ == nullptr) return std::unexpected(std::string(avahi_strerror(browse_error_)));
    if (avahi_threaded_poll_start(poll_) < 0) return std::unexpected(std::string("cannot start the DNS-SD thread"));
    return {};
  }

 private:
  static void on_client_state(AvahiClient* client, AvahiClientState state, void* data) {
    auto* self = static_cast<AvahiBrowser*>(data);
    try {
      switch (state) {
        case AVAHI_CLIENT_S_REGISTERING:
        case AVAHI_CLIENT_S_RUNNING:
        case AVAHI_CLIENT_S_COLLISION:
          // A daemon is there (at start-up, or back after a restart).
          if (self->browser_ == nullptr && !self->browse(client)) self->retry_later(kRetryMs);
          break;
        case AVAHI_CLIENT_CONNECTING:
          // No daemon; this client waits for one.
          self->drop_all();
          break;
        case AVAHI_CLIENT_FAILURE:
          // The daemon went away ("Daemon connection failed"), or the bus did: this client
          // is done for. A new one is made as soon as this callback has returned.
          self->drop_all();
          self->retry_later(0);
          break;
      }
    } catch (const std::exception&) {
      // Out of memory in bookkeeping: the next state change tries again.
    }
  }

  // Starts the browse on `client` (the member is not set yet during avahi_client_new).
  bool browse(AvahiClient* client) {
    browser_ = avahi_service_browser_new(client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, type_.c_str(),
                                         domain_.empty() ? nullptr : domain_.c_str(), static_cast<AvahiLookupFlags>(0),
                                         &on_browse, this);
    if (browser_ == nullptr) browse_error_ = avahi_client_errno(client);
    return browser_ != nullptr;
  }

  // What the daemon reported is gone with it.
  void drop_all() {
    if (browser_ != nullptr) avahi_service_browser_free(browser_);
    browser_ = nullptr;
    browser_failed_ = false;
    drop_services();
  }

  void drop_services() {
    std::vector<std::string> announced;
    for (const auto& [full_name, service] : services_)
      if (service.last_sent) announced.push_back(full_name);
    services_.clear();
    for (auto& full_name : announced) events_->push(DnssdRemoved{std::move(full_name)});
  }

  void retry_later(unsigned delay_ms) {
    const AvahiPoll* api = poll_api();
    struct timeval when {};
    avahi_elapse_time(&when, delay_ms, 0);
    if (retry_ == nullptr) {
      retry_ = api->timeout_new(api, &when, &on_retry, this);
    } else {
      api->timeout_update(retry_, &when);
    }
  }

  static void on_retry(AvahiTimeout* /*timeout*/, void* data) {
    auto* self = static_cast<AvahiBrowser*>(data);
    self->poll_api()->timeout_update(self->retry_, nullptr);  // disarmed until needed again
    if (self->browser_failed_) {
      avahi_service_browser_free(self->browser_);
      self->browser_ = nullptr;
      self->browser_failed_ = false;
    }
    if (self->client_ != nullptr && avahi_client_get_state(self->client_) == AVAHI_CLIENT_FAILURE) {
      avahi_client_free(self->client_);
      self->client_ = nullptr;
    }
    if (self->client_ == nullptr) {
      int error = 0;
      self->client_ = avahi_client_new(self->poll_api(), AVAHI_CLIENT_NO_FAIL, &on_client_state, self, &error);
      if (self->client_ == nullptr) self->retry_later(kRetryMs);
      return;
    }
    const AvahiClientState state = avahi_client_get_state(self->client_);
    const bool connected = state == AVAHI_CLIENT_S_REGISTERING || state == AVAHI_CLIENT_S_RUNNING ||
                           state == AVAHI_CLIENT_S_COLLISION;
    if (connected && self->browser_ == nullptr && !self->browse(self->client_)) self->retry_later(kRetryMs);
  }

  const AvahiPoll* poll_api() const { return avahi_threaded_poll_get(poll_); }

  static void on_browse(AvahiServiceBrowser* /*browser*/, AvahiIfIndex interface, AvahiProtocol protocol,
                        AvahiBrowserEvent event, const char* name, const char* type, const char* domain,
                        AvahiLookupResultFlags /*flags*/, void* data) {
    auto* self = static_cast<AvahiBrowser*>(data);
    try {
      switch (event) {
        case AVAHI_BROWSER_NEW:
          self->instance_added(interface, protocol, name, type, domain);
          break;
        case AVAHI_BROWSER_REMOVE:
          self->instance_removed(interface, protocol, name, type, domain);
          break;
        case AVAHI_BROWSER_FAILURE:
          // The browse ended; it is freed and started again later, not from its own callback.
          self->drop_services();
          self->browser_failed_ = true;
          self->retry_later(kRetryMs);
          break;
        default:
          break;
      }
    } catch (const std::exception&) {
      // Out of memory in bookkeeping: the browse goes on without this event.
    }
  }

  static std::string full_name_of(const char* name, const char* type, const char* domain) {
    char joined[AVAHI_DOMAIN_NAME_MAX] = {};
    if (avahi_service_name_join(joined, sizeof joined, name, type, domain) < 0) return {};
    return joined;
  }

  void instance_added(AvahiIfIndex interface, AvahiProtocol protocol, const char* name, const char* type,
                      const char* domain) {
    const std::string full_name = full_name_of(name, type, domain);
    if (full_name.empty()) return;
    Service& service = services_[full_name];
    service.owner = this;
    service.full_name = full_name;
    for (const Instance& existing : service.instances)
      if (existing.interface == interface && existing.protocol == protocol) return;
    Instance& instance = service.instances.emplace_back();
    instance.service = &service;
    instance.interface = interface;
    instance.protocol = protocol;
    // IPv4 addresses only: a server that has none never appears.
    instance.resolver = avahi_service_resolver_new(client_, interface, protocol, name, type, domain, AVAHI_PROTO_INET,
                                                   static_cast<AvahiLookupFlags>(0), &on_resolved, &instance);
  }

  void instance_removed(AvahiIfIndex interface, AvahiProtocol protocol, const char* name, const char* type,
                        const char* domain) {
    auto found = services_.find(full_name_of(name, type, domain));
    if (found == services_.end()) return;
    Service& service = found->second;
    service.instances.remove_if(
        [&](const Instance& instance) { return instance.interface == interface && instance.protocol == protocol; });
    if (service.instances.empty()) {
      const bool was_announced = service.last_sent.has_value();
      std::string full_name = service.full_name;
      services_.erase(found);
      if (was_announced) events_->push(DnssdRemoved{std::move(full_name)});
    } else {
      publish(service);
    }
  }

  static void on_resolved(AvahiServiceResolver* /*resolver*/, AvahiIfIndex /*interface*/, AvahiProtocol /*protocol*/,
                          AvahiResolverEvent event, const char* /*name*/, const char* /*type*/,
                          const char* /*domain*/, const char* host_name, const AvahiAddress* address,
                          std::uint16_t port, AvahiStringList* txt, AvahiLookupResultFlags /*flags*/, void* data) {
    // A failed resolution (time-out, no IPv4 address) leaves the instance unresolved; the
    // resolver stays until the instance is removed.
    if (event != AVAHI_RESOLVER_FOUND) return;
    auto* instance = static_cast<Instance*>(data);
    try {
      instance->service->owner->resolved(*instance, host_name, address, port, txt);
    } catch (const std::exception&) {
    }
  }

  void resolved(Instance& instance, const char* host_name, const AvahiAddress* address, std::uint16_t port,
                AvahiStringList* txt) {
    instance.resolved = true;
    instance.resolved_seq = ++resolve_counter_;
    instance.port = port;
    instance.resolver_addresses.clear();
    if (address != nullptr && address->proto == AVAHI_PROTO_INET) {
      std::string text = ipv4_text(&address->data.ipv4.address);
      if (!text.empty()) instance.resolver_addresses.push_back(std::move(text));
    }
    instance.txt.clear();
    for (AvahiStringList* item = txt; item != nullptr; item = avahi_string_list_get_next(item))
      instance.txt.emplace_back(reinterpret_cast<const char*>(avahi_string_list_get_text(item)),
                                avahi_string_list_get_size(item));
    const std::string host = host_name != nullptr ? host_name : "";
    if (host != instance.host_name || instance.host_records == nullptr) {
      if (instance.host_records != nullptr) avahi_record_browser_free(instance.host_records);
      instance.host_records = nullptr;
      instance.record_addresses.clear();
      instance.host_name = host;
      if (!host.empty())
        instance.host_records =
            avahi_record_browser_new(client_, instance.interface, instance.protocol, host.c_str(), kDnsClassIn,
                                     kDnsTypeA, static_cast<AvahiLookupFlags>(0), &on_host_record, &instance);
    }
    publish(*instance.service);
  }

  static void on_host_record(AvahiRecordBrowser* /*browser*/, AvahiIfIndex /*interface*/, AvahiProtocol /*protocol*/,
                             AvahiBrowserEvent event, const char* /*name*/, std::uint16_t clazz, std::uint16_t type,
                             const void* rdata, std::size_t size, AvahiLookupResultFlags /*flags*/, void* data) {
    if (clazz != kDnsClassIn || type != kDnsTypeA || size != 4 || rdata == nullptr) return;
    if (event != AVAHI_BROWSER_NEW && event != AVAHI_BROWSER_REMOVE) return;
    auto* instance = static_cast<Instance*>(data);
    try {
      std::string text = ipv4_text(rdata);
      if (text.empty()) return;
      auto& list = instance->record_addresses;
      if (event == AVAHI_BROWSER_NEW) {
        add_unique(list, std::move(text));
      } else {
        std::erase(list, text);
      }
      if (instance->resolved) instance->service->owner->publish(*instance->service);
    } catch (const std::exception&) {
    }
  }

  // Sends what is now known of the service, unless it is what was sent last.
  void publish(Service& service) {
    const Instance* latest = nullptr;
    for (const Instance& instance : service.instances)
      if (instance.resolved && (latest == nullptr || instance.resolved_seq > latest->resolved_seq)) latest = &instance;
    if (latest == nullptr) return;
    DnssdResolved merged;
    merged.full_name = service.full_name;
    merged.port = latest->port;
    merged.txt = latest->txt;
    for (const Instance& instance : service.instances) {
      if (!instance.resolved) continue;
      for (const auto& a : instance.resolver_addresses) add_unique(merged.ipv4_addresses, a);
      for (const auto& a : instance.record_addresses) add_unique(merged.ipv4_addresses, a);
    }
    if (service.last_sent && service.last_sent->port == merged.port &&
        service.last_sent->ipv4_addresses == merged.ipv4_addresses && service.last_sent->txt == merged.txt)
      return;
    service.last_sent = merged;
    events_->push(std::move(merged));
  }

  std::shared_ptr<DnssdEventQueue> events_;
  std::string type_;
  std::string domain_;
  AvahiThreadedPoll* poll_ = nullptr;
  AvahiClient* client_ = nullptr;
  AvahiServiceBrowser* browser_ = nullptr;
  bool browser_failed_ = false;
  int browse_error_ = AVAHI_OK;
  AvahiTimeout* retry_ = nullptr;
  std::map<std::string, Service> services_;
  std::uint64_t resolve_counter_ = 0;
};

}  // namespace

std::expected<std::unique_ptr<DnssdBrowser>, std::string> start_dnssd_browser(
    const std::string& service_type, std::shared_ptr<DnssdEventQueue> events) {
  auto browser = std::make_unique<AvahiBrowser>(std::move(events));
  if (auto started = browser->start(service_type); !started) return std::unexpected(started.error());
  return browser;
}

}  // namespace pictova::platform
