// The command handlers of the tethered camera.
#pragma once

#include "app/commands.hpp"
#include "platform/bridge_programs.hpp"

namespace pictova::app {

// Where both bridges' programs are looked for: the shell's resource folder and the data
// directory.
platform::BridgeHost bridge_host(const AppStates& states);

shell::Reply cmd_tethered_camera_status(const CommandArgs& args, const AppStates& states);
shell::Reply cmd_start_tethered_camera(const CommandArgs& args, const AppStates& states);
shell::Reply cmd_recover_tethered_camera(const CommandArgs& args, const AppStates& states);
shell::Reply cmd_tethered_camera_preview(const CommandArgs& args, const AppStates& states);
shell::Reply cmd_capture_tethered_photo(const CommandArgs& args, const AppStates& states);
shell::Reply cmd_stop_tethered_camera_preview(const CommandArgs& args, const AppStates& states);
shell::Reply cmd_stop_tethered_camera(const CommandArgs& args, const AppStates& states);

}  // namespace pictova::app
