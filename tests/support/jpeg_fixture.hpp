// Damaged and unusual JPEG files, made from good ones encoded with TurboJPEG itself rather
// than the code under test.
#pragma once

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <cstdint>
#include <string>

#include "core/image.hpp"

namespace pictova::support {

// An opaque image whose colours vary across it and with `seed`.
inline core::RgbaImage gradient_image(std::uint32_t width, std::uint32_t height, int seed = 0) {
  core::RgbaImage image(width, height);
  for (std::uint32_t y = 0; y < height; ++y) {
    std::uint8_t* row = image.row(y);
    for (std::uint32_t x = 0; x < width; ++x) {
      row[x * 4 + 0] = static_cast<std::uint8_t>(x * 3 + seed * 50);
      row[x * 4 + 1] = static_cast<std::uint8_t>(y * 5 + seed * 90);
      row[x * 4 + 2] = static_cast<std::uint8_t>(seed * 70);
      row[x * 4 + 3] = 255;
    }
  }
  return image;
}

// Baseline (or progressive) JPEG of an RGBA image; alpha is ignored.
inline std::string jpeg_of(const core::RgbaImage& image, bool progressive = false, int quality = 95) {
  tjhandle tj = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  const int rc = tjCompress2(tj, image.data(), static_cast<int>(image.width()), static_cast<int>(image.stride()),
                             static_cast<int>(image.height()), TJPF_RGBA, &out, &size, TJSAMP_420, quality,
                             progressive ? TJFLAG_PROGRESSIVE : 0);
  EXPECT_EQ(rc, 0) << tjGetErrorStr2(tj);
  std::string bytes(reinterpret_cast<const char*>(out), size);
  tjFree(out);
  tjDestroy(tj);
  return bytes;
}

// Where the marker segment `marker` (0xFF, marker) starts at or after `from`.
inline std::size_t find_marker(const std::string& jpeg, unsigned char marker, std::size_t from = 2) {
  const std::string wanted{'\xFF', static_cast<char>(marker)};
  const std::size_t at = jpeg.find(wanted, from);
  EXPECT_NE(at, std::string::npos) << "marker " << int(marker);
  return at;
}

// The whole segment (marker, length and body) that starts at `at`.
inline std::string segment_at(const std::string& jpeg, std::size_t at) {
  const std::size_t length = (static_cast<unsigned char>(jpeg[at + 2]) << 8) | static_cast<unsigned char>(jpeg[at + 3]);
  return jpeg.substr(at, 2 + length);
}

// Two stray bytes before the quantisation tables: libjpeg warns ("extraneous bytes
// before marker") and decodes the picture as every viewer shows it.
inline std::string jpeg_with_stray_bytes(std::string jpeg) {
  jpeg.insert(find_marker(jpeg, 0xDB), std::string("\x12\x34", 2));
  return jpeg;
}

// A progressive file with a sound header that, after its first scan, first earns a
// warning (stray bytes) and then is abandoned through the error exit (a second frame
// header).
inline std::string abandoned_jpeg(const core::RgbaImage& image) {
  std::string jpeg = jpeg_of(image, true);
  const std::string sof = segment_at(jpeg, find_marker(jpeg, 0xC2));
  const std::size_t first_scan = find_marker(jpeg, 0xDA);
  jpeg.insert(find_marker(jpeg, 0xDA, first_scan + 2), std::string("\x12\x34", 2) + sof);
  return jpeg;
}

// The file with an EXIF block (big-endian TIFF, one IFD0 entry) holding `orientation`,
// placed right after the start-of-image marker.
inline std::string jpeg_with_orientation(const std::string& jpeg, std::uint16_t orientation) {
  std::string tiff("MM\0\x2A\0\0\0\x08", 8);                     // header, IFD0 at 8
  tiff += std::string("\0\x01", 2);                              // one entry
  tiff += std::string("\x01\x12\0\x03\0\0\0\x01", 8);            // Orientation, SHORT, count 1
  tiff += {static_cast<char>(orientation >> 8), static_cast<char>(orientation & 0xFF), '\0', '\0'};
  tiff += std::string("\0\0\0\0", 4);                            // no next IFD
  const std::string payload = std::string("Exif\0\0", 6) + tiff;
  const std::size_t length = payload.size() + 2;
  std::string app1{'\xFF', '\xE1', static_cast<char>(length >> 8), static_cast<char>(length & 0xFF)};
  return jpeg.substr(0, 2) + app1 + payload + jpeg.substr(2);
}

}  // namespace pictova::support
