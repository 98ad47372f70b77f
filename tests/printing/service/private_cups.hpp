// A private CUPS scheduler for one test binary: its own configuration, spool and socket
// in a temp folder, a fake backend that keeps each job's raster, and queues made with
// lpadmin. Nothing here uses or changes the machine's own CUPS.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace pictova::printing::test {

class PrivateCups {
 public:
  // Starts cupsd; `ok()` tells whether it answers, `problem()` why not.
  PrivateCups();
  ~PrivateCups();
  PrivateCups(const PrivateCups&) = delete;
  PrivateCups& operator=(const PrivateCups&) = delete;

  bool ok() const { return problem_.empty(); }
  const std::string& problem() const { return problem_; }
  std::string socket_path() const { return (root_ / "run" / "cups.sock").string(); }

  // A queue on the fake backend: with the test PPD (a photo printer, rasters at `dpi`, custom
  // sizes when asked), or raw.
  bool add_photo_queue(const std::string& name, int dpi = 100, bool custom_sizes = false);
  bool add_raw_queue(const std::string& name);
  // Runs a CUPS command-line tool against this scheduler; its standard output, or none
  // when it failed.
  std::optional<std::string> run_tool(const std::vector<std::string>& argv);

  // Where the backend writes job `job_id` of `queue`, and the file whose content it
  // echoes to the scheduler as status lines ("STATE: +media-empty-error").
  std::filesystem::path job_output(const std::string& queue, std::uint32_t job_id) const;
  void set_backend_status(const std::string& queue, const std::string& lines);
  // Waits (at most `limit`) until the backend has written the job.
  bool wait_for_job_output(const std::string& queue, std::uint32_t job_id,
                           std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  // Submits a small raw job with lp and waits for the backend: the way to make the
  // backend report a status.
  bool run_raw_job(const std::string& queue);
  // Submits a file with lp, extra options as given; the job id.
  std::optional<std::uint32_t> submit_with_lp(const std::string& queue, const std::vector<std::string>& options,
                                               const std::filesystem::path& file);

  // Has the scheduler restart itself (SIGHUP: every client connection is closed) and waits
  // until it answers again.
  bool restart();

  const std::filesystem::path& root() const { return root_; }

 private:
  bool write_files();
  bool wait_until_ready();

  std::filesystem::path root_;
  pid_t pid_ = -1;
  std::string problem_;
};

}  // namespace pictova::printing::test
