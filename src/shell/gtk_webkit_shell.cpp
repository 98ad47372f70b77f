// Linux back end of the desktop shell: one GTK 3 window holding a WebKitGTK view.
//
// Two URI schemes connect the page to the program:
//   pictova://localhost/<path>   the embedded web assets, decompressed on request;
//   ipc://localhost/<command>    command calls (POST), answered through the CommandHandler.
#include "shell/shell.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <future>
#include <mutex>
#include <utility>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <brotli/decode.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include "core/console.hpp"
#include "core/memory.hpp"
#include "core/runtime.hpp"

// Last: Xlib's macros (None, Status, Bool...) must not reach the headers above.
#include <gdk/gdkx.h>

namespace pictova::shell {
namespace {

constexpr char kAppScheme[] = "pictova";
constexpr char kIpcScheme[] = "ipc";
constexpr char kHost[] = "localhost";
constexpr char kAppOrigin[] = "pictova://localhost";
constexpr char kMainLabel[] = "main";
constexpr char kAutomationName[] = "pictova";

// window.invoke(name, args): one POST per call to the ipc scheme. Plain arguments travel as
// JSON; a Uint8Array or ArrayBuffer travels as raw bytes. The reply is JSON, or a Uint8Array
// when the command answered with bytes; an error reply rejects with its JSON value.
constexpr char kInvokeScript[] = R"JS((() => {
  'use strict';
  async function invoke(name, args) {
    const raw = args instanceof ArrayBuffer || ArrayBuffer.isView(args);
    const response = await fetch('ipc://localhost/' + encodeURIComponent(name), {
      method: 'POST',
      headers: { 'Content-Type': raw ? 'application/octet-stream' : 'application/json' },
      body: raw ? args : JSON.stringify(args ?? {}),
    });
    const type = response.headers.get('Content-Type') || '';
    let value;
    if (type.startsWith('application/octet-stream')) {
      value = new Uint8Array(await response.arrayBuffer());
    } else {
      const text = await response.text();
      value = text === '' ? null : JSON.parse(text);
    }
    if (!response.ok) throw value;
    return value;
  }
  Object.defineProperty(window, 'invoke', { value: invoke, enumerable: true });
})();)JS";

using Headers = std::vector<std::pair<std::string, std::string>>;

bool on_main_thread() { return g_main_context_is_owner(g_main_context_default()); }

// The window's life as the threads that outlive it see it: commands that finish during the
// exit, the display's handler. Never destroyed, so that any of them may read it at any time.
struct WindowLife {
  // True while the main loop serves the window; from the exit steps on, replies and other
  // work handed to the main thread are dropped there.
  std::atomic<bool> serving{false};
  static constexpr int kRunning = 0, kExiting = 1, kExited = 2;
  std::atomic<int> exit_stage{kRunning};
};
constinit WindowLife window_life;

// The end signals (SIGTERM, SIGINT, SIGHUP) reach the main loop through a pipe that a
// handler of our own writes, because the handler must know who sent a signal: GLib's
// session-bus connection raises SIGTERM in this process when the bus closes (a logout takes
// the bus away with the display), and that is no request to end, neither while the window
// runs nor during the exit steps. The handler is in place from the start of the process, so
// that a stop during start-up waits in the pipe until the main loop takes the window's exit
// path. From outside, the first one asks for that exit; the next one ends the process at
// once, decided in the handler itself, so that it holds while the main loop is busy or
// stuck. The pipe stays open for the life of the process: a handler may still be writing to
// it while the exit begins.
struct EndSignals {
  static constexpr std::array<int, 3> kSignals = {SIGTERM, SIGINT, SIGHUP};
  std::atomic<int> read_fd{-1};
  std::atomic<int> write_fd{-1};
  // Set by the first end signal from outside and by the start of the exit steps.
  std::atomic<bool> at_once{false};
};
constinit EndSignals end_signals;
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free,
              "the signal handler may only use lock-free atomics");

