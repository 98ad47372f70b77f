/*
 * Tests decoding, pixel limits, resizing and JPEG encoding on pictures built in memory. Small
 * helpers make RGBA images and encode them with the codec libraries, or patch header bytes so that
 * a tiny file declares a huge size; the tests then decode the bytes and compare size, pixels or
 * error text. Lossless formats are compared exactly, JPEG colours within a tolerance. The cap on
 * decoded pixel memory belongs to the whole process, so the test that lowers it also puts it back.
 */
#include <gif_lib.h>
#include <png.h>
#include <turbojpeg.h>
#include <sys/resource.h>
#include <unistd.h>
#include <webp/encode.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <fstream>
#include <initializer_list>
#include <string>
#include <vector>

#include "core/image.hpp"
#include "support/jpeg_fixture.hpp"
#include "support/png_fixture.hpp"

namespace pictova::core {
namespace {

using Pixel = std::array<std::uint8_t, 4>;

// Pixels are given row by row from the top left. The list must hold exactly width × height
// entries, because the copy loop runs over the list and not over the image.
RgbaImage make_image(std::uint32_t width, std::uint32_t height, std::initializer_list<Pixel> pixels) {
  RgbaImage image(width, height);
  EXPECT_EQ(pixels.size(), std::size_t{width} * height);
  std::uint8_t* p = image.data();
  for (const Pixel& px : pixels) {
    std::memcpy(p, px.data(), 4);
    p += 4;
  }
  return image;
}

RgbaImage filled(std::uint32_t width, std::uint32_t height, Pixel colour) {
  RgbaImage image(width, height);
  // Widening to size_t before multiplying keeps the pixel count from wrapping at 32 bits.
  for (std::size_t i = 0; i < std::size_t{width} * height; ++i) std::memcpy(image.data() + i * 4, colour.data(), 4);
  return image;
}

Pixel pixel_at(const RgbaImage& image, std::uint32_t x, std::uint32_t y) {
  // Going through row(y) leaves the row spacing to the image; within a row a pixel takes four
  // bytes in the order R, G, B, A. x and y are not checked here.
  const std::uint8_t* p = image.row(y) + std::size_t{x} * 4;
  return {p[0], p[1], p[2], p[3]};
}

// ---- fixtures encoded here, with the codec libraries themselves ----

using support::png_of;

std::string webp_lossless_of(const RgbaImage& image) {
  std::uint8_t* out = nullptr;
  // The encoder allocates the buffer behind out, so the bytes are copied into the string before
  // WebPFree. It may change the colour of fully transparent pixels, which is why the round trip
  // test compares just the alpha there.
  const std::size_t size = WebPEncodeLosslessRGBA(image.data(), static_cast<int>(image.width()),
                                                  static_cast<int>(image.height()), static_cast<int>(image.stride()), &out);
  std::string bytes(reinterpret_cast<const char*>(out), size);
  WebPFree(out);
  return bytes;
}

int append_to_string(GifFileType* gif, const GifByteType* data, int length) {
  // UserData is the string whose address gif_of passes to EGifOpen. giflib takes any return value
  // other than the requested length as a write error, so the full length is returned.
  static_cast<std::string*>(gif->UserData)->append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length));
  return length;
}

struct GifFrameSpec {
  int screen_width, screen_height;
  int left, top, width, height;
  std::vector<GifColorType> palette;  // a power of two entries
  // One palette index per pixel, row by row, width × height in all.
  std::vector<GifPixelType> indices;
  int transparent = NO_TRANSPARENT_COLOR;
};

// The calls follow the order of the blocks in a GIF: version, screen, graphics control extension,
// image descriptor, pixels. The extension applies to the image that comes after it, so it has to
// be written before the descriptor.
std::string gif_of(const GifFrameSpec& spec) {
  std::string out;
  int error = 0;
  GifFileType* gif = EGifOpen(&out, append_to_string, &error);
  EXPECT_NE(gif, nullptr);
  // Graphics control extensions belong to GIF89a, hence the newer version.
  EGifSetGifVersion(gif, true);
  EXPECT_EQ(EGifPutScreenDesc(gif, spec.screen_width, spec.screen_height, 8, 0, nullptr), GIF_OK);
  GraphicsControlBlock gcb{};
  gcb.TransparentColor = spec.transparent;
  GifByteType ext[4];
  const auto len = EGifGCBToExtension(&gcb, ext);
  EXPECT_EQ(EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, static_cast<int>(len), ext), GIF_OK);
  // giflib makes its own copy of the colours and refuses a count that is not a power of two. The
  // screen has no global palette, so this one is written as the frame's local palette.
  ColorMapObject* map = GifMakeMapObject(static_cast<int>(spec.palette.size()), spec.palette.data());
  EXPECT_EQ(EGifPutImageDesc(gif, spec.left, spec.top, spec.width, spec.height, false, map), GIF_OK);
  // EGifPutLine takes a pointer to writable pixels, so it gets a copy of the const spec. A single
  // call with width × height pixels covers the whole frame.
  std::vector<GifPixelType> line = spec.indices;
  EXPECT_EQ(EGifPutLine(gif, line.data(), spec.width * spec.height), GIF_OK);
  GifFreeMapObject(map);
  // Closing writes the trailer and frees the handle, so the string is a complete GIF only after
  // this call.
  EXPECT_EQ(EGifCloseFile(gif, &error), GIF_OK);
  return out;
}

// ---- decoding ----

// Three known colours and a fully transparent pixel.
RgbaImage sample() {
  return make_image(2, 2, {Pixel{255, 0, 0, 255}, Pixel{0, 255, 0, 255}, Pixel{0, 0, 255, 255}, Pixel{10, 20, 30, 0}});
}

