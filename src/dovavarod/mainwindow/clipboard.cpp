// The clipboard the copy buttons of every window use, with its status line or notice.
#include <QClipboard>
#include <QGuiApplication>

#include "dovavarod/dialogs/notices.h"
#include "dovavarod/mainwindow/main_window.h"
#include "dovavarod/mainwindow/text_internal.h"

namespace dovavarod::mainwindow {

// Copies text and returns the line to show for it: the caller's status, or the catalog's
// unavailable text when there is no clipboard.
QString mainWindow::copyTextToClipboardStatus(const QString& text, const QString& status) {
  QClipboard* clipboard = clipboardSource ? clipboardSource() : QGuiApplication::clipboard();
  if (clipboard == nullptr) return qtext(catalog.ClipboardUnavailable);
  clipboard->setText(text, QClipboard::Clipboard);
  // On X11 this also fills the selection that a middle click pastes.
  if (clipboard->supportsSelection()) clipboard->setText(text, QClipboard::Selection);
  return status;
}

void mainWindow::copyTextToClipboardNotice(const QString& title, const QString& text,
                                           const QString& status) {
  const QString shown = copyTextToClipboardStatus(text, status);
  // A blank status makes a successful copy silent, while a non-blank unavailable text still gets
  // its notice.
  if (shown.trimmed().isEmpty()) return;
  dialogs::showNoticeDialog(host, this, title, QString(), shown);
}

}  // namespace dovavarod::mainwindow
