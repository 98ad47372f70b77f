// Draws the default screen background (1920 x 1080 PNG): a dark diagonal gradient with a
// few soft light discs. Deterministic, so the embedded bytes only change with this file.
//
//   pictova_make_background OUTPUT.png
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include <png.h>

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

struct Colour {
  double r, g, b;
};

// Gives a at t = 0 and b at t = 1, without clamping t. Channels stay doubles, so stacked blends
// are rounded only once, when the pixel is stored.
Colour mix(Colour a, Colour b, double t) {
  return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t};
}

// Centre and radius are in pixels; strength is the share of the disc's colour at its centre.
struct Disc {
  double x, y, radius;
  Colour colour;
  double strength;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: " << argv[0] << " OUTPUT.png\n";
    return 2;
  }
  const Colour top_left{24, 20, 56};
  const Colour middle{58, 28, 92};
  const Colour bottom_right{12, 74, 96};
  const Disc discs[] = {
      {310, 240, 260, {255, 120, 170}, 0.30}, {1560, 200, 200, {120, 200, 255}, 0.25},
      {1380, 820, 340, {255, 190, 90}, 0.22}, {520, 900, 180, {140, 255, 200}, 0.20},
      {960, 520, 520, {200, 160, 255}, 0.12},
  };

  std::vector<png_byte> pixels(static_cast<std::size_t>(kWidth) * kHeight * 3);
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      // Averages the two fractions, so t runs from 0 at the top left to just under 1 at the bottom
      // right. Pixel (960, 540) gives 0.5, where both halves of the gradient meet in the middle
      // colour.
      const double t = (static_cast<double>(x) / kWidth + static_cast<double>(y) / kHeight) / 2.0;
      Colour c = t < 0.5 ? mix(top_left, middle, t * 2) : mix(middle, bottom_right, (t - 0.5) * 2);
      // Order matters where discs overlap, as each blends over the result so far.
      for (const auto& d : discs) {
        const double dist = std::hypot(x - d.x, y - d.y) / d.radius;
        if (dist < 1.0) {
          // Squared below for a soft rim: at half the radius 1 - 0.25 = 0.75, squared 0.5625, so
          // strength 0.30 blends about 0.17.
          const double falloff = (1.0 - dist * dist);
          c = mix(c, d.colour, d.strength * falloff * falloff);
        }
      }
      png_byte* p = &pixels[(static_cast<std::size_t>(y) * kWidth + x) * 3];
      p[0] = static_cast<png_byte>(std::clamp(std::lround(c.r), 0L, 255L));
      p[1] = static_cast<png_byte>(std::clamp(std::lround(c.g), 0L, 255L));
      p[2] = static_cast<png_byte>(std::clamp(std::lround(c.b), 0L, 255L));
    }
  }

  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = kWidth;
  image.height = kHeight;
  image.format = PNG_FORMAT_RGB;
  // Written beside the target and then renamed, so a failed write leaves an existing output
  // untouched.
  const std::string temp = std::string(argv[1]) + ".tmp";
  if (!png_image_write_to_file(&image, temp.c_str(), 0, pixels.data(), 0, nullptr)) {
    std::cerr << "cannot write " << temp << ": " << image.message << "\n";
    return 1;
  }
  if (std::rename(temp.c_str(), argv[1]) != 0) {
    std::cerr << "cannot move " << temp << " to " << argv[1] << "\n";
    return 1;
  }
  return 0;
}
