/*
 * Encodes PNG and JPEG frames into a real GIF file and reads it back with giflib to compare sizes,
 * delays, colour tables and pixels with the source images. Test images come from draw, are turned
 * into base64 text and go through the fixture's encode, which writes to path_. After that, slurp
 * loads the finished file, and control and pixels look at single frames of it. A failed encoding
 * may leave a file without its end marker, so images_in walks the records one by one instead.
 */
#include <fcntl.h>
#include <gif_lib.h>
#include <png.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "booth/gif_encoder.hpp"
#include "core/base64.hpp"
#include "core/image.hpp"
#include "support/png_fixture.hpp"
#include "support/temp_data_dir.hpp"

namespace pictova::booth {
namespace {

namespace fs = std::filesystem;
using core::RgbaImage;
using Pixel = std::array<std::uint8_t, 4>;

// Builds an image by calling at(x, y) once per pixel, row by row, and copying the four RGBA bytes
// into place.
RgbaImage draw(std::uint32_t width, std::uint32_t height, const std::function<Pixel(std::uint32_t, std::uint32_t)>& at) {
  RgbaImage image(width, height);
  for (std::uint32_t y = 0; y < height; ++y)
    for (std::uint32_t x = 0; x < width; ++x) std::memcpy(image.row(y) + x * 4, at(x, y).data(), 4);
  return image;
}

// Smooth gradients and a pattern: thousands of colours, like a photo.
Pixel photo_like(std::uint32_t x, std::uint32_t y) {
  // The divisors fit a 640x480 image: x = 639 gives 255 and y = 479 gives 255. Larger coordinates
  // would wrap in the cast, which is why a caller that swaps the axes first reduces x modulo 480.
  return {static_cast<std::uint8_t>(x * 255 / 639), static_cast<std::uint8_t>(y * 255 / 479),
          static_cast<std::uint8_t>((x / 4 + y / 3) % 256), 255};
}

using support::png_of;

std::string png_data_url(const RgbaImage& image) { return "data:image/png;base64," + core::base64_encode(png_of(image)); }

// Lets unique_ptr release what DGifOpenFileName returned. The close error is dropped, since the
// checks have been made by then; a null pointer never reaches the deleter.
struct GifCloser {
  void operator()(GifFileType* gif) const {
    int error = 0;
    DGifCloseFile(gif, &error);
  }
};
using GifPtr = std::unique_ptr<GifFileType, GifCloser>;

class GifEncoderTest : public testing::Test {
 protected:
  support::TempDataDir temp_;
  fs::path path_ = temp_.root() / "out.gif";

  // Runs one encoding into path_. The encoder takes over the descriptor and must close it on
  // success and on failure alike, so this helper never closes it. O_TRUNC lets a test call encode
  // repeatedly without remains of the previous, perhaps longer, file.
  std::expected<GifStats, std::string> encode(const std::vector<std::string>& frames, std::uint32_t duration) {
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    EXPECT_GE(fd, 0);
    auto result = encode_animated_gif(fd, frames, duration);
    // F_GETFD returns -1 for a descriptor that is no longer open. This holds only while nothing
    // else in the process opens a file between the close and this check.
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "the file must be closed";
    return result;
  }

  // Reads the whole file into memory, so that SavedImages and their extension blocks are filled.
  // The pointer is null if the file could not be opened, hence the ASSERT_TRUE in the callers.
  GifPtr slurp() const {
    int error = 0;
    GifPtr gif(DGifOpenFileName(path_.c_str(), &error));
    EXPECT_TRUE(gif) << GifErrorString(error);
    // EXPECT_TRUE does not stop the function, and the ASSERT macros cannot be used in one that
    // returns a value, so null is kept away from DGifSlurp here.
    if (gif) {
      EXPECT_EQ(DGifSlurp(gif.get()), GIF_OK) << GifErrorString(gif->Error);
    }
    return gif;
  }

  // Fetches the frame's delay and transparent index. A frame without a graphics control block
  // fails the expectation and yields the zeroed struct. The cast is there because giflib's
  // signature takes a non-const pointer.
  static GraphicsControlBlock control(const GifFileType* gif, int frame) {
    GraphicsControlBlock gcb{};
    EXPECT_EQ(DGifSavedExtensionToGCB(const_cast<GifFileType*>(gif), frame, &gcb), GIF_OK);
    return gcb;
  }

