// Start-up failures, checked on the real program.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "support/temp_data_dir.hpp"

extern char** environ;

namespace {

struct Exit {
  int status = -1;
  std::string err;
};

Exit run_program(const std::vector<std::string>& env_overrides, const std::filesystem::path& err_file) {
  std::vector<std::string> env_storage;
  auto overridden = [&](std::string_view entry) {
    for (const auto& o : env_overrides)
      if (entry.substr(0, entry.find('=')) == std::string_view(o).substr(0, o.find('='))) return true;
    return false;
  };
  for (char** e = environ; *e != nullptr; ++e)
    if (!overridden(*e)) env_storage.emplace_back(*e);
  for (const auto& o : env_overrides) env_storage.push_back(o);
  env_storage.push_back("ASAN_OPTIONS=detect_leaks=0");
  std::vector<char*> envp;
  for (auto& s : env_storage) envp.push_back(s.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::string program = PICTOVA_PROGRAM;
  char* argv[] = {program.data(), nullptr};
  pid_t pid = 0;
  Exit result;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return result;
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  std::ifstream in(err_file);
  std::stringstream ss;
  ss << in.rdbuf();
  result.err = ss.str();
  return result;
}

TEST(Startup, StopsWithStatus101WhenTheDataDirectoryCannotBeCreated) {
  pictova::support::TempDataDir temp;
  // A plain file where the data folder's parent should be.
  auto blocker = temp.root() / "not-a-folder";
  std::ofstream(blocker) << "x";
  auto result = run_program({"LOCALAPPDATA=" + blocker.string()}, temp.root() / "stderr.txt");
  EXPECT_EQ(result.status, 101);
  EXPECT_EQ(result.err, "Failed to determine data directory: Failed to create Pictova data directory: Not a directory\n");
}

TEST(SecurityStartup, AFailedNativeMigrationStopsWithStatus101) {
  pictova::support::TempDataDir temp;
  std::ofstream(temp.data_dir() / "booth_settings.json") << "{ not json";
  auto result = run_program({"LOCALAPPDATA=" + temp.local_app_data().string()}, temp.root() / "stderr.txt");
  EXPECT_EQ(result.status, 101);
  EXPECT_TRUE(result.err.ends_with("\nFailed to run the P0 native security migration: legacy_settings_invalid\n") ||
              result.err == "Failed to run the P0 native security migration: legacy_settings_invalid\n")
      << result.err;
  // Nothing was recorded: the next start tries again.
  EXPECT_FALSE(std::filesystem::exists(temp.data_dir() / "security-state.json"));
}

}  // namespace
