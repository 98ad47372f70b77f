#include "core/image.hpp"
#include "core/memory.hpp"

#include <gif_lib.h>
#include <png.h>
#include <sys/mman.h>
#include <turbojpeg.h>
#include <unistd.h>
#include <webp/decode.h>
#include <webp/demux.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

// jpeglib.h needs FILE and size_t declared first.
#include <jpeglib.h>
#include <jerror.h>

namespace pictova::core {

// How a decoder hands its share of the memory cap to the image it returns.
struct DecodedImageAccess {
  static void keep(RgbaImage& image, std::shared_ptr<void> share) { image.memory_share_ = std::move(share); }
};

namespace {

constexpr std::string_view kUnknownFormat = "The image format could not be determined";

std::string too_large(std::uint64_t width, std::uint64_t height, std::uint64_t max_pixels) {
  return "The image is too large: " + std::to_string(width) + "x" + std::to_string(height) +
         " pixels exceeds the limit of " + std::to_string(max_pixels) + " pixels";
}

const char* format_name(ImageFormat format) {
  switch (format) {
    case ImageFormat::Png: return "PNG";
    case ImageFormat::Jpeg: return "JPEG";
    case ImageFormat::Gif: return "GIF";
    case ImageFormat::Webp: return "WebP";
  }
  return "image";
}

std::string decoder_failure(ImageFormat format, const std::exception& e) {
  const bool memory = dynamic_cast<const std::bad_alloc*>(&e) != nullptr;
  return "Failed to decode " + std::string(format_name(format)) + ": " + (memory ? "out of memory" : e.what());
}

// Checked before anything of the image's size is allocated.
std::expected<void, std::string> check_budget(std::uint64_t width, std::uint64_t height, std::uint64_t max_pixels,
                                              std::string_view format) {
  if (width == 0 || height == 0)
    return std::unexpected("Failed to decode " + std::string(format) + ": the image has no pixels");
  if (width > 0xFFFFFFFFu || height > 0xFFFFFFFFu || width * height > max_pixels)
    return std::unexpected(too_large(width, height, max_pixels));
  return {};
}

// ---- The process-wide cap on decoded pixel memory ----

std::uint64_t default_memory_cap() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGE_SIZE);
  const std::uint64_t floor = std::uint64_t{256} << 20;
  if (pages <= 0 || page_size <= 0) return floor;
  return std::max(floor, static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size) / 4);
}

class MemoryGate {
 public:
  // Never destroyed: a decode left waiting at exit (beside a print caught in the spooler)
  // still waits in it, and the exit must neither wait for it nor free it under it.
  static MemoryGate& instance() {
    static auto* gate = new MemoryGate;
    return *gate;
  }

  // Waits for room unless nothing else is held or this thread holds a share already.
  void enter(std::uint64_t bytes, bool holder) {
    std::unique_lock lock(mutex_);
    if (!holder) room_.wait(lock, [&] { return in_use_ == 0 || in_use_ + bytes <= cap_; });
    in_use_ += bytes;
  }

  void leave(std::uint64_t bytes) {
    {
      std::lock_guard lock(mutex_);
      in_use_ -= bytes;
    }
    room_.notify_all();
  }

  std::uint64_t cap() {
    std::lock_guard lock(mutex_);
    return cap_;
  }

  void set_cap(std::uint64_t bytes) {
    {
      std::lock_guard lock(mutex_);
      cap_ = bytes == 0 ? default_memory_cap() : bytes;
    }
    room_.notify_all();
  }

  std::uint64_t in_use() {
    std::lock_guard lock(mutex_);
    return in_use_;
  }

 private:
  MemoryGate() : cap_(default_memory_cap()) {}

  std::mutex mutex_;
  std::condition_variable room_;
  std::uint64_t in_use_ = 0;
  std::uint64_t cap_;
};

// How many shares the decodes of each thread still hold, wherever the images went since.
using ThreadShares = std::shared_ptr<std::atomic<std::uint64_t>>;

const ThreadShares& this_thread_shares() {
  thread_local const ThreadShares shares = std::make_shared<std::atomic<std::uint64_t>>(0);
  return shares;
}

// One decode's share of the gate: taken before its pixel memory, shrunk to what the
// returned image keeps, given back with that image.
class MemoryShare {
 public:
  explicit MemoryShare(std::uint64_t bytes) : bytes_(bytes), owner_(this_thread_shares()) {
    MemoryGate::instance().enter(bytes_, owner_->load() > 0);
    owner_->fetch_add(1);
  }
  ~MemoryShare() {
    MemoryGate::instance().leave(bytes_);
    owner_->fetch_sub(1);
  }
  MemoryShare(const MemoryShare&) = delete;
  MemoryShare& operator=(const MemoryShare&) = delete;

  void shrink_to(std::uint64_t bytes) {
    if (bytes >= bytes_) return;
    MemoryGate::instance().leave(bytes_ - bytes);
    bytes_ = bytes;
  }

 private:
  std::uint64_t bytes_;
  ThreadShares owner_;
};

std::shared_ptr<MemoryShare> take_memory_share(std::uint64_t bytes) { return std::make_shared<MemoryShare>(bytes); }

std::uint64_t rgba_bytes(std::uint64_t width, std::uint64_t height) { return width * height * 4; }

RgbaImage keep_share(RgbaImage image, std::shared_ptr<MemoryShare> share) {
  share->shrink_to(image.byte_count());
  DecodedImageAccess::keep(image, std::move(share));
  return image;
}

// ---- EXIF orientation (JPEG) ----

// The orientation (1..8) in an APP1 payload that holds EXIF data; 1 for anything else.
// Every offset comes from the file, so each is checked against the payload.
int exif_orientation(const std::uint8_t* data, std::size_t size) {
  if (size < 6 || std::memcmp(data, "Exif\0\0", 6) != 0) return 1;
  const std::uint8_t* tiff = data + 6;
  const std::size_t length = size - 6;
  if (length < 8) return 1;
  bool little = false;
  if (tiff[0] == 'I' && tiff[1] == 'I') {
    little = true;
  } else if (tiff[0] != 'M' || tiff[1] != 'M') {
    return 1;
  }
  auto u16 = [&](std::size_t at) -> std::uint32_t {
    return little ? tiff[at] | (tiff[at + 1] << 8) : (tiff[at] << 8) | tiff[at + 1];
  };
  auto u32 = [&](std::size_t at) -> std::uint32_t {
    return little ? u16(at) | (u16(at + 2) << 16) : (u16(at) << 16) | u16(at + 2);
  };
  if (u16(2) != 42) return 1;
  const std::uint32_t ifd = u32(4);
  if (ifd < 8 || ifd > length - 2) return 1;
  const std::uint32_t entries = u16(ifd);
  for (std::uint32_t i = 0; i < entries; ++i) {
    const std::size_t entry = std::size_t{ifd} + 2 + std::size_t{i} * 12;
    if (entry + 12 > length) return 1;
    if (u16(entry) != 0x0112) continue;
    // One SHORT, stored at the start of the value field.
    if (u16(entry + 2) != 3 || u32(entry + 4) != 1) return 1;
    const std::uint32_t value = u16(entry + 8);
    return value >= 1 && value <= 8 ? static_cast<int>(value) : 1;
  }
  return 1;
}

bool swaps_sides(int orientation) { return orientation >= 5 && orientation <= 8; }

