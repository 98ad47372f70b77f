// Where the bridge programs are shipped: the Windows names without ".exe", and the
// Linux build folder in place of "win-x64".
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace pictova::platform {

inline constexpr const char* kBridgeDistFolder = "linux-x64";
inline constexpr const char* kCameraBridgeFolder = "camera-bridge";
inline constexpr const char* kCameraBridgeProgram = "Pictova.CameraBridge";

// The messaging bridge: a script host running a script, which drives its own browser.
inline constexpr const char* kWhatsappBridgeFolder = "whatsapp-bridge";
inline constexpr const char* kWhatsappScriptHost = "node";
inline constexpr const char* kWhatsappScriptFolder = "app";
inline constexpr const char* kWhatsappScript = "server.cjs";
inline constexpr const char* kWhatsappBrowserFolder = "chrome";
inline constexpr const char* kWhatsappBrowser = "chrome";

// Where a bridge program is looked for: the shell's resource folder (none when unknown)
// and the data directory, resolved only when needed.
struct BridgeHost {
  std::optional<std::filesystem::path> resource_dir;
  std::function<std::expected<std::filesystem::path, std::string>()> resolve_data_dir;
};

}  // namespace pictova::platform
