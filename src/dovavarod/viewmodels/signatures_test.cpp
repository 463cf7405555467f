/*
 * Pins down the hashing rule and then which fields each refresh signature reacts to. The first
 * test compares the hasher with known values and with a separate small FNV-1a. The others compute
 * a signature for sample data, change one thing and check whether the value moves. For direct
 * conversations each change is judged against the content and the layout signature together, since
 * the two are meant to react differently.
 */
#include "dovavarod/viewmodels/signatures.h"

#include <gtest/gtest.h>

#include <functional>

namespace dovavarod::viewmodels {
namespace {

using norvex::Time;
using norvex::channels::Channel;
using norvex::channels::Message;
using norvex::contacts::Contact;
using norvex::files::Transfer;
using norvex::messages::StoredMessage;

// FNV-1a of the bytes as given, for the expected values.
uint64_t fnv(std::string_view bytes) {
  // The constants are written out instead of taken from signatureHasher, so altering them there
  // makes the comparisons fail. No zero byte is added here; callers append it.
  uint64_t h = 0xcbf29ce484222325ULL;
  for (const char c : bytes) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ULL;
  }
  return h;
}

TEST(Signatures, TheHashingRule) {
  // The expected value covers four bytes, "abc" and the closing zero, so it is not the plain
  // FNV-1a of "abc".
  EXPECT_EQ(uiStringsRefreshSignature({"abc"}), 0xfc17bb83ee075471ULL);
  EXPECT_EQ(uiStringsRefreshSignature({}), 0xcbf29ce484222325ULL);
  EXPECT_EQ(uiStringsRefreshSignature({" \tabc\n"}), 0xfc17bb83ee075471ULL);
  // Joined without a separator, both sides would be "abc"; the zero byte after each text keeps
  // them apart.
  EXPECT_NE(uiStringsRefreshSignature({"ab", "c"}), uiStringsRefreshSignature({"a", "bc"}));
  EXPECT_NE(uiStringsRefreshSignature({"a", "b"}), uiStringsRefreshSignature({"b", "a"}));

  // The rows cover the zero time in year 1, a shortened fraction, the last second of a leap day
  // and a time before 1970. Nanoseconds count forwards from the second, so -1 second with 1000
  // nanoseconds is 23:59:59.000001.
  struct Row {
    Time t;
    std::string_view text;
  } rows[] = {
      {Time(), "0001-01-01T00:00:00Z"},
      {Time::FromUnix(0), "1970-01-01T00:00:00Z"},
      {Time::FromUnix(1772582400, 500000000), "2026-03-04T00:00:00.5Z"},
      {Time::FromUnix(951782400 + 86399, 123456789), "2000-02-29T23:59:59.123456789Z"},
      {Time::FromUnix(-1, 1000), "1969-12-31T23:59:59.000001Z"},
  };
  for (const auto& r : rows) {
    signatureHasher h;
    h.time(r.t);
    EXPECT_EQ(h.value(), fnv(std::string(r.text) + '\0')) << r.text;
    // Ties the hasher's own time writer to the library's: both must produce the same text, or one
    // of these two checks fails.
    EXPECT_EQ(r.t.FormatRFC3339Nano(), r.text);
  }
  signatureHasher n;
  n.number(-42);
  n.number(0);
  // The length 6 must be given, because a std::string built from the pointer alone would end at
  // the first zero byte. The literal is split because "\0" followed directly by the digit 0 would
  // be read as one octal escape, and a character would be lost.
  EXPECT_EQ(n.value(), fnv(std::string("-42\0"
                                       "0\0",
                                       6)));
}

Contact contact() {
  Contact c;
  c.Fingerprint = "fp";
  // Two letters, so that the "field boundary" row can move the "b" into the description without
  // changing the joined text.
  c.Nickname = "ab";
  c.Age = 3;
  c.Verified = true;
  return c;
}

StoredMessage message() {
  StoredMessage m;
  m.ID = 1;
  m.MessageID = "m1";
  m.Direction = "outbound";
  m.CreatedAt = Time::FromUnix(1772582400);
  m.BodyPlaintext = "hello";
  m.DeliveryState = "pending";
  return m;
}

Transfer transfer() {
  Transfer t;
  t.TransferID = "t1";
  t.FileName = "a.txt";
  t.Status = "offered";
  t.CreatedAt = Time::FromUnix(1772582400);
  return t;
}

TEST(Signatures, ContentAndLayoutFieldsOfADirectConversation) {
  const auto base = std::tuple{std::vector{message()}, std::vector{transfer()}, contact()};
  // Computes both signatures from the same input, so a row can state separately whether content
  // and layout should change.
  const auto sigs = [](const auto& in) {
    const auto& [m, t, c] = in;
    return std::pair{directConversationSignature(m, t, c),
                     directConversationLayoutSignature(m, t, c)};
  };
  const auto [content0, layout0] = sigs(base);
  using Change = std::function<void(std::vector<StoredMessage>&, std::vector<Transfer>&, Contact&)>;
  // The two flags say whether a signature must differ from its base value, and false is checked as
  // strictly as true. In this table a layout change always comes with a content change, but not
  // the reverse.
  struct Row {
    const char* what;
    Change change;
    bool content, layout;
  } rows[] = {
      {"trim",
       [](auto& m, auto& t, auto& c) {
         // Whitespace at the ends must not cause a redraw. The "body" row below is the
         // counterpart: the space inside "hell o" does count.
         m[0].BodyPlaintext = "  hello\n";
         t[0].FileName = " a.txt";
         c.Nickname = "ab ";
       },
       false, false},
      {"same instant in UTC",
       [](auto& m, auto&, auto&) {
         m[0].CreatedAt = Time::FromUnixNano(m[0].CreatedAt.UnixNano());
       },
       false, false},
      {"field boundary",
       [](auto&, auto&, auto& c) {
         c.Nickname = "a";
         c.Description = "b";
       },
       true, true},
      {"verified", [](auto&, auto&, auto& c) { c.Verified = false; }, true, true},
      {"attempts", [](auto& m, auto&, auto&) { m[0].AttemptCount = 2; }, true, false},
      {"acked", [](auto& m, auto&, auto&) { m[0].AckedAt = Time::FromUnix(5); }, true, false},
      {"route", [](auto& m, auto&, auto&) { m[0].DeliveredVia = "direct"; }, true, false},
      {"error", [](auto& m, auto&, auto&) { m[0].LastError = "x"; }, true, false},
      {"state", [](auto& m, auto&, auto&) { m[0].DeliveryState = "delivered"; }, true, true},
      {"body", [](auto& m, auto&, auto&) { m[0].BodyPlaintext = "hell o"; }, true, true},
      {"bytes", [](auto&, auto& t, auto&) { t[0].BytesTransferred = 10; }, true, false},
      {"transfer attempts", [](auto&, auto& t, auto&) { t[0].AttemptCount = 1; }, true, false},
      {"mailbox", [](auto&, auto& t, auto&) { t[0].MailboxState = "queued"; }, true, false},
      {"recipient", [](auto&, auto& t, auto&) { t[0].RecipientStatus = "seen"; }, true, false},
      {"status", [](auto&, auto& t, auto&) { t[0].Status = "done"; }, true, true},
      {"path", [](auto&, auto& t, auto&) { t[0].LocalPath = "/x"; }, true, true},
      {"order",
       [](auto& m, auto&, auto&) {
         // Leaves two messages with "m2" ahead of "m1", so this row changes the number of messages
         // as well as their order.
         m.push_back(m[0]);
         m[1].MessageID = "m2";
         std::swap(m[0], m[1]);
       },
       true, true},
  };
  for (const auto& r : rows) {
    // A fresh copy for each row keeps one change from carrying over into the next.
    auto in = base;
    auto& [m, t, c] = in;
    r.change(m, t, c);
    const auto [content, layout] = sigs(in);
    EXPECT_EQ(content != content0, r.content) << r.what;
    EXPECT_EQ(layout != layout0, r.layout) << r.what;
  }
  // An empty conversation still tells contacts apart.
  Contact other = contact();
  other.Fingerprint = "fp2";
  EXPECT_NE(directConversationSignature({}, {}, contact()),
            directConversationSignature({}, {}, other));
}

TEST(Signatures, ChannelFields) {
  Channel ch;
  ch.ID = "c1";
  ch.Name = "dev";
  ch.Role = "owner";
  ch.Joined = true;
  std::vector<Message> msgs(1);
  msgs[0].ID = 1;
  msgs[0].ChannelID = "c1";
  msgs[0].BodyPlaintext = "x";
  const uint64_t base = channelConversationSignature(msgs, ch);
  Channel same = ch;
  // These four fields are not part of the channel signature, so setting them must leave the value
  // equal to the base.
  same.Topic = "topic";
  same.PasswordHint = "hint";
  same.CreatedAt = Time::FromUnix(9);
  same.JoinedAt = Time::FromUnix(9);
  EXPECT_EQ(channelConversationSignature(msgs, same), base);
  // Each change is applied to its own copy of the channel, so a difference can only come from that
  // one field.
  for (const auto& change : std::vector<std::function<void(Channel&)>>{
           [](Channel& c) { c.Role = "member"; }, [](Channel& c) { c.Joined = false; },
           [](Channel& c) { c.KeyVersion = 2; }, [](Channel& c) { c.MemberVersion = 2; }}) {
    Channel c = ch;
    change(c);
    EXPECT_NE(channelConversationSignature(msgs, c), base);
  }
}

TEST(Signatures, TransferListAndFileProgress) {
  const Transfer t = transfer();
  norvex::files::TransferEvent e;
  e.ID = 1;
  e.TransferID = "t1";
  e.EventKind = "offered";
  // The base values for this test; each check below repeats one of these calls with a single
  // argument altered.
  const uint64_t list = transferListRefreshSignature({t}, {e}, "", "q", "", "", "newest");
  const uint64_t progress = fileProgressRefreshSignature({e}, {}, {}, t);
  auto later = e;
  later.CreatedAt = Time::FromUnix(7);
  // The event's CreatedAt counts in the list, not in the progress view.
  EXPECT_NE(transferListRefreshSignature({t}, {later}, "", "q", "", "", "newest"), list);
  EXPECT_EQ(fileProgressRefreshSignature({later}, {}, {}, t), progress);
  EXPECT_NE(transferListRefreshSignature({t}, {e}, "", "q", "", "", "oldest"), list);
  norvex::connectivity::FileProgressEvent p;
  p.TransferID = "t1";
  p.Stage = "chunk";
  // An event that carries little more than a transfer ID and a stage is enough to change the
  // value, because an empty progress list adds nothing to the hash.
  EXPECT_NE(fileProgressRefreshSignature({e}, {}, {p}, t), progress);
}

}  // namespace
}  // namespace dovavarod::viewmodels
