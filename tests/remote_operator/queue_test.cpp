// The operator print queue and its worker, through the routes without HTTP, printing on
// a spooler in memory.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/ids.hpp"
#include "operator_booth.hpp"
#include "remote_operator/routes.hpp"
#include "remote_operator/server.hpp"
#include "support/eventually.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_spooler.hpp"

namespace pictova::remote_operator::test {
namespace {

using nlohmann::json;
using printing::FitMode;
using printing::Orientation;

// Queues print jobs through the routes and follows them in the job list, with a worker thread that
// runs only when a test starts it. A job enters as queued, and the worker takes it through
// printing to submitted or failed; routes and worker meet in the context's state. Tests of
// queueing leave the worker off, so jobs stay as they were put. Tests of printing poll the list
// until nothing is pending and then read what the spooler in memory recorded.
constexpr const char* kPeer = "192.168.1.20";
constexpr const char* kToken = "6f1c2d3e-4b5a-4c6d-8e7f-0123456789ab";
constexpr const char* kPrinter = "Booth Printer";

class OperatorQueue : public ::testing::Test {
 protected:
  OperatorQueue() : context({booth.security, booth.registry, spooler}, clock, "") {
    // A session put in by hand under the token and address that request() sends, so the routes
    // accept its calls without a login.
    context.state.sessions.emplace(kToken, OperatorSession{*IpAddress::parse(kPeer), 4'000'000'000});
    support::FakeSpooler::Printer printer;
    printer.name = kPrinter;
    printer.is_default = true;
    // The 9 ties this paper to the driver page set next: a setup naming "driver:9" must lead to
    // that page and its media name.
    printer.capabilities.paper_sizes = {{"driver:9", "A4", 210, 297, printing::PaperSource::Driver}};
    printer.driver_pages[9] = {210, 297, 0, 0, 0, 0, 100, 999, "iso_a4_210x297mm"};
    spooler->add_printer(printer);
  }

  // Destroying a std::thread that is still joinable ends the process, so the worker is stopped
  // here even when a fatal assertion has cut the test short.
  ~OperatorQueue() override { stop_worker(); }

  void start_worker() {
    worker = std::thread([this] { run_operator_print_worker(context); });
  }
  // stop() makes the worker's wait return false, which lets it leave its loop, and the join waits
  // for that. Without a started worker joinable() is false and there is nothing to join.
  void stop_worker() {
    context.wake.stop();
    if (worker.joinable()) worker.join();
  }

  // A small JPEG in the active event's folder, registered; its media id.
  std::string photo(const std::string& name, const std::string& folder_event = "party") {
    // Any event name except "party" selects the other folder, but the name is registered as given,
    // so it should be one the booth settings know.
    const auto folder = folder_event == "party" ? booth.party_folder() : booth.other_folder();
    const auto path = booth.photo(folder, name, jpeg_of(40, 30), 1'700'000'000);
    // canonical() needs an existing file and resolves symbolic links, so the photo is written
    // first and registered under its real path.
    return media::register_media(*booth.registry, std::filesystem::canonical(path), kOwner, folder_event).value();
  }

  // Sets the active event's settings.printSetup in the booth settings.
  void set_print_setup(const json& setup) {
    const auto file = booth.temp.data_dir() / "booth_settings.json";
    json document = json::parse(OperatorBooth::read_file(file));
    // The assignment replaces the whole object, so keys from an earlier call do not linger. The
    // routes and the worker pick up the new file without being told.
    document["events"]["party"]["settings"]["printSetup"] = setup;
    OperatorBooth::write_file(file, document.dump());
  }

  // Peer and cookie match the session made in the constructor, and the origin matches the host, so
  // what a route refuses is the body or the state of the kiosk.
  static OperatorRequest request(const std::string& body = "") {
    OperatorRequest request;
    request.peer = IpAddress::parse(kPeer);
    request.cookie = std::string("pictova_operator=") + kToken;
    request.host = "192.168.1.5:43822";
    request.origin = "http://192.168.1.5:43822";
    request.content_type = "application/json";
    request.body = body;
    return request;
  }

  OperatorResponse enqueue(const std::string& photo_id, const std::string& printer = kPrinter,
                           std::uint32_t copies = 1) {
    return enqueue_operator_job(context,
                                request(json{{"photoId", photo_id}, {"printerName", printer}, {"copies", copies}}.dump()));
  }

  // The newest job comes first: index 0 is the latest one and back() the oldest.
  json jobs() {
    const OperatorResponse response = list_operator_jobs(context, request());
    EXPECT_EQ(response.status, 200) << response.body;
    return json::parse(response.body);
  }

  // Waits (bounded) until no job is queued or printing.
  json finished_jobs() {
    json listed;
    // The caller gets the last reading, even when the wait runs out and records a failure. An
    // empty list counts as finished, so the job must be queued before this is called.
    EXPECT_TRUE(support::eventually([&] {
      listed = jobs();
      return std::ranges::none_of(listed, [](const json& j) { return j["state"] == "queued" || j["state"] == "printing"; });
    }));
    return listed;
  }

  // The photo id stays unset, which lets a test tell these made-up jobs from one that came through
  // the route.
  static OperatorJob finished_job(std::string id) {
    OperatorJob job;
    job.id = std::move(id);
    job.state = kJobSubmitted;
    job.message = kJobSubmittedMessage;
    return job;
  }

  OperatorBooth booth;
  support::FakeClock clock;
  std::shared_ptr<support::FakeSpooler> spooler = std::make_shared<support::FakeSpooler>();
  OperatorContext context;
  std::thread worker;
};

TEST_F(OperatorQueue, CopiesMustBeOneToNinetyNine) {
  const std::string id = photo("a.jpg");
  const struct {
    std::uint32_t copies;
    int status;
  } cases[] = {{0, 400}, {1, 201}, {99, 201}, {100, 400}};
  for (const auto& c : cases) {
    const OperatorResponse response = enqueue(id, kPrinter, c.copies);
    EXPECT_EQ(response.status, c.status) << c.copies;
    if (c.status == 400) {
      EXPECT_EQ(response.body, "Copies must be 1 to 99");
    }
  }
  // Only the requests for 1 and 99 copies left a job; a refused one adds nothing.
  EXPECT_EQ(jobs().size(), 2u);
}

TEST_F(OperatorQueue, ANewJobIsQueuedWithItsRecord) {
  const std::string id = photo("Guest 1.jpg");
  const OperatorResponse response = enqueue(id, kPrinter, 3);
  ASSERT_EQ(response.status, 201) << response.body;
  EXPECT_EQ(response.content_type, "application/json");
  const json job = json::parse(response.body);
  const std::string job_id = job["id"];
  EXPECT_TRUE(core::is_uuid_v4_text(job_id)) << job_id;
  // Compared as text because parsed objects are equal whatever the order of their keys. This fixes
  // the order of the fields and the null that stands for a spooler job not yet made.
  EXPECT_EQ(response.body, R"({"id":")" + job_id + R"(","photoId":")" + id +
                               R"(","filename":"Guest 1.jpg","printerName":"Booth Printer","copies":3,)"
                               R"("state":"queued","message":"Waiting to print","spoolerJobId":null})");
  EXPECT_EQ(jobs(), json::array({job}));

  // A name that is not text shows as "Photo".
  const OperatorResponse unnamed = enqueue(photo("caf\xe9.jpg"));
  // In that name the byte E9 stands before a dot, which is not valid UTF-8. nlohmann's dump()
  // throws on such a string by default, so the name cannot go into the answer as it is.
  ASSERT_EQ(unnamed.status, 201) << unnamed.body;
  EXPECT_EQ(json::parse(unnamed.body)["filename"], "Photo");
}

TEST_F(OperatorQueue, TheQueueRefusesJobsWhileAHundredArePending) {
  const std::string id = photo("a.jpg");
  for (int i = 0; i < 100; ++i) ASSERT_EQ(enqueue(id).status, 201) << i;
  const OperatorResponse full = enqueue(id);
  EXPECT_EQ(full.status, 429);
  EXPECT_EQ(full.body, "Print queue is full");
  // "printing" is pending too.
  const std::string first = jobs().back()["id"];
  // No worker runs in this test, so the oldest job is moved on by hand.
  update_operator_job(context.state, first, kJobPrinting, kJobPrintingMessage, std::nullopt);
  EXPECT_EQ(enqueue(id).status, 429);
  // One failed job leaves 99 pending, so exactly one more fits and brings the count back to 100.
  // The failed job stays in the list, which is why it ends with 101 entries.
  update_operator_job(context.state, first, kJobFailed, kJobFailedMessage, std::nullopt);
  EXPECT_EQ(enqueue(id).status, 201);
  EXPECT_EQ(enqueue(id).status, 429);
  EXPECT_EQ(jobs().size(), 101u);
}

// The list is cut back to 200 entries with the new job included. In the first case 200 + 1 is one
// too many, so old-0 goes and old-1 is in front. In the second 1 + 199 + 1 is also 201, but the
// job in front is still printing. Pruning stops at it instead of reaching past it to old-0, so all
// 201 stay.
TEST_F(OperatorQueue, FinishedJobsArePrunedFromTheFrontUntilAPendingOne) {
  const std::string id = photo("a.jpg");
  const struct {
    const char* name;
    bool pending_front;
    std::size_t finished;
    std::size_t left;
    const char* front;
  } cases[] = {
      {"200 finished", false, 200, 200, "old-1"},
      {"a pending job first", true, 199, 201, "pending"},
  };
  for (const auto& c : cases) {
    {
      // The inner braces let go of the mutex before enqueue() is called, since the route changes
      // this same list.
      std::lock_guard lock(context.state.mutex);
      context.state.jobs.clear();
      if (c.pending_front) {
        OperatorJob pending = finished_job("pending");
        pending.state = kJobPrinting;
        context.state.jobs.push_back(pending);
      }
      for (std::size_t i = 0; i < c.finished; ++i) context.state.jobs.push_back(finished_job("old-" + std::to_string(i)));
    }
    ASSERT_EQ(enqueue(id).status, 201) << c.name;
    std::lock_guard lock(context.state.mutex);
    EXPECT_EQ(context.state.jobs.size(), c.left) << c.name;
    EXPECT_EQ(context.state.jobs.front().id, c.front) << c.name;
    // The made-up jobs have no photo id, so this shows that the new job went to the end and was
    // not pruned itself.
    EXPECT_EQ(context.state.jobs.back().photo_id, id) << c.name;
  }
}

// Case and trailing spaces count, and an empty name does not fall back to the default printer,
// although one is set.
TEST_F(OperatorQueue, ThePrinterMustBeInstalledUnderExactlyThatName) {
  const std::string id = photo("a.jpg");
  for (const char* name : {"booth printer", "BOOTH PRINTER", "Booth Printer ", ""}) {
    const OperatorResponse response = enqueue(id, name);
    EXPECT_EQ(response.status, 400) << name;
    EXPECT_EQ(response.body, "Select an installed printer") << name;
  }
  // When the printers cannot be listed, the name is neither right nor wrong, so the answer is 503
  // and not the 400 for an unknown printer.
  spooler->fail_list = printing::PrintError(printing::failure::kDiscoveryFailed);
  const OperatorResponse unlisted = enqueue(id);
  EXPECT_EQ(unlisted.status, 503);
  EXPECT_EQ(unlisted.body, "Printers unavailable");
  EXPECT_TRUE(jobs().empty());
}

TEST_F(OperatorQueue, APrinterNamedInAnotherEncodingIsListedBesideTheOthers) {
  support::FakeSpooler::Printer cafe;
  cafe.name = "Caf\xE9";
  spooler->add_printer(cafe);
  const OperatorResponse response = list_operator_printers(context, request());
  ASSERT_EQ(response.status, 200) << response.body;
  const json listed = json::parse(response.body);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["name"], kPrinter);
  // EF BF BD is U+FFFD, the replacement character, in UTF-8. It stands for the single byte E9, so
  // one odd name does not cost the operator the whole list.
  EXPECT_EQ(listed[1]["name"], "Caf\xEF\xBF\xBD");
}

TEST_F(OperatorQueue, TheActivePaperMustBeOfferedAndIsOnlyCheckedWhenThereIsOne) {
  const std::string id = photo("a.jpg");
  // The spooler's call log tells whether the paper check ran at all, which the status alone would
  // not show.
  const auto capability_reads = [this] { return std::ranges::count(spooler->calls(), "read_printer_capabilities"); };

  set_print_setup({{"orientation", "landscape"}});
  EXPECT_EQ(enqueue(id).status, 201);
  // A setup without a paper id must not touch the printer's details, so a job can be queued even
  // when they cannot be read.
  EXPECT_EQ(capability_reads(), 0);

  set_print_setup({{"paperSizeId", "driver:70"}});
  const OperatorResponse lacking = enqueue(id);
  EXPECT_EQ(lacking.status, 400);
  EXPECT_EQ(lacking.body, "Selected printer does not support the active paper size");
  // The printer's own papers only: a fallback id it does not list is refused too.
  set_print_setup({{"paperSizeId", "fallback:4x6"}});
  EXPECT_EQ(enqueue(id).status, 400);
  set_print_setup({{"paperSizeId", "driver:9"}});
  EXPECT_EQ(enqueue(id).status, 201);
  // One read for each of the three requests that had a paper id, whether it was refused or taken.
  EXPECT_EQ(capability_reads(), 3);

  // An exception from the printer layer must become an answer instead of leaving the route.
  spooler->on_call = [](std::string_view operation) {
    if (operation == "read_printer_capabilities") throw std::runtime_error("driver crashed");
  };
  const OperatorResponse unreadable = enqueue(id);
  EXPECT_EQ(unreadable.status, 503);
  EXPECT_EQ(unreadable.body, "Printer details unavailable");
  // Just the landscape request and the one for driver:9 were taken.
  EXPECT_EQ(jobs().size(), 2u);
}

TEST_F(OperatorQueue, OnlyUsablePhotosOfTheActiveEventAreQueued) {
  const std::string elsewhere = photo("b.jpg", "other");
  // The first photo is registered and on disk, but its event is not the active one. It gets the
  // same answer as an unknown or malformed id, so the caller cannot tell these cases apart.
  const struct {
    std::string photo_id;
    int status;
    const char* body;
  } cases[] = {
      {elsewhere, 404, "Photo unavailable"},
      {"00000000-0000-4000-8000-000000000000", 404, "Photo unavailable"},
      {"not-an-id", 404, "Photo unavailable"},
  };
  for (const auto& c : cases) {
    const OperatorResponse response = enqueue(c.photo_id);
    EXPECT_EQ(response.status, c.status) << c.photo_id;
    EXPECT_EQ(response.body, c.body) << c.photo_id;
  }
  const std::string id = photo("a.jpg");
  // The photo is made beforehand and is usable, so the sign-out is the only thing left to refuse.
  booth.sign_out();
  EXPECT_EQ(enqueue(id).body, "Pictova login required");
  EXPECT_TRUE(jobs().empty());
  // The photo is checked before the printers are listed.
  EXPECT_TRUE(spooler->calls().empty());
}

// A value of the wrong kind or an unknown text gives that field its default and never an error;
// texts are matched with their case, so "Landscape" reads as portrait. For rotation, autoRotate
// decides when it is a boolean, then autorotate when that is one, and otherwise it is on: 0 beside
// false gives false, true beside false gives true.
TEST_F(OperatorQueue, ThePrintSetupIsReadWithItsDefaults) {
  const struct {
    const char* name;
    json event;
    std::optional<std::string> paper;
    // Held as float because 101.6 has no exact binary form: the same number as a double would not
    // equal a float.
    std::optional<float> width;
    std::optional<float> height;
    Orientation orientation;
    FitMode fit;
    bool rotate;
  } cases[] = {
      {"no settings", json::object(), {}, {}, {}, Orientation::Portrait, FitMode::Contain, true},
      {"not an object", {{"settings", {{"printSetup", "A4"}}}}, {}, {}, {}, Orientation::Portrait, FitMode::Contain, true},
      {"all set",
       {{"settings",
         {{"printSetup",
           {{"paperSizeId", "driver:9"},
            {"paperWidthMm", 101.6},
            {"paperHeightMm", 152},
            {"orientation", "landscape"},
            {"fitMode", "cover"},
            {"autoRotate", false}}}}}},
       "driver:9", 101.6f, 152.0f, Orientation::Landscape, FitMode::Cover, false},
      {"other kinds and texts",
       {{"settings",
         {{"printSetup",
           {{"paperSizeId", 9},
            {"paperWidthMm", "100"},
            {"paperHeightMm", nullptr},
            {"orientation", "Landscape"},
            {"fitMode", "fill"},
            {"autoRotate", "no"}}}}}},
       {}, {}, {}, Orientation::Portrait, FitMode::Contain, true},
      {"stretch", {{"settings", {{"printSetup", {{"fitMode", "stretch"}}}}}}, {}, {}, {}, Orientation::Portrait,
       FitMode::Stretch, true},
      {"lower-case key alone", {{"settings", {{"printSetup", {{"autorotate", false}}}}}}, {}, {}, {},
       Orientation::Portrait, FitMode::Contain, false},
      {"lower-case key behind a non-boolean", {{"settings", {{"printSetup", {{"autoRotate", 0}, {"autorotate", false}}}}}},
       {}, {}, {}, Orientation::Portrait, FitMode::Contain, false},
      {"camel case wins", {{"settings", {{"printSetup", {{"autoRotate", true}, {"autorotate", false}}}}}}, {}, {}, {},
       Orientation::Portrait, FitMode::Contain, true},
  };
  for (const auto& c : cases) {
    // The event is handed over directly, so these cases need neither the settings file nor a photo
    // on disk.
    const printing::PrintPhotoRequest setup = read_print_setup(c.event, "P", "/photos/a.jpg", 4);
    EXPECT_EQ(setup.printer_name, "P") << c.name;
    EXPECT_EQ(setup.image_path, "/photos/a.jpg") << c.name;
    EXPECT_EQ(setup.copies, 4u) << c.name;
    EXPECT_EQ(setup.paper_size_id, c.paper) << c.name;
    EXPECT_EQ(setup.paper_width_mm, c.width) << c.name;
    EXPECT_EQ(setup.paper_height_mm, c.height) << c.name;
    EXPECT_EQ(setup.orientation, c.orientation) << c.name;
    EXPECT_EQ(setup.fit_mode, c.fit) << c.name;
    EXPECT_EQ(setup.auto_rotate, c.rotate) << c.name;
  }
}

TEST_F(OperatorQueue, JobsPrintInQueueOrderAndListNewestFirst) {
  const std::string first = photo("first.jpg");
  const std::string second = photo("second.jpg");
  ASSERT_EQ(enqueue(first, kPrinter, 2).status, 201);
  ASSERT_EQ(enqueue(second, kPrinter, 5).status, 201);
  // Both jobs are in place before the worker starts, so the queue alone decides the order, not
  // timing. Wake-ups sent while nobody waits collapse into one, so the worker has to go on until
  // no job is queued instead of taking one job per wake-up.
  start_worker();
  const json listed = finished_jobs();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["filename"], "second.jpg");
  EXPECT_EQ(listed[1]["filename"], "first.jpg");
  for (const json& job : listed) {
    EXPECT_EQ(job["state"], "submitted") << job;
    EXPECT_EQ(job["message"], "Submitted to Windows spooler") << job;
  }
  const auto submitted = spooler->submissions();
  ASSERT_EQ(submitted.size(), 2u);
  // The different numbers of copies, 2 and 5, show which job each submission came from.
  EXPECT_EQ(submitted[0].copies, 2u);
  EXPECT_EQ(submitted[1].copies, 5u);
  EXPECT_EQ(submitted[0].title, "Pictova Photo");
  // The list runs newest first and the submissions oldest first, so the indexes cross.
  EXPECT_EQ(listed[1]["spoolerJobId"], submitted[0].job_id);
  EXPECT_EQ(listed[0]["spoolerJobId"], submitted[1].job_id);
}

TEST_F(OperatorQueue, TheWorkerTakesThePrintSetupAsItIsWhenThePrintStarts) {
  const std::string id = photo("a.jpg");
  ASSERT_EQ(enqueue(id).status, 201);
  // Written after the job was accepted with no paper set, so the A4 page in the submission can
  // only come from settings read at print time.
  set_print_setup({{"paperSizeId", "driver:9"}});
  start_worker();
  ASSERT_EQ(finished_jobs()[0]["state"], "submitted");
  ASSERT_EQ(spooler->submissions().size(), 1u);
  EXPECT_EQ(spooler->submissions()[0].page.media_name, "iso_a4_210x297mm");
}

// What changes between queueing a job and printing it.
struct ChangeAfterQueueing {
  const char* name;
  // A plain function pointer is enough because the lambdas below capture nothing; they reach the
  // fixture's objects through the parameters alone.
  void (*change)(OperatorBooth& booth, support::FakeSpooler& spooler);
};

// gtest finds this by argument-dependent lookup and uses it to show the parameter; without it a
// failure would print the raw bytes of the struct.
void PrintTo(const ChangeAfterQueueing& change, std::ostream* out) { *out << change.name; }

// The second base supplies GetParam() while the helpers of OperatorQueue stay available.
class OperatorQueueFailure : public OperatorQueue, public ::testing::WithParamInterface<ChangeAfterQueueing> {};

TEST_P(OperatorQueueFailure, TheJobEndsFailedWithoutASpoolerJob) {
  const std::string id = photo("a.jpg");
  ASSERT_EQ(enqueue(id).status, 201);
  // Made before the worker starts, so the change is certain to fall between queueing and printing.
  GetParam().change(booth, *spooler);
  start_worker();
  const json listed = finished_jobs();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["state"], "failed");
  EXPECT_EQ(listed[0]["message"], "Print failed; check the printer and photo");
  EXPECT_EQ(listed[0]["spoolerJobId"], nullptr);
  EXPECT_TRUE(spooler->submissions().empty());

