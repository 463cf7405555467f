// A real prompt-style dialog (header card, picker, required entry, buttons) for the smoke test on
// a virtual X server. It is driven by key events through commands read from standard input, one
// a line, and answers each with one line on standard output:
//   (start)  shown <x> <y> <width> <height> <min width> <min height> <save x> <save y> <enabled>
//   type     typed <save enabled>
//   pick     picked <picker index> <picker text>
//   accept   accepted <entry text>|<picker index>      (then the program ends)
#include <QApplication>
#include <QDialog>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>
#include <cstdio>
#include <string>

#include "dovavarod/catalog/catalog.h"
#include "dovavarod/dialogs/prompts.h"
#include "dovavarod/kit/chrome.h"
#include "dovavarod/kit/menu_picker.h"
#include "dovavarod/theme/theme.h"

namespace {

void settle() {
  for (int k = 0; k < 30; ++k) {
    QApplication::processEvents();
    QThread::msleep(10);
  }
}

std::string command() {
  char line[64];
  if (std::fgets(line, sizeof line, stdin) == nullptr) {
    return {};
  }
  std::string c(line);
  while (!c.empty() && (c.back() == '\n' || c.back() == '\r')) {
    c.pop_back();
  }
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  dovavarod::theme::applyGlobalQtStyle();
  app.setStyleSheet(QString::fromStdString(dovavarod::theme::themeStyleSheet("default")));
  dovavarod::dialogs::DialogHost host;
  host.texts = dovavarod::catalog::Text("en");

  dovavarod::dialogs::PromptFrame frame = dovavarod::dialogs::newPromptDialog(
      host, nullptr, "Join channel", "Pick a role and give your name.", 560, 240);
  QDialog* dialog = frame.dialog;
  dovavarod::kit::MenuPicker picker({"Member", "Moderator", "Owner"}, 0);
  frame.panel->addWidget(picker.widget());
  auto* field = new QLineEdit;
  frame.panel->addWidget(field);
  auto* save = new QPushButton("Save");
  save->setObjectName("primaryButton");
  save->setAutoDefault(false);
  auto* close = new QPushButton("Close");
  close->setAutoDefault(false);
  frame.root->addWidget(dovavarod::kit::buildTrailingDialogButtons({save, close}));
  const auto refresh = [&] { save->setEnabled(!field->text().trimmed().isEmpty()); };
  refresh();
  QObject::connect(field, &QLineEdit::textChanged, refresh);
  bool accepted = false;
  QObject::connect(field, &QLineEdit::returnPressed, [&] {
    if (save->isEnabled()) {
      accepted = true;
      dialog->accept();
    }
  });

  dialog->move(20, 20);
  dialog->resize(1, 1);  // as small as it may be
  dialog->show();
  dialog->activateWindow();
  settle();
  const QRect g = dialog->geometry();
  const QSize minimum = dialog->minimumSize().expandedTo(dialog->minimumSizeHint());
  const QPoint s = save->mapToGlobal(QPoint(save->width() / 2, 3));
  std::printf("shown %d %d %d %d %d %d %d %d %d\n", g.x(), g.y(), g.width(), g.height(),
              minimum.width(), minimum.height(), s.x(), s.y(), save->isEnabled() ? 1 : 0);
  std::fflush(stdout);

  for (std::string c = command(); !c.empty(); c = command()) {
    if (c == "type") {
      field->setFocus();
      QTest::keyClicks(field, "  Ada Lovelace ");
      settle();
      std::printf("typed %d\n", save->isEnabled() ? 1 : 0);
    } else if (c == "pick") {
      // The menu runs its own loop; the keys go to it once it is up: the first Down reaches
      // "Member", the second "Moderator".
      QTimer::singleShot(50, [] {
        if (QWidget* menu = QApplication::activePopupWidget()) {
          QTest::keyClick(menu, Qt::Key_Down);
          QTest::keyClick(menu, Qt::Key_Down);
          QTest::keyClick(menu, Qt::Key_Return);
        }
      });
      QTimer::singleShot(3000, [] {
        if (QWidget* menu = QApplication::activePopupWidget()) {
          menu->close();
        }
      });
      picker.button()->setFocus();
      QTest::keyClick(picker.button(), Qt::Key_Space);
      settle();
      std::printf("picked %d %s\n", picker.currentIndex(),
                  picker.button()->text().toStdString().c_str());
    } else if (c == "accept") {
      QTest::keyClick(field, Qt::Key_Return);
      settle();
      std::printf("accepted %s|%d\n", field->text().trimmed().toStdString().c_str(),
                  accepted ? picker.currentIndex() : -1);
      std::fflush(stdout);
      return accepted ? 0 : 1;
    }
    std::fflush(stdout);
  }
  return 1;
}
