// Sending one registered photo of an event to a print server as a print job.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "remote_printing/discovery.hpp"
#include "remote_printing/records.hpp"

namespace pictova::security {
struct SecurityState;
}
namespace pictova::media {
class PrintPathRegistry;
}

namespace pictova::remote_printing {

// Photos larger than this are neither printed remotely nor offered to a server's gallery.
inline constexpr std::uint64_t kMaxRemotePhotoBytes = 31'457'280;
inline constexpr std::size_t kMaxClientJobIdBytes = 180;
inline constexpr std::uint32_t kMaxRemoteCopies = 99;

inline constexpr std::string_view kInvalidPrintRequest = "invalid_print_request";
inline constexpr std::string_view kRemotePhotoGone = "The printable image no longer exists.";
inline constexpr std::string_view kRemotePhotoTooLarge = "Printable images must be no larger than 30 MB.";

// The web UI's request (`request` of the command).
struct RemotePrintSubmission {
  std::string server_id;
  std::string media_id;
  std::string client_job_id;
  std::string event_id;
  std::optional<std::uint32_t> copies;
};

// Sends the photo in one multipart request, with a second attempt after a lost or
// unreadable answer (`network.submit_retry_pause` later), and returns the server's job.
std::expected<RemotePrintJob, std::string> submit_remote_print(const RemotePrinterDiscovery& discovery,
                                                               media::PrintPathRegistry& registry,
                                                               security::SecurityState& security,
                                                               const RemotePrintSubmission& request);

// Reads what is left of an open file, at most `kMaxRemotePhotoBytes`: "too large" (the
// flag) for a file that holds more, whatever its size said when it was checked.
struct BoundedRead {
  std::string bytes;
  bool too_large = false;
};
std::expected<BoundedRead, std::string> read_remote_photo(int fd, std::uint64_t size_hint);

// The event's `name` when it is a JSON string, else the event id.
std::string remote_event_name(const nlohmann::json& event, const std::string& event_id);

}  // namespace pictova::remote_printing
