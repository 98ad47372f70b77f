/*
 * Builds random identifiers and SHA-256 digests on OpenSSL, and checks UUID text by its characters
 * alone, without converting it to bytes. A new UUID takes its bytes from random_bytes and its
 * digits from to_hex, which also spells out the digest of sha256_raw. No state is kept between
 * calls. A failing OpenSSL call ends the process, so callers get no error to handle.
 */
#include "core/ids.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>

namespace pictova::core {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// The high four bits come first, so byte 0x4F gives "4f".
std::string to_hex(const unsigned char* bytes, std::size_t count) {
  std::string out(count * 2, '0');
  for (std::size_t i = 0; i < count; ++i) {
    out[2 * i] = kHex[bytes[i] >> 4];
    out[2 * i + 1] = kHex[bytes[i] & 0x0F];
  }
  return out;
}

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

bool is_hex(char c) { return is_lower_hex(c) || (c >= 'A' && c <= 'F'); }

bool is_hyphenated_uuid(std::string_view t) {
  if (t.size() != 36) return false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_place ? t[i] != '-' : !is_hex(t[i])) return false;
  }
  return true;
}

}  // namespace

std::string random_bytes(std::size_t count) {
  std::string out(count, '\0');
  auto* p = reinterpret_cast<unsigned char*>(out.data());
  std::size_t done = 0;
  while (done < count) {
    // RAND_bytes takes its length as an int, so a larger request is filled in several rounds; a
    // count of 0 skips the loop and gives an empty string.
    const int chunk = static_cast<int>(std::min<std::size_t>(count - done, INT_MAX));
    if (RAND_bytes(p + done, chunk) != 1) {
      // Identifiers and keys must never be guessable: without a working source there is
      // nothing sound to go on with.
      std::fputs("Random number source failed\n", stderr);
      std::abort();
    }
    done += static_cast<std::size_t>(chunk);
  }
  return out;
}

std::string new_uuid_v4() {
  std::string raw = random_bytes(16);
  auto* b = reinterpret_cast<unsigned char*>(raw.data());
  // Only the top bits are replaced: 0xAB becomes 0x4B here, and 0xFF becomes 0xBF in byte 8, which
  // leaves 122 random bits.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  const std::string hex = to_hex(b, 16);
  std::string out;
  out.reserve(36);
  // Offsets count hex digits, two per byte: 8+4+4+4+12 is 32, and four hyphens make 36.
  out.append(hex, 0, 8).append(1, '-');
  out.append(hex, 8, 4).append(1, '-');
  out.append(hex, 12, 4).append(1, '-');
  out.append(hex, 16, 4).append(1, '-');
  out.append(hex, 20, 12);
  return out;
}

bool parses_as_uuid(std::string_view text) {
  switch (text.size()) {
    case 32:
      for (char c : text)
        if (!is_hex(c)) return false;
      return true;
    case 36:
      return is_hyphenated_uuid(text);
    case 38:
      return text.front() == '{' && text.back() == '}' && is_hyphenated_uuid(text.substr(1, 36));
    case 45:
      // The prefix has 9 characters, leaving 36 of the 45; it matches in lower case only.
      return text.starts_with("urn:uuid:") && is_hyphenated_uuid(text.substr(9));
    default:
      return false;
  }
}

bool is_uuid_v4_text(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_place ? text[i] != '-' : !is_lower_hex(text[i])) return false;
  }
  // Byte 8 starts at character 19, after 16 digits and three hyphens; its top bits 10 allow only
  // 8, 9, a or b.
  const char variant = text[19];
  return text[14] == '4' && (variant == '8' || variant == '9' || variant == 'a' || variant == 'b');
}

std::string sha256_raw(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
    std::fputs("SHA-256 failed\n", stderr);
    std::abort();
  }
  // The length is passed because a digest may contain zero bytes.
  return std::string(reinterpret_cast<const char*>(digest), length);
}

std::string sha256_hex(std::string_view bytes) {
  const std::string raw = sha256_raw(bytes);
  return to_hex(reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
}

}  // namespace pictova::core
