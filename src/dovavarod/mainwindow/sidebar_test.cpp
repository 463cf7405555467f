// The sidebar, the tray and the announcements on Qt's offscreen platform, over a real core on a
// temporary data directory (DHT off). Contacts, channels, requests and messages are written
// through the real services; the desktop (tray, active state, attention) is a recording port.
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QLineEdit>
#include <QMenu>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPointer>
#include <QScopeGuard>
#include <QShortcut>
#include <QStatusBar>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <QTimer>
#include <chrono>
#include <optional>
#include <thread>

#include "dovavarod/bridge/fake_core_test_util.h"
#include "dovavarod/contacts/contacts_host.h"
#include "dovavarod/mainwindow/main_window.h"
#include "dovavarod/mainwindow/window_test_util.h"
#include "dovavarod/shares/shares_host.h"
#include "dovavarod/theme/qt_environment_test_util.h"
#include "dovavarod/theme/theme_xvfb_test_util.h"
#include "norvex/app/app_test_util.h"
#include "norvex/app/testing/profile.h"
#include "norvex/base/test_util.h"
#include "norvex/channels/service.h"
#include "norvex/invites/invites.h"
#include "norvex/invites/invites_test_util.h"
#include "norvex/messages/messages.h"

namespace dovavarod::mainwindow {

namespace {

using namespace std::chrono_literals;
using norvex::Context;
using windowtest::frameChild;
using windowtest::ModalAnswerer;
using windowtest::pumpUntil;

// The binary's one offscreen application comes from its main (window_test_main.cpp).

// The window's sidebar, conversation header and quick-reply widgets, by object name.
QListWidget* sourceList(mainWindow& w) { return frameChild<QListWidget*>(w, "sourceList"); }
QLineEdit* contactSearch(mainWindow& w) { return frameChild<QLineEdit*>(w, "contactSearch"); }
QLabel* emptyState(mainWindow& w) { return frameChild<QLabel*>(w, "sidebarEmptyState"); }
QLabel* chatTitle(mainWindow& w) { return frameChild<QLabel*>(w, "chatTitle"); }
QLabel* statusText(mainWindow& w) { return frameChild<QLabel*>(w, "statusBarText"); }
// The header's Accept and Reject, the two buttons of its request row.
QPushButton* requestButton(mainWindow& w, int which) {
  const auto buttons = frameChild<QWidget*>(w, "conversationHeader")
                           ->findChildren<QPushButton*>(QStringLiteral("sidebarButton"));
  return buttons.size() == 2 ? buttons[which] : nullptr;
}
QPushButton* acceptButton(mainWindow& w) { return requestButton(w, 0); }
QPushButton* rejectButton(mainWindow& w) { return requestButton(w, 1); }
QWidget* requestRow(mainWindow& w) { return acceptButton(w)->parentWidget(); }
QDialog* replyPopup(mainWindow& w) {
  return w.findChild<QDialog*>(QStringLiteral("quickReplyPopup"));
}
QLineEdit* replyInput(mainWindow& w) {
  return replyPopup(w)->findChild<QLineEdit*>(QStringLiteral("quickReplyInput"));
}
QLabel* replyBody(mainWindow& w) {
  return replyPopup(w)->findChild<QLabel*>(QStringLiteral("utilityStateText"));
}
void sendReply(mainWindow& w) {
  replyPopup(w)->findChild<QPushButton*>(QStringLiteral("primaryButton"))->click();
}
// The keyboard's next and previous entry.
void step(mainWindow& w, int delta) {
  emit w
      .findChild<QShortcut*>(delta > 0 ? QStringLiteral("nextContactShortcut")
                                       : QStringLiteral("previousContactShortcut"))
      ->activated();
}
void renderSidebar(mainWindow& w) { w.newContactsHost()->renderContacts(); }
// Saves a settings change as the window does and waits until the window holds it.
void changeSettings(mainWindow& w, const tasks::TaskRunner& runner,
                    std::function<void(settings::GUISettings&)> change) {
  w.saveSettingsInBackground(std::move(change));
  EXPECT_TRUE(windowtest::waitIdle(w, runner));
}

using norvex::kCtx;

struct FakeTray : TrayPort {
  bool messages = true;
  QRect geo;
  QString tip;
  bool visible = false;
  std::vector<std::pair<QString, QString>> shown;
  bool supportsMessages() const override { return messages; }
  void showMessage(const QString& title, const QString& body, int) override {
    shown.emplace_back(title, body);
  }
  QRect geometry() const override { return geo; }
  void setToolTip(const QString& text) override { tip = text; }
  void setContextMenu(QMenu*) override {}
  void show() override { visible = true; }
  void hide() override { visible = false; }
};

struct FakeDesktop : DesktopPort {
  bool tray = true;
  bool active = true;
  QPoint cursor{700, 450};
  std::vector<int> alerts;
  FakeTray* icon = nullptr;
  bool trayAvailable() const override { return tray; }
  std::unique_ptr<TrayPort> newTray(QWidget*, const QIcon&) override {
    auto t = std::make_unique<FakeTray>();
    icon = t.get();
    return t;
  }
  bool applicationActive() const override { return active; }
  void alert(QWidget*, int msec) override { alerts.push_back(msec); }
  QPoint cursorPos() const override { return cursor; }
  std::optional<QRect> availableGeometry() const override { return QRect(0, 0, 1440, 900); }
};

// The window's profile, with the recording desktop.
struct DesktopProfile : windowtest::Profile {
  std::shared_ptr<FakeDesktop> desktop = std::make_shared<FakeDesktop>();

