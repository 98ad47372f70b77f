// Talking to a print server: its HTTP client, reaching a known server by id, the one rule
// for decoding its replies, and adding or forgetting a server by address.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/http_client.hpp"
#include "remote_printing/discovery.hpp"
#include "remote_printing/record_reader.hpp"

namespace pictova::security {
struct SecurityState;
}

namespace pictova::remote_printing {

inline constexpr std::string_view kInvalidRemoteId = "invalid_remote_id";

// A print server's identity, as "/v1/info" gives it.
struct RemoteServerInfo {
  std::string id;
  std::string display_name;
  std::uint32_t api_version = 0;
  std::string app_version;
};

std::expected<RemoteServerInfo, std::string> read_remote_server_info(const RecordDocument& document);

// A new client for one operation; the request settings come from `PrintServerNetwork`.
std::expected<std::shared_ptr<core::HttpClient>, std::string> print_server_http_client();

// A print server's answer: its head, and its body or why the body could not be read.
struct PrintServerReply {
  core::HttpResponseHead head;
  std::expected<std::string, std::string> body;
};

// Why no usable answer came.
struct PrintServerSendFailure {
  enum class Kind {
    NoReply,     // nothing came back: the caller puts its own text in front
    NotPrivate,  // the connection would have gone to an address outside the private set
  };
  Kind kind;
  std::string message;  // the HTTP client's description (NoReply) or the full text (NotPrivate)
};

// Asked with the head of the answer before its body; false leaves the body unread (the
// reply then holds an empty body).
using PrintServerHeadCheck = std::function<bool(const core::HttpResponseHead& head)>;

// Sends one request without redirects, proxies or authentication, under the network's
// time-outs and body limit.
std::expected<PrintServerReply, PrintServerSendFailure> send_print_server_request(
    const PrintServerNetwork& network, core::HttpClient& client, core::HttpMethod method, const std::string& url,
    core::HttpBody body = {}, const PrintServerHeadCheck& on_head = {});

// The reply rule: a 2xx body must be exactly the record; any other status fails with the
// body's string "message", else the body itself as text.
template <class T>
using RecordRead = std::function<std::expected<T, std::string>(const RecordDocument& document)>;

std::expected<RecordDocument, std::string> decode_print_server_document(const PrintServerReply& reply);

template <class T>
std::expected<T, std::string> decode_print_server_reply(const PrintServerReply& reply, const RecordRead<T>& read) {
  auto document = decode_print_server_document(reply);
  if (!document) return std::unexpected(document.error());
  auto record = read(*document);
  if (!record) return std::unexpected("Invalid printer server response: " + record.error());
  return record;
}

// The base address at which the server `server_id` proved its identity.
std::expected<std::string, std::string> reach_print_server(const RemotePrinterDiscovery& state,
                                                           const std::string& server_id);

std::expected<RemoteServerEntry, std::string> connect_print_server(const RemotePrinterDiscovery& state,
                                                                   const security::SecurityState& security,
                                                                   const std::string& endpoint);

std::expected<bool, std::string> forget_manual_print_server(const RemotePrinterDiscovery& state,
                                                            const security::SecurityState& security,
                                                            const std::string& server_id);

std::expected<void, std::string> validate_remote_id(std::string_view text);

}  // namespace pictova::remote_printing
