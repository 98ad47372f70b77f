// The leak check of a sanitized program that a test starts: on, with the libraries' own leaks
// suppressed (lsan.supp), so that a leak of ours ends the program with a failed status.
#pragma once

#include <cstdlib>
#include <string>

namespace pictova::support {

// LSAN_OPTIONS for the program: the suppressions after whatever the caller set.
inline std::string leak_check_options() {
  std::string options = "suppressions=" PICTOVA_LSAN_SUPPRESSIONS;
  if (const char* existing = std::getenv("LSAN_OPTIONS"); existing && *existing)
    options = std::string(existing) + ":" + options;
  return options;
}

}  // namespace pictova::support
