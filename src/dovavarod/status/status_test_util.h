#pragma once

// What the status dialogs' tests share: the lists of an open dialog by their role.

#include <QListWidget>
#include <QWidget>

namespace dovavarod::status::statustest {

// The list of the dialog whose statusList property is name; null without one.
inline QListWidget* listOf(QWidget* d, const char* name) {
  for (auto* l : d->findChildren<QListWidget*>()) {
    if (l->property("statusList").toString() == QLatin1String(name)) return l;
  }
  return nullptr;
}

}  // namespace dovavarod::status::statustest
