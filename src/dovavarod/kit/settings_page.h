#pragma once

// The building blocks of the settings dialog's pages, and the repolish that makes a widget take
// up a newly installed style sheet. Interface thread only.

class QGridLayout;
class QLabel;
class QString;
class QVBoxLayout;
class QWidget;

namespace dovavarod::kit {

// A settings tab page: "settingsPage" holding the header strip "settingsPageHeader" (the title
// as "settingsPageTitle") over the panel "settingsPanel", whose first child is the two-column
// form "settingsForm" (labels at least 116 wide, fields at least 340 and stretching).
struct SettingsPage {
  QWidget* page = nullptr;
  QGridLayout* form = nullptr;   // labels in column 0, fields in column 1
  QVBoxLayout* panel = nullptr;  // further widgets below the form
};
SettingsPage newSettingsPage(const QString& title);

// "settingsToggleGroup" (margins 8, 7, 8, 7; spacing 4) for the caller's check boxes.
struct SettingsToggleGroup {
  QWidget* widget = nullptr;
  QVBoxLayout* layout = nullptr;
};
SettingsToggleGroup newSettingsToggleGroup();

// A form label: "settingsFieldLabel", one line, at least 18 high, right-aligned and centred.
void styleSettingsFieldLabel(QLabel* label);
// A help text: "settingsHelpText", word-wrapped.
void styleSettingsHelpText(QLabel* label);

// Unpolishes the widget, clears its own style sheet, and polishes and repaints it, so it draws
// with the application's current sheet. Null does nothing.
void repolishWidget(QWidget* widget);

}  // namespace dovavarod::kit
