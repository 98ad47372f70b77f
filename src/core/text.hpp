#pragma once

#include <string>
#include <string_view>

namespace pictova::core {

bool is_valid_utf8(std::string_view bytes);
// Length (1 to 4) of the well-formed UTF-8 sequence that starts at `p`, or 0 when the
// bytes there are not one (overlong forms, surrogates and values past U+10FFFF are not).
std::size_t utf8_sequence_length(const unsigned char* p, const unsigned char* end);

// Invalid UTF-8 sequences replaced by U+FFFD, as paths that are not Unicode are shown.
std::string to_utf8_lossy(std::string_view bytes);

// The first `count` characters of `text`, never cutting a UTF-8 sequence; a byte that is
// not part of a valid sequence counts as one character, as U+FFFD would show it.
std::string_view utf8_prefix(std::string_view text, std::size_t count);

bool ascii_iequals(std::string_view a, std::string_view b);

// Drops Unicode white space (the White_Space property) at both ends; stops at bytes that
// are not well-formed UTF-8.
std::string_view trim_unicode_whitespace(std::string_view text);

}  // namespace pictova::core
