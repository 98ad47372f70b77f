// The four save commands as the web UI calls them, through the command table.
#include <gif_lib.h>
#include <gtest/gtest.h>

#include <regex>

#include "booth/logs.hpp"
#include "core/base64.hpp"
#include "core/ids.hpp"
#include "core/image.hpp"
#include "media/media_test_support.hpp"
#include "support/jpeg_fixture.hpp"

namespace pictova::media {
namespace {

using namespace test;

const std::string kMs = std::to_string(kNowMs);              // 13 digits
// Integer division drops the 123 milliseconds: 1704067200123 becomes 1704067200.
const std::string kSeconds = std::to_string(kNowMs / 1000);  // 10 digits

// Builds the prefixed form; the save commands also accept bare base64, and the tests use both.
std::string data_url(const std::string& mime, const std::string& bytes) {
  return "data:" + mime + ";base64," + core::base64_encode(bytes);
}

class SaveCommands : public SignedInBooth {
 protected:
  // Checks a successful reply against the file it names and that the id resolves to it.
  json expect_saved(const shell::Reply& reply, const fs::path& file, const std::string& message_head,
                    const std::string& message_tail = "") {
    // value_of gives null for an error reply, and reading the id as a string from that would
    // throw, hence the early return.
    json saved = value_of(reply);
    if (!saved.is_object()) return saved;
    const std::string path = fs::canonical(file).string();
    // The id is random, so it is compared with itself. The comparison still fixes the path, the
    // message and the exact set of keys; the id is checked separately below.
    EXPECT_EQ(saved,
              (json{{"path", path}, {"mediaId", saved["mediaId"]}, {"message", message_head + path + message_tail}}));
    // Parsed objects compare equal whatever their key order, so the order can only be seen in the
    // raw text. Its first 8 characters must be the path key.
    EXPECT_EQ(reply.body.substr(0, 8), R"({"path":)");  // keys in their order
    EXPECT_TRUE(core::is_uuid_v4_text(saved["mediaId"].get<std::string>()));
    auto resolved = resolve_registered_media(saved["mediaId"].get<std::string>(), *state, *registry);
    EXPECT_TRUE(resolved.has_value() && resolved->path == fs::canonical(file)) << (resolved ? "" : resolved.error());
    return saved;
  }
};

TEST_F(SaveCommands, WithoutASessionNothingIsWritten) {
  sign_out();
  // The save_gif call has no frames, which is an error of its own, so the answers below also show
  // that the session and the event are checked before the frames.
  const std::pair<const char*, json> calls[] = {
      {"save_photo", {{"base64Data", data_url("image/jpeg", jpeg_fixture(4, 4))}, {"eventId", kEvent}}},
      {"save_original", {{"base64Data", "AAAA"}, {"sessionId", "s"}, {"slotIndex", 0}, {"eventId", kEvent}}},
      {"save_gif", {{"base64Frames", json::array()}, {"durationMs", 100}, {"eventId", kEvent}}},
      {"save_video", {{"base64Data", "AAAA"}, {"eventId", kEvent}}},
  };
  for (const auto& [name, args] : calls) EXPECT_EQ(error_of(call(name, args)), "authentication_required") << name;
  // Looks at the media root, not the event's folder, so that even an empty event folder left
  // behind would be noticed.
  EXPECT_TRUE(names_in(media_root).empty());

  sign_in(kUser);
  for (const auto& [name, args] : calls) {
    // Copies the arguments and replaces only the event, so the rest of each call stays as it was.
    json other = args;
    other["eventId"] = "unknown";
    EXPECT_EQ(error_of(call(name, other)), "event_scope_invalid") << name;
  }
  EXPECT_TRUE(names_in(media_root).empty());
}

TEST_F(SaveCommands, ArgumentsAreReadByTheirKeys) {
  // Each call in this test has a single faulty argument, so the exact message can be expected to
  // name that key. A negative slot is refused while the arguments are read, before anything is
  // decoded.
  EXPECT_EQ(
      error_of(call("save_original", {{"base64Data", ""}, {"sessionId", "s"}, {"slotIndex", -1}, {"eventId", kEvent}})),
      "invalid args `slotIndex` for command `save_original`: invalid value: integer `-1`, expected u32");
  EXPECT_EQ(error_of(call("save_gif", {{"base64Frames", "x"}, {"durationMs", 1}, {"eventId", kEvent}})),
            "invalid args `base64Frames` for command `save_gif`: invalid type: string \"x\", expected a sequence");
  EXPECT_EQ(error_of(call("save_photo", {{"base64Data", "x"}, {"eventId", kEvent}, {"mediaKey", 5}})),
            "invalid args `mediaKey` for command `save_photo`: invalid type: integer `5`, expected a string");
  // A key that is left out gets different wording from one that holds the wrong type.
  EXPECT_EQ(error_of(call("save_video", {{"base64Data", "x"}})),
            "invalid args `eventId` for command `save_video`: command save_video missing required key eventId");
}

TEST_F(SaveCommands, SavePhotoNamesByMillisecondsAndNeverLosesAnEarlierPhoto) {
  // The two photos differ in size, 64x48 and 32x32, so the decoded size tells which one a file
  // holds.
  const std::string first = jpeg_fixture(64, 48, 1);
  auto reply =
      call("save_photo", {{"base64Data", data_url("image/jpeg", first)}, {"eventId", kEvent}, {"mediaKey", nullptr}});
  const fs::path path = event_folder() / ("pictova_" + kMs + ".jpg");
  // Guards the expected name itself: it has to carry milliseconds, not the 10 digits of seconds.
  ASSERT_EQ(kMs.size(), 13u);
  json saved = expect_saved(reply, path, "Saved photo to: ");
  auto stored = core::decode_image(read_bytes(path));
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->size(), (core::ImageSize{64, 48}));

