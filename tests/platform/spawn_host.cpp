// Starts one child that must end with this program, from a thread that ends at once,
// writes the child's pid to the file named first, and waits to be killed.
// Usage: pictova_spawn_host [--keeper <keeper> <other>] <pid file> <program> [args...]
// With a keeper the child is the keeper running the program, and a second child, started
// the way other libraries start theirs (fork and exec, every inheritable descriptor kept),
// runs "<other> --port 0 --token t"; its pid is the file's second line.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/process.hpp"

int main(int argc, char** argv) {
  int next = 1;
  pictova::platform::SpawnOptions options;
  const char* other_program = nullptr;
  if (argc > 3 && std::strcmp(argv[1], "--keeper") == 0) {
    options.keeper = argv[2];
    other_program = argv[3];
    next = 4;
  }
  if (argc < next + 2) return 2;
  const std::filesystem::path pid_file = argv[next];
  options.program = argv[next + 1];
  for (int i = next + 2; i < argc; ++i) options.args.emplace_back(argv[i]);
  options.end_with_kiosk = true;

  pid_t child = -1;
  std::thread([&] {
    auto spawned = pictova::platform::spawn(options);
    if (spawned) {
      child = spawned->pid();
      // Held for the life of this program: its end is what the keeper waits for.
      static auto* held = new pictova::platform::ChildProcess(std::move(*spawned));
      (void)held;
    }
  }).join();
  if (child <= 0) return 3;

  std::string pids = std::to_string(child) + "\n";
  if (other_program != nullptr) {
    const pid_t other = ::fork();
    if (other == 0) {
      ::execl(other_program, other_program, "--port", "0", "--token", "t", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    pids += std::to_string(other) + "\n";
  }
  const std::filesystem::path temp = pid_file.string() + ".tmp";
  std::ofstream(temp) << pids;
  std::filesystem::rename(temp, pid_file);
  // Bounded, so a test that fails to kill it leaves nothing behind for long.
  std::this_thread::sleep_for(std::chrono::seconds(30));
  return 0;
}
