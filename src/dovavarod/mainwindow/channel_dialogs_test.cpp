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
#include <map>
#include <regex>

#include "dovavarod/mainwindow/main_window.h"
#include "dovavarod/mainwindow/window_test_util.h"
#include "dovavarod/viewmodels/sidebar_labels.h"
#include "norvex/app/testing/profile.h"
#include "norvex/base/test_util.h"
#include "norvex/channels/exchange/delivery.h"
#include "norvex/channels/service.h"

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
using ChannelAccess = ChannelDialogsTestAccess;
using norvex::kCtx;
namespace fs = std::filesystem;

// The binary's one offscreen application comes from its main (window_test_main.cpp).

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
    ChannelAccess::manager(*w);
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
  EXPECT_EQ(ChannelAccess::selection(*w),
            (std::pair<std::string, std::string>{"channel", made[0].ID}));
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
    ChannelAccess::manager(*w);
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
  ChannelAccess::select(*w, "channel", "no-such-channel");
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
    ChannelAccess::manager(*w);
    EXPECT_TRUE(script.done());
  }
  EXPECT_EQ(missingTitle, "Channel Manager");
  EXPECT_EQ(missingCurrent, "");
  EXPECT_EQ(enabled, (std::vector<bool>{false, false, false, false, false}));
  EXPECT_EQ(missingMenu.front(), "Open Chat");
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
  ASSERT_TRUE(pumpUntil([&] { return ChannelAccess::contactCount(ow) == 2; }, 20s));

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
        on(kStatus,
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
        on(kStatus,
           [&](QWidget* d) {
             QListWidget* members = listAt(d, 0);
             QListWidgetItem* item = members != nullptr ? members->currentItem() : nullptr;
             currentAfter.push_back(item ? item->text() : "no member row in " + d->windowTitle());
             return true;
           }),
    };
  };
  {
    std::deque<ModalScript::Step> steps{on(kStatus, [&](QWidget* d) {
      for (const char* t : {"Send Refresh", "Invite Member", "Rekey Channel", "Remove Member",
                            "Apply Latest Refresh"}) {
        ownerButtons.push_back(buttonByText(d, t)->isEnabled());
      }
      // An unchanged Refresh keeps the rows.
      QListWidgetItem* before = listAt(d, 0)->item(0);
      buttonByText(d, "Refresh")->click();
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
    ChannelAccess::status(ow, id);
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
    ModalAnswerer answers;
    ChannelAccess::import(*m->window, invite);
    ASSERT_TRUE(pumpUntil([&] { return answers.answered > 0; }, 20s)) << m->name;
    EXPECT_EQ(answers.titles.back(), "Channel Updated");
    const std::string said = answers.details.back().toStdString();
    EXPECT_TRUE(said == "Channel #ops is now available." || said == "You rejoined channel #ops.")
        << said;
    EXPECT_EQ(ChannelAccess::selection(*m->window),
              (std::pair<std::string, std::string>{"channel", id}));
  }

  // The overview ranks #ops, whose first member lags, above a channel of the owner alone,
  // though the name would put it second; an unchanged Refresh keeps its rows.
  ASSERT_TRUE(offInterface([&] { return o.ch().CreateChannel(kCtx, "alone", ""); }));
  QStringList overviewRows;
  QString overviewSummary;
  bool overviewKept = false;
  {
    ModalScript script({[&](QWidget* d) {
      overviewRows = rows(listAt(d, 0));
      overviewSummary = infoTexts(d).front();
      QListWidgetItem* before = listAt(d, 0)->item(0);
      buttonByText(d, "Refresh")->click();
      overviewKept = listAt(d, 0)->item(0) == before;
      qobject_cast<QDialog*>(d)->accept();
      return true;
    }});
    ChannelAccess::overview(ow);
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
        on(kStatus,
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
          if (!cardState(d).startsWith(QLatin1String("queued ")) && ++staleWaits < 2000) {
            return false;
          }
          staleSummary = cardState(d);
          qobject_cast<QDialog*>(d)->accept();
          return true;
        },
    });
    ChannelAccess::status(ow, id);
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
          on(kStatus,
             [&](QWidget* d) {
               for (const char* t :
                    {"Send Refresh", "Invite Member", "Remove Member", "Apply Latest Refresh"}) {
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
            applied = cardState(d);
            qobject_cast<QDialog*>(d)->accept();
            return true;
          },
      });
      ChannelAccess::status(*m->window, id);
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
  ChannelAccess::send(ow, "channel", id, fromOwner.toStdString());
  ASSERT_TRUE(waitIdle(ow, o.runner, 20s));
  for (Peer* p : {&o, &a, &b}) {
    EXPECT_TRUE(pumpUntil([&] { return shownIn(*p).contains(fromOwner); }, 30s))
        << p->name << " shows " << shownIn(*p).toStdString();
  }
  ChannelAccess::send(*a.window, "channel", id, fromMember.toStdString());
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
    ChannelAccess::send(ow, "channel", id, text);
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
    std::deque<ModalScript::Step> steps{[&](QWidget* d) {
      queueRows = rows(listAt(d, 0));
      queueSummary = infoTexts(d).front();
      // The owner's retries change the rows meanwhile, so Refresh may rebuild them.
      buttonByText(d, "Refresh")->click();
      return true;
    }};
    for (const QueueAction& a : queueActions) {
      steps.push_back(on(kQueue, [&, a](QWidget* d) {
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
        afterAction.push_back(deliveryOf(o, held[a.row]));
        return true;
      });
    }
    steps.push_back(on(kQueue, [](QWidget* d) {
      qobject_cast<QDialog*>(d)->accept();
      return true;
    }));
    ModalScript script(std::move(steps));
    ChannelAccess::queue(ow, id);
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
        on(kStatus,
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
        on(kStatus,
           [&](QWidget* d) {
             QListWidget* removed = listAt(d, 1);
             removedRows = rows(removed);
             removed->setCurrentRow(0);
             removedDetails = infoTexts(d).back();
             qobject_cast<QDialog*>(d)->accept();
             return true;
           }),
    });
    ChannelAccess::status(ow, id);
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

}  // namespace
}  // namespace dovavarod::mainwindow
