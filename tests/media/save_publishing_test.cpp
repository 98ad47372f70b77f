// Every kind of save shows its file under its real name only whole: written aside, flushed,
// then given a free name. Checked while a write fails part-way, when the name is taken,
// against a crash's leftovers, and with kill -9 in the middle of bursts of saves.
#include <fcntl.h>
#include <gif_lib.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <random>

#include "core/base64.hpp"
#include "core/files.hpp"
#include "core/image.hpp"
#include "media/media_test_support.hpp"
#include "media/save_commands.hpp"
#include "media/staged_ai.hpp"

namespace pictova::media {
namespace {

using namespace test;

// Runs one table of save kinds through failures and looks at what the destination folder holds
// during and after each. A SaveKind row points at fixture members for the folder, the preparation
// and the save, plus a check for a whole file, so the first three tests are loops over kinds().
// The last test has its own list of saves, run in forked children that report over a pipe, and
// uses the table only for its checks. The file size test shares g_at_failure with a signal handler
// and must set it up before lowering the limit.
const std::string kOriginalBytes = std::string(30000, 'o') + "original end";
// Both payloads are far longer than the 200-byte limit set in the failure test, so writing them
// must cross it. They are filler, not real images or video: the checks compare bytes, so these
// saves have to store exactly what they were given.
const std::string kVideoBytes = std::string(40000, 'v') + "video end";

// A decoder may accept a JPEG whose tail is missing, so the end-of-image marker is required as
// well.
bool whole_jpeg(const fs::path& path) {
  const std::string bytes = read_bytes(path);
  return bytes.ends_with("\xFF\xD9") && core::decode_image(bytes).has_value();
}
bool whole_gif(const fs::path& path) {
  int error = 0;
  GifFileType* gif = DGifOpenFileName(path.c_str(), &error);
  if (gif == nullptr) return false;
  // The count matches the two frames that gif() passes in, so a file with only one of them is
  // refused even if it parses.
  const bool ok = DGifSlurp(gif) == GIF_OK && gif->ImageCount == 2;
  DGifCloseFile(gif, &error);
  return ok;
}
bool whole_original(const fs::path& path) { return read_bytes(path) == kOriginalBytes; }
bool whole_video(const fs::path& path) { return read_bytes(path) == kVideoBytes; }

// Declared ahead because SaveKind points at members of this class, while the class itself returns
// a table of SaveKind.
class SavePublishing;
using Saved = std::expected<fs::path, std::string>;

// One kind of save, called as its command body.
struct SaveKind {
  const char* name;
  fs::path (SavePublishing::*folder)() const;  // where its files appear
  // Work done before the save itself (outside any injected failure).
  void (SavePublishing::*prepare)(int n);
  Saved (SavePublishing::*save)(int n);  // n makes keys and ids unique
  bool (*whole)(const fs::path&);
  // The name a clock-named save takes first; empty for names made from a key.
  std::string (SavePublishing::*first_name)() const;
};

// The members are public because the kill test forms pointers such as &SavePublishing::photo
// inside a class derived by TEST_F, which C++ refuses for protected members named through the
// base.
class SavePublishing : public SignedInBooth {
 public:
  fs::path media_folder() const { return event_folder(); }
  // The last part is the label "Guest 01" that original() passes, with its space turned into an
  // underscore.
  fs::path original_folder() const { return event_folder() / kRawCapturesFolderName / "Guest_01"; }
  // Lies under the data directory, so use_media_folder() does not give it a fresh start; the ids
  // made from n keep the cases apart here.
  fs::path staged_folder() const { return temp.data_dir() / "ai-recovery" / kUser / kEvent; }

  void nothing(int) {}
  // Stages under the id that committed() looks for, so both must be given the same n.
  void stage_for_commit(int n) { ASSERT_TRUE(stage("c" + std::to_string(n)).has_value()); }

