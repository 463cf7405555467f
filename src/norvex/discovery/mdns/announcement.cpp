/*
 * Turns a local identity into the signed TXT strings of an mDNS announcement, checks and unpacks
 * those of other devices, and picks usable addresses and interfaces. buildTXT and parseEntry both
 * take the signed text from signedPayload::signingBytes, so a change to its fields, order or
 * formatting changes what both ends sign and verify. On the way in, txtMap and parsePayload
 * produce a payload, parseEntry checks its signature and fingerprint, and addresses filters and
 * ranks the IPs. No state is kept between calls.
 */
#include <arpa/inet.h>
#include <sodium.h>

#include <algorithm>
#include <array>

#include "norvex/base/encoding.h"
#include "norvex/base/format.h"
#include "norvex/base/strconv.h"
#include "norvex/base/text.h"
#include "norvex/discovery/mdns/mdns_internal.h"
#include "norvex/identity/identity.h"
#include "platform/mdns/message.h"

namespace norvex::mdns {

std::string signedPayload::signingBytes() const {
  std::string out = Sprintf("%d", Version);
  for (const std::string* s : {&Fingerprint, &DisplayName, &DeviceID, &IdentityKey}) {
    out.push_back('\n');
    out += *s;
  }
  out += Sprintf("\n%d", IssuedAt);
  return out;
}

// Line feeds go because signingBytes uses them as separators. Trimming runs first, so a name of
// blanks alone becomes the fallback; a carriage return inside the name stays.
std::string sanitize(std::string_view displayName) {
  std::string out(TrimSpace(displayName));
  std::replace(out.begin(), out.end(), '\n', ' ');
  if (out.empty()) return "anonymous";
  return out;
}

namespace {

constexpr std::string_view kNamePrefix = "name=";

// Cuts at most max bytes off the front of s without splitting a UTF-8 sequence.
std::string shorten(std::string s, size_t max) {
  if (s.size() <= max) return s;
  // s[cut] is the first byte dropped. While it is a continuation byte (10xxxxxx), the cut steps
  // back towards the lead byte: 249 ASCII bytes plus a two-byte character with max 250 start at
  // cut 250, step to 249 and keep just the ASCII part.
  size_t cut = max;
  while (cut > 0 && (static_cast<uint8_t>(s[cut]) & 0xC0) == 0x80) --cut;
  s.resize(cut);
  return s;
}

}  // namespace

Result<std::vector<std::string>> buildTXT(const records::LocalIdentity& identity, Time issuedAt) {
  // libsodium gets a bare pointer and reads the full secret key length through it, so a key of
  // another size has to stop here.
  if (identity.IdentityPrivateKey.size() != crypto_sign_SECRETKEYBYTES) {
    return Fail(Errorf("identity private key has %d bytes, want %d",
                       identity.IdentityPrivateKey.size(), crypto_sign_SECRETKEYBYTES));
  }
  signedPayload payload;
  payload.Version = kTXTVersion;
  payload.Fingerprint = identity.Fingerprint;
  payload.DisplayName = shorten(sanitize(identity.DisplayName),
                                platform::mdns::kMaxTXTStringBytes - kNamePrefix.size());
  payload.DeviceID = identity.Device.ID;
  payload.IdentityKey = Base64URLEncode(identity.IdentityPublicKey);
  payload.IssuedAt = issuedAt.Unix();
  const std::string text = payload.signingBytes();
  std::array<uint8_t, crypto_sign_BYTES> signature{};
  crypto_sign_detached(signature.data(), nullptr, AsBytes(text).data(), text.size(),
                       identity.IdentityPrivateKey.data());
  return std::vector<std::string>{
      Sprintf("v=%d", payload.Version),
      "fp=" + payload.Fingerprint,
      std::string(kNamePrefix) + payload.DisplayName,
      "dev=" + payload.DeviceID,
      "pub=" + payload.IdentityKey,
      Sprintf("ts=%d", payload.IssuedAt),
      "sig=" + Base64URLEncode(signature),
  };
}

std::map<std::string, std::string> txtMap(const std::vector<std::string>& text) {
  std::map<std::string, std::string> out;
  for (const auto& s : text) {
    const size_t eq = s.find('=');
    if (eq == std::string::npos) continue;
    out[s.substr(0, eq)] = s.substr(eq + 1);
  }
  return out;
}

Result<signedPayload> parsePayload(const std::map<std::string, std::string>& fields) {
  // A missing key reads as an empty string, so absent and empty fields fail alike: the numbers in
  // ParseInt, the others at the check below. The name is not in that check and may be empty.
  const auto field = [&](const char* key) -> std::string {
    auto it = fields.find(key);
    return it == fields.end() ? std::string() : it->second;
  };
  signedPayload p;
  auto version = ParseInt(field("v"), 0);
  if (!version) return Fail(Errorf("parse version: %w", version.error()));
  auto issuedAt = ParseInt(field("ts"), 64);
  if (!issuedAt) return Fail(Errorf("parse issued_at: %w", issuedAt.error()));
  p.Version = *version;
  p.IssuedAt = *issuedAt;
  p.Fingerprint = field("fp");
  p.DisplayName = field("name");
  p.DeviceID = field("dev");
  p.IdentityKey = field("pub");
  if (p.Fingerprint.empty() || p.DeviceID.empty() || p.IdentityKey.empty()) {
    return Fail(Errorf("missing required mdns fields"));
  }
  return p;
}

Result<discovery::Peer> parseEntry(const platform::mdns::Entry& entry, Time now) {
  const auto fields = txtMap(entry.Text);
  auto payload = parsePayload(fields);
  if (!payload) return Fail(payload.error());
  auto key = Base64URLDecode(payload->IdentityKey);
  if (!key) return Fail(Errorf("decode identity public key: %w", key.error()));
  auto sigText = fields.find("sig");
  // Without a sig string this decodes an empty view, which gives zero bytes and no error; the
  // length test further down then rejects the entry.
  auto signature = Base64URLDecode(sigText == fields.end() ? std::string_view()
                                                           : std::string_view(sigText->second));
  if (!signature) return Fail(Errorf("decode signature: %w", signature.error()));
  if (key->size() != crypto_sign_PUBLICKEYBYTES) {
    return Fail(Errorf("mdns identity public key has %d bytes, want %d", key->size(),
                       crypto_sign_PUBLICKEYBYTES));
  }
  // Rebuilt from the parsed values, with both numbers printed in decimal again and the key in its
  // base64 form as received.
  const std::string text = payload->signingBytes();
  // The length test comes first so that || stops before libsodium reads a full signature from a
  // shorter buffer. The key's length was checked above for the same reason.
  if (signature->size() != crypto_sign_BYTES ||
      crypto_sign_verify_detached(signature->data(), AsBytes(text).data(), text.size(),
                                  key->data()) != 0) {
    return Fail(Errorf("mdns signature verification failed"));
  }
  const std::string keyFingerprint = identity::FingerprintFromPublicKey(*key);
  // The signature shows that the sender holds the key in pub; this comparison ties the claimed
  // fingerprint to that key. It is exact, so the same hex digits in upper case are refused.
  if (keyFingerprint != payload->Fingerprint) {
    return Fail(Errorf("mdns fingerprint %q does not match its identity key's fingerprint %s",
                       payload->Fingerprint, keyFingerprint));
  }
  std::vector<Bytes> ips;
  for (const auto& a : entry.AddrIPv4) ips.emplace_back(a.begin(), a.end());
  for (const auto& a : entry.AddrIPv6) ips.emplace_back(a.begin(), a.end());
  discovery::Peer peer;
  peer.Fingerprint = payload->Fingerprint;
  peer.DisplayName = payload->DisplayName;
  peer.DeviceID = payload->DeviceID;
  peer.IdentityKey = payload->IdentityKey;
  peer.HostName = entry.HostName;
  peer.Addresses = addresses(ips);
  peer.Port = entry.Port;
  peer.LastSeen = now;
  peer.Source = "mdns";
  return peer;
}

Bytes normalizeAddressIP(ByteView ip) {
  static constexpr std::array<uint8_t, 12> kMapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (ip.size() == 4) return Bytes(ip.begin(), ip.end());
  if (ip.size() != 16) return {};
  if (std::equal(kMapped.begin(), kMapped.end(), ip.begin())) {
    return Bytes(ip.begin() + 12, ip.end());
  }
  return Bytes(ip.begin(), ip.end());
}

bool isPracticalAddress(ByteView ip) {
  if (ip.size() == 4) {
    const bool unspecified = ip[0] == 0 && ip[1] == 0 && ip[2] == 0 && ip[3] == 0;
    const bool loopback = ip[0] == 127;
    const bool multicast = (ip[0] & 0xF0) == 0xE0;
    const bool linkLocal = ip[0] == 169 && ip[1] == 254;
    return !unspecified && !loopback && !multicast && !linkLocal;
  }
  if (ip.size() != 16) return false;
  const bool zeroPrefix =
      std::all_of(ip.begin(), ip.begin() + 15, [](uint8_t b) { return b == 0; });
  const bool unspecified = zeroPrefix && ip[15] == 0;
  const bool loopback = zeroPrefix && ip[15] == 1;
  const bool multicast = ip[0] == 0xFF;
  // fe80::/10, so the second byte runs from 0x80 to 0xBF.
  const bool linkLocal = ip[0] == 0xFE && (ip[1] & 0xC0) == 0x80;
  return !unspecified && !loopback && !multicast && !linkLocal;
}

// 0 is private IPv4, 1 other IPv4, 2 unique local IPv6 (fc00::/7), 3 other IPv6. The number is
// both the sort rank and the index into kQuota in addresses, so a new category needs a quota
// there. For 172.x, a second byte of 31 masks to 16 and is private; 32 is not.
int addressCategory(ByteView ip) {
  if (ip.size() == 4) {
    const bool priv =
        ip[0] == 10 || (ip[0] == 172 && (ip[1] & 0xF0) == 16) || (ip[0] == 192 && ip[1] == 168);
    return priv ? 0 : 1;
  }
  return (ip[0] & 0xFE) == 0xFC ? 2 : 3;
}

namespace {

std::string addressText(ByteView ip) {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(ip.size() == 4 ? AF_INET : AF_INET6, ip.data(), buf, sizeof buf);
  return buf;
}

}  // namespace

std::vector<std::string> addresses(const std::vector<Bytes>& ips) {
  std::vector<candidate> candidates;
  for (const auto& raw : ips) {
    const Bytes ip = normalizeAddressIP(raw);
    if (ip.empty() || !isPracticalAddress(ip)) continue;
    candidates.push_back(candidate{addressText(ip), addressCategory(ip)});
  }
  std::sort(candidates.begin(), candidates.end(), [](const candidate& a, const candidate& b) {
    if (a.category != b.category) return a.category < b.category;
    return a.value < b.value;
  });
  static constexpr int kQuota[4] = {2, 1, 1, 1};
  int taken[4] = {};
  std::vector<std::string> out;
  for (const auto& c : candidates) {
    // Repeats are skipped before the count rises, so an address listed twice takes one place of
    // its quota.
    if (std::find(out.begin(), out.end(), c.value) != out.end()) continue;
    if (taken[c.category] >= kQuota[c.category]) continue;
    ++taken[c.category];
    out.push_back(c.value);
  }
  return out;
}

std::vector<platform::mdns::Interface> selectedInterfaces(
    const std::vector<platform::mdns::Interface>& listed) {
  std::vector<platform::mdns::Interface> out;
  for (const auto& ifc : listed) {
    if (ifc.up && ifc.multicast && !ifc.loopback) out.push_back(ifc);
  }
  if (out.empty()) return listed;
  return out;
}

}  // namespace norvex::mdns
