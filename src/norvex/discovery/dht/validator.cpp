/*
 * Decides whether a signed advertisement may stand under a DHT key and which of several wins. The
 * key is first read into a descriptor with the record kind and its fingerprints; the value is then
 * decoded as that kind, verified against the clock, and the fingerprints the verification yields
 * are compared with those of the key. Validation, the issue-time lookup and the selection all run
 * through this one check, so they agree on what is valid.
 */
#include "norvex/discovery/dht/validator.h"

#include <algorithm>
#include <vector>

#include "norvex/base/format.h"
#include "norvex/base/json.h"
#include "norvex/base/text.h"
#include "norvex/discovery/dht/advertisements.h"
#include "norvex/discovery/dht/keys.h"
#include "norvex/identity/identity.h"
#include "norvex/protocol/dht_advertisements.h"

namespace norvex::dht {

namespace {

// strings.Split: n separators give n+1 segments, empty ones included.
std::vector<std::string_view> splitSlashes(std::string_view s) {
  // The segments are views into the caller's text, which must outlive them.
  std::vector<std::string_view> out;
  for (;;) {
    const size_t slash = s.find('/');
    out.push_back(s.substr(0, slash));
    if (slash == std::string_view::npos) return out;
    s.remove_prefix(slash + 1);
  }
}

// Strips only the outer slashes; empty segments inside stay, so "//a//b/" becomes "a//b" and still
// splits into three.
std::string_view trimSlashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// Wraps the JSON error with the record's name, as in "decode peer advertisement: unexpected end of
// JSON input". A JSON null decodes without error into a default record, which the verification
// then turns down for its version 0.
template <class Signed>
Result<Signed> decodeRecord(ByteView value, std::string_view what) {
  Signed record;
  if (auto read = DecodeJSON(AsText(value), record); !read) {
    return Fail(Errorf("decode %s: %w", what, read.error()));
  }
  return record;
}

// Decodes and verifies value as the record kind of d names, bound to d's fingerprints, and
// hands back the record's issued_at_unix.
Result<int64_t> checkRecord(const keyDescriptor& d, ByteView value, const Clock& clock) {
  if (d.kind == protocol::kPeerAdvertisementKind) {
    auto record = decodeRecord<protocol::SignedPeerAdvertisement>(value, "peer advertisement");
    if (!record) return Fail(record.error());
    auto verified = VerifyPeerAdvertisement(*record, clock);
    if (!verified) return Fail(verified.error());
    // The verification shows that the record is genuine, not that it belongs here. Without this
    // comparison Bob's valid record could be stored under Alice's key.
    if (verified->Fingerprint != d.peerFingerprint) {
      return Fail(NewError("peer advertisement key fingerprint mismatch"));
    }
    return record->Payload.IssuedAtUnix;
  }
  if (d.kind == protocol::kMailboxAdvertisementKind) {
    auto record =
        decodeRecord<protocol::SignedMailboxAdvertisement>(value, "mailbox advertisement");
    if (!record) return Fail(record.error());
    auto verified = VerifyMailboxAdvertisement(*record, clock);
    if (!verified) return Fail(verified.error());
    // The owner is compared before the mailbox, so a record wrong in both reports the owner.
    if (verified->OwnerFingerprint != d.ownerFingerprint) {
      return Fail(NewError("mailbox advertisement key owner fingerprint mismatch"));
    }
    if (verified->MailboxFingerprint != d.mailboxFingerprint) {
      return Fail(NewError("mailbox advertisement key fingerprint mismatch"));
    }
    return record->Payload.IssuedAtUnix;
  }
  // parseKeyDescriptor yields just three kinds, so what remains here is the mailbox index.
  auto record =
      decodeRecord<protocol::SignedMailboxIndexAdvertisement>(value, "mailbox index advertisement");
  if (!record) return Fail(record.error());
  auto verified = VerifyMailboxIndexAdvertisement(*record, clock);
  if (!verified) return Fail(verified.error());
  if (verified->OwnerFingerprint != d.ownerFingerprint) {
    return Fail(NewError("mailbox index advertisement key owner fingerprint mismatch"));
  }
  return record->Payload.IssuedAtUnix;
}

}  // namespace

// For "/norvex/v1/peer/FP" the segments are norvex, v1, peer and FP: the kind is found at i = 2
// with one segment following. Errors quote the key as it came in, before trimming.
Result<keyDescriptor> parseKeyDescriptor(std::string_view key) {
  const std::vector<std::string_view> segments = splitSlashes(trimSlashes(TrimSpace(key)));
  // The shortest valid key has a namespace segment, a kind and one fingerprint.
  if (segments.size() < 3) return Fail(Errorf("invalid DHT key %q", key));
  for (size_t i = 0; i < segments.size(); ++i) {
    const std::string_view segment = segments[i];
    const size_t following = segments.size() - i - 1;
    if (segment == protocol::kPeerAdvertisementKind) {
      // At i == 0 there is no namespace before the kind. A wrong count fails at once instead of
      // searching on for a later kind word.
      if (i == 0 || following != 1) return Fail(Errorf("invalid peer advertisement key %q", key));
      keyDescriptor d;
      d.kind = std::string(segment);
      d.peerFingerprint = identity::NormalizeFingerprint(segments[i + 1]);
      return d;
    }
    if (segment == protocol::kMailboxAdvertisementKind) {
      // A mailbox key carries two fingerprints, owner first. In "/team/mailbox/peer/FP" the kind
      // word at i = 1 has two segments after it, so the owner becomes "peer" and the mailbox FP.
      if (i == 0 || following != 2) {
        return Fail(Errorf("invalid mailbox advertisement key %q", key));
      }
      keyDescriptor d;
      d.kind = std::string(segment);
      d.ownerFingerprint = identity::NormalizeFingerprint(segments[i + 1]);
      d.mailboxFingerprint = identity::NormalizeFingerprint(segments[i + 2]);
      return d;
    }
    if (segment == protocol::kMailboxIndexAdvertisementKind) {
      if (i == 0 || following != 1) {
        return Fail(Errorf("invalid mailbox index advertisement key %q", key));
      }
      keyDescriptor d;
      d.kind = std::string(segment);
      d.ownerFingerprint = identity::NormalizeFingerprint(segments[i + 1]);
      return d;
    }
  }
  return Fail(Errorf("unsupported DHT key %q", key));
}

// Blank segments are skipped, so "/ /x" gives "x"; the fallback serves a namespace with nothing
// else in it. The result is a copy because the segments point into a local string.
std::string validatorNamespace(std::string_view ns) {
  const std::string normalized = normalizedNamespace(ns);
  for (std::string_view segment : splitSlashes(normalized)) {
    segment = TrimSpace(segment);
    if (!segment.empty()) return std::string(segment);
  }
  return "norvex";
}

Result<void> advertisementValidator::Validate(std::string_view key, ByteView value) const {
  auto d = parseKeyDescriptor(key);
  if (!d) return Fail(d.error());
  if (auto checked = checkRecord(*d, value, *clock_); !checked) return Fail(checked.error());
  return {};
}

Result<int64_t> advertisementValidator::issuedAt(std::string_view key, ByteView value) const {
  // One decode and verification answers both questions; it fails exactly where Validate does.
  auto d = parseKeyDescriptor(key);
  if (!d) return Fail(d.error());
  return checkRecord(*d, value, *clock_);
}

// Returns an index into values. Each value is validated, and a single invalid one fails the whole
// call, even if a better one was already found.
Result<size_t> advertisementValidator::Select(std::string_view key,
                                              std::span<const Bytes> values) const {
  if (values.empty()) return Fail(NewError("no values to select from"));
  auto best = issuedAt(key, values[0]);
  if (!best) return Fail(best.error());
  size_t chosen = 0;
  for (size_t i = 1; i < values.size(); ++i) {
    auto at = issuedAt(key, values[i]);
    if (!at) return Fail(at.error());
    // With issue times 100, 101, 101 the second value beats the first by time, and the third beats
    // the second only if its bytes are greater. The tie-break makes the winning record independent
    // of the order of arrival; identical values keep the earlier index.
    const bool newer = *at > *best;
    const bool sameSecondGreater =
        *at == *best && std::lexicographical_compare(values[chosen].begin(), values[chosen].end(),
                                                     values[i].begin(), values[i].end());
    if (newer || sameSecondGreater) {
      chosen = i;
      best = at;
    }
  }
  return chosen;
}

}  // namespace norvex::dht
