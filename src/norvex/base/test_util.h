#pragma once

#include <string>
#include <string_view>

#include "norvex/base/bytes.h"
#include "norvex/base/context.h"
#include "norvex/base/encoding.h"
#include "norvex/base/error.h"

namespace norvex {

// The context of test and benchmark calls that are never cancelled.
inline const Context kCtx = Context::Background();

// The result's error text for a test's failure message, or "<no error>".
template <class T>
std::string errorText(const Result<T>& r) {
  return r ? std::string("<no error>") : r.error().Text();
}

// The result's error text, or "" on success, for tables whose rows expect no error as "".
template <class T>
std::string errorOrEmpty(const Result<T>& r) {
  return r ? std::string() : r.error().Text();
}

// The bytes of a hexadecimal test vector.
inline Bytes hexBytes(std::string_view s) { return HexDecode(s).value(); }

}  // namespace norvex
