#pragma once

// The contact windows of the main window: Contact Info (contact_info_dialog.cpp), Chat Requests
// (contact_requests_dialog.cpp), the share code with the invite bundle dialog and the save of an
// invite (invite_sharing.cpp), and the import of an invite, pasted or from a file, with the
// removal of a contact (invite_import.cpp).
//
// Threads: interface thread only. The store is read and written only by tasks of the host; a
// task's answer reaches the family through its host, which does nothing once the window is gone,
// and a dialog's through pointers that are null once the dialog is.

#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "dovavarod/bridge/backend.h"
#include "dovavarod/contacts/contacts_host.h"
#include "norvex/base/error.h"

namespace dovavarod::contacts {

// A family value: copies share the host, so a task or a connection may hold one.
class contactDialogs {
 public:
  explicit contactDialogs(std::shared_ptr<ContactsHost> host) : host_(std::move(host)) {}

  // Contact Info and Chat Requests (preset with the request of that id, else the first), modal;
  // each returns when it closes.
  void showContactInfoDialog(const norvex::contacts::Contact& contact) const;
  void showContactRequestsDialog(const std::string& requestID) const;

  // Invite sharing: the bundle dialog runs modally and returns when it closes; a save returns the
  // chosen path (empty when nothing was saved) or the write's error.
  void showShareCode() const;
  void saveInviteToFile() const;
  // Makes this node's "dm" invite as a task; then runs on the interface thread while the window
  // lives (a failure is shown instead).
  void withOwnInvite(std::function<void(const norvex::invites::Bundle&)> then) const;
  void showInviteBundleDialog(const QString& title, const QString& body,
                              const norvex::invites::Bundle& bundle) const;
  std::pair<std::string, std::optional<norvex::Error>> saveInviteBundleToFile(
      const norvex::invites::Bundle& bundle) const;

  // Imports the invite in the background and answers a contact's with a chat request; then a
  // refresh and the notice of what happened. A handler, when given, replaces the notice.
  using ImportHandler = std::function<void(const bridge::ImportedInvite&, bool requestSent)>;
  void importInvite(const std::string& text, ImportHandler handler = nullptr) const;
  void showImportedInviteResult(const bridge::ImportedInvite& invite, bool requestSent) const;
  // The pasted text's prompt, and the import from a chosen file.
  void importInviteFromText() const;
  void importInviteFromFile() const;
  // The removal of the selected contact, after its confirmation.
  void removeSelectedContact() const;
  void confirmRemoveContact(const norvex::contacts::Contact& contact) const;

 private:
  std::shared_ptr<ContactsHost> host_;
};

}  // namespace dovavarod::contacts
