#pragma once

#include <cstdlib>

#include "norvex/base/json.h"

// A value that decoded writes and reads back to the same canonical text; anything else is a
// finding.
template <class T>
void AbortUnlessRoundTrips(const T& value) {
  auto text = norvex::CanonicalJSON(ToJSON(value));
  if (!text) std::abort();
  T again;
  if (!norvex::DecodeJSON(*text, again)) std::abort();
  auto text2 = norvex::CanonicalJSON(ToJSON(again));
  if (!text2 || *text2 != *text) std::abort();
}
