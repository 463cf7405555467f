/*
 * Runs Load, Save and Default, and the helpers beneath them, against real files and compares the
 * resulting records, file bytes, permission modes and error texts. The fixture gives a test its
 * own temporary directory and an Environment pointing into it; mustLoad and loadFile turn a load
 * into a plain Config that can be compared. The table-driven tests walk through cases covering
 * seeding, path resolution, upgrades and the filling of unusable values. Later tests provoke
 * decoding and file system failures and check that the stored file survives them. Tests that
 * change process-wide state, such as variables, signals or limits, put it back before a fatal
 * assertion on the result can end them.
 */
#include "norvex/config/config.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "norvex/base/path.h"
#include "norvex/config/config_internal.h"

namespace norvex::config {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened yields an empty string rather than a failure, so tests that depend
// on a testdata file first assert that the text is not empty.
std::string readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Creates missing parent directories and truncates an existing file. The stream is a temporary, so
// it is flushed and closed at the end of its statement and a Load that follows sees the whole
// text.
void writeBytes(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Replaces occurrences from left to right. from must not be empty, since an empty string matches
// at each position and the loop would never end.
std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  // The search resumes behind the inserted text, so a replacement that itself contains from is not
  // replaced again.
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

// The mask drops the file type and keeps the permission bits together with setuid, setgid and
// sticky, so comparing with 0600u also shows that none of those three is set. If stat fails, the
// zeroed struct makes the result 0.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Names are sorted because directory iteration has no defined order. Dot files are listed too,
// which is how a leftover .config.json.tmp-* file would show up.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Each test gets its own directory and an environment of its own, with only XDG_CONFIG_HOME
// (inside the directory) and NORVEX_DATA_DIR set; the process's variables play no part.
class ConfigTest : public ::testing::Test {
 protected:
  // Only the outer directory is made here. The data directory is left for Load to create, so tests
  // can check the mode it is given.
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, which is why the pattern is a mutable
    // string and is read back afterwards.
    std::string pattern = (fs::temp_directory_path() / "norvex-config-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    tmp_ = pattern;
    setDataDir(tmp_ + "/data");
    env_.XDGConfigHome = tmp_ + "/xdg";
  }

  // Owner permissions are added back first so that the tree can be removed. Only tmp_ itself is
  // treated, so a test that restricts a directory further down has to undo that itself. Errors go
  // into ec and do not fail the test.
  void TearDown() override {
    std::error_code ec;
    fs::permissions(tmp_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(tmp_, ec);
  }

  // Keeps dataDir_, from which configPath() is built, in step with the environment Load gets.
  // Assigning env_.DataDir alone leaves configPath() at the earlier directory.
  void setDataDir(const std::string& dir) {
    dataDir_ = dir;
    env_.DataDir = dir;
  }

  std::string configPath() const { return dataDir_ + "/config.json"; }

  // A failed load is recorded as a non-fatal failure and an empty Config is returned, because
  // gtest's fatal assertions cannot be used in a function that returns a value. The error is only
  // read when the check fails.
  Config mustLoad() { return mustLoad(env_); }
  static Config mustLoad(const Environment& env) {
    Result<Config> cfg = Load(env);
    EXPECT_TRUE(cfg.has_value()) << cfg.error().Text();
    return cfg.value_or(Config{});
  }

  // Loads a file holding text and checks that the load left its bytes alone.
  Config loadFile(const std::string& text) {
    writeBytes(configPath(), text);
    Config cfg = mustLoad();
    EXPECT_EQ(readBytes(configPath()), text);
    return cfg;
  }

  std::string tmp_;
  std::string dataDir_;
  Environment env_;
};

// Compares a first load in an empty place with a golden file, byte for byte. The golden file holds
// @DATA_DIR@ where the directory goes, since that path differs on each run.
TEST_F(ConfigTest, NewFileMatchesTheDefaults) {
  Config cfg = mustLoad();

  const std::string golden = readBytes(NORVEX_TESTDATA_DIR "/new_config.json");
  ASSERT_FALSE(golden.empty());
  EXPECT_EQ(readBytes(configPath()), replaceAll(golden, "@DATA_DIR@", dataDir_));
  EXPECT_EQ(modeOf(configPath()), 0600u);
  EXPECT_EQ(modeOf(dataDir_), 0700u);
  // A lone config.json shows that the temporary file used for writing is gone.
  EXPECT_EQ(entries(dataDir_), std::vector<std::string>{"config.json"});

  // The record returned is the one written, and loading it back changes nothing.
  EXPECT_EQ(cfg, Default("default", dataDir_, env_));
  EXPECT_EQ(cfg.Paths.DbPath, dataDir_ + "/norvex.sqlite");
  EXPECT_EQ(cfg.Paths.LogPath, dataDir_ + "/norvex.log");
  // This second load finds the file and so goes through decoding and applyDefaults, where the
  // first one built the record from defaults.
  EXPECT_EQ(mustLoad(), cfg);
}

// Seeds are trimmed, and the age parsed, when the file is created, but the age is not clamped
// then. An age of "200" is returned and written as 200 and becomes 150 on the next load; " -3 " is
// stored as -3 and then becomes 0. "12abc" is rejected whole and gives 0, not 12.
TEST_F(ConfigTest, EnvironmentSeedsANewFileAsGiven) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string Environment::*, const char*>> env;
    // The age from the load that creates the file, which is also the number written to it;
    // ageNextLoad is what the following load makes of that number.
    int64_t age;
    int64_t ageNextLoad;
    std::string displayName;
    std::string description;
    std::string deviceLabel;
    std::string level;
  } cases[] = {
      {"nothing set", {}, 0, 0, "default", "", "primary", "info"},
      {"age above range kept",
       {{&Environment::Age, "200"}},
       200,
       150,
       "default",
       "",
       "primary",
       "info"},
      {"negative age kept", {{&Environment::Age, " -3 "}}, -3, 0, "default", "", "primary", "info"},
      {"signed age", {{&Environment::Age, "+7"}}, 7, 7, "default", "", "primary", "info"},
      {"blank age", {{&Environment::Age, "   "}}, 0, 0, "default", "", "primary", "info"},
      {"non-numeric age", {{&Environment::Age, "12abc"}}, 0, 0, "default", "", "primary", "info"},
      {"display name of spaces",
       {{&Environment::DisplayName, "   "}},
       0,
       0,
       "default",
       "",
       "primary",
       "info"},
      {"trimmed seeds",
       {{&Environment::DisplayName, " Ann "},
        {&Environment::Description, "\t likes tea \n"},
        {&Environment::DeviceLabel, " laptop "},
        {&Environment::LogLevel, " debug "}},
       0,
       0,
       "Ann",
       "likes tea",
       "laptop",
       "debug"},
      {"blank label and level",
       {{&Environment::DeviceLabel, " "}, {&Environment::LogLevel, " "}},
       0,
       0,
       "default",
       "",
       "primary",
       "info"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case needs a fresh directory, because a file left by the case before would make Load
    // ignore the seeds. This has to come before env_ is copied, or the copy would carry the
    // previous directory.
    setDataDir(tmp_ + "/case" + std::to_string(n++));
    Environment env = env_;
    for (const auto& [field, value] : c.env) env.*field = value;

    Config cfg = mustLoad(env);
    EXPECT_EQ(cfg.Identity.Age, c.age) << c.name;
    EXPECT_EQ(cfg.Identity.DisplayName, c.displayName) << c.name;
    EXPECT_EQ(cfg.Identity.Description, c.description) << c.name;
    EXPECT_EQ(cfg.Identity.DeviceLabel, c.deviceLabel) << c.name;
    EXPECT_EQ(cfg.Logging.Level, c.level) << c.name;
    // Looks at the file itself to prove that the unclamped number was stored. The comma ends the
    // number, so a search for 7 cannot match 70.
    EXPECT_NE(readBytes(configPath()).find("\"age\": " + std::to_string(c.age) + ","),
              std::string::npos)
        << c.name;

    // The seeds matter only for a new file; the clamp applies from the next load on.
    Environment other = env_;
    // These differ from the first seeds in every case, so a second load that still consulted the
    // environment would show 99 clamped to nothing and the name Other.
    other.Age = "99";
    other.DisplayName = "Other";
    Config again = mustLoad(other);
    EXPECT_EQ(again.Identity.Age, c.ageNextLoad) << c.name;
    EXPECT_EQ(again.Identity.DisplayName, c.displayName) << c.name;
  }
}

// Surrounding space and one sign are accepted, and the rest must be ASCII digits to the end.
// Unlike C's atoi, which stops at the first character it cannot use, "1_000" and "1.5" are
// rejected whole. Both int64 limits parse, while one step beyond either gives the fallback instead
// of a clamped value. The fallback is -1 because no accepted case here has that value.
TEST_F(ConfigTest, EnvIntOrDefaultReadsLikeAtoi) {
  struct Case {
    const char* value;
    int64_t want;
  } cases[] = {
      {" 42 ", 42},
      {"-0", 0},
      {"9223372036854775807", 9223372036854775807},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", -1},
      {"-9223372036854775809", -1},
      {"+", -1},
      {"-", -1},
      {"+-1", -1},
      {"1_000", -1},
      {"0x10", -1},
      {"1.5", -1},
      {"1 2", -1},
      {"\u0663", -1},
      {"", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(envIntOrDefault(c.value, -1), c.want) << c.value;
}

// These cases pass complete environments instead of env_, so NORVEX_DATA_DIR is empty except in
// the last one. The profile is trimmed before it becomes a path component, whereas the data
// directory is used with its spaces. Cases that resolve to the same directory share a file: the
// first creates it and a later one reads it back.
TEST_F(ConfigTest, ResolvesProfileAndDataDir) {
  const std::string xdg = tmp_ + "/xdg";
  const std::string home = tmp_ + "/home";
  struct Case {
    const char* name;
    Environment env;
    std::string wantProfile;
    std::string wantDir;
  } cases[] = {
      {"defaults", {.XDGConfigHome = xdg, .Home = home}, "default", xdg + "/norvex/default"},
      {"trimmed profile",
       {.Profile = " work ", .XDGConfigHome = xdg, .Home = home},
       "work",
       xdg + "/norvex/work"},
      {"blank profile",
       {.Profile = " \t ", .XDGConfigHome = xdg, .Home = home},
       "default",
       xdg + "/norvex/default"},
      {"home fallback", {.Profile = "work", .Home = home}, "work", home + "/.config/norvex/work"},
      {"relative xdg ignored",
       {.XDGConfigHome = "rel/xdg", .Home = home},
       "default",
       home + "/.config/norvex/default"},
      {"data dir untrimmed",
       {.Profile = " work ", .DataDir = tmp_ + "/ spaced ", .XDGConfigHome = xdg, .Home = home},
       "work",
       tmp_ + "/ spaced "},
  };
  for (const auto& c : cases) {
    Config cfg = mustLoad(c.env);
    EXPECT_EQ(cfg.Profile, c.wantProfile) << c.name;
    EXPECT_EQ(cfg.DataDir, c.wantDir) << c.name;
    EXPECT_EQ(cfg.Paths, defaultPaths(c.wantDir)) << c.name;
    EXPECT_EQ(cfg.Paths.ConfigPath, c.wantDir + "/config.json") << c.name;
    // With no display name seeded, the resolved profile stands in for it.
    EXPECT_EQ(cfg.Identity.DisplayName, c.wantProfile) << c.name;
    EXPECT_TRUE(fs::is_regular_file(cfg.Paths.ConfigPath)) << c.name;
    EXPECT_EQ(modeOf(c.wantDir), 0700u) << c.name;
  }

  // A relative XDG_CONFIG_HOME counts as unset, so both environments end with no base directory
  // and the same error, before any path could be formed.
  for (const Environment& env : {Environment{}, Environment{.XDGConfigHome = "rel/xdg"}}) {
    Result<Config> cfg = Load(env);
    ASSERT_FALSE(cfg.has_value());
    EXPECT_EQ(cfg.error().Text(),
              "resolve user config dir: neither $XDG_CONFIG_HOME nor $HOME are defined");
  }
}

// Two profiles under one configuration directory, each with its own seeds, load side by side in
// one process and keep to their own files.
TEST_F(ConfigTest, TwoProfilesLoadInOneProcess) {
  const std::string xdg = tmp_ + "/xdg";
  const Environment ann{.Profile = "ann", .XDGConfigHome = xdg, .DisplayName = "Ann", .Age = "30"};
  // Bob has no age and Ann has no device label, so a seed leaking from one load into the other
  // would replace the 0 or the "primary" checked below.
  const Environment bob{
      .Profile = "bob", .XDGConfigHome = xdg, .DisplayName = "Bob", .DeviceLabel = "phone"};
  Config a = mustLoad(ann);
  Config b = mustLoad(bob);
  EXPECT_EQ(a.DataDir, xdg + "/norvex/ann");
  EXPECT_EQ(b.DataDir, xdg + "/norvex/bob");
  // Default is given the directory that Load resolved, so the comparison covers the whole record,
  // paths included.
  EXPECT_EQ(a, Default("ann", a.DataDir, ann));
  EXPECT_EQ(b, Default("bob", b.DataDir, bob));
  EXPECT_EQ(a.Identity.DisplayName, "Ann");
  EXPECT_EQ(a.Identity.Age, 30);
  EXPECT_EQ(a.Identity.DeviceLabel, "primary");
  EXPECT_EQ(b.Identity.DisplayName, "Bob");
  EXPECT_EQ(b.Identity.Age, 0);
  EXPECT_EQ(b.Identity.DeviceLabel, "phone");

  // A change saved to one profile is found there alone.
  a.Network.ListenPort = 4101;
  // Save takes the target from the record's own Paths and DataDir and needs no environment, so it
  // is the record alone that decides which profile is written.
  ASSERT_TRUE(Save(a).has_value());
  EXPECT_EQ(mustLoad(ann), a);
  EXPECT_EQ(mustLoad(bob), b);
  EXPECT_EQ(entries(xdg + "/norvex"), (std::vector<std::string>{"ann", "bob"}));
}

// Without an argument Load reads the process's variables, each into its own field.
TEST_F(ConfigTest, ProcessEnvironmentIsTheDefault) {
  // Pairs each variable with the field it must land in; the same table drives saving, clearing,
  // setting and comparing.
  const std::pair<const char*, std::string Environment::*> variables[] = {
      {"NORVEX_PROFILE", &Environment::Profile},
      {"NORVEX_DATA_DIR", &Environment::DataDir},
      {"XDG_CONFIG_HOME", &Environment::XDGConfigHome},
      {"HOME", &Environment::Home},
      {"NORVEX_LOG_LEVEL", &Environment::LogLevel},
      {"NORVEX_DISPLAY_NAME", &Environment::DisplayName},
      {"NORVEX_DESCRIPTION", &Environment::Description},
      {"NORVEX_AGE", &Environment::Age},
      {"NORVEX_DEVICE_LABEL", &Environment::DeviceLabel},
  };
  // The optional tells an unset variable from one set to the empty string, so each can be put back
  // as it was. Values are copied because later setenv and unsetenv calls may invalidate what
  // getenv returned.
  std::vector<std::pair<const char*, std::optional<std::string>>> saved;
  for (const auto& [name, field] : variables) {
    const char* v = std::getenv(name);
    saved.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }
  // Must be called before the first fatal assertion below, since that returns from the test and
  // would leave altered variables to the tests that run after it in this process.
  auto restore = [&] {
    for (const auto& [name, value] : saved) {
      if (value) {
        ::setenv(name, value->c_str(), 1);
      } else {
        ::unsetenv(name);
      }
    }
  };

  // Clearing first makes the comparison with an empty Environment independent of the machine the
  // test runs on.
  for (const auto& [name, field] : variables) ::unsetenv(name);
  EXPECT_EQ(Environment::FromProcess(), Environment{});
  Environment want;
  for (const auto& [name, field] : variables) {
    // Each variable holds its own name, so two swapped fields would be noticed, and the spaces
    // around it show that FromProcess does not trim.
    const std::string value = std::string(" ") + name + " ";
    ::setenv(name, value.c_str(), 1);
    want.*field = value;
  }
  EXPECT_EQ(Environment::FromProcess(), want);

  ::setenv("NORVEX_DATA_DIR", dataDir_.c_str(), 1);
  ::setenv("NORVEX_AGE", "41", 1);
  // NORVEX_DATA_DIR now points into the test's directory, so the file is created there although
  // XDG_CONFIG_HOME and HOME hold unusable text.
  Result<Config> cfg = Load();
  // Captured before the variables are restored, so that the same environment can be passed
  // explicitly for the last comparison.
  Environment process = Environment::FromProcess();
  restore();
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Text();
  // The variable holds this name with a space on each side, so the trimming happened in Load.
  EXPECT_EQ(cfg->Profile, "NORVEX_PROFILE");
  EXPECT_EQ(cfg->DataDir, dataDir_);
  EXPECT_EQ(cfg->Identity.DisplayName, "NORVEX_DISPLAY_NAME");
  EXPECT_EQ(cfg->Identity.Age, 41);
  EXPECT_EQ(*cfg, mustLoad(process));
}

// Loads a version 1 file and the same text without its version, and expects the same upgraded
// record from both. loadFile also checks that the bytes on disk stay as they were, so the upgrade
// is made again on each load until someone saves.
TEST_F(ConfigTest, UpgradesVersionOneInMemoryOnly) {
  const std::string fixture = readBytes(NORVEX_TESTDATA_DIR "/version1_config.json");
  ASSERT_FALSE(fixture.empty());
  const std::string unversioned = replaceAll(fixture, "\"version\": 1,", "");
  // If the fixture's spacing changed, replaceAll would find nothing and the loop would test the
  // same text twice; this catches that.
  ASSERT_NE(unversioned, fixture);
  // The load resolves to this profile, which has to win over whatever the file stores.
  env_.Profile = "work";

  for (const std::string& text : {fixture, unversioned}) {
    Config cfg = loadFile(text);
    EXPECT_EQ(cfg.Version, 8);
    const NetworkConfig& n = cfg.Network;
    // The upgrade turns these five switches on together.
    EXPECT_TRUE(n.EnableQuic && n.EnableHolePunch && n.EnableAutoRelay && n.EnableNatPortMap &&
                n.EnableAutoNat);
    EXPECT_TRUE(n.EnableRelayServer);
    EXPECT_TRUE(n.EnableNatService);
    EXPECT_TRUE(n.StunServers.empty());
    EXPECT_EQ(n.StunTimeout, "3s");
    EXPECT_FALSE(n.AdvertiseStun);
    EXPECT_EQ(n.DynamicRepublishMinInterval, "30s");
    EXPECT_EQ(n.HolePunchUdpPrimingAttempts, 4);
    EXPECT_EQ(n.HolePunchMixedPrimingInterval, "150ms");
    // Everything that was stored and usable stays.
    EXPECT_EQ(n.ListenPort, 4001);
    EXPECT_EQ(n.StaticRelays, std::vector<std::string>{"/ip4/192.0.2.1/tcp/4001/p2p/relay"});
    EXPECT_FALSE(cfg.Discovery.MdnsEnabled);
    EXPECT_EQ(cfg.Discovery.DhtBootstrap,
              std::vector<std::string>{"/ip4/192.0.2.2/tcp/4001/p2p/boot"});
    EXPECT_EQ(cfg.Mailbox.Delegates, std::vector<std::string>{"abcdef"});
    EXPECT_EQ(cfg.Mailbox.FetchMaxBackoff, "15m");
    EXPECT_EQ(cfg.Logging.Level, "debug");
    EXPECT_EQ(cfg.Identity.DisplayName, "Ann");
    EXPECT_EQ(cfg.Identity.Description, "likes tea");
    EXPECT_EQ(cfg.Identity.Age, 42);
    EXPECT_EQ(cfg.Identity.DeviceLabel, "laptop");
    // Where the file says it lives is replaced by where it was found.
    EXPECT_EQ(cfg.Profile, "work");
    EXPECT_EQ(cfg.DataDir, dataDir_);
    EXPECT_EQ(cfg.Paths, defaultPaths(dataDir_));
  }
}

// Shows from which version a stored setting is believed. Version 2 keeps its switches but has its
// STUN settings and republish interval reset, so "9s" becomes "3s" and "2m" becomes "30s". Version
// 3 keeps the STUN settings, and version 4 and later keep the interval as well.
TEST_F(ConfigTest, LaterVersionsKeepWhatTheyKnew) {
  struct Case {
    int64_t version;
    // False in each row, because the switches are forced on only for files older than version 2,
    // which the test above covers.
    bool switchesOn;
    bool stunKept;
    bool republishKept;
  } cases[] = {
      {2, false, false, false}, {3, false, true, false}, {4, false, true, true},
      {7, false, true, true},   {8, false, true, true},  {12, false, true, true},
  };
  for (const auto& c : cases) {
    Config cfg = loadFile(R"({"version": )" + std::to_string(c.version) + R"(, "network": {
      "enable_quic": false, "enable_auto_nat": false,
      "stun_servers": ["stun.example.org:3478"], "stun_timeout": "9s", "advertise_stun": true,
      "dynamic_republish_min_interval": "2m"}})");
    const NetworkConfig& n = cfg.Network;
    // Older files are raised to 8, while a higher number is left alone: 2 becomes 8 and 12 stays
    // 12.
    EXPECT_EQ(cfg.Version, std::max<int64_t>(c.version, 8)) << c.version;
    EXPECT_EQ(n.EnableQuic, c.switchesOn) << c.version;
    EXPECT_EQ(n.EnableAutoNat, c.switchesOn) << c.version;
    EXPECT_EQ(n.StunServers, c.stunKept ? std::vector<std::string>{"stun.example.org:3478"}
                                        : std::vector<std::string>{})
        << c.version;
    EXPECT_EQ(n.StunTimeout, c.stunKept ? "9s" : "3s") << c.version;
    EXPECT_EQ(n.AdvertiseStun, c.stunKept) << c.version;
    EXPECT_EQ(n.DynamicRepublishMinInterval, c.republishKept ? "2m" : "30s") << c.version;
  }
}

// Most of these texts carry no version and are therefore upgraded like version 1 as well as
// filled. A case that checks a setting the upgrade resets must state a version, as the one about
// switches does with 8.
TEST_F(ConfigTest, LoadFillsUnusableValues) {
  struct Case {
    const char* name;
    std::string json;
    // Receives the record after loading; loadFile has by then checked that the filled values were
    // not written back.
    std::function<void(const Config&)> check;
  } cases[] = {
      {"blank mdns service switches mdns on",
       R"({"discovery": {"mdns_enabled": false, "mdns_service": "  "}})",
       [](const Config& c) {
         // The service name and its switch are filled as a pair: a blank name restores the default
         // name and turns mDNS on, even though the file says false.
         EXPECT_TRUE(c.Discovery.MdnsEnabled);
         EXPECT_EQ(c.Discovery.MdnsService, "_norvex._udp");
       }},
      {"named mdns service keeps mdns off",
       R"({"discovery": {"mdns_enabled": false, "mdns_service": "_x._udp"}})",
       [](const Config& c) {
         // With a usable name the stored false is respected, so turning mDNS off in a file
         // requires keeping a name there.
         EXPECT_FALSE(c.Discovery.MdnsEnabled);
         EXPECT_EQ(c.Discovery.MdnsService, "_x._udp");
       }},
      {"empty dht namespace switches dht on",
       R"({"discovery": {"dht_enabled": false, "dht_namespace": ""}})",
       [](const Config& c) {
         // The DHT namespace and its switch follow the same pairing.
         EXPECT_TRUE(c.Discovery.DhtEnabled);
         EXPECT_EQ(c.Discovery.DhtNamespace, "norvex/v1");
       }},
      {"named dht namespace keeps dht off",
       R"({"discovery": {"dht_enabled": false, "dht_namespace": "other/v2"}})",
       [](const Config& c) {
         EXPECT_FALSE(c.Discovery.DhtEnabled);
         EXPECT_EQ(c.Discovery.DhtNamespace, "other/v2");
       }},
      {"reachability public", R"({"network": {"force_reachability": " Public "}})",
       [](const Config& c) { EXPECT_EQ(c.Network.ForceReachability, "public"); }},
      {"reachability private", R"({"network": {"force_reachability": "PRIVATE"}})",
       [](const Config& c) { EXPECT_EQ(c.Network.ForceReachability, "private"); }},
      {"reachability other word", R"({"network": {"force_reachability": "auto"}})",
       [](const Config& c) { EXPECT_EQ(c.Network.ForceReachability, ""); }},
      {"level of spaces stays", R"({"logging": {"level": "  "}})",
       [](const Config& c) { EXPECT_EQ(c.Logging.Level, "  "); }},
      {"empty level", R"({"logging": {"level": ""}})",
       [](const Config& c) { EXPECT_EQ(c.Logging.Level, "info"); }},
      {"null lists",
       R"({"network": {"static_relays": null, "stun_servers": null},
           "discovery": {"dht_bootstrap": null}, "mailbox": {"delegates": null},
           "files": {"shared_roots": null}})",
       [](const Config& c) {
         // A null list decodes to an empty one and is not a decode error.
         EXPECT_TRUE(c.Network.StaticRelays.empty());
         EXPECT_TRUE(c.Network.StunServers.empty());
         EXPECT_TRUE(c.Discovery.DhtBootstrap.empty());
         EXPECT_TRUE(c.Mailbox.Delegates.empty());
         EXPECT_TRUE(c.Files.SharedRoots.empty());
       }},
      {"stored places replaced",
       R"({"profile": "old", "data_dir": "/x", "paths": {"config_path": "/x/c",
           "db_path": "/x/d", "log_path": "/x/l"}, "identity": {"display_name": "Ann"}})",
       [](const Config& c) {
         // The profile and paths come from where the file was found, whatever it says about
         // itself.
         EXPECT_EQ(c.Profile, "default");
         EXPECT_EQ(c.Paths.DbPath, c.DataDir + "/norvex.sqlite");
         // A usable name is kept. In the two cases that follow, a blank one is filled from the
         // stored profile if that is usable, and otherwise from the resolved one, so the fill has
         // to happen before the stored profile is lost.
         EXPECT_EQ(c.Identity.DisplayName, "Ann");
       }},
      {"blank display name takes the stored profile",
       R"({"profile": "stored", "identity": {"display_name": " "}})",
       [](const Config& c) { EXPECT_EQ(c.Identity.DisplayName, "stored"); }},
      {"blank display name and profile take the resolved profile",
       R"({"profile": " ", "identity": {"display_name": ""}})",
       [](const Config& c) { EXPECT_EQ(c.Identity.DisplayName, "default"); }},
      {"identity cleaned",
       R"({"identity": {"age": 200, "description": " x ", "device_label": "\t"}})",
       [](const Config& c) {
         // Ages are limited to 0 through 150 on load, so 200 becomes 150 and, in the next case, -3
         // becomes 0.
         EXPECT_EQ(c.Identity.Age, 150);
         EXPECT_EQ(c.Identity.Description, "x");
         EXPECT_EQ(c.Identity.DeviceLabel, "primary");
       }},
      {"negative age", R"({"identity": {"age": -3}})",
       [](const Config& c) { EXPECT_EQ(c.Identity.Age, 0); }},
      {"integers below one",
       R"({"network": {"listen_port": -1, "hole_punch_udp_priming_attempts": 0,
           "hole_punch_mixed_priming_attempts": -4},
           "mailbox": {"channel_batch_size": 0, "file_payload_max_stored_bytes": -1},
           "receipts": {"retry_batch_size": 0}, "files": {"mailbox_payload_max_contacts": -9}})",
       [](const Config& c) {
         // The listen port is not among the integers that get a default when below one; -1 comes
         // through unchanged, while the counts and sizes under it are replaced.
         EXPECT_EQ(c.Network.ListenPort, -1);
         EXPECT_EQ(c.Network.HolePunchUdpPrimingAttempts, 4);
         EXPECT_EQ(c.Network.HolePunchMixedPrimingAttempts, 2);
         EXPECT_EQ(c.Mailbox.ChannelBatchSize, 32);
         EXPECT_EQ(c.Mailbox.FilePayloadMaxStoredBytes, 1073741824);
         EXPECT_EQ(c.Receipts.RetryBatchSize, 16);
         EXPECT_EQ(c.Files.MailboxPayloadMaxContacts, 4);
       }},
      {"blank texts, usable ones untouched",
       R"({"mailbox": {"fetch_interval": " ", "channel_prune_pending_age": " 48h "},
           "channels": {"auto_resend_refresh_after": ""}, "files": {"mailbox_payload_mode": " "},
           "network": {"hole_punch_udp_priming_interval": "\n"}})",
       [](const Config& c) {
         // Blank here means empty after trimming. logging.level is stricter in the case above: two
         // spaces stay, and only an empty string becomes "info".
         EXPECT_EQ(c.Mailbox.FetchInterval, "30s");
         // Trimming serves only the blank test; a usable text keeps its surrounding spaces.
         EXPECT_EQ(c.Mailbox.ChannelPrunePendingAge, " 48h ");
         EXPECT_EQ(c.Channels.AutoResendRefreshAfter, "24h");
         EXPECT_EQ(c.Files.MailboxPayloadMode, "accept");
         EXPECT_EQ(c.Network.HolePunchUdpPrimingInterval, "250ms");
       }},
      {"switches never touched",
       R"({"version": 8, "network": {"enable_relay_server": true, "enable_quic": false},
           "mailbox": {"fetch_paused": true}, "channels": {"auto_refresh_dm": true}})",
       [](const Config& c) {
         EXPECT_TRUE(c.Network.EnableRelayServer);
         // Stays false because the text states version 8; without a version the upgrade would turn
         // it on.
         EXPECT_FALSE(c.Network.EnableQuic);
         EXPECT_TRUE(c.Mailbox.FetchPaused);
         EXPECT_TRUE(c.Channels.AutoRefreshDm);
       }},
      {"keys match regardless of case, unknown keys ignored",
       R"({"VERSION": 9, "Network": {"Listen_Port": 7}, "extra": [1]})",
       [](const Config& c) {
         // Keys match in any case, and 9 stays because it is above the version an upgrade would
         // set.
         EXPECT_EQ(c.Version, 9);
         EXPECT_EQ(c.Network.ListenPort, 7);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.check(loadFile(c.json));
  }
}

