#pragma once

// Signed envelopes: a payload, its type and the signer's public key, with a signature over the
// payload that is bound to a domain, so that a signature made for one purpose cannot be passed
// off for another.

#include <cstddef>
#include <string_view>

#include "norvex/base/bytes.h"
#include "norvex/base/error.h"
#include "p2p/crypto/keys.h"

namespace p2p::record {

// Envelopes are small records; a larger one is refused before it is parsed.
inline constexpr size_t kMaxEnvelopeSize = 4096;

// Wrapped by every refusal of an envelope's bytes: too large, not the message, a bad key.
inline const norvex::Error ErrMalformedEnvelope = norvex::NewError("malformed signed envelope");
// The envelope is well formed but its signature does not verify for the domain.
inline const norvex::Error ErrBadSignature = norvex::NewError("envelope signature invalid");

struct Envelope {
  crypto::PublicKey publicKey;
  norvex::Bytes payloadType;
  norvex::Bytes payload;
  norvex::Bytes signature;
};

// Signs payload for domain with key and returns the envelope's bytes.
norvex::Bytes SealEnvelope(const crypto::PrivateKey& key, std::string_view domain,
                           norvex::ByteView payloadType, norvex::ByteView payload);

// Decodes an envelope and verifies its signature for domain; the payload type is returned for
// the caller to check.
norvex::Result<Envelope> OpenEnvelope(norvex::ByteView data, std::string_view domain);

}  // namespace p2p::record
