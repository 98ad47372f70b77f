/*
 * Fetches one image over HTTPS and returns it as a base64 data URL. fetch_ai_output checks the
 * address, builds one client and makes up to three attempts. Each attempt walks the redirect chain
 * itself, putting every target through the same address rules as the first. The body flows
 * straight into a sink that learns the type from the first twelve bytes and encodes the rest as it
 * arrives. A failed attempt carries a flag saying whether another one may follow.
 */
#include "ai/output_download.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>
#include <vector>

#include "core/base64.hpp"
#include "core/http_status.hpp"
#include "core/net_address.hpp"

namespace pictova::ai {

namespace {

using namespace std::string_view_literals;
using Ms = std::chrono::milliseconds;

constexpr int kMaxAttempts = 3;
// The longest signature is twelve bytes; the type is decided once that many have arrived.
constexpr std::size_t kSniffBytes = 12;
constexpr std::string_view kTooLarge = "AI output is larger than the 32 MB safety limit.";

// An IPv4-mapped IPv6 address reaches its IPv4 address, so it is judged as that address.
bool is_public_target(const core::IpAddress& address) {
  return core::is_public_address(address.mapped_ipv4().value_or(address));
}

// One row of the type table. The wildcard range is half open: 4, 8 skips bytes 4 to 7, the RIFF
// size field, and 0, 0 skips nothing. Rows with `supported` false only give a known format its own
// refusal text; their `mime` is not returned.
struct Signature {
  std::string_view bytes;  // '?' bytes match anything (no signature needs a literal '?' there)
  std::size_t wildcard_from = 0, wildcard_to = 0;
  bool supported;
  std::string_view mime;
};

bool matches(std::string_view data, const Signature& s) {
  // A body shorter than the signature cannot match, which also keeps the indexing below inside
  // `data`.
  if (data.size() < s.bytes.size()) return false;
  for (std::size_t i = 0; i < s.bytes.size(); ++i) {
    if (i >= s.wildcard_from && i < s.wildcard_to) continue;
    if (data[i] != s.bytes[i]) return false;
  }
  return true;
}

// In the order they are tested; the first match decides.
constexpr std::array kSignatures = {
    Signature{"\x89PNG\r\n\x1a\n"sv, 0, 0, true, "image/png"},
    Signature{"\xff\xd8\xff"sv, 0, 0, true, "image/jpeg"},
    Signature{"GIF89a"sv, 0, 0, true, "image/gif"},
    Signature{"GIF87a"sv, 0, 0, true, "image/gif"},
    Signature{"RIFF????WEBP"sv, 4, 8, true, "image/webp"},
    Signature{"MM\0*"sv, 0, 0, false, {}},
    Signature{"II*\0"sv, 0, 0, false, {}},
    Signature{"DDS "sv, 0, 0, false, {}},
    Signature{"BM"sv, 0, 0, false, {}},
    Signature{"\0\0\x01\0"sv, 0, 0, false, {}},
    Signature{"#?RADIANCE"sv, 0, 0, false, {}},
    Signature{"\0\0??ftypavif"sv, 2, 4, false, {}},
    Signature{"v/1\x01"sv, 0, 0, false, {}},
    Signature{"qoif"sv, 0, 0, false, {}},
    Signature{"P1"sv, 0, 0, false, {}},
    Signature{"P2"sv, 0, 0, false, {}},
    Signature{"P3"sv, 0, 0, false, {}},
    Signature{"P4"sv, 0, 0, false, {}},
    Signature{"P5"sv, 0, 0, false, {}},
    Signature{"P6"sv, 0, 0, false, {}},
    Signature{"P7"sv, 0, 0, false, {}},
    Signature{"farbfeld"sv, 0, 0, false, {}},
};

// Turns the body into the data URL as it arrives: the first bytes decide the type, and from
// then on every piece is encoded at once, so the raw image is never held as a whole.
class DataUrlSink {
 public:
  explicit DataUrlSink(std::uint64_t declared_length) : declared_length_(declared_length) {}
  // The encoder is built on this object's own `out_`, so a copied sink would write into another
  // object's string.
  DataUrlSink(const DataUrlSink&) = delete;
  DataUrlSink& operator=(const DataUrlSink&) = delete;

  void append(std::string_view piece) {
    received_ += piece.size();
    if (!type_) {
      // While the type is open the head holds fewer than twelve bytes, so the subtraction cannot
      // wrap. Pieces of 5 and 10 bytes give the head 5 and then 7; the last 3 go to the encoder
      // below.
      const std::size_t take = std::min(piece.size(), kSniffBytes - head_.size());
      head_.append(piece.substr(0, take));
      piece.remove_prefix(take);
      if (head_.size() < kSniffBytes) return;
      decide();
    }
    // Bytes of an unusable body are only counted: the limit and a broken stream still
    // take precedence over the type's verdict.
    if (encoder_) encoder_->append(piece);
  }

