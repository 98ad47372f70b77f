// What the application needs of a desktop window that hosts the web UI.
// No GTK or WebKit type appears here: the back end lives in gtk_webkit_shell.cpp.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pictova::shell {

// The answer to one command call.
struct Reply {
  enum class Kind { Json, Bytes, Error };
  Kind kind = Kind::Json;
  // Json: a JSON text; Error: a JSON text (a string or an object); Bytes: raw bytes.
  std::string body;

  static Reply json(std::string text) { return {Kind::Json, std::move(text)}; }
  static Reply bytes(std::string data) { return {Kind::Bytes, std::move(data)}; }
  static Reply error(std::string json_text) { return {Kind::Error, std::move(json_text)}; }
};

// Called exactly once per call, from any thread; the shell hops to its main thread itself.
using Resolver = std::function<void(Reply)>;

struct Invocation {
  std::string name;
  // The request body as it arrived. When `is_bytes` is set the caller sent raw bytes
  // instead of a JSON object of arguments.
  std::string body;
  bool is_bytes = false;
};

// Returns false when the name is not a command; the shell then rejects the call
// with "Command {name} not found".
using CommandHandler = std::function<bool(Invocation, Resolver)>;

// The application handle that commands receive: the window, resources and dialogs.
class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // Window queries and changes run on the main thread (synchronous commands).
  virtual bool has_window(std::string_view label) const = 0;
  virtual std::expected<bool, std::string> is_fullscreen(std::string_view label) const = 0;
  virtual std::expected<void, std::string> set_fullscreen(std::string_view label, bool on) = 0;

  // The folder of files shipped beside the program.
  virtual std::filesystem::path resource_dir() const = 0;

  // Shows the native folder picker on the main thread and waits for it. Must not be
  // called from the main thread. Empty when the operator cancelled.
  virtual std::optional<std::filesystem::path> pick_folder(const std::string& title) = 0;
};

// One embedded web asset: its path ("/index.html", "/assets/app.js", ...) and brotli bytes.
struct EmbeddedAsset {
  std::string_view path;
  std::string_view mime;
  const unsigned char* data;
  std::size_t size;
};

struct AppConfig {
  std::string label = "main";
  std::string title = "Pictova";
  int width = 1280;
  int height = 720;
  std::string entry_page = "index.html";
  // The content security policy without the hash of the entry page's inline script;
  // the shell adds that hash to script-src when it serves "/index.html".
  std::string content_security_policy;
  std::string inline_script_sha256_b64;
  std::vector<EmbeddedAsset> assets;
};

struct ShellOptions {
  // Allow WebKit automation (WebDriver) for end-to-end tests.
  bool automation = false;
};

class Shell {
 public:
  virtual ~Shell() = default;
  virtual AppHandle& handle() = 0;
  // Builds the window from the configuration and runs the event loop until the window
  // closes, an ending signal arrives or the display goes. `on_setup` runs once when the
  // application is built; `on_exit` once when the loop ends, after which the process ends
  // with status 0: never by returning, since commands may still be at work.
  [[noreturn]] virtual void run(const AppConfig& config, CommandHandler handler, std::function<void()> on_setup,
                                std::function<void()> on_exit) = 0;
};

// Takes the end signals (SIGTERM, SIGINT, SIGHUP) from here on: called first thing in the
// process, so that a stop during start-up is held until the window's exit path can take it.
// The first one from outside asks for that exit, the next ends the process at once; one that
// the process raises itself is ignored. Safe to call more than once.
void catch_end_signals();

// The Linux back end (GTK 3 + WebKitGTK). Fails when no display can be opened.
std::expected<std::unique_ptr<Shell>, std::string> create_gtk_webkit_shell(const ShellOptions& options);

}  // namespace pictova::shell
