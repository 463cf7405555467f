/*
 * Small builders for the widgets that a shares page is put together from. The widgets created
 * directly here start without a parent, so a caller has to place them in a layout or give them a
 * parent before anything owns them. Builders that make several widgets return plain structs of
 * pointers, through which the page later fills in text and images.
 */
#include "dovavarod/shares/page_parts.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QWidget>

#include "dovavarod/kit/chrome.h"
#include "dovavarod/kit/styling.h"

namespace dovavarod::shares {

QPushButton* sidebarButton(const QString& label) {
  auto* b = new QPushButton(label);
  b->setObjectName(QStringLiteral("sidebarButton"));
  return b;
}

QWidget* filterToolbar() {
  auto* bar = new QWidget;
  bar->setObjectName(QStringLiteral("filterToolbar"));
  kit::enableStyledBackground(bar);
  // Constructing the layout with the bar installs it as the bar's layout, which is how a caller
  // reaches the row through the bar alone.
  auto* row = new QHBoxLayout(bar);
  row->setContentsMargins(8, 6, 8, 6);
  row->setSpacing(7);
  return bar;
}

navButtons addNavButtons(QHBoxLayout* row) {
  const auto button = [row](const char* label, int width) {
    auto* b = sidebarButton(QString::fromUtf8(label));
    b->setFixedHeight(30);
    b->setMinimumWidth(width);
    row->addWidget(b);
    return b;
  };
  navButtons out;
  out.back = button("Back", 64);
  out.forward = button("Forward", 74);
  out.up = button("Up", 54);
  return out;
}

pathBarParts buildPathBar(const QString& initial) {
  pathBarParts out;
  out.bar = new QWidget;
  out.bar->setObjectName(QStringLiteral("pathBarFrame"));
  kit::enableStyledBackground(out.bar);
  auto* row = new QHBoxLayout(out.bar);
  row->setContentsMargins(8, 5, 8, 5);
  row->setSpacing(0);
  out.label = new QLabel(initial);
  out.label->setObjectName(QStringLiteral("pathBarLabel"));
  out.label->setWordWrap(true);
  // Rich text for the numbered crumb links; the labels inside are escaped, and a link only
  // opens a crumb of the page.
  out.label->setTextFormat(Qt::RichText);
  // A click on a crumb then arrives as the label's linkActivated signal instead of going to the
  // desktop's URL handler.
  out.label->setOpenExternalLinks(false);
  // Setting the flags replaces the label's defaults, so link access has to be listed again or the
  // crumbs could not be clicked.
  out.label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard |
                                     Qt::LinksAccessibleByMouse);
  row->addWidget(out.label);
  return out;
}

previewParts buildPreviewPanel(const QString& unavailable) {
  const auto panel = kit::buildNamedDialogInsetPanel(QStringLiteral("previewInsetPanel"));
  previewParts out;
  out.panel = panel.widget;
  out.image = new QLabel;
  out.image->setObjectName(QStringLiteral("previewImageWell"));
  out.image->setAlignment(Qt::AlignCenter);
  out.image->setMinimumHeight(180);
  out.image->setStyleSheet(QStringLiteral("background: transparent; border: 0; padding: 0;"));
  // A hidden widget takes no room in the layout, so the 180 pixel minimum leaves no gap above the
  // info text.
  out.image->hide();
  panel.layout->addWidget(out.image);
  out.info = kit::newPlainLabel(unavailable, QStringLiteral("previewInfoText"), true);
  out.info->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  panel.layout->addWidget(out.info);
  return out;
}

}  // namespace dovavarod::shares
