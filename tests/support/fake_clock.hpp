// A clock that stands still until the test moves it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "core/clock.hpp"

namespace pictova::support {

class FakeClock final : public core::Clock {
 public:
  // 2024-01-01T00:00:00Z unless told otherwise.
  explicit FakeClock(std::int64_t unix_ms = 1'704'067'200'000) : now_ms_(unix_ms) {}

  std::int64_t now_unix_ms() const override { return now_ms_.load(); }
  void set_unix_ms(std::int64_t unix_ms) { now_ms_.store(unix_ms); }
  void set_unix_seconds(std::int64_t unix_seconds) { now_ms_.store(unix_seconds * 1000); }
  void advance(std::chrono::milliseconds by) { now_ms_.fetch_add(by.count()); }

 private:
  std::atomic<std::int64_t> now_ms_;
};

}  // namespace pictova::support
