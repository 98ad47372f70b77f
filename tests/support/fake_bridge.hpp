// Installing the fake bridge program where a supervisor looks for its bridge, scripting it
// and reading back its log (see fake_bridge/fake_bridge.cpp for the scenario format).
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/files.hpp"

namespace pictova::support {

class FakeBridgeInstall {
 public:
  // Links the fake program `fake_program` at `program_path`, creating its folder.
  FakeBridgeInstall(const std::filesystem::path& fake_program, std::filesystem::path program_path)
      : program_(std::move(program_path)) {
    std::filesystem::create_directories(program_.parent_path());
    std::filesystem::create_symlink(fake_program, program_);
  }

  const std::filesystem::path& program() const { return program_; }
  std::filesystem::path folder() const { return program_.parent_path(); }

  void write_scenario(const nlohmann::json& scenario) const {
    write_text(folder() / "fake_bridge_scenario.json", scenario.dump());
  }
  // One scenario start used for every start.
  void write_start(const nlohmann::json& start) const { write_scenario({{"starts", {start}}}); }

  std::vector<nlohmann::json> log() const {
    std::vector<nlohmann::json> lines;
    std::ifstream in(folder() / "fake_bridge_log.jsonl");
    for (std::string line; std::getline(in, line);) {
      auto parsed = nlohmann::json::parse(line, nullptr, false);
      if (!parsed.is_discarded()) lines.push_back(std::move(parsed));
    }
    return lines;
  }
  std::vector<nlohmann::json> events(std::string_view kind) const {
    std::vector<nlohmann::json> out;
    for (auto& line : log())
      if (line.value("event", "") == kind) out.push_back(std::move(line));
    return out;
  }
  std::vector<nlohmann::json> starts() const { return events("start"); }
  // The browser stand-ins the messaging mode started: {"pid", "session", "start"}.
  std::vector<nlohmann::json> browsers() const { return events("browser"); }
  std::vector<nlohmann::json> requests() const { return events("request"); }
  // The paths of the requests, in order.
  std::vector<std::string> request_paths() const {
    std::vector<std::string> paths;
    for (const auto& r : requests()) paths.push_back(r.value("path", ""));
    return paths;
  }

  // Polls the log until `done` holds; false after `timeout`.
  bool wait_for(const std::function<bool(const FakeBridgeInstall&)>& done,
                std::chrono::milliseconds timeout = std::chrono::seconds(5)) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done(*this)) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

 private:
  std::filesystem::path program_;
};

// A messaging bridge folder: "node" is the fake program, "app/server.cjs" a script file and
// "chrome/chrome" a link to /bin/sleep, which stands in for the browser.
inline FakeBridgeInstall install_fake_messaging_bridge(const std::filesystem::path& fake_program,
                                                       const std::filesystem::path& folder) {
  FakeBridgeInstall install(fake_program, folder / "node");
  std::filesystem::create_directories(folder / "app");
  write_text(folder / "app" / "server.cjs", "// the bridge script\n");
  std::filesystem::create_directories(folder / "chrome");
  std::filesystem::create_symlink("/bin/sleep", folder / "chrome" / "chrome");
  return install;
}

}  // namespace pictova::support
