/*
 * Turns an invite, request or contact record into display text, either by filling one format or by
 * collecting lines and joining them with newlines, so an absent field leaves no gap. Nicknames,
 * bios and notes are trimmed first, and one that is blank after trimming counts as missing. The
 * list row and the details of a request take their label from the same function, so both name a
 * peer alike. Channel, mailbox and contact texts come from the catalog passed in, while the
 * request lines and the meta line are fixed English.
 */
#include "dovavarod/viewmodels/contact_texts.h"

#include <time.h>

#include <vector>

#include "dovavarod/viewmodels/sidebar_labels.h"
#include "norvex/base/encoding.h"
#include "norvex/base/format.h"
#include "norvex/base/text.h"

namespace dovavarod::viewmodels {

using norvex::Sprintf;
using norvex::TrimSpace;

std::string importedChannelMessage(const catalog::Catalog& t, std::string_view action,
                                   const norvex::channels::Channel& channel) {
  // Points into the catalog instead of copying a string; the target lives as long as t. The
  // starting value is the fallback when no comparison below matches.
  const std::string* format = &t.ImportedChannelAccepted;
  if (action == "current") {
    format = &t.ImportedChannelCurrent;
  } else if (action == "removed") {
    format = &t.ImportedChannelRemoved;
  } else if (action == "updated") {
    format = &t.ImportedChannelUpdated;
  } else if (action == "rejoined") {
    format = &t.ImportedChannelRejoined;
  }
  return formatOne(*format, channelDisplayLabel(channel));
}

std::pair<std::string, std::string> importedMailboxMessage(const catalog::Catalog& t,
                                                           const bridge::ImportedInvite& invite) {
  const std::string label = displayLabel(invite.Contact);
  const std::string_view kind = invite.Kind;
  if (kind == "mailbox_lease") {
    return {t.ImportedMailboxLeaseTitle, formatOne(t.ImportedMailboxLeaseBody, label)};
  }
  if (kind == "mailbox_delegate") {
    return {t.ImportedMailboxDelegateTitle, formatOne(t.ImportedMailboxDelegateBody, label)};
  }
  if (kind == "mailbox_lease_revoke") {
    return {t.ImportedMailboxRevokeTitle, formatOne(t.ImportedMailboxRevokeBody, label)};
  }
  if (kind == "mailbox_service_offer") {
    return {t.ImportedMailboxServiceTitle, formatOne(t.ImportedMailboxServiceBody, label)};
  }
  // %q puts the kind in quotes, so an empty or oddly spaced value still shows in the notice.
  return {t.ErrorTitle, Sprintf("unsupported mailbox invite kind %q", invite.Kind)};
}

std::string inviteMetaLine(std::string_view inviteText, std::string_view qrPath) {
  return Sprintf("%d chars  \u00b7  %s", static_cast<int>(TrimSpace(inviteText).size()),
                 TrimSpace(qrPath).empty() ? "QR unavailable" : "QR ready");
}

std::string requestDisplayLabel(const norvex::contactrequests::Request& r) {
  const std::string_view nick = TrimSpace(r.PeerNickname);
  return nick.empty() ? shortFingerprint(r.PeerFingerprint) : std::string(nick);
}

std::string contactRequestListText(const norvex::contactrequests::Request& r) {
  return Sprintf("%s  \u00b7  %s  \u00b7  %s", requestDisplayLabel(r), r.Direction, r.State);
}

namespace {

// Rebuilds the time from its whole seconds, since the nanosecond format would otherwise print the
// fraction: 00:00:00.7 UTC reads 03:00:00+03:00 in a zone three hours ahead.
std::string localSeconds(norvex::Time t) {
  return norvex::Time::FromUnix(t.Unix()).FormatLocalRFC3339Nano();
}

}  // namespace

std::string formatContactRequestDetails(const norvex::contactrequests::Request& r) {
  std::vector<std::string> lines;
  lines.push_back("peer=" + requestDisplayLabel(r));
  lines.push_back("fingerprint=" + shortFingerprint(r.PeerFingerprint));
  if (const std::string_view bio = TrimSpace(r.PeerDescription); !bio.empty()) {
    lines.push_back("bio=" + std::string(bio));
  }
  // Zero and negative ages count as not given.
  if (r.PeerAge > 0) lines.push_back(Sprintf("age=%d", r.PeerAge));
  if (const std::string_view note = TrimSpace(r.Note); !note.empty()) {
    lines.push_back("note=" + std::string(note));
  }
  lines.push_back("created=" + localSeconds(r.CreatedAt));
  // The optional may be set and still hold the zero time, which is treated as unanswered. The test
  // for a value must stay first, because the second test dereferences it.
  if (r.RespondedAt && !r.RespondedAt->IsZero()) {
    lines.push_back("responded=" + localSeconds(*r.RespondedAt));
  }
  return norvex::Join(lines, "\n");
}

std::string contactAddedText(norvex::Time createdAt) {
  if (createdAt.IsZero()) return {};
  const time_t sec = static_cast<time_t>(createdAt.Unix());
  // localtime_r writes to this local struct rather than to shared static storage, so calls on
  // several threads don't overwrite each other. tm_year counts from 1900 and tm_mon from 0, hence
  // the offsets below.
  struct tm tm {};
  localtime_r(&sec, &tm);
  return Sprintf("%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                 tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string contactAdvancedInfo(const catalog::Catalog& t, const norvex::contacts::Contact& c,
                                std::string_view ageText, std::string_view addedText) {
  std::vector<std::string> lines;
  lines.push_back(t.DisplayNameLabel + ": " + displayLabel(c));
  lines.push_back(t.VerifiedLabel + ": " + (c.Verified ? t.Yes : t.No));
  const std::string_view fp = TrimSpace(c.Fingerprint);
  // The fingerprint line is kept even when blank, with a dash in place of the value.
  lines.push_back(t.FingerprintLabel + ": " +
                  (fp.empty() ? std::string("\u2014") : std::string(fp)));
  if (!ageText.empty()) lines.push_back(t.AgeLabel + ": " + std::string(ageText));
  if (const std::string_view bio = TrimSpace(c.Description); !bio.empty()) {
    // An empty element becomes a blank line once joined. It sets the bio apart, while the added
    // date follows the bio directly.
    lines.emplace_back();
    lines.push_back(t.DescriptionLabel + ":");
    lines.emplace_back(bio);
  }
  if (!addedText.empty()) lines.push_back(t.CreatedAtLabel + ": " + std::string(addedText));
  lines.emplace_back();
  lines.push_back(t.IdentityKeyLabel + ":");
  // Two digits per byte with leading zeros kept, so the bytes 00 and ab read 00ab.
  lines.push_back(norvex::HexEncode(c.IdentityPublicKey));
  lines.emplace_back();
  lines.push_back(t.DeviceKeyLabel + ":");
  lines.push_back(norvex::HexEncode(c.DevicePublicKey));
  return norvex::Join(lines, "\n");
}

}  // namespace dovavarod::viewmodels
