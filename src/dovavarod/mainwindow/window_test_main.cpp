// The main of the shell's test programs that open windows over profiles: one Qt application for
// the whole program (theme::QtEnvironment), and the store refused on the interface thread
// through every test, so that a window that asks the store there fails the test that drove it.
// A test's own store calls run off that thread (windowtest::offInterface).
#include <gtest/gtest.h>

#include <cstdint>
#include <thread>

#include "dovavarod/theme/qt_environment_test_util.h"
#include "norvex/storage/sqlite/store.h"

namespace {

// Refuses the store on the thread that runs the tests (the interface thread) from each test's
// start, and fails the test if any statement was refused by its end.
class interfaceStoreGuard : public ::testing::EmptyTestEventListener {
 public:
  void OnTestStart(const ::testing::TestInfo&) override {
    before_ = norvex::sqlite::RefusedStatements();
    norvex::sqlite::RefuseStatementsOn(std::this_thread::get_id());
  }
  void OnTestEnd(const ::testing::TestInfo&) override {
    norvex::sqlite::RefuseStatementsOn(std::thread::id());
    EXPECT_EQ(norvex::sqlite::RefusedStatements() - before_, 0u)
        << "the store was called on the interface thread (see the lines above)";
  }

 private:
  uint64_t before_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new dovavarod::theme::QtEnvironment(true));
  ::testing::UnitTest::GetInstance()->listeners().Append(new interfaceStoreGuard);
  return RUN_ALL_TESTS();
}