void on_end_signal_delivered(int sig, siginfo_t* info, void*) {
  // kill(), tgkill() and raise() of this very process.
  if (info && info->si_code <= 0 && info->si_pid == ::getpid()) return;
  if (end_signals.at_once.exchange(true)) {
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    ::sigaction(sig, &fallback, nullptr);
    ::raise(sig);  // blocked until this handler returns, then the default action ends the process
    return;
  }
  const int saved_errno = errno;
  const auto byte = static_cast<unsigned char>(sig);
  [[maybe_unused]] const ssize_t written = ::write(end_signals.write_fd.load(), &byte, 1);
  errno = saved_errno;
}

// When to load the page again after its web process ended. At once when the page had been
// up for a while; after one that died soon after its load, later each time (1 s, 2 s, ... up
// to 30 s), so that a page that cannot live is not reloaded in a tight loop.
class PageRestarts {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kFirstDelay{1000};
  static constexpr std::chrono::milliseconds kLongestDelay{30000};
  static constexpr std::chrono::seconds kSettled{30};

  void loaded(Clock::time_point at) { loaded_at_ = at; }

  // The wait before the next load, from the web process's end at `now`; that load is noted.
  std::chrono::milliseconds next_delay(Clock::time_point now) {
    if (now - loaded_at_ >= kSettled)
      delay_ = std::chrono::milliseconds(0);
    else
      delay_ = delay_.count() == 0 ? kFirstDelay : std::min(delay_ * 2, kLongestDelay);
    loaded_at_ = now + delay_;
    return delay_;
  }

 private:
  Clock::time_point loaded_at_{};
  std::chrono::milliseconds delay_{0};
};

// Runs `fn(data)` on the main loop's thread, never on the caller's. An invoke would run it
// at once on a worker whenever no loop owns the context, as after the loop has ended.
void post_to_main(GSourceFunc fn, gpointer data) {
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, fn, data, nullptr);
  g_source_attach(source, nullptr);
  g_source_unref(source);
}

std::string json_string(const std::string& text) {
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void finish_request(WebKitURISchemeRequest* request, guint status, const char* content_type, std::string body,
                    const Headers& headers) {
  const auto size = static_cast<gint64>(body.size());
  auto* owned = new std::string(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);

  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, status, nullptr);
  webkit_uri_scheme_response_set_content_type(response, content_type);
  SoupMessageHeaders* soup_headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // The page reads the reply's type to tell bytes from JSON, so it must be a real header too.
  soup_message_headers_replace(soup_headers, "Content-Type", content_type);
  for (const auto& [name, value] : headers) soup_message_headers_append(soup_headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response, soup_headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

// Host and decoded path of a URI of one of our schemes; empty host when it does not parse.
struct UriParts {
  std::string scheme;
  std::string host;
  std::string path;
};

UriParts split_uri(const char* uri) {
  UriParts parts;
  GUri* parsed = uri ? g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr) : nullptr;
  if (!parsed) return parts;
  if (const char* s = g_uri_get_scheme(parsed)) parts.scheme = s;
  if (const char* h = g_uri_get_host(parsed)) parts.host = h;
  if (const char* p = g_uri_get_path(parsed)) parts.path = p;
  g_uri_unref(parsed);
  return parts;
}

bool is_app_uri(const char* uri) {
  const UriParts parts = split_uri(uri);
  return parts.scheme == kAppScheme && parts.host == kHost;
}

std::optional<std::string> brotli_decompress(const unsigned char* data, std::size_t size) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) return std::nullopt;
  std::string out;
  std::string chunk(1 << 16, '\0');
  std::size_t available_in = size;
  const uint8_t* next_in = data;
  BrotliDecoderResult result;
  do {
    std::size_t available_out = chunk.size();
    auto* next_out = reinterpret_cast<uint8_t*>(chunk.data());
    result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
    out.append(chunk.data(), chunk.size() - available_out);
  } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  BrotliDecoderDestroyInstance(state);
  if (result != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
  return out;
}

