/*
 * Checks how a media id becomes a file that can be printed, and which file names count as
 * printable. The fixture registers real files in the event's folder, and the tests then change the
 * account, the session or the file before resolving the id. Failures of the media check all give
 * one error, while a wrong extension has its own.
 */
#include <gtest/gtest.h>

#include "media/media_test_support.hpp"
#include "printing/print_commands.hpp"

namespace pictova::printing {
namespace {

using media::test::kEvent;
using media::test::kUser;

class PrintableMedia : public media::test::SignedInBooth {
 protected:
  // A file in the event's folder, registered for the signed-in account and the event.
  std::string registered(const std::string& name, const std::string& bytes = "bytes") {
    media::test::fs::create_directories(event_folder());
    const auto path = event_folder() / name;
    media::test::write_bytes(path, bytes);
    auto id = media::register_media(*registry, media::test::fs::canonical(path), kUser, kEvent);
    EXPECT_TRUE(id) << id.error();
    return id ? *id : "";
  }
};

TEST_F(PrintableMedia, GivesThePathAndTheOpenedFileOfARegisteredPhoto) {
  const auto id = registered("photo.JPeG", "jpeg bytes");
  auto media = resolve_printable_media(id, *state, *registry);
  ASSERT_TRUE(media) << media.error().message;
  // The path comes back in canonical form with the file name's mixed case intact, although the
  // extension check ignores case.
  EXPECT_EQ(media->path, media::test::fs::canonical(event_folder() / "photo.JPeG").string());
  EXPECT_EQ(media->file.read_all(), "jpeg bytes");
}

TEST_F(PrintableMedia, AnyFailureOfTheMediaCheckReadsTheSame) {
  const auto id = registered("photo.png");
  const PrintError unavailable(failure::kMediaUnavailable);
  EXPECT_EQ(resolve_printable_media("not-a-uuid", *state, *registry).error(), unavailable);
  // This id is well formed but was never registered, whereas the one above fails as a UUID.
  EXPECT_EQ(resolve_printable_media("123e4567-e89b-12d3-a456-426614174000", *state, *registry).error(), unavailable);
  sign_in("someone-else");
  EXPECT_EQ(resolve_printable_media(id, *state, *registry).error(), unavailable);
  sign_out();
  EXPECT_EQ(resolve_printable_media(id, *state, *registry).error(), unavailable);
  // Signing in again first leaves the deleted file as the sole reason for the last refusal.
  sign_in(kUser);
  media::test::fs::remove(event_folder() / "photo.png");
  EXPECT_EQ(resolve_printable_media(id, *state, *registry).error(), unavailable);
}

TEST_F(PrintableMedia, OnlyPngAndJpegFilesArePrintable) {
  for (const char* name : {"anim.gif", "still.webp", "noext", "photo.jpg.txt"}) {
    EXPECT_EQ(resolve_printable_media(registered(name), *state, *registry).error(),
              PrintError(failure::kImageExtension))
        << name;
  }
}

TEST(PrintableExtension, TakesTheTextAfterTheLastDotOfTheFileName) {
  struct Case {
    const char* path;
    bool printable;
  };
  // A dot that starts the name opens no extension, so .png is refused, but ..png has a second dot
  // and passes. In /a.png/b the dot belongs to the folder, and b.png. has nothing after its last
  // dot.
  const Case cases[] = {
      {"/a/b.PNG", true},      {"/a/b.JPeG", true},   {"b.jpg", true},        {"/a/b.gif", false},
      {"/a/noext", false},     {"/a/.png", false},    {"/a.png/b", false},    {"/a/b.png.", false},
      {"/a/b.\xff", false},    {"/a/..png", true},
  };
  for (const auto& c : cases) EXPECT_EQ(has_printable_extension(c.path), c.printable) << c.path;
}

}  // namespace
}  // namespace pictova::printing
