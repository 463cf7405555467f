#pragma once

// What the channel dialogs share: their texts, the rows of their lists, and the pieces of their
// shells.

#include <QComboBox>
#include <QDialog>
#include <QListWidget>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSplitter>
#include <QString>
#include <QVBoxLayout>
#include <string>
#include <string_view>
#include <vector>

#include "dovavarod/kit/chrome.h"
#include "dovavarod/kit/styling.h"
#include "dovavarod/kit/texts.h"
#include "norvex/app/channels.h"

namespace dovavarod::channels {

using kit::qtext;

// A prompt's choice of contacts, one entry per contact in order: its label, "  ·  " and its short
// fingerprint.
QComboBox* newContactChoice(const std::vector<norvex::contacts::Contact>& contacts,
                            const QString& objectName);

// The row whose key equals wanted exactly, or -1.
template <typename T, typename Key>
int rowOf(const std::vector<T>& items, const std::string& wanted, Key key) {
  for (size_t i = 0; i < items.size(); ++i) {
    if (key(items[i]) == wanted) return static_cast<int>(i);
  }
  return -1;
}

// Refills a list with texts; the list's own change signals are held back meanwhile, so the
// selection the caller remembers stays.
template <typename T, typename Text>
void refillList(QListWidget* list, const std::vector<T>& items, Text text) {
  const QSignalBlocker quiet(list);
  list->clear();
  for (const T& item : items) list->addItem(text(item));
  list->setCurrentRow(-1);
}

// A pane or grid of a channel dialog: no margins, 8 pixels between its pieces.
template <class Layout>
Layout* newChannelPane(QWidget* pane) {
  auto* layout = new Layout(pane);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(8);
  return layout;
}

// A button of a channel dialog's action grid.
inline QPushButton* channelGridButton(const std::string& text) {
  auto* b = new QPushButton(qtext(text));
  b->setObjectName(QStringLiteral("sidebarButton"));
  return b;
}

// A channel dialog's shell: modal and styled, with its top band and header card; the rest goes
// into the returned layout.
inline QVBoxLayout* channelDialogShell(QDialog* dialog, const char* name, const QString& title,
                                       const QString& header, const QString& body, int minWidth,
                                       int minHeight) {
  dialog->setObjectName(QString::fromLatin1(name));
  dialog->setWindowTitle(title);
  dialog->setModal(true);
  dialog->setMinimumSize(minWidth, minHeight);
  auto* root = new QVBoxLayout(dialog);
  kit::styleDialogRoot(dialog, root);
  root->addWidget(kit::buildDialogTopBand());
  root->addWidget(kit::buildDialogHeaderCard(header, body));
  return root;
}

// Puts the two panes into the splitter (the right one takes what the dialog grows by), styles
// the shell with the action grid, and ends the dialog with its Close button.
inline void finishChannelDialogShell(QDialog* dialog, QVBoxLayout* root, QSplitter* splitter,
                                     QWidget* left, QWidget* right, QWidget* grid, QList<int> sizes,
                                     const QString& closeText) {
  splitter->addWidget(left);
  splitter->addWidget(right);
  splitter->setStretchFactor(0, 0);
  splitter->setStretchFactor(1, 1);
  splitter->setSizes(sizes);
  kit::styleAdvancedDialogShell(splitter, left, right, grid);
  root->addWidget(splitter, 1);
  auto* close = new QPushButton(closeText);
  root->addWidget(kit::buildTrailingDialogButtons({close}));
  QObject::connect(close, &QPushButton::clicked, dialog, &QDialog::accept);
}

}  // namespace dovavarod::channels
