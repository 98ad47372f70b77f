/*
 * Parses addresses with a state machine in the manner of the WHATWG URL standard and builds a few
 * stricter readings on it. parse_url cleans the text and walks it character by character, filling
 * a Url whose parts are stored normalized and percent-encoded; parse_host turns the host into a
 * domain, an IP address or opaque text. Url::serialize joins those parts without encoding them
 * again. parse_print_server_address and http_origin call parse_url first and then refuse what does
 * not suit their purpose. Failures come back as messages in std::expected.
 */
#include "core/url.hpp"

#include <arpa/inet.h>
#include <idn2.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "core/net_address.hpp"
#include "core/text.hpp"

namespace pictova::core {

namespace {

// Lies outside the 0 to 255 of an input byte, so even a NUL byte in the text is told apart from
// its end.
constexpr int kEof = -1;

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_hex(int c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
// Expects a character that is_hex accepts; for others the result means nothing.
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  return lower_ascii(c) - 'a' + 10;
}

std::string lower_copy(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = lower_ascii(c);
  return out;
}

// For these schemes parse_url takes a backslash as a slash and reads the host as a domain or IP
// address; for others the host stays opaque text.
bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

// The percent-encode sets, each a superset of the one before it.
enum class EncodeSet { C0, Fragment, Query, SpecialQuery, Path, Userinfo };

// Controls, DEL and bytes from 0x80 up are in each set, so the switch settles printable ASCII
// alone. '%' is in none of them: an escape already in the text passes through instead of being
// encoded twice.
bool in_set(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;
  switch (set) {
    case EncodeSet::C0:
      return false;
    case EncodeSet::Fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::Query:
      // A raw '#' would end the query when the result is read again; inside a fragment it has no
      // such effect.
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::SpecialQuery:
      return in_set(c, EncodeSet::Query) || c == '\'';
    case EncodeSet::Path:
      return in_set(c, EncodeSet::Query) || c == '?' || c == '`' || c == '{' || c == '}';
    case EncodeSet::Userinfo:
      return in_set(c, EncodeSet::Path) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
             (c >= '[' && c <= '^') || c == '|';
  }
  return true;
}

void append_encoded(std::string& out, unsigned char c, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // Works on single bytes, so a character beyond ASCII becomes several escapes: U+00E9, held as C3
  // A9, is written %C3%A9.
  if (in_set(c, set)) {
    out.push_back('%');
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xF]);
  } else {
    out.push_back(static_cast<char>(c));
  }
}

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A '%' without two hex digits after it is kept as it is: "%41%4" becomes "A%4".
    if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

bool is_forbidden_host_char(unsigned char c) {
  switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':':
    case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// Stricter than the host set: a '%' left after decoding would read as an escape in the serialized
// address, so a domain may not hold one.
bool is_forbidden_domain_char(unsigned char c) {
  return is_forbidden_host_char(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// The IPv4 number rules: decimal, "0x" hexadecimal, "0" octal; an empty part after a
// radix prefix is zero. Values are capped well above 2^32 so that they cannot wrap.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    // The length test leaves a lone "0" decimal. "010" is 8, and "08" is refused because 8 is no
    // octal digit.
    radix = 8;
    s.remove_prefix(1);
  }
  if (s.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : s) {
    int digit;
    if (radix == 16) {
      if (!is_hex(c)) return std::nullopt;
      digit = hex_value(c);
    } else {
      if (!is_digit(c) || c - '0' >= radix) return std::nullopt;
      digit = c - '0';
    }
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
    // From a value of at most 2^40 the next step stays below 2^45, and a capped number still fails
    // the range tests of parse_ipv4, whose widest limit is 2^32.
    if (value > (std::uint64_t{1} << 40)) value = std::uint64_t{1} << 40;
  }
  return value;
}

// Empty pieces are kept: "a." gives "a" and "", and an empty text gives one empty piece. The
// result therefore has at least one element, and callers use back() without a check.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    auto dot = s.find('.', start);
    if (dot == s.npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

// Decides whether a domain has to be an IPv4 address. One trailing dot is ignored, as parse_ipv4
// does too.
bool ends_in_a_number(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return is_digit(c); })) return true;
  return parse_ipv4_number(last).has_value();
}

