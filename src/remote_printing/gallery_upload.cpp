/*
 * Brings a print server's copy of an event gallery up to date by sending only the photos it lacks.
 * After the session, event, device and request checks, a scan gives each usable photo an id
 * derived from its name, time and size; the manifest offers these ids, and the server answers with
 * the missing ones. Those are read and uploaded one at a time over the same link, each with the
 * shared identity in its metadata. A photo that fails is counted and passed over, while a failed
 * manifest, a peer that is not private or a conflict ends the run.
 */
#include "remote_printing/gallery_upload.hpp"

#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <limits>
#include <unordered_set>
#include <vector>

#include "booth/device_identity.hpp"
#include "booth/settings_store.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "media/gallery.hpp"
#include "media/registry.hpp"
#include "remote_printing/operation.hpp"
#include "remote_printing/records.hpp"
#include "remote_printing/submit.hpp"
#include "security/command_guard.hpp"
#include "security/security_state.hpp"

namespace pictova::remote_printing {
namespace {

constexpr std::string_view kManifestFailed = "Unable to send gallery manifest: ";
constexpr int kConflict = 409;

// A photo of the gallery as the scan found it. No descriptor is kept: a large gallery
// would run out of them; the file is opened again when it is uploaded.
struct LocalGalleryAsset {
  std::filesystem::path path;
  std::string asset_id;
  std::string filename;
  std::string mime;
  std::int64_t modified_at = 0;
  std::uint64_t byte_size = 0;
};

// Used twice by the sync, as the filter given to the gallery listing and again on each returned
// item. Types are compared exactly, so upper case or parameters do not match.
bool is_gallery_photo(std::string_view mime) {
  return mime == "image/png" || mime == "image/jpeg" || mime == "image/webp";
}

struct GalleryManifestResponse {
  std::vector<std::string> missing_asset_ids;
};

// The reader asks for its field by position in this array, so the index 0 there and the order here
// must change together.
constexpr std::array<std::string_view, 1> kManifestResponseFields = {"missingAssetIds"};

std::expected<GalleryManifestResponse, std::string> read_gallery_manifest_response(const RecordDocument& document) {
  auto fields = RecordFields::open(document, document.value, "", kManifestResponseFields);
  if (!fields) return std::unexpected(fields.error());
  const nlohmann::json* list = fields->raw(0);
  if (list == nullptr) return std::unexpected(std::string("missing key `missingAssetIds`"));
  const auto not_a_list = [](const nlohmann::json& value) {
    return "`missingAssetIds` must be an array of strings, got " + std::string(value.type_name());
  };
  if (!list->is_array()) return std::unexpected(not_a_list(*list));
  GalleryManifestResponse response;
  response.missing_asset_ids.reserve(list->size());
  for (const auto& id : *list) {
    // One element that is not a string refuses the whole answer; a partly read list would pass for
    // a complete one.
    if (!id.is_string()) return std::unexpected(not_a_list(id));
    response.missing_asset_ids.push_back(id.get<std::string>());
  }
  return response;
}

// The texts every request of one sync shares.
struct SyncIdentity {
  // The reference members point at strings of the running sync and must not outlive it. The two
  // names are owned because they are computed for it.
  const std::string& request_id;
  const std::string& device_id;
  std::string kiosk_name;
  const std::string& event_id;
  std::string event_name;

