// One operation on a known print server: reach it by id and prove its identity, make a
// client, send one request, check the peer that answered, decode the answer. Commands that
// need the steps apart (a second attempt, several requests to one server) use the pieces.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "core/http_client.hpp"
#include "remote_printing/addresses.hpp"
#include "remote_printing/discovery.hpp"
#include "remote_printing/print_server.hpp"

namespace pictova::remote_printing {

// A server proved at `base` and the client that talks to it for this operation.
struct PrintServerLink {
  const PrintServerNetwork* network = nullptr;  // the discovery state's, which outlives the link
  std::string base;                             // "http://host:port", no trailing "/"
  std::shared_ptr<core::HttpClient> client;
};

// Reaches `server_id` and makes the client; fails with the text of either step.
std::expected<PrintServerLink, std::string> open_print_server(const RemotePrinterDiscovery& state,
                                                              const std::string& server_id);

struct PrintServerCall {
  core::HttpMethod method = core::HttpMethod::Get;
  // Put after the base address; ids in it go through core::percent_encode_path_segment.
  std::string path;
  // Built by the caller (JSON, multipart); borrowed bytes must outlive the call.
  core::HttpBody body;
  // Put before the client's description when no answer came ("Unable to ...: ").
  std::string_view no_reply_prefix;
  // Optional: false leaves the answer's body unread.
  PrintServerHeadCheck on_head;
};

// Sends the call and checks the peer that answered. A NoReply failure's message already
// carries the call's prefix; a NotPrivate one is the peer rule's text, whether the refusal
// came at connect time or from the answer's address.
std::expected<PrintServerReply, PrintServerSendFailure> exchange_with_print_server(const PrintServerLink& link,
                                                                                   PrintServerCall call);

// Sends, checks and decodes the answer as the record `read` reads.
template <class T>
std::expected<T, std::string> call_print_server(const PrintServerLink& link, PrintServerCall call,
                                                const RecordRead<T>& read) {
  auto reply = exchange_with_print_server(link, std::move(call));
  if (!reply) return std::unexpected(std::move(reply.error().message));
  return decode_print_server_reply<T>(*reply, read);
}

// The whole operation.
template <class T>
std::expected<T, std::string> run_print_server_operation(const RemotePrinterDiscovery& state,
                                                         const std::string& server_id, PrintServerCall call,
                                                         const RecordRead<T>& read) {
  auto link = open_print_server(state, server_id);
  if (!link) return std::unexpected(std::move(link.error()));
  return call_print_server<T>(*link, std::move(call), read);
}

}  // namespace pictova::remote_printing