  // A contact from a made-up identity's invite, as the user imports one.
  std::string addContact(const std::string& name, uint8_t seed) const {
    return windowtest::offInterface([&] {
      const auto id = norvex::invites::testing::MakeIdentity(name, seed);
      auto invite =
          norvex::invites::GenerateDirectMessageStringWithBootstrap(norvex::Duration(0), {}, id);
      EXPECT_TRUE(invite);
      auto accepted = boot().AcceptInvite(kCtx, *invite);
      EXPECT_TRUE(accepted) << accepted.error().Text();
      return id.Fingerprint;
    });
  }
  std::string addChannel(const std::string& name) const {
    return windowtest::offInterface([&]() -> std::string {
      auto ch = norvex::channels::Service(boot().Store(), storageKey())
                    .Create(kCtx, name, "", boot().Identity());
      EXPECT_TRUE(ch) << ch.error().Text();
      return ch ? ch->ID : "";
    });
  }
  std::unique_ptr<mainWindow> window() {
    MainWindowOptions o;
    o.desktop = desktop;
    o.refreshInterval = 1h;  // the tests refresh by hand
    return windowtest::Profile::window(o);
  }
};

// A peer with a profile of its own that asks the window's profile for a chat. The profile opens
// and closes off the interface thread, where the test main refuses the store.
struct Requester {
  std::unique_ptr<norvex::app::testing::TestApp> app;
  std::string fingerprint;
  std::string requestID;

  Requester(const DesktopProfile& p, const std::string& note) {
    windowtest::offInterface([&] {
      app = std::make_unique<norvex::app::testing::TestApp>();
      make(p, note);
    });
  }
  ~Requester() {
    windowtest::offInterface([&] { app.reset(); });
  }
  Requester(const Requester&) = delete;
  Requester& operator=(const Requester&) = delete;
  void make(const DesktopProfile& p, const std::string& note) {
    auto windowInvite = p.boot().CreateInvite("");
    EXPECT_TRUE(windowInvite);
    norvex::app::testing::TestApp& peer = *app;
    auto windowAtPeer = peer.app->AcceptInvite(kCtx, windowInvite->InviteString);
    EXPECT_TRUE(windowAtPeer) << windowAtPeer.error().Text();
    const auto local = peer.app->Identity();
    fingerprint = local.Fingerprint;
    auto ownInvite =
        norvex::invites::GenerateDirectMessageStringWithBootstrap(norvex::Duration(0), {}, local);
    // The window knows the peer too, so its row shows the request.
    EXPECT_TRUE(p.boot().AcceptInvite(kCtx, *ownInvite));
    auto sent = peer.requests().CreateOutbound(kCtx, local, windowAtPeer->first, *ownInvite, note);
    EXPECT_TRUE(sent) << sent.error().Text();
    auto received = norvex::contactrequests::Service(p.boot().Store(), p.storageKey())
                        .ReceiveInbound(kCtx, p.boot().Identity(), sent->Envelope);
    EXPECT_TRUE(received) << received.error().Text();
    requestID = sent->Stored.RequestID;
  }
};

// A peer with a profile of its own whose message the window's profile received and nobody read.
struct Sender {
  std::unique_ptr<norvex::app::testing::TestApp> app;
  std::string fingerprint;