// Reads one to four parts; the last one fills all the bytes the others leave. "127.1" has the
// parts 127 and 1, and 1 + (127 << 24) gives 127.0.0.1.
std::expected<std::uint32_t, std::string> parse_ipv4(std::string_view input) {
  auto parts = split_dots(input);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::unexpected("IPv4 address has too many parts");
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return std::unexpected("IPv4 address has a part that is not a number");
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::unexpected("IPv4 address part out of range");
  // With four parts the last one has 8 bits, with two it has 24 and alone it has 32. Staying below
  // this limit keeps it clear of the bytes the earlier parts are shifted into.
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::unexpected("IPv4 address out of range");
  std::uint64_t value = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) value += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(value);
}

std::string serialize_ipv4(std::uint32_t v) {
  return std::to_string(v >> 24) + "." + std::to_string((v >> 16) & 0xFF) + "." + std::to_string((v >> 8) & 0xFF) +
         "." + std::to_string(v & 0xFF);
}

// Lower-case hex pieces without leading zeros; the first longest run of two or more zero
// pieces becomes "::". An embedded IPv4 address is written in hex like the rest.
std::string serialize_ipv6(const std::array<std::uint8_t, 16>& bytes) {
  std::array<unsigned, 8> pieces{};
  for (int i = 0; i < 8; ++i) pieces[i] = (bytes[2 * i] << 8) | bytes[2 * i + 1];
  // Starting from a length of 1 means that a single zero piece is not shortened, and the strict
  // comparison below keeps the first of two equal runs.
  int best_start = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (pieces[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && pieces[i] == 0) continue;
    ignore0 = false;
    if (i == best_start) {
      // A piece before the run has already written its own ':', so one more completes the "::"; at
      // the very start both are needed. 2001:db8::1 grows from "2001:", "db8:", ":" and "1".
      out += (i == 0) ? "::" : ":";
      ignore0 = true;
      continue;
    }
    std::string piece;
    unsigned v = pieces[i];
    // The body runs at least once, so a zero piece outside the shortened run is written as "0".
    do {
      piece.insert(piece.begin(), kHex[v & 0xF]);
      v >>= 4;
    } while (v != 0);
    out += piece;
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// `inner` is the text between the brackets. inet_pton reads the same forms (hex pieces of at
// most four digits, one "::", a dotted IPv4 tail without leading zeros) and, like the
// standard, refuses zone ids.
std::expected<UrlHost, std::string> parse_ipv6_host(std::string_view inner) {
  // inet_pton reads a C string: a NUL would end the address early.
  if (inner.empty() || inner.size() > 45 || inner.find('\0') != inner.npos)
    return std::unexpected("invalid IPv6 address");
  // The longest form has 45 characters: six hex pieces with their colons take 30 and a dotted tail
  // 15. The copy adds the terminating NUL that a view does not promise.
  const std::string text(inner);
  in6_addr addr{};
  if (inet_pton(AF_INET6, text.c_str(), &addr) != 1) return std::unexpected("invalid IPv6 address");
  UrlHost host;
  host.kind = UrlHostKind::Ipv6;
  std::copy(std::begin(addr.s6_addr), std::end(addr.s6_addr), host.ipv6.begin());
  // Written anew from the bytes, so different spellings of one address get the same text.
  host.text = serialize_ipv6(host.ipv6);
  return host;
}

// libidn2 is asked when a name has a byte beyond ASCII or a label beginning with "xn--" in any
// letter case; other names are just lower-cased. An empty optional means the name was refused.
std::optional<std::string> domain_to_ascii(const std::string& domain) {
  bool needs_idna = false;
  for (unsigned char c : domain)
    if (c >= 0x80) needs_idna = true;
  if (!needs_idna) {
    for (auto label : split_dots(domain))
      if (label.size() >= 4 && lower_copy(label.substr(0, 4)) == "xn--") needs_idna = true;
  }
  if (!needs_idna) return lower_copy(domain);
  // parse_url has checked the text as typed, but percent-decoding brings in new bytes: "%FF" is
  // plain ASCII there and a lone 0xFF here.
  if (!is_valid_utf8(domain)) return std::nullopt;
  char* out = nullptr;
  // Non-transitional processing keeps letters such as U+00DF as they are instead of turning them
  // into "ss", which would be another name.
  if (idn2_to_ascii_8z(domain.c_str(), &out, IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL) != IDN2_OK || out == nullptr)
    return std::nullopt;
  // The library allocated the result, so it must go back through idn2_free, also when the copy
  // below throws.
  std::unique_ptr<char, decltype(&idn2_free)> owned(out, &idn2_free);
  std::string result = lower_copy(out);
  if (result.empty()) return std::nullopt;
  return result;
}

// The order of the tests matters. Brackets mean IPv6 under any scheme; then a scheme that is not
// special gets opaque text; what is left is decoded, brought to ASCII and tried as IPv4 before it
// counts as a domain.
std::expected<UrlHost, std::string> parse_host(std::string_view input, bool not_special) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || input.size() < 2) return std::unexpected("invalid IPv6 address");
    return parse_ipv6_host(input.substr(1, input.size() - 2));
  }
  if (not_special) {
    UrlHost host;
    for (unsigned char c : input)
      if (c != '%' && is_forbidden_host_char(c)) return std::unexpected("host contains a forbidden character");
    host.kind = input.empty() ? UrlHostKind::Empty : UrlHostKind::Opaque;
    for (unsigned char c : input) append_encoded(host.text, c, EncodeSet::C0);
    return host;
  }
  const std::string decoded = percent_decode(input);
  // Checked before IDNA, which reads a C string and would cut the name at a NUL.
  if (decoded.find('\0') != decoded.npos) return std::unexpected("host contains a forbidden character");
  auto ascii = domain_to_ascii(decoded);
  if (!ascii) return std::unexpected("invalid host name");
  // Tested after decoding and IDNA, as both can produce delimiters: "a%2Fb" holds a '/' by now,
  // which would end the host when the address is read again.
  for (unsigned char c : *ascii)
    if (is_forbidden_domain_char(c)) return std::unexpected("host contains a forbidden character");
  UrlHost host;
  if (ends_in_a_number(*ascii)) {
    auto v4 = parse_ipv4(*ascii);
    if (!v4) return std::unexpected(v4.error());
    host.kind = UrlHostKind::Ipv4;
    host.ipv4 = *v4;
    host.text = serialize_ipv4(*v4);
    return host;
  }
  host.kind = UrlHostKind::Domain;
  host.text = std::move(*ascii);
  return host;
}

