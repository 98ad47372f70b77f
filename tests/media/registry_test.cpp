/*
 * Registers real files in a temporary event folder and resolves them again by id, then tests the
 * two lower-level helpers, link-free opening and path comparison, on their own. An id comes from
 * registering a canonical path for an account and an event. Resolving it checks that entry against
 * the session, the settings file and the file on disk as they are at that moment. The tests
 * therefore change one of these between the two calls and expect a particular error text. Where
 * they put the old state back, the same id has to work again.
 */
#include "media/registry.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <set>
#include <thread>
#include <vector>

#include "core/files.hpp"
#include "core/ids.hpp"
#include "media/media_test_support.hpp"

namespace pictova::media {
namespace {

using namespace test;

class Registry : public SignedInBooth {
 protected:
  // A file in the event's folder, registered for the signed-in user and the party.
  std::string registered_file(const std::string& name, const std::string& bytes = "photo bytes") {
    // The booth creates only the media root, so the event's folder has to be made here; a repeated
    // call does no harm.
    fs::create_directories(event_folder());
    write_bytes(event_folder() / name, bytes);
    // fs::canonical fails on a missing file, so the bytes must be written first.
    auto id = register_media(*registry, fs::canonical(event_folder() / name), kUser, kEvent);
    EXPECT_TRUE(id.has_value());
    // A failed registration is recorded as a test failure and yields an empty id instead of
    // throwing.
    return id.value_or("");
  }

  // Returns the error text of a refused id. If the id does resolve, the text "resolved" makes the
  // caller's comparison fail readably too.
  std::string resolve_error(const std::string& id) {
    auto resolved = resolve_registered_media(id, *state, *registry);
    EXPECT_FALSE(resolved.has_value()) << id;
    return resolved ? std::string("resolved") : resolved.error();
  }
};

TEST_F(Registry, OneFileKeepsItsIdPerAccountAndEvent) {
  // Both events carry the same name and folder settings, so one file lies within the scope of
  // each.
  write_settings(kUser, {{kEvent, party_event()}, {"other", party_event()}});
  const std::string id = registered_file("a.jpg");
  const fs::path path = fs::canonical(event_folder() / "a.jpg");
  EXPECT_TRUE(core::is_uuid_v4_text(id)) << id;

  EXPECT_EQ(register_media(*registry, path, kUser, kEvent).value(), id);
  // A trailing separator or a doubled one names the same file.
  EXPECT_EQ(register_media(*registry, path.string() + "/", kUser, kEvent).value(), id);
  std::string doubled = path.string();
  // Turns ".../Summer_Party/a.jpg" into ".../Summer_Party//a.jpg".
  doubled.insert(doubled.rfind('/'), "/");
  EXPECT_EQ(register_media(*registry, doubled, kUser, kEvent).value(), id);

  const std::string other_event = register_media(*registry, path, kUser, "other").value();
  // The account is taken from the argument, not from the session: user-2 gets an id while user-1
  // is signed in.
  const std::string other_account = register_media(*registry, path, "user-2", kEvent).value();
  std::string upper = path.string();
  // Only the part from the last slash on is changed, "/a.jpg" to "/A.JPG", so the two paths differ
  // in nothing but the case of the file name.
  for (std::size_t i = upper.rfind('/'); i < upper.size(); ++i) upper[i] = static_cast<char>(std::toupper(upper[i]));
  const std::string other_case = register_media(*registry, upper, kUser, kEvent).value();
  // A set drops duplicates, so a size of 4 proves that the four ids differ from one another.
  EXPECT_EQ((std::set<std::string>{id, other_event, other_account, other_case}).size(), 4u);

  // The other two ids are left out: one belongs to user-2, and the other names a file this test
  // never wrote.
  for (const auto& each : {id, other_event}) {
    auto resolved = resolve_registered_media(each, *state, *registry);
    ASSERT_TRUE(resolved.has_value()) << resolved.error();
    EXPECT_EQ(resolved->path, path);
    EXPECT_EQ(resolved->file.read_all().value(), "photo bytes");
  }
}

TEST_F(Registry, RacingRegistrationsEachStayValidAndLaterOnesAgree) {
  fs::create_directories(event_folder());
  write_bytes(event_folder() / "a.jpg", "photo bytes");
  const fs::path path = fs::canonical(event_folder() / "a.jpg");
  // Each thread writes its own element and the vector is not resized, so the threads need no lock
  // for their results.
  std::vector<std::string> ids(8);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < ids.size(); ++t)
    threads.emplace_back([&, t] { ids[t] = register_media(*registry, path, kUser, kEvent).value_or(""); });
  for (auto& thread : threads) thread.join();

