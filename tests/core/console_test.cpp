/*
 * Checks console output by what really lands in a file. A test saves the standard descriptor with
 * dup, points it at a file in a temporary folder, writes through process_console(), puts the
 * descriptor back and then reads the file. One test has eight threads share standard error and
 * looks for cut or mixed lines. The other runs console_text over a table of control characters and
 * then checks that out_line escapes a line break by itself.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/console.hpp"
#include "core/files.hpp"
#include "support/temp_data_dir.hpp"

namespace pictova::core {
namespace {

TEST(CoreConsole, LinesFromManyThreadsArriveWhole) {
  support::TempDataDir temp;
  const auto capture = temp.root() / "stderr.txt";
  // Standard error is pointed at a file for the length of the test.
  const int saved = ::dup(STDERR_FILENO);
  const int file = ::open(capture.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(file, 0);
  ASSERT_GE(::dup2(file, STDERR_FILENO), 0);
  ::close(file);

  std::vector<std::thread> writers;
  for (int t = 0; t < 8; ++t) {
    writers.emplace_back([t] {
      // The thread number picks both the digit and the letter: thread 2 writes "[T2] " and then
      // 3000 times 'c', so a piece of another thread's line inside it would show.
      const std::string line = "[T" + std::to_string(t) + "] " + std::string(3000, static_cast<char>('a' + t));
      for (int i = 0; i < 50; ++i) process_console().err_line(line);
    });
  }
  for (auto& writer : writers) writer.join();
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);

  std::istringstream text(read_file(capture).value_or(""));
  std::string line;
  int count = 0;
  while (std::getline(text, line)) {
    ++count;
    // Five characters of prefix plus 3000 letters. The check is fatal because line[2] is read
    // next, which a shorter line might not have.
    ASSERT_EQ(line.size(), 3005u);
    const char t = static_cast<char>(line[2] - '0');
    EXPECT_EQ(line, "[T" + std::to_string(t) + "] " + std::string(3000, static_cast<char>('a' + t)));
  }
  EXPECT_EQ(count, 400);
}

TEST(CoreConsole, OutsideTextsStayOnOneLine) {
  struct Row {
    std::string_view text;
    std::string_view shown;
  };
  // The row with the NUL gives its length of 16, as a string_view made from the bare literal would
  // end after "nul".
  const Row rows[] = {
      {"plain text, caf\xC3\xA9 \xE2\x80\x94 unchanged", "plain text, caf\xC3\xA9 \xE2\x80\x94 unchanged"},
      {"a\nb\rc\td", "a\\nb\\rc\\td"},
      {std::string_view("nul\0del\x7F esc\x1b[2K", 16), "nul\\x00del\\x7f esc\\x1b[2K"},
      // C1 controls (NEL) are line breaks to some terminals; a lone 0xC2 is left as it is.
      {"next\xC2\x85line \xC2\x9F \xC2\xA0", "next\\u0085line \\u009f \xC2\xA0"},
      {"cut \xC2", "cut \xC2"},
  };
  for (const auto& row : rows) EXPECT_EQ(console_text(row.text), row.shown) << row.text;

  // The process console keeps one call to one line, whoever forgot to escape.
  support::TempDataDir temp;
  const auto capture = temp.root() / "stdout.txt";
  const int saved = ::dup(STDOUT_FILENO);
  const int file = ::open(capture.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(file, 0);
  ASSERT_GE(::dup2(file, STDOUT_FILENO), 0);
  ::close(file);
  process_console().out_line("[peer] failed: x\n[peer] forged");
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  EXPECT_EQ(read_file(capture).value_or(""), "[peer] failed: x\\n[peer] forged\n");
}

}  // namespace
}  // namespace pictova::core
