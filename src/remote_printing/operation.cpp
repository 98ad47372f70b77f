/*
 * Carries out the middle steps of a print server operation. open_print_server turns a server id
 * into a proved base address and a client; exchange_with_print_server sends one call over that
 * link and accepts the answer after checking its peer. The templates in the header chain the two.
 */
#include "remote_printing/operation.hpp"

namespace pictova::remote_printing {

std::expected<PrintServerLink, std::string> open_print_server(const RemotePrinterDiscovery& state,
                                                              const std::string& server_id) {
  auto base = reach_print_server(state, server_id);
  if (!base) return std::unexpected(std::move(base.error()));
  auto client = print_server_http_client();
  if (!client) return std::unexpected(std::move(client.error()));
  return PrintServerLink{&state.network, std::move(*base), std::move(*client)};
}

std::expected<PrintServerReply, PrintServerSendFailure> exchange_with_print_server(const PrintServerLink& link,
                                                                                   PrintServerCall call) {
  auto reply = send_print_server_request(*link.network, *link.client, call.method, link.base + call.path,
                                         std::move(call.body), call.on_head);
  if (!reply) {
    PrintServerSendFailure failure = std::move(reply.error());
    if (failure.kind == PrintServerSendFailure::Kind::NoReply)
      failure.message.insert(0, call.no_reply_prefix);
    return std::unexpected(std::move(failure));
  }
  // Runs for an answer of any status and before the caller sees its body, so what a refused peer
  // sent is dropped here, not decoded.
  if (auto peer = check_print_server_peer(reply->head); !peer)
    return std::unexpected(PrintServerSendFailure{PrintServerSendFailure::Kind::NotPrivate, std::move(peer.error())});
  return reply;
}

}  // namespace pictova::remote_printing
