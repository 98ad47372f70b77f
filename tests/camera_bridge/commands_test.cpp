/*
 * Drives the camera commands, some through the command table and some by direct calls, against a
 * fake bridge that runs as a real child process. A test scripts the replies, makes a call, then
 * compares the result, the console lines and the request paths the fake received. The state
 * records one bridge at a time and numbers each spawn with a generation; a bridge takes its script
 * when it starts, so a new script needs a new process. A failed status or capture exchange ends
 * the bridge, a failed connect is tried again on a fresh one, and a live-view failure leaves it
 * running.
 */
#include "camera_bridge/commands.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "camera_bridge/camera_test_support.hpp"
#include "camera_bridge/capture.hpp"
#include "core/base64.hpp"
#include "core/ids.hpp"
#include "media/media_test_support.hpp"
#include "support/resource_window.hpp"

namespace pictova::camera_bridge::test {
namespace {

using media::test::error_of;
using media::test::jpeg_fixture;
using media::test::kEvent;
using media::test::kNowMs;
using media::test::names_in;
using media::test::value_of;

// Both ways into the code meet here: call goes through states, direct calls use bridge.host and
// bridge.state, and they see the same bridge because the constructor shares the state. The harness
// is destroyed before the base class, so the temporary folder and the console still exist when its
// destructor ends the bridge process.
class CameraCommands : public media::test::SignedInBooth {
 protected:
  CameraCommands() {
    states.camera_bridge = bridge.state;
    states.app = &window;
  }

  // The generation counts from 1, while start is the zero-based index into the fake's list of
  // starts, so the second bridge is (2, 1). The pid is read from that list, so install() must have
  // been called and that start must have happened.
  std::string generation_line(const char* what, int generation, std::size_t start) const {
    return std::string("[canon-bridge] ") + what + " generation=" + std::to_string(generation) +
           " pid=" + std::to_string(bridge.started_pid(start));
  }

  BridgeHarness bridge{temp.root(), temp.data_dir(), console};
  support::ResourceWindow window{temp.root() / "res"};
};

TEST_F(CameraCommands, ArgumentsAreReadBeforeAnythingElse) {
  auto& fake = bridge.install();
  EXPECT_EQ(error_of(call("recover_tethered_camera", json::object())),
            "invalid args `reason` for command `recover_tethered_camera`: command recover_tethered_camera missing "
            "required key reason");
  EXPECT_EQ(error_of(call("capture_tethered_photo", {{"sessionId", "s"}})),
            "invalid args `eventId` for command `capture_tethered_photo`: command capture_tethered_photo missing "
            "required key eventId");
  // The argument errors above came while signed in; now a complete call gets as far as the session
  // check. It fails before touching the bridge, as the empty list of starts shows.
  sign_out();
  EXPECT_EQ(error_of(call("capture_tethered_photo", {{"sessionId", "s"}, {"eventId", kEvent}})),
            "authentication_required");
  EXPECT_TRUE(fake.starts().empty());
  // The other camera commands need no session.
  EXPECT_EQ(value_of(call("start_tethered_camera", json::object())), status_json(true, true));
}

TEST_F(CameraCommands, StatusStartsTheBridgeThenAsksItAgain) {
  auto& fake = bridge.install();
  fake.write_start({{"routes", {{"/health", {{"json", status_json(true, false, nullptr, "No camera")}}}}}});
  auto reply = call("tethered_camera_status", json::object());
  EXPECT_EQ(value_of(reply), status_json(true, false, nullptr, "No camera"));
  // The first /health is sent while starting, to learn that the program answers; the second is the
  // command's own question. A bridge without a connected camera still counts as started, so this
  // is a success and not an error.
  EXPECT_EQ(fake.request_paths(), (std::vector<std::string>{"/health", "/health"}));
}

TEST_F(CameraCommands, FailedStatusEndsTheBridgeQuietly) {
  auto& fake = bridge.install();
  // The array is used up one reply per request: the good one lets the start succeed and the 500
  // hits the status request, so the failure tested is the command's and not the start's.
  fake.write_start(
      {{"routes", {{"/health", json::array({{{"json", status_json(true, true)}}, {{"status", 500}, {"body", "boom"}}})}}}});
  auto status = tethered_camera_status(bridge.host, *bridge.state);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), "Canon bridge error: boom");
  // There is no line about the HTTP error itself, only the spawn and the end. A failed capture, by
  // contrast, logs both the status and its decision.
  EXPECT_EQ(bridge.lines(), (std::vector<std::string>{generation_line("spawned", 1, 0),
                                                      generation_line("terminating", 1, 0)}));
  EXPECT_FALSE(process_alive(bridge.started_pid(0)));
}

