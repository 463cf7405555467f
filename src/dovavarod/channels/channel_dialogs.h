#pragma once

// The channel dialogs: the Channel Manager, a channel's Status and Queue, the Refresh Overview,
// and the channel commands of the conversation (share, member invite, leave) with their three
// prompts (manager.cpp, status_dialog.cpp, queue_dialog.cpp, overview_dialog.cpp, commands.cpp).
// A channel reference is its id or name.
//
// Threads: interface thread only. Every call on the channels module runs as a task of the host,
// since a call that reaches a member over the network may take seconds. While a dialog's calls
// run its action buttons are disabled; the result comes back on the interface thread, and one
// for a dialog that was closed meanwhile is dropped.

#include <QDialog>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dovavarod/channels/channels_host.h"
#include "norvex/app/channels.h"
#include "norvex/base/context.h"
#include "norvex/base/error.h"

namespace dovavarod::channels {

inline const norvex::Error errNoApplication = norvex::NewError("application is not open");

class ChannelDialogs {
 public:
  explicit ChannelDialogs(std::shared_ptr<ChannelsHost> host);
  ChannelDialogs(const ChannelDialogs&) = delete;
  ChannelDialogs& operator=(const ChannelDialogs&) = delete;

  // The dialogs, modal; each returns when it closes.
  void showManager();
  void showStatus(const std::string& ref);
  void showQueue(const std::string& ref);
  void showOverview();
  // The conversation's channel commands, over the window.
  void shareChannel(const std::string& id);
  void leaveChannel(const std::string& id);

  // Calls on the channels module started and whose results were not handled yet.
  int callsRunning() const { return running_; }

  // The dialog a call belongs to: while calls of it run, its held widgets are disabled, and a
  // result that arrives once it closed is dropped. No scope: a command of the window. The first
  // load, started while the dialog is being built (opening), holds nothing: the buttons it
  // feeds wait for it on their own, and a dialog whose buttons are disabled as it shows gives
  // the keyboard to its list instead.
  struct Scope {
    QPointer<QDialog> dialog;
    std::vector<QPointer<QWidget>> held;
    int running = 0;
    bool opening = true;
    bool disabled = false;
  };
  using ScopePtr = std::shared_ptr<Scope>;
  static ScopePtr newScope(QDialog* dialog, std::vector<QWidget*> held);

  // Runs fn(module, ctx) as a task, then then(result) on the interface thread.
  template <class R>
  using ModuleCall =
      std::move_only_function<norvex::Result<R>(norvex::app::Channels&, const norvex::Context&)>;
  template <class R>
  using Then = std::function<void(norvex::Result<R>)>;
  template <class R>
  void call(const ScopePtr& scope, ModuleCall<R> fn, Then<R> then);

 private:
  // A member invite's outcome: a failed invite still returns the channel the add changed. Not
  // invited and no error: the picker was closed.
  struct channelInvite {
    norvex::channels::Channel channel;
    norvex::contacts::Contact contact;
    bool invited = false;
    std::optional<norvex::Error> error;
  };
  // The channel prompts: what was typed (not trimmed) and whether it was accepted.
  struct channelTarget {
    std::string reference;
    std::string password;
    bool accepted = false;
  };

  const dialogs::DialogHost& dialogs() { return host_->dialogHost(); }
  const catalog::Catalog& texts() { return host_->dialogHost().texts; }

  // The commands (commands.cpp), each within scope.
  void share(const ScopePtr& scope, const std::string& id);
  void leave(const ScopePtr& scope, const std::string& id, std::function<void()> then);
  void showShareChannelInvite(const ScopePtr& scope, const std::string& id,
                              const std::string& password);
  // Adds a contact the user picks and sends it the member invite; then gets the outcome.
  void inviteChannelMember(const ScopePtr& scope, const std::string& ref,
                           std::function<void(const channelInvite&)> then);
  // The notice of a member invite that went out.
  void showChannelMemberInvited(const channelInvite& invite);
  channelTarget promptChannelTarget(const QString& title, const QString& caption);
  // "share", "invite", or empty when closed.
  std::string promptChannelShareMode();
  channelTarget promptChannelMemberInvite(const std::vector<norvex::contacts::Contact>& contacts);

  void hold(const ScopePtr& scope);
  void release(const ScopePtr& scope);

  std::shared_ptr<ChannelsHost> host_;
  // Cleared when the family goes, so that a late result finds nothing to run on.
  std::shared_ptr<ChannelDialogs*> self_;
  int running_ = 0;
};

template <class R>
void ChannelDialogs::call(const ScopePtr& scope, ModuleCall<R> fn, Then<R> then) {
  hold(scope);
  std::weak_ptr<ChannelDialogs*> self = self_;
  host_->runAsync(
      [backend = host_->backend(), fn = std::move(fn), then = std::move(then), scope, self](
          const norvex::Context& ctx) mutable -> std::pair<UIAction, std::optional<norvex::Error>> {
        bridge::Core* core = backend ? backend->core() : nullptr;
        norvex::Result<R> result =
            core != nullptr ? fn(core->ChannelsModule(), ctx) : norvex::Fail(errNoApplication);
        auto shared = std::make_shared<norvex::Result<R>>(std::move(result));
        // Everything of the interface moves on with the action, so that nothing of it is
        // released on this thread.
        return {[self, scope = std::move(scope), then = std::move(then), shared] {
                  const std::shared_ptr<ChannelDialogs*> alive = self.lock();
                  if (!alive) return;
                  ChannelDialogs* family = *alive;
                  // The dialog closed meanwhile: nothing of it is left to show the result.
                  if (!scope || scope->dialog) then(std::move(*shared));
                  family->release(scope);
                },
                std::nullopt};
      });
}

}  // namespace dovavarod::channels