// The picture as it is meant to be seen. Destination pixel (x, y) comes from the source
// at start + x * step_x + y * step_y (in pixels); worked in tiles so that the turned
// cases read the source with some locality.
RgbaImage upright(RgbaImage source, int orientation) {
  if (orientation < 2 || orientation > 8 || source.empty()) return source;
  const std::ptrdiff_t w = source.width();
  const std::ptrdiff_t h = source.height();
  const std::ptrdiff_t last_row = (h - 1) * w;
  std::ptrdiff_t start = 0, step_x = 1, step_y = w;
  switch (orientation) {
    case 2: start = w - 1, step_x = -1, step_y = w; break;                // mirrored left to right
    case 3: start = last_row + w - 1, step_x = -1, step_y = -w; break;    // turned half way
    case 4: start = last_row, step_x = 1, step_y = -w; break;             // mirrored top to bottom
    case 5: start = 0, step_x = w, step_y = 1; break;                     // transposed
    case 6: start = last_row, step_x = -w, step_y = 1; break;             // to be turned clockwise
    case 7: start = last_row + w - 1, step_x = -w, step_y = -1; break;    // transversed
    case 8: start = w - 1, step_x = w, step_y = -1; break;                // to be turned anticlockwise
  }
  const bool swap = swaps_sides(orientation);
  RgbaImage out(static_cast<std::uint32_t>(swap ? h : w), static_cast<std::uint32_t>(swap ? w : h));
  const auto* src = reinterpret_cast<const std::uint8_t*>(source.data());
  constexpr std::uint32_t kTile = 64;
  for (std::uint32_t ty = 0; ty < out.height(); ty += kTile) {
    const std::uint32_t y_end = std::min(out.height(), ty + kTile);
    for (std::uint32_t tx = 0; tx < out.width(); tx += kTile) {
      const std::uint32_t x_end = std::min(out.width(), tx + kTile);
      for (std::uint32_t y = ty; y < y_end; ++y) {
        std::uint8_t* dst = out.row(y) + std::size_t{tx} * 4;
        std::ptrdiff_t at = start + static_cast<std::ptrdiff_t>(tx) * step_x + static_cast<std::ptrdiff_t>(y) * step_y;
        for (std::uint32_t x = tx; x < x_end; ++x, at += step_x, dst += 4) std::memcpy(dst, src + at * 4, 4);
      }
    }
  }
  return out;
}

// ---- PNG (every colour type and depth to RGBA8; samples taken as stored, no gamma) ----

struct PngRead {
  std::string_view bytes;
  std::size_t offset = 0;
  std::string error;
  std::uint64_t max_pixels = 0;
  bool header_only = false;
  ImageSize size;
  std::string refusal;  // the budget's answer, when it refused
  std::shared_ptr<MemoryShare> share;
  RgbaImage image;
  std::vector<png_bytep> rows;
};

void png_fail(png_structp png, png_const_charp message) {
  static_cast<PngRead*>(png_get_error_ptr(png))->error = message;
  png_longjmp(png, 1);
}

void png_ignore_warning(png_structp, png_const_charp) {}

void png_read_memory(png_structp png, png_bytep data, std::size_t length) {
  auto* st = static_cast<PngRead*>(png_get_io_ptr(png));
  if (st->bytes.size() - st->offset < length) png_error(png, "Read beyond end of data");
  std::memcpy(data, st->bytes.data() + st->offset, length);
  st->offset += length;
}

// Every libpng call happens here: its errors longjmp back into this frame, which holds
// no objects that need destroying; all state lives in `st`.
bool run_png_read(png_structp png, png_infop info, PngRead* st) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_read_fn(png, st, png_read_memory);
  png_read_info(png, info);
  const png_uint_32 width = png_get_image_width(png, info);
  const png_uint_32 height = png_get_image_height(png, info);
  st->size = {width, height};
  if (st->header_only) return true;
  if (auto ok = check_budget(width, height, st->max_pixels, "PNG"); !ok) {
    st->refusal = ok.error();
    return false;
  }
  const int colour = png_get_color_type(png, info);
  const int depth = png_get_bit_depth(png, info);
  const bool has_trns = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
  if (colour == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (colour == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
  if (has_trns) png_set_tRNS_to_alpha(png);
  if (depth == 16) png_set_scale_16(png);
  if (colour == PNG_COLOR_TYPE_GRAY || colour == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
  if ((colour & PNG_COLOR_MASK_ALPHA) == 0 && !has_trns) png_set_filler(png, 0xFF, PNG_FILLER_AFTER);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  if (png_get_rowbytes(png, info) != std::size_t{width} * 4) png_error(png, "unexpected row layout");
  st->share = take_memory_share(rgba_bytes(width, height));
  st->image = RgbaImage(width, height);
  st->rows.resize(height);
  for (png_uint_32 y = 0; y < height; ++y) st->rows[y] = st->image.row(y);
  png_read_image(png, st->rows.data());
  return true;
}

std::expected<PngRead, std::string> read_png(std::string_view bytes, std::uint64_t max_pixels, bool header_only) {
  PngRead st;
  st.bytes = bytes;
  st.max_pixels = max_pixels;
  st.header_only = header_only;
  struct Handles {
    png_structp png = nullptr;
    png_infop info = nullptr;
    ~Handles() { png_destroy_read_struct(&png, &info, nullptr); }
  } h;
  h.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &st, png_fail, png_ignore_warning);
  if (h.png == nullptr) return std::unexpected(std::string("Failed to decode PNG: out of memory"));
  h.info = png_create_info_struct(h.png);
  const bool ok = h.info != nullptr && run_png_read(h.png, h.info, &st);
  if (!st.refusal.empty()) return std::unexpected(st.refusal);
  if (!ok) return std::unexpected("Failed to decode PNG: " + (st.error.empty() ? std::string("out of memory") : st.error));
  return st;
}

std::expected<ImageSize, std::string> png_size(std::string_view bytes) {
  auto r = read_png(bytes, 0, true);
  if (!r) return std::unexpected(r.error());
  return r->size;
}

std::expected<RgbaImage, std::string> decode_png(std::string_view bytes, const DecodeOptions& options) {
  auto r = read_png(bytes, options.max_pixels, false);
  if (!r) return std::unexpected(r.error());
  return keep_share(std::move(r->image), std::move(r->share));
}

// ---- JPEG (libjpeg-turbo's decompressor with its SIMD paths; TurboJPEG to encode) ----

struct TjHandle {
  tjhandle h;
  explicit TjHandle(tjhandle handle) : h(handle) {}
  ~TjHandle() {
    if (h != nullptr) tjDestroy(h);
  }
  TjHandle(const TjHandle&) = delete;
  TjHandle& operator=(const TjHandle&) = delete;
  std::string error() const { return tjGetErrorStr2(h); }
};

// Worst-case JPEG sizes from which an encode writes into its own huge-page room (about a
// 1.4-megapixel image and up); smaller ones keep TurboJPEG's buffer, sized to the result.
constexpr unsigned long kLargeJpegBound = 4ul << 20;

// A progressive file with thousands of scans costs minutes of CPU for nothing.
constexpr int kMaxJpegScans = 500;

struct JpegError {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX] = {};
  bool strict = true;    // a truncated image fails
  bool ran_out = false;  // the data ended before the decoder was done with it
  bool starved = false;  // and a scan needed bits that were not there
};

JpegError& jpeg_error_of(j_common_ptr cinfo) { return *reinterpret_cast<JpegError*>(cinfo->err); }