// The expected texts follow the wording of Go's encoding/json, including its type names, and are
// compared in full. An empty file is a decode error and is not treated like a missing one, which
// would be filled with defaults.
TEST_F(ConfigTest, DecodeFailuresLeaveTheFile) {
  struct Case {
    const char* text;
    // For a nested field the message gives the enclosing struct type and then the dotted path of
    // JSON keys, as in NetworkConfig.network.listen_port.
    const char* want;
  } cases[] = {
      {"", "decode config: unexpected end of JSON input"},
      {R"({"version": 8,)", "decode config: unexpected end of JSON input"},
      {"{} x", "decode config: invalid character 'x' after top-level value"},
      {"[]", "decode config: json: cannot unmarshal array into Go value of type config.Config"},
      {R"({"version": "8"})",
       "decode config: json: cannot unmarshal string into Go struct field Config.version of type "
       "int64"},
      {R"({"network": {"listen_port": "4001"}})",
       "decode config: json: cannot unmarshal string into Go struct field "
       "NetworkConfig.network.listen_port of type int64"},
      {R"({"files": {"shared_roots": [1]}})",
       "decode config: json: cannot unmarshal number into Go struct field "
       "FilesConfig.files.shared_roots of type string"},
      {R"({"discovery": true})",
       "decode config: json: cannot unmarshal bool into Go struct field Config.discovery of type "
       "config.DiscoveryConfig"},
  };
  for (const auto& c : cases) {
    writeBytes(configPath(), c.text);
    Result<Config> cfg = Load(env_);
    ASSERT_FALSE(cfg.has_value()) << c.text;
    EXPECT_EQ(cfg.error().Text(), c.want);
    // Load must not replace a file it cannot decode, or the user's settings would be lost to a
    // typing mistake.
    EXPECT_EQ(readBytes(configPath()), c.text);
  }
}

