// Data protection on Linux: AES-256-GCM under a random key kept in the user's
// configuration folder.
#include "platform/data_protection.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "core/files.hpp"
#include "core/ids.hpp"

namespace pictova::platform {
namespace {

// AES-256 takes a 32-byte key. The nonce and tag sizes fix the blob's layout, so changing either
// makes existing blobs unreadable; 100 bytes of data become 12 + 100 + 16 = 128.
constexpr std::size_t kKeySize = 32;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
// Nothing of 4 GiB or more is ever protected or opened.
constexpr std::uint64_t kMaxInput = std::uint64_t{1} << 32;
// EVP takes int lengths.
constexpr std::size_t kChunk = std::size_t{1} << 30;

// Freeing the context also clears the key material OpenSSL keeps in it, on each return path.
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// The mask removes the file type bits, so a regular file's 0100644 is shown as "0644". Four octal
// digits and the terminator fit the buffer.
std::string mode_text(mode_t mode) {
  char buffer[8];
  std::snprintf(buffer, sizeof buffer, "%04o", static_cast<unsigned>(mode & 07777));
  return buffer;
}

std::unexpected<std::string> system_failure(std::string what, const std::filesystem::path& path, int error_number) {
  return std::unexpected(what + " " + path.string() + ": " + core::errno_text(error_number));
}

// Creates the folder and its missing parents, each new one private to the user.
std::expected<void, std::string> make_private_folders(const std::filesystem::path& folder) {
  std::filesystem::path partial;
  // Grows the path one component at a time, for instance "/", "/home", "/home/u", and tries to
  // create each. One that exists already is passed over with its mode unchanged.
  for (const auto& part : folder) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
      return system_failure("Cannot create folder", partial, errno);
    }
  }
  return {};
}

// The key folder must be ours and no link; a folder that others may enter is closed to them.
std::expected<void, std::string> check_key_folder(const std::filesystem::path& folder) {
  if (auto checked = core::ensure_private_folder(folder); !checked)
    return std::unexpected("Refusing data protection folder: " + checked.error());
  return {};
}

// Opens and checks the key file: ours, a regular file, no access for others, 32 bytes.
std::expected<SecretBytes, std::string> read_key_file(const std::filesystem::path& path) {
  // O_NOFOLLOW makes a symbolic link at the key's name fail to open. The checks below use fstat on
  // this descriptor, so they describe the very file that is read, even if the name is pointed
  // elsewhere meanwhile.
  core::UniqueFd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (file.get() < 0) return system_failure("Cannot open data protection key", path, errno);
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return system_failure("Cannot inspect data protection key", path, errno);
  const std::string refusing = "Refusing data protection key " + path.string() + ": ";
  if (!S_ISREG(info.st_mode)) return std::unexpected(refusing + "it is not a regular file");
  if (info.st_uid != ::geteuid()) {
    return std::unexpected(refusing + "it belongs to user " + std::to_string(info.st_uid) + ", not to this user");
  }
  // Tests the group and other bits only: 0640 leaves 040 and is refused, while 0600 and 0400 pass.
  if ((info.st_mode & 077) != 0) {
    return std::unexpected(refusing + "its mode " + mode_text(info.st_mode) +
                           " lets other users at it (it must be 0600)");
  }
  if (info.st_size != static_cast<off_t>(kKeySize)) {
    return std::unexpected(refusing + "it is damaged (" + std::to_string(info.st_size) + " bytes, expected " +
                           std::to_string(kKeySize) + ")");
  }
  SecretBytes key(kKeySize);
  std::size_t done = 0;
  // read may return fewer bytes than asked for or be interrupted by a signal, so it continues from
  // `done` until all 32 are in. An end of file here means the file shrank after its size was
  // checked.
  while (done < kKeySize) {
    const ssize_t n = ::read(file.get(), key.data() + done, kKeySize - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return system_failure("Cannot read data protection key", path, errno);
    if (n == 0) return std::unexpected(refusing + "it is damaged (shorter than expected)");
    done += static_cast<std::size_t>(n);
  }
  return key;
}

// Writes a fresh key beside the final name and links it into place, so that no reader
// ever sees half a key and two processes starting at once agree on one key.
std::expected<void, std::string> create_key_file(const std::filesystem::path& folder, const std::filesystem::path& path) {
  SecretBytes key(kKeySize);
  {
    // The random bytes arrive in an ordinary string, which would be freed with the key still in
    // it; they are copied into the wiping buffer and then cleared.
    std::string random = core::random_bytes(kKeySize);
    std::copy(random.begin(), random.end(), key.data());
    OPENSSL_cleanse(random.data(), random.size());
  }
  // The temporary file lies in the key's own folder because a hard link can't cross file systems.
  // The fresh UUID keeps processes that start together from using the same temporary name.
  const std::filesystem::path temp = folder / ("." + std::string(kDataProtectionKeyFileName) + "." +
                                               core::new_uuid_v4() + ".tmp");
  // O_EXCL insists on a new file, and the mode is given at creation, so there is no moment at
  // which others could open it.
  core::UniqueFd file(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (file.get() < 0) return system_failure("Cannot create data protection key", temp, errno);

  // Callers pass errno as an argument, so its value is taken before unlink can change it. The
  // message names the final path, not the temporary one.
  auto failed = [&](const char* what, int error_number) {
    ::unlink(temp.c_str());
    return system_failure(what, path, error_number);
  };
  if (const int error_number = core::write_all(file.get(), key.view()); error_number != 0) {
    return failed("Cannot write data protection key", error_number);
  }
  // Flushed before the final name exists; otherwise a crash could leave that name on an empty or
  // partial key.
  if (::fsync(file.get()) != 0) return failed("Cannot flush data protection key", errno);
  // Unlike rename, link never replaces an existing file. EEXIST therefore means another process
  // stored its key first: that key stays, this one is dropped with the temporary file, and the
  // result is still success.
  if (::link(temp.c_str(), path.c_str()) != 0 && errno != EEXIST) {
    return failed("Cannot store data protection key", errno);
  }
  ::unlink(temp.c_str());
  (void)core::fsync_folder(folder);  // best effort: the key itself is on disk already
  return {};
}

// Finds, checks and reads the key for both directions. protect passes `create` as true; unprotect
// passes false, since a new key could not open an existing blob.
std::expected<SecretBytes, std::string> load_key(const std::optional<std::filesystem::path>& folder, bool create) {
  if (!folder) {
    return std::unexpected(std::string(
        "No folder for the data protection key: neither XDG_CONFIG_HOME nor a home folder is known"));
  }
  const std::filesystem::path path = *folder / kDataProtectionKeyFileName;
  if (create) {
    if (auto made = make_private_folders(*folder); !made) return std::unexpected(made.error());
  }
  if (auto checked = check_key_folder(*folder); !checked) return std::unexpected(checked.error());

  struct stat info {};
  // lstat looks at the name itself, so even a dangling link counts as present and is then refused
  // by read_key_file. Only ENOENT leads to a new key; other errors are reported, so a key that
  // merely can't be reached is not taken for a missing one.
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno != ENOENT) return system_failure("Cannot inspect data protection key", path, errno);
    if (!create) return std::unexpected("No data protection key at " + path.string());
    if (auto made = create_key_file(*folder, path); !made) return std::unexpected(made.error());
  }
  // Read back from disk even right after creation, because the stored key may be the one another
  // process linked first.
  return read_key_file(path);
}

