// The operator page of the real program: served on its fixed port while the window runs,
// and a second kiosk on the same machine goes on without it. The test runs itself again in a
// network of its own (tests/support/with-private-network.sh), so that a kiosk already running
// on this machine cannot hold the port.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "e2e/webdriver.hpp"

namespace pictova::e2e {
namespace {

using namespace std::chrono_literals;

constexpr const char* kInsideVariable = "PICTOVA_E2E_PRIVATE_NETWORK";
constexpr const char* kPageUrl = "http://127.0.0.1:43822/operator";
constexpr const char* kPortTaken =
    "[Printing] Remote Operator unavailable: Port 43822 is unavailable: Address already in use\n";

std::optional<HttpReply> page_when_up(std::chrono::milliseconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  for (;;) {
    auto reply = http_get(kPageUrl, 2s);
    if (reply || std::chrono::steady_clock::now() > deadline) return reply;
    std::this_thread::sleep_for(50ms);
  }
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

void run_inside() {
  KioskSession first({.program = PICTOVA_PROGRAM});
  auto page = page_when_up(15s);
  ASSERT_TRUE(page) << first.logs();
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("<title>Pictova Remote Operator</title>"), std::string::npos);
  EXPECT_EQ(count_of(first.logs(), "Remote Operator unavailable"), 0u) << first.logs();

  KioskSession second({.program = PICTOVA_PROGRAM});
  const auto answer = second.invoke("get_device_id");
  EXPECT_TRUE(answer.contains("ok")) << answer;
  EXPECT_EQ(count_of(second.logs(), kPortTaken), 1u) << second.logs();

  // The first kiosk still serves the page.
  auto again = http_get(kPageUrl, 5s);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
  second.close();
  first.close();
}

TEST(OperatorPageOfTheProgram, AnswersOnItsPortAndASecondKioskGoesOnWithoutIt) {
  if (std::getenv(kInsideVariable) != nullptr) {
    run_inside();
    return;
  }
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string command = std::string(PICTOVA_PRIVATE_NETWORK_SCRIPT) + " -- env " + kInsideVariable + "=1 '" +
                              self + "' --gtest_filter=OperatorPageOfTheProgram.*";
  EXPECT_EQ(std::system(command.c_str()), 0) << "the run inside the private network failed; its output is above";
}

}  // namespace
}  // namespace pictova::e2e
