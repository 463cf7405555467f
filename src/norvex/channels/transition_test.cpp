/*
 * Runs the transition functions over tables of cases, each pairing its inputs with the exact
 * result or error text expected. T bundles the four values of a transition, channelAt turns one
 * into a channel's last transition, and errorOf reduces a Result to a string so that success and
 * failure are compared the same way. Messages are compared whole, so rewording one in the
 * validators breaks the rows that expect it.
 */
#include "norvex/channels/transition.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace norvex::channels {
namespace {

// Already in normalised form, so expected texts can use it as it is. Rows that test normalising
// spell the same digits in capitals.
const std::string kAnn = "0a1b2c3d4e5f60718293a4b5c6d7e8f9";

// A transition's four values; the ones left out are empty or 0.
struct T {
  // The defaults let a table write {} for an absent transition and {"bootstrap"} for a kind alone.
  // The constructor must stay non-explicit, since the rows build a T from bare braces.
  T(std::string k = "", std::string t = "", int64_t kf = 0, int64_t mf = 0)
      : kind(std::move(k)), target(std::move(t)), keyFrom(kf), memberFrom(mf) {}
  std::string kind;
  std::string target;
  int64_t keyFrom;
  int64_t memberFrom;
};

// Success becomes the empty string, so a row with an empty err expects a valid transition, and a
// mismatch prints the actual message.
std::string errorOf(const Result<void>& r) { return r ? "" : r.error().Text(); }

// Checks presence and text on the same inputs because the two must agree: the text is empty
// exactly in the rows where present is false. Predecessors of -1 and -3 count as absent, and so
// does a target made of a space and a no-break space, while " rekey " is printed trimmed.
TEST(TransitionTest, PresenceAndTextForm) {
  struct Case {
    const char* name;
    T t;
    bool present;
    std::string text;
  } cases[] = {
      {"all empty", {}, false, ""},
      {"blank kind and target", {" \t", " \u00a0"}, false, ""},
      {"negative predecessors", {"", "", -1, -3}, false, ""},
      {"kind only", {" rekey ", ""}, true, "transition=rekey"},
      {"target only, normalised",
       {"", "  " + std::string("0A1B2C3D4E5F60718293A4B5C6D7E8F9")},
       true,
       "target=" + kAnn},
      {"key predecessor only", {"", "", 2, 0}, true, "from_key=2"},
      {"add member without key part",
       {"add_member", kAnn, 0, 1},
       true,
       "transition=add_member target=" + kAnn + " from_member=1"},
      {"all four",
       {"remove_member", kAnn, 3, 4},
       true,
       "transition=remove_member target=" + kAnn + " from_key=3 from_member=4"},
  };
  for (const auto& c : cases) {
    // Puts the row's name into a failure message; the source position alone is the same for every
    // row.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HasChannelTransition(c.t.kind, c.t.target, c.t.keyFrom, c.t.memberFrom), c.present);
    EXPECT_EQ(FormatChannelTransition(c.t.kind, c.t.target, c.t.keyFrom, c.t.memberFrom), c.text);
  }
}

// Goes through the rules kind by kind. The bootstrap row with two faults pins the order of the
// checks: the target is reported, not the predecessor. A rekey from key 2 at key generation 2
// fails, while an update_member with the same key numbers passes. Kinds are case-sensitive, so
// "Rekey" is unknown. In the escaped row the trailing newline is trimmed before the kind is
// quoted, which leaves only the inner quote mark to escape.
TEST(TransitionTest, ValidateForState) {
  struct Case {
    const char* name;
    T t;
    // The generations the transition is carried with, as opposed to the predecessors inside t.
    int64_t key, member;
    std::string err;  // empty: valid
  } cases[] = {
      {"absent at any generations", {}, 0, 0, ""},
      {"absent with negative predecessors", {"", "", -1, -1}, 7, 9, ""},
      {"bootstrap", {"bootstrap"}, 1, 1, ""},
      {"bootstrap ignores generations", {"bootstrap"}, 0, 0, ""},
      {"bootstrap with key predecessor",
       {"bootstrap", "", 1, 0},
       1,
       1,
       "bootstrap transition must not carry predecessor generations"},
      {"bootstrap with target and predecessor, target first",
       {"bootstrap", kAnn, 1, 0},
       1,
       1,
       "bootstrap transition must not carry a target fingerprint"},
      {"rekey", {"rekey", "", 1, 1}, 2, 1, ""},
      {"rekey at member generation 0 skips the member predecessor", {"rekey", "", 1, 5}, 2, 0, ""},
      {"rekey with target",
       {"rekey", kAnn, 1, 1},
       2,
       1,
       "rekey transition must not carry a target fingerprint"},
      {"rekey without key generation",
       {"rekey", "", 1, 1},
       0,
       1,
       "rekey transition requires a key generation"},
      {"rekey predecessor not below",
       {"rekey", "", 2, 1},
       2,
       1,
       "rekey transition key predecessor 2 is invalid for key generation 2"},
      {"rekey predecessor zero",
       {"rekey", "", 0, 1},
       2,
       1,
       "rekey transition key predecessor 0 is invalid for key generation 2"},
      {"rekey member predecessor conflicts",
       {"rekey", "", 1, 0},
       2,
       1,
       "rekey transition member predecessor 0 conflicts with member generation 1"},
      {"add member", {"add_member", kAnn, 0, 1}, 1, 2, ""},
      {"add member with key rotation", {"remove_member", kAnn, 1, 1}, 2, 2, ""},
      {"update member keeping the key", {"update_member", kAnn, 2, 1}, 2, 2, ""},
      {"add member at key generation 0 skips the key predecessor",
       {"add_member", kAnn, 9, 1},
       0,
       2,
       ""},
      {"member change without target",
       {"add_member", "", 0, 1},
       1,
       2,
       "add_member transition requires a target fingerprint"},
      {"member change without member generation",
       {"remove_member", kAnn, 0, 1},
       1,
       0,
       "remove_member transition requires a member generation"},
      {"member predecessor not below",
       {"add_member", kAnn, 0, 1},
       1,
       1,
       "add_member transition member predecessor 1 is invalid for member generation 1"},
      {"member predecessor negative",
       {"update_member", kAnn, 0, -1},
       1,
       1,
       "update_member transition member predecessor -1 is invalid for member generation 1"},
      {"key predecessor above",
       {"add_member", kAnn, 3, 1},
       2,
       2,
       "add_member transition key predecessor 3 is invalid for key generation 2"},
      {"key predecessor negative",
       {"add_member", kAnn, -1, 1},
       2,
       2,
       "add_member transition key predecessor -1 is invalid for key generation 2"},
      {"capitalised kind", {"Rekey", "", 1, 1}, 2, 1, "transition kind \"Rekey\" is invalid"},
      {"unknown kind, escaped", {"re\"key\n"}, 2, 1, "transition kind \"re\\\"key\" is invalid"},
      {"empty kind with a target", {"", kAnn}, 1, 1, "transition kind \"\" is invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Four integers of one type follow each other, predecessors first and generations after; a
    // swap would still compile.
    EXPECT_EQ(errorOf(ValidateTransitionForState(c.t.kind, c.t.target, c.t.keyFrom, c.t.memberFrom,
                                                 c.key, c.member)),
              c.err);
  }
}

// Nothing is validated here, so a test can build any combination of generations and transition. An
// empty hash keeps the roster out of the comparison.
Channel channelAt(int64_t key, int64_t member, std::string hash, T last) {
  Channel c;
  c.ID = "c1";
  c.KeyVersion = key;
  c.MemberVersion = member;
  c.MemberHash = std::move(hash);
  c.LastTransitionKind = last.kind;
  c.LastTransitionFingerprint = last.target;
  c.LastTransitionKeyFromVersion = last.keyFrom;
  c.LastTransitionMemberFromVersion = last.memberFrom;
  return c;
}

// Takes one matching row and then varies one field at a time, so each of the four comparisons is
// shown to count on its own. The first three rows cover an absent transition on one side or on
// both.
TEST(TransitionTest, MatchesChannel) {
  const Channel plain = channelAt(1, 1, "", {});
  // The change raised the member generation from 1 to 2 and names no key predecessor.
  const Channel added = channelAt(1, 2, "", {"add_member", kAnn, 0, 1});
  struct Case {
    const char* name;
    T t;
    // Held by reference, so the channel has to outlive the table; both are locals declared before
    // it.
    const Channel& channel;
    bool match;
  } cases[] = {
      {"absent matches a channel without one", {}, plain, true},
      {"absent matches no channel with one", {}, added, false},
      {"present does not match a channel without one", {"bootstrap"}, plain, false},
      {"same after trimming and lower-casing",
       {" add_member ", " 0A1B2C3D4E5F60718293A4B5C6D7E8F9", 0, 1},
       added,
       true},
      {"other kind", {"update_member", kAnn, 0, 1}, added, false},
      {"other target", {"add_member", "ff", 0, 1}, added, false},
      {"other key predecessor", {"add_member", kAnn, 1, 1}, added, false},
      {"other member predecessor", {"add_member", kAnn, 0, 2}, added, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(
        TransitionMatchesChannel(c.t.kind, c.t.target, c.t.keyFrom, c.t.memberFrom, c.channel),
        c.match);
  }
}

// Rows roughly follow the validator's order: missing generations, the transition's own validity,
// the exact match, then the span. inFlight spans keys 1 to 3 and members 1 to 2. rekeyed spans the
// same keys but only member 2, as its predecessor 2 is not below 2, so member 1 fails there and
// passes on inFlight. The row with key 4 carries a rekey from 3 that is valid in itself, which
// leaves the span check to reject it.
TEST(TransitionTest, LineageToChannel) {
  // Only equality matters for the hashes, so two different runs of one letter are enough.
  const std::string h = std::string(64, 'a');
  const std::string other = std::string(64, 'b');
  // Key 3 after two rekeys folded into one membership change from member generation 1.
  const Channel inFlight = channelAt(3, 2, h, {"add_member", kAnn, 1, 1});
  // A rekey at member generation 2: no membership change in flight.
  const Channel rekeyed = channelAt(3, 2, h, {"rekey", "", 1, 2});
  // The kind alone makes a transition present, so a claim without one at the same generations is a
  // conflict.
  const Channel bootstrapped = channelAt(1, 1, h, {"bootstrap"});
  // There is no span without a transition: key 1 is refused although it is just one below the
  // channel's 2.
  const Channel untransitioned = channelAt(2, 2, h, {});
  // Equal to inFlight's last transition, so at inFlight's own generations a row using it can fail
  // only on the hash.
  const T current = {"add_member", kAnn, 1, 1};
  struct Case {
    const char* name;
    const Channel& channel;
    // The claimed generations, where 0 claims none.
    int64_t key, member;
    // The claimed roster hash. An empty one skips the roster comparison, and one row pads it with
    // blanks to show that it is trimmed.
    std::string hash;
    T t;
    std::string err;
  } cases[] = {
      {"nothing claimed, versioned channel", inFlight, 0, 0, "", {}, ""},
      {"missing key generation",
       inFlight,
       0,
       2,
       "",
       {},
       "key generation is required for versioned channel lineage"},
      {"missing member generation",
       inFlight,
       3,
       0,
       "",
       {},
       "member generation is required for versioned channel lineage"},
      {"invalid transition",
       inFlight,
       3,
       2,
       "",
       {"Add_member", kAnn, 1, 1},
       "transition kind \"Add_member\" is invalid"},
      {"current generations with the current transition", inFlight, 3, 2, " " + h + " ", current,
       ""},
      {"current generations without a hash", inFlight, 3, 2, "", current, ""},
      {"current generations, other roster", inFlight, 3, 2, other, current,
       "member hash conflicts with current channel roster generation 2"},
      {"current generations, other transition",
       inFlight,
       3,
       2,
       h,
       {"update_member", kAnn, 1, 1},
       "transition metadata conflicts with current accepted transition"},
      {"current generations, no transition",
       bootstrapped,
       1,
       1,
       h,
       {},
       "transition metadata conflicts with current accepted transition"},
      {"untransitioned channel, current without transition", untransitioned, 2, 2, h, {}, ""},
      {"untransitioned channel, older generations",
       untransitioned,
       1,
       2,
       h,
       {},
       "state generations do not match current untransitioned channel state"},
      {"key 1 on the lineage", inFlight, 1, 1, other, {"bootstrap"}, ""},
      {"key 2 on the lineage", inFlight, 2, 2, "", {"rekey", "", 1, 2}, ""},
      {"key 4 past the lineage",
       inFlight,
       4,
       2,
       "",
       {"rekey", "", 3, 2},
       "key generation 4 is not on the current transition lineage from 1 to 3"},
      {"member past the lineage",
       inFlight,
       2,
       3,
       "",
       {},
       "member generation 3 is not on the current transition lineage from 1 to 2"},
      {"older roster while a change is in flight", inFlight, 2, 1, other, {}, ""},
      {"older key, current roster, no change in flight", rekeyed, 2, 2, h, {}, ""},
      {"older key, other roster, no change in flight",
       rekeyed,
       2,
       2,
       other,
       {},
       "member hash conflicts with current channel roster generation 2"},
      {"older key below a rekey lineage",
       rekeyed,
       0,
       0,
       "",
       {"rekey", "", 1, 2},
       "key generation is required for versioned channel lineage"},
      {"member generation 1 before a rekey lineage",
       rekeyed,
       2,
       1,
       h,
       {},
       "member generation 1 is not on the current transition lineage from 2 to 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Here the generations come before the predecessors, the reverse of
    // ValidateTransitionForState, and the compiler would not notice a mix-up.
    EXPECT_EQ(
        errorOf(ValidateTransitionLineageToChannel(c.channel, c.key, c.member, c.hash, c.t.kind,
                                                   c.t.target, c.t.keyFrom, c.t.memberFrom)),
        c.err);
  }
}

}  // namespace
}  // namespace norvex::channels
