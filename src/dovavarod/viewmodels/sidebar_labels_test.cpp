/*
 * Checks the labels, previews, times, colours, pending-request sets and row orders computed for
 * the sidebar, and the lookups of contacts by fingerprint. Small builders make the inputs, and the
 * larger tests keep a table of inputs beside the expected results and run one loop over it. The
 * inputs are padded, blank, duplicated or sized right at a limit, so the expected values record
 * where text is trimmed, what takes precedence and how ties are settled. The tests share no
 * changing state and can run in any order.
 */
#include "dovavarod/viewmodels/sidebar_labels.h"

#include <gtest/gtest.h>

#include "norvex/base/time.h"

namespace dovavarod::viewmodels {
namespace {

using norvex::Time;
using norvex::channels::Channel;
using norvex::contactrequests::Request;
using norvex::contacts::Contact;

const std::string kFp64(64, 'a');
// The first six and last four characters differ, so a shortened form can be checked at both ends:
// this one becomes "012345", an ellipsis and "cdef".
const std::string kHex64 = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

Contact contact(std::string fp, std::string nick, bool verified = false) {
  Contact c;
  c.Fingerprint = std::move(fp);
  c.Nickname = std::move(nick);
  c.Verified = verified;
  return c;
}

// The parse result is dereferenced unchecked, so the argument must be a well-formed RFC 3339 time.
Time at(std::string_view rfc) { return *norvex::ParseRFC3339(rfc); }

TEST(SidebarLabels, ShortFormsAndLabels) {
  struct Case {
    std::string got, want;
  };
  Channel unnamed;
  // With no name set, the channel's label falls back to its shortened ID.
  unnamed.ID = kHex64;
  Channel named;
  named.Name = "  team ";
  norvex::channels::Message labelled, bare, fingerprinted;
  labelled.SenderLabel = " Ann ";
  // Both a label and a fingerprint are set here, and the expected "Ann" shows that the label wins.
  // The message "bare" has neither and gives an empty author.
  labelled.SenderFingerprint = kHex64;
  // The padding has to be trimmed before shortening, or a space would take one of the six leading
  // and four trailing places.
  fingerprinted.SenderFingerprint = " " + kHex64 + " ";
  norvex::channels::Member member;
  member.Fingerprint = " fp ";
  norvex::discovery::Peer peer;
  peer.Fingerprint = " fp ";
  // Trimming differs between the functions. A blank nickname makes displayLabel return the
  // fingerprint as stored, " fp " with its spaces, and discoveredPeerLabel keeps them too, while
  // memberSortLabel gives "fp". A fingerprint of 12 characters stays whole, one of 64 is
  // shortened. The sidebar label stops at 20 characters without an ellipsis, so the 25 letters up
  // to "y" end at "t". The limit counts characters, not bytes: "Ä" takes two bytes in UTF-8.
  const Case cases[] = {
      {shortFingerprint(kHex64), "012345\u2026cdef"},
      {shortFingerprint("  abcdefabcdef  "), "abcdefabcdef"},
      {shortFingerprint(" short "), "short"},
      {displayLabel(contact(" fp ", "  ")), " fp "},
      {displayLabel(contact("fp", " Ann ")), "Ann"},
      {contactSidebarDisplayLabel(contact("fp", "Abcdefghijklmnopqrstuvwxy")),
       "Abcdefghijklmnopqrst"},
      {contactSidebarDisplayLabel(contact(kHex64, " ")), kHex64.substr(0, 20)},
      {contactSidebarDisplayLabel(contact("fp", "ÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄ")), "ÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄ"},
      {channelDisplayLabel(unnamed), "012345\u2026cdef"},
      {channelDisplayLabel(named), "team"},
      {channelMessageAuthor(labelled), "Ann"},
      {channelMessageAuthor(fingerprinted), "012345\u2026cdef"},
      {channelMessageAuthor(bare), ""},
      {memberSortLabel(member), "fp"},
      {discoveredPeerLabel(peer), " fp "},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(SidebarLabels, RowTextsAndPreviews) {
  const catalog::Catalog en = catalog::Text("en");
  const std::string body56(56, 'x');
  // 54 letters, a space and two more letters make 57 characters, one over the limit of 56. The
  // ellipsis takes one place, which leaves 55, and the last of those is the space. It is dropped,
  // so the result is 54 letters and the ellipsis.
  const std::string body57 = std::string(54, 'y') + " zz";
  norvex::messages::StoredMessage out, in, blank;
  // The padded direction must still count as outbound, which gives the "You: " prefix.
  out.Direction = " outbound ";
  out.BodyPlaintext = "hi";
  in.Direction = "inbound";
  in.BodyPlaintext = body56;
  blank.BodyPlaintext = " \n ";
  norvex::channels::Message mine, theirs, anonymous;
  // The sender matches the caller's own fingerprint "me" once trimmed, so "You" is used although a
  // label is set too.
  mine.SenderFingerprint = " me ";
  mine.SenderLabel = "Me";
  mine.BodyPlaintext = "hello";
  theirs.SenderLabel = "Bob";
  theirs.BodyPlaintext = "yo";
  // With neither label nor fingerprint, the body is shown without a prefix.
  anonymous.BodyPlaintext = "psst";
  struct Case {
    std::string got, want;
  };
  // The order of precedence is what these rows fix. For a contact a draft comes first, then a
  // pending request, then the last message. For a channel it is the draft, then the last message,
  // then the joined state. In sidebarPreviewSnippet the ellipsis counts towards the limit: four
  // letters at limit 3 become two and the ellipsis, and at limit 1 only the ellipsis is left.
  // Limit 0 means no cutting. Blank badges are skipped.
  const Case cases[] = {
      {contactListRowText(false, contact("fp", "Ann")), "\U0001F464 Ann"},
      {contactListRowText(true, contact("fp", "Ann", true)), "\u25cf \U0001F464 Ann  \u2713"},
      {contactListRowTextWithBadges(false, {"request", " ", " draft "}, contact("fp", "Ann")),
       "\U0001F464 Ann  [request]  [draft]"},
      {sidebarPreviewSnippet("  two\n\n   words  ", 56), "two words"},
      {sidebarPreviewSnippet(body56, 56), body56},
      {sidebarPreviewSnippet(body57, 56), std::string(54, 'y') + "\u2026"},
      {sidebarPreviewSnippet("a", 1), "a"},
      {sidebarPreviewSnippet("abcd", 1), "\u2026"},
      {sidebarPreviewSnippet("abcd", 0), "abcd"},
      {sidebarPreviewSnippet("ääää", 3), "ää\u2026"},
      {sidebarPreviewSnippet(" \t\n", 56), ""},
      {contactPreviewText("  two\n\n  words ", true, en, &in), "Draft: two words"},
      {contactPreviewText("", true, en, &in), "Chat request pending"},
      {contactPreviewText("", true, en, nullptr), "Chat request pending"},
      {contactPreviewText("", false, en, &out), "You: hi"},
      {contactPreviewText("", false, en, &in), body56},
      {contactPreviewText("", false, en, &blank), ""},
      {contactPreviewText(" ", false, en, nullptr), ""},
      {channelPreviewText("d", "me", true, en, &mine), "Draft: d"},
      {channelPreviewText("", "me", true, en, &mine), "You: hello"},
      {channelPreviewText("", "other", true, en, &theirs), "Bob: yo"},
      {channelPreviewText("", "me", true, en, &anonymous), "psst"},
      {channelPreviewText("", "me", true, en, nullptr), "joined"},
      {channelPreviewText("", "me", false, en, nullptr), "not joined"},
      {sidebarSecondaryText(" 09:05 ", " hi "), "09:05  \u00b7  hi"},
      {sidebarSecondaryText("", " hi "), "hi"},
      {sidebarSecondaryText(" 09:05", " "), "09:05"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(SidebarLabels, TimeLabelsInUTC) {
  // Ten minutes before midnight UTC, so times given in a zone ahead of UTC can carry the next date
  // and still belong to this UTC day.
  const Time now = at("2026-03-07T23:50:00Z");
  struct Case {
    Time at;
    std::string want;
  };
  // The same UTC day gives the clock time, another day of the same year gives day and month, and
  // another year gives the full date. An unset time and the Unix epoch itself give nothing, but
  // one second before the epoch is a real date again.
  const Case cases[] = {
      {Time(), ""},
      {Time::FromUnix(0), ""},
      {at("2026-03-07T09:05:59Z"), "09:05"},
      // 23:30 in a zone two hours ahead is 21:30 UTC, the same UTC day.
      {at("2026-03-07T23:30:00+02:00"), "21:30"},
      // 01:30 there on the 8th is still the 7th in UTC.
      {at("2026-03-08T01:30:00+02:00"), "23:30"},
      {at("2026-03-06T23:59:59Z"), "06 Mar"},
      {at("2026-01-31T00:00:00Z"), "31 Jan"},
      {at("2025-11-30T12:00:00Z"), "2025-11-30"},
      {at("1969-12-31T23:59:59Z"), "1969-12-31"},
  };
  for (const auto& c : cases) EXPECT_EQ(sidebarTimestampLabel(c.at, now), c.want) << c.want;
  // The current time can't be written down in advance, so only the length is checked. Five
  // characters fit "09:05" but neither "06 Mar" nor a full date.
  EXPECT_EQ(sidebarTimestampLabel(Time::Now(), Time()).size(), 5u);  // zero now: the clock
}

TEST(SidebarLabels, MetaTexts) {
  Contact none = contact("fp", "Ann");
  Contact full = contact("fp", "Ann");
  full.Description = " likes tea ";
  // An age left at zero is omitted from the text, so only "full" and "ageOnly" show a number.
  full.Age = 42;
  Contact ageOnly = contact("fp", "Ann");
  ageOnly.Age = 7;
  EXPECT_EQ(formatContactMeta(none), "");
  EXPECT_EQ(formatContactMeta(full), "likes tea  \u00b7  42");
  EXPECT_EQ(formatContactMeta(ageOnly), "7");
  // Passing true drops the given text but keeps the contact's own details. When both are present,
  // the details come first, on a line of their own.
  EXPECT_EQ(conversationMetaText(" Say hi ", false, none), "Say hi");
  EXPECT_EQ(conversationMetaText(" Say hi ", true, none), "");
  EXPECT_EQ(conversationMetaText("Say hi", false, ageOnly), "7\nSay hi");
  EXPECT_EQ(conversationMetaText(" ", false, ageOnly), "7");
  EXPECT_EQ(conversationMetaText("Say hi", true, ageOnly), "7");
}

Request request(std::string fp, std::string dir, std::string state, Time updated,
                std::string id = "r") {
  Request r;
  r.RequestID = std::move(id);
  r.PeerFingerprint = std::move(fp);
  r.Direction = std::move(dir);
  r.State = std::move(state);
  r.UpdatedAt = updated;
  return r;
}

TEST(SidebarLabels, PendingRequestSets) {
  const Time t1 = Time::FromUnix(100), t2 = Time::FromUnix(200);
  // Only the entries for "a" qualify. State and direction must match exactly, so "Pending" and "
  // inbound" are refused, and so is a blank fingerprint. The key is trimmed, which puts " a " and
  // "a" together. Of the three, "later" replaces the older "first", and "tie", with an equal time,
  // does not replace "later".
  const std::vector<Request> list{
      request(" a ", "inbound", "pending", t1, "first"),
      request("a", "inbound", "pending", t2, "later"),
      request("a", "inbound", "pending", t2, "tie"),
      request("b", "inbound", "Pending", t2),
      request("c", " inbound", "pending", t2),
      request("d", "outbound", "pending", t2),
      request(" ", "inbound", "pending", t2),
      request("e", "inbound", "accepted", t2),
  };
  EXPECT_EQ(pendingInboundRequestContacts(list), (std::set<std::string>{"a"}));
  const auto byContact = pendingInboundRequestByContact(list);
  ASSERT_EQ(byContact.size(), 1u);
  EXPECT_EQ(byContact.at("a").RequestID, "later");
}

TEST(SidebarLabels, AccentsForEveryTheme) {
  struct Case {
    std::string theme, unread, channel;
  };
  // A padded and capitalised " Dark " still finds its own colours. The empty, "light" and unknown
  // names share the colours of "default".
  const Case cases[] = {
      {"beos", "#8a640f", "#67541e"},         {" Dark ", "#9fd4ff", "#b8d2e9"},
      {"macos", "#445a72", "#4a6078"},        {"ubuntu", "#8c3b08", "#7a4a22"},
      {"solaris", "#4b4ca4", "#5556a6"},      {"windows", "#0b4f9f", "#305a8c"},
      {"liquid_glass", "#516f90", "#5a6f82"}, {"looking_glass", "#11718a", "#2f7587"},
      {"default", "#1f4f86", "#33597d"},      {"", "#1f4f86", "#33597d"},
      {"light", "#1f4f86", "#33597d"},        {"no-such-theme", "#1f4f86", "#33597d"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(unreadContactAccent(c.theme), c.unread) << c.theme;
    EXPECT_EQ(channelRowAccent(c.theme), c.channel) << c.theme;
  }
}

TEST(SidebarLabels, OrdersByRecentActivity) {
  // Only f5 has real activity and leads; the zero time of f9 counts as none. The others go by name
  // with case counting, so "Bob" precedes "alice", and the two contacts named "same" go by
  // fingerprint.
  const std::vector<Contact> contacts{contact("f3", "alice"), contact("f2", "Bob"),
                                      contact("f9", "same"), contact("f1", "same"),
                                      contact("f5", "late")};
  const ActivityMap activity{{"f5", Time::FromUnix(50)}, {"f9", Time()}};
  std::vector<std::string> order;
  for (const auto& c : sortContactsByRecentActivity(contacts, activity)) {
    order.push_back(c.Fingerprint);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"f5", "f2", "f3", "f1", "f9"}));
  EXPECT_EQ(contacts.front().Fingerprint, "f3");  // the input is not changed

  Channel a, b, c;
  a.ID = "id-a";
  a.Name = "alice";
  b.ID = "id-b";
  b.Name = "Bob";
  c.ID = "id-c";
  c.Name = "zed";
  std::vector<std::string> channelOrder;
  // Here case does not count, unlike for contacts: after the active channel, "alice" precedes
  // "Bob". The channels go in as c, b, a, so the expected order is not just the input order.
  for (const auto& ch : sortChannelsByRecentActivity({c, b, a}, {{"id-c", Time::FromUnix(1)}})) {
    channelOrder.push_back(ch.ID);
  }
  EXPECT_EQ(channelOrder, (std::vector<std::string>{"id-c", "id-a", "id-b"}));
}

TEST(ContactLookups, MatchTrimmedFingerprintsCaseCounting) {
  const std::vector<Contact> contacts{contact(" FP1 ", " "), contact("fp2", " Bob "),
                                      contact("fp2", "Second")};
  struct Case {
    std::string fingerprint, label;
    bool has;
  };
  // Both sides are trimmed, but "fp1" does not match "FP1". An unknown fingerprint is labelled by
  // its short form, which shortens 32 characters and leaves 12 whole. Of the two contacts stored
  // under "fp2" the first is used.
  const Case cases[] = {
      {"  fp2 ", "Bob", true},
      {"FP1", " FP1 ", true},  // a blank nickname: the fingerprint as stored
      {"fp1", "fp1", false},
      {" " + kHex64.substr(0, 32) + " ", "012345\u2026cdef", false},
      {" abcdefabcdef ", "abcdefabcdef", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(contactLabel(contacts, c.fingerprint), c.label) << c.fingerprint;
    EXPECT_EQ(hasContact(contacts, c.fingerprint), c.has) << c.fingerprint;
    const auto [found, ok] = lookupContact(contacts, c.fingerprint);
    EXPECT_EQ(ok, c.has);
    if (!ok) {
      // On a miss the returned contact must be blank, so a caller that ignores the flag sees no
      // other contact's data.
      EXPECT_TRUE(found.Fingerprint.empty() && found.Nickname.empty() && found.Age == 0 &&
                  !found.Verified && found.CreatedAt.IsZero());
    }
  }
  // The contact comes back as stored, spaces included; contactLabel does the trimming for display.
  EXPECT_EQ(lookupContact(contacts, "fp2").first.Nickname, " Bob ");
}

}  // namespace
}  // namespace dovavarod::viewmodels
