// The least the window needs of the sidebar and the tray until their own work lands: plain rows,
// plain texts, and a notice naming each dialog that is not built yet.
#include <QApplication>
#include <QLineEdit>

#include "dovavarod/dialogs/notices.h"
#include "dovavarod/mainwindow/main_window.h"
#include "norvex/base/text.h"

namespace dovavarod::mainwindow {
namespace {

QString qtext(std::string_view s) {
  return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

std::string contactLabel(const norvex::contacts::Contact& c) {
  const std::string_view nick = norvex::TrimSpace(c.Nickname);
  return std::string(nick.empty() ? norvex::TrimSpace(c.Fingerprint) : nick);
}

}  // namespace

void mainWindow::renderContacts() {
  const QString filter = contactSearch->text().trimmed();
  filteredEntries.clear();
  for (const auto& c : contacts) {
    sidebarEntry e{"contact", std::string(norvex::TrimSpace(c.Fingerprint)), contactLabel(c)};
    if (filter.isEmpty() || qtext(e.Label).contains(filter, Qt::CaseInsensitive)) {
      filteredEntries.push_back(std::move(e));
    }
  }
  for (const auto& ch : channels) {
    sidebarEntry e{"channel", std::string(norvex::TrimSpace(ch.ID)), "#" + ch.Name};
    if (filter.isEmpty() || qtext(e.Label).contains(filter, Qt::CaseInsensitive)) {
      filteredEntries.push_back(std::move(e));
    }
  }
  suppressContactSelection = true;
  contactsList->clear();
  sidebarRowEntryIndex.clear();
  int current = -1;
  for (size_t i = 0; i < filteredEntries.size(); ++i) {
    const auto& e = filteredEntries[i];
    contactsList->addItem(qtext(e.Label));
    sidebarRowEntryIndex[static_cast<int>(i)] = static_cast<int>(i);
    if (e.Kind == selectedKind && e.ID == selected) current = static_cast<int>(i);
  }
  contactsList->setCurrentRow(current);
  suppressContactSelection = false;
}

std::string mainWindow::selectedDraftKey() const {
  const std::string trimmed(norvex::TrimSpace(selected));
  if (selectedKind.empty() || trimmed.empty()) return {};
  return selectedKind + ":" + trimmed;
}

void mainWindow::focusComposer() { composer->setFocus(); }

int mainWindow::nextSelectableSidebarRow(int from, int step) const {
  for (int row = from + step; row >= 0 && row < contactsList->count(); row += step) {
    if (sidebarRowEntryIndex.contains(row)) return row;
  }
  return -1;
}

void mainWindow::stepSelectedContact(int delta) {
  const int row = nextSelectableSidebarRow(contactsList->currentRow(), delta);
  if (row >= 0) contactsList->setCurrentRow(row);
}

void mainWindow::updateTrayTooltip() {}

void mainWindow::maybeNotifyInboundMessagesFrom(const std::vector<bridge::InboundNotification>&) {
  notificationsPrimed = true;
}

void mainWindow::showTrayHint() {}

void mainWindow::showTransientStatus(const QString& text, int msec) {
  if (statusLabel == nullptr || text.trimmed().isEmpty()) return;
  statusLabel->setText(text.trimmed());
  statusBar()->show();
  statusTimer->stop();
  statusTimer->start(msec);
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