  // Reduces a save's result to its path, so that every kind fits the one signature in SaveKind; an
  // error passes through unchanged.
  static Saved path_of(const std::expected<SavedMedia, std::string>& saved) {
    if (!saved) return std::unexpected(saved.error());
    return fs::path(saved->path);
  }
  // Ignores n because the name comes from the clock: two calls at the same time compete for one
  // name.
  Saved photo(int) { return path_of(save_photo(*state, *registry, photo_url(), kEvent, std::nullopt, clock)); }
  Saved ai_photo(int n) {
    return path_of(save_photo(*state, *registry, photo_url(), kEvent, "key-" + std::to_string(n), clock));
  }
  Saved original(int) {
    return path_of(save_original(*state, *registry, "data:image/jpeg;base64," + core::base64_encode(kOriginalBytes),
                                 "Guest 01", 0, kEvent, clock));
  }
  Saved gif(int) {
    const std::vector<std::string> frames = {core::base64_encode(jpeg_fixture(32, 24, 1)),
                                             core::base64_encode(jpeg_fixture(32, 24, 2))};
    return path_of(save_gif(*state, *registry, frames, 100, kEvent, clock, console));
  }
  Saved video(int) {
    return path_of(save_video(*state, *registry, "data:video/webm;base64," + core::base64_encode(kVideoBytes), kEvent,
                              clock));
  }
  Saved stage(const std::string& id) {
    auto staged = stage_ai_result(*state, photo_url(), kEvent, id, clock);
    if (!staged) return std::unexpected(staged.error());
    // The path is put together from the id, which works because the ids used here have no spaces
    // to trim.
    return staged_folder() / (id + ".jpg");
  }
  // The "s" prefix keeps these results apart from the "c" ones, which a commit takes away; a
  // staged file reported by the kill test must still be there at the end.
  Saved staged(int n) { return stage("s" + std::to_string(n)); }
  Saved committed(int n) {
    return path_of(commit_staged_ai_result(*state, *registry, kEvent, "c" + std::to_string(n),
                                           "ai-" + std::to_string(n), clock));
  }
  // Used by the bursts, where no preparation step runs. Only the committed path is returned, since
  // the staged file is gone after a successful commit.
  Saved stage_and_commit(int n) {
    if (auto staged = stage("c" + std::to_string(n)); !staged) return staged;
    return committed(n);
  }

  // The name helpers foretell a save's name from the fixture's clock, so the clock must not move
  // between calling them and saving.
  std::string ms() const { return std::to_string(clock.now_unix_ms()); }
  std::string photo_name() const { return "pictova_" + ms() + ".jpg"; }
  std::string original_name() const { return "Original_Guest_01_1_" + ms() + ".jpg"; }
  // GIF names use whole seconds: at 5999 ms the name is pictova_5.gif. In the bursts GIFs come 7 *
  // 37 = 259 ms apart, so several want the same name.
  std::string gif_name() const { return "pictova_" + std::to_string(clock.now_unix_ms() / 1000) + ".gif"; }
  std::string video_name() const { return "pictova_" + ms() + ".webm"; }

  static std::string photo_url() { return "data:image/jpeg;base64," + core::base64_encode(jpeg_fixture(48, 32, 3)); }

  // Each kind once; the commit is timed on its own write, its staging done beforehand.
  static const std::vector<SaveKind>& kinds() {
    using S = SavePublishing;
    // The order matters. The kill test refers to rows by number, and the staged row precedes the
    // committed one, whose preparation saves into the staged folder; the sweep test needs that
    // folder not yet saved into.
    static const std::vector<SaveKind> table = {
        {"photo", &S::media_folder, &S::nothing, &S::photo, whole_jpeg, &S::photo_name},
        {"ai photo", &S::media_folder, &S::nothing, &S::ai_photo, whole_jpeg, nullptr},
        {"original", &S::original_folder, &S::nothing, &S::original, whole_original, &S::original_name},
        {"gif", &S::media_folder, &S::nothing, &S::gif, whole_gif, &S::gif_name},
        {"video", &S::media_folder, &S::nothing, &S::video, whole_video, &S::video_name},
        {"staged ai result", &S::staged_folder, &S::nothing, &S::staged, whole_jpeg, nullptr},
        {"committed ai result", &S::media_folder, &S::stage_for_commit, &S::committed, whole_jpeg, nullptr},
    };
    return table;
  }

