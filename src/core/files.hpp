#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace pictova::core {

// Writes the bytes to a temporary file beside the target, flushes it to disk, renames
// it over the target and flushes the folder. On any failure the temporary file is
// removed and the target is left as it was. The error names the step and the
// system error's text.
std::expected<void, std::string> write_file_atomically(const std::filesystem::path& target,
                                                       std::string_view bytes);

// Reads a whole file. The error carries the system error's text.
std::expected<std::string, std::string> read_file(const std::filesystem::path& path);

// The text of an errno value ("No such file or directory").
std::string errno_text(int error_number);

}  // namespace pictova::core
