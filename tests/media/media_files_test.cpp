/*
 * Checks how media files reach the disk and how the text that comes with them is read. The write
 * tests run against a real temporary folder and look at both the result and what is left in the
 * folder, since a write goes through a temporary file that must be gone afterwards. The table
 * tests cover media types, keys and recorded video types, and the decoding tests turn base64 text
 * into JPEG bytes. The last tests join these parts: saving an event photo checks its key, writes
 * the file and registers it under an id.
 */
#include "media/media_files.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include "core/base64.hpp"
#include "core/image.hpp"
#include "media/media_test_support.hpp"

namespace pictova::media {
namespace {

using namespace test;

// Temporary files are told by their ".part" ending. Only the given folder is searched, not the
// folders below it.
bool has_part_file(const fs::path& folder) {
  for (const auto& name : names_in(folder))
    if (name.ends_with(".part")) return true;
  return false;
}

// The event folder is only named here, not created, so a first write has to create it. Members are
// initialised in the order they are declared, so `temp` must stay before the paths built from it.
class AtomicWrite : public ::testing::Test {
 protected:
  support::TempDataDir temp;
  fs::path folder = temp.root() / "event";
  fs::path target = folder / "photo.jpg";
};

TEST_F(AtomicWrite, ACompleteFileIsKeptAnEmptyOneReplaced) {
  ASSERT_TRUE(write_media_file_atomically(target, "first").has_value());
  EXPECT_EQ(read_bytes(target), "first");
  // The second write reports success but changes nothing: a target that already holds bytes counts
  // as complete.
  ASSERT_TRUE(write_media_file_atomically(target, "second").has_value());
  EXPECT_EQ(read_bytes(target), "first");

  // An empty file is taken for an interrupted write and may be replaced.
  write_bytes(target, "");
  ASSERT_TRUE(write_media_file_atomically(target, "third").has_value());
  EXPECT_EQ(read_bytes(target), "third");
  EXPECT_EQ(names_in(folder), std::vector<std::string>{"photo.jpg"});
}

TEST_F(AtomicWrite, MissingFoldersAreCreated) {
  const fs::path deep = temp.root() / "a" / "b" / "photo.jpg";
  ASSERT_TRUE(write_media_file_atomically(deep, "bytes").has_value());
  EXPECT_EQ(read_bytes(deep), "bytes");
  EXPECT_FALSE(has_part_file(deep.parent_path()));
  // A bare file name has no parent folder, and it is refused rather than written to the working
  // directory.
  EXPECT_EQ(write_media_file_atomically("photo.jpg", "x").error(), "missing_media_parent");
}

TEST_F(AtomicWrite, AnythingButARegularFileAtTheTargetIsAnError) {
  fs::create_directories(target);  // a folder has a size of its own, yet holds no photo
  auto over_folder = write_media_file_atomically(target, "bytes");
  ASSERT_FALSE(over_folder.has_value());
  EXPECT_EQ(over_folder.error(), "Failed to replace incomplete media: Is a directory");
  EXPECT_TRUE(fs::is_directory(target));

  const fs::path link = folder / "link.jpg";
  // The link leads to a file with content, which would count as complete if the link were
  // followed. The error and the unchanged outside file show that the link itself is what gets
  // judged.
  write_bytes(temp.root() / "outside.jpg", "outside");
  fs::create_symlink(temp.root() / "outside.jpg", link);
  auto over_link = write_media_file_atomically(link, "bytes");
  ASSERT_FALSE(over_link.has_value());
  EXPECT_TRUE(over_link.error().starts_with("Failed to replace incomplete media: ")) << over_link.error();
  EXPECT_EQ(read_bytes(temp.root() / "outside.jpg"), "outside");
  EXPECT_FALSE(has_part_file(folder));
}

TEST_F(AtomicWrite, AFailedWriteLeavesNothingBehind) {
  // This write goes first because it must not meet the size limit; it also creates the folder, so
  // the final check can list it.
  ASSERT_TRUE(write_media_file_atomically(folder / "other.jpg", "x").has_value());
  // A file size limit makes the write fail part-way, even for root.
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // By default SIGXFSZ ends the process. With the signal ignored, the write returns the error
  // "File too large" instead.
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // Only the soft limit is lowered, as a process without privileges can raise it again up to the
  // untouched hard limit. With 16 bytes allowed, a write of 4096 fails after its start.
  small.rlim_cur = 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto written = write_media_file_atomically(target, std::string(4096, 'x'));
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, old_handler);
  // The checks wait until limit and handler are restored, because a failed ASSERT leaves the test
  // at once and would pass the limit on to later tests.
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error(), "Failed to write temporary media file: File too large");
  EXPECT_EQ(names_in(folder), std::vector<std::string>{"other.jpg"});
}

