#pragma once

// A window probe for the program's own tests. In builds with tests, when
// DOVAVAROD_TEST_HOOK names a socket in a folder only this user may enter, the window answers
// one-line questions on it: the title, the active window's title, the menu titles, the focused
// widget, a widget's or action's text and geometry by object name, the texts of every label of a
// name, the texts the labels of a name took since a watch of them began (a text replaced within
// one pass of the event loop, which no question would see), the open modal dialog's title, a
// status dialog list's rows, a shortcut's keys, and grab() of a widget saved as a PNG inside that
// folder, whether the window is visible.
// Beyond reading it does only what typing cannot: clicks a shown button, triggers an action,
// fills a field or pastes a text of a given size into it, opens a status dialog or runs one of
// its commands, double-clicks a row, closes the open modal dialog, and asks the core's scheduler
// for a full pass ("pass") where a test would otherwise wait out the pass period. Elsewhere it
// does nothing.
// The launcher also puts it on the owner of a start-up failure's notice. Every answer is one line:
// the line feeds of a text of several lines come as "\\n".
//
// Threads: interface thread.

#include <functional>

class QWidget;

namespace dovavarod::mainwindow {

void installTestHook(QWidget* window);

// The call, from the core's scheduler, that runs its full pass at once: the opener of a build
// with tests hands it over at each start of the scheduler, and the probe's "pass" makes it.
// Any thread. Elsewhere it does nothing.
void setTestPassTrigger(std::function<void()> runPass);

}  // namespace dovavarod::mainwindow