// Every error leaves through here, whatever warnings came before: nothing decoded so
// far is handed out.
[[noreturn]] void jpeg_fail(j_common_ptr cinfo) {
  JpegError& err = jpeg_error_of(cinfo);
  (*cinfo->err->format_message)(cinfo, err.message);
  std::longjmp(err.jump, 1);
}

[[noreturn]] void jpeg_fail_with(j_common_ptr cinfo, const char* text) {
  JpegError& err = jpeg_error_of(cinfo);
  std::snprintf(err.message, sizeof err.message, "%s", text);
  std::longjmp(err.jump, 1);
}

// Warnings alone never fail a decode: two stray bytes before a marker are common and
// every viewer shows such a file. Running out of data is noted; a cut baseline file
// shows it as the end of data first and then a scan short of bits.
void jpeg_note(j_common_ptr cinfo, int level) {
  if (level >= 0) return;  // trace messages
  JpegError& err = jpeg_error_of(cinfo);
  if (cinfo->err->msg_code == JWRN_JPEG_EOF) err.ran_out = true;
  if (cinfo->err->msg_code == JWRN_HIT_MARKER && err.ran_out) {
    err.starved = true;
    // The rest would only be filled with grey.
    if (err.strict) jpeg_fail_with(cinfo, "Premature end of JPEG file");
  }
  ++cinfo->err->num_warnings;
}

void jpeg_limit_scans(j_common_ptr cinfo) {
  if (cinfo->is_decompressor && reinterpret_cast<j_decompress_ptr>(cinfo)->input_scan_number > kMaxJpegScans)
    jpeg_fail_with(cinfo, "Progressive JPEG image has more than 500 scans");
}

// The smallest scale n/8 (n = 1..8) whose output still covers `want`.
unsigned jpeg_scale_eighths(std::uint32_t width, std::uint32_t height, std::optional<ImageSize> want) {
  if (!want) return 8;
  for (unsigned n = 1; n < 8; ++n) {
    const std::uint64_t w = (std::uint64_t{width} * n + 7) / 8;
    const std::uint64_t h = (std::uint64_t{height} * n + 7) / 8;
    if (w >= want->width && h >= want->height) return n;
  }
  return 8;
}

// Adobe CMYK JPEGs store inverted values: each channel times K gives the colour.
void cmyk_to_rgba_in_place(std::uint8_t* p, std::size_t pixels) {
  for (std::size_t i = 0; i < pixels; ++i, p += 4) {
    const unsigned k = p[3];
    p[0] = static_cast<std::uint8_t>((p[0] * k + 127) / 255);
    p[1] = static_cast<std::uint8_t>((p[1] * k + 127) / 255);
    p[2] = static_cast<std::uint8_t>((p[2] * k + 127) / 255);
    p[3] = 255;
  }
}

// All of one decode's state, so that the frame which calls setjmp holds nothing that
// needs destroying when libjpeg jumps back into it.
struct JpegRead {
  std::string_view bytes;
  const DecodeOptions* options = nullptr;  // none: header only
  jpeg_decompress_struct cinfo{};
  JpegError err;
  jpeg_progress_mgr progress{};
  bool created = false;
  ImageSize stored;  // as coded, before the orientation
  int orientation = 1;
  bool cmyk = false;
  std::string refusal;  // the budget's answer, when it refused
  std::shared_ptr<MemoryShare> share;
  RgbaImage image;
  std::vector<JSAMPROW> rows;
  // When set: called once the output layout is known, before the first row is decoded.
  std::function<void(JpegRead&)> on_start;
  // When set: told how many rows are done, every few rows and at the end.
  std::function<void(std::uint32_t)> on_rows;

  JpegRead() = default;
  JpegRead(const JpegRead&) = delete;
  JpegRead& operator=(const JpegRead&) = delete;
  ~JpegRead() {
    if (created) jpeg_destroy_decompress(&cinfo);
  }
};

int orientation_in_markers(jpeg_saved_marker_ptr marker) {
  for (; marker != nullptr; marker = marker->next) {
    if (marker->marker != JPEG_APP0 + 1) continue;
    if (marker->data_length >= 6 && std::memcmp(marker->data, "Exif\0\0", 6) == 0)
      return exif_orientation(marker->data, marker->data_length);
  }
  return 1;
}

bool run_jpeg_read(JpegRead* st) {
  j_decompress_ptr cinfo = &st->cinfo;
  cinfo->err = jpeg_std_error(&st->err.pub);
  st->err.pub.error_exit = jpeg_fail;
  st->err.pub.emit_message = jpeg_note;
  st->err.strict = st->options == nullptr || !st->options->accept_truncated;
  if (setjmp(st->err.jump)) return false;
  jpeg_create_decompress(cinfo);
  st->created = true;
  st->progress.progress_monitor = jpeg_limit_scans;
  cinfo->progress = &st->progress;
  jpeg_mem_src(cinfo, reinterpret_cast<const unsigned char*>(st->bytes.data()),
               static_cast<unsigned long>(st->bytes.size()));
  jpeg_save_markers(cinfo, JPEG_APP0 + 1, 0xFFFF);
  jpeg_read_header(cinfo, TRUE);
  st->stored = {cinfo->image_width, cinfo->image_height};
  st->orientation = orientation_in_markers(cinfo->marker_list);
  if (st->options == nullptr) return true;

  if (auto ok = check_budget(cinfo->image_width, cinfo->image_height, st->options->max_pixels, "JPEG"); !ok) {
    st->refusal = ok.error();
    return false;
  }
  st->cmyk = cinfo->jpeg_color_space == JCS_CMYK || cinfo->jpeg_color_space == JCS_YCCK;
  cinfo->out_color_space = st->cmyk ? JCS_CMYK : JCS_EXT_RGBA;
  std::optional<ImageSize> want = st->options->jpeg_shrink_to;
  if (want && swaps_sides(st->orientation)) want = ImageSize{want->height, want->width};
  cinfo->scale_num = jpeg_scale_eighths(cinfo->image_width, cinfo->image_height, want);
  cinfo->scale_denom = 8;
  jpeg_calc_output_dimensions(cinfo);
  const std::uint32_t width = cinfo->output_width;
  const std::uint32_t height = cinfo->output_height;

  // Pixels, a second copy while turning upright, and the whole-image coefficients that
  // a progressive file is decoded through.
  std::uint64_t bytes = rgba_bytes(width, height) * (st->orientation > 1 ? 2 : 1);
  if (jpeg_has_multiple_scans(cinfo))
    bytes += std::uint64_t{cinfo->image_width} * cinfo->image_height * 2 *
             static_cast<std::uint64_t>(std::max(cinfo->num_components, 1));
  st->share = take_memory_share(bytes);
  st->image = RgbaImage(width, height);
  st->rows.resize(height);
  for (std::uint32_t y = 0; y < height; ++y) st->rows[y] = st->image.row(y);

  jpeg_start_decompress(cinfo);
  if (cinfo->output_width != width || cinfo->output_height != height || cinfo->output_components != 4)
    jpeg_fail_with(reinterpret_cast<j_common_ptr>(cinfo), "unexpected output layout");
  if (st->on_start) st->on_start(*st);
  constexpr JDIMENSION kRowsPerNotice = 64;
  JDIMENSION noticed = 0;
  while (cinfo->output_scanline < height) {
    const JDIMENSION done = cinfo->output_scanline;
    if (jpeg_read_scanlines(cinfo, st->rows.data() + done, height - done) == 0)
      jpeg_fail_with(reinterpret_cast<j_common_ptr>(cinfo), "the decoder stopped before the last row");
    if (st->on_rows && (cinfo->output_scanline - noticed >= kRowsPerNotice || cinfo->output_scanline == height)) {
      noticed = cinfo->output_scanline;
      st->on_rows(noticed);
    }
  }
  // A progressive file cut between scans ends without a starved scan.
  if (st->err.strict && st->err.ran_out && (st->err.starved || jpeg_has_multiple_scans(cinfo)))
    jpeg_fail_with(reinterpret_cast<j_common_ptr>(cinfo), "Premature end of JPEG file");
  return true;
}

