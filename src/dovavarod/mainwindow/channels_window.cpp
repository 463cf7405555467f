// The channel dialogs' host: what the channel family reaches of the main window, and the
// window's channel entry points, which open the family's dialogs. The host holds the window by
// QPointer, so a host that outlives the main window reads empty values and does nothing.
#include "dovavarod/channels/channel_dialogs.h"
#include "dovavarod/channels/channels_host.h"
#include "dovavarod/mainwindow/main_window.h"

namespace dovavarod::mainwindow {

// Gives the channel dialogs their access to the main window: each call is passed on to the
// window's own members while the window lives. Two things are held apart from the window. The
// backend pointer is taken once at construction and stays usable after the window is gone, and the
// dialog host is a stored copy renewed on request. The window makes the host on first use of
// channelDialogs(), and its entry points all go through that one family object.
class mainWindowChannelsHost final : public channels::ChannelsHost {
 public:
  explicit mainWindowChannelsHost(mainWindow* w)
      : window_(w), dialogs_(w->dialogHost()), backend_(w->backend) {}

  QWidget* parentWindow() override { return window_.data(); }
  // Renews the stored copy before returning a reference to it, so the reference stays valid
  // without the window and then shows the last values copied.
  const dialogs::DialogHost& dialogHost() override {
    if (window_) dialogs_ = window_->host;
    return dialogs_;
  }
  std::shared_ptr<bridge::Backend> backend() override { return backend_; }
  void runAsync(channels::AsyncWork work) override {
    if (window_) window_->runAsync(std::move(work));
  }
  std::vector<norvex::contacts::Contact> contacts() override {
    return window_ ? window_->contacts : std::vector<norvex::contacts::Contact>{};
  }
  // Without a window the fingerprint itself serves as the label, so the caller still has something
  // to show.
  std::string contactLabel(const std::string& fingerprint) override {
    return window_ ? window_->contactLabel(fingerprint) : fingerprint;
  }
  std::pair<std::string, std::string> selection() override {
    if (!window_) return {};
    return {window_->selectedKind, window_->selected};
  }
  void selectContact(const std::string& fingerprint) override {
    if (window_) window_->setSelection("contact", fingerprint);
  }
  void refreshWindow() override {
    if (window_) window_->beginRefreshAll();
  }
  void openChannelChat(const std::string& channelID,
                       std::optional<std::vector<norvex::channels::Channel>> known) override {
    if (!window_) return;
    // The new list goes in before the focus call, so a lookup by ID already finds a channel just
    // created. No value keeps the current list, while an empty vector replaces it with nothing.
    if (known) window_->channels = std::move(*known);
    window_->focusChannelConversation(channelID);
  }
  void showInviteBundle(const QString& title, const QString& body,
                        const norvex::invites::Bundle& bundle) override {
    if (window_) window_->showInviteBundleDialog(title, body, bundle);
  }
  void importInvite(const std::string& text, ImportHandler handler) override {
    // With the window gone the handler is dropped without being called, so a caller can't count on
    // an answer.
    if (window_) window_->importInvite(text, std::move(handler));
  }

 private:
  QPointer<mainWindow> window_;
  dialogs::DialogHost dialogs_;
  std::shared_ptr<bridge::Backend> backend_;
};

channels::ChannelDialogs& mainWindow::channelDialogs() {
  // Built on the first call and kept, so later calls share one family and one host.
  if (!channelFamily) {
    channelFamily =
        std::make_shared<channels::ChannelDialogs>(std::make_shared<mainWindowChannelsHost>(this));
  }
  return *channelFamily;
}

void mainWindow::showChannelsDialog() { channelDialogs().showManager(); }

void mainWindow::showChannelStatusDialog(const std::string& ref) {
  channelDialogs().showStatus(ref);
}

void mainWindow::showChannelQueueDialog(const std::string& ref) { channelDialogs().showQueue(ref); }

void mainWindow::showChannelRefreshOverviewDialog() { channelDialogs().showOverview(); }

void mainWindow::shareChannelByID(const std::string& id) { channelDialogs().shareChannel(id); }

void mainWindow::leaveChannelByID(const std::string& id) { channelDialogs().leaveChannel(id); }

}  // namespace dovavarod::mainwindow
