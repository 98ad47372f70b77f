/*
 * Exercises the local device identity through the real .pictova_device_id file in a temporary data
 * directory. Each test builds its TempDataDir before the first call, because get_device_id takes
 * no path and finds the file through that setup. The result is then compared with the bytes on
 * disk, or the error with an expected message.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "booth/device_identity.hpp"
#include "core/ids.hpp"
#include "support/files.hpp"
#include "support/temp_data_dir.hpp"

namespace pictova::booth {
namespace {

namespace fs = std::filesystem;

using support::read_text;

TEST(DeviceIdentity, CreatedOnceInTheDataDirectoryAndKept) {
  support::TempDataDir temp;
  auto first = get_device_id();
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(core::is_uuid_v4_text(*first)) << *first;
  EXPECT_EQ(read_text(temp.data_dir() / ".pictova_device_id"), *first);  // no line break
  auto second = get_device_id();
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
}

TEST(DeviceIdentity, ReadsWhatAnyoneWrote) {
  support::TempDataDir temp;
  struct Case {
    std::string content;
    std::string identity;
  };
  const Case cases[] = {
      {"0f8b4c1e-3f9a-4d2b-9c1e-7a6b5c4d3e2f\n", "0f8b4c1e-3f9a-4d2b-9c1e-7a6b5c4d3e2f"},
      {"  kiosk-front-door \r\n", "kiosk-front-door"},
  };
  for (const auto& c : cases) {
    // The temporary stream closes at the end of this statement, so the content is on disk before
    // get_device_id reads it.
    std::ofstream(temp.data_dir() / ".pictova_device_id", std::ios::binary) << c.content;
    auto id = get_device_id();
    ASSERT_TRUE(id) << id.error();
    EXPECT_EQ(*id, c.identity);
  }
}

TEST(DeviceIdentity, RefusesAnUnusableFileAndLeavesItAlone) {
  support::TempDataDir temp;
  const auto file = temp.data_dir() / ".pictova_device_id";
  struct Case {
    std::string content;
    std::string error_prefix;
  };
  // 0xFF cannot occur in UTF-8, so the last row fails as a read error, while the blank rows decode
  // and then trim to nothing.
  const Case cases[] = {
      {" \n\t \r\n", "Local device identity is invalid"},
      {"\xc2\xa0\xe3\x80\x80\n", "Local device identity is invalid"},  // no-break and ideographic spaces
      {"\xff\xfe", "Failed to read device identity: "},
  };
  for (const auto& c : cases) {
    std::ofstream(file, std::ios::binary) << c.content;
    auto id = get_device_id();
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().rfind(c.error_prefix, 0), 0u) << id.error();
    EXPECT_EQ(read_text(file), c.content);
  }
}

TEST(DeviceIdentity, ConcurrentFirstCallsAgreeOnOneIdentity) {
  support::TempDataDir temp;
  // Sized before the threads start, so the captured references stay valid and each thread writes
  // its own element.
  std::vector<std::string> ids(16);
  std::vector<std::thread> threads;
  for (auto& slot : ids)
    threads.emplace_back([&slot] {
      auto id = get_device_id();
      // Should every thread fail alike, the set would still hold one text, but the comparison with
      // the file would catch it.
      slot = id ? *id : "error: " + id.error();
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 1u) << ids[0];
  EXPECT_EQ(read_text(temp.data_dir() / ".pictova_device_id"), ids[0]);
}

TEST(DeviceIdentity, ReportsADataDirectoryThatCannotBeMade) {
  support::TempDataDir temp;
  const auto blocker = temp.root() / "file";
  std::ofstream(blocker) << "x";
  auto id = get_device_id_in(blocker / "sub");
  ASSERT_FALSE(id);
  EXPECT_NE(id.error().find("Not a directory"), std::string::npos) << id.error();
}

}  // namespace
}  // namespace pictova::booth
