#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "norvex/base/context.h"
#include "norvex/base/error.h"
#include "norvex/channels/channel.h"
#include "norvex/channels/service.h"
#include "norvex/identity/local_identity.h"

// A member's word to the owner that it holds the channel's current key and roster: a keyed
// digest only a holder of the current key seed can make, built on the member and checked on the
// owner by building it again, and the owner's record of it. The builders and checks work on any
// profile; the records only on the owner's.
namespace norvex::exchange {

// The refresh-applied proof of the channel (by id or name) at the given generations and roster
// hash after applying the refresh invite of inviteHash.
Result<std::string> BuildRefreshAppliedProof(const channels::Service& s, const Context& ctx,
                                             std::string_view ref, int64_t keyVersion,
                                             int64_t memberVersion, std::string_view memberHash,
                                             std::string_view inviteHash);
// Refuses a received proof that is not the one BuildRefreshAppliedProof gives; compared in
// constant time.
Result<void> ValidateRefreshAppliedProof(const channels::Service& s, const Context& ctx,
                                         std::string_view ref, int64_t keyVersion,
                                         int64_t memberVersion, std::string_view memberHash,
                                         std::string_view inviteHash, std::string_view proof);

// The transition-current proof: the generations, roster hash and the channel's last accepted
// transition (empty and 0 for a channel without one).
Result<std::string> BuildTransitionCurrentProof(const channels::Service& s, const Context& ctx,
                                                std::string_view ref, int64_t keyVersion,
                                                int64_t memberVersion, std::string_view memberHash,
                                                std::string_view transitionKind,
                                                std::string_view transitionFingerprint,
                                                int64_t transitionKeyFromVersion,
                                                int64_t transitionMemberFromVersion);
Result<void> ValidateTransitionCurrentProof(
    const channels::Service& s, const Context& ctx, std::string_view ref, int64_t keyVersion,
    int64_t memberVersion, std::string_view memberHash, std::string_view transitionKind,
    std::string_view transitionFingerprint, int64_t transitionKeyFromVersion,
    int64_t transitionMemberFromVersion, std::string_view proof);

// On the owner, after the proof was checked: the sender is seen at the acknowledged generations
// and transition (empty and 0 when the acknowledgement carries none). The member's new state and
// its history note are one transaction; a repeat that changes nothing writes no note. Returns
// the channel as read at the start.
Result<channels::Channel> RecordRefreshAppliedDetailed(
    const channels::Service& s, const Context& ctx, const identity::LocalIdentity& local,
    std::string_view ref, std::string_view senderFingerprint, std::string_view senderLabel,
    int64_t keyVersion, int64_t memberVersion, std::string_view transitionKind,
    std::string_view transitionFingerprint, int64_t transitionKeyFromVersion,
    int64_t transitionMemberFromVersion);
// The same for a transition-current acknowledgement, which needs no issued refresh record. A
// sender the roster does not track is passed over without error.
Result<channels::Channel> RecordTransitionCurrentDetailed(
    const channels::Service& s, const Context& ctx, const identity::LocalIdentity& local,
    std::string_view ref, std::string_view senderFingerprint, std::string_view senderLabel,
    int64_t keyVersion, int64_t memberVersion, std::string_view transitionKind,
    std::string_view transitionFingerprint, int64_t transitionKeyFromVersion,
    int64_t transitionMemberFromVersion);

}  // namespace norvex::exchange
