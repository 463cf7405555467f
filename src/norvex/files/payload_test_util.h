#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "norvex/base/clock.h"
#include "norvex/base/format.h"
#include "norvex/files/files_test_util.h"
#include "norvex/files/service.h"
#include "norvex/messages/messages.h"
#include "norvex/messages/messages_test_util.h"

// Two profiles with real stores in one process: Ann offers files to Bob and sends their data
// as mailbox envelopes, which Bob applies as his mailbox service would.
namespace norvex::files::testing {

using messages::testing::Profile;

class PayloadPair {
 public:
  static Result<std::unique_ptr<PayloadPair>> Open() {
    auto p = std::make_unique<PayloadPair>();
    auto a = messages::testing::OpenProfile("ann", 1);
    if (!a) return Fail(a.error());
    auto b = messages::testing::OpenProfile("bob", 2);
    if (!b) return Fail(b.error());
    p->ann = std::move(*a);
    p->bob = std::move(*b);
    if (auto r = messages::testing::Introduce(*p->ann, *p->bob); !r) return Fail(r.error());
    auto contact = messages::GetConversationContact(kCtx, *p->ann->Store, p->ann->StorageKey,
                                                    p->bob->Identity.Fingerprint);
    if (!contact) return Fail(contact.error());
    p->bobForAnn = *contact;
    return p;
  }

  Service annFiles() { return Service(*ann->Store, ann->StorageKey, annClock); }
  Service bobFiles() { return Service(*bob->Store, bob->StorageKey, bobClock); }
  std::string bobDataDir() const { return bob->Dir.string(); }

  // Ann offers the file at path; Bob records the offer. Both transfers as stored.
  Result<std::pair<Transfer, Transfer>> Offer(const std::string& path) {
    auto offered = annFiles().OfferFile(kCtx, ann->Identity, bobForAnn, path);
    if (!offered) return Fail(offered.error());
    auto received = bobFiles().ReceiveOffer(kCtx, bob->Identity, offered->second);
    if (!received) return Fail(received.error());
    return std::pair{offered->first, received->Offer};
  }

  // Every envelope of the outbound transfer, as the deposit loop builds them: build, record
  // the progress, read the transfer back, until the completion.
  Result<std::vector<protocol::DirectMessageEnvelope>> BuildAll(const std::string& transferID) {
    std::vector<protocol::DirectMessageEnvelope> out;
    Service s = annFiles();
    for (;;) {
      auto t = s.lookupRequiredTransfer(kCtx, transferID);
      if (!t) return Fail(t.error());
      auto built = s.BuildNextMailboxPayloadEnvelope(kCtx, ann->Identity, bobForAnn, *t);
      if (!built) return Fail(built.error());
      out.push_back(std::move(built->Envelope));
      auto marked = built->Done
                        ? s.MarkPayloadMailboxCompleted(kCtx, transferID, "mbox", built->NextIndex,
                                                        built->NextOffset, Time())
                        : s.MarkPayloadMailboxProgress(kCtx, transferID, "mbox", built->NextIndex,
                                                       built->NextOffset, Time());
      if (!marked) return Fail(marked.error());
      if (built->Done) return out;
    }
  }

  Result<MailboxPayloadApplied> Apply(const protocol::DirectMessageEnvelope& e) {
    return bobFiles().ApplyMailboxPayloadEnvelope(kCtx, bobDataDir(), bob->Identity, e);
  }

  ManualClock annClock{Time::FromUnix(1'760'000'000, 123'000'000)};
  ManualClock bobClock{Time::FromUnix(1'760'000'005, 456'000'000)};
  std::unique_ptr<Profile> ann;
  std::unique_ptr<Profile> bob;
  contacts::Contact bobForAnn;
};

}  // namespace norvex::files::testing
