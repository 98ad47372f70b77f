// The one image layer: decoding PNG, JPEG, GIF and WebP into 8-bit RGBA, JPEG encoding
// and fit-in-box resizing. Codec headers stay in image.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace pictova::core {

enum class ImageFormat { Png, Jpeg, Gif, Webp };

struct ImageSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const ImageSize&) const = default;
};

// Decoding refuses any image whose declared width × height passes this, before it
// takes any pixel memory (a forged header must not make us allocate gigabytes).
inline constexpr std::uint64_t kDefaultMaxPixels = 100'000'000;

struct DecodedImageAccess;

// 8-bit RGBA, rows packed without padding. Move-only: pixel buffers are large.
class RgbaImage {
 public:
  RgbaImage() = default;
  // The pixels are left uninitialised; the caller fills every byte.
  RgbaImage(std::uint32_t width, std::uint32_t height);
  RgbaImage(RgbaImage&&) noexcept = default;
  RgbaImage& operator=(RgbaImage&&) noexcept = default;

  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  ImageSize size() const { return {width_, height_}; }
  std::size_t stride() const { return std::size_t{width_} * 4; }
  std::size_t byte_count() const { return stride() * height_; }
  bool empty() const { return byte_count() == 0; }

  std::uint8_t* data() { return pixels_.get(); }
  const std::uint8_t* data() const { return pixels_.get(); }
  std::span<std::uint8_t> pixels() { return {pixels_.get(), byte_count()}; }
  std::span<const std::uint8_t> pixels() const { return {pixels_.get(), byte_count()}; }
  std::uint8_t* row(std::uint32_t y) { return pixels_.get() + stride() * y; }
  const std::uint8_t* row(std::uint32_t y) const { return pixels_.get() + stride() * y; }

  RgbaImage clone() const;

 private:
  // Large buffers are mapped with huge pages: first-touch page faults otherwise cost
  // more than decoding a photo.
  struct Release {
    std::size_t mapped;  // bytes mapped, or 0 for an ordinary heap block
    void operator()(std::uint8_t* pixels) const;
  };

  friend struct DecodedImageAccess;

  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  std::unique_ptr<std::uint8_t[], Release> pixels_;
  // A decoded image's share of the process-wide cap on decoded pixel memory, given
  // back when the image goes (see decoded_pixel_memory_cap).
  std::shared_ptr<void> memory_share_;
};

struct DecodeOptions {
  std::uint64_t max_pixels = kDefaultMaxPixels;
  // JPEG only, and only where an exact decode is not needed: decode at the smallest
  // of the codec's scales (down to 1/8) whose result still covers this size in both
  // directions (upright, as the result comes out). Other formats ignore it.
  std::optional<ImageSize> jpeg_shrink_to;
  // An image whose data ends before its last row is a decode failure, so that nothing
  // half grey is stored or printed. Set for pictures that are only looked at
  // (thumbnails, previews): a cut JPEG then shows the rows it has.
  bool accept_truncated = false;
};

// The format from the content's first bytes (magic numbers), or none.
std::optional<ImageFormat> sniff_image_format(std::string_view bytes);

// The format named by the file name's extension (png, jpg, jpeg, gif, webp; letter
// case ignored), or none. The content is never looked at.
std::optional<ImageFormat> image_format_for_path(const std::filesystem::path& path);

// Width and height from the header alone; no pixels are decoded. For GIF and animated
// WebP this is the logical screen (canvas). For a JPEG with an EXIF orientation it is
// the upright size, as decoding gives it.
std::expected<ImageSize, std::string> read_image_size(std::string_view bytes, ImageFormat format);

// Every decode below gives upright pixels (a JPEG's EXIF orientation is applied), or an
// error text that starts with "Failed to decode " and the format, or the budget's
// "The image is too large: ..."; a decode that did not finish never hands out pixels.
//
// Decoding chosen by content: fails with "The image format could not be determined"
// for bytes of no known format. GIF and WebP give their first frame.
std::expected<RgbaImage, std::string> decode_image(std::string_view bytes, const DecodeOptions& options = {});

