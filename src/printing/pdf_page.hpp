// A one-page PDF of our own making: the page is the paper, and the finished picture fills
// the printable area, so the spooler has nothing left to scale, turn or place.
#pragma once

#include <expected>
#include <string>

#include "core/image.hpp"
#include "printing/spooler.hpp"

namespace pictova::printing {

// `picture` is opaque and already in the paper's portrait geometry; it is stored as a
// high-quality JPEG stream.
std::expected<std::string, std::string> make_page_pdf(const core::RgbaImage& picture, const PageSetup& page);

}  // namespace pictova::printing
