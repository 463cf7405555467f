#pragma once

#include <QPointer>
#include <QWidget>

#include "dovavarod/catalog/catalog.h"

namespace dovavarod::dialogs {

// What every prompt and notice needs of the window that opens it: the window (the default
// parent; may be null, or go away while a dialog is open) and the texts of its current language.
// The main window holds one and keeps texts current.
struct DialogHost {
  QPointer<QWidget> window;
  catalog::Catalog texts;
};

}  // namespace dovavarod::dialogs
