#pragma once

#include "norvex/records/device.h"
#include "norvex/records/local_identity.h"

namespace norvex::identity {

// The records live in records, below crypto, which seals with them; identity keeps their names.
using records::Device;
using records::LocalIdentity;

}  // namespace norvex::identity
