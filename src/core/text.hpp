#pragma once

#include <string>
#include <string_view>

namespace pictova::core {

bool is_valid_utf8(std::string_view bytes);

// Invalid UTF-8 sequences replaced by U+FFFD, as paths that are not Unicode are shown.
std::string to_utf8_lossy(std::string_view bytes);

bool ascii_iequals(std::string_view a, std::string_view b);

// Drops Unicode white space (the White_Space property) at both ends; stops at bytes that
// are not well-formed UTF-8.
std::string_view trim_unicode_whitespace(std::string_view text);

}  // namespace pictova::core
