#pragma once

// The card of a file transfer in a conversation: arrow and name, a preview of the local file,
// the size, status and detail lines, the one button, the time, and a context menu. Interface
// thread only.

#include <QString>
#include <functional>
#include <vector>

#include "dovavarod/viewmodels/timeline.h"
#include "dovavarod/viewmodels/transfer_cards.h"

class QLabel;
class QPushButton;
class QWidget;

namespace dovavarod::widgets {

// One entry of a card's context menu.
struct conversationTransferCardAction {
  QString Label;
  std::function<void()> Action;
};

// What a built card keeps for later updates. Detail is present (hidden while empty) so that a
// refresh can patch it in place; Button is null on a card without one.
struct conversationTransferCardView {
  QWidget* Row = nullptr;
  QLabel* StatusLabel = nullptr;
  QLabel* DetailLabel = nullptr;
  QPushButton* Button = nullptr;
};

// An empty label or a missing action means no button; blank entries are left out of the menu.
conversationTransferCardView buildConversationTransferCardWidget(
    const QString& primaryLabel, const std::function<void()>& primaryAction,
    const std::vector<conversationTransferCardAction>& menuActions,
    const viewmodels::conversationTransferCard& card, const viewmodels::conversationColors& c,
    QWidget* parent = nullptr);

// Sets the status and detail lines of a card from the texts of a newer record.
void patchConversationTransferCardView(const conversationTransferCardView& view,
                                       const std::string& statusLine,
                                       const std::string& detailLine);

}  // namespace dovavarod::widgets