TEST_F(AtomicWrite, ANewNameNeverReplacesAnEarlierFile) {
  std::vector<fs::path> paths;
  for (const char* bytes : {"one", "two", "three"}) {
    // Unlike the write to a fixed target, this one never settles for an existing file: it tries
    // the plain name, then adds _1, _2 and so on until a name is free.
    auto written = write_new_media_file_atomically(folder, "pictova_1", ".jpg", bytes);
    ASSERT_TRUE(written.has_value()) << written.error();
    paths.push_back(*written);
  }
  EXPECT_EQ(paths,
            (std::vector<fs::path>{folder / "pictova_1.jpg", folder / "pictova_1_1.jpg", folder / "pictova_1_2.jpg"}));
  EXPECT_EQ(read_bytes(paths[0]), "one");
  EXPECT_EQ(read_bytes(paths[1]), "two");
  EXPECT_EQ(read_bytes(paths[2]), "three");
  // Even an empty file of that name is someone else's: it is not taken over.
  write_bytes(folder / "pictova_2.jpg", "");
  EXPECT_EQ(write_new_media_file_atomically(folder, "pictova_2", ".jpg", "x").value(), folder / "pictova_2_1.jpg");
  EXPECT_FALSE(has_part_file(folder));
}

TEST(MediaTypes, ByExtensionAndBack) {
  // Case is ignored, and only the last extension of the last path component counts: "a.tar.jpg" is
  // a JPEG, while "dir.jpg/x" has no type.
  const std::pair<const char*, std::optional<std::string>> mimes[] = {
      {"photo.JPG", "image/jpeg"}, {"a/b/photo.jpeg", "image/jpeg"}, {"x.png", "image/png"},
      {"x.Gif", "image/gif"},      {"x.webp", "image/webp"},         {"clip.WebM", "video/webm"},
      {"clip.mp4", "video/mp4"},   {"notes.txt", std::nullopt},      {"noextension", std::nullopt},
      {".jpg", std::nullopt},      {"dir.jpg/x", std::nullopt},      {"a.tar.jpg", "image/jpeg"},
      {"x.", std::nullopt},
  };
  for (const auto& [path, mime] : mimes) EXPECT_EQ(media_mime_for_path(path), mime) << path;

  // This direction does compare case, so "IMAGE/JPEG" falls back to "bin" like an unknown type.
  const std::pair<const char*, const char*> extensions[] = {
      {"image/jpeg", "jpg"},  {"image/png", "png"}, {"image/gif", "gif"},
      {"image/webp", "webp"}, {"video/mp4", "mp4"}, {"video/webm", "webm"},
      {"IMAGE/JPEG", "bin"},  {"image/bmp", "bin"}, {"", "bin"},
  };
  for (const auto& [mime, ext] : extensions) EXPECT_EQ(media_extension_for_mime(mime), ext) << mime;
}

TEST(ValidateMediaKey, Table) {
  const std::string longest(160, 'k');
  // Spaces around a key are trimmed, Unicode ones included, but a space inside it is an error. 160
  // characters are the most that pass, and a dot, a slash or an accented letter is refused.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"ai-123", "ai-123"},
      {"  ai_123\t\n", "ai_123"},
      {"\xE2\x80\x83key\xC2\xA0", "key"},  // Unicode spaces around it
      {longest, longest},
      {longest + "k", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"a.b", std::nullopt},
      {"a/b", std::nullopt},
      {"a b", std::nullopt},
      {"caf\xC3\xA9", std::nullopt},
  };
  for (const auto& [key, expected] : cases) {
    auto got = validate_media_key(key);
    if (expected) {
      EXPECT_EQ(got.value_or("<error>"), *expected) << key;
    } else {
      EXPECT_EQ(got.error(), "invalid_media_key") << key;
    }
  }
}

TEST(DecodeAiResultImage, AcceptsDataUrlsAndBareBase64AndDropsTransparency) {
  for (const std::string& text :
       {"data:image/png;base64," + core::base64_encode(transparent_png()), core::base64_encode(transparent_png()),
        "anything before the comma," + core::base64_encode(jpeg_fixture(8, 6))}) {
    // The third input shows that the text before the comma is not checked, and that a JPEG is
    // accepted as well as a PNG.
    auto jpeg = decode_ai_result_image(text);
    ASSERT_TRUE(jpeg.has_value()) << jpeg.error();
    EXPECT_EQ(core::sniff_image_format(*jpeg), core::ImageFormat::Jpeg);
    auto image = core::decode_image(*jpeg);
    ASSERT_TRUE(image.has_value());
    EXPECT_TRUE((image->size() == core::ImageSize{16, 16} || image->size() == core::ImageSize{8, 6}));
  }
}

TEST(DecodeAiResultImage, TransparentPixelsKeepTheirStoredColour) {
  auto jpeg = decode_ai_result_image("data:image/png;base64," + core::base64_encode(transparent_png()));
  ASSERT_TRUE(jpeg.has_value()) << jpeg.error();
  auto image = core::decode_image(*jpeg);
  ASSERT_TRUE(image.has_value());
  // Not blended onto black or white: the hidden green shows.
  const std::uint8_t* hidden = image->row(8) + 13 * 4;
  // A pixel takes four bytes, so this one is column 13 of row 8. The bounds are loose because JPEG
  // does not keep exact colours.
  EXPECT_GT(hidden[1], 200);
  EXPECT_LT(hidden[0], 60);
  const std::uint8_t* red = image->row(8) + 2 * 4;
  EXPECT_GT(red[0], 200);
  EXPECT_LT(red[1], 60);
}

