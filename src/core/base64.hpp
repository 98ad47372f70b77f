#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace pictova::core {

// Standard alphabet with "=" padding.
std::string base64_encode(std::string_view bytes);

enum class DataUrlPrefix { Keep, Drop };

// Strict decoding: standard alphabet only, no white space, length a multiple of
// four, canonical padding (unused bits zero). With DataUrlPrefix::Drop everything
// up to and including the first comma is removed first, when there is a comma.
std::expected<std::string, std::string> base64_decode(std::string_view text,
                                                      DataUrlPrefix prefix = DataUrlPrefix::Keep);

}  // namespace pictova::core
