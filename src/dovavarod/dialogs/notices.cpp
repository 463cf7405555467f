/*
 * Supplies the common body, close row and modal loop that the dialogs of this namespace are built
 * on, and uses them for notices, errors and long technical text. A dialog is created on the heap,
 * given its body by buildDialogBody, filled through the returned panel layout, closed off with a
 * button row on the root layout, and then run. runModal also decides where the keyboard goes
 * afterwards. Since a parent window can be destroyed during the loop and take its dialog along,
 * pointers needed after the loop are held in QPointer.
 */
#include "dovavarod/dialogs/notices.h"

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include "dovavarod/dialogs/dialog_frame_internal.h"
#include "dovavarod/kit/chrome.h"
#include "dovavarod/kit/interface_thread.h"

namespace dovavarod::dialogs {
namespace {

const QString kNoDetails = QStringLiteral("No additional details available.");

// Details of nothing but spaces or line breaks count as blank, so the reader never shows an empty
// box.
QString detailsOrDefault(const QString& details) {
  const QString trimmed = details.trimmed();
  return trimmed.isEmpty() ? kNoDetails : trimmed;
}

}  // namespace

// The dialog must not have a layout yet, as the root layout is installed here. Callers put content
// into panel and append rows such as the buttons to root. The order of band, then panel, matters:
// the getting-started guide inserts its header by index between the two.
DialogBody buildDialogBody(QDialog* dialog, const QString& title, int minimumWidth,
                           int minimumHeight) {
  dialog->setWindowTitle(title);
  dialog->setModal(true);
  dialog->setMinimumSize(minimumWidth, minimumHeight);
  DialogBody body;
  body.root = new QVBoxLayout(dialog);
  kit::styleDialogRoot(dialog, body.root);
  body.root->addWidget(kit::buildDialogTopBand());
  const kit::Panel panel = kit::buildDialogInsetPanel();
  // The stretch of 1 gives the panel the spare height, so button rows added below it stay at the
  // bottom.
  body.root->addWidget(panel.widget, 1);
  body.panel = panel.layout;
  return body;
}

void addCloseRow(QDialog* dialog, QVBoxLayout* root, const QString& closeLabel) {
  auto* close = new QPushButton(closeLabel);
  QObject::connect(close, &QPushButton::clicked, dialog, &QDialog::accept);
  root->addWidget(kit::buildTrailingDialogButtons({close}));
}

// Remembers the parent's top-level window before the loop, because afterwards the dialog may have
// been deleted with its parent; from then on its pointer is compared but not followed.
int runModal(QDialog* dialog) {
  QPointer<QWidget> under(dialog->parentWidget() != nullptr ? dialog->parentWidget()->window()
                                                            : nullptr);
  const int result = dialog->exec();
  QWidget* active = QApplication::activeWindow();
  // Another window of the program already has the keyboard, so it is left there.
  if (active != nullptr && active != dialog) return result;
  // A modal dialog still open goes before the parent's window, since it blocks input to the
  // windows under it. For a notice opened over a prompt, the prompt is the one activated.
  QWidget* next = QApplication::activeModalWidget();
  if (next == nullptr) next = under;
  if (next != nullptr && next->isVisible()) next->activateWindow();
  return result;
}

// The same loop and focus handling under the name that notices.h declares. The dialog is not
// deleted here; that stays with the caller.
int runModalDialog(QDialog* dialog) { return runModal(dialog); }

// The dialog must come from new and must not be used after this call. If its parent already
// deleted it, guard is null and the delete does nothing.
void runAndDelete(QDialog* dialog) {
  QPointer<QDialog> guard(dialog);
  runModal(dialog);
  delete guard.data();
}

void showNoticeDialog(const DialogHost& host, QWidget* parent, const QString& title,
                      const QString& headline, const QString& details) {
  kit::assertInterfaceThread();
  // A notice belongs to the main window; once that is gone there is nobody to tell.
  if (host.window == nullptr) {
    return;
  }
  QString windowTitle = title.trimmed();
  if (windowTitle.isEmpty()) {
    windowTitle = QString::fromStdString(host.texts.AppTitle);
  }
  // The given parent wins over the main window, but the check above still applies: without a main
  // window, a notice with its own parent is not shown either.
  auto* dialog = new QDialog(parent != nullptr ? parent : host.window.data());
  const DialogBody body = buildDialogBody(dialog, windowTitle, 520, 240);
  const QString subtitle = headline.trimmed();
  const kit::UtilityHeaderCard card = kit::buildUtilityHeaderCard(windowTitle, subtitle);
  card.state->setVisible(!subtitle.isEmpty());
  body.panel->addWidget(card.widget);
  const kit::Panel well = kit::buildNamedDialogInsetPanel(QStringLiteral("utilityReaderWell"));
  QLabel* text =
      kit::newPlainLabel(detailsOrDefault(details), QStringLiteral("dialogInfoText"), true);
  // Lets the user select the details and copy them, for instance to pass on an error text.
  text->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  well.layout->addWidget(text);
  body.panel->addWidget(well.widget, 1);
  addCloseRow(dialog, body.root, QString::fromStdString(host.texts.Close));
  runAndDelete(dialog);
}

// A null parent makes the main window the parent. An error whose text is blank still opens a
// notice, with the default details in its place.
void showError(const DialogHost& host, const std::optional<norvex::Error>& error) {
  if (!error.has_value()) {
    return;
  }
  showNoticeDialog(host, nullptr, QString::fromStdString(host.texts.ErrorTitle),
                   QStringLiteral("Something needs attention."),
                   QString::fromStdString(error->Text()));
}

// Unlike a notice, this opens even when the host has no window, as a dialog without a parent.
void showAdvancedInfoDialog(const DialogHost& host, const QString& title, const QString& headline,
                            const QString& details) {
  kit::assertInterfaceThread();
  auto* dialog = new QDialog(host.window.data());
  const DialogBody body = buildDialogBody(dialog, title, 560, 420);
  // The card title falls back in steps: the headline, then the catalog's label, then a fixed
  // English text, so the card is never left without a title.
  QString cardTitle = headline.trimmed();
  if (cardTitle.isEmpty()) {
    cardTitle = QString::fromStdString(host.texts.AdvancedInfoLabel).trimmed();
  }
  if (cardTitle.isEmpty()) {
    cardTitle = QStringLiteral("Advanced Info...");
  }
  const kit::UtilityHeaderCard card = kit::buildUtilityHeaderCard(
      cardTitle, QStringLiteral("IDs, source quality, and delivery internals stay here so the "
                                "everyday views can stay simpler."));
  body.panel->addWidget(card.widget);
  // A scrolling editor instead of a label, so text longer than the dialog can still be read at the
  // minimum size.
  auto* reader = new QPlainTextEdit(detailsOrDefault(details));
  reader->setReadOnly(true);
  reader->setObjectName(QStringLiteral("utilityReaderWell"));
  body.panel->addWidget(reader, 1);
  addCloseRow(dialog, body.root, QString::fromStdString(host.texts.Close));
  runAndDelete(dialog);
}

}  // namespace dovavarod::dialogs