  Sender(const DesktopProfile& p, const std::string& text) {
    windowtest::offInterface([&] {
      app = std::make_unique<norvex::app::testing::TestApp>();
      make(p, text);
    });
  }
  ~Sender() {
    windowtest::offInterface([&] { app.reset(); });
  }
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;
  void make(const DesktopProfile& p, const std::string& text) {
    auto windowInvite = p.boot().CreateInvite("");
    ASSERT_TRUE(windowInvite);
    auto windowAtPeer = app->app->AcceptInvite(kCtx, windowInvite->InviteString);
    ASSERT_TRUE(windowAtPeer) << windowAtPeer.error().Text();
    const auto local = app->app->Identity();
    fingerprint = local.Fingerprint;
    auto ownInvite =
        norvex::invites::GenerateDirectMessageStringWithBootstrap(norvex::Duration(0), {}, local);
    ASSERT_TRUE(ownInvite);
    ASSERT_TRUE(p.boot().AcceptInvite(kCtx, *ownInvite));
    auto sent = app->messages().SendDirect(kCtx, local, windowAtPeer->first, text);
    ASSERT_TRUE(sent) << sent.error().Text();
    auto received = norvex::messages::Service(p.boot().Store(), p.storageKey())
                        .ReceiveDirect(kCtx, p.boot().Identity(), sent->Envelope);
    ASSERT_TRUE(received) << received.error().Text();
  }
};

std::vector<std::string> titles(mainWindow& w) {
  std::vector<std::string> out;
  for (const auto& r : w.sidebarRows()) out.push_back((r.header ? "## " : "") + r.title);
  return out;
}

int rowOf(mainWindow& w, std::string_view needle) {
  const auto& rows = w.sidebarRows();
  for (size_t i = 0; i < rows.size(); ++i) {
    if (!rows[i].header && rows[i].title.find(needle) != std::string::npos)
      return static_cast<int>(i);
  }
  return -1;
}

// The pins as the window sets them, once their save is done.
void pin(DesktopProfile& p, mainWindow& w, const std::string& kind, const std::string& id) {
  w.setSidebarEntryPinned(kind, id, true);
  EXPECT_TRUE(windowtest::waitIdle(w, p.runner));
}

// The short refresh, run and waited for.
bool refreshAll(DesktopProfile& p, mainWindow& w) {
  w.refreshAll();
  return windowtest::waitIdle(w, p.runner);
}

// The background refresh, the one that reads the channels too.
bool refreshInBackground(mainWindow& w) {
  w.beginRefreshAll();
  return pumpUntil([&] { return !w.refreshRunning(); });
}

const std::string kContact = "\U0001F464 ";
const std::string kPin = "\U0001F4CC ";

TEST(SidebarWindow, SectionsSearchSelectionAndPins) {
  DesktopProfile p;
  ASSERT_TRUE(p.backend);
  const std::string ann = p.addContact("Ann", 0x31);
  const std::string bob = p.addContact("Bob", 0x32);
  const std::string general = p.addChannel("general");
  auto w = p.window();
  ASSERT_TRUE(w);
  ASSERT_TRUE(refreshInBackground(*w));
  EXPECT_EQ(titles(*w), (std::vector<std::string>{"## Messages", kContact + "Ann", kContact + "Bob",
                                                  "## Channels", "# general"}));
  EXPECT_FALSE(emptyState(*w)->isVisible());

  // Pins go through the settings table; the entry moves into its own section.
  w->setSelection("contact", bob);
  w->togglePinnedSelectedEntry();
  EXPECT_EQ(w->pinnedSidebarEntries(), (std::set<std::string>{"contact:" + bob}));
  ASSERT_TRUE(windowtest::waitIdle(*w, p.runner));
  EXPECT_EQ(windowtest::offInterface([&] { return p.backend->LoadSettings(kCtx); }).PinnedEntries,
            (std::vector<std::string>{"contact:" + bob}));
  pin(p, *w, "channel", " " + general + " ");
  pin(p, *w, "contact", "  ");  // a blank id is never pinned
  renderSidebar(*w);
  // Pinned contacts and channels mix by activity: the new channel has some, Bob none.
  EXPECT_EQ(titles(*w),
            (std::vector<std::string>{"## Pinned", kPin + "# general", kPin + kContact + "Bob",
                                      "## Messages", kContact + "Ann"}));
  EXPECT_EQ(sourceList(*w)->currentRow(), 2);
  EXPECT_EQ(w->sidebarRows()[2].titleColor, "#ffffff");
  EXPECT_EQ(w->sidebarRows()[2].secondColor, "rgba(255,255,255,0.86)");
  auto reopened = p.window();
  EXPECT_EQ(reopened->pinnedSidebarEntries().size(), 2u);

  // A click on a header selects the nearest entry; stepping never lands on a header.
  sourceList(*w)->setCurrentRow(3);  // "Messages"
  ASSERT_TRUE(pumpUntil([&] { return windowtest::selection(*w).second == ann; }));
  EXPECT_EQ(sourceList(*w)->currentRow(), 4);
  step(*w, 1);  // past the last entry: nothing moves
  EXPECT_EQ(sourceList(*w)->currentRow(), 4);
  step(*w, -1);
  EXPECT_EQ(sourceList(*w)->currentRow(), 2);
  ASSERT_TRUE(pumpUntil([&] { return windowtest::selection(*w).second == bob; }));

  // A search that hides the selection clears it; clearing the search does not bring it back.
  contactSearch(*w)->setText("  ANN ");
  EXPECT_EQ(titles(*w), (std::vector<std::string>{"## Messages", kContact + "Ann"}));
  EXPECT_EQ(windowtest::selection(*w), (std::pair<std::string, std::string>{"", ""}));
  EXPECT_EQ(sourceList(*w)->currentRow(), -1);
  contactSearch(*w)->setText("nothing");
  EXPECT_TRUE(emptyState(*w)->isVisibleTo(w.get()));
  EXPECT_EQ(emptyState(*w)->text(), "No contacts match this search.");
  contactSearch(*w)->setText("   ");
  EXPECT_FALSE(emptyState(*w)->isVisibleTo(w.get()));
  EXPECT_EQ(w->sidebarRows().size(), 5u);
  EXPECT_EQ(windowtest::selection(*w).second, "");
}

// A menu's entries in order: "-" for a separator, a disabled entry in brackets, a submenu as
// its title with its entries in braces.
std::string describe(const QMenu* menu) {
  std::string out;
  for (const QAction* a : menu->actions()) {
    if (!out.empty()) out += " | ";
    if (a->isSeparator()) {
      out += "-";
    } else if (const QMenu* sub = a->menu()) {
      EXPECT_EQ(sub->objectName(), "floatingMenu");
      out += a->text().toStdString() + " {" + describe(sub) + "}";
    } else {
      out += a->isEnabled() ? a->text().toStdString() : "[" + a->text().toStdString() + "]";
    }
  }
  return out;
}

TEST(SidebarWindow, ContextMenusOfRowsEmptySpaceAndTheTitle) {
  DesktopProfile p;
  ASSERT_TRUE(p.backend);
  const std::string ann = p.addContact("Ann", 0x31);
  const std::string general = p.addChannel("general");
  auto w = p.window();
  ASSERT_TRUE(w);
  w->resize(1100, 760);
  w->show();
  ASSERT_TRUE(refreshInBackground(*w));
  QListWidget* list = sourceList(*w);
  const auto rowPoint = [&](int row) { return list->visualItemRect(list->item(row)).center(); };
  const auto menuAt = [&](QPoint pos) {
    std::unique_ptr<QMenu> menu(w->newContactsContextMenu(pos));
    EXPECT_TRUE(menu);
    EXPECT_EQ(menu ? menu->objectName() : QString(), "floatingMenu");
    return menu;
  };
  // What a request on the widget runs: the menu's entries, read while it is open.
  const auto shownBy = [](QWidget* on, QPoint pos) {
    std::string shown = "(none)";
    QObject scope;  // a timer that finds no menu dies with the request
    QTimer::singleShot(0, &scope, [&] {
      if (auto* open = qobject_cast<QMenu*>(QApplication::activePopupWidget())) {
        shown = describe(open);
        open->close();
      }
    });
    emit on->customContextMenuRequested(pos);
    return shown;
  };
  const std::string general6 =
      "Refresh | Chat Requests | - | Share My Code | Save Invite File | Import Invite | "
      "Open Invite File";

  // A contact row selects the contact; browsing waits for local trust.
  const int annRow = rowOf(*w, "Ann");
  ASSERT_GE(annRow, 0);
  auto menu = menuAt(rowPoint(annRow));
  ASSERT_TRUE(menu);
  EXPECT_EQ(windowtest::selection(*w), (std::pair<std::string, std::string>{"contact", ann}));
  EXPECT_EQ(describe(menu.get()),
            "Open Chat | [Browse Files] | Info | Pin | More... {Send File | - | Remove Contact}");
  EXPECT_TRUE(menu->actions()[1]->toolTip().startsWith("Trust this contact locally"));
  EXPECT_EQ(menu->actions()[1]->statusTip(), menu->actions()[1]->toolTip());
  // The title's menu of the same contact has neither Open Chat nor Remove Contact.
  std::unique_ptr<QMenu> title(w->newSelectedConversationContextMenu());
  ASSERT_TRUE(title);
  EXPECT_EQ(title->parent(), chatTitle(*w));
  EXPECT_EQ(describe(title.get()), "[Browse Files] | Info | Pin | More... {Send File}");
  // Pin runs the toggle; the next menu offers Unpin.
  title->actions()[2]->trigger();
  EXPECT_EQ(w->pinnedSidebarEntries(), (std::set<std::string>{"contact:" + ann}));
  title.reset(w->newSelectedConversationContextMenu());
  EXPECT_EQ(describe(title.get()), "[Browse Files] | Info | Unpin | More... {Send File}");

  // A joined channel's row manages it.
  const int channelRow = rowOf(*w, "general");
  ASSERT_GE(channelRow, 0);
  menu = menuAt(rowPoint(channelRow));
  EXPECT_EQ(windowtest::selection(*w), (std::pair<std::string, std::string>{"channel", general}));
  EXPECT_EQ(describe(menu.get()),
            "Open Chat | Manage... {Share Member Code | Leave Channel | - | Status | Queue} | Pin");
  title.reset(w->newSelectedConversationContextMenu());
  EXPECT_EQ(describe(title.get()),
            "Manage... {Share Member Code | Leave Channel | - | Status | Queue} | Pin");
  EXPECT_EQ(shownBy(chatTitle(*w), QPoint(2, 2)), describe(title.get()));
  {
    // Leaving asks nothing: the channel stays, no longer joined.
    ModalAnswerer answer;
    title->actions()[0]->menu()->actions()[1]->trigger();
    EXPECT_TRUE(answer.titles.empty()) << answer.titles.front().toStdString();
    // The leave runs as a task of the window's: the channel stays, and is left once it ends.
    const auto left = [&] {
      const auto after = windowtest::offInterface(
          [&] { return p.backend->core()->ChannelsModule().ListChannels(kCtx); });
      return after && after->size() == 1u && !after->front().Joined;
    };
    EXPECT_TRUE(windowtest::pumpUntil(left, std::chrono::seconds(20)));
    ASSERT_TRUE(windowtest::waitIdle(*w, p.runner));
  }

  // A section header and empty space offer the general entries and keep the selection.
  ASSERT_TRUE(w->sidebarRows()[0].header);
  menu = menuAt(rowPoint(0));
  EXPECT_EQ(describe(menu.get()), general6);
  const QRect last = list->visualItemRect(list->item(list->count() - 1));
  const QPoint below(last.left() + 4, last.bottom() + 8);
  ASSERT_LT(below.y(), list->viewport()->height());
  ASSERT_EQ(list->itemAt(below), nullptr);
  menu = menuAt(below);
  EXPECT_EQ(describe(menu.get()), general6);
  EXPECT_EQ(shownBy(list, below), general6);
  EXPECT_EQ(windowtest::selection(*w), (std::pair<std::string, std::string>{"channel", general}));

  // Nothing selected: the title has no menu.
  w->setSelection("", "");
  EXPECT_EQ(w->newSelectedConversationContextMenu(), nullptr);
  EXPECT_EQ(shownBy(chatTitle(*w), QPoint(2, 2)), "(none)");
  menu.reset();
  title.reset();
  EXPECT_TRUE(list->viewport()->findChildren<QMenu*>().isEmpty());
  EXPECT_TRUE(chatTitle(*w)->findChildren<QMenu*>().isEmpty());
}

TEST(SidebarWindow, EmptyStateAndAFailedPinSave) {
  DesktopProfile p;
  ASSERT_TRUE(p.backend);
  auto w = p.window();
  ASSERT_TRUE(w);
  ASSERT_TRUE(refreshAll(p, *w));
  EXPECT_EQ(emptyState(*w)->text().toStdString(),
            "No contacts yet. Share your code or import one to get started.");
  contactSearch(*w)->setText("x");
  EXPECT_EQ(emptyState(*w)->text().toStdString(),
            "No contacts yet. Share your code or import one to get started.");

  // A store that refuses the pins: the error is shown and nothing changes.
  bridge::testing::FakeScript script;
  script.unwritable.insert("dovavarod.pinned_entries");
  auto cfg = norvex::config::Config{};
  auto fake = std::make_shared<bridge::Backend>(
      std::make_unique<bridge::testing::FakeCore>(cfg, std::move(script)), false,
      bridge::BackendOptions{.runner = &p.runner});
  MainWindowOptions o;
  o.runner = &p.runner;
  o.exitLoop = [](int) {};
  o.desktop = p.desktop;
  mainWindow fw(qApp, fake, o);
  fw.setSelection("contact", "fp");
  ModalAnswerer answer;
  fw.togglePinnedSelectedEntry();
  EXPECT_EQ(fw.pinnedSidebarEntries().size(), 1u);  // at once, until the save fails
  // A window made without create has no drain timer: the test drains.
  ASSERT_TRUE(pumpUntil([&] {
    fw.drainPendingUI();
    return answer.answered == 1;
  }));
  EXPECT_TRUE(fw.pinnedSidebarEntries().empty());
  EXPECT_TRUE(fw.guiSettings().PinnedEntries.empty());
}

TEST(SidebarWindow, BadgesAndTheInlineAccept) {
  DesktopProfile p;
  ASSERT_TRUE(p.backend);
  p.addContact("Ann", 0x31);
  Requester dana(p, " hi ");
  auto w = p.window();
  ASSERT_TRUE(w);
  ModalAnswerer answer;  // the start-up announcement of the request asks whether to open it
  ASSERT_TRUE(refreshAll(p, *w));
  {  // A draft typed in Dana's conversation stays with it when the selection moves back.
    auto host = w->newContactsHost();
    const auto before = host->selection();
    host->selectKeepingDraft("contact", dana.fingerprint);
    frameChild<QPlainTextEdit*>(*w, "composerInput")->setPlainText(QStringLiteral("  see\n you  "));
    host->selectKeepingDraft(before.first, before.second);
  }
  renderSidebar(*w);
  const int row = rowOf(*w, "[request]");
  ASSERT_GE(row, 0);
  const auto& r = w->sidebarRows()[static_cast<size_t>(row)];
  EXPECT_NE(r.title.find("  [request]  [draft]"), std::string::npos);
  EXPECT_EQ(r.second, "Draft: see you");
  EXPECT_TRUE(r.italic);
  // The row widget shows the texts as plain text, the second line in italics.
  QWidget* cell = sourceList(*w)->itemWidget(sourceList(*w)->item(row));
  ASSERT_NE(cell, nullptr);
  const auto labels = cell->findChildren<QLabel*>();
  ASSERT_EQ(labels.size(), 2);
  EXPECT_EQ(labels[0]->textFormat(), Qt::PlainText);
  EXPECT_TRUE(labels[1]->styleSheet().contains("italic"));

  // Selecting the contact shows the answer row; Accept disables both buttons until it is done.
  sourceList(*w)->setCurrentRow(row);
  ASSERT_TRUE(pumpUntil([&] { return requestRow(*w)->isVisibleTo(w.get()); }));
  acceptButton(*w)->click();
  EXPECT_FALSE(acceptButton(*w)->isEnabled());
  EXPECT_FALSE(rejectButton(*w)->isEnabled());
  ASSERT_TRUE(pumpUntil([&] { return acceptButton(*w)->isEnabled(); }));
  EXPECT_TRUE(rejectButton(*w)->isEnabled());
  auto stored = windowtest::offInterface([&] {
    return norvex::contactrequests::Service(p.boot().Store(), p.storageKey())
        .Lookup(kCtx, dana.requestID);
  });
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->State, "accepted");
  // The refresh after the answer runs as a task too.
  EXPECT_TRUE(pumpUntil(
      [&] { return !requestRow(*w)->isVisibleTo(w.get()) && rowOf(*w, "[request]") == -1; }));
}

bridge::InboundNotification alert(const std::string& fp, const std::string& id, int64_t at) {
  bridge::InboundNotification n;
  n.Contact.Fingerprint = fp;
  n.Contact.Nickname = "Nick " + fp.substr(0, 4);
  n.Message.MessageID = id;
  n.Message.BodyPlaintext = "hello\n  there";
  n.Message.CreatedAt = norvex::Time::FromUnix(at);
  return n;
}

// Each run records the requests it has seen; the next run's first refresh announces, once, a
// request that came while the program was closed (fetched from the mailbox at start-up), and
// not one the earlier run had seen.
TEST(SidebarWindow, TheFirstRefreshAnnouncesWhatCameSinceTheLastRun) {
  DesktopProfile p;
  ASSERT_TRUE(p.backend);
  Requester earlier(p, "");
  const auto stored = [&] {
    return windowtest::offInterface([&] { return p.backend->LoadSettings(kCtx).SeenRequests; });
  };
  {
    // The first run that keeps the record: it only records.
    auto w = p.window();
    ASSERT_TRUE(w);
    w->hide();
    ASSERT_TRUE(refreshAll(p, *w));
    EXPECT_TRUE(p.desktop->icon->shown.empty());
    ASSERT_TRUE(pumpUntil([&] {
      auto seen = stored();
      return seen && seen->contains(earlier.requestID);
    }));
  }
  // The requester's profile opens and closes off the interface thread, where the window's store
  // allows statements.
  std::optional<Requester> waiting;
  windowtest::offInterface([&] { waiting.emplace(p, "from the mailbox"); });
  auto w = p.window();
  ASSERT_TRUE(w);
  FakeTray& tray = *p.desktop->icon;
  w->hide();
  ASSERT_TRUE(refreshAll(p, *w));
  ASSERT_EQ(tray.shown.size(), 1u);
  EXPECT_TRUE(tray.shown[0].first.startsWith("Chat request from "))
      << tray.shown[0].first.toStdString();
  EXPECT_EQ(tray.shown[0].second, "from the mailbox");
  ASSERT_TRUE(refreshAll(p, *w));
  EXPECT_EQ(tray.shown.size(), 1u) << "once";
  ASSERT_TRUE(pumpUntil([&] {
    auto seen = stored();
    return seen && seen->contains(waiting->requestID) && seen->contains(earlier.requestID);
  }));
  windowtest::offInterface([&] { waiting.reset(); });
}

TEST(SidebarWindow, AnnouncementsOncePerRefresh) {
  DesktopProfile p;
  ASSERT_TRUE(p.backend);
  Requester dana(p, "");
  auto w = p.window();
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->hasTray());
  FakeTray& tray = *p.desktop->icon;
  w->hide();  // no confirmation is asked while the window is hidden
  // The first refresh records what the profile held at launch: the user was told of it in the
  // run that received it, so neither its messages nor its pending request are announced again.
  ASSERT_TRUE(refreshAll(p, *w));
  EXPECT_TRUE(tray.shown.empty());
  // A request that arrives while the window runs is announced, once. The requester's profile
  // opens and closes off the interface thread, where the window's store allows statements.
  std::optional<Requester> erin;
  windowtest::offInterface([&] { erin.emplace(p, ""); });
  ASSERT_TRUE(refreshAll(p, *w));
  windowtest::offInterface([&] { erin.reset(); });
  ASSERT_EQ(tray.shown.size(), 1u);
  EXPECT_TRUE(tray.shown[0].first.startsWith("Chat request from "));
  EXPECT_EQ(tray.shown[0].second, "Wants to start a chat with you.");
  ASSERT_TRUE(refreshAll(p, *w));
  EXPECT_EQ(tray.shown.size(), 1u);  // unchanged: not again

