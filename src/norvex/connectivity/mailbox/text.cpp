/*
 * Provides the shared error for a missing owner and turns times into text, with the zero time as
 * an empty string or no value.
 */
#include "norvex/base/text.h"

#include <optional>
#include <string>
#include <string_view>

#include "norvex/connectivity/mailbox/mailbox_internal.h"

namespace norvex::mailbox {

const Error errOwnerRequired = NewError("owner fingerprint is required");

std::string timeString(Time t) { return t.IsZero() ? std::string() : t.FormatRFC3339Nano(); }

std::optional<std::string> formatOptionalTime(Time t) {
  if (t.IsZero()) return std::nullopt;
  return t.FormatRFC3339Nano();
}

}  // namespace norvex::mailbox
