#pragma once

// Refresh signatures: 64-bit FNV-1a over the fields a view shows, each written as its text and
// a zero byte (texts trimmed, numbers in decimal, times as UTC RFC 3339 with the fraction's
// trailing zeros dropped), so a view redraws only when its signature changes. Plain functions,
// callable from any thread.

#include <cstdint>
#include <string_view>
#include <vector>

#include "norvex/base/time.h"
#include "norvex/channels/channel.h"
#include "norvex/connectivity/state.h"
#include "norvex/contacts/contact.h"
#include "norvex/files/held_payload.h"
#include "norvex/files/transfer.h"
#include "norvex/messages/messages.h"

namespace dovavarod::viewmodels {

// The hashing rule itself, field by field.
class signatureHasher {
 public:
  static constexpr uint64_t kOffsetBasis = 0xcbf29ce484222325ULL;
  static constexpr uint64_t kPrime = 0x100000001b3ULL;

  void text(std::string_view s);  // trimmed
  void number(int64_t n);
  void time(norvex::Time t);
  void raw(std::string_view s);  // as given, then the zero byte
  uint64_t value() const { return h_; }

 private:
  uint64_t h_ = kOffsetBasis;
};

uint64_t directConversationSignature(const std::vector<norvex::messages::StoredMessage>& messages,
                                     const std::vector<norvex::files::Transfer>& transfers,
                                     const norvex::contacts::Contact& contact);
uint64_t directConversationLayoutSignature(
    const std::vector<norvex::messages::StoredMessage>& messages,
    const std::vector<norvex::files::Transfer>& transfers,
    const norvex::contacts::Contact& contact);
uint64_t channelConversationSignature(const std::vector<norvex::channels::Message>& messages,
                                      const norvex::channels::Channel& channel);
// The five texts: summary, filter query, direction, state, sort key.
uint64_t transferListRefreshSignature(const std::vector<norvex::files::Transfer>& transfers,
                                      const std::vector<norvex::files::TransferEvent>& events,
                                      std::string_view summary, std::string_view query,
                                      std::string_view direction, std::string_view state,
                                      std::string_view sortKey);
uint64_t fileProgressRefreshSignature(
    const std::vector<norvex::files::TransferEvent>& events,
    const std::vector<norvex::files::HeldPayload>& held,
    const std::vector<norvex::connectivity::FileProgressEvent>& progress,
    const norvex::files::Transfer& transfer);
uint64_t uiStringsRefreshSignature(const std::vector<std::string>& texts);

}  // namespace dovavarod::viewmodels
