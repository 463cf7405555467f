/*
 * Carries a one-line request between two processes over a local socket. The listener raises its
 * window and then answers; the asker blocks until that answer comes or a wait fails. Both build
 * the socket path from the same data directory, which is how they meet.
 */
#include "dovavarod/launch/instance.h"

#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>
#include <QWidget>

namespace dovavarod::launch {
namespace {

// Bounds each wait separately: connecting, writing and reading may each take 2 s.
constexpr int kAnswerWaitMs = 2000;
const QByteArray kRaiseRequest = QByteArrayLiteral("raise\n");
const QByteArray kRaised = QByteArrayLiteral("ok\n");

QString socketPath(const std::string& dataDir) {
  return QString::fromStdString(dataDir) + QLatin1Char('/') + QLatin1String(kRaiseSocketFile);
}

// Also from the tray, where a close may have hidden it, and from the task bar.
void bringToFront(QWidget* window) {
  // Clears only the minimized bit, so a maximized window comes back maximized.
  window->setWindowState((window->windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
  window->show();
  window->raise();
  window->activateWindow();
}

}  // namespace

void listenForRaiseRequests(QWidget* window, const std::string& dataDir) {
  // Launch leaves dataDir empty when given its own opener; the path would then be
  // "/dovavarod.sock".
  if (window == nullptr || dataDir.empty()) return;
  const QString path = socketPath(dataDir);
  QLocalServer::removeServer(path);
  auto* server = new QLocalServer(window);
  server->setSocketOptions(QLocalServer::UserAccessOption);
  if (!server->listen(path)) {
    delete server;
    return;
  }
  QPointer<QWidget> target(window);
  QObject::connect(server, &QLocalServer::newConnection, server, [server, target] {
    while (QLocalSocket* socket = server->nextPendingConnection()) {
      QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
      QObject::connect(socket, &QLocalSocket::readyRead, socket, [socket, target] {
        // One short request per connection; anything longer is not ours.
        if (socket->bytesAvailable() > 64) {
          socket->abort();
          return;
        }
        // A partial line stays buffered until the next readyRead.
        if (!socket->canReadLine()) return;
        if (socket->readLine() == kRaiseRequest && target) {
          bringToFront(target);
          socket->write(kRaised);
        }
        // Pending writes go out before the socket closes, so the reply is not lost; a wrong
        // request gets none.
        socket->disconnectFromServer();
      });
    }
  });
}

bool askRunningCopyToRaise(const std::string& dataDir) {
  if (dataDir.empty()) return false;
  QLocalSocket socket;
  socket.connectToServer(socketPath(dataDir));
  if (!socket.waitForConnected(kAnswerWaitMs)) return false;
  socket.write(kRaiseRequest);
  if (!socket.waitForBytesWritten(kAnswerWaitMs)) return false;
  while (!socket.canReadLine()) {
    // Also fails when the listener closes without answering.
    if (!socket.waitForReadyRead(kAnswerWaitMs)) return false;
  }
  return socket.readLine() == kRaised;
}

}  // namespace dovavarod::launch
