// The web UI's files, compressed into the program at build time (see tools/embed_assets.cpp).
#pragma once

#include <string_view>
#include <vector>

#include "shell/shell.hpp"

namespace pictova::shell {

// "/index.html", the script, the style sheet, three fonts, the logo and the background.
std::vector<EmbeddedAsset> embedded_assets();

// Base64 SHA-256 of the text of index.html's one inline <script>, for the page's policy.
std::string_view index_inline_script_sha256_b64();

}  // namespace pictova::shell
