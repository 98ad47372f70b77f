// What the four providers share: their key, model and client, one exchange with a service
// by the same rules, and keeping the key out of every text they build.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "ai/ai_error.hpp"
#include "ai/providers.hpp"
#include "core/http_client.hpp"
#include "core/json.hpp"

namespace pictova::ai {

// A provider's wording of the failures that any exchange can meet; each is followed by
// the detail.
struct ServiceTexts {
  std::string_view send_failure;  // "OpenAI Vision request failed: "
  std::string_view read_failure;  // "Failed to read response: "
  std::string_view status;        // "OpenAI Vision returned "
  std::string_view invalid_json;  // "Invalid JSON from OpenAI: "
  std::uint64_t rate_limit_secs;  // the wait a 429 answer stands for
};

// Every character but A-Z a-z 0-9 - . _ ~ as %XX, so the text stays one path segment or
// one query value.
std::string percent_encode_component(std::string_view text);

// "404 Not Found".
std::string status_line(int status);

// choices[0].message.content of a chat completion answer, when it is a string.
const std::string* chat_completion_content(const nlohmann::json& doc);

// Creates the provider's own HTTP client.
std::expected<std::shared_ptr<core::HttpClient>, AiError> new_provider_client();

// A provider of type P over its key and model; fails with ProviderNotConfigured and
// `empty_key_text` when the key is empty (its form is not checked, no service is asked).
template <class P>
std::expected<std::unique_ptr<P>, AiError> create_service_provider(const std::string& api_key, const std::string& model,
                                                                   std::string_view empty_key_text,
                                                                   const ProviderContext& context) {
  if (api_key.empty()) return std::unexpected(AiError::provider_not_configured(std::string(empty_key_text)));
  auto client = new_provider_client();
  if (!client) return std::unexpected(std::move(client.error()));
  return std::make_unique<P>(api_key, model, std::move(*client), context);
}

class ServiceProvider {
 public:
  const std::string& api_key() const { return api_key_; }
  const std::string& model() const { return model_; }

 protected:
  ServiceProvider(std::string api_key, std::string model, std::shared_ptr<core::HttpClient> client,
                  ProviderContext context);

  // One POST of a JSON body, given up after `timeout` (the step's): the reply's JSON
  // document, or the error of the first rule it breaks (not sent, not read, status, not
  // JSON). `body` must live until this returns.
  std::expected<core::StrictJson, AiError> exchange(std::string url, core::HttpHeaders headers, std::string_view body,
                                                    const ServiceTexts& texts, std::chrono::milliseconds timeout) const;

  // The text with the key, as written and percent-encoded, replaced by "[REDACTED]".
  std::string redact(std::string text) const;
  template <class T>
  std::expected<T, AiError> redacted(std::expected<T, AiError> result) const {
    if (!result) result.error().message = redact(std::move(result.error().message));
    return result;
  }

  core::Console& console() const;
  const ProviderContext& context() const { return context_; }

 private:
  std::string api_key_;
  std::string model_;
  std::shared_ptr<core::HttpClient> client_;
  ProviderContext context_;
  std::string encoded_key_;
};

}  // namespace pictova::ai
