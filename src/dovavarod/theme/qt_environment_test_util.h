#pragma once

#include <gtest/gtest.h>

#include <QApplication>

#include "dovavarod/theme/offscreen_app_test_util.h"

namespace dovavarod::theme {

// One offscreen QApplication for the whole test binary (see newOffscreenApplication), made before
// the first test and deleted after the last.
class QtEnvironment : public ::testing::Environment {
 public:
  explicit QtEnvironment(bool styled) : styled_(styled) {}
  void SetUp() override { app_ = newOffscreenApplication(argc_, argv_, styled_); }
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
