/*
 * Builds, signs and encodes invites of every kind. A generator starts from the base payload, adds
 * the trimmed and normalized values of its kind and checks them; signing then covers the canonical
 * JSON of the finished payload, so nothing may be changed in it afterwards. The short code, hash
 * and QR image are all derived from the encoded text, signature included. Checks of the input come
 * before signing and before any directory or image is made, so a refused invite leaves nothing on
 * disk.
 */
#include <sodium.h>

#include "norvex/base/encoding.h"
#include "norvex/base/format.h"
#include "norvex/base/fs.h"
#include "norvex/base/json.h"
#include "norvex/base/path.h"
#include "norvex/base/text.h"
#include "norvex/identity/identity.h"
#include "norvex/invites/invites.h"
#include "norvex/invites/invites_internal.h"
#include "norvex/protocol/channel_transition_kind.h"

namespace norvex::invites {

namespace {

constexpr std::string_view kCapabilityBootstrap = "dht-bootstrap-v1";

// The members every kind carries, with the bootstrap peers already checked: a bad peer fails
// generation before any check of the kind.
Result<InvitePayload> inviteBasePayload(std::string_view kind, Duration validity,
                                        const identity::LocalIdentity& local,
                                        const std::vector<std::string>& bootstrapPeers,
                                        std::vector<std::string> capabilities,
                                        const GenerateOptions& options) {
  InvitePayload p;
  p.Version = 1;
  p.Kind = std::string(kind);
  p.DisplayName = local.DisplayName;
  p.Description = std::string(TrimSpace(local.Description));
  p.Age = local.Age;
  p.IdentityPublicKey = Base64URLEncode(local.IdentityPublicKey);
  p.DeviceID = local.Device.ID;
  p.DeviceLabel = local.Device.Label;
  p.DevicePublicKey = Base64URLEncode(local.Device.PublicKey);
  // The clock is read once, so the issue time and the expiry are counted from the same instant.
  const Time issued = options.Clock.Now();
  p.IssuedAtUnix = issued.Unix();
  // Issued at 1000 with a validity of one hour, the invite expires at 4600. A zero or negative
  // validity sets no expiry: direct-message and channel invites are made without one, while the
  // mailbox kinds find 0 in the field and refuse.
  if (validity > Duration::zero()) p.ExpiresAtUnix = issued.Add(validity).Unix();
  auto peers = normalizeInviteBootstrapPeers(bootstrapPeers);
  if (!peers) return Fail(peers.error());
  p.BootstrapPeers = std::move(*peers);
  // Decided on the cleaned list, so a list of nothing but blanks does not announce the capability.
  // It goes after the capabilities of the kind.
  if (!p.BootstrapPeers.empty()) capabilities.emplace_back(kCapabilityBootstrap);
  p.Capabilities = std::move(capabilities);
  return p;
}

// Signs canonical JSON, so that whoever serializes the same payload again gets the very bytes that
// were signed. The signature is detached and travels next to the payload, not inside it.
Result<SignedInvite> signPayload(const InvitePayload& payload,
                                 const identity::LocalIdentity& local) {
  auto body = CanonicalJSON(ToJSON(payload));
  if (!body) return Fail(Errorf("marshal invite payload: %w", body.error()));
  // libsodium takes the key as a bare pointer and reads 64 bytes from it, so a shorter key has to
  // be stopped here or it would be read past its end.
  if (local.IdentityPrivateKey.size() != crypto_sign_SECRETKEYBYTES) {
    return Fail(
        Errorf("marshal invite payload: %w", NewError("identity private key must be 64 bytes")));
  }
  uint8_t signature[crypto_sign_BYTES];
  // The null pointer declines the signature's length, which is fixed at crypto_sign_BYTES.
  crypto_sign_detached(signature, nullptr, AsBytes(*body).data(), body->size(),
                       local.IdentityPrivateKey.data());
  return SignedInvite{payload, Base64URLEncode(ByteView(signature, sizeof signature))};
}

// The common last stage of the generators that return a Bundle. It expects a payload that has
// passed the checks of its kind. A caller that leaves out qrImage gets an attempt at the image;
// only the channel generator passes the choice from its options.
Result<Bundle> generate(const std::string& directory, const InvitePayload& payload,
                        const identity::LocalIdentity& local, bool qrImage = true) {
  auto signedInvite = signPayload(payload, local);
  if (!signedInvite) return Fail(signedInvite.error());
  auto text = Encode(*signedInvite);
  if (!text) return Fail(text.error());
  Bundle b;
  b.Kind = payload.Kind;
  // Taken from the whole encoded text, so the code, and with it the name of the image file,
  // changes with any change to the payload or the signature.
  b.ShortCode = shortCode(*text);
  // Starts as a success that holds no image. This keeps three outcomes apart: an error fails the
  // invite, an empty optional gives an invite without ASCIIQR and QRCodePath, and a value is drawn
  // and written.
  Result<std::optional<QRModules>> qr = std::optional<QRModules>();
  if (qrImage) qr = newInviteQRCode(*text);
  if (!qr) return Fail(qr.error());
  if (qr->has_value()) {
    b.ASCIIQR = renderASCII(**qr);
    b.QRCodePath = FilepathJoin({directory, Sprintf("invite-%s.png", b.ShortCode)});
    // A directory made here is open to its owner only, because the image carries the whole invite,
    // and that of a channel includes its password and shared key.
    if (auto made = MkdirAll(FilepathDir(b.QRCodePath), 0700); !made) {
      return Fail(Errorf("create qr dir: %w", made.error()));
    }
    if (auto written = writePNG(b.QRCodePath, **qr); !written) return Fail(written.error());
  }
  // The hash has to be taken before the next line moves the text away.
  b.Hash = inviteHash(*text);
  b.InviteString = std::move(*text);
  b.Payload = std::move(*signedInvite);
  return b;
}

// Shared by the two direct-message generators, so that the bundle and the bare string carry the
// same members and capabilities.
Result<InvitePayload> directMessagePayload(Duration validity,
                                           const std::vector<std::string>& bootstrapPeers,
                                           const identity::LocalIdentity& local,
                                           const GenerateOptions& options) {
  return inviteBasePayload(kKindDirectMessage, validity, local, bootstrapPeers, {"dm", "contacts"},
                           options);
}

}  // namespace

// The encoding is canonical, so the same signed invite gives the same text each time; the short
// code and the hash rely on that.
Result<std::string> Encode(const SignedInvite& invite) {
  auto body = CanonicalJSON(ToJSON(invite));
  if (!body) return Fail(Errorf("marshal signed invite: %w", body.error()));
  return std::string(kInvitePrefix) + Base64URLEncode(AsBytes(*body));
}

Result<Bundle> GenerateDirectMessageWithBootstrap(const std::string& directory, Duration validity,
                                                  const std::vector<std::string>& bootstrapPeers,
                                                  const identity::LocalIdentity& local,
                                                  const GenerateOptions& options) {
  auto p = directMessagePayload(validity, bootstrapPeers, local, options);
  if (!p) return Fail(p.error());
  return generate(directory, *p, local);
}

// Gives the signed text alone: it skips generate(), so it needs no directory, draws no QR code and
// writes no file.
Result<std::string> GenerateDirectMessageStringWithBootstrap(
    Duration validity, const std::vector<std::string>& bootstrapPeers,
    const identity::LocalIdentity& local, const GenerateOptions& options) {
  auto p = directMessagePayload(validity, bootstrapPeers, local, options);
  if (!p) return Fail(p.error());
  auto signedInvite = signPayload(*p, local);
  if (!signedInvite) return Fail(signedInvite.error());
  return Encode(*signedInvite);
}

// Works in three steps: all values are trimmed or normalized, then checked, then signed. The
// checks therefore see the values as the invite will carry them, and a channel id of blanks counts
// as missing. When several things are wrong, the order of the checks decides which one is
// reported. The member hash and the versions are taken as passed, without being compared with the
// roster.
Result<Bundle> GenerateChannel(
    const std::string& directory, Duration validity, const identity::LocalIdentity& local,
    std::string_view channelID, std::string_view channelName, std::string_view channelPassword,
    bool channelProtected, std::string_view keyHint, int64_t keyVersion, int64_t memberVersion,
    std::string_view memberHash, std::string_view sharedKey,
    std::vector<ChannelInviteMember> members, std::string_view recipientFingerprint,
    std::string_view transitionKind, std::string_view transitionFingerprint,
    int64_t transitionKeyFromVersion, int64_t transitionMemberFromVersion,
    const std::vector<std::string>& bootstrapPeers, const GenerateOptions& options) {
  auto base =
      inviteBasePayload(kKindChannel, validity, local, bootstrapPeers,
                        {"channel-local-v1", "channel-history-v1", "channel-password-v1"}, options);
  if (!base) return Fail(base.error());
  InvitePayload p = std::move(*base);
  p.ChannelID = std::string(TrimSpace(channelID));
  p.ChannelName = std::string(TrimSpace(channelName));
  // Copied as given, since spaces may belong to a password. Only the check for a protected channel
  // trims it: a password of blanks is refused there, while " pw " passes and keeps its spaces.
  p.ChannelPassword = std::string(channelPassword);
  p.ChannelProtected = channelProtected;
  p.ChannelKeyHint = std::string(TrimSpace(keyHint));
  p.ChannelKeyVersion = keyVersion;
  p.ChannelMemberVersion = memberVersion;
  p.ChannelMemberHash = std::string(TrimSpace(memberHash));
  p.ChannelSharedKey = std::string(TrimSpace(sharedKey));
  // Normalized because the checks below compare fingerprints as plain strings; a difference in
  // case or outer spaces would otherwise hide a match with the local one.
  p.ChannelRecipientFingerprint = identity::NormalizeFingerprint(recipientFingerprint);
  p.ChannelTransitionKind = std::string(TrimSpace(transitionKind));
  p.ChannelTransitionFingerprint = identity::NormalizeFingerprint(transitionFingerprint);
  p.ChannelTransitionKeyFromVersion = transitionKeyFromVersion;
  p.ChannelTransitionMemberFromVersion = transitionMemberFromVersion;
  // members was passed by value, so these changes do not reach the caller's list.
  for (ChannelInviteMember& m : members) {
    m.Fingerprint = identity::NormalizeFingerprint(m.Fingerprint);
    m.Nickname = std::string(TrimSpace(m.Nickname));
    m.Role = std::string(TrimSpace(m.Role));
    m.IdentityPublicKey = std::string(TrimSpace(m.IdentityPublicKey));
    m.DevicePublicKey = std::string(TrimSpace(m.DevicePublicKey));
  }
  const std::string localFingerprint = identity::NormalizeFingerprint(local.Fingerprint);

  if (p.ChannelID.empty() || p.ChannelName.empty()) {
    return Fail(NewError("channel invite requires channel id and name"));
  }
  if (p.ChannelSharedKey.empty()) {
    return Fail(NewError("channel invite requires the channel shared key"));
  }
  if (channelProtected && TrimSpace(channelPassword).empty()) {
    return Fail(NewError("protected channel invite requires the channel password"));
  }
  // The recipient is optional; an invite without one passes.
  if (!p.ChannelRecipientFingerprint.empty() && p.ChannelRecipientFingerprint == localFingerprint) {
    return Fail(NewError("channel invite recipient cannot be the local fingerprint"));
  }
  // An empty kind means that the invite carries no transition; any other text has to be a known
  // kind.
  if (!p.ChannelTransitionKind.empty() && !protocol::IsTransitionKind(p.ChannelTransitionKind)) {
    return Fail(NewError("channel invite transition kind is invalid"));
  }
  if (!p.ChannelTransitionFingerprint.empty() &&
      p.ChannelTransitionFingerprint == localFingerprint) {
    return Fail(
        NewError("channel invite transition fingerprint cannot be the local owner fingerprint"));
  }
  for (ChannelInviteMember& m : members) {
    // Checked first, because an empty nickname falls back to the fingerprint and the messages
    // below name the member by it.
    if (m.Fingerprint.empty())
      return Fail(NewError("channel invite member fingerprint is required"));
    if (m.Nickname.empty()) m.Nickname = m.Fingerprint;
    // The owner stands in the payload as its issuer. channelInviteMemberHash also adds the issuer
    // as a row of its own, so a roster that listed them would count them twice.
    if (m.Fingerprint == localFingerprint) {
      return Fail(
          NewError("channel invite member roster must not include the local owner fingerprint"));
    }
    if (m.IdentityPublicKey.empty()) {
      return Fail(
          Errorf("channel invite member %s requires the identity public key", m.Fingerprint));
    }
    if (m.DevicePublicKey.empty()) {
      return Fail(Errorf("channel invite member %s requires the device public key", m.Fingerprint));
    }
  }
  // A transition that concerns a member has to say which one; for other kinds the fingerprint may
  // stay empty. This comes after the roster loop, so a bad member is reported first.
  if (protocol::IsMemberTransitionKind(p.ChannelTransitionKind) &&
      p.ChannelTransitionFingerprint.empty()) {
    return Fail(Errorf("channel invite transition fingerprint is required for %s",
                       p.ChannelTransitionKind));
  }
  // Moved in only now, because the loop above still fills in missing nicknames; moved earlier, the
  // payload would lack them.
  p.ChannelMembers = std::move(members);
  return generate(directory, p, local, options.QRImage);
}

// The delegate has to be named and has to be someone other than the local identity. The
// authorization id may be left blank, and the bundle's payload then tells the caller which one was
// made.
Result<Bundle> GenerateMailboxDelegation(const std::string& directory, Duration validity,
                                         const identity::LocalIdentity& local,
                                         std::string_view delegateFingerprint,
                                         std::string_view authorizationID,
                                         const std::vector<std::string>& bootstrapPeers,
                                         const GenerateOptions& options) {
  auto base = inviteBasePayload(kKindMailboxDelegate, validity, local, bootstrapPeers,
                                {"mailbox-delegate-v1"}, options);
  if (!base) return Fail(base.error());
  InvitePayload p = std::move(*base);
  p.MailboxDelegateFingerprint = identity::NormalizeFingerprint(delegateFingerprint);
  p.MailboxAuthorizationID = std::string(TrimSpace(authorizationID));
  if (p.MailboxDelegateFingerprint.empty()) {
    return Fail(NewError("mailbox delegate invite requires the delegate fingerprint"));
  }
  if (p.MailboxDelegateFingerprint == identity::NormalizeFingerprint(local.Fingerprint)) {
    return Fail(
        NewError("local fingerprint cannot authorize itself as a delegated mailbox invite target"));
  }
  // Runs after trimming, so an id of blanks is replaced as well. The generator comes from the
  // options, like the clock.
  if (p.MailboxAuthorizationID.empty()) p.MailboxAuthorizationID = options.RandomID();
  // The field is 0 when the validity was zero or negative, so this demands a positive validity.
  if (p.ExpiresAtUnix == 0) return Fail(NewError("mailbox delegate invite requires an expiry"));
  return generate(directory, p, local);
}

// Names no delegate, unlike the other mailbox kinds. Its offer id is worth keeping: a lease and
// its revocation are both refused without a service-offer id, so a caller who lets it be generated
// has to read it from the bundle's payload.
Result<Bundle> GenerateMailboxServiceOffer(const std::string& directory, Duration validity,
                                           const identity::LocalIdentity& local,
                                           std::string_view serviceOfferID,
                                           const std::vector<std::string>& bootstrapPeers,
                                           const GenerateOptions& options) {
  auto base = inviteBasePayload(kKindMailboxServiceOffer, validity, local, bootstrapPeers,
                                {"mailbox-service-offer-v1"}, options);
  if (!base) return Fail(base.error());
  InvitePayload p = std::move(*base);
  p.MailboxServiceOfferID = std::string(TrimSpace(serviceOfferID));
  if (p.MailboxServiceOfferID.empty()) p.MailboxServiceOfferID = options.RandomID();
  if (p.ExpiresAtUnix == 0) {
    return Fail(NewError("mailbox service-offer invite requires an expiry"));
  }
  return generate(directory, p, local);
}

namespace {

// The lease and its revocation carry the same four values under different texts.
struct LeaseTexts {
  // The tables below fill these by position, and the members share one type, so two texts in the
  // wrong order would still compile and show up only as a wrong message.
  std::string_view kind, capability, missingDelegate, self, missingOffer, missingAuthorization,
      missingLease, missingExpiry;
  // Whether blank authorization and lease ids are replaced by new ones or refused. A new lease may
  // be given fresh ids, but a revocation has to name those of the lease it ends, and a random id
  // would match none.
  bool generateIDs;
};

// With generateIDs true, the branch that reads missingAuthorization and missingLease is not taken,
// so this table needs neither text.
constexpr LeaseTexts kLeaseTexts{kKindMailboxLease,
                                 "mailbox-lease-v1",
                                 "mailbox lease invite requires the delegate fingerprint",
                                 "local fingerprint cannot be the mailbox lease invite target",
                                 "mailbox lease invite requires the service-offer id",
                                 "",
                                 "",
                                 "mailbox lease invite requires an expiry",
                                 true};

// Every text is used here, because a revocation refuses each missing value instead of filling it
// in.
constexpr LeaseTexts kLeaseRevokeTexts{
    kKindMailboxLeaseRevoke,
    "mailbox-lease-revoke-v1",
    "mailbox lease revoke invite requires the delegate fingerprint",
    "local fingerprint cannot be the mailbox lease revoke invite target",
    "mailbox lease revoke invite requires the service-offer id",
    "mailbox lease revoke invite requires the authorization id",
    "mailbox lease revoke invite requires the lease id",
    "mailbox lease revoke invite requires an expiry",
    false};

// Does the work for both the lease and its revocation; the table t supplies the kind, the
// capability, the error texts and the treatment of blank ids. The delegate is checked first, then
// the service offer, the two ids and the expiry.
Result<Bundle> generateLease(const LeaseTexts& t, const std::string& directory, Duration validity,
                             const identity::LocalIdentity& local,
                             std::string_view delegateFingerprint, std::string_view serviceOfferID,
                             std::string_view authorizationID, std::string_view leaseID,
                             const std::vector<std::string>& bootstrapPeers,
                             const GenerateOptions& options) {
  auto base = inviteBasePayload(t.kind, validity, local, bootstrapPeers,
                                {std::string(t.capability)}, options);
  if (!base) return Fail(base.error());
  InvitePayload p = std::move(*base);
  p.MailboxDelegateFingerprint = identity::NormalizeFingerprint(delegateFingerprint);
  p.MailboxServiceOfferID = std::string(TrimSpace(serviceOfferID));
  p.MailboxAuthorizationID = std::string(TrimSpace(authorizationID));
  p.MailboxLeaseID = std::string(TrimSpace(leaseID));
  if (p.MailboxDelegateFingerprint.empty()) return Fail(NewError(std::string(t.missingDelegate)));
  if (p.MailboxDelegateFingerprint == identity::NormalizeFingerprint(local.Fingerprint)) {
    return Fail(NewError(std::string(t.self)));
  }
  // Required for a lease too and never generated: a lease refers to an offer that already has its
  // id.
  if (p.MailboxServiceOfferID.empty()) return Fail(NewError(std::string(t.missingOffer)));
  // Each id is handled by itself, so a caller may pass an authorization id and have only the lease
  // id made.
  if (t.generateIDs) {
    if (p.MailboxAuthorizationID.empty()) p.MailboxAuthorizationID = options.RandomID();
    if (p.MailboxLeaseID.empty()) p.MailboxLeaseID = options.RandomID();
  } else {
    if (p.MailboxAuthorizationID.empty()) {
      return Fail(NewError(std::string(t.missingAuthorization)));
    }
    if (p.MailboxLeaseID.empty()) return Fail(NewError(std::string(t.missingLease)));
  }
  // A revocation needs an expiry as much as a lease does, so a validity of zero is refused for
  // both.
  if (p.ExpiresAtUnix == 0) return Fail(NewError(std::string(t.missingExpiry)));
  return generate(directory, p, local);
}

}  // namespace

// A blank authorizationID or leaseID asks for a random one. Whoever may want to revoke the lease
// has to keep both from the bundle's payload, as the revocation does not accept blanks.
Result<Bundle> GenerateMailboxLease(const std::string& directory, Duration validity,
                                    const identity::LocalIdentity& local,
                                    std::string_view delegateFingerprint,
                                    std::string_view serviceOfferID,
                                    std::string_view authorizationID, std::string_view leaseID,
                                    const std::vector<std::string>& bootstrapPeers,
                                    const GenerateOptions& options) {
  return generateLease(kLeaseTexts, directory, validity, local, delegateFingerprint, serviceOfferID,
                       authorizationID, leaseID, bootstrapPeers, options);
}

// Takes the same values as the lease, but both ids must be given. The validity is that of the
// revocation invite itself, counted from its own issue time.
Result<Bundle> GenerateMailboxLeaseRevoke(
    const std::string& directory, Duration validity, const identity::LocalIdentity& local,
    std::string_view delegateFingerprint, std::string_view serviceOfferID,
    std::string_view authorizationID, std::string_view leaseID,
    const std::vector<std::string>& bootstrapPeers, const GenerateOptions& options) {
  return generateLease(kLeaseRevokeTexts, directory, validity, local, delegateFingerprint,
                       serviceOfferID, authorizationID, leaseID, bootstrapPeers, options);
}

}  // namespace norvex::invites
