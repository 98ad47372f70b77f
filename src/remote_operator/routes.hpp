// The operator page's routes, free of any HTTP library: a request comes in as the few
// things the checks look at, an answer goes out as status, type, body and headers.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "media/registry.hpp"
#include "printing/print_types.hpp"
#include "remote_operator/access.hpp"
#include "remote_operator/operator_state.hpp"

namespace pictova::security {
struct SecurityState;
}
namespace pictova::printing {
class Spooler;
}

namespace pictova::remote_operator {

inline constexpr std::string_view kPageContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
    "base-uri 'none'; form-action 'self'; frame-ancestors 'none'";

inline constexpr std::uint32_t kPreviewEdge = 320;
inline constexpr int kPreviewQuality = 75;
inline constexpr std::size_t kGalleryLimit = 100;
inline constexpr std::uint32_t kMinJobCopies = 1;
inline constexpr std::uint32_t kMaxJobCopies = 99;
// A new job is refused while this many are waiting or printing.
inline constexpr std::size_t kMaxPendingJobs = 100;
// Finished jobs are dropped from the front while the queue holds more than this.
inline constexpr std::size_t kKeptJobs = 200;

struct OperatorRequest {
  std::optional<IpAddress> peer;  // none when the connection's address could not be read
  // The first value of each header, as received.
  std::optional<std::string> cookie;
  std::optional<std::string> host;
  std::optional<std::string> origin;
  std::optional<std::string> content_type;
  std::string body;
};

struct OperatorResponse {
  int status = 200;
  std::string content_type;  // empty: no body
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // besides content-type, in order

  // A failure: the status with a short plain-text body.
  static OperatorResponse text(int status, std::string_view text);
  static OperatorResponse json(int status, const nlohmann::ordered_json& value);
  static OperatorResponse no_content();
};

// What the routes reach besides their own state: the kiosk's account and media registry,
// and its printers.
struct OperatorServices {
  std::shared_ptr<security::SecurityState> security;
  std::shared_ptr<media::PrintPathRegistry> registry;
  std::shared_ptr<printing::Spooler> spooler;
};

// Shared by every route and the print worker.
struct OperatorContext {
  OperatorContext(OperatorServices services, const core::Clock& clock, std::string password_hash)
      : services(std::move(services)), state(clock), password_hash(std::move(password_hash)) {}

  OperatorServices services;
  OperatorState state;
  WakeSignal wake;
  // An Argon2id hash; empty means no login can succeed.
  const std::string password_hash;
  // Password checks run one at a time: each takes tens of megabytes and most of a core.
  std::mutex password_check;
  // A large PNG may hold 100 megapixels: two previews at a time keep memory in bounds.
  std::counting_semaphore<2> preview_slots{2};
};

// The three page files, with their headers.
OperatorResponse operator_static_response(std::string_view body, std::string_view content_type);
OperatorResponse serve_operator_page();
OperatorResponse serve_operator_script();
OperatorResponse serve_operator_style();

// Network rule, then the session cookie bound to the peer's address.
std::expected<void, OperatorResponse> check_operator_access(OperatorState& state, const OperatorRequest& request);

OperatorResponse check_operator_session(OperatorContext& context, const OperatorRequest& request);
OperatorResponse operator_login(OperatorContext& context, const OperatorRequest& request);
OperatorResponse list_operator_gallery(OperatorContext& context, const OperatorRequest& request);
OperatorResponse serve_operator_photo(OperatorContext& context, const OperatorRequest& request,
                                      std::string_view photo_id);
OperatorResponse list_operator_printers(OperatorContext& context, const OperatorRequest& request);
OperatorResponse list_operator_jobs(OperatorContext& context, const OperatorRequest& request);
OperatorResponse enqueue_operator_job(OperatorContext& context, const OperatorRequest& request);

// The JSON body, before any other check: 415 without "application/json", 400 when it is
// not JSON, 422 when a key appears twice.
std::expected<nlohmann::json, OperatorResponse> read_json_body(const OperatorRequest& request);

struct LoginRequest {
  std::string password;
};

struct JobRequest {
  std::string photo_id;
  std::string printer_name;
  std::uint32_t copies = 0;
};

// The two POST bodies, read (with read_json_body) before the route's own checks; 422
// for a body that is not the record. Other keys are ignored.
std::expected<LoginRequest, OperatorResponse> read_login_request(const OperatorRequest& request);
std::expected<JobRequest, OperatorResponse> read_job_request(const OperatorRequest& request);

struct ActiveEvent {
  std::string id;
  nlohmann::json event;
};

// The booth's active event, owned by the signed-in account.
std::expected<ActiveEvent, OperatorResponse> resolve_operator_event(const OperatorServices& services);

// A registered PNG or JPEG of the active event, opened.
std::expected<media::ResolvedMedia, OperatorResponse> resolve_operator_photo(const OperatorServices& services,
                                                                             std::string_view photo_id);

// The print request of a queued job, from the event's print setup as it stands now:
// paper, orientation, fit and rotation come from settings.printSetup; a value missing or
// of another kind gives its default, nothing fails.
printing::PrintPhotoRequest read_print_setup(const nlohmann::json& event, std::string printer_name,
                                             std::string image_path, std::uint32_t copies);

// JPEG bytes of the image scaled to fit 320 × 320, decoded in the format its name says.
std::expected<std::string, std::string> render_operator_preview(std::string_view bytes,
                                                                const std::filesystem::path& name);

}  // namespace pictova::remote_operator
