/*
 * Turns a print server's parsed answer into typed records and writes those records back out as
 * JSON. Each reader opens RecordFields with its key table and then takes the fields by position,
 * so a table and its numeric indices have to change together. The assignment reader repeats those
 * steps for its nested profile and gallery request. The first bad field ends the read with its
 * error, so a half-filled record is never returned. The announcement goes the other way, telling
 * the server about this kiosk.
 */
#include "remote_printing/records.hpp"

#include <array>

#include "core/json.hpp"
#include "core/text.hpp"

namespace pictova::remote_printing {
namespace {

// A name's position is the index read_profile passes for it, and also the place of its value when
// the record arrives as an array. A name added in the middle shifts the later ones: with a new
// entry after "copies", fitMode would move from 6 to 7 and autoRotate from 7 to 8.
constexpr std::array<std::string_view, 9> kProfileFields = {
    "id", "name", "printerName", "paperSizeId", "orientation", "copies", "fitMode", "autoRotate", "enabled"};
constexpr std::array<std::string_view, 3> kGalleryRequestFields = {"requestId", "targetDeviceId", "expiresAt"};
constexpr std::array<std::string_view, 5> kAssignmentFields = {"deviceId", "status", "profile", "message",
                                                               "galleryRequest"};
constexpr std::array<std::string_view, 8> kJobFields = {"id",          "state",        "message",   "printerName",
                                                        "profileName", "spoolerJobId", "createdAt", "updatedAt"};

// Moves a field's value out, or gives its error back.
#define PICTOVA_TAKE(target, expression)                        \
  do {                                                            \
    auto taken_ = (expression);                                   \
    if (!taken_) return std::unexpected(std::move(taken_.error())); \
    (target) = std::move(*taken_);                                \
  } while (false)

// Only the paper size may be none. Orientation and fit mode are carried through as the text that
// was sent, and copies as the number that was sent.
std::expected<RemotePrinterProfile, std::string> read_profile(const RecordFields& fields) {
  RemotePrinterProfile profile;
  PICTOVA_TAKE(profile.id, fields.text(0));
  PICTOVA_TAKE(profile.name, fields.text(1));
  PICTOVA_TAKE(profile.printer_name, fields.text(2));
  PICTOVA_TAKE(profile.paper_size_id, fields.optional_text(3));
  PICTOVA_TAKE(profile.orientation, fields.text(4));
  PICTOVA_TAKE(profile.copies, fields.u32(5));
  PICTOVA_TAKE(profile.fit_mode, fields.text(6));
  PICTOVA_TAKE(profile.auto_rotate, fields.boolean(7));
  PICTOVA_TAKE(profile.enabled, fields.boolean(8));
  return profile;
}

std::expected<RemoteGalleryRequest, std::string> read_gallery_request(const RecordFields& fields) {
  RemoteGalleryRequest request;
  PICTOVA_TAKE(request.request_id, fields.text(0));
  PICTOVA_TAKE(request.target_device_id, fields.text(1));
  PICTOVA_TAKE(request.expires_at, fields.i64(2));
  return request;
}

// An optional nested record: absent or null is none; anything but an object or an array
// of its fields refuses the whole answer.
template <class T, std::size_t N>
std::expected<std::optional<T>, std::string> read_nested(
    const RecordDocument& document, const RecordFields& outer, std::size_t index,
    const std::array<std::string_view, N>& names,
    std::expected<T, std::string> (*read)(const RecordFields& fields)) {
  // A key that is not there gives a null pointer, while a JSON null is a real value; both mean
  // none here. The pointer test comes first because is_null would otherwise be called through a
  // null pointer.
  const nlohmann::json* value = outer.raw(index);
  if (value == nullptr || value->is_null()) return std::optional<T>{};
  // The document goes along with the value because it knows which keys each object repeated, and
  // pointer_of lets an error name the nested place.
  auto fields = RecordFields::open(document, *value, outer.pointer_of(index), names);
  if (!fields) return std::unexpected(std::move(fields.error()));
  auto record = read(*fields);
  if (!record) return std::unexpected(std::move(record.error()));
  return std::optional<T>(std::move(*record));
}

// A record type is converted through its own to_json overload, found by argument-dependent lookup,
// so a present profile becomes a whole object.
template <class T>
nlohmann::ordered_json or_null(const std::optional<T>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

}  // namespace

// For the id "a1b2c3d4-e5f6" the name is "PicTova Kiosk a1b2c3d4".
std::string kiosk_name(std::string_view device_id) {
  return "PicTova Kiosk " + std::string(core::utf8_prefix(device_id, 8));
}

// The record is the whole document, hence the empty pointer. An answer with a null profile and no
// galleryRequest key still reads, leaving both empty, but the message is required even then.
std::expected<RemoteAssignment, std::string> read_remote_assignment(const RecordDocument& document) {
  auto fields = RecordFields::open(document, document.value, "", kAssignmentFields);
  if (!fields) return std::unexpected(std::move(fields.error()));
  RemoteAssignment assignment;
  PICTOVA_TAKE(assignment.device_id, fields->text(0));
  PICTOVA_TAKE(assignment.status, fields->text(1));
  PICTOVA_TAKE(assignment.profile, read_nested(document, *fields, 2, kProfileFields, read_profile));
  PICTOVA_TAKE(assignment.message, fields->text(3));
  PICTOVA_TAKE(assignment.gallery_request,
               read_nested(document, *fields, 4, kGalleryRequestFields, read_gallery_request));
  return assignment;
}

// Printer name, profile name and spooler id may be none; the other five fields are required.
std::expected<RemotePrintJob, std::string> read_remote_print_job(const RecordDocument& document) {
  auto fields = RecordFields::open(document, document.value, "", kJobFields);
  if (!fields) return std::unexpected(std::move(fields.error()));
  RemotePrintJob job;
  PICTOVA_TAKE(job.id, fields->text(0));
  PICTOVA_TAKE(job.state, fields->text(1));
  PICTOVA_TAKE(job.message, fields->text(2));
  PICTOVA_TAKE(job.printer_name, fields->optional_text(3));
  PICTOVA_TAKE(job.profile_name, fields->optional_text(4));
  PICTOVA_TAKE(job.spooler_job_id, fields->optional_u32(5));
  PICTOVA_TAKE(job.created_at, fields->i64(6));
  PICTOVA_TAKE(job.updated_at, fields->i64(7));
  return job;
}

#undef PICTOVA_TAKE

// An ordered_json keeps its keys in the order they are first assigned, so moving a line here
// changes the output. Starting from a new object drops whatever the target held before.
void to_json(nlohmann::ordered_json& out, const RemotePrinterProfile& profile) {
  out = nlohmann::ordered_json::object();
  out["id"] = profile.id;
  out["name"] = profile.name;
  out["printerName"] = profile.printer_name;
  out["paperSizeId"] = or_null(profile.paper_size_id);
  out["orientation"] = profile.orientation;
  out["copies"] = profile.copies;
  out["fitMode"] = profile.fit_mode;
  out["autoRotate"] = profile.auto_rotate;
  out["enabled"] = profile.enabled;
}

void to_json(nlohmann::ordered_json& out, const RemoteGalleryRequest& request) {
  out = nlohmann::ordered_json::object();
  out["requestId"] = request.request_id;
  out["targetDeviceId"] = request.target_device_id;
  out["expiresAt"] = request.expires_at;
}

void to_json(nlohmann::ordered_json& out, const RemoteAssignment& assignment) {
  out = nlohmann::ordered_json::object();
  out["deviceId"] = assignment.device_id;
  out["status"] = assignment.status;
  out["profile"] = or_null(assignment.profile);
  out["message"] = assignment.message;
  out["galleryRequest"] = or_null(assignment.gallery_request);
}

void to_json(nlohmann::ordered_json& out, const RemotePrintJob& job) {
  out = nlohmann::ordered_json::object();
  out["id"] = job.id;
  out["state"] = job.state;
  out["message"] = job.message;
  out["printerName"] = or_null(job.printer_name);
  out["profileName"] = or_null(job.profile_name);
  // A spooler id of 42 is written as 42, and none as null, so a reader of the output finds the key
  // in both cases.
  out["spoolerJobId"] = or_null(job.spooler_job_id);
  out["createdAt"] = job.created_at;
  out["updatedAt"] = job.updated_at;
}

std::string write_client_announcement(const ClientAnnouncement& announcement) {
  // The plain document keeps its keys in byte order, which is what the server expects.
  nlohmann::json body = nlohmann::json::object();
  // None is sent as an explicit null and the key is not left out, so the body has the same five
  // keys each time.
  body["activeEventId"] = announcement.active_event_id ? nlohmann::json(*announcement.active_event_id) : nullptr;
  body["activeEventName"] =
      announcement.active_event_name ? nlohmann::json(*announcement.active_event_name) : nullptr;
  body["appVersion"] = kKioskAppVersion;
  body["deviceId"] = announcement.device_id;
  // The same helper fills clientName in a print submission, so both names agree for one device id.
  body["name"] = kiosk_name(announcement.device_id);
  return core::write_json(body);
}

}  // namespace pictova::remote_printing
