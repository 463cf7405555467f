// The channel dialogs on Qt's offscreen platform: the Channel Manager over a real core with DHT
// off, then three real cores on loopback (an owner and two members) driven through their
// windows: member invites, the import, sends from the composer, Status, Queue and the Refresh
// Overview. Modal dialogs are answered by scripts.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <regex>

#include "dovavarod/mainwindow/main_window.h"
#include "dovavarod/mainwindow/window_test_util.h"
#include "dovavarod/viewmodels/sidebar_labels.h"
#include "norvex/base/test_util.h"

namespace dovavarod::mainwindow {

struct ChannelDialogsTestAccess {
  static void manager(mainWindow& w) { w.showChannelsDialog(); }
  static void status(mainWindow& w, const std::string& ref) { w.showChannelStatusDialog(ref); }
  static void queue(mainWindow& w, const std::string& ref) { w.showChannelQueueDialog(ref); }
  static void overview(mainWindow& w) { w.showChannelRefreshOverviewDialog(); }
  static void share(mainWindow& w, const std::string& id) { w.shareChannelByID(id); }
  static void select(mainWindow& w, const std::string& kind, const std::string& id) {
    w.setSelection(kind, id);
  }
  static std::pair<std::string, std::string> selection(const mainWindow& w) {
    return {w.selectedKind, w.selected};
  }
  static size_t contactCount(const mainWindow& w) { return w.contacts.size(); }
  static void send(mainWindow& w, const std::string& kind, const std::string& id,
                   const std::string& text) {
    w.setSelection(kind, id);
    w.composer->setPlainText(QString::fromStdString(text));
    w.sendCurrentMessage();
  }
  static QString composerText(const mainWindow& w) { return w.composer->toPlainText(); }
  static void import(mainWindow& w, const std::string& text) { w.importInvite(text); }
};

namespace {

using namespace std::chrono_literals;
using namespace windowtest;
using Access = ChannelDialogsTestAccess;
using norvex::kCtx;
namespace fs = std::filesystem;

// The binary's one offscreen application comes from main_window_test.cpp.

QPushButton* buttonByText(QWidget* d, const QString& text) {
  for (auto* b : d->findChildren<QPushButton*>()) {
    if (b->text() == text) return b;
  }
  return nullptr;
}

QListWidget* listAt(QWidget* d, int index) {
  const auto lists = d->findChildren<QListWidget*>(QStringLiteral("inspectorList"));
  return index < lists.size() ? lists[index] : nullptr;
}

QStringList rows(QListWidget* list) {
  QStringList out;
  for (int i = 0; i < list->count(); ++i) out << list->item(i)->text();
  return out;
}

QString cardTitle(QWidget* d) { return d->findChild<QLabel*>(QStringLiteral("chatTitle"))->text(); }

QString cardState(QWidget* d) {
  return d->findChildren<QLabel*>(QStringLiteral("utilityStateText")).front()->text();
}

QStringList infoTexts(QWidget* d) {
  QStringList out;
  for (auto* l : d->findChildren<QLabel*>(QStringLiteral("dialogInfoText"))) out << l->text();
  return out;
}

QString noticeText(QWidget* d) {
  const auto all = infoTexts(d);
  return all.isEmpty() ? QString() : all.back();
}

// Opens the list's context menu at its first row (or its top when empty); the next step sees
// the menu.
void openContextMenu(QListWidget* list) {
  const QRect first = list->count() > 0 ? list->visualItemRect(list->item(0)) : QRect(2, 2, 1, 1);
  emit list->customContextMenuRequested(first.center());
}

QStringList menuTexts(QWidget* popup) {
  QStringList out;
  if (auto* menu = qobject_cast<QMenu*>(popup)) {
    for (QAction* a : menu->actions()) out << (a->isSeparator() ? QStringLiteral("-") : a->text());
  }
  return out;
}

// The step that types into a channel prompt and accepts it.
ModalScript::Step typeTarget(const QString& reference, const QString& password = {}) {
  return [reference, password](QWidget* d) {
    d->findChild<QLineEdit*>(QStringLiteral("channelReferenceField"))->setText(reference);
    d->findChild<QLineEdit*>(QStringLiteral("channelPasswordField"))->setText(password);
    d->findChild<QPushButton*>(QStringLiteral("primaryButton"))->click();
    return true;
  };
}

// A step that closes the dialog on top after noting its title and last details text.
ModalScript::Step noteAndClose(QString* title, QString* text) {
  return [title, text](QWidget* d) {
    if (title != nullptr) *title = d->windowTitle();
    if (text != nullptr) *text = noticeText(d);
    qobject_cast<QDialog*>(d)->reject();
    return true;
  };
}

std::vector<norvex::channels::Channel> channelsOf(const Profile& p) {
  return offInterface([&] {
    auto list = p.backend->core()->ChannelsModule().ListChannels(kCtx);
    EXPECT_TRUE(list) << list.error().Text();
    return list ? *list : std::vector<norvex::channels::Channel>{};
  });
}

TEST(ChannelManager, EmptyCreateSelectionAndAMissingChannel) {
  Profile p;
  ASSERT_TRUE(p.backend);
  auto w = p.window();
  ASSERT_TRUE(w);

  // No channels: only Refresh Overview and Refresh, which does nothing without a selection.
  QStringList emptyRows{"?"}, emptyMenu;
  QString emptyTitle, emptyState, blankKept;
  {
    ModalScript script({
        [&](QWidget* d) {
          emptyRows = rows(listAt(d, 0));
          emptyTitle = cardTitle(d);
          emptyState = cardState(d);
          openContextMenu(listAt(d, 0));
          return true;
        },
        [&](QWidget* menu) {
          if (qobject_cast<QMenu*>(menu) == nullptr) return false;
          emptyMenu = menuTexts(menu);
          menu->close();
          return true;
        },
        [&](QWidget* d) {
          if (qobject_cast<QMenu*>(d) != nullptr) return false;
          buttonByText(d, "New Channel")->click();
          return true;
        },
        [&](QWidget* prompt) {
          // A blank name keeps the prompt open.
          prompt->findChild<QLineEdit*>(QStringLiteral("channelReferenceField"))->setText("  ");
          prompt->findChild<QPushButton*>(QStringLiteral("primaryButton"))->click();
          blankKept = prompt->isVisible() ? prompt->windowTitle() : QString();
          return true;
        },
        typeTarget(" ops "),
    });
    Access::manager(*w);
    EXPECT_TRUE(script.done());
  }
  EXPECT_TRUE(emptyRows.isEmpty());
  EXPECT_EQ(emptyTitle, "Channel Manager");
  EXPECT_EQ(emptyState, "Select a channel to open the room history.");
  EXPECT_EQ(emptyMenu, (QStringList{"Refresh Overview", "Refresh"}));
  EXPECT_EQ(blankKept, "New Channel");
  // Creating closed the manager on the new channel's chat.
  const auto made = channelsOf(p);
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0].Name, "ops");
  EXPECT_EQ(Access::selection(*w), (std::pair<std::string, std::string>{"channel", made[0].ID}));
  const QString row = QString::fromStdString(
      "#ops  \u00b7  " + viewmodels::shortFingerprint(made[0].ID) + "  \u00b7  joined");

