/*
 * Turns a photo into a one-page PDF print job. print_photo_to_spooler checks the request and reads
 * the file; JPEGs then go through print_jpeg_scaled, which may decode them smaller, while other
 * formats are decoded whole and passed to spool_image_page. Both ways ask the spooler for the
 * printer and page, work out where the picture goes on a canvas, compose it over white and submit
 * the PDF. Placements are computed in the pixels of the full image, so they must be rescaled
 * whenever the decoded image is smaller. The only state kept between prints is a small memo of
 * recent canvas sizes.
 */
#include "printing/image_page.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <future>
#include <limits>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

#include "core/console.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "printing/pdf_page.hpp"
#include "printing/print_commands.hpp"

namespace pictova::printing {

namespace {

constexpr std::int64_t kMaxInt32 = std::numeric_limits<std::int32_t>::max();
constexpr std::uint32_t kMaxCopies = 32'767;
// The page is never composed finer than this: printers gain nothing from more.
constexpr double kMaxCanvasDpi = 300.0;
// Decoding may take up to this much memory for the pixels of the photo.
constexpr std::uint64_t kDecodeMemoryBytes = 512ull * 1024 * 1024;
// IPP statuses named in failure lines of steps that are ours, not the spooler's.
constexpr std::uint32_t kStatusNotSupported = 0x040B;
constexpr std::uint32_t kStatusInternalError = 0x0500;

// The lower bound of 1 keeps a very thin picture from vanishing: 0.3 rounds to 0 and becomes 1,
// while 2.5 becomes 3.
std::int32_t round_half_away(double v) {
  const double r = std::round(v);  // std::round rounds halves away from zero
  return static_cast<std::int32_t>(std::clamp<double>(r, 1, double(kMaxInt32)));
}

// An absent size passes; only a size that is given has to be finite and above zero.
bool positive_finite(const std::optional<float>& v) { return !v || (std::isfinite(*v) && *v > 0); }

std::uint32_t mm_to_pixels(double mm, double dpi) {
  // Written as a negated test so that NaN gives 0 as well as zero and negative lengths. For a real
  // length, 152.4 mm at 300 dpi is 1800 pixels.
  if (!(mm > 0)) return 0;
  return static_cast<std::uint32_t>(std::lround(mm / 25.4 * dpi));
}

}  // namespace

// Lower-case sides are the image's, upper-case ones the area's. When the result is marked rotated,
// its source rectangle refers to the image after the quarter turn. Example: 4000x3000 on 1200x1800
// with auto_rotate is turned to 3000x4000. Contain scales by 0.4 to 1200x1600 at y 100; Cover
// takes a source 2667 wide and 4000 high from x 166.
std::expected<PrintPlacement, std::string> compute_print_placement(std::int64_t w, std::int64_t h, std::int64_t W,
                                                                   std::int64_t H, FitMode fit_mode,
                                                                   bool auto_rotate) {
  if (w <= 0 || h <= 0 || W <= 0 || H <= 0) return std::unexpected(std::string(failure::kInvalidLayout.message));
  PrintPlacement p;
  // Turns only when one shape is wide and the other tall. A square image or a square area gains
  // nothing from turning and stays as it is.
  if (auto_rotate && w != h && (w > h) != (W > H) && W != H) {
    std::swap(w, h);
    p.rotated = true;
  }
  const auto whole_image = [&] {
    p.src_x = p.src_y = 0;
    p.src_width = static_cast<std::int32_t>(w);
    p.src_height = static_cast<std::int32_t>(h);
  };
  const auto whole_area = [&] {
    p.dst_x = p.dst_y = 0;
    p.dst_width = static_cast<std::int32_t>(W);
    p.dst_height = static_cast<std::int32_t>(H);
  };
  switch (fit_mode) {
    case FitMode::Contain: {
      // The smaller ratio makes both sides fit; the other side is left with a white border, split
      // evenly. With an odd remainder the extra pixel goes to the right or bottom.
      const double s = std::min(double(W) / double(w), double(H) / double(h));
      p.dst_width = round_half_away(double(w) * s);
      p.dst_height = round_half_away(s * double(h));
      p.dst_x = static_cast<std::int32_t>((W - p.dst_width) / 2);
      p.dst_y = static_cast<std::int32_t>((H - p.dst_height) / 2);
      whole_image();
      break;
    }
    case FitMode::Cover: {
      const double a = double(W) / double(H);
      // An image wider in proportion than the area keeps its full height and loses its sides;
      // otherwise it keeps its full width and loses top and bottom.
      if (double(w) / double(h) > a) {
        p.src_width = round_half_away(double(h) * a);
        p.src_x = static_cast<std::int32_t>((w - p.src_width) / 2);
        p.src_y = 0;
        p.src_height = static_cast<std::int32_t>(h);
      } else {
        p.src_height = round_half_away(double(w) / a);
        p.src_y = static_cast<std::int32_t>((h - p.src_height) / 2);
        p.src_x = 0;
        p.src_width = static_cast<std::int32_t>(w);
      }
      whole_area();
      break;
    }
    case FitMode::Stretch:
      whole_image();
      whole_area();
      break;
  }
  return p;
}

// The checks run in a fixed order and the first failure is the reply. A printer name of nothing
// but whitespace counts as none.
std::expected<void, PrintError> validate_print_request(const PrintPhotoRequest& request) {
  if (core::trim_unicode_whitespace(request.printer_name).empty())
    return std::unexpected(PrintError(failure::kNoPrinterSelected));
  if (request.copies < 1 || request.copies > kMaxCopies) return std::unexpected(PrintError(failure::kInvalidCopies));
  if (!positive_finite(request.paper_width_mm) || !positive_finite(request.paper_height_mm))
    return std::unexpected(PrintError(failure::kInvalidPaperSize));
  return {};
}

// Without a paper id the default choice is returned, even if sizes in millimetres were given.
// Otherwise a driver id wins, then the fallback table, and the request's own millimetres are used
// only for an id that neither knows.
std::expected<PaperChoice, PrintError> choose_paper(const PrintPhotoRequest& request) {
  PaperChoice choice;
  if (!request.paper_size_id) return choice;
  const std::string& id = *request.paper_size_id;
  if (auto number = parse_driver_paper_id(id)) {
    choice.kind = PaperChoice::Kind::Driver;
    choice.driver_number = *number;
    return choice;
  }
  choice.kind = PaperChoice::Kind::Custom;
  if (const FallbackPaper* fallback = find_fallback_paper(id)) {
    choice.width_mm = fallback->width_mm;
    choice.height_mm = fallback->height_mm;
    return choice;
  }
  if (request.paper_width_mm && request.paper_height_mm) {
    choice.width_mm = *request.paper_width_mm;
    choice.height_mm = *request.paper_height_mm;
    return choice;
  }
  return std::unexpected(PrintError(failure::kPaperIdInvalid));
}

namespace {

// With an open media file the bytes come from it, and the path is not opened again.
std::expected<std::string, std::string> read_print_file(const std::string& path, const media::MediaFile* file) {
  return file != nullptr ? file->read_all() : core::read_file(path);
}

std::expected<core::RgbaImage, std::string> decode_print_bytes(std::string_view bytes, const std::string& path,
                                                               std::optional<core::ImageSize> jpeg_shrink_to) {
  core::DecodeOptions options;
  // Four bytes per pixel, so the limit is 134,217,728 pixels.
  options.max_pixels = kDecodeMemoryBytes / 4;
  options.jpeg_shrink_to = jpeg_shrink_to;
  return core::decode_image_for_path(bytes, path, options);
}

}  // namespace

std::expected<core::RgbaImage, std::string> decode_print_image(const std::string& path, const media::MediaFile* file) {
  auto bytes = read_print_file(path, file);
  if (!bytes) return std::unexpected(bytes.error());
  return decode_print_bytes(*bytes, path, std::nullopt);
}

// Gives the smallest size at which the decoded image still has a pixel for each page pixel it
// covers, or nothing when the photo would be enlarged or printed one to one. Example: 4000x3000
// whose turned source 3000x4000 goes to 1200x1600 has factor 0.4, so 1600x1200 is enough. The
// larger of the two ratios is taken so that neither side falls short.
std::optional<core::ImageSize> print_decode_size(core::ImageSize image, const PrintPlacement& placement) {
  if (placement.src_width <= 0 || placement.src_height <= 0) return std::nullopt;
  // Both rectangles are in the turned frame when the placement turns the image; one factor
  // serves both frames.
  const double factor = std::max(double(placement.dst_width) / placement.src_width,
                                 double(placement.dst_height) / placement.src_height);
  if (!(factor < 1.0)) return std::nullopt;
  return core::ImageSize{static_cast<std::uint32_t>(std::ceil(image.width * factor)),
                         static_cast<std::uint32_t>(std::ceil(image.height * factor))};
}

// Moves the source rectangle from one decoded size of the image to another; the destination stays.
// Both sizes are given unturned and are swapped here when the placement is rotated. Neither may
// have a zero side.
PrintPlacement scale_placement(const PrintPlacement& placement, core::ImageSize from, core::ImageSize to) {
  if (placement.rotated) {
    std::swap(from.width, from.height);
    std::swap(to.width, to.height);
  }
  const auto map = [](std::int32_t start, std::int32_t length, std::uint32_t from_side, std::uint32_t to_side) {
    const double k = double(to_side) / double(from_side);
    const auto at = [&](double v) {
      return static_cast<std::int32_t>(std::clamp<double>(std::round(v * k), 0, double(to_side)));
    };
    std::int32_t first = std::min(at(start), static_cast<std::int32_t>(to_side) - 1);
    // The end is mapped and rounded, not the length, so the rectangle cannot run past the image.
    // Halving a side of 3000 takes start 166 and length 2667 to 83 and, from the end 2833, 1417:
    // length 1334. At least one pixel always remains.
    const std::int32_t end = std::max(at(double(start) + length), first + 1);
    return std::pair{first, end - first};
  };
  PrintPlacement out = placement;
  std::tie(out.src_x, out.src_width) = map(placement.src_x, placement.src_width, from.width, to.width);
  std::tie(out.src_y, out.src_height) = map(placement.src_y, placement.src_height, from.height, to.height);
  return out;
}

// Works out the printable area in portrait and swaps the sides last for landscape. A 101.6 by
// 152.4 mm area at 300 dpi gives 1200x1800, or 1800x1200 in landscape. A printer that reports no
// positive dpi gets the cap.
CanvasSize canvas_size_for(const PageSetup& page, Orientation orientation) {
  const double area_width_mm = double(page.paper_width_mm) - page.margin_left_mm - page.margin_right_mm;
  const double area_height_mm = double(page.paper_height_mm) - page.margin_bottom_mm - page.margin_top_mm;
  double dpi = page.dpi > 0 ? std::min<double>(page.dpi, kMaxCanvasDpi) : kMaxCanvasDpi;
  std::uint32_t width = mm_to_pixels(area_width_mm, dpi);
  std::uint32_t height = mm_to_pixels(area_height_mm, dpi);
  const double pixels = double(width) * double(height);
  if (pixels > double(core::kDefaultMaxPixels)) {
    // The pixel count grows with the square of the dpi, hence the root. The factor 0.999 leaves
    // room for the sides being rounded up afterwards.
    dpi *= std::sqrt(double(core::kDefaultMaxPixels) / pixels) * 0.999;
    width = mm_to_pixels(area_width_mm, dpi);
    height = mm_to_pixels(area_height_mm, dpi);
  }
  if (orientation == Orientation::Landscape) std::swap(width, height);
  return {width, height, dpi};
}

// Pixels are moved, never resampled, so a turn one way followed by a turn the other way restores
// the image exactly.
core::RgbaImage rotate_quarter(const core::RgbaImage& image, bool clockwise) {
  const std::uint32_t w = image.width(), h = image.height();
  core::RgbaImage out(h, w);
  for (std::uint32_t y = 0; y < h; ++y) {
    const auto* src = reinterpret_cast<const std::uint32_t*>(image.row(y));
    for (std::uint32_t x = 0; x < w; ++x) {
      // Clockwise: (x, y) goes to column h-1-y of row x; counter-clockwise: column y of row w-1-x.
      const std::uint32_t out_x = clockwise ? h - 1 - y : y;
      const std::uint32_t out_y = clockwise ? x : w - 1 - x;
      std::memcpy(out.row(out_y) + std::size_t{out_x} * 4, &src[x], 4);
    }
  }
  return out;
}

core::RgbaImage white_print_canvas(CanvasSize canvas) {
  core::RgbaImage page(canvas.width, canvas.height);
  // Sets the alpha bytes as well, so the canvas is opaque white.
  std::memset(page.data(), 0xFF, page.byte_count());
  return page;
}

// The placement's source rectangle must be in the pixels of the image passed in, after its turn if
// it is rotated. The paper is either an empty image or a canvas that is already white.
core::RgbaImage draw_print_canvas(core::RgbaImage image, const PrintPlacement& placement, CanvasSize canvas,
                                  core::RgbaImage paper) {
  // The turn comes before the crop because the source rectangle is measured in the turned image.
  if (placement.rotated) image = rotate_quarter(image, true);
  // Matching size is the only sign that the paper is ready: its content is not looked at, so a
  // caller must not pass a used canvas of that size.
  const bool white = paper.size() == core::ImageSize{canvas.width, canvas.height};
  core::RgbaImage page = white ? std::move(paper) : core::RgbaImage(canvas.width, canvas.height);

  // The source rectangle alone, when it is not the whole image.
  const bool whole = placement.src_x == 0 && placement.src_y == 0 &&
                     std::uint32_t(placement.src_width) == image.width() &&
                     std::uint32_t(placement.src_height) == image.height();
  if (!whole) {
    // Cropping first keeps pixels outside the rectangle from being averaged into the picture's
    // edges when it is scaled.
    core::RgbaImage cropped(static_cast<std::uint32_t>(placement.src_width),
                            static_cast<std::uint32_t>(placement.src_height));
    for (std::uint32_t y = 0; y < cropped.height(); ++y)
      std::memcpy(cropped.row(y), image.row(std::uint32_t(placement.src_y) + y) + std::size_t(placement.src_x) * 4,
                  cropped.stride());
    image = std::move(cropped);
  }
  const core::ImageSize target{static_cast<std::uint32_t>(placement.dst_width),
                               static_cast<std::uint32_t>(placement.dst_height)};

  // Each page pixel is written once: white paper where the picture is not, the picture's
  // rows as they are scaled, transparent pixels over the paper's white.
  const std::int64_t left = std::clamp<std::int64_t>(placement.dst_x, 0, page.width());
  // The end is never clamped below the start, so a picture lying wholly off the page gives an
  // empty range rather than a negative length in the fills below.
  const std::int64_t right = std::clamp<std::int64_t>(std::int64_t(placement.dst_x) + target.width, left, page.width());
  const std::int64_t top = std::clamp<std::int64_t>(placement.dst_y, 0, page.height());
  const std::int64_t bottom = std::clamp<std::int64_t>(std::int64_t(placement.dst_y) + target.height, top, page.height());
  for (std::int64_t y = 0; !white && y < std::int64_t(page.height()); ++y) {
    std::uint8_t* row = page.row(std::uint32_t(y));
    if (y < top || y >= bottom) {
      std::memset(row, 0xFF, page.stride());
      continue;
    }
    // In the picture's rows only the borders beside it are filled; compose writes the part
    // between.
    std::memset(row, 0xFF, std::size_t(left) * 4);
    std::memset(row + right * 4, 0xFF, std::size_t(page.width() - right) * 4);
  }
  const auto compose = [&](std::uint32_t y, const std::uint8_t* src) {
    const std::int64_t page_y = std::int64_t(placement.dst_y) + y;
    if (page_y < top || page_y >= bottom) return;
    std::uint8_t* dst = page.row(std::uint32_t(page_y));
    for (std::int64_t page_x = left; page_x < right; ++page_x) {
      // Measured from the unclamped position, so a picture that starts left of the page skips its
      // hidden columns instead of shifting.
      const std::uint8_t* s = src + std::size_t(page_x - placement.dst_x) * 4;
      std::uint8_t* d = dst + std::size_t(page_x) * 4;
      const unsigned a = s[3];
      if (a == 255) {
        d[0] = s[0];
        d[1] = s[1];
        d[2] = s[2];
      } else {
        // Blends over white, with 127 added to round to nearest. Black at alpha 128 gives (0 +
        // 32385 + 127) / 255 = 127, and white stays 255 at any alpha.
        for (int c = 0; c < 3; ++c) d[c] = static_cast<std::uint8_t>((s[c] * a + 255u * (255u - a) + 127u) / 255u);
      }
      d[3] = 0xFF;
    }
  };
  // At the right size already, the rows go straight to the page without passing through the
  // filter. Otherwise the scaler hands over its rows with their alpha kept, which compose needs
  // for blending.
  if (image.size() == target) {
    for (std::uint32_t y = 0; y < image.height(); ++y) compose(y, image.row(y));
  } else {
    core::resize_area_average_rows(image, target, core::Transparency::Keep, compose);
  }
  return page;
}

namespace {

// The printer, its paper and the canvas a picture is composed on.
struct PreparedPage {
  PrinterDetails details;
  PageSetup page;
  CanvasSize canvas;
};

std::expected<PreparedPage, PrintError> prepare_image_page(Spooler& spooler, const PrintPhotoRequest& request) {
  auto details = spooler.read_printer_details(request.printer_name);
  if (!details) return std::unexpected(std::move(details.error()));
  // Tested before the exception for paused printers, so a printer that is both offline and paused
  // is refused.
  if (details->status & (printer_bit::kOffline | printer_bit::kServerOffline))
    return std::unexpected(PrintError(failure::kPrinterOffline));
  // A paused printer takes the job whatever else it reports; it prints once resumed.
  if ((details->status & printer_bit::kErrorMask) && !(details->status & printer_bit::kPaused))
    return std::unexpected(PrintError(failure::kPrinterError));

  // The paper is settled before the page is requested, so an unusable paper id fails without a
  // prepare_page call.
  auto paper = choose_paper(request);
  if (!paper) return std::unexpected(std::move(paper.error()));
  auto page = spooler.prepare_page(*details, *paper);
  if (!page) return std::unexpected(std::move(page.error()));
  // Fewer copies than asked would be a silent loss.
  if (page->max_copies && request.copies > *page->max_copies)
    return std::unexpected(new_print_error(failure::kStartJobFailed,
                                           "The printer prints at most " + std::to_string(*page->max_copies) +
                                               " copies",
                                           kStatusNotSupported, spooler.console()));

  // The canvas is already swapped for landscape, so placements are computed for the page as it is
  // viewed.
  const CanvasSize canvas = canvas_size_for(*page, request.orientation);
  return PreparedPage{std::move(*details), std::move(*page), canvas};
}

std::expected<PrintPlacement, PrintError> place_on(const PreparedPage& page, core::ImageSize image,
                                                   const PrintPhotoRequest& request) {
  auto placement = compute_print_placement(image.width, image.height, page.canvas.width, page.canvas.height,
                                           request.fit_mode, request.auto_rotate);
  if (!placement) return std::unexpected(PrintError(code::kInvalidPrintLayout, std::move(placement.error())));
  return *placement;
}

std::expected<PrintResult, PrintError> finish_image_page(Spooler& spooler, const PrintPhotoRequest& request,
                                                         const PreparedPage& page, core::RgbaImage image,
                                                         const PrintPlacement& placement, std::string_view title,
                                                         core::RgbaImage paper = {}) {
  // An empty paper makes draw_print_canvas lay down the white itself.
  core::RgbaImage drawn = draw_print_canvas(std::move(image), placement, page.canvas, std::move(paper));
  // The page travels in the paper's portrait geometry; a landscape page is turned onto it.
  if (request.orientation == Orientation::Landscape) drawn = rotate_quarter(drawn, false);
  auto pdf = make_page_pdf(drawn, page.page);
  if (!pdf) return std::unexpected(new_print_error(failure::kRenderFailed, pdf.error(), kStatusInternalError,
                                                   spooler.console()));

  // The page is composed once whatever the number of copies; the spooler is given the count.
  auto job = spooler.submit_page(page.details, page.page, *pdf, title, request.copies);
  if (!job) return std::unexpected(std::move(job.error()));
  return PrintResult{true, *job, request.printer_name, std::string(kJobQueuedMessage)};
}

// The canvas that recent prints of each printer, paper and orientation were composed on.
// A print like one of them decodes its photo while the printer is asked for its page, at
// the scale that canvas needs; booths print the same kind of page all night.
class CanvasMemo {
 public:
  // Returns only a guess at the next canvas. The printer's settings may have changed since, so
  // print_jpeg_scaled still works from the page it is given.
  std::optional<CanvasSize> find(const PrintPhotoRequest& request) {
    const Key wanted = Key::of(request);
    std::lock_guard lock(mutex_);
    for (const auto& [key, canvas] : entries_)
      if (key == wanted) return canvas;
    return std::nullopt;
  }
  void remember(const PrintPhotoRequest& request, CanvasSize canvas) {
    std::lock_guard lock(mutex_);
    const Key key = Key::of(request);
    // The old entry goes before the size is checked, so refreshing a known key never pushes out
    // another one. Appending afterwards keeps the least recently remembered entry in front, which
    // is the one dropped at the limit.
    std::erase_if(entries_, [&](const auto& entry) { return entry.first == key; });
    if (entries_.size() >= kEntries) entries_.erase(entries_.begin());
    entries_.emplace_back(key, canvas);
  }