  // Same millisecond: the second photo gets a name of its own.
  auto second = call("save_photo", {{"base64Data", core::base64_encode(jpeg_fixture(32, 32, 2))}, {"eventId", kEvent}});
  // The clock stands still, so both saves ask for the same name and the later one gets "_1" before
  // the extension.
  json second_saved = expect_saved(second, event_folder() / ("pictova_" + kMs + "_1.jpg"), "Saved photo to: ");
  EXPECT_NE(second_saved["mediaId"], saved["mediaId"]);
  // The first file must still hold the 64x48 photo, which shows it was not overwritten.
  EXPECT_EQ(core::decode_image(read_bytes(path))->size(), (core::ImageSize{64, 48}));
  EXPECT_EQ(names_in(event_folder()),
            (std::vector<std::string>{"pictova_" + kMs + ".jpg", "pictova_" + kMs + "_1.jpg"}));
}

TEST_F(SaveCommands, SavePhotoUnderAMediaKey) {
  const json args = {
      {"base64Data", data_url("image/jpeg", jpeg_fixture(16, 16, 1))}, {"eventId", kEvent}, {"mediaKey", "ai-123"}};
  // With a media key the name comes from the key and not from the clock, so a repeated save meets
  // the same file.
  json first = expect_saved(call("save_photo", args), event_folder() / "pictova_ai_ai-123.jpg", "Saved photo to: ");
  const std::string kept = read_bytes(event_folder() / "pictova_ai_ai-123.jpg");
  json other = args;
  // A valid but different picture, so the comparison of bytes below would notice if it replaced
  // the first one.
  other["base64Data"] = data_url("image/png", transparent_png());
  json second = expect_saved(call("save_photo", other), event_folder() / "pictova_ai_ai-123.jpg", "Saved photo to: ");
  // The repeat is answered as a success with the first id, and the stored file stays as it was.
  // Saving under a key can thus be repeated, but it cannot update a picture.
  EXPECT_EQ(second["mediaId"], first["mediaId"]);
  EXPECT_EQ(read_bytes(event_folder() / "pictova_ai_ai-123.jpg"), kept);

  // The key is checked after the event's folder exists.
  fs::remove_all(event_folder());
  other["mediaKey"] = "a/b";
  EXPECT_EQ(error_of(call("save_photo", other)), "invalid_media_key");
  // The refused call has made the folder again but put nothing in it.
  EXPECT_TRUE(fs::is_directory(event_folder()));
  EXPECT_TRUE(names_in(event_folder()).empty());
}

TEST_F(SaveCommands, SavePhotoRefusesBadImagesBeforeWriting) {
  const std::string whole = jpeg_fixture(256, 256, 3);
  // Keeps the first three quarters of the file, so the header is intact and the data ends too
  // early.
  const std::string cut_short = whole.substr(0, whole.size() * 3 / 4);
  struct Case {
    std::string data;
    std::string error_start;
  };
  // The error start tells the stages apart: "Failed to decode AI result: " for bad base64, and the
  // same with "image" for bytes that are no usable picture. An empty payload has an error of its
  // own. The forged PNG carries 5 bytes of rows, one filter byte and one pixel, where its header
  // calls for about 40 GB of pixels.
  const Case cases[] = {
      // A forged 100,000 × 100,000 header: refused by its size, before any pixel memory.
      {data_url("image/png", png_with_header(100'000, 100'000, std::string(5, '\0'))),
       "Failed to decode AI result image: The image is too large: 100000x100000 pixels"},
      {"data:image/png;base64,@@@@", "Failed to decode AI result: "},
      {"data:image/png;base64,", "invalid_ai_result_size"},
      {core::base64_encode("not an image"), "Failed to decode AI result image: "},
      // Warned about and then abandoned by the decoder: nothing decoded may be stored.
      {data_url("image/jpeg", support::abandoned_jpeg(*core::decode_image(whole))),
       "Failed to decode AI result image: Failed to decode JPEG: Invalid JPEG file structure: two SOF markers"},
      {data_url("image/jpeg", cut_short), "Failed to decode AI result image: Failed to decode JPEG: Premature end"},
  };
  for (const auto& c : cases) {
    const std::string error = error_of(call("save_photo", {{"base64Data", c.data}, {"eventId", kEvent}}));
    // Only the start is compared, because some of the expected texts stop where the decoder's own
    // words begin.
    EXPECT_TRUE(error.starts_with(c.error_start)) << error;
  }
  // names_in gives an empty list for a missing folder too, so this holds whether or not the folder
  // was made.
  EXPECT_TRUE(names_in(event_folder()).empty());
}

TEST_F(SaveCommands, SaveOriginalStoresTheBytesAsSentPerSession) {
  // The space in the session id becomes an underscore, both in this folder and in the file name.
  const fs::path folder = event_folder() / "raw-captures" / "Guest_01";
  const std::string bytes = "raw camera bytes, not checked";
  auto reply =
      call("save_original", {{"base64Data", "data:image/jpeg;base64," + core::base64_encode(bytes) + ",ignored"},
                             {"sessionId", "Guest 01"},
                             {"slotIndex", 0},
                             {"eventId", kEvent}});
  // The slot counts from 0 in the call and from 1 in the name, so slot 0 gives "_1_". Whatever
  // follows the second comma of the data URL is dropped.
  const fs::path path = folder / ("Original_Guest_01_1_" + kMs + ".jpg");
  expect_saved(reply, path, "Saved original to: ");
  EXPECT_EQ(read_bytes(path), bytes);

  // The same slot again within the millisecond keeps both; an empty capture is stored too.
  auto again =
      call("save_original", {{"base64Data", ""}, {"sessionId", "Guest 01"}, {"slotIndex", 0}, {"eventId", kEvent}});
  expect_saved(again, folder / ("Original_Guest_01_1_" + kMs + "_1.jpg"), "Saved original to: ");
  EXPECT_EQ(read_bytes(path), bytes);
  // Here "_1" after the time marks the second file of that millisecond; the earlier "_1_" is the
  // slot.
  EXPECT_EQ(fs::file_size(folder / ("Original_Guest_01_1_" + kMs + "_1.jpg")), 0u);

  auto last_slot =
      call("save_original",
           {{"base64Data", "AAAA"}, {"sessionId", "../x"}, {"slotIndex", 4294967295u}, {"eventId", kEvent}});
  // The two dots and the slash of "../x" each become an underscore, so the folder stays inside
  // raw-captures. The largest u32 slot plus one is 4294967296, which needs a wider type than u32
  // or it would wrap to 0.
  expect_saved(last_slot, event_folder() / "raw-captures" / "___x" / ("Original____x_4294967296_" + kMs + ".jpg"),
               "Saved original to: ");

  // Three characters without padding are not a full base64 group, so decoding fails.
  EXPECT_TRUE(error_of(call("save_original",
                            {{"base64Data", "AAA"}, {"sessionId", "s"}, {"slotIndex", 1}, {"eventId", kEvent}}))
                  .starts_with("Failed to decode original base64: "));
}

TEST_F(SaveCommands, SaveOriginalReportsAFolderItCannotMake) {
  fs::create_directories(event_folder());
  // A plain file takes the folder's name, so creating the folder below it fails with "Not a
  // directory".
  write_bytes(event_folder() / "raw-captures", "in the way");
  EXPECT_EQ(error_of(call("save_original",
                          {{"base64Data", "AAAA"}, {"sessionId", "s"}, {"slotIndex", 0}, {"eventId", kEvent}})),
            "Failed to create original capture folder: Not a directory");
}

// Reads a GIF back with giflib.
struct GifFacts {
  // The zeros stand for a file that could not be read, so a comparison with the expected figures
  // fails.
  int width = 0, height = 0, frames = 0;
};
// Returns the screen size and frame count, or zeros when the file cannot be opened or read to its
// end.
GifFacts read_gif(const fs::path& path) {
  int error = 0;
  GifFileType* gif = DGifOpenFileName(path.c_str(), &error);
  if (gif == nullptr) return {};
  GifFacts facts;
  // The figures are copied out before DGifCloseFile, which frees the structure they come from.
  if (DGifSlurp(gif) == GIF_OK) facts = {gif->SWidth, gif->SHeight, gif->ImageCount};
  DGifCloseFile(gif, &error);
  return facts;
}

TEST_F(SaveCommands, SaveGifNamesBySecondsAndReportsItsFigures) {
  // One frame is a data URL and the other bare base64, so both forms are covered within one call.
  const json frames = {data_url("image/jpeg", jpeg_fixture(24, 16, 1)), core::base64_encode(jpeg_fixture(24, 16, 2))};
  auto reply = call("save_gif", {{"base64Frames", frames}, {"durationMs", 250}, {"eventId", kEvent}});
  const fs::path path = event_folder() / ("pictova_" + kSeconds + ".gif");
  ASSERT_EQ(kSeconds.size(), 10u);
  ASSERT_TRUE(fs::exists(path)) << reply.body;
  const auto lines = console.out_lines();
  // The booth clears the captured console after its setup, so this line can only come from the
  // save.
  ASSERT_EQ(lines.size(), 1u);
  // Refers to the text in lines[0], so the lines have to outlive it. Group 1 is the encoding time
  // and group 2 the size in bytes.
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      lines[0], m,
      std::regex(R"(\[GIF\] Encoded 2 frame\(s\) at 24x16 in (\d+)ms \(quantization speed 10, (\d+) bytes\))")))
      << lines[0];
  EXPECT_EQ(std::stoull(m[2]), fs::file_size(path));
  // The time taken differs from run to run, so the value from the console line is reused to build
  // the expected message.
  expect_saved(reply, path, "Saved GIF to: ", " (2 frames, 24x16, " + m[1].str() + "ms, speed 10)");
  const GifFacts facts = read_gif(path);
  EXPECT_EQ(facts.frames, 2);
  EXPECT_EQ(facts.width, 24);

  const std::string log = read_bytes(temp.data_dir() / "logs" / booth::kPerformanceLogName);
  // The log holds one JSON record per line, and only the first is parsed.
  auto record = json::parse(log.substr(0, log.find('\n')));
  EXPECT_EQ(record["frameCount"], 2);
  EXPECT_EQ(record["frameDurationMs"], 250);
  EXPECT_EQ(record["outputBytes"], fs::file_size(path));
  // The record keeps full milliseconds although the file name has only seconds.
  EXPECT_EQ(record["timestampUnixMs"], kNowMs);

  // A second GIF within the same second is a file of its own.
  auto again = call("save_gif", {{"base64Frames", {frames[1]}}, {"durationMs", 100}, {"eventId", kEvent}});
  ASSERT_EQ(again.kind, shell::Reply::Kind::Json) << again.body;
  // The frame counts, 2 and 1, tell the two files apart and show that the first was not
  // overwritten.
  EXPECT_EQ(read_gif(path).frames, 2);
  EXPECT_EQ(read_gif(event_folder() / ("pictova_" + kSeconds + "_1.gif")).frames, 1);
}

