#pragma once

// A read-only window probe for the program's own tests. In builds with tests, when
// DOVAVAROD_TEST_HOOK names a socket in a folder only this user may enter, the window answers
// one-line questions on it: the title, the menu titles, the focused widget, a widget's or
// action's text and geometry by object name, a shortcut's keys, and grab() of a widget saved as
// a PNG inside that folder. It changes nothing. Elsewhere it does nothing.
//
// Threads: interface thread.

class QWidget;

namespace dovavarod::mainwindow {

void installTestHook(QWidget* window);

}  // namespace dovavarod::mainwindow
