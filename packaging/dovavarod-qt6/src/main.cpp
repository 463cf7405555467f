// The process entry point. Until the desktop window exists it reports the build it is and ends.
#include <cstdio>

#include "norvex/version/version.h"

int main() {
  const norvex::version::Info info = norvex::version::Current();
  std::printf("dovavarod %s (commit %s, built %s)\n", info.Release.c_str(), info.Commit.c_str(),
              info.BuiltAt.c_str());
  return 0;
}
