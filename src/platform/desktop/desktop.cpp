/*
 * Hands a path or file URL to a detached xdg-open, and asks the file manager over the session bus
 * to select an item. Both entry points check the text before anything starts. RevealItem falls
 * back to OpenTarget on the containing folder, either at once when the bus is not connected or
 * later from the reply's handler, which runs only if the thread's event loop does.
 */
#include "platform/desktop/desktop.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusPendingCallWatcher>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QUrl>

#include "norvex/base/format.h"

namespace platform::desktop {
namespace {

QString qtext(std::string_view s) {
  return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

bool safeTarget(const QString& target) {
  return target.startsWith(QLatin1Char('/')) || target.startsWith(QLatin1String("file:"));
}

}  // namespace

norvex::Result<void> OpenTarget(std::string_view target) {
  const QString t = qtext(target);
  if (!safeTarget(t)) {
    return norvex::Fail(
        norvex::Errorf("not an absolute path or file URL: %q", std::string(target)));
  }
  QProcess process;
  process.setProgram(QStringLiteral("xdg-open"));
  process.setArguments({t});
  process.setStandardInputFile(QProcess::nullDevice());
  process.setStandardOutputFile(QProcess::nullDevice());
  process.setStandardErrorFile(QProcess::nullDevice());
  if (!process.startDetached()) {
    return norvex::Fail(norvex::Errorf("start xdg-open: %s", process.errorString().toStdString()));
  }
  return {};
}

norvex::Result<void> RevealItem(std::string_view path) {
  const QString p = qtext(path);
  if (!p.startsWith(QLatin1Char('/'))) {
    return norvex::Fail(norvex::Errorf("not an absolute path: %q", std::string(path)));
  }
  // Worked out before the call so both fallbacks share it: "/a/b.txt" gives "/a".
  const QString folder = QFileInfo(p).absolutePath();
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return OpenTarget(folder.toStdString());
  QDBusMessage call = QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.FileManager1"),
      QStringLiteral("/org/freedesktop/FileManager1"),
      QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
  call << QStringList{QUrl::fromLocalFile(p).toString()} << QString();
  // Asynchronous: a bus without a file manager would otherwise hold the window for the bus's
  // own time-out. The fallback's failure has nobody left to tell.
  auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call));
  // The handler runs after RevealItem has returned, so it holds its own copy of folder. The
  // watcher has no parent and frees itself there, through deleteLater because it is still emitting
  // the signal.
  QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                   [folder](QDBusPendingCallWatcher* w) {
                     if (w->isError()) (void)OpenTarget(folder.toStdString());
                     w->deleteLater();
                   });
  return {};
}

}  // namespace platform::desktop