TEST(ImageDecode, LosslessFormatsRoundTripExactlyByContentAndByExtension) {
  const RgbaImage source = sample();
  struct Case {
    const char* name;
    std::string bytes;
    ImageFormat format;
  };
  // The four palette entries are used once each: indices 0, 1 and 2 give red, green and blue, and
  // index 3 is marked transparent, which matches sample().
  const GifFrameSpec gif{2, 2, 0, 0, 2, 2, {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {9, 9, 9}}, {0, 1, 2, 3}, 3};
  // The upper case extension in the first row also checks that names are matched without regard to
  // case.
  const Case cases[] = {
      {"photo.PNG", png_of(source), ImageFormat::Png},
      {"photo.webp", webp_lossless_of(source), ImageFormat::Webp},
      {"photo.gif", gif_of(gif), ImageFormat::Gif},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sniff_image_format(c.bytes), c.format);
    auto by_content = decode_image(c.bytes);
    auto by_name = decode_image_for_path(c.bytes, c.name);
    ASSERT_TRUE(by_content) << by_content.error();
    ASSERT_TRUE(by_name) << by_name.error();
    // The same checks run on both results, so sniffing the content and going by the name must lead
    // to the same picture.
    for (const RgbaImage* image : {&*by_content, &*by_name}) {
      ASSERT_EQ(image->size(), (ImageSize{2, 2}));
      EXPECT_EQ(pixel_at(*image, 0, 0), (Pixel{255, 0, 0, 255}));
      EXPECT_EQ(pixel_at(*image, 1, 0), (Pixel{0, 255, 0, 255}));
      EXPECT_EQ(pixel_at(*image, 0, 1), (Pixel{0, 0, 255, 255}));
      // The colour under zero alpha is left out because it differs by format: the GIF palette, for
      // one, has 9, 9, 9 there instead of 10, 20, 30.
      EXPECT_EQ(pixel_at(*image, 1, 1)[3], 0);
    }
    auto size = read_image_size(c.bytes, c.format);
    ASSERT_TRUE(size) << size.error();
    EXPECT_EQ(*size, (ImageSize{2, 2}));
  }
}

// A PNG in any stored layout, written with libpng's full interface.
struct PngLayout {
  int width, height, depth, colour;
  // Every row starts on a byte boundary and has the same length, since png_raw finds the stride by
  // dividing the total by the height.
  std::vector<std::uint8_t> rows;  // packed rows as stored
  std::vector<png_color> palette = {};
  // Alpha values for the palette entries, starting at entry 0; entries beyond the end of the list
  // are opaque.
  std::vector<png_byte> trns = {};
  bool interlaced = false;
};

std::string png_raw(const PngLayout& l) {
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep d, std::size_t n) {
        static_cast<std::string*>(png_get_io_ptr(p))->append(reinterpret_cast<const char*>(d), n);
      },
      nullptr);
  png_set_IHDR(png, info, static_cast<png_uint_32>(l.width), static_cast<png_uint_32>(l.height), l.depth, l.colour,
               l.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  // The palette is set before tRNS, whose alpha list refers to its entries. The null last argument
  // leaves out the single transparent colour that grey and RGB images would use, so trns works for
  // palette images.
  if (!l.palette.empty()) png_set_PLTE(png, info, l.palette.data(), static_cast<int>(l.palette.size()));
  if (!l.trns.empty()) png_set_tRNS(png, info, l.trns.data(), static_cast<int>(l.trns.size()), nullptr);
  png_write_info(png, info);
  // For the 3×3 RGB case this is 27 / 3 = 9 bytes; for the one-row cases it is the whole vector.
  const std::size_t stride = l.rows.size() / static_cast<std::size_t>(l.height);
  std::vector<png_bytep> rows;
  for (int y = 0; y < l.height; ++y) rows.push_back(const_cast<png_bytep>(l.rows.data() + stride * y));
  // png_write_image makes the Adam7 passes itself, so the rows are given in normal order even when
  // interlaced is set.
  png_write_image(png, rows.data());
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return out;
}

