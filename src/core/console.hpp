#pragma once

#include <string>
#include <string_view>

namespace pictova::core {

// Where the program's console lines go. Each call writes one whole line.
class Console {
 public:
  virtual ~Console() = default;
  virtual void out_line(std::string_view line) = 0;
  virtual void err_line(std::string_view line) = 0;
};

// A text from outside (a peer's message, a service's error) as it may stand in a console
// line: control characters (C0, DEL, C1) written as escapes ("\n", "\x1b", "\u0085"), so
// that the text cannot end the line and pass off what follows as a line of our own.
std::string console_text(std::string_view text);

// The process's console: standard output and standard error, one locked write a line.
Console& process_console();

}  // namespace pictova::core
