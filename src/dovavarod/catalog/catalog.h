#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>

#include "dovavarod/catalog/catalog_fields.h"

namespace dovavarod::catalog {

// Every translatable text of the interface, one member per text. A member may be a format with
// %s and %d placeholders that the window fills with norvex::Sprintf. Records are plain values.
struct Catalog {
#define DOVAVAROD_CATALOG_MEMBER(name) std::string name;
  DOVAVAROD_CATALOG_FIELDS(DOVAVAROD_CATALOG_MEMBER)
#undef DOVAVAROD_CATALOG_MEMBER

  bool operator==(const Catalog&) const = default;
};

// One interface language: its code and the name the language picker shows.
struct Language {
  std::string_view Code;
  std::string_view Name;
};

// The interface languages in the order of the language picker; English first.
inline constexpr std::array<Language, 7> kLanguages{{
    {"en", "English"},
    {"lt", "Lietuviu"},
    {"de", "Deutsch"},
    {"uk", "Ukrainska"},
    {"pl", "Polski"},
    {"et", "Eesti"},
    {"lv", "Latviesu"},
}};

// One member of Catalog with its name, as the text files spell it.
struct CatalogField {
  std::string_view name;
  std::string Catalog::*member;
};

// Every member of Catalog, in record order.
std::span<const CatalogField> catalogFields();

// Trims white space and lower-cases; a listed code stays, anything else becomes "en".
std::string NormalizeLanguage(std::string_view code);

// The texts of a language, every text it leaves empty taken from English. Never fails: an
// unlisted code gives English. Safe from any thread.
Catalog Text(std::string_view code);

// target with each empty member (length zero) replaced by english's; white space counts as text.
Catalog fillCatalogDefaults(const Catalog& english, Catalog target);

// The position of NormalizeLanguage(code) in kLanguages; 0 when unlisted.
int languageIndex(std::string_view code);

}  // namespace dovavarod::catalog
