// The channel dialogs on Qt's offscreen platform: the Channel Manager over a real core with DHT
// off, then three real cores on loopback (an owner and two members) driven through their
// windows: member invites, the import, sends from the composer, Status, Queue and the Refresh
// Overview; last, an owner whose member no longer answers. Modal dialogs are answered by scripts,
// which read a dialog once the window's channel calls have come back.
#include "dovavarod/channels/channel_dialogs.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include "dovavarod/mainwindow/main_window.h"
#include "dovavarod/mainwindow/window_test_util.h"
#include "dovavarod/tasks/interface_thread.h"
#include "dovavarod/viewmodels/sidebar_labels.h"
#include "norvex/app/testing/profile.h"
#include "norvex/base/test_util.h"
#include "norvex/channels/exchange/delivery.h"
#include "norvex/channels/service.h"

namespace dovavarod::channels {
namespace {

using namespace std::chrono_literals;
using namespace mainwindow::windowtest;
using mainwindow::mainWindow;
using norvex::kCtx;
namespace fs = std::filesystem;

// The binary's one offscreen application comes from its main (window_test_main.cpp).

// True when no window has a channel call running: what a step reads has been shown.
bool settled() {
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (auto* m = dynamic_cast<mainWindow*>(w); m && m->channelDialogs().callsRunning() > 0) {
      return false;
    }
  }
  return true;
}

// The step runs once the window's channel calls have come back; until then it waits.
ModalScript::Step whenSettled(std::function<bool(QWidget*)> step) {
  return [step = std::move(step)](QWidget* d) { return settled() && step(d); };
}

// The window's conversation title: which conversation it shows.
QString chatTitleOf(const mainWindow& w) {
  return w.findChild<QLabel*>(QStringLiteral("chatTitle"))->text();
}

// Sends text from the composer to the conversation kind and id, as the user would.
void sendFromComposer(mainWindow& w, const std::string& kind, const std::string& id,
                      const std::string& text) {
  w.setSelection(kind, id);
  w.findChild<QPlainTextEdit*>(QStringLiteral("composerInput"))
      ->setPlainText(QString::fromStdString(text));
  w.findChild<QPushButton*>(QStringLiteral("accentButton"))->click();
}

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

// Clicks after the step returned, so that a modal the click opens runs its loop from the event
// loop and not inside the step.
void clickLater(QPushButton* b) { QTimer::singleShot(0, b, &QAbstractButton::click); }

// The step runs only on the dialog of that title; on any other it waits.
ModalScript::Step on(const QString& title, std::function<bool(QWidget*)> step) {
  return [title, step = std::move(step)](QWidget* d) {
    if (d->windowTitle() != title || !d->isVisible()) return false;
    return step(d);
  };
}

// As on, once the window's channel calls have come back.
ModalScript::Step onSettled(const QString& title, std::function<bool(QWidget*)> step) {
  return on(title, whenSettled(std::move(step)));
}

// The step runs on any dialog but the one of that title, which it waits out.
ModalScript::Step notOn(const QString& title, std::function<bool(QWidget*)> step) {
  return [title, step = std::move(step)](QWidget* d) {
    if (d->windowTitle() == title) return false;
    return step(d);
  };
}

const QString kStatus = QStringLiteral("Channels \u00b7 Status");
const QString kQueue = QStringLiteral("Channels \u00b7 Queue");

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
        whenSettled([&](QWidget* d) {
          emptyRows = rows(listAt(d, 0));
          emptyTitle = cardTitle(d);
          emptyState = cardState(d);
          openContextMenu(listAt(d, 0));
          return true;
        }),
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
    w->showChannelsDialog();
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
  EXPECT_TRUE(pumpUntil([&] { return chatTitleOf(*w) == "Channel #ops"; }))
      << chatTitleOf(*w).toStdString();
  const QString row = QString::fromStdString(
      "#ops  \u00b7  " + viewmodels::shortFingerprint(made[0].ID) + "  \u00b7  joined");

