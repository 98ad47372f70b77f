/*
 * Turns an AiError into one line of text: the kind picks a fixed prefix, followed by the message
 * or, for a rate limit, the wait in seconds.
 */
#include "ai/ai_error.hpp"

namespace pictova::ai {

std::string AiError::display() const {
  switch (kind) {
    case Kind::ApiRequestFailed:
      return "API request failed: " + message;
    case Kind::ResponseParseFailed:
      return "API response parsing failed: " + message;
    case Kind::RateLimited:
      return "Rate limited, retry after " + std::to_string(retry_after_secs) + "s";
    case Kind::ProviderNotConfigured:
      return "Provider not configured: " + message;
    case Kind::RetriesExhausted:
      return "All retries exhausted: " + message;
    case Kind::JobNotFound:
      return "Job not found: " + message;
    case Kind::ConfigError:
      return "Config error: " + message;
  }
  // Reached only when kind holds a value outside the enumerators.
  return message;
}

}  // namespace pictova::ai
