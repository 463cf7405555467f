/*
 * Turns raw text from dialogs and peers into values the windows can use, trimming outer blanks
 * before anything is checked or compared.
 */
#include "dovavarod/viewmodels/small_texts.h"

#include "norvex/base/format.h"
#include "norvex/base/strconv.h"
#include "norvex/base/text.h"

namespace dovavarod::viewmodels {

using norvex::TrimSpace;

std::string labelOrDefault(std::string_view label, std::string_view fallback) {
  const std::string_view trimmed = TrimSpace(label);
  // A label of "  Docs " gives "Docs", while a fallback of "  /srv/a " is returned with its
  // blanks.
  return std::string(trimmed.empty() ? fallback : trimmed);
}

norvex::Result<int64_t> parseOptionalAge(std::string_view text) {
  const std::string_view trimmed = TrimSpace(text);
  if (trimmed.empty()) return int64_t{0};
  // Overflow fails here like any other bad text, so 9223372036854775808 gives the whole-number
  // error, while 9223372036854775807 parses and fails the range check below.
  auto age = norvex::ParseInt(trimmed, 64);
  if (!age) return norvex::Fail(norvex::NewError("age must be a whole number"));
  if (*age < 0 || *age > 150)
    return norvex::Fail(norvex::NewError("age must be between 0 and 150"));
  return *age;
}

void upsertContact(std::vector<norvex::contacts::Contact>& contacts,
                   const norvex::contacts::Contact& contact) {
  const std::string_view fingerprint = TrimSpace(contact.Fingerprint);
  if (fingerprint.empty()) return;
  for (auto& existing : contacts) {
    if (TrimSpace(existing.Fingerprint) == fingerprint) {
      // The whole record is overwritten, stored fingerprint included, and the search stops at the
      // first match.
      existing = contact;
      return;
    }
  }
  contacts.push_back(contact);
}

std::string safeDownloadName(std::string_view peerName) {
  std::string_view name = TrimSpace(peerName);
  if (const size_t cut = name.find_last_of("/\\"); cut != std::string_view::npos) {
    name = name.substr(cut + 1);
  }
  bool control = false;
  for (const char c : name) {
    // Without the cast, UTF-8 bytes from 0x80 up would be negative where char is signed and would
    // count as control characters.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) control = true;
  }
  if (name.empty() || name == "." || name == ".." || control) return "download";
  return std::string(name);
}

}  // namespace dovavarod::viewmodels
