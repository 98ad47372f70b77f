// The kiosk's own settings in "kiosk.toml" in the data directory: where the outside
// services are. Written by whoever installs the kiosk, never by the program.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace pictova::booth {

inline constexpr std::string_view kKioskSettingsFileName = "kiosk.toml";
// A few lines of settings; anything larger is refused unread.
inline constexpr std::uint64_t kMaxKioskSettingsBytes = 1 << 20;

// Empty text means "not set".
struct KioskSettings {
  std::string account_base_url;         // [account] base_url
  std::string account_publishable_key;  // [account] publishable_key
  std::string media_storage_url;        // [services] media_storage_url
  std::string ai_service_url;           // [services] ai_service_url
  // [services] gallery_download_url, kept only as a clean origin ("https://host[:port]",
  // http only for this computer); guests' links are it + "/download/<transaction id>".
  std::string gallery_download_url;
  // An Argon2id hash in its usual encoded form ("$argon2id$v=19$..."), never the password.
  std::string operator_password_hash;  // [operator] password_hash

  // Why something could not be used, one English line each, for the start-up warning.
  // Values are never quoted in them.
  std::vector<std::string> problems;
};

// Reads the file; a missing or broken file gives empty settings and a problem line.
// Never fails: the kiosk starts without them.
KioskSettings load_kiosk_settings(const std::filesystem::path& data_dir);

KioskSettings parse_kiosk_settings(std::string_view text);

// The origins ("scheme://host[:port]") of the services the web user interface calls
// itself: the account backend, media storage and the AI service. Unset or unusable
// addresses are left out.
std::vector<std::string> web_service_origins(const KioskSettings& settings);

// The gallery download address as an origin without a trailing "/"; fails with a short
// English reason (never repeating the address) when it is not https (http only for
// loopback) or carries credentials, a path, a query or a fragment.
std::expected<std::string, std::string> gallery_download_origin(std::string_view url);

}  // namespace pictova::booth
