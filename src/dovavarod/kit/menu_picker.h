#pragma once

#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QStringList>
#include <functional>
#include <memory>
#include <vector>

class QAction;
class QObject;
class QWidget;

namespace dovavarod::kit {

// A push button that opens a floating menu of checkable items and shows the chosen item's label;
// dialogs use it in place of combo boxes. The dialog that builds one keeps it for its own
// lifetime; the button (and through it the menu and actions) belongs to whatever layout the
// caller puts widget() in. A picker that dies first stops listening to its actions, and deletes
// the button only when nobody took it. Interface thread only.
class MenuPicker {
 public:
  // A button named "pickerButton" (at least 180 wide, 30 high, expanding sideways) whose menu
  // holds one checkable action per label, then setCurrentIndex(initialIndex).
  MenuPicker(const QStringList& labels, int initialIndex);
  ~MenuPicker();
  MenuPicker(const MenuPicker&) = delete;
  MenuPicker& operator=(const MenuPicker&) = delete;

  // With no labels: -1 and an empty button. Otherwise an index outside the labels becomes 0;
  // the button shows that label, exactly that action is checked, and the listeners hear of it
  // (in the order added) only when the index changed.
  void setCurrentIndex(int index);

  // The current index; -1 while there are no labels.
  int currentIndex() const { return currentIndex_; }

  // Listeners are never removed; an empty one is ignored.
  void onCurrentIndexChanged(std::function<void(int)> listener);

  // The button, for placing the picker in a layout; null once it was destroyed.
  QWidget* widget() const;
  QPushButton* button() const { return button_; }
  QMenu* menu() const { return menu_; }
  const std::vector<QPointer<QAction>>& actions() const { return actions_; }
  const QStringList& labels() const { return labels_; }

 private:
  QPointer<QPushButton> button_;
  QPointer<QMenu> menu_;
  std::vector<QPointer<QAction>> actions_;
  QStringList labels_;
  int currentIndex_ = -1;
  std::vector<std::function<void(int)>> onChanged_;
  // The context of every connection to this picker, so none outlives it.
  std::unique_ptr<QObject> receiver_;
};

}  // namespace dovavarod::kit
