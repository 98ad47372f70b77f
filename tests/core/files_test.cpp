/*
 * Exercises the file helpers on a real temporary folder and judges them by what is left behind:
 * the bytes in the target, the names in the folder, the permission bits and the open descriptors.
 * The fixture gives each test a fresh "files" subfolder, and names_in lists a folder so that a
 * forgotten temporary file shows up as an extra name. Failures are provoked for real, with a
 * missing parent, a folder in the way, a file size limit or a wrong file type, and the error text
 * or errno value is compared.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/files.hpp"
#include "core/ids.hpp"
#include "support/temp_data_dir.hpp"

namespace pictova::core {
namespace {

namespace fs = std::filesystem;

// Returns bare names, hidden ones included, as a set, so a comparison does not depend on the order
// in which the folder is read.
std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

class CoreFiles : public testing::Test {
 protected:
  void SetUp() override { fs::create_directories(folder()); }
  fs::path folder() const { return temp_.root() / "files"; }
  support::TempDataDir temp_;
};

TEST_F(CoreFiles, AtomicWriteCreatesAndReplacesLeavingNothingElse) {
  const fs::path target = folder() / "settings.json";
  ASSERT_TRUE(write_file_atomically(target, "old"));
  // The umask can only be read by setting it, so it is set to 0 and put back at once. With a mask
  // of 022 the expected mode is 0644, with 077 it is 0600.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  struct stat info {};
  ASSERT_EQ(::stat(target.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644 & ~mask);

  const std::string bytes = random_bytes(1 << 20);
  ASSERT_TRUE(write_file_atomically(target, bytes));
  EXPECT_EQ(read_file(target).value_or(""), bytes);
  // An empty write must still replace the megabyte before it. The fallback "?" keeps a failed read
  // from passing as an empty file.
  ASSERT_TRUE(write_file_atomically(target, ""));
  EXPECT_EQ(read_file(target).value_or("?"), "");

  EXPECT_EQ(names_in(folder()), std::set<std::string>{"settings.json"});
}

TEST_F(CoreFiles, MissingFolderFailsWithTheSystemText) {
  const fs::path target = folder() / "absent" / "settings.json";
  auto result = write_file_atomically(target, "new");
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().find("No such file or directory"), std::string::npos) << result.error();
  EXPECT_NE(result.error().find("temporary file"), std::string::npos) << result.error();
  EXPECT_FALSE(fs::exists(folder() / "absent"));
}

TEST_F(CoreFiles, TargetThatIsAFolderIsLeftAloneAndTheTempFileRemoved) {
  const fs::path target = folder() / "work" / "photo.jpg";
  fs::create_directories(target / "inner");
  const auto before = names_in(folder() / "work");

  auto result = write_file_atomically(target, "new");
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().find("Is a directory"), std::string::npos) << result.error();
  EXPECT_NE(result.error().find("replace"), std::string::npos) << result.error();
  EXPECT_TRUE(fs::is_directory(target / "inner"));
  EXPECT_EQ(names_in(folder() / "work"), before);
}

TEST_F(CoreFiles, FailedWriteKeepsTheOldTargetAndRemovesTheTempFile) {
  const fs::path target = folder() / "work" / "registry.json";
  fs::create_directories(target.parent_path());
  ASSERT_TRUE(write_file_atomically(target, "old contents"));

  // A file size limit makes the write itself fail part way.
  struct rlimit old_limit {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  // Going over the limit raises SIGXFSZ, which by default ends the process. Ignored, it lets
  // write() fail with EFBIG, the "File too large" expected below.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old_limit;
  // Only the soft limit goes down, so it can be raised again without privileges. The 64 KiB
  // written below are sixteen times the 4096 bytes allowed.
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto result = write_file_atomically(target, std::string(64 * 1024, 'x'));
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  // Limit and handler belong to the whole process, so both are put back before the result is
  // checked and a failed check can end the test.
  std::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(result);
  EXPECT_NE(result.error().find("write"), std::string::npos) << result.error();
  EXPECT_NE(result.error().find("File too large"), std::string::npos) << result.error();
  EXPECT_EQ(read_file(target).value_or(""), "old contents");
  EXPECT_EQ(names_in(target.parent_path()), std::set<std::string>{"registry.json"});
}

TEST_F(CoreFiles, ConcurrentWritersNeverMixTheirBytes) {
  const fs::path target = folder() / "state.json";
  std::vector<std::string> contents;
  for (char c = 'a'; c < 'a' + 8; ++c) contents.emplace_back(200'000, c);
  std::vector<std::thread> writers;
  // Each thread keeps a reference to its element of contents, so the vector is filled completely
  // first and left alone until the joins.
  for (const auto& text : contents) {
    writers.emplace_back([&target, &text] {
      for (int i = 0; i < 10; ++i) EXPECT_TRUE(write_file_atomically(target, text));
    });
  }
  for (auto& writer : writers) writer.join();
  // Whichever writer came last wins, but the file must equal one of the eight texts completely,
  // such as 200,000 times 'c'.
  const std::string final_bytes = read_file(target).value_or("");
  EXPECT_NE(std::find(contents.begin(), contents.end(), final_bytes), contents.end());
  EXPECT_EQ(names_in(folder()), std::set<std::string>{"state.json"});
}

TEST_F(CoreFiles, AsideFilePublishesOnlyUnderAFreeName) {
  std::ofstream(folder() / "photo.jpg") << "earlier";
  std::ofstream(folder() / "photo_1.jpg") << "";  // even an empty file is someone's
  auto file = AsideFile::create(folder(), "photo.jpg");
  ASSERT_TRUE(file) << errno_text(file.error());
  EXPECT_TRUE(is_aside_file_name(file->temp_path().filename().string())) << file->temp_path();
  ASSERT_EQ(file->write("new"), 0);
  ASSERT_EQ(file->sync(), 0);
  // publish answers with an errno value, and after EEXIST the aside file must still be usable: the
  // call to publish_first_free below goes on with it.
  EXPECT_EQ(file->publish(folder() / "photo.jpg"), EEXIST);
  // Number 0 is the plain name, later numbers add a suffix. The highest number passed below, 2, is
  // itself tried: with 0 and 1 taken, photo_2.jpg is still found.
  auto names = [](int n) { return n == 0 ? std::string("photo.jpg") : "photo_" + std::to_string(n) + ".jpg"; };
  EXPECT_EQ(file->publish_first_free(names, 2).value(), folder() / "photo_2.jpg");
  EXPECT_EQ(read_file(folder() / "photo.jpg").value(), "earlier");
  EXPECT_EQ(read_file(folder() / "photo_1.jpg").value(), "");
  EXPECT_EQ(read_file(folder() / "photo_2.jpg").value(), "new");

  // All names taken: nothing is replaced and the aside file goes with its object.
  {
    auto again = AsideFile::create(folder(), "photo.jpg");
    ASSERT_TRUE(again);
    ASSERT_EQ(again->sync(), 0);
    EXPECT_EQ(again->publish_first_free(names, 2).error(), EEXIST);
  }
  EXPECT_EQ(names_in(folder()), (std::set<std::string>{"photo.jpg", "photo_1.jpg", "photo_2.jpg"}));
}

TEST_F(CoreFiles, AFolderIsSweptOnceNotAtEverySave) {
  // Makes a file that looks abandoned: access and modification time are set a minute beyond the
  // stale limit, as a file written just now would count as still in use.
  const auto plant = [&](const std::string& name) {
    std::ofstream(folder() / name) << "cut";
    const struct timespec old = {::time(nullptr) - kStaleAsideFileSeconds - 60, 0};
    const struct timespec times[2] = {old, old};
    ASSERT_EQ(::utimensat(AT_FDCWD, (folder() / name).c_str(), times, 0), 0);
  };
  // The names have the form the sweep is expected to pick up: a dot, the target's name, a UUID and
  // ".part".
  const std::string first = ".a.jpg." + new_uuid_v4() + ".part";
  const std::string second = ".b.jpg." + new_uuid_v4() + ".part";
  plant(first);
  { ASSERT_TRUE(AsideFile::create(folder(), "a.jpg")); }
  EXPECT_FALSE(fs::exists(folder() / first));
  // A gallery folder of thousands of photos is not read again at the next save.
  plant(second);
  { ASSERT_TRUE(AsideFile::create(folder(), "b.jpg")); }
  EXPECT_TRUE(fs::exists(folder() / second));
  EXPECT_EQ(sweep_stale_aside_files(folder(), ::time(nullptr)), 1u);
  EXPECT_EQ(names_in(folder()), std::set<std::string>{});
}

TEST_F(CoreFiles, ReadFileErrorsCarryTheSystemText) {
  EXPECT_EQ(read_file(folder() / "missing.json").error(), "No such file or directory");
  EXPECT_EQ(read_file(folder()).error(), "Is a directory");
  EXPECT_EQ(errno_text(EACCES), "Permission denied");
}

TEST_F(CoreFiles, RegularFileReadsAreBoundedAndNeverWait) {
  // A blocking open of a FIFO without a writer waits forever, and /dev/zero never ends, so either
  // would hang a reader that looked at neither type nor size.
  const fs::path fifo = folder() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path device = folder() / "zero";
  fs::create_symlink("/dev/zero", device);
  std::ofstream(folder() / "ten.txt") << "0123456789";
  struct Case {
    fs::path path;
    std::uint64_t max;
    std::expected<std::string, std::string> expected;
  };
  // The limit is inclusive: ten bytes pass with 10 and are refused with 9.
  const Case cases[] = {
      {folder() / "ten.txt", 10, "0123456789"},
      {folder() / "ten.txt", 9, std::unexpected(std::string("it is larger than 9 bytes"))},
      {fifo, 100, std::unexpected(std::string("it is not a regular file"))},
      {device, 100, std::unexpected(std::string("it is not a regular file"))},
      {folder(), 100, std::unexpected(std::string("it is not a regular file"))},
      {folder() / "missing", 100, std::unexpected(std::string("No such file or directory"))},
  };
  for (const Case& c : cases) EXPECT_EQ(read_regular_file(c.path, c.max), c.expected) << c.path;
}

// F_GETFD only reads the descriptor's flags, so the probe changes nothing. The answer is about the
// original file only while no other open has reused the number.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST_F(CoreFiles, UniqueFdClosesExactlyWhatItStillOwns) {
  const int first = ::open(folder().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const int second = ::open(folder().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  {
    UniqueFd owner(first);
    // Moving leaves -1 behind, so that owner's destructor does not close the number taker now
    // holds.
    UniqueFd taker(std::move(owner));
    EXPECT_EQ(owner.get(), -1);
    EXPECT_EQ(taker.get(), first);
    taker.reset(second);  // the old one goes, the new one stays
    EXPECT_FALSE(is_open(first));
    EXPECT_TRUE(is_open(second));
    EXPECT_EQ(taker.release(), second);
  }
  EXPECT_TRUE(is_open(second));  // released: the scope's end left it alone
  {
    UniqueFd owner(second);
    EXPECT_EQ(owner.close(), 0);
    EXPECT_EQ(owner.get(), -1);
  }
  EXPECT_FALSE(is_open(second));
}

TEST_F(CoreFiles, WriteAllAndFolderFlushReportTheSystemError) {
  const fs::path file = folder() / "all.bin";
  std::string bytes(3 * 1024 * 1024, '\0');
  // 7 is odd, so each run of 256 bytes goes through every byte value, and bytes missing from the
  // middle would shift the pattern.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  {
    UniqueFd out(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    ASSERT_GE(out.get(), 0);
    EXPECT_EQ(write_all(out.get(), bytes), 0);
  }
  EXPECT_EQ(read_file(file).value_or(""), bytes);

  UniqueFd read_only(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_EQ(write_all(read_only.get(), "x"), EBADF);

  EXPECT_TRUE(fsync_folder(folder()));
  const fs::path missing = folder() / "missing";
  EXPECT_EQ(fsync_folder(missing).error(), "Cannot open folder " + missing.string() + ": No such file or directory");
  EXPECT_EQ(fsync_folder(file).error(), "Cannot open folder " + file.string() + ": Not a directory");
}

TEST_F(CoreFiles, PrivateFolderIsMadeTightenedOrRefused) {
  const fs::path made = folder() / "made";
  ASSERT_TRUE(ensure_private_folder(made));
  struct stat info {};
  ASSERT_EQ(::lstat(made.c_str(), &info), 0);
  // The mask 07777 takes in the set-id and sticky bits too, so a result of 0700 means that none of
  // those is set either.
  EXPECT_EQ(info.st_mode & 07777, 0700u);

  ASSERT_EQ(::chmod(made.c_str(), 0755), 0);
  ASSERT_TRUE(ensure_private_folder(made));
  ASSERT_EQ(::lstat(made.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u);

  const fs::path link = folder() / "link";
  // The link leads to a folder that passes by itself, so the refusal is about the link and not
  // about what it points to.
  fs::create_directory_symlink(made, link);
  const fs::path file = folder() / "file";
  std::ofstream(file) << "x";
  struct Case {
    fs::path path;
    std::string error;
  } refused[] = {
      {link, link.string() + " is a symbolic link"},
      {file, file.string() + " is not a folder"},
      {folder() / "no" / "parent", "Cannot create folder " + (folder() / "no" / "parent").string() +
                                       ": No such file or directory"},
  };
  for (const auto& c : refused) {
    auto result = ensure_private_folder(c.path);
    ASSERT_FALSE(result) << c.path;
    EXPECT_EQ(result.error(), c.error);
  }

  // Only root can give a folder away. Skipping ends the test here, after the checks above have
  // already run.
  if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another user needs root";
  const fs::path theirs = folder() / "theirs";
  fs::create_directory(theirs);
  ASSERT_EQ(::chown(theirs.c_str(), 4242, static_cast<gid_t>(-1)), 0);
  auto result = ensure_private_folder(theirs);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), theirs.string() + " belongs to user 4242, not to this user");
}

}  // namespace
}  // namespace pictova::core