// Each step puts a different obstacle in place and removes it before the next, since the steps
// share one directory.
TEST_F(ConfigTest, ReportsFileSystemFailures) {
  // A directory where the file belongs cannot be read.
  fs::create_directories(configPath());
  Result<Config> cfg = Load(env_);
  ASSERT_FALSE(cfg.has_value());
  EXPECT_EQ(cfg.error().Text(), "read config: read " + configPath() + ": is a directory");
  fs::remove(configPath());

  // A file that cannot be examined is not a missing one.
  fs::create_symlink("config.json", configPath());
  // The link points to its own name, so stat fails with a loop error instead of "no such file".
  // Taking that for a missing file would send Load on to write defaults.
  cfg = Load(env_);
  ASSERT_FALSE(cfg.has_value());
  EXPECT_EQ(cfg.error().Text(),
            "stat config: stat " + configPath() + ": too many levels of symbolic links");
  fs::remove(configPath());

  // A data directory below a regular file cannot be made, by Load or by Save.
  writeBytes(tmp_ + "/file", "x");
  // Set directly, without setDataDir, because configPath() is not used from here on.
  env_.DataDir = tmp_ + "/file/sub";
  cfg = Load(env_);
  ASSERT_FALSE(cfg.has_value());
  // The error names the component that stopped the creation, the regular file, and not the deeper
  // directory that was asked for.
  EXPECT_EQ(cfg.error().Text(), "create data dir: mkdir " + tmp_ + "/file: not a directory");
  // Default only builds the record for this impossible path; the failure appears when Save tries
  // to make the directory.
  Result<void> saved = Save(Default("default", tmp_ + "/file/sub", env_));
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().Text(), "create data dir: mkdir " + tmp_ + "/file: not a directory");
}