  // The worker goes on with the next job.
  booth.write_settings("party");
  // These resets all run, whichever change was made, and do no harm where there is nothing to
  // undo. The deleted a.jpg is not restored, which is why the next job uses a new photo.
  support::sign_in_test_user(*booth.security, kOwner);
  spooler->fail_submit.reset();
  spooler->on_call = nullptr;
  ASSERT_EQ(enqueue(photo("b.jpg")).status, 201);
  // Index 0 is the job for b.jpg; the failed one is still listed behind it.
  EXPECT_EQ(finished_jobs()[0]["state"], "submitted");
}

// The names become part of the test names, so they must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(
    Changes, OperatorQueueFailure,
    ::testing::Values(
        ChangeAfterQueueing{"PhotoDeleted",
                            [](OperatorBooth& booth, support::FakeSpooler&) {
                              std::filesystem::remove(booth.party_folder() / "a.jpg");
                            }},
        ChangeAfterQueueing{"KioskSignedOut", [](OperatorBooth& booth, support::FakeSpooler&) { booth.sign_out(); }},
        ChangeAfterQueueing{"AnotherEventActive",
                            [](OperatorBooth& booth, support::FakeSpooler&) { booth.write_settings("other"); }},
        ChangeAfterQueueing{"SpoolerRefuses",
                            [](OperatorBooth&, support::FakeSpooler& spooler) {
                              spooler.fail_submit = printing::PrintError(printing::failure::kEndJobFailed);
                            }},
        ChangeAfterQueueing{"PrintingThrows",
                            [](OperatorBooth&, support::FakeSpooler& spooler) {
                              spooler.on_call = [](std::string_view operation) {
                                // This is thrown on the worker's thread, where an exception that
                                // left the thread function would end the process. The worker has
                                // to catch it and mark the job as failed.
                                if (operation == "submit_page") throw std::runtime_error("driver crashed");
                              };
                            }}),
    [](const ::testing::TestParamInfo<ChangeAfterQueueing>& info) { return std::string(info.param.name); });

