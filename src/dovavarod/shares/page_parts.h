#pragma once

// Pieces that both pages of the shared-library window build the same way.
#include <QString>

class QHBoxLayout;
class QLabel;
class QPushButton;
class QWidget;

namespace dovavarod::shares {

QPushButton* sidebarButton(const QString& label);

// The styled row of navigation, search and filter controls; its layout is a QHBoxLayout.
QWidget* filterToolbar();

// Back, Forward and Up, added to the toolbar's row in that order.
struct navButtons {
  QPushButton* back = nullptr;
  QPushButton* forward = nullptr;
  QPushButton* up = nullptr;
};
navButtons addNavButtons(QHBoxLayout* row);

// The path bar: a styled frame holding one label for the crumbs.
struct pathBarParts {
  QWidget* bar = nullptr;
  QLabel* label = nullptr;
};
pathBarParts buildPathBar(const QString& initial);

// The preview panel: the image well (hidden until there is an image) and the info text.
struct previewParts {
  QWidget* panel = nullptr;
  QLabel* image = nullptr;
  QLabel* info = nullptr;
};
previewParts buildPreviewPanel(const QString& unavailable);

}  // namespace dovavarod::shares