TEST_F(ConfigTest, UnreadableFile) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads any file";
  writeBytes(configPath(), "{}");
  ::chmod(configPath().c_str(), 0);
  // Mode 0 on the file does not hinder stat, which needs only search permission on the directory,
  // so the error comes from opening the file.
  Result<Config> cfg = Load(env_);
  ASSERT_FALSE(cfg.has_value());
  EXPECT_EQ(cfg.error().Text(), "read config: open " + configPath() + ": permission denied");
}

// Save does not validate: an age of 200 goes to disk as it is, and the limit of 150 applies when
// the file is loaded again.
TEST_F(ConfigTest, SaveWritesTheRecordUnchanged) {
  Config cfg = mustLoad();
  cfg.Identity.DisplayName = "Ann <&>";
  cfg.Identity.Age = 200;
  cfg.Network.EnableRelayServer = true;
  cfg.Network.StaticRelays = {"/ip4/192.0.2.1/tcp/4001/p2p/relay"};
  cfg.Discovery.DhtBootstrap = {"a", "b"};
  cfg.Mailbox.Delegates = {"fp1"};
  cfg.Files.SharedRoots = {"/home/ann/shared"};
  ASSERT_TRUE(Save(cfg).has_value());
  EXPECT_EQ(entries(dataDir_), std::vector<std::string>{"config.json"});
  EXPECT_EQ(modeOf(configPath()), 0600u);
  const std::string text = readBytes(configPath());
  EXPECT_NE(text.find("\"display_name\": \"Ann \\u003c\\u0026\\u003e\","), std::string::npos);
  EXPECT_NE(text.find("\"age\": 200,"), std::string::npos);
  EXPECT_NE(text.find("\"dht_bootstrap\": [\n      \"a\",\n      \"b\"\n    ]"), std::string::npos);

  Config back = mustLoad();
  // The age is the one field that loading changes in this record, so the expectation is adjusted
  // before comparing.
  cfg.Identity.Age = 150;
  EXPECT_EQ(back, cfg);

  // No defaults and no recomputed paths: the file gets the record as it is, in a directory that
  // Save makes with its parents.
  Config odd;
  // A default-constructed record makes any help from Save visible: its version would rise from 3,
  // or its empty strings would be filled.
  odd.Version = 3;
  odd.DataDir = tmp_ + "/a/b/c";
  // The unusual file name shows that Save uses the stored path and does not derive config.json
  // from DataDir.
  odd.Paths.ConfigPath = odd.DataDir + "/elsewhere.json";
  ASSERT_TRUE(Save(odd).has_value());
  for (const char* dir : {"/a", "/a/b", "/a/b/c"}) EXPECT_EQ(modeOf(tmp_ + dir), 0700u) << dir;
  const std::string oddText = readBytes(odd.Paths.ConfigPath);
  // Searching backwards from position 0 can only match at the start, so this checks a prefix.
  EXPECT_EQ(oddText.rfind("{\n  \"version\": 3,\n  \"profile\": \"\",\n", 0), 0u) << oddText;
  EXPECT_NE(oddText.find("\"level\": \"\""), std::string::npos);
  // An empty list is written as [], not null.
  EXPECT_NE(oddText.find("\"shared_roots\": []\n  }\n}"), std::string::npos);

  // Directories that exist keep their mode.
  fs::create_directories(tmp_ + "/open");
  ::chmod((tmp_ + "/open").c_str(), 0755);
  odd.DataDir = tmp_ + "/open";
  odd.Paths.ConfigPath = odd.DataDir + "/config.json";
  ASSERT_TRUE(Save(odd).has_value());
  EXPECT_EQ(modeOf(tmp_ + "/open"), 0755u);
}

