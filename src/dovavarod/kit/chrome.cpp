/*
 * Builds and styles the frames of dialogs and windows: bands, cards, panels, button rows and
 * labels. Widgets get an object name, by which a Qt style sheet can select them, and mostly fixed
 * measures. The builders return widgets without a parent, so the caller must place them in a
 * layout or delete them; where a layout is returned beside its widget, the widget owns it. The
 * style functions work on widgets the caller already has and skip null ones. All of it belongs on
 * the interface thread.
 */
#include "dovavarod/kit/chrome.h"

#include <QBoxLayout>
#include <QDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSizePolicy>
#include <QSplitter>
#include <QVBoxLayout>
#include <QWidget>

#include "dovavarod/kit/interface_thread.h"
#include "dovavarod/kit/styling.h"

namespace dovavarod::kit {
namespace {

// Makes no thread check of its own; the functions that call it do that first. A caller may still
// replace the name afterwards, as buildNamedDialogInsetPanel does.
QWidget* styledWidget(const char* name) {
  auto* w = new QWidget;
  w->setObjectName(QString::fromLatin1(name));
  enableStyledBackground(w);
  return w;
}

QLabel* plainLabel(const QString& text, const char* name, bool wrap) {
  return newPlainLabel(text, QString::fromLatin1(name), wrap);
}

// A pill of the band: fixed height, as wide as the row lets it.
QWidget* fill(const char* name, int height) {
  QWidget* w = styledWidget(name);
  w->setFixedHeight(height);
  w->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  return w;
}

// Fixed in both directions, so in a row shared with a fill the fill takes up the remaining width.
QWidget* well(const char* name, int width, int height) {
  QWidget* w = styledWidget(name);
  w->setFixedSize(width, height);
  return w;
}

// The measures of one band, filled in by position at the two call sites, so the order of the
// fields must not change. Margins run left, top, right, bottom. In the dialog band of height 13
// the margins take 3, the ridge 1 and the spacing 1, which leaves 8 for a row whose pieces are 5
// high.
struct BandShape {
  const char* band;
  int height;
  QMargins margins;
  const char* ridge;
  QMargins rowMargins;
  int rowSpacing;
  const char* well;
  QSize wellSize;
  const char* fill;
};

QWidget* buildBand(const BandShape& s) {
  assertInterfaceThread();
  QWidget* band = styledWidget(s.band);
  band->setFixedHeight(s.height);
  // Giving the layout its widget at once makes the band own it, and adding widgets to it makes
  // them children of the band. Deleting the band therefore deletes everything built here.
  auto* layout = new QVBoxLayout(band);
  layout->setContentsMargins(s.margins);
  layout->setSpacing(1);
  QWidget* ridge = styledWidget(s.ridge);
  ridge->setFixedHeight(1);
  layout->addWidget(ridge);
  auto* row = new QWidget;
  row->setStyleSheet(QStringLiteral("background: transparent; border: 0;"));
  auto* rowLayout = new QHBoxLayout(row);
  rowLayout->setContentsMargins(s.rowMargins);
  rowLayout->setSpacing(s.rowSpacing);
  rowLayout->addWidget(well(s.well, s.wellSize.width(), s.wellSize.height()));
  // The fill takes its height from the well, so the two always line up.
  rowLayout->addWidget(fill(s.fill, s.wellSize.height()));
  layout->addWidget(row);
  return band;
}

}  // namespace

// Either argument may be null, and the other is still styled.
void styleDialogRoot(QDialog* dialog, QBoxLayout* root) {
  assertInterfaceThread();
  if (dialog != nullptr) {
    dialog->setObjectName(QStringLiteral("appDialog"));
    enableStyledBackground(dialog);
  }
  if (root != nullptr) {
    root->setContentsMargins(20, 20, 20, 20);
    root->setSpacing(12);
  }
}

QWidget* buildDialogTopBand() {
  return buildBand({"dialogTopBand",
                    13,
                    {5, 1, 5, 2},
                    "dialogTopRidge",
                    {3, 0, 3, 0},
                    6,
                    "dialogTrafficWell",
                    {50, 5},
                    "dialogTopFill"});
}

QWidget* buildTopChromeBand() {
  return buildBand({"topChromeBand",
                    15,
                    {6, 1, 6, 2},
                    "topChromeRidge",
                    {4, 0, 4, 0},
                    7,
                    "trafficLightWell",
                    {82, 7},
                    "topChromeFill"});
}

QWidget* buildDialogHeaderCard(const QString& title, const QString& body) {
  assertInterfaceThread();
  QWidget* card = styledWidget("dialogHeaderCard");
  auto* layout = new QVBoxLayout(card);
  layout->setContentsMargins(11, 9, 11, 9);
  layout->setSpacing(2);
  layout->addWidget(plainLabel(title.trimmed(), "dialogHeaderTitle", false));
  // A blank body gets no label at all, so the card does not keep an empty line and its spacing.
  if (const QString trimmed = body.trimmed(); !trimmed.isEmpty()) {
    layout->addWidget(plainLabel(trimmed, "dialogHeaderBody", true));
  }
  return card;
}

// The empty name leaves the panel with its default, "dialogInsetPanel".
Panel buildDialogInsetPanel() { return buildNamedDialogInsetPanel(QString()); }

// The returned layout belongs to the panel and is valid only as long as the panel lives. A name
// replaces the default one, so style rules written for "dialogInsetPanel" by name no longer match.
Panel buildNamedDialogInsetPanel(const QString& objectName) {
  assertInterfaceThread();
  QWidget* panel = styledWidget("dialogInsetPanel");
  if (!objectName.trimmed().isEmpty()) {
    panel->setObjectName(objectName);
  }
  auto* layout = new QVBoxLayout(panel);
  layout->setContentsMargins(11, 9, 11, 9);
  layout->setSpacing(7);
  return {panel, layout};
}

Panel buildInfoPanel() {
  assertInterfaceThread();
  QWidget* panel = styledWidget("settingsInfoPanel");
  auto* layout = new QVBoxLayout(panel);
  layout->setContentsMargins(10, 8, 10, 8);
  layout->setSpacing(6);
  return {panel, layout};
}

ActionGrid buildDialogActionGrid() {
  assertInterfaceThread();
  QWidget* grid = styledWidget("dialogActionGrid");
  auto* layout = new QGridLayout(grid);
  layout->setContentsMargins(5, 4, 5, 4);
  layout->setSpacing(7);
  return {grid, layout};
}

// Starts from the inset panel and then overrides its margins and spacing, which has to come after
// that call. Both labels are returned so the caller can change their text later; the card owns
// them.
UtilityHeaderCard buildUtilityHeaderCard(const QString& title, const QString& state) {
  Panel panel = buildNamedDialogInsetPanel(QStringLiteral("utilityHeaderCard"));
  panel.layout->setContentsMargins(10, 7, 10, 7);
  panel.layout->setSpacing(2);
  QLabel* titleLabel = plainLabel(title, "chatTitle", false);
  QLabel* stateLabel = plainLabel(state, "utilityStateText", true);
  panel.layout->addWidget(titleLabel);
  panel.layout->addWidget(stateLabel);
  return {panel.widget, titleLabel, stateLabel};
}

// Each argument is optional and handled by itself. Call it once for a sidebar, since every call
// inserts another chrome row.
void styleAdvancedDialogShell(QSplitter* splitter, QWidget* sidebar, QWidget* content,
                              QWidget* actionGrid) {
  assertInterfaceThread();
  if (splitter != nullptr) {
    splitter->setObjectName(QStringLiteral("dialogSplitter"));
    // Dragging the handle then stops at a pane's minimum size and cannot close the pane.
    splitter->setChildrenCollapsible(false);
    splitter->setHandleWidth(8);
  }
  if (sidebar != nullptr) {
    sidebar->setObjectName(QStringLiteral("dialogSidebar"));
    enableStyledBackground(sidebar);
    // The sidebar must already have its box layout. With no layout, or one of another kind, the
    // cast gives null and the row is left out.
    if (auto* box = qobject_cast<QBoxLayout*>(sidebar->layout())) {
      QWidget* row = styledWidget("dialogSidebarChromeRow");
      row->setFixedHeight(9);
      auto* rowLayout = new QHBoxLayout(row);
      rowLayout->setContentsMargins(2, 0, 2, 0);
      rowLayout->setSpacing(6);
      rowLayout->addWidget(well("dialogSidebarChromeWell", 34, 5));
      rowLayout->addWidget(fill("dialogSidebarChromeFill", 5));
      // Index 0 puts the row ahead of whatever the sidebar already holds, and the sidebar becomes
      // its owner.
      box->insertWidget(0, row);
    }
  }
  if (content != nullptr) {
    content->setObjectName(QStringLiteral("dialogContent"));
    enableStyledBackground(content);
  }
  if (actionGrid != nullptr) {
    // The same name that buildDialogActionGrid gives, so one set of style rules fits a grid from
    // either source.
    actionGrid->setObjectName(QStringLiteral("dialogActionGrid"));
    enableStyledBackground(actionGrid);
    actionGrid->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  }
}

ButtonRow newDialogButtonRow() {
  assertInterfaceThread();
  QWidget* row = styledWidget("dialogActionRow");
  row->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(9, 7, 9, 5);
  layout->setSpacing(7);
  return {row, layout};
}

QWidget* buildTrailingDialogButtons(const QList<QPushButton*>& buttons) {
  ButtonRow row = newDialogButtonRow();
  // Coming before the buttons, the stretch takes the spare width and pushes them to the trailing
  // edge in list order. The row becomes their parent, and an empty list still yields a row.
  row.layout->addStretch();
  for (QPushButton* button : buttons) {
    if (button != nullptr) {
      row.layout->addWidget(button);
    }
  }
  return row.widget;
}

QLabel* newPlainLabel(const QString& text, const QString& objectName, bool wordWrap) {
  assertInterfaceThread();
  auto* label = new QLabel;
  // Set before the text, so markup in a title or message is never read as rich text.
  label->setTextFormat(Qt::PlainText);
  label->setText(text);
  label->setObjectName(objectName);
  label->setWordWrap(wordWrap);
  return label;
}

QLabel* newDialogLeadLabel(const QString& text) {
  assertInterfaceThread();
  return plainLabel(text, "dialogLeadText", true);
}

}  // namespace dovavarod::kit
