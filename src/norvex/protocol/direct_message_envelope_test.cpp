#include "norvex/protocol/direct_message_envelope.h"

#include <gtest/gtest.h>

#include "norvex/base/json.h"

namespace norvex::protocol {
namespace {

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
  without.SenderIdentityKey.clear();
  without.SenderDeviceKey.clear();
  DirectMessageEnvelope zero;
  struct Case {
    const char* name;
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
    DirectMessageEnvelope back;
    ASSERT_TRUE(DecodeJSON(*text, back)) << c.name;
    EXPECT_EQ(CanonicalJSON(ToJSON(back)).value(), c.want) << c.name;
  }
}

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
      EXPECT_TRUE(r) << c.name << ": " << r.error().Text();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().Text(), c.wantError) << c.name;
    }
    EXPECT_EQ(e.Type, c.wantType) << c.name;
  }
}

TEST(ClampedUnixOrNow, KeepsOnlyPastSeconds) {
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
