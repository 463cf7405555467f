#include "platform/keystore/keystore.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "norvex/base/cancel_scope.h"
#include "norvex/base/clock.h"
#include "norvex/base/context.h"
#include "norvex/base/testing/temp_dir.h"
#include "platform/keystore/keyring.h"

extern char** environ;

namespace platform::keystore {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using norvex::Context;
using norvex::TempDir;

const Context kCtx = Context::Background();

// Sets an environment variable for the life of the guard (unset when value is null).
class EnvGuard {
 public:
  EnvGuard(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvGuard() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const std::string& path, const std::string& data, mode_t mode) {
  std::ofstream(path, std::ios::binary) << data;
  ::chmod(path.c_str(), mode);
}

int modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

// Every test but the keyring's runs without a session bus, so that none of them touches the
// keyring of the person running them.
class KeystoreFileTest : public ::testing::Test {
 protected:
  TempDir dir_;
  EnvGuard bus_{"DBUS_SESSION_BUS_ADDRESS", nullptr};
  EnvGuard runtime_{"XDG_RUNTIME_DIR", (dir_ / "no-runtime").c_str()};
};

TEST_F(KeystoreFileTest, CreatesAndFindsAPrivateKeyFile) {
  const std::string data = dir_ / "profile";
  auto ks = Keystore::Open(kCtx, data);
  ASSERT_TRUE(ks) << ks.error().Text();
  EXPECT_EQ(ks->Backend(), "file");
  EXPECT_TRUE(ks->Weak());
  EXPECT_EQ(ks->KeyFile(), data + "/storage.key");

  auto none = ks->Find(kCtx);
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_FALSE(*none);

  auto key = ks->Create(kCtx);
  ASSERT_TRUE(key) << key.error().Text();
  ASSERT_EQ(key->size(), kKeySize);
  EXPECT_EQ(modeOf(data), 0700);
  EXPECT_EQ(modeOf(ks->KeyFile()), 0600);
  const std::string stored = readFile(ks->KeyFile());
  EXPECT_EQ(stored, std::string(key->begin(), key->end()));
  EXPECT_EQ(std::distance(fs::directory_iterator(data), fs::directory_iterator()), 1)
      << "no temporary file left behind";

  // Another handle on the same directory, spelled differently, finds the same key.
  auto again = Keystore::Open(kCtx, data + "/./");
  ASSERT_TRUE(again);
  auto found = again->Find(kCtx);
  ASSERT_TRUE(found && *found);
  EXPECT_EQ(**found, *key);

  auto second = again->Create(kCtx);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Text(), "a storage key for this profile exists already");
  EXPECT_EQ(readFile(ks->KeyFile()), stored);
}

TEST_F(KeystoreFileTest, RefusesABadKeyFile) {
  const std::string key32(32, 'k');
  struct Case {
    const char* name;
    std::string content;
    mode_t mode;
    std::string want;  // %s stands for the key file's path
  } cases[] = {
      {"readable by group", key32, 0640,
       "storage key file %s has mode 0640; it must be readable only by its owner (chmod 600 %s)"},
      {"readable by all", key32, 0644,
       "storage key file %s has mode 0644; it must be readable only by its owner (chmod 600 %s)"},
      {"short", std::string(31, 'k'), 0600, "storage key file %s holds 31 bytes; want 32"},
      {"long", std::string(33, 'k'), 0600, "storage key file %s holds 33 bytes; want 32"},
      {"empty", "", 0600, "storage key file %s holds 0 bytes; want 32"},
  };
  for (const auto& c : cases) {
    const std::string data = dir_ / c.name;
    fs::create_directories(data);
    const std::string path = data + "/storage.key";
    writeFile(path, c.content, c.mode);
    std::string want = c.want;
    for (size_t at; (at = want.find("%s")) != std::string::npos;) want.replace(at, 2, path);

    auto ks = Keystore::Open(kCtx, data);
    ASSERT_TRUE(ks) << c.name;
    auto found = ks->Find(kCtx);
    ASSERT_FALSE(found) << c.name;
    EXPECT_EQ(found.error().Text(), want) << c.name;
    auto created = ks->Create(kCtx);
    ASSERT_FALSE(created) << c.name;
    EXPECT_EQ(created.error().Text(), want) << c.name;
    EXPECT_EQ(readFile(path), c.content) << c.name << ": the file must stay as it was";
  }

  // A link in place of the file is not followed.
  const std::string data = dir_ / "link";
  fs::create_directories(data);
  writeFile(dir_ / "elsewhere", key32, 0600);
  fs::create_symlink(dir_ / "elsewhere", data + "/storage.key");
  auto ks = Keystore::Open(kCtx, data);
  ASSERT_TRUE(ks);
  auto found = ks->Find(kCtx);
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().Text(),
            "open " + data + "/storage.key: too many levels of symbolic links");
}