// Adds the inline script's hash to script-src, the only directive that must admit it.
std::string policy_with_script_hash(const std::string& policy, const std::string& sha256_b64) {
  if (sha256_b64.empty()) return policy;
  const std::string source = "'sha256-" + sha256_b64 + "'";
  std::string result;
  bool added = false;
  std::size_t start = 0;
  while (start <= policy.size()) {
    std::size_t end = policy.find(';', start);
    if (end == std::string::npos) end = policy.size();
    std::string directive = policy.substr(start, end - start);
    const auto first = directive.find_first_not_of(" \t");
    const auto last = directive.find_last_not_of(" \t");
    directive = first == std::string::npos ? std::string() : directive.substr(first, last - first + 1);
    if (!directive.empty()) {
      if (directive == "script-src" || directive.starts_with("script-src ")) {
        directive += " " + source;
        added = true;
      }
      if (!result.empty()) result += "; ";
      result += directive;
    }
    start = end + 1;
  }
  if (!added) result += std::string(result.empty() ? "" : "; ") + "script-src 'self' " + source;
  return result;
}

// The body WebKit hands over is already in memory but its size is not told. It is read in
// one pass into room that grows sixteenfold, with huge pages advised before the room is
// touched: on some machines the page faults of thirty megabytes cost more than the copy.
// Large room is a mapping of its own whose untouched pages cost nothing, so big steps
// spare the copies and faults of the sizes between.
std::optional<std::string> read_all(GInputStream* stream) {
  std::string data;
  if (!stream) return data;
  std::size_t room = 16 * 1024;
  for (;;) {
    core::reserve_huge(data, data.size() + room);
    const std::size_t used = data.size();
    const std::size_t want = data.capacity() - used;
    gsize n = 0;
    GError* error = nullptr;
    gboolean ok = FALSE;
    data.resize_and_overwrite(data.capacity(), [&](char* p, std::size_t) {
      ok = g_input_stream_read_all(stream, p + used, want, &n, nullptr, &error);
      return used + n;
    });
    if (!ok) {
      g_error_free(error);
      return std::nullopt;
    }
    if (n < want) return data;
    room = std::min<std::size_t>(data.capacity() * 15, 256 * 1024 * 1024);
  }
}

// One command call in flight. The request stays referenced until the reply is written on
// the main thread; a call whose resolver is dropped unanswered is failed rather than left open.
class PendingCall {
 public:
  PendingCall(WebKitURISchemeRequest* request, std::string name, Headers cors)
      : request_(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request))), name_(std::move(name)), cors_(std::move(cors)) {}
  PendingCall(const PendingCall&) = delete;
  PendingCall& operator=(const PendingCall&) = delete;
  ~PendingCall() {
    if (!resolved_.load()) resolve(Reply::error(json_string("Command " + name_ + " ended without a reply")));
  }

  bool resolved() const { return resolved_.load(); }

  void resolve(Reply reply) {
    if (resolved_.exchange(true)) return;
    auto* job = new Finish{request_, std::move(reply), cors_};
    request_ = nullptr;  // the job owns the reference now
    // A synchronous command answers within its request, at once.
    if (on_main_thread())
      finish_on_main(job);
    else
      post_to_main(&PendingCall::finish_on_main, job);
  }

 private:
  struct Finish {
    WebKitURISchemeRequest* request;
    Reply reply;
    Headers cors;
  };

  static gboolean finish_on_main(gpointer data) {
    auto* job = static_cast<Finish*>(data);
    if (!window_life.serving.load()) {
      // The exit has begun and the page is going: the reply is dropped, and the request is
      // left to the end of the process rather than touched while the window goes away.
      delete job;
      return G_SOURCE_REMOVE;
    }
    switch (job->reply.kind) {
      case Reply::Kind::Json:
        finish_request(job->request, 200, "application/json", std::move(job->reply.body), job->cors);
        break;
      case Reply::Kind::Bytes:
        finish_request(job->request, 200, "application/octet-stream", std::move(job->reply.body), job->cors);
        break;
      case Reply::Kind::Error:
        finish_request(job->request, 400, "application/json", std::move(job->reply.body), job->cors);
        break;
    }
    g_object_unref(job->request);
    delete job;
    return G_SOURCE_REMOVE;
  }

  WebKitURISchemeRequest* request_;
  std::string name_;
  Headers cors_;
  std::atomic<bool> resolved_{false};
};

// A folder picker waiting for its answer; answered once, by the dialog or by shutdown.
struct FolderPick {
  std::string title;
  std::promise<std::optional<std::filesystem::path>> promise;
  std::atomic<bool> answered{false};