  // Opened again on that chat: its row is current; a duplicate name is an error over the open
  // manager, and an unchanged Refresh keeps every row.
  QString current, title, details, errorText, stillOpen;
  QStringList menu;
  bool sameItems = false;
  {
    QListWidgetItem* before = nullptr;
    ModalScript script({
        whenSettled([&](QWidget* d) {
          current = listAt(d, 0)->currentItem() ? listAt(d, 0)->currentItem()->text() : "";
          title = cardTitle(d);
          details = infoTexts(d).join("|");
          openContextMenu(listAt(d, 0));
          return true;
        }),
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
        notOn("Channels", noteAndClose(nullptr, &errorText)),
        whenSettled([&](QWidget* d) {
          stillOpen = d->windowTitle();
          before = listAt(d, 0)->item(0);
          buttonByText(d, "Refresh")->click();
          return true;
        }),
        whenSettled([&](QWidget* d) {
          sameItems = listAt(d, 0)->item(0) == before && listAt(d, 0)->currentRow() == 0;
          qobject_cast<QDialog*>(d)->accept();
          return true;
        }),
    });
    w->showChannelsDialog();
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
  w->setSelection("channel", "no-such-channel");
  QString missingTitle, missingCurrent = "?";
  std::vector<bool> enabled;
  QStringList missingMenu;
  {
    ModalScript script({
        whenSettled([&](QWidget* d) {
          missingTitle = cardTitle(d);
          missingCurrent = listAt(d, 0)->currentItem() ? "row" : "";
          for (const char* t :
               {"Share Member Code", "Leave Channel", "Status", "Queue", "Refresh Overview"}) {
            enabled.push_back(buttonByText(d, t)->isEnabled());
          }
          QListWidget* list = listAt(d, 0);
          emit list->customContextMenuRequested(QPoint(2, list->viewport()->height() - 2));
          return true;
        }),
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
    w->showChannelsDialog();
    EXPECT_TRUE(script.done());
  }
  EXPECT_EQ(missingTitle, "Channel Manager");
  EXPECT_EQ(missingCurrent, "");
  EXPECT_EQ(enabled, (std::vector<bool>{false, false, false, false, false}));
  EXPECT_EQ(missingMenu.front(), "Open Chat");

  // Closed while its reads run, each dialog drops their results: nothing is written to a
  // widget that is gone (the sanitizers would stop the test), and no dialog opens after it.
  const std::string id = made[0].ID;
  const std::vector<std::function<void()>> opens{
      [&] { w->showChannelsDialog(); }, [&] { w->showChannelStatusDialog(id); },
      [&] { w->showChannelQueueDialog(id); }, [&] { w->showChannelRefreshOverviewDialog(); }};
  for (size_t i = 0; i < opens.size(); ++i) {
    int runningAtClose = 0;
    ModalScript script({whenSettled([&](QWidget* d) {
      buttonByText(d, "Refresh")->click();
      runningAtClose = w->channelDialogs().callsRunning();
      qobject_cast<QDialog*>(d)->reject();
      return true;
    })});
    opens[i]();
    EXPECT_TRUE(script.done()) << i;
    EXPECT_EQ(runningAtClose, 1) << i;
    EXPECT_TRUE(pumpUntil([&] { return w->channelDialogs().callsRunning() == 0; })) << i;
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr) << i;
  }
}

// A profile with the network on loopback and a window over it.
struct Peer {
  std::string name;
  fs::path dir;
  tasks::TaskRunner runner{50ms};
  std::shared_ptr<bridge::Backend> backend;
  std::unique_ptr<mainWindow> window;

  explicit Peer(std::string nick) : name(std::move(nick)) {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    std::string tmpl = "/tmp/dovavarod-channel-" + name + "-XXXXXX";
    dir = ::mkdtemp(tmpl.data());
    const norvex::config::Environment env{.DataDir = dir.string(), .Home = dir.string()};
    auto configured = norvex::app::testing::ConfigureOffline(
        env, [&](norvex::config::Config& c) { c.Identity.DisplayName = name; });
    EXPECT_TRUE(configured) << configured.error().Text();
    bridge::OpenOptions o;
    o.app = norvex::app::testing::loopbackOptions();
    o.app.env = env;
    o.backend.runner = &runner;
    o.backend.onDemandWarmup = 300ms;
    auto opened = offInterface([&] { return bridge::OpenBackend(kCtx, std::move(o)); });
    EXPECT_TRUE(opened) << opened.error().Text();
    if (!opened) return;
    backend = *opened;
    offInterface([&] { backend->startRuntimeWithProgress(kCtx, nullptr, false); });
  }
  void openWindow() {
    auto settings = offInterface([&] { return backend->LoadSettings(kCtx); });
    // The quick-reply pop-up of an arriving message would sit over the dialogs the scripts
    // answer.
    settings.QuickReplyPopup = false;
    settings.TrayNotifications = false;
    settings.ShowGettingStarted = false;
    auto w = mainWindow::create(
        qApp, backend,
        {.refreshInterval = 1s, .runner = &runner, .settings = settings, .exitLoop = [](int) {}});
    EXPECT_TRUE(w);
    if (w) window = std::move(*w);
  }
  ~Peer() {
    window.reset();
    if (backend) offInterface([&] { (void)backend->CloseCore(); });
    backend.reset();
    runner.Close();
    fs::remove_all(dir);
  }
  std::string fingerprint() const { return backend->core()->Identity().Fingerprint; }
  norvex::app::Channels& ch() const { return backend->core()->ChannelsModule(); }
  norvex::sqlite::Store& store() const {
    return static_cast<bridge::AppCore*>(backend->core())->Boot().Store();
  }
  norvex::SecretBytes storageKey() const {
    auto ks = platform::keystore::Keystore::Open(kCtx, dir.string());
    EXPECT_TRUE(ks);
    auto key = ks->Find(kCtx);
    EXPECT_TRUE(key && *key);
    return **key;
  }
  // The bodies of the channel's messages, in history order.
  std::vector<std::string> bodies(const std::string& channelID) const {
    return offInterface([&] {
      std::vector<std::string> out;
      auto h = ch().ChannelHistory(kCtx, channelID);
      if (h) {
        for (const auto& m : h->second) {
          if (m.BodyPlaintext.starts_with("from ")) out.push_back(m.BodyPlaintext);
        }
      }
      return out;
    });
  }
};

// x and y import each other's code, as two people would.
void introduce(Peer& x, Peer& y) {
  offInterface([&] {
    for (auto [from, to] : {std::pair{&x, &y}, std::pair{&y, &x}}) {
      auto invite = from->backend->CreateInvite(kCtx);
      ASSERT_TRUE(invite) << invite.error().Text();
      auto imported = to->backend->AcceptInvite(kCtx, invite->InviteString);
      ASSERT_TRUE(imported) << imported.error().Text();
    }
  });
}

// Every member invite to in its conversation with from, oldest first.
std::vector<std::string> invitesIn(const Peer& to, const Peer& from) {
  return offInterface([&] {
    std::vector<std::string> out;
    auto conv = to.backend->Conversation(kCtx, from.fingerprint());
    if (conv) {
      static const std::regex link("norvex://invite/[A-Za-z0-9_=-]+");
      for (const auto& msg : conv->Messages) {
        std::smatch m;
        if (std::regex_search(msg.BodyPlaintext, m, link)) out.push_back(m.str());
      }
    }
    return out;
  });
}

// The first member invite that reached to in its conversation with from.
std::string inviteIn(const Peer& to, const Peer& from) {
  std::vector<std::string> found;
  const bool arrived = pumpUntil(
      [&] {
        found = invitesIn(to, from);
        return !found.empty();
      },
      30s);
  EXPECT_TRUE(arrived) << to.name << " got no member invite from " << from.name;
  return arrived ? found.front() : std::string();
}

// The channel's key and member versions on p's profile.
std::pair<int64_t, int64_t> versionsOf(const Peer& p, const std::string& id) {
  return offInterface([&] {
    auto members = p.ch().ListChannelMembers(kCtx, id);
    EXPECT_TRUE(members) << p.name << ": " << members.error().Text();
    return members ? std::pair{members->first.KeyVersion, members->first.MemberVersion}
                   : std::pair<int64_t, int64_t>{};
  });
}

// The message bodies p's window shows in its conversation, one a line.
QString shownIn(const Peer& p) {
  QStringList out;
  for (auto* l : p.window->findChildren<QLabel*>(QStringLiteral("conversationBubbleBody"))) {
    out << l->text();
  }
  return out.join(QLatin1Char('\n'));
}

// The ids of the channel's undelivered rows for the recipient on p's ledger, oldest first.
std::vector<std::string> undeliveredTo(const Peer& p, const std::string& channelID,
                                       const std::string& recipient) {
  return offInterface([&] {
    auto queue = p.ch().ChannelDeliveryQueue(kCtx, channelID, 256);
    EXPECT_TRUE(queue) << queue.error().Text();
    std::vector<std::string> out;
    if (queue) {
      for (const auto& d : queue->second) {
        if (d.RecipientFingerprint == recipient) out.push_back(d.DeliveryID);
      }
    }
    return out;
  });
}

// The ledger's row as p's store holds it now.
norvex::exchange::Delivery deliveryOf(const Peer& p, const std::string& deliveryID) {
  return offInterface([&] {
    auto d = norvex::exchange::LookupDelivery(norvex::channels::Service(p.store(), p.storageKey()),
                                              kCtx, deliveryID);
    EXPECT_TRUE(d && *d) << deliveryID;
    return d && *d ? **d : norvex::exchange::Delivery{};
  });
}

TEST(ChannelWindows, OwnerInvitesMembersQueuesForOneAwayAndRemovesIt) {
  Peer o("Olga"), a("Ann"), b("Bob");
  ASSERT_TRUE(o.backend && a.backend && b.backend);
  introduce(o, a);
  introduce(o, b);
  for (Peer* p : {&o, &a, &b}) p->openWindow();
  mainWindow& ow = *o.window;
  ASSERT_TRUE(pumpUntil([&] { return ow.currentSnapshot().Contacts.size() == 2; }, 20s));

  auto made = offInterface([&] { return o.ch().CreateChannel(kCtx, "ops", ""); });
  ASSERT_TRUE(made) << made.error().Text();
  const std::string id = made->ID;

  // Status on the owner's profile: the owner's buttons; Invite Member picks each contact in turn
  // and selects the invitee after its reload.
  std::vector<QString> notices;
  std::vector<QString> currentAfter;
  std::vector<bool> ownerButtons;
  bool statusKept = false;
  std::vector<std::string> invitees;
  const auto inviteStep = [&](const std::string& who) {
    return std::deque<ModalScript::Step>{
        onSettled(kStatus,
                  [&](QWidget* d) {
                    clickLater(buttonByText(d, "Invite Member"));
                    return true;
                  }),
        on("Invite Member",
           [&, who](QWidget* picker) {
             auto* combo = picker->findChild<QComboBox*>(QStringLiteral("channelMemberChoice"));
             combo->setCurrentIndex(
                 combo->findText(QString::fromStdString(who), Qt::MatchStartsWith));
             invitees.push_back(combo->currentText().toStdString());
             clickLater(picker->findChild<QPushButton*>(QStringLiteral("primaryButton")));
             return true;
           }),
        [&](QWidget* notice) {
          if (notice->windowTitle() == kStatus) return false;
          notices.push_back(notice->windowTitle() + "|" + noticeText(notice));
          qobject_cast<QDialog*>(notice)->reject();
          return true;
        },
        onSettled(kStatus,
                  [&](QWidget* d) {
                    QListWidget* members = listAt(d, 0);
                    QListWidgetItem* item = members != nullptr ? members->currentItem() : nullptr;
                    currentAfter.push_back(item ? item->text()
                                                : "no member row in " + d->windowTitle());
                    return true;
                  }),
    };
  };
  {
    QListWidgetItem* before = nullptr;
    std::deque<ModalScript::Step> steps{
        onSettled(kStatus,
                  [&](QWidget* d) {
                    for (const char* t : {"Send Refresh", "Invite Member", "Rekey Channel",
                                          "Remove Member", "Apply Latest Refresh"}) {
                      ownerButtons.push_back(buttonByText(d, t)->isEnabled());
                    }
                    // An unchanged Refresh keeps the rows.
                    before = listAt(d, 0)->item(0);
                    buttonByText(d, "Refresh")->click();
                    return true;
                  }),
        onSettled(kStatus, [&](QWidget* d) {
          statusKept = before != nullptr && listAt(d, 0)->item(0) == before;
          return true;
        })};
    for (const char* who : {"Ann", "Bob"}) {
      for (auto& s : inviteStep(who)) steps.push_back(std::move(s));
    }
    steps.push_back(on(kStatus, [](QWidget* d) {
      qobject_cast<QDialog*>(d)->accept();
      return true;
    }));
    ModalScript script(std::move(steps));
    ow.showChannelStatusDialog(id);
    EXPECT_TRUE(script.done());
  }
  // The owner is selected first, so Remove Member waits for another member.
  EXPECT_EQ(ownerButtons, (std::vector<bool>{true, true, true, false, false}));
  EXPECT_TRUE(statusKept);
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(notices[0], "Status #ops|Added Ann and sent a direct member invite.");
  EXPECT_EQ(notices[1], "Status #ops|Added Bob and sent a direct member invite.");
  ASSERT_EQ(currentAfter.size(), 2u);
  EXPECT_TRUE(currentAfter[0].startsWith("Ann  \u00b7  member")) << currentAfter[0].toStdString();
  EXPECT_TRUE(currentAfter[1].startsWith("Bob  \u00b7  member")) << currentAfter[1].toStdString();

  // Each member imports the invite that arrived in its chat with the owner.
  for (Peer* m : {&a, &b}) {
    const std::string invite = inviteIn(*m, o);
    ASSERT_FALSE(invite.empty());
    QString noticeTitle, noticeBody;
    ModalScript script({
        on("Import Invite",
           [&](QWidget* prompt) {
             prompt->findChild<QPlainTextEdit*>(QStringLiteral("utilityReaderWell"))
                 ->setPlainText(QString::fromStdString(invite));
             prompt->findChild<QPushButton*>(QStringLiteral("primaryButton"))->click();
             return true;
           }),
        notOn("Import Invite",
              [&](QWidget* notice) {
                noticeTitle = notice->windowTitle();
                noticeBody = notice->findChild<QLabel*>(QStringLiteral("dialogInfoText"))->text();
                qobject_cast<QDialog*>(notice)->reject();
                return true;
              }),
    });
    m->window->findChild<QAction*>(QStringLiteral("pasteInviteAction"))->trigger();
    ASSERT_TRUE(pumpUntil([&] { return script.done(); }, 20s)) << m->name;
    EXPECT_EQ(noticeTitle, "Channel Updated");
    const std::string said = noticeBody.toStdString();
    EXPECT_TRUE(said == "Channel #ops is now available." || said == "You rejoined channel #ops.")
        << said;
    EXPECT_TRUE(pumpUntil([&] { return chatTitleOf(*m->window) == "Channel #ops"; }))
        << m->name << ": " << chatTitleOf(*m->window).toStdString();
  }

  // The overview ranks #ops, whose first member lags, above a channel of the owner alone,
  // though the name would put it second; an unchanged Refresh keeps its rows.
  ASSERT_TRUE(offInterface([&] { return o.ch().CreateChannel(kCtx, "alone", ""); }));
  QStringList overviewRows;
  QString overviewSummary;
  bool overviewKept = false;
  {
    QListWidgetItem* before = nullptr;
    ModalScript script({whenSettled([&](QWidget* d) {
                          overviewRows = rows(listAt(d, 0));
                          overviewSummary = infoTexts(d).front();
                          before = listAt(d, 0)->item(0);
                          buttonByText(d, "Refresh")->click();
                          return true;
                        }),
                        whenSettled([&](QWidget* d) {
                          overviewKept = listAt(d, 0)->item(0) == before;
                          qobject_cast<QDialog*>(d)->accept();
                          return true;
                        })});
    ow.showChannelRefreshOverviewDialog();
    EXPECT_TRUE(script.done());
  }
  ASSERT_EQ(overviewRows.size(), 2) << overviewRows.join("\n").toStdString();
  EXPECT_TRUE(overviewRows[0].startsWith("#ops  \u00b7  ")) << overviewRows[0].toStdString();
  EXPECT_TRUE(overviewRows[1].startsWith("#alone  \u00b7  healthy"))
      << overviewRows[1].toStdString();
  EXPECT_TRUE(overviewSummary.startsWith("channels: total=2 ")) << overviewSummary.toStdString();
  EXPECT_TRUE(overviewKept);

  // Ann's invite was made before Bob was added, so her roster is a member generation behind.
  // The owner repairs it in Status: Send Stale Refresh sends a refresh invite to each member
  // whose roster lags.
  const std::pair<int64_t, int64_t> current = versionsOf(o, id);
  std::map<std::string, size_t> invitesBefore;
  for (Peer* m : {&a, &b}) invitesBefore[m->name] = invitesIn(*m, o).size();
  QString staleSummary, staleError;
  int staleWaits = 0;
  {
    ModalScript script({
        onSettled(kStatus,
                  [&](QWidget* d) {
                    clickLater(buttonByText(d, "Send Stale Refresh"));
                    return true;
                  }),
        on("Send Stale Refresh",
           [&](QWidget* prompt) {
             clickLater(prompt->findChild<QPushButton*>(QStringLiteral("primaryButton")));
             return true;
           }),
        [&](QWidget* d) {
          // The step may run in the prompt's last turn, before the send: the card then still
          // shows the member, so it waits (bounded) for the result.
          if (d->windowTitle() == QLatin1String("Send Stale Refresh")) return false;
          if (d->windowTitle() != kStatus) {
            staleError = noticeText(d);
            qobject_cast<QDialog*>(d)->reject();
            return false;
          }
          if ((!settled() || !cardState(d).startsWith(QLatin1String("queued "))) &&
              ++staleWaits < 2000) {
            return false;
          }
          staleSummary = cardState(d);
          qobject_cast<QDialog*>(d)->accept();
          return true;
        },
    });
    ow.showChannelStatusDialog(id);
    EXPECT_TRUE(script.done());
  }
  EXPECT_TRUE(staleError.isEmpty()) << staleError.toStdString();
  EXPECT_TRUE(std::regex_match(staleSummary.toStdString(),
                               std::regex(R"(queued [1-9]\d* \S+ refresh invite\(s\) for #ops)")))
      << staleSummary.toStdString();

  // Each member applies the owner's latest refresh from its own Status, where Apply Latest
  // Refresh is the one recovery button; the roster then stands at the owner's generations.
  for (Peer* m : {&a, &b}) {
    // Ann lags for certain; Bob, invited last, may already be current.
    if (m == &a) {
      EXPECT_TRUE(pumpUntil([&] { return invitesIn(*m, o).size() > invitesBefore[m->name]; }, 30s))
          << m->name << " got no refresh invite";
    }
    std::vector<bool> memberButtons;
    QString applyError, applied;
    {
      ModalScript script({
          onSettled(kStatus,
                    [&](QWidget* d) {
                      for (const char* t : {"Send Refresh", "Invite Member", "Remove Member",
                                            "Apply Latest Refresh"}) {
                        memberButtons.push_back(buttonByText(d, t)->isEnabled());
                      }
                      clickLater(buttonByText(d, "Apply Latest Refresh"));
                      return true;
                    }),
          [&](QWidget* d) {
            if (d->windowTitle() != kStatus) {
              applyError = noticeText(d);
              qobject_cast<QDialog*>(d)->reject();
              return false;
            }
            if (!settled()) return false;
            applied = cardState(d);
            qobject_cast<QDialog*>(d)->accept();
            return true;
          },
      });
      m->window->showChannelStatusDialog(id);
      EXPECT_TRUE(script.done());
    }
    EXPECT_EQ(memberButtons, (std::vector<bool>{false, false, false, true})) << m->name;
    EXPECT_TRUE(applyError.isEmpty()) << m->name << ": " << applyError.toStdString();
    EXPECT_TRUE(std::regex_match(applied.toStdString(),
                                 std::regex("Channel #ops (was updated|was already current)\\.")))
        << m->name << ": " << applied.toStdString();
    EXPECT_EQ(versionsOf(*m, id), current) << m->name;
  }

  // A post by the owner and one by a member reach every member's window.
  const QString fromOwner = QStringLiteral("from Olga to everyone");
  const QString fromMember = QStringLiteral("from Ann to everyone");
  sendFromComposer(ow, "channel", id, fromOwner.toStdString());
  ASSERT_TRUE(waitIdle(ow, o.runner, 20s));
  for (Peer* p : {&o, &a, &b}) {
    EXPECT_TRUE(pumpUntil([&] { return shownIn(*p).contains(fromOwner); }, 30s))
        << p->name << " shows " << shownIn(*p).toStdString();
  }
  sendFromComposer(*a.window, "channel", id, fromMember.toStdString());
  ASSERT_TRUE(waitIdle(*a.window, a.runner, 20s));
  for (Peer* p : {&o, &a, &b}) {
    EXPECT_TRUE(pumpUntil([&] { return shownIn(*p).contains(fromMember); }, 30s))
        << p->name << " shows " << shownIn(*p).toStdString();
  }

  // B goes away; the owner's next message waits in its queue for B. Retry and Discard act on
  // the held row, or say why they cannot; the list and its selection stay.
  b.window.reset();
  ASSERT_TRUE(offInterface([&] { return b.backend->CloseCore(); }));
  for (const char* text : {"from Olga while Bob is away", "from Olga again while Bob is away"}) {
    sendFromComposer(ow, "channel", id, text);
    ASSERT_TRUE(waitIdle(ow, o.runner, 20s));
  }
  // B's rows for those messages, put into mailbox fallback as a mailbox pass that found no
  // route for B would leave them, with their attempts used up, so that no pass of the owner's
  // takes them meanwhile: a pass's mark would clear a hold the test has just made. The second
  // one is held as discarded, for Retry to free.
  std::vector<std::string> held;
  ASSERT_TRUE(pumpUntil(
      [&] {
        held = undeliveredTo(o, id, b.fingerprint());
        return held.size() >= 2;
      },
      20s));
  offInterface([&] {
    for (size_t i = 0; i < 2; ++i) {
      auto set = o.store().Exec(
          kCtx,
          "UPDATE channel_delivery SET mailbox_state = 'waiting_discovery', "
          "mailbox_attempt_count = 1000, mailbox_next_attempt_at = '2999-01-01T00:00:00Z', "
          "mailbox_hold_reason = ? WHERE delivery_id = ?",
          i == 0 ? "" : "discarded", held[i]);
      ASSERT_TRUE(set) << set.error().Text();
    }
  });
  // Each action in turn on its row, and what the store holds for that row after it: the first
  // row's hold reasons chain (a discarded row is purged, a purged one pruned); Retry frees the
  // second.
  struct QueueAction {
    size_t row;
    QString button;
    std::string hold;
  };
  const std::vector<QueueAction> queueActions{{0, "Discard Mailbox", "discarded"},
                                              {0, "Purge Mailbox", "purged"},
                                              {0, "Prune Mailbox", "pruned"},
                                              {1, "Retry Mailbox", ""}};
  QStringList queueRows;
  QString queueSummary;
  std::vector<bool> heldSelected;
  std::vector<QString> actionErrors;
  std::vector<norvex::exchange::Delivery> afterAction;
  const norvex::Time retriedAfter = norvex::Time::Now();
  {
    std::deque<ModalScript::Step> steps{whenSettled([&](QWidget* d) {
      queueRows = rows(listAt(d, 0));
      queueSummary = infoTexts(d).front();
      // The owner's retries change the rows meanwhile, so Refresh may rebuild them.
      buttonByText(d, "Refresh")->click();
      return true;
    })};
    for (const QueueAction& a : queueActions) {
      steps.push_back(onSettled(kQueue, [&, a](QWidget* d) {
        QListWidget* list = listAt(d, 0);
        const QString mark =
            QString::fromStdString("delivery: " + viewmodels::shortFingerprint(held[a.row]));
        bool found = false;
        for (int i = 0; i < list->count() && !found; ++i) {
          list->setCurrentRow(i);
          found = infoTexts(d).join("\n").contains(mark);
        }
        heldSelected.push_back(found);
        if (found) clickLater(buttonByText(d, a.button));
        return true;
      }));
      steps.push_back([&, a](QWidget* d) {
        if (d->windowTitle() != kQueue) {
          actionErrors.push_back(noticeText(d));
          qobject_cast<QDialog*>(d)->reject();
          return false;
        }
        if (!settled()) return false;
        afterAction.push_back(deliveryOf(o, held[a.row]));
        return true;
      });
    }
    steps.push_back(on(kQueue, [](QWidget* d) {
      qobject_cast<QDialog*>(d)->accept();
      return true;
    }));
    ModalScript script(std::move(steps));
    ow.showChannelQueueDialog(id);
    EXPECT_TRUE(script.done());
  }
  ASSERT_FALSE(queueRows.isEmpty());
  EXPECT_NE(queueRows.join("\n").indexOf("  \u00b7  Bob"), -1)
      << queueRows.join("\n").toStdString();
  EXPECT_TRUE(queueSummary.startsWith("Channel Queue Summary:\nchannel: #ops\njoined: true"))
      << queueSummary.toStdString();
  EXPECT_EQ(heldSelected, std::vector<bool>(queueActions.size(), true));
  EXPECT_TRUE(actionErrors.empty()) << actionErrors.front().toStdString();
  ASSERT_EQ(afterAction.size(), queueActions.size());
  for (size_t i = 0; i < queueActions.size(); ++i) {
    const norvex::exchange::Delivery& d = afterAction[i];
    EXPECT_EQ(d.MailboxHoldReason, queueActions[i].hold)
        << i << ": " << queueActions[i].button.toStdString();
    EXPECT_NE(d.State, "delivered") << i;
  }
  // Discard holds the row with no next attempt; Purge keeps its payload and Prune empties it;
  // Retry makes the freed row due at once with its attempts counted again (a pass may since
  // have made one).
  EXPECT_TRUE(afterAction[0].MailboxNextAttemptAt.IsZero());
  EXPECT_EQ(afterAction[1].Payload.ChannelID, id);
  EXPECT_FALSE(afterAction[1].Payload.BodyCiphertext.empty());
  EXPECT_EQ(afterAction[2].Payload, norvex::protocol::ChannelTransportMessage{});
  EXPECT_LE(afterAction[3].MailboxAttemptCount, 1);
  EXPECT_FALSE(afterAction[3].MailboxLastAttemptAt.Before(retriedAfter));

  // The owner removes B: the notice after the reload, B among the removed with its versions,
  // and A takes the new generations.
  QString removedNotice;
  QStringList removedRows;
  QString removedDetails;
  {
    ModalScript script({
        onSettled(kStatus,
                  [&](QWidget* d) {
                    QListWidget* members = listAt(d, 0);
                    for (int i = 0; i < members->count(); ++i) {
                      if (members->item(i)->text().startsWith("Bob")) members->setCurrentRow(i);
                    }
                    clickLater(buttonByText(d, "Remove Member"));
                    return true;
                  }),
        on("Remove Member",
           [&](QWidget* prompt) {
             clickLater(prompt->findChild<QPushButton*>(QStringLiteral("primaryButton")));
             return true;
           }),
        on("Status #ops",
           [&](QWidget* d) {
             removedNotice = noticeText(d);
             qobject_cast<QDialog*>(d)->reject();
             return true;
           }),
        onSettled(kStatus,
                  [&](QWidget* d) {
                    QListWidget* removed = listAt(d, 1);
                    removedRows = rows(removed);
                    removed->setCurrentRow(0);
                    removedDetails = infoTexts(d).back();
                    qobject_cast<QDialog*>(d)->accept();
                    return true;
                  }),
    });
    ow.showChannelStatusDialog(id);
    EXPECT_TRUE(script.done());
  }
  EXPECT_TRUE(
      std::regex_match(removedNotice.toStdString(),
                       std::regex(R"(Removed Bob and queued [1-9]\d* refresh invite\(s\)\.)")))
      << removedNotice.toStdString();
  ASSERT_EQ(removedRows.size(), 1);
  EXPECT_TRUE(removedRows[0].startsWith("Bob  \u00b7  ")) << removedRows[0].toStdString();
  EXPECT_NE(removedDetails.indexOf("removed key version: "), -1) << removedDetails.toStdString();
  EXPECT_NE(removedDetails.indexOf("removed member version: "), -1);
}

// A listener on an address that takes every connection and never reads from it: a member whose
// old port now belongs to a program that does not answer.
struct SilentListener {
  int fd = -1;
  bool bound = false;
  std::atomic<bool> stop{false};
  std::atomic<int> taken{0};
  std::vector<int> held;  // the listener thread's until it is joined
  std::thread thread;

  explicit SilentListener(uint16_t port) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bound =
        ::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0 && ::listen(fd, 64) == 0;
    thread = std::thread([this] {
      while (!stop.load()) {
        pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        if (const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC); c >= 0) {
          held.push_back(c);
          taken.fetch_add(1);
        }
      }
    });
  }
  ~SilentListener() {
    stop.store(true);
    thread.join();
    for (int c : held) ::close(c);
    ::close(fd);
  }
};

