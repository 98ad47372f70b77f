/*
 * Turns the operator's folder choice into a canonical path and remembers it in the security state,
 * where later checks look it up. select_event_media_root requires a session, runs the picker,
 * parses its answer, and records the folder only once it is known to exist. Recording and checking
 * take the same mutex.
 */
#include "media/native_media_roots.hpp"

#include <system_error>

#include "core/text.hpp"
#include "security/security_state.hpp"

namespace pictova::media {

namespace fs = std::filesystem;

namespace {

// -1 for anything that is no hex digit, which the caller tests before combining two digits.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A local path as it is; a file URL on this machine as its path; anything else none.
std::optional<fs::path> local_path_of(const std::string& choice) {
  constexpr std::string_view kScheme = "file://";
  if (choice.size() >= kScheme.size() && core::ascii_iequals(std::string_view(choice).substr(0, kScheme.size()), kScheme)) {
    std::string_view rest = std::string_view(choice).substr(kScheme.size());
    auto slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    std::string_view host = rest.substr(0, slash);
    if (!host.empty() && !core::ascii_iequals(host, "localhost")) return std::nullopt;
    std::string path;
    for (std::size_t i = slash; i < rest.size(); ++i) {
      // "%20" becomes a space, 2 * 16 + 0 = 32. A "%" without two hex digits after it stays as it
      // is.
      if (rest[i] == '%' && i + 2 < rest.size() && hex_value(rest[i + 1]) >= 0 && hex_value(rest[i + 2]) >= 0) {
        path += static_cast<char>(hex_value(rest[i + 1]) * 16 + hex_value(rest[i + 2]));
        i += 2;
      } else {
        path += rest[i];
      }
    }
    // Checked after decoding, since "%00" yields a zero byte that would cut the path short in
    // system calls.
    if (path.find('\0') != std::string::npos) return std::nullopt;
    return fs::path(path);
  }
  if (choice.empty() || choice.front() != '/' || choice.find('\0') != std::string::npos) return std::nullopt;
  return fs::path(choice);
}

}  // namespace

std::expected<void, std::string> record_native_media_root(security::SecurityState& state, const fs::path& canonical) {
  std::lock_guard lock(state.native_media_roots.mutex);
  state.native_media_roots.roots.insert(canonical);
  return {};
}

// Matches the exact folder, not those below it; pass the canonical path, as that is the form
// recorded.
std::expected<void, std::string> require_native_media_root(security::SecurityState& state, const fs::path& canonical) {
  std::lock_guard lock(state.native_media_roots.mutex);
  if (state.native_media_roots.roots.contains(canonical)) return {};
  return std::unexpected(std::string("media_root_not_selected_natively"));
}

std::expected<std::optional<std::string>, std::string> select_event_media_root(security::SecurityState& state,
                                                                               const FolderPicker& pick) {
  // Comes first, so no picker opens without a session.
  if (auto user = security::require_session(*state.auth); !user) return std::unexpected(user.error());

  std::optional<std::string> choice;
  try {
    choice = pick();
  } catch (...) {
    // An exception from the picker becomes an error code and does not reach the caller.
    return std::unexpected(std::string("media_root_picker_failed"));
  }
  // Cancelling is a success without a path, and nothing is recorded.
  if (!choice) return std::optional<std::string>{};

  const std::string invalid = "media_root_invalid";
  auto path = local_path_of(*choice);
  if (!path) return std::unexpected(invalid);
  std::error_code ec;
  // Fails for a missing path too, so the folder must already exist.
  fs::path canonical = fs::canonical(*path, ec);
  if (ec || !fs::is_directory(canonical, ec) || ec) return std::unexpected(invalid);
  if (auto recorded = record_native_media_root(state, canonical); !recorded) return std::unexpected(recorded.error());
  // Only the reply is made valid UTF-8; the recorded root keeps its raw bytes.
  return std::optional<std::string>(core::to_utf8_lossy(canonical.native()));
}

}  // namespace pictova::media