TEST_F(KeystoreFileTest, RefusesNoDataDirectory) {
  auto ks = Keystore::Open(kCtx, "");
  ASSERT_FALSE(ks);
  EXPECT_EQ(ks.error().Text(), "open keystore: no data directory");
}

// A socket that takes connections and never says a word, as a hung bus would.
class SilentSocket {
 public:
  explicit SilentSocket(const std::string& path) : fd_(::socket(AF_UNIX, SOCK_STREAM, 0)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
          ::listen(fd_, 16) == 0;
  }
  ~SilentSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }

 private:
  int fd_;
  bool ok_ = false;
};

TEST_F(KeystoreFileTest, NoUsableBusFallsBackToTheFileQuickly) {
  SilentSocket silent(dir_ / "silent");
  ASSERT_TRUE(silent.ok());
  fs::create_directories(dir_ / "runtime");
  SilentSocket silentRuntime(dir_ / "runtime/bus");
  ASSERT_TRUE(silentRuntime.ok());
  const std::string silentAddress = "unix:path=" + (dir_ / "silent");
  const std::string missingAddress = "unix:path=" + (dir_ / "missing");
  const std::string runtime = dir_ / "runtime";
  struct Case {
    const char* name;
    const char* address;  // null: unset
    const char* runtimeDir;
  } cases[] = {
      {"no address, no runtime bus", nullptr, nullptr},
      {"empty address", "", nullptr},
      {"address of nothing", missingAddress.c_str(), nullptr},
      {"malformed address", "nonsense", nullptr},
      {"bus that never answers", silentAddress.c_str(), nullptr},
      {"runtime bus that never answers", nullptr, runtime.c_str()},
  };
  for (const auto& c : cases) {
    EnvGuard bus("DBUS_SESSION_BUS_ADDRESS", c.address);
    EnvGuard rt("XDG_RUNTIME_DIR", c.runtimeDir);
    const auto start = Clock::now();
    auto ks = Keystore::Open(kCtx, dir_ / "profile");
    const auto took = Clock::now() - start;
    ASSERT_TRUE(ks) << c.name;
    EXPECT_EQ(ks->Backend(), "file") << c.name;
    EXPECT_LT(took, std::chrono::seconds(8)) << c.name;
  }
}

// A context that has ended stops every call before it touches the keyring or the file, and a
// key is never created for a caller that gave up.
TEST_F(KeystoreFileTest, EndedContextFailsEveryCall) {
  norvex::CancelScope canceled(kCtx);
  canceled.Cancel();
  norvex::CancelScope expired(kCtx, norvex::Duration::zero());
  struct Case {
    const char* name;
    const Context& ctx;
    const norvex::Error& want;
  } cases[] = {
      {"canceled", canceled, norvex::ErrCanceled},
      {"deadline passed", expired, norvex::ErrDeadlineExceeded},
  };
  for (const auto& c : cases) {
    const std::string data = dir_ / c.name;
    auto refused = Keystore::Open(c.ctx, data);
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error().Text(), "open keystore: " + c.want.Text()) << c.name;
    EXPECT_TRUE(norvex::IsError(refused.error(), c.want)) << c.name;

    auto ks = Keystore::Open(kCtx, data);
    ASSERT_TRUE(ks) << c.name;
    auto found = ks->Find(c.ctx);
    ASSERT_FALSE(found) << c.name;
    EXPECT_TRUE(norvex::IsError(found.error(), c.want)) << c.name << ": " << found.error().Text();
    auto created = ks->Create(c.ctx);
    ASSERT_FALSE(created) << c.name;
    EXPECT_TRUE(norvex::IsError(created.error(), c.want))
        << c.name << ": " << created.error().Text();
    EXPECT_FALSE(fs::exists(ks->KeyFile())) << c.name;
  }
}