// Forces the write itself to fail after the temporary file exists, and checks that the old file
// keeps its content and the temporary one is removed.
TEST_F(ConfigTest, FailedSaveKeepsTheOldFile) {
  Config cfg = mustLoad();
  const std::string before = readBytes(configPath());
  cfg.Identity.DisplayName = "changed";

  // A file size limit makes the write fail part way, even for root.
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Exceeding the limit raises SIGXFSZ, which by default ends the process. Ignoring it before the
  // limit is lowered lets write return an error instead.
  auto previous = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  // Only the soft limit is lowered. The hard one stays, so the process may raise the soft limit
  // again without privileges.
  small.rlim_cur = 100;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  Result<void> r = Save(cfg);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  // The limit is lifted before the signal handling is restored, and both before the fatal
  // assertion, so that neither affects later output or tests.
  std::signal(SIGXFSZ, previous);

  ASSERT_FALSE(r.has_value());
  const std::string text = r.error().Text();
  // The end of the temporary name varies, so only the text before it and the reason after it are
  // compared.
  EXPECT_EQ(text.rfind("write config: write " + dataDir_ + "/.config.json.tmp-", 0), 0u) << text;
  // 16 is the length of ": file too large".
  EXPECT_EQ(text.substr(text.size() - 16), ": file too large") << text;
  EXPECT_EQ(readBytes(configPath()), before);
  EXPECT_EQ(entries(dataDir_), std::vector<std::string>{"config.json"});
}

