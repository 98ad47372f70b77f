/*
 * Carries one request to an AI service and turns what comes back into strict JSON or an AiError. A
 * provider builds its body, hands it to exchange and then picks the answer out of the document,
 * for chat completion replies with chat_completion_content. exchange checks transport first, then
 * status, then JSON, so a failing status is reported even when its body is not JSON. Its error
 * texts can quote the reply and are not yet redacted: the calling provider clears the key from
 * them through redacted.
 */
#include "ai/service.hpp"

#include "core/console.hpp"
#include "core/http_status.hpp"
#include "core/json_value.hpp"
#include "core/text.hpp"

namespace pictova::ai {

namespace {

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

void replace_all(std::string& text, std::string_view needle, std::string_view with) {
  // An empty needle matches at every position without moving `from` forward, so the loop below
  // would never end.
  if (needle.empty() || text.find(needle) == std::string::npos) return;
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, from)) {
    out.append(text, from, at - from);
    out.append(with);
    // Searching resumes after the match in the old text, so inserted text is never searched again,
    // even if it contains the needle.
    from = at + needle.size();
  }
  out.append(text, from);
  text = std::move(out);
}

}  // namespace

std::string percent_encode_component(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    // Plain char may be signed; without the cast a byte such as 0xC3 could give a negative index
    // into kHex. As unsigned it gives "%C3".
    const auto c = static_cast<unsigned char>(ch);
    if (is_unreserved(c)) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

std::string status_line(int status) {
  return std::to_string(status) + " " + std::string(core::http_status_text(status));
}

// The pointer leads into `doc`, so it is valid only while `doc` lives unchanged. Null covers every
// missing or wrongly typed step on the way, an empty choices array included.
const std::string* chat_completion_content(const nlohmann::json& doc) {
  if (!doc.is_object()) return nullptr;
  auto choices = doc.find("choices");
  if (choices == doc.end() || !choices->is_array() || choices->empty() || !(*choices)[0].is_object()) return nullptr;
  const auto& first = (*choices)[0];
  auto message = first.find("message");
  if (message == first.end() || !message->is_object()) return nullptr;
  auto content = message->find("content");
  if (content == message->end() || !content->is_string()) return nullptr;
  return &content->get_ref<const std::string&>();
}

std::expected<std::shared_ptr<core::HttpClient>, AiError> new_provider_client() {
  auto client = core::HttpClient::create();
  if (!client) return std::unexpected(AiError::provider_not_configured(client.error()));
  return std::move(*client);
}

// encoded_key_ is built from the member api_key_, since the parameter has been moved from by then.
// This relies on api_key_ being declared before encoded_key_.
ServiceProvider::ServiceProvider(std::string api_key, std::string model, std::shared_ptr<core::HttpClient> client,
                                 ProviderContext context)
    : api_key_(std::move(api_key)),
      model_(std::move(model)),
      client_(std::move(client)),
      context_(std::move(context)),
      encoded_key_(percent_encode_component(api_key_)) {}

core::Console& ServiceProvider::console() const {
  return context_.console != nullptr ? *context_.console : core::process_console();
}

std::string ServiceProvider::redact(std::string text) const {
  replace_all(text, api_key_, "[REDACTED]");
  // A key made only of unreserved characters encodes to itself, and the first pass has already
  // replaced it.
  if (encoded_key_ != api_key_) replace_all(text, encoded_key_, "[REDACTED]");
  return text;
}

std::expected<core::StrictJson, AiError> ServiceProvider::exchange(std::string url, core::HttpHeaders headers,
                                                                   std::string_view body,
                                                                   const ServiceTexts& texts,
                                                                   std::chrono::milliseconds timeout) const {
  core::HttpRequest request;
  request.method = core::HttpMethod::Post;
  request.url = std::move(url);
  request.headers = std::move(headers);
  request.body = core::HttpBody::borrowed(body, "application/json");
  request.connect_timeout = context_.timings.connect_timeout;
  request.total_timeout = timeout;
  // A redirect would carry the key header to another host: a 3xx is answered as a status.
  request.max_redirects = 0;
  request.use_environment_proxy = true;
  request.max_response_bytes = kMaxAiReplyBytes;

  auto reply = client_->send(request);
  if (!reply) {
    // A failure before the service answered is a failed send; after its head, a failed read.
    const std::string_view prefix = reply.error().head_received ? texts.read_failure : texts.send_failure;
    return std::unexpected(AiError::api_request_failed(std::string(prefix) + reply.error().message));
  }
  // The body is made valid UTF-8 before the status check because error texts quote it as well as
  // the parser reading it.
  std::string text = core::is_valid_utf8(reply->body) ? std::move(reply->body) : core::to_utf8_lossy(reply->body);
  const int status = reply->status;
  if (status < 200 || status > 299) {
    // The wait comes from the provider's fixed texts; the reply's own headers and body are not
    // consulted.
    if (status == 429) return std::unexpected(AiError::rate_limited(texts.rate_limit_secs));
    return std::unexpected(AiError::api_request_failed(std::string(texts.status) + status_line(status) + ": " + text));
  }
  auto parsed = core::parse_json_strict(text);
  if (!parsed) return std::unexpected(AiError::response_parse_failed(std::string(texts.invalid_json) + parsed.error()));
  return std::move(*parsed);
}

}  // namespace pictova::ai