TEST_F(OperatorQueue, AWakeUpSentWhileTheWorkerPrintsIsNotLost) {
  // The first print holds the spooler until the second job has been queued.
  std::mutex mutex;
  std::condition_variable changed;
  bool printing_first = false;
  bool release = false;
  spooler->on_call = [&](std::string_view operation) {
    if (operation != "submit_page") return;
    std::unique_lock lock(mutex);
    // printing_first stays true, so only the first submission is held and the second goes straight
    // through.
    if (printing_first) return;
    printing_first = true;
    changed.notify_all();
    // The wait gives up the mutex while it lasts, so the test can take it to read printing_first
    // and to set release.
    changed.wait_for(lock, std::chrono::seconds(5), [&] { return release; });
  };
  start_worker();
  ASSERT_EQ(enqueue(photo("first.jpg")).status, 201);
  {
    std::unique_lock lock(mutex);
    // The predicate is tested before any waiting, so a notification that came earlier is not
    // missed.
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(5), [&] { return printing_first; }));
  }
  // The list answers while the spooler is held, so the worker must not keep the job list locked
  // during a print.
  EXPECT_EQ(jobs()[0]["state"], "printing");
  // This wakes a worker that is busy, not waiting. If the signal were dropped, the worker could go
  // to sleep with this job still queued, and finished_jobs() would run out of time.
  ASSERT_EQ(enqueue(photo("second.jpg")).status, 201);
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  changed.notify_all();
  const json listed = finished_jobs();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["state"], "submitted");
  EXPECT_EQ(listed[1]["state"], "submitted");
}

TEST(OperatorWakeSignal, AWakeUpWithNobodyWaitingIsKeptForTheNextWait) {
  WakeSignal wake;
  wake.notify();
  wake.notify();  // collapses into the first
  std::atomic<int> woken = 0;
  // Counts one for each wait that returns true and ends at the first false, which only stop()
  // brings about.
  std::thread waiter([&] {
    while (wake.wait()) ++woken;
  });
  EXPECT_TRUE(support::eventually([&] { return woken == 1; }));
  wake.notify();
  EXPECT_TRUE(support::eventually([&] { return woken == 2; }));
  wake.stop();
  waiter.join();
  // Three notifications gave two wake-ups, and stop() did not add one.
  EXPECT_EQ(woken, 2);
  // The stop is lasting: a wait that begins after it returns false as well, so a worker cannot
  // miss it by being busy.
  EXPECT_FALSE(wake.wait());
}

}  // namespace
}  // namespace pictova::remote_operator::test
