/*
 * Builds the texts, accents and orders the sidebar shows, from records passed in and without
 * keeping state between calls. Text goes through shared steps: TrimSpace decides whether a field
 * counts as blank, the code point helpers cut without splitting a character, and formatOne fills
 * the catalog's formats. Preview functions try their sources in a fixed order and return the first
 * that yields text. Times are brought to a comparable form by bridge::comparableNotificationTime
 * before they are ordered, so a missing time ranks as the epoch. Contact lookups share one
 * matching rule, and both views of pending requests share one filter.
 */
#include "dovavarod/viewmodels/sidebar_labels.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "dovavarod/bridge/backend.h"
#include "dovavarod/theme/theme.h"
#include "norvex/base/text.h"
#include "norvex/base/time.h"

namespace dovavarod::viewmodels {

using norvex::TrimSpace;
using norvex::channels::Channel;
using norvex::contactrequests::Request;
using norvex::contacts::Contact;

namespace {

struct Civil {
  int64_t year;
  int month, day, hour, minute;
};

// The UTC calendar date and time of day of a Unix second.
Civil civilUTC(int64_t unix) {
  int64_t days = unix / 86400;
  int64_t secs = unix % 86400;
  // Division truncates toward zero, so a time before 1970 leaves a negative remainder. For -1 this
  // turns day 0, second -1 into day -1, second 86399, which is 23:59 on the day before.
  if (secs < 0) {
    secs += 86400;
    --days;
  }
  const auto [year, month, day] = norvex::CivilFromDays(days);
  return {year, month, day, static_cast<int>(secs / 3600), static_cast<int>(secs % 3600 / 60)};
}

// Only the nickname is trimmed; the fingerprint fallback is returned as stored, so callers that
// need it trimmed do that themselves.
std::string nicknameOrFingerprint(const Contact& c) {
  const std::string_view nick = TrimSpace(c.Nickname);
  return std::string(nick.empty() ? std::string_view(c.Fingerprint) : nick);
}

// The one filter behind both the set and the map of pending requests, so their keys agree.
// Requests with a blank peer fingerprint are dropped, as they would otherwise collect under an
// empty key.
bool isPendingInbound(const Request& r) {
  return r.Direction == norvex::contactrequests::kDirectionInbound &&
         r.State == norvex::contactrequests::kStatePending && !TrimSpace(r.PeerFingerprint).empty();
}

struct Accents {
  std::string_view theme, unread, channel;
};
// The "default" row must stay last because accentsOf falls back to back(). The size must match the
// number of rows too: with fewer rows the array would end in blank entries, and the fallback would
// return one of those.
constexpr std::array<Accents, 9> kAccents{{
    {"beos", "#8a640f", "#67541e"},
    {"dark", "#9fd4ff", "#b8d2e9"},
    {"macos", "#445a72", "#4a6078"},
    {"ubuntu", "#8c3b08", "#7a4a22"},
    {"solaris", "#4b4ca4", "#5556a6"},
    {"windows", "#0b4f9f", "#305a8c"},
    {"liquid_glass", "#516f90", "#5a6f82"},
    {"looking_glass", "#11718a", "#2f7587"},
    {"default", "#1f4f86", "#33597d"},
}};

// Returns a reference into the constant table, so the result stays valid after the call. A
// normalised name without a row gets the default accents.
const Accents& accentsOf(std::string_view theme) {
  const std::string key = theme::normalizeTheme(theme);
  for (const auto& a : kAccents) {
    if (a.theme == key) return a;
  }
  return kAccents.back();
}

// Sorts a copy, newest activity first, then by ascending label, then by ascending id. Both labels
// and ids compare byte by byte, so any case folding has to be done by the label function passed
// in. Items equal in all three keep their input order because the sort is stable.
template <typename T, typename Key, typename Label, typename ID>
std::vector<T> sortByActivity(const std::vector<T>& items, const ActivityMap& activity, Key key,
                              Label label, ID id) {
  std::vector<T> out = items;
  std::stable_sort(out.begin(), out.end(), [&](const T& a, const T& b) {
    const norvex::Time ta = activityOf(activity, key(a));
    const norvex::Time tb = activityOf(activity, key(b));
    if (ta != tb) return ta > tb;
    const std::string la = label(a);
    const std::string lb = label(b);
    if (la != lb) return la < lb;
    return id(a) < id(b);
  });
  return out;
}

// Returns a pointer into the given vector, valid only as long as that vector is not changed. Both
// sides are trimmed, so a blank fingerprint matches a contact whose own fingerprint is blank.
const Contact* findContact(const std::vector<Contact>& contacts, std::string_view fingerprint) {
  const std::string_view want = TrimSpace(fingerprint);
  for (const auto& c : contacts) {
    if (TrimSpace(c.Fingerprint) == want) return &c;
  }
  return nullptr;
}

}  // namespace

// Relies on DecodeRune reporting a size of at least 1 for non-empty text; a size of 0 would keep
// the loop from ending.
size_t codePointCount(std::string_view s) {
  size_t n = 0;
  while (!s.empty()) {
    s.remove_prefix(static_cast<size_t>(norvex::DecodeRune(s).size));
    ++n;
  }
  return n;
}

// Adds up whole code point sizes, so the cut never falls inside a character. An n beyond the end
// gives the whole text, and 0 gives an empty one.
std::string firstCodePoints(std::string_view s, size_t n) {
  size_t bytes = 0;
  for (; n > 0 && bytes < s.size(); --n) {
    bytes += static_cast<size_t>(norvex::DecodeRune(s.substr(bytes)).size);
  }
  return std::string(s.substr(0, bytes));
}

std::string collapseSpace(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool pendingSpace = false;
  while (!s.empty()) {
    const auto [rune, size] = norvex::DecodeRune(s);
    const std::string_view piece = s.substr(0, static_cast<size_t>(size));
    s.remove_prefix(static_cast<size_t>(size));
    if (norvex::IsSpace(rune)) {
      // A space is only noted here and written before the next visible piece. Leading white space
      // is dropped because out is still empty, and trailing white space because no piece follows:
      // " a \t b " becomes "a b".
      pendingSpace = !out.empty();
      continue;
    }
    if (pendingSpace) out += ' ';
    pendingSpace = false;
    out += piece;
  }
  return out;
}

std::string formatOne(std::string_view format, std::string_view value) {
  const size_t at = format.find("%s");
  // A format without "%s" is returned unchanged and the value is dropped.
  if (at == std::string_view::npos) return std::string(format);
  std::string out(format.substr(0, at));
  out += value;
  out += format.substr(at + 2);
  return out;
}

std::string replaceAll(std::string_view format, std::string_view value) {
  std::string out;
  for (size_t at; (at = format.find("%s")) != std::string_view::npos;) {
    out += format.substr(0, at);
    out += value;
    // The search goes on after the placeholder just handled and never looks at the inserted value,
    // so a value that itself contains "%s" is neither expanded nor able to loop forever.
    format.remove_prefix(at + 2);
  }
  out += format;
  return out;
}

std::string shortFingerprint(std::string_view text) {
  const std::string_view t = TrimSpace(text);
  // The 13 bytes "abcdefghijklm" become "abcdef…jklm", while 12 bytes are kept whole.
  if (t.size() <= 12) return std::string(t);
  return std::string(t.substr(0, 6)) + "\u2026" + std::string(t.substr(t.size() - 4));
}

std::string displayLabel(const Contact& c) { return nicknameOrFingerprint(c); }

// The outer trim matters for the fingerprint fallback, which arrives untrimmed; without it leading
// spaces would use up some of the 20 code points.
std::string contactSidebarDisplayLabel(const Contact& c) {
  return firstCodePoints(TrimSpace(nicknameOrFingerprint(c)), 20);
}

// Unlike a contact's label, the fallback here is shortened, so an unnamed channel shows an
// abbreviated id.
std::string channelDisplayLabel(const Channel& ch) {
  const std::string_view name = TrimSpace(ch.Name);
  return name.empty() ? shortFingerprint(ch.ID) : std::string(name);
}

// Empty when the message has neither label nor fingerprint; channelPreviewText then leaves out the
// "author: " prefix.
std::string channelMessageAuthor(const norvex::channels::Message& m) {
  if (const std::string_view label = TrimSpace(m.SenderLabel); !label.empty()) {
    return std::string(label);
  }
  const std::string_view fp = TrimSpace(m.SenderFingerprint);
  return fp.empty() ? std::string() : shortFingerprint(fp);
}

std::string memberSortLabel(const norvex::channels::Member& m) {
  const std::string_view nick = TrimSpace(m.Nickname);
  return std::string(nick.empty() ? TrimSpace(m.Fingerprint) : nick);
}

std::string discoveredPeerLabel(const norvex::discovery::Peer& p) {
  const std::string_view name = TrimSpace(p.DisplayName);
  return std::string(name.empty() ? std::string_view(p.Fingerprint) : name);
}

std::string sidebarPreviewSnippet(std::string_view text, int limit) {
  std::string collapsed = collapseSpace(text);
  if (collapsed.empty()) return {};
  // A limit of zero or less means no cut.
  if (limit <= 0 || codePointCount(collapsed) <= static_cast<size_t>(limit)) return collapsed;
  if (limit == 1) return "\u2026";
  // One code point is kept back for the ellipsis, so with a limit of 56 a longer text gives at
  // most 55 plus "…". The trim removes a space left at the cut: "ab cd" with limit 4 becomes
  // "ab…", not "ab …".
  return std::string(TrimSpace(firstCodePoints(collapsed, static_cast<size_t>(limit - 1)))) +
         "\u2026";
}

// The label is cut before the marks are added, so a long nickname cannot push out the unread dot
// or the tick.
std::string contactListRowText(bool unread, const Contact& c) {
  std::string out = unread ? "\u25cf " : "";
  out += "\U0001F464 " + contactSidebarDisplayLabel(c);
  if (c.Verified) out += "  \u2713";
  return out;
}

std::string contactListRowTextWithBadges(bool unread, const std::vector<std::string>& badges,
                                         const Contact& c) {
  std::string out = contactListRowText(unread, c);
  for (const auto& badge : badges) {
    if (const std::string_view b = TrimSpace(badge); !b.empty()) {
      out += "  [" + std::string(b) + "]";
    }
  }
  return out;
}

// A draft comes before a pending request, and that before the newest message. Text that collapses
// to nothing counts as absent, so a draft of spaces does not hide what follows it.
std::string contactPreviewText(std::string_view draft, bool pendingRequest,
                               const catalog::Catalog& texts,
                               const norvex::messages::StoredMessage* newest) {
  if (std::string d = sidebarPreviewSnippet(draft, kPreviewLimit); !d.empty()) {
    return formatOne(texts.ContactDraftPreviewFormat, d);
  }
  if (pendingRequest) return texts.ContactRequestPendingPreview;
  if (newest != nullptr) {
    if (std::string s = sidebarPreviewSnippet(newest->BodyPlaintext, kPreviewLimit); !s.empty()) {
      if (TrimSpace(newest->Direction) == "outbound") {
        return formatOne(texts.ContactYouPreviewFormat, s);
      }
      return s;
    }
  }
  return {};
}

std::string channelPreviewText(std::string_view draft, std::string_view localFingerprint,
                               bool joined, const catalog::Catalog& texts,
                               const norvex::channels::Message* newest) {
  if (std::string d = sidebarPreviewSnippet(draft, kPreviewLimit); !d.empty()) {
    return formatOne(texts.ContactDraftPreviewFormat, d);
  }
  if (newest != nullptr) {
    if (std::string s = sidebarPreviewSnippet(newest->BodyPlaintext, kPreviewLimit); !s.empty()) {
      const std::string_view sender = TrimSpace(newest->SenderFingerprint);
      // The check for an empty sender keeps a message without a fingerprint from passing as the
      // user's own when the local fingerprint is empty too.
      if (!sender.empty() && sender == TrimSpace(localFingerprint)) {
        return formatOne(texts.ContactYouPreviewFormat, s);
      }
      if (std::string author = channelMessageAuthor(*newest); !author.empty()) {
        return author + ": " + s;
      }
      return s;
    }
  }
  // Reached without a draft or a message with visible text, so a channel's preview falls back to
  // its membership state where a contact's would be empty.
  return joined ? texts.JoinedState : texts.NotJoinedState;
}

// The separator appears only between two non-blank parts, so a row with just a time or just a
// preview has no stray dot.
std::string sidebarSecondaryText(std::string_view timeLabel, std::string_view preview) {
  const std::string_view a = TrimSpace(timeLabel);
  const std::string_view b = TrimSpace(preview);
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  return std::string(a) + std::string(kSeparator) + std::string(b);
}

std::string sidebarTimestampLabel(norvex::Time at, norvex::Time now) {
  const norvex::Time epoch = norvex::Time::FromUnix(0);
  // activityOf gives the epoch for an entry without activity, so both that and a zero time must
  // yield no label; otherwise such rows would show a date in 1970.
  if (at.IsZero() || bridge::comparableNotificationTime(at) == epoch) return {};
  if (now.IsZero()) now = norvex::Time::Now();
  const Civil a = civilUTC(at.Unix());
  const Civil n = civilUTC(now.Unix());
  static constexpr std::array<const char*, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[32];
  // Compares calendar days in UTC, not elapsed hours: at 00:10, a message from 23:59 the evening
  // before already shows its date. For a now of 1 January 2026 the three forms are "09:05", "05
  // Mar" and "2025-12-31".
  if (a.year == n.year && a.month == n.month && a.day == n.day) {
    std::snprintf(buf, sizeof buf, "%02d:%02d", a.hour, a.minute);
  } else if (a.year == n.year) {
    std::snprintf(buf, sizeof buf, "%02d %s", a.day, kMonths[static_cast<size_t>(a.month - 1)]);
  } else {
    std::snprintf(buf, sizeof buf, "%04lld-%02d-%02d", static_cast<long long>(a.year), a.month,
                  a.day);
  }
  return buf;
}

std::string formatContactMeta(const Contact& c) {
  std::string out(TrimSpace(c.Description));
  // An age of zero or less is left out. The description "Likes tea" with age 30 gives "Likes tea
  // ·  30", and either part alone appears without the separator.
  if (c.Age > 0) {
    if (!out.empty()) out += kSeparator;
    out += std::to_string(c.Age);
  }
  return out;
}

// With metaOnly the second text is ignored even when the contact has no details, so the result can
// be empty. Otherwise the details come first and the second text goes on its own line below.
std::string conversationMetaText(std::string_view second, bool metaOnly, const Contact& c) {
  const std::string meta(TrimSpace(formatContactMeta(c)));
  if (metaOnly) return meta;
  const std::string_view s = TrimSpace(second);
  if (meta.empty()) return std::string(s);
  if (!s.empty()) return meta + "\n" + std::string(s);
  return meta;
}

std::set<std::string> pendingInboundRequestContacts(const std::vector<Request>& requests) {
  std::set<std::string> out;
  for (const auto& r : requests) {
    if (isPendingInbound(r)) out.emplace(TrimSpace(r.PeerFingerprint));
  }
  return out;
}

std::map<std::string, Request> pendingInboundRequestByContact(
    const std::vector<Request>& requests) {
  std::map<std::string, Request> out;
  for (const auto& r : requests) {
    if (!isPendingInbound(r)) continue;
    // try_emplace keeps the entry already there, so the first request for a peer stays until a
    // strictly newer one replaces it. With update times 100, 200 and 200 the second request is
    // kept.
    auto [it, added] = out.try_emplace(std::string(TrimSpace(r.PeerFingerprint)), r);
    if (!added && bridge::comparableNotificationTime(r.UpdatedAt) >
                      bridge::comparableNotificationTime(it->second.UpdatedAt)) {
      it->second = r;
    }
  }
  return out;
}

std::string unreadContactAccent(std::string_view theme) {
  return std::string(accentsOf(theme).unread);
}
std::string channelRowAccent(std::string_view theme) {
  return std::string(accentsOf(theme).channel);
}

// Only the key given is trimmed, not those in the map, so the map must be filled with trimmed keys
// for its entries to be found.
norvex::Time activityOf(const ActivityMap& activity, std::string_view key) {
  const auto it = activity.find(std::string(TrimSpace(key)));
  return bridge::comparableNotificationTime(it == activity.end() ? norvex::Time() : it->second);
}

// Labels keep their case here, so with equal activity "Bob" sorts before "alice".
std::vector<Contact> sortContactsByRecentActivity(const std::vector<Contact>& contacts,
                                                  const ActivityMap& activity) {
  return sortByActivity(
      contacts, activity, [](const Contact& c) -> std::string_view { return c.Fingerprint; },
      nicknameOrFingerprint, [](const Contact& c) -> std::string_view { return c.Fingerprint; });
}

// Channel labels are lower-cased for the comparison, so with equal activity "alpha" sorts before
// "Bravo". The records returned keep their names as stored.
std::vector<Channel> sortChannelsByRecentActivity(const std::vector<Channel>& channels,
                                                  const ActivityMap& activity) {
  return sortByActivity(
      channels, activity, [](const Channel& c) -> std::string_view { return c.ID; },
      [](const Channel& c) { return norvex::ToLower(channelDisplayLabel(c)); },
      [](const Channel& c) -> std::string_view { return c.ID; });
}

std::string contactLabel(const std::vector<Contact>& contacts, std::string_view fingerprint) {
  const Contact* c = findContact(contacts, fingerprint);
  return c != nullptr ? nicknameOrFingerprint(*c) : shortFingerprint(fingerprint);
}

bool hasContact(const std::vector<Contact>& contacts, std::string_view fingerprint) {
  return findContact(contacts, fingerprint) != nullptr;
}

// Returns a copy, so the result does not depend on the vector afterwards. The flag tells a missing
// contact from a stored record whose fields are empty.
std::pair<Contact, bool> lookupContact(const std::vector<Contact>& contacts,
                                       std::string_view fingerprint) {
  const Contact* c = findContact(contacts, fingerprint);
  return c != nullptr ? std::pair{*c, true} : std::pair{Contact{}, false};
}

}  // namespace dovavarod::viewmodels
