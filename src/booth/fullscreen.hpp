#pragma once

#include <expected>
#include <string>

#include "shell/shell.hpp"

namespace pictova::booth {

// Switches the main window between full screen and windowed; answers the new state.
std::expected<bool, std::string> toggle_fullscreen(shell::AppHandle& app);

}  // namespace pictova::booth
