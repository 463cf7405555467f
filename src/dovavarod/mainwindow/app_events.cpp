// The application's events: what the modules and the network stored reaches the affected
// sidebar rows and the open conversation at once, without waiting for the periodic refresh,
// which stays as the fallback.
#include <QMetaObject>
#include <algorithm>
#include <type_traits>
#include <variant>

#include "dovavarod/mainwindow/main_window.h"
#include "dovavarod/viewmodels/sidebar_labels.h"
#include "norvex/base/text.h"

namespace dovavarod::mainwindow {

using norvex::TrimSpace;

void mainWindow::connectAppEvents() {
  bridge::Core* core = backend ? backend->core() : nullptr;
  if (core == nullptr) return;
  appEvents = &core->Events();
  // Runs on the pushing thread. The window takes the callback back before it goes, and the
  // queue calls none after that, so the window is alive here; the drain runs on its thread.
  appEvents->SetWake([this] {
    QMetaObject::invokeMethod(
        this, [this] { drainAppEvents(); }, Qt::QueuedConnection);
  });
}

void mainWindow::disconnectAppEvents() {
  if (appEvents != nullptr) appEvents->SetWake({});
  appEvents = nullptr;
}

void mainWindow::drainAppEvents() {
  if (appEvents == nullptr) return;
  norvex::app::EventBatch batch = appEvents->Drain();
  if (batch.Events.empty() && batch.Dropped == 0) return;
  const std::string sel(TrimSpace(selected));
  const auto isOpen = [&](std::string_view kind, std::string_view id) {
    return selectedKind == kind && !sel.empty() && TrimSpace(id) == sel;
  };
  // Events lost for room leave no way to know what changed: everything is read again.
  bool readConversation = batch.Dropped > 0;
  bool readEverything = batch.Dropped > 0;
  bool contactRows = false;
  bool channelRows = false;
  for (const auto& event : batch.Events) {
    std::visit(
        [&](const auto& e) {
          using E = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<E, norvex::app::MessageStored>) {
            const std::string key(TrimSpace(e.ConversationID));
            if (!hasContact(key)) {
              readEverything = true;  // a contact the sidebar does not show yet
              return;
            }
            conversationPreviews[key] = e.Message;
            if (!TrimSpace(e.Message.MessageID).empty()) {
              contactActivity[key] = bridge::comparableNotificationTime(e.Message.CreatedAt);
            }
            contactRows = true;
            if (isOpen("contact", key)) readConversation = true;
            // The unread marks and the announcement come with the refresh's notifications.
            if (e.Message.Direction == norvex::messages::kDirectionInbound) readEverything = true;
          } else if constexpr (std::is_same_v<E, norvex::app::DeliveryChanged>) {
            const std::string key(TrimSpace(e.ConversationID));
            if (auto it = conversationPreviews.find(key);
                it != conversationPreviews.end() && it->second.MessageID == e.Message.MessageID) {
              it->second = e.Message;
              contactRows = true;
            }
            if (isOpen("contact", key)) readConversation = true;
          } else if constexpr (std::is_same_v<E, norvex::app::TransferChanged>) {
            if (isOpen("contact", e.ConversationID)) readConversation = true;
          } else if constexpr (std::is_same_v<E, norvex::app::ChannelChanged>) {
            const std::string id(TrimSpace(e.Channel.ID));
            const bool known =
                std::ranges::any_of(channels, [&](const auto& c) { return TrimSpace(c.ID) == id; });
            if (!known || !e.Message) {
              readEverything = true;  // a new channel, or its record changed
            } else {
              channelPreviews[id] = *e.Message;
              if (!e.Message->CreatedAt.IsZero()) {
                channelActivity[id] = bridge::comparableNotificationTime(e.Message->CreatedAt);
              }
              channelRows = true;
            }
            if (isOpen("channel", id)) readConversation = true;
          } else if constexpr (std::is_same_v<E, norvex::app::ChannelDeliveryChanged>) {
            if (isOpen("channel", e.ChannelID)) readConversation = true;
          } else {
            // Contact requests and contacts change the sections, the badges and the request
            // row: the refresh reads them together.
            readEverything = true;
          }
        },
        event);
  }
  if (contactRows) {
    contacts = viewmodels::sortContactsByRecentActivity(current.Contacts, contactActivity);
  }
  if (channelRows) channels = viewmodels::sortChannelsByRecentActivity(channels, channelActivity);
  if (contactRows || channelRows) renderContacts();
  if (readConversation) refreshConversation();
  if (readEverything) beginRefreshAll();
}

}  // namespace dovavarod::mainwindow