  nlohmann::ordered_json head() const {
    nlohmann::ordered_json json;
    json["requestId"] = request_id;
    json["clientDeviceId"] = device_id;
    json["clientName"] = kiosk_name;
    json["eventId"] = event_id;
    json["eventName"] = event_name;
    return json;
  }
};

std::string manifest_body(const SyncIdentity& identity, const std::vector<LocalGalleryAsset>& assets) {
  nlohmann::ordered_json manifest = identity.head();
  auto items = nlohmann::ordered_json::array();
  for (const auto& asset : assets) {
    // The same five facts go into upload_metadata, where the filename's key is "originalFilename"
    // instead of "filename". The asset id is what ties an upload to its manifest item.
    nlohmann::ordered_json item;
    item["assetId"] = asset.asset_id;
    item["filename"] = asset.filename;
    item["modifiedAt"] = asset.modified_at;
    item["byteSize"] = asset.byte_size;
    item["mime"] = asset.mime;
    items.push_back(std::move(item));
  }
  manifest["items"] = std::move(items);
  return core::write_json(manifest);
}

std::string upload_metadata(const SyncIdentity& identity, const LocalGalleryAsset& asset) {
  nlohmann::ordered_json metadata = identity.head();
  metadata["assetId"] = asset.asset_id;
  metadata["originalFilename"] = asset.filename;
  metadata["modifiedAt"] = asset.modified_at;
  metadata["byteSize"] = asset.byte_size;
  metadata["mime"] = asset.mime;
  return core::write_json(metadata);
}

// The photo's bytes from the blocking pool; a worker that ends by an exception is a failed read.
std::expected<std::string, std::string> read_on_blocking_pool(const std::filesystem::path& path) {
  try {
    // The lambda borrows path, which stays valid because this call returns only with the result.
    return core::run_blocking([&path] { return read_gallery_upload(path); });
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace

void to_json(nlohmann::ordered_json& out, const GallerySyncSummary& summary) {
  out = nlohmann::ordered_json::object();
  out["localCount"] = summary.local_count;
  out["missingCount"] = summary.missing_count;
  out["uploadedCount"] = summary.uploaded_count;
  out["failedCount"] = summary.failed_count;
}

std::int64_t gallery_modified_at(std::uint64_t modified_seconds) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // Tested before multiplying, because the product could wrap. Up to 9223372036854775 seconds are
  // converted, and anything larger becomes the maximum; 1700000000 gives 1700000000000.
  if (modified_seconds > kMax / 1000) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(modified_seconds * 1000);
}

// Hashes the four values with 64-bit FNV-1a into 16 lower-case hex digits. The same inputs give
// the same id on each run, which lets the server recognise photos it already has. A changed time
// or size gives a new id, and so would any change to the order, separators or number format here.
std::string gallery_asset_id(std::string_view event_id, std::string_view filename, std::int64_t modified_at,
                             std::uint64_t byte_size) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  const auto mix = [&hash](std::string_view bytes) {
    // Bytes are taken as unsigned, since a negative char would be sign-extended and flip the upper
    // bits of the hash. The multiplication is meant to wrap modulo 2^64.
    for (unsigned char byte : bytes) {
      hash ^= byte;
      hash *= 0x100000001b3ULL;
    }
  };
  const std::string modified = std::to_string(modified_at);
  const std::string size = std::to_string(byte_size);
  // The zero byte separates the fields, so that "ab" with "c" and "a" with "bc" hash differently.
  // The explicit length is needed: built from the literal alone, the view would be empty.
  const std::string_view zero("\0", 1);
  mix(event_id);
  mix(zero);
  mix(filename);
  mix(zero);
  mix(modified);
  mix(zero);
  mix(size);
  // Sixteen digits and the terminating null; the format pads short values with leading zeros.
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
  return text;
}

// Opens the photo afresh, since the scan keeps only its path and the file may have gone or changed
// by now. Each failure comes back as a text, which the sync counts as one failed photo.
std::expected<std::string, std::string> read_gallery_upload(const std::filesystem::path& path) {
  auto fd = media::open_without_links(path);
  if (!fd) return std::unexpected(core::errno_text(fd.error()));
  // Takes ownership at once, so the descriptor is closed on each return below.
  core::UniqueFd file(*fd);
  struct stat info {};
  // Type and size are asked of the open descriptor, not the path, so they describe the very file
  // that is read next.
  if (::fstat(file.get(), &info) != 0) return std::unexpected(core::errno_text(errno));
  if (!S_ISREG(info.st_mode)) return std::unexpected(std::string("not a regular file"));
  auto read = read_remote_photo(file.get(), static_cast<std::uint64_t>(info.st_size));
  if (!read) return std::unexpected(read.error());
  if (read->too_large) return std::unexpected(std::string(kRemotePhotoTooLarge));
  return std::move(read->bytes);
}

std::expected<GallerySyncSummary, std::string> sync_print_server_gallery(const RemotePrinterDiscovery& discovery,
                                                                         security::SecurityState& security,
                                                                         media::PrintPathRegistry& registry,
                                                                         const std::string& server_id,
                                                                         const std::string& request_id,
                                                                         const std::string& event_id) {
  auto user_id = security::require_session(*security.auth);
  if (!user_id) return std::unexpected(user_id.error());
  auto event = security::load_event_scope(security.data_dir / booth::kSettingsFileName, *user_id, event_id);
  if (!event) return std::unexpected(event.error());
  std::string event_name = remote_event_name(*event, event_id);
  auto device_id = booth::get_device_id();
  if (!device_id) return std::unexpected(device_id.error());
  // Checked before the scan and before any connection, so a malformed request id costs neither
  // disk nor network work.
  if (auto valid = validate_remote_id(request_id); !valid) return std::unexpected(valid.error());
  auto gallery = media::list_event_gallery(event_id, 0, security, registry, is_gallery_photo);
  if (!gallery) return std::unexpected(gallery.error());

  // The scan: an item that fails a check is simply not offered.
  std::vector<LocalGalleryAsset> assets;
  for (const auto& item : *gallery) {
    if (!is_gallery_photo(item.mime)) continue;
    auto resolved = media::resolve_registered_media(item.media_id, security, registry);
    if (!resolved) continue;
    // The size comes from the opened file, not the listing. Empty and oversized photos are left
    // out, so they count neither as local nor as failed.
    const std::uint64_t size = resolved->file.size();
    if (size == 0 || size > kMaxRemotePhotoBytes) continue;
    LocalGalleryAsset asset;
    asset.modified_at = gallery_modified_at(item.modified);
    // Uses the same millisecond time and size that are stored in the asset, so the id agrees with
    // the values sent beside it.
    asset.asset_id = gallery_asset_id(event_id, item.filename, asset.modified_at, size);
    asset.path = std::move(resolved->path);
    asset.filename = item.filename;
    asset.mime = item.mime;
    asset.byte_size = size;
    assets.push_back(std::move(asset));
  }

  // Opened only after the scan, so local failures never reach the server. The manifest and all
  // uploads share this one link.
  auto link = open_print_server(discovery, server_id);
  if (!link) return std::unexpected(link.error());
  const SyncIdentity identity{request_id, *device_id, kiosk_name(*device_id), event_id, std::move(event_name)};

  PrintServerCall manifest;
  manifest.method = core::HttpMethod::Post;
  manifest.path = "/v1/gallery/manifest";
  manifest.body = core::HttpBody::json(manifest_body(identity, assets));
  manifest.no_reply_prefix = kManifestFailed;
  auto answer = call_print_server<GalleryManifestResponse>(*link, std::move(manifest), read_gallery_manifest_response);
  if (!answer) return std::unexpected(answer.error());
  // A set gives quick lookups and folds repeated ids, so missing_count is the number of distinct
  // ids the server named.
  const std::unordered_set<std::string> missing(answer->missing_asset_ids.begin(), answer->missing_asset_ids.end());

  GallerySyncSummary summary;
  summary.local_count = assets.size();
  summary.missing_count = missing.size();
  // Goes through the local photos, not the server's list, so an id that matches no scanned photo
  // is never acted on and uploads keep the gallery's order.
  for (const auto& asset : assets) {
    if (!missing.contains(asset.asset_id)) continue;
    // Read one photo at a time and released at the end of the round, so memory holds one photo and
    // not the whole gallery.
    auto bytes = read_on_blocking_pool(asset.path);
    if (!bytes) {
      ++summary.failed_count;
      continue;
    }
    std::vector<core::MultipartPart> parts;
    parts.push_back({"metadata", std::nullopt, "", upload_metadata(identity, asset)});
    // The part refers to the bytes read above, which live until the end of this round and so past
    // the exchange.
    parts.push_back({"media", asset.filename, asset.mime, core::BorrowedBytes{*bytes}});
    PrintServerCall upload;
    upload.method = core::HttpMethod::Post;
    upload.path = "/v1/gallery/items";
    upload.body = core::HttpBody::multipart(std::move(parts));
    // Only the status counts; the answer's body is left unread.
    upload.on_head = [](const core::HttpResponseHead&) { return false; };
    auto reply = exchange_with_print_server(*link, std::move(upload));
    if (!reply) {
      // A peer outside the private network ends the sync with an error and no summary, even after
      // earlier uploads succeeded. Other exchange failures cost just this photo.
      if (reply.error().kind == PrintServerSendFailure::Kind::NotPrivate) return std::unexpected(reply.error().message);
      ++summary.failed_count;
      continue;
    }
    const int status = reply->head.status;
    if (status >= 200 && status <= 299) {
      ++summary.uploaded_count;
      continue;
    }
    // After a conflict the remaining photos are not tried and not counted. With 5 missing, 2
    // uploaded and a 409 on the third, the summary says uploaded 2 and failed 1, so the two need
    // not add up to missing_count.
    ++summary.failed_count;
    // The server no longer takes uploads for this request.
    if (status == kConflict) break;
  }
  return summary;
}

}  // namespace pictova::remote_printing
