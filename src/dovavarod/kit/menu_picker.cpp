/*
 * Builds a button with a menu of checkable actions and keeps its text, the check marks and the
 * stored index in step. Construction, menu choices and outside callers all change the index
 * through setCurrentIndex, so there is one place where the three are updated and listeners are
 * told. The button and its menu can be destroyed by their parent at any time, which is why the
 * guarded pointers are tested before use.
 */
#include "dovavarod/kit/menu_picker.h"

#include <QAction>
#include <QMenu>
#include <QPushButton>
#include <QSizePolicy>

#include "dovavarod/kit/interface_thread.h"
#include "dovavarod/kit/styling.h"

namespace dovavarod::kit {

MenuPicker::MenuPicker(const QStringList& labels, int initialIndex)
    : labels_(labels), receiver_(std::make_unique<QObject>()) {
  assertInterfaceThread();
  button_ = new QPushButton;
  button_->setObjectName(QStringLiteral("pickerButton"));
  button_->setMinimumWidth(180);
  button_->setFixedHeight(30);
  button_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  menu_ = new QMenu(button_);
  configureFloatingMenu(menu_);
  button_->setMenu(menu_);
  for (int i = 0; i < labels_.size(); ++i) {
    QAction* action = menu_->addAction(labels_[i]);
    action->setCheckable(true);
    QObject::connect(action, &QAction::triggered, receiver_.get(),
                     [this, i] { setCurrentIndex(i); });
    actions_.emplace_back(action);
  }
  QObject::connect(button_, &QPushButton::clicked, receiver_.get(), [this] {
    if (button_ != nullptr) {
      button_->showMenu();
    }
  });
  setCurrentIndex(initialIndex);
}

MenuPicker::~MenuPicker() {
  // Goes first: it cuts the connections whose lambdas hold this, so a button that a layout keeps
  // can't call into a dead picker.
  receiver_.reset();
  if (button_ != nullptr && button_->parent() == nullptr) {
    delete button_.data();
  }
}

void MenuPicker::setCurrentIndex(int index) {
  if (labels_.isEmpty()) {
    currentIndex_ = -1;
    if (button_ != nullptr) {
      button_->setText(QString());
    }
    return;
  }
  if (index < 0 || index >= labels_.size()) {
    index = 0;
  }
  const int previous = currentIndex_;
  currentIndex_ = index;
  if (button_ != nullptr) {
    button_->setText(labels_[index]);
  }
  // Runs even when the index is unchanged: triggering a checkable action flips its own mark, so
  // choosing the current item again would otherwise leave it unchecked.
  for (std::size_t i = 0; i < actions_.size(); ++i) {
    if (actions_[i] != nullptr) {
      actions_[i]->setChecked(static_cast<int>(i) == index);
    }
  }
  if (index != previous) {
    // A listener may add another; the copy keeps the running one in place, and the new one
    // hears only later changes.
    const std::vector<std::function<void(int)>> listeners = onChanged_;
    for (const auto& listener : listeners) {
      listener(index);
    }
  }
}

void MenuPicker::onCurrentIndexChanged(std::function<void(int)> listener) {
  if (listener) {
    onChanged_.push_back(std::move(listener));
  }
}

QWidget* MenuPicker::widget() const { return button_; }

}  // namespace dovavarod::kit
