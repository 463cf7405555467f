#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "norvex/base/bytes.h"
#include "norvex/base/encoding.h"
#include "norvex/channels/channel.h"
#include "norvex/channels/refresh_state.h"
#include "norvex/channels/roster_hash.h"

// Refresh invites and transitions for the refresh tests.
namespace norvex::channels::testing {

struct invite {
  std::string hash, code;
};

// A canonical refresh invite hash of 32 bytes of fill, with the short code derived from it.
inline invite inviteOf(uint8_t fill) {
  invite i;
  i.hash = Base64URLEncode(Bytes(32, fill));
  i.code = deriveRefreshShortCode(i.hash);
  return i;
}

inline currentRefreshTransition inviteTransition(std::string_view kind, const invite& i, Time when,
                                                 bool rejectIfCurrent = false) {
  currentRefreshTransition t;
  t.Kind = std::string(kind);
  t.ShortCode = " " + i.code + " ";  // trimmed by the state machine
  t.InviteHash = i.hash;
  t.At = when;
  t.RejectIfCurrent = rejectIfCurrent;
  return t;
}

// The observation of a member seen at the channel's present stamp.
inline currentRefreshTransition observation(const Channel& c, Time when, bool observed = true) {
  currentRefreshTransition t;
  t.Kind = std::string(kRefreshTransitionObserve);
  t.KeyVersion = c.KeyVersion;
  t.MemberVersion = c.MemberVersion;
  t.MemberHash = c.MemberHash;
  t.TransitionKind = c.LastTransitionKind;
  t.TransitionFingerprint = c.LastTransitionFingerprint;
  t.TransitionKeyFromVersion = c.LastTransitionKeyFromVersion;
  t.TransitionMemberFromVersion = c.LastTransitionMemberFromVersion;
  t.TransitionObserved = observed;
  t.At = when;
  return t;
}

}  // namespace norvex::channels::testing