  w->maybeNotifyInboundMessagesFrom({alert("aaaa01", "m1", 10), alert("bbbb02", "m2", 10)});
  ASSERT_EQ(tray.shown.size(), 2u);  // one per pass: the greater fingerprint on a tie
  EXPECT_EQ(tray.shown[1].first, "New message from Nick bbbb");
  EXPECT_EQ(tray.shown[1].second, "hello there");
  w->maybeNotifyInboundMessagesFrom({alert("aaaa01", "m1", 10), alert("bbbb02", "m2", 10)});
  EXPECT_EQ(tray.shown.size(), 2u);

  // The open conversation of the visible, active window is recorded, not announced.
  w->show();
  w->setSelection("contact", "aaaa01");
  w->maybeNotifyInboundMessagesFrom({alert("aaaa01", "m3", 20)});
  EXPECT_EQ(tray.shown.size(), 2u);
  p.desktop->active = false;
  w->maybeNotifyInboundMessagesFrom({alert("aaaa01", "m3", 20)});
  EXPECT_EQ(tray.shown.size(), 2u);  // already seen
  w->maybeNotifyInboundMessagesFrom({alert("aaaa01", "m4", 30)});
  EXPECT_EQ(tray.shown.size(), 3u);
  EXPECT_EQ(p.desktop->alerts.back(), 6000);
  EXPECT_TRUE(replyPopup(*w)->isVisible());
  replyPopup(*w)->hide();
}

