// Commands of the channel dialogs, the Mailbox dialog, the composer and the window's shortcuts
// over the bridge's FakeCore on Qt's offscreen platform. Each table's rows are commands; a row
// fails when its command does nothing: the fake's call log, what it stored and what the window
// says afterwards are all asserted.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <chrono>

#include "dovavarod/bridge/fake_core_test_util.h"
#include "dovavarod/mainwindow/main_window.h"
#include "dovavarod/mainwindow/window_test_util.h"
#include "norvex/base/test_util.h"
#include "norvex/files/held_payload.h"
#include "norvex/files/transfer.h"

namespace dovavarod::mainwindow {

namespace {

using namespace std::chrono_literals;
using namespace windowtest;
using bridge::testing::FakeCore;
using norvex::kCtx;

// The binary's one offscreen application comes from its main (window_test_main.cpp).

const QString kStatus = QStringLiteral("Channels \u00b7 Status");

// A window over a FakeCore whose timers start nothing: the tests refresh by hand.
struct FakeWindow {
  tasks::TaskRunner runner{50ms};
  std::shared_ptr<bridge::Backend> backend;
  FakeCore* fake = nullptr;
  std::unique_ptr<mainWindow> window;

  // dht: the configuration turns DHT discovery on, so that the fake's network can start.
  explicit FakeWindow(bool dht = false) {
    norvex::config::Config cfg;
    cfg.Profile = "default";
    cfg.Discovery.DhtEnabled = dht;
    auto core = std::make_unique<FakeCore>(cfg, bridge::testing::FakeScript{});
    fake = core.get();
    backend = std::make_shared<bridge::Backend>(std::move(core), false);
  }
  ~FakeWindow() {
    window.reset();
    runner.Close();
  }
  // Opens the window after the seeds, and waits for its first read of them.
  mainWindow& open() {
    auto settings = backend->LoadSettings(kCtx);
    settings.ShowGettingStarted = false;
    settings.QuickReplyPopup = false;
    settings.TrayNotifications = false;
    auto w = mainWindow::create(qApp, backend,
                                {.refreshInterval = 1h,
                                 .drainInterval = 10ms,
                                 .runner = &runner,
                                 .settings = settings,
                                 .exitLoop = [](int) {}});
    EXPECT_TRUE(w);
    window = std::move(*w);
    window->beginRefreshAll();
    EXPECT_TRUE(pumpUntil([&] { return !window->refreshRunning(); }, 10s));
    EXPECT_TRUE(waitIdle(*window, runner));
    return *window;
  }
  void addContact(const std::string& fp, const std::string& name) {
    norvex::contacts::Contact c;
    c.Fingerprint = fp;
    c.Nickname = name;
    fake->Messaging().AddContact(c);
  }
  // An owned channel "ops" (id "ops"), with the members given.
  void addOwnedChannel(const std::vector<std::pair<std::string, std::string>>& members,
                       const std::function<void(norvex::channels::Channel&)>& change = {}) {
    norvex::channels::Channel c;
    c.ID = "ops";
    c.Name = "ops";
    c.Role = "owner";
    c.Joined = true;
    c.CreatedBy = "local";
    c.KeyVersion = 1;
    c.MemberVersion = 1;
    c.CreatedAt = norvex::Time::Now();
    c.JoinedAt = c.CreatedAt;
    if (change) change(c);
    fake->Channels().AddChannel(c);
    for (const auto& [fp, name] : members) {
      norvex::channels::Member m;
      m.ChannelID = c.ID;
      m.Fingerprint = fp;
      m.Nickname = name;
      m.Role = "member";
      fake->Channels().AddMember(m);
    }
  }
};

QPushButton* buttonByText(QWidget* d, const QString& text) {
  for (auto* b : d->findChildren<QPushButton*>()) {
    if (b->text() == text) return b;
  }
  return nullptr;
}

QPushButton* command(QWidget* d, const char* name) {
  for (auto* b : d->findChildren<QPushButton*>()) {
    if (b->property("statusCommand").toString() == QLatin1String(name)) return b;
  }
  return nullptr;
}

QString noticeText(QWidget* d) {
  const auto labels = d->findChildren<QLabel*>(QStringLiteral("dialogInfoText"));
  return labels.isEmpty() ? QString() : labels.back()->text();
}

// How many times the calls name the operation.
long callsOf(const std::vector<std::string>& calls, const std::string& op) {
  return std::count(calls.begin(), calls.end(), op);
}

// Clicks after the step returned, so that a modal the click opens runs its loop from the event
// loop and not inside the step.
void clickLater(QPushButton* b) {
  ASSERT_NE(b, nullptr);
  QTimer::singleShot(0, b, &QAbstractButton::click);
}

// The steps, each waiting a bounded time: a step that waits on longer closes the window on top
// and fails the test, so that a command that opened nothing ends the script instead of hanging.
std::deque<ModalScript::Step> bounded(std::deque<ModalScript::Step> steps) {
  for (ModalScript::Step& s : steps) {
    s = [step = std::move(s), waits = 0](QWidget* top) mutable {
      if (step(top)) return true;
      if (++waits < 600) return false;
      ADD_FAILURE() << "a step waited in vain over \"" << top->windowTitle().toStdString() << '"';
      if (auto* menu = qobject_cast<QMenu*>(top)) {
        menu->close();
      } else if (auto* d = qobject_cast<QDialog*>(top)) {
        d->reject();
      }
      return true;
    };
  }
  return steps;
}

ModalScript::Step on(const QString& title, std::function<bool(QWidget*)> step) {
  return [title, step = std::move(step)](QWidget* d) {
    if (d->windowTitle() != title || !d->isVisible()) return false;
    return step(d);
  };
}

// What a click on one of Status's buttons led to: the notice over the dialog (title and text)
// and the card's state line after it.
struct StatusOutcome {
  QString notice;
  QString state;
};

// Opens Status on "ops", clicks the button, accepts its password prompt when it has one, and
// waits (bounded) until a notice came or the card's state begins with settled.
StatusOutcome clickInStatus(mainWindow& w, const QString& button, bool prompted,
                            const QString& settled) {
  StatusOutcome out;
  int waits = 0;
  std::deque<ModalScript::Step> steps{on(kStatus, [button](QWidget* d) {
    clickLater(buttonByText(d, button));
    return true;
  })};
  if (prompted) {
    steps.push_back(on(button, [](QWidget* prompt) {
      clickLater(prompt->findChild<QPushButton*>(QStringLiteral("primaryButton")));
      return true;
    }));
  }
  steps.push_back([&, button](QWidget* d) {
    if (d->windowTitle() == button) return false;
    if (d->windowTitle() != kStatus) {
      out.notice = d->windowTitle() + "|" + noticeText(d);
      qobject_cast<QDialog*>(d)->reject();
      return false;
    }
    if (out.notice.isEmpty() && !cardState(d).startsWith(settled) && ++waits < 400) return false;
    out.state = cardState(d);
    qobject_cast<QDialog*>(d)->accept();
    return true;
  });
  ModalScript script(bounded(std::move(steps)));
  w.showChannelStatusDialog("ops");
  EXPECT_TRUE(script.done()) << button.toStdString();
  return out;
}

// The owner's refresh commands of Status: each reaches its operation of the core once and says
// what it queued; a rekey moves the key version on.
TEST(ChannelStatusCommands, EachRefreshSendAndTheRekeyReachTheCoreAndSayWhatTheyDid) {
  FakeWindow f;
  f.addContact("aa01", "Ann");
  f.addContact("bb02", "Bob");
  f.addOwnedChannel({{"aa01", "Ann"}, {"bb02", "Bob"}});
  mainWindow& w = f.open();
  struct Case {
    QString button;
    std::string call;
    QString notice;  // empty: the card says it instead
    QString state;
  };
  const Case cases[] = {
      {"Send Refresh", "SendChannelRefreshInvites", "",
       "queued 2 recipient_bound refresh invite(s) for #ops"},
      {"Send Stale Refresh", "SendStaleChannelRefreshInvites", "",
       "queued 2 recipient_bound refresh invite(s) for #ops"},
      {"Send Generic Refresh", "SendChannelGenericRefreshInvites", "",
       "queued 2 generic refresh invite(s) for #ops"},
      {"Send Stale Generic", "SendStaleChannelGenericRefreshInvites", "",
       "queued 2 generic refresh invite(s) for #ops"},
      {"Rekey Channel", "RekeyChannel",
       "Status #ops|Rekeyed channel #ops and queued 0 refresh invite(s).", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.button.toStdString());
    const auto before = f.fake->Channels().Calls();
    const int64_t keyBefore = f.fake->Channels().ListChannelMembers(kCtx, "ops")->first.KeyVersion;
    const StatusOutcome got = clickInStatus(w, c.button, true, QStringLiteral("queued "));
    const auto after = f.fake->Channels().Calls();
    EXPECT_EQ(callsOf(after, c.call) - callsOf(before, c.call), 1);
    EXPECT_EQ(got.notice, c.notice);
    if (!c.state.isEmpty()) {
      EXPECT_EQ(got.state, c.state);
    }
    const int64_t keyAfter = f.fake->Channels().ListChannelMembers(kCtx, "ops")->first.KeyVersion;
    EXPECT_EQ(keyAfter - keyBefore, c.call == "RekeyChannel" ? 1 : 0);
    ASSERT_TRUE(waitIdle(w, f.runner));
  }
}

// Invite Member offers only contacts outside the channel; with none it says so and changes
// nothing.
TEST(ChannelStatusCommands, InviteMemberWithoutANonMemberContactSaysSo) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> contacts;
    std::vector<std::pair<std::string, std::string>> members;
    QString notice;  // empty: the picker opened
  };
  const Case cases[] = {
      {"no contacts", {}, {}, "Norvex|no non-member contacts available"},
      {"every contact a member",
       {{"aa01", "Ann"}},
       {{"aa01", "Ann"}},
       "Norvex|no non-member contacts available"},
      {"one outside", {{"aa01", "Ann"}, {"bb02", "Bob"}}, {{"aa01", "Ann"}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWindow f;
    for (const auto& [fp, name] : c.contacts) f.addContact(fp, name);
    f.addOwnedChannel(c.members);
    mainWindow& w = f.open();
    ASSERT_EQ(w.currentSnapshot().Contacts.size(), c.contacts.size());
    QString notice, picked;
    ModalScript script(bounded({
        on(kStatus,
           [](QWidget* d) {
             clickLater(buttonByText(d, "Invite Member"));
             return true;
           }),
        [&](QWidget* d) {
          if (d->windowTitle() == kStatus) return false;
          if (d->windowTitle() == QLatin1String("Invite Member")) {
            auto* combo = d->findChild<QComboBox*>(QStringLiteral("channelMemberChoice"));
            picked = combo != nullptr ? combo->currentText() : QStringLiteral("no choice");
          } else {
            notice = d->windowTitle() + "|" + noticeText(d);
          }
          qobject_cast<QDialog*>(d)->reject();
          return true;
        },
        on(kStatus,
           [](QWidget* d) {
             qobject_cast<QDialog*>(d)->accept();
             return true;
           }),
    }));
    w.showChannelStatusDialog("ops");
    EXPECT_TRUE(script.done());
    EXPECT_EQ(notice, c.notice);
    if (c.notice.isEmpty()) {
      EXPECT_TRUE(picked.startsWith("Bob")) << picked.toStdString();
    }
    EXPECT_EQ(callsOf(f.fake->Channels().Calls(), "AddChannelMember"), 0);
    EXPECT_EQ(f.fake->Channels().ListChannelMembers(kCtx, "ops")->second.size(), c.members.size());
  }
}

// Apply Pending of the Refresh Overview brings every channel below its pending generations up
// to them and counts what it applied; a failure is shown and applies nothing.
TEST(ChannelOverviewCommands, ApplyPendingAppliesAndCountsOrShowsTheFailure) {
  struct Case {
    const char* name;
    bool fail;
    QString notice;
    QString state;
    int64_t keyVersion;
  };
  const Case cases[] = {
      {"pending", false, "", "Applied 1 pending updates  \u00b7  0 failed", 3},
      {"refused", true, "Norvex|pending refreshes refused", "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWindow f;
    f.addOwnedChannel({}, [](norvex::channels::Channel& ch) {
      ch.Role = "member";
      ch.PendingKeyVersion = 3;
      ch.PendingMemberVersion = 1;
    });
    if (c.fail) {
      f.fake->Channels().FailOperation("AcceptPendingChannelRefreshes",
                                       norvex::NewError("pending refreshes refused"));
    }
    mainWindow& w = f.open();
    QString notice, state;
    int waits = 0;
    QWidget* overview = nullptr;
    ModalScript script(bounded({
        [&](QWidget* d) {
          overview = d;
          clickLater(buttonByText(d, "Apply Pending"));
          return true;
        },
        [&](QWidget* d) {
          if (d != overview) {
            notice = d->windowTitle() + "|" + noticeText(d);
            qobject_cast<QDialog*>(d)->reject();
            return false;
          }
          if (notice.isEmpty() && !cardState(d).startsWith("Applied") && ++waits < 400) {
            return false;
          }
          state = cardState(d);
          qobject_cast<QDialog*>(d)->accept();
          return true;
        },
    }));
    w.showChannelRefreshOverviewDialog();
    EXPECT_TRUE(script.done());
    EXPECT_EQ(callsOf(f.fake->Channels().Calls(), "AcceptPendingChannelRefreshes"), 1);
    EXPECT_EQ(notice, c.notice);
    if (!c.state.isEmpty()) {
      EXPECT_EQ(state, c.state);
    }
    EXPECT_EQ(f.fake->Channels().ListChannelMembers(kCtx, "ops")->first.KeyVersion, c.keyVersion);
    ASSERT_TRUE(waitIdle(w, f.runner));
  }
}

// The Mailbox dialog's Deposit Ready, Process Inbox and Republish: each reaches its operation
// once; the first two need the connectivity service and say so without it.
TEST(MailboxDialogCommands, DepositProcessAndRepublishReachTheCore) {
  struct Case {
    const char* command;
    std::string call;
    bool network;
    QString notice;  // the notice or error over the dialog, empty for none
  };
  const Case cases[] = {
      {"deposit", "DepositMailboxQueue", true, ""},
      {"process", "ProcessMailboxInbox", true, ""},
      {"republish", "PublishMailboxToDHT", true, "Mailbox|Republish"},
      {"deposit", "DepositMailboxQueue", false, "Norvex|network is not running"},
      {"process", "ProcessMailboxInbox", false, "Norvex|network is not running"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + (c.network ? "" : " without the network"));
    FakeWindow f(/*dht=*/true);
    f.fake->Mailbox().SetDHTRunning(true);
    if (c.network) {
      // The connectivity service runs only on the DHT's host.
      ASSERT_TRUE(f.fake->StartDHT(kCtx));
      ASSERT_TRUE(f.fake->StartConnectivity());
    }
    mainWindow& w = f.open();
    QWidget* dialog = nullptr;
    QString notice;
    int waits = 0;
    ModalScript script(bounded({
        [&](QWidget* d) {
          QPushButton* b = command(d, c.command);
          if (b == nullptr || !b->isEnabled()) return false;  // still loading
          dialog = d;
          clickLater(b);
          return true;
        },
        [&](QWidget* d) {
          if (d != dialog) {
            notice = d->windowTitle() + "|" + noticeText(d);
            qobject_cast<QDialog*>(d)->reject();
            return false;
          }
          const bool called = callsOf(f.fake->Mailbox().Calls(), c.call) > 0;
          const bool settled = f.runner.LiveTasks() == 0 && w.pendingActions() == 0;
          if ((!settled || (c.network && !called) || (!c.notice.isEmpty() && notice.isEmpty())) &&
              ++waits < 400) {
            return false;
          }
          qobject_cast<QDialog*>(d)->reject();
          return true;
        },
    }));
    w.showMailboxDialog();
    EXPECT_TRUE(script.done());
    EXPECT_EQ(callsOf(f.fake->Mailbox().Calls(), c.call), c.network ? 1 : 0);
    EXPECT_EQ(notice, c.notice);
    ASSERT_TRUE(waitIdle(w, f.runner));
  }
}

// A channel message whose send fails: the error is shown and the text goes back into the
// composer; a send that works empties it and stores the message once.
TEST(ComposerCommands, AFailedChannelSendShowsTheErrorAndKeepsTheText) {
  struct Case {
    const char* name;
    bool fail;
    QString composer;
    size_t stored;
  };
  const Case cases[] = {
      {"sent", false, "", 1},
      {"refused", true, "meeting at nine", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWindow f;
    f.addOwnedChannel({});
    if (c.fail) {
      f.fake->Channels().FailOperation("SendChannelMessage",
                                       norvex::NewError("channel relay refused the message"));
    }
    mainWindow& w = f.open();
    w.setSelection("channel", "ops");
    ModalAnswerer answers;
    frameChild<QPlainTextEdit*>(w, "composerInput")
        ->setPlainText(QStringLiteral("meeting at nine"));
    frameChild<QPushButton*>(w, "accentButton")->click();
    ASSERT_TRUE(waitIdle(w, f.runner));
    if (c.fail) {
      ASSERT_TRUE(pumpUntil([&] { return answers.answered > 0; }));
      EXPECT_EQ(answers.details.front(), QStringLiteral("channel relay refused the message"));
    } else {
      pumpUntil([&] { return answers.answered > 0; }, 200ms);
      EXPECT_EQ(answers.answered, 0);
    }
    EXPECT_EQ(callsOf(f.fake->Channels().Calls(), "SendChannelMessage"), 1);
    EXPECT_EQ(frameChild<QPlainTextEdit*>(w, "composerInput")->toPlainText(), c.composer);
    EXPECT_EQ(f.fake->Channels().ChannelHistory(kCtx, "ops")->second.size(), c.stored);
  }
}

// The entries of a pop-up menu, and the one named chosen run after the menu has closed, so that
// a modal it opens is the next step's top window.
ModalScript::Step chooseEntry(const QString& chosen, QStringList* entries) {
  return [chosen, entries](QWidget* top) {
    auto* menu = qobject_cast<QMenu*>(top);
    if (menu == nullptr) return false;
    QAction* pick = nullptr;
    for (QAction* a : menu->actions()) {
      if (a->isSeparator()) continue;
      if (entries != nullptr) *entries << a->text();
      if (a->text() == chosen) pick = a;
    }
    menu->close();
    if (pick != nullptr) pick->trigger();
    return true;
  };
}

norvex::files::Transfer transferOf(const std::string& id, const std::string& direction,
                                   const std::string& status) {
  norvex::files::Transfer t;
  t.TransferID = id;
  t.OfferMessageID = "offer-" + id;
  t.ConversationID = "aa01";
  t.SenderFingerprint = direction == "inbound" ? "aa01" : "";
  t.RecipientFingerprint = direction == "inbound" ? "" : "aa01";
  t.Direction = direction;
  t.Status = status;
  t.FileName = id + ".txt";
  t.FileSize = 100;
  t.CreatedAt = norvex::Time::Now();
  t.UpdatedAt = t.CreatedAt;
  return t;
}

// The progress dialog's Accept Held and Discard Held (a transfer whose payload came through the
// mailbox before its accept) and its four mailbox actions (an offer waiting for a mailbox): each
// entry of the action row's menu reaches its operation once.
TEST(FileProgressCommands, HeldAndMailboxEntriesReachTheCore) {
  struct Case {
    std::string transfer;
    QString entry;
    QString prompt;  // the prompt the entry opens, empty for none
    std::string call;
    QString notice;  // the fake answers "not faked" where it has no outcome
    size_t heldAfter;
  };
  const QString kTarget = QStringLiteral("Mailbox Target");
  const QString kNotFaked = QStringLiteral("Norvex|not faked");
  const Case cases[] = {
      {"held1", "Accept Held", "Accept Held", "AcceptFileTransfer", kNotFaked, 1},
      {"held1", "Discard Held", "", "DiscardHeldFilePayload", "", 0},
      {"mail1", "Retry Mailbox", kTarget, "RetryFileMailbox", kNotFaked, 1},
      {"mail1", "Discard Mailbox", kTarget, "DiscardFileMailbox", kNotFaked, 1},
      {"mail1", "Purge Mailbox", kTarget, "PurgeFileMailbox", kNotFaked, 1},
      {"mail1", "Prune Mailbox", kTarget, "PruneFileMailbox", kNotFaked, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry.toStdString());
    FakeWindow f;
    f.addContact("aa01", "Ann");
    f.fake->Files().AddTransfer(transferOf("held1", "inbound", "received_offer"));
    norvex::files::HeldPayload held;
    held.TransferID = "held1";
    held.OfferMessageID = "offer-held1";
    held.ConversationID = "aa01";
    held.ContactFingerprint = "aa01";
    held.FileName = "held1.txt";
    held.FileSize = 100;
    held.Status = "received_offer";
    held.EnvelopeCount = 1;
    held.OldestStoredAt = norvex::Time::Now();
    held.NewestStoredAt = held.OldestStoredAt;
    f.fake->Files().AddHeldPayload(held);
    norvex::files::Transfer waiting = transferOf("mail1", "outbound", "offered");
    waiting.MailboxState = "waiting_discovery";
    waiting.MailboxAttemptCount = 1;
    f.fake->Files().AddTransfer(waiting);
    mainWindow& w = f.open();
    const norvex::files::Transfer shown = *f.fake->Files().LookupFileTransfer(kCtx, c.transfer);

    QWidget* dialog = nullptr;
    QStringList entries;
    QString notice;
    int waits = 0;
    std::deque<ModalScript::Step> steps{
        [&](QWidget* d) {
          if (!d->windowTitle().endsWith(QStringLiteral(" \u00b7 Progress"))) return false;
          dialog = d;
          QPushButton* more = nullptr;
          for (auto* b : d->findChildren<QPushButton*>()) {
            if (b->text() == QLatin1String("Delivery Internals...")) b->click();
            if (b->text() == QLatin1String("More...") && b->parentWidget() != nullptr &&
                b->parentWidget()->objectName() == QLatin1String("dialogActionGrid")) {
              more = b;
            }
          }
          if (more == nullptr) return true;
          clickLater(more);
          return true;
        },
        chooseEntry(c.entry, &entries),
    };
    if (!c.prompt.isEmpty()) {
      steps.push_back(on(c.prompt, [](QWidget* prompt) {
        clickLater(prompt->findChild<QPushButton*>(QStringLiteral("primaryButton")));
        return true;
      }));
    }
    steps.push_back([&](QWidget* d) {
      if (d->windowTitle() == c.prompt) return false;
      if (d != dialog) {
        notice = d->windowTitle() + "|" + noticeText(d);
        qobject_cast<QDialog*>(d)->reject();
        return false;
      }
      const bool called = callsOf(f.fake->Files().Calls(), c.call) > 0;
      const bool settled = f.runner.LiveTasks() == 0 && w.pendingActions() == 0;
      if ((!called || !settled || (!c.notice.isEmpty() && notice.isEmpty())) && ++waits < 400) {
        return false;
      }
      qobject_cast<QDialog*>(d)->accept();
      return true;
    });
    ModalScript script(bounded(std::move(steps)));
    w.showFileProgressDialog(shown);
    EXPECT_TRUE(script.done());
    EXPECT_TRUE(entries.contains(c.entry)) << entries.join(", ").toStdString();
    EXPECT_EQ(callsOf(f.fake->Files().Calls(), c.call), 1);
    EXPECT_EQ(notice, c.notice);
    EXPECT_EQ(f.fake->Files().ListHeldFilePayloads(kCtx, "", 0)->size(), c.heldAfter);
    ASSERT_TRUE(waitIdle(w, f.runner));
  }
}

// Transfer History's Retry Selected and Retry Visible: the folder prompt, then one accept per
// failed download they cover; every one failing here, the first error is shown.
TEST(TransferHistoryCommands, RetrySelectedAndRetryVisibleAcceptEachFailedDownload) {
  struct Case {
    QString entry;
    bool selectAll;
    long accepts;
  };
  const Case cases[] = {
      {"Retry Selected", true, 2},
      {"Retry Visible", false, 2},
  };
  QTemporaryDir folder;
  ASSERT_TRUE(folder.isValid());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry.toStdString());
    FakeWindow f;
    f.addContact("aa01", "Ann");
    f.fake->Files().AddTransfer(transferOf("fail1", "inbound", "download_failed"));
    f.fake->Files().AddTransfer(transferOf("fail2", "inbound", "download_failed"));
    f.fake->Files().AddTransfer(transferOf("done1", "inbound", "downloaded"));
    mainWindow& w = f.open();
    QWidget* history = nullptr;
    QStringList entries;
    QString notice;
    int waits = 0;
    ModalScript script(bounded({
        [&](QWidget* top) {
          auto* d = qobject_cast<QDialog*>(top);
          if (d == nullptr || d->windowTitle() != QStringLiteral("Transfer History")) return false;
          auto* list = d->findChild<QListWidget*>(QStringLiteral("contactsList"));
          if (list->count() < 3) return false;
          history = d;
          if (c.selectAll) {
            // The two failed rows, whichever order the list has them in.
            list->clearSelection();
            for (int i = 0; i < list->count(); ++i) {
              if (list->item(i)->text().contains(QStringLiteral("fail"))) {
                list->item(i)->setSelected(true);
              }
            }
          } else {
            list->setCurrentRow(0);
          }
          for (auto* b : d->findChildren<QPushButton*>(QStringLiteral("sidebarButton"))) {
            if (b->text() == QStringLiteral("More...")) clickLater(b);
          }
          return true;
        },
        chooseEntry(c.entry, &entries),
        [&](QWidget* top) {
          auto* files = qobject_cast<QFileDialog*>(top);
          if (files == nullptr) return false;
          files->setDirectory(folder.path());
          static_cast<QDialog*>(files)->accept();
          return true;
        },
        [&](QWidget* d) {
          if (qobject_cast<QFileDialog*>(d) != nullptr) return false;
          if (d != history) {
            notice = d->windowTitle() + "|" + noticeText(d);
            qobject_cast<QDialog*>(d)->reject();
            return false;
          }
          if (notice.isEmpty() && ++waits < 400) return false;
          qobject_cast<QDialog*>(d)->accept();
          return true;
        },
    }));
    w.showFilesDialog();
    EXPECT_TRUE(script.done());
    EXPECT_TRUE(entries.contains(c.entry)) << entries.join(", ").toStdString();
    EXPECT_EQ(callsOf(f.fake->Files().Calls(), "AcceptFileTransfer"), c.accepts);
    EXPECT_EQ(notice, QStringLiteral("Norvex|not faked"));
    ASSERT_TRUE(waitIdle(w, f.runner));
  }
}

// The window's shortcuts with real key presses: Ctrl+F goes to the search box, Escape there
// clears it and then moves to the list, Return there opens the first match, Ctrl+1 goes to the
// list with a row chosen, Ctrl+2 to the composer.
TEST(WindowShortcuts, KeysMoveTheFocusAndTheSelection) {
  FakeWindow f;
  f.addContact("aa01", "Ann");
  f.addContact("bb02", "Bob");
  mainWindow& w = f.open();
  w.show();
  w.activateWindow();
  QApplication::setActiveWindow(&w);
  ASSERT_TRUE(pumpUntil([&] { return QApplication::activeWindow() == &w; }));
  QLineEdit* search = frameChild<QLineEdit*>(w, "contactSearch");
  QListWidget* list = frameChild<QListWidget*>(w, "sourceList");
  QPlainTextEdit* composer = frameChild<QPlainTextEdit*>(w, "composerInput");
  ASSERT_TRUE(search && list && composer);
  ASSERT_GE(list->count(), 3);

  struct Case {
    const char* name;
    std::function<void()> before;
    QWidget* target;  // the widget the key goes to
    Qt::Key key;
    Qt::KeyboardModifiers modifiers;
    std::function<bool()> after;
  };
  const auto focused = [](QWidget* want) { return [want] { return want->hasFocus(); }; };
  const Case cases[] = {
      {"Ctrl+F from the list", [&] { list->setFocus(); }, list, Qt::Key_F, Qt::ControlModifier,
       focused(search)},
      {"Escape clears the search",
       [&] {
         search->setFocus();
         search->setText("bo");
       },
       search, Qt::Key_Escape, Qt::NoModifier,
       [&] { return search->text().isEmpty() && search->hasFocus(); }},
      {"Escape in an empty search goes to the list", [&] { search->setFocus(); }, search,
       Qt::Key_Escape, Qt::NoModifier, focused(list)},
      {"Return in the search opens the first match",
       [&] {
         w.setSelection("", "");
         search->setFocus();
         search->setText("bo");
       },
       search, Qt::Key_Return, Qt::NoModifier,
       [&] {
         return windowtest::selection(w) ==
                    std::pair<std::string, std::string>{"contact", "bb02"} &&
                composer->hasFocus();
       }},
      {"Ctrl+1 goes to the list with a row",
       [&] {
         search->clear();
         list->setCurrentRow(-1);
         search->setFocus();
       },
       search, Qt::Key_1, Qt::ControlModifier,
       [&] { return list->hasFocus() && list->currentRow() >= 0; }},
      {"Ctrl+2 goes to the composer",
       [&] {
         w.setSelection("contact", "aa01");
         search->setFocus();
       },
       search, Qt::Key_2, Qt::ControlModifier, focused(composer)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.before();
    // What the setting-up started (a selection's reads) ends before the key.
    ASSERT_TRUE(waitIdle(w, f.runner));
    QApplication::processEvents();
    QTest::keyClick(c.target, c.key, c.modifiers);
    EXPECT_TRUE(pumpUntil(c.after, 2s))
        << "focus on "
        << (QApplication::focusWidget() != nullptr
                ? QApplication::focusWidget()->objectName().toStdString()
                : std::string("nothing"))
        << ", composer read-only " << composer->isReadOnly();
  }
}

}  // namespace
}  // namespace dovavarod::mainwindow