// Input may have '|' in place of ':'; the Path state of parse_url stores the ':' form.
bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && s[1] == ':';
}
bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  // The letter has to fill its whole segment: "C:/x" and "C|?q" qualify, "C:x" does not.
  char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

bool is_single_dot(std::string_view s) { return s == "." || lower_copy(s) == "%2e"; }
// Escaped dots count as dots in either case of the hex digit; otherwise "%2E%2e" would be stored
// as an ordinary segment.
bool is_double_dot(std::string_view s) {
  const std::string l = lower_copy(s);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// Takes away the last segment, as ".." asks. An empty path stays empty, so climbing ends at the
// root, and a file path that is just a drive such as "C:" keeps it.
void shorten_path(Url& url) {
  if (url.scheme == "file" && url.path_segments.size() == 1 &&
      is_normalized_windows_drive_letter(url.path_segments[0]))
    return;
  if (!url.path_segments.empty()) url.path_segments.pop_back();
}

// What parse_url expects at the current character. Authority reads ahead for an '@' and then hands
// the text after it to Host; the File states are separate because of drive letters and hosts that
// may be missing.
enum class State {
  SchemeStart, Scheme, NoScheme, SpecialRelativeOrAuthority, PathOrAuthority, Relative, RelativeSlash,
  SpecialAuthoritySlashes, SpecialAuthorityIgnoreSlashes, Authority, Host, Port, File, FileSlash, FileHost,
  PathStart, Path, OpaquePath, Query, Fragment,
};

}  // namespace