// Decoding chosen by the extension of `name` (a PNG named .jpg fails).
std::expected<RgbaImage, std::string> decode_image_for_path(std::string_view bytes, const std::filesystem::path& name,
                                                            const DecodeOptions& options = {});

// Decoding in a format the caller has already chosen.
std::expected<RgbaImage, std::string> decode_image_as(std::string_view bytes, ImageFormat format,
                                                      const DecodeOptions& options = {});

// Baseline JPEG, three components, 4:2:0 chroma; quality 1..100. The alpha channel is
// ignored: transparent pixels keep their stored colour, nothing is blended.
std::expected<std::string, std::string> encode_jpeg(const RgbaImage& image, int quality);

// encode_jpeg(decode_image(bytes, options), quality): the same bytes, and the error text of
// the step that failed. A JPEG that needs no turning and no colour conversion is encoded
// while it is still being decoded, on a second thread, as a pipe between a decoder and an
// encoder would run.
struct ReencodeFailure {
  enum class Step { Decode, Encode } step;
  std::string text;
};
std::expected<std::string, ReencodeFailure> reencode_as_jpeg(std::string_view bytes, int quality,
                                                            const DecodeOptions& options = {});

// How resizing treats alpha. Keep: colours are weighted by alpha, so the colour of an
// invisible pixel never bleeds into its neighbours. Drop: alpha is ignored, every pixel
// counts with its stored colour and the result is opaque (for callers that will throw
// alpha away anyway, such as JPEG output).
enum class Transparency { Keep, Drop };

// The size that fits `source` in `box` keeping the aspect ratio: the factor is the
// smaller of box/source over both sides, each side rounded to the nearest pixel and at
// least 1. Smaller images are enlarged.
ImageSize fit_in_box(ImageSize source, ImageSize box);

// Area-average (box filter) resampling to exactly `target`: every target pixel is the
// mean of the source area it covers. Each side of `target` must be at least 1.
RgbaImage resize_area_average(const RgbaImage& source, ImageSize target,
                              Transparency transparency = Transparency::Keep);

// The rows of resize_area_average, handed to `take` top to bottom (target.width RGBA
// pixels, valid during the call) instead of kept: for callers that place them elsewhere.
void resize_area_average_rows(const RgbaImage& source, ImageSize target, Transparency transparency,
                              const std::function<void(std::uint32_t y, const std::uint8_t* row)>& take);

struct FitOptions {
  std::uint64_t max_pixels = kDefaultMaxPixels;
  // Let JPEG decoding shrink on load before the area average (faster, not exact).
  bool shrink_on_load = false;
  Transparency transparency = Transparency::Keep;
  // As DecodeOptions::accept_truncated.
  bool accept_truncated = false;
};

// Decode and scale into `box` in one step: the target size is fit_in_box of the
// image's declared size.
std::expected<RgbaImage, std::string> decode_to_fit(std::string_view bytes, ImageFormat format, ImageSize box,
                                                    const FitOptions& options = {});

// Decoded pixel memory of the whole process. Each decode first waits until its pixels
// fit beside those of the decoded images still alive, so a burst of large images slows
// down instead of exhausting the machine; a decode always runs when no other decoded
// image is alive, and never waits while its own thread still holds one it decoded (it
// could be waiting for itself). The cap is a quarter of the machine's memory, at least
// 256 MiB.
std::uint64_t decoded_pixel_memory_cap();
// For tests and tuning: 0 restores the default.
void set_decoded_pixel_memory_cap(std::uint64_t bytes);
// The bytes now held by decoded images and decodes under way.
std::uint64_t decoded_pixel_memory_in_use();

// Width and height of the JPEG in an open file, from its markers alone: reading stops
// before the first scan's compressed data, so a large photo is never read whole. The
// error is libjpeg's own text ("Empty input file", "Not a JPEG file: starts with ...").
std::expected<ImageSize, std::string> read_jpeg_file_size(std::FILE* file);

}  // namespace pictova::core
