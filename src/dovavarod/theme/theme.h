#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>

#include "dovavarod/catalog/catalog.h"

namespace dovavarod::theme {

// One theme of the picker: its stored key and the catalog text that names it.
struct Theme {
  std::string_view key;
  std::string catalog::Catalog::*displayName;
};

// The themes in the order of the theme picker.
inline constexpr std::array<Theme, 9> kThemes{{
    {"default", &catalog::Catalog::ThemeDefault},
    {"macos", &catalog::Catalog::ThemeMacOS},
    {"windows", &catalog::Catalog::ThemeWindows},
    {"ubuntu", &catalog::Catalog::ThemeUbuntu},
    {"solaris", &catalog::Catalog::ThemeSolaris},
    {"beos", &catalog::Catalog::ThemeBeOS},
    {"dark", &catalog::Catalog::ThemeDark},
    {"looking_glass", &catalog::Catalog::ThemeLookingGlass},
    {"liquid_glass", &catalog::Catalog::ThemeLiquidGlass},
}};

// A text of the base sheet and what a theme writes in its place.
struct PalettePair {
  std::string_view token;
  std::string_view value;
};

// Makes Qt's "Fusion" style the application's; leaves the style as it is when Qt cannot create
// it. Interface thread only, after the QApplication exists.
void applyGlobalQtStyle();

// Trims white space and lower-cases; a listed key stays, anything else ("day", "light", "")
// becomes "default". Safe from any thread, like the other functions below.
std::string normalizeTheme(std::string_view key);

// The position of normalizeTheme(key) in kThemes; 0 when unlisted.
int themeIndex(std::string_view key);

// The catalog text that names normalizeTheme(key).
std::string themeDisplayName(std::string_view key, const catalog::Catalog& texts);

// The application style sheet of a theme: derivedThemeStyleSheet(normalizeTheme(key)).
std::string themeStyleSheet(std::string_view key);

// The base sheet for "default", "macos" and unlisted keys; for the other themes the base sheet
// with the theme's palette applied.
std::string derivedThemeStyleSheet(std::string_view key);

// The base sheet with the pairs applied in one pass (see applyPalette).
std::string applyThemePalette(std::span<const PalettePair> pairs);

// A theme's palette, in the order it is applied; empty for "default", "macos" and unlisted keys.
std::span<const PalettePair> themePalette(std::string_view key);

// The base sheet as the program carries it.
std::string_view baseStyleSheet();

}  // namespace dovavarod::theme
