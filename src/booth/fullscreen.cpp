/*
 * Reads the main window's state, asks for the opposite and passes on the first error.
 */
#include "booth/fullscreen.hpp"

namespace pictova::booth {

std::expected<bool, std::string> toggle_fullscreen(shell::AppHandle& app) {
  constexpr std::string_view kMain = "main";
  if (!app.has_window(kMain)) return std::unexpected(std::string("Main window not found"));
  auto now = app.is_fullscreen(kMain);
  if (!now) return std::unexpected(now.error());
  const bool wanted = !*now;
  if (auto set = app.set_fullscreen(kMain, wanted); !set) return std::unexpected(set.error());
  // The state that was requested; the window is not asked again.
  return wanted;
}

}  // namespace pictova::booth
