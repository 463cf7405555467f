#pragma once

// What the channel dialogs share: their calls on the channels module, which wait for a task.
// The dialogs act step by step as the user watches (create, then select; add, then invite), so
// each call is synchronous; it runs on a task because the interface thread never asks the store
// itself, and events are not processed meanwhile, so nothing else of the window runs between a
// dialog's steps. Every call is local store work.

#include <QDialog>
#include <QListWidget>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSplitter>
#include <QString>
#include <QVBoxLayout>
#include <future>
#include <memory>
#include <type_traits>

#include "dovavarod/bridge/backend.h"
#include "dovavarod/kit/chrome.h"
#include "dovavarod/kit/styling.h"
#include "dovavarod/mainwindow/text_internal.h"
#include "dovavarod/tasks/task_runner.h"
#include "norvex/app/channels.h"
#include "norvex/base/context.h"
#include "norvex/base/error.h"

namespace dovavarod::mainwindow {

inline const norvex::Error errNoApplication = norvex::NewError("application is not open");

// Runs fn(ctx) on a task of runner and returns its result once it has ended.
template <typename F>
auto awaitCall(tasks::TaskRunner& runner, F&& fn)
    -> std::invoke_result_t<F&, const norvex::Context&> {
  using R = std::invoke_result_t<F&, const norvex::Context&>;
  std::promise<R> done;
  std::future<R> result = done.get_future();
  auto started = runner.Go([&](const norvex::Context& ctx) { done.set_value(fn(ctx)); });
  if (!started) return norvex::Fail(started.error());
  return result.get();
}

// Runs fn(channels, ctx) on a task with the application's channels module.
template <typename F>
auto awaitChannels(tasks::TaskRunner& runner, const std::shared_ptr<bridge::Backend>& backend,
                   F&& fn)
    -> std::invoke_result_t<F&, norvex::app::Channels&, const norvex::Context&> {
  bridge::Core* core = backend ? backend->core() : nullptr;
  if (core == nullptr) return norvex::Fail(errNoApplication);
  norvex::app::Channels& module = core->ChannelsModule();
  return awaitCall(runner, [&](const norvex::Context& ctx) { return fn(module, ctx); });
}

// The row whose key equals wanted exactly, or -1.
template <typename T, typename Key>
int rowOf(const std::vector<T>& items, const std::string& wanted, Key key) {
  for (size_t i = 0; i < items.size(); ++i) {
    if (key(items[i]) == wanted) return static_cast<int>(i);
  }
  return -1;
}

// Refills a list with texts; the list's own change signals are held back meanwhile, so the
// selection the caller remembers stays.
template <typename T, typename Text>
void refillList(QListWidget* list, const std::vector<T>& items, Text text) {
  const QSignalBlocker quiet(list);
  list->clear();
  for (const T& item : items) list->addItem(text(item));
  list->setCurrentRow(-1);
}

// A pane or grid of a channel dialog: no margins, 8 pixels between its pieces.
template <class Layout>
Layout* newChannelPane(QWidget* pane) {
  auto* layout = new Layout(pane);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(8);
  return layout;
}

// A button of a channel dialog's action grid.
inline QPushButton* channelGridButton(const std::string& text) {
  auto* b = new QPushButton(qtext(text));
  b->setObjectName(QStringLiteral("sidebarButton"));
  return b;
}

// A channel dialog's shell: modal and styled, with its top band and header card; the rest goes
// into the returned layout.
inline QVBoxLayout* channelDialogShell(QDialog* dialog, const char* name, const QString& title,
                                       const QString& header, const QString& body, int minWidth,
                                       int minHeight) {
  dialog->setObjectName(QString::fromLatin1(name));
  dialog->setWindowTitle(title);
  dialog->setModal(true);
  dialog->setMinimumSize(minWidth, minHeight);
  auto* root = new QVBoxLayout(dialog);
  kit::styleDialogRoot(dialog, root);
  root->addWidget(kit::buildDialogTopBand());
  root->addWidget(kit::buildDialogHeaderCard(header, body));
  return root;
}

// Puts the two panes into the splitter (the right one takes what the dialog grows by), styles
// the shell with the action grid, and ends the dialog with its Close button.
inline void finishChannelDialogShell(QDialog* dialog, QVBoxLayout* root, QSplitter* splitter,
                                     QWidget* left, QWidget* right, QWidget* grid, QList<int> sizes,
                                     const QString& closeText) {
  splitter->addWidget(left);
  splitter->addWidget(right);
  splitter->setStretchFactor(0, 0);
  splitter->setStretchFactor(1, 1);
  splitter->setSizes(sizes);
  kit::styleAdvancedDialogShell(splitter, left, right, grid);
  root->addWidget(splitter, 1);
  auto* close = new QPushButton(closeText);
  root->addWidget(kit::buildTrailingDialogButtons({close}));
  QObject::connect(close, &QPushButton::clicked, dialog, &QDialog::accept);
}

}  // namespace dovavarod::mainwindow
