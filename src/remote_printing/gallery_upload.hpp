// Answering a print server's gallery request: offer the event's photos by content-derived
// ids, then upload, one at a time, those the server says it is missing.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "remote_printing/discovery.hpp"

namespace pictova::security {
struct SecurityState;
}
namespace pictova::media {
class PrintPathRegistry;
}

namespace pictova::remote_printing {

struct GallerySyncSummary {
  std::uint64_t local_count = 0;
  std::uint64_t missing_count = 0;
  std::uint64_t uploaded_count = 0;
  std::uint64_t failed_count = 0;
  bool operator==(const GallerySyncSummary&) const = default;
};

// localCount, missingCount, uploadedCount, failedCount: in this order.
void to_json(nlohmann::ordered_json& out, const GallerySyncSummary& summary);

// Whole seconds as Unix milliseconds, held at the largest signed 64-bit value.
std::int64_t gallery_modified_at(std::uint64_t modified_seconds);

// 64-bit FNV-1a of the event id, the file name, the modification time (ms) and the size,
// each after a zero byte but the first; 16 lower-case hexadecimal digits. It changes when
// the file is renamed, resized or modified in another second.
std::string gallery_asset_id(std::string_view event_id, std::string_view filename, std::int64_t modified_at,
                             std::uint64_t byte_size);

// A photo the server is missing, read again at upload time: opened without following
// links, a regular file, at most the remote photo limit. The error says why not.
std::expected<std::string, std::string> read_gallery_upload(const std::filesystem::path& path);

std::expected<GallerySyncSummary, std::string> sync_print_server_gallery(const RemotePrinterDiscovery& discovery,
                                                                         security::SecurityState& security,
                                                                         media::PrintPathRegistry& registry,
                                                                         const std::string& server_id,
                                                                         const std::string& request_id,
                                                                         const std::string& event_id);

}  // namespace pictova::remote_printing
