/*
 * Turns each call into one newline-ended line on standard output or standard error. The text first
 * passes through console_text, which copies it unchanged when it holds no control character and
 * otherwise escapes them; the bytes are then written under a mutex until none are left or a write
 * fails.
 */
#include "core/console.hpp"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

#include "core/runtime.hpp"

namespace pictova::core {
namespace {

bool has_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return true;
    // In UTF-8, U+0080 to U+009F are C2 80 to C2 9F. The mask keeps the top three bits: 0x85 gives
    // 0x80 and matches, 0xA0 (no-break space) does not. console_text repeats these tests, so
    // change both together.
    if (c == 0xC2 && i + 1 < text.size() && (static_cast<unsigned char>(text[i + 1]) & 0xE0) == 0x80) return true;
  }
  return false;
}

class ProcessConsole final : public Console {
 public:
  void out_line(std::string_view line) override { write_line(STDOUT_FILENO, line); }
  void err_line(std::string_view line) override { write_line(STDERR_FILENO, line); }

 private:
  // One buffer and one lock per line, so lines from different threads never interleave.
  void write_line(int fd, std::string_view line) {
    // Whatever a caller put in, one call stays one line.
    std::string buffer = console_text(line);
    buffer.push_back('\n');
    const WholeLine whole;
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

  // Shared by both streams, so output and error lines also wait for each other.
  std::mutex mutex_;
};

}  // namespace

std::string console_text(std::string_view text) {
  if (!has_control_character(text)) return std::string(text);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 16);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      out.append("\\x").push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    } else if (c == 0xC2 && i + 1 < text.size() && (static_cast<unsigned char>(text[i + 1]) & 0xE0) == 0x80) {
      const auto d = static_cast<unsigned char>(text[++i]);  // U+0080..U+009F
      out.append("\\u00").push_back(kHex[d >> 4]);
      out.push_back(kHex[d & 0xF]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

Console& process_console() {
  // Never destroyed: threads may still write while the process exits.
  static auto* console = new ProcessConsole;
  return *console;
}

}  // namespace pictova::core
