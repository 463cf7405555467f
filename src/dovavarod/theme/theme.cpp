/*
 * Builds a theme's style sheet by replacing colour strings in the embedded base sheet.
 * themeStyleSheet normalizes the key, derivedThemeStyleSheet looks up that theme's token and value
 * pairs, and applyPalette copies the sheet in one pass with the tokens swapped. A key without a
 * palette gets the base sheet unchanged. The tables are constant, so the calls share no mutable
 * state.
 */
#include "dovavarod/theme/theme.h"

#include <cstddef>

#include "dovavarod/theme/theme_internal.h"

namespace dovavarod::embedded {
// The array is declared without a bound, so its length has to come from the separate size symbol.
extern const unsigned char dovavarod_theme_base_qss[];
extern const std::size_t dovavarod_theme_base_qss_size;
}  // namespace dovavarod::embedded

namespace dovavarod::theme {
namespace {

// These strings are searched for byte by byte, spaces and letter case included. If the sheet
// changes a gradient and the constant does not follow, the token no longer matches and the base
// colour stays without any error.
constexpr std::string_view kPanelStops =
    "stop:0 #dbe6f0, stop:0.46 #c1cfdd, stop:0.54 #b4c4d3, stop:1 #d7e2ed";
constexpr std::string_view kWellStops = "stop:0 #f4f8fc, stop:0.35 #e7eef5, stop:1 #d8e2ec";
constexpr std::string_view kSelection = "#7fb4f0";
constexpr std::string_view kAccentStops = "stop:0 #548fc7, stop:0.5 #709ed1, stop:1 #bfdef5";
constexpr std::string_view kBlue1 = "#5e85a8";
constexpr std::string_view kBlue2 = "#335779";
constexpr std::string_view kBlue3 = "#3f6386";
constexpr std::string_view kBlue4 = "#2e5379";
// Tokens only the dark palette replaces.
constexpr std::string_view kDarkCardStops =
    "stop:0 #f2f7fb, stop:0.32 #e6eef5, stop:0.6 #d6e1eb, stop:1 #c3d2e0";
constexpr std::string_view kDarkFieldStops = "stop:0 #f7fafc, stop:0.12 #eef3f8, stop:1 #dde5ee";

struct Palette {
  std::string_view key;
  // Room for the largest palette, which is dark with 10 pairs; size says how many leading entries
  // count, and themePalette exposes only those.
  std::array<PalettePair, 10> pairs;
  std::size_t size;
};

// The palettes of the seven themes that differ from the base sheet. Several tokens do not occur
// in the base sheet as it stands; their values wait for a sheet that uses them.
constexpr Palette common(std::string_view key, std::string_view panel, std::string_view well,
                         std::string_view selection, std::string_view accent, std::string_view b1,
                         std::string_view b2, std::string_view b3, std::string_view b4) {
  // The eight shared tokens fill the first slots in the order of the parameters. The last two
  // pairs stay empty and lie outside the size of 8.
  return {key,
          {{{kPanelStops, panel},
            {kWellStops, well},
            {kSelection, selection},
            {kAccentStops, accent},
            {kBlue1, b1},
            {kBlue2, b2},
            {kBlue3, b3},
            {kBlue4, b4},
            {},
            {}}},
          8};
}

// Keys must be lower case, because themePalette compares them exactly with a normalized key.
constexpr Palette kPalettes[] = {
    common("windows", "stop:0 #e8f0f9, stop:0.46 #d2deec, stop:0.54 #c4d4e5, stop:1 #e3edf7",
           "stop:0 #fcfdff, stop:0.35 #eef4fb, stop:1 #dde8f4", "#79ace8",
           "stop:0 #4f87cc, stop:0.5 #77a7dc, stop:1 #d3e7fb", "#557ea6", "#215e9f", "#2e659d",
           "#275b90"),
    common("ubuntu", "stop:0 #efe6df, stop:0.46 #dfcfc6, stop:0.54 #d4b9ab, stop:1 #ecdcd3",
           "stop:0 #fbf4ef, stop:0.35 #f3e5dc, stop:1 #e9d4c7", "#efb077",
           "stop:0 #c56b28, stop:0.5 #dd8f50, stop:1 #f7d2ae", "#a55b2a", "#8d4417", "#955232",
           "#8a4014"),
    common("solaris", "stop:0 #ebeaf8, stop:0.46 #d6d4ee, stop:0.54 #c7c4e4, stop:1 #e5e3f6",
           "stop:0 #f8f8ff, stop:0.35 #ecebf9, stop:1 #ddddef", "#b3aef0",
           "stop:0 #696dcb, stop:0.5 #888dd7, stop:1 #d6d7fb", "#676db0", "#5556a9", "#6466ad",
           "#4f51a0"),
    common("beos", "stop:0 #efe7d1, stop:0.46 #e2d8bb, stop:0.54 #d3c39a, stop:1 #ece2ca",
           "stop:0 #fff7db, stop:0.35 #f6ebbe, stop:1 #ebd58d", "#f1ca60",
           "stop:0 #c89312, stop:0.5 #e0b63a, stop:1 #fde5a2", "#a3760c", "#8a6306", "#8f6b12",
           "#835d07"),
    {"dark",
     {{{kPanelStops, "stop:0 #7b90a4, stop:0.46 #667b8d, stop:0.54 #5b6f81, stop:1 #788b9d"},
       {kWellStops, "stop:0 #edf2f6, stop:0.35 #dde5ec, stop:1 #cbd5df"},
       {kDarkCardStops, "stop:0 #d3dde7, stop:0.32 #c3cfda, stop:0.6 #aebcc9, stop:1 #99abba"},
       {kDarkFieldStops, "stop:0 #f2f5f8, stop:0.12 #e5ebf1, stop:1 #d2dbe4"},
       {kSelection, "#8caecc"},
       {kAccentStops, "stop:0 #5f7d9a, stop:0.5 #7c9ab6, stop:1 #d7e2ec"},
       {kBlue1, "#64809b"},
       {kBlue2, "#34556f"},
       {kBlue3, "#45657f"},
       {kBlue4, "#34536d"}}},
     10},
    common("looking_glass", "stop:0 #dbf1f5, stop:0.46 #c3e7ee, stop:0.54 #b1dde6, stop:1 #d5eef2",
           "stop:0 #f5fdff, stop:0.35 #e6f7fb, stop:1 #d1edf2", "#82d7e9",
           "stop:0 #2e9fb9, stop:0.5 #64bfd2, stop:1 #d0f4fb", "#2f8ca4", "#207790", "#338397",
           "#1f7286"),
    common("liquid_glass", "stop:0 #edf4fb, stop:0.46 #dce7f1, stop:0.54 #cfdeea, stop:1 #e9f1f8",
           "stop:0 #ffffff, stop:0.35 #f1f6fb, stop:1 #dfe8f2", "#9dc4eb",
           "stop:0 #7ea1c5, stop:0.5 #a1bedc, stop:1 #edf5fc", "#7b9dbd", "#547190", "#6281a2",
           "#4f6d8a"),
};

// Unlike std::isspace, this does not depend on the locale and is defined for negative char values.
bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

}  // namespace

// A view of the embedded bytes without a copy; the array has static storage, so the view stays
// valid while the program runs.
std::string_view baseStyleSheet() {
  return {reinterpret_cast<const char*>(embedded::dovavarod_theme_base_qss),
          embedded::dovavarod_theme_base_qss_size};
}

// Trims white space, lowers ASCII letters and accepts only keys listed in kThemes: " Dark\n"
// becomes "dark", while an unknown or empty key becomes "default".
std::string normalizeTheme(std::string_view key) {
  while (!key.empty() && isSpace(key.front())) {
    key.remove_prefix(1);
  }
  while (!key.empty() && isSpace(key.back())) {
    key.remove_suffix(1);
  }
  std::string lower(key);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  for (const Theme& t : kThemes) {
    if (t.key == lower) {
      return lower;
    }
  }
  return "default";
}

int themeIndex(std::string_view key) {
  const std::string normal = normalizeTheme(key);
  for (std::size_t i = 0; i < kThemes.size(); ++i) {
    if (kThemes[i].key == normal) {
      return static_cast<int>(i);
    }
  }
  // Reached only if kThemes has no entry for the normalized key; callers use the result as an
  // index, so it must not be negative.
  return 0;
}

std::string themeDisplayName(std::string_view key, const catalog::Catalog& texts) {
  // displayName is a pointer to a member of the catalog, so the same table entry yields the text
  // of whichever catalog is passed.
  return texts.*kThemes[static_cast<std::size_t>(themeIndex(key))].displayName;
}

// Expects a normalized key: "dark" gives 10 pairs, "Dark" gives an empty span. The span points
// into the static table and owns nothing.
std::span<const PalettePair> themePalette(std::string_view key) {
  for (const Palette& p : kPalettes) {
    if (p.key == key) {
      return std::span<const PalettePair>(p.pairs.data(), p.size);
    }
  }
  return {};
}

std::string applyPalette(std::string_view text, std::span<const PalettePair> pairs) {
  // Only positions whose character can start a token need the comparisons; the runs between
  // them are copied whole.
  std::array<bool, 256> starts{};
  for (const PalettePair& p : pairs) {
    if (!p.token.empty()) {
      // The cast keeps bytes from 0x80 up from becoming negative indexes where char is signed.
      starts[static_cast<unsigned char>(p.token.front())] = true;
    }
  }
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  std::size_t i = 0;
  // Each pass moves i forward, and inserted values are not scanned again, so a value that equals
  // another token stays as it is. With the dark palette, "a #5e85a8;" copies "a ", writes
  // "#64809b", moves i from 2 to 9 and copies ";".
  while (i < text.size()) {
    std::size_t run = i;
    while (run < text.size() && !starts[static_cast<unsigned char>(text[run])]) {
      ++run;
    }
    out.append(text.substr(i, run - i));
    i = run;
    if (i == text.size()) {
      break;
    }
    const std::string_view rest = text.substr(i);
    bool replaced = false;
    for (const PalettePair& p : pairs) {
      // Every string starts with an empty token, which would advance i by 0 and loop forever. The
      // first matching pair wins, so a token that begins with another must stand before it.
      if (!p.token.empty() && rest.starts_with(p.token)) {
        out += p.value;
        i += p.token.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) {
      // The character could start a token but does not here, like the "s" of "solid"; copying it
      // alone lets the scan go on behind it.
      out += text[i];
      ++i;
    }
  }
  return out;
}

std::string applyThemePalette(std::span<const PalettePair> pairs) {
  return applyPalette(baseStyleSheet(), pairs);
}

std::string derivedThemeStyleSheet(std::string_view key) {
  const auto pairs = themePalette(key);
  if (pairs.empty()) {
    return std::string(baseStyleSheet());
  }
  return applyThemePalette(pairs);
}

// Normalizing first matters: the palette lookup is exact, so a raw " Dark " would silently get the
// base sheet.
std::string themeStyleSheet(std::string_view key) {
  return derivedThemeStyleSheet(normalizeTheme(key));
}

}  // namespace dovavarod::theme