TEST_F(CameraCommands, StartRetriesOnceOnAFreshBridge) {
  auto& fake = bridge.install();
  // Each entry of "starts" scripts one process. The first never answers /connect, so the wait runs
  // into connect_timeout, 1000 ms in fast_timings; the second answers at once.
  fake.write_scenario({{"starts", {{{"routes", {{"/connect", {{"hang", true}}}}}},
                                   {{"routes", {{"/connect", {{"json", status_json(true, true, "EOS R5")}}}}}}}}});
  auto status = start_tethered_camera(bridge.host, *bridge.state);
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->device_name, "EOS R5");
  const auto lines = bridge.lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], generation_line("spawned", 1, 0));
  EXPECT_TRUE(lines[1].starts_with("[canon-bridge] /connect transport failure (timeout=true): ")) << lines[1];
  EXPECT_EQ(lines[2], generation_line("terminating", 1, 0));
  EXPECT_EQ(lines[3], generation_line("spawned", 2, 1));

  // Both tries refused: both errors, and the second bridge keeps running.
  fake.write_start({{"routes", {{"/connect", {{"json", json::object()}}}}}});
  // The running bridge still has the old script, so it must end for both tries to meet the new
  // one. The empty object lacks the status fields, which makes it a decoding error.
  terminate_camera_bridge(*bridge.state);
  auto refused = start_tethered_camera(bridge.host, *bridge.state);
  ASSERT_FALSE(refused);
  const std::string once = "Invalid Canon bridge connect response: error decoding response body";
  EXPECT_EQ(refused.error(), once + " Recovery failed: " + once);
  // Starts 0 and 1 belong to the first half of the test. The refused call used 2 and 3: the
  // failure of its first try replaced start 2, while the failure of its second leaves start 3 in
  // place.
  EXPECT_TRUE(process_alive(bridge.started_pid(3)));
}

TEST_F(CameraCommands, RecoveryAlwaysStartsANewGeneration) {
  auto& fake = bridge.install();
  // No bridge yet: nothing to stop. The reason is compared exactly.
  auto first = recover_tethered_camera(bridge.host, *bridge.state, "Preview failure threshold");
  ASSERT_TRUE(first) << first.error();
  // The capital P makes the reason an unknown one, so "unspecified" is logged instead of the
  // caller's text. The lower-case "first-frame timeout" below is known and logged as given. With
  // nothing to stop there is no "stopping" line.
  EXPECT_EQ(bridge.lines(), (std::vector<std::string>{"[canon-bridge] hard recovery requested: unspecified",
                                                      generation_line("spawned", 1, 0),
                                                      "[canon-bridge] hard recovery connected; awaiting decoded preview"}));
  console.clear();

  // No terminate call is needed before this script counts: recovery replaces the running bridge,
  // and the process it spawns reads the new replies.
  fake.write_start({{"routes", {{"/connect", {{"json", status_json(true, false, nullptr, "Camera asleep")}}}}}});
  auto second = recover_tethered_camera(bridge.host, *bridge.state, "first-frame timeout");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "Camera asleep");
  EXPECT_EQ(bridge.lines(), (std::vector<std::string>{"[canon-bridge] hard recovery requested: first-frame timeout",
                                                      generation_line("stopping", 1, 0),
                                                      generation_line("spawned", 2, 1),
                                                      "[canon-bridge] hard recovery failed: Camera asleep"}));
  // The /shutdown in the middle goes to generation 1 before generation 2 is spawned. A refused
  // /connect is not repeated here, unlike in start_tethered_camera.
  EXPECT_EQ(fake.request_paths(),
            (std::vector<std::string>{"/health", "/connect", "/shutdown", "/health", "/connect"}));

  fake.write_start({{"routes", {{"/connect", {{"json", status_json(true, false, nullptr, nullptr)}}}}}});
  auto third = recover_tethered_camera(bridge.host, *bridge.state, "capture failure");
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error(), "Canon camera is disconnected.");

  // The bridge's message cannot add a line of its own to the console.
  console.clear();
  // A newline, a carriage return or an escape character could split or erase console lines. They
  // are escaped for the console only: the error returned to the caller is still the raw text.
  const std::string forged = "Camera asleep\n[canon-bridge] hard recovery connected; awaiting decoded preview\r\x1b[2K";
  fake.write_start({{"routes", {{"/connect", {{"json", status_json(true, false, nullptr, forged)}}}}}});
  auto fourth = recover_tethered_camera(bridge.host, *bridge.state, "capture failure");
  ASSERT_FALSE(fourth);
  EXPECT_EQ(fourth.error(), forged);
  const auto lines = bridge.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(),
            "[canon-bridge] hard recovery failed: Camera asleep\\n[canon-bridge] hard recovery connected; awaiting "
            "decoded preview\\r\\x1b[2K");
  for (const auto& line : lines) EXPECT_EQ(line.find_first_of("\r\n\x1b"), std::string::npos) << line;
}