TEST(SidebarWindow, QuickReplyStoredByTheCore) {
  DesktopProfile p;
  ASSERT_TRUE(p.backend);
  const std::string ann = p.addContact("Ann", 0x31);
  auto w = p.window();
  ASSERT_TRUE(w);
  ASSERT_TRUE(refreshAll(p, *w));
  FakeTray& tray = *p.desktop->icon;
  bridge::InboundNotification n;
  n.Contact.Fingerprint = ann;
  n.Contact.Nickname = "<b>Ann</b>";
  w->showQuickReplyPopup(QStringLiteral("body"), n);
  EXPECT_EQ(replyBody(*w)->textFormat(), Qt::PlainText);
  EXPECT_EQ(replyBody(*w)->text(), "Reply to <b>Ann</b>\nbody");
  replyInput(*w)->setText("   ");
  sendReply(*w);  // blanks: nothing happens
  EXPECT_EQ(replyInput(*w)->text(), "   ");
  replyInput(*w)->setText("  on my way  ");
  sendReply(*w);
  EXPECT_TRUE(replyInput(*w)->text().isEmpty());
  ASSERT_TRUE(pumpUntil([&] { return !tray.shown.empty(); }));
  EXPECT_EQ(tray.shown.back().second, "Reply sent to Ann");
  EXPECT_FALSE(replyPopup(*w)->isVisible());
  auto conv = windowtest::offInterface([&] { return p.backend->Conversation(kCtx, ann); });
  ASSERT_TRUE(conv);
  ASSERT_EQ(conv->Messages.size(), 1u);
  EXPECT_EQ(conv->Messages[0].BodyPlaintext, "on my way");
  EXPECT_EQ(conv->Messages[0].Direction, "outbound");

  // A reply to someone who is not a contact fails: the error is shown, the text comes back.
  n.Contact.Fingerprint = "unknown";
  w->showQuickReplyPopup(QStringLiteral("body"), n);
  replyInput(*w)->setText("lost?");
  ModalAnswerer answer;
  sendReply(*w);
  ASSERT_TRUE(pumpUntil([&] { return answer.answered > 0; }));
  EXPECT_EQ(replyInput(*w)->text(), "lost?");
  replyPopup(*w)->hide();
}

