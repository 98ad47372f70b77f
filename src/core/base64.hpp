#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace pictova::core {

// Standard alphabet with "=" padding.
std::string base64_encode(std::string_view bytes);

// Encodes a stream piece by piece onto the end of `out` as the bytes arrive, so that a
// download is never held twice; after finish() the text appended equals base64_encode of
// all the pieces together. `out` must outlive the encoder.
class Base64StreamEncoder {
 public:
  explicit Base64StreamEncoder(std::string& out) : out_(out) {}
  void append(std::string_view bytes);
  void finish();

 private:
  std::string& out_;
  unsigned char carry_[2] = {};
  std::size_t carried_ = 0;
};

enum class DataUrlPrefix { Keep, Drop };

// Strict decoding: standard alphabet only, no white space, length a multiple of
// four, canonical padding (unused bits zero). With DataUrlPrefix::Drop everything
// up to and including the first comma is removed first, when there is a comma.
std::expected<std::string, std::string> base64_decode(std::string_view text,
                                                      DataUrlPrefix prefix = DataUrlPrefix::Keep);

}  // namespace pictova::core
