#pragma once

#include <gtest/gtest.h>

#include <QApplication>

#include "dovavarod/theme/offscreen_app_test_util.h"

namespace dovavarod::theme {

// Set by a test that runs its own binary again on a virtual X server it started: the
// application is then made on the platform that the environment names.
inline constexpr char kOnXVariable[] = "DOVAVAROD_TEST_ON_X";

// One offscreen QApplication for the whole test binary (see newOffscreenApplication), made before
// the first test and deleted after the last.
class QtEnvironment : public ::testing::Environment {
 public:
  explicit QtEnvironment(bool styled) : styled_(styled) {}
  void SetUp() override {
    app_ = qEnvironmentVariableIsSet(kOnXVariable) ? newTestApplication(argc_, argv_, styled_)
                                                   : newOffscreenApplication(argc_, argv_, styled_);
  }
  void TearDown() override {
    delete app_;
    app_ = nullptr;
  }

 private:
  bool styled_;
  int argc_ = 1;
  char name_[16] = "dovavarod_test";
  char* argv_[2] = {name_, nullptr};
  QApplication* app_ = nullptr;
};

}  // namespace dovavarod::theme
