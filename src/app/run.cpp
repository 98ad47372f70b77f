#include "app/run.hpp"

#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <cstring>
#include <iostream>
#include <optional>
#include <string_view>
#include <utility>

#include "ai/orchestrator.hpp"
#include "app/commands.hpp"
#include "booth/kiosk_settings.hpp"
#include "camera_bridge/supervisor.hpp"
#include "core/console.hpp"
#include "core/runtime.hpp"
#include "media/registry.hpp"
#include "platform/process.hpp"
#include "printing/spooler.hpp"
#include "remote_operator/server.hpp"
#include "remote_printing/discovery.hpp"
#include "security/migrations.hpp"
#include "security/security_state.hpp"
#include "shell/embedded_assets.hpp"
#include "shell/shell.hpp"
#include "whatsapp_bridge/supervisor.hpp"

namespace pictova::app {

namespace {

constexpr int kStartupFailureStatus = 101;
constexpr std::size_t kConfigThreadStack = 8 * 1024 * 1024;

// Threads may run already (discovery, the pools): the process ends as every end does.
[[noreturn]] void stop(std::string_view message, std::string_view error) {
  std::cerr << message << ": " << error << std::endl;
  core::end_process(kStartupFailureStatus);
}

struct ConfigJob {
  std::vector<std::string> service_origins;
  std::optional<shell::AppConfig> config;
  std::string error;
};

void build_config(ConfigJob& job) {
  try {
    shell::AppConfig config;
    config.content_security_policy = content_security_policy(job.service_origins);
    config.assets = shell::embedded_assets();
    config.inline_script_sha256_b64 = std::string(shell::index_inline_script_sha256_b64());
    job.config = std::move(config);
  } catch (const std::exception& e) {
    job.error = e.what();
  }
}

// Built on a thread of its own with an 8 MiB stack, so that it never depends on
// the main thread's stack limit.
shell::AppConfig build_config_on_large_stack(std::vector<std::string> service_origins) {
  ConfigJob job;
  job.service_origins = std::move(service_origins);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kConfigThreadStack);
  pthread_t thread;
  int rc = pthread_create(
      &thread, &attr,
      [](void* p) -> void* {
        build_config(*static_cast<ConfigJob*>(p));
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) stop("unable to create thread with 8MiB stack", std::strerror(rc));
  pthread_join(thread, nullptr);
  if (!job.config) {
    std::cerr << "Failed to create the application configuration: " << job.error << std::endl;
    core::end_process(kStartupFailureStatus);
  }
  return std::move(*job.config);
}

}  // namespace

std::string content_security_policy(const std::vector<std::string>& service_origins) {
  std::string connect = "connect-src 'self' ipc:";
  for (const auto& origin : service_origins) connect += " " + origin;
  return "default-src 'self'; script-src 'self'; " + connect +
         "; img-src 'self' pictova: blob: data:; media-src 'self' pictova: blob: data:; font-src 'self'; "
         "style-src 'self' 'unsafe-inline'; object-src 'none'; base-uri 'none'; frame-ancestors 'none'; "
         "form-action 'self'";
}

int run(int argc, char** argv) {
  // Before any step of the start-up: a stop from now on ends the kiosk through its exit.
  shell::catch_end_signals();
  // A closed console pipe or a peer that hangs up must not end the kiosk.
  ::signal(SIGPIPE, SIG_IGN);
  platform::raise_open_file_limit();

  shell::ShellOptions options;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--automation") options.automation = true;
  }

  // 1. The data directory.
  auto data_dir = resolve_data_dir();
  if (!data_dir) stop("Failed to determine data directory", data_dir.error());

  // The kiosk's service addresses; without them the kiosk still starts, offline.
  const booth::KioskSettings kiosk = booth::load_kiosk_settings(*data_dir);

  // 2. The security state.
  auto security_state = security::new_security_state(*data_dir, kiosk.account_base_url, kiosk.account_publishable_key);
  if (!security_state) stop("Failed to initialize native security state", security_state.error());