// A message whose body is a whole invite is announced by its preview: the tray message, the
// popup and the status line all show the cut text.
TEST(SidebarWindow, ALongMessageIsAnnouncedByItsPreview) {
  DesktopProfile p;
  ASSERT_TRUE(p.backend);
  const std::string ann = p.addContact("Ann", 0x32);
  auto invite = windowtest::offInterface([&] { return p.boot().CreateInvite(""); });
  ASSERT_TRUE(invite);
  const std::string text = invite->InviteString;
  ASSERT_GT(text.size(), 240u);
  auto w = p.window();
  ASSERT_TRUE(w);
  ASSERT_TRUE(refreshAll(p, *w));
  FakeTray& tray = *p.desktop->icon;
  const QString preview = QString::fromStdString(text.substr(0, 119)) + QStringLiteral("\u2026");
  for (const bool popup : {true, false}) {
    SCOPED_TRACE(popup ? "popup" : "status line");
    changeSettings(*w, p.runner, [&](settings::GUISettings& s) { s.QuickReplyPopup = popup; });
    bridge::InboundNotification n;
    n.Contact.Fingerprint = ann;
    n.Contact.Nickname = "Ann";
    n.Message.MessageID = popup ? "m-popup" : "m-status";
    n.Message.BodyPlaintext = text;
    const size_t before = tray.shown.size();
    w->showInboundNotification(n);
    ASSERT_EQ(tray.shown.size(), before + 1);
    EXPECT_EQ(tray.shown.back().second, preview);
    if (popup) {
      EXPECT_EQ(replyBody(*w)->text(), QStringLiteral("Reply to Ann\n") + preview);
      replyPopup(*w)->hide();
    } else {
      EXPECT_TRUE(statusText(*w)->text().endsWith(preview)) << statusText(*w)->text().toStdString();
    }
  }
}

