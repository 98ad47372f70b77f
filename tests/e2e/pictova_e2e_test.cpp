// The real program in its window under Xvfb, driven through WebDriver: commands go through
// window.invoke in the page exactly as the web UI sends them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <set>

#include "e2e/webdriver.hpp"

namespace pictova::e2e {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

bool is_uuid_v4(const json& value) {
  static const std::regex kUuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  return value.is_string() && std::regex_match(value.get<std::string>(), kUuid);
}

class KioskWindow : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // No system bus, as on a machine without DNS-SD: discovery must not keep the window from opening.
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/pictova-test-no-system-bus", 1);
    try {
      session_ = new KioskSession({.program = PICTOVA_PROGRAM});
    } catch (const std::exception& e) {
      start_error_ = e.what();
    }
  }

  static void TearDownTestSuite() {
    if (!session_) return;
    session_->close();
    if (!session_->wait_for_program_exit(15s))
      ADD_FAILURE() << "pictova kept running after the WebDriver session ended\n" << session_->logs();
    delete session_;
    session_ = nullptr;
  }

  void SetUp() override {
    if (!session_) GTEST_FAIL() << "the window did not start: " << start_error_;
  }

  void TearDown() override {
    if (HasFailure() && session_) std::cerr << session_->logs();
  }

  static inline KioskSession* session_ = nullptr;
  static inline std::string start_error_;
};

TEST_F(KioskWindow, DeviceIdIsAStableUuidShownOnTheFirstScreen) {
  const json first = session_->invoke("get_device_id");
  ASSERT_TRUE(first.contains("ok")) << first;
  EXPECT_TRUE(is_uuid_v4(first["ok"])) << first;
  EXPECT_EQ(session_->invoke("get_device_id"), first);

  session_->wait_until("return document.body.dataset.device !== undefined;");
  EXPECT_EQ(session_->run("return document.getElementById('device-id').textContent;"), first["ok"]);
  EXPECT_EQ(session_->run("return document.querySelector('h1').textContent;"), "Pictova");
}

TEST_F(KioskWindow, RejectionsCarryTheCommandSurfaceTexts) {
  struct Case {
    const char* name;
    const char* args;
    const char* error;
  };
  const Case cases[] = {
      {"nope", "{}", "Command nope not found"},
      {"Get_device_id", "{}", "Command Get_device_id not found"},
      {"load_setting_asset", "{}",
       "invalid args `assetRef` for command `load_setting_asset`: command load_setting_asset missing required key "
       "assetRef"},
      // Raw bytes travel to the command, which refuses them at its first argument.
      {"load_setting_asset", "new TextEncoder().encode('{\"assetRef\": \"x\"}')",
       "invalid args `assetRef` for command `load_setting_asset`: command load_setting_asset expected a value for key "
       "assetRef but the IPC call used a bytes payload"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(session_->invoke(c.name, c.args), json({{"err", c.error}})) << c.name << "(" << c.args << ")";
}

TEST_F(KioskWindow, BuiltinStripComesFromTheFolderBesideTheProgram) {
  const json reply = session_->invoke("load_builtin_default_strip");
  ASSERT_TRUE(reply.contains("ok") && reply["ok"].is_string()) << reply.dump().substr(0, 200);
  const std::string url = reply["ok"];
  // "iVBORw0KGgo" is the base64 of the PNG signature.
  EXPECT_TRUE(url.starts_with("data:image/png;base64,iVBORw0KGgo")) << url.substr(0, 200);
}

TEST_F(KioskWindow, FullScreenTogglesOnAndOff) {
  EXPECT_EQ(session_->invoke("toggle_fullscreen"), json({{"ok", true}}));
  EXPECT_EQ(session_->invoke("toggle_fullscreen"), json({{"ok", false}}));
}

TEST_F(KioskWindow, WithoutDnsSdOnlyTypedPrintServersAreKnown) {
  EXPECT_EQ(session_->invoke("list_print_servers"), json({{"ok", json::array()}}));
  EXPECT_NE(session_->logs().find("\n[Printing] LAN discovery unavailable: Daemon not running\n"), std::string::npos)
      << session_->logs();
}

TEST_F(KioskWindow, ScreenshotShowsTheRenderedPage) {
  session_->wait_until("return document.body.dataset.device !== undefined;");
  session_->run_async("document.fonts.ready.then(() => done(true));");
  const DecodedImage shot = decode_png(session_->screenshot_png());
  ASSERT_TRUE(shot.error.empty()) << shot.error;
  EXPECT_EQ(shot.width, 1280);
  EXPECT_EQ(shot.height, 720);
  // The background gradient, the logo and anti-aliased text give thousands of colours;
  // a blank or unpainted view gives one or two.
  std::set<unsigned> colours;
  for (std::size_t i = 0; i + 2 < shot.rgb.size(); i += 3)
    colours.insert(shot.rgb[i] << 16 | shot.rgb[i + 1] << 8 | shot.rgb[i + 2]);
  EXPECT_GT(colours.size(), 1000u);
}

}  // namespace
}  // namespace pictova::e2e