TEST(ImageDecode, EveryPngLayoutBecomesRgba8AsStored) {
  struct Case {
    const char* name;
    PngLayout layout;
    std::vector<Pixel> expected;
  };
  // Samples are worked out by hand. The 16-bit value 0x8080 is 32896, and 32896 / 257 = 128; the
  // alpha 0x8000 gives 127.5, rounded to 128. In gray1 the byte 0x80 holds the bits 1 and 0, so
  // white then black, and the other six bits are padding. In the palette row the indices 1, 0 pick
  // the second colour, opaque, and then the first, whose tRNS alpha is 0. A colour under zero
  // alpha is kept, as gray-alpha8 shows with 10, 10, 10, 0.
  const Case cases[] = {
      // 16-bit samples are scaled, not treated as linear light.
      {"rgba16",
       {2, 1, 16, PNG_COLOR_TYPE_RGB_ALPHA, {0x80, 0x80, 0x40, 0x40, 0xff, 0xff, 0xff, 0xff, 0x10, 0x10, 0x20, 0x20, 0x30, 0x30, 0x80, 0x00}},
       {{128, 64, 255, 255}, {16, 32, 48, 128}}},
      {"gray8", {2, 1, 8, PNG_COLOR_TYPE_GRAY, {10, 200}}, {{10, 10, 10, 255}, {200, 200, 200, 255}}},
      {"gray-alpha8", {2, 1, 8, PNG_COLOR_TYPE_GRAY_ALPHA, {10, 0, 200, 255}}, {{10, 10, 10, 0}, {200, 200, 200, 255}}},
      {"gray1", {2, 1, 1, PNG_COLOR_TYPE_GRAY, {0x80}}, {{255, 255, 255, 255}, {0, 0, 0, 255}}},
      {"palette with tRNS",
       {2, 1, 8, PNG_COLOR_TYPE_PALETTE, {1, 0}, {{9, 8, 7}, {250, 100, 50}}, {0}},
       {{250, 100, 50, 255}, {9, 8, 7, 0}}},
      {"rgb8 interlaced",
       {3, 3, 8, PNG_COLOR_TYPE_RGB, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27}, {}, {}, true},
       {{1, 2, 3, 255}, {4, 5, 6, 255}, {7, 8, 9, 255}, {10, 11, 12, 255}, {13, 14, 15, 255}, {16, 17, 18, 255},
        {19, 20, 21, 255}, {22, 23, 24, 255}, {25, 26, 27, 255}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto image = decode_image(png_raw(c.layout));
    ASSERT_TRUE(image) << image.error();
    ASSERT_EQ(image->size(), (ImageSize{static_cast<std::uint32_t>(c.layout.width), static_cast<std::uint32_t>(c.layout.height)}));
    for (std::size_t i = 0; i < c.expected.size(); ++i) {
      // The expected list runs row by row, so i % width is the column and i / width the row: in
      // the 3×3 case entry 5 is x = 2, y = 1.
      EXPECT_EQ(pixel_at(*image, static_cast<std::uint32_t>(i % c.layout.width), static_cast<std::uint32_t>(i / c.layout.width)),
                c.expected[i])
          << i;
    }
  }
}

TEST(ImageDecode, JpegRoundTripsCloselyAndIsOpaque) {
  const RgbaImage source = filled(40, 30, {200, 120, 40, 0});  // alpha is dropped, the colour kept
  auto jpeg = encode_jpeg(source, 95);
  ASSERT_TRUE(jpeg) << jpeg.error();
  ASSERT_EQ(sniff_image_format(*jpeg), ImageFormat::Jpeg);
  auto decoded = decode_image(*jpeg);
  ASSERT_TRUE(decoded) << decoded.error();
  ASSERT_EQ(decoded->size(), (ImageSize{40, 30}));
  // The picture is one flat colour and the pixel lies near its middle, so what is left is rounding
  // from the colour conversion and quantization, well covered by a tolerance of 3.
  const Pixel p = pixel_at(*decoded, 20, 15);
  EXPECT_NEAR(p[0], 200, 3);
  EXPECT_NEAR(p[1], 120, 3);
  EXPECT_NEAR(p[2], 40, 3);
  EXPECT_EQ(p[3], 255);
  EXPECT_EQ(read_image_size(*jpeg, ImageFormat::Jpeg), (ImageSize{40, 30}));
}

TEST(ImageDecode, CmykJpegBecomesRgb) {
  // As Adobe writes them, the stored channels are inverted: colour = channel × K / 255.
  std::vector<std::uint8_t> cmyk(16 * 16 * 4);
  for (std::size_t i = 0; i < cmyk.size(); i += 4) {
    cmyk[i] = 200;
    cmyk[i + 1] = 100;
    cmyk[i + 2] = 50;
    cmyk[i + 3] = 128;
  }
  tjhandle tj = tjInitCompress();
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  // Quality 100 without chroma subsampling keeps the stored channels near their input values. A
  // pitch of 0 means tightly packed rows, and with a null buffer TurboJPEG allocates the output,
  // which must be copied before tjFree.
  ASSERT_EQ(tjCompress2(tj, cmyk.data(), 16, 0, 16, TJPF_CMYK, &jpeg, &size, TJSAMP_444, 100, 0), 0);
  const std::string bytes(reinterpret_cast<const char*>(jpeg), size);
  tjFree(jpeg);
  tjDestroy(tj);
  auto image = decode_image(bytes);
  ASSERT_TRUE(image) << image.error();
  const Pixel p = pixel_at(*image, 8, 8);
  // From the formula above: 200 × 128 / 255 is about 100, 100 × 128 / 255 about 50 and 50 × 128 /
  // 255 about 25.
  EXPECT_NEAR(p[0], 100, 3);
  EXPECT_NEAR(p[1], 50, 3);
  EXPECT_NEAR(p[2], 25, 3);
  EXPECT_EQ(p[3], 255);
}

TEST(ImageDecode, GifFirstFrameIsPlacedOnItsLogicalScreen) {
  // A 4×3 screen with a 2×2 frame at (1, 1) whose second pixel is transparent.
  const GifFrameSpec spec{4, 3, 1, 1, 2, 2, {{255, 255, 255}, {0, 0, 0}}, {0, 1, 1, 0}, 1};
  auto image = decode_image(gif_of(spec));
  ASSERT_TRUE(image) << image.error();
  ASSERT_EQ(image->size(), (ImageSize{4, 3}));
  // Screen area outside the frame must come out as transparent black, here and at (3, 2).
  EXPECT_EQ(pixel_at(*image, 0, 0), (Pixel{0, 0, 0, 0}));
  EXPECT_EQ(pixel_at(*image, 1, 1), (Pixel{255, 255, 255, 255}));
  // The frame's indices 0, 1 / 1, 0 start at screen position (1, 1), so (2, 1) has the transparent
  // index 1 while (1, 1) and (2, 2) are white. Swapped axes or a lost offset would move the white
  // pixels.
  EXPECT_EQ(pixel_at(*image, 2, 1), (Pixel{0, 0, 0, 0}));
  EXPECT_EQ(pixel_at(*image, 2, 2), (Pixel{255, 255, 255, 255}));
  EXPECT_EQ(pixel_at(*image, 3, 2), (Pixel{0, 0, 0, 0}));
}

TEST(ImageDecode, FormatComesFromTheContentOrTheExtensionAsAsked) {
  const std::string png = png_of(sample());
  // By extension the content is not sniffed: a PNG named .jpg goes to the JPEG decoder.
  auto as_jpeg = decode_image_for_path(png, "shot.jpg");
  ASSERT_FALSE(as_jpeg);
  EXPECT_TRUE(as_jpeg.error().starts_with("Failed to decode JPEG: ")) << as_jpeg.error();

  auto unknown_ext = decode_image_for_path(png, "notes.txt");
  ASSERT_FALSE(unknown_ext);
  EXPECT_EQ(unknown_ext.error(), "The file extension .txt was not recognized as an image format");

  // Neither a name nor a known signature is available here, so the error comes from the format
  // check and not from a decoder.
  auto unknown = decode_image("BM not an image we read");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "The image format could not be determined");

  struct Case {
    const char* path;
    std::optional<ImageFormat> format;
  };
  // Only the last extension of the file name counts, in any case: the dot in the directory dir.x
  // is ignored and a.png.bak is no image. A name that is just .png has no extension, which is also
  // how std::filesystem sees it.
  for (const Case& c : {Case{"a.JPEG", ImageFormat::Jpeg}, Case{"a.jpg", ImageFormat::Jpeg},
                        Case{"dir.x/a.Png", ImageFormat::Png}, Case{"a.gif", ImageFormat::Gif},
                        Case{"a.WebP", ImageFormat::Webp}, Case{".png", std::nullopt}, Case{"png", std::nullopt},
                        Case{"a.png.bak", std::nullopt}}) {
    EXPECT_EQ(image_format_for_path(c.path), c.format) << c.path;
  }
}

TEST(ImageDecode, DamagedFilesFailWithTheDecodersText) {
  const std::string png = png_of(filled(16, 16, {1, 2, 3, 255}));
  auto jpeg = encode_jpeg(filled(16, 16, {1, 2, 3, 255}), 90);
  ASSERT_TRUE(jpeg);
  struct Case {
    std::string bytes;
    const char* prefix;
  };
  // Each sample keeps enough of its signature to be sniffed, so the failure must carry the
  // decoder's prefix and not the text for an unknown format. The WebP sample needs its explicit
  // length of 16 because it contains NUL bytes.
  for (const Case& c : {Case{png.substr(0, png.size() / 2), "Failed to decode PNG: "},
                        Case{jpeg->substr(0, 20), "Failed to decode JPEG: "},
                        Case{"GIF89a\x01", "Failed to decode GIF: "},
                        Case{std::string("RIFF\x04\0\0\0WEBPVP8 ", 16), "Failed to decode WebP: "}}) {
    auto r = decode_image(c.bytes);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with(c.prefix)) << r.error();
  }
}

// ---- the pixel budget ----

