#pragma once

#include <chrono>
#include <cstdint>

namespace pictova::core {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::int64_t now_unix_ms() const = 0;
  std::int64_t now_unix_seconds() const { return now_unix_ms() / 1000; }
};

// The system's wall clock.
Clock& system_clock();

// Waits between retries go through this so that tests can record them instead of waiting.
class Sleeper {
 public:
  virtual ~Sleeper() = default;
  virtual void sleep_for(std::chrono::milliseconds duration) = 0;
};

// Blocks the calling thread (a task of the runtime's pool, never the window's thread).
Sleeper& system_sleeper();

}  // namespace pictova::core
