/*
 * Exercises the logger through real files: each fixture test opens a log with New, writes records,
 * closes it and reads the file back line by line. Covered are the level names and filtering, the
 * order and types of the keys, appending, the file mode, the error for a path that cannot be
 * opened, and writing from several threads. Closing comes before reading throughout, and a record
 * logged after it must leave no trace.
 */
#include "norvex/logging/logging.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "norvex/base/json.h"

namespace norvex::logging {
namespace {

namespace fs = std::filesystem;

// Gives each test its own empty directory and removes it afterwards. The log file itself is not
// made here, so New has to create it.
class LoggingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep test processes that run side by side out of each
    // other's files.
    dir_ = fs::temp_directory_path() /
           ("norvex-logging-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an aborted run with the same process id may have left, since the logger appends
    // and old lines would spoil the counts.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = (dir_ / "norvex.log").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::vector<std::string> lines() const {
    std::ifstream in(path_);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  fs::path dir_;
  std::string path_;
};

// Names are trimmed and matched in any case but must be whole: "warning" is not "warn" and falls
// back to info.
TEST(ParseLevelTest, Table) {
  struct Case {
    const char* text;
    Level want;
  } cases[] = {
      {"debug", Level::kDebug},  {" Warn ", Level::kWarn},     {"ERROR", Level::kError},
      {"info", Level::kInfo},    {"", Level::kInfo},           {"warning", Level::kInfo},
      {"verbose", Level::kInfo}, {"\tdebug\n", Level::kDebug},
  };
  for (const auto& c : cases) EXPECT_EQ(parseLevel(c.text), c.want) << c.text;
}

TEST_F(LoggingTest, RecordsKeepKeyOrderAndTypes) {
  auto opened = New("debug", path_);
  ASSERT_TRUE(opened) << opened.error().Text();
  opened->logger.Info("delivered", {{"count", 3},
                                    {"peer", "abc<def"},
                                    {"ok", true},
                                    {"took", std::chrono::milliseconds(5)},
                                    {"error", NewError("boom")},
                                    {"ratio", 0.5}});
  opened->logger.Debug("quiet");
  ASSERT_TRUE(opened->closer.Close());
  // The logger still shares the sink with the closer, whose descriptor is now -1, so this call
  // writes nothing and the file keeps two lines.
  opened->logger.Error("after close is dropped");

  auto got = lines();
  ASSERT_EQ(got.size(), 2u);
  auto record = ParseJSON(got[0]);
  ASSERT_TRUE(record);
  std::vector<std::string> keys;
  for (const auto& [k, v] : record->items()) keys.push_back(k);
  // The three fixed keys come first, then the attributes in the order of the call.
  EXPECT_EQ(keys, (std::vector<std::string>{"time", "level", "msg", "count", "peer", "ok", "took",
                                            "error", "ratio"}));
  EXPECT_EQ((*record)["level"], "INFO");
  EXPECT_EQ((*record)["count"], 3);
  EXPECT_EQ((*record)["peer"], "abc<def");
  EXPECT_EQ((*record)["ok"], true);
  // Durations are logged in nanoseconds: 5 ms is 5,000,000.
  EXPECT_EQ((*record)["took"], 5000000);
  EXPECT_EQ((*record)["error"], "boom");
  // Local time with its offset (or Z) and a parseable instant.
  const std::string time = (*record)["time"];
  EXPECT_TRUE(ParseRFC3339(time)) << time;
  EXPECT_EQ(nlohmann::ordered_json::parse(got[1])["level"], "DEBUG");
}

TEST_F(LoggingTest, LevelFilters) {
  auto opened = New(" warn ", path_);
  ASSERT_TRUE(opened);
  opened->logger.Debug("d");
  opened->logger.Info("i");
  opened->logger.Warn("w");
  opened->logger.Error("e");
  ASSERT_TRUE(opened->closer.Close());
  auto got = lines();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(nlohmann::ordered_json::parse(got[0])["msg"], "w");
  EXPECT_EQ(nlohmann::ordered_json::parse(got[1])["msg"], "e");
}

// Two rounds of open, log and close on one path must leave both records, in order.
TEST_F(LoggingTest, AppendsAcrossRunsWithPrivateMode) {
  for (const char* msg : {"first run", "second run"}) {
    auto opened = New("info", path_);
    ASSERT_TRUE(opened);
    opened->logger.Info(msg);
    ASSERT_TRUE(opened->closer.Close());
  }
  auto got = lines();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(nlohmann::ordered_json::parse(got[0])["msg"], "first run");
  EXPECT_EQ(nlohmann::ordered_json::parse(got[1])["msg"], "second run");
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  // Only the permission bits are compared; st_mode also holds the file type.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(LoggingTest, OpenFailureNamesTheFile) {
  // The parent directory does not exist, and New creates the file but no directories.
  auto opened = New("info", (dir_ / "missing" / "norvex.log").string());
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().Text(), "open log file: open " +
                                       (dir_ / "missing" / "norvex.log").string() +
                                       ": no such file or directory");
}

TEST_F(LoggingTest, ThreadsNeverInterleave) {
  auto opened = New("info", path_);
  ASSERT_TRUE(opened);
  // Long records give a torn or mixed line a real chance to show.
  const std::string payload(3000, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i)
        opened->logger.Info("line", {{"thread", t}, {"payload", payload}});
    });
  }
  // Joined before the close, or late records would be dropped and the count of 8 * 200 = 1600
  // would fall short.
  for (auto& th : threads) th.join();
  ASSERT_TRUE(opened->closer.Close());
  auto got = lines();
  ASSERT_EQ(got.size(), 1600u);
  for (const auto& line : got) ASSERT_TRUE(ParseJSON(line)) << line.substr(0, 80);
}

TEST(LoggerTest, DefaultDropsEverything) {
  Logger logger;
  EXPECT_FALSE(logger.Enabled(Level::kError));
  logger.Error("nowhere");
}

}  // namespace
}  // namespace norvex::logging
