#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "norvex/base/bytes.h"
#include "norvex/base/error.h"
#include "norvex/invites/invites.h"

namespace norvex::invites {

// Checks one bootstrap peer address as the peer-to-peer layer reads it: a multiaddr ending in
// /p2p/<peer id> with at least one component before it. Same bounds, same error texts.
Result<void> checkPeerAddress(std::string_view text);
// The addresses trimmed, empty ones left out and repeats dropped; the first bad one fails.
Result<std::vector<std::string>> normalizeInviteBootstrapPeers(
    const std::vector<std::string>& peers);
std::string shortCode(std::string_view text);
std::string inviteHash(std::string_view text);
std::string channelInviteMemberHash(std::string_view issuerFingerprint, ByteView identityPublicKey,
                                    ByteView devicePublicKey,
                                    const std::vector<ChannelInviteMember>& members);

// A QR code's modules, quiet zone included: size rows of size entries, true for dark.
struct QRModules {
  int size = 0;
  std::vector<bool> dark;
};

// The QR code of text at level M, else L; nullopt when no QR code can hold the text.
Result<std::optional<QRModules>> newInviteQRCode(std::string_view text);
// "##" per dark module and two spaces per light one, every row ended by a line feed.
std::string renderASCII(const QRModules& qr);
// Writes qr as a 256 by 256 PNG image to path, replacing any file there, mode 0600.
Result<void> writePNG(const std::string& path, const QRModules& qr);

}  // namespace norvex::invites
