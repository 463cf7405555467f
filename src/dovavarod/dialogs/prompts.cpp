/*
 * Asks the user for a text or a yes and returns the answer once the modal loop ends.
 * newPromptDialog makes the frame that owns the dialog; promptTextEntryDialog fills it for text,
 * with promptTextInput and promptOptionalValue as presets over it, and promptConfirmation fills it
 * for a yes or no. The size bound on text is kept in two places: the multi-line field refuses a
 * single large paste or drop, and accepting checks the whole text. Answers are read while the
 * dialog still exists, and a dialog destroyed by its parent counts as a cancel.
 */
#include "dovavarod/dialogs/prompts.h"

#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <functional>
#include <string>

#include "dovavarod/dialogs/dialog_frame_internal.h"
#include "dovavarod/kit/chrome.h"
#include "dovavarod/kit/context_menus.h"
#include "dovavarod/kit/interface_thread.h"
#include "norvex/base/format.h"

namespace dovavarod::dialogs {
namespace {

QString fromCatalog(const std::string& text) { return QString::fromStdString(text); }

// The label is trimmed before use: "  Join " gives "Join", while a label of spaces gives the
// catalog text.
QString labelOr(const QString& label, const std::string& fallback) {
  const QString trimmed = label.trimmed();
  return trimmed.isEmpty() ? fromCatalog(fallback) : trimmed;
}

// A button that Return in the dialog never presses by itself: each prompt decides what Return
// does in its own field.
QPushButton* dialogButton(const QString& text) {
  auto* button = new QPushButton(text);
  button->setAutoDefault(false);
  button->setDefault(false);
  return button;
}

// A multi-line field that refuses a paste or a drop over the prompts' bound before any of it
// is laid out: laying out megabytes of one line holds the interface thread for minutes.
class BoundedPlainTextEdit final : public QPlainTextEdit {
 public:
  // The starting text goes straight to the base class and is not measured here; refused is called
  // with the byte count of a paste or drop that is turned away.
  BoundedPlainTextEdit(const QString& text, std::function<void(qsizetype)> refused)
      : QPlainTextEdit(text), refused_(std::move(refused)) {}

 protected:
  // QPlainTextEdit sends both pastes and drops through this method. The size is taken in UTF-8
  // bytes, not characters: 40,000 letters of one byte pass the limit of 65,536, while 40,000 of
  // two bytes make 80,000 and are refused. Only the incoming piece is measured, so two pastes of
  // 40,000 bytes both get in and the total is caught when the user accepts.
  void insertFromMimeData(const QMimeData* source) override {
    if (source != nullptr && source->hasText()) {
      const qsizetype bytes = source->text().toUtf8().size();
      if (bytes > kPromptTextLimit) {
        refused_(bytes);
        return;
      }
    }
    QPlainTextEdit::insertFromMimeData(source);
  }

