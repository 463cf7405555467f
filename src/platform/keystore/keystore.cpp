#include "platform/keystore/keystore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "norvex/base/encoding.h"
#include "norvex/base/fs.h"
#include "norvex/base/oserror.h"
#include "norvex/base/random.h"
#include "platform/keystore/keyring.h"

namespace platform::keystore {
namespace {

using norvex::Context;
using norvex::Errorf;
using norvex::Fail;
using norvex::NewError;
using norvex::PathError;
using norvex::Result;
using norvex::SecretBytes;

constexpr const char* kKeyFileName = "storage.key";
constexpr const char* kIDFileName = "profile.id";
// Random bytes of a profile id, written as twice as many lower-case hex digits.
constexpr size_t kProfileIDBytes = 16;

bool isProfileID(std::string_view text) {
  if (text.size() != 2 * kProfileIDBytes) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Reads the profile id file; nothing when it does not exist. A file that holds anything else is
// refused rather than replaced, so that a key stored under it is not given up.
Result<std::optional<std::string>> readIDFile(const std::string& path) {
  auto data = norvex::ReadFile(path);
  if (!data) {
    if (norvex::IsError(data.error(), norvex::ErrNotExist)) return std::optional<std::string>();
    return Fail(data.error());
  }
  if (data->size() != 2 * kProfileIDBytes + 1 || data->back() != '\n' ||
      !isProfileID(std::string_view(*data).substr(0, 2 * kProfileIDBytes))) {
    return Fail(Errorf("profile id file %s does not hold a profile id", path));
  }
  data->pop_back();
  return std::optional<std::string>(std::move(*data));
}

std::string octal(mode_t mode) {
  std::string s = "0000";
  for (int i = 3; i >= 0; --i) {
    s[static_cast<size_t>(i)] = static_cast<char>('0' + (mode & 7));
    mode >>= 3;
  }
  return s;
}

// Reads the key file; nothing when it does not exist. A file that others could read, or that is
// not a key, is refused rather than used or replaced.
Result<std::optional<SecretBytes>> readKeyFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<SecretBytes>();
    return Fail(PathError("open", path, errno));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return Fail(PathError("stat", path, err));
  }
  std::optional<norvex::Error> refusal;
  if (!S_ISREG(st.st_mode)) {
    refusal = Errorf("storage key file %s is not a regular file", path);
  } else if (st.st_uid != ::geteuid()) {
    refusal = Errorf("storage key file %s belongs to another user", path);
  } else if ((st.st_mode & 077) != 0) {
    refusal = Errorf(
        "storage key file %s has mode %s; it must be readable only by its owner (chmod 600 %s)",
        path, octal(st.st_mode & 07777), path);
  } else if (st.st_size != static_cast<off_t>(kKeySize)) {
    refusal = Errorf("storage key file %s holds %d bytes; want %d", path, st.st_size, kKeySize);
  }
  if (refusal) {
    ::close(fd);
    return Fail(*refusal);
  }
  SecretBytes key(kKeySize);
  size_t got = 0;
  while (got < key.size()) {
    const ssize_t n = ::read(fd, key.data() + got, key.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = n < 0 ? errno : 0;
      ::close(fd);
      if (err != 0) return Fail(PathError("read", path, err));
      return Fail(Errorf("storage key file %s holds %d bytes; want %d", path, got, kKeySize));
    }
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  return std::optional<SecretBytes>(std::move(key));
}

// Writes the key to a private temporary file and links it into place: the key file appears
// whole or not at all, and an existing one is never replaced.
Result<void> writeKeyFile(const std::string& dir, const std::string& path, norvex::ByteView key) {
  if (auto r = norvex::MkdirAll(dir, 0700); !r) return r;
  std::string temp = path + ".tmp-XXXXXX";
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return Fail(PathError("open", temp, errno));
  auto fail = [&](norvex::Error err) -> Result<void> {
    ::close(fd);
    ::unlink(temp.c_str());
    return Fail(std::move(err));
  };
  size_t put = 0;
  while (put < key.size()) {
    const ssize_t n = ::write(fd, key.data() + put, key.size() - put);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(PathError("write", temp, errno));
    put += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return fail(PathError("sync", temp, errno));
  if (::link(temp.c_str(), path.c_str()) != 0) {
    if (errno == EEXIST) return fail(Errorf("storage key file %s already exists", path));
    return fail(PathError("link", path, errno));
  }
  ::close(fd);
  ::unlink(temp.c_str());
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    const int rc = ::fsync(dfd);
    const int err = errno;
    ::close(dfd);
    if (rc != 0) return Fail(PathError("sync", dir, err));
  }
  return {};
}

}  // namespace

Keystore::Keystore(std::string dataDir, std::unique_ptr<Keyring> keyring,
                   std::optional<norvex::Error> keyringSilent)
    : dataDir_(std::move(dataDir)),
      keyFile_(dataDir_ + "/" + kKeyFileName),
      idFile_(dataDir_ + "/" + kIDFileName),
      keyring_(std::move(keyring)),
      keyringSilent_(std::move(keyringSilent)),
      inKeyring_(keyring_ != nullptr) {}

Keystore::Keystore(Keystore&&) noexcept = default;
Keystore& Keystore::operator=(Keystore&&) noexcept = default;
Keystore::~Keystore() = default;

Result<Keystore> Keystore::Open(const Context& ctx, const std::string& dataDir) {
  if (dataDir.empty()) return Fail(NewError("open keystore: no data directory"));
  // Keyring items of older profiles are named by the directory, so one directory must have one
  // name however it was written.
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::absolute(dataDir, ec).lexically_normal();
  if (ec) return Fail(Errorf("open keystore: %s: %s", dataDir, ec.message()));
  std::string name = dir.string();
  while (name.size() > 1 && name.back() == '/') name.pop_back();
  std::optional<norvex::Error> silent;
  auto keyring = Keyring::Connect(ctx, &silent);
  if (!keyring) return Fail(Errorf("open keystore: %w", keyring.error()));
  return Keystore(std::move(name), std::move(*keyring), std::move(silent));
}

std::string_view Keystore::Backend() const { return inKeyring_ ? "secret-service" : "file"; }

Result<std::optional<SecretBytes>> Keystore::Find(const Context& ctx) { return find(ctx, false); }

Result<std::optional<SecretBytes>> Keystore::find(const Context& ctx, bool creating) {
  if (auto err = ctx.Err()) return Fail(*err);
  auto id = readIDFile(idFile_);
  if (!id) return Fail(Errorf("read profile id: %w", id.error()));
  auto fromKeyring = [](const norvex::Error& err) {
    return Errorf("read storage key from the desktop keyring: %w", err);
  };
  if (keyring_) {
    if (*id) {
      auto key = keyring_->Lookup(ctx, ItemName::kProfileID, **id);
      if (!key) return Fail(fromKeyring(key.error()));
      if (*key) {
        inKeyring_ = true;
        return key;
      }
    } else {
      // A profile from before ids: its item is named by the path. It is named by a new id from
      // now on; until that is done the old item stays, so a failure here loses nothing and the
      // next start tries again.
      auto key = keyring_->Lookup(ctx, ItemName::kDataDir, dataDir_);
      if (!key) return Fail(fromKeyring(key.error()));
      if (*key) {
        if (storeUnderNewID(ctx, **key)) (void)keyring_->Clear(ctx, ItemName::kDataDir, dataDir_);
        inKeyring_ = true;
        return key;
      }
    }
  }
  auto key = readKeyFile(keyFile_);
  if (key && *key) inKeyring_ = false;
  // Without a key file, the key may be in the keyring that did not answer: that is no missing
  // key. Only a new key may do without it, and only when no id file names a keyring item.
  if (key && !*key && !keyring_ && keyringSilent_ && (*id || !creating)) {
    return Fail(fromKeyring(*keyringSilent_));
  }
  return key;
}

Result<std::string> Keystore::storeUnderNewID(const Context& ctx, norvex::ByteView key) {
  const std::string id = norvex::HexEncode(norvex::RandomBytes(kProfileIDBytes));
  if (auto r = keyring_->Store(ctx, ItemName::kProfileID, id, key); !r) return Fail(r.error());
  auto written = norvex::MkdirAll(dataDir_, 0700);
  if (written) written = norvex::ReplaceFile(idFile_, id + "\n");
  if (!written) {
    // An item that no id file names is of no use to anyone.
    (void)keyring_->Clear(ctx, ItemName::kProfileID, id);
    return Fail(written.error());
  }
  return id;
}

Result<SecretBytes> Keystore::Create(const Context& ctx) {
  auto existing = find(ctx, true);
  if (!existing) return Fail(existing.error());
  if (*existing) return Fail(NewError("a storage key for this profile exists already"));
  SecretBytes key(kKeySize);
  norvex::FillRandom(key);
  // A keyring that refuses the key (locked, no default collection), or an id file that cannot
  // be written, leaves the file; the same key goes there, so a store that went through after
  // all holds the same key.
  if (keyring_) {
    if (storeUnderNewID(ctx, key)) {
      inKeyring_ = true;
      return key;
    }
    // A caller that gave up gets its context's error, not a key moved to the weaker store.
    if (auto err = ctx.Err()) return Fail(Errorf("store storage key: %w", *err));
  }
  if (auto r = writeKeyFile(dataDir_, keyFile_, key); !r) {
    return Fail(Errorf("store storage key: %w", r.error()));
  }
  inKeyring_ = false;
  return key;
}

}  // namespace platform::keystore
