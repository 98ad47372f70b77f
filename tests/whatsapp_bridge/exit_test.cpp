// The stop of the messaging bridge at exit, in real time: the exit's own timings are the
// shipped ones, since they are what a guest waits for when the kiosk closes.
#include <gtest/gtest.h>

#include <thread>

#include "whatsapp_bridge/supervisor.hpp"
#include "whatsapp_bridge/whatsapp_test_support.hpp"

namespace pictova::whatsapp_bridge::test {
namespace {

using Clock = std::chrono::steady_clock;

class WhatsappBridgeExit : public WhatsappBridgeTest {
 protected:
  // Starts a bridge whose "/shutdown" behaves as `shutdown` says, with a browser in the
  // group, one in a session of its own and a double-forked one; returns their pids.
  std::vector<long> start_bridge(const json& shutdown) {
    auto& bridge = install();
    bridge.write_start({{"browsers", {"group", "session", "orphan"}}, {"routes", {{"/shutdown", shutdown}}}});
    auto started = ensure("user-1");
    EXPECT_TRUE(started) << started.error();
    return start_pids(0);
  }

  std::size_t shutdown_requests() const {
    auto paths = fake->request_paths();
    return static_cast<std::size_t>(std::count(paths.begin(), paths.end(), "/shutdown"));
  }
};

TEST_F(WhatsappBridgeExit, WithoutABridgeTheStopReturnsAtOnce) {
  const auto began = Clock::now();
  EXPECT_TRUE(stop_whatsapp_bridge_until(state, began + 5s));
  EXPECT_LT(Clock::now() - began, 500ms);
}

TEST_F(WhatsappBridgeExit, BridgeThatEndsAfterShutdownIsReapedAtTheNextCheck) {
  const auto pids = start_bridge({{"json", json::object()}, {"after", "exit"}, {"afterDelayMs", 300}});
  ASSERT_EQ(pids.size(), 4u);
  const auto began = Clock::now();
  stop_whatsapp_bridge(*state);
  const auto took = Clock::now() - began;
  EXPECT_EQ(shutdown_requests(), 1u);
  // 300 ms until it ends, a check at most 50 ms later; the rest is slack for a loaded machine.
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 300ms + 50ms + 400ms);
  EXPECT_TRUE(all_gone(pids));
  EXPECT_TRUE(live_whatsapp_bridge_groups().empty());
  std::lock_guard lock(state->record_mutex);
  EXPECT_FALSE(state->record);
}

TEST_F(WhatsappBridgeExit, BridgeThatAnswersAndLivesOnIsKilledTwoSecondsLater) {
  const auto pids = start_bridge({{"json", json::object()}});
  const auto began = Clock::now();
  stop_whatsapp_bridge(*state);
  const auto took = Clock::now() - began;
  EXPECT_EQ(shutdown_requests(), 1u);
  EXPECT_GE(took, 2s);
  EXPECT_LT(took, 2s + 600ms);
  EXPECT_TRUE(all_gone(pids));
}

TEST_F(WhatsappBridgeExit, BridgeThatNeverAnswersIsKilledAfterTheRequestTimeOutAndTheGrace) {
  const auto pids = start_bridge({{"hang", true}});
  const auto began = Clock::now();
  EXPECT_TRUE(stop_whatsapp_bridge_until(state, began + state->timings.exit_bound));
  const auto took = Clock::now() - began;
  EXPECT_EQ(shutdown_requests(), 1u);
  EXPECT_GE(took, 2500ms + 2s);
  EXPECT_LT(took, 5s);
  EXPECT_TRUE(all_gone(pids));
  EXPECT_TRUE(live_whatsapp_bridge_groups().empty());
}

TEST_F(WhatsappBridgeExit, CommandHoldingTheLockPastTheBoundLeavesTheStopAndTheBridgeIsKilled) {
  const auto pids = start_bridge({{"json", json::object()}});
  // A send that waits on the bridge holds the command lock.
  std::unique_lock send(state->command_lock);
  const auto began = Clock::now();
  EXPECT_FALSE(stop_whatsapp_bridge_until(state, began + state->timings.exit_bound));
  const auto took = Clock::now() - began;
  EXPECT_GE(took, 5s);
  EXPECT_LT(took, 5s + 500ms);
  EXPECT_TRUE(support::eventually([&] { return all_gone(pids); }, 2s));
  EXPECT_EQ(shutdown_requests(), 0u);

  // The stop left behind goes on once the lock is free and releases what is left.
  send.unlock();
  EXPECT_TRUE(support::eventually([&] {
    std::lock_guard lock(state->record_mutex);
    return !state->record && live_whatsapp_bridge_groups().empty();
  }));
}

}  // namespace
}  // namespace pictova::whatsapp_bridge::test