TEST_F(CameraCommands, LiveViewRepliesTheFrameBytesUnchanged) {
  auto& fake = bridge.install();
  const std::string frame = jpeg_fixture(32, 24, 3);
  const fs::path frame_file = temp.root() / "frame.jpg";
  media::test::write_bytes(frame_file, frame);
  // Three replies in turn: a whole frame, an empty body and one cut off midway. The empty one is a
  // completed exchange and needs a check of its own, while the cut one fails during reading, hence
  // two different errors.
  fake.write_start({{"routes", {{"/preview", json::array({{{"bodyFile", frame_file.string()}},
                                                         {{"body", ""}},
                                                         {{"bodyFile", frame_file.string()}, {"cutBody", true}}})}}}});
  auto reply = call("tethered_camera_preview", json::object());
  EXPECT_EQ(reply.kind, shell::Reply::Kind::Bytes);
  EXPECT_EQ(reply.body, frame);

  EXPECT_EQ(error_of(call("tethered_camera_preview", json::object())), "Canon live view returned an empty JPEG.");
  const std::string cut = error_of(call("tethered_camera_preview", json::object()));
  EXPECT_TRUE(cut.starts_with("Could not read Canon live view: ")) << cut;
  // Live-view failures never end the bridge.
  EXPECT_EQ(fake.starts().size(), 1u);
  EXPECT_TRUE(process_alive(bridge.started_pid(0)));
}

TEST_F(CameraCommands, BridgeThatCrashedIsNoticedByTheNextCommand) {
  auto& fake = bridge.install();
  fake.write_scenario({{"starts", {{{"routes", {{"/connect", {{"json", status_json(true, true)}, {"after", "crash"}}}}}},
                                   json::object()}}});
  ASSERT_TRUE(start_tethered_camera(bridge.host, *bridge.state));
  // Waits until the child's exit can be seen; otherwise the next command might still find it
  // alive. The lock is taken anew for each poll because the commands use the same record. The exit
  // status remains available after this check, as the "exited" line below still reports it.
  ASSERT_TRUE(fake.wait_for([&](const auto&) {
    std::lock_guard lock(bridge.state->record_mutex);
    auto checked = bridge.state->record->child.try_wait();
    return checked && checked->has_value();
  }));
  ASSERT_TRUE(tethered_camera_status(bridge.host, *bridge.state));
  EXPECT_EQ(bridge.lines(), (std::vector<std::string>{
                                generation_line("spawned", 1, 0),
                                "[canon-bridge] generation=1 pid=" + std::to_string(bridge.started_pid(0)) +
                                    " exited: signal: 6 (SIGABRT)",
                                generation_line("spawned", 2, 1),
                            }));
}

TEST_F(CameraCommands, StoppingNeverStartsABridge) {
  // Nothing is installed yet, so an attempt to start a bridge would have no program to run. The
  // stop commands succeed with null all the same.
  EXPECT_EQ(value_of(call("stop_tethered_camera_preview", json::object())), nullptr);
  EXPECT_EQ(value_of(call("stop_tethered_camera", json::object())), nullptr);
  auto& fake = bridge.install();
  EXPECT_TRUE(fake.starts().empty());
  EXPECT_TRUE(bridge.lines().empty());

  ASSERT_TRUE(value_of(call("tethered_camera_status", json::object())).is_object());
  EXPECT_EQ(value_of(call("stop_tethered_camera_preview", json::object())), nullptr);
  EXPECT_EQ(value_of(call("stop_tethered_camera", json::object())), nullptr);
  console.clear();
  // The previous stop removed the record, so this one finds nothing to end: no console line, and
  // no second /shutdown in the list below.
  EXPECT_EQ(value_of(call("stop_tethered_camera", json::object())), nullptr);
  EXPECT_TRUE(bridge.lines().empty());
  EXPECT_EQ(fake.request_paths(), (std::vector<std::string>{"/health", "/health", "/stop-preview", "/shutdown"}));
}