  // Racing threads may share an id or get different ones, so anything from 1 to 8 distinct ids is
  // accepted. A failed registration would add an empty id, which then fails to resolve below.
  const std::set<std::string> distinct(ids.begin(), ids.end());
  // The registry holds exactly one entry for each id handed out, so a lost race leaves no entry
  // that nobody knows of.
  EXPECT_EQ(registry->size(), distinct.size());
  for (const auto& id : distinct) {
    auto resolved = resolve_registered_media(id, *state, *registry);
    EXPECT_TRUE(resolved.has_value()) << id;
  }
  // Once the race is over, a registration must settle on one of the ids already given and add no
  // entry, even with the path written differently.
  const std::string later = register_media(*registry, path.string() + "/", kUser, kEvent).value();
  EXPECT_EQ(distinct.count(later), 1u);
  EXPECT_EQ(register_media(*registry, path, kUser, kEvent).value(), later);
  EXPECT_EQ(registry->size(), distinct.size());
}

TEST_F(Registry, IdFormsAndSession) {
  const std::string id = registered_file("a.jpg");
  std::string upper = id;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  std::string bare = id;
  std::erase(bare, '-');

  struct Case {
    std::string id;
    bool signed_in;
    const char* error;
  };
  // The order of the checks shows in the errors: a malformed id is refused as such even when
  // signed out, while a well-formed one needs a session before it is looked up. The "urn:uuid:"
  // prefix counts as well-formed only in lower case.
  const Case cases[] = {
      {"", true, "invalid_media_id"},
      {"not-a-uuid", false, "invalid_media_id"},
      {id + "0", true, "invalid_media_id"},
      {"{" + id, true, "invalid_media_id"},
      {"URN:UUID:" + id, true, "invalid_media_id"},
      {"g" + id.substr(1), true, "invalid_media_id"},
      {id, false, "authentication_required"},
      {"00000000-0000-0000-0000-000000000000", true, "media_not_registered"},
      // Accepted forms of the same UUID, but only the stored text is looked up.
      {upper, true, "media_not_registered"},
      {bare, true, "media_not_registered"},
      {"{" + id + "}", true, "media_not_registered"},
      {"urn:uuid:" + id, true, "media_not_registered"},
  };
  // Each case sets its session itself, so the cases can be reordered or extended freely.
  for (const auto& c : cases) {
    if (c.signed_in) {
      sign_in(kUser);
    } else {
      sign_out();
    }
    EXPECT_EQ(resolve_error(c.id), c.error) << c.id;
  }
  sign_in(kUser);
  EXPECT_TRUE(resolve_registered_media(id, *state, *registry).has_value());
}

TEST_F(Registry, EntriesFollowTheAccountAndTheEvent) {
  const std::string id = registered_file("a.jpg");
  sign_in("user-2");
  // The settings change owner along with the session, so the entry's own account, user-1, is the
  // only thing left that does not match.
  write_settings("user-2", {{kEvent, party_event()}});
  EXPECT_EQ(resolve_error(id), "account_scope_mismatch");

  sign_in(kUser);
  EXPECT_EQ(resolve_error(id), "account_scope_mismatch");  // the settings now belong to user-2
  write_settings(kUser, {{"other", party_event()}});
  EXPECT_EQ(resolve_error(id), "event_scope_invalid");
  // A refusal does not drop the entry: once the settings list the event for user-1 again, the old
  // id resolves.
  write_settings(kUser, {{kEvent, party_event()}});
  EXPECT_TRUE(resolve_registered_media(id, *state, *registry).has_value());
}

TEST_F(Registry, AFileThatIsNoLongerTheRegisteredOneIsRefused) {
  const std::string deleted = registered_file("deleted.jpg");
  fs::remove(event_folder() / "deleted.jpg");
  EXPECT_EQ(resolve_error(deleted), "media_not_found");

  const std::string folder = registered_file("folder.jpg");
  fs::remove(event_folder() / "folder.jpg");
  // A folder now stands at the registered path. It exists, so the answer is a scope error and not
  // "media_not_found".
  fs::create_directory(event_folder() / "folder.jpg");
  EXPECT_EQ(resolve_error(folder), "media_scope_invalid");

  const std::string linked = registered_file("linked.jpg");
  write_bytes(temp.root() / "elsewhere.jpg", "other bytes");
  fs::remove(event_folder() / "linked.jpg");
  fs::create_symlink(temp.root() / "elsewhere.jpg", event_folder() / "linked.jpg");
  EXPECT_EQ(resolve_error(linked), "media_scope_invalid");

  // The parent folder swapped for a link to a copy holding a file of the same name.
  const std::string parent = registered_file("kept.jpg");
  // The link leads to the very same file, so neither its name nor its bytes could give the swap
  // away; the link alone is the reason for the refusal.
  fs::rename(event_folder(), media_root / "moved");
  fs::create_directory_symlink(media_root / "moved", event_folder());
  EXPECT_EQ(resolve_error(parent), "media_scope_invalid");
  // This removes the link, not the folder behind it. It has to go first, because a folder cannot
  // be renamed onto a link.
  fs::remove(event_folder());
  fs::rename(media_root / "moved", event_folder());
  EXPECT_TRUE(resolve_registered_media(parent, *state, *registry).has_value());
}

TEST_F(Registry, SixtyFourMebibytesIsTheLimit) {
  const std::string id = registered_file("big.jpg");
  const fs::path path = event_folder() / "big.jpg";
  // Sparse: the size is what counts, not the blocks.
  for (auto [size, error] : {std::pair<off_t, const char*>{kMaxRegisteredMediaBytes, nullptr},
                             std::pair<off_t, const char*>{kMaxRegisteredMediaBytes + 1, "media_too_large"}}) {
    // The file had 11 bytes when it was registered and is resized afterwards, so the limit is
    // applied when the id is resolved.
    const int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
    auto resolved = resolve_registered_media(id, *state, *registry);
    if (error == nullptr) {
      ASSERT_TRUE(resolved.has_value()) << resolved.error();
      EXPECT_EQ(resolved->file.size(), kMaxRegisteredMediaBytes);
    } else {
      ASSERT_FALSE(resolved.has_value());
      EXPECT_EQ(resolved.error(), error);
    }
  }
}

TEST_F(Registry, TheResolvedFileIsTheOneThatWasChecked) {
  const std::string id = registered_file("a.jpg", "checked bytes");
  auto resolved = resolve_registered_media(id, *state, *registry);
  ASSERT_TRUE(resolved.has_value()) << resolved.error();
  // Swapped after the check: a reader of the resolved file still gets what was checked.
  write_bytes(event_folder() / "b.jpg", "swapped bytes");
  // The rename gives the name to another file, while the open descriptor keeps the old one.
  // Reading through the path instead would return the swapped bytes.
  fs::rename(event_folder() / "b.jpg", event_folder() / "a.jpg");
  EXPECT_EQ(resolved->file.read_all().value(), "checked bytes");
  EXPECT_EQ(read_bytes(resolved->path), "swapped bytes");
}

// ---- opening without links, by both methods ----

class NoLinks : public ::testing::TestWithParam<NoFollowMethod> {
 protected:
  support::TempDataDir temp;
  // Made canonical because a link in the temporary folder's own path would fail every open with
  // ELOOP. It is declared after temp, which it is initialised from.
  fs::path root = fs::canonical(temp.root());
};

TEST_P(NoLinks, RefusesALinkAnywhereAlongThePath) {
  fs::create_directories(root / "real");
  write_bytes(root / "real" / "file.jpg", "bytes");
  fs::create_directory_symlink(root / "real", root / "linked-folder");
  fs::create_symlink(root / "real" / "file.jpg", root / "real" / "linked-file.jpg");

  auto plain = open_without_links(root / "real" / "file.jpg", GetParam());
  ASSERT_TRUE(plain.has_value()) << core::errno_text(plain.error());
  MediaFile file(*plain, 5);
  EXPECT_EQ(file.read_all().value(), "bytes");

  // The link is refused as a middle component here and as the last one below; a missing file keeps
  // its own error, ENOENT.
  EXPECT_EQ(open_without_links(root / "linked-folder" / "file.jpg", GetParam()).error(), ELOOP);
  EXPECT_EQ(open_without_links(root / "real" / "linked-file.jpg", GetParam()).error(), ELOOP);
  EXPECT_EQ(open_without_links(root / "real" / "missing.jpg", GetParam()).error(), ENOENT);
}

TEST_P(NoLinks, AFifoDoesNotBlock) {
  // Opening a pipe for reading normally waits for a writer, and there is none here, so a blocking
  // open would hang the test. The open succeeds, which leaves telling a pipe from a regular file
  // to the caller.
  ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);
  auto fd = open_without_links(root / "pipe", GetParam());
  ASSERT_TRUE(fd.has_value());
  ::close(*fd);
}

// Each NoLinks test runs once per method, so both have to give the same errors.
INSTANTIATE_TEST_SUITE_P(BothMethods, NoLinks,
                         ::testing::Values(NoFollowMethod::kBest, NoFollowMethod::kComponentWalk));

TEST(SamePath, ComparesComponents) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  // Doubled and trailing slashes and an inner "." are ignored, but ".." is not resolved and a
  // leading "." still counts. Letter case matters, and so does whether a path is absolute.
  const Case cases[] = {
      {"/a/b", "/a/b/", true}, {"/a//b", "/a/b", true},  {"/a/./b", "/a/b", true}, {"/a/b", "/a/B", false},
      {"/a/b", "a/b", false},  {"/a/b/..", "/a", false}, {"./a", "a", false},      {"/", "//", true},
  };
  for (const auto& c : cases) EXPECT_EQ(same_path(c.a, c.b), c.same) << c.a << " vs " << c.b;
}

}  // namespace
}  // namespace pictova::media
