#pragma once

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

}  // namespace pictova::core
