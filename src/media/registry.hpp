// The media registry: the media ids through which the web UI and the operator page name
// saved files. In memory only; an id is turned back into a file only by
// resolve_registered_media, which hands out the file already opened.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace pictova::security {
struct SecurityState;
}

namespace pictova::media {

// Larger registered files are refused.
inline constexpr std::uint64_t kMaxRegisteredMediaBytes = 67'108'864;

inline constexpr std::string_view kMediaRegistryFailed = "media_registry_failed";
inline constexpr std::string_view kInvalidMediaId = "invalid_media_id";
inline constexpr std::string_view kMediaNotRegistered = "media_not_registered";
inline constexpr std::string_view kMediaNotFound = "media_not_found";
inline constexpr std::string_view kMediaScopeInvalid = "media_scope_invalid";
inline constexpr std::string_view kMediaTooLarge = "media_too_large";

struct RegisteredMedia {
  std::filesystem::path path;  // canonical (realpath) at registration
  std::string account_id;
  std::string event_id;
  bool operator==(const RegisteredMedia&) const = default;
};

// The process-wide registry. Entries are only ever added. The mutex is held for one scan,
// one lookup with its copy, or one insertion: never across file work.
class PrintPathRegistry {
 public:
  PrintPathRegistry() = default;
  PrintPathRegistry(const PrintPathRegistry&) = delete;
  PrintPathRegistry& operator=(const PrintPathRegistry&) = delete;

  // A copy of the entry stored under exactly this id text, or none.
  std::optional<RegisteredMedia> lookup(std::string_view media_id) const;
  std::size_t size() const;

 private:
  friend std::expected<std::string, std::string> register_media(PrintPathRegistry&, const std::filesystem::path&,
                                                                std::string_view, std::string_view);

  // What a registration matches on: the path as its components (so "a//b/" and "a/b"
  // agree), the account and the event.
  struct MatchKey {
    std::string path;
    std::string account_id;
    std::string event_id;
    bool operator==(const MatchKey&) const = default;
  };
  struct MatchKeyHash {
    std::size_t operator()(const MatchKey& key) const;
  };

  mutable std::mutex mutex_;
  std::unordered_map<std::string, RegisteredMedia> entries_;
  // The side index that spares a listing of n files n scans of the whole registry: the
  // first id registered for each key. Guarded by the same mutex, and grows with entries_.
  std::unordered_map<MatchKey, std::string, MatchKeyHash> first_ids_;
};

// The registry's only way to hand out an entry: an owned copy, taken while the mutex is held.
std::optional<RegisteredMedia> clone_media_entry(const RegisteredMedia* entry);

// The media id of `path` for this account and event: the id it already has, else a new
// random version-4 UUID. `path` must be the canonical path of an existing file.
std::expected<std::string, std::string> register_media(PrintPathRegistry& registry, const std::filesystem::path& path,
                                                       std::string_view account_id, std::string_view event_id);

// Paths compared component by component: repeated and trailing separators and "." do not
// count, letter case does.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

// A registered file, opened without following any link. Move-only; closes on destruction.
class MediaFile {
 public:
  MediaFile() = default;
  MediaFile(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  MediaFile(MediaFile&& other) noexcept;
  MediaFile& operator=(MediaFile&& other) noexcept;
  MediaFile(const MediaFile&) = delete;
  MediaFile& operator=(const MediaFile&) = delete;
  ~MediaFile();

  int fd() const { return fd_; }
  std::uint64_t size() const { return size_; }  // as checked at opening
  // The whole content, read from the start through this descriptor.
  std::expected<std::string, std::string> read_all() const;

 private:
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

// How open_without_links refuses links: openat2 with RESOLVE_NO_SYMLINKS when the kernel
// has it (else the component walk), or always the walk of O_NOFOLLOW opens from "/".
enum class NoFollowMethod { kBest, kComponentWalk };

// Opens an absolute path for reading (non-blocking, so a FIFO cannot hang us) when no
// component of it is a symbolic link; the descriptor, or the errno (ELOOP for a link).
std::expected<int, int> open_without_links(const std::filesystem::path& path,
                                           NoFollowMethod method = NoFollowMethod::kBest);

struct ResolvedMedia {
  std::filesystem::path path;  // the fresh canonical path
  MediaFile file;              // that same file, to be read instead of reopening the path
};

// Turns a media id into its file after checking the id's form, the session, the entry's
// account and event, and that the file is still the registered regular file of at most
// 64 MiB. The file is then opened without following links and checked again through the
// descriptor, so a file swapped after the checks is refused, not read.
std::expected<ResolvedMedia, std::string> resolve_registered_media(std::string_view media_id,
                                                                   security::SecurityState& state,
                                                                   const PrintPathRegistry& registry);

}  // namespace pictova::media
