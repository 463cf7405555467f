/*
 * Builds one dialog with a sample of the widgets that the style sheet rules address by type or
 * object name, so that tests can compare drawn pixels with the theme colours. The constructor puts
 * the widgets in the state to be measured and leaves showing and activating the dialog to its
 * user. A QApplication must exist before one is built.
 */
#pragma once

#include <QCheckBox>
#include <QDialog>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QScrollBar>
#include <QTabBar>
#include <QVBoxLayout>
#include <QWidget>

namespace dovavarod::theme {

// The pieces the sheet styles, on one dialog.
inline constexpr int kGalleryWidth = 420;
inline constexpr int kGalleryHeight = 480;

// The layouts hand every widget to the dialog, directly or through a parent, so the pointers stay
// valid as long as the Gallery does and must not be deleted.
struct Gallery {
  QDialog dialog;
  QLineEdit* edit = nullptr;
  QListWidget* list = nullptr;
  QPushButton* primary = nullptr;

  Gallery() {
    dialog.setObjectName("appDialog");
    dialog.setAttribute(Qt::WA_StyledBackground, true);
    auto* root = new QVBoxLayout(&dialog);
    root->setContentsMargins(20, 20, 20, 20);
    root->setSpacing(12);
    auto* header = new QWidget;
    header->setObjectName("dialogHeaderCard");
    header->setAttribute(Qt::WA_StyledBackground, true);
    header->setMinimumHeight(30);
    root->addWidget(header);
    auto* panel = new QWidget;
    panel->setObjectName("dialogInsetPanel");
    panel->setAttribute(Qt::WA_StyledBackground, true);
    auto* fields = new QVBoxLayout(panel);
    list = new QListWidget;
    list->addItems({"First", "Second", "Third"});
    list->setCurrentRow(1);
    list->setFixedHeight(110);
    fields->addWidget(list);
    edit = new QLineEdit("selected text here");
    // Selected text is what shows the theme's selection colour; without it the pixel search in the
    // line edit finds none.
    edit->selectAll();
    fields->addWidget(edit);
    auto* picker = new QPushButton("Picker");
    picker->setObjectName("pickerButton");
    fields->addWidget(picker);
    auto* tabs = new QTabBar;
    tabs->setObjectName("settingsTabBar");
    tabs->addTab("General");
    tabs->addTab("Appearance");
    fields->addWidget(tabs);
    auto* check = new QCheckBox("Show tray notifications");
    check->setChecked(true);
    fields->addWidget(check);
    auto* bar = new QScrollBar(Qt::Horizontal);
    fields->addWidget(bar);
    root->addWidget(panel, 1);
    auto* buttons = new QWidget;
    auto* row = new QHBoxLayout(buttons);
    primary = new QPushButton("Save");
    primary->setObjectName("primaryButton");
    row->addStretch();
    row->addWidget(primary);
    row->addWidget(new QPushButton("Close"));
    root->addWidget(buttons);
    dialog.resize(kGalleryWidth, kGalleryHeight);
  }
};

}  // namespace dovavarod::theme