std::uint32_t crc32_of(std::string_view bytes) {
  // The CRC-32 that PNG chunks carry, worked out bit by bit: it starts with all bits set and is
  // inverted at the end.
  std::uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char b : bytes) {
    crc ^= b;
    // 0u - (crc & 1u) is all ones when the low bit is set and zero otherwise, so the mask applies
    // the polynomial without a branch.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

void put_be32(std::string& s, std::uint32_t v) {
  // Most significant byte first, as PNG stores its numbers: 100000 is 0x000186A0 and becomes 00 01
  // 86 A0.
  for (int shift = 24; shift >= 0; shift -= 8) s.push_back(static_cast<char>((v >> shift) & 0xFF));
}

std::string png_chunk(std::string_view type, std::string_view data) {
  std::string chunk;
  // The length counts the data alone, while the CRC below covers type and data but not the length.
  put_be32(chunk, static_cast<std::uint32_t>(data.size()));
  std::string body = std::string(type) + std::string(data);
  chunk += body;
  put_be32(chunk, crc32_of(body));
  return chunk;
}

// A PNG that only declares its size: a valid header, then an empty image stream.
std::string png_header_only(std::uint32_t width, std::uint32_t height) {
  std::string ihdr;
  put_be32(ihdr, width);
  put_be32(ihdr, height);
  ihdr += std::string("\x08\x06\x00\x00\x00", 5);  // 8-bit RGBA, no interlace
  // The CRCs are correct, so a refusal is due to the declared size and not to a damaged header.
  // The two IDAT bytes are a zlib header with no data after it. Explicit lengths keep the literals
  // whole where they contain NUL bytes.
  return std::string("\x89PNG\r\n\x1a\n", 8) + png_chunk("IHDR", ihdr) + png_chunk("IDAT", std::string("\x78\x9c", 2)) +
         png_chunk("IEND", "");
}

std::string jpeg_claiming(std::uint16_t width, std::uint16_t height) {
  std::string jpeg = encode_jpeg(filled(16, 16, {9, 9, 9, 255}), 80).value();
  // After the two marker bytes come two length bytes and one precision byte, so the height starts
  // at offset 5 and the width at offset 7, both high byte first: 60000 is 0xEA60 and becomes EA
  // 60. The rest stays a valid 16×16 JPEG.
  const std::size_t sof = jpeg.find("\xFF\xC0");
  EXPECT_NE(sof, std::string::npos);
  jpeg[sof + 5] = static_cast<char>(height >> 8);
  jpeg[sof + 6] = static_cast<char>(height & 0xFF);
  jpeg[sof + 7] = static_cast<char>(width >> 8);
  jpeg[sof + 8] = static_cast<char>(width & 0xFF);
  return jpeg;
}

std::string gif_claiming(std::uint16_t width, std::uint16_t height) {
  std::string gif = gif_of({2, 2, 0, 0, 2, 2, {{0, 0, 0}, {255, 255, 255}}, {0, 1, 1, 0}});
  // The logical screen size follows the six signature bytes, low byte first. The frame itself
  // stays 2×2, so the screen is the only thing that is huge.
  gif[6] = static_cast<char>(width & 0xFF);
  gif[7] = static_cast<char>(width >> 8);
  gif[8] = static_cast<char>(height & 0xFF);
  gif[9] = static_cast<char>(height >> 8);
  return gif;
}

// An animated WebP whose canvas is all that is there.
std::string webp_canvas_claiming(std::uint32_t width, std::uint32_t height) {
  std::string vp8x("VP8X\x0a\0\0\0\x02\0\0\0", 12);  // chunk of 10 bytes, animation flag
  // The canvas sides are stored less one in three bytes, low byte first: 16384 becomes 16383 =
  // 0x003FFF, written FF 3F 00. These six bytes and the four flag bytes make up the declared 10.
  for (std::uint32_t v : {width - 1, height - 1}) {
    for (int k = 0; k < 3; ++k) vp8x.push_back(static_cast<char>((v >> (8 * k)) & 0xFF));
  }
  std::string anim("ANIM\x06\0\0\0\0\0\0\0\0\0", 14);
  std::string body = "WEBP" + vp8x + anim;
  std::string riff = "RIFF";
  // The RIFF size counts what follows it, from "WEBP" on: 4 + 18 + 14 = 36 bytes here.
  for (int k = 0; k < 4; ++k) riff.push_back(static_cast<char>((body.size() >> (8 * k)) & 0xFF));
  return riff + body;
}

// Heap the process may still take: a decoder that allocated for the declared size
// first would die here instead of answering.
void limit_heap_growth(std::uint64_t bytes) {
  std::ifstream status("/proc/self/status");
  std::string line;
  std::uint64_t data_kib = 0;
  while (std::getline(status, line)) {
    // The value is in KiB. substr(7) drops the label, and stoull skips the blanks before the
    // number and stops at the unit after it.
    if (line.starts_with("VmData:")) data_kib = std::stoull(line.substr(7));
  }
  // The hard limit is lowered together with the soft one, so an unprivileged process cannot raise
  // it again. Call this only in a process that is about to end.
  const rlimit limit{data_kib * 1024 + bytes, data_kib * 1024 + bytes};
  setrlimit(RLIMIT_DATA, &limit);
}

TEST(ImageDecode, HugeDeclaredSizesAreRefusedBeforeAnyPixelMemory) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  // All four exceed 100 million pixels. The smallest, 16384 × 16384, is 268,435,456 pixels or 1
  // GiB as RGBA, so it would not fit under the 256 MiB of growth allowed below either.
  const std::vector<Case> cases = {
      {"png 100000x100000", png_header_only(100'000, 100'000)},
      {"jpeg 60000x60000", jpeg_claiming(60'000, 60'000)},
      {"gif 65535x65535", gif_claiming(65'535, 65'535)},
      {"webp 16384x16384", webp_canvas_claiming(16'384, 16'384)},
  };
  for (const Case& c : cases) {
    auto r = decode_image(c.bytes);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().starts_with("The image is too large: ")) << c.name << ": " << r.error();
  }
  EXPECT_EQ(decode_image(cases[0].bytes).error(),
            "The image is too large: 100000x100000 pixels exceeds the limit of 100000000 pixels");

  // The same with the heap capped at 256 MiB more than now.
  EXPECT_EXIT(
      {
        limit_heap_growth(256ull << 20);
        for (const Case& c : cases) {
          auto r = decode_image(c.bytes);
          // The child reports through its exit code, which the parent checks. _exit leaves at
          // once, without running the exit handlers and destructors inherited from the test
          // program.
          if (r || !r.error().starts_with("The image is too large: ")) _exit(1);
        }
        _exit(0);
      },
      testing::ExitedWithCode(0), "");
}

