#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "norvex/base/bytes.h"
#include "norvex/base/clock.h"
#include "norvex/base/error.h"
#include "p2p/kad/validator.h"

namespace norvex::dht {

// What a DHT key names: its kind ("peer", "mailbox" or "mailbox_index") and the normalised
// fingerprints the kind carries; the others stay empty.
struct keyDescriptor {
  std::string kind;
  std::string peerFingerprint;     // peer keys
  std::string ownerFingerprint;    // mailbox and mailbox-index keys
  std::string mailboxFingerprint;  // mailbox keys
};

// Reads a key as "<namespace segments>/<kind>/<fingerprints>", slashes around it ignored. The
// first segment that is a kind word decides; its fingerprints are not checked for form here,
// since the record they must match binds them.
Result<keyDescriptor> parseKeyDescriptor(std::string_view key);

// The first segment of the normalised namespace: the router hands every key under it, whole,
// to the validator registered for it. "norvex" for the default namespace.
std::string validatorNamespace(std::string_view ns);

// The router's validator for this system's records: only a signed advertisement of the key's
// kind, valid now and signed by the fingerprints the key names, may be stored or returned; of
// several for one key the newest wins, and of equally new ones the bytewise greatest. It holds
// nothing but the clock that judges expiry, so any number of the router's tasks may share it.
class advertisementValidator final : public p2p::kad::Validator {
 public:
  explicit advertisementValidator(const Clock& clock = SystemClock()) : clock_(&clock) {}

  Result<void> Validate(std::string_view key, ByteView value) const override;
  Result<size_t> Select(std::string_view key, std::span<const Bytes> values) const override;

  // The issued_at_unix of a value that validates under key.
  Result<int64_t> issuedAt(std::string_view key, ByteView value) const;

 private:
  const Clock* clock_;
};

}  // namespace norvex::dht