TEST_F(CameraCommands, StopLiveViewUsesADeadRecordAsItIs) {
  auto& fake = bridge.install();
  fake.write_start({{"routes", {{"/stop-preview", {{"json", json::object()}, {"after", "exit"}}}}}});
  ASSERT_TRUE(stop_tethered_camera_preview(*bridge.state));  // nothing recorded
  ASSERT_TRUE(tethered_camera_status(bridge.host, *bridge.state));
  ASSERT_TRUE(stop_tethered_camera_preview(*bridge.state));
  ASSERT_TRUE(fake.wait_for([&](const auto&) { return !process_alive(bridge.started_pid(0)); }));
  // Stopping live view does not look whether the process still lives. The request goes to a bridge
  // that has exited, the transport error is returned, and the dead record stays where it is.
  auto dead = stop_tethered_camera_preview(*bridge.state);
  ASSERT_FALSE(dead);
  EXPECT_TRUE(dead.error().starts_with("Canon bridge is unavailable: ")) << dead.error();
  // The lock is released when the test body ends, so it is not held when the harness destructor
  // ends the bridge.
  std::lock_guard lock(bridge.state->record_mutex);
  EXPECT_TRUE(bridge.state->record);
}

// ---- capture ----

class TetheredCapture : public CameraCommands {
 protected:
  // The path members have their initialisers run before this body, so they can be used here. The
  // two images differ in size, so mixing them up would show in the reported dimensions.
  TetheredCapture() {
    fs::create_directories(temp_folder);
    media::test::write_bytes(original_fixture, jpeg_fixture(640, 480, 1));
    media::test::write_bytes(working_fixture, jpeg_fixture(240, 160, 2));
  }

  json capture_reply(json capture) const { return {{"routes", {{"/capture", {{"capture", capture}}}}}}; }
  // The fake puts the contents of these fixtures at the two paths named in the capture request.
  json both_written() const { return {{"original", original_fixture.string()}, {"working", working_fixture.string()}}; }

  // Calls the function directly rather than through the command table, so that temp_folder can be
  // passed in and the result examined as a struct.
  std::expected<TetheredCaptureResult, std::string> capture(std::string_view session = "guest-1") {
    return capture_tethered_photo(bridge.host, *bridge.state, *state, session, kEvent, clock, temp_folder);
  }

  fs::path working_folder() const { return temp_folder / "Pictova" / "camera-working"; }

  fs::path temp_folder = temp.root() / "tmp";
  fs::path original_fixture = temp.root() / "original-fixture.jpg";
  fs::path working_fixture = temp.root() / "working-fixture.jpg";
};