TEST_F(KeystoreFileTest, ContextEndingWhileTheBusIsSilentEndsOpenAtOnce) {
  SilentSocket silent(dir_ / "silent");
  ASSERT_TRUE(silent.ok());
  const std::string address = "unix:path=" + (dir_ / "silent");
  EnvGuard bus("DBUS_SESSION_BUS_ADDRESS", address.c_str());
  // Left alone, the probe gives up on the silent bus after three seconds and picks the file.
  struct Case {
    const char* name;
    bool cancel;  // else the context's own deadline ends it
    const norvex::Error& want;
  } cases[] = {
      {"canceled", true, norvex::ErrCanceled},
      {"deadline", false, norvex::ErrDeadlineExceeded},
  };
  for (const auto& c : cases) {
    const auto limit = std::chrono::milliseconds(100);
    std::optional<norvex::CancelScope> scope;
    if (c.cancel) {
      scope.emplace(kCtx);
    } else {
      scope.emplace(kCtx, limit);
    }
    norvex::Timer canceler;
    if (c.cancel) canceler = norvex::SystemClock().AfterFunc(limit, scope->CancelFn());
    const auto start = Clock::now();
    auto ks = Keystore::Open(*scope, dir_ / "profile");
    const auto took = Clock::now() - start;
    ASSERT_FALSE(ks) << c.name << ": the probe ran to its own limit";
    EXPECT_EQ(ks.error().Text(), "open keystore: " + c.want.Text()) << c.name;
    EXPECT_TRUE(norvex::IsError(ks.error(), c.want)) << c.name;
    EXPECT_LT(took, std::chrono::seconds(2)) << c.name;
  }
}

// The key file sits in the data directory, so a profile moved or renamed keeps its key.
TEST_F(KeystoreFileTest, AMovedProfileKeepsItsKeyFile) {
  auto ks = Keystore::Open(kCtx, dir_ / "before");
  ASSERT_TRUE(ks);
  auto key = ks->Create(kCtx);
  ASSERT_TRUE(key) << key.error().Text();
  fs::rename(dir_ / "before", dir_ / "after");
  auto moved = Keystore::Open(kCtx, dir_ / "after");
  ASSERT_TRUE(moved);
  auto found = moved->Find(kCtx);
  ASSERT_TRUE(found && *found) << (found ? "not found" : found.error().Text());
  EXPECT_EQ(**found, *key);
}

TEST_F(KeystoreFileTest, RefusesABadProfileIDFile) {
  const std::string data = dir_ / "profile";
  fs::create_directories(data);
  for (const std::string& content : {std::string("0123456789abcdef0123456789abcdef"),
                                     std::string("0123456789ABCDEF0123456789abcdef\n"),
                                     std::string("0123456789abcdef\n"), std::string()}) {
    writeFile(data + "/profile.id", content, 0600);
    auto ks = Keystore::Open(kCtx, data);
    ASSERT_TRUE(ks);
    auto found = ks->Find(kCtx);
    ASSERT_FALSE(found) << content;
    EXPECT_EQ(found.error().Text(), "read profile id: profile id file " + data +
                                        "/profile.id does not hold a profile id");
  }
}

