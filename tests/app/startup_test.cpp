// Start-up failures, checked on the real program.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/leak_check.hpp"
#include "support/temp_data_dir.hpp"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace {

// The status stays -1 when the program could not be started or was ended by a signal, so it can't
// be mistaken for an exit code.
struct Exit {
  int status = -1;
  std::string err;
  std::string out;
};

// A file that cannot be opened reads as an empty string.
std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs the real program with the given NAME=value entries laid over the test's own environment.
// Standard output goes next to err_file with the extension changed, so stderr.txt is paired with
// stderr.out. Both files are truncated on each run, which lets a test use one path for several
// runs.
Exit run_program(std::vector<std::string> env_overrides, const std::filesystem::path& err_file) {
  env_overrides.push_back("LSAN_OPTIONS=" + pictova::support::leak_check_options());
  std::vector<std::string> env_storage;
  // Compares only the part before the equals sign. An inherited entry with an overridden name is
  // dropped, since a list with the same name twice leaves open which value the program sees.
  auto overridden = [&](std::string_view entry) {
    for (const auto& o : env_overrides)
      if (entry.substr(0, entry.find('=')) == std::string_view(o).substr(0, o.find('='))) return true;
    return false;
  };
  for (char** e = environ; *e != nullptr; ++e)
    if (!overridden(*e)) env_storage.emplace_back(*e);
  for (const auto& o : env_overrides) env_storage.push_back(o);
  // The pointers are taken only once env_storage is complete, because a later push_back could move
  // the strings. The list has to end with a null pointer.
  std::vector<char*> envp;
  for (auto& s : env_storage) envp.push_back(s.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const auto out_file = std::filesystem::path(err_file).replace_extension(".out");
  posix_spawn_file_actions_addopen(&actions, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::string program = PICTOVA_PROGRAM;
  char* argv[] = {program.data(), nullptr};
  pid_t pid = 0;
  Exit result;
  // posix_spawn returns the error number itself instead of setting errno, so zero is the only
  // success.
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return result;
  // A program that hangs is a failure of the test, not a test that never ends.
  int wstatus = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // With WNOHANG, waitpid returns 0 as long as the program is still running.
  while (waitpid(pid, &wstatus, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      // The killed program still has to be collected. Its status then says it was ended by a
      // signal, which becomes -1 below.
      waitpid(pid, &wstatus, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  result.err = read_all(err_file);
  result.out = read_all(out_file);
  return result;
}

TEST(Startup, StopsWithStatus101WhenTheDataDirectoryCannotBeCreated) {
  pictova::support::TempDataDir temp;
  // A plain file where the data folder's parent should be.
  auto blocker = temp.root() / "not-a-folder";
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // program starts.
  std::ofstream(blocker) << "x";
  auto result = run_program({"LOCALAPPDATA=" + blocker.string()}, temp.root() / "stderr.txt");
  EXPECT_EQ(result.status, 101);
  // The whole of standard error is compared, so an extra line would fail the test too.
  EXPECT_EQ(result.err, "Failed to determine data directory: Failed to create Pictova data directory: Not a directory\n");
}

TEST(SecurityStartup, AFailedNativeMigrationStopsWithStatus101) {
  pictova::support::TempDataDir temp;
  std::ofstream(temp.data_dir() / "booth_settings.json") << "{ not json";
  auto result = run_program({"LOCALAPPDATA=" + temp.local_app_data().string()}, temp.root() / "stderr.txt");
  EXPECT_EQ(result.status, 101);
  // Other lines may come first, but the message must be a whole line and the last one. The second
  // half covers the case where it is the only output.
  EXPECT_TRUE(result.err.ends_with("\nFailed to run the P0 native security migration: legacy_settings_invalid\n") ||
              result.err == "Failed to run the P0 native security migration: legacy_settings_invalid\n")
      << result.err;
  // Nothing was recorded: the next start tries again.
  EXPECT_FALSE(std::filesystem::exists(temp.data_dir() / "security-state.json"));
}

// Without a display the window cannot open, which stops start-up after the AI orchestrator
// was built: its lines are all there.
TEST(AiStartup, TheOrchestratorIsBuiltAfterTheMigrationWithItsLines) {
  // Three runs share this folder: without a config file, with one that holds keys, and with a FIFO
  // in its place. Each ends with 101 because of the missing display, so the output has to tell
  // them apart.
  pictova::support::TempDataDir temp;
  // The empty values replace any display the test itself was started with.
  const std::vector<std::string> no_display = {"LOCALAPPDATA=" + temp.local_app_data().string(), "DISPLAY=",
                                               "WAYLAND_DISPLAY="};
  auto without = run_program(no_display, temp.root() / "stderr.txt");
  EXPECT_EQ(without.status, 101);
  EXPECT_NE(without.err.find("[Boot] WARNING: AI Orchestrator failed to initialize: Provider not configured: OpenAI "
                             "API key is empty\n[Boot] AI features will bypass gracefully.\n"),
            std::string::npos)
      << without.err;
  EXPECT_NE(without.out.find("[AI Config] No ai_config.toml found at " + (temp.data_dir() / "ai_config.toml").string() +
                             ", using defaults\n"),
            std::string::npos)
      << without.out;

  const auto config = temp.data_dir() / "ai_config.toml";
  std::ofstream(config) << "[ai]\n[openai]\napi_key = \"SECRETKEY123\"\n[anthropic]\napi_key = \"SECRETKEY123\"\n"
                           "[gemini]\napi_key = \"SECRETKEY123\"\n";
  // The mode is set explicitly so that the warning about a file with API keys doesn't depend on
  // the umask.
  std::filesystem::permissions(config, std::filesystem::perms(0644));
  auto with = run_program(no_display, temp.root() / "stderr.txt");
  EXPECT_EQ(with.status, 101);
  EXPECT_NE(with.out.find("[AI Config] Vision: openai, Brain: claude, Image: gemini\n[Orchestrator] Initialized "
                          "\xE2\x80\x94 Vision: openai-vision, Brain: claude (fallback: gpt-brain), ImageGen: "
                          "gemini\n[Boot] AI Orchestrator initialized successfully\n"),
            std::string::npos)
      << with.out;
  EXPECT_NE(with.err.find("[Boot] WARNING: " + config.string() + " holds API keys"), std::string::npos) << with.err;
  EXPECT_EQ(with.err.find("AI Orchestrator failed"), std::string::npos) << with.err;
  // The warning may name the file, but no key may appear in either stream.
  EXPECT_EQ((with.out + with.err).find("SECRETKEY123"), std::string::npos);

  // A FIFO in the file's place is refused at once: start-up goes on without the AI.
  std::filesystem::remove(config);
  // Opening a FIFO for reading normally blocks until a writer appears, and none does here.
  ASSERT_EQ(::mkfifo(config.c_str(), 0600), 0);
  const auto started = std::chrono::steady_clock::now();
  auto fifo = run_program(no_display, temp.root() / "stderr.txt");
  EXPECT_EQ(fifo.status, 101);
  // Half of the 60 seconds after which run_program kills the program, so a start that hangs on the
  // FIFO can't pass.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  EXPECT_NE(fifo.err.find("[Boot] WARNING: AI Orchestrator failed to initialize: Config error: Failed to read " +
                          config.string() + ": it is not a regular file\n"),
            std::string::npos)
      << fifo.err;
}

}  // namespace
