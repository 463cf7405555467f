/*
 * Checks the language catalog from the field list through the embedded files to the filled
 * records. A checker, problemsOf, reports the faults of one text file as lines; it is run over
 * every shipped file and then over files with a planted fault, which shows that the checks do
 * catch something. kTranslated fixes which fields the languages besides English must carry, so a
 * change to the translated set has to be made there too. The remaining tests cover code
 * normalization, filling and parsing.
 */
#include "dovavarod/catalog/catalog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "dovavarod/catalog/catalog_internal.h"

namespace dovavarod::catalog {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The fields that every language besides English translates; the others show English.
const std::vector<std::string> kTranslated = {
    "AppTitle",
    "SidebarTitle",
    "SidebarSubtitle",
    "Refresh",
    "ShareCode",
    "SaveInvite",
    "PasteInvite",
    "OpenInviteFile",
    "Advanced",
    "About",
    "Settings",
    "Contacts",
    "ContactSearchPlaceholder",
    "NoContactsSidebar",
    "NoContactMatches",
    "Channels",
    "Files",
    "Receipts",
    "Mailbox",
    "Network",
    "Diagnostics",
    "Outbox",
    "Language",
    "Notifications",
    "General",
    "WelcomeTitle",
    "WelcomeBody",
    "ConversationEmpty",
    "NoContactSelected",
    "MessagePlaceholder",
    "ComposerHintFormat",
    "Send",
    "InviteDialogTitle",
    "InviteDialogBody",
    "InviteDialogExported",
    "CopyCode",
    "CopyQRPath",
    "CopiedCode",
    "CopiedQRPath",
    "ClipboardUnavailable",
    "QRPathUnavailable",
    "QRPathLabel",
    "InviteInputTitle",
    "InviteInputBody",
    "FileOpenTitle",
    "FileSaveTitle",
    "ImportedContactTitle",
    "ImportedContactBody",
    "AboutTitle",
    "AboutBody",
    "Close",
    "Save",
    "ErrorTitle",
    "StatusTemplate",
    "WarningsPrefix",
    "ConversationWith",
    "DeliveryStatusLabel",
    "DeliveryStatePending",
    "DeliveryStateDelivering",
    "DeliveryStateDelivered",
    "DeliveryStateFailed",
    "DeliveryViaLabel",
    "DeliveryAttemptsLabel",
    "DeliveryMailboxLabel",
    "AdvancedDialogTitle",
    "AdvancedDialogBody",
    "AdvancedChannels",
    "AdvancedFiles",
    "AdvancedReceipts",
    "AdvancedMailbox",
    "AdvancedNetwork",
    "AdvancedDiagnostics",
    "AdvancedOutbox",
    "AdvancedSettings",
    "AdvancedAbout",
    "ChannelsDialogTitle",
    "ChannelsDialogBody",
    "FilesDialogTitle",
    "FilesDialogBody",
    "ReceiptsDialogTitle",
    "ReceiptsDialogBody",
    "MailboxDialogTitle",
    "MailboxDialogBody",
    "NetworkDialogTitle",
    "NetworkDialogBody",
    "DiagnosticsDialogTitle",
    "DiagnosticsDialogBody",
    "OutboxDialogTitle",
    "OutboxDialogBody",
    "NoChannelSelected",
    "NoTransferSelected",
    "NoReceiptSelected",
    "NoMailboxSelected",
    "NoNetworkPeerSelected",
    "NoOutboxSelected",
    "ChannelEmpty",
    "ChannelMessageHint",
    "ChannelConversation",
    "ChannelCreate",
    "ChannelJoin",
    "ChannelLeave",
    "ChannelName",
    "ChannelReference",
    "OptionalPassword",
    "Browse",
    "SendFileLabel",
    "DownloadFile",
    "RetryDownload",
    "TransferDetails",
    "TransferTimeline",
    "TransferPartner",
    "TransferDestination",
    "ReceiptDetails",
    "ReceiptRetry",
    "ReceiptDiscard",
    "MailboxDetails",
    "MailboxDelegates",
    "MailboxSyncQueue",
    "MailboxDepositReady",
    "MailboxProcessInbox",
    "NetworkSummary",
    "NetworkBootstrapPeers",
    "NetworkPeerDetails",
    "NetworkAddBootstrap",
    "NetworkRemoveBootstrap",
    "NetworkGatherSTUN",
    "NetworkPublishSelf",
    "NetworkBootstrapPrompt",
    "OutboxDetails",
    "OutboxRetryNow",
    "JoinedState",
    "NotJoinedState",
    "SelfTemplate",
    "TrayOpen",
    "TrayHide",
    "TrayQuit",
    "TrayStillRunningTitle",
    "TrayStillRunningBody",
    "TrayNotificationTitle",
    "QuickReplyTitle",
    "QuickReplyBody",
    "QuickReplyPlaceholder",
    "QuickReplyDismiss",
    "QuickReplySent",
    "SettingsTitle",
    "SettingsBody",
    "TrayNotifications",
    "QuickReplyPopupLabel",
    "HideToTrayOnClose",
    "RelayServerSetting",
    "RelayServerHelp",
    "RelayServerUpdatedNotice",
};

// The placeholders of a format in order ("%s", "%d", ...); a lone "%" at the end counts too.
std::vector<std::string> placeholders(const std::string& text) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%') {
      // At the end of the text substr returns just "%", which is how a lone sign gets counted.
      out.push_back(text.substr(i, 2));
      // Skips the character after the sign, so "%%" gives one entry and its second half does not
      // start another.
      ++i;
    }
  }
  return out;
}

