#pragma once

// The texts of the mailbox fallback as the Mailbox and Mailbox History dialogs show them: queue
// rows and details, the delegate fetch state, the delegate and served-owner rows, the leases, and
// the fetch, publish and auto-prune history. Pure functions, any thread; equal input gives
// byte-identical text, since the dialogs' refresh signatures are built from it. Times are local.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dovavarod/catalog/catalog.h"
#include "norvex/connectivity/mailbox/fetch_state.h"
#include "norvex/connectivity/mailbox/history.h"
#include "norvex/connectivity/mailbox/lease.h"
#include "norvex/connectivity/mailbox/queue_item.h"
#include "norvex/connectivity/mailbox/served_owner.h"
#include "norvex/connectivity/mailbox/state.h"

namespace dovavarod::viewmodels {

// "state  ·  short message id  ·  label".
std::string mailboxQueueText(std::string_view label, const norvex::mailbox::QueueItem& item);
// The heading and five lines always; mailbox, hints, reason, times and error when present.
std::string formatMailboxDetails(const catalog::Catalog& text,
                                 const norvex::mailbox::QueueItem& item, std::string_view label);
// The four counts of state (when given), then the heading and one entry per fetch state.
std::string formatDelegateFetchState(const norvex::mailbox::State* state,
                                     const std::vector<norvex::mailbox::DelegateFetchState>& states,
                                     const catalog::Catalog& text);
// The label (short fingerprint when blank), then the short fingerprint unless it is the label.
std::string mailboxConfiguredDelegateListText(std::string_view fingerprint, std::string_view label);
// The delegate row of the owner, then its source kind and expiry when set.
std::string mailboxServedOwnerListText(std::string_view label,
                                       const norvex::mailbox::ServedOwner& owner);
// One line per lease; "none" for none.
std::string formatMailboxLeases(const std::vector<norvex::mailbox::Lease>& leases);
// Three lines of counts; only the status "failure" exactly counts as one.
std::string formatMailboxHistorySummary(
    const std::vector<norvex::mailbox::DelegateFetchAttempt>& fetches,
    const std::vector<norvex::mailbox::DelegatePublishAttempt>& publishes,
    const std::vector<norvex::mailbox::AutoPruneAttempt>& prunes);
// Three sections in the order given, "(empty)" for one without records.
std::string formatMailboxHistoryText(
    const std::vector<norvex::mailbox::DelegateFetchAttempt>& fetches,
    const std::vector<norvex::mailbox::DelegatePublishAttempt>& publishes,
    const std::vector<norvex::mailbox::AutoPruneAttempt>& prunes, const catalog::Catalog& text,
    const std::function<std::string(const std::string&)>& label);

}  // namespace dovavarod::viewmodels
