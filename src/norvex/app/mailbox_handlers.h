#pragma once

#include "norvex/base/clock.h"
#include "norvex/base/secret.h"
#include "norvex/connectivity/mailbox/inbox.h"
#include "norvex/storage/sqlite/store.h"

namespace norvex::app {

// The owners of every envelope type the mailbox inbox takes in, over the profile's store: the
// message, file, contact-request, receipt and channel services. Each is stateless between calls.
mailbox::EnvelopeHandlers MailboxEnvelopeHandlers(sqlite::Store& store, SecretBytes storageKey,
                                                  Clock& clock);

}  // namespace norvex::app
