#include "media/registry.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <functional>
#include <nlohmann/json.hpp>
#include <vector>

#include "booth/settings_store.hpp"
#include "core/files.hpp"
#include "core/ids.hpp"
#include "security/command_guard.hpp"
#include "security/security_state.hpp"

namespace pictova::media {

namespace fs = std::filesystem;

namespace {

struct PathParts {
  bool rooted = false;
  std::vector<std::string_view> names;
  bool operator==(const PathParts&) const = default;
};

PathParts split_path(std::string_view text) {
  PathParts parts;
  parts.rooted = !text.empty() && text.front() == '/';
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t end = std::min(text.find('/', i), text.size());
    const std::string_view name = text.substr(i, end - i);
    // "." counts only at the start of a relative path, as "./a" and "a" name different things to a shell.
    if (!name.empty() && (name != "." || (!parts.rooted && parts.names.empty()))) parts.names.push_back(name);
    i = end + 1;
  }
  return parts;
}

// The components joined by single separators, with the root marked: two paths give the
// same text exactly when same_path holds for them.
std::string path_match_text(const fs::path& path) {
  const PathParts parts = split_path(path.native());
  std::string text = parts.rooted ? "/" : "";
  for (std::size_t i = 0; i < parts.names.size(); ++i) {
    if (i > 0) text += '/';
    text += parts.names[i];
  }
  return text;
}

constexpr int kReadFlags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW;

std::expected<int, int> open_with_openat2(const fs::path& path) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(kReadFlags);
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  for (;;) {
    const long fd = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    if (errno != EINTR && errno != EAGAIN) return std::unexpected(errno);
  }
}

// Each folder is opened relative to the one before with O_NOFOLLOW; a link anywhere
// opens as the link itself (O_PATH) and is refused as ELOOP.
std::expected<int, int> open_by_walking(const fs::path& path) {
  const PathParts parts = split_path(path.native());
  if (!parts.rooted || parts.names.empty()) return std::unexpected(EINVAL);
  core::UniqueFd dir(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return std::unexpected(errno);
  for (std::size_t i = 0; i + 1 < parts.names.size(); ++i) {
    const std::string name(parts.names[i]);
    if (name == "..") return std::unexpected(EINVAL);
    const int next = ::openat(dir.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return std::unexpected(errno);
    dir.reset(next);
    struct stat info {};
    if (::fstat(dir.get(), &info) != 0) return std::unexpected(errno);
    if (S_ISLNK(info.st_mode)) return std::unexpected(ELOOP);
    if (!S_ISDIR(info.st_mode)) return std::unexpected(ENOTDIR);
  }
  const std::string last(parts.names.back());
  if (last == "..") return std::unexpected(EINVAL);
  const int fd = ::openat(dir.get(), last.c_str(), kReadFlags);
  if (fd < 0) return std::unexpected(errno);
  return fd;
}

std::expected<fs::path, int> real_path(const fs::path& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::unexpected(errno);
  fs::path out(resolved);
  std::free(resolved);
  return out;
}

}  // namespace

// ---- the registry ----

std::optional<RegisteredMedia> clone_media_entry(const RegisteredMedia* entry) {
  if (entry == nullptr) return std::nullopt;
  return *entry;
}

std::optional<RegisteredMedia> PrintPathRegistry::lookup(std::string_view media_id) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(std::string(media_id));
  return clone_media_entry(it == entries_.end() ? nullptr : &it->second);
}

std::size_t PrintPathRegistry::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

bool same_path(const fs::path& a, const fs::path& b) { return split_path(a.native()) == split_path(b.native()); }

std::size_t PrintPathRegistry::MatchKeyHash::operator()(const MatchKey& key) const {
  const std::hash<std::string> hash;
  std::size_t h = hash(key.path);
  for (const std::string* part : {&key.account_id, &key.event_id})
    h ^= hash(*part) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  return h;
}

std::expected<std::string, std::string> register_media(PrintPathRegistry& registry, const fs::path& path,
                                                       std::string_view account_id, std::string_view event_id) {
  try {
    PrintPathRegistry::MatchKey key{path_match_text(path), std::string(account_id), std::string(event_id)};
    {
      std::lock_guard lock(registry.mutex_);
      if (auto found = registry.first_ids_.find(key); found != registry.first_ids_.end()) return found->second;
    }
    // Made outside the lock: two registrations racing may both insert, and both ids stay
    // valid; later registrations get the first one.
    std::string id = core::new_uuid_v4();
    RegisteredMedia entry{path, std::string(account_id), std::string(event_id)};
    std::lock_guard lock(registry.mutex_);
    registry.entries_.emplace(id, std::move(entry));
    registry.first_ids_.try_emplace(std::move(key), id);
    return id;
  } catch (const std::exception&) {
    return std::unexpected(std::string(kMediaRegistryFailed));
  }
}

