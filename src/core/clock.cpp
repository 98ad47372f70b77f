#include "core/clock.hpp"

#include <chrono>

namespace pictova::core {
namespace {

class SystemClock final : public Clock {
 public:
  std::int64_t now_unix_ms() const override {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  }
};

}  // namespace

Clock& system_clock() {
  static SystemClock clock;
  return clock;
}

}  // namespace pictova::core
