/*
 * Backs Clock and Sleeper with the system's wall clock and a real thread sleep, each handed out as
 * one process-wide object built on the first call.
 */
#include "core/clock.hpp"

#include <chrono>
#include <thread>

namespace pictova::core {
namespace {

class SystemClock final : public Clock {
 public:
  std::int64_t now_unix_ms() const override {
    using namespace std::chrono;
    // Wall time can jump when the system time is set, so differences are not reliable durations.
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  }
};

class SystemSleeper final : public Sleeper {
 public:
  void sleep_for(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }
};

}  // namespace

// Both never destroyed: threads left at exit still read them.
Clock& system_clock() {
  static auto* clock = new SystemClock;
  return *clock;
}

Sleeper& system_sleeper() {
  static auto* sleeper = new SystemSleeper;
  return *sleeper;
}

}  // namespace pictova::core
