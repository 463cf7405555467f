#pragma once

class QString;
class QWidget;

namespace dovavarod::kit {

// The widgets the sidebar puts into its list rows. Both take plain values, show their texts as
// plain text, neither wrapped nor elided, and return a widget without a parent (the list takes
// it). Interface thread only.

// "sourceSectionHeader": the well "sourceSectionWell", the trimmed title
// ("sourceSectionHeaderLabel") and the divider "sourceSectionDivider"; fixed height 22.
QWidget* buildSidebarSectionHeader(const QString& title);

// A transparent row with the trimmed title (11 px, weight 600, in titleColor) and, when the
// trimmed second text is not empty, the second line (10 px, in secondColor, italic when asked).
QWidget* buildSidebarEntryWidget(const QString& title, const QString& second,
                                 const QString& titleColor, const QString& secondColor,
                                 bool italic);

}  // namespace dovavarod::kit
