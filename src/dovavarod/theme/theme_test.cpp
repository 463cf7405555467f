/*
 * Checks the theme functions without a window: the base sheet's size and rules, the sheet for each
 * theme key, the palette pass, and the handling of keys and names. A small selector reader and a
 * plain replace loop serve as independent yardsticks. The exact counts pin the base sheet, so an
 * edit that adds a rule or changes the length needs new numbers here.
 */
#include "dovavarod/theme/theme.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "dovavarod/catalog/catalog.h"
#include "dovavarod/theme/theme_internal.h"

namespace dovavarod::theme {
namespace {

// One rule of a sheet: its selector with comments and surrounding white space removed.
std::vector<std::string> ruleSelectors(std::string_view sheet) {
  std::vector<std::string> out;
  std::string selector;
  int depth = 0;
  for (std::size_t i = 0; i < sheet.size(); ++i) {
    if (sheet.substr(i, 2) == "/*") {
      const auto end = sheet.find("*/", i + 2);
      i = end == std::string_view::npos ? sheet.size() : end + 1;
      continue;
    }
    const char c = sheet[i];
    if (c == '{') {
      // Only a brace at depth 0 ends a selector; a nested one just deepens the level. A rule
      // without a selector still adds an empty entry, so it is counted.
      if (depth++ == 0) {
        const auto first = selector.find_first_not_of(" \n\t");
        const auto last = selector.find_last_not_of(" \n\t");
        out.push_back(first == std::string::npos ? "" : selector.substr(first, last - first + 1));
        selector.clear();
      }
    } else if (c == '}') {
      --depth;
    } else if (depth == 0) {
      selector += c;
    }
  }
  return out;
}

std::size_t occurrences(std::string_view text, std::string_view token) {
  std::size_t n = 0;
  for (auto at = text.find(token); at != std::string_view::npos; at = text.find(token, at + 1)) {
    ++n;
  }
  return n;
}

std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

TEST(ThemeSheetTest, RuleCounterSkipsComments) {
  const auto rules = ruleSelectors(
      "\n/* a { b } :inactive */\nQWidget { x: 1; }\n/* } */"
      "QLabel:inactive, #a { y: 2; }\n");
  // Without the comment skipping, the lone brace in the second comment would take the depth to -1
  // and the QLabel rule would be lost.
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(rules[0], "QWidget");
  EXPECT_EQ(rules[1], "QLabel:inactive, #a");
}

TEST(ThemeSheetTest, BaseSheetShape) {
  const std::string_view base = baseStyleSheet();
  EXPECT_EQ(base.size(), 53577u);
  ASSERT_FALSE(base.empty());
  EXPECT_EQ(base.front(), '\n');
  for (std::size_t i = 0; i < base.size(); ++i) {
    // The cast matters where char is signed: a byte of 0x80 or more would be negative there and
    // pass.
    ASSERT_LT(static_cast<unsigned char>(base[i]), 0x80u) << "byte " << i;
  }
  const auto rules = ruleSelectors(base);
  EXPECT_EQ(rules.size(), 233u);
  // Qt knows no ":inactive" state: it ignores it on a widget and, after "::item", applies the rule
  // in every state. The inactive-window rules are written ":!active".
  std::size_t inactive = 0;
  for (const auto& selector : rules) {
    inactive += selector.find(":!active") != std::string::npos ? 1 : 0;
    EXPECT_EQ(selector.find(":inactive"), std::string::npos) << selector;
  }
  EXPECT_EQ(inactive, 38u);
  // Every object name of the window chrome has its rule.
  std::set<std::string> present(rules.begin(), rules.end());
  for (const char* selector :
       {"QWidget#topChromeBand", "QWidget#topChromeBand:!active", "QWidget#topChromeRidge",
        "QWidget#topChromeRidge:!active", "QDialog#appDialog", "QWidget#dialogTopBand",
        "QWidget#dialogTopRidge", "QWidget#dialogHeaderCard:!active",
        "QWidget#inspectorPanel, QWidget#previewInsetPanel", "QWidget#dialogActionRow QPushButton",
        "QSplitter#dialogSplitter::handle", "QPushButton#primaryButton, QPushButton#accentButton",
        "QListWidget::item:selected:!active"}) {
    EXPECT_TRUE(present.contains(selector)) << selector;
  }
}

TEST(ThemeSheetTest, TokensOfTheBaseSheet) {
  const std::string_view base = baseStyleSheet();
  EXPECT_EQ(occurrences(base, "#7fb4f0"), 2u);
  // The two places: the rule for every widget and the conversation's.
  const auto first = base.find("#7fb4f0");
  const auto second = base.find("#7fb4f0", first + 1);
  // The text before the colour ends inside a rule's body, where the added braces open no new rule,
  // so the last selector is that of the rule around the colour.
  EXPECT_EQ(ruleSelectors(std::string(base.substr(0, first)) + "{}").back(), "QWidget");
  EXPECT_EQ(ruleSelectors(std::string(base.substr(0, second)) + "{}").back(),
            "#conversation, #conversationView");
  std::set<std::string_view> tokens;
  for (const Theme& t : kThemes) {
    for (const PalettePair& p : themePalette(t.key)) {
      tokens.insert(p.token);
    }
  }
  EXPECT_EQ(tokens.size(), 10u);
  for (std::string_view token : tokens) {
    if (token != "#7fb4f0") {
      // The other tokens are absent from the base sheet, so a palette changes nothing but the
      // selection colour. The next test relies on this when it expects one replacement to give the
      // whole sheet.
      EXPECT_EQ(occurrences(base, token), 0u) << token;
    }
  }
}

TEST(ThemeSheetTest, NineSheets) {
  const std::string base(baseStyleSheet());
  struct Case {
    const char* key;
    const char* selection;  // empty: the base sheet unchanged
    std::size_t pairs;
  };
  const Case cases[] = {
      {"default", "", 0},
      {"macos", "", 0},
      {"windows", "#79ace8", 8},
      {"ubuntu", "#efb077", 8},
      {"solaris", "#b3aef0", 8},
      {"beos", "#f1ca60", 8},
      {"dark", "#8caecc", 10},
      {"looking_glass", "#82d7e9", 8},
      {"liquid_glass", "#9dc4eb", 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    const std::string sheet = themeStyleSheet(c.key);
    EXPECT_EQ(themePalette(c.key).size(), c.pairs);
    if (std::string_view(c.selection).empty()) {
      EXPECT_EQ(sheet, base);
      continue;
    }
    EXPECT_EQ(sheet.size(), base.size());
    EXPECT_EQ(sheet, replaceAll(base, "#7fb4f0", c.selection));
    // The base sheet may already hold the theme's colour elsewhere, so the check is for two more
    // than before, one for each place of the token.
    EXPECT_EQ(occurrences(sheet, c.selection), occurrences(base, c.selection) + 2);
    // The selection colour is the third pair, the fifth of the dark list.
    EXPECT_EQ(themePalette(c.key)[c.pairs == 10 ? 4 : 2].value, c.selection);
  }
  EXPECT_EQ(themeStyleSheet(" UBUNTU "), themeStyleSheet("ubuntu"));
  EXPECT_EQ(themeStyleSheet("light"), base);
  EXPECT_EQ(derivedThemeStyleSheet("no-such-theme"), base);
}

TEST(ThemeSheetTest, PalettePassNeverRescansWhatItWrote) {
  const PalettePair chain[] = {{"#111", "#222"}, {"#222", "#333"}};
  // Replacing pair after pair would give "a #333 b #333" instead.
  EXPECT_EQ(applyPalette("a #111 b #222", chain), "a #222 b #333");
  // At one position the first token of the list wins, and the scan resumes behind it.
  const PalettePair overlap[] = {{"ab", "X"}, {"abc", "Y"}, {"c", "Z"}};
  EXPECT_EQ(applyPalette("abcabc", overlap), "XZXZ");
  // A value that builds a token with the text after it is not looked at again.
  const PalettePair grow[] = {{"#7", "#1"}, {"#11", "!"}};
  // The first token becomes "#1" and the copied "1" makes it "#11", which stays; the "#11" already
  // in the input becomes "!".
  EXPECT_EQ(applyPalette("#71 #11", grow), "#11 !");
  EXPECT_EQ(applyPalette("", chain), "");
  EXPECT_EQ(applyThemePalette({}), std::string(baseStyleSheet()));
}

TEST(ThemeKeysTest, NormalizeIndexAndName) {
  struct Case {
    const char* in;
    const char* key;
    int index;
  };
  // Trimming touches the ends only, so "looking glass" with its inner space does not match
  // "looking_glass". Index 0 stands for "default" itself and for unlisted keys alike.
  const Case cases[] = {
      {" Dark ", "dark", 6}, {"day", "default", 0},    {"light", "default", 0},
      {"", "default", 0},    {"purple", "default", 0}, {"liquid_glass", "liquid_glass", 8},
      {"MACOS", "macos", 1}, {"\tbeos\n", "beos", 5},  {"looking glass", "default", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(normalizeTheme(c.in), c.key);
    EXPECT_EQ(themeIndex(c.in), c.index);
  }
  const catalog::Catalog en = catalog::Text("en");
  EXPECT_EQ(themeDisplayName("DARK", en), "Dark mode");
  EXPECT_EQ(themeDisplayName("day", en), en.ThemeDefault);
  // The catalog has a ThemeDay text too, but the key becomes "default" first, so that text is not
  // the one returned.
  EXPECT_NE(themeDisplayName("day", en), en.ThemeDay);
  EXPECT_EQ(themeDisplayName("liquid_glass", en), "Liquid glass");
  EXPECT_EQ(themeDisplayName("macos", en), "macOS");
}

}  // namespace
}  // namespace dovavarod::theme
