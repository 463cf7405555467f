#pragma once

#include "norvex/records/contact.h"

namespace norvex::contacts {

// The record lives in records, below crypto, which seals to it; contacts keeps its name.
using records::Contact;

}  // namespace norvex::contacts
