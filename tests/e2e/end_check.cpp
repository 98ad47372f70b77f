// Linked into every gui test: once its tests have run, nothing that the binary's children
// started may still be running. Whatever is left fails the binary, named, and is killed.
#include <gtest/gtest.h>

#include <chrono>

#include "e2e/webdriver.hpp"

namespace {

class NothingLeftRunning : public ::testing::Environment {
 public:
  void TearDown() override {
    for (const std::string& process : pictova::e2e::end_what_the_run_left(std::chrono::seconds(5)))
      ADD_FAILURE() << "left running after the tests, now killed: " << process;
  }
};

[[maybe_unused]] const ::testing::Environment* const kNothingLeftRunning =
    ::testing::AddGlobalTestEnvironment(new NothingLeftRunning);

}  // namespace
