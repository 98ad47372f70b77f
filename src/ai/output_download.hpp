// Download of a finished AI image that the web user interface names by address: HTTPS only,
// public addresses only (checked on the text and again on every connection), at most two
// redirects, 32 MiB, three attempts, and the bytes must be a PNG, JPEG, GIF or WebP image.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "core/clock.hpp"
#include "core/http_client.hpp"
#include "core/url.hpp"

namespace pictova::ai {

inline constexpr std::uint64_t kAiOutputMaxBytes = 33'554'432;

struct AiOutputTimings {
  std::chrono::milliseconds connect_timeout{10'000};
  // One deadline per attempt, for the whole redirect chain and the body.
  std::chrono::milliseconds attempt_timeout{45'000};
  // The wait after failed attempt N is N times this.
  std::chrono::milliseconds retry_wait_unit{1'000};
};

// Only C++ callers (tests) change these; the command always runs with the defaults.
struct AiOutputDownloadOptions {
  AiOutputTimings timings;
  core::Sleeper* sleeper = nullptr;  // the system's when null
  core::HttpClientOptions client;
};

// The address rules, in order; the error is the first rule's message.
std::expected<core::Url, std::string> validate_ai_output_url(std::string_view text);

// A new client for one download.
std::expected<std::shared_ptr<core::HttpClient>, std::string> build_ai_output_client(
    const core::HttpClientOptions& options = {});

struct RedirectFollow {
  core::Url target;
};
struct RedirectStop {};  // the redirect reply is the reply
struct RedirectRefuse {
  std::string message;
};
using RedirectDecision = std::variant<RedirectFollow, RedirectStop, RedirectRefuse>;

// Taken before each redirect: `chain` holds the addresses already requested, the first one
// included; `location` is the Location header, resolved against the last of them.
RedirectDecision ai_output_redirect_policy(std::span<const core::Url> chain, std::string_view location);

// The image type from the leading bytes alone.
std::expected<std::string_view, std::string> sniff_ai_output_mime(std::string_view bytes);

// The image as "data:<type>;base64,<data>", or the failure text.
std::expected<std::string, std::string> fetch_ai_output(std::string_view url,
                                                        const AiOutputDownloadOptions& options = {});

}  // namespace pictova::ai