TEST(DecodeAiResultImage, Failures) {
  const std::string png64 = core::base64_encode(transparent_png());
  const std::string unpadded_text = png64.substr(0, png64.find('='));
  // Guards the test itself: if the fixture's length needed no padding, nothing would have been cut
  // off and the text would be valid.
  ASSERT_NE(unpadded_text, png64);
  auto unpadded = decode_ai_result_image(unpadded_text);
  ASSERT_FALSE(unpadded.has_value());
  EXPECT_EQ(unpadded.error(), "Failed to decode AI result: " + core::base64_decode(unpadded_text).error());

  EXPECT_EQ(decode_ai_result_image("data:image/png;base64,").error(), "invalid_ai_result_size");
  EXPECT_EQ(decode_ai_result_image("").error(), "invalid_ai_result_size");

  // The size bound is on the decoded bytes: 32 MiB passes it (and then is no image).
  // Base64 of zero bytes, written directly: 33,554,432 = 3 × 11,184,810 + 2.
  const std::string at_limit = std::string(4 * 11'184'810, 'A') + "AAA=";
  EXPECT_EQ(decode_ai_result_image(at_limit).error(),
            "Failed to decode AI result image: The image format could not be determined");
  // One more group of four characters instead of the padded one gives 3 × 11,184,811 = 33,554,433
  // bytes, a single byte above the bound.
  const std::string above = std::string(4 * 11'184'811, 'A');
  EXPECT_EQ(decode_ai_result_image(above).error(), "invalid_ai_result_size");

  // The header claims ten thousand million pixels while the file holds a few bytes of data, so the
  // refusal has to rest on the claimed size, not on the length of the input.
  const std::string huge = core::base64_encode(png_with_header(100'000, 100'000, std::string("\0\0\0\0\0", 5)));
  auto refused = decode_ai_result_image(huge);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().starts_with("Failed to decode AI result image: The image is too large: 100000x100000"))
      << refused.error();
}

TEST(RecordedVideoExtension, Table) {
  // The type is compared without case and without its parameters. Text that does not start with a
  // lower-case "data:" counts as bare base64 and gets "mp4", while a data URL with an unknown or
  // empty type is an error.
  const std::pair<std::string, const char*> cases[] = {
      {"data:video/webm;codecs=vp9;base64,AAAA", "webm"},
      {"data:VIDEO/MP4;base64,AAAA", "mp4"},
      {"data:video/x-m4v;base64,AAAA", "mp4"},
      {"AAAA", "mp4"},
      {"data", "mp4"},
      {"DATA:video/webm;base64,AAAA", "mp4"},  // not a data URL at all
      {"data:video/quicktime;base64,AAAA", "Unsupported recorded video type: video/quicktime"},
      {"data:;base64,AAAA", "Unsupported recorded video type: "},
      {"data:Video/OGG", "Unsupported recorded video type: video/ogg"},
  };
  for (const auto& [text, expected] : cases) {
    auto got = recorded_video_extension(text);
    // One column serves for both outcomes: an extension on success, the error text otherwise.
    EXPECT_EQ(got ? *got : got.error(), expected) << text;
  }
}

class EventPhoto : public SignedInBooth {};

TEST_F(EventPhoto, AKeyedPhotoKeepsItsFirstContentAndId) {
  fs::create_directories(event_folder());
  auto first = save_event_photo("first jpeg", kEvent, " ai-123 ", kUser, event_folder(), *registry, clock);
  ASSERT_TRUE(first.has_value()) << first.error();
  // The canonical path can only be taken after the save, as it needs an existing file. The name
  // holds the key without the spaces that were sent around it.
  const fs::path path = fs::canonical(event_folder() / "pictova_ai_ai-123.jpg");
  EXPECT_EQ(first->path, path.string());
  EXPECT_EQ(first->message, "Saved photo to: " + path.string());

  // The trimmed key names the same file, so the save succeeds, the new bytes are dropped and the
  // first id comes back.
  auto again = save_event_photo("other jpeg", kEvent, "ai-123", kUser, event_folder(), *registry, clock);
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(again->media_id, first->media_id);
  EXPECT_EQ(read_bytes(path), "first jpeg");

  EXPECT_EQ(save_event_photo("x", kEvent, "a/b", kUser, event_folder(), *registry, clock).error(), "invalid_media_key");
  EXPECT_EQ(save_event_photo("", kEvent, std::nullopt, kUser, event_folder(), *registry, clock).error(),
            "saved_photo_empty");
}

TEST_F(EventPhoto, AClockBefore1970IsRefused) {
  // The last millisecond before 1970 is the closest value that must be refused.
  clock.set_unix_ms(-1);
  EXPECT_EQ(save_event_photo("x", kEvent, std::nullopt, kUser, event_folder(), *registry, clock).error(),
            "second time provided was later than self");
}

}  // namespace
}  // namespace pictova::media
