/*
 * Pins down the JSON text of the envelope, the agreement of its two readers, and the choice of
 * time for a received envelope. The tests start from one filled envelope and change copies of it
 * or of its text. The struct has no equality operator, so two envelopes are compared by writing
 * both as canonical text. Most wanted texts are spelled out as literals, so a changed key, member
 * order or omission rule fails here even if writer and reader change together.
 */
#include "norvex/protocol/direct_message_envelope.h"

#include <gtest/gtest.h>

#include "norvex/base/json.h"

namespace norvex::protocol {
namespace {

// Gives each member a different value that is not its default, so two swapped members or a dropped
// one change the text. The negative time takes a minus sign through the writer and both readers.
// Cases below search the written text for these values, such as "aa" and "ik", so changing one
// here means changing it there too.
DirectMessageEnvelope sample() {
  DirectMessageEnvelope e;
  e.Version = kDirectMessageEnvelopeVersion;
  e.Type = std::string(kEnvelopeTypeContactRequest);
  e.SenderFingerprint = "aa";
  e.SenderDeviceID = "dev";
  e.SenderIdentityKey = "ik";
  e.SenderDeviceKey = "dk";
  e.RecipientFingerprint = "bb";
  e.CreatedAtUnix = -5;
  e.Nonce = "n";
  e.Ciphertext = "c";
  e.Signature = "s";
  return e;
}

TEST(DirectMessageEnvelopeTest, WritesFieldsInOrderAndLeavesOutEmptySenderKeys) {
  DirectMessageEnvelope withKeys = sample();
  DirectMessageEnvelope without = sample();
  // Only the two sender keys are marked OmitEmpty. The zero record below shows the other side of
  // the rule: an empty nonce or a version of 0 is still written.
  without.SenderIdentityKey.clear();
  without.SenderDeviceKey.clear();
  DirectMessageEnvelope zero;
  struct Case {
    const char* name;
    // A reference, so the envelopes are locals declared ahead of the table and outlive it.
    const DirectMessageEnvelope& envelope;
    std::string want;
  } cases[] = {
      {"with sender keys", withKeys,
       R"({"version":1,"type":"contact_request","sender_fingerprint":"aa","sender_device_id":"dev",)"
       R"("sender_identity_key":"ik","sender_device_key":"dk","recipient_fingerprint":"bb",)"
       R"("created_at_unix":-5,"nonce":"n","ciphertext":"c","signature":"s"})"},
      {"without sender keys", without,
       R"({"version":1,"type":"contact_request","sender_fingerprint":"aa","sender_device_id":"dev",)"
       R"("recipient_fingerprint":"bb","created_at_unix":-5,"nonce":"n","ciphertext":"c",)"
       R"("signature":"s"})"},
      {"zero record", zero,
       R"({"version":0,"type":"","sender_fingerprint":"","sender_device_id":"",)"
       R"("recipient_fingerprint":"","created_at_unix":0,"nonce":"","ciphertext":"",)"
       R"("signature":""})"},
  };
  for (const auto& c : cases) {
    auto text = CanonicalJSON(ToJSON(c.envelope));
    ASSERT_TRUE(text) << c.name;
    EXPECT_EQ(*text, c.want) << c.name;
    // The text is read into a fresh record and written again; a member that the reader skips would
    // come back as its default and miss the same literal.
    DirectMessageEnvelope back;
    ASSERT_TRUE(DecodeJSON(*text, back)) << c.name;
    EXPECT_EQ(CanonicalJSON(ToJSON(back)).value(), c.want) << c.name;
  }
}

// The associated data and the signed fields are the leading members of the whole, up to the
// nonce and up to the ciphertext.
TEST(DirectMessageEnvelopeTest, PartsAreLeadingMembers) {
  // A part counts positions in the member list, not members written. The associated data covers
  // the first nine positions; without sender keys only seven members appear, yet the text still
  // ends at the nonce.
  DirectMessageEnvelope without = sample();
  without.SenderIdentityKey.clear();
  without.SenderDeviceKey.clear();
  struct Case {
    const char* name;
    const DirectMessageEnvelope envelope;
    EnvelopePart part;
    std::string want;
  } cases[] = {
      {"associated data", sample(), EnvelopePart::kAssociatedData,
       R"({"version":1,"type":"contact_request","sender_fingerprint":"aa","sender_device_id":"dev",)"
       R"("sender_identity_key":"ik","sender_device_key":"dk","recipient_fingerprint":"bb",)"
       R"("created_at_unix":-5,"nonce":"n"})"},
      {"signed fields", sample(), EnvelopePart::kSignedFields,
       R"({"version":1,"type":"contact_request","sender_fingerprint":"aa","sender_device_id":"dev",)"
       R"("sender_identity_key":"ik","sender_device_key":"dk","recipient_fingerprint":"bb",)"
       R"("created_at_unix":-5,"nonce":"n","ciphertext":"c"})"},
      {"associated data without sender keys", without, EnvelopePart::kAssociatedData,
       R"({"version":1,"type":"contact_request","sender_fingerprint":"aa","sender_device_id":"dev",)"
       R"("recipient_fingerprint":"bb","created_at_unix":-5,"nonce":"n"})"},
      {"whole", sample(), EnvelopePart::kWhole, CanonicalJSON(ToJSON(sample())).value()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CanonicalJSON(ToJSON(c.envelope, c.part)).value(), c.want);
  }
  // The lookup goes by member pointer, not only by type: ciphertext is one of nine string members,
  // while created_at_unix is the single int64_t.
  EXPECT_EQ(DirectMessageEnvelopeKey(&DirectMessageEnvelope::Ciphertext), "ciphertext");
  EXPECT_EQ(DirectMessageEnvelopeKey(&DirectMessageEnvelope::CreatedAtUnix), "created_at_unix");
}

// The one-pass reader takes exactly the canonical text and gives what the general decoder
// gives; every other text is left to the general decoder.
TEST(DirectMessageEnvelopeTest, CanonicalReaderTakesOnlyCanonicalText) {
  DirectMessageEnvelope without = sample();
  without.SenderIdentityKey.clear();
  without.SenderDeviceKey.clear();
  // One sender key without the other, since each of the two is left out on its own.
  DirectMessageEnvelope onlyDeviceKey = sample();
  onlyDeviceKey.SenderIdentityKey.clear();
  DirectMessageEnvelope large = sample();
  // Nine digits fit any 32-bit int, whose largest value 2147483647 has ten, and eighteen digits
  // fit any int64_t. The reader can therefore go by digit count alone: 1000000000 would still fit
  // an int, but the case below expects it to be left to the general decoder.
  large.Version = 999999999;
  large.CreatedAtUnix = -999999999999999999;
  const std::string canonical = CanonicalJSON(ToJSON(sample())).value();
  // Edits a copy of the canonical text at the first match. The searched text has to occur there:
  // otherwise find gives npos and replace throws std::out_of_range.
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string s = canonical;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  // Each text differs from the canonical one in a single respect, so a failure points at one rule.
  // An optional member present but empty is also taken, though the writer would leave it out,
  // because both readers then give the same empty field.
  struct Case {
    const char* name;
    std::string text;
    bool taken;
  } cases[] = {
      {"with sender keys", canonical, true},
      {"without sender keys", CanonicalJSON(ToJSON(without)).value(), true},
      {"one sender key", CanonicalJSON(ToJSON(onlyDeviceKey)).value(), true},
      {"zero record", CanonicalJSON(ToJSON(DirectMessageEnvelope{})).value(), true},
      {"largest digit counts", CanonicalJSON(ToJSON(large)).value(), true},
      {"empty optional member", replaced("\"ik\"", "\"\""), true},
      {"too many digits for int", replaced("\"version\":1", "\"version\":1000000000"), false},
      {"too many digits for int64",
       replaced("\"created_at_unix\":-5", "\"created_at_unix\":1000000000000000000"), false},
      {"leading zero", replaced("\"version\":1", "\"version\":01"), false},
      {"negative zero", replaced("\"version\":1", "\"version\":-0"), false},
      {"white space", replaced("{", "{ "), false},
      {"escape", replaced("\"aa\"", "\"\\u0061a\""), false},
      {"non-ASCII", replaced("\"aa\"", "\"\xc3\xa9\""), false},
      {"members swapped",
       replaced("\"type\":\"contact_request\",\"sender_fingerprint\":\"aa\"",
                "\"sender_fingerprint\":\"aa\",\"type\":\"contact_request\""),
       false},
      {"member missing", replaced(",\"nonce\":\"n\"", ""), false},
      {"extra member", replaced("}", ",\"x\":1}"), false},
      {"trailing byte", canonical + " ", false},
      {"truncated", canonical.substr(0, canonical.size() - 1), false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<DirectMessageEnvelope> fast = DecodeCanonicalDirectMessageEnvelope(c.text);
    ASSERT_EQ(fast.has_value(), c.taken);
    // A text not taken ends its case here; what the general decoder makes of it is not part of
    // this test.
    if (!fast) continue;
    DirectMessageEnvelope general;
    ASSERT_TRUE(DecodeJSON(c.text, general));
    EXPECT_EQ(CanonicalJSON(ToJSON(*fast)).value(), CanonicalJSON(ToJSON(general)).value());
  }
}

// DecodeJSON is expected to follow Go's encoding/json: unknown keys are skipped, keys match
// without regard to case, and the error texts are Go's word for word.
TEST(DirectMessageEnvelopeTest, ReadsAsGoDoes) {
  struct Case {
    const char* name;
    std::string text;
    std::string wantError;  // empty: decodes
    std::string wantType;
  } cases[] = {
      {"extra keys and white space", R"( { "type" : "file_offer", "extra": [1,2], "Nonce":"x" } )",
       "", "file_offer"},
      {"case-folded key", R"({"TYPE":"library_query"})", "", "library_query"},
      {"wrong field type", R"({"version":"1","type":"t"})",
       "json: cannot unmarshal string into Go struct field DirectMessageEnvelope.version of type "
       "int",
       "t"},
      {"fraction in an integer", R"({"created_at_unix":1.5})",
       "json: cannot unmarshal number 1.5 into Go struct field "
       "DirectMessageEnvelope.created_at_unix of type int64",
       ""},
      {"not an object", "[]",
       "json: cannot unmarshal array into Go value of type protocol.DirectMessageEnvelope", ""},
  };
  for (const auto& c : cases) {
    DirectMessageEnvelope e;
    auto r = DecodeJSON(c.text, e);
    if (c.wantError.empty()) {
      // The streamed text is evaluated only when the expectation fails, so error() is asked for
      // only when there is an error.
      EXPECT_TRUE(r) << c.name << ": " << r.error().Text();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().Text(), c.wantError) << c.name;
    }
    // Checked after failures too. With a string for version, the type that follows is still read
    // as "t", so one bad member does not stop the reading of the others.
    EXPECT_EQ(e.Type, c.wantType) << c.name;
  }
}

TEST(ClampedUnixOrNow, KeepsOnlyPastSeconds) {
  // The fraction of a second tells the two outcomes apart. For 1767225600 the result is that whole
  // second without the fraction, while 1767225601 is already after now and gives now with its
  // nanoseconds. The INT64 limits would show an overflow on the way to the comparison.
  const Time now = Time::FromUnix(1767225600, 123456789);
  struct Case {
    const char* name;
    int64_t unix;
    Time want;
  } cases[] = {
      {"zero", 0, now},
      {"negative", -5, now},
      {"next second", 1767225601, now},
      {"far future", INT64_MAX / 2, now},
      {"largest", INT64_MAX, now},
      {"smallest", INT64_MIN, now},
      {"this second", 1767225600, Time::FromUnix(1767225600)},
      {"previous second", 1767225599, Time::FromUnix(1767225599)},
      {"past", 1700000000, Time::FromUnix(1700000000)},
      {"first second", 1, Time::FromUnix(1)},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ClampedUnixOrNow(c.unix, now), c.want);
  }
}

}  // namespace
}  // namespace norvex::protocol
