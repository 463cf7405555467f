#pragma once

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <deque>
#include <map>
#include <memory>
#include <span>
#include <string>

#include "norvex/base/bytes.h"
#include "norvex/base/error.h"
#include "norvex/base/time.h"
#include "p2p/crypto/keys.h"
#include "p2p/multiformats/peer_id.h"

namespace p2p::quic {

// The X.509 extension that carries a peer's host key in its TLS certificate.
inline constexpr const char* kPublicKeyExtensionOID = "1.3.6.1.4.1.53594.1.1";
// What the host key signs, followed by the certificate's SubjectPublicKeyInfo.
inline constexpr std::string_view kSignaturePrefix = "libp2p-tls-handshake:";

// Wrapped by every refusal of a peer's certificate chain, so a handshake failure can say that the
// peer's identity, not the transport, was the problem.
inline const norvex::Error ErrBadCertificate = norvex::NewError("invalid libp2p certificate");

// The SignedKey structure of the extension: the host key as a protobuf PublicKey message and the
// host key's signature.
struct SignedKey {
  norvex::Bytes PublicKey;
  norvex::Bytes Signature;
};

norvex::Bytes EncodeSignedKey(const SignedKey& key);
// Strict DER: definite minimal lengths, nothing after the structure.
norvex::Result<SignedKey> DecodeSignedKey(norvex::ByteView der);

// A certificate of ours with the key that signs the handshake. The key is a fresh ECDSA P-256 key,
// unrelated to the host key, which only signs the extension.
class Certificate {
 public:
  // Valid from an hour before now (peers' clocks differ) for a hundred years.
  static norvex::Result<Certificate> Generate(const crypto::PrivateKey& hostKey, norvex::Time now);

  const norvex::Bytes& Der() const { return der_; }
  gnutls_x509_crt_t Crt() const { return crt_.get(); }
  gnutls_x509_privkey_t Key() const { return key_.get(); }

 private:
  struct CrtFree {
    void operator()(gnutls_x509_crt_t crt) const { gnutls_x509_crt_deinit(crt); }
  };
  struct KeyFree {
    void operator()(gnutls_x509_privkey_t key) const { gnutls_x509_privkey_deinit(key); }
  };

  Certificate() = default;

  norvex::Bytes der_;
  std::unique_ptr<std::remove_pointer_t<gnutls_x509_crt_t>, CrtFree> crt_;
  std::unique_ptr<std::remove_pointer_t<gnutls_x509_privkey_t>, KeyFree> key_;
};

// Checks a peer's chain as the handshake presents it: exactly one certificate, valid at now,
// correctly self-signed, carrying the extension with a valid signature of an Ed25519 host key, and
// no critical extension we do not understand. Returns the peer's host key.
norvex::Result<crypto::PublicKey> VerifyChain(std::span<const norvex::ByteView> chain,
                                              norvex::Time now);

// VerifyChain, then the peer id of the key.
norvex::Result<multiformats::PeerID> PeerIDFromChain(std::span<const norvex::ByteView> chain,
                                                     norvex::Time now);

// PeerIDFromChain for the peers of one endpoint, which remembers the certificates that passed:
// the same bytes pass the same checks, all but the validity at now, so a peer met again (its
// certificate lives as long as its host) costs no signature checks. Holds the last kCapacity;
// used from one thread.
class VerifiedChains {
 public:
  static constexpr size_t kCapacity = 256;
  norvex::Result<multiformats::PeerID> PeerID(std::span<const norvex::ByteView> chain,
                                              norvex::Time now);

 private:
  struct passed {
    crypto::PublicKey key;
    int64_t notBefore = 0;
    int64_t notAfter = 0;
  };
  std::map<std::string, passed> byDigest_;  // by the SHA-256 of the certificate
  std::deque<std::string> order_;           // oldest first
};

}  // namespace p2p::quic