std::expected<JpegRead*, std::string> read_jpeg(JpegRead& st) {
  const bool ok = run_jpeg_read(&st);
  if (!st.refusal.empty()) return std::unexpected(st.refusal);
  if (!ok) return std::unexpected("Failed to decode JPEG: " + std::string(st.err.message));
  return &st;
}

std::expected<ImageSize, std::string> jpeg_size(std::string_view bytes) {
  JpegRead st;
  st.bytes = bytes;
  auto r = read_jpeg(st);
  if (!r) return std::unexpected(r.error());
  if (swaps_sides(st.orientation)) return ImageSize{st.stored.height, st.stored.width};
  return st.stored;
}

// The image of a finished read, converted to RGBA and turned upright.
RgbaImage finish_jpeg(JpegRead& st) {
  if (st.cmyk) cmyk_to_rgba_in_place(st.image.data(), std::size_t{st.image.width()} * st.image.height());
  std::shared_ptr<MemoryShare> share = std::move(st.share);
  return keep_share(upright(std::move(st.image), st.orientation), std::move(share));
}

std::expected<RgbaImage, std::string> decode_jpeg(std::string_view bytes, const DecodeOptions& options) {
  JpegRead st;
  st.bytes = bytes;
  st.options = &options;
  auto r = read_jpeg(st);
  if (!r) return std::unexpected(r.error());
  return finish_jpeg(st);
}

// ---- Encoding while decoding (a JPEG re-encoded as it comes out of its decoder) ----

// Rows handed from a decode to the encoder beside it.
class RowHandover {
 public:
  void publish(std::uint32_t rows) {
    {
      std::lock_guard lock(mutex_);
      ready_ = rows;
    }
    changed_.notify_one();
  }
  void abandon() {
    {
      std::lock_guard lock(mutex_);
      abandoned_ = true;
    }
    changed_.notify_one();
  }
  // More rows than `have`, or 0 once the decode has given up.
  std::uint32_t wait_beyond(std::uint32_t have) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return abandoned_ || ready_ > have; });
    return ready_ > have ? ready_ : 0;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint32_t ready_ = 0;
  bool abandoned_ = false;
};

// One encode's state, kept out of the frame that calls setjmp (see JpegRead).
struct JpegWrite {
  jpeg_compress_struct cinfo{};
  JpegError err;
  bool created = false;
  unsigned char* out = nullptr;  // where libjpeg writes: the room given, unless it outgrew it
  unsigned long out_size = 0;

  JpegWrite() = default;
  JpegWrite(const JpegWrite&) = delete;
  JpegWrite& operator=(const JpegWrite&) = delete;
  ~JpegWrite() {
    if (created) jpeg_destroy_compress(&cinfo);
  }
};

// Baseline, 4:2:0 and the DCT TurboJPEG picks for the quality: the same bytes as encode_jpeg.
bool run_jpeg_write(JpegWrite* w, char* room, std::size_t room_size, const std::vector<JSAMPROW>* rows,
                    ImageSize size, int quality, RowHandover* handover) {
  j_compress_ptr cinfo = &w->cinfo;
  cinfo->err = jpeg_std_error(&w->err.pub);
  w->err.pub.error_exit = jpeg_fail;
  if (setjmp(w->err.jump)) return false;
  jpeg_create_compress(cinfo);
  w->created = true;
  w->out = reinterpret_cast<unsigned char*>(room);
  w->out_size = room_size;
  jpeg_mem_dest(cinfo, &w->out, &w->out_size);
  cinfo->image_width = size.width;
  cinfo->image_height = size.height;
  cinfo->in_color_space = JCS_EXT_RGBA;
  cinfo->input_components = 4;
  jpeg_set_defaults(cinfo);
  jpeg_set_quality(cinfo, quality, TRUE);
  cinfo->dct_method = quality >= 96 ? JDCT_ISLOW : JDCT_FASTEST;
  jpeg_set_colorspace(cinfo, JCS_YCbCr);
  cinfo->comp_info[0].h_samp_factor = 2;
  cinfo->comp_info[0].v_samp_factor = 2;
  for (int c = 1; c < 3; ++c) cinfo->comp_info[c].h_samp_factor = cinfo->comp_info[c].v_samp_factor = 1;
  jpeg_start_compress(cinfo, TRUE);
  while (cinfo->next_scanline < size.height) {
    const std::uint32_t ready = handover->wait_beyond(cinfo->next_scanline);
    if (ready == 0) jpeg_fail_with(reinterpret_cast<j_common_ptr>(cinfo), "the decode gave up");
    const JDIMENSION done = cinfo->next_scanline;
    jpeg_write_scanlines(cinfo, const_cast<JSAMPARRAY>(rows->data()) + done, ready - done);
  }
  jpeg_finish_compress(cinfo);
  return true;
}

// Encodes the rows of `read` as they are decoded, on a thread of its own.
class EncoderBeside {
 public:
  // Throws when there is no room for the result or no thread to encode it on; nothing
  // has been encoded then.
  EncoderBeside(const JpegRead& read, int quality) : rows_(&read.rows), size_(read.image.size()), quality_(quality) {
    const unsigned long bound = tjBufSize(static_cast<int>(size_.width), static_cast<int>(size_.height), TJSAMP_420);
    if (bound == static_cast<unsigned long>(-1)) throw std::length_error(tjGetErrorStr2(nullptr));
    if (bound >= kLargeJpegBound) reserve_huge(room_, bound);
    room_.reserve(bound);
    thread_ = std::thread([this, bound] {
      // The encode writes straight into the room, so only the pages written are ever touched.
      room_.resize_and_overwrite(bound, [&](char* room, std::size_t) -> std::size_t {
        try {
          encoded_ = run_jpeg_write(&write_, room, bound, rows_, size_, quality_, &handover_);
        } catch (...) {
          failure_ = std::current_exception();  // handed to the caller, as a plain encode would throw it
          return 0;
        }
        if (!encoded_) return 0;
        // The room holds the worst case, so libjpeg writes into it and nowhere else; a buffer of
        // its own would be the caller's to free.
        if (write_.out != reinterpret_cast<unsigned char*>(room) || write_.out_size > bound) {
          if (write_.out != reinterpret_cast<unsigned char*>(room)) std::free(write_.out);
          outgrew_ = true;
          return 0;
        }
        return write_.out_size;
      });
    });
  }
  EncoderBeside(const EncoderBeside&) = delete;
  EncoderBeside& operator=(const EncoderBeside&) = delete;
  // Tells an encoder still waiting for rows that no more come, and waits for it.
  ~EncoderBeside() {
    if (!thread_.joinable()) return;
    handover_.abandon();
    thread_.join();
  }

