#pragma once

#include <string_view>

namespace pictova::core {

// Where the program's console lines go. Each call writes one whole line.
class Console {
 public:
  virtual ~Console() = default;
  virtual void out_line(std::string_view line) = 0;
  virtual void err_line(std::string_view line) = 0;
};

// The process's console: standard output and standard error, one locked write a line.
Console& process_console();

}  // namespace pictova::core
