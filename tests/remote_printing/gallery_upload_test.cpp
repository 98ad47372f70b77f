/*
 * Pins three small rules of the gallery upload code: how a photo's id is hashed, how its
 * modification time is scaled, and how much of a file is read. The first two tests compare
 * function results with fixed tables. The third works on real files in a temporary directory,
 * because the reader takes an open descriptor and an expected size.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include <fcntl.h>
#include <unistd.h>

#include "remote_printing/gallery_upload.hpp"
#include "remote_printing/submit.hpp"
#include "support/temp_data_dir.hpp"

namespace pictova::remote_printing {
namespace {

TEST(GalleryAssetId, IsFnv1aOfTheFourFiguresAndChangesWithEach) {
  // e1, zero, a.jpg, zero, 1000, zero, 5.
  const std::string base = gallery_asset_id("e1", "a.jpg", 1000, 5);
  EXPECT_EQ(base, "84df09c5d71a42e5");
  // Each row makes one kind of change to the base. In the moved-bytes row e1 and a.jpg become e1a
  // and .jpg, which join to the same e1a.jpg, so a hash without separators would collide.
  const struct {
    const char* what;
    std::string id;
  } changed[] = {
      {"renamed", gallery_asset_id("e1", "b.jpg", 1000, 5)},
      {"resized", gallery_asset_id("e1", "a.jpg", 1000, 6)},
      {"another second", gallery_asset_id("e1", "a.jpg", 2000, 5)},
      {"another event", gallery_asset_id("e2", "a.jpg", 1000, 5)},
      // The zero bytes keep the fields apart.
      {"bytes moved between fields", gallery_asset_id("e1a", ".jpg", 1000, 5)},
      {"negative time", gallery_asset_id("e1", "a.jpg", -1000, 5)},
  };
  for (const auto& c : changed) {
    EXPECT_NE(c.id, base) << c.what;
    EXPECT_EQ(c.id.size(), 16u) << c.what;
    EXPECT_EQ(c.id.find_first_not_of("0123456789abcdef"), std::string::npos) << c.what;
  }
}

TEST(GalleryModifiedAt, IsWholeSecondsInMillisecondsHeldAtTheTop) {
  // The largest input that scales exactly is 9223372036854775 seconds, giving 9223372036854775000
  // ms. One second more would overflow a signed 64-bit value, so the result stays at the maximum
  // instead of wrapping.
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  const struct {
    std::uint64_t seconds;
    std::int64_t ms;
  } cases[] = {{0, 0},
               {1'700'000'000, 1'700'000'000'000},
               {static_cast<std::uint64_t>(kMax / 1000), kMax / 1000 * 1000},
               {static_cast<std::uint64_t>(kMax / 1000) + 1, kMax},
               {std::numeric_limits<std::uint64_t>::max(), kMax}};
  for (const auto& c : cases) EXPECT_EQ(gallery_modified_at(c.seconds), c.ms) << c.seconds;
}

// The size checked earlier is only a hint: what the file holds when it is read decides.
TEST(RemotePhotoRead, StopsOneBytePastTheLimitWhateverTheSizeSaid) {
  support::TempDataDir temp;
  const struct {
    std::uint64_t size;
    bool too_large;
  } cases[] = {{1, false}, {kMaxRemotePhotoBytes, false}, {kMaxRemotePhotoBytes + 1, true}, {kMaxRemotePhotoBytes * 3, true}};
  for (const auto& c : cases) {
    const auto path = temp.root() / "photo.jpg";
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(c.size)), 0);
    auto read = read_remote_photo(fd, 5);  // as if it had grown since it was checked
    ::close(fd);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->too_large, c.too_large) << c.size;
    // An oversized photo is a successful read with the flag set and the bytes left empty, not an
    // error.
    EXPECT_EQ(read->bytes.size(), c.too_large ? 0 : c.size) << c.size;
  }
  EXPECT_FALSE(read_gallery_upload(temp.root() / "gone.jpg"));
}

}  // namespace
}  // namespace pictova::remote_printing
