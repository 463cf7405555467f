#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "norvex/base/error.h"
#include "norvex/channels/channel.h"

namespace norvex::channels {

// A transition is its kind (protocol/channel_transition_kind.h), its target fingerprint and the
// key and member generations it started from. It is present when any of the four says
// something: a non-blank kind or target, or a predecessor above 0 (negative predecessors count as
// absent).
bool HasChannelTransition(std::string_view kind, std::string_view fingerprint,
                          int64_t keyFromVersion, int64_t memberFromVersion);
// The same test over the channel's own transition fields.
bool HasChannelTransition(const Channel& c);

// "transition=<kind> target=<fingerprint> from_key=<n> from_member=<n>", only the parts that
// apply; empty for an absent transition.
std::string FormatChannelTransition(std::string_view kind, std::string_view fingerprint,
                                    int64_t keyFromVersion, int64_t memberFromVersion);

// True when the transition is the channel's last accepted one, or when both are absent.
bool TransitionMatchesChannel(std::string_view kind, std::string_view fingerprint,
                              int64_t keyFromVersion, int64_t memberFromVersion,
                              const Channel& channel);

// Checks that a transition fits the key and member generations it is carried with. An absent
// transition is always valid.
Result<void> ValidateTransitionForState(std::string_view kind, std::string_view fingerprint,
                                        int64_t keyFromVersion, int64_t memberFromVersion,
                                        int64_t keyVersion, int64_t memberVersion);

// Checks that the generations, roster hash and transition that a member, message or record
// claims lie on the channel's current lineage: its own generations with its roster and
// transition, or generations inside the span of its current transition.
Result<void> ValidateTransitionLineageToChannel(const Channel& channel, int64_t keyVersion,
                                                int64_t memberVersion, std::string_view memberHash,
                                                std::string_view kind, std::string_view fingerprint,
                                                int64_t keyFromVersion, int64_t memberFromVersion);

}  // namespace norvex::channels