// ---- opening without links ----

std::expected<int, int> open_without_links(const fs::path& path, NoFollowMethod method) {
  if (method == NoFollowMethod::kBest) {
    auto fd = open_with_openat2(path);
    // ENOSYS: an older kernel; EPERM: a seccomp filter that does not know the call.
    if (fd || (fd.error() != ENOSYS && fd.error() != EPERM)) return fd;
  }
  return open_by_walking(path);
}

MediaFile::MediaFile(MediaFile&& other) noexcept : fd_(other.fd_), size_(other.size_) { other.fd_ = -1; }

MediaFile& MediaFile::operator=(MediaFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    size_ = other.size_;
    other.fd_ = -1;
  }
  return *this;
}

MediaFile::~MediaFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<std::string, std::string> MediaFile::read_all() const {
  if (fd_ < 0) return std::unexpected(core::errno_text(EBADF));
  std::string out;
  out.reserve(static_cast<std::size_t>(size_));
  char buffer[65536];
  off_t offset = 0;
  for (;;) {
    const ssize_t n = ::pread(fd_, buffer, sizeof buffer, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(core::errno_text(errno));
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
    offset += n;
    // A file that grew after the check is not read past the limit.
    if (out.size() > kMaxRegisteredMediaBytes) return std::unexpected(std::string(kMediaTooLarge));
  }
  return out;
}

// ---- resolving ----

std::expected<ResolvedMedia, std::string> resolve_registered_media(std::string_view media_id,
                                                                   security::SecurityState& state,
                                                                   const PrintPathRegistry& registry) {
  auto fail = [](std::string_view code) { return std::unexpected(std::string(code)); };

  if (!core::parses_as_uuid(media_id)) return fail(kInvalidMediaId);
  auto user_id = security::require_session(*state.auth);
  if (!user_id) return std::unexpected(user_id.error());

  // Looked up by the text as sent: only the hyphenated lower-case form is ever stored.
  auto entry = registry.lookup(media_id);
  if (!entry) return fail(kMediaNotRegistered);
  if (entry->account_id != *user_id) return fail("account_scope_mismatch");
  if (auto scope = security::load_event_scope(state.data_dir / booth::kSettingsFileName, *user_id, entry->event_id);
      !scope)
    return std::unexpected(scope.error());

  auto fresh = real_path(entry->path);
  if (!fresh) return fail(kMediaNotFound);
  if (!same_path(*fresh, entry->path)) return fail(kMediaScopeInvalid);
  struct stat checked {};
  if (::stat(fresh->c_str(), &checked) != 0) return fail(kMediaNotFound);
  if (!S_ISREG(checked.st_mode)) return fail(kMediaScopeInvalid);
  if (static_cast<std::uint64_t>(checked.st_size) > kMaxRegisteredMediaBytes) return fail(kMediaTooLarge);

  // The checks above looked at a path; what is read must be the file they saw.
  auto fd = open_without_links(*fresh);
  if (!fd) {
    // A link or a non-folder along the path appeared since the check; anything else is
    // a file that cannot be read.
    const int e = fd.error();
    return fail(e == ELOOP || e == ENOTDIR || e == EXDEV ? kMediaScopeInvalid : kMediaNotFound);
  }
  core::UniqueFd opened(*fd);
  struct stat info {};
  if (::fstat(opened.get(), &info) != 0) return fail(kMediaNotFound);
  if (!S_ISREG(info.st_mode) || info.st_dev != checked.st_dev || info.st_ino != checked.st_ino)
    return fail(kMediaScopeInvalid);
  if (static_cast<std::uint64_t>(info.st_size) > kMaxRegisteredMediaBytes) return fail(kMediaTooLarge);
  // Readers block normally from here on.
  const int flags = ::fcntl(opened.get(), F_GETFL);
  if (flags >= 0) ::fcntl(opened.get(), F_SETFL, flags & ~O_NONBLOCK);

  ResolvedMedia out;
  out.path = std::move(*fresh);
  out.file = MediaFile(opened.release(), static_cast<std::uint64_t>(info.st_size));
  return out;
}

}  // namespace pictova::media