  // Opened again on that chat: its row is current; a duplicate name is an error over the open
  // manager, and an unchanged Refresh keeps every row.
  QString current, title, details, errorText, stillOpen;
  QStringList menu;
  bool sameItems = false;
  {
    ModalScript script({
        [&](QWidget* d) {
          current = listAt(d, 0)->currentItem() ? listAt(d, 0)->currentItem()->text() : "";
          title = cardTitle(d);
          details = infoTexts(d).join("|");
          openContextMenu(listAt(d, 0));
          return true;
        },
        [&](QWidget* m) {
          if (qobject_cast<QMenu*>(m) == nullptr) return false;
          menu = menuTexts(m);
          m->close();
          return true;
        },
        [&](QWidget* d) {
          if (qobject_cast<QMenu*>(d) != nullptr) return false;
          buttonByText(d, "New Channel")->click();
          return true;
        },
        typeTarget("ops"),
        noteAndClose(nullptr, &errorText),
        [&](QWidget* d) {
          stillOpen = d->windowTitle();
          QListWidgetItem* before = listAt(d, 0)->item(0);
          buttonByText(d, "Refresh")->click();
          sameItems = listAt(d, 0)->item(0) == before && listAt(d, 0)->currentRow() == 0;
          qobject_cast<QDialog*>(d)->accept();
          return true;
        },
    });
    Access::manager(*w);
    EXPECT_TRUE(script.done());
  }
  EXPECT_EQ(current, row);
  EXPECT_EQ(title, "#ops");
  EXPECT_NE(details.indexOf("access: open\nyour role: owner"), -1) << details.toStdString();
  EXPECT_EQ(menu, (QStringList{"Open Chat", "Share Member Code", "Leave Channel", "Status", "Queue",
                               "-", "Refresh Overview", "Refresh"}));
  EXPECT_FALSE(errorText.isEmpty());
  EXPECT_EQ(stillOpen, "Channels");
  EXPECT_TRUE(sameItems);
  EXPECT_EQ(channelsOf(p).size(), 1u) << "nothing stored by the refused create";

  // A channel of the main window that the list lacks: nothing current, the card empty and the
  // five commands disabled, but the id stays, so the menu offers the channel's entries.
  Access::select(*w, "channel", "no-such-channel");
  QString missingTitle, missingCurrent = "?";
  std::vector<bool> enabled;
  QStringList missingMenu;
  {
    ModalScript script({
        [&](QWidget* d) {
          missingTitle = cardTitle(d);
          missingCurrent = listAt(d, 0)->currentItem() ? "row" : "";
          for (const char* t :
               {"Share Member Code", "Leave Channel", "Status", "Queue", "Refresh Overview"}) {
            enabled.push_back(buttonByText(d, t)->isEnabled());
          }
          QListWidget* list = listAt(d, 0);
          emit list->customContextMenuRequested(QPoint(2, list->viewport()->height() - 2));
          return true;
        },
        [&](QWidget* m) {
          if (qobject_cast<QMenu*>(m) == nullptr) return false;
          missingMenu = menuTexts(m);
          m->close();
          return true;
        },
        [&](QWidget* d) {
          if (qobject_cast<QMenu*>(d) != nullptr) return false;
          qobject_cast<QDialog*>(d)->accept();
          return true;
        },
    });
    Access::manager(*w);
    EXPECT_TRUE(script.done());
  }
  EXPECT_EQ(missingTitle, "Channel Manager");
  EXPECT_EQ(missingCurrent, "");
  EXPECT_EQ(enabled, (std::vector<bool>{false, false, false, false, false}));
  EXPECT_EQ(missingMenu.front(), "Open Chat");
}

}  // namespace
}  // namespace dovavarod::mainwindow