// A bus that never answers is no keyring, but never taken for a missing key: Find fails with the
// keyring's silence unless the key file holds the key. Create still makes a key file for a
// profile without an id file, and refuses for one whose id file names a keyring item.
TEST_F(KeystoreFileTest, ASilentKeyringIsNotAMissingKey) {
  SilentSocket silent(dir_ / "silent");
  ASSERT_TRUE(silent.ok());
  const std::string address = "unix:path=" + (dir_ / "silent");
  EnvGuard bus("DBUS_SESSION_BUS_ADDRESS", address.c_str());
  const std::string want =
      "read storage key from the desktop keyring: the desktop keyring did not answer within 3 "
      "seconds";
  for (const bool withID : {false, true}) {
    SCOPED_TRACE(withID ? "with an id file" : "without an id file");
    const std::string data = dir_ / (withID ? "with-id" : "without-id");
    fs::create_directories(data);
    if (withID) writeFile(data + "/profile.id", "0123456789abcdef0123456789abcdef\n", 0600);
    auto ks = Keystore::Open(kCtx, data);
    ASSERT_TRUE(ks) << ks.error().Text();
    EXPECT_EQ(ks->Backend(), "file");
    auto found = ks->Find(kCtx);
    ASSERT_FALSE(found) << (*found ? "found" : "taken for a missing key");
    EXPECT_EQ(found.error().Text(), want);
    EXPECT_TRUE(norvex::IsError(found.error(), ErrKeyringDidNotAnswer));
    auto created = ks->Create(kCtx);
    if (withID) {
      ASSERT_FALSE(created);
      EXPECT_EQ(created.error().Text(), want);
      EXPECT_FALSE(fs::exists(ks->KeyFile())) << "no second key beside the one in the keyring";
      writeFile(ks->KeyFile(), std::string(32, 'f'), 0600);
    } else {
      ASSERT_TRUE(created) << created.error().Text();
    }
    // A key in the file is found whatever the keyring does.
    auto fromFile = ks->Find(kCtx);
    ASSERT_TRUE(fromFile && *fromFile) << (fromFile ? "not found" : fromFile.error().Text());
    EXPECT_EQ(readFile(ks->KeyFile()), std::string((*fromFile)->begin(), (*fromFile)->end()));
  }
}

// A private session bus with a Secret Service (gnome-keyring) on it, its login keyring created
// and unlocked, in a home and runtime directory of its own.
class SecretService {
 public:
  explicit SecretService(const TempDir& dir) : dir_(dir) {}
  ~SecretService() {
    stop(keyring_);
    stop(bus_);
  }

