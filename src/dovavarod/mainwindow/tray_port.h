#pragma once

// What the main window asks of the desktop for its tray and announcements, so tests can force
// every branch: whether there is a tray, the tray icon itself (messages, geometry, activation),
// whether the application is active, the cursor, the screen's free area and the attention
// request. DesktopPort::qt() is Qt's: QSystemTrayIcon (a StatusNotifierItem on Linux) and
// QApplication::alert (the X11 urgency hint). Interface thread only.

#include <QIcon>
#include <QPoint>
#include <QRect>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

class QMenu;
class QWidget;

namespace dovavarod::mainwindow {

enum class TrayActivation { Trigger, DoubleClick, Context, Other };

class TrayPort {
 public:
  virtual ~TrayPort() = default;
  virtual bool supportsMessages() const = 0;
  // An information message; the body is plain text.
  virtual void showMessage(const QString& title, const QString& body, int msec) = 0;
  // The icon's geometry; null when the desktop does not say.
  virtual QRect geometry() const = 0;
  virtual void setToolTip(const QString& text) = 0;
  virtual void setContextMenu(QMenu* menu) = 0;
  virtual void show() = 0;
  virtual void hide() = 0;

  // Set by the window.
  std::function<void(TrayActivation)> activated;
  std::function<void()> messageClicked;
};

class DesktopPort {
 public:
  virtual ~DesktopPort() = default;
  virtual bool trayAvailable() const = 0;
  // A tray icon owned by parent's lifetime through the returned pointer.
  virtual std::unique_ptr<TrayPort> newTray(QWidget* parent, const QIcon& icon) = 0;
  virtual bool applicationActive() const = 0;
  virtual void alert(QWidget* window, int msec) = 0;
  virtual QPoint cursorPos() const = 0;
  // The primary screen's available area; none without a screen.
  virtual std::optional<QRect> availableGeometry() const = 0;

  static std::shared_ptr<DesktopPort> qt();
};

}  // namespace dovavarod::mainwindow