TEST(SidebarWindow, TrayBranchesThroughThePort) {
  DesktopProfile p;
  ASSERT_TRUE(p.backend);
  auto w = p.window();
  ASSERT_TRUE(w);
  w->show();
  // A single click toggles; the double click that follows it within the interval does not.
  p.desktop->icon->activated(TrayActivation::Trigger);
  EXPECT_FALSE(w->isVisible());
  p.desktop->icon->activated(TrayActivation::DoubleClick);
  EXPECT_FALSE(w->isVisible());
  p.desktop->icon->activated(TrayActivation::DoubleClick);  // alone: toggles
  EXPECT_TRUE(w->isVisible());
  p.desktop->icon->activated(TrayActivation::Context);
  EXPECT_TRUE(w->isVisible());

  // Attention only while the application is not active (or the window is minimised).
  w->requestUserAttention(0);
  EXPECT_TRUE(p.desktop->alerts.empty());
  p.desktop->active = false;
  w->requestUserAttention(0);
  EXPECT_EQ(p.desktop->alerts, (std::vector<int>{4000}));

  const QString before = statusText(*w)->text();
  w->newSharesHost()->showTransientStatus("   ", 1000);
  EXPECT_EQ(statusText(*w)->text(), before);
  w->newSharesHost()->showTransientStatus(" Saved ", 1000);
  EXPECT_EQ(statusText(*w)->text(), "Saved");
  ASSERT_TRUE(refreshAll(p, *w));
  EXPECT_TRUE(p.desktop->icon->tip.startsWith("Norvex\nTester\n0 contacts"));

  // Without a tray the popup anchors at the cursor, inside the screen's area.
  p.desktop->tray = false;
  auto bare = p.window();
  EXPECT_FALSE(bare->hasTray());
  bridge::InboundNotification n;
  n.Contact.Fingerprint = "fp";
  p.desktop->cursor = QPoint(1439, 899);
  bare->showQuickReplyPopup(QStringLiteral("body"), n);
  const QRect popup = replyPopup(*bare)->geometry();
  EXPECT_LE(popup.right(), 1440 - 10);
  EXPECT_LE(popup.bottom(), 900 - 10);
  EXPECT_GE(popup.left(), 10);
  replyPopup(*bare)->hide();
  // A blank fingerprint only shows the window.
  bare->hide();
  bare->newContactsHost()->focusConversation("  ");
  EXPECT_TRUE(bare->isVisible());
}

// grab() of a sidebar with pinned, unread, request and draft rows in the default and dark
// themes, saved next to the test binary as artifacts.
// Where the sidebar's pictures go: beside the test binary, with the platform in the name when it
// is not the offscreen one.
QString screenshotFolder() {
  QString dir = QCoreApplication::applicationDirPath() + "/sidebar_screenshots";
  if (const QString platform = QGuiApplication::platformName(); platform != "offscreen") {
    dir += "_" + platform;
  }
  return dir;
}

TEST(SidebarWindow, ScreenshotsInTwoThemes) {
  DesktopProfile p;
  ASSERT_TRUE(p.backend);
  const std::string ann = p.addContact("Ann", 0x31);
  p.addContact("Bob", 0x32);
  Requester dana(p, "");
  const Sender eve(p, "are you there?");  // unread: its row has the dot
  const std::string general = p.addChannel("general");
  auto w = p.window();
  ASSERT_TRUE(w);
  w->hide();  // the start-up request is announced without a confirmation
  ASSERT_TRUE(refreshInBackground(*w));
  pin(p, *w, "channel", general);
  w->newContactsHost()->selectKeepingDraft("contact", ann);
  frameChild<QPlainTextEdit*>(*w, "composerInput")
      ->setPlainText(QStringLiteral("see you at eight"));
  w->resize(840, 560);
  w->show();
  // The first refresh announces itself in the status line for a few seconds; a slow run would
  // take one picture with the status bar below the sidebar and one without. It ends here.
  QLabel* status = statusText(*w);
  if (const QString shown = status->text(); !shown.trimmed().isEmpty()) {
    w->newSharesHost()->showTransientStatus(shown, 0);
  }
  ASSERT_TRUE(
      pumpUntil([&] { return status->text().toStdString() == w->runtimeStatusLabelText(); }));
  const QString dir = screenshotFolder();
  ASSERT_TRUE(QDir().mkpath(dir));
  for (const char* themeName : {"default", "dark"}) {
    changeSettings(*w, p.runner, [&](settings::GUISettings& s) { s.Theme = themeName; });
    w->applyTheme();
    renderSidebar(*w);
    // The list lays its rows and their widgets out later, from the event loop.
    const auto settle = std::chrono::steady_clock::now() + 300ms;
    pumpUntil([&] { return std::chrono::steady_clock::now() > settle; });
    const QPixmap shot = frameChild<QWidget*>(*w, "sourceSidebar")->grab();
    EXPECT_FALSE(shot.isNull());
    EXPECT_TRUE(shot.save(dir + "/sidebar_" + themeName + ".png")) << themeName;
  }
  EXPECT_NE(rowOf(*w, "[request]"), -1);
  EXPECT_NE(rowOf(*w, "\u25cf"), -1);
  EXPECT_NE(rowOf(*w, "[draft]"), -1);
}