// Decodes UTF-8 into code points; a malformed sequence gives 0xFFFD.
std::vector<char32_t> codePoints(const std::string& s) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    // The lead byte tells how many bytes follow: 0x41 has none, 0xD0 has one. A stray continuation
    // byte such as 0x9D matches no pattern and gives -1.
    int extra = b < 0x80           ? 0
                : (b >> 5) == 0x6  ? 1
                : (b >> 4) == 0xE  ? 2
                : (b >> 3) == 0x1E ? 3
                                   : -1;
    // Also catches a sequence cut off by the end of the text: a two-byte lead at the last position
    // has i + 1 equal to the size. The added 1 keeps a plain ASCII byte there from being caught.
    if (extra < 0 || i + static_cast<std::size_t>(extra) >= s.size() + (extra == 0 ? 1 : 0)) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    // The shift leaves just the payload bits of the lead byte. For 0xD0 0x9D, 0xD0 & 0x1F is 0x10,
    // and the next step gives (0x10 << 6) | 0x1D = 0x41D, a Cyrillic letter.
    char32_t cp = extra == 0 ? b : b & (0x3F >> extra);
    for (int k = 1; k <= extra; ++k) {
      cp = (cp << 6) | (static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]) & 0x3F);
    }
    out.push_back(cp);
    i += static_cast<std::size_t>(extra) + 1;
  }
  return out;
}

