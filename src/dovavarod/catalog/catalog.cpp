/*
 * Turns the embedded JSON text files into one filled Catalog per language and hands out copies.
 * The first call to Text builds the table: each file is parsed, gaps are filled from English, and
 * the records stay constant from then on. Language codes pass through NormalizeLanguage first, so
 * lookups meet only listed codes. The field list drives both parsing and filling, which keeps them
 * in step with the record.
 */
#include "dovavarod/catalog/catalog.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "dovavarod/catalog/catalog_internal.h"

namespace dovavarod::embedded {
// Each code names a byte array and its size defined elsewhere; a new language needs a line here,
// one in embeddedTexts and one in kLanguages.
#define DOVAVAROD_DECLARE_TEXTS(code)                                 \
  extern const unsigned char dovavarod_catalog_texts_##code##_json[]; \
  extern const std::size_t dovavarod_catalog_texts_##code##_json_size;
DOVAVAROD_DECLARE_TEXTS(en)
DOVAVAROD_DECLARE_TEXTS(lt)
DOVAVAROD_DECLARE_TEXTS(de)
DOVAVAROD_DECLARE_TEXTS(uk)
DOVAVAROD_DECLARE_TEXTS(pl)
DOVAVAROD_DECLARE_TEXTS(et)
DOVAVAROD_DECLARE_TEXTS(lv)
#undef DOVAVAROD_DECLARE_TEXTS
}  // namespace dovavarod::embedded

namespace dovavarod::catalog {
namespace {

constexpr CatalogField kFields[] = {
#define DOVAVAROD_CATALOG_ENTRY(name) {#name, &Catalog::name},
    DOVAVAROD_CATALOG_FIELDS(DOVAVAROD_CATALOG_ENTRY)
#undef DOVAVAROD_CATALOG_ENTRY
};
// Stops the build when the field list changes length, so this number has to be changed along with
// it.
static_assert(std::size(kFields) == 388);

std::string_view bytes(const unsigned char* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// The seven records, filled from English; built on first use and read-only afterwards.
class Table {
 public:
  Table() {
    std::optional<Catalog> english = parseTexts(embeddedTexts("en"));
    if (!english) {
      // Only a build that skipped its tests gets here; the interface still needs texts.
      std::fprintf(stderr, "dovavarod: the English texts do not parse; the interface shows none\n");
      english.emplace();
    }
    for (const Language& lang : kLanguages) {
      std::optional<Catalog> own =
          lang.Code == "en" ? english : parseTexts(embeddedTexts(lang.Code));
      if (!own) {
        std::fprintf(stderr,
                     "dovavarod: the texts of language %.*s do not parse; showing English\n",
                     static_cast<int>(lang.Code.size()), lang.Code.data());
        own = english;
      }
      records_.emplace(lang.Code, fillCatalogDefaults(*english, std::move(*own)));
    }
  }

  // The code must be a listed one: the result of find is used without a check. Text ensures this
  // by normalizing first.
  const Catalog& at(std::string_view code) const { return records_.find(code)->second; }

 private:
  // The keys view the literals in kLanguages, which live as long as the program.
  std::map<std::string_view, Catalog, std::less<>> records_;
};

const Table& table() {
  static const Table instance;  // thread-safe initialisation; never written afterwards
  return instance;
}

}  // namespace

std::span<const CatalogField> catalogFields() { return kFields; }

std::string_view embeddedTexts(std::string_view code) {
  using namespace dovavarod::embedded;
#define DOVAVAROD_TEXTS_CASE(lang)                            \
  if (code == #lang) {                                        \
    return bytes(dovavarod_catalog_texts_##lang##_json,       \
                 dovavarod_catalog_texts_##lang##_json_size); \
  }
  DOVAVAROD_TEXTS_CASE(en)
  DOVAVAROD_TEXTS_CASE(lt)
  DOVAVAROD_TEXTS_CASE(de)
  DOVAVAROD_TEXTS_CASE(uk)
  DOVAVAROD_TEXTS_CASE(pl)
  DOVAVAROD_TEXTS_CASE(et)
  DOVAVAROD_TEXTS_CASE(lv)
#undef DOVAVAROD_TEXTS_CASE
  return {};
}

std::optional<Catalog> parseTexts(std::string_view json) {
  // The last argument turns exceptions off, so bad JSON comes back as a discarded value.
  nlohmann::json doc = nlohmann::json::parse(json.begin(), json.end(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    return std::nullopt;
  }
  static const std::unordered_map<std::string_view, std::string Catalog::*> byName = [] {
    std::unordered_map<std::string_view, std::string Catalog::*> m;
    for (const CatalogField& f : kFields) {
      m.emplace(f.name, f.member);
    }
    return m;
  }();
  Catalog out;
  for (const auto& [name, value] : doc.items()) {
    // Checked before the name is looked up, so a number under an unknown name also refuses the
    // file.
    if (!value.is_string()) {
      return std::nullopt;
    }
    auto it = byName.find(name);
    if (it != byName.end()) {
      out.*(it->second) = value.get<std::string>();
    }
  }
  return out;
}

std::string NormalizeLanguage(std::string_view code) {
  while (!code.empty() && isSpace(code.front())) {
    code.remove_prefix(1);
  }
  while (!code.empty() && isSpace(code.back())) {
    code.remove_suffix(1);
  }
  std::string lower(code);
  // Only ASCII letters change, whatever the locale: "\tLv\n" is trimmed to "Lv" and becomes "lv".
  std::ranges::transform(lower, lower.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  for (const Language& lang : kLanguages) {
    if (lang.Code == lower) {
      return lower;
    }
  }
  return "en";
}

Catalog Text(std::string_view code) { return table().at(NormalizeLanguage(code)); }

// Takes target by value, so the caller's record stays as it was unless moved in.
Catalog fillCatalogDefaults(const Catalog& english, Catalog target) {
  for (const CatalogField& f : kFields) {
    if ((target.*f.member).empty()) {
      target.*f.member = english.*f.member;
    }
  }
  return target;
}

int languageIndex(std::string_view code) {
  const std::string normal = NormalizeLanguage(code);
  for (std::size_t i = 0; i < kLanguages.size(); ++i) {
    if (kLanguages[i].Code == normal) {
      return static_cast<int>(i);
    }
  }
  return 0;
}

}  // namespace dovavarod::catalog