TEST_F(TetheredCapture, OriginalStaysInTheEventFolderAndTheWorkingImageIsReturned) {
  auto& fake = bridge.install();
  fake.write_start(capture_reply(both_written()));
  auto result = capture("a/b c");
  ASSERT_TRUE(result) << result.error();

  // The slash and the space in "a/b c" both become underscores, so a session id cannot add a
  // folder level of its own.
  const fs::path folder = event_folder() / "raw-captures" / "a_b_c";
  const auto names = names_in(folder);
  ASSERT_EQ(names.size(), 1u);
  const std::string prefix = "Original_" + std::to_string(kNowMs) + "_";
  EXPECT_TRUE(names[0].starts_with(prefix) && names[0].ends_with(".jpg")) << names[0];
  EXPECT_TRUE(core::is_uuid_v4_text(names[0].substr(prefix.size(), 36))) << names[0];
  EXPECT_EQ(media::test::read_bytes(folder / names[0]), media::test::read_bytes(original_fixture));

  EXPECT_EQ(result->data_url,
            "data:image/jpeg;base64," + core::base64_encode(media::test::read_bytes(working_fixture)));
  EXPECT_TRUE(result->original_saved);
  EXPECT_EQ(std::tie(result->width, result->height, result->working_width, result->working_height),
            std::make_tuple(640u, 480u, 240u, 160u));
  // ordered_json keeps insertion order, so this checks the order of the keys in the reply as well
  // as their values. The length 35 is 12 characters up to and including the quote that opens the
  // value, plus 23 for the data URL header.
  nlohmann::ordered_json written = *result;
  EXPECT_EQ(written.dump().substr(0, 35), R"({"dataUrl":"data:image/jpeg;base64,)");
  EXPECT_NE(written.dump().find(R"("originalSaved":true,"width":640,"height":480,"workingWidth":240,"workingHeight":160})"),
            std::string::npos);

  // The paths sent share the millisecond and differ in their UUIDs; the working file is gone.
  const json sent = json::parse(fake.requests().back()["body"].get<std::string>());
  EXPECT_EQ(sent["outputPath"], (folder / names[0]).string());
  const std::string working_name = fs::path(sent["workingOutputPath"].get<std::string>()).filename().string();
  EXPECT_TRUE(working_name.starts_with("Working_" + std::to_string(kNowMs) + "_")) << working_name;
  // The last 40 characters are the 36 of the UUID plus ".jpg". Comparing whole names would prove
  // nothing, since the prefixes differ anyway.
  EXPECT_NE(working_name.substr(working_name.size() - 40), names[0].substr(names[0].size() - 40));
  EXPECT_EQ(fs::path(sent["workingOutputPath"].get<std::string>()).parent_path(), working_folder());
  EXPECT_TRUE(names_in(working_folder()).empty());
  // lstat does not follow links, so a link in the folder's place would be noticed. Mode 0700 gives
  // access to the owner alone.
  struct stat info {};
  ASSERT_EQ(::lstat(working_folder().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  // The original is not registered as media.
  EXPECT_EQ(registry->size(), 0u);

  // An empty session id goes to "Default".
  ASSERT_TRUE(capture(""));
  EXPECT_EQ(names_in(event_folder() / "raw-captures"), (std::vector<std::string>{"Default", "a_b_c"}));
}

TEST_F(TetheredCapture, ChecksAfterTheExchangeLeaveTheBridgeRunning) {
  const fs::path zero = temp.root() / "zero.jpg";
  media::test::write_bytes(zero, "");
  const fs::path too_wide = temp.root() / "too-wide.jpg";
  media::test::write_bytes(too_wide, jpeg_fixture(2401, 1600));
  const fs::path widest = temp.root() / "widest.jpg";
  media::test::write_bytes(widest, jpeg_fixture(2400, 1600));
  const fs::path not_jpeg = temp.root() / "not.jpg";
  media::test::write_bytes(not_jpeg, "GIF89a not a jpeg");

  // The returned paths must match the requested ones, letter case included, but not character for
  // character: doubled separators and a "." step still pass. The width limit is inclusive, so
  // 2400x1600 is accepted and 2401x1600 is refused.
  struct Case {
    const char* name;
    json capture;
    std::string error;  // empty: success
  } cases[] = {
      {"other original path", {{"answerPath", (temp.root() / "elsewhere.jpg").string()}},
       "Canon bridge returned an unexpected original JPEG path."},
      {"other letter case", {{"answerPathReplace", {"Original_", "original_"}}},
       "Canon bridge returned an unexpected original JPEG path."},
      {"other working path", {{"answerWorkingPathReplace", {"Working_", "working_"}}},
       "Canon bridge returned an unexpected working JPEG path."},
      {"original not written", {{"original", nullptr}},
       "Canon reported a completed capture but the JPEG was not found on disk."},
      {"working not written", {{"working", nullptr}},
       "Could not inspect captured Canon working JPEG: No such file or directory"},
      {"working empty", {{"working", zero.string()}}, "Could not inspect captured Canon working JPEG: Empty input file"},
      {"original not a JPEG", {{"original", not_jpeg.string()}},
       "Could not inspect captured Canon original JPEG: Not a JPEG file: starts with 0x47 0x49"},
      {"working too wide", {{"working", too_wide.string()}}, "Canon working JPEG has invalid dimensions: 2401x1600."},
      {"working at the limit", {{"working", widest.string()}}, ""},
      {"spelled with extra separators", {{"answerPathReplace", {"/raw-captures/", "//raw-captures/./"}}}, ""},
  };
  auto& fake = bridge.install();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json script = both_written();
    // update replaces only the keys the case names: {"working", nullptr} leaves out the working
    // image while the original is still written.
    script.update(c.capture);
    fake.write_start(capture_reply(script));
    terminate_camera_bridge(*bridge.state);  // the next start reads the new script
    // Clearing comes after the previous bridge has ended, so its "terminating" line is not counted
    // in the single line expected below.
    console.clear();
    auto result = capture();
    if (c.error.empty()) {
      EXPECT_TRUE(result) << result.error();
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), c.error);
    }
    EXPECT_EQ(bridge.lines().size(), 1u);  // the spawned line only
    EXPECT_TRUE(names_in(working_folder()).empty());
    std::lock_guard lock(bridge.state->record_mutex);
    EXPECT_TRUE(bridge.state->record);
  }
}