  void publish(std::uint32_t rows) { handover_.publish(rows); }
  // Once every row is published.
  std::expected<std::string, std::string> result() {
    if (thread_.joinable()) thread_.join();
    if (failure_) std::rethrow_exception(failure_);
    if (!encoded_) return std::unexpected("Failed to encode JPEG: " + std::string(write_.err.message));
    if (outgrew_) return std::unexpected(std::string("Failed to encode JPEG: the result outgrew its room"));
    return std::move(room_);
  }

 private:
  const std::vector<JSAMPROW>* rows_;
  ImageSize size_;
  int quality_;
  std::string room_;  // the result, written in place
  JpegWrite write_;
  RowHandover handover_;
  bool encoded_ = false;
  bool outgrew_ = false;
  std::exception_ptr failure_;
  std::thread thread_;
};

// ---- GIF (first frame, composed on the logical screen) ----

struct MemorySource {
  std::string_view bytes;
  std::size_t offset = 0;
};

int gif_read(GifFileType* gif, GifByteType* buffer, int length) {
  auto* src = static_cast<MemorySource*>(gif->UserData);
  const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(std::max(length, 0)),
                                              src->bytes.size() - src->offset);
  std::memcpy(buffer, src->bytes.data() + src->offset, n);
  src->offset += n;
  return static_cast<int>(n);
}

struct GifReader {
  GifFileType* gif = nullptr;
  ~GifReader() {
    if (gif != nullptr) {
      int error = 0;
      DGifCloseFile(gif, &error);
    }
  }
  // giflib fails some reads without setting a code, and has no text for some codes.
  std::string error(int code) const {
    const char* text = GifErrorString(code);
    return "Failed to decode GIF: " + (text != nullptr ? std::string(text) : "the file is damaged or cut short");
  }
  std::string error() const { return error(gif->Error); }
};

std::expected<ImageSize, std::string> gif_size(std::string_view bytes) {
  MemorySource src{bytes};
  GifReader r;
  int error = 0;
  r.gif = DGifOpen(&src, gif_read, &error);
  if (r.gif == nullptr) return std::unexpected(r.error(error));
  return ImageSize{static_cast<std::uint32_t>(r.gif->SWidth), static_cast<std::uint32_t>(r.gif->SHeight)};
}

std::expected<RgbaImage, std::string> decode_gif(std::string_view bytes, const DecodeOptions& options) {
  MemorySource src{bytes};
  GifReader r;
  int error = 0;
  r.gif = DGifOpen(&src, gif_read, &error);
  if (r.gif == nullptr) return std::unexpected(r.error(error));
  GifFileType* gif = r.gif;

  int transparent = NO_TRANSPARENT_COLOR;
  for (;;) {
    GifRecordType type = UNDEFINED_RECORD_TYPE;
    if (DGifGetRecordType(gif, &type) == GIF_ERROR) return std::unexpected(r.error());
    if (type == TERMINATE_RECORD_TYPE) return std::unexpected(std::string("Failed to decode GIF: no image in the file"));
    if (type == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* block = nullptr;
      if (DGifGetExtension(gif, &code, &block) == GIF_ERROR) return std::unexpected(r.error());
      if (code == GRAPHICS_EXT_FUNC_CODE && block != nullptr && block[0] >= 4) {
        GraphicsControlBlock gcb{};
        if (DGifExtensionToGCB(block[0], block + 1, &gcb) == GIF_OK) transparent = gcb.TransparentColor;
      }
      while (block != nullptr) {
        if (DGifGetExtensionNext(gif, &block) == GIF_ERROR) return std::unexpected(r.error());
      }
      continue;
    }
    if (type != IMAGE_DESC_RECORD_TYPE) continue;

    if (DGifGetImageDesc(gif) == GIF_ERROR) return std::unexpected(r.error());
    const GifImageDesc& desc = gif->Image;
    if (auto ok = check_budget(static_cast<std::uint64_t>(std::max(desc.Width, 0)),
                               static_cast<std::uint64_t>(std::max(desc.Height, 0)), options.max_pixels, "GIF");
        !ok)
      return std::unexpected(ok.error());
    const ColorMapObject* map = desc.ColorMap != nullptr ? desc.ColorMap : gif->SColorMap;
    if (map == nullptr) return std::unexpected(std::string("Failed to decode GIF: no colour table"));

    // A screen side of 0 takes the frame's: the canvas really allocated is what the
    // budget checks, as a side from one and a side from the other can multiply to far
    // more than either pair.
    const auto canvas_w = static_cast<std::uint32_t>(gif->SWidth > 0 ? gif->SWidth : desc.Width);
    const auto canvas_h = static_cast<std::uint32_t>(gif->SHeight > 0 ? gif->SHeight : desc.Height);
    if (auto ok = check_budget(canvas_w, canvas_h, options.max_pixels, "GIF"); !ok) return std::unexpected(ok.error());
    auto share = take_memory_share(rgba_bytes(canvas_w, canvas_h));
    RgbaImage out(canvas_w, canvas_h);
    std::memset(out.data(), 0, out.byte_count());
    std::vector<GifPixelType> line(static_cast<std::size_t>(desc.Width));

    auto put_row = [&](int y) {
      const long cy = static_cast<long>(desc.Top) + y;
      if (cy < 0 || cy >= static_cast<long>(canvas_h)) return;
      std::uint8_t* dst = out.row(static_cast<std::uint32_t>(cy));
      for (int x = 0; x < desc.Width; ++x) {
        const long cx = static_cast<long>(desc.Left) + x;
        if (cx < 0 || cx >= static_cast<long>(canvas_w)) continue;
        const int index = line[static_cast<std::size_t>(x)];
        if (index == transparent || index >= map->ColorCount) continue;
        const GifColorType& c = map->Colors[index];
        std::uint8_t* p = dst + cx * 4;
        p[0] = c.Red;
        p[1] = c.Green;
        p[2] = c.Blue;
        p[3] = 255;
      }
    };
    if (desc.Interlace) {
      static constexpr int kStart[] = {0, 4, 2, 1};
      static constexpr int kStep[] = {8, 8, 4, 2};
      for (int pass = 0; pass < 4; ++pass) {
        for (int y = kStart[pass]; y < desc.Height; y += kStep[pass]) {
          if (DGifGetLine(gif, line.data(), desc.Width) == GIF_ERROR) return std::unexpected(r.error());
          put_row(y);
        }
      }
    } else {
      for (int y = 0; y < desc.Height; ++y) {
        if (DGifGetLine(gif, line.data(), desc.Width) == GIF_ERROR) return std::unexpected(r.error());
        put_row(y);
      }
    }
    return keep_share(std::move(out), std::move(share));
  }
}

// ---- WebP (first frame; an animation's canvas as its player would show it) ----

std::string webp_status_text(VP8StatusCode status) {
  switch (status) {
    case VP8_STATUS_OUT_OF_MEMORY: return "out of memory";
    case VP8_STATUS_INVALID_PARAM: return "invalid parameter";
    case VP8_STATUS_BITSTREAM_ERROR: return "invalid bitstream";
    case VP8_STATUS_UNSUPPORTED_FEATURE: return "unsupported feature";
    case VP8_STATUS_SUSPENDED: return "suspended";
    case VP8_STATUS_USER_ABORT: return "aborted";
    case VP8_STATUS_NOT_ENOUGH_DATA: return "not enough data";
    default: return "unknown error";
  }
}

