// Keeping the frame in step with the language, the theme, the selection and the warnings.
#include <QApplication>
#include <QDialog>
#include <QLineEdit>
#include <QStyle>

#include "dovavarod/kit/settings_page.h"
#include "dovavarod/mainwindow/main_window.h"
#include "dovavarod/mainwindow/text_internal.h"
#include "dovavarod/theme/theme.h"
#include "norvex/base/text.h"

namespace dovavarod::mainwindow {
// The catalog is rebuilt from language first, because every text set below, and those the closing
// refresh calls read, comes from it. Call this again after language changes; labels already on
// screen do not follow the catalog by themselves.
void mainWindow::applyLanguage() {
  catalog = catalog::Text(language);
  refreshWindowTitle();
  const auto& t = catalog;
  contactsLabel->setText(qtext(t.Contacts));
  contactSearch->setPlaceholderText(qtext(t.ContactSearchPlaceholder));
  appMenu->setTitle(qtext(t.AppTitle));
  contactsMenu->setTitle(qtext(t.Contacts));
  refreshAction->setText(qtext(t.Refresh));
  openConversationAction->setText(qtext(t.OpenChat));
  browseFilesAction->setText(orFixed(t.BrowseFiles, "Browse Files"));
  shareCodeAction->setText(qtext(t.ShareCode));
  saveInviteAction->setText(qtext(t.SaveInvite));
  pasteInviteAction->setText(qtext(t.PasteInvite));
  contactInfoAction->setText(qtext(t.ContactInfo));
  contactRequestsAction->setText(qtext(t.ContactRequests));
  removeContactAction->setText(qtext(t.RemoveContact));
  openInviteFileAction->setText(qtext(t.OpenInviteFile));
  sharesAction->setText(QStringLiteral("Support Center..."));
  gettingStartedAction->setText(qtext(t.GettingStarted));
  settingsAction->setText(qtext(t.Settings));
  aboutAction->setText(qtext(t.About));
  quitAction->setText(qtext(t.TrayQuit));
  // This is only the general hint: refreshComposerAvailability() below replaces it when a channel
  // is selected.
  composer->setPlaceholderText(qtext(t.MessagePlaceholder));
  sendButton->setText(QStringLiteral("\u279c"));
  sendButton->setToolTip(qtext(t.Send));
  acceptRequestButton->setText(qtext(t.ContactRequestAccept));
  rejectRequestButton->setText(qtext(t.ContactRequestReject));
  jumpToLatestButton->setText(orFixed(t.JumpToNewest, "Jump to newest"));
  contactsEmptyLabel->clear();
  contactsEmptyLabel->hide();
  // With a selection, the title and conversation are left as they are; only the empty state is
  // reset here.
  if (selected.empty()) {
    chatTitle->clear();
    welcomeLabel->clear();
    updateConversation({}, {}, {});
  }
  applyTrayLanguage();
  refreshInlineRequestActions();
  refreshComposerAvailability();
  refreshBrowseFilesActionUI();
  updateTrayTooltip();
}

void mainWindow::applyTheme() {
  if (application == nullptr) return;
  // The normalized name is written back, so later readers of settings see the theme that was
  // really applied.
  settings.Theme = theme::normalizeTheme(settings.Theme);
  // Clearing first drops the old sheet, so the new one is applied from scratch.
  application->setStyleSheet(QString());
  application->setStyleSheet(qtext(theme::themeStyleSheet(settings.Theme)));
  for (QWidget* w : themeSurfaces()) kit::repolishWidget(w);
  // Signatures are dropped before the refresh, so that it starts with none recorded under the old
  // theme.
  forgetConversationSignatures();
  refreshConversation();
}

std::vector<QWidget*> mainWindow::themeSurfaces() {
  return {this,          mainSurface, topChromeBand, shellFrame,
          sourceSidebar, contentPane, statusBar(),   quickReplyPopup};
}

// Any non-blank selection is writable unless its kind is "channel". A channel must also be in
// channels and joined: one not joined is read-only with the NotJoinedState hint, and one missing
// from the list is read-only with the general hint.
void mainWindow::refreshComposerAvailability() {
  const std::string sel(norvex::TrimSpace(selected));
  bool writable = !sel.empty();
  QString placeholder = qtext(catalog.MessagePlaceholder);
  if (selectedKind == "channel") {
    // Both sides are trimmed, so a selection of " c1 " still finds the channel "c1".
    const auto it = std::ranges::find_if(
        channels, [&](const auto& c) { return norvex::TrimSpace(c.ID) == sel; });
    if (it == channels.end()) {
      writable = false;
    } else if (it->Joined) {
      placeholder = qtext(catalog.ChannelMessageHint);
    } else {
      writable = false;
      placeholder = qtext(catalog.NotJoinedState);
    }
  }
  composer->setReadOnly(!writable);
  composer->setPlaceholderText(placeholder);
  // Text of spaces alone keeps Send disabled, even where the composer is writable.
  sendButton->setEnabled(writable && !composer->toPlainText().trimmed().isEmpty());
}

void mainWindow::updateWindowWarnings(const std::vector<std::string>& warnings) {
  QStatusBar* bar = statusBar();
  if (bar == nullptr) return;
  const QString status = qtext(runtimeStatusLabelText());
  std::string line;
  if (!warnings.empty()) {
    // With a prefix of "Warnings:" and the warnings "a" and "b", the line becomes "Warnings: a |
    // b". An empty list leaves it empty, which clears the label below.
    line = catalog.WarningsPrefix + " ";
    for (size_t i = 0; i < warnings.size(); ++i) {
      if (i > 0) line += " | ";
      line += warnings[i];
    }
  }
  statusLabel->setText(status);
  warningLabel->setText(qtext(line));
  // The bar hides only when there is neither a warning nor a runtime status to show.
  bar->setVisible(!norvex::TrimSpace(line).empty() || !status.isEmpty());
}

}  // namespace dovavarod::mainwindow
