#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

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

nlohmann::ordered_json ToJSON(const DirectMessageEnvelope& e);
Result<void> FromJSON(const nlohmann::ordered_json& j, DirectMessageEnvelope& e);

// The time to keep for a received envelope: its sender's second, unless that is unset (0 or
// below) or after now; then now itself. A peer's clock must not date anything into the future.
Time ClampedUnixOrNow(int64_t createdAtUnix, Time now);

}  // namespace norvex::protocol