// The test above once more on a virtual X server: this binary runs it again there, as its only
// test, and the pictures land beside the offscreen ones.
TEST(SidebarWindow, ScreenshotsInTwoThemesOnX) {
  if (qEnvironmentVariableIsSet(theme::kOnXVariable)) GTEST_SKIP() << "this is the run on X";
  if (const std::string missing = theme::xvfb::missingTool(); !missing.empty()) {
    GTEST_SKIP() << missing;
  }
  theme::xvfb::Child server;
  const auto stopServer = qScopeGuard([&] { server.stop(); });
  const std::string display = theme::xvfb::startServer(server, "1280x800x24");
  if (display.empty()) GTEST_SKIP() << "Xvfb did not start here";
  std::vector<std::string> env = theme::xvfb::xcbEnvironment(display);
  env.push_back(std::string(theme::kOnXVariable) + "=1");
  // On X, Qt's D-Bus thread leaves a buffer of libdbus behind at exit; nothing of ours.
  QTemporaryDir scratch;
  ASSERT_TRUE(scratch.isValid());
  const QString suppressions = scratch.filePath(QStringLiteral("lsan.supp"));
  {
    QFile f(suppressions);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("leak:libdbus-1.so\n");
  }
  env.push_back("LSAN_OPTIONS=suppressions=" + suppressions.toStdString() +
                ":print_suppressions=0");
  const QString dir = QCoreApplication::applicationDirPath() + "/sidebar_screenshots_xcb";
  QDir(dir).removeRecursively();  // no pictures of an earlier run
  theme::xvfb::Child run;
  ASSERT_TRUE(
      run.start({"/proc/self/exe", "--gtest_filter=SidebarWindow.ScreenshotsInTwoThemes"}, env));
  std::string out;
  for (const auto until = std::chrono::steady_clock::now() + 120s;
       std::chrono::steady_clock::now() < until;) {
    pollfd ready{run.out, POLLIN, 0};
    if (::poll(&ready, 1, 500) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(run.out, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  int status = -1;
  for (const auto until = std::chrono::steady_clock::now() + 10s;
       run.pid > 0 && std::chrono::steady_clock::now() < until;) {
    if (::waitpid(run.pid, &status, WNOHANG) == run.pid) run.pid = -1;
    std::this_thread::sleep_for(10ms);
  }
  run.stop();  // ends a run that outlived its bound
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  EXPECT_NE(out.find("[  PASSED  ] 1 test."), std::string::npos) << out;

  const QImage light(dir + "/sidebar_default.png");
  const QImage dark(dir + "/sidebar_dark.png");
  ASSERT_FALSE(light.isNull() || dark.isNull());
  EXPECT_GT(light.width(), 200);
  EXPECT_EQ(light.size(), dark.size());
  EXPECT_NE(light, dark);  // the accents follow the theme
}

// Qt's port over a real QSystemTrayIcon: what the window sets reaches the icon, each of Qt's
// activation reasons arrives as the port's own, a clicked message is passed on, and the icon
// goes with the port.
TEST(SidebarWindow, QtTraySmoke) {
  QWidget parent;
  QPixmap picture(16, 16);
  picture.fill(Qt::darkCyan);
  auto tray = DesktopPort::qt()->newTray(&parent, QIcon(picture));
  const auto icons = parent.findChildren<QSystemTrayIcon*>();
  ASSERT_EQ(icons.size(), 1);
  QSystemTrayIcon* icon = icons.front();
  EXPECT_FALSE(icon->icon().isNull());
  tray->setToolTip(QStringLiteral("Norvex\nTester"));
  EXPECT_EQ(icon->toolTip(), QStringLiteral("Norvex\nTester"));
  QMenu menu;
  tray->setContextMenu(&menu);
  EXPECT_EQ(icon->contextMenu(), &menu);
  EXPECT_FALSE(icon->isVisible());
  tray->show();
  EXPECT_TRUE(icon->isVisible());
  tray->hide();
  EXPECT_FALSE(icon->isVisible());
  EXPECT_EQ(tray->supportsMessages(), QSystemTrayIcon::supportsMessages());

  // No handler set yet: an activation is dropped.
  emit icon->activated(QSystemTrayIcon::Trigger);
  std::vector<TrayActivation> got;
  int clicked = 0;
  tray->activated = [&](TrayActivation a) { got.push_back(a); };
  tray->messageClicked = [&] { ++clicked; };
  const std::pair<QSystemTrayIcon::ActivationReason, TrayActivation> reasons[] = {
      {QSystemTrayIcon::Trigger, TrayActivation::Trigger},
      {QSystemTrayIcon::DoubleClick, TrayActivation::DoubleClick},
      {QSystemTrayIcon::Context, TrayActivation::Context},
      {QSystemTrayIcon::MiddleClick, TrayActivation::Other},
      {QSystemTrayIcon::Unknown, TrayActivation::Other},
  };
  std::vector<TrayActivation> want;
  for (const auto& [reason, activation] : reasons) {
    emit icon->activated(reason);
    want.push_back(activation);
  }
  EXPECT_EQ(got, want);
  emit icon->messageClicked();
  EXPECT_EQ(clicked, 1);

  const QPointer<QSystemTrayIcon> watched(icon);
  tray.reset();
  EXPECT_TRUE(watched.isNull());
}

}  // namespace
}  // namespace dovavarod::mainwindow