 private:
  // Holds the request fields that can change the canvas. Fit mode and auto_rotate are left out
  // because they affect only the placement on it.
  struct Key {
    std::string printer;
    std::optional<std::string> paper;
    std::optional<float> width_mm, height_mm;
    Orientation orientation;
    static Key of(const PrintPhotoRequest& r) {
      return {r.printer_name, r.paper_size_id, r.paper_width_mm, r.paper_height_mm, r.orientation};
    }
    bool operator==(const Key&) const = default;
  };
  static constexpr std::size_t kEntries = 16;
  std::mutex mutex_;
  std::vector<std::pair<Key, CanvasSize>> entries_;
};

// Never destroyed: a print caught in the spooler at exit still comes back to it.
CanvasMemo& canvas_memo() {
  static auto* memo = new CanvasMemo;
  return *memo;
}

// The detailed reason goes to the console only; the caller gets the fixed failure.
std::unexpected<PrintError> undecodable(Spooler& spooler, const std::string& path, const std::string& error) {
  spooler.console().err_line("[Printing] unable to decode " + path + ": " + error);
  return std::unexpected(PrintError(failure::kImageUndecodable));
}

// A JPEG is decoded at the smallest scale that still covers its place on the page: the
// page is learnt from the printer first. The answer stays what decoding first would give:
// a photo that does not decode is the reply whatever the printer says.
std::optional<std::expected<PrintResult, PrintError>> print_jpeg_scaled(Spooler& spooler,
                                                                        const PrintPhotoRequest& request,
                                                                        std::string_view bytes) {
  // The background decode holds this reference and a view of the caller's bytes, so both must
  // outlive it.
  const std::string& path = request.image_path;
  auto size = core::read_image_size(bytes, core::ImageFormat::Jpeg);
  if (!size) return std::nullopt;  // the whole decode tells why
  using Decoded = std::expected<core::RgbaImage, std::string>;
  // While the printer is asked, the photo decodes for the canvas of the last print like this
  // one (waited for whatever happens next, as it reads `bytes`).
  std::optional<core::ImageSize> early_size;
  // A future from std::async waits in its destructor, so leaving this function early, even by an
  // exception, cannot free the bytes under a running decode.
  std::future<Decoded> early;
  if (auto canvas = canvas_memo().find(request)) {
    if (auto guess = compute_print_placement(size->width, size->height, canvas->width, canvas->height,
                                             request.fit_mode, request.auto_rotate)) {
      // An empty size here means a decode at full scale, not that there is none.
      early_size = print_decode_size(*size, *guess);
      try {
        // The explicit launch policy starts a thread now; the default policy could put the work
        // off until get() and gain nothing.
        early = std::async(std::launch::async,
                           [bytes, &path, want = early_size] { return decode_print_bytes(bytes, path, want); });
      } catch (const std::system_error&) {
        // No thread to spare: the photo decodes after the printer answered, as a first print's does.
      }
    }
  }
  auto page = prepare_image_page(spooler, request);
  if (page) canvas_memo().remember(request, page->canvas);
  auto placement = page ? place_on(*page, *size, request) : std::unexpected(page.error());
  if (!placement) {
    // Whether a JPEG decodes does not depend on the scale: any decode tells.
    if (auto checked = early.valid() ? early.get() : decode_print_bytes(bytes, path, core::ImageSize{1, 1}); !checked)
      return undecodable(spooler, path, checked.error());
    // The photo has proved decodable, so the printer's or the layout's own error is the reply.
    return std::unexpected(std::move(placement.error()));
  }
  const std::optional<core::ImageSize> want = print_decode_size(*size, *placement);
  Decoded image = std::unexpected(std::string());
  core::RgbaImage paper;
  // Decode sizes are compared, not canvases: a changed page that needs the same pixels can still
  // use them. valid() has to be tested too, because without an early decode early_size is empty
  // and would equal an empty want.
  if (early.valid() && early_size == want) {
    paper = white_print_canvas(page->canvas);  // while the photo still decodes
    image = early.get();
  } else {
    // Another page this time: the early pixels would not fit it. They go before the photo is
    // decoded again, as the decode may be waiting for their room under the memory cap.
    if (early.valid()) (void)early.get();
    image = decode_print_bytes(bytes, path, want);
  }
  if (!image) return undecodable(spooler, path, image.error());
  // The placement was computed from the size in the header, while the decoder may return another
  // size than the one asked for. If 4000x3000 comes back as 2000x1500, a turned source of
  // 3000x4000 becomes 1500x2000.
  const PrintPlacement scaled = scale_placement(*placement, *size, image->size());
  return finish_image_page(spooler, request, *page, std::move(*image), scaled, kPhotoDocumentTitle,
                           std::move(paper));
}

}  // namespace

// Prints an image that is already decoded, at whatever size it has. It does not run
// validate_print_request, so a caller has to check the request first, as print_photo_to_spooler
// does.
std::expected<PrintResult, PrintError> spool_image_page(Spooler& spooler, const PrintPhotoRequest& request,
                                                        core::RgbaImage image, std::string_view title) {
  auto page = prepare_image_page(spooler, request);
  if (!page) return std::unexpected(std::move(page.error()));
  auto placement = place_on(*page, image.size(), request);
  if (!placement) return std::unexpected(std::move(placement.error()));
  return finish_image_page(spooler, request, *page, std::move(image), *placement, title);
}

// The cheap checks come first and the printer is asked last, so a bad path, extension or request
// is reported without contacting it.
std::expected<PrintResult, PrintError> print_photo_to_spooler(Spooler& spooler, const PrintPhotoRequest& request,
                                                              const media::MediaFile* file) {
  const std::string& path = request.image_path;
  if (core::trim_unicode_whitespace(path).empty()) return std::unexpected(PrintError(failure::kNoImageSelected));
  if (!has_printable_extension(path)) return std::unexpected(PrintError(failure::kImageExtension));
  struct stat st {};
  // Directories and other non-regular files are reported as missing too. The path is checked even
  // when an open media file is supplied.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::unexpected(PrintError(failure::kImageMissing));
  if (auto valid = validate_print_request(request); !valid) return std::unexpected(std::move(valid.error()));

  auto bytes = read_print_file(path, file);
  if (!bytes) return undecodable(spooler, path, bytes.error());
  if (core::image_format_for_path(path) == core::ImageFormat::Jpeg)
    if (auto printed = print_jpeg_scaled(spooler, request, *bytes)) return std::move(*printed);
  // Reached by the other formats and by JPEGs whose size could not be read. Decoding happens
  // before the printer is asked, so a broken photo is the reply whatever state the printer is in.
  auto image = decode_print_bytes(*bytes, path, std::nullopt);
  if (!image) return undecodable(spooler, path, image.error());
  return spool_image_page(spooler, request, std::move(*image), kPhotoDocumentTitle);
}

}  // namespace pictova::printing
