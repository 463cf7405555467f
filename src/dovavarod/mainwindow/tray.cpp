// The tray icon with its menu, the quick-reply popup, and the small window operations: showing
// and toggling the window, the tray hint, the attention request, the transient status line and
// the tray's tooltip.
#include <QApplication>
#include <QDialog>
#include <QLineEdit>
#include <QStatusBar>

#include "dovavarod/kit/chrome.h"
#include "dovavarod/kit/context_menus.h"
#include "dovavarod/kit/styling.h"
#include "dovavarod/mainwindow/main_window.h"
#include "dovavarod/mainwindow/text_internal.h"
#include "dovavarod/viewmodels/sidebar_labels.h"
#include "norvex/base/text.h"

namespace dovavarod::mainwindow {

void mainWindow::buildTray() {
  if (!desktop->trayAvailable()) return;
  tray = desktop->newTray(this, windowIcon());
  tray->setToolTip(qtext(catalog.AppTitle));
  trayMenu = new QMenu(this);
  kit::configureFloatingMenu(trayMenu);
  trayOpenAction = trayMenu->addAction(QString());
  trayHideAction = trayMenu->addAction(QString());
  trayMenu->addSeparator();
  trayQuitAction = trayMenu->addAction(QString());
  tray->setContextMenu(trayMenu);
  tray->activated = [this](TrayActivation reason) { onTrayActivated(reason); };
  tray->messageClicked = [this] { onTrayMessageClicked(); };
  connect(trayOpenAction, &QAction::triggered, this, [this] { showMainWindow(); });
  connect(trayHideAction, &QAction::triggered, this, [this] {
    if (quickReplyPopup != nullptr) quickReplyPopup->hide();
    hide();
  });
  connect(trayQuitAction, &QAction::triggered, this, [this] { requestQuit(); });
  tray->show();
}

void mainWindow::onTrayActivated(TrayActivation reason) {
  const auto now = std::chrono::steady_clock::now();
  if (reason == TrayActivation::Trigger) {
    lastTrayTrigger = now;
    toggleMainWindow();
    return;
  }
  if (reason != TrayActivation::DoubleClick) return;
  // A double click begins with the single click that already toggled the window.
  const auto interval = std::chrono::milliseconds(QApplication::doubleClickInterval());
  const bool followsTrigger = lastTrayTrigger && now - *lastTrayTrigger <= interval;
  lastTrayTrigger.reset();
  if (!followsTrigger) toggleMainWindow();
}

void mainWindow::onTrayMessageClicked() {
  if (!norvex::TrimSpace(lastFocusedRequest).empty()) {
    showMainWindow();
    showContactRequestsDialog(lastFocusedRequest);
  } else if (!norvex::TrimSpace(lastFocusedNotification).empty()) {
    focusConversation(lastFocusedNotification);
  } else {
    showMainWindow();
  }
}

void mainWindow::buildQuickReplyPopup() {
  quickReplyPopup =
      new QDialog(this, Qt::Popup | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
  quickReplyPopup->setObjectName(QStringLiteral("quickReplyPopup"));
  quickReplyPopup->setModal(false);
  quickReplyPopup->setAttribute(Qt::WA_DeleteOnClose, false);
  quickReplyPopup->setMinimumWidth(320);
  auto* root = new QVBoxLayout(quickReplyPopup);
  root->setContentsMargins(14, 14, 14, 14);
  root->setSpacing(8);
  root->addWidget(kit::buildDialogTopBand());
  kit::Panel inset = kit::buildDialogInsetPanel();
  inset.layout->setContentsMargins(10, 8, 10, 8);
  inset.layout->setSpacing(6);
  root->addWidget(inset.widget);
  kit::UtilityHeaderCard card = kit::buildUtilityHeaderCard(QString(), QString());
  quickReplyTitle = card.title;
  quickReplyBody = card.state;
  quickReplyTitle->setTextFormat(Qt::PlainText);
  quickReplyBody->setTextFormat(Qt::PlainText);
  inset.layout->addWidget(card.widget);
  quickReplyInput = new QLineEdit;
  quickReplyInput->setObjectName(QStringLiteral("quickReplyInput"));
  quickReplyInput->setClearButtonEnabled(true);
  kit::configureLineEditContextMenu(quickReplyInput);
  inset.layout->addWidget(quickReplyInput);
  kit::ButtonRow buttons = kit::newDialogButtonRow();
  quickReplySend = new QPushButton;
  quickReplySend->setObjectName(QStringLiteral("primaryButton"));
  quickReplyLater = new QPushButton;
  quickReplyLater->setObjectName(QStringLiteral("sidebarButton"));
  buttons.layout->addWidget(quickReplySend);
  buttons.layout->addWidget(quickReplyLater);
  inset.layout->addWidget(buttons.widget);
  connect(quickReplyInput, &QLineEdit::returnPressed, this, [this] { sendQuickReply(); });
  connect(quickReplySend, &QPushButton::clicked, this, [this] { sendQuickReply(); });
  connect(quickReplyLater, &QPushButton::clicked, quickReplyPopup, &QDialog::hide);
}

void mainWindow::applyTrayLanguage() {
  const auto& t = catalog;
  if (tray) {
    trayOpenAction->setText(qtext(t.TrayOpen));
    trayHideAction->setText(qtext(t.TrayHide));
    trayQuitAction->setText(qtext(t.TrayQuit));
  }
  if (quickReplyPopup != nullptr) {
    quickReplyTitle->setText(qtext(t.QuickReplyTitle));
    quickReplyInput->setPlaceholderText(qtext(t.QuickReplyPlaceholder));
    quickReplySend->setText(qtext(t.Send));
    quickReplyLater->setText(qtext(t.QuickReplyDismiss));
  }
}

bool mainWindow::trayMessagesAllowed() const {
  return tray && settings.TrayNotifications && tray->supportsMessages();
}

void mainWindow::showMainWindow() {
  show();
  raise();
  activateWindow();
  if (quickReplyPopup != nullptr) quickReplyPopup->hide();
}

void mainWindow::toggleMainWindow() {
  if (isVisible()) {
    if (quickReplyPopup != nullptr) quickReplyPopup->hide();
    hide();
    return;
  }
  showMainWindow();
}

void mainWindow::showTrayHint() {
  if (!trayMessagesAllowed()) return;
  tray->showMessage(qtext(catalog.TrayStillRunningTitle), qtext(catalog.TrayStillRunningBody),
                    5000);
}

void mainWindow::requestUserAttention(int msec) {
  if (!desktop->applicationActive() || isMinimized()) {
    desktop->alert(this, msec > 0 ? msec : 4000);
  }
}

void mainWindow::showTransientStatus(const QString& text, int msec) {
  if (statusLabel == nullptr || text.trimmed().isEmpty()) return;
  statusLabel->setText(text.trimmed());
  statusBar()->show();
  statusTimer->stop();
  statusTimer->start(msec);
}

void mainWindow::updateTrayTooltip() {
  if (!tray) return;
  std::string name(norvex::TrimSpace(current.DisplayName));
  if (name.empty()) name = viewmodels::shortFingerprint(current.Identity);
  const std::string counts = std::to_string(current.Contacts.size()) + " contacts \u00b7 " +
                             std::to_string(current.PeerCount) + " peers";
  tray->setToolTip(
      qtext(std::string(norvex::TrimSpace(catalog.AppTitle)) + "\n" + name + "\n" + counts));
}

}  // namespace dovavarod::mainwindow
