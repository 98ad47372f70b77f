/*
 * Speaks HTTP to print servers and establishes which server is behind an address.
 * send_print_server_request yields a reply or a classified failure, and
 * decode_print_server_document turns a reply into a record document or an error text. fetch_info
 * joins the two for "/v1/info"; reach_print_server uses it to test the candidates of a known id,
 * connect_print_server to learn the id behind a given address. Both work on the
 * RemotePrinterDiscovery state, which supplies candidates and is told of servers that passed.
 */
#include "remote_printing/print_server.hpp"

#include <array>

#include "core/ids.hpp"
#include "core/json.hpp"
#include "core/json_value.hpp"
#include "core/text.hpp"
#include "remote_printing/addresses.hpp"
#include "security/security_state.hpp"

namespace pictova::remote_printing {
namespace {

// Stands as the last failure until a candidate is tried, so an empty candidate list still ends in
// a complete message.
constexpr std::string_view kNoCandidate = "No reachable LAN address was advertised.";
constexpr std::string_view kIdentityMismatch = "The discovered printer server identity did not match.";
constexpr std::string_view kUnreachableEverywhere = "Unable to reach printer server on any LAN address: ";
constexpr std::string_view kUnreachable = "Unable to reach printer server: ";
constexpr std::string_view kInvalidIdentity = "The printer server returned an invalid identity.";
constexpr std::uint32_t kSupportedApiVersion = 1;

// The order is a contract: read_remote_server_info asks for these fields by index, 0 to 3.
constexpr std::array<std::string_view, 4> kInfoFields = {"id", "displayName", "apiVersion", "appVersion"};

bool is_success(int status) { return status >= 200 && status <= 299; }

// "GET /v1/info" at a base address: the identity, or the failure text. A reply that never
// came is given back as such, so that each caller can word it.
struct InfoOutcome {
  std::expected<RemoteServerInfo, std::string> info;
  bool no_reply = false;
};

// Failures have two levels. The outer error means that no client could be made, which has nothing
// to do with the address; a failed attempt at this address is an InfoOutcome whose info holds the
// text.
std::expected<InfoOutcome, std::string> fetch_info(const PrintServerNetwork& network, const std::string& base) {
  auto client = print_server_http_client();
  if (!client) return std::unexpected(client.error());
  auto reply = send_print_server_request(network, **client, core::HttpMethod::Get, base + "/v1/info");
  if (!reply) {
    const bool no_reply = reply.error().kind == PrintServerSendFailure::Kind::NoReply;
    return InfoOutcome{std::unexpected(reply.error().message), no_reply};
  }
  // no_reply stays false here: an answer did come, and the peer rule's text needs no prefix.
  if (auto peer = check_print_server_peer(reply->head); !peer) return InfoOutcome{std::unexpected(peer.error())};
  return InfoOutcome{decode_print_server_reply<RemoteServerInfo>(*reply, read_remote_server_info)};
}

}  // namespace

// Stops at the first bad field in index order, so the error names one field even when several are
// wrong.
std::expected<RemoteServerInfo, std::string> read_remote_server_info(const RecordDocument& document) {
  auto fields = RecordFields::open(document, document.value, "", kInfoFields);
  if (!fields) return std::unexpected(fields.error());
  RemoteServerInfo info;
  auto id = fields->text(0);
  if (!id) return std::unexpected(id.error());
  auto display_name = fields->text(1);
  if (!display_name) return std::unexpected(display_name.error());
  auto api_version = fields->u32(2);
  if (!api_version) return std::unexpected(api_version.error());
  auto app_version = fields->text(3);
  if (!app_version) return std::unexpected(app_version.error());
  return RemoteServerInfo{std::move(*id), std::move(*display_name), *api_version, std::move(*app_version)};
}

std::expected<std::shared_ptr<core::HttpClient>, std::string> print_server_http_client() {
  return core::HttpClient::create();
}

// Once a head has arrived the result is a reply, even if the body then failed; a
// PrintServerSendFailure means that no head was seen. The two callbacks below borrow this
// function's locals, so the client must not call them after send returns.
std::expected<PrintServerReply, PrintServerSendFailure> send_print_server_request(
    const PrintServerNetwork& network, core::HttpClient& client, core::HttpMethod method, const std::string& url,
    core::HttpBody body, const PrintServerHeadCheck& on_head) {
  core::HttpRequest request;
  request.method = method;
  request.url = url;
  request.body = std::move(body);
  request.connect_timeout = network.connect_timeout;
  request.total_timeout = network.total_timeout;
  request.max_redirects = 0;
  request.max_response_bytes = network.max_response_bytes;
  // Photos of tens of megabytes go out in large pieces: on a LAN the default buffer keeps
  // the upload from filling the link.
  request.upload_buffer_bytes = 512 * 1024;
  // The head is kept as it arrives: a body that breaks off later is a read failure of an
  // answer that did come, not a missing answer.
  std::optional<core::HttpResponseHead> head;
  request.on_head = [&head, &on_head](const core::HttpResponseHead& h) {
    head = h;
    return on_head ? on_head(h) : true;
  };
  // The private rule holds for every connection actually opened, not only for the name we
  // checked: a name can change its address between our check and the connect.
  bool refused = false;
  request.allow_address = [&refused](const core::IpAddress& address) {
    const bool allowed = core::is_private_address(address);
    // Stays set once an address is refused. If a name gives a public address and then a private
    // one that times out, the failure is still reported as NotPrivate.
    refused = refused || !allowed;
    return allowed;
  };
  auto sent = client.send(request);
  // All three conditions count: a refused address does not matter if the send succeeded through
  // another one, or if a head had already come.
  if (!sent && refused && !head) {
    return std::unexpected(
        PrintServerSendFailure{PrintServerSendFailure::Kind::NotPrivate, std::string(kPeerNotPrivate)});
  }
  if (sent) {
    // A finished response brings its own head; the copy made by the callback serves the broken-off
    // case below.
    core::HttpResponseHead final_head{sent->status, std::move(sent->headers), std::move(sent->remote_address)};
    return PrintServerReply{std::move(final_head), std::move(sent->body)};
  }
  if (head) return PrintServerReply{std::move(*head), std::unexpected(sent.error().message)};
  return std::unexpected(PrintServerSendFailure{PrintServerSendFailure::Kind::NoReply, sent.error().message});
}

std::expected<RecordDocument, std::string> decode_print_server_document(const PrintServerReply& reply) {
  // Comes before the status test, so a body that broke off gives its read error whether the status
  // was 200 or 500.
  if (!reply.body) return std::unexpected(reply.body.error());
  const std::string& body = *reply.body;
  if (is_success(reply.head.status)) {
    auto document = parse_record_document(body);
    if (!document) return std::unexpected("Invalid printer server response: " + document.error());
    return document;
  }
  // A body that does not parse is no separate error here, as servers may answer failures in plain
  // text. With status 409, {"message":"busy"} gives "busy", while {"message":5} gives the whole
  // body as text.
  if (auto parsed = core::parse_json_strict(body); parsed && parsed->value.is_object()) {
    if (auto message = parsed->value.find("message"); message != parsed->value.end() && message->is_string())
      return std::unexpected(message->get<std::string>());
  }
  return std::unexpected(core::to_utf8_lossy(body));
}

// Tries the candidates one after another in the order given and stops at the first that proves
// itself, so slow addresses add up their time-outs. Of the failures, the last one reaches the
// caller.
std::expected<std::string, std::string> reach_print_server(const RemotePrinterDiscovery& state,
                                                           const std::string& server_id) {
  auto candidates = lookup_print_server(state, server_id);
  if (!candidates) return std::unexpected(candidates.error());
  std::string last_failure(kNoCandidate);
  for (const auto& candidate : *candidates) {
    auto base = validate_print_server_endpoint(state.network, candidate);
    if (!base) {
      last_failure = base.error();
      continue;
    }
    auto outcome = fetch_info(state.network, *base);
    if (!outcome) return std::unexpected(outcome.error());  // the client could not be built
    if (!outcome->info) {
      last_failure = outcome->info.error();
      continue;
    }
    // An address may by now belong to another server, so the id must match exactly. An unsupported
    // version is refused with the same text.
    if (outcome->info->id != server_id || outcome->info->api_version != kSupportedApiVersion) {
      last_failure = kIdentityMismatch;
      continue;
    }
    // Reported after the identity check, so the state never prefers an address that has not just
    // answered as this server.
    prefer_print_server_endpoint(state, server_id, *base);
    return *base;
  }
  return std::unexpected(std::string(kUnreachableEverywhere) + last_failure);
}

// Adds a server by address. No id is known beforehand, so the one the server reports is taken,
// provided it is not blank and the API version is supported.
std::expected<RemoteServerEntry, std::string> connect_print_server(const RemotePrinterDiscovery& state,
                                                                   const security::SecurityState& security,
                                                                   const std::string& endpoint) {
  if (auto user = security::require_session(*security.auth); !user) return std::unexpected(user.error());
  auto base = validate_print_server_endpoint(state.network, endpoint);
  if (!base) return std::unexpected(base.error());
  auto outcome = fetch_info(state.network, *base);
  if (!outcome) return std::unexpected(outcome.error());
  if (!outcome->info) {
    // Silence gets the prefix; a refused peer or an undecodable answer already has a full text of
    // its own.
    if (outcome->no_reply) return std::unexpected(std::string(kUnreachable) + outcome->info.error());
    return std::unexpected(outcome->info.error());
  }
  const RemoteServerInfo& info = *outcome->info;
  // Trimming serves this test alone. The id is stored as sent, because reach_print_server later
  // compares it exactly.
  if (core::trim_unicode_whitespace(info.id).empty()) return std::unexpected(std::string(kInvalidIdentity));
  if (info.api_version != kSupportedApiVersion)
    return std::unexpected("Unsupported printer server API version " + std::to_string(info.api_version) +
                           " (expected " + std::to_string(kSupportedApiVersion) + ").");
  // Holds the validated base address, not the endpoint text the caller passed. The values are
  // positional and must follow the member order of RemoteServerEntry.
  RemoteServerEntry entry{info.id, info.display_name, *base, kSupportedApiVersion, info.app_version,
                          unix_time_ms(*state.clock), "manual"};
  // The entry is returned after it has been added, so a caller that receives one knows the state
  // accepted it.
  if (auto added = add_manual_print_server(state, entry); !added) return std::unexpected(added.error());
  return entry;
}

std::expected<bool, std::string> forget_manual_print_server(const RemotePrinterDiscovery& state,
                                                            const security::SecurityState& security,
                                                            const std::string& server_id) {
  if (auto user = security::require_session(*security.auth); !user) return std::unexpected(user.error());
  return remove_manual_print_server(state, server_id);
}

// Gives a fixed code, not a sentence, and leaves the text as it is: callers go on using the form
// they passed.
std::expected<void, std::string> validate_remote_id(std::string_view text) {
  if (!core::parses_as_uuid(text)) return std::unexpected(std::string(kInvalidRemoteId));
  return {};
}

}  // namespace pictova::remote_printing
