#include "dovavarod/mainwindow/test_hook.h"

#ifdef DOVAVAROD_TEST_HOOK

#include <sys/stat.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QLocalServer>
#include <QLocalSocket>
#include <QMainWindow>
#include <QMenuBar>
#include <QPointer>
#include <QShortcut>

namespace dovavarod::mainwindow {
namespace {

// The folder must be ours alone, so nobody else can reach the probe or choose where it writes.
bool privateFolder(const QString& dir) {
  struct stat st {};
  const QByteArray path = dir.toLocal8Bit();
  return ::lstat(path.constData(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() &&
         (st.st_mode & 077) == 0;
}

QString answer(QWidget* window, const QString& line, const QString& folder) {
  const QString verb = line.section(QLatin1Char(' '), 0, 0);
  const QString name = line.section(QLatin1Char(' '), 1, 1);
  if (verb == QLatin1String("title")) return window->windowTitle();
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

void installTestHook(QWidget* window) {
  const QString path = qEnvironmentVariable("DOVAVAROD_TEST_HOOK");
  if (path.isEmpty() || window == nullptr) return;
  const QString folder = QFileInfo(path).absolutePath();
  if (!privateFolder(folder)) return;
  auto* server = new QLocalServer(window);
  if (!server->listen(path)) return;
  QObject::connect(server, &QLocalServer::newConnection, server, [server, window, folder] {
    while (QLocalSocket* socket = server->nextPendingConnection()) {
      QPointer<QWidget> w(window);
      QObject::connect(socket, &QLocalSocket::readyRead, socket, [socket, w, folder] {
        while (socket->canReadLine()) {
          const QString line = QString::fromUtf8(socket->readLine()).trimmed();
          const QString reply = w ? answer(w, line, folder) : QStringLiteral("?");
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

}  // namespace dovavarod::mainwindow

#endif
