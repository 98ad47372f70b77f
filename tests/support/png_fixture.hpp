// PNG bytes of an image, encoded with libpng itself rather than the code under test.
#pragma once

#include <gtest/gtest.h>
#include <png.h>

#include <string>

#include "core/image.hpp"

namespace pictova::support {

inline std::string png_of(const core::RgbaImage& image) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  png.width = image.width();
  png.height = image.height();
  png.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  EXPECT_TRUE(png_image_write_to_memory(&png, nullptr, &size, 0, image.data(), 0, nullptr));
  std::string out(size, '\0');
  EXPECT_TRUE(png_image_write_to_memory(&png, out.data(), &size, 0, image.data(), 0, nullptr));
  out.resize(size);
  return out;
}

}  // namespace pictova::support
