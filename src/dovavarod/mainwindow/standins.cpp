// The least the window needs of the conversation view and the composer until their own work
// lands: plain rows, plain texts, and a notice naming each dialog that is not built yet.
#include <QApplication>
#include <QLineEdit>

#include "dovavarod/dialogs/notices.h"
#include "dovavarod/mainwindow/main_window.h"
#include "dovavarod/mainwindow/unread.h"
#include "norvex/base/text.h"

namespace dovavarod::mainwindow {
namespace {

QString qtext(std::string_view s) {
  return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

std::string peerLabel(const norvex::contacts::Contact& c) {
  const std::string_view nick = norvex::TrimSpace(c.Nickname);
  return std::string(nick.empty() ? norvex::TrimSpace(c.Fingerprint) : nick);
}

}  // namespace

void mainWindow::showPlainRows(const std::vector<std::string>& bodies) {
  while (QLayoutItem* item = conversationLayout->takeAt(0)) {
    delete item->widget();
    delete item;
  }
  for (const auto& body : bodies) {
    auto* row = new QLabel(qtext(body));
    row->setTextFormat(Qt::PlainText);
    row->setWordWrap(true);
    conversationLayout->addWidget(row);
  }
  conversationLayout->addStretch(1);
}

void mainWindow::updateConversation(const std::vector<norvex::messages::StoredMessage>& messages,
                                    const norvex::contacts::Contact& peer) {
  chatTitle->setText(qtext(peerLabel(peer)));
  std::vector<std::string> bodies;
  for (const auto& m : messages) bodies.push_back(m.BodyPlaintext);
  showPlainRows(bodies);
  if (!selected.empty() && !messages.empty()) {
    if (const std::string id = latestInboundMessageID(messages); !id.empty()) {
      readInboundMessages[selected] = id;
    }
  }
  refreshInlineRequestActions();
  refreshComposerAvailability();
}

void mainWindow::updateChannelConversation(const std::vector<norvex::channels::Message>& messages,
                                           const norvex::channels::Channel& channel) {
  chatTitle->setText(qtext("#" + channel.Name));
  std::vector<std::string> bodies;
  for (const auto& m : messages) bodies.push_back(m.BodyPlaintext);
  showPlainRows(bodies);
  refreshInlineRequestActions();
  refreshComposerAvailability();
}

norvex::Result<void> mainWindow::refreshConversation() {
  const norvex::Context ctx = norvex::Context::Background();
  const std::string sel(norvex::TrimSpace(selected));
  if (sel.empty()) {
    updateConversation({}, {});
    return {};
  }
  if (selectedKind == "channel") {
    auto conv = backend->ChannelConversation(ctx, sel);
    if (!conv) return norvex::Fail(conv.error());
    updateChannelConversation(conv->Messages, conv->Channel);
    return {};
  }
  auto conv = backend->Conversation(ctx, sel);
  if (!conv) return norvex::Fail(conv.error());
  updateConversation(conv->Messages, conv->Contact);
  return {};
}

void mainWindow::rememberDraftFor(const std::string& kind, const std::string& id) {
  const std::string trimmed(norvex::TrimSpace(id));
  if (kind.empty() || trimmed.empty()) return;
  const std::string text = composer->toPlainText().toStdString();
  const std::string key = kind + ":" + trimmed;
  if (text.empty()) {
    conversationDrafts.erase(key);
  } else {
    conversationDrafts[key] = text;
  }
}

void mainWindow::refreshBrowseFilesActionUI() {
  browseFilesAction->setEnabled(selectedKind == "contact" && !selected.empty());
}

void mainWindow::sendCurrentMessage() {
  // The send itself comes with the composer's commands; the text stays where it was typed.
  if (composer->isReadOnly() || composer->toPlainText().trimmed().isEmpty()) return;
  showPendingDialogNotice(QStringLiteral("Send Message"));
}

void mainWindow::showPendingDialogNotice(const QString& name) {
  dialogs::showNoticeDialog(host, nullptr, name, name,
                            QStringLiteral("This dialog is not available yet."));
}

norvex::Result<void> mainWindow::ensureInitialDisplayName() { return {}; }

void mainWindow::setSelection(const std::string& kind, const std::string& id) {
  selectedKind = kind;
  selected = id;
  openConversationAction->setEnabled(kind == "contact" || kind == "channel");
  contactInfoAction->setEnabled(kind == "contact");
  removeContactAction->setEnabled(kind == "contact");
  refreshBrowseFilesActionUI();
  refreshComposerAvailability();
}

}  // namespace dovavarod::mainwindow
