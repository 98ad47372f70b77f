// A clock that stands still until the test moves it, and a sleeper that only takes notes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <vector>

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

// Records the waits it is asked for and returns at once.
class RecordingSleeper final : public core::Sleeper {
 public:
  void sleep_for(std::chrono::milliseconds duration) override {
    std::lock_guard lock(mutex_);
    waits_.push_back(duration);
  }
  std::vector<std::chrono::milliseconds> waits() const {
    std::lock_guard lock(mutex_);
    return waits_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    waits_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::chrono::milliseconds> waits_;
};

}  // namespace pictova::support