// Mode 0500 still lets the directory be read and entered, but no file can be created in it, so
// Save fails before anything is written.
TEST_F(ConfigTest, SaveIntoReadOnlyDirectory) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into any directory";
  Config cfg = mustLoad();
  const std::string before = readBytes(configPath());
  ::chmod(dataDir_.c_str(), 0500);
  Result<void> r = Save(cfg);
  ::chmod(dataDir_.c_str(), 0700);
  // The mode was put back before this assertion because TearDown repairs only tmp_; a data
  // directory left at 0500 could not be emptied.
  ASSERT_FALSE(r.has_value());
  // The message shows the name pattern with its asterisk, not a generated name, so the whole text
  // can be compared.
  EXPECT_EQ(r.error().Text(),
            "write config: createtemp " + dataDir_ + "/.config.json.tmp-*: permission denied");
  EXPECT_EQ(readBytes(configPath()), before);
}

// The directory as Load creates it draws no warning; the same directory at 0755 does, with its
// mode given as four octal digits.
TEST_F(ConfigTest, WarnsOnlyAboutADataDirOpenToOthers) {
  Config cfg = mustLoad();
  EXPECT_EQ(modeOf(dataDir_), 0700u);
  EXPECT_EQ(DataDirWarning(cfg), std::nullopt);
  ASSERT_EQ(::chmod(dataDir_.c_str(), 0755), 0);
  EXPECT_EQ(DataDirWarning(cfg), "data directory " + dataDir_ +
                                     " is open to other users (mode 0755); it should be 0700");
}

}  // namespace
}  // namespace norvex::config
