// Side-by-side timings of save_gif and save_photo against the command-line tools that do
// the same job. Not a test: run it through scripts/bench-media on a Release build.
//
//   pictova_media_bench <fixtures folder> [runs]
//
// The fixtures folder holds frame_00.jpg .. frame_11.jpg (1280 × 720) and photo.jpg
// (4000 × 3000); scripts/bench-media makes them.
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
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/base64.hpp"
#include "core/clock.hpp"
#include "core/console.hpp"
#include "media/registry.hpp"
#include "media/save_commands.hpp"
#include "platform/data_protection.hpp"
#include "security/auth_test_support.hpp"
#include "security/credential_vault.hpp"
#include "security/security_state.hpp"
#include "support/temp_data_dir.hpp"
#include "support/bench.hpp"

namespace fs = std::filesystem;
using namespace pictova;
using Clock = std::chrono::steady_clock;

namespace {

// Milliseconds each GIF frame is shown. save_gif gets the value as it stands, while convert's
// -delay counts hundredths of a second and gets it divided by 10 (200 gives 20), so keep it a
// multiple of 10 or the two GIFs will differ in timing.
constexpr std::uint32_t kFrameDurationMs = 200;

// Drops ordinary output so that it cannot mix with the figures on stdout; error lines still reach
// stderr.
class QuietConsole final : public core::Console {
 public:
  void out_line(std::string_view) override {}
  void err_line(std::string_view line) override { std::cerr << line << "\n"; }
};

// Reads in binary mode, so the bytes that get encoded are exactly those of the fixture. A file
// that cannot be opened throws, which ends the whole benchmark in main's handler.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs the command through /bin/sh and waits; the wall time in milliseconds.
double run_shell(const std::string& command) {
  // The clock starts before the spawn, so the reference time includes starting the shell and the
  // tools it runs.
  const auto start = Clock::now();
  pid_t pid = 0;
  const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
  // posix_spawn returns the error number itself, so anything but 0 means that no child was started
  // and there is nothing to wait for.
  if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0)
    throw std::runtime_error("cannot start /bin/sh");
  int status = 0;
  waitpid(pid, &status, 0);
  // A command that was killed by a signal or gave a non-zero status throws, so its time never
  // enters a median.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("failed: " + command);
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// An exception thrown by f passes straight through and yields no time. A failure that f only
// stores, as the save calls below do, must be checked by the caller.
template <class F>
double time_ms(F&& f) {
  const auto start = Clock::now();
  f();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Keeps spaces and shell characters in a path literal when run_shell hands the command to /bin/sh.
// The path must not contain a single quote itself.
std::string quote(const fs::path& p) { return "'" + p.string() + "'"; }

// Prints one line of the result. The ratio is our time over the reference time, so lower is
// better: 50 ms against 100 ms gives 0.50, which just meets a limit of 0.5. A miss is only printed
// and does not change the exit status.
void report(const std::string& what, double ours, double theirs, double limit) {
  const double ratio = ours / theirs;
  std::printf("  %-10s ours %8.1f ms   reference %8.1f ms   ratio %.2f (target <= %.2f)  %s\n", what.c_str(), ours,
              theirs, ratio, limit, ratio <= limit ? "met" : "MISSED");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: pictova_media_bench <fixtures folder> [runs]\n";
    return 2;
  }
  const fs::path fixtures = argv[1];
  // atoi gives 0 for text that is no number, and max lifts that to 1. At least one counted run is
  // needed, both for the medians and for the reference_1 files read after the loops.
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  const char* convert_env = std::getenv("CONVERT");
  const std::string convert = convert_env ? convert_env : "convert";

  try {
    support::TempDataDir temp;
    QuietConsole console;
    security::SecurityStateOptions options;
    options.console = &console;
    // Keeps the keys under the temporary folder. The lambda holds a reference to temp, which is
    // declared before the state and so outlives it.
    options.open_credential_store = [&](const fs::path& dir) -> std::shared_ptr<security::CredentialStore> {
      return std::make_shared<security::CredentialVault>(
          dir / security::kCredentialVaultFolderName, std::make_shared<platform::DataProtection>(temp.root() / "keys"),
          std::make_shared<security::test::MemoryMirror>());
    };
    auto built = security::new_security_state(temp.data_dir(), "https://auth.invalid", "pk-bench", options);
    if (!built) throw std::runtime_error(built.error());
    auto& state = **built;
    // Sets the session directly instead of signing in. The user id is the same one that the
    // settings below name as the owner of the events.
    state.auth->set_session({"access", {"bench-user", std::nullopt}, 4'000'000'000});
    const fs::path media = temp.root() / "media";
    const fs::path out = temp.root() / "reference";
    fs::create_directories(out);
    // One event, "bench", whose folder root lies in the temporary folder; both save calls name it
    // by this id.
    nlohmann::json settings = {
        {"_cloudOwnerUserId", "bench-user"},
        {"events",
         {{"bench", {{"name", "Bench"}, {"settings", {{"eventFolderSettings", {{"folderPath", media.string()}}}}}}}}}};
    // The unnamed stream is closed at the end of this statement, so the settings are completely
    // written before the first save.
    std::ofstream(temp.data_dir() / "booth_settings.json") << settings.dump();
    media::PrintPathRegistry registry;
    const core::Clock& clock = core::system_clock();

    // ---- GIF ----
    std::vector<std::string> frames;
    // The frames are read and base64-encoded before any timing. convert gets the same files in the
    // same order as paths, so its time includes reading them.
    std::string frame_args;
    for (int i = 0; i < 12; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "frame_%02d.jpg", i);
      frames.push_back("data:image/jpeg;base64," + core::base64_encode(read_all(fixtures / name)));
      frame_args += " " + quote(fixtures / name);
    }
    std::vector<double> ours_gif, theirs_gif;
    std::uintmax_t our_gif_bytes = 0;
    for (int r = 0; r <= runs; ++r) {  // run 0 warms the caches and is not counted
      // Starts as an error only because the variable must exist before the timed lambda assigns
      // the real result to it.
      std::expected<media::SavedMedia, std::string> saved = std::unexpected(std::string());
      const double t =
          time_ms([&] { saved = media::save_gif(state, registry, frames, kFrameDurationMs, "bench", clock, console); });
      if (!saved) throw std::runtime_error("save_gif: " + saved.error());
      our_gif_bytes = fs::file_size(saved->path);
      const fs::path reference = out / ("reference_" + std::to_string(r) + ".gif");
      // The GIF loops forever (-loop 0). Each run writes a reference file of its own, so no run
      // overwrites an earlier one.
      const double u = run_shell(convert + " -delay " + std::to_string(kFrameDurationMs / 10) + " -loop 0" +
                                 frame_args + " " + quote(reference));
      if (r > 0) {
        ours_gif.push_back(t);
        theirs_gif.push_back(u);
      }
    }
    // Run 1 always exists because runs is at least 1.
    const std::uintmax_t their_gif_bytes = fs::file_size(out / "reference_1.gif");

    // ---- photo ----
    const fs::path photo = fixtures / "photo.jpg";
    const std::string photo_url = "data:image/jpeg;base64," + core::base64_encode(read_all(photo));
    std::vector<double> ours_photo, theirs_photo;
    std::uintmax_t our_photo_bytes = 0;
    // Run 0 is left out here too: with 5 runs the loop goes round six times and five times are
    // kept. Ours and the reference take turns, so a slow spell of the machine tends to touch both.
    for (int r = 0; r <= runs; ++r) {
      std::expected<media::SavedMedia, std::string> saved = std::unexpected(std::string());
      const double t =
          time_ms([&] { saved = media::save_photo(state, registry, photo_url, "bench", std::nullopt, clock); });
      if (!saved) throw std::runtime_error("save_photo: " + saved.error());
      our_photo_bytes = fs::file_size(saved->path);
      const fs::path reference = out / ("reference_" + std::to_string(r) + ".jpg");
      // The sync is part of the timed command, so the reference time includes flushing the JPEG to
      // disk. It runs only if cjpeg succeeded.
      const double u = run_shell("djpeg " + quote(photo) + " | cjpeg -quality 95 > " + quote(reference) + " && sync " +
                                 quote(reference));
      if (r > 0) {
        ours_photo.push_back(t);
        theirs_photo.push_back(u);
      }
    }
    const std::uintmax_t their_photo_bytes = fs::file_size(out / "reference_1.jpg");

    std::printf("media benchmarks: median of %d runs each, interleaved\n", runs);
    report("save_gif", pictova::support::median(ours_gif), pictova::support::median(theirs_gif), 0.5);
    // Size has a target as well as speed: against a reference of 1,000,000 bytes, ours may take up
    // to 1,200,000.
    std::printf("  %-10s ours %8ju B    reference %8ju B    ratio %.2f (target <= 1.20)  %s\n", "gif size",
                our_gif_bytes, their_gif_bytes, double(our_gif_bytes) / double(their_gif_bytes),
                double(our_gif_bytes) <= 1.2 * double(their_gif_bytes) ? "met" : "MISSED");
    report("save_photo", pictova::support::median(ours_photo), pictova::support::median(theirs_photo), 1.25);
    // The JPEG sizes are printed for comparison only; no target is applied to them.
    std::printf("  %-10s ours %8ju B    reference %8ju B\n", "jpeg size", our_photo_bytes, their_photo_bytes);
  } catch (const std::exception& e) {
    // Any failed fixture read, save or reference command ends up here with status 1, while a
    // missed target still returns 0.
    std::cerr << "benchmark failed: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
