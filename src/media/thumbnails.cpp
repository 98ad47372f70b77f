/*
 * Turns a registered media id into a JPEG data URL, taking it from a cache on disk where it can.
 * The id is resolved to an opened file, and that file's path, size and modification second are
 * hashed into the name of a cache file. If that file exists, its bytes are returned; otherwise the
 * image is decoded, fitted, encoded, stored under that name and then returned. Nothing is held in
 * memory between calls, so the hash, its input layout and the name format must stay stable, or
 * earlier cache files are no longer found.
 */
#include "media/thumbnails.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <system_error>

#include "core/base64.hpp"
#include "core/files.hpp"
#include "core/image.hpp"
#include "media/registry.hpp"
#include "platform/paths.hpp"

namespace pictova::media {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kJpegDataUrlPrefix = "data:image/jpeg;base64,";

// Reads from the highest byte down, so the result does not depend on the host's byte order: bytes
// 02 01 followed by six zeros give 0x0102. The caller must have eight readable bytes at p.
std::uint64_t load_le64(const unsigned char* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// Writes all eight bytes even for small values: 256 becomes 00 01 and six zeros.
void append_le64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

struct SipState {
  std::uint64_t v0, v1, v2, v3;

  // The additions wrap modulo 2^64 by design. The steps build on each other, so reordering them
  // changes every hash and with it every cache name.
  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }

  // One compression round per block: the "1" of SipHash-1-3.
  void absorb(std::uint64_t m) {
    // The block goes in on both sides of the round, into v3 before it and into v0 after it.
    v3 ^= m;
    round();
    v0 ^= m;
  }
};

std::string data_url(std::string_view jpeg) {
  std::string out(kJpegDataUrlPrefix);
  out += core::base64_encode(jpeg);
  return out;
}

// Times before 1970 become 0 instead of wrapping to a huge unsigned number; the nanoseconds are
// dropped.
std::uint64_t whole_unix_seconds(const struct timespec& t) {
  return t.tv_sec < 0 ? 0 : static_cast<std::uint64_t>(t.tv_sec);
}

std::expected<std::string, std::string> make_thumbnail(const ResolvedMedia& media, std::uint32_t edge) {
  const auto format = core::image_format_for_path(media.path);
  // Known before any byte is read: a video would otherwise be read whole for nothing.
  if (!format)
    return std::unexpected("Cannot create thumbnail: The file extension " + media.path.extension().string() +
                           " was not recognized as an image format");
  auto bytes = media.file.read_all();
  if (!bytes) return std::unexpected("Cannot create thumbnail: " + bytes.error());
  core::FitOptions fit;
  fit.shrink_on_load = true;
  // JPEG has no alpha; dropping it early spares the weighting.
  fit.transparency = core::Transparency::Drop;
  // Only looked at: a cut photo shows the rows it has.
  fit.accept_truncated = true;
  auto image = core::decode_to_fit(*bytes, *format, {edge, edge}, fit);
  if (!image) return std::unexpected("Cannot create thumbnail: " + image.error());
  // The compressed source is no longer needed once decoded; releasing it here keeps it from
  // sitting in memory beside the encoder's output.
  bytes->clear();
  bytes->shrink_to_fit();
  return core::encode_jpeg(*image, kThumbnailJpegQuality);
}

}  // namespace

std::uint64_t siphash13(std::string_view bytes, std::uint64_t k0, std::uint64_t k1) {
  SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
             k1 ^ 0x7465646279746573ULL};
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  // Length rounded down to whole blocks: 20 bytes give 16, so two blocks are absorbed here and
  // bytes 16 to 19 go into the last one at shifts 0, 8, 16 and 24.
  const std::size_t full = bytes.size() / 8 * 8;
  for (std::size_t i = 0; i < full; i += 8) s.absorb(load_le64(p + i));
  // The last block: the remaining bytes, with the length's low byte on top.
  std::uint64_t last = static_cast<std::uint64_t>(bytes.size() & 0xFF) << 56;
  for (std::size_t i = full; i < bytes.size(); ++i) last |= static_cast<std::uint64_t>(p[i]) << (8 * (i - full));
  s.absorb(last);
  // Marks the end of the input before the three finalization rounds, the "3" of SipHash-1-3.
  s.v2 ^= 0xFF;
  for (int i = 0; i < 3; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

// The two numbers have a fixed width and come last, so the final 16 bytes can't be confused with
// path bytes, whatever the path's length.
std::uint64_t thumbnail_cache_key(const fs::path& canonical_path, std::uint64_t size, std::uint64_t modified_secs) {
  std::string message = canonical_path.native();
  append_le64(message, size);
  append_le64(message, modified_secs);
  return siphash13(message);
}

std::string thumbnail_cache_file_name(std::uint64_t key) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  // Digits come out lowest first and are put in front: 0x1a yields "a", then "1a". The loop tests
  // at the end so that key 0 still gives "0.jpg".
  do {
    hex.insert(hex.begin(), kHex[key & 0xF]);
    key >>= 4;
  } while (key != 0);
  return hex + ".jpg";
}

std::uint32_t thumbnail_edge(std::optional<std::uint32_t> max_edge) {
  if (!max_edge) return kDefaultThumbnailEdge;
  return std::clamp(*max_edge, kMinThumbnailEdge, kMaxThumbnailEdge);
}

std::expected<std::string, std::string> load_local_gallery_thumbnail(security::SecurityState& state,
                                                                     const PrintPathRegistry& registry,
                                                                     std::string_view media_id,
                                                                     std::optional<std::uint32_t> max_edge) {
  auto media = resolve_registered_media(media_id, state, registry);
  if (!media) return std::unexpected(media.error());

  // The version of the file that was checked and opened, not whatever the path names now.
  struct stat info {};
  if (::fstat(media->file.fd(), &info) != 0) return std::unexpected(core::errno_text(errno));
  const std::uint64_t key =
      thumbnail_cache_key(media->path, static_cast<std::uint64_t>(info.st_size), whole_unix_seconds(info.st_mtim));

  auto data_dir = platform::resolve_data_dir();
  if (!data_dir) return std::unexpected(data_dir.error());
  const fs::path folder = *data_dir / kThumbnailFolderName;
  const fs::path cached = folder / thumbnail_cache_file_name(key);

  struct stat cache_info {};
  // A failed stat of whatever cause counts as a miss. A file that is there but can't be read is
  // reported as an error and not made anew.
  if (::stat(cached.c_str(), &cache_info) == 0) {
    auto bytes = core::read_file(cached);
    if (!bytes) return std::unexpected(bytes.error());
    return data_url(*bytes);
  }

  auto jpeg = make_thumbnail(*media, thumbnail_edge(max_edge));
  if (!jpeg) return std::unexpected(jpeg.error());
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected("Cannot create folder " + folder.string() + ": " + ec.message());
  // The hit branch returns whatever the file holds, so a partly written file would be served on
  // later calls. A failed write fails the call, even though the thumbnail itself is ready.
  if (auto written = core::write_file_atomically(cached, *jpeg); !written) return std::unexpected(written.error());
  return data_url(*jpeg);
}

}  // namespace pictova::media
