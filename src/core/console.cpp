#include "core/console.hpp"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

namespace pictova::core {
namespace {

class ProcessConsole final : public Console {
 public:
  void out_line(std::string_view line) override { write_line(STDOUT_FILENO, line); }
  void err_line(std::string_view line) override { write_line(STDERR_FILENO, line); }

 private:
  // One buffer and one lock per line, so lines from different threads never interleave.
  void write_line(int fd, std::string_view line) {
    std::string buffer;
    buffer.reserve(line.size() + 1);
    buffer.append(line).push_back('\n');
    std::lock_guard lock(mutex_);
    const char* p = buffer.data();
    std::size_t left = buffer.size();
    while (left > 0) {
      const ssize_t n = ::write(fd, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;  // nowhere to report a broken console
      }
      p += n;
      left -= static_cast<std::size_t>(n);
    }
  }

  std::mutex mutex_;
};

}  // namespace

Console& process_console() {
  // Never destroyed: threads may still write while the process exits.
  static auto* console = new ProcessConsole;
  return *console;
}

}  // namespace pictova::core
