#include "core/base64.hpp"

#include "core/memory.hpp"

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

namespace {

// Writes whole groups of three bytes; returns the end of the text written.
char* encode_triples(const unsigned char* in, std::size_t triples, char* o) {
  for (std::size_t t = 0; t < triples; ++t, in += 3) {
    const std::uint32_t v = (std::uint32_t{in[0]} << 16) | (std::uint32_t{in[1]} << 8) | in[2];
    *o++ = kAlphabet[(v >> 18) & 63];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = kAlphabet[(v >> 6) & 63];
    *o++ = kAlphabet[v & 63];
  }
  return o;
}

// The last one or two bytes, padded.
void encode_tail(const unsigned char* in, std::size_t rest, char* o) {
  std::uint32_t v = std::uint32_t{in[0]} << 16;
  if (rest == 2) v |= std::uint32_t{in[1]} << 8;
  o[0] = kAlphabet[(v >> 18) & 63];
  o[1] = kAlphabet[(v >> 12) & 63];
  o[2] = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
  o[3] = '=';
}

// Grows `out` by `extra` characters without zero-filling them first, keeping the usual
// doubling so that many small pieces cost linear time.
template <class Fill>
void append_uninitialized(std::string& out, std::size_t extra, Fill fill) {
  const std::size_t old = out.size();
  if (old + extra > out.capacity()) reserve_huge(out, std::max(old + extra, out.capacity() * 2));
  out.resize_and_overwrite(old + extra, [&](char* p, std::size_t n) {
    fill(p + old);
    return n;
  });
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out;
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t triples = bytes.size() / 3;
  const std::size_t rest = bytes.size() - triples * 3;
  append_uninitialized(out, (bytes.size() + 2) / 3 * 4, [&](char* o) {
    o = encode_triples(in, triples, o);
    if (rest > 0) encode_tail(in + triples * 3, rest, o);
  });
  return out;
}

void Base64StreamEncoder::append(std::string_view bytes) {
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t n = bytes.size();
  if (carried_ > 0) {
    while (carried_ < 2 && n > 0) {
      carry_[carried_++] = *in++;
      --n;
    }
    if (n == 0) return;
    const unsigned char group[3] = {carry_[0], carry_[1], *in++};
    --n;
    carried_ = 0;
    append_uninitialized(out_, 4, [&](char* o) { encode_triples(group, 1, o); });
  }
  const std::size_t triples = n / 3;
  if (triples > 0) append_uninitialized(out_, triples * 4, [&](char* o) { encode_triples(in, triples, o); });
  for (std::size_t i = triples * 3; i < n; ++i) carry_[carried_++] = in[i];
}

void Base64StreamEncoder::finish() {
  if (carried_ == 0) return;
  append_uninitialized(out_, 4, [&](char* o) { encode_tail(carry_, carried_, o); });
  carried_ = 0;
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

  // Every byte is written below, so the room is not cleared first; a photo's megabytes
  // get huge pages.
  std::string out;
  reserve_huge(out, quads * 3 - padding);
  bool valid = true;
  out.resize_and_overwrite(quads * 3 - padding, [&](char* data, std::size_t size) {
    auto* o = reinterpret_cast<unsigned char*>(data);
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
    if (padding > 0) {
      const unsigned char* p = in + (quads - 1) * 4;
      if (padding == 2) {
        const std::uint32_t v = t[0][p[0]] | t[1][p[1]];
        // Bits past the end of the data must be zero.
        seen |= v | ((v & 0xFFFFu) != 0 ? kBad : 0);
        o[0] = static_cast<unsigned char>(v >> 16);
      } else {
        const std::uint32_t v = t[0][p[0]] | t[1][p[1]] | t[2][p[2]];
        seen |= v | ((v & 0xFFu) != 0 ? kBad : 0);
        o[0] = static_cast<unsigned char>(v >> 16);
        o[1] = static_cast<unsigned char>(v >> 8);
      }
    }
    valid = (seen & kBad) == 0;
    return size;
  });
  if (!valid) return std::unexpected(decode_error(text));
  return out;
}

}  // namespace pictova::core
