/*
 * Keeps normal and error lines in two separate lists, in order of arrival; one mutex guards both,
 * and readers get copies that later writes or a clear can't change.
 */
#include "support/console_capture.hpp"

namespace pictova::support {

void ConsoleCapture::out_line(std::string_view line) {
  std::lock_guard lock(mutex_);
  out_.emplace_back(line);
}

void ConsoleCapture::err_line(std::string_view line) {
  std::lock_guard lock(mutex_);
  err_.emplace_back(line);
}

std::vector<std::string> ConsoleCapture::out_lines() const {
  std::lock_guard lock(mutex_);
  return out_;
}

std::vector<std::string> ConsoleCapture::err_lines() const {
  std::lock_guard lock(mutex_);
  return err_;
}

void ConsoleCapture::clear() {
  std::lock_guard lock(mutex_);
  out_.clear();
  err_.clear();
}

}  // namespace pictova::support
