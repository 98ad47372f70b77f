// File extensions and media types of the files the settings keep beside the document.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace pictova::booth {

// The media type that belongs to the file name's extension (png, jpg/jpeg, gif, webp,
// mp4, webm, letter case ignored), or none. The content is never looked at.
std::optional<std::string> media_mime_for_path(const std::filesystem::path& path);

// The extension for a media type (compared exactly); "bin" for any type not in the table.
std::string media_extension_for_mime(std::string_view mime);

}  // namespace pictova::booth
