// Printing one picture as a one-page document: the request checks, the placement by fit
// mode, the page composed by us at the printer's resolution, and its hand-over to the
// spooler. All of it runs on one blocking worker.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/image.hpp"
#include "media/registry.hpp"
#include "printing/print_types.hpp"
#include "printing/spooler.hpp"

namespace pictova::printing {

inline constexpr std::string_view kPhotoDocumentTitle = "Pictova Photo";

// Where the image goes on the printable area. `rotated`: the image is turned 90 degrees
// clockwise before the source rectangle is taken.
struct PrintPlacement {
  std::int32_t src_x = 0, src_y = 0, src_width = 0, src_height = 0;
  std::int32_t dst_x = 0, dst_y = 0, dst_width = 0, dst_height = 0;
  bool rotated = false;
  bool operator==(const PrintPlacement&) const = default;
};

std::expected<PrintPlacement, std::string> compute_print_placement(std::int64_t image_width, std::int64_t image_height,
                                                                   std::int64_t printable_width,
                                                                   std::int64_t printable_height, FitMode fit_mode,
                                                                   bool auto_rotate);

// The printer name, the copies and any given paper dimensions.
std::expected<void, PrintError> validate_print_request(const PrintPhotoRequest& request);

// The paper the request names: the printer's default, a driver paper, a fallback size or
// the custom dimensions.
std::expected<PaperChoice, PrintError> choose_paper(const PrintPhotoRequest& request);

// Decodes by the format the extension names, from the already opened file when there is
// one (the content is not sniffed: a PNG named .jpg fails).
std::expected<core::RgbaImage, std::string> decode_print_image(const std::string& path, const media::MediaFile* file);

// The size a JPEG of `image` (upright) is decoded at for `placement` (made for that size): its
// source rectangle shrunk by the factor that still covers the destination in both directions,
// applied to the whole image; none when nothing shrinks.
std::optional<core::ImageSize> print_decode_size(core::ImageSize image, const PrintPlacement& placement);

// `placement`, made for an image of size `from` (upright), for the same image decoded at `to`:
// the source rectangle scaled, the destination unchanged.
PrintPlacement scale_placement(const PrintPlacement& placement, core::ImageSize from, core::ImageSize to);

// The size in pixels of the page's printable area at `dpi`, or lower when that would pass
// the image layer's pixel budget; landscape swaps the sides.
struct CanvasSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  double dpi = 0;
  bool operator==(const CanvasSize&) const = default;
};
CanvasSize canvas_size_for(const PageSetup& page, Orientation orientation);

// Draws `image` onto a white canvas of `canvas` by `placement`, transparent pixels over
// white (the paper). The image is consumed (turned in place when the placement says so).
// `paper`, when it is of the canvas's size, is that canvas already made white.
core::RgbaImage draw_print_canvas(core::RgbaImage image, const PrintPlacement& placement, CanvasSize canvas,
                                  core::RgbaImage paper = {});
// A white canvas, made while there is time to wait (its memory is fresh).
core::RgbaImage white_print_canvas(CanvasSize canvas);

// Turns an image 90 degrees, clockwise or counter-clockwise.
core::RgbaImage rotate_quarter(const core::RgbaImage& image, bool clockwise);

// Prints a picture on the request's printer and paper under `title`.
std::expected<PrintResult, PrintError> spool_image_page(Spooler& spooler, const PrintPhotoRequest& request,
                                                        core::RgbaImage image, std::string_view title);

// Checks the request and its file, decodes the photo and prints it. `file` is the file the
// media check opened, when there is one; the path is still checked first.
std::expected<PrintResult, PrintError> print_photo_to_spooler(Spooler& spooler, const PrintPhotoRequest& request,
                                                              const media::MediaFile* file = nullptr);

}  // namespace pictova::printing