TEST_F(SaveCommands, SaveGifFailuresLeaveNoFile) {
  EXPECT_EQ(error_of(call("save_gif", {{"base64Frames", json::array()}, {"durationMs", 100}, {"eventId", kEvent}})),
            "Cannot encode a GIF without frames");
  // The first frame is good and only the second fails, so a partly encoded GIF must not be left
  // behind either.
  const json bad_second = {core::base64_encode(jpeg_fixture(8, 8)), core::base64_encode("no image")};
  EXPECT_FALSE(
      error_of(call("save_gif", {{"base64Frames", bad_second}, {"durationMs", 100}, {"eventId", kEvent}})).empty());
  EXPECT_TRUE(names_in(event_folder()).empty());
  // The line with the figures is printed for a finished GIF only.
  EXPECT_TRUE(console.out_lines().empty());
}

TEST_F(SaveCommands, SaveGifSucceedsWhenItsDiagnosticCannotBeWritten) {
  fs::remove_all(temp.data_dir() / "logs");
  // A plain file in place of the folder means the log cannot be written. The save must still
  // succeed and only report this on the error output.
  write_bytes(temp.data_dir() / "logs", "a file where the log folder belongs");
  auto reply =
      call("save_gif",
           {{"base64Frames", {core::base64_encode(jpeg_fixture(8, 8))}}, {"durationMs", 0}, {"eventId", kEvent}});
  EXPECT_EQ(reply.kind, shell::Reply::Kind::Json) << reply.body;
  const auto errors = console.err_lines();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].starts_with("[GIF] Failed to write encoding diagnostic: ")) << errors[0];
}