std::expected<WebPBitstreamFeatures, std::string> webp_features(std::string_view bytes) {
  WebPBitstreamFeatures features{};
  const VP8StatusCode status =
      WebPGetFeatures(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), &features);
  if (status != VP8_STATUS_OK) return std::unexpected("Failed to decode WebP: " + webp_status_text(status));
  return features;
}

std::expected<ImageSize, std::string> webp_size(std::string_view bytes) {
  auto f = webp_features(bytes);
  if (!f) return std::unexpected(f.error());
  return ImageSize{static_cast<std::uint32_t>(f->width), static_cast<std::uint32_t>(f->height)};
}

std::expected<RgbaImage, std::string> decode_webp(std::string_view bytes, const DecodeOptions& options) {
  auto features = webp_features(bytes);
  if (!features) return std::unexpected(features.error());
  if (auto ok = check_budget(static_cast<std::uint64_t>(std::max(features->width, 0)),
                             static_cast<std::uint64_t>(std::max(features->height, 0)), options.max_pixels, "WebP");
      !ok)
    return std::unexpected(ok.error());
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());

  const std::uint64_t canvas = rgba_bytes(static_cast<std::uint64_t>(features->width),
                                          static_cast<std::uint64_t>(features->height));
  if (!features->has_animation) {
    auto share = take_memory_share(canvas);
    RgbaImage out(static_cast<std::uint32_t>(features->width), static_cast<std::uint32_t>(features->height));
    if (WebPDecodeRGBAInto(data, bytes.size(), out.data(), out.byte_count(), static_cast<int>(out.stride())) ==
        nullptr)
      return std::unexpected(std::string("Failed to decode WebP: invalid bitstream"));
    return keep_share(std::move(out), std::move(share));
  }

  // The animation decoder keeps a canvas and the one before it besides ours.
  auto share = take_memory_share(canvas * 3);

  WebPAnimDecoderOptions anim_options;
  if (!WebPAnimDecoderOptionsInit(&anim_options))
    return std::unexpected(std::string("Failed to decode WebP: library version mismatch"));
  anim_options.color_mode = MODE_RGBA;
  anim_options.use_threads = 0;
  const WebPData webp{data, bytes.size()};
  std::unique_ptr<WebPAnimDecoder, void (*)(WebPAnimDecoder*)> decoder(WebPAnimDecoderNew(&webp, &anim_options),
                                                                       WebPAnimDecoderDelete);
  if (!decoder) return std::unexpected(std::string("Failed to decode WebP: invalid animation"));
  WebPAnimInfo info{};
  if (!WebPAnimDecoderGetInfo(decoder.get(), &info))
    return std::unexpected(std::string("Failed to decode WebP: invalid animation"));
  std::uint8_t* frame = nullptr;
  int timestamp = 0;
  if (!WebPAnimDecoderHasMoreFrames(decoder.get()) || !WebPAnimDecoderGetNext(decoder.get(), &frame, &timestamp))
    return std::unexpected(std::string("Failed to decode WebP: no frame in the animation"));
  RgbaImage out(info.canvas_width, info.canvas_height);
  std::memcpy(out.data(), frame, out.byte_count());
  return keep_share(std::move(out), std::move(share));
}

// ---- Area-average resampling ----

// For each target index, the source indices it covers and their weights (summing to 1).
struct Contributions {
  std::vector<std::uint32_t> first;      // first source index of target i
  std::vector<std::uint32_t> offset;     // start of target i's weights in `weights`; one extra at the end
  std::vector<float> weights;

  std::uint32_t count(std::size_t i) const { return offset[i + 1] - offset[i]; }
};

Contributions area_contributions(std::uint32_t source, std::uint32_t target) {
  Contributions c;
  c.first.resize(target);
  c.offset.resize(std::size_t{target} + 1);
  const double scale = static_cast<double>(source) / target;
  c.weights.reserve(static_cast<std::size_t>(target) * (static_cast<std::size_t>(std::ceil(scale)) + 2));
  for (std::uint32_t t = 0; t < target; ++t) {
    const double lo = t * scale;
    const double hi = std::min(static_cast<double>(source), (t + 1) * scale);
    auto first = static_cast<std::uint32_t>(std::floor(lo));
    auto last = std::min(source - 1, static_cast<std::uint32_t>(std::ceil(hi) - 1));
    if (last < first) last = first;
    c.first[t] = first;
    c.offset[t] = static_cast<std::uint32_t>(c.weights.size());
    const double span = hi - lo;
    for (std::uint32_t s = first; s <= last; ++s) {
      const double overlap = std::min(hi, s + 1.0) - std::max(lo, static_cast<double>(s));
      c.weights.push_back(static_cast<float>(std::max(overlap, 0.0) / span));
    }
  }
  c.offset[target] = static_cast<std::uint32_t>(c.weights.size());
  return c;
}

[[maybe_unused]] std::uint8_t to_byte(float v) { return static_cast<std::uint8_t>(std::clamp(v + 0.5f, 0.0f, 255.0f)); }

}  // namespace

namespace {
// GCC says so with __SANITIZE_ADDRESS__, clang only through __has_feature.
#if defined(__SANITIZE_ADDRESS__)
#define PICTOVA_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PICTOVA_ADDRESS_SANITIZER 1
#endif
#endif
#if defined(PICTOVA_ADDRESS_SANITIZER)
// The address sanitizer only guards heap blocks: sanitized builds keep every buffer there.
constexpr std::size_t kHugePage = ~std::size_t{0} / 2;
#else
constexpr std::size_t kHugePage = std::size_t{2} << 20;
#endif
}  // namespace

RgbaImage::RgbaImage(std::uint32_t width, std::uint32_t height) : width_(width), height_(height) {
  const std::size_t bytes = std::size_t{width} * 4 * height;
  if (bytes >= kHugePage) {
    const std::size_t mapped = (bytes + kHugePage - 1) / kHugePage * kHugePage;
    void* p = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    ::madvise(p, mapped, MADV_HUGEPAGE);  // a hint; ordinary pages work too
    pixels_ = std::unique_ptr<std::uint8_t[], Release>(static_cast<std::uint8_t*>(p), Release{mapped});
  } else if (bytes > 0) {
    pixels_ = std::unique_ptr<std::uint8_t[], Release>(new std::uint8_t[bytes], Release{0});
  }
}

void RgbaImage::Release::operator()(std::uint8_t* pixels) const {
  if (mapped > 0) {
    ::munmap(pixels, mapped);
  } else {
    delete[] pixels;
  }
}

RgbaImage RgbaImage::clone() const {
  RgbaImage copy(width_, height_);
  if (!empty()) std::memcpy(copy.data(), data(), byte_count());
  return copy;
}

