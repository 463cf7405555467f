#include "norvex/protocol/channel_transition_kind.h"

#include <gtest/gtest.h>

namespace norvex::protocol {
namespace {

// The kinds as channel records and invites spell them; anything else, a near miss included, is
// no kind.
TEST(ChannelTransitionKindTest, KnowsExactlyTheFiveKinds) {
  struct Case {
    std::string_view kind;
    bool known;
    bool member;
  } cases[] = {
      {"bootstrap", true, false},    {"rekey", true, false},        {"add_member", true, true},
      {"remove_member", true, true}, {"update_member", true, true}, {"", false, false},
      {"Rekey", false, false},       {" rekey", false, false},      {"add-member", false, false},
      {"member", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    EXPECT_EQ(IsTransitionKind(c.kind), c.known);
    EXPECT_EQ(IsMemberTransitionKind(c.kind), c.member);
  }
}

}  // namespace
}  // namespace norvex::protocol