// The interface thread's pulse: an 80 ms timer, whose longest run of missed ticks says how long
// the window could not repaint, and a fine one that measures the longest stall itself. Each
// coarse tick also checks that the Status dialog's buttons are disabled while a call runs.
struct Pulse {
  QTimer coarse;
  QTimer fine;
  std::chrono::steady_clock::time_point lastCoarse{};
  std::chrono::steady_clock::time_point lastFine{};
  std::chrono::milliseconds longestCoarseGap{0};
  std::chrono::milliseconds longestStall{0};
  int busyTicks = 0;
  int enabledWhileBusy = 0;

  explicit Pulse(mainWindow& w) {
    coarse.setTimerType(Qt::PreciseTimer);
    coarse.setInterval(80);
    fine.setTimerType(Qt::PreciseTimer);
    fine.setInterval(2);
    QObject::connect(&coarse, &QTimer::timeout, [this, &w] {
      const auto now = std::chrono::steady_clock::now();
      longestCoarseGap =
          std::max(longestCoarseGap,
                   std::chrono::duration_cast<std::chrono::milliseconds>(now - lastCoarse));
      lastCoarse = now;
      if (w.channelDialogs().callsRunning() == 0) return;
      for (QWidget* top : QApplication::topLevelWidgets()) {
        if (top->windowTitle() != kStatus || !top->isVisible()) continue;
        ++busyTicks;
        for (auto* b : top->findChildren<QPushButton*>()) {
          if (b->text() == QLatin1String("Refresh") && b->isEnabled()) ++enabledWhileBusy;
        }
      }
    });
    QObject::connect(&fine, &QTimer::timeout, [this] {
      const auto now = std::chrono::steady_clock::now();
      // The timer's own period is no stall.
      longestStall = std::max(
          longestStall, std::chrono::duration_cast<std::chrono::milliseconds>(now - lastFine) -
                            std::chrono::milliseconds(2));
      lastFine = now;
    });
  }
  void start() {
    lastCoarse = lastFine = std::chrono::steady_clock::now();
    coarse.start();
    fine.start();
  }
  void stop() {
    coarse.stop();
    fine.stop();
  }
};