  // Empty on success, else why the service could not be started.
  std::string Start() {
    const std::string home = dir_ / "home", runtime = dir_ / "run";
    fs::create_directories(home);
    fs::create_directories(runtime);
    ::chmod(runtime.c_str(), 0700);
    address_ = "unix:path=" + runtime + "/bus";
    env_ = {"HOME=" + home,
            "XDG_RUNTIME_DIR=" + runtime,
            "XDG_DATA_HOME=" + home + "/.local/share",
            "XDG_CONFIG_HOME=" + home + "/.config",
            "DBUS_SESSION_BUS_ADDRESS=" + address_,
            "PATH=/usr/bin:/bin"};
    bus_ = spawn({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + address_},
                 std::nullopt);
    if (bus_ <= 0) return "dbus-daemon cannot be started";
    if (!waitFor([&] { return fs::exists(runtime + "/bus"); })) return "dbus-daemon did not start";
    keyring_ = spawn({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
                     "test-password");
    if (keyring_ <= 0) return "gnome-keyring-daemon cannot be started";
    // The service takes its name on the bus before it has made the login keyring.
    if (!waitFor([&] { return fs::exists(home + "/.local/share/keyrings/login.keyring"); })) {
      return "gnome-keyring-daemon made no login keyring";
    }
    return {};
  }

  const std::string& Address() const { return address_; }
  std::string Runtime() const { return dir_ / "run"; }

  template <class F>
  static bool waitFor(F ready) {
    const auto until = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < until) {
      if (ready()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

 private:
  // Runs /usr/bin/argv[0] with the service's environment, input (the login keyring's password:
  // gnome-keyring creates no login keyring for an empty one) on its stdin.
  pid_t spawn(const std::vector<std::string>& args, std::optional<std::string> input) {
    std::vector<char*> argv, envp;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const auto& e : env_) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    int in[2] = {-1, -1};
    if (input && ::pipe(in) == 0) {
      posix_spawn_file_actions_adddup2(&actions, in[0], 0);
      posix_spawn_file_actions_addclose(&actions, in[1]);
    } else {
      posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const std::string file = "/usr/bin/" + args[0];
    const int rc = posix_spawn(&pid, file.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (in[0] >= 0) {
      ::close(in[0]);
      if (rc == 0) (void)!::write(in[1], input->data(), input->size());
      ::close(in[1]);
    }
    return rc == 0 ? pid : -1;
  }

  static void stop(pid_t pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }

  const TempDir& dir_;
  std::vector<std::string> env_;
  std::string address_;
  pid_t bus_ = -1;
  pid_t keyring_ = -1;
};

// The keystore of dataDir once the Secret Service answers on the private bus; nothing when it
// never does.
std::optional<Keystore> openInKeyring(const std::filesystem::path& dataDir) {
  std::optional<Keystore> ks;
  SecretService::waitFor([&] {
    auto opened = Keystore::Open(kCtx, dataDir);
    if (opened && !opened->Weak()) ks = std::move(*opened);
    return ks.has_value();
  });
  return ks;
}

// Kept last: it leaves the process's shared session connection pointed at a bus that is gone.
TEST(KeystoreKeyringTest, KeepsTheKeyInTheSecretService) {
  TempDir dir;
  SecretService service(dir);
  if (std::string why = service.Start(); !why.empty()) GTEST_SKIP() << why;
  EnvGuard bus("DBUS_SESSION_BUS_ADDRESS", service.Address().c_str());
  EnvGuard runtime("XDG_RUNTIME_DIR", service.Runtime().c_str());
  std::optional<Keystore> ks = openInKeyring(dir / "profile");
  if (!ks) GTEST_SKIP() << "the Secret Service did not come up on the private bus";
  EXPECT_EQ(ks->Backend(), "secret-service");

  auto none = ks->Find(kCtx);
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_FALSE(*none);
  auto key = ks->Create(kCtx);
  ASSERT_TRUE(key) << key.error().Text();
  EXPECT_EQ(ks->Backend(), "secret-service");
  EXPECT_FALSE(fs::exists(ks->KeyFile())) << "a key in the keyring is not also written to disk";

  auto again = Keystore::Open(kCtx, dir / "profile/");
  ASSERT_TRUE(again);
  auto found = again->Find(kCtx);
  ASSERT_TRUE(found && *found) << (found ? "not found" : found.error().Text());
  EXPECT_EQ(**found, *key);
  auto second = again->Create(kCtx);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Text(), "a storage key for this profile exists already");

  // Another profile has its own item.
  auto other = Keystore::Open(kCtx, dir / "other");
  ASSERT_TRUE(other);
  auto otherFound = other->Find(kCtx);
  ASSERT_TRUE(otherFound);
  EXPECT_FALSE(*otherFound);

  // A key file left from a start without a keyring is still found.
  const std::string legacy = dir / "legacy";
  fs::create_directories(legacy);
  writeFile(legacy + "/storage.key", std::string(32, 'x'), 0600);
  auto fromFile = Keystore::Open(kCtx, legacy);
  ASSERT_TRUE(fromFile);
  auto legacyKey = fromFile->Find(kCtx);
  ASSERT_TRUE(legacyKey && *legacyKey);
  EXPECT_EQ(std::string((*legacyKey)->begin(), (*legacyKey)->end()), std::string(32, 'x'));
  EXPECT_EQ(fromFile->Backend(), "file");
  EXPECT_TRUE(fromFile->Weak());

  // A keyring call whose context has ended is cut short with the context's error, not taken for
  // a keyring that did not answer.
  auto keyring = Keyring::Connect(kCtx);
  ASSERT_TRUE(keyring && *keyring);
  norvex::CancelScope ended(kCtx);
  ended.Cancel();
  auto lookup = (*keyring)->Lookup(ended, ItemName::kDataDir, dir / "profile");
  ASSERT_FALSE(lookup);
  EXPECT_TRUE(norvex::IsError(lookup.error(), norvex::ErrCanceled)) << lookup.error().Text();
  auto store = (*keyring)->Store(ended, ItemName::kDataDir, dir / "third", *key);
  ASSERT_FALSE(store);
  EXPECT_TRUE(norvex::IsError(store.error(), norvex::ErrCanceled)) << store.error().Text();
  auto third = Keystore::Open(kCtx, dir / "third");
  ASSERT_TRUE(third);
  auto thirdFound = third->Find(kCtx);
  ASSERT_TRUE(thirdFound);
  EXPECT_FALSE(*thirdFound) << "a canceled store stored nothing";
}

}  // namespace
}  // namespace platform::keystore

namespace platform::keystore {
namespace {

// The keyring item is named by the profile's id, so the key follows a profile that is moved or
// renamed; an item named by the path, from before ids, is renamed on the first start that finds
// it. Kept last, like the test above.
TEST(KeystoreKeyringTest, TheKeyFollowsTheProfile) {
  TempDir dir;
  SecretService service(dir);
  if (std::string why = service.Start(); !why.empty()) GTEST_SKIP() << why;
  EnvGuard bus("DBUS_SESSION_BUS_ADDRESS", service.Address().c_str());
  EnvGuard runtime("XDG_RUNTIME_DIR", service.Runtime().c_str());
  std::optional<Keystore> ks = openInKeyring(dir / "before");
  if (!ks) GTEST_SKIP() << "the Secret Service did not come up on the private bus";

  auto key = ks->Create(kCtx);
  ASSERT_TRUE(key) << key.error().Text();
  EXPECT_EQ(ks->Backend(), "secret-service");
  EXPECT_FALSE(fs::exists(ks->KeyFile()));
  const std::string id = readFile(ks->IDFile());
  ASSERT_EQ(id.size(), 33u) << id;
  EXPECT_EQ(id.back(), '\n');
  EXPECT_EQ(modeOf(ks->IDFile()), 0600);
  fs::rename(dir / "before", dir / "after");
  auto moved = Keystore::Open(kCtx, dir / "after");
  ASSERT_TRUE(moved);
  auto found = moved->Find(kCtx);
  ASSERT_TRUE(found && *found) << (found ? "not found" : found.error().Text());
  EXPECT_EQ(**found, *key);
  EXPECT_EQ(moved->Backend(), "secret-service");

  // A profile whose item is named by its absolute path.
  auto keyring = Keyring::Connect(kCtx);
  ASSERT_TRUE(keyring && *keyring);
  const std::string legacy = dir / "legacy";
  fs::create_directories(legacy);
  const norvex::SecretBytes legacyKey(kKeySize, 0x6c);
  ASSERT_TRUE((*keyring)->Store(kCtx, ItemName::kDataDir, legacy, legacyKey));
  auto old = Keystore::Open(kCtx, legacy);
  ASSERT_TRUE(old);
  auto migrated = old->Find(kCtx);
  ASSERT_TRUE(migrated && *migrated) << (migrated ? "not found" : migrated.error().Text());
  EXPECT_EQ(**migrated, legacyKey);
  const std::string newID = readFile(legacy + "/profile.id");
  ASSERT_EQ(newID.size(), 33u) << newID;
  auto byID = (*keyring)->Lookup(kCtx, ItemName::kProfileID, newID.substr(0, 32));
  ASSERT_TRUE(byID && *byID) << (byID ? "not stored under the id" : byID.error().Text());
  EXPECT_EQ(**byID, legacyKey);
  auto byPath = (*keyring)->Lookup(kCtx, ItemName::kDataDir, legacy);
  ASSERT_TRUE(byPath);
  EXPECT_FALSE(*byPath) << "the item named by the path is gone once the new one is in place";
  fs::rename(legacy, dir / "legacy-moved");
  auto later = Keystore::Open(kCtx, dir / "legacy-moved");
  ASSERT_TRUE(later);
  auto again = later->Find(kCtx);
  ASSERT_TRUE(again && *again) << (again ? "not found" : again.error().Text());
  EXPECT_EQ(**again, legacyKey);
  EXPECT_EQ(readFile(dir / "legacy-moved/profile.id"), newID) << "migrated once";
}

}  // namespace
}  // namespace platform::keystore
