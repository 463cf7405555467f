/*
 * Lets Return send from a multi-line editor, through an event filter that sees each key press
 * before the editor does.
 */
#include "dovavarod/kit/composer.h"

#include <QEvent>
#include <QKeyEvent>
#include <QPlainTextEdit>

#include "dovavarod/kit/interface_thread.h"

namespace dovavarod::kit {
namespace {

// A child of the editor, so it goes with it.
class EnterToSend : public QObject {
 public:
  EnterToSend(QObject* parent, std::function<void()> send)
      : QObject(parent), send_(std::move(send)) {}

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::KeyPress) {
      auto* key = static_cast<QKeyEvent*>(event);
      if ((key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) &&
          key->modifiers() == Qt::NoModifier) {
        key->accept();
        send_();
        return true;
      }
    }
    return QObject::eventFilter(watched, event);
  }

 private:
  // Never empty, since the function below refuses an empty one; eventFilter calls it unchecked.
  std::function<void()> send_;
};

}  // namespace

void configureEnterToSendComposer(QPlainTextEdit* editor, std::function<void()> send) {
  if (editor == nullptr || !send) {
    return;
  }
  assertInterfaceThread();
  // Another call adds another filter. Qt runs the newest first, and its consumed key never reaches
  // the older ones.
  editor->installEventFilter(new EnterToSend(editor, std::move(send)));
}

}  // namespace dovavarod::kit