  void answer(std::optional<std::filesystem::path> folder) {
    if (!answered.exchange(true)) promise.set_value(std::move(folder));
  }
};

class GtkWebkitShell final : public Shell, public AppHandle {
 public:
  explicit GtkWebkitShell(const ShellOptions& options) : options_(options) {}

  ~GtkWebkitShell() override {
    forget_display();
    if (window_) gtk_widget_destroy(window_);
    if (context_) g_object_unref(context_);
  }

  AppHandle& handle() override { return *this; }

  // --- AppHandle ---

  bool has_window(std::string_view label) const override { return label == kMainLabel && window_open_.load(); }

  std::expected<bool, std::string> is_fullscreen(std::string_view label) const override {
    if (!has_window(label)) return std::unexpected("Window " + std::string(label) + " not found");
    return fullscreen_.load();
  }

  std::expected<void, std::string> set_fullscreen(std::string_view label, bool on) override {
    if (!has_window(label)) return std::unexpected("Window " + std::string(label) + " not found");
    // Without a window manager GDK never reports full screen back, so the state we asked
    // for is the state we answer with.
    fullscreen_.store(on);
    auto apply = [](gpointer data) -> gboolean {
      auto* self = static_cast<GtkWebkitShell*>(data);
      if (window_life.serving.load() && self->window_) {
        if (self->fullscreen_.load())
          gtk_window_fullscreen(GTK_WINDOW(self->window_));
        else
          gtk_window_unfullscreen(GTK_WINDOW(self->window_));
      }
      return G_SOURCE_REMOVE;
    };
    if (on_main_thread())
      apply(this);
    else
      post_to_main(apply, this);
    return {};
  }

  std::filesystem::path resource_dir() const override {
    std::error_code error;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
    if (!error && exe.has_parent_path()) return exe.parent_path();
    return std::filesystem::current_path(error);
  }

  std::optional<std::filesystem::path> pick_folder(const std::string& title) override {
    if (on_main_thread()) {
      g_critical("pick_folder called on the main thread; it would block the window");
      return std::nullopt;
    }
    auto pick = std::make_shared<FolderPick>();
    pick->title = title;
    auto answer = pick->promise.get_future();
    {
      std::lock_guard lock(picks_mutex_);
      if (!loop_running_) return std::nullopt;
      picks_.push_back(pick);
    }
    post_to_main(&GtkWebkitShell::show_folder_picker, new PickRequest{this, pick});
    auto folder = answer.get();
    std::lock_guard lock(picks_mutex_);
    std::erase(picks_, pick);
    return folder;
  }

  // --- Shell ---

  [[noreturn]] void run(const AppConfig& config, CommandHandler handler, std::function<void()> on_setup,
                        std::function<void()> on_exit) override {
    config_ = config;
    handler_ = std::move(handler);
    policy_ = policy_with_script_hash(config_.content_security_policy, config_.inline_script_sha256_b64);

    build_context();
    build_window();
    if (on_setup) on_setup();

    gtk_widget_show_all(window_);
    page_restarts_.loaded(std::chrono::steady_clock::now());
    load_entry_page();

    {
      std::lock_guard lock(picks_mutex_);
      loop_running_ = true;
    }
    on_exit_ = std::move(on_exit);
    window_life.serving.store(true);
    watch_end_signals();
    watch_display();
    gtk_main();
    // Already begun when the display went on another thread; either way they end the process.
    run_exit_steps();
    end_after_exit_steps();
  }

 private:
  void build_context() {
    context_ = webkit_web_context_new();
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
    // Secure, so that the page is a secure context and its fetches to ipc: are not mixed content;
    // CORS-enabled, so that the page's fetch may reach the other origin at all.
    webkit_security_manager_register_uri_scheme_as_secure(security, kAppScheme);
    webkit_security_manager_register_uri_scheme_as_secure(security, kIpcScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kAppScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kIpcScheme);
    webkit_web_context_register_uri_scheme(context_, kAppScheme, &GtkWebkitShell::on_app_request, this, nullptr);
    webkit_web_context_register_uri_scheme(context_, kIpcScheme, &GtkWebkitShell::on_ipc_request, this, nullptr);

    if (options_.automation) {
      webkit_web_context_set_automation_allowed(context_, TRUE);
      g_signal_connect(context_, "automation-started", G_CALLBACK(&GtkWebkitShell::on_automation_started), this);
    }
  }