bool too_long(std::size_t size) { return static_cast<std::uint64_t>(size) >= kMaxInput; }

// Hands the bytes to `update` in pieces whose length fits an int, along with each piece's offset:
// 2.5 GiB goes as 1, 1 and 0.5 GiB at offsets 0, 1 GiB and 2 GiB. Empty input makes no call and
// succeeds; the first failing piece ends the loop.
template <class Update>
bool feed(std::string_view bytes, Update&& update) {
  for (std::size_t at = 0; at < bytes.size(); at += kChunk) {
    const std::size_t n = std::min(kChunk, bytes.size() - at);
    if (!update(reinterpret_cast<const unsigned char*>(bytes.data()) + at, static_cast<int>(n), at)) return false;
  }
  return true;
}

}  // namespace

// ---- SecretBytes

SecretBytes::SecretBytes(std::size_t size) : bytes_(size) {}

SecretBytes::~SecretBytes() { wipe(); }

// Moving the vector takes over its buffer and leaves the source empty, so the source's destructor
// has nothing to wipe.
SecretBytes::SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) {}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    // The old secret must be wiped before the assignment releases its buffer. The self-check above
    // matters for the same reason: without it, a self-move would erase the secret.
    wipe();
    bytes_ = std::move(other.bytes_);
    other.bytes_.clear();
  }
  return *this;
}

std::string_view SecretBytes::view() const {
  return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()};
}

// Never grows: a size equal to or above the current one changes nothing. The tail is wiped first,
// because after the resize it lies outside the reach of wipe().
void SecretBytes::truncate(std::size_t size) {
  if (size >= bytes_.size()) return;
  OPENSSL_cleanse(bytes_.data() + size, bytes_.size() - size);
  bytes_.resize(size);  // shrinking never reallocates
}

// OPENSSL_cleanse is used because a plain memset just before memory is freed may be optimized
// away. The size stays as it was.
void SecretBytes::wipe() {
  if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
}

// ---- DataProtection

std::optional<std::filesystem::path> default_data_protection_folder() {
  // A relative or empty value is ignored, and the search goes on with the home folder.
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && config[0] == '/') {
    return std::filesystem::path(config) / "pictova";
  }
  std::filesystem::path home;
  if (const char* env = std::getenv("HOME"); env && env[0] == '/') {
    home = env;
  } else {
    struct passwd entry {};
    struct passwd* found = nullptr;
    char buffer[4096];
    // `pw_dir` points into `buffer`, so it is copied into `home` before the buffer goes out of
    // scope. An entry too long for the buffer makes the call fail and counts as no home.
    if (::getpwuid_r(::geteuid(), &entry, buffer, sizeof buffer, &found) == 0 && found && found->pw_dir &&
        found->pw_dir[0] == '/') {
      home = found->pw_dir;
    }
  }
  if (home.empty()) return std::nullopt;
  return home / ".config" / "pictova";
}

