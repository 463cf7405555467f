#pragma once

namespace norvex::connectivity {

// The mailbox service as the connectivity service sees it. Its presence decides whether the
// mailbox protocol is served; the calls of the mailbox server are added with the server.
class MailboxService {
 public:
  virtual ~MailboxService() = default;
};

}  // namespace norvex::connectivity