  void build_window() {
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    WebKitUserScript* script = webkit_user_script_new(kInvokeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);

    WebKitSettings* settings = webkit_settings_new();
    // Page console lines on stdout help to debug end-to-end tests; never in normal use.
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, options_.automation);

    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", content,
                                         "settings", settings, "is-controlled-by-automation",
                                         options_.automation ? TRUE : FALSE, nullptr));
    g_object_unref(content);
    g_object_unref(settings);

    g_signal_connect(view_, "decide-policy", G_CALLBACK(&GtkWebkitShell::on_decide_policy), this);
    g_signal_connect(view_, "create", G_CALLBACK(&GtkWebkitShell::on_create), this);
    g_signal_connect(view_, "script-dialog", G_CALLBACK(&GtkWebkitShell::on_script_dialog), this);
    g_signal_connect(view_, "close", G_CALLBACK(&GtkWebkitShell::on_view_close), this);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(&GtkWebkitShell::on_web_process_terminated), this);

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), config_.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window_), config_.width, config_.height);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    g_signal_connect(window_, "destroy", G_CALLBACK(&GtkWebkitShell::on_window_destroy), this);
    window_open_.store(true);
  }

  Headers cors_headers() const {
    return {{"Access-Control-Allow-Origin", kAppOrigin},
            {"Access-Control-Allow-Methods", "POST"},
            {"Access-Control-Allow-Headers", "Content-Type"},
            {"Access-Control-Max-Age", "600"},
            {"Vary", "Origin"}};
  }

  // --- pictova://localhost/<path> ---

  static void on_app_request(WebKitURISchemeRequest* request, gpointer data) {
    static_cast<GtkWebkitShell*>(data)->serve_asset(request);
  }

  void serve_asset(WebKitURISchemeRequest* request) {
    const UriParts uri = split_uri(webkit_uri_scheme_request_get_uri(request));
    const EmbeddedAsset* asset = nullptr;
    if (uri.host == kHost)
      for (const auto& a : config_.assets)
        if (a.path == uri.path) asset = &a;
    if (!asset) {
      finish_request(request, 404, "text/plain", "Not found", {});
      return;
    }
    auto bytes = brotli_decompress(asset->data, asset->size);
    if (!bytes) {
      finish_request(request, 500, "text/plain", "Asset is corrupt", {});
      return;
    }
    Headers headers;
    if (uri.path == "/index.html") headers.emplace_back("Content-Security-Policy", policy_);
    finish_request(request, 200, std::string(asset->mime).c_str(), std::move(*bytes), headers);
  }

  // --- ipc://localhost/<command> ---

  static void on_ipc_request(WebKitURISchemeRequest* request, gpointer data) {
    static_cast<GtkWebkitShell*>(data)->serve_command(request);
  }

  void serve_command(WebKitURISchemeRequest* request) {
    SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
    const char* origin = headers ? soup_message_headers_get_one(headers, "Origin") : nullptr;
    // Commands reach the native side with the program's full rights: only our own view and
    // only pages of our own origin may call them.
    if (webkit_uri_scheme_request_get_web_view(request) != view_ || !origin || std::strcmp(origin, kAppOrigin) != 0) {
      finish_request(request, 403, "application/json", json_string("Forbidden"), {});
      return;
    }
    const UriParts uri = split_uri(webkit_uri_scheme_request_get_uri(request));
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    if (uri.host != kHost) {
      finish_request(request, 403, "application/json", json_string("Forbidden"), {});
      return;
    }
    if (method && std::strcmp(method, "OPTIONS") == 0) {
      finish_request(request, 204, "text/plain", "", cors_headers());
      return;
    }
    if (!method || std::strcmp(method, "POST") != 0) {
      finish_request(request, 405, "application/json", json_string("Method not allowed"), cors_headers());
      return;
    }

    const char* type = headers ? soup_message_headers_get_content_type(headers, nullptr) : nullptr;
    const bool json_body = type && g_ascii_strcasecmp(type, "application/json") == 0;
    const bool raw_body = type && g_ascii_strcasecmp(type, "application/octet-stream") == 0;
    if (!json_body && !raw_body) {
      // invoke() sends nothing else, and WebKit crashes when asked for a Blob-backed body
      // (a Blob or a FormData holding one), so other bodies are refused unread.
      finish_request(request, 415, "application/json", json_string("Unsupported content type"), cors_headers());
      return;
    }

    Invocation invocation;
    invocation.name = uri.path.starts_with('/') ? uri.path.substr(1) : uri.path;
    invocation.is_bytes = raw_body;
    GInputStream* body = webkit_uri_scheme_request_get_http_body(request);
    auto data = read_all(body);
    if (body) g_object_unref(body);
    if (!data) {
      finish_request(request, 500, "application/json", json_string("Could not read the command's arguments"),
                     cors_headers());
      return;
    }
    invocation.body = std::move(*data);

    const std::string name = invocation.name;
    auto call = std::make_shared<PendingCall>(request, name, cors_headers());
    bool handled = false;
    try {
      handled = handler_ && handler_(std::move(invocation), [call](Reply reply) { call->resolve(std::move(reply)); });
    } catch (const std::exception& e) {
      call->resolve(Reply::error(json_string(std::string("Command ") + name + " failed: " + e.what())));
      return;
    }
    if (!handled && !call->resolved()) call->resolve(Reply::error(json_string("Command " + name + " not found")));
  }

  // --- view and window signals ---

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer) {
    switch (type) {
      case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        // The kiosk shows only its own pages.
        if (is_app_uri(uri))
          webkit_policy_decision_use(decision);
        else
          webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
        webkit_policy_decision_ignore(decision);
        return TRUE;
      default:
        return FALSE;
    }
  }

  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

  static gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) {
    auto* self = static_cast<GtkWebkitShell*>(data);
    // Under automation the driver answers dialogs itself, through WebKit's own handling.
    if (self->options_.automation || webkit_script_dialog_get_dialog_type(dialog) != WEBKIT_SCRIPT_DIALOG_ALERT)
      return FALSE;
    GtkWidget* box = gtk_message_dialog_new(GTK_WINDOW(self->window_),
                                            static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                            GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "%s", webkit_script_dialog_get_message(dialog));
    gtk_window_set_title(GTK_WINDOW(box), self->config_.title.c_str());
    // The page stays paused in alert() until the box goes away, however it goes.
    webkit_script_dialog_ref(dialog);
    g_signal_connect(box, "response", G_CALLBACK(+[](GtkDialog* d, gint, gpointer) { gtk_widget_destroy(GTK_WIDGET(d)); }),
                     nullptr);
    g_signal_connect(box, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer d) {
                       auto* script_dialog = static_cast<WebKitScriptDialog*>(d);
                       webkit_script_dialog_close(script_dialog);
                       webkit_script_dialog_unref(script_dialog);
                     }),
                     dialog);
    gtk_widget_show(box);
    return TRUE;
  }

  static void on_view_close(WebKitWebView*, gpointer data) {
    auto* self = static_cast<GtkWebkitShell*>(data);
    if (self->window_) gtk_widget_destroy(self->window_);
  }

  // --- the page's web process ---

  // The page runs in a web process of its own, which may end while the window stays: a
  // crash, the system's memory killer, or the process ending itself (it may when the
  // session bus goes). A booth left on a dead page is a booth down, so the page is loaded
  // again; one that keeps dying soon after its load is loaded again later each time.
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto* self = static_cast<GtkWebkitShell*>(data);
    if (!window_life.serving.load() || !self->view_) return;
    if (self->page_reload_source_ != 0) return;  // a load is already on its way
    const char* why = "it crashed";
    if (reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT) why = "it exceeded its memory limit";
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) why = "it was terminated by the program";
    const auto delay = self->page_restarts_.next_delay(std::chrono::steady_clock::now());
    core::process_console().err_line(std::string("[Window] The page's web process ended (") + why +
                                     "); loading the page again" +
                                     (delay.count() > 0 ? " in " + std::to_string(delay.count()) + " ms" : ""));
    self->page_reload_source_ =
        g_timeout_add(static_cast<guint>(delay.count()), &GtkWebkitShell::reload_page, self);
  }

  static gboolean reload_page(gpointer data) {
    auto* self = static_cast<GtkWebkitShell*>(data);
    self->page_reload_source_ = 0;
    if (window_life.serving.load() && self->view_) self->load_entry_page();
    return G_SOURCE_REMOVE;
  }

  void load_entry_page() {
    const std::string entry = std::string(kAppOrigin) + "/" + config_.entry_page;
    webkit_web_view_load_uri(view_, entry.c_str());
  }

  // --- ending signals ---

  // A stop of the service, a logout or a plain kill ends the kiosk as closing its window
  // does, on the main loop. One that came during start-up is waiting in the pipe already.
  void watch_end_signals() {
    catch_end_signals();
    const int fd = end_signals.read_fd.load();
    if (fd < 0) return;  // no pipe: the signals keep their default action
    signal_source_.store(g_unix_fd_add(fd, G_IO_IN, &GtkWebkitShell::on_end_signal, this));
  }

  // The exit steps may run on the display's thread while a signal is handled on the main
  // thread: whoever takes the source's id removes it, once.
  void forget_end_signals() {
    end_signals.at_once.store(true);
    if (const guint id = signal_source_.exchange(0); id != 0) g_source_remove(id);
  }

  static gboolean on_end_signal(gint fd, GIOCondition, gpointer data) {
    auto* self = static_cast<GtkWebkitShell*>(data);
    unsigned char drained[16];
    while (::read(fd, drained, sizeof drained) > 0) {
    }
    // This source goes when it returns, unless the display's thread took its id.
    guint current = g_source_get_id(g_main_current_source());
    const bool ours = self->signal_source_.compare_exchange_strong(current, 0);
    self->forget_end_signals();
    if (self->window_)
      gtk_widget_destroy(self->window_);
    else
      gtk_main_quit();
    // A source whose id the display's thread took is removed there, and only there.
    return ours ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
  }

  static void on_window_destroy(GtkWidget*, gpointer data) {
    auto* self = static_cast<GtkWebkitShell*>(data);
    self->window_open_.store(false);
    self->window_ = nullptr;
    self->view_ = nullptr;
    gtk_main_quit();
  }

  // --- the exit ---

  // Run once, whichever way the loop ended: from here the next end signal from outside ends
  // the program at once; pickers still waiting are answered; then the application's own
  // exit steps.
  bool run_exit_steps() {
    int running = WindowLife::kRunning;
    if (!window_life.exit_stage.compare_exchange_strong(running, WindowLife::kExiting)) return false;
    window_life.serving.store(false);
    forget_end_signals();
    {
      std::lock_guard lock(picks_mutex_);
      loop_running_ = false;
      for (auto& pick : picks_) pick->answer(std::nullopt);
    }
    if (on_exit_) on_exit_();
    window_life.exit_stage.store(WindowLife::kExited);
    window_life.exit_stage.notify_all();
    return true;
  }

  // Once the exit steps are done, wherever they run, ends the process: commands may still be
  // at work on the pools, and nothing of GTK or WebKit can be trusted with a teardown.
  [[noreturn]] static void end_after_exit_steps() {
    for (int stage = window_life.exit_stage.load(); stage != WindowLife::kExited;
         stage = window_life.exit_stage.load())
      window_life.exit_stage.wait(stage);
    core::end_process(0);
  }

  // --- the display ---

  // Losing the X connection (the server gone, a logout with the window still open) would
  // end the program in GDK's handler with status 1, skipping the exit steps. Ours takes the
  // window's exit path instead. Xlib ends the process when the handler returns, so it never
  // does; the window and view are unusable by then, and nothing on the path touches them.
  void watch_display() {
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display)) return;
    display_owner_.store(this);
    previous_io_error_handler_ = XSetIOErrorHandler(&GtkWebkitShell::on_display_lost);
    watching_display_ = true;
  }

  void forget_display() {
    if (!watching_display_) return;
    XSetIOErrorHandler(previous_io_error_handler_);
    display_owner_.store(nullptr);
    watching_display_ = false;
  }

  [[noreturn]] static int on_display_lost(Display*) {
    GtkWebkitShell* self = display_owner_.load();
    core::process_console().err_line("[Window] The connection to the display was lost; exiting");
    if (!self) core::end_process(0);  // no window of ours left to take its exit path
    self->run_exit_steps();
    end_after_exit_steps();
  }

  // --- automation (WebDriver) ---

  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, kAutomationName);
    webkit_application_info_set_version(info, PICTOVA_VERSION_MAJOR, PICTOVA_VERSION_MINOR, PICTOVA_VERSION_PATCH);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(&GtkWebkitShell::on_create_web_view), data);
  }

  static WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer data) {
    return static_cast<GtkWebkitShell*>(data)->view_;
  }

  // --- folder picker ---

  struct PickRequest {
    GtkWebkitShell* shell;
    std::shared_ptr<FolderPick> pick;
  };

  static gboolean show_folder_picker(gpointer data) {
    auto* request = static_cast<PickRequest*>(data);
    if (!window_life.serving.load()) {  // the exit has begun: no dialog any more
      request->pick->answer(std::nullopt);
      delete request;
      return G_SOURCE_REMOVE;
    }
    GtkWindow* parent = request->shell->window_ ? GTK_WINDOW(request->shell->window_) : nullptr;
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        request->pick->title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Select", "_Cancel");
    auto* holder = new std::shared_ptr<FolderPick>(std::move(request->pick));
    delete request;
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer d) {
                       auto* h = static_cast<std::shared_ptr<FolderPick>*>(d);
                       std::optional<std::filesystem::path> folder;
                       if (response == GTK_RESPONSE_ACCEPT) {
                         if (char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
                           folder = std::filesystem::path(name);
                           g_free(name);
                         }
                       }
                       (*h)->answer(std::move(folder));
                       delete h;
                       g_object_unref(dialog);
                     }),
                     holder);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
    return G_SOURCE_REMOVE;
  }

  ShellOptions options_;
  AppConfig config_;
  CommandHandler handler_;
  std::string policy_;
  WebKitWebContext* context_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GtkWidget* window_ = nullptr;
  std::atomic<bool> window_open_{false};
  std::atomic<bool> fullscreen_{false};

  std::mutex picks_mutex_;
  bool loop_running_ = false;
  std::atomic<guint> signal_source_{0};
  std::vector<std::shared_ptr<FolderPick>> picks_;

  PageRestarts page_restarts_;
  guint page_reload_source_ = 0;

  std::function<void()> on_exit_;
  // Xlib's handler takes no argument of ours.
  static inline std::atomic<GtkWebkitShell*> display_owner_{nullptr};
  XIOErrorHandler previous_io_error_handler_ = nullptr;
  bool watching_display_ = false;
};

}  // namespace

void catch_end_signals() {
  static std::once_flag once;
  std::call_once(once, [] {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
      core::process_console().err_line(std::string("[Window] Cannot watch the end signals: ") + std::strerror(errno));
      return;
    }
    end_signals.read_fd.store(fds[0]);
    end_signals.write_fd.store(fds[1]);
    struct sigaction action {};
    action.sa_sigaction = &on_end_signal_delivered;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (int sig : EndSignals::kSignals) sigaddset(&action.sa_mask, sig);
    for (int sig : EndSignals::kSignals) ::sigaction(sig, &action, nullptr);
  });
}

std::expected<std::unique_ptr<Shell>, std::string> create_gtk_webkit_shell(const ShellOptions& options) {
  if (!options.automation) {
    // The driver's inspector address must not open a port in normal use.
    g_unsetenv("WEBKIT_INSPECTOR_SERVER");
    g_unsetenv("WEBKIT_INSPECTOR_HTTP_SERVER");
  }
  if (!gtk_init_check(nullptr, nullptr))
    return std::unexpected(std::string("Cannot open a display: GTK could not be initialised (is DISPLAY set?)"));
  return std::make_unique<GtkWebkitShell>(options);
}

}  // namespace pictova::shell
