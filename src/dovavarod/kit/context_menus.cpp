/*
 * Gives widgets context menus that are built anew for each request and destroyed on closing. Each
 * configure function sets the custom policy, under which Qt emits a signal instead of opening its
 * own menu, and connects a handler that creates the menu and hands it to runAndReleaseMenu, which
 * owns it from then on.
 */
#include "dovavarod/kit/context_menus.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPointer>
#include <memory>

#include "dovavarod/kit/interface_thread.h"
#include "dovavarod/kit/styling.h"

namespace dovavarod::kit {

void runAndReleaseMenu(QMenu* menu, QPoint global) {
  if (menu == nullptr) {
    return;
  }
  configureFloatingMenu(menu);
  // exec runs its own event loop, in which the menu's parent may be destroyed. The guard then
  // reads null and the delete does nothing, where the bare pointer would be freed twice.
  QPointer<QMenu> guard(menu);
  menu->exec(global);
  delete guard.data();
}

void configureLineEditContextMenu(QLineEdit* lineEdit) {
  if (lineEdit == nullptr) {
    return;
  }
  assertInterfaceThread();
  lineEdit->setContextMenuPolicy(Qt::CustomContextMenu);
  QObject::connect(
      lineEdit, &QWidget::customContextMenuRequested, lineEdit, [lineEdit](const QPoint& pos) {
        // The position is mapped before the menu opens, so the line edit is not touched again once
        // it may be gone.
        runAndReleaseMenu(lineEdit->createStandardContextMenu(), lineEdit->mapToGlobal(pos));
      });
}

void configurePlainTextEditContextMenu(QPlainTextEdit* edit) {
  if (edit == nullptr) {
    return;
  }
  assertInterfaceThread();
  edit->setContextMenuPolicy(Qt::CustomContextMenu);
  QObject::connect(edit, &QWidget::customContextMenuRequested, edit, [edit](const QPoint& pos) {
    // A scroll area reports the position relative to its viewport, so mapping it through the edit
    // itself would be off by the frame.
    QWidget* viewport = edit->viewport();
    const QPoint global = viewport != nullptr ? viewport->mapToGlobal(pos) : edit->mapToGlobal(pos);
    runAndReleaseMenu(edit->createStandardContextMenu(pos), global);
  });
}

void configureCopyTextContextMenu(QWidget* widget, const QString& text, const QString& label) {
  const QString trimmedText = text.trimmed();
  const QString trimmedLabel = label.trimmed();
  if (widget == nullptr || trimmedText.isEmpty() || trimmedLabel.isEmpty()) {
    return;
  }
  assertInterfaceThread();
  widget->setContextMenuPolicy(Qt::CustomContextMenu);
  // The handler keeps copies, so it offers the text as it was at this call. The widget is also the
  // connection's context, which ends the connection with it.
  QObject::connect(widget, &QWidget::customContextMenuRequested, widget,
                   [widget, trimmedText, trimmedLabel](const QPoint& pos) {
                     auto* menu = new QMenu(widget);
                     QAction* copy = menu->addAction(trimmedLabel);
                     QObject::connect(copy, &QAction::triggered, menu, [trimmedText] {
                       if (QClipboard* clipboard = QGuiApplication::clipboard()) {
                         clipboard->setText(trimmedText);
                       }
                     });
                     runAndReleaseMenu(menu, widget->mapToGlobal(pos));
                   });
}

}  // namespace dovavarod::kit
