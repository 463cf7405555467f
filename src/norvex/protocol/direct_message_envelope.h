#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "norvex/base/error.h"
#include "norvex/base/time.h"

namespace norvex::protocol {

// The one format version of the envelope.
inline constexpr int kDirectMessageEnvelopeVersion = 1;

// The envelope types; each payload belongs to the service that owns its type.
inline constexpr std::string_view kEnvelopeTypeDirectMessage = "direct_message";
inline constexpr std::string_view kEnvelopeTypeContactRequest = "contact_request";
inline constexpr std::string_view kEnvelopeTypeContactRequestDecision = "contact_request_decision";
inline constexpr std::string_view kEnvelopeTypeChannelTransport = "channel_transport";
inline constexpr std::string_view kEnvelopeTypeFileOffer = "file_offer";
inline constexpr std::string_view kEnvelopeTypeFilePayloadChunk = "file_payload_chunk";
inline constexpr std::string_view kEnvelopeTypeFilePayloadComplete = "file_payload_complete";
inline constexpr std::string_view kEnvelopeTypeDeliveryReceipt = "delivery_receipt";
inline constexpr std::string_view kEnvelopeTypeLibraryQuery = "library_query";
inline constexpr std::string_view kEnvelopeTypeLibraryResult = "library_result";

// A sealed message from one profile to one peer: a clear header, the payload encrypted for the
// recipient's device, and the sender's signature over both. Every byte string is held as the
// unpadded URL-safe base64 text it travels as, because signature and associated data are taken
// over those texts. The two sender keys are set only on envelopes sealed for a recipient that
// does not know the sender yet.
struct DirectMessageEnvelope {
  int Version = 0;
  std::string Type;
  std::string SenderFingerprint;
  std::string SenderDeviceID;
  std::string SenderIdentityKey;  // optional
  std::string SenderDeviceKey;    // optional
  std::string RecipientFingerprint;
  int64_t CreatedAtUnix = 0;
  std::string Nonce;
  std::string Ciphertext;
  std::string Signature;
};

// One member of the envelope as it travels: its JSON key, the field that holds it, and whether
// it is left out when the field is empty.
template <class T>
struct DirectMessageEnvelopeMember {
  std::string_view Key;
  T DirectMessageEnvelope::*Field;
  bool OmitEmpty = false;
};

// The envelope's members in the one order in which they travel, are stored, signed and hashed.
// Every writer and reader of the envelope, here and in the packages that seal and store it,
// walks this list instead of spelling the order again.
inline constexpr std::tuple kDirectMessageEnvelopeMembers{
    DirectMessageEnvelopeMember<int>{"version", &DirectMessageEnvelope::Version},
    DirectMessageEnvelopeMember<std::string>{"type", &DirectMessageEnvelope::Type},
    DirectMessageEnvelopeMember<std::string>{"sender_fingerprint",
                                             &DirectMessageEnvelope::SenderFingerprint},
    DirectMessageEnvelopeMember<std::string>{"sender_device_id",
                                             &DirectMessageEnvelope::SenderDeviceID},
    DirectMessageEnvelopeMember<std::string>{"sender_identity_key",
                                             &DirectMessageEnvelope::SenderIdentityKey, true},
    DirectMessageEnvelopeMember<std::string>{"sender_device_key",
                                             &DirectMessageEnvelope::SenderDeviceKey, true},
    DirectMessageEnvelopeMember<std::string>{"recipient_fingerprint",
                                             &DirectMessageEnvelope::RecipientFingerprint},
    DirectMessageEnvelopeMember<int64_t>{"created_at_unix", &DirectMessageEnvelope::CreatedAtUnix},
    DirectMessageEnvelopeMember<std::string>{"nonce", &DirectMessageEnvelope::Nonce},
    DirectMessageEnvelopeMember<std::string>{"ciphertext", &DirectMessageEnvelope::Ciphertext},
    DirectMessageEnvelopeMember<std::string>{"signature", &DirectMessageEnvelope::Signature},
};

namespace envelope_detail {

inline constexpr size_t kMemberCount = std::tuple_size_v<decltype(kDirectMessageEnvelopeMembers)>;

// The position of the member that field holds; kMemberCount for a field that is none.
template <class T>
constexpr size_t IndexOf(T DirectMessageEnvelope::*field) {
  return [&]<size_t... I>(std::index_sequence<I...>) {
    size_t found = kMemberCount;
    auto check = [&](size_t index, const auto& member) {
      if constexpr (std::same_as<decltype(member.Field), T DirectMessageEnvelope::*>) {
        if (member.Field == field && found == kMemberCount) found = index;
      }
    };
    (check(I, std::get<I>(kDirectMessageEnvelopeMembers)), ...);
    return found;
  }
  (std::make_index_sequence<kMemberCount>());
}

}  // namespace envelope_detail

// The leading members a text of the envelope covers, as a count of members. The encryption's
// associated data is the clear header, everything before the ciphertext; the sender signs
// everything before the signature; the wire, the store and the message id take the whole.
enum class EnvelopePart : size_t {
  kAssociatedData = envelope_detail::IndexOf(&DirectMessageEnvelope::Ciphertext),
  kSignedFields = envelope_detail::IndexOf(&DirectMessageEnvelope::Signature),
  kWhole = envelope_detail::kMemberCount,
};

// Calls visit(member) for each member of part in order, while it returns true; true when every
// call did. A member's value is e.*member.Field.
template <class Visit>
constexpr bool VisitDirectMessageEnvelopeMembers(EnvelopePart part, Visit&& visit) {
  const size_t count = static_cast<size_t>(part);
  return [&]<size_t... I>(std::index_sequence<I...>) {
    return ((I >= count || visit(std::get<I>(kDirectMessageEnvelopeMembers))) && ...);
  }
  (std::make_index_sequence<envelope_detail::kMemberCount>());
}

// The key of the member that field holds.
template <class T>
constexpr std::string_view DirectMessageEnvelopeKey(T DirectMessageEnvelope::*field) {
  std::string_view key;
  VisitDirectMessageEnvelopeMembers(EnvelopePart::kWhole, [&](const auto& member) {
    if constexpr (std::same_as<decltype(member.Field), T DirectMessageEnvelope::*>) {
      if (member.Field == field) key = member.Key;
    }
    return key.empty();
  });
  return key;
}

// The members of part in their order, the empty sender keys left out.
nlohmann::ordered_json ToJSON(const DirectMessageEnvelope& e, EnvelopePart part);
inline nlohmann::ordered_json ToJSON(const DirectMessageEnvelope& e) {
  return ToJSON(e, EnvelopePart::kWhole);
}
Result<void> FromJSON(const nlohmann::ordered_json& j, DirectMessageEnvelope& e);

// Reads text in one pass when it is exactly what CanonicalJSON(ToJSON(e)) writes for an envelope
// whose strings are printable ASCII without escapes, as every envelope this program seals is;
// such text decodes to the same record under the general decoder. Anything else gives nothing,
// to be left to DecodeJSON: this is a shortcut for reading back stored envelopes in bulk, never
// a check.
std::optional<DirectMessageEnvelope> DecodeCanonicalDirectMessageEnvelope(std::string_view text);

// The time to keep for a received envelope: its sender's second, unless that is unset (0 or
// below) or after now; then now itself. A peer's clock must not date anything into the future.
Time ClampedUnixOrNow(int64_t createdAtUnix, Time now);

}  // namespace norvex::protocol
