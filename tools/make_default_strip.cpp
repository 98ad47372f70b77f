// Draws the built-in photo strip (600 x 1800 PNG, a 2 x 6 inch strip at 300 dpi): a cream
// card with four transparent 3:2 photo windows, a thin frame round each, and a footer
// with a small camera mark and a row of dots. Deterministic; the output is committed as
// resources/default_strip.png.
//
//   pictova_make_default_strip OUTPUT.png
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include <png.h>

namespace {

constexpr int kWidth = 600;
constexpr int kHeight = 1800;
constexpr int kMargin = 30;
constexpr int kSlotCount = 4;
// The width left between the side margins; the height follows from it at 3:2, so changing the
// margin resizes the windows both ways.
constexpr int kSlotWidth = kWidth - 2 * kMargin;  // 540
constexpr int kSlotHeight = kSlotWidth * 2 / 3;   // 360
constexpr int kFrame = 4;

struct Rgba {
  int r, g, b, a;
};

// Holds RGBA pixels row by row, four bytes each. The vector starts zeroed, so an undrawn pixel is
// fully transparent.
class Canvas {
 public:
  Canvas() : pixels_(static_cast<std::size_t>(kWidth) * kHeight * 4) {}

  // Replaces the pixel, alpha included, without blending, which is what lets a clear colour cut a
  // hole. Points outside the canvas are ignored, so shapes may overrun its edges.
  void set(int x, int y, Rgba c) {
    if (x < 0 || y < 0 || x >= kWidth || y >= kHeight) return;
    png_byte* p = &pixels_[(static_cast<std::size_t>(y) * kWidth + x) * 4];
    p[0] = static_cast<png_byte>(c.r);
    p[1] = static_cast<png_byte>(c.g);
    p[2] = static_cast<png_byte>(c.b);
    p[3] = static_cast<png_byte>(c.a);
  }

  // The right and lower bounds are exclusive: (0, y) to (kWidth, y + 1) fills exactly one row.
  void fill_rect(int x0, int y0, int x1, int y1, Rgba c) {
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < x1; ++x) set(x, y, c);
  }

  // Tests each pixel's centre, hence the 0.5, and sets it fully or not at all. The box is one
  // pixel wider on each side because the casts cut off fractions.
  void fill_circle(double cx, double cy, double radius, Rgba c) {
    for (int y = static_cast<int>(cy - radius) - 1; y <= static_cast<int>(cy + radius) + 1; ++y)
      for (int x = static_cast<int>(cx - radius) - 1; x <= static_cast<int>(cx + radius) + 1; ++x)
        if (std::hypot(x + 0.5 - cx, y + 0.5 - cy) <= radius) set(x, y, c);
  }

  const png_byte* data() const { return pixels_.data(); }

 private:
  std::vector<png_byte> pixels_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: " << argv[0] << " OUTPUT.png\n";
    return 2;
  }
  const Rgba cream_top{252, 248, 240, 255};
  const Rgba cream_bottom{244, 236, 224, 255};
  const Rgba ink{58, 28, 92, 255};
  const Rgba clear{0, 0, 0, 0};
  const Rgba accents[] = {{255, 120, 170, 255}, {120, 200, 255, 255}, {255, 190, 90, 255}, {140, 220, 180, 255}};

  Canvas canvas;
  for (int y = 0; y < kHeight; ++y) {
    // Divides by the last row's index, so row 1799 gets exactly the bottom colour.
    const double t = static_cast<double>(y) / (kHeight - 1);
    const Rgba c{static_cast<int>(std::lround(cream_top.r + (cream_bottom.r - cream_top.r) * t)),
                 static_cast<int>(std::lround(cream_top.g + (cream_bottom.g - cream_top.g) * t)),
                 static_cast<int>(std::lround(cream_top.b + (cream_bottom.b - cream_top.b) * t)), 255};
    canvas.fill_rect(0, y, kWidth, y + 1, c);
  }

  // Photo windows: a frame in the ink colour, then a transparent hole the photos show through.
  for (int i = 0; i < kSlotCount; ++i) {
    // The tops are 30, 420, 810 and 1200, one window height plus a margin apart.
    const int top = kMargin + i * (kSlotHeight + kMargin);
    // The frame is drawn as a full rectangle first and the hole cut second, leaving a ring 4
    // pixels wide; the other order would cover the window.
    canvas.fill_rect(kMargin - kFrame, top - kFrame, kMargin + kSlotWidth + kFrame, top + kSlotHeight + kFrame, ink);
    canvas.fill_rect(kMargin, top, kMargin + kSlotWidth, top + kSlotHeight, clear);
  }

  // Footer: a camera mark centred above a row of dots.
  const int footer_top = kMargin + kSlotCount * (kSlotHeight + kMargin);
  const int centre_x = kWidth / 2;
  const int camera_y = footer_top + 60;
  canvas.fill_rect(centre_x - 60, camera_y - 30, centre_x + 60, camera_y + 45, ink);
  canvas.fill_rect(centre_x - 25, camera_y - 45, centre_x + 25, camera_y - 30, ink);
  // Painted over the body from the outside in: the light disc must come before the smaller dark
  // one to remain as a ring 10 pixels wide.
  canvas.fill_circle(centre_x, camera_y + 8, 28, cream_top);
  canvas.fill_circle(centre_x, camera_y + 8, 18, ink);
  canvas.fill_circle(centre_x + 42, camera_y - 18, 6, accents[2]);

  const int dots_y = footer_top + 150;
  for (int i = 0; i < 9; ++i) {
    // Nine dots 40 pixels apart, centred on the card: x runs from 140 to 460.
    const double x = centre_x + (i - 4) * 40.0;
    canvas.fill_circle(x, dots_y, i % 2 == 0 ? 9 : 6, accents[i % 4]);
  }

  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = kWidth;
  image.height = kHeight;
  image.format = PNG_FORMAT_RGBA;
  // The rename at the end replaces the output only once the whole image is written.
  const std::string temp = std::string(argv[1]) + ".tmp";
  // A row stride of 0 tells libpng that the rows are packed without padding, as Canvas stores
  // them.
  if (!png_image_write_to_file(&image, temp.c_str(), 0, canvas.data(), 0, nullptr)) {
    std::cerr << "cannot write " << temp << ": " << image.message << "\n";
    return 1;
  }
  if (std::rename(temp.c_str(), argv[1]) != 0) {
    std::cerr << "cannot move " << temp << " to " << argv[1] << "\n";
    return 1;
  }
  return 0;
}
