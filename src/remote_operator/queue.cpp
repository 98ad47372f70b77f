// The printing side of the operator page: the printer list, the job queue and its worker.
#include <algorithm>

#include "core/ids.hpp"
#include "core/text.hpp"
#include "printing/print_commands.hpp"
#include "remote_operator/routes.hpp"
#include "remote_operator/server.hpp"

namespace pictova::remote_operator {

namespace {

// The kiosk's printers, listed on the blocking pool. A kiosk without a spooler has none
// to offer, which reads as a failed listing.
std::expected<std::vector<printing::PrinterInfo>, printing::PrintError> installed_printers(
    const OperatorServices& services) {
  if (!services.spooler) return std::unexpected(printing::PrintError(printing::failure::kDiscoveryFailed));
  return printing::run_printing_task(*services.spooler);
}

// The printSetup object of an event, or null.
const nlohmann::json* print_setup_of(const nlohmann::json& event) {
  // Each level is tested before the next is looked up, so settings that are null, text or an array
  // end in null. The result points into event itself: it is good only while the caller's document
  // lives and stays unchanged.
  if (!event.is_object()) return nullptr;
  auto settings = event.find("settings");
  if (settings == event.end() || !settings->is_object()) return nullptr;
  auto setup = settings->find("printSetup");
  if (setup == settings->end() || !setup->is_object()) return nullptr;
  return &*setup;
}

// Passes a null object through, so callers can chain it onto print_setup_of without a test of
// their own. A key that is present with the JSON value null still gives a pointer, so callers must
// check the type as well.
const nlohmann::json* member(const nlohmann::json* object, const char* key) {
  if (object == nullptr) return nullptr;
  auto it = object->find(key);
  return it == object->end() ? nullptr : &*it;
}

// Takes whole and fractional numbers alike: 210 and 210.0 both give 210.0f, while the text "210"
// gives none.
std::optional<float> millimetres(const nlohmann::json* value) {
  if (value == nullptr || !value->is_number()) return std::nullopt;
  return static_cast<float>(value->get<double>());
}

// Used both by enqueue_operator_job, to test the printer, and by read_print_setup, to fill the
// request, so the two read the id by the same rule.
std::optional<std::string> paper_size_id_of(const nlohmann::json& event) {
  const nlohmann::json* id = member(print_setup_of(event), "paperSizeId");
  if (id == nullptr || !id->is_string()) return std::nullopt;
  return id->get<std::string>();
}

// The file name a job shows: the last component of its path, when it reads as text.
std::string job_filename(const std::filesystem::path& path) {
  // The name goes out in JSON replies, which must be UTF-8, so a name in other bytes is replaced.
  // A path that ends in a slash has an empty last component and also becomes "Photo".
  std::string name = path.filename().string();
  if (name.empty() || !core::is_valid_utf8(name)) return "Photo";
  return name;
}

// A copy of the oldest job still waiting, or none.
std::optional<OperatorJob> next_queued_job(OperatorState& state) {
  // New jobs are pushed at the back, so the first queued one from the front is the oldest. It is
  // copied under the lock because enqueue_operator_job may change the list while the worker
  // prints. The state is left alone here; the caller marks the job, which relies on a single
  // worker.
  std::lock_guard lock(state.mutex);
  auto it = std::ranges::find_if(state.jobs, [](const OperatorJob& j) { return j.state == kJobQueued; });
  if (it == state.jobs.end()) return std::nullopt;
  return *it;
}

// Wrapped in an optional by its users, which gives three outcomes: no Submitted means the job
// failed, a Submitted without an id means it went through but no spooler number is known, and
// otherwise the number is shown with the job.
struct Submitted {
  std::optional<std::uint32_t> spooler_job_id;
};

// Prints one job: the active event and the photo are checked again, and the print setup
// read, as they stand now. None on any failure, whose cause is not kept.
std::optional<Submitted> print_operator_job(const OperatorServices& services,
                                                               const OperatorJob& job) {
  // All three pointers are dereferenced further down, security already within
  // resolve_operator_event.
  if (!services.spooler || !services.security || !services.registry) return std::nullopt;
  auto event = resolve_operator_event(services);
  if (!event) return std::nullopt;
  auto entry = services.registry->lookup(job.photo_id);
  // A job queued for one event fails here if the booth has since switched to another, since the
  // photo is still registered under the old event.
  if (!entry || entry->event_id != event->id) return std::nullopt;
  auto media = printing::resolve_printable_media(job.photo_id, *services.security, *services.registry);
  if (!media) return std::nullopt;
  // Again: the event may have changed while the photo was checked.
  event = resolve_operator_event(services);
  if (!event) return std::nullopt;
  printing::PrintPhotoRequest request = read_print_setup(event->event, job.printer_name, media->path, job.copies);
  // Ownership of the opened file passes to the print task. The request is built on the line before
  // because it still needs the path from media.
  auto printed = printing::run_print_job_blocking(*services.spooler, std::move(request), std::move(media->file));
  if (!printed) return std::nullopt;
  return Submitted{printed->job_id};
}

}  // namespace

// With no printSetup at all, setup is null and each lookup below yields null, so the result is
// Portrait, Contain, rotation on and no paper values.
printing::PrintPhotoRequest read_print_setup(const nlohmann::json& event, std::string printer_name,
                                             std::string image_path, std::uint32_t copies) {
  printing::PrintPhotoRequest request;
  request.printer_name = std::move(printer_name);
  request.image_path = std::move(image_path);
  request.copies = copies;
  const nlohmann::json* setup = print_setup_of(event);
  request.paper_size_id = paper_size_id_of(event);
  request.paper_width_mm = millimetres(member(setup, "paperWidthMm"));
  request.paper_height_mm = millimetres(member(setup, "paperHeightMm"));
  const nlohmann::json* orientation = member(setup, "orientation");
  // Comparing a JSON value with text is false for any other type, so no type test is needed. The
  // match is exact: "Landscape" gives Portrait.
  request.orientation = orientation != nullptr && *orientation == "landscape" ? printing::Orientation::Landscape
                                                                               : printing::Orientation::Portrait;
  const nlohmann::json* fit = member(setup, "fitMode");
  request.fit_mode = fit != nullptr && *fit == "cover"     ? printing::FitMode::Cover
                     : fit != nullptr && *fit == "stretch" ? printing::FitMode::Stretch
                                                           : printing::FitMode::Contain;
  const nlohmann::json* rotate = member(setup, "autoRotate");
  // The second spelling counts only when the first is missing or not a boolean: {"autoRotate":
  // "no", "autorotate": false} gives false, and with neither usable the default is true.
  if (rotate == nullptr || !rotate->is_boolean()) rotate = member(setup, "autorotate");
  request.auto_rotate = rotate != nullptr && rotate->is_boolean() ? rotate->get<bool>() : true;
  return request;
}

// Access is checked first, so a refused request does not set off a printer listing.
OperatorResponse list_operator_printers(OperatorContext& context, const OperatorRequest& request) {
  if (auto access = check_operator_access(context.state, request); !access) return access.error();
  auto printers = installed_printers(context.services);
  if (!printers) return OperatorResponse::text(503, "Printers unavailable");
  return OperatorResponse::json(200, printing::to_json(*printers));
}

OperatorResponse list_operator_jobs(OperatorContext& context, const OperatorRequest& request) {
  if (auto access = check_operator_access(context.state, request); !access) return access.error();
  nlohmann::ordered_json jobs = nlohmann::ordered_json::array();
  {
    std::lock_guard lock(context.state.mutex);
    // Walked from the back, so the newest job comes first. The entries are turned into JSON under
    // the lock because the worker updates them meanwhile; the reply is written after it is
    // released.
    for (auto it = context.state.jobs.rbegin(); it != context.state.jobs.rend(); ++it) jobs.push_back(*it);
  }
  return OperatorResponse::json(200, jobs);
}

// The checks run from cheap to costly: body, access and origin first, then disk and spooler.
// Nothing is stored until all of them pass, and the worker checks event and photo again when it
// prints.
OperatorResponse enqueue_operator_job(OperatorContext& context, const OperatorRequest& request) {
  auto body = read_job_request(request);
  if (!body) return body.error();
  if (auto access = check_operator_access(context.state, request); !access) return access.error();
  if (!check_operator_origin(request.host, request.origin)) return OperatorResponse::text(403, "Invalid origin");
  // read_job_request lets through any 32-bit number, so 0 and 100 get this far and are refused
  // here.
  if (body->copies < kMinJobCopies || body->copies > kMaxJobCopies)
    return OperatorResponse::text(400, "Copies must be 1 to 99");

  const OperatorServices& services = context.services;
  // Only the path is used from this, for the job's name. The job keeps the photo's id, and the
  // worker resolves it afresh.
  auto photo = resolve_operator_photo(services, body->photo_id);
  if (!photo) return photo.error();

  auto printers = installed_printers(services);
  if (!printers) return OperatorResponse::text(503, "Printers unavailable");
  // Byte for byte: the spooler is asked for exactly this name when the job prints.
  if (std::ranges::none_of(*printers, [&](const printing::PrinterInfo& p) { return p.name == body->printer_name; }))
    return OperatorResponse::text(400, "Select an installed printer");

  auto event = resolve_operator_event(services);
  if (!event) return event.error();
  if (auto paper_id = paper_size_id_of(event->event)) {
    // The spooler cannot be null here, since installed_printers would have failed without one.
    // When the event names no paper size, the printer's details are not asked for.
    auto capabilities = printing::get_printer_capabilities(*services.spooler, body->printer_name);
    if (!capabilities) return OperatorResponse::text(503, "Printer details unavailable");
    if (std::ranges::none_of(capabilities->paper_sizes,
                             [&](const printing::PaperSize& paper) { return paper.id == *paper_id; }))
      return OperatorResponse::text(400, "Selected printer does not support the active paper size");
  }

  OperatorJob job;
  job.id = core::new_uuid_v4();
  job.photo_id = std::move(body->photo_id);
  job.filename = job_filename(photo->path);
  job.printer_name = std::move(body->printer_name);
  job.copies = body->copies;
  {
    OperatorState& state = context.state;
    // Counting and adding share one lock, so two requests cannot both take the last place: with 99
    // pending, one gets 201 and the other 429.
    std::lock_guard lock(state.mutex);
    if (count_pending_operator_jobs(state.jobs) >= kMaxPendingJobs)
      return OperatorResponse::text(429, "Print queue is full");
    state.jobs.push_back(job);
    // Only finished jobs go, and only from the front: a pending job stops the pruning.
    while (state.jobs.size() > kKeptJobs && !state.jobs.front().pending()) state.jobs.pop_front();
  }
  // The job must be in the list before this call; a worker woken earlier could find nothing and go
  // back to waiting.
  context.wake.notify();
  return OperatorResponse::json(201, job);
}

// Takes queued jobs one after another and waits only when none is left. A stop is noticed between
// jobs, so a print under way is finished first, while jobs still queued stay unprinted.
void run_operator_print_worker(OperatorContext& context) {
  while (!context.wake.stopped()) {
    auto job = next_queued_job(context.state);
    if (!job) {
      if (!context.wake.wait()) return;
      continue;
    }
    // Taking the job out of the queued state keeps next_queued_job from picking it again. It is
    // addressed by id, since the copy in hand has no tie to the list.
    update_operator_job(context.state, job->id, kJobPrinting, kJobPrintingMessage, std::nullopt);
    std::optional<Submitted> submitted;
    try {
      submitted = print_operator_job(context.services, *job);
    } catch (...) {
      // The job fails; the worker must live on for the next one.
      submitted.reset();
    }
    if (submitted)
      update_operator_job(context.state, job->id, kJobSubmitted, kJobSubmittedMessage, submitted->spooler_job_id);
    else
      update_operator_job(context.state, job->id, kJobFailed, kJobFailedMessage, std::nullopt);
  }
}

}  // namespace pictova::remote_operator
