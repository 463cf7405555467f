/*
 * Turns channel, member, presence and delivery records into plain text for display. List rows are
 * single lines put together by row(), while detail and summary panels collect lines in a vector
 * and join them with newlines. The small helpers at the top settle what stands in for a blank
 * value, so a record shows the same label in its row and in its panel. The three refresh views of
 * a channel share channelRefreshStateWord and so agree on its state. No state is kept between
 * calls, and sortChannelMembers alone changes its argument.
 */
#include "dovavarod/viewmodels/channel_texts.h"

#include <time.h>

#include <algorithm>

#include "dovavarod/viewmodels/sidebar_labels.h"
#include "norvex/base/format.h"
#include "norvex/base/text.h"
#include "norvex/channels/refresh_state.h"

namespace dovavarod::viewmodels {
namespace {

using norvex::Sprintf;
using norvex::Time;
using norvex::TrimSpace;
using norvex::channels::Channel;
using norvex::channels::Member;
using norvex::channels::PresenceEntry;
using norvex::channels::RefreshStatusReport;
using norvex::exchange::Delivery;

// Joins the parts with kSeparator between them. An empty part is not dropped and leaves two
// separators in a row, so callers that want a placeholder must supply it themselves, as with
// orElse. The views are read during the call only, which is why temporaries can be passed in the
// braces.
std::string row(std::initializer_list<std::string_view> parts) {
  std::string out;
  bool first = true;
  for (std::string_view p : parts) {
    // A flag is used instead of testing whether out is empty, so that an empty first part is still
    // followed by a separator and later columns keep their place.
    if (!first) out += kSeparator;
    out += p;
    first = false;
  }
  return out;
}

// A name made of whitespace counts as missing and gives way to the short form of the id. Otherwise
// the trimmed name is returned.
std::string labelOfChannel(std::string_view name, std::string_view id) {
  const std::string_view n = TrimSpace(name);
  return n.empty() ? shortFingerprint(id) : std::string(n);
}

// The value comes back trimmed, but the fallback is returned exactly as given.
std::string orElse(std::string_view value, std::string_view fallback) {
  const std::string_view v = TrimSpace(value);
  return std::string(v.empty() ? fallback : v);
}

// Adds up the members still waiting at some stage of a refresh: not issued yet, issued, or queued,
// with the generic and the other counts together. A sum above zero is what makes a channel "stale"
// when no stronger state applies.
int64_t staleCount(const norvex::channels::PresenceReport& p) {
  return p.NeedsIssueMembers + p.GenericIssuedMembers + p.GenericQueuedMembers + p.IssuedMembers +
         p.QueuedMembers;
}

}  // namespace

// Formats to the minute in the time zone of the running process, so the same Time can read
// differently on two machines. There is no zero test here; lines for optional times check IsZero
// before they call it.
std::string shortLocalTime(Time t) {
  const time_t sec = static_cast<time_t>(t.Unix());
  struct tm tm {};
  // localtime_r writes into the local struct instead of a shared static buffer, so calls from
  // several threads do not overwrite each other's result.
  localtime_r(&sec, &tm);
  // tm_year counts from 1900 and tm_mon from 0, so 124 and 0 print as 2024-01.
  return Sprintf("%04d-%02d-%02d %02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                 tm.tm_hour, tm.tm_min);
}

std::string channelListText(const Channel& ch, std::string_view joinedText,
                            std::string_view notJoinedText) {
  return "#" + row({labelOfChannel(ch.Name, ch.ID), shortFingerprint(ch.ID),
                    ch.Joined ? joinedText : notJoinedText});
}

std::string channelStateText(std::string_view joinedText, std::string_view notJoinedText,
                             const Channel& ch) {
  return row({shortFingerprint(ch.ID), ch.Joined ? joinedText : notJoinedText});
}

// Access is always the first line; topic and role follow only when they are not blank. The hint is
// trimmed up front because both the access line and the closing note depend on it.
std::string channelDetailText(const Channel& ch) {
  std::vector<std::string> lines;
  const std::string_view hint = TrimSpace(ch.PasswordHint);
  if (ch.PasswordProtected) {
    std::string access = "access: protected";
    // The hint is shown for protected channels only; one stored on an open channel does not
    // appear.
    if (!hint.empty()) access += std::string(kSeparator) + "hint: " + std::string(hint);
    lines.push_back(std::move(access));
  } else {
    lines.emplace_back("access: open");
  }
  if (const std::string_view topic = TrimSpace(ch.Topic); !topic.empty()) {
    lines.push_back("topic: " + std::string(topic));
  }
  if (const std::string_view role = TrimSpace(ch.Role); !role.empty()) {
    lines.push_back("your role: " + std::string(role));
  }
  // This general note takes the place of a hint, so a protected channel shows one or the other,
  // never both.
  if (ch.PasswordProtected && hint.empty()) {
    lines.emplace_back("password may be required when inviting or rejoining.");
  }
  return norvex::Join(lines, "\n");
}

// Sorts in place by role, then label, then fingerprint. Roles and labels are compared in lower
// case and without outer spaces, so "Owner" and "owner " fall into the same group.
void sortChannelMembers(std::vector<Member>& members) {
  // The key is returned as an owned string, so it does not depend on temporaries made while
  // normalising.
  const auto roleKey = [](const Member& m) {
    return std::string(TrimSpace(norvex::ToLower(TrimSpace(m.Role))));
  };
  const auto labelKey = [](const Member& m) {
    return std::string(TrimSpace(norvex::ToLower(memberSortLabel(m))));
  };
  std::stable_sort(members.begin(), members.end(), [&](const Member& a, const Member& b) {
    const std::string ra = roleKey(a), rb = roleKey(b);
    // Roles run in descending text order, which puts "owner" before "member" because o comes after
    // m. This is a string comparison, not a rank, so a new role name lands wherever its spelling
    // puts it.
    if (ra != rb) return ra > rb;
    const std::string la = labelKey(a), lb = labelKey(b);
    if (la != lb) return la < lb;
    // The raw fingerprint settles equal labels, which keeps the list order steady from one refresh
    // to the next. Members equal in all three keys keep their input order through stable_sort.
    return a.Fingerprint < b.Fingerprint;
  });
}

std::string channelMemberLabel(std::string_view nickname, std::string_view fingerprint) {
  const std::string_view nick = TrimSpace(nickname);
  return nick.empty() ? shortFingerprint(fingerprint) : std::string(nick);
}

std::string memberListText(const Member& m) {
  // With a blank nickname the label is itself the short fingerprint, so the row then shows it in
  // both the first and the last column.
  return row(
      {channelMemberLabel(m.Nickname, m.Fingerprint), m.Role, shortFingerprint(m.Fingerprint)});
}

std::string removedChannelMemberListText(const PresenceEntry& e) {
  return row({channelMemberLabel(e.Nickname, e.Fingerprint), shortFingerprint(e.Fingerprint),
              orElse(e.State, "unknown")});
}

// The catalog supplies the heading only; the field labels are fixed text. Lines up to the version
// pair are always present, while the times below depend on the record.
std::string formatChannelMemberDetails(const catalog::Catalog& t, const Channel& ch,
                                       const Member& m) {
  std::vector<std::string> lines;
  lines.push_back(t.ChannelMemberDetails + ":");
  lines.push_back("fingerprint: " + shortFingerprint(m.Fingerprint));
  lines.push_back("label: " + channelMemberLabel(m.Nickname, m.Fingerprint));
  lines.push_back("role: " + m.Role);
  lines.push_back("refresh state: " + norvex::channels::MemberRefreshState(ch, m));
  lines.push_back("preferred mode: " +
                  orElse(norvex::channels::PreferredRecoveryMode(ch, m), "none"));
  lines.push_back("authority mode: " +
                  orElse(norvex::channels::MemberRefreshAuthorityMode(ch, m), "none"));
  lines.push_back(
      Sprintf("last seen key/member: %d/%d", m.LastSeenKeyVersion, m.LastSeenMemberVersion));
  // The table holds pointers into m, so no Time is copied, and its order is the order on screen. A
  // new optional time needs just one more row here.
  const std::pair<const char*, const Time*> times[] = {
      {"last seen member version at: ", &m.LastSeenMemberVersionAt},
      {"last seen key version at: ", &m.LastSeenKeyVersionAt},
      {"recipient refresh issued: ", &m.RefreshInviteIssuedAt},
      {"recipient refresh queued: ", &m.RefreshDMQueuedAt},
      {"generic refresh issued: ", &m.GenericRefreshIssuedAt},
      {"generic refresh queued: ", &m.GenericRefreshDMQueuedAt},
  };
  for (const auto& [label, at] : times) {
    if (!at->IsZero()) lines.push_back(label + shortLocalTime(*at));
  }
  return norvex::Join(lines, "\n");
}

// Identity, role and versions come from the nested RemovedMember record, but the state is read
// from the presence entry itself.
std::string formatRemovedChannelMemberDetails(const PresenceEntry& e) {
  const auto& r = e.RemovedMember;
  std::vector<std::string> lines;
  lines.push_back("fingerprint: " + shortFingerprint(r.Fingerprint));
  lines.push_back("nickname: " + orElse(r.Nickname, shortFingerprint(r.Fingerprint)));
  lines.push_back("role: " + orElse(r.Role, "member"));
  lines.push_back("state: " + orElse(e.State, "unknown"));
  // A version of zero or less is taken as not recorded and gets no line.
  if (r.RemovedKeyVersion > 0)
    lines.push_back(Sprintf("removed key version: %d", r.RemovedKeyVersion));
  if (r.RemovedMemberVersion > 0) {
    lines.push_back(Sprintf("removed member version: %d", r.RemovedMemberVersion));
  }
  if (const std::string_view kind = TrimSpace(r.RemovedTransitionKind); !kind.empty()) {
    lines.push_back("transition: " + std::string(kind));
  }
  if (const std::string_view fp = TrimSpace(r.RemovedTransitionFingerprint); !fp.empty()) {
    lines.push_back("target fingerprint: " + shortFingerprint(fp));
  }
  if (!r.RemovedAt.IsZero()) lines.push_back("removed at: " + shortLocalTime(r.RemovedAt));
  return norvex::Join(lines, "\n");
}

std::string memberStateText(const Channel& ch, const Member& m) {
  return m.Role + std::string(kSeparator) + norvex::channels::MemberRefreshState(ch, m);
}

// Picks one word by priority: pending, eligible, stale, healthy. The order matters because the
// conditions overlap; a channel with 3 stale members of whom 1 is eligible reads "eligible", and a
// pending version change hides both.
std::string channelRefreshStateWord(const RefreshStatusReport& r) {
  const Channel& ch = r.Presence.Channel;
  // One lagging version is enough: key 4 with pending key 5 is pending even if the member versions
  // match. A pending value equal to or below the current one does not count.
  if (ch.KeyVersion < ch.PendingKeyVersion || ch.MemberVersion < ch.PendingMemberVersion) {
    return "pending";
  }
  if (r.AutoResend.EligibleNow > 0) return "eligible";
  return staleCount(r.Presence) > 0 ? "stale" : "healthy";
}

std::string formatChannelRefreshSummary(const catalog::Catalog& t, const RefreshStatusReport& r) {
  const auto& p = r.Presence;
  std::vector<std::string> lines;
  lines.push_back(t.ChannelRefreshSummary + ":");
  lines.push_back("state: " + channelRefreshStateWord(r));
  lines.push_back(Sprintf("members: %d", p.TotalMembers));
  lines.push_back(Sprintf("current: %d", p.CurrentMembers));
  lines.push_back(Sprintf("needs issue: %d", p.NeedsIssueMembers));
  // Generic and other invites are folded into one number here and in the queued line, so 2 issued
  // and 3 generic issued show as 5.
  lines.push_back(Sprintf("issued pending: %d", p.IssuedMembers + p.GenericIssuedMembers));
  lines.push_back(Sprintf("queued pending: %d", p.QueuedMembers + p.GenericQueuedMembers));
  lines.push_back(Sprintf("removed: %d", p.RemovedCurrent + p.RemovedStale));
  if (r.AutoResend.Enabled) {
    lines.push_back("auto resend: on after " + r.AutoResend.After);
    lines.push_back(Sprintf("eligible now: %d", r.AutoResend.EligibleNow));
  } else {
    lines.emplace_back("auto resend: off");
  }
  if (const Time at = p.RefreshAudit.LastIssuedAt(); !at.IsZero()) {
    lines.push_back("last issued: " + shortLocalTime(at));
  }
  if (const Time at = p.RefreshAudit.LastDispatchedAt(); !at.IsZero()) {
    lines.push_back("last queued: " + shortLocalTime(at));
  }
  // Who cannot read the channel's newest messages yet, so that the owner knows whom a refresh
  // is for.
  std::vector<std::string> behind;
  for (const auto& e : p.Entries) {
    // Owners are left out, as are entries that are not members and those without a refresh state.
    // The comparisons are exact, so case and spacing matter.
    if (e.Kind != "member" || e.Role == "owner" || e.RefreshState.empty() ||
        e.RefreshState == "current") {
      continue;
    }
    behind.push_back(orElse(TrimSpace(e.Nickname), e.Fingerprint));
  }
  // The catalog text is used as the format string, so each translation must keep one placeholder
  // for the joined names.
  if (!behind.empty()) lines.push_back(Sprintf(t.ChannelMembersBehind, norvex::Join(behind, ", ")));
  return norvex::Join(lines, "\n");
}

// Describes a batch in one sentence. Modes that agree are named, and the first difference turns
// the word into "mixed": generic, generic, recipient gives "queued 3 mixed refresh invite(s)".
std::string channelRefreshDispatchSummary(
    const std::vector<norvex::exchange::RefreshDispatch>& dispatches) {
  // The early return is also needed for safety, since front() on an empty vector is undefined.
  if (dispatches.empty()) return "queued 0 refresh invites";
  std::string mode = dispatches.front().Mode;
  for (size_t i = 1; i < dispatches.size(); ++i) {
    if (TrimSpace(dispatches[i].Mode) != mode) {
      mode = "mixed";
      break;
    }
  }
  const auto& first = dispatches.front();
  // The channel is taken from the first dispatch, so the caller is expected to pass a batch for a
  // single channel. When the modes are all empty, "preferred" stands in for them.
  return Sprintf("queued %d %s refresh invite(s) for #%s", dispatches.size(),
                 orElse(mode, "preferred"), labelOfChannel(first.ChannelName, first.ChannelID));
}

// Prints totals already worked out in the report; nothing is recounted here.
std::string formatChannelRefreshOverviewSummary(const norvex::channels::RefreshOverviewReport& o) {
  std::vector<std::string> lines;
  lines.push_back(Sprintf("channels: total=%d pending=%d eligible=%d stale=%d healthy=%d",
                          o.TotalChannels, o.PendingChannels, o.EligibleChannels, o.StaleChannels,
                          o.HealthyChannels));
  lines.push_back(Sprintf(
      "members: stale=%d eligible=%d needs_issue=%d issued_pending=%d dispatched_pending=%d",
      o.StaleMembers, o.EligibleMembers, o.NeedsIssueMembers, o.IssuedPendingMembers,
      o.DispatchedPendingUsers));
  lines.push_back(Sprintf("dispatch: generic=%d recipient=%d stale_generic=%d stale_recipient=%d",
                          o.DispatchGeneric, o.DispatchRecipient, o.StaleDispatchGeneric,
                          o.StaleDispatchRecipient));
  lines.push_back(
      Sprintf("authority: generic=%d recipient=%d", o.AuthorityGeneric, o.AuthorityRecipient));
  lines.push_back(Sprintf("audit 24h: issued=%d dispatched=%d explicit_acks=%d recoveries=%d",
                          o.Issued24h, o.Dispatched24h, o.ExplicitAcks24h, o.Recoveries24h));
  // The channels keep the order of the report and are written as name and status, for example
  // "#ops(pending), #dev(stale)". Without urgent channels the whole line is left out.
  if (!o.TopUrgentChannels.empty()) {
    std::string top = "top urgent: ";
    for (size_t i = 0; i < o.TopUrgentChannels.size(); ++i) {
      if (i > 0) top += ", ";
      top += "#" + o.TopUrgentChannels[i].ChannelName + "(" + o.TopUrgentChannels[i].Status + ")";
    }
    lines.push_back(std::move(top));
  }
  return norvex::Join(lines, "\n");
}

// The counts stand beside the state word because the word shows just the strongest condition: a
// pending channel can still list stale=3 and eligible=1.
std::string channelRefreshOverviewListText(const RefreshStatusReport& r) {
  const Channel& ch = r.Presence.Channel;
  return "#" + row({labelOfChannel(ch.Name, ch.ID), channelRefreshStateWord(r),
                    Sprintf("stale=%d", staleCount(r.Presence)),
                    Sprintf("eligible=%d", r.AutoResend.EligibleNow)});
}

std::string formatChannelRefreshOverviewDetails(const RefreshStatusReport& r) {
  const auto& p = r.Presence;
  const Channel& ch = p.Channel;
  std::vector<std::string> lines;
  lines.push_back("channel: #" + labelOfChannel(ch.Name, ch.ID));
  lines.push_back("status: " + channelRefreshStateWord(r));
  lines.push_back(Sprintf("versions: key=%d member=%d", ch.KeyVersion, ch.MemberVersion));
  lines.push_back(Sprintf("members: stale=%d eligible=%d current=%d", staleCount(p),
                          r.AutoResend.EligibleNow, p.CurrentMembers));
  lines.push_back(Sprintf("needs issue: %d%sissued pending: %d%sdispatched pending: %d",
                          p.NeedsIssueMembers, kSeparator, p.IssuedMembers + p.GenericIssuedMembers,
                          kSeparator, p.QueuedMembers + p.GenericQueuedMembers));
  lines.push_back(Sprintf("dispatch: generic=%d recipient=%d", p.DispatchGenericMembers,
                          p.DispatchRecipientMembers));
  lines.push_back(Sprintf("preferred: generic=%d recipient=%d", p.PreferredGenericMembers,
                          p.PreferredRecipientMembers));
  lines.push_back(
      Sprintf("authority: generic=%d recipient=%d", p.AuthorityGeneric, p.AuthorityRecipient));
  // This depends on the time alone, not on whether auto resend is enabled.
  if (!r.AutoResend.OldestEligible.IsZero()) {
    lines.push_back("oldest eligible: " + shortLocalTime(r.AutoResend.OldestEligible));
  }
  return norvex::Join(lines, "\n");
}

// Returns the latest recorded moment in the life of a delivery. Created at 10:00, attempted at
// 10:05 and acked at 10:03 gives 10:05. The next planned attempt is not among the candidates, as
// it has not happened yet. If no time is set, the result is zero.
Time channelDeliveryDisplayTime(const Delivery& d) {
  Time at = d.CreatedAt;
  for (const Time* t :
       {&d.LastAttemptAt, &d.MailboxLastAttemptAt, &d.MailboxDepositedAt, &d.AckedAt}) {
    // The zero test on the running value lets any recorded time replace a missing creation time.
    if (!t->IsZero() && (at.IsZero() || *t > at)) at = *t;
  }
  return at;
}

std::string channelDeliveryListText(std::string_view recipientLabel, const Delivery& d) {
  return row({d.State, shortFingerprint(d.DeliveryID), recipientLabel});
}

// Sorts the queue entries into mailbox groups and prints the totals. History contributes its size
// only, and now is passed in, so the result does not depend on reading a clock here.
std::string formatChannelQueueSummary(const catalog::Catalog& t, const Channel& ch,
                                      const std::vector<Delivery>& queue,
                                      const std::vector<Delivery>& history, Time now) {
  int64_t imported = 0, deposited = 0, held = 0, pending = 0, due = 0;
  // Entries in any other mailbox state fall into no group, so the groups can add up to less than
  // the number of queue entries.
  for (const Delivery& d : queue) {
    if (d.MailboxState == "imported") {
      ++imported;
    } else if (d.MailboxState == "deposited") {
      ++deposited;
    } else if (d.MailboxState == "failed" || d.MailboxState == "waiting_discovery") {
      // A hold reason takes the entry out of pending, and therefore out of due as well, even if
      // its next attempt time has passed.
      if (!TrimSpace(d.MailboxHoldReason).empty()) {
        ++held;
      } else {
        ++pending;
        // Due is a subset of pending. An entry without a next attempt time is due at once, and one
        // planned for exactly now counts too, because only a later time is excluded.
        if (d.MailboxNextAttemptAt.IsZero() || !(d.MailboxNextAttemptAt > now)) ++due;
      }
    }
  }
  std::vector<std::string> lines;
  lines.push_back(t.ChannelQueueSummary + ":");
  lines.push_back("channel: #" + labelOfChannel(ch.Name, ch.ID));
  lines.push_back(Sprintf("joined: %t", ch.Joined));
  lines.push_back(Sprintf("queue entries: %d", queue.size()));
  lines.push_back(Sprintf("mailbox pending: %d", pending));
  lines.push_back(Sprintf("mailbox due now: %d", due));
  lines.push_back(Sprintf("mailbox held: %d", held));
  lines.push_back(Sprintf("mailbox deposited: %d", deposited));
  lines.push_back(Sprintf("mailbox imported: %d", imported));
  lines.push_back(Sprintf("history entries shown: %d", history.size()));
  return norvex::Join(lines, "\n");
}

std::string formatChannelDeliveryDetails(std::string_view recipientLabel, const catalog::Catalog& t,
                                         const Delivery& d) {
  std::vector<std::string> lines;
  lines.push_back(t.ChannelDeliveryDetails + ":");
  lines.push_back("state: " + d.State);
  lines.push_back("delivery: " + shortFingerprint(d.DeliveryID));
  lines.push_back("channel message: " + shortFingerprint(d.ChannelMessageID));
  lines.push_back(t.TransferPartner + ": " + std::string(recipientLabel));
  lines.push_back(Sprintf("attempts: %d", d.AttemptCount));
  lines.push_back("created: " + shortLocalTime(d.CreatedAt));
  // Adds a line only when the trimmed value is not empty; shortForm is for identifiers, which are
  // shortened. Both helpers append to lines directly, so the order of the calls below is the order
  // on screen.
  const auto text = [&](const char* label, std::string_view value, bool shortForm = false) {
    const std::string_view v = TrimSpace(value);
    if (v.empty()) return;
    lines.push_back(label + (shortForm ? shortFingerprint(v) : std::string(v)));
  };
  const auto time = [&](const char* label, Time at) {
    if (!at.IsZero()) lines.push_back(label + shortLocalTime(at));
  };
  text("transport: ", d.TransportMessageID, true);
  // The body is printed in full, so line breaks inside it spread over several lines of the panel.
  text("body: ", d.Payload.BodyPlaintext);
  time("last attempt: ", d.LastAttemptAt);
  time("acked: ", d.AckedAt);
  text("via: ", d.DeliveredVia);
  text("mailbox state: ", d.MailboxState);
  text("mailbox: ", d.MailboxFingerprint, true);
  if (d.MailboxAttemptCount > 0)
    lines.push_back(Sprintf("mailbox attempts: %d", d.MailboxAttemptCount));
  time("mailbox last attempt: ", d.MailboxLastAttemptAt);
  time("mailbox next attempt: ", d.MailboxNextAttemptAt);
  time("mailbox deposited: ", d.MailboxDepositedAt);
  text("mailbox hold: ", d.MailboxHoldReason);
  text("error: ", d.LastError);
  text("mailbox error: ", d.MailboxLastError);
  return norvex::Join(lines, "\n");
}

// Gives one line per delivery in the order received, without sorting by the time shown. label is
// called once for each delivery to turn the recipient's fingerprint into text.
std::string formatChannelDeliveryHistoryText(const std::vector<Delivery>& history,
                                             const LabelFunc& label) {
  std::vector<std::string> lines;
  lines.reserve(history.size());
  for (const Delivery& d : history) {
    std::string line = row({shortLocalTime(channelDeliveryDisplayTime(d)), d.State,
                            shortFingerprint(d.DeliveryID), label(d.RecipientFingerprint)});
    // These optional fields carry a key because they are skipped when blank, and without one a
    // reader could not tell which value is shown. A delivery with just a mailbox state and an
    // error ends in mailbox= and error= parts.
    const std::pair<const char*, const std::string*> suffixes[] = {
        {"mailbox=", &d.MailboxState},
        {"hold=", &d.MailboxHoldReason},
        {"via=", &d.DeliveredVia},
        {"error=", &d.LastError},
    };
    for (const auto& [key, value] : suffixes) {
      const std::string_view v = TrimSpace(*value);
      if (!v.empty()) line += std::string(kSeparator) + key + std::string(v);
    }
    lines.push_back(std::move(line));
  }
  return norvex::Join(lines, "\n");
}

}  // namespace dovavarod::viewmodels
