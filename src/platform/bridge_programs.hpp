// Where the bridge programs are shipped: the Windows names without ".exe", and the
// Linux build folder in place of "win-x64".
#pragma once

namespace pictova::platform {

inline constexpr const char* kBridgeDistFolder = "linux-x64";
inline constexpr const char* kCameraBridgeFolder = "camera-bridge";
inline constexpr const char* kCameraBridgeProgram = "Pictova.CameraBridge";

}  // namespace pictova::platform
