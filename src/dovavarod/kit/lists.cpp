/*
 * Gives lists and their search fields shared keyboard behaviour: selecting, focusing, shortcuts,
 * and keeping the scroll position over a change. The configure functions check their arguments and
 * install shortcuts through one helper, whose context argument decides where the focus must be for
 * the keys to work. The remaining functions act at once on the widget they are given.
 */
#include "dovavarod/kit/lists.h"

#include <QAction>
#include <QApplication>
#include <QKeySequence>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPointer>
#include <QScrollBar>
#include <QShortcut>
#include <algorithm>

#include "dovavarod/kit/interface_thread.h"

namespace dovavarod::kit {
namespace {

// The shortcut is a child of the widget, and the connection ends with the shortcut, so the handler
// cannot run after the widget is gone.
void addShortcut(QWidget* widget, const QKeySequence& keys, Qt::ShortcutContext context,
                 std::function<void()> handler) {
  auto* shortcut = new QShortcut(keys, widget);
  shortcut->setContext(context);
  QObject::connect(shortcut, &QShortcut::activated, shortcut, std::move(handler));
}

}  // namespace

void selectAllListRows(QListWidget* list) {
  if (list == nullptr || list->count() == 0) {
    return;
  }
  assertInterfaceThread();
  // Must come before selectAll: making a row current can reduce the selection to that row.
  if (list->currentRow() < 0) {
    list->setCurrentRow(0);
  }
  list->setFocus();
  list->selectAll();
}

void focusListRows(QListWidget* list) {
  if (list == nullptr) {
    return;
  }
  assertInterfaceThread();
  if (list->currentRow() < 0 && list->count() > 0) {
    list->setCurrentRow(0);
  }
  list->setFocus();
}

void configureListSelectAllShortcut(QListWidget* list, std::function<void()> handler) {
  if (list == nullptr || !handler) {
    return;
  }
  assertInterfaceThread();
  // Works only while the list itself has the focus, so the same keys in a text field still select
  // that field's text.
  addShortcut(list, QKeySequence::SelectAll, Qt::WidgetShortcut, std::move(handler));
}

void configureListPrimaryActionShortcuts(QListWidget* list, std::function<void()> handler) {
  if (list == nullptr || !handler) {
    return;
  }
  assertInterfaceThread();
  // Qt treats Return and the keypad's Enter as different keys, so each needs a shortcut. The first
  // takes a copy of the handler, because the second moves it away.
  addShortcut(list, QKeySequence(QStringLiteral("Return")), Qt::WidgetShortcut, handler);
  addShortcut(list, QKeySequence(QStringLiteral("Enter")), Qt::WidgetShortcut, std::move(handler));
}

bool addListSelectAllMenuAction(QMenu* menu, QListWidget* list, const QString& label,
                                std::function<void()> handler) {
  // False tells the caller that the menu was left unchanged, as for an empty list.
  if (menu == nullptr || list == nullptr || !handler || list->count() == 0) {
    return false;
  }
  assertInterfaceThread();
  const QString text = label.trimmed().isEmpty() ? QStringLiteral("Select All") : label.trimmed();
  QAction* action = menu->addAction(text);
  QObject::connect(action, &QAction::triggered, action, std::move(handler));
  return true;
}

void focusSearchField(QLineEdit* lineEdit) {
  if (lineEdit == nullptr) {
    return;
  }
  assertInterfaceThread();
  lineEdit->setFocus();
  // With the old text selected, typing replaces it.
  lineEdit->selectAll();
}

void configureFindShortcut(QWidget* widget, std::function<void()> handler) {
  if (widget == nullptr || !handler) {
    return;
  }
  assertInterfaceThread();
  // Works when the focus is on the widget or any child within it.
  addShortcut(widget, QKeySequence::Find, Qt::WidgetWithChildrenShortcut, std::move(handler));
}

void configureWidgetShortcut(QWidget* widget, const QString& keys, std::function<void()> handler) {
  if (widget == nullptr || !handler || keys.trimmed().isEmpty()) {
    return;
  }
  assertInterfaceThread();
  addShortcut(widget, QKeySequence(keys), Qt::WidgetWithChildrenShortcut, std::move(handler));
}

void configureSearchInputEscape(QLineEdit* searchField, QListWidget* list) {
  if (searchField == nullptr) {
    return;
  }
  assertInterfaceThread();
  // The list may be deleted before the field; the pointer then reads null, which focusListRows
  // ignores. A null list is allowed for the same reason.
  QPointer<QListWidget> target(list);
  addShortcut(searchField, QKeySequence(QStringLiteral("Escape")), Qt::WidgetShortcut,
              [searchField, target] {
                // With "abc" in the field, the first Escape clears it and the second moves to the
                // list. A field holding only spaces counts as empty.
                if (!searchField->text().trimmed().isEmpty()) {
                  searchField->clear();
                } else {
                  focusListRows(target);
                }
              });
}

void withPreservedListScroll(QListWidget* list, bool preserve,
                             const std::function<void()>& change) {
  if (!change) {
    return;
  }
  // The change runs exactly once on either path; without a list or the wish to preserve, it simply
  // runs. It must not delete the list, which is used again afterwards.
  QScrollBar* bar = list != nullptr && preserve ? list->verticalScrollBar() : nullptr;
  if (bar == nullptr) {
    change();
    return;
  }
  assertInterfaceThread();
  const int value = bar->value();
  change();
  // The view lays its rows out lazily; the bar's range is only current after a layout.
  list->doItemsLayout();
  // A shorter list may no longer reach the old position: with 40 saved and a new maximum of 25,
  // the bar goes to 25.
  bar->setValue(std::clamp(value, 0, std::max(0, bar->maximum())));
}

bool widgetOrAncestorHasFocus(const QWidget* widget) {
  const QWidget* focus = QApplication::focusWidget();
  if (widget == nullptr || focus == nullptr) {
    return false;
  }
  // isAncestorOf stays within one window, so focus in a separate dialog opened from the widget
  // does not count.
  return focus == widget || widget->isAncestorOf(focus);
}

}  // namespace dovavarod::kit
