#include "booth/settings_media_types.hpp"

#include <array>

namespace pictova::booth {

namespace {

struct MediaType {
  std::string_view extension;
  std::string_view mime;
};

constexpr std::array<MediaType, 7> kMediaTypes = {{
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"mp4", "video/mp4"},
    {"webm", "video/webm"},
}};

}  // namespace

std::optional<std::string> media_mime_for_path(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  const auto dot = name.rfind('.');
  // A name whose only point leads it (".png") has no extension.
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  std::string extension = name.substr(dot + 1);
  for (char& c : extension)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (const auto& type : kMediaTypes)
    if (type.extension == extension) return std::string(type.mime);
  return std::nullopt;
}

std::string media_extension_for_mime(std::string_view mime) {
  // The first row of a type is its preferred extension ("jpg" before "jpeg").
  for (const auto& type : kMediaTypes)
    if (type.mime == mime) return std::string(type.extension);
  return "bin";
}

}  // namespace pictova::booth