  std::uint64_t received() const { return received_; }

  // After the whole body: the data URL, or the type's verdict.
  std::expected<std::string, std::string> finish() {
    // A body under twelve bytes is still undecided here, and a short signature such as the
    // three-byte JPEG one can still match it.
    if (!type_) decide();
    if (!*type_) return std::unexpected(type_->error());
    encoder_->finish();
    // The text is moved out, so this works for one call only.
    return std::move(out_);
  }

 private:
  void decide() {
    type_ = sniff_ai_output_mime(head_);
    if (!*type_) return;
    out_.append("data:").append(**type_).append(";base64,");
    // Base64 turns every 3 bytes, or a shorter last group, into 4 characters: 10 bytes give (10 +
    // 2) / 3 * 4 = 16. on_head has already held the declared length to the size limit, which
    // bounds this reservation.
    out_.reserve(out_.size() + (std::max<std::uint64_t>(declared_length_, head_.size()) + 2) / 3 * 4);
    encoder_.emplace(out_);
    // The held-back head must go in before the remainder of the piece that completed it.
    encoder_->append(head_);
  }

  // Only sizes the buffer; 0 stands for an unknown length.
  std::uint64_t declared_length_;
  std::uint64_t received_ = 0;
  std::string head_;
  // Empty until decided; then the MIME type, a view of a literal in the table, or the refusal
  // text.
  std::optional<std::expected<std::string_view, std::string>> type_;
  std::string out_;
  std::optional<core::Base64StreamEncoder> encoder_;
};

// Why an attempt failed and whether a new one may follow. Transport errors, refused redirects,
// empty bodies, 429 and 5xx are retried; size, image type and other statuses are final.
struct AttemptFailure {
  std::string text;
  bool retried;
};

bool is_followed_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The whole value must be digits that fit 64 bits, otherwise the length counts as not declared.
// The download then goes on, held to the limit by max_response_bytes alone.
std::optional<std::uint64_t> declared_length(const core::HttpHeaders& headers) {
  auto value = core::find_header(headers, "Content-Length");
  if (!value) return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), n);
  if (ec != std::errc() || end != value->data() + value->size()) return std::nullopt;
  return n;
}

// One pass from the original address. Each turn of the loop sends one request; the callbacks
// record what they saw in that turn's locals, and the code after `send` judges them. A followed
// redirect extends `chain` and turns again.
std::expected<std::string, AttemptFailure> attempt_download(core::HttpClient& client, const core::Url& url,
                                                            const AiOutputTimings& timings) {
  // Fixed once, so each hop gets what the earlier ones left: after 40 s of redirects, 5 s of the
  // default 45 s remain.
  const auto deadline = std::chrono::steady_clock::now() + timings.attempt_timeout;
  std::vector<core::Url> chain{url};
  while (true) {
    const auto left = std::chrono::duration_cast<Ms>(deadline - std::chrono::steady_clock::now());
    // Zero would mean no limit at all to libcurl.
    const Ms hop_timeout = std::max(left, Ms{1});

    int status = 0;
    std::optional<std::string> location;
    bool declared_too_large = false;
    std::optional<DataUrlSink> sink;

    core::HttpRequest request;
    request.method = core::HttpMethod::Get;
    request.url = chain.back().serialize(false);
    request.connect_timeout = std::min(timings.connect_timeout, hop_timeout);
    request.total_timeout = hop_timeout;
    // Redirects are followed by this loop; if the client did it, their targets would skip
    // ai_output_redirect_policy.
    request.max_redirects = 0;
    request.max_response_bytes = kAiOutputMaxBytes;
    // A harmless-looking name can resolve to a private address, which the check of the text cannot
    // see.
    request.allow_address = [](const core::IpAddress& address) { return is_public_target(address); };
    request.on_head = [&](const core::HttpResponseHead& head) {
      status = head.status;
      if (is_followed_redirect(status)) {
        if (auto value = core::find_header(head.headers, "Location")) location = std::string(*value);
        if (location) return false;
      }
      // Also reached by a redirect without a Location, which then fails by its status.
      if (status < 200 || status > 299) return false;
      const auto length = declared_length(head.headers);
      if (length && *length > kAiOutputMaxBytes) {
        declared_too_large = true;
        return false;
      }
      // Set only for a 2xx reply of acceptable length, so on_body has a sink to write to.
      sink.emplace(length.value_or(0));
      return true;
    };
    request.on_body = [&](std::string_view piece) {
      sink->append(piece);
      return true;
    };

    auto reply = client.send(request);
    if (!reply) {
      if (reply.error().kind == core::HttpErrorKind::BodyTooLarge) return std::unexpected(AttemptFailure{std::string(kTooLarge), false});
      if (reply.error().head_received)
        return std::unexpected(AttemptFailure{"AI output stream failed: " + reply.error().message, true});
      return std::unexpected(AttemptFailure{"AI output download failed: " + reply.error().message, true});
    }

    if (location) {
      auto decision = ai_output_redirect_policy(chain, *location);
      if (auto* follow = std::get_if<RedirectFollow>(&decision)) {
        chain.push_back(std::move(follow->target));
        continue;
      }
      // The next attempt starts again at the original address, which may redirect elsewhere.
      if (auto* refuse = std::get_if<RedirectRefuse>(&decision))
        return std::unexpected(AttemptFailure{"AI output download failed: " + refuse->message, true});
      // Stopped: the redirect reply is the reply, judged by its status below.
    }
    // A 404, or the 302 left by a stopped redirect, ends the download at once; 429 and 5xx may
    // pass with time.
    if (status < 200 || status > 299) {
      return std::unexpected(AttemptFailure{"AI output download returned HTTP " + std::to_string(status) + " " +
                                                std::string(core::http_status_text(status)) + ".",
                                            status == 429 || (status >= 500 && status <= 599)});
    }
    if (declared_too_large) return std::unexpected(AttemptFailure{std::string(kTooLarge), false});
    // Tested before `finish`, which would call an empty body an unrecognized image and so make
    // this failure final.
    if (!sink || sink->received() == 0) return std::unexpected(AttemptFailure{"AI output was empty.", true});
    auto data_url = sink->finish();
    if (!data_url) return std::unexpected(AttemptFailure{std::move(data_url.error()), false});
    return std::move(*data_url);
  }
}

}  // namespace