// Latin letters (ASCII, Latin-1, Latin Extended A and B, Latin Extended Additional), punctuation
// and arrows pass; letters of any other script (Cyrillic, Greek, ...) do not.
bool latinScript(const std::string& text) {
  for (char32_t cp : codePoints(text)) {
    // The replacement value 0xFFFD lies in none of these ranges, so a sequence that codePoints
    // reports as malformed fails here as well.
    const bool ok = cp < 0x80 || (cp >= 0xA0 && cp <= 0x24F) || (cp >= 0x1E00 && cp <= 0x1EFF) ||
                    (cp >= 0x2000 && cp <= 0x206F) || (cp >= 0x2190 && cp <= 0x21FF);
    if (!ok) {
      return false;
    }
  }
  return true;
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Every fault of one language's text file, as lines; none for a good file. English must hold
// every field in record order; the others exactly the translated fields.
std::vector<std::string> problemsOf(const std::string& code, std::string_view json) {
  std::vector<std::string> out;
  // The ordered variant keeps the names in file order; the plain one would sort them and make the
  // order check at the end meaningless.
  const auto doc = nlohmann::ordered_json::parse(json.begin(), json.end(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    return {"not a JSON object"};
  }
  const std::string englishJson(embeddedTexts("en"));
  // Parsed without the no-exception flag, so English texts that are not JSON throw and fail the
  // test at once.
  const auto english = nlohmann::json::parse(englishJson);
  std::set<std::string> known;
  for (const CatalogField& f : catalogFields()) {
    known.emplace(f.name);
  }
  std::vector<std::string> names;
  for (const auto& [name, value] : doc.items()) {
    // Recorded before the checks, so a field with a value of the wrong type is reported once and
    // not as missing too.
    names.push_back(name);
    if (!known.contains(name)) {
      out.push_back("unknown field " + name);
      // An unknown name has no English text to compare with, and at() below would throw for it.
      continue;
    }
    if (!value.is_string()) {
      out.push_back(name + " is not text");
      continue;
    }
    const auto text = value.get<std::string>();
    const auto base = english.at(name).get<std::string>();
    if (text.empty()) {
      out.push_back(name + " is empty");
    }
    // Compares kind and order, since the arguments are filled in by position: "%d %s" against "%s
    // %d" is a fault although the counts agree.
    if (placeholders(text) != placeholders(base)) {
      out.push_back(name + " has other placeholders than English");
    }
    if (!latinScript(text)) {
      out.push_back(name + " has a letter outside the Latin script");
    }
    // Blanks at an end are a fault only where English has none at that same end. The empty checks
    // come first because front() and back() need at least one character.
    if (!text.empty() && !base.empty() &&
        ((isBlank(text.front()) && !isBlank(base.front())) ||
         (isBlank(text.back()) && !isBlank(base.back())))) {
      out.push_back(name + " has surrounding white space");
    }
  }
  std::vector<std::string> expected;
  if (code == "en") {
    for (const CatalogField& f : catalogFields()) {
      expected.emplace_back(f.name);
    }
  } else {
    expected = kTranslated;
  }
  // Sets give the missing and extra names whatever the file order, and report them alphabetically.
  const std::set<std::string> have(names.begin(), names.end());
  const std::set<std::string> want(expected.begin(), expected.end());
  for (const auto& name : want) {
    if (!have.contains(name)) {
      out.push_back("missing " + name);
    }
  }
  for (const auto& name : have) {
    // Unknown names were reported in the loop above; the test for known keeps them from being
    // listed again as extra.
    if (known.contains(name) && !want.contains(name)) {
      out.push_back("extra " + name);
    }
  }
  // Looked at only when nothing else is wrong. The names then match the expected ones, so a
  // difference can only be the order. Files other than English are held to the order of
  // kTranslated.
  if (out.empty() && names != expected) {
    out.push_back("fields out of record order");
  }
  return out;
}

TEST(CatalogTest, FieldListIsTheRecord) {
  const auto fields = catalogFields();
  ASSERT_EQ(fields.size(), 388u);
  // Equality shows that the record consists of the listed strings alone, with no further member
  // beside them.
  EXPECT_EQ(sizeof(Catalog), 388 * sizeof(std::string));
  EXPECT_EQ(fields.front().name, "AppTitle");
  EXPECT_EQ(fields.back().name, "RelayServerUpdatedNotice");
  std::set<std::string_view> names;
  Catalog probe;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    names.insert(fields[i].name);
    // Each field receives its own index as text. Two entries pointing at one member would leave
    // the later number in it, and the first of them would fail in the loop below.
    probe.*fields[i].member = std::to_string(i);
  }
  EXPECT_EQ(names.size(), 388u);
  // No two entries name the same member: each still holds the value written through it.
  for (std::size_t i = 0; i < fields.size(); ++i) {
    EXPECT_EQ(probe.*fields[i].member, std::to_string(i)) << fields[i].name;
  }
  // Record order: the members sit in memory in the order of the list.
  EXPECT_EQ(probe.AppTitle, "0");
  // The last of 388 fields has index 387; together with AppTitle at 0 this ties both ends of the
  // list to the named members.
  EXPECT_EQ(probe.RelayServerUpdatedNotice, "387");
  // Guards the hand-kept list above against a dropped or added line.
  EXPECT_EQ(kTranslated.size(), 152u);
}

TEST(CatalogTest, EveryShippedFileIsSound) {
  for (const Language& lang : kLanguages) {
    SCOPED_TRACE(std::string(lang.Code));
    EXPECT_THAT(problemsOf(std::string(lang.Code), embeddedTexts(lang.Code)), IsEmpty());
  }
  // An unlisted code gives an empty view, not the English file.
  EXPECT_TRUE(embeddedTexts("fr").empty());
}

// Runs problemsOf on files with a planted fault. Each must give exactly the one line named, so a
// check that reports a fault twice fails here too.
TEST(CatalogTest, FaultyFilesAreCaught) {
  struct Case {
    const char* what;
    std::string json;
    std::string problem;
  };
  // Each fixture is the German file with one fault put in.
  const auto german = nlohmann::ordered_json::parse(embeddedTexts("de"));
  // Works on a fresh copy of the German file each time, so faults do not pile up from case to
  // case. It relies on the German file itself being sound, or its own faults would show up in
  // every case.
  auto with = [&](auto change) {
    auto doc = german;
    change(doc);
    return doc.dump();
  };
  const std::vector<Case> cases = {
      {"unknown field", with([](auto& d) { d["NoSuchText"] = "x"; }), "unknown field NoSuchText"},
      {"empty text", with([](auto& d) { d["Send"] = ""; }), "Send is empty"},
      {"missing field", with([](auto& d) { d.erase("Send"); }), "missing Send"},
      {"extra field", with([](auto& d) { d["Yes"] = "Ja"; }), "extra Yes"},
      {"placeholder kind", with([](auto& d) { d["ConversationWith"] = "Gespraech mit %d"; }),
       "ConversationWith has other placeholders than English"},
      {"placeholder order", with([](auto& d) { d["StatusTemplate"] = "%d %s %d %d %s"; }),
       "StatusTemplate has other placeholders than English"},
      {"placeholder dropped", with([](auto& d) { d["QuickReplyBody"] = "Antwort"; }),
       "QuickReplyBody has other placeholders than English"},
      {"Cyrillic letter", with([](auto& d) { d["Send"] = "Надіслати"; }),
       "Send has a letter outside the Latin script"},
      {"leading blank", with([](auto& d) { d["Send"] = " Senden"; }),
       "Send has surrounding white space"},
      {"trailing blank", with([](auto& d) { d["Send"] = "Senden\n"; }),
       "Send has surrounding white space"},
      {"not an object", "[1, 2]", "not a JSON object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // ElementsAre compares the whole list: dropping "Send" must give "missing Send" and nothing
    // besides.
    EXPECT_THAT(problemsOf("de", c.json), ElementsAre(c.problem));
  }
  // Diacritics are Latin script and pass.
  EXPECT_THAT(problemsOf("de", with([](auto& d) { d["Close"] = "Schließen"; })), IsEmpty());
  // English must keep record order.
  auto english = nlohmann::ordered_json::parse(embeddedTexts("en"));
  // Copied before the erase below removes the entry. AppTitle is the first field, so begin()
  // refers to it.
  const std::string first = english.begin().value();
  english.erase("AppTitle");
  // A new key goes to the end of an ordered object. The names A, B, C become B, C, A: the same
  // set, so only the order is at fault.
  english["AppTitle"] = first;
  EXPECT_THAT(problemsOf("en", english.dump()), ElementsAre("fields out of record order"));
}

TEST(CatalogTest, NormalizeLanguageAndIndex) {
  struct Case {
    const char* in;
    const char* code;
    int index;
  };
  // Blanks around a code go, but one inside stays, so "e n" is unlisted and becomes English. A
  // region suffix is not cut off either: "en-us" gives "en" only through the fallback. The index
  // is the position in kLanguages, as in "PL" to "pl" to 4.
  const Case cases[] = {
      {" DE ", "de", 2},   {"fr", "en", 0}, {"en-us", "en", 0}, {"", "en", 0},   {"uk", "uk", 3},
      {"\tLv\n", "lv", 6}, {"en", "en", 0}, {"e n", "en", 0},   {"lt", "lt", 1}, {"PL", "pl", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(NormalizeLanguage(c.in), c.code);
    EXPECT_EQ(languageIndex(c.in), c.index);
  }
}

TEST(CatalogTest, TextFillsFromEnglish) {
  const Catalog lt = Text("lt");
  EXPECT_EQ(lt.SidebarTitle, "Pokalbiai");
  // InviteToChat is not in kTranslated, so the Lithuanian record shows the English text.
  EXPECT_EQ(lt.InviteToChat, "Invite to Chat");
  EXPECT_EQ(Text(" LT "), lt);
  EXPECT_EQ(Text("fr"), Text("en"));
  // The codes "fr" and "" stand for unlisted input, which must give a complete record as well.
  for (const char* code : {"en", "lt", "de", "uk", "pl", "et", "lv", "fr", ""}) {
    SCOPED_TRACE(code);
    const Catalog c = Text(code);
    for (const CatalogField& f : catalogFields()) {
      EXPECT_FALSE((c.*f.member).empty()) << f.name;
    }
    // AppTitle is among the translated fields, so each language file has its own entry, and all
    // must read the same.
    EXPECT_EQ(c.AppTitle, "Norvex");
    EXPECT_EQ(c.ErrorTitle, "Norvex");
  }
}

// Compares the record with a separate parse of the file, so filling must leave the English texts
// untouched. at() throws when a field is absent from the file, which fails the test.
TEST(CatalogTest, EnglishIsItsFile) {
  const auto doc = nlohmann::json::parse(embeddedTexts("en"));
  const Catalog en = Text("en");
  for (const CatalogField& f : catalogFields()) {
    EXPECT_EQ(en.*f.member, doc.at(std::string(f.name)).get<std::string>()) << f.name;
  }
  // The JSON escape must arrive as a real line break, not as a backslash and a letter.
  EXPECT_EQ(en.SelfTemplate, "%s\n%s");
  EXPECT_EQ(en.ComposerHintFormat, "Enter to send \u00b7 %s for new line");
  EXPECT_EQ(en.GettingStartedStepFormat, "Tip %d of %d");
}

TEST(CatalogTest, SampleRowsVerbatim) {
  struct Row {
    std::string Catalog::*field;
    // The position selects the language and must match the codes array below: index 1 is "de", so
    // Settings expects "Einstellungen" there.
    std::vector<std::string> texts;  // lt, de, uk, pl, et, lv
  };
  const Row rows[] = {
      {&Catalog::SidebarTitle, {"Pokalbiai", "Chats", "Chaty", "Czaty", "Vestlused", "Sarunas"}},
      {&Catalog::Settings,
       {"Nustatymai", "Einstellungen", "Nalashtuvannya", "Ustawienia", "Seaded", "Iestatijumi"}},
      {&Catalog::Language, {"Kalba", "Sprache", "Mova", "Jezyk", "Keel", "Valoda"}},
      {&Catalog::Save, {"Issaugoti", "Speichern", "Zberehty", "Zapisz", "Salvesta", "Saglabat"}},
      {&Catalog::Close, {"Uzdaryti", "Schliessen", "Zakryty", "Zamknij", "Sulge", "Aizvert"}},
      {&Catalog::Send, {"Siusti", "Senden", "Nadislati", "Wyslij", "Saada", "Sutit"}},
  };
  const char* codes[] = {"lt", "de", "uk", "pl", "et", "lv"};
  for (const Row& row : rows) {
    for (std::size_t i = 0; i < 6; ++i) {
      EXPECT_EQ(Text(codes[i]).*row.field, row.texts[i]) << codes[i];
    }
  }
  EXPECT_EQ(kLanguages[3].Name, "Ukrainska");
  EXPECT_EQ(kLanguages[6].Name, "Latviesu");
}

// Covers the possible cases: a text that is set stays, a blank one stays, an empty one is taken
// from English, and one empty in both stays empty.
TEST(CatalogTest, FillCatalogDefaults) {
  Catalog english;
  english.Send = "Send";
  english.Close = "Close";
  english.Save = "Save";
  Catalog target;
  target.Send = "Senden";
  target.Close = " ";  // white space is text
  const Catalog filled = fillCatalogDefaults(english, target);
  EXPECT_EQ(filled.Send, "Senden");
  EXPECT_EQ(filled.Close, " ");
  EXPECT_EQ(filled.Save, "Save");
  EXPECT_EQ(filled.Yes, "");
}

// Refused are a text cut off midway, an array and a number in place of a text. An unknown name
// alone is no reason to refuse.
TEST(CatalogTest, ParseTextsRefusesWhatIsNotAnObjectOfTexts) {
  EXPECT_FALSE(parseTexts("{\"Send\": ").has_value());
  EXPECT_FALSE(parseTexts("[]").has_value());
  EXPECT_FALSE(parseTexts("{\"Send\": 3}").has_value());
  const auto ok = parseTexts("{\"Send\": \"Senden\", \"NoSuchText\": \"x\"}");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->Send, "Senden");
  // Parsing leaves absent fields empty; filling from English is a separate step.
  EXPECT_EQ(ok->Close, "");
}

}  // namespace
}  // namespace dovavarod::catalog
