// The records a print server answers with, and what the kiosk tells it about itself.
// Read strictly by the record reader; written for the web UI with every key in table
// order, null for none, and nothing of the server's own extra keys.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "remote_printing/record_reader.hpp"

namespace pictova::remote_printing {

inline constexpr std::string_view kKioskAppVersion = "1.2.5";

// "PicTova Kiosk " and the first eight characters of the device identity.
std::string kiosk_name(std::string_view device_id);

struct RemotePrinterProfile {
  std::string id;
  std::string name;
  std::string printer_name;
  std::optional<std::string> paper_size_id;
  std::string orientation;
  std::uint32_t copies = 0;
  std::string fit_mode;
  bool auto_rotate = false;
  bool enabled = false;
  bool operator==(const RemotePrinterProfile&) const = default;
};

struct RemoteGalleryRequest {
  std::string request_id;
  std::string target_device_id;
  std::int64_t expires_at = 0;
  bool operator==(const RemoteGalleryRequest&) const = default;
};

struct RemoteAssignment {
  std::string device_id;
  std::string status;
  std::optional<RemotePrinterProfile> profile;
  std::string message;
  std::optional<RemoteGalleryRequest> gallery_request;
  bool operator==(const RemoteAssignment&) const = default;
};

struct RemotePrintJob {
  std::string id;
  std::string state;
  std::string message;
  std::optional<std::string> printer_name;
  std::optional<std::string> profile_name;
  std::optional<std::uint32_t> spooler_job_id;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  bool operator==(const RemotePrintJob&) const = default;
};

std::expected<RemoteAssignment, std::string> read_remote_assignment(const RecordDocument& document);
std::expected<RemotePrintJob, std::string> read_remote_print_job(const RecordDocument& document);

void to_json(nlohmann::ordered_json& out, const RemotePrinterProfile& profile);
void to_json(nlohmann::ordered_json& out, const RemoteGalleryRequest& request);
void to_json(nlohmann::ordered_json& out, const RemoteAssignment& assignment);
void to_json(nlohmann::ordered_json& out, const RemotePrintJob& job);

struct ClientAnnouncement {
  std::optional<std::string> active_event_id;
  std::optional<std::string> active_event_name;
  std::string device_id;
};

// The announcement body: compact, keys in byte order, the version and kiosk name filled in.
std::string write_client_announcement(const ClientAnnouncement& announcement);

}  // namespace pictova::remote_printing