// The TCP ports of p's own addresses, as its invites carry them.
std::set<uint16_t> tcpPortsOf(const Peer& p) {
  std::set<uint16_t> out;
  static const std::regex tcp(R"(/ip4/127\.0\.0\.1/tcp/(\d+))");
  for (const std::string& addr : p.backend->core()->NetworkModule().inviteBootstrapPeers()) {
    std::smatch m;
    if (std::regex_search(addr, m, tcp)) out.insert(static_cast<uint16_t>(std::stoi(m[1])));
  }
  return out;
}

// Members that went away and whose ports now take connections and never answer: the owner's
// add-and-invite of one, the rekey and the removal of that one, each reaching a silent member
// over the network (the other, Max, is on the roster from the start, so that the removal has
// someone to send its refresh to), keep the window painting throughout (the 80 ms timer never
// misses more than 2 ticks in a row), show the operation running (the buttons disabled), then its
// result or error.
TEST(ChannelWindows, ASilentMemberNeverStallsTheWindowDuringInviteRekeyAndRemove) {
  Peer o("Olga"), m("Mia"), x("Max");
  ASSERT_TRUE(o.backend && m.backend && x.backend);
  const std::string maxFingerprint = x.fingerprint();
  const std::string miaFingerprint = m.fingerprint();
  std::vector<std::unique_ptr<SilentListener>> silent;
  for (Peer* p : {&m, &x}) {
    introduce(o, *p);
    // The owner reaches the member once while it is up, as it had before the member went away:
    // a delivery keeps the addresses it found, and only with them can the owner dial the
    // member's old ports later. Without it the owner depends on its routing table still holding
    // the members, which it drops once they stop answering, and would dial nothing at all.
    const std::string hello = "hello " + p->name;
    ASSERT_TRUE(
        offInterface([&] { return o.backend->SendDirectMessage(kCtx, p->fingerprint(), hello); }));
    ASSERT_TRUE(pumpUntil(
        [&] {
          return offInterface([&] {
            auto conv = p->backend->Conversation(kCtx, o.fingerprint());
            return conv && std::ranges::any_of(conv->Messages, [&](const auto& msg) {
                     return msg.BodyPlaintext == hello;
                   });
          });
        },
        30s))
        << p->name << " never got the owner's message";
    const auto state = offInterface([&] { return p->backend->core()->NetworkModule().DHTState(); });
    ASSERT_TRUE(state && !state->PeerID.empty());
    const std::string peerID = state->PeerID;
    const std::set<uint16_t> ports = tcpPortsOf(*p);
    ASSERT_FALSE(ports.empty()) << p->name << " has no loopback TCP address";
    ASSERT_TRUE(offInterface([&] { return p->backend->CloseCore(); }));
    // Until the owner has seen the member's connections end, a delivery could take one that
    // only the member's side has closed, and never dial.
    ASSERT_TRUE(pumpUntil(
        [&] {
          return offInterface([&] {
            const auto seen = o.backend->core()->NetworkModule().DHTState();
            return seen &&
                   std::ranges::find(seen->ConnectedPeers, peerID) == seen->ConnectedPeers.end();
          });
        },
        20s))
        << "the owner still holds a connection to " << p->name;
    for (uint16_t port : ports) {
      silent.push_back(std::make_unique<SilentListener>(port));
      ASSERT_TRUE(silent.back()->bound) << port;
    }
  }
  o.openWindow();
  mainWindow& ow = *o.window;
  ASSERT_TRUE(pumpUntil([&] { return ow.currentSnapshot().Contacts.size() == 2; }, 20s));
  auto made = offInterface([&] { return o.ch().CreateChannel(kCtx, "ops", ""); });
  ASSERT_TRUE(made) << made.error().Text();
  const std::string id = made->ID;
  ASSERT_TRUE(offInterface([&] { return o.ch().AddChannelMember(kCtx, id, maxFingerprint); }));

  Pulse pulse(ow);
  std::vector<QString> outcomes;
  std::vector<std::chrono::milliseconds> took;
  auto began = std::chrono::steady_clock::now();
  const auto startOp = [&](QWidget* d, const char* button) {
    began = std::chrono::steady_clock::now();
    clickLater(buttonByText(d, button));
    return true;
  };
  // The operation's result (a notice) or its error, closed once noted.
  const auto outcome = notOn(kStatus, [&](QWidget* d) {
    outcomes.push_back(d->windowTitle() + "|" + noticeText(d));
    qobject_cast<QDialog*>(d)->reject();
    return true;
  });
  const auto ended = [&] {
    took.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - began));
  };
  const auto acceptPrompt = [](QWidget* prompt) {
    clickLater(prompt->findChild<QPushButton*>(QStringLiteral("primaryButton")));
    return true;
  };
  {
    // Every call of the three from here is on a task: a call into the host's loop from this
    // thread would stop the debug build.
    const tasks::InterfaceThreadMark interfaceThread;
    ModalScript script({
        onSettled(kStatus,
                  [&](QWidget* d) {
                    pulse.start();
                    return startOp(d, "Invite Member");
                  }),
        on("Invite Member",
           [&](QWidget* picker) {
             auto* combo = picker->findChild<QComboBox*>(QStringLiteral("channelMemberChoice"));
             combo->setCurrentIndex(combo->findText(QStringLiteral("Mia"), Qt::MatchStartsWith));
             return acceptPrompt(picker);
           }),
        outcome,
        onSettled(kStatus,
                  [&](QWidget* d) {
                    ended();
                    return startOp(d, "Rekey Channel");
                  }),
        on("Rekey Channel", acceptPrompt),
        outcome,
        onSettled(kStatus,
                  [&](QWidget* d) {
                    ended();
                    QListWidget* members = listAt(d, 0);
                    for (int i = 0; i < members->count(); ++i) {
                      if (members->item(i)->text().startsWith("Mia")) members->setCurrentRow(i);
                    }
                    return startOp(d, "Remove Member");
                  }),
        on("Remove Member", acceptPrompt),
        outcome,
        onSettled(kStatus,
                  [&](QWidget* d) {
                    ended();
                    pulse.stop();
                    qobject_cast<QDialog*>(d)->accept();
                    return true;
                  }),
    });
    ow.showChannelStatusDialog(id);
    EXPECT_TRUE(script.done());
  }
  ASSERT_EQ(outcomes.size(), 3u);
  ASSERT_EQ(took.size(), 3u);
  int taken = 0;
  for (const auto& l : silent) taken += l->taken.load();
  EXPECT_GT(taken, 0) << "the owner never reached the silent member";
  if (taken == 0) {
    // What the owner's log says of the member: why nothing was dialled.
    std::ifstream log(o.dir / "norvex.log");
    for (std::string line; std::getline(log, line);) {
      if (line.find(miaFingerprint) != std::string::npos || line.find("Mia") != std::string::npos ||
          line.find("dial") != std::string::npos || line.find("deliver") != std::string::npos) {
        std::fprintf(stderr, "owner log: %s\n", line.c_str());
      }
    }
  }
  EXPECT_TRUE(outcomes[0].startsWith("Status #ops|Added Mia") || outcomes[0].contains("Mia"))
      << outcomes[0].toStdString();
  EXPECT_TRUE(outcomes[1].startsWith("Status #ops|")) << outcomes[1].toStdString();
  EXPECT_TRUE(outcomes[2].startsWith("Status #ops|Removed Mia")) << outcomes[2].toStdString();
  EXPECT_LT(pulse.longestCoarseGap, 3 * 80ms) << "the 80 ms timer missed more than 2 ticks";
  EXPECT_GT(pulse.busyTicks, 0);
  EXPECT_EQ(pulse.enabledWhileBusy, 0);
  std::fprintf(stderr,
               "figure: silent member: invite %lld ms, rekey %lld ms, remove %lld ms; longest "
               "80 ms tick gap %lld ms; longest interface-thread stall %lld ms; %d connections "
               "taken\n",
               static_cast<long long>(took[0].count()), static_cast<long long>(took[1].count()),
               static_cast<long long>(took[2].count()),
               static_cast<long long>(pulse.longestCoarseGap.count()),
               static_cast<long long>(pulse.longestStall.count()), taken);
  for (const QString& o : outcomes) std::fprintf(stderr, "outcome: %s\n", o.toUtf8().constData());
}

}  // namespace
}  // namespace dovavarod::channels
