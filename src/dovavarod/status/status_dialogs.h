#pragma once

// The status dialogs: Mailbox (mailbox_dialog.cpp), Mailbox History
// (mailbox_history_dialog.cpp), Network (network_dialog.cpp), Outbox (outbox_dialog.cpp) and the
// Support Center (support_center.cpp), which opens the other four as its deep tools. Each runs
// modally over the host's window and returns when it closes; the inspector frame they share and
// the run of one command are in inspector_frame.cpp.
//
// Threads: interface thread only. Loads and commands run as tasks of the host that capture the
// backend, never this object; their actions reach it through QPointer, so one that arrives after
// the window (which owns this object) is gone does nothing.

#include <QObject>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "dovavarod/bridge/backend.h"
#include "dovavarod/status/status_host.h"

namespace dovavarod::status {

// The Mailbox dialog's state while it and its loads live (mailbox_dialog.cpp).
struct mailboxDialogState;

class StatusDialogs : public QObject {
 public:
  StatusDialogs(std::shared_ptr<StatusHost> host, std::shared_ptr<bridge::Backend> backend);
  ~StatusDialogs() override;
  StatusDialogs(const StatusDialogs&) = delete;
  StatusDialogs& operator=(const StatusDialogs&) = delete;

  void showMailboxDialog();
  void showMailboxHistoryDialog();
  void showNetworkDialog();
  void showOutboxDialog();
  // The Support Center on the section whose title matches title (trimmed, without regard to
  // case); its first section for a blank or unknown title.
  void showAdvancedDialogWithSection(const std::string& title);
  // The contact to serve as mailbox delegate, of choices; false when closed or with none.
  std::pair<std::string, bool> promptMailboxDelegate(
      const std::vector<norvex::contacts::Contact>& choices);

  // What the dialogs' builders reach: the host and the backend whose core the tasks call.
  StatusHost& host() const { return *host_; }
  // For the one host member a task calls.
  const std::shared_ptr<StatusHost>& sharedHost() const { return host_; }
  const std::shared_ptr<bridge::Backend>& backend() const { return backend_; }
  bridge::Core& core() const { return *backend_->core(); }
  const catalog::Catalog& texts() const { return host_->dialogHost().texts; }

 private:
  // The Mailbox dialog's load and its fourteen commands (mailbox_dialog.cpp).
  void reloadMailboxDialog(const std::shared_ptr<mailboxDialogState>& st, bool force);
  void runMailboxCommand(const std::shared_ptr<mailboxDialogState>& st, size_t command);

  std::shared_ptr<StatusHost> host_;
  std::shared_ptr<bridge::Backend> backend_;
};

}  // namespace dovavarod::status