// Construction succeeds even without a folder; the error comes from load_key on the first protect
// or unprotect.
DataProtection::DataProtection() : key_folder_(default_data_protection_folder()) {}

DataProtection::DataProtection(std::filesystem::path key_folder) : key_folder_(std::move(key_folder)) {}

std::expected<std::string, std::string> DataProtection::protect(std::string_view data, std::string_view entropy) const {
  if (too_long(data.size()) || too_long(entropy.size())) return std::unexpected(std::string("Data too large to protect"));
  auto key = load_key(key_folder_, true);
  if (!key) return std::unexpected(key.error());

  // A fresh nonce for each call: GCM loses its protection when a nonce repeats under the same key.
  // It isn't secret and travels at the front of the blob.
  const std::string nonce = core::random_bytes(kNonceSize);
  std::string blob(kNonceSize + data.size() + kTagSize, '\0');
  std::copy(nonce.begin(), nonce.end(), blob.begin());
  auto* out = reinterpret_cast<unsigned char*>(blob.data()) + kNonceSize;

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int written = 0;
  const auto* iv = reinterpret_cast<const unsigned char*>(nonce.data());
  // The order is fixed: first the cipher, then the nonce length, then key and nonce, since the
  // length must be known before the nonce is read.
  bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) == 1 &&
            EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key->data(), iv) == 1;
  // A null output pointer makes this additional authenticated data: the tag covers it, but it
  // isn't stored in the blob. It must be fed before the data.
  ok = ok && feed(entropy, [&](const unsigned char* p, int n, std::size_t) {
         return EVP_EncryptUpdate(ctx.get(), nullptr, &written, p, n) == 1;
       });
  // GCM yields exactly as many bytes as it takes in, so each piece lands at its own offset, and
  // any other count is treated as a failure.
  ok = ok && feed(data, [&](const unsigned char* p, int n, std::size_t at) {
         return EVP_EncryptUpdate(ctx.get(), out + at, &written, p, n) == 1 && written == n;
       });
  // The tag exists only after the final call; it fills the last 16 bytes of the blob.
  ok = ok && EVP_EncryptFinal_ex(ctx.get(), out + data.size(), &written) == 1 &&
       EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), out + data.size()) == 1;
  if (!ok) return std::unexpected(std::string("Encryption failed"));
  return blob;
}

std::expected<SecretBytes, std::string> DataProtection::unprotect(std::string_view blob, std::string_view entropy) const {
  if (too_long(blob.size()) || too_long(entropy.size())) return std::unexpected(std::string("Data too large to open"));
  // The minimum is 12 + 16 = 28 bytes, which stands for empty data. Without this check, the
  // subtraction for `cipher` below would wrap around.
  if (blob.size() < kNonceSize + kTagSize) return std::unexpected(std::string("Protected data is too short"));
  auto key = load_key(key_folder_, false);
  if (!key) return std::unexpected(key.error());

  const auto* iv = reinterpret_cast<const unsigned char*>(blob.data());
  const std::string_view cipher = blob.substr(kNonceSize, blob.size() - kNonceSize - kTagSize);
  unsigned char tag[kTagSize];
  std::copy_n(reinterpret_cast<const unsigned char*>(blob.data()) + blob.size() - kTagSize, kTagSize, tag);

  SecretBytes plain(cipher.size());
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int written = 0;
  bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) == 1 &&
            EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key->data(), iv) == 1;
  ok = ok && feed(entropy, [&](const unsigned char* p, int n, std::size_t) {
         return EVP_DecryptUpdate(ctx.get(), nullptr, &written, p, n) == 1;
       });
  // This fills `plain` before anything has been authenticated, so its contents must not leave the
  // function until the final call has accepted the tag.
  ok = ok && feed(cipher, [&](const unsigned char* p, int n, std::size_t at) {
         return EVP_DecryptUpdate(ctx.get(), plain.data() + at, &written, p, n) == 1 && written == n;
       });
  // The expected tag has to be set before the final call, which compares it with the one computed
  // over entropy and ciphertext.
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag) == 1;
  // GCM writes nothing at the end; a zero-length buffer still needs a valid pointer.
  unsigned char tail[16];
  ok = ok && EVP_DecryptFinal_ex(ctx.get(), tail, &written) == 1;
  if (!ok) {
    // `plain` is wiped as it goes out of scope.
    return std::unexpected(std::string(
        "Protected data cannot be opened: another key, another entry, or damaged data"));
  }
  return plain;
}

}  // namespace pictova::platform
