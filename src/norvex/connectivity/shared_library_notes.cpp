// The account of answered shared-library queries: counters, the last query and the newest
// activity records, kept in memory only.

#include <string>

#include "norvex/base/text.h"
#include "norvex/connectivity/service.h"

namespace norvex::connectivity {

// Builds the event before taking the lock, then updates the counters, the last-query fields, the
// activity list and the event queue in one locked section, so code that takes mu_ sees all of them
// changed or none.
void Service::noteSharedLibraryQueryHandled(const records::Contact& contact,
                                            const protocol::SharedLibraryQuery& query,
                                            const protocol::SharedLibraryResult& result) {
  const std::string fingerprint(TrimSpace(contact.Fingerprint));
  std::string label(TrimSpace(contact.Nickname));
  // A contact with a blank nickname is shown by its fingerprint.
  if (label.empty()) label = fingerprint;
  const std::string errorText(TrimSpace(result.Error));
  Event event;
  event.Type = std::string(kEventSharedLibraryQueryHandled);
  event.Contact = contact;
  event.LibraryQuery = query;
  event.LibraryResult = result;
  EventSink sink;
  {
    std::lock_guard lock(mu_);
    // Read once, so the last-query time and the time in the activity record are equal.
    const Time now = clock_.Now();
    state_.SharedLibraryQueriesServed++;
    // A failed query also counts as served: five queries with two errors give 5 and 2, not 3 and
    // 2.
    if (!errorText.empty()) state_.SharedLibraryQueryFailures++;
    state_.SharedLibraryItemsServed += static_cast<int64_t>(result.Items.size());
    state_.SharedLibraryOffersPrepared += static_cast<int64_t>(result.Offers.size());
    state_.LastSharedLibraryFrom = fingerprint;
    state_.LastSharedLibraryAt = now;
    state_.LastSharedLibraryKind = std::string(TrimSpace(query.Kind));
    // Assigned even when empty, so a query without an error clears the previous one.
    state_.LastSharedLibraryError = errorText;
    auto& recent = state_.RecentSharedLibraryActivity;
    recent.push_back(SharedLibraryActivityEvent{
        .At = now,
        .PeerLabel = label,
        .Fingerprint = fingerprint,
        .Kind = std::string(TrimSpace(query.Kind)),
        .Query = std::string(TrimSpace(query.Query)),
        .RootID = std::string(TrimSpace(query.RootID)),
        .RelativePath = std::string(TrimSpace(query.RelativePath)),
        .ItemID = std::string(TrimSpace(query.ItemID)),
        .Items = static_cast<int64_t>(result.Items.size()),
        .Offers = static_cast<int64_t>(result.Offers.size()),
        .Truncated = result.Truncated,
        .Error = errorText,
    });
    // New records go to the back, so the surplus is cut from the front: one over the cap removes
    // just the oldest.
    if (recent.size() > kRecentSharedLibraryActivityCap) {
      recent.erase(recent.begin(),
                   recent.begin() + static_cast<std::ptrdiff_t>(recent.size() -
                                                                kRecentSharedLibraryActivityCap));
    }
    // Copied under the lock so that the call below can run without it.
    sink = eventSink_;
    // Copied, not moved, because the sink still needs the event afterwards.
    events_.push_back(event);
    while (events_.size() > kEventListCap) events_.pop_front();
  }
  // Outside the lock, as every event: the receiver may read the service.
  if (sink) sink(event);
}

}  // namespace norvex::connectivity
