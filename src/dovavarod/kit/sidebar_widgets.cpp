/*
 * Builds the sidebar's header and entry rows as small widget trees whose root has no parent, so
 * the caller has to take it over. Fixed looks are set through inline style sheets, while the named
 * parts can also be addressed by an outer sheet. Texts are trimmed and shown as plain text, so
 * markup in a title appears literally.
 */
#include "dovavarod/kit/sidebar_widgets.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "dovavarod/kit/styling.h"

namespace dovavarod::kit {
namespace {

// Ends with a semicolon so that further properties can be appended. A titleColor of " #333 " gives
// "background: transparent; border: 0; color: #333; font-size: 11px; font-weight: 600;".
const QString kTransparent = QStringLiteral("background: transparent; border: 0;");

QWidget* styledPart(const QString& name) {
  auto* w = new QWidget;
  w->setObjectName(name);
  enableStyledBackground(w);
  return w;
}

QLabel* rowLabel(const QString& text, const QString& sheet) {
  auto* label = new QLabel(text.trimmed());
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(false);
  label->setStyleSheet(sheet);
  return label;
}

}  // namespace

QWidget* buildSidebarSectionHeader(const QString& title) {
  auto* header = new QWidget;
  header->setObjectName(QStringLiteral("sourceSectionHeader"));
  enableFloatingStyledBackground(header);
  header->setStyleSheet(kTransparent);
  // The margins of 4 and 1 leave 17 of the 22 for the label.
  header->setFixedHeight(22);
  auto* layout = new QHBoxLayout(header);
  layout->setContentsMargins(6, 4, 6, 1);
  layout->setSpacing(6);
  QWidget* well = styledPart(QStringLiteral("sourceSectionWell"));
  well->setFixedSize(22, 5);
  auto* label = new QLabel(title.trimmed());
  label->setObjectName(QStringLiteral("sourceSectionHeaderLabel"));
  label->setTextFormat(Qt::PlainText);
  QWidget* divider = styledPart(QStringLiteral("sourceSectionDivider"));
  divider->setFixedHeight(1);
  // The divider takes the width the others leave: in a header 200 wide, 12 of margins, 22 of well
  // and 12 of spacing leave 154 for label and divider.
  divider->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  layout->addWidget(well);
  layout->addWidget(label);
  layout->addWidget(divider);
  return header;
}

QWidget* buildSidebarEntryWidget(const QString& title, const QString& second,
                                 const QString& titleColor, const QString& secondColor,
                                 bool italic) {
  auto* row = new QWidget;
  row->setStyleSheet(kTransparent);
  auto* layout = new QVBoxLayout(row);
  layout->setContentsMargins(2, 1, 2, 1);
  layout->setSpacing(1);
  layout->addWidget(rowLabel(title, kTransparent + QStringLiteral(" color: ") +
                                        titleColor.trimmed() +
                                        QStringLiteral("; font-size: 11px; font-weight: 600;")));
  // A second text of blanks alone adds no label, so the row stays one line high.
  if (!second.trimmed().isEmpty()) {
    QString sheet = kTransparent + QStringLiteral(" color: ") + secondColor.trimmed() +
                    QStringLiteral("; font-size: 10px;");
    if (italic) sheet += QStringLiteral(" font-style: italic;");
    layout->addWidget(rowLabel(second, sheet));
  }
  return row;
}

}  // namespace dovavarod::kit
