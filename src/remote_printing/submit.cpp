#include "remote_printing/submit.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "booth/device_identity.hpp"
#include "booth/settings_store.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "media/registry.hpp"
#include "printing/print_commands.hpp"
#include "remote_printing/operation.hpp"
#include "security/command_guard.hpp"
#include "security/security_state.hpp"

namespace pictova::remote_printing {
namespace {

constexpr std::string_view kSendFailed = "Unable to send photo to printer server: ";
constexpr std::string_view kReadFailed = "Unable to read printable image: ";
constexpr std::string_view kFallbackFilename = "pictova-photo.jpg";

bool is_success(int status) { return status >= 200 && status <= 299; }

// The last path component when it is text, else a neutral name the server can still store.
// The name is checked as the file system has it, before anything makes it lossy.
std::string original_filename(const std::filesystem::path& path) {
  std::string name = path.filename().string();
  if (name.empty() || !core::is_valid_utf8(name)) return std::string(kFallbackFilename);
  return name;
}

std::string photo_content_type(const std::string& filename) {
  return printing::lower_case_extension(filename) == "png" ? "image/png" : "image/jpeg";
}

}  // namespace

std::string remote_event_name(const nlohmann::json& event, const std::string& event_id) {
  if (event.is_object()) {
    if (auto name = event.find("name"); name != event.end() && name->is_string()) return name->get<std::string>();
  }
  return event_id;
}

std::expected<BoundedRead, std::string> read_remote_photo(int fd, std::uint64_t size_hint) {
  BoundedRead out;
  // One byte more than the cap tells a file that grew past it from one that fits exactly.
  out.bytes.reserve(static_cast<std::size_t>(std::min(size_hint, kMaxRemotePhotoBytes) + 1));
  auto complete = core::read_rest(fd, out.bytes, kMaxRemotePhotoBytes);
  if (!complete) return std::unexpected(core::errno_text(complete.error()));
  out.too_large = !*complete;
  if (out.too_large) out.bytes.clear();
  return out;
}

std::expected<RemotePrintJob, std::string> submit_remote_print(const RemotePrinterDiscovery& discovery,
                                                               media::PrintPathRegistry& registry,
                                                               security::SecurityState& security,
                                                               const RemotePrintSubmission& request) {
  // The form of the event id is checked before anything else, the session included.
  if (auto valid = security::validate_event_id(request.event_id); !valid) return std::unexpected(valid.error());
  auto user_id = security::require_session(*security.auth);
  if (!user_id) return std::unexpected(user_id.error());
  auto event = security::load_event_scope(security.data_dir / booth::kSettingsFileName, *user_id, request.event_id);
  if (!event) return std::unexpected(event.error());
  if (request.client_job_id.empty() || request.client_job_id.size() > kMaxClientJobIdBytes ||
      (request.copies && (*request.copies < 1 || *request.copies > kMaxRemoteCopies)))
    return std::unexpected(std::string(kInvalidPrintRequest));
  const std::string event_name = remote_event_name(*event, request.event_id);
  auto device_id = booth::get_device_id();
  if (!device_id) return std::unexpected(device_id.error());

  // The photo is read through the descriptor the media check opened: a file swapped in
  // after the check is never what gets sent.
  auto photo = printing::resolve_printable_media(request.media_id, security, registry);
  if (!photo) return std::unexpected(photo.error().message);
  struct stat info {};
  if (::fstat(photo->file.fd(), &info) != 0) return std::unexpected(std::string(kRemotePhotoGone));
  const auto size = static_cast<std::uint64_t>(info.st_size);
  if (size == 0 || size > kMaxRemotePhotoBytes) return std::unexpected(std::string(kRemotePhotoTooLarge));
  auto read = read_remote_photo(photo->file.fd(), size);
  if (!read) return std::unexpected(std::string(kReadFailed) + read.error());
  if (read->too_large || read->bytes.empty()) return std::unexpected(std::string(kRemotePhotoTooLarge));
  const std::string& bytes = read->bytes;

  const std::string filename = original_filename(photo->native_path);
  nlohmann::ordered_json metadata;
  metadata["clientDeviceId"] = *device_id;
  metadata["clientJobId"] = request.client_job_id;
  metadata["clientName"] = kiosk_name(*device_id);
  metadata["eventId"] = request.event_id;
  metadata["eventName"] = event_name;
  metadata["originalFilename"] = filename;
  metadata["copies"] = request.copies ? nlohmann::ordered_json(*request.copies) : nlohmann::ordered_json(nullptr);
  const std::string metadata_text = core::write_json(metadata);
  const std::string content_type = photo_content_type(filename);

  auto link = open_print_server(discovery, request.server_id);
  if (!link) return std::unexpected(link.error());

  std::string last_error;
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(discovery.network.submit_retry_pause);
    // Each attempt borrows the photo's bytes; only the small metadata text is copied.
    std::vector<core::MultipartPart> parts;
    parts.push_back({"metadata", std::nullopt, "", metadata_text});
    parts.push_back({"image", filename, content_type, core::BorrowedBytes{bytes}});
    PrintServerCall call;
    call.method = core::HttpMethod::Post;
    call.path = "/v1/jobs";
    call.body = core::HttpBody::multipart(std::move(parts));
    call.no_reply_prefix = kSendFailed;
    auto reply = exchange_with_print_server(*link, std::move(call));
    if (!reply) {
      if (reply.error().kind == PrintServerSendFailure::Kind::NotPrivate) return std::unexpected(reply.error().message);
      last_error = std::move(reply.error().message);
      continue;
    }
    auto job = decode_print_server_reply<RemotePrintJob>(*reply, read_remote_print_job);
    if (job) return job;
    // The server refused the job: its word is final. A 2xx answer we could not read may
    // be a lost job, so it is sent once more under the same client job id.
    if (!is_success(reply->head.status)) return std::unexpected(job.error());
    last_error = std::move(job.error());
  }
  return std::unexpected(last_error);
}

}  // namespace pictova::remote_printing
