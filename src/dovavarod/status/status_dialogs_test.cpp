// The Mailbox, Mailbox History, Network and Outbox dialogs on Qt's offscreen platform over real
// cores on temporary data directories (DHT off). Modal dialogs and pop-up menus are answered by
// scripts; the state at the moment a dialog is shown is caught by an event filter, before its
// first load can have been applied.
#include <gtest/gtest.h>

#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include "dovavarod/bridge/fake_core_test_util.h"
#include "dovavarod/mainwindow/main_window.h"
#include "dovavarod/mainwindow/window_test_util.h"
#include "dovavarod/status/status_test_util.h"
#include "dovavarod/viewmodels/sidebar_labels.h"
#include "norvex/base/test_util.h"

namespace dovavarod::status {
namespace {

using mainwindow::mainWindow;
using mainwindow::MainWindowOptions;
namespace windowtest = mainwindow::windowtest;
using statustest::listOf;

using namespace std::chrono_literals;
using namespace windowtest;
using norvex::kCtx;

// Finds a command button by its statusCommand property, not its caption. The first match wins, and
// nullptr means that no button below d carries that name.
QPushButton* command(QWidget* d, const char* name) {
  for (auto* b : d->findChildren<QPushButton*>()) {
    if (b->property("statusCommand").toString() == QLatin1String(name)) return b;
  }
  return nullptr;
}

// The counterpart for buttons that open a menu, which carry statusMenu and so are not counted
// among the commands.
QPushButton* menuButton(QWidget* d, const char* name) {
  for (auto* b : d->findChildren<QPushButton*>()) {
    if (b->property("statusMenu").toString() == QLatin1String(name)) return b;
  }
  return nullptr;
}

// isEnabled() is also false when an ancestor is disabled, so commands in a disabled panel do not
// count. Compared with commandCount, this tells whether a dialog has finished its load.
int enabledCommands(QWidget* d) {
  int n = 0;
  for (auto* b : d->findChildren<QPushButton*>()) {
    if (b->property("statusCommand").isValid() && b->isEnabled()) ++n;
  }
  return n;
}

// Hidden buttons count as well, since findChildren does not look at visibility; the Outbox
// dialog's retry button is one of these.
int commandCount(QWidget* d) {
  int n = 0;
  for (auto* b : d->findChildren<QPushButton*>())
    n += b->property("statusCommand").isValid() ? 1 : 0;
  return n;
}

QString titleLine(QWidget* d) { return d->findChild<QLabel*>(QStringLiteral("chatTitle"))->text(); }

// Matches the whole caption, and the cast is unchecked: the scripts first make sure with
// qobject_cast that the widget is a menu. A null result also serves as the answer that an entry is
// absent.
QAction* menuEntry(QWidget* menu, const QString& text) {
  for (QAction* a : static_cast<QMenu*>(menu)->actions()) {
    if (a->text() == text) return a;
  }
  return nullptr;
}

using Ms = std::chrono::duration<double, std::milli>;

// Runs the event loop until done holds. The time the interface thread spent handling events
// meanwhile: a reload's apply step and what it redraws, without the wait for its task.
double busyUntil(const std::function<bool()>& done, std::chrono::milliseconds bound) {
  double busy = 0;
  // The bound ends a wait whose condition never holds. The return value does not tell the two
  // endings apart, so callers check the dialog's state afterwards.
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!done() && std::chrono::steady_clock::now() < until) {
    // Only the event handling lies between the two clock reads; evaluating done and the sleep
    // below stay outside the sum.
    const auto began = std::chrono::steady_clock::now();
    QApplication::processEvents(QEventLoop::AllEvents);
    busy += Ms(std::chrono::steady_clock::now() - began).count();
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return busy;
}

// Runs the event loop a moment, so that what is pending (delayed layouts, paints) is done.
void settle() {
  // The condition never holds, so the loop runs for the whole 300 ms.
  pumpUntil([] { return false; }, std::chrono::milliseconds(300));
}

// A Refresh from the dialog's menu of that role until loaded holds again: from the entry's
// trigger to the applied load, and of that the interface thread's share.
struct refreshTimes {
  // Stays -1 when the menu never opened, which keeps a Refresh that did not happen from reading as
  // an instant one.
  double total = -1;
  double busy = -1;
};
refreshTimes refreshFromMenu(QWidget* d, const char* menuRole,
                             const std::function<bool()>& loaded) {
  menuButton(d, menuRole)->click();
  QMenu* menu = nullptr;
  // Waits for the popup to become the active one, and gives up with a null menu if the wait runs
  // out.
  pumpUntil([&] { return (menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())); });
  if (menu == nullptr) return {};
  // Hidden, not closed, the menu lives on with its entry; the repaint its going needs comes
  // before the Refresh, which is what is timed.
  menu->hide();
  settle();
  const auto began = std::chrono::steady_clock::now();
  menuEntry(menu, QStringLiteral("Refresh"))->trigger();
  refreshTimes t;
  // trigger() runs the entry's handler before it returns, so that time is added to what the loop
  // then spends on events. The total two lines below also includes waiting for the task.
  t.busy = Ms(std::chrono::steady_clock::now() - began).count() + busyUntil(loaded, 20s);
  t.total = Ms(std::chrono::steady_clock::now() - began).count();
  // Closed after both clocks have been read, so its teardown is in neither figure.
  menu->close();
  return t;
}

// What the first Show of a dialog of this name found: its state line and enabled commands.
struct ShowProbe : QObject {
  QString name;
  QString state;
  // Doubles as the flag for "not shown yet": a count is never negative, so once the first Show is
  // recorded the filter ignores later ones.
  int enabled = -1;
  int commands = -1;
  explicit ShowProbe(const char* n) : name(QString::fromLatin1(n)) {
    // Installed on the application because the dialog does not exist yet when a test creates the
    // probe. The destructor removes it, so the probe has to live until the dialog has run.
    qApp->installEventFilter(this);
  }
  ~ShowProbe() override { qApp->removeEventFilter(this); }
  bool eventFilter(QObject* o, QEvent* e) override {
    if (e->type() == QEvent::Show && o->property("statusDialog").toString() == name &&
        enabled < 0) {
      auto* d = static_cast<QWidget*>(o);
      state = stateLine(d);
      enabled = enabledCommands(d);
      commands = commandCount(d);
    }
    // The event is only observed; returning false lets it reach the dialog as usual.
    return false;
  }
};

// A (the window) knows B and has three messages to B that nothing delivers; B is A's
// configured mailbox delegate.
struct StatusFixture {
  Profile a, b;
  std::string bFP;
  // Message IDs in the order of sending. The Outbox test relies on that order when it expects the
  // first ID in row 0.
  std::vector<std::string> sent;

