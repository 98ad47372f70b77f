#pragma once

#include <string>
#include <string_view>

namespace pictova::core {

bool is_valid_utf8(std::string_view bytes);

// Drops spaces, tabs, carriage returns, line feeds, vertical tabs and form feeds at both ends.
std::string_view trim_ascii_whitespace(std::string_view text);

// Invalid UTF-8 sequences replaced by U+FFFD, as paths that are not Unicode are shown.
std::string to_utf8_lossy(std::string_view bytes);

bool ascii_iequals(std::string_view a, std::string_view b);

}  // namespace pictova::core
