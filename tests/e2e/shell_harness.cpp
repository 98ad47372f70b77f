// A stand-in program for testing the shell alone: the real window, the real assets and
// schemes, and a scripted command handler instead of the application's.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "shell/embedded_assets.hpp"
#include "shell/shell.hpp"

namespace {

using pictova::shell::Invocation;
using pictova::shell::Reply;
using pictova::shell::Resolver;

constexpr char kPolicy[] =
    "default-src 'self'; script-src 'self'; connect-src 'self' ipc:; img-src 'self' pictova: blob: data:; "
    "media-src 'self' pictova: blob: data:; font-src 'self'; style-src 'self' 'unsafe-inline'; "
    "object-src 'none'; base-uri 'none'; frame-ancestors 'none'; form-action 'self'";

std::string json_text(const std::string& text) { return "\"" + text + "\""; }

}  // namespace

int main(int argc, char** argv) {
  pictova::shell::catch_end_signals();
  pictova::shell::ShellOptions options;
  // Its exit step raises SIGTERM in the process from a thread of its own, as a library does
  // when a connection it holds closes, then takes a second.
  bool raise_in_exit = false;
  // Its start-up raises SIGTERM in the process, then waits until this file exists before it
  // builds the window: a start-up that takes its time.
  const char* start_up_gate = nullptr;
  // The page's device id is answered half a second late, from another thread.
  bool late_device_id = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--automation") == 0) options.automation = true;
    if (std::strcmp(argv[i], "--raise-sigterm-in-exit") == 0) raise_in_exit = true;
    if (std::strcmp(argv[i], "--hold-start-up") == 0 && i + 1 < argc) start_up_gate = argv[++i];
    if (std::strcmp(argv[i], "--late-device-id") == 0) late_device_id = true;
  }
  if (start_up_gate) {
    std::thread([] { ::raise(SIGTERM); }).join();
    std::printf("[harness] starting up\n");
    std::fflush(stdout);
    while (::access(start_up_gate, F_OK) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  auto shell = pictova::shell::create_gtk_webkit_shell(options);
  if (!shell) {
    std::fprintf(stderr, "%s\n", shell.error().c_str());
    return 101;
  }

  pictova::shell::AppConfig config;
  config.content_security_policy = kPolicy;
  config.inline_script_sha256_b64 = std::string(pictova::shell::index_inline_script_sha256_b64());
  config.assets = pictova::shell::embedded_assets();

  auto& handle = (*shell)->handle();
  std::atomic<int> calls{0};
  std::vector<std::thread> workers;

  auto handler = [&](Invocation call, Resolver resolve) -> bool {
    ++calls;
    if (call.name == "get_device_id") {
      // The page asks for it once each time it loads.
      std::printf("[harness] page loaded\n");
      std::fflush(stdout);
      const auto answer = [resolve] { resolve(Reply::json(json_text("00000000-0000-4000-8000-000000000000"))); };
      if (late_device_id) {
        workers.emplace_back([answer] {
          std::this_thread::sleep_for(std::chrono::milliseconds(500));
          answer();
        });
      } else {
        answer();
      }
    } else if (call.name == "echo") {
      // JSON comes back as the same JSON; raw bytes come back as raw bytes.
      resolve(call.is_bytes ? Reply::bytes(std::move(call.body)) : Reply::json(std::move(call.body)));
    } else if (call.name == "fail") {
      resolve(Reply::error(std::move(call.body)));
    } else if (call.name == "body_size") {
      resolve(Reply::json(std::to_string(call.body.size())));
    } else if (call.name == "later") {
      // Answered from another thread, as asynchronous commands are.
      workers.emplace_back([resolve] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        resolve(Reply::json(json_text("late")));
      });
    } else if (call.name == "drop") {
      // Never answers: the shell must still end the call.
    } else if (call.name == "calls") {
      resolve(Reply::json(std::to_string(calls.load())));
    } else if (call.name == "toggle_fullscreen") {
      auto now = handle.is_fullscreen("main");
      if (!now) {
        resolve(Reply::error(json_text(now.error())));
      } else if (auto set = handle.set_fullscreen("main", !*now); !set) {
        resolve(Reply::error(json_text(set.error())));
      } else {
        resolve(Reply::json(*handle.is_fullscreen("main") ? "true" : "false"));
      }
    } else {
      return false;
    }
    return true;
  };

  // Tests that watch the program without a driver wait for this line.
  const auto announce = [] {
    std::printf("[harness] window built\n");
    std::fflush(stdout);
  };
  const auto exit_step = [raise_in_exit] {
    std::printf("[harness] exit step\n");
    std::fflush(stdout);
    if (!raise_in_exit) return;
    std::thread([] { ::raise(SIGTERM); }).join();
    std::printf("[harness] SIGTERM raised in the exit step\n");
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(1));
  };
  // The process ends inside, with late answers still on their way.
  (*shell)->run(config, handler, announce, exit_step);
}
