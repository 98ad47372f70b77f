// Starts one child that must end with this program, from a thread that ends at once,
// writes the child's pid to the file named first, and waits to be killed.
// Usage: pictova_spawn_host <pid file> <program> [args...]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/process.hpp"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  pictova::platform::SpawnOptions options;
  options.program = argv[2];
  for (int i = 3; i < argc; ++i) options.args.emplace_back(argv[i]);
  options.end_with_kiosk = true;

  pid_t child = -1;
  std::thread([&] {
    auto spawned = pictova::platform::spawn(options);
    if (spawned) child = spawned->pid();
  }).join();
  if (child <= 0) return 3;

  const std::filesystem::path pid_file = argv[1];
  const std::filesystem::path temp = pid_file.string() + ".tmp";
  std::ofstream(temp) << child << "\n";
  std::filesystem::rename(temp, pid_file);
  // Bounded, so a test that fails to kill it leaves nothing behind for long.
  std::this_thread::sleep_for(std::chrono::seconds(30));
  return 0;
}
