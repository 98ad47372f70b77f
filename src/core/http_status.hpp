#pragma once

#include <string_view>

namespace pictova::core {

// The standard reason phrase of an HTTP status (RFC 9110 wording, and the registered codes
// beyond it such as 429), or "<unknown status code>".
std::string_view http_status_text(int status);

}  // namespace pictova::core
