#pragma once

// What the channel dialogs need of the window that opens them (the main window): its texts and
// dialogs, its contacts and selection, its background tasks and their hand-back, the window's
// refresh, and the ways into a channel's chat, an invite's bundle and an import. The main window
// implements it; every member runs on the interface thread. A host may outlive its main window:
// then the reads give empty values and the commands do nothing.

#include <QString>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dovavarod/bridge/backend.h"
#include "dovavarod/dialogs/host.h"
#include "norvex/app/channels.h"
#include "norvex/base/context.h"
#include "norvex/base/error.h"

namespace dovavarod::channels {

using UIAction = std::function<void()>;
// Background work: returns an action for the interface thread (may be empty) and an error.
using AsyncWork = std::move_only_function<std::pair<UIAction, std::optional<norvex::Error>>(
    const norvex::Context&)>;

class ChannelsHost {
 public:
  virtual ~ChannelsHost() = default;

  // The window the dialogs belong to; null once it is gone.
  virtual QWidget* parentWindow() = 0;
  virtual const dialogs::DialogHost& dialogHost() = 0;
  virtual std::shared_ptr<bridge::Backend> backend() = 0;
  // Runs work as a task; its action (or its error, shown as a notice) comes back on the
  // interface thread while the window lives.
  virtual void runAsync(AsyncWork work) = 0;

  virtual std::vector<norvex::contacts::Contact> contacts() = 0;
  // The contact's label, or its fingerprint when it is no contact.
  virtual std::string contactLabel(const std::string& fingerprint) = 0;
  // The window's selection: its kind ("contact", "channel" or empty) and id.
  virtual std::pair<std::string, std::string> selection() = 0;
  virtual void selectContact(const std::string& fingerprint) = 0;
  // Starts the window's refresh: a change the dialogs made shows in the sidebar and the chat.
  virtual void refreshWindow() = 0;
  // Brings the channel's chat to the front; known, when given, is a newer list of the channels
  // than the window's, which a channel made a moment ago is not among until its next refresh.
  virtual void openChannelChat(const std::string& channelID,
                               std::optional<std::vector<norvex::channels::Channel>> known) = 0;
  // The modal dialog of an invite's bundle: its code, QR image and save.
  virtual void showInviteBundle(const QString& title, const QString& body,
                                const norvex::invites::Bundle& bundle) = 0;
  // Imports the invite as a task (a contact's answered with a chat request); then handler.
  using ImportHandler = std::function<void(const bridge::ImportedInvite&, bool requestSent)>;
  virtual void importInvite(const std::string& text, ImportHandler handler) = 0;
};

}  // namespace dovavarod::channels
