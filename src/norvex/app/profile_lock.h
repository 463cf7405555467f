#pragma once

// The one process a profile may be open in. Opening a profile holds an exclusive lock on a file
// in its data directory through an open descriptor, so a process that dies, however it dies,
// leaves no stale lock behind. The file's content (pid and start time) only tells a second
// process who holds it; the file itself stays when the holder ends.

#include <string>
#include <string_view>

#include "norvex/base/error.h"
#include "norvex/base/time.h"
#include "norvex/config/config.h"

namespace norvex::app {

inline constexpr std::string_view kProfileLockFile = "norvex.lock";

// What a second opening of a held profile fails with (told by identity); its text names the
// profile and the holder's pid.
inline const Error ErrProfileInUse = NewError("profile is already open in another process");

// The data directory of the profile env names, found without touching the file system: where
// its lock and whatever else one process per profile keeps live.
Result<std::string> ProfileDataDir(
    const config::Environment& env = config::Environment::FromProcess());

class ProfileLock {
 public:
  ProfileLock() = default;
  ProfileLock(ProfileLock&& other) noexcept;
  ProfileLock& operator=(ProfileLock&& other) noexcept;
  ProfileLock(const ProfileLock&) = delete;
  ProfileLock& operator=(const ProfileLock&) = delete;
  ~ProfileLock();

  // Takes the lock of dataDir for this process without waiting. A held profile fails with
  // "profile <profile> is already open in another process (pid N)" (ErrProfileInUse) and its
  // lock file is left exactly as it was; a file that cannot be opened or locked fails with the
  // system's error.
  // startedAt is written into the file for the reader's information.
  static Result<ProfileLock> Acquire(const std::string& dataDir, std::string_view profile,
                                     Time startedAt);

  bool Held() const { return fd_ >= 0; }
  // Gives the lock up; the file stays.
  void Release();

 private:
  explicit ProfileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace norvex::app