// Cuts off the brackets that serialize_ipv6 writes. The result is a view into `text` and lasts no
// longer than it.
std::string_view UrlHost::bare() const {
  std::string_view t = text;
  if (kind == UrlHostKind::Ipv6 && t.size() >= 2) return t.substr(1, t.size() - 2);
  return t;
}

bool Url::is_special() const { return is_special_scheme(scheme); }

// Empty for "file" and for schemes not listed here; with no default to compare, parse_url keeps
// the port it was given.
std::optional<std::uint16_t> default_port_of(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// parse_url leaves `port` empty when the address names the scheme's default, so an empty `port`
// does not mean that the port is unknown.
std::optional<std::uint16_t> Url::port_or_default() const { return port ? port : default_port_of(scheme); }

// Each segment brings its own leading slash: no segments give "", one empty segment gives "/", and
// "a" followed by an empty one gives "/a/".
std::string Url::path() const {
  if (opaque_path) return *opaque_path;
  std::string out;
  for (const auto& segment : path_segments) out.append("/").append(segment);
  return out;
}

std::string Url::serialize(bool with_fragment) const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (has_credentials()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += host->text;
    if (port) out += ":" + std::to_string(*port);
  } else if (!opaque_path && path_segments.size() > 1 && path_segments[0].empty()) {
    // Keeps "//" at the start of a host-less path from reading back as an authority.
    out += "/.";
  }
  out += path();
  if (query) out += "?" + *query;
  if (with_fragment && fragment) out += "#" + *fragment;
  return out;
}

