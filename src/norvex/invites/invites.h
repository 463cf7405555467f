#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "norvex/base/bytes.h"
#include "norvex/base/clock.h"
#include "norvex/base/duration.h"
#include "norvex/base/error.h"
#include "norvex/base/random.h"
#include "norvex/identity/local_identity.h"
#include "norvex/protocol/signed_invite.h"

namespace norvex::invites {

// The wire records belong to protocol; invites builds and checks them.
using protocol::ChannelInviteMember;
using protocol::InvitePayload;
using protocol::SignedInvite;

inline constexpr std::string_view kInvitePrefix = "norvex://invite/";

inline constexpr std::string_view kKindDirectMessage = "dm";
inline constexpr std::string_view kKindChannel = "channel";
inline constexpr std::string_view kKindMailboxDelegate = "mailbox_delegate";
inline constexpr std::string_view kKindMailboxServiceOffer = "mailbox_service_offer";
inline constexpr std::string_view kKindMailboxLease = "mailbox_lease";
inline constexpr std::string_view kKindMailboxLeaseRevoke = "mailbox_lease_revoke";

// A generated invite with its forms. ASCIIQR and QRCodePath are empty when the text is too long
// for any QR code, or when the invite was made as text only; no image is written then.
struct Bundle {
  std::string Kind;
  std::string InviteString;
  std::string ShortCode;
  std::string Hash;
  std::string ASCIIQR;
  std::string QRCodePath;
  SignedInvite Payload;
};

// A received invite that passed every check of its kind. Raw is the text exactly as passed.
struct Verified {
  std::string Raw;
  SignedInvite Signed;
  std::string Fingerprint;
  Bytes IdentityPublicKey;  // Ed25519, 32 bytes
  Bytes DevicePublicKey;    // X25519, 32 bytes
  std::string ShortCode;
  std::string Hash;
};

// What generating an invite takes from the world: the clock that dates it (its issue time, and
// its expiry from that) and the source of the identifiers that mailbox invites make up when
// none is given. Tests pin both to make exact invites.
struct GenerateOptions {
  norvex::Clock& Clock = SystemClock();
  std::function<std::string()> RandomID = NewRandomID;
  // Off for an invite that only travels as text (a channel invite sent in a direct message):
  // no QR code is made and no image written. Channel invites only.
  bool QRImage = true;
};

// A validity that is not positive gives an invite without expiry. The QR image
// "invite-<short code>.png" is written into directory, created if missing.
Result<Bundle> GenerateDirectMessageWithBootstrap(const std::string& directory, Duration validity,
                                                  const std::vector<std::string>& bootstrapPeers,
                                                  const identity::LocalIdentity& local,
                                                  const GenerateOptions& options = {});

Result<std::string> GenerateDirectMessageStringWithBootstrap(
    Duration validity, const std::vector<std::string>& bootstrapPeers,
    const identity::LocalIdentity& local, const GenerateOptions& options = {});

Result<Bundle> GenerateChannel(
    const std::string& directory, Duration validity, const identity::LocalIdentity& local,
    std::string_view channelID, std::string_view channelName, std::string_view channelPassword,
    bool channelProtected, std::string_view keyHint, int64_t keyVersion, int64_t memberVersion,
    std::string_view memberHash, std::string_view sharedKey,
    std::vector<ChannelInviteMember> members, std::string_view recipientFingerprint,
    std::string_view transitionKind, std::string_view transitionFingerprint,
    int64_t transitionKeyFromVersion, int64_t transitionMemberFromVersion,
    const std::vector<std::string>& bootstrapPeers, const GenerateOptions& options = {});

// An empty authorization id is replaced by a fresh random one.
Result<Bundle> GenerateMailboxDelegation(const std::string& directory, Duration validity,
                                         const identity::LocalIdentity& local,
                                         std::string_view delegateFingerprint,
                                         std::string_view authorizationID,
                                         const std::vector<std::string>& bootstrapPeers,
                                         const GenerateOptions& options = {});

// An empty service-offer id is replaced by a fresh random one.
Result<Bundle> GenerateMailboxServiceOffer(const std::string& directory, Duration validity,
                                           const identity::LocalIdentity& local,
                                           std::string_view serviceOfferID,
                                           const std::vector<std::string>& bootstrapPeers,
                                           const GenerateOptions& options = {});

// Empty authorization and lease ids are replaced by fresh random ones.
Result<Bundle> GenerateMailboxLease(const std::string& directory, Duration validity,
                                    const identity::LocalIdentity& local,
                                    std::string_view delegateFingerprint,
                                    std::string_view serviceOfferID,
                                    std::string_view authorizationID, std::string_view leaseID,
                                    const std::vector<std::string>& bootstrapPeers,
                                    const GenerateOptions& options = {});

// All four values are required.
Result<Bundle> GenerateMailboxLeaseRevoke(
    const std::string& directory, Duration validity, const identity::LocalIdentity& local,
    std::string_view delegateFingerprint, std::string_view serviceOfferID,
    std::string_view authorizationID, std::string_view leaseID,
    const std::vector<std::string>& bootstrapPeers, const GenerateOptions& options = {});

// The text form of a signed record: the prefix and the unpadded URL-safe base64 of its JSON.
Result<std::string> Encode(const SignedInvite& invite);

// Checks an invite text of any kind completely, its expiry against the clock's time. It knows
// nothing of the local identity: an invite of our own passes, and refusing it is the caller's
// task.
Result<Verified> Parse(std::string_view text, Clock& clock = SystemClock());

// Parse without the expiry test, for an invite that was checked in full when it arrived and is
// checked again when the user acts on it later: signature, kind, keys and bootstrap peers still
// count.
Result<Verified> ParseWithoutExpiry(std::string_view text);

}  // namespace norvex::invites
