#pragma once

#include <sodium.h>

#include <array>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "norvex/base/bytes.h"
#include "norvex/base/encoding.h"
#include "norvex/base/secret.h"
#include "norvex/identity/identity.h"
#include "norvex/identity/local_identity.h"
#include "norvex/invites/invites_test_util.h"

// Identities from fixed seeds, and signing of hand-made payload bytes, for the tests and the
// benchmark of the records and their validator.
namespace norvex::dht::testing {

using invites::testing::kNowUnix;
using invites::testing::MakeIdentity;

// Signs exactly the given bytes, so that tests can sign JSON the encoder never writes.
inline std::string SignBytes(std::string_view message, const identity::LocalIdentity& id) {
  uint8_t sig[crypto_sign_BYTES];
  crypto_sign_detached(sig, nullptr, AsBytes(message).data(), message.size(),
                       id.IdentityPrivateKey.data());
  return Base64URLEncode(ByteView(sig, sizeof sig));
}

#ifdef NORVEX_TESTDATA_DIR
// A file of the test data without its final newline; empty when it cannot be read.
inline std::string ReadTestData(const std::string& name) {
  std::ifstream in(std::string(NORVEX_TESTDATA_DIR) + "/" + name, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  std::string s = text.str();
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}
#endif

}  // namespace norvex::dht::testing
