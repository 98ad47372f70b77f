// Address parsing by the WHATWG URL rules, the ones browsers apply. The special schemes
// (http, https, ws, wss, ftp, file) are parsed in full; other schemes are parsed far enough
// to tell a well-formed address from a broken one. Policy checks work on the parsed form,
// never on the raw text: libcurl and the browser read the raw text by rules of their own.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pictova::core {

enum class UrlHostKind {
  Domain,  // an ASCII domain name, lower case (international names in their xn-- form)
  Ipv4,    // written in dotted decimal whatever form the input used
  Ipv6,    // written in brackets, in the shortest form
  Opaque,  // the host of a non-special scheme, percent-encoded as written
  Empty,   // "" (file: addresses, non-special schemes)
};

struct UrlHost {
  UrlHostKind kind = UrlHostKind::Empty;
  std::string text;  // serialised: IPv6 with its brackets
  std::uint32_t ipv4 = 0;                  // when kind is Ipv4
  std::array<std::uint8_t, 16> ipv6{};     // when kind is Ipv6, network order

  // The host as a resolver or address check wants it: IPv6 without brackets.
  std::string_view bare() const;
};

struct Url {
  std::string scheme;  // lower case, without ":"
  std::string username;  // percent-encoded
  std::string password;  // percent-encoded
  std::optional<UrlHost> host;
  std::optional<std::uint16_t> port;  // none when absent or the scheme's default
  // A special URL, or one with a host, has a list of segments; others an opaque path.
  std::vector<std::string> path_segments;
  std::optional<std::string> opaque_path;
  std::optional<std::string> query;     // without "?"; "" when "?" was written alone
  std::optional<std::string> fragment;  // without "#"

  bool is_special() const;
  bool has_credentials() const { return !username.empty() || !password.empty(); }
  // The port, or the scheme's default when none is written.
  std::optional<std::uint16_t> port_or_default() const;
  std::string path() const;
  // The href: ASCII only, so it may be handed to any client unchanged.
  std::string serialize(bool with_fragment = true) const;
};

// 80, 443, 80, 443, 21 for http, https, ws, wss, ftp; none otherwise.
std::optional<std::uint16_t> default_port_of(std::string_view scheme);

// Parses `input` (UTF-8) as an absolute address, or as a reference against `base` when one
// is given (a redirect's Location against the address that answered). The error is a short
// English reason; it never repeats the address.
std::expected<Url, std::string> parse_url(std::string_view input, const Url* base = nullptr);

// "scheme://host[:port]" of an http or https address (the port only when it is not the
// scheme's default), for origin lists. Fails with a short reason.
std::expected<std::string, std::string> http_origin(std::string_view url);

// localhost, 127.0.0.0/8 or ::1 (an IPv4-mapped 127.x.x.x too): a host as `UrlHost::bare()`
// gives it, or an IPv6 address in brackets.
bool is_loopback_host(std::string_view host);

// A print server's address as the operator typed it (or as discovery wrote it): plain
// http, a host, no credentials, no path beyond "/", no query or fragment. Without a port
// (or with http's own 80, which the URL rules drop) the port is 43821. Fails with the
// sentence to show the operator.
inline constexpr std::uint16_t kPrintServerDefaultPort = 43821;
std::expected<Url, std::string> parse_print_server_address(std::string_view typed);

// `text` as exactly one path segment: every byte outside RFC 3986's unreserved characters,
// sub-delims, ":" and "@" is percent-encoded, so "/", "?", "#" and "%" cannot change the
// route, while a UUID (braced, URN or plain) goes out in its own form and case.
std::string percent_encode_path_segment(std::string_view text);

}  // namespace pictova::core
