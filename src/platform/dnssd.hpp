// What the program needs of a DNS-SD (multicast DNS) browser: a stream of services of one
// type that appear (resolved, with their IPv4 addresses) and go away.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace pictova::platform {

// A service instance with everything known of it so far. A later event for the same full
// name replaces what an earlier one said.
struct DnssdResolved {
  std::string full_name;  // "Instance._type._tcp.local", as the browser spells it
  std::uint16_t port = 0;
  std::vector<std::string> ipv4_addresses;  // dotted decimal, no duplicates, in arrival order
  std::vector<std::string> txt;             // raw "key=value" items, in the order announced
};

// The last instance of a service went away.
struct DnssdRemoved {
  std::string full_name;
};

using DnssdEvent = std::variant<DnssdResolved, DnssdRemoved>;

// Events from the browser to its one consumer. Closing it wakes the consumer; events
// already queued are still handed out first.
class DnssdEventQueue {
 public:
  void push(DnssdEvent event) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      events_.push_back(std::move(event));
    }
    changed_.notify_one();
  }

  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    changed_.notify_all();
  }

  // Blocks for the next event; none once the queue is closed and drained.
  std::optional<DnssdEvent> pop() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return closed_ || !events_.empty(); });
    if (events_.empty()) return std::nullopt;
    DnssdEvent event = std::move(events_.front());
    events_.pop_front();
    return event;
  }

  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<DnssdEvent> events_;
  bool closed_ = false;
};

// A running browse. It runs on a thread of its own and feeds `events` until it is
// destroyed (then the queue is closed). It outlives restarts of the daemon: when the
// daemon goes away, every service reported so far is reported removed, and browsing
// starts again when a daemon is back.
class DnssdBrowser {
 public:
  virtual ~DnssdBrowser() = default;
};

// Connects to the system's DNS-SD daemon and browses for `service_type`
// ("_name._tcp", optionally with a trailing ".local."). Fails with the daemon library's
// description, such as "Daemon not running" when there is no daemon at this time.
std::expected<std::unique_ptr<DnssdBrowser>, std::string> start_dnssd_browser(
    const std::string& service_type, std::shared_ptr<DnssdEventQueue> events);

}  // namespace pictova::platform
