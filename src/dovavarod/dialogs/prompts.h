#pragma once

#include <QLineEdit>
#include <QPointer>
#include <QString>
#include <cstdint>
#include <string_view>

#include "dovavarod/dialogs/host.h"

class QDialog;
class QLabel;
class QVBoxLayout;
class QWidget;

namespace dovavarod::dialogs {

// Small modal dialogs that ask one thing and return the answer synchronously. Every one runs on
// the interface thread and is deleted when its modal loop returns; nothing is remembered between
// calls.

// The frame every prompt shares: a modal dialog with the top band and an inset panel holding a
// utility header card (the title, and the trimmed body unless it is blank). The dialog is deleted
// with the frame unless its parent took it first.
struct PromptFrame {
  QPointer<QDialog> dialog;
  QVBoxLayout* root = nullptr;
  QVBoxLayout* panel = nullptr;

  PromptFrame() = default;
  PromptFrame(PromptFrame&& other) noexcept;
  PromptFrame& operator=(PromptFrame&&) = delete;
  ~PromptFrame();
};

// parent, or the host's window when parent is null.
PromptFrame newPromptDialog(const DialogHost& host, QWidget* parent, const QString& title,
                            const QString& body, int minimumWidth, int minimumHeight);

// The caption above a field: the trimmed text, word-wrapped, named "dialogInfoText".
QLabel* newPromptFieldLabel(const QString& text);

// The most a text prompt takes, in UTF-8 bytes: an invite is a few kilobytes. A longer paste or
// drop is refused with promptTextTooLong and nothing of it is inserted.
inline constexpr int64_t kPromptTextLimit = 64 * 1024;
// The most characters a single-line prompt holds (Qt's own default, said here so it stays).
inline constexpr int kPromptLineLimit = 32767;
inline constexpr std::string_view kPromptTextTooLong =
    "The text is too long (%d bytes); a prompt takes at most %d bytes.";
// The refusal shown under the field, for a text of bytes.
QString promptTextTooLong(qsizetype bytes);

// An entered text and whether the user accepted; a cancel gives an empty text and false.
struct TextAnswer {
  QString text;
  bool accepted = false;
};

// What a text entry asks.
struct TextEntry {
  QWidget* parent = nullptr;  // the host's window when null
  QString title;
  QString body;
  QString fieldLabel;  // none when blank
  bool multiLine = false;
  QString initialText;
  QString acceptLabel;  // the catalog's Save when blank
  QString cancelLabel;  // the catalog's Close when blank
  bool required = false;
  // Single-line entries only: Password masks what is typed.
  QLineEdit::EchoMode echoMode = QLineEdit::Normal;
};

// A text entry. A required entry cannot be accepted blank: its button is disabled and Return
// keeps the dialog open with the field's text selected. The answer is trimmed.
TextAnswer promptTextEntryDialog(const DialogHost& host, const TextEntry& entry);

// A required single-line entry with "Save" and "Close".
TextAnswer promptTextInput(const DialogHost& host, const QString& title, const QString& body);

// An optional single-line entry with the given accept label and "Close".
TextAnswer promptOptionalValue(const DialogHost& host, const QString& title, const QString& body,
                               const QString& acceptLabel,
                               QLineEdit::EchoMode echoMode = QLineEdit::Normal);

// True only when the user pressed the confirm button; the message is shown as plain text.
bool promptConfirmation(const DialogHost& host, const QString& title, const QString& message,
                        const QString& confirmLabel);

}  // namespace dovavarod::dialogs
