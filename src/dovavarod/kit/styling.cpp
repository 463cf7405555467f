/*
 * Sets the attributes, window flags and object names that let style sheets draw widgets, menus and
 * combo box lists. The two background functions differ only in auto fill, and whichever ran last
 * on a widget decides. Each function returns on null before it checks the thread.
 */
#include "dovavarod/kit/styling.h"

#include <QComboBox>
#include <QFrame>
#include <QListView>
#include <QMenu>
#include <QWidget>

#include "dovavarod/kit/interface_thread.h"

namespace dovavarod::kit {
namespace {

// The view's margins around its viewport are protected in Qt; the pop-up list wants them zero.
class FloatingListView : public QListView {
 public:
  using QListView::QListView;
  using QListView::setViewportMargins;
};

}  // namespace

void enableStyledBackground(QWidget* widget) {
  if (widget == nullptr) {
    return;
  }
  assertInterfaceThread();
  widget->setAttribute(Qt::WA_StyledBackground, true);
  widget->setAutoFillBackground(true);
}

void enableFloatingStyledBackground(QWidget* widget) {
  if (widget == nullptr) {
    return;
  }
  assertInterfaceThread();
  widget->setAttribute(Qt::WA_StyledBackground, true);
  widget->setAutoFillBackground(false);
}

void configureFloatingMenu(QMenu* menu) {
  if (menu == nullptr) {
    return;
  }
  assertInterfaceThread();
  menu->setObjectName(QStringLiteral("floatingMenu"));
  menu->setAttribute(Qt::WA_StyledBackground, true);
  menu->setWindowFlag(Qt::FramelessWindowHint, true);
  // Goes together with the frameless flag above, since on Windows a translucent window has to be
  // frameless.
  menu->setAttribute(Qt::WA_TranslucentBackground, true);
  menu->setWindowFlag(Qt::NoDropShadowWindowHint, true);
}

void configureComboBox(QComboBox* box) {
  if (box == nullptr) {
    return;
  }
  assertInterfaceThread();
  auto* view = new FloatingListView(box);
  view->setObjectName(QStringLiteral("comboPopup"));
  enableFloatingStyledBackground(view);
  view->setUniformItemSizes(true);
  view->setSpacing(0);
  view->setFrameShape(QFrame::NoFrame);
  view->setViewportMargins(0, 0, 0, 0);
  view->setContentsMargins(0, 0, 0, 0);
  view->setWindowFlag(Qt::FramelessWindowHint, true);
  view->setWindowFlag(Qt::NoDropShadowWindowHint, true);
  view->setAttribute(Qt::WA_TranslucentBackground, true);
  // The viewport is a widget of its own that covers the view's inside, so it needs its own name
  // and must leave auto fill off too, or it would paint over the translucent view.
  if (QWidget* viewport = view->viewport()) {
    viewport->setObjectName(QStringLiteral("comboPopupViewport"));
    enableFloatingStyledBackground(viewport);
    viewport->setContentsMargins(0, 0, 0, 0);
  }
  box->setView(view);
}

}  // namespace dovavarod::kit
