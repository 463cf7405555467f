#pragma once

#include <functional>

class QLineEdit;
class QListWidget;
class QMenu;
class QString;
class QWidget;

namespace dovavarod::kit {

// Operations for lists, search fields and keyboard shortcuts. Each does nothing when its widget
// or handler is missing. Interface thread only.

// Selects every row and focuses the list, making row 0 current when none is; nothing for an empty
// list.
void selectAllListRows(QListWidget* list);

// Focuses the list (also when empty), making row 0 current when none is and there are rows.
void focusListRows(QListWidget* list);

// The standard Select All key, active while the list itself has focus.
void configureListSelectAllShortcut(QListWidget* list, std::function<void()> handler);

// "Return" and "Enter", active while the list itself has focus: the row's primary action.
void configureListPrimaryActionShortcuts(QListWidget* list, std::function<void()> handler);

// Adds a select-all item (the trimmed label, or "Select All") to a context menu and returns true,
// only when the list has rows.
bool addListSelectAllMenuAction(QMenu* menu, QListWidget* list, const QString& label,
                                std::function<void()> handler);

// Focuses the field and selects its whole text.
void focusSearchField(QLineEdit* lineEdit);

// The standard Find key, active while the widget or anything inside it has focus.
void configureFindShortcut(QWidget* widget, std::function<void()> handler);

// The key sequence Qt parses from keys, active while the widget or anything inside it has focus;
// nothing for blank keys.
void configureWidgetShortcut(QWidget* widget, const QString& keys, std::function<void()> handler);

// Escape in the field clears a field that holds text; in a blank field it moves to the list
// (focusListRows).
void configureSearchInputEscape(QLineEdit* searchField, QListWidget* list);

// Runs change and keeps the list's vertical scroll position, held within the bar's new range.
// Without a list, a scroll bar, or with preserve false, change simply runs.
void withPreservedListScroll(QListWidget* list, bool preserve, const std::function<void()>& change);

// True when the application's focus widget is the widget or lies inside it.
bool widgetOrAncestorHasFocus(const QWidget* widget);

}  // namespace dovavarod::kit