  // The frame's pixels as RGBA, transparent index as alpha 0.
  static RgbaImage pixels(const GifFileType* gif, int frame) {
    const SavedImage& image = gif->SavedImages[frame];
    // The colours come from the frame's own table; there is no fallback to a global one.
    const ColorMapObject* map = image.ImageDesc.ColorMap;
    const int transparent = control(gif, frame).TransparentColor;
    return draw(static_cast<std::uint32_t>(image.ImageDesc.Width), static_cast<std::uint32_t>(image.ImageDesc.Height),
                [&](std::uint32_t x, std::uint32_t y) -> Pixel {
                  // RasterBits holds one index byte per pixel, rows packed without padding, so the
                  // stride is the frame's width and not the screen's.
                  const int index = image.RasterBits[y * image.ImageDesc.Width + x];
                  // Without transparency the value is NO_TRANSPARENT_COLOR, which is -1 and so can
                  // never equal an index taken from a byte.
                  if (index == transparent) return {0, 0, 0, 0};
                  const GifColorType c = map->Colors[index];
                  return {c.Red, c.Green, c.Blue, 255};
                });
  }
};

TEST_F(GifEncoderTest, ThreeFramesLoopForeverWithLocalTablesAndTheirDelay) {
  // The middle frame has just three colours, with red 0, 100 or 200, between two with thousands,
  // so a table shared between frames would not go unnoticed.
  const std::vector<std::string> frames = {
      png_data_url(draw(640, 480, photo_like)),
      png_data_url(draw(640, 480, [](auto x, auto) { return Pixel{static_cast<std::uint8_t>(x % 3 * 100), 9, 9, 255}; })),
      png_data_url(draw(640, 480, [](auto x, auto y) { return photo_like(y, x % 480); })),
  };
  auto stats = encode(frames, 125);
  ASSERT_TRUE(stats) << stats.error();
  EXPECT_EQ(*stats, (GifStats{3, 640, 480, 125, 10}));

  GifPtr gif = slurp();
  ASSERT_TRUE(gif);
  EXPECT_EQ(gif->SWidth, 640);
  EXPECT_EQ(gif->SHeight, 480);
  EXPECT_EQ(gif->SColorMap, nullptr);
  ASSERT_EQ(gif->ImageCount, 3);
  for (int i = 0; i < 3; ++i) {
    const GifImageDesc& desc = gif->SavedImages[i].ImageDesc;
    EXPECT_EQ(desc.Left, 0);
    EXPECT_EQ(desc.Top, 0);
    EXPECT_EQ(desc.Width, 640);
    EXPECT_EQ(desc.Height, 480);
    ASSERT_NE(desc.ColorMap, nullptr) << "frame " << i << " needs its own colour table";
    EXPECT_LE(desc.ColorMap->ColorCount, 256);
    // GIF delays count hundredths of a second: 125 ms / 10 = 12, the remainder dropped.
    EXPECT_EQ(control(gif.get(), i).DelayTime, 12);
  }
  // The application extension before the first frame: NETSCAPE2.0, loop count 0.
  const SavedImage& first = gif->SavedImages[0];
  bool looping = false;
  // Stops one short of the end because the loop count sits in the block after the application
  // identifier.
  for (int i = 0; i + 1 < first.ExtensionBlockCount; ++i) {
    const ExtensionBlock& b = first.ExtensionBlocks[i];
    if (b.Function == APPLICATION_EXT_FUNC_CODE && b.ByteCount == 11 && std::memcmp(b.Bytes, "NETSCAPE2.0", 11) == 0) {
      const ExtensionBlock& sub = first.ExtensionBlocks[i + 1];
      // The first byte is the sub-block id 1, the other two are the loop count, low byte first;
      // zero means repeat without end.
      looping = sub.ByteCount == 3 && sub.Bytes[0] == 1 && sub.Bytes[1] == 0 && sub.Bytes[2] == 0;
    }
  }
  EXPECT_TRUE(looping);
}

TEST_F(GifEncoderTest, FewColoursAreKeptExactlyAndTransparencyHasItsOwnEntry) {
  // 256 opaque colours fill the table exactly; 255 leave room for the transparent entry.
  const RgbaImage all_256 = draw(16, 16, [](auto x, auto y) {
    // Red is y * 16 + x, which runs from 0 to 255 over the 16x16 pixels, so no two pixels share a
    // colour.
    return Pixel{static_cast<std::uint8_t>(y * 16 + x), static_cast<std::uint8_t>(255 - x), static_cast<std::uint8_t>(y), 255};
  });
  const RgbaImage with_hole = draw(16, 16, [](auto x, auto y) {
    // The hole takes the place of the one pixel with red 0, leaving 255 opaque colours. Its stored
    // colour 7, 7, 7 must not show up in the output.
    if (x == 0 && y == 0) return Pixel{7, 7, 7, 0};
    // Alpha above 0 counts as opaque.
    return Pixel{static_cast<std::uint8_t>(y * 16 + x), static_cast<std::uint8_t>(255 - x), static_cast<std::uint8_t>(y),
                 static_cast<std::uint8_t>(x == 1 ? 1 : 255)};
  });
  // Holds opaque black and fully transparent black side by side: equal RGB, yet they need separate
  // table entries. The width 7 is no multiple of the five-colour cycle.
  const RgbaImage five = draw(7, 3, [](auto x, auto) {
    static const Pixel kColours[] = {{0, 0, 0, 255}, {255, 255, 255, 255}, {1, 2, 3, 255}, {250, 0, 5, 255}, {0, 0, 0, 0}};
    return kColours[x % 5];
  });
  ASSERT_TRUE(encode({png_data_url(all_256), png_data_url(with_hole), png_data_url(five)}, 40));
  GifPtr gif = slurp();
  ASSERT_TRUE(gif);
  ASSERT_EQ(gif->ImageCount, 3);
  int index = 0;
  for (const RgbaImage* source : {&all_256, &with_hole, &five}) {
    SCOPED_TRACE(index);
    const RgbaImage out = pixels(gif.get(), index);
    ASSERT_EQ(out.size(), source->size());
    for (std::uint32_t y = 0; y < out.height(); ++y) {
      for (std::uint32_t x = 0; x < out.width(); ++x) {
        Pixel want;
        std::memcpy(want.data(), source->row(y) + x * 4, 4);
        // Brings the source to the form that pixels returns: {7, 7, 7, 0} becomes four zeros, and
        // alpha 1 becomes 255.
        if (want[3] == 0) want = {0, 0, 0, 0};
        else want[3] = 255;
        Pixel got;
        std::memcpy(got.data(), out.row(y) + x * 4, 4);
        ASSERT_EQ(got, want) << x << "," << y;
      }
    }
    ++index;
  }
  EXPECT_EQ(control(gif.get(), 0).TransparentColor, NO_TRANSPARENT_COLOR);
  EXPECT_NE(control(gif.get(), 1).TransparentColor, NO_TRANSPARENT_COLOR);
}

TEST_F(GifEncoderTest, ManyColoursAreQuantisedCloselyAndNeverOntoTheTransparentIndex) {
  // Photo-like, with a transparent band whose stored colour is black, and opaque black
  // pixels elsewhere: neither may end up on the other's entry.
  const RgbaImage source = draw(640, 480, [](auto x, auto y) {
    if (y >= 200 && y < 240) return Pixel{0, 0, 0, 0};
    if (x < 20) return Pixel{0, 0, 0, 255};
    return photo_like(x, y);
  });
  // A second frame without transparency, to show that the first frame's transparent index does not
  // carry over.
  const RgbaImage opaque = draw(640, 480, photo_like);
  ASSERT_TRUE(encode({png_data_url(source), png_data_url(opaque)}, 100));
  GifPtr gif = slurp();
  ASSERT_TRUE(gif);
  ASSERT_EQ(gif->ImageCount, 2);

  const int transparent = control(gif.get(), 0).TransparentColor;
  ASSERT_NE(transparent, NO_TRANSPARENT_COLOR);
  const SavedImage& frame = gif->SavedImages[0];
  std::size_t wrong = 0;
  for (std::uint32_t y = 0; y < 480; ++y) {
    for (std::uint32_t x = 0; x < 640; ++x) {
      const bool clear = source.row(y)[x * 4 + 3] == 0;
      const bool on_transparent = frame.RasterBits[y * 640 + x] == transparent;
      // Counts mismatches in both directions: a clear pixel on an ordinary entry, and an opaque
      // pixel on the transparent one.
      wrong += clear != on_transparent;
    }
  }
  EXPECT_EQ(wrong, 0u);

  // Quality: the mean error per channel stays small for both frames.
  for (int i = 0; i < 2; ++i) {
    const RgbaImage& want = i == 0 ? source : opaque;
    const RgbaImage got = pixels(gif.get(), i);
    double error = 0;
    std::size_t counted = 0;
    for (std::size_t p = 0; p < std::size_t{640} * 480; ++p) {
      // Clear pixels have no colour to compare. In the first frame that leaves 640 * 440 = 281,600
      // pixels, or 844,800 channel values for the mean.
      if (want.data()[p * 4 + 3] == 0) continue;
      for (int c = 0; c < 3; ++c) error += std::abs(int{want.data()[p * 4 + c]} - int{got.data()[p * 4 + c]});
      counted += 3;
    }
    EXPECT_LT(error / counted, 6.0) << "frame " << i;
    EXPECT_EQ(gif->SavedImages[i].ImageDesc.ColorMap->ColorCount, 256);
  }
  EXPECT_EQ(control(gif.get(), 1).TransparentColor, NO_TRANSPARENT_COLOR);
}

TEST_F(GifEncoderTest, DelayIsTheDurationInHundredthsRoundedDownAndCapped) {
  const std::string frame = png_data_url(draw(2, 2, [](auto, auto) { return Pixel{1, 2, 3, 255}; }));
  struct Case {
    std::uint32_t duration;
    int delay;
  };
  // The delay field has 16 bits. 9 ms rounds down to 0, 655,349 ms gives 65,534, 655,350 ms gives
  // exactly the maximum 65,535, and 700,000 ms would be 70,000 and is capped.
  for (const Case& c : {Case{0, 0}, Case{9, 0}, Case{125, 12}, Case{655'349, 65'534}, Case{655'350, 65'535},
                        Case{700'000, 65'535}}) {
    auto stats = encode({frame, frame}, c.duration);
    ASSERT_TRUE(stats) << stats.error();
    // The stats report the duration as requested, even where the stored delay is rounded or
    // capped.
    EXPECT_EQ(stats->frame_duration_ms, c.duration);
    GifPtr gif = slurp();
    ASSERT_TRUE(gif);
    for (int i = 0; i < 2; ++i) EXPECT_EQ(control(gif.get(), i).DelayTime, c.delay) << c.duration;
  }
}

TEST_F(GifEncoderTest, FramesKeepTheirOwnSizeAndOrder) {
  // Twelve frames of different sizes, all at once: the order in the file is the input order.
  std::vector<std::string> frames;
  // Widths run from 40 to 117 and heights from 30 to 41. Red is i * 20, at most 220, so it fits a
  // byte and identifies the frame.
  for (std::uint32_t i = 0; i < 12; ++i) {
    const auto w = 40 + i * 7;
    const std::string png = png_of(draw(w, 30 + i, [i](auto, auto) { return Pixel{static_cast<std::uint8_t>(i * 20), 0, 0, 255}; }));
    // Even frames are data URLs and odd ones bare base64; the encoder has to accept both in one
    // call.
    frames.push_back(i % 2 == 0 ? "data:image/png;base64," + core::base64_encode(png) : core::base64_encode(png));
  }
  auto stats = encode(frames, 50);
  ASSERT_TRUE(stats) << stats.error();
  // The reported size and the GIF screen size are those of the first frame, although the later
  // frames are larger.
  EXPECT_EQ(stats->width, 40u);
  EXPECT_EQ(stats->height, 30u);
  EXPECT_EQ(stats->frame_count, 12u);
  GifPtr gif = slurp();
  ASSERT_TRUE(gif);
  EXPECT_EQ(gif->SWidth, 40);
  ASSERT_EQ(gif->ImageCount, 12);
  for (int i = 0; i < 12; ++i) {
    const GifImageDesc& desc = gif->SavedImages[i].ImageDesc;
    EXPECT_EQ(desc.Left, 0);
    EXPECT_EQ(desc.Top, 0);
    EXPECT_EQ(desc.Width, 40 + i * 7);
    EXPECT_EQ(desc.Height, 30 + i);
    // The frame has a single colour, which is kept exactly, so the red byte of its first pixel is
    // enough to prove the order.
    EXPECT_EQ(pixels(gif.get(), i).data()[0], i * 20);
  }
}

TEST_F(GifEncoderTest, JpegFramesAreDecodedByContent) {
  auto jpeg = core::encode_jpeg(draw(64, 48, photo_like), 90);
  ASSERT_TRUE(jpeg);
  // The media type of the data URL is not what decides.
  auto stats = encode({"data:image/png;base64," + core::base64_encode(*jpeg)}, 100);
  ASSERT_TRUE(stats) << stats.error();
  EXPECT_EQ(stats->width, 64u);
}

// Image records in a file read as far as it goes (a failed encoding has no trailer).
int images_in(const fs::path& path) {
  // The result is -1 if the file cannot be opened as a GIF, otherwise the number of images that
  // could be read in full.
  int error = 0;
  GifPtr gif(DGifOpenFileName(path.c_str(), &error));
  if (!gif) return -1;
  int images = 0;
  for (;;) {
    GifRecordType type;
    if (DGifGetRecordType(gif.get(), &type) == GIF_ERROR || type == TERMINATE_RECORD_TYPE) return images;
    if (type == IMAGE_DESC_RECORD_TYPE) {
      if (DGifGetImageDesc(gif.get()) == GIF_ERROR) return images;
      std::vector<GifPixelType> line(static_cast<std::size_t>(gif->Image.Width));
      for (int y = 0; y < gif->Image.Height; ++y) {
        // An image cut off in the middle returns here before the count goes up, so partial frames
        // are not counted.
        if (DGifGetLine(gif.get(), line.data(), gif->Image.Width) == GIF_ERROR) return images;
      }
      ++images;
    } else if (type == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* block = nullptr;
      if (DGifGetExtension(gif.get(), &code, &block) == GIF_ERROR) return images;
      // The remaining sub-blocks have to be consumed until giflib hands back null; otherwise the
      // next record type would be read from inside the extension.
      while (block != nullptr) {
        if (DGifGetExtensionNext(gif.get(), &block) == GIF_ERROR) return images;
      }
    }
  }
}

TEST_F(GifEncoderTest, FailuresEndTheEncodingAndKeepTheFramesBefore) {
  const std::string good = png_data_url(draw(320, 240, photo_like));
  const std::string not_an_image = "data:image/png;base64," + core::base64_encode("plain text, no image");
  // Eleven characters, not a multiple of four, so the decoder meets missing padding.
  const std::string unpadded = "iVBORw0KGgo";

  struct Case {
    std::vector<std::string> frames;
    std::string error;
    int images_left;
  };
  // images_left is the number of frames before the bad one; the good frames after it must not be
  // written. Base64 errors are taken from the decoder itself, so its wording is not repeated here.
  // The last row is 65,536 pixels wide, one more than GIF's 16-bit size fields can hold.
  const Case cases[] = {
      {{}, "Cannot encode a GIF without frames", 0},
      {{good, good, not_an_image, good, good}, "The image format could not be determined", 2},
      {{unpadded, good}, core::base64_decode(unpadded).error(), 0},
      {{good, "data:,@@@@"}, core::base64_decode("@@@@").error(), 1},
      {{good, png_data_url(draw(65'536, 1, [](auto, auto) { return Pixel{0, 0, 0, 255}; }))},
       "The Image's dimensions are either too small or too large", 1},
  };
  for (const Case& c : cases) {
    auto r = encode(c.frames, 100);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    if (c.images_left == 0) {
      // If the first frame fails, or there is none, not even a GIF header may have been written.
      EXPECT_EQ(fs::file_size(path_), 0u) << c.error;
    } else {
      EXPECT_EQ(images_in(path_), c.images_left) << c.error;
    }
  }
}

}  // namespace
}  // namespace pictova::booth
