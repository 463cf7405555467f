/*
 * Compares whole output strings, so a changed separator, line order or catalog wording fails here.
 * The fixture fixes the local zone before each test, because the expected times are written in
 * local time. Cases sit in tables and are run in a loop, with the case name, action or kind added
 * to a failure message. The wanted channel and mailbox texts are those of the English catalog
 * returned by en().
 */
#include "dovavarod/viewmodels/contact_texts.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "dovavarod/viewmodels/texts_test_util.h"

namespace dovavarod::viewmodels {
namespace {

using norvex::Time;
using norvex::contactrequests::Request;

using testing::en;

// Local time is three hours ahead of UTC here.
class ContactTexts : public ::testing::Test {
 protected:
  // In a POSIX TZ value the offset is what is added to local time to reach UTC, so minus three
  // lies east of Greenwich. tzset makes the C library read the variable again, which localtime_r
  // need not do by itself.
  void SetUp() override {
    ::setenv("TZ", "XST-3", 1);
    ::tzset();
  }
};

using testing::kFP;

TEST_F(ContactTexts, RequestRowsAndDetails) {
  Request minimal;
  minimal.PeerFingerprint = kFP;
  minimal.Direction = "inbound";
  minimal.State = "pending";
  // The 0.7 seconds must not show up in the created line of any case.
  minimal.CreatedAt = Time::FromUnix(1767225600, 700000000);  // 2026-01-01T00:00:00.7Z
  // Copies the fields set so far, so the fingerprint, direction and creation time above must be
  // set before this line. The blanks added around the texts below check the trimming.
  Request full = minimal;
  full.PeerNickname = "  Ann ";
  full.PeerDescription = " likes tea\n";
  full.PeerAge = 31;
  full.Note = "  hello  ";
  full.State = "accepted";
  // 3600 seconds after the creation time, which gives 04:00 local against 03:00.
  full.RespondedAt = Time::FromUnix(1767229200);
  Request answeredAtZero = minimal;
  // The optional has a value here, but that value is the zero time, so no responded line may
  // appear.
  answeredAtZero.RespondedAt = Time();

  struct Case {
    const char* name;
    Request r;
    std::string row;
    std::string details;
  };
  const Case cases[] = {
      {"minimal: three lines, the short fingerprint as label", minimal,
       "012345\u2026cdef  \u00b7  inbound  \u00b7  pending",
       "peer=012345\u2026cdef\nfingerprint=012345\u2026cdef\ncreated=2026-01-01T03:00:00+03:00"},
      {"full: seven lines", full, "Ann  \u00b7  inbound  \u00b7  accepted",
       "peer=Ann\nfingerprint=012345\u2026cdef\nbio=likes tea\nage=31\nnote=hello\n"
       "created=2026-01-01T03:00:00+03:00\nresponded=2026-01-01T04:00:00+03:00"},
      {"a zero response time is no response", answeredAtZero,
       "012345\u2026cdef  \u00b7  inbound  \u00b7  pending",
       "peer=012345\u2026cdef\nfingerprint=012345\u2026cdef\ncreated=2026-01-01T03:00:00+03:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(contactRequestListText(c.r), c.row);
    EXPECT_EQ(formatContactRequestDetails(c.r), c.details);
  }
}

// The capitalized "Rejoined" shows that case matters, and the empty action reaches the same
// fallback text. The unnamed channel is shown by its shortened id: six characters, an ellipsis,
// then the last four.
TEST_F(ContactTexts, ImportedChannelAndMailboxMessages) {
  norvex::channels::Channel named;
  named.ID = "0123456789abcdef";
  named.Name = " general ";
  norvex::channels::Channel unnamed;
  unnamed.ID = "0123456789abcdef";
  const struct {
    std::string action;
    norvex::channels::Channel ch;
    std::string want;
  } channels[] = {
      {"current", named, "Channel #general was already current."},
      {"removed", named, "Local membership in channel #general was removed."},
      {"updated", named, "Channel #general was updated."},
      {"rejoined", named, "You rejoined channel #general."},
      {"Rejoined", named, "Channel #general is now available."},
      {"", unnamed, "Channel #012345\u2026cdef is now available."},
  };
  for (const auto& c : channels) {
    EXPECT_EQ(importedChannelMessage(en(), c.action, c.ch), c.want) << c.action;
  }

  // One invite is reused for all rows. Kind and Nickname are both overwritten each time, so
  // nothing carries over from the previous row. The row without a nickname expects the full
  // fingerprint, not the short one that requests use.
  bridge::ImportedInvite invite;
  invite.Contact.Fingerprint = kFP;
  const struct {
    std::string kind;
    std::string nick;
    std::string title, text;
  } mailbox[] = {
      {"mailbox_lease", "Bo", "Mailbox Lease Added", "Mailbox lease service for Bo is now active."},
      {"mailbox_delegate", "", "Mailbox Authorization Added",
       std::string("This profile can now serve mailbox traffic for ") + kFP + "."},
      {"mailbox_lease_revoke", "Bo", "Mailbox Lease Revoked",
       "Mailbox lease service for Bo was revoked."},
      {"mailbox_service_offer", "Bo", "Mailbox Delegate Candidate Added",
       "You can now issue a mailbox lease to Bo from the mailbox dialog."},
      {"dm", "Bo", en().ErrorTitle, "unsupported mailbox invite kind \"dm\""},
  };
  for (const auto& c : mailbox) {
    invite.Kind = c.kind;
    invite.Contact.Nickname = c.nick;
    EXPECT_EQ(importedMailboxMessage(en(), invite), std::pair(c.title, c.text)) << c.kind;
  }
}

TEST_F(ContactTexts, InviteMetaLine) {
  // The blanks and the newline around the text are not counted: both calls give 19. A path holding
  // one space counts as no path.
  EXPECT_EQ(inviteMetaLine("  norvex://invite/abc \n", "/tmp/q.png"), "19 chars  \u00b7  QR ready");
  EXPECT_EQ(inviteMetaLine("norvex://invite/abc", " "), "19 chars  \u00b7  QR unavailable");
}

TEST_F(ContactTexts, AdvancedInfo) {
  norvex::contacts::Contact c;
  c.Fingerprint = kFP;
  c.IdentityPublicKey = {0x00, 0xab};
  c.DevicePublicKey = {0xff};
  const std::string bare = std::string("Display name: ") + kFP +
                           "\nTrusted Locally: No\nFingerprint: " + kFP +
                           "\n\nIdentity Key:\n00ab\n\nDevice Key:\nff";
  // The zero time yields an empty added text, so neither that line nor the age line may appear,
  // and the missing bio leaves no heading.
  EXPECT_EQ(contactAdvancedInfo(en(), c, "", contactAddedText(Time())), bare);

  c.Nickname = "Ann";
  c.Description = " tea \n";
  c.Verified = true;
  c.CreatedAt = Time::FromUnix(1767225600);
  // Expects the bio block between the age and the added date, with a blank line before it but none
  // after it.
  EXPECT_EQ(contactAdvancedInfo(en(), c, "31", contactAddedText(c.CreatedAt)),
            std::string("Display name: Ann\nTrusted Locally: Yes\nFingerprint: ") + kFP +
                "\nAge: 31\n\nBio:\ntea\nAdded: 2026-01-01 03:00:00\n\nIdentity Key:\n00ab\n\n"
                "Device Key:\nff");
}

}  // namespace
}  // namespace dovavarod::viewmodels
