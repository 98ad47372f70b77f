/*
 * Writes JPEG bytes to a temporary file and reads the picture's size back through a C stream. The
 * fixture returns the size or error and, on request, the stream position, which shows how much of
 * the file was consumed.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "core/image.hpp"
#include "support/files.hpp"
#include "support/temp_data_dir.hpp"

namespace pictova::core {
namespace {

namespace fs = std::filesystem;

struct FileClose {
  // unique_ptr skips its deleter for a null pointer, so fclose is not called when fopen failed.
  void operator()(std::FILE* file) const { std::fclose(file); }
};

// Noise compresses badly, so the file is large next to its headers.
std::string noisy_jpeg(std::uint32_t width, std::uint32_t height) {
  RgbaImage image(width, height);
  std::uint32_t seed = 12345;
  for (auto& byte : image.pixels()) {
    seed = seed * 1103515245u + 12345u;
    // The low bits of such a generator repeat after short periods, so the byte is taken from bits
    // 16 to 23.
    byte = static_cast<std::uint8_t>(seed >> 16);
  }
  return *encode_jpeg(image, 95);
}

class JpegFileSize : public ::testing::Test {
 protected:
  std::expected<ImageSize, std::string> size_of(const std::string& bytes, long* read_to = nullptr) {
    const fs::path path = temp_.root() / "image.jpg";
    support::write_text(path, bytes);
    std::unique_ptr<std::FILE, FileClose> file(std::fopen(path.c_str(), "rb"));
    auto size = read_jpeg_file_size(file.get());
    // ftell gives the position the reader has reached, not how far stdio has buffered ahead.
    if (read_to != nullptr) *read_to = std::ftell(file.get());
    return size;
  }
  support::TempDataDir temp_;
};

TEST_F(JpegFileSize, ReadsTheHeadersOnly) {
  const std::string jpeg = noisy_jpeg(1200, 800);
  long read_to = 0;
  auto size = size_of(jpeg, &read_to);
  ASSERT_TRUE(size) << size.error();
  EXPECT_EQ(*size, (ImageSize{1200, 800}));
  EXPECT_LT(read_to, static_cast<long>(jpeg.size() / 4)) << "of " << jpeg.size();
}

TEST_F(JpegFileSize, BrokenFilesGiveTheLibraryText) {
  const std::string jpeg = noisy_jpeg(16, 8);
  struct Case {
    std::string bytes;
    std::string error;
  } cases[] = {
      {"", "Empty input file"},
      {"GIF89a", "Not a JPEG file: starts with 0x47 0x49"},
      {jpeg.substr(0, 20), "JPEG datastream contains no image"},
  };
  // The whole text must match, not just a prefix.
  for (const auto& c : cases) {
    auto size = size_of(c.bytes);
    ASSERT_FALSE(size) << c.error;
    EXPECT_EQ(size.error(), c.error);
  }
}

}  // namespace
}  // namespace pictova::core
