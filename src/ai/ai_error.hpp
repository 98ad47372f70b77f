// The one error type of every AI step and of building the AI orchestrator.
#pragma once

#include <cstdint>
#include <string>

namespace pictova::ai {

struct AiError {
  enum class Kind {
    ApiRequestFailed,
    ResponseParseFailed,
    RateLimited,
    ProviderNotConfigured,
    RetriesExhausted,
    JobNotFound,
    ConfigError,
  };

  Kind kind = Kind::ApiRequestFailed;
  std::string message;                 // every kind but RateLimited
  std::uint64_t retry_after_secs = 0;  // RateLimited only

  static AiError api_request_failed(std::string message) { return {Kind::ApiRequestFailed, std::move(message), 0}; }
  static AiError response_parse_failed(std::string message) {
    return {Kind::ResponseParseFailed, std::move(message), 0};
  }
  static AiError rate_limited(std::uint64_t secs) { return {Kind::RateLimited, {}, secs}; }
  static AiError provider_not_configured(std::string message) {
    return {Kind::ProviderNotConfigured, std::move(message), 0};
  }
  static AiError retries_exhausted(std::string message) { return {Kind::RetriesExhausted, std::move(message), 0}; }
  static AiError job_not_found(std::string message) { return {Kind::JobNotFound, std::move(message), 0}; }
  static AiError config_error(std::string message) { return {Kind::ConfigError, std::move(message), 0}; }

  // "API request failed: ...", "Rate limited, retry after 5s", ...
  std::string display() const;
  // Only a failed exchange and a rate limit are worth another attempt.
  bool retryable() const { return kind == Kind::ApiRequestFailed || kind == Kind::RateLimited; }

  bool operator==(const AiError&) const = default;
};

}  // namespace pictova::ai