 private:
  std::function<void(qsizetype)> refused_;
};

}  // namespace

// Both numbers are passed as 64-bit integers to match the limit's type. For 70000 the text reads
// "The text is too long (70000 bytes); a prompt takes at most 65536 bytes."
QString promptTextTooLong(qsizetype bytes) {
  return QString::fromStdString(norvex::Sprintf(std::string(kPromptTextTooLong),
                                                static_cast<int64_t>(bytes), kPromptTextLimit));
}

// The source is set to null explicitly so that one frame owns the dialog. Otherwise the destructor
// of the moved-from frame would delete the dialog while the new frame still uses it.
PromptFrame::PromptFrame(PromptFrame&& other) noexcept
    : dialog(std::move(other.dialog)), root(other.root), panel(other.panel) {
  other.dialog = nullptr;
}

// The QPointer is null once the dialog has been deleted, by its parent or by the prompt itself,
// and deleting null does nothing.
PromptFrame::~PromptFrame() { delete dialog.data(); }

// The caller must keep the returned frame until it has read its widgets, as they go with it. The
// header card is the first item in panel, so fields added later appear below it, and the button
// row belongs in root.
PromptFrame newPromptDialog(const DialogHost& host, QWidget* parent, const QString& title,
                            const QString& body, int minimumWidth, int minimumHeight) {
  kit::assertInterfaceThread();
  PromptFrame frame;
  auto* dialog = new QDialog(parent != nullptr ? parent : host.window.data());
  frame.dialog = dialog;
  const DialogBody frameBody = buildDialogBody(dialog, title, minimumWidth, minimumHeight);
  frame.root = frameBody.root;
  frame.panel = frameBody.panel;
  const QString trimmedBody = body.trimmed();
  const kit::UtilityHeaderCard card = kit::buildUtilityHeaderCard(title, trimmedBody);
  card.state->setVisible(!trimmedBody.isEmpty());
  frame.panel->addWidget(card.widget);
  return frame;
}

QLabel* newPromptFieldLabel(const QString& text) {
  kit::assertInterfaceThread();
  return kit::newPlainLabel(text.trimmed(), QStringLiteral("dialogInfoText"), true);
}

// Exactly one of multi and single is created, and the lambdas pick their branch by testing which
// is null. Closing by Cancel, Escape or the loss of the parent gives the default answer, with
// accepted false.
TextAnswer promptTextEntryDialog(const DialogHost& host, const TextEntry& entry) {
  kit::assertInterfaceThread();
  PromptFrame frame = newPromptDialog(host, entry.parent, entry.title, entry.body,
                                      entry.multiLine ? 620 : 560, entry.multiLine ? 360 : 240);
  QDialog* dialog = frame.dialog;
  if (!entry.fieldLabel.trimmed().isEmpty()) {
    frame.panel->addWidget(newPromptFieldLabel(entry.fieldLabel));
  }
  QPushButton* accept = dialogButton(labelOr(entry.acceptLabel, host.texts.Save));
  accept->setObjectName(QStringLiteral("primaryButton"));
  QPushButton* cancel = dialogButton(labelOr(entry.cancelLabel, host.texts.Close));

  // Says why a text over the bound was refused; hidden until then.
  QLabel* refusal = kit::newPlainLabel(QString(), QStringLiteral("promptFieldRefusal"), true);
  refusal->hide();
  const auto refuse = [refusal](qsizetype bytes) {
    refusal->setText(promptTextTooLong(bytes));
    refusal->show();
  };
  QPlainTextEdit* multi = nullptr;
  QLineEdit* single = nullptr;
  if (entry.multiLine) {
    multi = new BoundedPlainTextEdit(entry.initialText.trimmed(), refuse);
    multi->setObjectName(QStringLiteral("utilityReaderWell"));
    // Tab types a tab character into the text instead of moving to the next widget.
    multi->setTabChangesFocus(false);
    kit::configurePlainTextEditContextMenu(multi);
    frame.panel->addWidget(multi, 1);
  } else {
    single = new QLineEdit(entry.initialText.trimmed());
    single->setClearButtonEnabled(true);
    single->setEchoMode(entry.echoMode);
    // This counts characters, not bytes, so it does not replace the byte check on accepting:
    // 32,767 characters of three bytes each make 98,301 bytes, over the limit of 65,536.
    single->setMaxLength(kPromptLineLimit);
    kit::configureLineEditContextMenu(single);
    frame.panel->addWidget(single);
  }
  frame.panel->addWidget(refusal);
  const auto value = [multi, single] {
    return multi != nullptr ? multi->toPlainText().trimmed() : single->text().trimmed();
  };
  const bool required = entry.required;
  // Judges the trimmed text, so a required field holding just spaces keeps the button disabled.
  const auto refresh = [accept, required, value] {
    accept->setEnabled(!required || !value().isEmpty());
  };
  // Runs for the accept button and for Return in a single-line field. Return gets here even while
  // the button is disabled, so the required rule has to be tested again.
  const auto tryAccept = [dialog, multi, single, required, value, refuse] {
    // Text that came in by another way than a paste (typing, a program) meets the same bound.
    if (const qsizetype bytes = value().toUtf8().size(); bytes > kPromptTextLimit) {
      refuse(bytes);
      return;
    }
    if (!required || !value().isEmpty()) {
      dialog->accept();
      return;
    }
    // The required field is blank: the focus goes back to it, and in a single line any spaces are
    // selected so that typing replaces them.
    if (single != nullptr) {
      single->setFocus();
      single->selectAll();
    } else {
      multi->setFocus();
    }
  };
  // Sets the button for the starting text, since textChanged is not emitted until the first edit.
  refresh();
  if (multi != nullptr) {
    QObject::connect(multi, &QPlainTextEdit::textChanged, accept, refresh);
  } else {
    QObject::connect(single, &QLineEdit::textChanged, accept, refresh);
    // A multi-line field has no such connection: Return starts a new line there, and the text is
    // accepted with the button.
    QObject::connect(single, &QLineEdit::returnPressed, dialog, tryAccept);
  }
  QObject::connect(accept, &QPushButton::clicked, dialog, tryAccept);
  QObject::connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
  frame.root->addWidget(kit::buildTrailingDialogButtons({accept, cancel}));

  const int result = runModal(dialog);
  // The parent took the dialog and the fields with it, so value must not be called any more.
  if (frame.dialog == nullptr) return {};
  // Read before the dialog goes: every answered prompt is deleted, or they would pile up as
  // hidden children of the main window.
  TextAnswer answer;
  if (result == QDialog::Accepted) answer = {value(), true};
  // Clears the QPointer as well, so the frame's destructor finds null and does not delete a second
  // time.
  delete frame.dialog.data();
  return answer;
}

TextAnswer promptTextInput(const DialogHost& host, const QString& title, const QString& body) {
  TextEntry entry;
  entry.title = title;
  entry.body = body;
  entry.acceptLabel = fromCatalog(host.texts.Save);
  entry.cancelLabel = fromCatalog(host.texts.Close);
  entry.required = true;
  return promptTextEntryDialog(host, entry);
}

// The entry is not required, so the user may accept an empty text. Callers tell that from a cancel
// by accepted, not by the text.
TextAnswer promptOptionalValue(const DialogHost& host, const QString& title, const QString& body,
                               const QString& acceptLabel, QLineEdit::EchoMode echoMode) {
  TextEntry entry;
  entry.title = title;
  entry.body = body;
  entry.acceptLabel = acceptLabel;
  entry.cancelLabel = fromCatalog(host.texts.Close);
  entry.echoMode = echoMode;
  return promptTextEntryDialog(host, entry);
}

// The body is passed empty, which hides the card's second line; the message goes into a well of
// its own, where it can be selected.
bool promptConfirmation(const DialogHost& host, const QString& title, const QString& message,
                        const QString& confirmLabel) {
  kit::assertInterfaceThread();
  PromptFrame frame = newPromptDialog(host, nullptr, title, QString(), 500, 220);
  QDialog* dialog = frame.dialog;
  const kit::Panel well = kit::buildNamedDialogInsetPanel(QStringLiteral("utilityReaderWell"));
  QLabel* label = kit::newPlainLabel(message.trimmed(), QStringLiteral("dialogInfoText"), true);
  label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  well.layout->addWidget(label);
  frame.panel->addWidget(well.widget);
  QPushButton* confirm = dialogButton(confirmLabel);
  confirm->setObjectName(QStringLiteral("primaryButton"));
  QPushButton* close = dialogButton(fromCatalog(host.texts.Close));
  // Captured by reference, which holds because the handler runs inside runModal below, while this
  // variable is alive.
  bool confirmed = false;
  QObject::connect(confirm, &QPushButton::clicked, dialog, [dialog, &confirmed] {
    confirmed = true;
    dialog->accept();
  });
  QObject::connect(close, &QPushButton::clicked, dialog, &QDialog::reject);
  frame.root->addWidget(kit::buildTrailingDialogButtons({confirm, close}));
  const int result = runModal(dialog);
  // Three things make a yes: the dialog still exists, it was accepted, and the confirm handler
  // ran. A dialog closed in another way, or lost with its parent, gives false.
  const bool yes = frame.dialog != nullptr && result == QDialog::Accepted && confirmed;
  delete frame.dialog.data();
  return yes;
}

}  // namespace dovavarod::dialogs