  // An ASSERT that fails in here leaves only the function or lambda it stands in, not the test.
  // That is why each test asks HasFatalFailure right after calling this.
  void make() {
    bFP = b.backend->core()->Identity().Fingerprint;
    offInterface([&] {
      auto bCode = b.backend->CreateInvite(kCtx);
      ASSERT_TRUE(bCode) << bCode.error().Text();
      ASSERT_TRUE(a.backend->AcceptInvite(kCtx, bCode->InviteString));
      for (int i = 0; i < 3; ++i) {
        auto m = a.boot().SendDirectMessage(kCtx, bFP, "note " + std::to_string(i));
        ASSERT_TRUE(m) << m.error().Text();
        sent.push_back(m->Message.MessageID);
      }
      // Puts the three undelivered messages into the mailbox queue, where the Mailbox test then
      // expects three rows.
      ASSERT_TRUE(a.boot().SyncMailboxQueue(kCtx, 256));
      auto added = a.boot().AddMailboxDelegate(kCtx, bFP);
      ASSERT_TRUE(added) << added.error().Text();
    });
  }
  // A's window once its refresh has brought B into its contact list, which the labels read.
  std::unique_ptr<mainWindow> window() {
    auto w = a.window();
    // Handed back null for the caller's own ASSERT, since the waits below need a window.
    if (w == nullptr) return w;
    EXPECT_TRUE(pumpUntil([&] { return !w->currentSnapshot().Contacts.empty(); }, 20s));
    EXPECT_TRUE(waitIdle(*w, a.runner));
    return w;
  }
  // Both halves are asked for: at its first Show the dialog has no command enabled and reads
  // "Loading...", so neither a half-enabled dialog nor a stale state line passes as loaded.
  bool loaded(QWidget* d) const {
    return enabledCommands(d) == commandCount(d) && stateLine(d) != "Loading...";
  }
};

// The script's steps run inside showMailboxDialog, which returns only when the last one rejects
// the dialog. A step returns false while the widget it is given is not the one it waits for. What
// the steps saw is kept in locals and checked after the dialog has closed.
TEST(MailboxDialog, LoadsThenKeepsWhatAnUnchangedRefreshFindsAndWhatAForcedOneSelected) {
  StatusFixture f;
  ASSERT_TRUE(f.a.backend && f.b.backend);
  f.make();
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  auto w = f.window();
  ASSERT_TRUE(w);

  ShowProbe probe("mailbox");
  // Start values that no real result has, so a step that never ran fails its expectation instead
  // of passing by chance.
  int queueRows = -1, delegateRows = -1;
  bool detailsHidden = false;
  QString firstState, selectedTitle, selectedState, selectedDetails;
  QStringList manageBefore, manageAfter;
  std::vector<bool> enabledBefore, enabledAfter;
  QListWidgetItem* firstItem = nullptr;
  bool unchangedKept = false, forcedRebuilt = false;
  QString afterSyncTitle;
  int afterSyncQueueRow = -2, afterSyncDelegateRow = -2;
  const std::vector<QString> needSelection = {"Remove Delegate", "Share Lease Invite",
                                              "Share Lease Revoke", "Remove Served Owner"};
  const auto entriesOf = [&](QWidget* menu, QStringList& texts, std::vector<bool>& enabled) {
    for (QAction* a : static_cast<QMenu*>(menu)->actions()) {
      // Separators are left out, so positions count real entries only: index 10 is the Show or
      // Hide Delegate Details entry in both menus.
      if (a->isSeparator()) continue;
      texts << a->text();
    }
    for (const auto& t : needSelection) enabled.push_back(menuEntry(menu, t)->isEnabled());
  };
  // Remembered from the first step, to tell the dialog itself from the menus that open over it.
  QWidget* dialog = nullptr;
  ModalScript script({
      [&](QWidget* d) {
        if (!f.loaded(d)) return false;
        dialog = d;
        firstState = stateLine(d);
        queueRows = listOf(d, "queue")->count();
        delegateRows = listOf(d, "delegates")->count();
        detailsHidden =
            d->findChild<QLabel*>(QStringLiteral("dialogInfoText"))->parentWidget()->isHidden();
        firstItem = listOf(d, "queue")->item(0);
        // The records change behind rows that read the same: the rows stay, and an item chosen
        // afterwards shows its details as the Refresh read them.
        offInterface([&] {
          auto r = f.a.boot().Store().Exec(kCtx, "UPDATE mailbox_queue SET attempt_count = 5");
          EXPECT_TRUE(r) << r.error().Text();
        });
        menuButton(d, "queueTools")->click();
        return true;
      },
      [&](QWidget* menu) {
        if (qobject_cast<QMenu*>(menu) == nullptr) return false;
        menuEntry(menu, "Refresh")->trigger();
        menu->close();
        return true;
      },
      [&](QWidget* d) {
        if (d != dialog || !f.loaded(d)) return false;
        // Nothing changed: the same row widgets.
        unchangedKept = listOf(d, "queue")->item(0) == firstItem;

        // Row 1 rather than the first, so that finding it current again after the rebuild cannot
        // be mistaken for a default to row 0. The labels read next are already up to date, because
        // the handler runs within this call.
        listOf(d, "queue")->setCurrentRow(1);
        selectedTitle = titleLine(d);
        selectedState = stateLine(d);
        selectedDetails = d->findChild<QLabel*>(QStringLiteral("dialogInfoText"))->text();
        menuButton(d, "manage")->click();
        return true;
      },
      [&](QWidget* menu) {
        if (qobject_cast<QMenu*>(menu) == nullptr) return false;
        // Taken with no delegate chosen, and again below with one, so the two lists show which
        // entries depend on the selection.
        entriesOf(menu, manageBefore, enabledBefore);
        menuEntry(menu, "Show Delegate Details...")->trigger();
        menu->close();
        return true;
      },
      [&](QWidget* d) {
        if (d != dialog) return false;
        listOf(d, "delegates")->setCurrentRow(0);
        menuButton(d, "manage")->click();
        return true;
      },
      [&](QWidget* menu) {
        if (qobject_cast<QMenu*>(menu) == nullptr) return false;
        entriesOf(menu, manageAfter, enabledAfter);
        menu->close();
        // A forced reload rebuilds the lists and keeps both selections.
        command(dialog, "sync")->click();
        return true;
      },
      [&](QWidget* d) {
        // Right after the click the old rows may still be there; the step waits until the first
        // item is a different one, which is the sign of the forced rebuild.
        if (d != dialog || !f.loaded(d) || listOf(d, "queue")->item(0) == firstItem) return false;
        forcedRebuilt = true;
        afterSyncTitle = titleLine(d);
        afterSyncQueueRow = listOf(d, "queue")->currentRow();
        afterSyncDelegateRow = listOf(d, "delegates")->currentRow();
        static_cast<QDialog*>(d)->reject();
        return true;
      },
  });
  w->showMailboxDialog();
  EXPECT_TRUE(script.done());
  // The probe's values come from the moment of the Show: fourteen commands present, none of them
  // enabled, and the load still to come.
  EXPECT_EQ(probe.state, "Loading...");
  EXPECT_EQ(probe.commands, 14);
  EXPECT_EQ(probe.enabled, 0);
  EXPECT_EQ(firstState, "Select a mailbox queue item to inspect its details.");
  EXPECT_TRUE(detailsHidden);
  EXPECT_EQ(queueRows, 3);
  EXPECT_EQ(delegateRows, 1);
  EXPECT_FALSE(selectedTitle.isEmpty());
  EXPECT_EQ(selectedState, "queued  \u00b7  Tester");
  // The count was changed to 5 in the store before the unchanged Refresh. Finding it here proves
  // that the Refresh took in the new records although it left the rows standing.
  EXPECT_TRUE(selectedDetails.contains(QStringLiteral("\nattempts: 5\n")))
      << selectedDetails.toStdString();
  EXPECT_EQ(manageBefore,
            (QStringList{"Add Delegate", "Remove Delegate", "Add Served Owner",
                         "Remove Served Owner", "Share Delegate Invite", "Share Service Offer",
                         "Share Lease Invite", "Share Lease Revoke", "Apply Pending Revokes",
                         "Refresh", "Show Delegate Details...", "History"}));
  EXPECT_EQ(enabledBefore, (std::vector<bool>{false, false, false, false}));
  ASSERT_EQ(manageAfter.size(), manageBefore.size());
  EXPECT_EQ(manageAfter[10], "Hide Delegate Details");
  // A delegate chosen: its three entries; the served owner still has none.
  EXPECT_EQ(enabledAfter, (std::vector<bool>{true, true, true, false}));
  EXPECT_TRUE(unchangedKept);
  EXPECT_TRUE(forcedRebuilt);
  EXPECT_EQ(afterSyncQueueRow, 1);
  EXPECT_EQ(afterSyncDelegateRow, 0);
  // The title is derived from the selected item, so this confirms that the same item came back,
  // not just the same row number.
  EXPECT_EQ(afterSyncTitle, selectedTitle);
}

// Figure: the Mailbox dialog over 256 queue items, 64 served owners and 64 leases: the reads of one
// load, the dialog from opening to the first applied load, and a Refresh that finds nothing
// changed.
TEST(MailboxDialog, FigureLoadOf256QueueItems64OwnersAnd64Leases) {
  // Builds its own larger profiles instead of using StatusFixture, whose three messages would be
  // too few for the figures.
  Profile a, b;
  ASSERT_TRUE(a.backend && b.backend);
  offInterface([&] {
    const std::string bFP = b.backend->core()->Identity().Fingerprint;
    auto bCode = b.backend->CreateInvite(kCtx);
    ASSERT_TRUE(bCode) << bCode.error().Text();
    ASSERT_TRUE(a.backend->AcceptInvite(kCtx, bCode->InviteString));
    for (int i = 0; i < 256; ++i) {
      ASSERT_TRUE(a.boot().SendDirectMessage(kCtx, bFP, "note " + std::to_string(i)));
    }
    ASSERT_TRUE(a.boot().SyncMailboxQueue(kCtx, 256));
    for (int i = 0; i < 64; ++i) {
      // Room for 32 hex digits and the terminating zero. With i + 1 the owners end in 01 up to 40
      // in hexadecimal, 64 different fingerprints of full length.
      char fp[33];
      std::snprintf(fp, sizeof fp, "%032x", i + 1);
      auto added = a.boot().AddMailboxServedOwner(kCtx, fp);
      ASSERT_TRUE(added) << added.error().Text();
    }
    // Leases A issued to 64 delegates, as their invites would have recorded them.
    std::string sql =
        "INSERT INTO mailbox_leases (service_offer_id, lease_id, owner_fingerprint, "
        "delegate_fingerprint, authorization_id, granted_by_fingerprint, state, offer_expires_at, "
        "lease_expires_at, created_at, updated_at) VALUES ";
    const std::string self = a.backend->core()->Identity().Fingerprint;
    for (int i = 0; i < 64; ++i) {
      // The rows are joined into one INSERT, with a comma before each row but the first.
      if (i > 0) sql += ", ";
      // Delegates start at hexadecimal 1000, clear of the served owners, which end at 40. The
      // minutes wrap with i % 60 to stay valid: lease 59 gets minute 59, lease 60 gets minute 00
      // and lease 63 gets minute 03.
      sql += norvex::Sprintf(
          "('offer%d', 'lease%d', '%s', '%032x', 'auth%d', '%s', 'issued', "
          "'2026-02-01T10:00:00Z', '2026-02-02T10:%02d:00Z', '2026-01-01T10:00:00Z', "
          "'2026-01-01T11:%02d:00Z')",
          i, i, self, 0x1000 + i, i, self, i % 60, i % 60);
    }
    auto leases = a.boot().Store().Exec(kCtx, sql);
    ASSERT_TRUE(leases) << leases.error().Text();
  });
  auto w = a.window();
  ASSERT_TRUE(w);
  // The labels read the window's contact list, which its first refresh brings.
  ASSERT_TRUE(pumpUntil([&] { return !w->currentSnapshot().Contacts.empty(); }, 20s));
  ASSERT_TRUE(waitIdle(*w, a.runner));
  // The reads of one load, as the dialog's task makes them, the median of 9.
  // Each read's median, and the whole's.
  std::vector<double> reads, queueReads, ownerReads, leaseReads;
  size_t leaseCount = 0;
  offInterface([&] {
    auto& m = a.backend->core()->MailboxModule();
    // Each round takes clock readings between the reads. The queue's share also contains the
    // MailboxState call before it, and the last two calls count only in the whole, so the three
    // parts add up to less than the total.
    for (int i = 0; i < 9; ++i) {
      const auto began = std::chrono::steady_clock::now();
      (void)m.MailboxState();
      auto queue = m.MailboxQueue(kCtx, 256);
      const auto queued = std::chrono::steady_clock::now();
      auto owners = m.MailboxServedOwners(kCtx, 64);
      const auto owned = std::chrono::steady_clock::now();
      auto leases = m.MailboxLeases(kCtx, 64);
      const auto leased = std::chrono::steady_clock::now();
      (void)m.ConfiguredMailboxDelegates();
      (void)m.MailboxDelegateFetchStates(norvex::Time::Now());
      reads.push_back(Ms(std::chrono::steady_clock::now() - began).count());
      queueReads.push_back(Ms(queued - began).count());
      ownerReads.push_back(Ms(owned - queued).count());
      leaseReads.push_back(Ms(leased - owned).count());
      // Checked after the clock readings, so the assertion is not part of what is measured.
      ASSERT_TRUE(queue && owners && leases);
      leaseCount = leases->size();
    }
  });
  // Sorts the caller's vector in place and takes the middle element: index 4 of the nine samples
  // here. It must not be given an empty vector.
  const auto median = [](std::vector<double>& v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  EXPECT_EQ(leaseCount, 64u);
  // The same condition as StatusFixture::loaded, repeated because this test has no fixture.
  const auto loadedAll = [](QWidget* d) {
    return enabledCommands(d) == commandCount(d) && stateLine(d) != "Loading...";
  };
  double firstLoad = 0;
  refreshTimes unchanged, rebuilt;
  int rows = 0, owners = 0, leaseLines = 0, scrolled = 0, scrolledAfter = -1;
  bool rebuiltAll = false;
  // Read before the dialog is even built, so the first figure covers construction, showing, the
  // load and its display.
  const auto opened = std::chrono::steady_clock::now();
  ModalScript script({[&](QWidget* d) {
    // Pumps within the step instead of returning false to be tried again, so the clock below is
    // read as soon as the load is seen to be in.
    pumpUntil([&] { return loadedAll(d); }, 20s);
    firstLoad = Ms(std::chrono::steady_clock::now() - opened).count();
    rows = listOf(d, "queue")->count();
    owners = listOf(d, "owners")->count();
    QListWidgetItem* first = listOf(d, "queue")->item(0);
    // The list lays its rows out on a timer of its own: that work, and the paints, come first.
    QScrollBar* bar = listOf(d, "queue")->verticalScrollBar();
    // Until the rows are laid out the maximum is 0, and a scroll position set then would be
    // clamped to 0.
    pumpUntil([&] { return bar->maximum() > 0; });
    bar->setValue(bar->maximum());
    scrolled = bar->value();
    settle();
    unchanged = refreshFromMenu(d, "queueTools", [&] { return loadedAll(d); });
    EXPECT_EQ(listOf(d, "queue")->item(0), first);
    // Compared with the position before the Refresh: a rebuilt list would have lost it.
    scrolledAfter = bar->value();
    for (auto* v : d->findChildren<QPlainTextEdit*>()) {
      if (v->property("statusView").toString() == QLatin1String("leases")) {
        // Lines are separated by newlines, not ended by them, so 63 newlines make 64 leases. An
        // empty view would count as one line.
        leaseLines = static_cast<int>(v->toPlainText().count(QLatin1Char('\n'))) + 1;
      }
    }
    // A selection is part of what the dialog shows: the next Refresh rebuilds every list, as a
    // load that found new records would.
    listOf(d, "queue")->setCurrentRow(1);
    settle();
    rebuilt = refreshFromMenu(d, "queueTools", [&] { return loadedAll(d); });
    // The first item has to be a new one and the count the same 256, so a list that was merely
    // emptied does not pass as rebuilt.
    rebuiltAll = listOf(d, "queue")->item(0) != first && listOf(d, "queue")->count() == 256;
    static_cast<QDialog*>(d)->reject();
    return true;
  }});
  w->showMailboxDialog();
  EXPECT_TRUE(script.done());
  EXPECT_EQ(rows, 256);
  EXPECT_EQ(owners, 64);
  EXPECT_EQ(leaseLines, 64);
  // Guards the next check: if the list had never scrolled, 0 would equal 0 and prove nothing.
  EXPECT_GT(scrolled, 0);
  EXPECT_EQ(scrolledAfter, scrolled) << "an unchanged Refresh moved the list";
  EXPECT_TRUE(rebuiltAll);
  // The times are printed and not compared with any limit, so a slow machine does not fail the
  // test.
  std::printf(
      "figure: mailbox dialog with 256 queue items, 64 served owners and 64 leases: the reads "
      "%.1f ms (queue %.1f, owners %.1f, leases %.1f); shown and loaded in %.1f ms; an unchanged "
      "Refresh %.1f ms, %.2f ms of it on the interface thread; a Refresh that rebuilds %.1f ms, "
      "%.1f ms of it on the interface thread\n",
      median(reads), median(queueReads), median(ownerReads), median(leaseReads), firstLoad,
      unchanged.total, unchanged.busy, rebuilt.total, rebuilt.busy);
}

// Goes through two refusals in one run of the dialog: adding a delegate when no contact is left to
// choose, and adding a served owner with a malformed fingerprint. The configuration file is read
// before and after and has to be identical.
TEST(MailboxDialog, RefusalsAreShownAndLeaveTheConfigurationAlone) {
  StatusFixture f;
  ASSERT_TRUE(f.a.backend && f.b.backend);
  f.make();
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  auto w = f.window();
  ASSERT_TRUE(w);
  // The file is taken byte for byte, so even a rewrite that changed only its layout would be
  // noticed.
  const std::string before = offInterface([&] {
    std::ifstream in(f.a.dir / "config.json");
    return std::string(std::istreambuf_iterator<char>(in), {});
  });

  QString noCandidates, badOwner;
  QWidget* dialog = nullptr;
  ModalScript script({
      [&](QWidget* d) {
        if (!f.loaded(d)) return false;
        dialog = d;
        // B, the only contact, is a delegate already: no prompt opens.
        command(d, "addDelegate")->click();
        return true;
      },
      [&](QWidget* notice) {
        // While the dialog itself is on top the step keeps waiting; any other modal widget at this
        // point is the notice.
        if (notice == dialog) return false;
        // The notice's message may stand in a text view or in a label. The view is preferred when
        // there is one, and without the label the text stays empty and the check below fails.
        noCandidates =
            notice->findChild<QLabel*>(QStringLiteral("dialogInfoText")) != nullptr
                ? notice->findChildren<QPlainTextEdit*>().isEmpty()
                      ? notice->findChild<QLabel*>(QStringLiteral("dialogInfoText"))->text()
                      : notice->findChildren<QPlainTextEdit*>().front()->toPlainText()
                : QString();
        static_cast<QDialog*>(notice)->reject();
        return true;
      },
      [&](QWidget* d) {
        if (d != dialog) return false;
        command(d, "addOwner")->click();
        return true;
      },
      [&](QWidget* prompt) {
        if (prompt == dialog) return false;
        // Neither the surrounding spaces nor the capitals decide the outcome: letters such as N
        // and the hyphens are not hexadecimal digits, so the text is refused however it is
        // trimmed.
        prompt->findChild<QLineEdit*>()->setText(QStringLiteral("  Not-A-Fingerprint "));
        prompt->findChild<QPushButton*>(QStringLiteral("primaryButton"))->click();
        return true;
      },
      [&](QWidget* notice) {
        // The prompt is told from the notice by its line edit, so the step does not mistake a
        // prompt that is still open for the error.
        if (notice == dialog || notice->findChild<QLineEdit*>() != nullptr) return false;
        const auto wells = notice->findChildren<QPlainTextEdit*>();
        auto* label = notice->findChild<QLabel*>(QStringLiteral("dialogInfoText"));
        badOwner = !wells.isEmpty() ? wells.front()->toPlainText()
                                    : (label != nullptr ? label->text() : QString());
        static_cast<QDialog*>(notice)->reject();
        return true;
      },
      [&](QWidget* d) {
        // Closing waits until the commands are enabled again, so the dialog is not dismissed in
        // the middle of the second command.
        if (d != dialog || !f.loaded(d)) return false;
        static_cast<QDialog*>(d)->reject();
        return true;
      },
  });
  w->showMailboxDialog();
  EXPECT_TRUE(script.done());
  EXPECT_TRUE(noCandidates.contains("no non-delegate contacts available"))
      << noCandidates.toStdString();
  EXPECT_TRUE(badOwner.contains("owner fingerprint must be 32 hexadecimal digits"))
      << badOwner.toStdString();
  const std::string after = offInterface([&] {
    std::ifstream in(f.a.dir / "config.json");
    return std::string(std::istreambuf_iterator<char>(in), {});
  });
  EXPECT_EQ(after, before);
}

// Follows one message from the list to its details, then tries Retry Now on a profile whose
// network is not running. There retryOutbox shows its error and starts no pass.
TEST(OutboxDialog, ListsTheUndeliveredAndRetryWithoutTheNetworkSaysSo) {
  StatusFixture f;
  ASSERT_TRUE(f.a.backend && f.b.backend);
  f.make();
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  auto w = f.window();
  ASSERT_TRUE(w);
  // Created before the dialog opens, since it can only catch a Show that comes after it.
  ShowProbe probe("outbox");
  int rows = -1;
  QString idle, title, state, details, retryError;
  QWidget* dialog = nullptr;
  ModalScript script({
      [&](QWidget* d) {
        if (!f.loaded(d)) return false;
        dialog = d;
        rows = d->findChild<QListWidget*>(QStringLiteral("inspectorList"))->count();
        idle = stateLine(d);
        // The row handler runs within this call, so the title, state and details can be read
        // straight away without pumping events.
        d->findChild<QListWidget*>(QStringLiteral("inspectorList"))->setCurrentRow(0);
        title = titleLine(d);
        state = stateLine(d);
        details = d->findChild<QLabel*>(QStringLiteral("dialogInfoText"))->text();
        menuButton(d, "more")->click();
        return true;
      },
      [&](QWidget* menu) {
        if (qobject_cast<QMenu*>(menu) == nullptr) return false;
        // The menu is not closed here, unlike in the other scripts, so the next step has to rule
        // out both the dialog and a menu before it takes a widget for the notice.
        menuEntry(menu, "Retry Now")->trigger();
        return true;
      },
      [&](QWidget* notice) {
        if (notice == dialog || qobject_cast<QMenu*>(notice) != nullptr) return false;
        const auto wells = notice->findChildren<QPlainTextEdit*>();
        auto* label = notice->findChild<QLabel*>(QStringLiteral("dialogInfoText"));
        // As in the refusals test, the text view is read if the notice has one, and the label
        // otherwise.
        retryError = !wells.isEmpty() ? wells.front()->toPlainText()
                                      : (label != nullptr ? label->text() : QString());
        static_cast<QDialog*>(notice)->reject();
        return true;
      },
      [&](QWidget* d) {
        if (d != dialog) return false;
        static_cast<QDialog*>(d)->reject();
        return true;
      },
  });
  w->showOutboxDialog();
  EXPECT_TRUE(script.done());
  EXPECT_EQ(probe.state, "Loading...");
  EXPECT_EQ(probe.enabled, 0);
  EXPECT_EQ(rows, 3);
  EXPECT_EQ(idle, "Select an outbox message to inspect its details.");
  // The title is the shortened ID of the first message sent, which also pins the order of the
  // list: the earliest message stands on top.
  EXPECT_EQ(title.toStdString(), viewmodels::shortFingerprint(f.sent[0]));
  EXPECT_EQ(state, "pending  \u00b7  Tester");
  EXPECT_TRUE(details.contains("body: note 0")) << details.toStdString();
  EXPECT_TRUE(retryError.contains("network is not running")) << retryError.toStdString();
}

// Adds one bootstrap entry and removes it again, and checks the current row and the state of the
// Remove entry after each reload.
TEST(NetworkDialog, TheNewBootstrapEntryIsSelectedAfterAddAndNoneAfterRemove) {
  Profile p;
  ASSERT_TRUE(p.backend);
  auto w = p.window();
  ASSERT_TRUE(w);
  ASSERT_TRUE(waitIdle(*w, p.runner));
  const QString address = QStringLiteral(
      "/ip4/127.0.0.1/tcp/4001/p2p/12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA");
  // Asks for three enabled commands instead of all of them, as the other dialogs' tests do. The
  // state line then has to have left "Loading..." as well.
  const auto loaded = [](QWidget* d) {
    return enabledCommands(d) >= 3 && stateLine(d) != "Loading...";
  };
  QString idle, toggleFirst, toggleThen, summary;
  // -2 stands for a step that never ran, because -1 is a real answer here: it is what the list
  // reports when no row is current.
  int rowsAfterAdd = -1, currentAfterAdd = -2, rowsAfterRemove = -1, currentAfterRemove = -2;
  // Each starts as the opposite of what is expected, so neither check can pass unless its step has
  // run.
  bool removeOffered = false, removeOfferedAfter = true;
  QWidget* dialog = nullptr;
  ModalScript script({
      [&](QWidget* d) {
        if (!loaded(d)) return false;
        dialog = d;
        idle = stateLine(d);
        menuButton(d, "manage")->click();
        return true;
      },
      [&](QWidget* menu) {
        if (qobject_cast<QMenu*>(menu) == nullptr) return false;
        // Leaves an empty string when the entry is missing, so the comparison after the run
        // reports it.
        toggleFirst = menuEntry(menu, "Show Status Summary...") ? "Show Status Summary..." : "";
        menuEntry(menu, "Show Status Summary...")->trigger();
        // The prompt opens from the entry; the menu goes first, as a click would close it.
        QAction* add = menuEntry(menu, "Add Bootstrap");
        menu->close();
        add->trigger();
        return true;
      },
      [&](QWidget* prompt) {
        if (prompt == dialog || prompt->findChild<QLineEdit*>() == nullptr) return false;
        prompt->findChild<QLineEdit*>()->setText(address);
        prompt->findChild<QPushButton*>(QStringLiteral("primaryButton"))->click();
        return true;
      },
      [&](QWidget* d) {
        // The list stays empty until the reload after the addition is applied, so a nonzero count
        // is what the step waits for.
        if (d != dialog || !loaded(d) || listOf(d, "bootstrap")->count() == 0) return false;
        rowsAfterAdd = listOf(d, "bootstrap")->count();
        currentAfterAdd = listOf(d, "bootstrap")->currentRow();
        summary = d->findChild<QPlainTextEdit*>(QStringLiteral("timelineWell"))->toPlainText();
        menuButton(d, "manage")->click();
        return true;
      },
      [&](QWidget* menu) {
        if (qobject_cast<QMenu*>(menu) == nullptr) return false;
        removeOffered = menuEntry(menu, "Remove Bootstrap")->isEnabled();
        toggleThen = menuEntry(menu, "Hide Status Summary") ? "Hide Status Summary" : "";
        // Looked up while the menu is still open, then triggered after it has closed, in the same
        // order as for the addition.
        QAction* remove = menuEntry(menu, "Remove Bootstrap");
        menu->close();
        remove->trigger();
        return true;
      },
      [&](QWidget* d) {
        // Waits for the opposite change, an empty list, before reading the current row.
        if (d != dialog || !loaded(d) || listOf(d, "bootstrap")->count() != 0) return false;
        rowsAfterRemove = listOf(d, "bootstrap")->count();
        currentAfterRemove = listOf(d, "bootstrap")->currentRow();
        menuButton(d, "manage")->click();
        return true;
      },
      [&](QWidget* menu) {
        if (qobject_cast<QMenu*>(menu) == nullptr) return false;
        removeOfferedAfter = menuEntry(menu, "Remove Bootstrap")->isEnabled();
        menu->close();
        // The dialog is rejected from the menu's step, after the menu has gone, so the script
        // needs no further step to end the modal run.
        static_cast<QDialog*>(dialog)->reject();
        return true;
      },
  });
  w->showNetworkDialog();
  EXPECT_TRUE(script.done());
  EXPECT_EQ(idle, "Internet discovery is off.");
  EXPECT_EQ(toggleFirst, "Show Status Summary...");
  EXPECT_EQ(toggleThen, "Hide Status Summary");
  EXPECT_EQ(rowsAfterAdd, 1);
  EXPECT_EQ(currentAfterAdd, 0);
  EXPECT_TRUE(removeOffered);
  EXPECT_TRUE(summary.startsWith("discovered peers: 0\ninternet discovery: off\nnamespace: "))
      << summary.toStdString();
  EXPECT_EQ(rowsAfterRemove, 0);
  // With the only entry gone no row is current, and Remove Bootstrap is accordingly disabled
  // again.
  EXPECT_EQ(currentAfterRemove, -1);
  EXPECT_FALSE(removeOfferedAfter);
}

// Figure: the Network dialog over 100 local-network peers of a fake core, from opening to the
// first applied load, and a Refresh that finds nothing changed.
TEST(NetworkDialog, FigureLoadOf100Peers) {
  // Declared ahead of the backend and the window, which are given its address, so it is destroyed
  // after them.
  tasks::TaskRunner runner;
  norvex::config::Config cfg;
  cfg.Discovery.DhtEnabled = false;
  auto core = std::make_unique<bridge::testing::FakeCore>(cfg, bridge::testing::FakeScript{});
  std::vector<norvex::discovery::Peer> peers(100);
  // Every peer differs in each field but the source and the port. The fingerprints end in a000 up
  // to a063, and the last part of the address runs from 1 to 100, within the range of one octet.
  for (int i = 0; i < 100; ++i) {
    auto& p = peers[static_cast<size_t>(i)];
    p.Fingerprint = norvex::Sprintf("%032x", 0xa000 + i);
    p.DisplayName = "Peer " + std::to_string(i);
    p.DeviceID = "device-" + std::to_string(i);
    p.HostName = "host" + std::to_string(i) + ".local";
    p.Source = "mdns";
    p.Port = 4001;
    p.Addresses = {norvex::Sprintf("/ip4/192.168.1.%d/tcp/4001", i + 1)};
    p.LastSeen = norvex::Time::FromUnix(1'767'225'600 + i);
  }
  // Has to happen before the core is moved into the backend, since this pointer is null from then
  // on.
  core->Network().SetDiscoveredPeers(peers);
  auto backend = std::make_shared<bridge::Backend>(std::move(core), false,
                                                   bridge::BackendOptions{.runner = &runner});
  MainWindowOptions o;
  o.runner = &runner;
  // Long enough that no periodic refresh of the window falls into the measured intervals.
  o.refreshInterval = std::chrono::hours(1);
  o.exitLoop = [](int) {};
  auto made = mainWindow::create(qApp, backend, o);
  ASSERT_TRUE(made);
  std::unique_ptr<mainWindow> w = std::move(*made);
  ASSERT_TRUE(waitIdle(*w, runner));
  // The row count belongs to the condition, so the first figure cannot end before all 100 peers
  // are listed.
  const auto loaded = [](QWidget* d) {
    return enabledCommands(d) >= 3 && stateLine(d) != "Loading..." &&
           listOf(d, "peers")->count() == 100;
  };
  double firstLoad = 0;
  refreshTimes unchanged, rebuilt;
  bool rebuiltAll = false;
  const auto opened = std::chrono::steady_clock::now();
  ModalScript script({[&](QWidget* d) {
    pumpUntil([&] { return loaded(d); }, 20s);
    firstLoad = Ms(std::chrono::steady_clock::now() - opened).count();
    QListWidgetItem* first = listOf(d, "peers")->item(0);
    // Also asks that no task is live, so a Refresh is not taken as finished while its load is
    // still running in the background.
    const auto done = [&] { return loaded(d) && runner.LiveTasks() == 0; };
    settle();
    unchanged = refreshFromMenu(d, "manage", done);
    EXPECT_EQ(listOf(d, "peers")->item(0), first) << "an unchanged Refresh rebuilt the list";
    // The selection changes what the dialog shows, so the next Refresh has to rebuild the list
    // although the peers are the same.
    listOf(d, "peers")->setCurrentRow(1);
    settle();
    rebuilt = refreshFromMenu(d, "manage", done);
    // Compared with the item from before the selection: a different pointer means that the rows
    // were made anew.
    rebuiltAll = listOf(d, "peers")->item(0) != first;
    static_cast<QDialog*>(d)->reject();
    return true;
  }});
  w->showNetworkDialog();
  EXPECT_TRUE(script.done());
  EXPECT_TRUE(rebuiltAll);
  std::printf(
      "figure: network dialog with 100 peers shown and loaded in %.1f ms; an unchanged Refresh "
      "%.1f ms, %.2f ms of it on the interface thread; a Refresh that rebuilds %.1f ms, %.1f ms "
      "of it on the interface thread\n",
      firstLoad, unchanged.total, unchanged.busy, rebuilt.total, rebuilt.busy);
  // The window goes first, while the runner it uses is still open; only then is the runner closed.
  w.reset();
  runner.Close();
}

// Opens the history of a profile that has done nothing yet and compares the whole text, so the
// zero counts, the order of the sections and their empty marks are all fixed.
TEST(MailboxHistoryDialog, AFreshProfileShowsZeroCountsAndThreeEmptySections) {
  Profile p;
  ASSERT_TRUE(p.backend);
  auto w = p.window();
  ASSERT_TRUE(w);
  ASSERT_TRUE(waitIdle(*w, p.runner));
  QString title, state, view;
  ModalScript script({[&](QWidget* d) {
    auto* well = d->findChild<QPlainTextEdit*>(QStringLiteral("timelineWell"));
    // An empty view means the load has not been applied yet. Even a history without records fills
    // the view, because each section then reads "(empty)".
    if (well == nullptr || well->toPlainText().isEmpty()) return false;
    title = d->windowTitle();
    state = stateLine(d);
    view = well->toPlainText();
    static_cast<QDialog*>(d)->reject();
    return true;
  }});
  w->showMailboxHistoryDialog();
  EXPECT_TRUE(script.done());
  EXPECT_EQ(title, "Mailbox \u00b7 History");
  EXPECT_EQ(state,
            "fetch attempts: 0 failures=0\npublish attempts: 0 failures=0\n"
            "auto-prune batches: 0 pruned=0");
  EXPECT_EQ(view,
            "Fetch History:\n(empty)\n\nPublish History:\n(empty)\n\nAuto-Prune History:\n(empty)");
}

}  // namespace
}  // namespace dovavarod::status
