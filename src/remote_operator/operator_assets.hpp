// The operator page's files, embedded at build time (tools/embed_assets.cpp --page).
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace pictova::remote_operator {

struct EmbeddedAsset {
  std::string_view path;
  std::string_view mime;
  const unsigned char* data;
  std::size_t size;
};

// "/operator/index.html", "/operator/app.js" and "/operator/style.css", as written.
std::vector<EmbeddedAsset> embedded_assets();

}  // namespace pictova::remote_operator