std::expected<core::Url, std::string> validate_ai_output_url(std::string_view text) {
  auto url = core::parse_url(text);
  if (!url) return std::unexpected("AI output URL is invalid.");
  if (url->scheme != "https") return std::unexpected("AI output URL must use HTTPS.");
  if (url->has_credentials()) return std::unexpected("AI output URL cannot contain credentials.");
  if (!url->host || url->host->text.empty()) return std::unexpected("AI output URL has no hostname.");
  if (url->host->kind == core::UrlHostKind::Domain) {
    // "localhost." names the same host as "localhost".
    std::string_view name = url->host->text;
    while (name.ends_with('.')) name.remove_suffix(1);
    if (name == "localhost" || name.ends_with(".localhost")) return std::unexpected("AI output URL cannot target localhost.");
  }
  // This judges a host written as an address; a domain name is judged on connection, through
  // allow_address.
  if (auto address = core::IpAddress::from_url_host(*url->host); address && !is_public_target(*address))
    return std::unexpected("AI output URL must target a public address.");
  return std::move(*url);
}

std::expected<std::shared_ptr<core::HttpClient>, std::string> build_ai_output_client(
    const core::HttpClientOptions& options) {
  auto client = core::HttpClient::create(options);
  if (!client) return std::unexpected("Could not prepare the AI output downloader: " + client.error());
  return client;
}

RedirectDecision ai_output_redirect_policy(std::span<const core::Url> chain, std::string_view location) {
  // Three entries are the first address plus two followed redirects, so a third redirect is not
  // followed.
  if (chain.size() >= 3) return RedirectStop{};
  auto resolved = core::parse_url(location, chain.empty() ? nullptr : &chain.back());
  if (!resolved) return RedirectRefuse{"AI output URL is invalid."};
  // A relative Location has become a full address by now, so the rules see the real target; a step
  // down to http is refused here.
  auto target = validate_ai_output_url(resolved->serialize());
  if (!target) return RedirectRefuse{std::move(target.error())};
  return RedirectFollow{std::move(*target)};
}

std::expected<std::string_view, std::string> sniff_ai_output_mime(std::string_view bytes) {
  for (const auto& signature : kSignatures) {
    if (!matches(bytes, signature)) continue;
    if (signature.supported) return signature.mime;
    return std::unexpected("AI output uses an unsupported image format.");
  }
  return std::unexpected("AI output is not a recognized image.");
}

std::expected<std::string, std::string> fetch_ai_output(std::string_view url, const AiOutputDownloadOptions& options) {
  auto parsed = validate_ai_output_url(url);
  if (!parsed) return std::unexpected(parsed.error());
  auto client = build_ai_output_client(options.client);
  if (!client) return std::unexpected(client.error());
  core::Sleeper& sleeper = options.sleeper != nullptr ? *options.sleeper : core::system_sleeper();

  // With the defaults the waits are 1 s and 2 s, and the third failure returns without one. The
  // text counts the attempts really made, so a 404 on the first try reads "after 1 attempt(s)."
  for (int attempt = 1;; ++attempt) {
    auto result = attempt_download(**client, *parsed, options.timings);
    if (result) return std::move(*result);
    if (!result.error().retried || attempt == kMaxAttempts)
      return std::unexpected(result.error().text + " Download stopped after " + std::to_string(attempt) +
                             " attempt(s).");
    sleeper.sleep_for(options.timings.retry_wait_unit * attempt);
  }
}

}  // namespace pictova::ai