std::optional<ImageFormat> sniff_image_format(std::string_view b) {
  if (b.size() >= 8 && b.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) return ImageFormat::Png;
  if (b.size() >= 3 && b.substr(0, 3) == "\xFF\xD8\xFF") return ImageFormat::Jpeg;
  if (b.size() >= 6 && (b.substr(0, 6) == "GIF87a" || b.substr(0, 6) == "GIF89a")) return ImageFormat::Gif;
  if (b.size() >= 12 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WEBP") return ImageFormat::Webp;
  return std::nullopt;
}

std::optional<ImageFormat> image_format_for_path(const std::filesystem::path& path) {
  std::string ext = path.extension().string();
  if (ext.empty()) return std::nullopt;
  ext.erase(0, 1);
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (ext == "png") return ImageFormat::Png;
  if (ext == "jpg" || ext == "jpeg") return ImageFormat::Jpeg;
  if (ext == "gif") return ImageFormat::Gif;
  if (ext == "webp") return ImageFormat::Webp;
  return std::nullopt;
}

std::expected<ImageSize, std::string> read_image_size(std::string_view bytes, ImageFormat format) {
  try {
    switch (format) {
      case ImageFormat::Png: return png_size(bytes);
      case ImageFormat::Jpeg: return jpeg_size(bytes);
      case ImageFormat::Gif: return gif_size(bytes);
      case ImageFormat::Webp: return webp_size(bytes);
    }
  } catch (const std::exception& e) {
    return std::unexpected(decoder_failure(format, e));
  }
  return std::unexpected(std::string(kUnknownFormat));
}

std::expected<RgbaImage, std::string> decode_image_as(std::string_view bytes, ImageFormat format,
                                                      const DecodeOptions& options) {
  // Every failure is a decode error text, out of memory included.
  try {
    switch (format) {
      case ImageFormat::Png: return decode_png(bytes, options);
      case ImageFormat::Jpeg: return decode_jpeg(bytes, options);
      case ImageFormat::Gif: return decode_gif(bytes, options);
      case ImageFormat::Webp: return decode_webp(bytes, options);
    }
  } catch (const std::exception& e) {
    return std::unexpected(decoder_failure(format, e));
  }
  return std::unexpected(std::string(kUnknownFormat));
}

std::expected<RgbaImage, std::string> decode_image(std::string_view bytes, const DecodeOptions& options) {
  const auto format = sniff_image_format(bytes);
  if (!format) return std::unexpected(std::string(kUnknownFormat));
  return decode_image_as(bytes, *format, options);
}

std::expected<RgbaImage, std::string> decode_image_for_path(std::string_view bytes, const std::filesystem::path& name,
                                                            const DecodeOptions& options) {
  const auto format = image_format_for_path(name);
  if (!format) {
    const std::string ext = name.extension().string();
    if (ext.empty()) return std::unexpected(std::string(kUnknownFormat));
    return std::unexpected("The file extension " + ext + " was not recognized as an image format");
  }
  return decode_image_as(bytes, *format, options);
}

std::expected<std::string, std::string> encode_jpeg(const RgbaImage& image, int quality) {
  if (image.empty()) return std::unexpected(std::string("Failed to encode JPEG: the image has no pixels"));
  if (image.width() > 65535 || image.height() > 65535)
    return std::unexpected("Failed to encode JPEG: " + std::to_string(image.width()) + "x" +
                           std::to_string(image.height()) + " is larger than a JPEG can hold");
  TjHandle tj(tjInitCompress());
  if (tj.h == nullptr) return std::unexpected(std::string("Failed to encode JPEG: ") + tjGetErrorStr2(nullptr));
  const auto compress = [&](unsigned char** jpeg, unsigned long* size, int flags) {
    return tjCompress2(tj.h, image.data(), static_cast<int>(image.width()), static_cast<int>(image.stride()),
                       static_cast<int>(image.height()), TJPF_RGBA, jpeg, size, TJSAMP_420,
                       std::clamp(quality, 1, 100), flags);
  };
  const unsigned long bound = tjBufSize(static_cast<int>(image.width()), static_cast<int>(image.height()), TJSAMP_420);
  if (bound != static_cast<unsigned long>(-1) && bound >= kLargeJpegBound) {
    // A photo is written straight into room for the worst case with huge pages advised. Left
    // to itself TurboJPEG doubles its buffer by copies and the result is copied once more;
    // every large block being a fresh mapping, each of those faults its pages anew. Only the
    // pages written are ever touched, and the room is given back with the text.
    std::string out;
    reserve_huge(out, bound);
    int rc = 0;
    out.resize_and_overwrite(bound, [&](char* p, std::size_t) {
      auto* jpeg = reinterpret_cast<unsigned char*>(p);
      unsigned long size = bound;
      rc = compress(&jpeg, &size, TJFLAG_NOREALLOC);
      return rc == 0 ? static_cast<std::size_t>(size) : std::size_t{0};
    });
    if (rc != 0) return std::unexpected("Failed to encode JPEG: " + tj.error());
    return out;
  }
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  const int rc = compress(&jpeg, &size, 0);
  std::unique_ptr<unsigned char, void (*)(unsigned char*)> owned(jpeg, tjFree);
  if (rc != 0) return std::unexpected("Failed to encode JPEG: " + tj.error());
  return std::string(reinterpret_cast<const char*>(jpeg), size);
}

std::expected<std::string, ReencodeFailure> reencode_as_jpeg(std::string_view bytes, int quality,
                                                            const DecodeOptions& options) {
  using Step = ReencodeFailure::Step;
  const auto failed = [](Step step, std::string text) { return std::unexpected(ReencodeFailure{step, std::move(text)}); };
  const auto encoded = [&](std::expected<std::string, std::string> jpeg) -> std::expected<std::string, ReencodeFailure> {
    if (!jpeg) return failed(Step::Encode, std::move(jpeg.error()));
    return std::move(*jpeg);
  };
  if (sniff_image_format(bytes) != ImageFormat::Jpeg) {
    auto image = decode_image(bytes, options);
    if (!image) return failed(Step::Decode, std::move(image.error()));
    return encoded(encode_jpeg(*image, quality));
  }
  // A JPEG that needs neither turning nor a colour conversion is encoded while it decodes.
  JpegRead st;
  st.bytes = bytes;
  st.options = &options;
  std::optional<EncoderBeside> encoder;  // stopped before the rows it reads go
  st.on_start = [&](JpegRead& read) {
    if (read.orientation != 1 || read.cmyk) return;
    try {
      encoder.emplace(read, std::clamp(quality, 1, 100));
    } catch (const std::exception&) {
      encoder.reset();  // encoded after the decode instead, as any other picture
    }
  };
  st.on_rows = [&](std::uint32_t rows) {
    if (encoder) encoder->publish(rows);
  };
  RgbaImage image;
  try {
    auto read = read_jpeg(st);
    if (!read) return failed(Step::Decode, std::move(read.error()));
    if (!encoder) image = finish_jpeg(st);
  } catch (const std::exception& e) {
    return failed(Step::Decode, decoder_failure(ImageFormat::Jpeg, e));
  }
  if (encoder) return encoded(encoder->result());
  return encoded(encode_jpeg(image, quality));
}

ImageSize fit_in_box(ImageSize source, ImageSize box) {
  if (source.width == 0 || source.height == 0) return {1, 1};
  const double factor = std::min(static_cast<double>(box.width) / source.width,
                                 static_cast<double>(box.height) / source.height);
  auto side = [factor](std::uint32_t n) {
    const double v = std::round(n * factor);
    return static_cast<std::uint32_t>(std::clamp(v, 1.0, 4294967295.0));
  };
  return {side(source.width), side(source.height)};
}

RgbaImage resize_area_average(const RgbaImage& source, ImageSize target, Transparency transparency) {
  target.width = std::max<std::uint32_t>(target.width, 1);
  target.height = std::max<std::uint32_t>(target.height, 1);
  RgbaImage out(target.width, target.height);
  if (source.empty()) {
    std::memset(out.data(), 0, out.byte_count());
    return out;
  }
  resize_area_average_rows(source, target, transparency,
                           [&](std::uint32_t y, const std::uint8_t* row) { std::memcpy(out.row(y), row, out.stride()); });
  return out;
}

void resize_area_average_rows(const RgbaImage& source, ImageSize target, Transparency transparency,
                              const std::function<void(std::uint32_t y, const std::uint8_t* row)>& take) {
  target.width = std::max<std::uint32_t>(target.width, 1);
  target.height = std::max<std::uint32_t>(target.height, 1);
  std::vector<std::uint8_t> line(std::size_t{target.width} * 4);
  if (source.empty()) {
    for (std::uint32_t y = 0; y < target.height; ++y) take(y, line.data());
    return;
  }
  const Contributions cx = area_contributions(source.width(), target.width);
  const Contributions cy = area_contributions(source.height(), target.height);
  const bool keep_alpha = transparency == Transparency::Keep;
  const std::size_t row_floats = std::size_t{target.width} * 4;

  // Source rows resampled horizontally (premultiplied when alpha is kept), made once
  // each and kept only while a target row still needs them; their room is reused.
  // Each lane sums in the same order as the plain arithmetic of the fallback, so both
  // give the same bytes.
  std::deque<std::vector<float>> rows;
  std::vector<std::vector<float>> spare;
  std::uint32_t rows_first = 0;
  auto horizontal = [&](std::uint32_t y) {
    std::vector<float> h;
    if (!spare.empty()) {
      h = std::move(spare.back());
      spare.pop_back();
    }
    h.resize(row_floats);
    const std::uint8_t* src = source.row(y);
    for (std::uint32_t t = 0; t < target.width; ++t) {
      const float* w = cx.weights.data() + cx.offset[t];
      const std::uint8_t* p = src + std::size_t{cx.first[t]} * 4;
      float* o = h.data() + std::size_t{t} * 4;
#if defined(__SSE2__)
      const __m128i zero = _mm_setzero_si128();
      // Alpha's lane sums the weights themselves (times 1) when alpha is kept, nothing when not.
      const __m128 last = keep_alpha ? _mm_set_ps(1.0f, 0.0f, 0.0f, 0.0f) : _mm_setzero_ps();
      const __m128 colour = _mm_castsi128_ps(_mm_set_epi32(0, -1, -1, -1));
      __m128 sum = _mm_setzero_ps();
      for (std::uint32_t k = 0, n = cx.count(t); k < n; ++k, p += 4) {
        std::int32_t packed;
        std::memcpy(&packed, p, 4);
        const __m128i wide = _mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(packed), zero), zero);
        const __m128 values = _mm_or_ps(_mm_and_ps(_mm_cvtepi32_ps(wide), colour), last);
        const float weight = keep_alpha ? w[k] * p[3] : w[k];
        sum = _mm_add_ps(sum, _mm_mul_ps(_mm_set1_ps(weight), values));
      }
      _mm_storeu_ps(o, sum);
#else
      float r = 0, g = 0, b = 0, a = 0;
      for (std::uint32_t k = 0, n = cx.count(t); k < n; ++k, p += 4) {
        if (keep_alpha) {
          const float wa = w[k] * p[3];
          r += wa * p[0];
          g += wa * p[1];
          b += wa * p[2];
          a += wa;
        } else {
          r += w[k] * p[0];
          g += w[k] * p[1];
          b += w[k] * p[2];
        }
      }
      o[0] = r;
      o[1] = g;
      o[2] = b;
      o[3] = a;
#endif
    }
    return h;
  };

  std::vector<float> acc(row_floats);
  for (std::uint32_t ty = 0; ty < target.height; ++ty) {
    const std::uint32_t first = cy.first[ty];
    const std::uint32_t count = cy.count(ty);
    while (!rows.empty() && rows_first < first) {
      spare.push_back(std::move(rows.front()));
      rows.pop_front();
      ++rows_first;
    }
    if (rows.empty()) rows_first = first;
    while (rows_first + rows.size() < first + count)
      rows.push_back(horizontal(rows_first + static_cast<std::uint32_t>(rows.size())));

    std::fill(acc.begin(), acc.end(), 0.0f);
    for (std::uint32_t k = 0; k < count; ++k) {
      const float w = cy.weights[cy.offset[ty] + k];
      const std::vector<float>& h = rows[first - rows_first + k];
      for (std::size_t i = 0; i < row_floats; ++i) acc[i] += w * h[i];
    }
    std::uint8_t* dst = line.data();
    for (std::uint32_t t = 0; t < target.width; ++t) {
      const float* v = acc.data() + std::size_t{t} * 4;
      std::uint8_t* p = dst + std::size_t{t} * 4;
#if defined(__SSE2__)
      __m128 values = _mm_loadu_ps(v);
      if (keep_alpha) {
        const float a = v[3];
        if (a <= 0.0f) {
          p[0] = p[1] = p[2] = p[3] = 0;
          continue;
        }
        // Colours divided by alpha, alpha itself kept.
        values = _mm_div_ps(values, _mm_set_ps(1.0f, a, a, a));
      } else {
        // Opaque.
        values = _mm_or_ps(_mm_and_ps(values, _mm_castsi128_ps(_mm_set_epi32(0, -1, -1, -1))),
                           _mm_set_ps(255.0f, 0.0f, 0.0f, 0.0f));
      }
      const __m128 clamped =
          _mm_min_ps(_mm_max_ps(_mm_add_ps(values, _mm_set1_ps(0.5f)), _mm_setzero_ps()), _mm_set1_ps(255.0f));
      const __m128i ints = _mm_cvttps_epi32(clamped);
      const __m128i bytes = _mm_packus_epi16(_mm_packs_epi32(ints, ints), _mm_setzero_si128());
      const std::int32_t packed = _mm_cvtsi128_si32(bytes);
      std::memcpy(p, &packed, 4);
#else
      if (keep_alpha) {
        const float a = v[3];
        if (a <= 0.0f) {
          p[0] = p[1] = p[2] = p[3] = 0;
          continue;
        }
        p[0] = to_byte(v[0] / a);
        p[1] = to_byte(v[1] / a);
        p[2] = to_byte(v[2] / a);
        p[3] = to_byte(a);
      } else {
        p[0] = to_byte(v[0]);
        p[1] = to_byte(v[1]);
        p[2] = to_byte(v[2]);
        p[3] = 255;
      }
#endif
    }
    take(ty, dst);
  }
}

std::expected<RgbaImage, std::string> decode_to_fit(std::string_view bytes, ImageFormat format, ImageSize box,
                                                    const FitOptions& options) {
  auto declared = read_image_size(bytes, format);
  if (!declared) return std::unexpected(declared.error());
  if (auto ok = check_budget(declared->width, declared->height, options.max_pixels, format_name(format)); !ok)
    return std::unexpected(ok.error());
  const ImageSize target = fit_in_box(*declared, box);
  DecodeOptions decode;
  decode.max_pixels = options.max_pixels;
  decode.accept_truncated = options.accept_truncated;
  if (options.shrink_on_load) decode.jpeg_shrink_to = target;
  auto image = decode_image_as(bytes, format, decode);
  if (!image) return std::unexpected(image.error());
  if (image->size() == target && options.transparency == Transparency::Keep) return std::move(*image);
  return resize_area_average(*image, target, options.transparency);
}

std::uint64_t decoded_pixel_memory_cap() { return MemoryGate::instance().cap(); }

void set_decoded_pixel_memory_cap(std::uint64_t bytes) { MemoryGate::instance().set_cap(bytes); }

std::uint64_t decoded_pixel_memory_in_use() { return MemoryGate::instance().in_use(); }

}  // namespace pictova::core
