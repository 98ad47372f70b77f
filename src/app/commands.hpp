// The command surface: one table of commands, each with its way of running and its body.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "shell/shell.hpp"

namespace pictova::security {
struct SecurityState;
}
namespace pictova::media {
class PrintPathRegistry;
}
namespace pictova::camera_bridge {
struct CameraBridgeState;
}
namespace pictova::whatsapp_bridge {
struct WhatsappBridgeState;
}
namespace pictova::ai {
class AiOrchestrator;
}
namespace pictova::printing {
class Spooler;
}
namespace pictova::remote_printing {
struct RemotePrinterDiscovery;
}

namespace pictova::app {

// The process-wide states that commands receive by type. Built once by `run`.
struct AppStates {
  shell::AppHandle* app = nullptr;
  std::shared_ptr<security::SecurityState> security;
  std::shared_ptr<media::PrintPathRegistry> registry;
  std::shared_ptr<camera_bridge::CameraBridgeState> camera_bridge;
  std::shared_ptr<whatsapp_bridge::WhatsappBridgeState> whatsapp_bridge;
  // Null when start-up could not build it; never replaced.
  std::shared_ptr<const ai::AiOrchestrator> ai;
  std::shared_ptr<printing::Spooler> spooler;
  std::shared_ptr<remote_printing::RemotePrinterDiscovery> discovery;
  // The gallery site's origin for guests' download links; empty when kiosk.toml has none.
  std::string gallery_download_url;
};

class CommandArgs;

struct CommandSpec {
  std::string_view name;
  bool sync;
  shell::Reply (*body)(const CommandArgs& args, const AppStates& states);
};

const std::vector<CommandSpec>& command_table();

// Handles one call: false when the name is not a command (the shell rejects it).
// Synchronous commands answer before this returns; asynchronous ones run as one
// task each on the task pool and answer when done.
bool dispatch_command(const AppStates& states, shell::Invocation invocation, shell::Resolver resolve);

// The same over another table; the table must outlive the calls it starts.
bool dispatch_command_in(const std::vector<CommandSpec>& table, const AppStates& states,
                         shell::Invocation invocation, shell::Resolver resolve);

}  // namespace pictova::app
