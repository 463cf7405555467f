/*
 * Checks the text of errors made from an errno, with and without a path, and which sentinel each
 * one wraps.
 */
#include "norvex/base/oserror.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace norvex {
namespace {

TEST(OSErrorTest, TextsAndSentinels) {
  struct Case {
    int errnum;
    const char* text;
    const Error* sentinel;
  } cases[] = {
      {ENOENT, "open /x/config.json: no such file or directory", &ErrNotExist},
      {EACCES, "open /x/config.json: permission denied", &ErrPermission},
      {EEXIST, "open /x/config.json: file exists", &ErrExist},
      {EISDIR, "open /x/config.json: is a directory", nullptr},
  };
  for (const auto& c : cases) {
    Error err = PathError("open", "/x/config.json", c.errnum);
    EXPECT_EQ(err.Text(), c.text);
    // Tries all three sentinels on each row, so a wrong extra match fails too; the nullptr row
    // must match none.
    for (const Error* s : {&ErrNotExist, &ErrPermission, &ErrExist}) {
      // The extra wrap shows that a match survives a caller adding context.
      EXPECT_EQ(IsError(Errorf("read config: %w", err), *s), s == c.sentinel) << c.text;
    }
  }
  EXPECT_EQ(SyscallError("fsync", EIO).Text(), "fsync: input/output error");
}

}  // namespace
}  // namespace norvex
