/*
 * Pins the JSON text of channel transport messages, key order and left-out members included, and
 * the exact wording of decoding errors.
 */
#include "norvex/protocol/channel_transport_message.h"

#include <gtest/gtest.h>

#include "norvex/base/json.h"

namespace norvex::protocol {
namespace {

TEST(ChannelTransportMessage, OptionalMembersAreLeftOutAndRoundTrip) {
  ChannelTransportMessage empty;
  EXPECT_EQ(*CanonicalJSON(ToJSON(empty)),
            R"({"version":0,"kind":"","message_id":"","channel_id":"","channel_name":"",)"
            R"("owner_fingerprint":"","sender_fingerprint":"","sender_label":"",)"
            R"("created_at_unix":0})");

  // Mixes set and unset optional members, so the round trip meets both present and absent keys.
  ChannelTransportMessage m;
  m.Version = 1;
  m.Kind = "channel_message";
  m.MessageID = "m";
  m.ChannelKeyVersion = 2;
  m.ChannelTransitionMemberFromVersion = 1;
  m.SenderSignature = "sig";
  m.BodyKeyBoxes = {{"aa", "", ""}, {"bb", "n", "c"}};
  // A negative time must survive, since this key is written whatever its value.
  m.CreatedAtUnix = -1;
  const std::string text = *CanonicalJSON(ToJSON(m));
  // The brace right after "aa" shows that the first box's empty nonce and ciphertext added no
  // keys.
  EXPECT_NE(text.find(R"("body_key_boxes":[{"recipient_fingerprint":"aa"},)"), std::string::npos);
  EXPECT_EQ(CanonicalJSON(ToJSON(m, false))->find("sender_signature"), std::string::npos);
  ChannelTransportMessage back;
  ASSERT_TRUE(DecodeJSON(text, back));
  EXPECT_EQ(back, m);
}

TEST(ChannelTransportMessage, DecodeErrorsNameTheField) {
  // For the key box the error names the inner struct, but its path starts at the outer field and
  // carries no array index. 1.5 is a number that is not whole, so that error quotes the value,
  // while a mismatch of JSON types names only the type.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"version":"1"})",
       "json: cannot unmarshal string into Go struct field ChannelTransportMessage.version of type "
       "int"},
      {R"({"body_key_boxes":[{"nonce":5}]})",
       "json: cannot unmarshal number into Go struct field "
       "ChannelTransportKeyBox.body_key_boxes.nonce "
       "of type string"},
      {R"({"created_at_unix":1.5})",
       "json: cannot unmarshal number 1.5 into Go struct field "
       "ChannelTransportMessage.created_at_unix "
       "of type int64"},
  };
  for (const auto& [text, error] : cases) {
    ChannelTransportMessage m;
    auto r = DecodeJSON(text, m);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().Text(), error);
  }
}

}  // namespace
}  // namespace norvex::protocol
