/*
 * Reduces the data behind a view to one number that can be compared with the previous one. Each
 * signature function starts a fresh hasher, feeds it fields in a fixed order and returns the
 * value, so calls share no state. The fields used by two signatures sit in helper functions, and a
 * field added to a helper changes both of them. Field order is part of the result: moving a line
 * changes the signature for the same data.
 */
#include "dovavarod/viewmodels/signatures.h"

#include <charconv>

#include "norvex/base/text.h"
#include "norvex/base/time.h"

namespace dovavarod::viewmodels {
namespace {

using norvex::channels::Channel;
using norvex::channels::Message;
using norvex::contacts::Contact;
using norvex::files::Transfer;
using norvex::files::TransferEvent;
using norvex::messages::StoredMessage;

// Needs v below 100 and room for two characters. It moves the caller's pointer past them, so calls
// can follow one another: 7 writes "07".
void put2(char*& p, unsigned v) {
  *p++ = static_cast<char>('0' + v / 10);
  *p++ = static_cast<char>('0' + v % 10);
}

// Both direct conversation signatures begin with these fields, so a new nickname changes the
// content and the layout signature alike.
void contactFields(signatureHasher& h, const Contact& c) {
  h.text(c.Fingerprint);
  h.text(c.Nickname);
  h.text(c.Description);
  h.number(c.Age);
  h.raw(c.Verified ? "verified" : "unverified");
}

// Holds the message fields common to both direct conversation signatures. A field that should
// leave the layout signature alone, such as the attempt count, belongs in
// directConversationSignature instead.
void messageLayoutFields(signatureHasher& h, const StoredMessage& m) {
  h.number(m.ID);
  h.text(m.MessageID);
  h.text(m.Direction);
  h.text(m.SenderFingerprint);
  h.text(m.RecipientFingerprint);
  h.time(m.CreatedAt);
  h.text(m.BodyPlaintext);
  h.text(m.DeliveryState);
}

// The fifteen fields of a transfer in the transfer list and the file progress view.
void transferListFields(signatureHasher& h, const Transfer& t) {
  h.text(t.TransferID);
  h.text(t.ConversationID);
  h.text(t.Direction);
  h.text(t.FileName);
  h.number(t.FileSize);
  h.text(t.ContentType);
  h.text(t.LocalPath);
  h.number(t.BytesTransferred);
  h.text(t.RecipientStatus);
  h.text(t.MailboxState);
  h.text(t.PayloadMailboxState);
  h.text(t.Status);
  h.text(t.LastError);
  h.time(t.CreatedAt);
  h.time(t.UpdatedAt);
}

// Leaves out the event's CreatedAt, which the transfer list signature adds itself and the file
// progress signature does without. Of the nested transfer only status, bytes and error count.
void eventFields(signatureHasher& h, const TransferEvent& e) {
  h.number(e.ID);
  h.text(e.TransferID);
  h.text(e.EventKind);
  h.text(e.Transfer.Status);
  h.number(e.Transfer.BytesTransferred);
  h.text(e.Transfer.LastError);
  h.time(e.OccurredAt);
}

}  // namespace

void signatureHasher::raw(std::string_view s) {
  uint64_t h = h_;
  for (const char c : s) {
    // Without the cast, a byte such as 0xC3 would be sign-extended where char is signed, and would
    // flip the upper 56 bits of the hash as well.
    h ^= static_cast<unsigned char>(c);
    h *= kPrime;
  }
  // XOR with zero changes nothing, so the multiplication alone stands for that byte. It keeps
  // "ab", "c" apart from "a", "bc", and it makes an empty field count as well.
  h_ = h * kPrime;  // the closing zero byte
}

// Only the ends are trimmed: " a.txt" hashes like "a.txt", while a space inside the text still
// counts.
void signatureHasher::text(std::string_view s) { raw(norvex::TrimSpace(s)); }

void signatureHasher::number(int64_t n) {
  // The longest int64_t takes 20 characters with its sign, so to_chars can't run out of room here.
  // It writes no terminator, hence the length taken from the returned pointer.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, n);
  raw(std::string_view(buf, static_cast<size_t>(r.ptr - buf)));
}

void signatureHasher::time(norvex::Time t) {
  const int64_t sec = t.Unix();
  int64_t days = sec / 86400;
  int64_t rem = sec % 86400;
  // Integer division rounds towards zero, so times before 1970 leave a negative remainder. For -1
  // second, days is 0 and rem is -1; the step turns them into -1 and 86399, which is 1969-12-31 at
  // 23:59:59.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  const norvex::CivilDate date = norvex::CivilFromDays(days);
  const int64_t year = date.year;
  const auto month = static_cast<unsigned>(date.month);
  const auto day = static_cast<unsigned>(date.day);
  // At most 12 characters for the year, 15 for the rest of the date and time, 10 for the fraction
  // and one for "Z" make 38, so 48 is enough.
  char buf[48];
  char* p = buf;
  // Four padded digits cover the years 0 to 9999, so year 1 becomes "0001". Other years are
  // written at their natural length, with a sign if negative.
  if (year < 0 || year > 9999) {
    p = std::to_chars(p, buf + 12, year).ptr;
  } else {
    const auto y = static_cast<unsigned>(year);
    put2(p, y / 100);
    put2(p, y % 100);
  }
  *p++ = '-';
  put2(p, month);
  *p++ = '-';
  put2(p, day);
  *p++ = 'T';
  put2(p, static_cast<unsigned>(rem / 3600));
  *p++ = ':';
  put2(p, static_cast<unsigned>(rem / 60 % 60));
  *p++ = ':';
  put2(p, static_cast<unsigned>(rem % 60));
  if (int frac = t.Nanosecond(); frac != 0) {
    char digits[9];
    // Filling from the right keeps the leading zeros: 1000 nanoseconds become "000001000", which
    // is then cut to ".000001".
    for (int i = 8; i >= 0; --i) {
      digits[i] = static_cast<char>('0' + frac % 10);
      frac /= 10;
    }
    // The fraction is not zero here, so at least one digit stops the loop before n reaches 0.
    int n = 9;
    while (digits[n - 1] == '0') --n;
    *p++ = '.';
    for (int i = 0; i < n; ++i) *p++ = digits[i];
  }
  *p++ = 'Z';
  raw(std::string_view(buf, static_cast<size_t>(p - buf)));
}

// Covers the layout fields and also the delivery and mailbox progress, so it changes on each retry
// or received chunk that alters a hashed field.
uint64_t directConversationSignature(const std::vector<StoredMessage>& messages,
                                     const std::vector<Transfer>& transfers,
                                     const Contact& contact) {
  signatureHasher h;
  contactFields(h, contact);
  for (const auto& m : messages) {
    messageLayoutFields(h, m);
    h.number(m.AttemptCount);
    h.time(m.LastAttemptAt);
    h.time(m.AckedAt);
    h.text(m.DeliveredVia);
    h.text(m.LastError);
  }
  for (const auto& t : transfers) {
    h.text(t.TransferID);
    h.text(t.OfferMessageID);
    h.text(t.Direction);
    h.text(t.FileName);
    h.number(t.FileSize);
    h.text(t.ContentType);
    h.text(t.LocalPath);
    h.number(t.BytesTransferred);
    // The attempt count also shows on the card's status line.
    h.number(t.AttemptCount);
    h.text(t.RecipientStatus);
    h.time(t.RecipientDownloadedAt);
    h.text(t.RecipientDownloadedVia);
    h.text(t.MailboxState);
    h.text(t.MailboxFingerprint);
    h.number(t.MailboxAttemptCount);
    h.time(t.MailboxLastAttemptAt);
    h.time(t.MailboxNextAttemptAt);
    h.time(t.MailboxDepositedAt);
    h.text(t.MailboxHoldReason);
    h.text(t.MailboxLastError);
    h.text(t.PayloadMailboxState);
    h.text(t.PayloadMailboxFingerprint);
    h.number(t.PayloadMailboxFailureCount);
    h.time(t.PayloadMailboxLastAttemptAt);
    h.time(t.PayloadMailboxNextAttemptAt);
    h.time(t.PayloadMailboxCompletedAt);
    h.number(t.PayloadMailboxNextIndex);
    h.number(t.PayloadMailboxNextOffset);
    h.text(t.PayloadMailboxHoldReason);
    h.text(t.PayloadMailboxLastError);
    h.text(t.Status);
    h.text(t.LastError);
    h.time(t.CreatedAt);
    h.time(t.UpdatedAt);
  }
  return h.value();
}

// Leaves out attempts, routes, byte counts and mailbox states. A transfer going from 0 to 10 bytes
// therefore changes directConversationSignature but not this value, while a new transfer status
// changes both.
uint64_t directConversationLayoutSignature(const std::vector<StoredMessage>& messages,
                                           const std::vector<Transfer>& transfers,
                                           const Contact& contact) {
  signatureHasher h;
  contactFields(h, contact);
  for (const auto& m : messages) messageLayoutFields(h, m);
  for (const auto& t : transfers) {
    h.text(t.TransferID);
    h.text(t.Direction);
    h.text(t.FileName);
    h.number(t.FileSize);
    h.text(t.ContentType);
    h.text(t.LocalPath);
    h.text(t.Status);
    h.time(t.CreatedAt);
  }
  return h.value();
}

// The channel's Topic, PasswordHint, CreatedAt and JoinedAt are not hashed, so a change in those
// alone leaves the signature as it was.
uint64_t channelConversationSignature(const std::vector<Message>& messages,
                                      const Channel& channel) {
  signatureHasher h;
  h.text(channel.ID);
  h.text(channel.Name);
  h.text(channel.Role);
  h.raw(channel.Joined ? "joined" : "not-joined");
  h.text(channel.KeyFingerprint);
  h.number(channel.KeyVersion);
  h.number(channel.MemberVersion);
  h.text(channel.MemberHash);
  h.text(channel.PendingKeyHint);
  h.number(channel.PendingKeyVersion);
  h.number(channel.PendingMemberVersion);
  h.text(channel.PendingMemberHash);
  h.time(channel.PendingKeyAt);
  h.time(channel.PendingMemberAt);
  h.text(channel.LastTransitionKind);
  h.text(channel.LastTransitionFingerprint);
  h.number(channel.LastTransitionKeyFromVersion);
  h.number(channel.LastTransitionMemberFromVersion);
  for (const auto& m : messages) {
    h.number(m.ID);
    h.text(m.MessageID);
    h.text(m.ChannelID);
    h.text(m.Kind);
    h.text(m.SenderFingerprint);
    h.text(m.SenderLabel);
    h.text(m.BodyPlaintext);
    h.time(m.CreatedAt);
  }
  return h.value();
}

uint64_t transferListRefreshSignature(const std::vector<Transfer>& transfers,
                                      const std::vector<TransferEvent>& events,
                                      std::string_view summary, std::string_view query,
                                      std::string_view direction, std::string_view state,
                                      std::string_view sortKey) {
  signatureHasher h;
  // Blank texts are hashed too, so each of the five keeps its place: "x" as the query differs from
  // "x" as the direction.
  for (const std::string_view s : {summary, query, direction, state, sortKey}) h.text(s);
  for (const auto& t : transfers) transferListFields(h, t);
  for (const auto& e : events) {
    eventFields(h, e);
    h.time(e.CreatedAt);
  }
  return h.value();
}

uint64_t fileProgressRefreshSignature(
    const std::vector<TransferEvent>& events, const std::vector<norvex::files::HeldPayload>& held,
    const std::vector<norvex::connectivity::FileProgressEvent>& progress,
    const Transfer& transfer) {
  signatureHasher h;
  // The transfer is the last parameter but is hashed first, followed by events, held payloads and
  // progress in the order given.
  transferListFields(h, transfer);
  for (const auto& e : events) eventFields(h, e);
  for (const auto& p : held) {
    h.text(p.TransferID);
    h.text(p.FileName);
    h.number(p.FileSize);
    h.text(p.Status);
    h.number(p.BytesTransferred);
    h.text(p.Reason);
    h.number(p.EnvelopeCount);
    h.time(p.OldestStoredAt);
    h.time(p.NewestStoredAt);
  }
  for (const auto& r : progress) {
    h.time(r.At);
    h.text(r.TransferID);
    h.text(r.Direction);
    h.text(r.Stage);
    h.text(r.PeerID);
    h.number(r.Bytes);
    h.number(r.FileSize);
    h.number(r.ChunkIndex);
    h.number(r.ResumeOffset);
    h.text(r.Path);
    h.text(r.Error);
  }
  return h.value();
}

// An empty list returns the hasher's starting value. The same texts in another order give another
// signature.
uint64_t uiStringsRefreshSignature(const std::vector<std::string>& texts) {
  signatureHasher h;
  for (const auto& t : texts) h.text(t);
  return h.value();
}

}  // namespace dovavarod::viewmodels