  // 3. The one-time clean-up of secrets that older versions left on disk.
  if (auto migrated = security::run_native_security_migration(**security_state); !migrated)
    stop("Failed to run the P0 native security migration", migrated.error());

  // Only once start-up goes on, so that a stopping step's line stands alone.
  for (const auto& problem : kiosk.problems) core::process_console().err_line("[Boot] WARNING: " + problem);
  if (kiosk.operator_password_hash.empty())
    core::process_console().err_line(
        "[Boot] WARNING: no usable operator.password_hash in kiosk.toml; operator page logins are refused");

  // 4. The AI orchestrator; without it the AI command hands the photos back unchanged.
  if (auto exposed = ai::ai_config_exposure_warning(*data_dir)) core::process_console().err_line(*exposed);
  std::shared_ptr<const ai::AiOrchestrator> orchestrator;
  if (auto built = ai::create_ai_orchestrator(*data_dir)) {
    orchestrator = std::move(*built);
    core::process_console().out_line("[Boot] AI Orchestrator initialized successfully");
  } else {
    core::process_console().err_line("[Boot] WARNING: AI Orchestrator failed to initialize: " +
                                     built.error().display());
    core::process_console().err_line("[Boot] AI features will bypass gracefully.");
  }

  // 5. Print-server discovery; without DNS-SD only servers added by address are known.
  auto discovery = remote_printing::start_print_server_discovery();
  if (!discovery) {
    core::process_console().err_line("[Printing] LAN discovery unavailable: " + discovery.error());
    discovery = remote_printing::new_remote_printer_discovery();
  }

  // The states that commands receive; each later subsystem adds its own here.
  AppStates states;
  states.ai = std::move(orchestrator);
  states.security = std::move(*security_state);
  states.camera_bridge = std::make_shared<camera_bridge::CameraBridgeState>();
  states.whatsapp_bridge = std::make_shared<whatsapp_bridge::WhatsappBridgeState>();
  states.registry = std::make_shared<media::PrintPathRegistry>();
  states.spooler = printing::new_cups_spooler(core::process_console());
  states.discovery = std::move(*discovery);
  states.gallery_download_url = kiosk.gallery_download_url;

  // The window's configuration, then the window itself.
  shell::AppConfig config = build_config_on_large_stack(booth::web_service_origins(kiosk));
  auto shell = shell::create_gtk_webkit_shell(options);
  if (!shell) stop("Failed to build the application", shell.error());
  states.app = &(*shell)->handle();

  auto handler = [&states](shell::Invocation invocation, shell::Resolver resolve) {
    return dispatch_command(states, std::move(invocation), std::move(resolve));
  };
  // The operator page and its print worker start with the window and stop at its exit.
  std::unique_ptr<remote_operator::OperatorServer> operator_server;
  auto setup_app = [&operator_server, &states, &kiosk] {
    remote_operator::OperatorServerOptions operator_options;
    operator_options.password_hash = kiosk.operator_password_hash;
    operator_server = remote_operator::serve_remote_operator({states.security, states.registry, states.spooler},
                                                             operator_options);
  };
  // The shell ends the process once these steps are done.
  auto on_app_exit = [&operator_server, &states] {
    // The messaging bridge gets at most its bound from here. When the bound runs out the
    // bridge processes have been killed, and the process ends at once.
    const auto deadline = std::chrono::steady_clock::now() + states.whatsapp_bridge->timings.exit_bound;
    const bool stopped = whatsapp_bridge::stop_whatsapp_bridge_until(states.whatsapp_bridge, deadline);
    if (!stopped) core::end_process(0);
    // The page stops; a route or the print worker left inside a spooler call ends with the process.
    if (operator_server) operator_server->stop();
  };
  (*shell)->run(config, handler, setup_app, on_app_exit);
  std::unreachable();  // the shell ends the process
}

}  // namespace pictova::app