  // Gives the event a media folder of its own, so that each case starts from a folder
  // that no save has touched yet.
  void use_media_folder(const std::string& name) {
    media_root = temp.root() / "media" / name;
    fs::create_directories(media_root);
    write_settings(kUser, {{kEvent, party_event()}});
  }
};

std::vector<std::string> real_names(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  // Only the leading dot counts, not core::is_aside_file_name(), so a half-written file under any
  // undotted name is seen as shown.
  for (const auto& name : names)
    if (!name.starts_with(".")) out.push_back(name);
  return out;
}

std::vector<std::string> aside_names(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& name : names_in(folder))
    if (core::is_aside_file_name(name)) out.push_back(name);
  return out;
}

void set_age(const fs::path& path, std::int64_t seconds_ago) {
  // Ages count back from the system's time, not from the fixture's clock.
  const struct timespec when = {static_cast<time_t>(::time(nullptr) - seconds_ago), 0};
  const struct timespec times[2] = {when, when};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// What a folder held at the moment a write first went over the file size limit, read with
// bare system calls from the SIGXFSZ handler of the writing thread.
struct FolderAtFailure {
  int dir_fd = -1;
  // Stays -1 until the handler has taken its snapshot, then holds the number of bytes filled in
  // entries.
  long length = -1;
  // Aligned for the 64-bit fields at the start of each record, which are read in place. The space
  // is reserved beforehand because a signal handler must not allocate.
  alignas(8) char entries[1 << 16];
};
// Global because a signal handler is given no pointer to the test's data.
FolderAtFailure g_at_failure;

void on_file_too_large(int) {
  // Only the first failure is recorded; a later signal would overwrite it with a folder that may
  // already have been cleaned up.
  if (g_at_failure.length >= 0) return;
  ::lseek(g_at_failure.dir_fd, 0, SEEK_SET);
  // readdir() is not async-signal-safe, so the raw records are stored here and decoded later by
  // names_at_failure().
  g_at_failure.length =
      ::syscall(SYS_getdents64, g_at_failure.dir_fd, g_at_failure.entries, sizeof g_at_failure.entries);
}

std::vector<std::string> names_at_failure() {
  // Matches the kernel's record layout: the name starts at byte 8 + 8 + 2 + 1 = 19. The struct
  // itself is padded to 24 bytes, so its size says nothing about where the next record begins.
  struct Entry {
    std::uint64_t inode;
    std::int64_t offset;
    unsigned short length;
    unsigned char type;
    char name[1];
  };
  std::vector<std::string> names;
  for (long at = 0; at < g_at_failure.length;) {
    const auto* entry = reinterpret_cast<const Entry*>(g_at_failure.entries + at);
    const std::string name = entry->name;
    if (name != "." && name != "..") names.push_back(name);
    // The record's own length includes the name and its padding, and so leads to the next record.
    at += entry->length;
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(SavePublishing, AWriteThatFailsPartWayNeverShowsUnderARealName) {
  for (const SaveKind& kind : kinds()) {
    SCOPED_TRACE(kind.name);
    use_media_folder(kind.name);
    (this->*kind.prepare)(1);
    const fs::path folder = (this->*kind.folder)();
    fs::create_directories(folder);
    // Taken after the preparation, so that only changes made by the save itself count.
    const auto before = names_in(folder);

    // Without this reset the handler would return early for every kind after the first, and the
    // checks would read an old snapshot.
    g_at_failure.length = -1;
    g_at_failure.dir_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(g_at_failure.dir_fd, 0);
    // Every write beyond the limit fails with EFBIG, root or not.
    struct rlimit old_limit {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    struct rlimit small = old_limit;
    // Only the soft limit is lowered, so it can be raised again without privileges. A write that
    // starts below 200 bytes is cut short there; the next one raises SIGXFSZ and fails.
    small.rlim_cur = 200;
    // Installed before the limit is lowered, because the default action of SIGXFSZ ends the
    // process; for the same reason it is put back only after the limit is restored.
    auto old_handler = std::signal(SIGXFSZ, on_file_too_large);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const Saved saved = (this->*kind.save)(1);
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    std::signal(SIGXFSZ, old_handler);
    ::close(g_at_failure.dir_fd);

    EXPECT_FALSE(saved.has_value());
    // Without a snapshot the next check would prove nothing.
    ASSERT_GE(g_at_failure.length, 0) << "the write never went over the limit";
    EXPECT_EQ(real_names(names_at_failure()), real_names(before)) << "a real name while the file was being written";
    // Compares all names, hidden ones too: the aside file may exist during the write but must be
    // gone once the save has failed.
    EXPECT_EQ(names_in(folder), before) << "left behind after the failure";
  }
}

TEST_F(SavePublishing, ATakenNameMovesTheNewFileToTheNextSuffixAndKeepsTheOldOne) {
  for (const SaveKind& kind : kinds()) {
    // Names made from a key are left out, as they do not come from the clock.
    if (kind.first_name == nullptr) continue;
    SCOPED_TRACE(kind.name);
    use_media_folder(kind.name);
    const fs::path folder = (this->*kind.folder)();
    fs::create_directories(folder);
    const fs::path taken = folder / (this->*kind.first_name)();
    write_bytes(taken, "an earlier file");

    const Saved saved = (this->*kind.save)(1);
    ASSERT_TRUE(saved.has_value()) << saved.error();
    const std::string name = taken.filename().string();
    // The suffix goes before the extension: pictova_5.jpg becomes pictova_5_1.jpg.
    const std::string next = name.substr(0, name.rfind('.')) + "_1" + name.substr(name.rfind('.'));
    EXPECT_EQ(*saved, fs::canonical(folder / next));
    EXPECT_TRUE(kind.whole(*saved));
    EXPECT_EQ(read_bytes(taken), "an earlier file");
    // The taken name sorts first because '.' comes before '_'. The exact list also shows that no
    // aside file remains.
    EXPECT_EQ(names_in(folder), (std::vector<std::string>{name, next}));
  }
}

TEST_F(SavePublishing, ACrashsOldLeftoversAreSweptByTheNextSaveIntoTheirFolder) {
  const std::string uuid = "0f8e6a52-3b1c-4d2e-9a7b-5c6d7e8f9a0b";
  for (const SaveKind& kind : kinds()) {
    SCOPED_TRACE(kind.name);
    use_media_folder(kind.name);
    (this->*kind.prepare)(2);
    const fs::path folder = (this->*kind.folder)();
    fs::create_directories(folder);
    const std::string stale = ".pictova_1.jpg." + uuid + ".part";
    // Ours but fresh (a save running in another kiosk), or not of our naming: they stay.
    const std::vector<std::pair<std::string, std::int64_t>> kept = {
        {".pictova_2.gif." + uuid + ".part", 60},
        {".pictova_1.jpg." + uuid + ".part.keep", 3600},
        {".pictova_1.jpg.0F8E6A52-3B1C-4D2E-9A7B-5C6D7E8F9A0B.part", 3600},
        {"pictova_1.jpg." + uuid + ".part", 3600},
        {".." + uuid + ".part", 3600},
        {"notes.part", 3600},
    };
    for (const auto& [name, age] : kept) {
      write_bytes(folder / name, "someone's");
      // The age is set after writing, since writing would make the file new again.
      set_age(folder / name, age);
    }
    write_bytes(folder / stale, "cut sh");
    // At 660 seconds this one is old enough to be swept, while the otherwise similar file aged 60
    // seconds must stay.
    set_age(folder / stale, 11 * 60);
    fs::create_directory(folder / ("." + uuid + ".jpg." + uuid + ".part"));  // a folder is never ours
    set_age(folder / ("." + uuid + ".jpg." + uuid + ".part"), 3600);

    const Saved saved = (this->*kind.save)(2);
    ASSERT_TRUE(saved.has_value()) << saved.error();
    EXPECT_FALSE(fs::exists(folder / stale));
    for (const auto& [name, age] : kept) EXPECT_EQ(read_bytes(folder / name), "someone's") << name;
    EXPECT_TRUE(fs::is_directory(folder / ("." + uuid + ".jpg." + uuid + ".part")));
    // Of the files kept, only the fresh one matches the aside naming, and so does the folder. The
    // save's own aside file must be gone as well.
    EXPECT_EQ(aside_names(folder), (std::vector<std::string>{"." + uuid + ".jpg." + uuid + ".part",
                                                             ".pictova_2.gif." + uuid + ".part"}));
  }
}

// A child process saves every kind in turn, as fast as it can, and reports each save once
// its call returned; it is killed at a random point. Whatever it reported must be there
// whole, no real name may show a cut file, and the next save clears what it left aside.
TEST_F(SavePublishing, KillNineDuringBurstsOfSavesLosesNothingAcknowledged) {
  constexpr int kRounds = 6;
  // The seed fixes the random numbers, but not the exact point in a save where the kill lands.
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  const std::vector<Saved (SavePublishing::*)(int)> bursts = {
      &SavePublishing::photo, &SavePublishing::ai_photo, &SavePublishing::original,        &SavePublishing::gif,
      &SavePublishing::video, &SavePublishing::staged,   &SavePublishing::stage_and_commit};
  const auto& table = kinds();
  // Maps a position in bursts to a row of kinds(). The two lists run in the same order now; if
  // either is reordered, this must follow.
  const std::vector<std::size_t> kind_of_burst = {0, 1, 2, 3, 4, 5, 6};

  std::vector<std::pair<std::size_t, fs::path>> acknowledged;
  for (int round = 0; round < kRounds; ++round) {
    int pipe_fds[2];
    ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(pipe_fds[0]);
      // Longer than the parent's 10 seconds of waiting, so the child is still saving when killed,
      // yet it ends by itself if no kill comes.
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      for (int i = 0; std::chrono::steady_clock::now() < until; ++i) {
        // Keeps keys and times apart between rounds: round 2 starts at 200000, which also moves
        // the clock 3,700 seconds on from the start of round 1.
        const int n = round * 100'000 + i;
        clock.set_unix_ms(kNowMs + n * 37);
        const std::size_t which = static_cast<std::size_t>(i) % bursts.size();
        const Saved saved = (this->*bursts[which])(n);
        // With the cut at 4000 and the newline, a line stays below Linux's 4096-byte limit for
        // atomic pipe writes, so a kill cannot leave half a line.
        const std::string line =
            (saved ? std::to_string(which) + "\t" + saved->string() : "!" + saved.error()).substr(0, 4000) + "\n";
        // _exit skips the destructors and exit handlers the child inherited, which belong to the
        // parent's test.
        if (::write(pipe_fds[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) ::_exit(1);
      }
      ::_exit(0);
    }
    ::close(pipe_fds[1]);

    // Kill after a random number of saves plus a random part of the next one.
    const std::size_t wanted = std::uniform_int_distribution<std::size_t>(1, 12)(random);
    std::string lines;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (static_cast<std::size_t>(std::count(lines.begin(), lines.end(), '\n')) < wanted &&
           std::chrono::steady_clock::now() < deadline) {
      // The 100 ms timeout lets the loop look at its deadline even when the child reports nothing.
      struct pollfd ready = {pipe_fds[0], POLLIN, 0};
      if (::poll(&ready, 1, 100) <= 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
      if (n <= 0) break;
      lines.append(buffer, static_cast<std::size_t>(n));
    }
    ::usleep(std::uniform_int_distribution<unsigned>(0, 8000)(random));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child ended by itself";
    // The child may have reported more saves between the last read and the kill. They count as
    // acknowledged too, so the pipe is read to its end.
    for (char buffer[4096];;) {
      const ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
      if (n <= 0) break;
      lines.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipe_fds[0]);

    for (std::size_t at = 0, end; (end = lines.find('\n', at)) != std::string::npos; at = end + 1) {
      const std::string line = lines.substr(at, end - at);
      ASSERT_FALSE(line.starts_with("!")) << "a save failed: " << line;
      const std::size_t tab = line.find('\t');
      acknowledged.emplace_back(kind_of_burst.at(std::stoul(line.substr(0, tab))), line.substr(tab + 1));
    }
  }
  ASSERT_GE(acknowledged.size(), static_cast<std::size_t>(kRounds));

  for (const auto& [kind, path] : acknowledged) EXPECT_TRUE(table[kind].whole(path)) << table[kind].name << " " << path;

  // No real name shows anything but a whole file; the aside files are all that a kill left.
  const std::vector<std::pair<fs::path, bool (*)(const fs::path&)>> folders = {
      {event_folder(), nullptr}, {original_folder(), whole_original}, {staged_folder(), whole_jpeg}};
  std::size_t leftovers = 0;
  for (const auto& [folder, whole] : folders) {
    for (const auto& name : names_in(folder)) {
      const fs::path path = folder / name;
      if (core::is_aside_file_name(name)) {
        set_age(path, 11 * 60);  // as a later start would find them
        ++leftovers;
        continue;
      }
      // The event folder also holds the folder of originals, which has its own entry in the list.
      if (fs::is_directory(path)) continue;
      EXPECT_FALSE(name.starts_with(".")) << name;
      const bool ok = whole != nullptr           ? whole(path)
                      : name.ends_with(".gif")  ? whole_gif(path)
                      : name.ends_with(".webm") ? whole_video(path)
                                                : whole_jpeg(path);
      EXPECT_TRUE(ok) << "cut or empty under a real name: " << path;
    }
  }
  std::cout << acknowledged.size() << " saves acknowledged in " << kRounds << " rounds, " << leftovers
            << " aside files left by the kills\n";

  // This process has not saved into these folders yet: its first save into each sweeps it.
  ASSERT_TRUE(photo(0).has_value());
  ASSERT_TRUE(original(0).has_value());
  // The id s0 is new: round 0 first stages at i = 5, and later rounds count from 100000.
  ASSERT_TRUE(staged(0).has_value());
  for (const auto& [folder, whole] : folders) EXPECT_EQ(aside_names(folder), std::vector<std::string>{}) << folder;
}

}  // namespace
}  // namespace pictova::media
