#include "core/image.hpp"

#include <gif_lib.h>
#include <png.h>
#include <turbojpeg.h>
#include <webp/decode.h>
#include <webp/demux.h>
#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <new>
#include <vector>

namespace pictova::core {

namespace {

constexpr std::string_view kUnknownFormat = "The image format could not be determined";

std::string too_large(std::uint64_t width, std::uint64_t height, std::uint64_t max_pixels) {
  return "The image is too large: " + std::to_string(width) + "x" + std::to_string(height) +
         " pixels exceeds the limit of " + std::to_string(max_pixels) + " pixels";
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

// ---- PNG (every colour type and depth to RGBA8; samples taken as stored, no gamma) ----

struct PngRead {
  std::string_view bytes;
  std::size_t offset = 0;
  std::string error;
  std::uint64_t max_pixels = 0;
  bool header_only = false;
  ImageSize size;
  std::string refusal;  // the budget's answer, when it refused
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
  return std::move(r->image);
}

// ---- JPEG (TurboJPEG: libjpeg-turbo's SIMD paths) ----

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

struct JpegHeader {
  int width = 0;
  int height = 0;
  int colorspace = 0;
};

std::expected<JpegHeader, std::string> jpeg_header(const TjHandle& tj, std::string_view bytes) {
  JpegHeader hdr;
  int subsampling = 0;
  if (tjDecompressHeader3(tj.h, reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<unsigned long>(bytes.size()), &hdr.width, &hdr.height, &subsampling,
                          &hdr.colorspace) != 0)
    return std::unexpected("Failed to decode JPEG: " + tj.error());
  return hdr;
}

std::expected<ImageSize, std::string> jpeg_size(std::string_view bytes) {
  TjHandle tj(tjInitDecompress());
  if (tj.h == nullptr) return std::unexpected(std::string("Failed to decode JPEG: ") + tjGetErrorStr2(nullptr));
  auto hdr = jpeg_header(tj, bytes);
  if (!hdr) return std::unexpected(hdr.error());
  return ImageSize{static_cast<std::uint32_t>(hdr->width), static_cast<std::uint32_t>(hdr->height)};
}

// The smallest scale (at most 1/1) whose output still covers `want`.
tjscalingfactor jpeg_shrink_factor(int width, int height, std::optional<ImageSize> want) {
  tjscalingfactor best{1, 1};
  if (!want) return best;
  int count = 0;
  const tjscalingfactor* factors = tjGetScalingFactors(&count);
  for (int i = 0; factors != nullptr && i < count; ++i) {
    const auto f = factors[i];
    if (f.num > f.denom) continue;
    const auto w = static_cast<std::uint32_t>(TJSCALED(width, f));
    const auto h = static_cast<std::uint32_t>(TJSCALED(height, f));
    if (w < want->width || h < want->height) continue;
    if (static_cast<long>(f.num) * best.denom < static_cast<long>(best.num) * f.denom) best = f;
  }
  return best;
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

std::expected<RgbaImage, std::string> decode_jpeg(std::string_view bytes, const DecodeOptions& options) {
  TjHandle tj(tjInitDecompress());
  if (tj.h == nullptr) return std::unexpected(std::string("Failed to decode JPEG: ") + tjGetErrorStr2(nullptr));
  auto hdr = jpeg_header(tj, bytes);
  if (!hdr) return std::unexpected(hdr.error());
  if (auto ok = check_budget(static_cast<std::uint64_t>(hdr->width), static_cast<std::uint64_t>(hdr->height),
                             options.max_pixels, "JPEG");
      !ok)
    return std::unexpected(ok.error());

  const auto factor = jpeg_shrink_factor(hdr->width, hdr->height, options.jpeg_shrink_to);
  const int width = TJSCALED(hdr->width, factor);
  const int height = TJSCALED(hdr->height, factor);
  RgbaImage out(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height));
  const bool cmyk = hdr->colorspace == TJCS_CMYK || hdr->colorspace == TJCS_YCCK;
  // A progressive file with thousands of scans costs minutes of CPU for nothing.
  const int flags = TJFLAG_LIMITSCANS;
  const int rc = tjDecompress2(tj.h, reinterpret_cast<const unsigned char*>(bytes.data()),
                               static_cast<unsigned long>(bytes.size()), out.data(), width, width * 4, height,
                               cmyk ? TJPF_CMYK : TJPF_RGBA, flags);
  // A warning (a truncated file, say) still yields a complete picture, as other viewers show it.
  if (rc != 0 && tjGetErrorCode(tj.h) != TJERR_WARNING) return std::unexpected("Failed to decode JPEG: " + tj.error());
  if (cmyk) cmyk_to_rgba_in_place(out.data(), std::size_t{out.width()} * out.height());
  return out;
}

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
  std::string error(int code) const { return "Failed to decode GIF: " + std::string(GifErrorString(code)); }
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
  if (gif->SWidth > 0 && gif->SHeight > 0) {
    if (auto ok = check_budget(static_cast<std::uint64_t>(gif->SWidth), static_cast<std::uint64_t>(gif->SHeight),
                               options.max_pixels, "GIF");
        !ok)
      return std::unexpected(ok.error());
  }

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

    const auto canvas_w = static_cast<std::uint32_t>(gif->SWidth > 0 ? gif->SWidth : desc.Width);
    const auto canvas_h = static_cast<std::uint32_t>(gif->SHeight > 0 ? gif->SHeight : desc.Height);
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
    return out;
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

  if (!features->has_animation) {
    RgbaImage out(static_cast<std::uint32_t>(features->width), static_cast<std::uint32_t>(features->height));
    if (WebPDecodeRGBAInto(data, bytes.size(), out.data(), out.byte_count(), static_cast<int>(out.stride())) ==
        nullptr)
      return std::unexpected(std::string("Failed to decode WebP: invalid bitstream"));
    return out;
  }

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
  return out;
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

std::uint8_t to_byte(float v) { return static_cast<std::uint8_t>(std::clamp(v + 0.5f, 0.0f, 255.0f)); }

}  // namespace

namespace {
#if defined(__SANITIZE_ADDRESS__)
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
  switch (format) {
    case ImageFormat::Png: return png_size(bytes);
    case ImageFormat::Jpeg: return jpeg_size(bytes);
    case ImageFormat::Gif: return gif_size(bytes);
    case ImageFormat::Webp: return webp_size(bytes);
  }
  return std::unexpected(std::string(kUnknownFormat));
}

std::expected<RgbaImage, std::string> decode_image_as(std::string_view bytes, ImageFormat format,
                                                      const DecodeOptions& options) {
  switch (format) {
    case ImageFormat::Png: return decode_png(bytes, options);
    case ImageFormat::Jpeg: return decode_jpeg(bytes, options);
    case ImageFormat::Gif: return decode_gif(bytes, options);
    case ImageFormat::Webp: return decode_webp(bytes, options);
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
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  const int rc = tjCompress2(tj.h, image.data(), static_cast<int>(image.width()), static_cast<int>(image.stride()),
                             static_cast<int>(image.height()), TJPF_RGBA, &jpeg, &size, TJSAMP_420,
                             std::clamp(quality, 1, 100), 0);
  std::unique_ptr<unsigned char, void (*)(unsigned char*)> owned(jpeg, tjFree);
  if (rc != 0) return std::unexpected("Failed to encode JPEG: " + tj.error());
  return std::string(reinterpret_cast<const char*>(jpeg), size);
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
  const Contributions cx = area_contributions(source.width(), target.width);
  const Contributions cy = area_contributions(source.height(), target.height);
  const bool keep_alpha = transparency == Transparency::Keep;
  const std::size_t row_floats = std::size_t{target.width} * 4;

  // Source rows resampled horizontally (premultiplied when alpha is kept), made once
  // each and kept only while a target row still needs them.
  std::deque<std::vector<float>> rows;
  std::uint32_t rows_first = 0;
  auto horizontal = [&](std::uint32_t y) {
    std::vector<float> h(row_floats);
    const std::uint8_t* src = source.row(y);
    for (std::uint32_t t = 0; t < target.width; ++t) {
      float r = 0, g = 0, b = 0, a = 0;
      const float* w = cx.weights.data() + cx.offset[t];
      const std::uint8_t* p = src + std::size_t{cx.first[t]} * 4;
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
      float* o = h.data() + std::size_t{t} * 4;
      o[0] = r;
      o[1] = g;
      o[2] = b;
      o[3] = a;
    }
    return h;
  };

  std::vector<float> acc(row_floats);
  for (std::uint32_t ty = 0; ty < target.height; ++ty) {
    const std::uint32_t first = cy.first[ty];
    const std::uint32_t count = cy.count(ty);
    while (!rows.empty() && rows_first < first) {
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
    std::uint8_t* dst = out.row(ty);
    for (std::uint32_t t = 0; t < target.width; ++t) {
      const float* v = acc.data() + std::size_t{t} * 4;
      std::uint8_t* p = dst + std::size_t{t} * 4;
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
    }
  }
  return out;
}

std::expected<RgbaImage, std::string> decode_to_fit(std::string_view bytes, ImageFormat format, ImageSize box,
                                                    const FitOptions& options) {
  auto declared = read_image_size(bytes, format);
  if (!declared) return std::unexpected(declared.error());
  static constexpr const char* kNames[] = {"PNG", "JPEG", "GIF", "WebP"};
  if (auto ok = check_budget(declared->width, declared->height, options.max_pixels, kNames[static_cast<int>(format)]);
      !ok)
    return std::unexpected(ok.error());
  const ImageSize target = fit_in_box(*declared, box);
  DecodeOptions decode;
  decode.max_pixels = options.max_pixels;
  if (options.shrink_on_load) decode.jpeg_shrink_to = target;
  auto image = decode_image_as(bytes, format, decode);
  if (!image) return std::unexpected(image.error());
  if (image->size() == target && options.transparency == Transparency::Keep) return std::move(*image);
  return resize_area_average(*image, target, options.transparency);
}

}  // namespace pictova::core
