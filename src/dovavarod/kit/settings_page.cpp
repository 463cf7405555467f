/*
 * Assembles parentless widget trees for settings pages and gives their parts the object names and
 * sizes that a style sheet and the layouts rely on. A page is built from the inside out: header
 * and panel are filled first and then added to the page's layout, which makes the page their
 * parent. The returned structs own nothing; they only point into the tree, so their layout
 * pointers die with the outer widget.
 */
#include "dovavarod/kit/settings_page.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QSizePolicy>
#include <QStyle>
#include <QVBoxLayout>
#include <QWidget>

#include "dovavarod/kit/styling.h"

namespace dovavarod::kit {

SettingsPage newSettingsPage(const QString& title) {
  auto* page = new QWidget;
  page->setObjectName(QStringLiteral("settingsPage"));
  page->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  auto* layout = new QVBoxLayout(page);
  layout->setContentsMargins(0, 2, 0, 0);
  layout->setSpacing(6);

  auto* header = new QWidget;
  header->setObjectName(QStringLiteral("settingsPageHeader"));
  enableStyledBackground(header);
  auto* headerLayout = new QHBoxLayout(header);
  headerLayout->setContentsMargins(10, 6, 10, 6);
  headerLayout->setSpacing(0);
  auto* titleLabel = new QLabel(title);
  // Keeps a title with markup characters literal; a label left on automatic detection could render
  // it as rich text.
  titleLabel->setTextFormat(Qt::PlainText);
  titleLabel->setObjectName(QStringLiteral("settingsPageTitle"));
  headerLayout->addWidget(titleLabel);
  headerLayout->addStretch();

  auto* panel = new QWidget;
  panel->setObjectName(QStringLiteral("settingsPanel"));
  panel->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  enableStyledBackground(panel);
  auto* panelLayout = new QVBoxLayout(panel);
  panelLayout->setContentsMargins(12, 10, 12, 10);
  panelLayout->setSpacing(8);

  auto* form = new QWidget;
  form->setObjectName(QStringLiteral("settingsForm"));
  form->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  auto* grid = new QGridLayout(form);
  grid->setContentsMargins(0, 0, 0, 0);
  grid->setHorizontalSpacing(10);
  grid->setVerticalSpacing(6);
  // With stretch 0 against 1, spare width goes to the fields. A form 566 wide needs 116 + 10 + 340
  // = 466, so the other 100 widen column 1 and the labels stay at 116.
  grid->setColumnStretch(0, 0);
  grid->setColumnMinimumWidth(0, 116);
  grid->setColumnStretch(1, 1);
  grid->setColumnMinimumWidth(1, 340);
  panelLayout->addWidget(form);

  layout->addWidget(header);
  layout->addWidget(panel);
  layout->addStretch();
  return {page, grid, panelLayout};
}

SettingsToggleGroup newSettingsToggleGroup() {
  auto* group = new QWidget;
  group->setObjectName(QStringLiteral("settingsToggleGroup"));
  enableStyledBackground(group);
  auto* layout = new QVBoxLayout(group);
  layout->setContentsMargins(8, 7, 8, 7);
  layout->setSpacing(4);
  return {group, layout};
}

void styleSettingsFieldLabel(QLabel* label) {
  if (label == nullptr) return;
  label->setObjectName(QStringLiteral("settingsFieldLabel"));
  label->setWordWrap(false);
  label->setMinimumHeight(18);
  label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
}

void styleSettingsHelpText(QLabel* label) {
  if (label == nullptr) return;
  label->setObjectName(QStringLiteral("settingsHelpText"));
  label->setWordWrap(true);
}

void repolishWidget(QWidget* widget) {
  if (widget == nullptr) return;
  QStyle* style = widget->style();
  if (style != nullptr) style->unpolish(widget);
  widget->setStyleSheet(QString());
  widget->ensurePolished();
  if (style != nullptr) style->polish(widget);
  // update only schedules a paint for a later pass of the event loop; repaint draws a visible
  // widget before this returns.
  widget->update();
  widget->repaint();
}

}  // namespace dovavarod::kit