TEST_F(TetheredCapture, FailedExchangeEndsTheBridgeWithoutRetry) {
  auto& fake = bridge.install();
  fake.write_start({{"routes", {{"/capture", {{"status", 500}, {"body", "sensor error"}}}}}});
  auto result = capture();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Canon bridge error: sensor error");
  EXPECT_EQ(bridge.lines(), (std::vector<std::string>{generation_line("spawned", 1, 0),
                                                      "[canon-bridge] /capture returned HTTP 500 Internal Server Error",
                                                      "[canon-bridge] capture failed; invalidating helper without retry",
                                                      generation_line("terminating", 1, 0)}));
  EXPECT_FALSE(process_alive(bridge.started_pid(0)));
  EXPECT_EQ(fake.request_paths(), (std::vector<std::string>{"/health", "/capture"}));

  // No terminate call is needed, because the failed capture already ended the bridge and the next
  // one starts with this script. The reply lacks fields the capture needs, and a reply that cannot
  // be decoded ends the bridge just as the 500 did.
  fake.write_start({{"routes", {{"/capture", {{"json", {{"path", "/x.jpg"}}}}}}}});
  result = capture();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Invalid Canon capture response: error decoding response body");
  EXPECT_FALSE(process_alive(bridge.started_pid(1)));
}

TEST_F(TetheredCapture, NothingHappensWithoutASessionOrAPrivateWorkingFolder) {
  auto& fake = bridge.install();
  sign_out();
  auto result = capture();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "authentication_required");
  EXPECT_FALSE(fs::exists(event_folder()));
  sign_in(media::test::kUser);

  fs::create_directories(temp_folder / "Pictova");
  const fs::path elsewhere = temp.root() / "elsewhere";
  fs::create_directories(elsewhere);
  // The link leads to an existing folder, so the refusal is about the link itself and not about a
  // missing target.
  fs::create_directory_symlink(elsewhere, working_folder());
  result = capture();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Could not create Canon working-image folder: " + working_folder().string() +
                                " is a symbolic link");
  fs::remove(working_folder());

  // Changing a folder's owner to another user needs privileges, so this part runs only as root.
  // The group argument of -1 leaves the group as it is. The error names "Pictova", which shows
  // that the parent folder is checked as well as the last one.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown((temp_folder / "Pictova").c_str(), 4242, static_cast<gid_t>(-1)), 0);
    result = capture();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Could not create Canon working-image folder: " + (temp_folder / "Pictova").string() +
                                  " belongs to user 4242, not to this user");
  }
  // None of the refused captures started a bridge, so the session and folder checks come before
  // the spawn.
  EXPECT_TRUE(fake.starts().empty());
}

TEST_F(TetheredCapture, LiveViewWaitsBehindASlowCapture) {
  auto& fake = bridge.install();
  json script = capture_reply(both_written());
  // 600 ms is longer than the 300 ms wait below and shorter than the capture_timeout of 2000 ms,
  // so the capture is slow but still succeeds.
  script["routes"]["/capture"]["delayMs"] = 600;
  fake.write_start(script);
  // Starts the bridge ahead of time, so the capture finds it running. It also puts requests in the
  // fake's list, which must not be empty when back() is called on it below.
  ASSERT_TRUE(tethered_camera_status(bridge.host, *bridge.state));

  auto capturing = std::async(std::launch::async, [&] { return capture(); });
  // The capture request must have reached the bridge before live view is asked for; otherwise the
  // preview could go first and the wait below would prove nothing.
  ASSERT_TRUE(fake.wait_for([](const auto& f) { return f.request_paths().back() == "/capture"; }));
  auto preview = std::async(std::launch::async, [&] { return tethered_camera_preview(bridge.host, *bridge.state); });
  EXPECT_EQ(preview.wait_for(300ms), std::future_status::timeout);
  ASSERT_TRUE(capturing.get());
  ASSERT_TRUE(preview.get());
  EXPECT_EQ(fake.request_paths(), (std::vector<std::string>{"/health", "/health", "/capture", "/preview"}));
}

}  // namespace
}  // namespace pictova::camera_bridge::test
