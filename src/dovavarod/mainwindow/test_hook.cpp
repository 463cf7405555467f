#include "dovavarod/mainwindow/test_hook.h"

#ifdef DOVAVAROD_TEST_HOOK

#include <sys/stat.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QEvent>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QLocalServer>
#include <QLocalSocket>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QShortcut>
#include <QTimer>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "dovavarod/mainwindow/main_window.h"
#include "dovavarod/shares/shares_window.h"
#include "dovavarod/theme/theme.h"

namespace dovavarod::mainwindow {
namespace {

// The scheduler's pass trigger, set from the opening task, asked from the interface thread.
std::mutex gPassMu;
std::function<void()> gRunPass;

bool askPass() {
  std::function<void()> run;
  {
    std::lock_guard lock(gPassMu);
    run = gRunPass;
  }
  if (!run) return false;
  run();
  return true;
}

// The folder must be ours alone, so nobody else can reach the probe or choose where it writes.
bool privateFolder(const QString& dir) {
  struct stat st {};
  const QByteArray path = dir.toLocal8Bit();
  return ::lstat(path.constData(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() &&
         (st.st_mode & 077) == 0;
}

// The modal dialog over the window, or null: a dialog is a window of its own, so isAncestorOf,
// which stops at windows, does not do.
QWidget* modalOf(QWidget* window) {
  QWidget* modal = QApplication::activeModalWidget();
  for (QWidget* w = modal; w != nullptr; w = w->parentWidget()) {
    if (w == window) return modal;
  }
  return nullptr;
}

// The first shown, enabled button of that name, with that text when one is given; one of the
// modal dialog's first, since the window under it may have a button of the same name and text.
QAbstractButton* shownButton(QWidget* window, const QString& name, const QString& text) {
  for (QWidget* root : {modalOf(window), window}) {
    if (root == nullptr) continue;
    for (QAbstractButton* b : root->findChildren<QAbstractButton*>(name)) {
      if (b->isVisible() && b->isEnabled() && (text.isEmpty() || b->text() == text)) return b;
    }
  }
  return nullptr;
}

// The texts that the window's labels of one name take after a watch begins. A text that an action
// replaces within the same pass of the event loop, before the probe's socket is read again, is
// missed by a question; it is noted here before each call queued to the application object, which
// is how the window's background work hands its results over. Only there: other events also come
// from inside a widget's destructor, where a label may be half destroyed.
class LabelWatch : public QObject {
 public:
  using QObject::QObject;

  // Starts the record of that name over; false when the window has no such label.
  bool watch(QWidget* window, const QString& name) {
    Record& r = records_[name];
    r = {};
    for (QLabel* l : window->findChildren<QLabel*>(name)) {
      r.labels.emplace_back(l);
      r.last << l->text();
    }
    if (r.labels.empty()) {
      records_.erase(name);
      return false;
    }
    if (!installed_) {
      QCoreApplication::instance()->installEventFilter(this);
      installed_ = true;
    }
    return true;
  }

  // The texts taken since the watch began, oldest first; nothing when that name is not watched.
  std::optional<QStringList> said(const QString& name) {
    note();
    auto r = records_.find(name);
    if (r == records_.end()) return std::nullopt;
    return r->second.seen;
  }

 protected:
  bool eventFilter(QObject* receiver, QEvent* event) override {
    if (event->type() == QEvent::MetaCall && receiver == QCoreApplication::instance()) note();
    return false;
  }

 private:
  struct Record {
    std::vector<QPointer<QLabel>> labels;
    QStringList last;  // each label's text when last looked at
    QStringList seen;
  };

  void note() {
    for (auto& [name, r] : records_) {
      for (size_t i = 0; i < r.labels.size(); ++i) {
        if (!r.labels[i]) continue;
        const QString text = r.labels[i]->text();
        const auto at = static_cast<qsizetype>(i);
        if (text == r.last[at]) continue;
        r.last[at] = text;
        r.seen << text;
      }
    }
  }

  std::map<QString, Record> records_;
  bool installed_ = false;
};

// The few acts an end-to-end test needs where typing cannot reach: each runs after the reply,
// since a click may open a dialog whose own event loop would hold the answer back.
QString act(QWidget* window, const QString& verb, const QString& name, const QString& rest) {
  if (verb == QLatin1String("click")) {
    QAbstractButton* b = shownButton(window, name, rest);
    if (b == nullptr) return QStringLiteral("?");
    QTimer::singleShot(0, b, &QAbstractButton::click);
    return QStringLiteral("ok");
  }
  if (verb == QLatin1String("settext")) {
    for (QPlainTextEdit* e : window->findChildren<QPlainTextEdit*>(name)) {
      if (!e->isVisible() || e->isReadOnly()) continue;
      e->setPlainText(rest);
      return QStringLiteral("ok");
    }
    // Else a one-line field, the modal dialog's first.
    for (QWidget* root : {modalOf(window), window}) {
      if (root == nullptr) continue;
      for (QLineEdit* e : root->findChildren<QLineEdit*>(name)) {
        if (!e->isVisible() || e->isReadOnly()) continue;
        e->setText(rest);
        return QStringLiteral("ok");
      }
    }
    return QStringLiteral("?");
  }
  if (verb == QLatin1String("trigger")) {
    auto* a = window->findChild<QAction*>(name);
    if (a == nullptr || !a->isEnabled()) return QStringLiteral("?");
    QTimer::singleShot(0, a, &QAction::trigger);
    return QStringLiteral("ok");
  }
  if (verb == QLatin1String("paste")) {
    // paste <field> <bytes>: that many bytes of text on the clipboard, pasted as Ctrl+V would.
    const qsizetype bytes = rest.toLongLong();
    for (QPlainTextEdit* e : window->findChildren<QPlainTextEdit*>(name)) {
      if (!e->isVisible() || e->isReadOnly() || bytes <= 0) continue;
      QGuiApplication::clipboard()->setText(QString(bytes, QLatin1Char('A')));
      QTimer::singleShot(0, e, &QPlainTextEdit::paste);
      return QStringLiteral("ok");
    }
    return QStringLiteral("?");
  }
  if (verb == QLatin1String("open")) {
    // open <dialog>: a status dialog, which the program opens from its support center.
    auto* main = dynamic_cast<mainWindow*>(window);
    if (main == nullptr) return QStringLiteral("?");
    void (mainWindow::*show)() = nullptr;
    if (name == QLatin1String("mailbox")) show = &mainWindow::showMailboxDialog;
    if (name == QLatin1String("mailboxHistory")) show = &mainWindow::showMailboxHistoryDialog;
    if (name == QLatin1String("network")) show = &mainWindow::showNetworkDialog;
    if (name == QLatin1String("outbox")) show = &mainWindow::showOutboxDialog;
    if (name == QLatin1String("support")) {
      QTimer::singleShot(0, main, [main] { main->showAdvancedDialogWithSection(""); });
      return QStringLiteral("ok");
    }
    if (name == QLatin1String("shares")) {
      // open shares <mode>: the shared-library window in a mode no menu opens (0 or 2).
      bool number = false;
      const int mode = rest.toInt(&number);
      if (!number || mode < 0 || mode > 2) return QStringLiteral("?");
      QTimer::singleShot(0, main, [main, mode] {
        shares::showSharesDialogWithMode(main->newSharesHost(), mode, "");
      });
      return QStringLiteral("ok");
    }
    if (show == nullptr) return QStringLiteral("?");
    QTimer::singleShot(0, main, [main, show] { (main->*show)(); });
    return QStringLiteral("ok");
  }
  if (verb == QLatin1String("command")) {
    // command <name>: a status dialog's command, which its menus reach; none while it is disabled.
    QWidget* modal = modalOf(window);
    if (modal == nullptr) return QStringLiteral("?");
    for (QAbstractButton* b : modal->findChildren<QAbstractButton*>()) {
      if (b->property("statusCommand").toString() != name || !b->isEnabled()) continue;
      QTimer::singleShot(0, b, &QAbstractButton::click);
      return QStringLiteral("ok");
    }
    return QStringLiteral("?");
  }
  if (verb == QLatin1String("select")) {
    // select <list> <row>: makes the row of the modal status dialog's list of that role current.
    QWidget* modal = modalOf(window);
    bool number = false;
    const int row = rest.toInt(&number);
    if (modal == nullptr || !number) return QStringLiteral("?");
    for (auto* list : modal->findChildren<QListWidget*>()) {
      if (list->property("statusList").toString() != name || row < 0 || row >= list->count()) {
        continue;
      }
      QTimer::singleShot(0, list, [list, row] { list->setCurrentRow(row); });
      return QStringLiteral("ok");
    }
    return QStringLiteral("?");
  }
  if (verb == QLatin1String("activate")) {
    // activate <list> <text>: a double click on the first row, of the modal dialog's list of
    // that role, whose text begins with text.
    QWidget* modal = modalOf(window);
    if (modal == nullptr) return QStringLiteral("?");
    for (auto* list : modal->findChildren<QListWidget*>()) {
      if (list->property("statusList").toString() != name) continue;
      for (int i = 0; i < list->count(); ++i) {
        if (!list->item(i)->text().startsWith(rest)) continue;
        QTimer::singleShot(0, list, [list, i] {
          if (QListWidgetItem* item = list->item(i)) emit list->itemDoubleClicked(item);
        });
        return QStringLiteral("ok");
      }
    }
    return QStringLiteral("?");
  }
  if (verb == QLatin1String("pick")) {
    // pick <entry>: chooses the entry of the modal dialog's menu picker that offers it.
    QWidget* modal = modalOf(window);
    if (modal == nullptr) return QStringLiteral("?");
    const QString entry = rest.isEmpty() ? name : name + QLatin1Char(' ') + rest;
    // Any button with a menu: a picker may carry a name of its own dialog's.
    for (auto* b : modal->findChildren<QPushButton*>()) {
      if (b->menu() == nullptr) continue;
      for (QAction* a : b->menu()->actions()) {
        if (a->text() != entry) continue;
        QTimer::singleShot(0, a, &QAction::trigger);
        return QStringLiteral("ok");
      }
    }
    return QStringLiteral("?");
  }
  if (verb == QLatin1String("menu")) {
    // menu <widget>: its context menu, as a right click in its middle would ask for it.
    auto* target = window->findChild<QWidget*>(name);
    if (target == nullptr || !target->isVisible() ||
        target->contextMenuPolicy() != Qt::CustomContextMenu) {
      return QStringLiteral("?");
    }
    const QPoint at = target->rect().center();
    QTimer::singleShot(0, target, [target, at] { emit target->customContextMenuRequested(at); });
    return QStringLiteral("ok");
  }
  if (verb == QLatin1String("choose")) {
    // choose <list> <text>: the first row, of the modal dialog's lists of that name, whose text
    // begins with text becomes current, as a click on it would make it.
    QWidget* modal = modalOf(window);
    for (QListWidget* list :
         (modal != nullptr ? modal : window)->findChildren<QListWidget*>(name)) {
      for (int i = 0; i < list->count(); ++i) {
        if (!list->item(i)->text().startsWith(rest)) continue;
        QTimer::singleShot(0, list, [list, i] { list->setCurrentRow(i); });
        return QStringLiteral("ok");
      }
    }
    return QStringLiteral("?");
  }
  if (verb == QLatin1String("dismiss")) {
    QWidget* modal = modalOf(window);
    if (modal == nullptr) return QStringLiteral("?");
    QTimer::singleShot(0, modal, &QWidget::close);
    return QStringLiteral("ok");
  }
  return {};
}

QString screenPoint(const QWidget* widget, const QPoint& local) {
  const QPoint at = widget->mapToGlobal(local);
  return QStringLiteral("%1 %2").arg(at.x()).arg(at.y());
}

// Where on the screen a test clicks, as "x y": the middle of the open menu's entry of that text
// (where popup <text>), of the row of the modal dialog's list of that role (where row <role>
// <index>), or of the first shown, enabled button of that name (and text), else of the modal
// status dialog's command button of that role, else of the shown widget of that name.
QString whereOnScreen(QWidget* window, const QString& name, const QString& rest) {
  if (name == QLatin1String("popup")) {
    auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    if (menu == nullptr) return QStringLiteral("?");
    for (QAction* a : menu->actions()) {
      if (a->text() == rest && a->isEnabled()) {
        return screenPoint(menu, menu->actionGeometry(a).center());
      }
    }
    return QStringLiteral("?");
  }
  if (name == QLatin1String("row")) {
    QWidget* modal = modalOf(window);
    const QString role = rest.section(QLatin1Char(' '), 0, 0);
    bool number = false;
    const int row = rest.section(QLatin1Char(' '), 1, 1).toInt(&number);
    if (modal == nullptr || !number) return QStringLiteral("?");
    for (auto* list : modal->findChildren<QListWidget*>()) {
      if (list->property("statusList").toString() != role || row < 0 || row >= list->count()) {
        continue;
      }
      QListWidgetItem* item = list->item(row);
      list->scrollToItem(item);
      return screenPoint(list->viewport(), list->visualItemRect(item).center());
    }
    return QStringLiteral("?");
  }
  if (QAbstractButton* b = shownButton(window, name, rest)) {
    return screenPoint(b, b->rect().center());
  }
  // A status dialog's command button, by its role.
  if (QWidget* modal = modalOf(window)) {
    for (QAbstractButton* b : modal->findChildren<QAbstractButton*>()) {
      if (b->property("statusCommand").toString() == name && b->isVisible() && b->isEnabled()) {
        return screenPoint(b, b->rect().center());
      }
    }
  }
  for (QWidget* root : {modalOf(window), window}) {
    if (root == nullptr) continue;
    for (QWidget* w : root->findChildren<QWidget*>(name)) {
      if (w->isVisible()) return screenPoint(w, w->rect().center());
    }
  }
  return QStringLiteral("?");
}

QString answer(QWidget* window, const QString& line, const QString& folder, LabelWatch& watch) {
  const QString verb = line.section(QLatin1Char(' '), 0, 0);
  const QString name = line.section(QLatin1Char(' '), 1, 1);
  if (const QString acted = act(window, verb, name, line.section(QLatin1Char(' '), 2));
      !acted.isEmpty()) {
    return acted;
  }
  if (verb == QLatin1String("watch")) {
    return watch.watch(window, name) ? QStringLiteral("ok") : QStringLiteral("?");
  }
  if (verb == QLatin1String("pass")) return askPass() ? QStringLiteral("ok") : QStringLiteral("?");
  if (verb == QLatin1String("said")) {
    const std::optional<QStringList> seen = watch.said(name);
    return seen ? seen->join(QLatin1Char('|')) : QStringLiteral("?");
  }
  if (verb == QLatin1String("modal")) {
    QWidget* modal = QApplication::activeModalWidget();
    return modal != nullptr ? modal->windowTitle() : QString();
  }
  if (verb == QLatin1String("texts")) {
    QStringList texts;
    for (QLabel* l : window->findChildren<QLabel*>(name)) texts << l->text();
    return texts.join(QLatin1Char('|'));
  }
  if (verb == QLatin1String("current") || verb == QLatin1String("count")) {
    // The current row's text, or the number of rows, of the modal dialog's list of that name,
    // else the window's.
    for (QWidget* root : {modalOf(window), window}) {
      if (root == nullptr) continue;
      auto* list = root->findChild<QListWidget*>(name);
      if (list == nullptr) continue;
      if (verb == QLatin1String("count")) return QString::number(list->count());
      return list->currentItem() != nullptr ? list->currentItem()->text() : QString();
    }
    return QStringLiteral("?");
  }
  if (verb == QLatin1String("rows")) {
    // rows <list>: the rows of the modal status dialog's list of that role, joined by "|".
    QWidget* modal = modalOf(window);
    if (modal == nullptr) return QStringLiteral("?");
    for (auto* list : modal->findChildren<QListWidget*>()) {
      if (list->property("statusList").toString() != name) continue;
      QStringList rows;
      for (int i = 0; i < list->count(); ++i) rows << list->item(i)->text();
      return rows.join(QLatin1Char('|'));
    }
    return QStringLiteral("?");
  }
  if (verb == QLatin1String("rowtexts")) {
    // rowtexts <list>: the labels each row of the window's list of that name draws, a row's
    // labels joined by " / ", the rows by "|".
    auto* list = window->findChild<QListWidget*>(name);
    if (list == nullptr) return QStringLiteral("?");
    QStringList rows;
    for (int i = 0; i < list->count(); ++i) {
      QStringList labels;
      if (QWidget* drawn = list->itemWidget(list->item(i))) {
        for (QLabel* l : drawn->findChildren<QLabel*>()) labels << l->text();
      } else {
        labels << list->item(i)->text();
      }
      rows << labels.join(QStringLiteral(" / "));
    }
    return rows.join(QLatin1Char('|'));
  }
  if (verb == QLatin1String("place") || verb == QLatin1String("enabled")) {
    // place <name>: where the shown widget of that name sits on the screen, as "x y w h", one of
    // the modal dialog's first; a test's pointer goes there as a user's would. enabled <name>:
    // "yes" or "no" for the same widget.
    for (QWidget* root : {modalOf(window), window}) {
      if (root == nullptr) continue;
      for (QWidget* w : root->findChildren<QWidget*>(name)) {
        if (!w->isVisible()) continue;
        if (verb == QLatin1String("enabled")) {
          return w->isEnabled() ? QStringLiteral("yes") : QStringLiteral("no");
        }
        const QPoint at = w->mapToGlobal(QPoint(0, 0));
        return QStringLiteral("%1 %2 %3 %4")
            .arg(at.x())
            .arg(at.y())
            .arg(w->width())
            .arg(w->height());
      }
    }
    return QStringLiteral("?");
  }
  if (verb == QLatin1String("view")) {
    // view <name>: the text of the modal dialog's reader of that role or object name, shown or not.
    QWidget* modal = modalOf(window);
    if (modal == nullptr) return QStringLiteral("?");
    for (auto* e : modal->findChildren<QPlainTextEdit*>()) {
      if (e->property("statusView").toString() == name || e->objectName() == name) {
        return e->toPlainText();
      }
    }
    return QStringLiteral("?");
  }
  if (verb == QLatin1String("theme")) {
    // The theme whose style sheet the program has applied.
    const QString applied = qApp->styleSheet();
    for (const auto& th : theme::kThemes) {
      if (applied == QString::fromStdString(theme::themeStyleSheet(th.key))) {
        return QString::fromLatin1(th.key.data(), static_cast<qsizetype>(th.key.size()));
      }
    }
    return QStringLiteral("?");
  }
  if (verb == QLatin1String("shown")) {
    // shown <name>: whether the widget of that object name, the modal dialog's first, is shown.
    QWidget* modal = modalOf(window);
    auto* w = (modal != nullptr ? modal : window)->findChild<QWidget*>(name);
    if (w == nullptr) return QStringLiteral("?");
    return w->isVisible() ? QStringLiteral("yes") : QStringLiteral("no");
  }
  if (verb == QLatin1String("clipboard")) return QGuiApplication::clipboard()->text();
  if (verb == QLatin1String("where")) {
    return whereOnScreen(window, name, line.section(QLatin1Char(' '), 2));
  }
  if (verb == QLatin1String("popup")) {
    // The entries of the open menu, joined by "|"; "?" when none is open.
    auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    if (menu == nullptr) return QStringLiteral("?");
    QStringList entries;
    for (QAction* a : menu->actions()) {
      if (!a->isSeparator()) entries << a->text();
    }
    return entries.join(QLatin1Char('|'));
  }
  if (verb == QLatin1String("wells")) {
    // The texts of the modal dialog's (else the window's) text wells of that name, joined by "|".
    QWidget* modal = modalOf(window);
    QStringList texts;
    for (auto* e : (modal != nullptr ? modal : window)->findChildren<QPlainTextEdit*>(name)) {
      texts << e->toPlainText();
    }
    return texts.join(QLatin1Char('|'));
  }
  if (verb == QLatin1String("support")) {
    // support <part>: a text of the Support Center (title, state, details, transferDetail,
    // deliveryDetail, networkDetail), the text of its reader for "reader", or a button's.
    QWidget* modal = modalOf(window);
    if (modal == nullptr) return QStringLiteral("?");
    if (name == QLatin1String("reader")) {
      auto* reader = modal->findChild<QPlainTextEdit*>(QStringLiteral("utilityReaderWell"));
      return reader != nullptr ? reader->toPlainText() : QStringLiteral("?");
    }
    for (auto* l : modal->findChildren<QLabel*>()) {
      if (l->property("supportText").toString() == name) return l->text();
    }
    // Else the text of its button of that role.
    for (auto* b : modal->findChildren<QPushButton*>()) {
      if (b->property("statusCommand").toString() == name) return b->text();
    }
    return QStringLiteral("?");
  }
  if (verb == QLatin1String("title")) return window->windowTitle();
  if (verb == QLatin1String("visible")) {
    return window->isVisible() ? QStringLiteral("yes") : QStringLiteral("no");
  }
  if (verb == QLatin1String("active")) {
    QWidget* active = QApplication::activeWindow();
    return active != nullptr ? active->windowTitle() : QString();
  }
  if (verb == QLatin1String("focus")) {
    QWidget* f = QApplication::focusWidget();
    return f != nullptr ? f->objectName() : QString();
  }
  if (verb == QLatin1String("menus")) {
    QStringList titles;
    if (auto* main = qobject_cast<QMainWindow*>(window)) {
      for (QAction* a : main->menuBar()->actions()) titles << a->text();
    }
    return titles.join(QLatin1Char('|'));
  }
  if (verb == QLatin1String("shortcut")) {
    auto* s = window->findChild<QShortcut*>(name);
    return s != nullptr ? s->key().toString(QKeySequence::PortableText) : QStringLiteral("?");
  }
  if (verb == QLatin1String("text")) {
    if (auto* a = window->findChild<QAction*>(name)) return a->text();
    if (auto* l = window->findChild<QLabel*>(name)) return l->text();
    if (auto* e = window->findChild<QLineEdit*>(name)) return e->placeholderText();
    if (auto* e = window->findChild<QPlainTextEdit*>(name)) return e->toPlainText();
    if (auto* b = window->findChild<QAbstractButton*>(name)) return b->text();
    return QStringLiteral("?");
  }
  auto* widget = window->objectName() == name ? window : window->findChild<QWidget*>(name);
  if (widget == nullptr) return QStringLiteral("?");
  if (verb == QLatin1String("geometry")) {
    const QRect r = widget->geometry();
    return QStringLiteral("%1 %2 %3 %4").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height());
  }
  if (verb == QLatin1String("grab")) {
    // Only a plain file name: the picture lands in the private folder and nowhere else.
    const QString file = line.section(QLatin1Char(' '), 2, 2);
    if (file.isEmpty() || file.contains(QLatin1Char('/')) || file.startsWith(QLatin1Char('.'))) {
      return QStringLiteral("?");
    }
    return widget->grab().save(folder + QLatin1Char('/') + file, "PNG") ? QStringLiteral("ok")
                                                                        : QStringLiteral("?");
  }
  return QStringLiteral("?");
}

}  // namespace

void setTestPassTrigger(std::function<void()> runPass) {
  std::lock_guard lock(gPassMu);
  gRunPass = std::move(runPass);
}

void installTestHook(QWidget* window) {
  const QString path = qEnvironmentVariable("DOVAVAROD_TEST_HOOK");
  if (path.isEmpty() || window == nullptr) return;
  const QString folder = QFileInfo(path).absolutePath();
  if (!privateFolder(folder)) return;
  // A socket left by a program of an earlier step that was killed is in the way.
  QLocalServer::removeServer(path);
  auto* server = new QLocalServer(window);
  if (!server->listen(path)) return;
  auto* watch = new LabelWatch(server);
  QObject::connect(server, &QLocalServer::newConnection, server, [server, window, folder, watch] {
    while (QLocalSocket* socket = server->nextPendingConnection()) {
      QPointer<QWidget> w(window);
      QPointer<LabelWatch> watching(watch);
      QObject::connect(socket, &QLocalSocket::readyRead, socket, [socket, w, folder, watching] {
        while (socket->canReadLine()) {
          const QString line = QString::fromUtf8(socket->readLine()).trimmed();
          QString reply = w && watching ? answer(w, line, folder, *watching) : QStringLiteral("?");
          // One line per answer: a text of several lines comes with its line feeds as "\n".
          reply.replace(QLatin1Char('\n'), QStringLiteral("\\n"));
          socket->write(reply.toUtf8() + '\n');
        }
      });
      QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    }
  });
}

}  // namespace dovavarod::mainwindow

#else

namespace dovavarod::mainwindow {

void installTestHook(QWidget*) {}

void setTestPassTrigger(std::function<void()>) {}

}  // namespace dovavarod::mainwindow

#endif