TEST(ImageDecode, PixelBudgetIsAParameter) {
  const std::string png = png_of(filled(10, 10, {1, 1, 1, 255}));
  DecodeOptions budget;
  // 10 × 10 is exactly 100 pixels, and the limit is inclusive: 100 is accepted and 99 is refused.
  budget.max_pixels = 100;
  EXPECT_TRUE(decode_image(png, budget));
  budget.max_pixels = 99;
  auto refused = decode_image(png, budget);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "The image is too large: 10x10 pixels exceeds the limit of 99 pixels");
  FitOptions fit;
  fit.max_pixels = 99;
  // The budget applies to the source picture, not to the result: 5 × 5 would be just 25 pixels,
  // yet the 10×10 source is refused.
  EXPECT_FALSE(decode_to_fit(png, ImageFormat::Png, {5, 5}, fit));
}

// ---- crafted files: each fails with its error or gives an upright picture ----

// Four quadrants: red, green / blue, white. Each is two 16×16 blocks, so JPEG keeps them apart.
RgbaImage quadrants() {
  RgbaImage image(64, 32);
  for (std::uint32_t y = 0; y < 32; ++y) {
    for (std::uint32_t x = 0; x < 64; ++x) {
      // The four colours all differ, so each of the eight EXIF orientations gives its own order of
      // corners.
      const Pixel colour = y < 16 ? (x < 32 ? Pixel{255, 0, 0, 255} : Pixel{0, 255, 0, 255})
                                  : (x < 32 ? Pixel{0, 0, 255, 255} : Pixel{255, 255, 255, 255});
      std::memcpy(image.row(y) + x * 4, colour.data(), 4);
    }
  }
  return image;
}

// Which quadrant colour (r, g, b or w) a pixel is, "?" when it is none of them.
char colour_name(Pixel p) {
  // A tolerance of 40 per channel absorbs JPEG losses, while any two of the four colours are 255
  // apart in at least one channel, so no pixel can match two names. Alpha is not looked at.
  auto near = [&](int r, int g, int b) { return std::abs(p[0] - r) < 40 && std::abs(p[1] - g) < 40 && std::abs(p[2] - b) < 40; };
  if (near(255, 0, 0)) return 'r';
  if (near(0, 255, 0)) return 'g';
  if (near(0, 0, 255)) return 'b';
  if (near(255, 255, 255)) return 'w';
  return '?';
}

// The quadrants as seen: top left, top right, bottom left, bottom right.
std::string corners(const RgbaImage& image) {
  const std::uint32_t w = image.width(), h = image.height();
  // Samples the middle of each quadrant, away from the edges where JPEG mixes colours: for 64×32
  // the points are (16, 8), (48, 8), (16, 24) and (48, 24). The untouched picture reads "rgbw".
  return {colour_name(pixel_at(image, w / 4, h / 4)), colour_name(pixel_at(image, 3 * w / 4, h / 4)),
          colour_name(pixel_at(image, w / 4, 3 * h / 4)), colour_name(pixel_at(image, 3 * w / 4, 3 * h / 4))};
}

// A GIF whose one frame is `width` × 1 and whose logical screen is 0 × `screen_height`.
std::string gif_with_zero_screen_side(int width, std::uint16_t screen_height) {
  std::string gif = gif_of({width, 1, 0, 0, width, 1, {{0, 0, 0}, {255, 255, 255}},
                            std::vector<GifPixelType>(static_cast<std::size_t>(width), 1)});
  // Both width bytes become zero while the frame keeps its real width. The cases below expect the
  // frame's width in its place, so a 2-wide frame with a screen height of 500 counts as 2x500.
  gif[6] = gif[7] = 0;
  gif[8] = static_cast<char>(screen_height & 0xFF);
  gif[9] = static_cast<char>(screen_height >> 8);
  return gif;
}

