#include "dovavarod/mainwindow/tray_port.h"

#include <QApplication>
#include <QCursor>
#include <QPointer>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QWidget>

namespace dovavarod::mainwindow {
namespace {

class QtTray : public TrayPort {
 public:
  QtTray(QWidget* parent, const QIcon& icon) : icon_(new QSystemTrayIcon(parent)) {
    if (!icon.isNull()) icon_->setIcon(icon);
    QObject::connect(icon_, &QSystemTrayIcon::activated, icon_,
                     [this](QSystemTrayIcon::ActivationReason reason) {
                       if (!activated) return;
                       switch (reason) {
                         case QSystemTrayIcon::Trigger:
                           activated(TrayActivation::Trigger);
                           break;
                         case QSystemTrayIcon::DoubleClick:
                           activated(TrayActivation::DoubleClick);
                           break;
                         case QSystemTrayIcon::Context:
                           activated(TrayActivation::Context);
                           break;
                         default:
                           activated(TrayActivation::Other);
                       }
                     });
    QObject::connect(icon_, &QSystemTrayIcon::messageClicked, icon_, [this] {
      if (messageClicked) messageClicked();
    });
  }
  ~QtTray() override { delete icon_.data(); }

  bool supportsMessages() const override { return icon_ && QSystemTrayIcon::supportsMessages(); }
  void showMessage(const QString& title, const QString& body, int msec) override {
    if (!icon_) return;
#ifdef Q_OS_LINUX
    // The notification server may render the body as markup, images and links included.
    icon_->showMessage(title, body.toHtmlEscaped(), QSystemTrayIcon::Information, msec);
#else
    icon_->showMessage(title, body, QSystemTrayIcon::Information, msec);
#endif
  }
  QRect geometry() const override { return icon_ ? icon_->geometry() : QRect(); }
  void setToolTip(const QString& text) override {
    if (icon_) icon_->setToolTip(text);
  }
  void setContextMenu(QMenu* menu) override {
    if (icon_) icon_->setContextMenu(menu);
  }
  void show() override {
    if (icon_) icon_->show();
  }
  void hide() override {
    if (icon_) icon_->hide();
  }

 private:
  QPointer<QSystemTrayIcon> icon_;
};

class QtDesktop : public DesktopPort {
 public:
  bool trayAvailable() const override { return QSystemTrayIcon::isSystemTrayAvailable(); }
  std::unique_ptr<TrayPort> newTray(QWidget* parent, const QIcon& icon) override {
    return std::make_unique<QtTray>(parent, icon);
  }
  bool applicationActive() const override {
    return QGuiApplication::applicationState() == Qt::ApplicationActive;
  }
  void alert(QWidget* window, int msec) override { QApplication::alert(window, msec); }
  QPoint cursorPos() const override { return QCursor::pos(); }
  std::optional<QRect> availableGeometry() const override {
    if (QScreen* screen = QGuiApplication::primaryScreen()) return screen->availableGeometry();
    return std::nullopt;
  }
};

}  // namespace

std::shared_ptr<DesktopPort> DesktopPort::qt() { return std::make_shared<QtDesktop>(); }

}  // namespace dovavarod::mainwindow
