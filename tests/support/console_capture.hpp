// A console that keeps every line for the test to read back.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/console.hpp"

namespace pictova::support {

class ConsoleCapture final : public core::Console {
 public:
  void out_line(std::string_view line) override;
  void err_line(std::string_view line) override;

  std::vector<std::string> out_lines() const;
  std::vector<std::string> err_lines() const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> out_;
  std::vector<std::string> err_;
};

}  // namespace pictova::support