TEST(ImageDecode, CraftedFilesGiveTheirErrorOrAnUprightPicture) {
  const RgbaImage source = quadrants();
  const std::string jpeg = support::jpeg_of(source);
  const std::string progressive = support::jpeg_of(source, true);
  DecodeOptions small_budget;
  small_budget.max_pixels = 500;
  DecodeOptions lenient;
  lenient.accept_truncated = true;
  // Cut half way through the coded data of the last scan of a detailed picture.
  RgbaImage detailed(128, 128);
  std::uint32_t seed = 7;
  // The top byte of the generator gives noise, which compresses badly, so the last scan is long
  // and the cut falls well inside its data.
  for (std::uint8_t& b : detailed.pixels()) b = static_cast<std::uint8_t>((seed = seed * 1664525u + 1013904223u) >> 24);
  auto cut = [](const std::string& bytes) {
    // Within coded data a 0xFF byte is followed by 00 or a restart marker, so the last FF DA is
    // the start of the last scan. A progressive file has several scans, hence rfind.
    const std::size_t scan = bytes.rfind("\xFF\xDA");
    return bytes.substr(0, scan + (bytes.size() - scan) / 2);
  };
  // Cut right after the image descriptor, before the LZW code size: giflib fails without a code.
  const std::string plain_gif = gif_of({2, 2, 0, 0, 2, 2, {{0, 0, 0}, {255, 255, 255}}, {0, 1, 1, 0}});
  // An image descriptor is 10 bytes long, counting the comma that starts it.
  const std::string gif_cut = plain_gif.substr(0, plain_gif.find(',') + 10);

  struct Case {
    const char* name;
    std::string bytes;
    DecodeOptions options;
    std::string error;      // the error's first characters; empty: a picture is expected
    // Left empty where the picture is not the quadrants; the corner check is then skipped and the
    // size alone is compared.
    std::string corners{};  // its quadrants as seen
    ImageSize size{};
  };
  // Orientations 5 to 8 swap the sides, so 64×32 becomes 32×64. Orientation 6 is a quarter turn
  // clockwise: the stored rows "rg" and "bw" become "br" and "wg", read as "brwg". An orientation
  // outside 1 to 8 leaves the picture as stored. Cut scan data is an error unless accept_truncated
  // is set, but losing just the two bytes of the end marker is accepted without it.
  const Case cases[] = {
      {"zero screen width, small budget", gif_with_zero_screen_side(2, 500), small_budget,
       "The image is too large: 2x500 pixels exceeds the limit of 500 pixels"},
      {"zero screen width, frame 65535 wide", gif_with_zero_screen_side(65535, 65535), {},
       "The image is too large: 65535x65535 pixels"},
      {"zero screen width within the budget", gif_with_zero_screen_side(2, 200), {}, "", "", {2, 200}},
      {"gif cut after its image descriptor", gif_cut, {}, "Failed to decode GIF: "},
      {"abandoned progressive jpeg", support::abandoned_jpeg(source), {},
       "Failed to decode JPEG: Invalid JPEG file structure: two SOF markers"},
      {"truncated jpeg", cut(support::jpeg_of(detailed)), {}, "Failed to decode JPEG: Premature end of JPEG file"},
      {"truncated progressive jpeg", cut(support::jpeg_of(detailed, true)), {},
       "Failed to decode JPEG: Premature end of JPEG file"},
      {"truncated jpeg, shown as far as it goes", cut(support::jpeg_of(detailed)), lenient, "", "", {128, 128}},
      {"jpeg without its end marker", jpeg.substr(0, jpeg.size() - 2), {}, "", "rgbw", {64, 32}},
      {"stray bytes in the header", support::jpeg_with_stray_bytes(jpeg), {}, "", "rgbw", {64, 32}},
      {"orientation 1", support::jpeg_with_orientation(jpeg, 1), {}, "", "rgbw", {64, 32}},
      {"orientation 2", support::jpeg_with_orientation(jpeg, 2), {}, "", "grwb", {64, 32}},
      {"orientation 3", support::jpeg_with_orientation(jpeg, 3), {}, "", "wbgr", {64, 32}},
      {"orientation 4", support::jpeg_with_orientation(jpeg, 4), {}, "", "bwrg", {64, 32}},
      {"orientation 5", support::jpeg_with_orientation(jpeg, 5), {}, "", "rbgw", {32, 64}},
      {"orientation 6", support::jpeg_with_orientation(jpeg, 6), {}, "", "brwg", {32, 64}},
      {"orientation 7", support::jpeg_with_orientation(jpeg, 7), {}, "", "wgbr", {32, 64}},
      {"orientation 8", support::jpeg_with_orientation(jpeg, 8), {}, "", "gwrb", {32, 64}},
      {"orientation 6, progressive", support::jpeg_with_orientation(progressive, 6), {}, "", "brwg", {32, 64}},
      {"orientation 9 is no orientation", support::jpeg_with_orientation(jpeg, 9), {}, "", "rgbw", {64, 32}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto image = decode_image(c.bytes, c.options);
    if (!c.error.empty()) {
      ASSERT_FALSE(image.has_value());
      // A prefix is enough, since some rows leave off the end of the message.
      EXPECT_TRUE(image.error().starts_with(c.error)) << image.error();
      continue;
    }
    ASSERT_TRUE(image) << image.error();
    EXPECT_EQ(image->size(), c.size);
    // The rows that name corners are all JPEGs, so the format passed to read_image_size can be
    // fixed.
    if (!c.corners.empty()) {
      EXPECT_EQ(corners(*image), c.corners);
      EXPECT_EQ(read_image_size(c.bytes, ImageFormat::Jpeg), c.size);  // upright as well
    }
  }

  // Scaled on the way, as thumbnails and previews are: upright too.
  FitOptions fit;
  fit.shrink_on_load = true;
  auto turned = decode_to_fit(support::jpeg_with_orientation(jpeg, 6), ImageFormat::Jpeg, {256, 256}, fit);
  ASSERT_TRUE(turned) << turned.error();
  // The upright picture is 32×64, so the 256×256 box gives a scale of 4 and the result is
  // enlarged. Fitting the stored 64×32 first would give 256×128.
  EXPECT_EQ(turned->size(), (ImageSize{128, 256}));
  EXPECT_EQ(corners(*turned), "brwg");
  auto small = decode_to_fit(support::jpeg_with_orientation(jpeg, 8), ImageFormat::Jpeg, {8, 8}, fit);
  ASSERT_TRUE(small) << small.error();
  // 32×64 into 8×8 is a scale of 1/8, which gives 4×8; here the decoder has room to shrink while
  // loading.
  EXPECT_EQ(small->size(), (ImageSize{4, 8}));
}

TEST(ImageDecode, ExifBlocksThatLieAreNoOrientation) {
  const std::string jpeg = support::jpeg_of(quadrants());
  const std::string good = support::jpeg_with_orientation(jpeg, 6);
  // The TIFF header follows "Exif" and two NUL bytes. Offsets in the table below are counted from
  // it: the first IFD's offset is at 4, and with the IFD at 8 its first entry has the type at 12
  // and the value at 18.
  const std::size_t tiff = good.find("Exif") + 6;
  struct Case {
    const char* name;
    std::size_t at;  // offset from the TIFF header
    std::string bytes;
  };
  const Case cases[] = {
      {"byte order neither II nor MM", 0, "XX"},
      {"IFD beyond the block", 4, std::string("\x7F\xFF\xFF\xFF", 4)},
      {"IFD inside the TIFF header", 4, std::string("\0\0\0\x02", 4)},
      {"orientation 0", 18, std::string("\0\0", 2)},
      {"orientation as a LONG", 12, std::string("\0\x04", 2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes = good;
    // The replacement is as long as what it overwrites, so segment lengths and the other offsets
    // stay valid and the one changed field is what is tested.
    bytes.replace(tiff + c.at, c.bytes.size(), c.bytes);
    auto image = decode_image(bytes);
    ASSERT_TRUE(image) << image.error();
    // The undamaged block has orientation 6 and would give 32×64. Keeping 64×32 shows that the
    // orientation was ignored and the picture still decoded.
    EXPECT_EQ(image->size(), (ImageSize{64, 32}));
  }
}

TEST(ImageDecode, ManyDecodesAtOnceWaitForRoomUnderTheProcessCap) {
  const std::string png = png_of(filled(100, 100, {1, 2, 3, 255}));  // 40,000 bytes decoded
  const std::uint64_t before = decoded_pixel_memory_in_use();
  // Room for one decoded image of 40,000 bytes but not for two. The cap is set relative to what is
  // already in use, so memory held elsewhere does not upset the numbers.
  set_decoded_pixel_memory_cap(before + 50'000);
  auto held = decode_image(png);
  ASSERT_TRUE(held);
  EXPECT_EQ(decoded_pixel_memory_in_use(), before + 40'000);

  // This thread holds an image it decoded: it never waits for itself.
  auto own = decode_image(png);
  ASSERT_TRUE(own);
  // Assigning an error destroys the image, and the counter must drop by its 40,000 bytes at once.
  own = std::unexpected(std::string());
  EXPECT_EQ(decoded_pixel_memory_in_use(), before + 40'000);

  // Another thread waits until the held image is gone.
  std::promise<void> started;
  // The async launch policy forces a real second thread; a deferred task would run in this thread
  // when get() is called.
  auto other = std::async(std::launch::async, [&] {
    started.set_value();
    return decode_image(png).has_value();
  });
  // Waiting for the thread to run first keeps its start-up time out of the 100 ms below.
  started.get_future().wait();
  EXPECT_EQ(other.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  // Frees the held image, which must wake the waiting decode. The 20 seconds below are only an
  // upper bound so that a missed wake-up fails the check.
  held = std::unexpected(std::string());
  ASSERT_EQ(other.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_TRUE(other.get());
  // The other thread's image was a temporary inside its lambda, so it is gone by the time get()
  // returns and usage is back at the starting value.
  EXPECT_EQ(decoded_pixel_memory_in_use(), before);
  // Passing 0 does not leave a cap of zero: the cap read back is at least 256 MiB, so later
  // decodes are not held to the small test value.
  set_decoded_pixel_memory_cap(0);
  EXPECT_GE(decoded_pixel_memory_cap(), std::uint64_t{256} << 20);
}

// ---- resizing ----

TEST(ImageResize, FitInBoxKeepsTheAspectRatio) {
  struct Case {
    ImageSize source, box, expected;
  };
  // The smaller of the two scales wins: 4000×3000 in 320×320 is scaled by 0.08 to 320×240, and
  // 333×333 in 100×50 is bound by the height. Small sources are enlarged to the box. A side never
  // drops to zero: 1 × 0.064 stays 1.
  for (const Case& c : {Case{{100, 50}, {256, 256}, {256, 128}}, Case{{4000, 3000}, {320, 320}, {320, 240}},
                        Case{{3000, 4000}, {320, 320}, {240, 320}}, Case{{1, 1000}, {64, 64}, {1, 64}},
                        Case{{5000, 10}, {512, 512}, {512, 1}}, Case{{333, 333}, {100, 50}, {50, 50}}}) {
    EXPECT_EQ(fit_in_box(c.source, c.box), c.expected) << c.source.width << "x" << c.source.height;
  }
}

TEST(ImageResize, EachTargetPixelIsTheMeanOfTheAreaItCovers) {
  // 4×2 → 2×1: each target pixel averages a 2×2 block.
  const RgbaImage blocks =
      make_image(4, 2, {Pixel{0, 0, 0, 255}, Pixel{100, 0, 0, 255}, Pixel{0, 40, 0, 255}, Pixel{0, 40, 0, 255},
                        Pixel{200, 0, 0, 255}, Pixel{100, 0, 0, 255}, Pixel{0, 40, 200, 255}, Pixel{0, 40, 0, 255}});
  const RgbaImage halved = resize_area_average(blocks, {2, 1});
  // Red is (0 + 100 + 200 + 100) / 4 = 100. In the right block one blue value of 200 among four
  // pixels gives 50, and green is 40 throughout.
  EXPECT_EQ(pixel_at(halved, 0, 0), (Pixel{100, 0, 0, 255}));
  EXPECT_EQ(pixel_at(halved, 1, 0), (Pixel{0, 40, 50, 255}));

  // 3 → 2 covers one and a half source pixels each: (0 + 90/2) / 1.5 and (90/2 + 180) / 1.5.
  const RgbaImage ramp = make_image(3, 1, {Pixel{0, 0, 0, 255}, Pixel{90, 90, 90, 255}, Pixel{180, 180, 180, 255}});
  const RgbaImage two = resize_area_average(ramp, {2, 1});
  EXPECT_EQ(pixel_at(two, 0, 0), (Pixel{30, 30, 30, 255}));
  EXPECT_EQ(pixel_at(two, 1, 0), (Pixel{150, 150, 150, 255}));

  // Enlarging repeats the pixels.
  const RgbaImage big = resize_area_average(make_image(1, 1, {Pixel{7, 8, 9, 255}}), {3, 2});
  for (std::uint32_t y = 0; y < 2; ++y)
    for (std::uint32_t x = 0; x < 3; ++x) EXPECT_EQ(pixel_at(big, x, y), (Pixel{7, 8, 9, 255}));
}

TEST(ImageResize, TransparencyIsWeightedOrDroppedAsAsked) {
  const RgbaImage half_clear = make_image(2, 1, {Pixel{255, 0, 0, 255}, Pixel{0, 255, 0, 0}});
  // Kept: the invisible green does not tint the result.
  EXPECT_EQ(pixel_at(resize_area_average(half_clear, {1, 1}, Transparency::Keep), 0, 0), (Pixel{255, 0, 0, 128}));
  // Dropped: every pixel counts with its stored colour, nothing is blended with a background.
  EXPECT_EQ(pixel_at(resize_area_average(half_clear, {1, 1}, Transparency::Drop), 0, 0), (Pixel{128, 128, 0, 255}));
}

TEST(ImageResize, JpegShrinkOnLoadStillCoversTheTarget) {
  auto jpeg = encode_jpeg(filled(800, 600, {50, 100, 150, 255}), 90);
  ASSERT_TRUE(jpeg);
  struct Case {
    ImageSize want, decoded;
  };
  // The decoder may return more than was asked for, but neither side may fall short unless the
  // source itself is smaller. 100×75 is exactly 1/8 of 800×600. At 101 wide 1/8 is one pixel too
  // narrow, so 1/4 gives 200×150. For 900×10 the width cannot be reached, and the picture stays at
  // full size.
  for (const Case& c : {Case{{100, 75}, {100, 75}}, Case{{101, 75}, {200, 150}}, Case{{800, 600}, {800, 600}},
                        Case{{900, 10}, {800, 600}}}) {
    DecodeOptions options;
    options.jpeg_shrink_to = c.want;
    auto image = decode_image(*jpeg, options);
    ASSERT_TRUE(image) << image.error();
    EXPECT_EQ(image->size(), c.decoded) << c.want.width;
  }
  // In one step the result has exactly the fitted size, shrunk on load or not.
  for (bool shrink : {false, true}) {
    FitOptions options;
    options.shrink_on_load = shrink;
    auto fitted = decode_to_fit(*jpeg, ImageFormat::Jpeg, {320, 320}, options);
    ASSERT_TRUE(fitted) << fitted.error();
    // 320 / 800 = 0.4 is smaller than 320 / 320 would need for the height, so the width decides:
    // 600 × 0.4 = 240.
    EXPECT_EQ(fitted->size(), (ImageSize{320, 240}));
    const Pixel p = pixel_at(*fitted, 100, 100);
    EXPECT_NEAR(p[0], 50, 3);
    EXPECT_NEAR(p[2], 150, 3);
  }
}

// ---- encoding ----

TEST(ImageEncode, JpegQualityShowsInTheSizeAndBadInputIsAnError) {
  RgbaImage noise(64, 64);
  std::uint32_t seed = 1;
  // Noise is full of fine detail, which coarse quantization discards, so the two qualities differ
  // clearly in size. On a flat picture they would hardly differ.
  for (std::uint8_t& b : noise.pixels()) {
    seed = seed * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(seed >> 24);
  }
  auto high = encode_jpeg(noise, 95);
  auto low = encode_jpeg(noise, 20);
  ASSERT_TRUE(high && low);
  EXPECT_GT(high->size(), low->size() * 2);
  // A default-constructed image has no pixels to encode; the caller gets an error and not an empty
  // file.
  auto empty = encode_jpeg(RgbaImage(), 90);
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().starts_with("Failed to encode JPEG: "));
}

// Photos are written into room of their own and small images into TurboJPEG's buffer: both
// give exactly the bytes TurboJPEG gives alone, with nothing of the room left over.
TEST(ImageEncode, JpegOfEverySizeIsTurboJpegsOwn) {
  // One small picture and one photo-sized picture, so that both ways of providing the output
  // buffer are run.
  for (const auto& [width, height] : {std::pair{64u, 48u}, std::pair{1800u, 1200u}}) {
    RgbaImage noise(width, height);
    std::uint32_t seed = width;
    for (std::uint8_t& b : noise.pixels()) {
      seed = seed * 1664525u + 1013904223u;
      b = static_cast<std::uint8_t>(seed >> 24);
    }
    tjhandle tj = tjInitCompress();
    ASSERT_NE(tj, nullptr);
    unsigned char* reference = nullptr;
    unsigned long size = 0;
    // These settings are part of what is tested: encode_jpeg must use 4:2:0 subsampling and no
    // extra flags at this quality, or the bytes will differ.
    ASSERT_EQ(tjCompress2(tj, noise.data(), static_cast<int>(width), static_cast<int>(noise.stride()),
                          static_cast<int>(height), TJPF_RGBA, &reference, &size, TJSAMP_420, 95, 0),
              0);
    const std::string expected(reinterpret_cast<const char*>(reference), size);
    tjFree(reference);
    tjDestroy(tj);
    auto jpeg = encode_jpeg(noise, 95);
    ASSERT_TRUE(jpeg) << jpeg.error();
    // Comparing inside EXPECT_TRUE keeps a failure readable: it prints the two sizes and not the
    // binary contents.
    EXPECT_TRUE(*jpeg == expected) << width << ": " << jpeg->size() << " bytes against " << expected.size();
    auto decoded = decode_image(*jpeg);
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(decoded->size(), (ImageSize{width, height}));
  }
}

// Re-encoding (a photo saved from the page) gives what decoding and then encoding gives,
// byte for byte, whether it ran encoder beside decoder or one after the other, and fails
// with the decoder's own text wherever the decode fails, early or late.
TEST(ImageEncode, ReencodingIsDecodeThenEncode) {
  RgbaImage noise(1800, 1200);
  std::uint32_t seed = 5;
  for (std::uint8_t& b : noise.pixels()) b = static_cast<std::uint8_t>((seed = seed * 1664525u + 1013904223u) >> 24);
  const std::string photo = support::jpeg_of(noise, false, 90);
  // Encodes with TurboJPEG directly to get layouts that encode_jpeg is not asked for here. With
  // TJPF_CMYK the image's four bytes per pixel are simply read as C, M, Y and K, so the stride
  // fits without conversion.
  auto turbo = [](const RgbaImage& image, int pixel_format, int subsampling) {
    tjhandle tj = tjInitCompress();
    unsigned char* out = nullptr;
    unsigned long size = 0;
    EXPECT_EQ(tjCompress2(tj, image.data(), static_cast<int>(image.width()), static_cast<int>(image.stride()),
                          static_cast<int>(image.height()), pixel_format, &out, &size, subsampling, 90, 0),
              0);
    std::string bytes(reinterpret_cast<const char*>(out), size);
    tjFree(out);
    tjDestroy(tj);
    return bytes;
  };
  // 17 and 33 are multiples of neither 8 nor 16, so the right and bottom blocks are only partly
  // filled.
  const RgbaImage odd = support::gradient_image(17, 33, 2);
  auto cut = [](const std::string& bytes) {
    const std::size_t scan = bytes.rfind("\xFF\xDA");
    return bytes.substr(0, scan + (bytes.size() - scan) / 2);
  };
  DecodeOptions small_budget;
  small_budget.max_pixels = 500;
  DecodeOptions lenient;
  lenient.accept_truncated = true;
  DecodeOptions shrunk;
  // Exactly a quarter of 1800×1200, so shrinking while decoding can meet it without further
  // resizing.
  shrunk.jpeg_shrink_to = ImageSize{450, 300};

  struct Case {
    const char* name;
    std::string bytes;
    int quality = 95;
    DecodeOptions options{};
    // Set for rows where decoding must fail; the row then checks the error and not the bytes.
    bool fails = false;
  };
  const Case cases[] = {
      {"a photo", photo},
      {"a photo at quality 96 (the exact DCT)", photo, 96},
      {"a photo at quality 20", photo, 20},
      {"a photo shrunk on load", photo, 95, shrunk},
      {"odd sides", support::jpeg_of(odd)},
      {"progressive", support::jpeg_of(noise, true)},
      {"4:4:4", turbo(odd, TJPF_RGBA, TJSAMP_444)},
      {"grey", turbo(odd, TJPF_RGBA, TJSAMP_GRAY)},
      {"CMYK", turbo(odd, TJPF_CMYK, TJSAMP_444)},
      {"turned", support::jpeg_with_orientation(photo, 6)},
      {"a PNG", png_of(odd)},
      {"cut in its last scan", cut(photo), 95, {}, true},
      {"progressive, cut in its last scan", cut(support::jpeg_of(noise, true)), 95, {}, true},
      {"cut, shown as far as it goes", cut(photo), 95, lenient},
      {"abandoned after its first scan", support::abandoned_jpeg(noise), 95, {}, true},
      {"cut in its header", photo.substr(0, 300), 95, {}, true},
      {"over the budget", photo, 95, small_budget, true},
      {"no image", "BM not an image we read", 95, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The reference is made in two separate steps with the same options. reencode_as_jpeg must
    // agree with it on success and on failure.
    auto expected = decode_image(c.bytes, c.options);
    auto jpeg = reencode_as_jpeg(c.bytes, c.quality, c.options);
    if (c.fails) {
      ASSERT_FALSE(expected);
      ASSERT_FALSE(jpeg);
      // The failure must name the decoding step, and its text must equal that of decode_image,
      // even when the damage lies in the last scan and turns up late.
      EXPECT_EQ(jpeg.error().step, ReencodeFailure::Step::Decode);
      EXPECT_EQ(jpeg.error().text, expected.error());
      continue;
    }
    ASSERT_TRUE(expected) << expected.error();
    auto encoded = encode_jpeg(*expected, c.quality);
    ASSERT_TRUE(encoded) << encoded.error();
    ASSERT_TRUE(jpeg) << jpeg.error().text;
    // Equal bytes, not just similar pixels, are required, so any difference in decoding or encoder
    // settings between the two ways shows up here.
    EXPECT_TRUE(*jpeg == *encoded) << jpeg->size() << " bytes against " << encoded->size();
  }
}

}  // namespace
}  // namespace pictova::core