// Reads `raw` as an absolute address, or relative to `base` when that is not null. Each round
// hands one character to the current state; a state that steps p back lets the next state see the
// same character again. The end of the text is handed over like a character, so that open parts
// get finished. The first error ends the parse.
std::expected<Url, std::string> parse_url(std::string_view raw, const Url* base) {
  if (!is_valid_utf8(raw)) return std::unexpected("address is not valid UTF-8");
  // Leading and trailing C0 controls and spaces go; tabs and line breaks go everywhere.
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  std::string input;
  input.reserve(raw.size());
  for (char c : raw)
    if (c != '\t' && c != '\n' && c != '\r') input.push_back(c);

  Url url;
  State state = State::SchemeStart;
  std::string buffer;
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
  const auto n = static_cast<std::ptrdiff_t>(input.size());
  auto remaining_starts_with = [&](std::ptrdiff_t p, char c) { return p + 1 < n && input[p + 1] == c; };
  auto rest_from = [&](std::ptrdiff_t p) { return std::string_view(input).substr(static_cast<std::size_t>(p)); };

  for (std::ptrdiff_t p = 0;; ++p) {
    const int c = p < n ? static_cast<unsigned char>(input[p]) : kEof;
    // Holds for the scheme as it stood when the round began; Relative sets the scheme itself and
    // therefore asks url.is_special() again.
    const bool special = is_special_scheme(url.scheme);
    switch (state) {
      case State::SchemeStart:
        if (is_alpha(c)) {
          buffer.push_back(lower_ascii(static_cast<char>(c)));
          state = State::Scheme;
        } else {
          state = State::NoScheme;
          --p;
        }
        break;
      case State::Scheme:
        if (c != kEof && (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.')) {
          buffer.push_back(lower_ascii(static_cast<char>(c)));
        } else if (c == ':') {
          url.scheme = buffer;
          buffer.clear();
          if (url.scheme == "file") {
            state = State::File;
          } else if (url.is_special() && base != nullptr && base->scheme == url.scheme) {
            // The scheme repeats that of the base, so "http:page" may be relative to it. Without
            // such a base, "page" would be taken as the host.
            state = State::SpecialRelativeOrAuthority;
          } else if (url.is_special()) {
            state = State::SpecialAuthoritySlashes;
          } else if (remaining_starts_with(p, '/')) {
            state = State::PathOrAuthority;
            ++p;
          } else {
            // "mailto:x" has such a path, one text without segments. The optional must hold a
            // value before OpaquePath appends to it.
            url.opaque_path = "";
            state = State::OpaquePath;
          }
        } else {
          buffer.clear();
          state = State::NoScheme;
          // There was no scheme, as in "a/b", so reading starts over: the loop's increment turns
          // -1 into 0.
          p = -1;
        }
        break;
      case State::NoScheme:
        // A base with an opaque path has no segments to resolve against, so a fragment is all that
        // can be added to it.
        if (base == nullptr || (base->opaque_path && c != '#')) return std::unexpected("not an absolute address");
        if (base->opaque_path && c == '#') {
          url.scheme = base->scheme;
          url.opaque_path = base->opaque_path;
          url.query = base->query;
          url.fragment = "";
          state = State::Fragment;
        } else if (base->scheme != "file") {
          state = State::Relative;
          --p;
        } else {
          state = State::File;
          --p;
        }
        break;
      case State::SpecialRelativeOrAuthority:
        if (c == '/' && remaining_starts_with(p, '/')) {
          state = State::SpecialAuthorityIgnoreSlashes;
          ++p;
        } else {
          state = State::Relative;
          --p;
        }
        break;
      case State::PathOrAuthority:
        if (c == '/') {
          state = State::Authority;
        } else {
          state = State::Path;
          --p;
        }
        break;
      case State::Relative:
        url.scheme = base->scheme;
        if (c == '/') {
          state = State::RelativeSlash;
        } else if (url.is_special() && c == '\\') {
          state = State::RelativeSlash;
        } else {
          // The fragment of the base is not taken over: an empty relative address gives the base
          // without its fragment.
          url.username = base->username;
          url.password = base->password;
          url.host = base->host;
          url.port = base->port;
          url.path_segments = base->path_segments;
          url.query = base->query;
          if (c == '?') {
            url.query = "";
            state = State::Query;
          } else if (c == '#') {
            url.fragment = "";
            state = State::Fragment;
          } else if (c != kEof) {
            url.query.reset();
            // The last segment of the base makes way for the new path: "c" against "/a/b" gives
            // "/a/c".
            shorten_path(url);
            state = State::Path;
            --p;
          }
        }
        break;
      case State::RelativeSlash:
        if (url.is_special() && (c == '/' || c == '\\')) {
          // A second slash brings in a new host, and the scheme is all that is kept from the base.
          state = State::SpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          state = State::Authority;
        } else {
          // After a single slash the host stays that of the base, but the path starts empty: "/c"
          // against "/a/b" gives "/c".
          url.username = base->username;
          url.password = base->password;
          url.host = base->host;
          url.port = base->port;
          state = State::Path;
          --p;
        }
        break;
      case State::SpecialAuthoritySlashes:
        state = State::SpecialAuthorityIgnoreSlashes;
        if (c == '/' && remaining_starts_with(p, '/')) {
          ++p;
        } else {
          --p;
        }
        break;
      case State::SpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state = State::Authority;
          --p;
        }
        break;
      case State::Authority:
        if (c == '@') {
          // The '@' before this one was part of the credentials after all, so it goes back in
          // encoded: "a@b@c" has the user name "a%40b" and the host "c".
          if (at_sign_seen) buffer.insert(0, "%40");
          at_sign_seen = true;
          for (unsigned char b : buffer) {
            // The first ':' separates name and password; a later one belongs to the password and
            // is stored as %3A.
            if (b == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            append_encoded(password_token_seen ? url.password : url.username, b, EncodeSet::Userinfo);
          }
          buffer.clear();
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          if (at_sign_seen && buffer.empty()) return std::unexpected("address has credentials but no host");
          p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::Host;
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;
      case State::Host:
        // Colons inside brackets are part of an IPv6 address; outside them a colon ends the host.
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return std::unexpected("address has no host");
          auto host = parse_host(buffer, !special);
          if (!host) return std::unexpected(host.error());
          url.host = std::move(*host);
          buffer.clear();
          state = State::Port;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          --p;
          if (special && buffer.empty()) return std::unexpected("address has no host");
          auto host = parse_host(buffer, !special);
          if (!host) return std::unexpected(host.error());
          url.host = std::move(*host);
          buffer.clear();
          state = State::PathStart;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer.push_back(static_cast<char>(c));
        }
        break;
      case State::Port:
        if (is_digit(c)) {
          buffer.push_back(static_cast<char>(c));
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          if (!buffer.empty()) {
            std::size_t first = buffer.find_first_not_of('0');
            std::string_view digits = first == std::string::npos ? "0" : std::string_view(buffer).substr(first);
            // Leading zeros are gone by now, so six digits or more cannot be a port, and strtol
            // gets a number that fits a long.
            if (digits.size() > 5) return std::unexpected("port out of range");
            const long value = std::strtol(std::string(digits).c_str(), nullptr, 10);
            if (value > 65535) return std::unexpected("port out of range");
            const auto port = static_cast<std::uint16_t>(value);
            if (default_port_of(url.scheme) == port) {
              url.port.reset();
            } else {
              url.port = port;
            }
            buffer.clear();
          }
          state = State::PathStart;
          --p;
        } else {
          return std::unexpected("port is not a number");
        }
        break;
      case State::File:
        url.scheme = "file";
        // Set even when no host is named, since serialize writes "//" for an address that has a
        // host object.
        url.host = UrlHost{};
        if (c == '/' || c == '\\') {
          state = State::FileSlash;
        } else if (base != nullptr && base->scheme == "file") {
          url.host = base->host;
          url.path_segments = base->path_segments;
          url.query = base->query;
          if (c == '?') {
            url.query = "";
            state = State::Query;
          } else if (c == '#') {
            url.fragment = "";
            state = State::Fragment;
          } else if (c != kEof) {
            url.query.reset();
            if (!starts_with_windows_drive_letter(rest_from(p))) {
              shorten_path(url);
            } else {
              url.path_segments.clear();
            }
            state = State::Path;
            --p;
          }
        } else {
          state = State::Path;
          --p;
        }
        break;
      case State::FileSlash:
        if (c == '/' || c == '\\') {
          state = State::FileHost;
        } else {
          if (base != nullptr && base->scheme == "file") {
            url.host = base->host;
            if (!starts_with_windows_drive_letter(rest_from(p)) && !base->path_segments.empty() &&
                is_normalized_windows_drive_letter(base->path_segments[0]))
              url.path_segments.push_back(base->path_segments[0]);
          }
          state = State::Path;
          --p;
        }
        break;
      case State::FileHost:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          if (is_windows_drive_letter(buffer)) {
            state = State::Path;
          } else if (buffer.empty()) {
            url.host = UrlHost{};
            state = State::PathStart;
          } else {
            auto host = parse_host(buffer, false);
            if (!host) return std::unexpected(host.error());
            if (host->text == "localhost") host = UrlHost{};
            url.host = std::move(*host);
            buffer.clear();
            state = State::PathStart;
          }
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;
      case State::PathStart:
        if (special) {
          state = State::Path;
          if (c != '/' && c != '\\') --p;
        } else if (c == '?') {
          url.query = "";
          state = State::Query;
        } else if (c == '#') {
          url.fragment = "";
          state = State::Fragment;
        } else if (c != kEof) {
          state = State::Path;
          if (c != '/') --p;
        }
        break;
      case State::Path:
        if (c == kEof || c == '/' || (special && c == '\\') || c == '?' || c == '#') {
          const bool slash = c == '/' || (special && c == '\\');
          if (is_double_dot(buffer)) {
            shorten_path(url);
            // With no slash after it, ".." still names a directory, and the empty segment keeps
            // the trailing slash: "/a/b/.." becomes "/a/".
            if (!slash) url.path_segments.emplace_back();
          } else if (is_single_dot(buffer) && !slash) {
            // The same for a closing ".": "/a/." becomes "/a/". A "." followed by a slash adds
            // nothing.
            url.path_segments.emplace_back();
          } else if (!is_single_dot(buffer)) {
            // Just the first segment of a file path can be a drive, so "C|" is rewritten there and
            // kept unchanged further down.
            if (url.scheme == "file" && url.path_segments.empty() && is_windows_drive_letter(buffer)) buffer[1] = ':';
            url.path_segments.push_back(buffer);
          }
          buffer.clear();
          if (c == '?') {
            url.query = "";
            state = State::Query;
          } else if (c == '#') {
            url.fragment = "";
            state = State::Fragment;
          }
        } else {
          append_encoded(buffer, static_cast<unsigned char>(c), EncodeSet::Path);
        }
        break;
      case State::OpaquePath:
        if (c == '?') {
          url.query = "";
          state = State::Query;
        } else if (c == '#') {
          url.fragment = "";
          state = State::Fragment;
        } else if (c != kEof) {
          append_encoded(*url.opaque_path, static_cast<unsigned char>(c), EncodeSet::C0);
        }
        break;
      case State::Query:
        if (c == '#' || c == kEof) {
          // Encoded in one go once the end is known. Special schemes also encode the apostrophe.
          for (unsigned char b : buffer)
            append_encoded(*url.query, b, special ? EncodeSet::SpecialQuery : EncodeSet::Query);
          buffer.clear();
          if (c == '#') {
            url.fragment = "";
            state = State::Fragment;
          }
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;
      case State::Fragment:
        // The states that lead here set the fragment to an empty text first, so it holds a value
        // even when nothing follows the '#'.
        if (c != kEof) append_encoded(*url.fragment, static_cast<unsigned char>(c), EncodeSet::Fragment);
        break;
    }
    // A state that stepped back at the end has p below n, so the loop runs on and the next state
    // gets its turn with the end.
    if (c == kEof && p >= n) break;
  }
  return url;
}

// Accepts what a user typed as an HTTP host with an optional port. The order of the checks decides
// which message is shown, and the parser's own error text is replaced by a general one.
std::expected<Url, std::string> parse_print_server_address(std::string_view typed) {
  const std::string_view trimmed = trim_unicode_whitespace(typed);
  if (trimmed.empty()) return std::unexpected("Enter the printer server IP address or hostname.");
  std::string text(trimmed);
  // A bare "host" or "host:port" is an http address; "mailto:x" becomes one with a bad port.
  if (text.find("://") == std::string::npos) text.insert(0, "http://");
  auto url = parse_url(text);
  if (!url) return std::unexpected("The printer server address is invalid.");
  if (url->scheme != "http") return std::unexpected("Printer servers must use HTTP on the private local network.");
  if (url->has_credentials()) return std::unexpected("Printer server addresses cannot contain credentials.");
  if (!url->host || url->host->text.empty())
    return std::unexpected("The printer server address must include a hostname or IP address.");
  // An address without a path has "/" here. A bare '?' or '#' is refused too, because the query or
  // fragment is then present, though empty.
  if (url->path() != "/" || url->query || url->fragment)
    return std::unexpected("Enter only the printer server hostname or IP address, without a path.");
  if (!url->port) url->port = kPrintServerDefaultPort;
  return url;
}

std::expected<std::string, std::string> http_origin(std::string_view text) {
  auto url = parse_url(text);
  if (!url) return std::unexpected(url.error());
  if (url->scheme != "http" && url->scheme != "https") return std::unexpected("address is not http or https");
  if (!url->host || url->host->text.empty()) return std::unexpected("address has no host");
  std::string origin = url->scheme + "://" + url->host->text;
  if (url->port) origin += ":" + std::to_string(*url->port);
  return origin;
}

// Looks at the text alone and resolves no names: apart from the two spellings of localhost, a host
// has to be a numeric address to count.
bool is_loopback_host(std::string_view host) {
  if (ascii_iequals(host, "localhost") || ascii_iequals(host, "localhost.")) return true;
  const auto address = IpAddress::parse(host);
  if (!address) return false;
  const auto v4 = address->family == IpAddress::Family::V4 ? address : address->mapped_ipv4();
  if (v4) return (v4->v4_value() >> 24) == 127;
  static constexpr std::array<std::uint8_t, 16> kV6Loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return address->bytes == kV6Loopback;
}

// Takes raw text, not text that is already encoded: '%' is not among the kept characters, so
// "a%20b" becomes "a%2520b". A '/' turns into %2F, which keeps the text within one segment.
std::string percent_encode_path_segment(std::string_view text) {
  static constexpr std::string_view kKept = "-._~!$&'()*+,;=:@";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    const bool kept = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      kKept.find(ch) != std::string_view::npos;
    if (kept) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back("0123456789ABCDEF"[c >> 4]);
      out.push_back("0123456789ABCDEF"[c & 0xF]);
    }
  }
  return out;
}

}  // namespace pictova::core
