#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace pictova::booth {

inline constexpr const char* kDeviceIdFileName = ".pictova_device_id";

// The kiosk's stable identity, created on first use in the data directory.
std::expected<std::string, std::string> get_device_id();

// The same, for an identity folder given by the caller (created with its parents).
std::expected<std::string, std::string> get_device_id_in(const std::filesystem::path& folder);

}  // namespace pictova::booth
