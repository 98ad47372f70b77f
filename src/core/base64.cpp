#include "core/base64.hpp"

#include <algorithm>

#include <array>
#include <cstddef>
#include <cstdint>

namespace pictova::core {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint32_t kBad = 0x80000000u;

// Four tables, one per position in a quad, each holding the sextet already shifted into
// place, so that a quad decodes with four loads and three ORs. An invalid character sets
// the top bit, which is collected across the whole input and checked once.
struct DecodeTables {
  std::array<std::uint32_t, 256> t[4];
};

constexpr DecodeTables make_tables() {
  DecodeTables tables{};
  for (auto& table : tables.t) table.fill(kBad);
  for (std::uint32_t v = 0; v < 64; ++v) {
    const auto c = static_cast<unsigned char>(kAlphabet[v]);
    tables.t[0][c] = v << 18;
    tables.t[1][c] = v << 12;
    tables.t[2][c] = v << 6;
    tables.t[3][c] = v;
  }
  return tables;
}

constexpr DecodeTables kTables = make_tables();


int symbol_value(unsigned char c) {
  const std::uint32_t v = kTables.t[3][c];
  return (v & kBad) != 0 ? -1 : static_cast<int>(v);
}

// Why `text` is not canonical base64, in the decoder's usual words. Only called once
// the fast path has refused the input.
std::string decode_error(std::string_view text) {
  const std::size_t first_pad = std::min(text.find('='), text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // "=" counts as padding only in the run that ends the text.
    const bool padding = c == '=' && i >= first_pad && text.find_first_not_of('=', first_pad) == std::string_view::npos;
    if (!padding && symbol_value(c) < 0) return "Invalid symbol " + std::to_string(c) + ", offset " + std::to_string(i) + ".";
  }
  const std::size_t symbols = first_pad;
  const std::size_t pads = text.size() - symbols;
  if (symbols % 4 == 1) return "Invalid input length: " + std::to_string(symbols);
  if (pads != (4 - symbols % 4) % 4) return "Invalid padding";
  // The last symbol carries bits past the end of the data.
  const std::size_t last = symbols - 1;
  const int value = symbol_value(static_cast<unsigned char>(text[last]));
  const int unused_mask = symbols % 4 == 2 ? 0x0F : 0x03;
  if (symbols % 4 != 0 && (value & unused_mask) != 0)
    return "Invalid last symbol " + std::to_string(static_cast<unsigned char>(text[last])) + ", offset " +
           std::to_string(last) + ".";
  return "Invalid padding";
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out;
  out.resize((bytes.size() + 2) / 3 * 4);
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  char* o = out.data();
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
    *o++ = kAlphabet[(v >> 18) & 63];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = kAlphabet[(v >> 6) & 63];
    *o++ = kAlphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t v = std::uint32_t{in[i]} << 16;
    if (rest == 2) v |= std::uint32_t{in[i + 1]} << 8;
    *o++ = kAlphabet[(v >> 18) & 63];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    *o++ = '=';
  }
  return out;
}

std::expected<std::string, std::string> base64_decode(std::string_view text, DataUrlPrefix prefix) {
  if (prefix == DataUrlPrefix::Drop) {
    const auto comma = text.find(',');
    if (comma != std::string_view::npos) text.remove_prefix(comma + 1);
  }
  if (text.empty()) return std::string();
  if (text.size() % 4 != 0) return std::unexpected(decode_error(text));

  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t quads = text.size() / 4;
  std::size_t padding = 0;
  if (in[text.size() - 1] == '=') padding = in[text.size() - 2] == '=' ? 2 : 1;

  std::string out;
  out.resize(quads * 3 - padding);
  auto* o = reinterpret_cast<unsigned char*>(out.data());

  const auto& t = kTables.t;
  std::uint32_t seen = 0;
  const std::size_t full = padding == 0 ? quads : quads - 1;
  for (std::size_t q = 0; q < full; ++q) {
    const unsigned char* p = in + q * 4;
    const std::uint32_t v = t[0][p[0]] | t[1][p[1]] | t[2][p[2]] | t[3][p[3]];
    seen |= v;
    o[0] = static_cast<unsigned char>(v >> 16);
    o[1] = static_cast<unsigned char>(v >> 8);
    o[2] = static_cast<unsigned char>(v);
    o += 3;
  }
  if (seen & kBad) return std::unexpected(decode_error(text));

  if (padding > 0) {
    const unsigned char* p = in + (quads - 1) * 4;
    if (padding == 2) {
      const std::uint32_t v = t[0][p[0]] | t[1][p[1]];
      if (v & kBad) return std::unexpected(decode_error(text));
      if (v & 0xFFFFu) return std::unexpected(decode_error(text));
      o[0] = static_cast<unsigned char>(v >> 16);
    } else {
      const std::uint32_t v = t[0][p[0]] | t[1][p[1]] | t[2][p[2]];
      if (v & kBad) return std::unexpected(decode_error(text));
      if (v & 0xFFu) return std::unexpected(decode_error(text));
      o[0] = static_cast<unsigned char>(v >> 16);
      o[1] = static_cast<unsigned char>(v >> 8);
    }
  }
  return out;
}

}  // namespace pictova::core