TEST_F(SaveCommands, SaveVideoTakesItsTypeFromTheDataUrl) {
  const std::string bytes = "\x1A\x45\xDF\xA3 webm bytes";
  // The codecs parameter does not affect the type: the file still ends in ".webm".
  auto webm = call("save_video", {{"base64Data", "data:video/webm;codecs=vp9;base64," + core::base64_encode(bytes)},
                                  {"eventId", kEvent}});
  expect_saved(webm, event_folder() / ("pictova_" + kMs + ".webm"), "Saved Video to: ");
  EXPECT_EQ(read_bytes(event_folder() / ("pictova_" + kMs + ".webm")), bytes);

  // A browser's recorder names its codecs, with a comma, before the payload.
  fs::remove(event_folder() / ("pictova_" + kMs + ".webm"));
  // The first comma belongs to the codec list, so cutting there would take "opus;base64,..." for
  // the payload.
  auto recorded = call("save_video", {{"base64Data", "data:video/webm;codecs=vp8,opus;base64," + core::base64_encode(bytes)},
                                      {"eventId", kEvent}});
  expect_saved(recorded, event_folder() / ("pictova_" + kMs + ".webm"), "Saved Video to: ");
  EXPECT_EQ(read_bytes(event_folder() / ("pictova_" + kMs + ".webm")), bytes);

  auto mp4 = call("save_video", {{"base64Data", core::base64_encode("mp4")}, {"eventId", kEvent}});
  // Bare base64 names no type and is stored as mp4. The webm of the same millisecond does not
  // force a "_1", because the full name with its extension is what must be free.
  expect_saved(mp4, event_folder() / ("pictova_" + kMs + ".mp4"), "Saved Video to: ");
  auto mp4_again = call("save_video", {{"base64Data", core::base64_encode("mp4 two")}, {"eventId", kEvent}});
  expect_saved(mp4_again, event_folder() / ("pictova_" + kMs + "_1.mp4"), "Saved Video to: ");
  EXPECT_EQ(read_bytes(event_folder() / ("pictova_" + kMs + ".mp4")), "mp4");

  // Clears the earlier videos so that the last check sees only what the refused calls leave.
  fs::remove_all(event_folder());
  EXPECT_EQ(error_of(call("save_video", {{"base64Data", "data:video/quicktime;base64,AAAA"}, {"eventId", kEvent}})),
            "Unsupported recorded video type: video/quicktime");
  EXPECT_EQ(error_of(call("save_video", {{"base64Data", "data:video/mp4;base64,AAA"}, {"eventId", kEvent}})),
            core::base64_decode("AAA").error());  // the decoder's own words, nothing before them
  EXPECT_TRUE(names_in(event_folder()).empty());
}

TEST_F(SaveCommands, AClockBefore1970FailsEveryClockNamedSave) {
  // Five milliseconds before the epoch, a time from which no file name can be made.
  clock.set_unix_ms(-5);
  // The payloads are valid and save_photo has no media key, so each name depends on the clock and
  // nothing else can cause the error.
  const std::pair<const char*, json> calls[] = {
      {"save_photo", {{"base64Data", core::base64_encode(jpeg_fixture(4, 4))}, {"eventId", kEvent}}},
      {"save_original", {{"base64Data", "AAAA"}, {"sessionId", "s"}, {"slotIndex", 0}, {"eventId", kEvent}}},
      {"save_gif",
       {{"base64Frames", {core::base64_encode(jpeg_fixture(4, 4))}}, {"durationMs", 100}, {"eventId", kEvent}}},
      {"save_video", {{"base64Data", "AAAA"}, {"eventId", kEvent}}},
  };
  for (const auto& [name, args] : calls)
    EXPECT_EQ(error_of(call(name, args)), "second time provided was later than self") << name;
}

}  // namespace
}  // namespace pictova::media
