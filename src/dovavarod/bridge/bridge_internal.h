#pragma once

#include "norvex/base/error.h"

namespace dovavarod::bridge {

// What a read of a Backend without an application object fails with.
inline const norvex::Error ErrNoCore = norvex::NewError("application is not open");

}  // namespace dovavarod::bridge
