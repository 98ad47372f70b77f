// Side-by-side timings of print_photo against `lp -o fit-to-page` of the same 4000 × 3000
// JPEG, on one 300-dpi 4 × 6 in queue of a private cupsd. Not a test: run it through
// scripts/bench-print on a Release build (it needs root, as the private cupsd does).
//
//   pictova_print_bench <photo.jpg> [runs]
//
// The two sides do different work before the job is accepted: print_photo decodes the
// photo, composes the page and writes a PDF; lp only uploads the file, and the scheduler's
// filters compose its page afterwards. So two figures each: from the call until the job
// is accepted (print_photo's reply; lp's request id), and until the backend has the job
// (the backend has written all of it), which counts the same work on both sides.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/console.hpp"
#include "media/registry.hpp"
#include "printing/print_commands.hpp"
#include "printing/service/private_cups.hpp"
#include "support/signed_in_state.hpp"
#include "support/temp_data_dir.hpp"
#include "support/bench.hpp"

namespace fs = std::filesystem;
using namespace pictova;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kQueue = "Photo300";

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void report(const char* what, double ours, double theirs, double limit) {
  const double ratio = ours / theirs;
  std::printf("  %-31s print_photo %8.1f ms   lp %8.1f ms   ratio %.2f", what, ours, theirs, ratio);
  if (limit > 0) std::printf(" (target <= %.2f)  %s", limit, ratio <= limit ? "met" : "MISSED");
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: pictova_print_bench <photo.jpg> [runs]\n";
    return 2;
  }
  const fs::path photo = fs::absolute(argv[1]);
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;

  ::unsetenv("LPDEST");
  ::unsetenv("PRINTER");
  printing::test::PrivateCups cups;
  if (!cups.ok()) {
    std::cerr << "private cupsd unavailable: " << cups.problem() << "\n";
    return 1;
  }
  ::setenv("CUPS_SERVER", cups.socket_path().c_str(), 1);
  if (!cups.add_photo_queue(kQueue, 300)) {
    std::cerr << "cannot add the queue\n";
    return 1;
  }

  try {
    // A signed-in booth with one event whose folder holds the photo, as the kiosk has it.
    support::TempDataDir temp;
    auto security = support::signed_in_security_state(temp.data_dir(), "bench-user");
    const fs::path folder = temp.root() / "media";
    fs::create_directories(folder);
    nlohmann::json settings = {
        {"_cloudOwnerUserId", "bench-user"},
        {"events", {{"bench", {{"name", "Bench"}, {"settings", {{"eventFolderSettings", {{"folderPath", folder.string()}}}}}}}}}};
    std::ofstream(temp.data_dir() / "booth_settings.json") << settings.dump();
    const fs::path copy = folder / "pictova_1.jpg";
    fs::copy_file(photo, copy, fs::copy_options::overwrite_existing);
    media::PrintPathRegistry registry;
    auto media_id = media::register_media(registry, fs::canonical(copy), "bench-user", "bench");
    if (!media_id) throw std::runtime_error(media_id.error());

    auto spooler = printing::new_cups_spooler(core::process_console());
    printing::PrintPhotoRequest request;
    request.printer_name = kQueue;
    request.image_path = *media_id;
    request.fit_mode = printing::FitMode::Contain;

    std::vector<double> ours_accept, ours_written, lp_accept, lp_written;
    double first_ours = 0, first_lp = 0;
    for (int run = 0; run <= runs; ++run) {  // run 0 warms the caches and is not counted
      auto start = Clock::now();
      auto result = printing::print_photo(*spooler, *security, registry, request);
      const double accept = ms_since(start);
      if (!result) throw std::runtime_error("print_photo: " + result.error().message);
      if (!cups.wait_for_job_output(kQueue, *result->job_id, std::chrono::minutes(2)))
        throw std::runtime_error("print_photo's job was not written");
      const double written = ms_since(start);
      if (run > 0) ours_accept.push_back(accept), ours_written.push_back(written);
      if (run == 0) first_ours = accept;

      start = Clock::now();
      auto job = cups.submit_with_lp(kQueue, {"-o", "fit-to-page"}, photo);
      const double lp_accepted = ms_since(start);
      if (!job) throw std::runtime_error("lp failed");
      if (!cups.wait_for_job_output(kQueue, *job, std::chrono::minutes(2)))
        throw std::runtime_error("lp's job was not written");
      const double lp_done = ms_since(start);
      if (run > 0) lp_accept.push_back(lp_accepted), lp_written.push_back(lp_done);
      if (run == 0) first_lp = lp_accepted;
    }
    std::printf("4000 x 3000 JPEG on a 300-dpi 4 x 6 in queue, median of %d runs\n", runs);
    std::printf("  to job accepted, print_photo decodes the photo, composes the page and writes a PDF;\n"
                "  lp only uploads the file (the scheduler composes its page after accepting it)\n");
    report("until the job is accepted", pictova::support::median(ours_accept), pictova::support::median(lp_accept), 2.0);
    report("until the backend has the job", pictova::support::median(ours_written), pictova::support::median(lp_written),
           0);
    // From the second print of a printer and paper on, the photo decodes while the printer is
    // asked for its page; the first print of the run (uncounted above) asks first.
    report("first print, job accepted (once)", first_ours, first_lp, 0);
  } catch (const std::exception& e) {
    std::cerr << "benchmark failed: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
