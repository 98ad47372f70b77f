// Reading back the page a printing call sent: the picture inside our one-page PDF.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>

#include "core/image.hpp"

namespace pictova::printing::test {

// The picture stream of the page (a JPEG), decoded.
inline core::RgbaImage picture_of(const std::string& pdf) {
  const auto filter = pdf.find("/DCTDecode");
  EXPECT_NE(filter, std::string::npos);
  const auto start = pdf.find("stream\n", filter);
  const auto end = pdf.rfind("\nendstream");
  EXPECT_TRUE(start != std::string::npos && end != std::string::npos && end > start);
  if (filter == std::string::npos || start == std::string::npos || end == std::string::npos) return {};
  auto image = core::decode_image(std::string_view(pdf).substr(start + 7, end - start - 7));
  EXPECT_TRUE(image) << image.error();
  return image ? std::move(*image) : core::RgbaImage{};
}

using Rgb = std::array<int, 3>;

inline Rgb pixel(const core::RgbaImage& image, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* p = image.row(y) + std::size_t{x} * 4;
  return {p[0], p[1], p[2]};
}

// Within `tolerance` on every channel (the page travels as a JPEG).
inline bool near(const Rgb& a, const Rgb& b, int tolerance = 24) {
  for (int c = 0; c < 3; ++c)
    if (std::abs(a[c] - b[c]) > tolerance) return false;
  return true;
}

inline constexpr Rgb kRed{255, 0, 0};
inline constexpr Rgb kGreen{0, 255, 0};
inline constexpr Rgb kBlue{0, 0, 255};
inline constexpr Rgb kYellow{255, 255, 0};
inline constexpr Rgb kWhite{255, 255, 255};
inline constexpr Rgb kBlack{0, 0, 0};

// Four quadrants (red top-left, green top-right, blue bottom-left, yellow bottom-right)
// inside a one-pixel black border.
inline core::RgbaImage quadrant_image(std::uint32_t width, std::uint32_t height) {
  core::RgbaImage image(width, height);
  for (std::uint32_t y = 0; y < height; ++y)
    for (std::uint32_t x = 0; x < width; ++x) {
      const bool border = x == 0 || y == 0 || x == width - 1 || y == height - 1;
      const bool right = x >= width / 2, bottom = y >= height / 2;
      const Rgb c = border ? kBlack : !bottom ? (right ? kGreen : kRed) : (right ? kYellow : kBlue);
      std::uint8_t* p = image.row(y) + std::size_t{x} * 4;
      p[0] = static_cast<std::uint8_t>(c[0]);
      p[1] = static_cast<std::uint8_t>(c[1]);
      p[2] = static_cast<std::uint8_t>(c[2]);
      p[3] = 255;
    }
  return image;
}

}  // namespace pictova::printing::test
