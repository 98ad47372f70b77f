#pragma once

#include <string>
#include <string_view>

namespace pictova::core {

// A random version-4 UUID as 36 lower-case hyphenated characters (OpenSSL's random source).
std::string new_uuid_v4();

// True for a version-4, RFC 4122 variant UUID in lower-case hyphenated form.
bool is_uuid_v4_text(std::string_view text);

// True for a UUID in any of its four usual text forms (32 hex digits, hyphenated, in
// braces, "urn:uuid:" + hyphenated); hex digits in either case, any version.
bool parses_as_uuid(std::string_view text);

// Lower-case hexadecimal SHA-256 of the bytes.
std::string sha256_hex(std::string_view bytes);
// Raw 32-byte SHA-256 digest.
std::string sha256_raw(std::string_view bytes);

// Cryptographically random bytes; aborts only if the system's source is broken.
std::string random_bytes(std::size_t count);

}  // namespace pictova::core
