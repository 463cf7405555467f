// The Support Center on Qt's offscreen platform over real cores on temporary data directories
// (DHT off, no connectivity service). Modal dialogs and pop-up menus are answered by scripts; a
// task of the dialog is held open through its gate to see what the interface does meanwhile.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>

#include "dovavarod/mainwindow/main_window.h"
#include "dovavarod/mainwindow/window_test_util.h"
#include "dovavarod/status/status_test_util.h"
#include "dovavarod/status/support_center_internal.h"
#include "dovavarod/viewmodels/support_texts.h"
#include "norvex/app/network.h"
#include "norvex/base/encoding.h"
#include "norvex/base/test_util.h"
#include "norvex/base/text.h"
#include "norvex/files/files_test_util.h"
#include "norvex/files/service.h"
#include "norvex/messages/messages.h"
#include "norvex/receipts/service.h"

namespace dovavarod::status {
namespace {

using mainwindow::mainWindow;
using mainwindow::MainWindowOptions;
namespace windowtest = mainwindow::windowtest;
using statustest::listOf;

using namespace std::chrono_literals;
using namespace windowtest;
using norvex::kCtx;

// Holds the dialog's tasks of one name until released; the others pass.
struct TaskGate {
  // Guards open and arrived: the dialog's tasks write arrived from their own threads, while the
  // test reads it and sets open from the interface thread. held is set once, before the gate is
  // installed.
  std::mutex mu;
  std::condition_variable cv;
  std::string held;
  bool open = false;
  // Counts the tasks of the held name that have reached the gate, raised before the wait. A count
  // above zero therefore means that a task got this far, and it stays above zero after the
  // release, so it does not tell that one is still held.
  int arrived = 0;

  // Installs itself in the one global gate, so two TaskGates cannot be in use together: the second
  // would replace the first, and the end of either would clear the gate for both. The stored
  // function keeps a pointer to this object, which must outlive any task inside it.
  explicit TaskGate(std::string name) : held(std::move(name)) {
    supportCenterTaskGate() = [this](const std::string& what) {
      std::unique_lock lock(mu);
      if (what != held) return;
      ++arrived;
      cv.notify_all();
      // Waiting gives up mu, so count() and release() can run on the interface thread while the
      // task is held. The condition is checked before sleeping, so a release that came before the
      // task's arrival lets it pass straight through, and a spurious wake-up changes nothing.
      cv.wait(lock, [&] { return open; });
    };
  }
  // Releases before clearing the gate, so a test that stops early does not leave a task waiting.
  // The tests wait for the window to be idle before this runs, because a task still inside the
  // function would otherwise use a destroyed mutex.
  ~TaskGate() {
    release();
    supportCenterTaskGate() = nullptr;
  }
  // Opens the gate for good: later tasks of the same name are counted but not held. A second call
  // is harmless, which the destructor relies on after a test has released the gate itself.
  void release() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  int count() {
    std::lock_guard lock(mu);
    return arrived;
  }
};

// Looks a button up by its command property instead of its text, because some texts change with
// the section or the chosen row, as "deepTools" and "retry" do. Returns null when no button has
// the name, and the tests use the result without a check, so the name has to exist in the dialog
// d.
QPushButton* buttonOf(QWidget* d, const char* name) {
  for (auto* b : d->findChildren<QPushButton*>()) {
    if (b->property("statusCommand").toString() == QLatin1String(name)) return b;
  }
  return nullptr;
}

// Gives an empty string when d has no label of this role. A script step that waits for some text
// can thus be asked about another top-level widget and simply find its condition not met.
QString supportText(QWidget* d, const char* role) {
  for (auto* l : d->findChildren<QLabel*>()) {
    if (l->property("supportText").toString() == QLatin1String(role)) return l->text();
  }
  return {};
}

QString sectionTitle(QWidget* d) { return supportText(d, "title"); }
QString sectionState(QWidget* d) { return supportText(d, "state"); }

QString sectionDetails(QWidget* d) { return supportText(d, "details"); }

// The cast is unchecked, so callers first make sure with qobject_cast that the widget really is a
// QMenu. Separators are left out, which lets a test compare the result with the plain list of
// entries in their order.
QStringList menuTexts(QWidget* menu) {
  QStringList out;
  for (QAction* a : static_cast<QMenu*>(menu)->actions()) {
    if (!a->isSeparator()) out << a->text();
  }
  return out;
}

// Chooses entry in the menu picker now showing current.
void choosePicker(QWidget* d, const char* current, const char* entry) {
  // A dialog can hold several pickers under the same object name, so the text now showing selects
  // the right one. The action is triggered directly and the menu does not open, which leaves no
  // pop-up for the script to answer. If nothing matches, nothing happens, and the step that waits
  // for the change will show it.
  for (auto* b : d->findChildren<QPushButton*>(QStringLiteral("pickerButton"))) {
    if (b->text() != QLatin1String(current) || b->menu() == nullptr) continue;
    for (QAction* a : b->menu()->actions()) {
      if (a->text() == QLatin1String(entry)) a->trigger();
    }
  }
}

QStringList rows(QListWidget* list) {
  QStringList out;
  for (int i = 0; i < list->count(); ++i) out << list->item(i)->text();
  return out;
}

// A transfer stored straight into the profile's log.
void storeTransfer(const Profile& p, const norvex::files::Transfer& t) {
  // Builds a second files service over the profile's own store, so the row goes in without passing
  // through the window. The tests call this before they create the window, whose first load then
  // finds the transfer.
  const norvex::files::Service files(p.boot().Store(), norvex::SecretBytes(32, 1));
  const auto stored = offInterface([&] { return files.insertTransfer(kCtx, t); });
  // A failed ASSERT leaves this helper but not the test that called it. Callers therefore check
  // HasFatalFailure afterwards, so as not to go on with a log that lacks its rows.
  ASSERT_TRUE(stored) << stored.error().Text();
}

// Starts from the test helper's received offer and replaces the status alone. The time at decides
// the place in the newest-first list, and the id shows up there as the file name, "t299" as
// "t299.txt".
norvex::files::Transfer stored(const std::string& id, const std::string& status, norvex::Time at) {
  auto t = norvex::files::testing::receivedOffer(id, "peer", at);
  t.Status = status;
  return t;
}

TEST(SupportCenter, EmptyLowerCaseAndUnknownTitlesOpenTransferSupportWithItsSummary) {
  Profile p;
  auto w = p.window();
  ASSERT_TRUE(w);
  for (const std::string title : {"", " transfer support ", "no such section"}) {
    // currentRow() gives -1 when nothing is selected, so -2 marks a value that the script has not
    // set, which keeps the two failures apart.
    int row = -2;
    QString state, details, deepTools, dialogTitle, header;
    bool refreshEnabled = false;
    // A step returning false has not found what it waits for and is asked again; returning true
    // moves on to the next step. The values are copied into locals here and compared after the
    // dialog has closed, as its widgets may be gone by then.
    ModalScript script({[&](QWidget* d) {
      if (d->property("statusDialog").toString() != QLatin1String("support")) return false;
      if (!sectionState(d).contains(QStringLiteral("recent transfers"))) return false;
      row = listOf(d, "sections")->currentRow();
      state = sectionState(d);
      details = sectionDetails(d);
      header = sectionTitle(d);
      dialogTitle = d->windowTitle();
      deepTools = buttonOf(d, "deepTools")->text();
      refreshEnabled = buttonOf(d, "refresh")->isEnabled();
      static_cast<QDialog*>(d)->accept();
      return true;
    }});
    // Opens the dialog modally and returns once the script has accepted it. The script must
    // therefore exist before this call, since nothing after it runs while the dialog is open.
    w->showAdvancedDialogWithSection(title);
    EXPECT_TRUE(script.done()) << title;
    EXPECT_EQ(row, 0) << title;
    EXPECT_EQ(dialogTitle, QStringLiteral("Support Center..."));
    EXPECT_EQ(header, QStringLiteral("Transfer Support"));
    EXPECT_EQ(state, QStringLiteral("0 recent transfers  \u00b7  0 failed"));
    // Compares the end of the details alone: the blank line, the two lines of counts and the note
    // about the empty history. The introduction before them can change its wording without
    // breaking this test.
    EXPECT_TRUE(
        details.endsWith(QStringLiteral("\n\n0 inbound  \u00b7  0 outbound\n0 pending  "
                                        "\u00b7  0 active  \u00b7  0 completed  \u00b7  0 "
                                        "failed\nNo recent file history yet.")))
        << details.toStdString();
    EXPECT_EQ(deepTools, QStringLiteral("Transfer History..."));
    EXPECT_TRUE(refreshEnabled);
  }
  ASSERT_TRUE(waitIdle(*w, p.runner));
}

// Figure: from a section switch to its summary applied, over a real core (Debug + sanitizers
// here, so an upper bound of a normal build).
TEST(SupportCenter, FigureSectionSwitchToSummary) {
  Profile p;
  auto w = p.window();
  ASSERT_TRUE(w);
  std::vector<double> ms;
  // The longest the interface thread went without running its timer while the dialog lived.
  QTimer beat;
  double longestGap = 0;
  auto last = std::chrono::steady_clock::now();
  // Measures the time between two runs of the timer. The value includes the timer's own 2 ms
  // interval, so an interface thread with nothing to do still reports about that much.
  QObject::connect(&beat, &QTimer::timeout, [&] {
    const auto now = std::chrono::steady_clock::now();
    longestGap =
        std::max(longestGap, std::chrono::duration<double, std::milli>(now - last).count());
    last = now;
  });
  ModalScript script({[&](QWidget* d) {
    if (!sectionState(d).contains(QStringLiteral("recent transfers"))) return false;
    // Starts the measure afresh, so that the time spent opening the dialog and loading its first
    // summary is not taken for a gap.
    last = std::chrono::steady_clock::now();
    beat.start(2);
    const char* marks[] = {"queued receipts", "Internet discovery", "recent transfers"};
    for (int round = 0; round < 3; ++round) {
      // The dialog stands on row 0 when the step begins, and each round ends there again. With the
      // order 1, 2, 0 each setCurrentRow is a real change; choosing the row that is already
      // current would emit no signal and start no load.
      for (int row : {1, 2, 0}) {
        const auto began = std::chrono::steady_clock::now();
        listOf(d, "sections")->setCurrentRow(row);
        // Runs the event loop inside the step, so the timer and the results of the tasks go on
        // being handled. The marks follow the order of the switches: row 1 waits for marks[0], row
        // 2 for marks[1] and row 0 for marks[2]. Each mark belongs to one section, so the text of
        // the section just left cannot satisfy the wait.
        EXPECT_TRUE(pumpUntil([&] {
          return sectionState(d).contains(QString::fromLatin1(marks[row == 0 ? 2 : row - 1]));
        }));
        ms.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began)
                .count());
      }
    }
    beat.stop();
    static_cast<QDialog*>(d)->accept();
    return true;
  }});
  w->showAdvancedDialogWithSection("");
  EXPECT_TRUE(script.done());
  std::printf("figure: longest interface-thread gap during the switches: %.1f ms\n", longestGap);
  // Three rounds of three switches. A switch that timed out still adds its time, so nine is the
  // count unless the step did not run, and the check protects the fixed index below. After
  // sorting, ms[4] has four values on either side and is the median.
  ASSERT_EQ(ms.size(), 9u);
  std::sort(ms.begin(), ms.end());
  std::printf("figure: section switch to summary: median %.1f ms, max %.1f ms (9 switches)\n",
              ms[4], ms.back());
  ASSERT_TRUE(waitIdle(*w, p.runner));
}

TEST(SupportCenter, ALateSummaryAfterASectionSwitchChangesNothing) {
  Profile p;
  auto w = p.window();
  ASSERT_TRUE(w);
  // Holds the summary of row 0, the section the dialog opens with. The delivery summary has row 1
  // in its name and passes, so the later request can finish before the earlier one.
  TaskGate gate("summary:0");
  QString loadingState, deliveryState, afterLate, deepTools;
  bool lateArrived = false;
  ModalScript script({
      [&](QWidget* d) {
        if (gate.count() == 0) return false;  // the transfer summary is held now
        // The change of row is handled within this call. The state and the button are read before
        // the event loop runs again, so they show what the switch itself set and not what a task
        // brought.
        listOf(d, "sections")->setCurrentRow(1);
        // The new section's loading texts show at once.
        loadingState = sectionState(d);
        deepTools = buttonOf(d, "deepTools")->text();
        return true;
      },
      [&](QWidget* d) {
        if (!sectionState(d).contains(QStringLiteral("queued receipts"))) return false;
        deliveryState = sectionState(d);
        // Released after the delivery summary is on screen. The transfer result now comes back to
        // a dialog that shows another section, the case in which it has to be dropped.
        gate.release();
        return true;
      },
      [&](QWidget* d) {
        // The held result has been applied (or dropped) once the window is idle again.
        if (p.runner.LiveTasks() != 0 || w->pendingActions() != 0) return false;
        lateArrived = true;
        afterLate = sectionState(d);
        static_cast<QDialog*>(d)->accept();
        return true;
      },
  });
  w->showAdvancedDialogWithSection("");
  EXPECT_TRUE(script.done());
  EXPECT_EQ(loadingState, QStringLiteral("Loading..."));
  EXPECT_EQ(deepTools, QStringLiteral("Deep Tools..."));
  EXPECT_EQ(deliveryState, QStringLiteral("0 queued receipts  \u00b7  0 outbound messages"));
  EXPECT_TRUE(lateArrived);
  EXPECT_EQ(afterLate, deliveryState);
  ASSERT_TRUE(waitIdle(*w, p.runner));
}

TEST(SupportCenter, TheListShowsTheSixteenNewestAndTheSummaryCountsTheNewest256) {
  Profile p;
  const norvex::Time base = norvex::Time::Now().Add(-1h);
  // 300 stored: the 44 oldest failed, which a read of the oldest would count.
  for (int i = 0; i < 300; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "t%03d", i);
    // 300 rows less the 256 that are counted leaves 44. The newest 256 are t044 to t299, which
    // were all downloaded, so the right answer is 0 failed. A summary over the oldest 256 rows,
    // t000 to t255, would report 44 failed.
    storeTransfer(p, stored(id, i < 44 ? "download_failed" : "downloaded",
                            base.Add(std::chrono::seconds(i))));
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
  }
  auto w = p.window();
  ASSERT_TRUE(w);
  QString state;
  QStringList shown;
  ModalScript script({[&](QWidget* d) {
    if (!sectionState(d).contains(QStringLiteral("recent transfers"))) return false;
    // The summary and the list are loaded by separate tasks and can arrive in either order, so the
    // step waits for both before it copies anything.
    if (listOf(d, "transfers")->count() == 0) return false;
    state = sectionState(d);
    shown = rows(listOf(d, "transfers"));
    static_cast<QDialog*>(d)->accept();
    return true;
  }});
  w->showAdvancedDialogWithSection("Transfer Support");
  EXPECT_TRUE(script.done());
  EXPECT_EQ(state, QStringLiteral("256 recent transfers  \u00b7  0 failed"));
  ASSERT_EQ(shown.size(), 16);
  EXPECT_TRUE(shown.front().startsWith(QStringLiteral("t299.txt"))) << shown.front().toStdString();
  // Sixteen rows, newest first, run from t299 down to t284, as 299 - 15 = 284.
  EXPECT_TRUE(shown.back().startsWith(QStringLiteral("t284.txt"))) << shown.back().toStdString();
  ASSERT_TRUE(waitIdle(*w, p.runner));
}

TEST(SupportCenter, AGoneFileOffersCopyPathOnlyAndAHeldAcceptLeavesTheInterfaceFree) {
  Profile p;
  const norvex::Time now = norvex::Time::Now();
  auto gone = stored("gone", "downloaded", now);
  // The row says downloaded, but nothing is created at this path. The menu thus has to go by what
  // is on the disk and not by the stored status alone.
  gone.LocalPath = (p.dir / "moved-away.txt").string();
  storeTransfer(p, gone);
  // One minute older than the other transfer, so the list has the gone file in row 0 and the offer
  // in row 1. The script chooses its rows by these numbers.
  storeTransfer(p, stored("offer", "received_offer", now.Add(-1min)));
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  auto w = p.window();
  ASSERT_TRUE(w);

  TaskGate gate("accept");
  QStringList goneMenu, offerMenu;
  QString detail;
  bool buttonsHiddenFirst = false;
  int ticksWhileHeld = 0;
  QTimer ticker;
  QObject::connect(&ticker, &QTimer::timeout, [&] {
    // Ticks count from the accept's arrival at the gate. At 10 ms apart, the ten that the script
    // asks for mean that the interface thread kept running for about a tenth of a second with the
    // task held.
    if (gate.count() > 0) ++ticksWhileHeld;
  });
  ticker.start(10);
  QString error;
  QWidget* support = nullptr;
  ModalScript script({
      [&](QWidget* d) {
        if (listOf(d, "transfers")->count() != 2) return false;
        support = d;
        // Read before a row is chosen. The buttons sit together in one parent widget, and it is
        // that parent which is hidden while there is no selection.
        buttonsHiddenFirst = buttonOf(d, "transferMore")->parentWidget()->isHidden();
        listOf(d, "transfers")->setCurrentRow(0);
        buttonOf(d, "transferMore")->click();
        return true;
      },
      [&](QWidget* menu) {
        if (qobject_cast<QMenu*>(menu) == nullptr) return false;
        goneMenu = menuTexts(menu);
        menu->close();
        return true;
      },
      [&](QWidget* d) {
        if (d != support) return false;
        listOf(d, "transfers")->setCurrentRow(1);
        detail = supportText(d, "transferDetail");
        buttonOf(d, "transferMore")->click();
        return true;
      },
      [&](QWidget* menu) {
        if (qobject_cast<QMenu*>(menu) == nullptr) return false;
        offerMenu = menuTexts(menu);
        for (QAction* a : static_cast<QMenu*>(menu)->actions()) {
          if (a->text() == QStringLiteral("Download")) a->trigger();
        }
        menu->close();
        return true;
      },
      [&](QWidget* d) {
        // The accept is held on its task while the interface goes on: timers fire, the
        // sections switch and their loads apply.
        if (d != support || gate.count() == 0) return false;
        // The tasks of the network section have other names than "accept" and pass the gate. Its
        // summary can therefore load and be applied although the accept has not finished.
        listOf(d, "sections")->setCurrentRow(2);
        return true;
      },
      [&](QWidget* d) {
        // Both conditions must hold before the release. Releasing earlier would let the new
        // section's load finish after the accept, and the test would no longer show that the two
        // are independent.
        if (d != support || ticksWhileHeld < 10) return false;
        if (!sectionState(d).contains(QStringLiteral("Internet discovery"))) return false;
        gate.release();
        return true;
      },
      [&](QWidget* top) {
        if (top == support) return false;  // the accept's error
        auto* text = top->findChild<QLabel*>(QStringLiteral("dialogInfoText"));
        // An absent label gives an empty string, which the check for a non-empty error below
        // reports as a failure. The wording is left open there; what counts is that the failed
        // accept is told to the user.
        error = text != nullptr ? text->text() : QString();
        static_cast<QDialog*>(top)->reject();
        return true;
      },
      [&](QWidget* d) {
        if (d != support) return false;
        static_cast<QDialog*>(d)->accept();
        return true;
      },
  });
  w->showAdvancedDialogWithSection("");
  EXPECT_TRUE(script.done());
  EXPECT_TRUE(buttonsHiddenFirst);
  EXPECT_EQ(goneMenu, QStringList{QStringLiteral("Copy Path")});
  EXPECT_EQ(offerMenu, QStringList{QStringLiteral("Download")});
  EXPECT_TRUE(detail.contains(QStringLiteral("offer.txt"))) << detail.toStdString();
  EXPECT_GE(ticksWhileHeld, 10);
  EXPECT_FALSE(error.isEmpty());
  ASSERT_TRUE(waitIdle(*w, p.runner));
}

// A file on this device offers Open, Show in Folder, Send File and Copy Path; Send File asks for
// the contact first, and a profile without contacts answers that none is there.
TEST(SupportCenter, AFileOnThisDeviceOffersSendFileWhichNeedsAContact) {
  Profile p;
  auto kept = stored("kept", "downloaded", norvex::Time::Now());
  // The file is written to this path before the transfer is stored, so it exists when the menu is
  // built. This is the one difference from the gone file that leads to the longer menu.
  kept.LocalPath = (p.dir / "kept.txt").string();
  { std::ofstream(kept.LocalPath) << "kept"; }
  storeTransfer(p, kept);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  auto w = p.window();
  ASSERT_TRUE(w);
  QStringList menu;
  QString error;
  QWidget* support = nullptr;
  ModalScript script({
      [&](QWidget* d) {
        if (listOf(d, "transfers")->count() != 1) return false;
        support = d;
        listOf(d, "transfers")->setCurrentRow(0);
        buttonOf(d, "transferMore")->click();
        return true;
      },
      [&](QWidget* top) {
        auto* m = qobject_cast<QMenu*>(top);
        if (m == nullptr) return false;
        menu = menuTexts(m);
        for (QAction* a : m->actions()) {
          if (a->text() == QStringLiteral("Send File")) a->trigger();
        }
        m->close();
        return true;
      },
      [&](QWidget* top) {
        if (top == support) return false;
        auto* text = top->findChild<QLabel*>(QStringLiteral("dialogInfoText"));
        error = text != nullptr ? text->text() : QString();
        static_cast<QDialog*>(top)->reject();
        return true;
      },
      [&](QWidget* d) {
        if (d != support) return false;
        static_cast<QDialog*>(d)->accept();
        return true;
      },
  });
  w->showAdvancedDialogWithSection("transfer support");
  EXPECT_TRUE(script.done());
  EXPECT_EQ(menu, (QStringList{QStringLiteral("Open"), QStringLiteral("Show in Folder"),
                               QStringLiteral("Send File"), QStringLiteral("Copy Path")}));
  EXPECT_EQ(error, QStringLiteral("no contacts available for file sending"));
  ASSERT_TRUE(waitIdle(*w, p.runner));
}

// A (the window) knows B and has messages to B that nothing delivers, also queued for B's
// mailbox.
struct DeliveryFixture {
  Profile a, b;
  std::string bFP;
  // Returns nothing so that ASSERT can be used. Those in the function passed to offInterface leave
  // that function alone, so callers check HasFatalFailure after make(). The order matters: A must
  // have accepted B's invite before it writes to B, and the messages must exist before the mailbox
  // queue is synced from them.
  void make() {
    bFP = b.backend->core()->Identity().Fingerprint;
    offInterface([&] {
      auto bCode = b.backend->CreateInvite(kCtx);
      ASSERT_TRUE(bCode) << bCode.error().Text();
      ASSERT_TRUE(a.backend->AcceptInvite(kCtx, bCode->InviteString));
      for (int i = 0; i < 2; ++i) {
        auto m = a.boot().SendDirectMessage(kCtx, bFP, "note " + std::to_string(i));
        ASSERT_TRUE(m) << m.error().Text();
      }
      ASSERT_TRUE(a.boot().SyncMailboxQueue(kCtx, 256));
    });
  }
};

// p's receipt queue as stored, newest first.
std::vector<norvex::receipts::QueuedEnvelope> queuedReceipts(const Profile& p) {
  return offInterface([&] {
    const norvex::receipts::Service queue(p.boot().Store(), p.storageKey());
    auto rows = queue.ListQueued(kCtx, 0);
    // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that returns a
    // value. A failed read is recorded and then gives an empty list.
    EXPECT_TRUE(rows) << rows.error().Text();
    return rows ? *rows : std::vector<norvex::receipts::QueuedEnvelope>{};
  });
}

// A receipt of p's for to that failed four times and waits an hour for its next attempt; its
// id.
std::string queueStaleReceipt(const Profile& p, const std::string& to) {
  norvex::protocol::DirectMessageEnvelope e;
  e.Version = 1;
  e.Type = "delivery_receipt";
  e.SenderFingerprint = p.backend->core()->Identity().Fingerprint;
  e.SenderDeviceID = "dev";
  e.RecipientFingerprint = to;
  e.CreatedAtUnix = norvex::Time::Now().Unix();
  e.Nonce = "stale-receipt";
  e.Ciphertext = "c";
  e.Signature = "s";
  // The id is computed from the envelope, so the fields have to be filled in before. The same id
  // then marks the attempt as failed and lets the test recognize the row after the retry.
  auto id = norvex::messages::MessageID(e);
  EXPECT_TRUE(id) << id.error().Text();
  if (!id) return {};
  offInterface([&] {
    const norvex::receipts::Service queue(p.boot().Store(), p.storageKey());
    ASSERT_TRUE(queue.QueueEnvelope(kCtx, to, norvex::Time(), e, "message_imported", "message",
                                    "m1", "", "", "peer offline"));
    ASSERT_TRUE(
        queue.MarkAttemptFailed(kCtx, *id, "peer offline", 1h, 4, norvex::Time::Now().Add(1h)));
  });
  return *id;
}

TEST(SupportCenter, DeliveryRowsLabelRetryAndOnlyReceiptsHaveAMoreMenu) {
  DeliveryFixture f;
  ASSERT_TRUE(f.a.backend && f.b.backend);
  f.make();
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  const std::string receiptID = queueStaleReceipt(f.a, f.bFP);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  ASSERT_EQ(queuedReceipts(f.a).size(), 1u);
  // Read before the window exists, as the due time that the retry has to move.
  const norvex::Time dueBefore = queuedReceipts(f.a).front().NextAttemptAt;
  auto w = f.a.window();
  ASSERT_TRUE(w);
  ASSERT_TRUE(pumpUntil([&] { return !w->currentSnapshot().Contacts.empty(); }, 20s));
  ASSERT_TRUE(waitIdle(*w, f.a.runner));

  QString state, mailboxRetry, outboxRetry, receiptsTitle, error, receiptRetry, receiptRow;
  QStringList listed, receiptMenu;
  // The two menu flags start as true and the expected result is false, so a step that did not run
  // cannot pass for a menu that did not open.
  bool mailboxMenu = true, outboxMenu = true, receiptsHidden = false;
  int receiptRows = -1, rowsAfterDiscard = -1, waits = 0;
  QString receiptError;
  std::vector<norvex::receipts::QueuedEnvelope> afterRetry;
  const norvex::Time retriedAt = norvex::Time::Now();
  const auto idle = [&] { return f.a.runner.LiveTasks() == 0 && w->pendingActions() == 0; };
  QWidget* support = nullptr;
  const auto rowOf = [](QListWidget* list, const QString& prefix) {
    for (int i = 0; i < list->count(); ++i) {
      if (list->item(i)->text().startsWith(prefix)) return i;
    }
    return -1;
  };
  ModalScript script({
      [&](QWidget* d) {
        auto* list = listOf(d, "delivery");
        if (rowOf(list, QStringLiteral("Mailbox  \u00b7  ")) < 0 ||
            !sectionState(d).contains(QStringLiteral("queued receipts")))
          return false;
        support = d;
        state = sectionState(d);
        listed = rows(list);
        list->setCurrentRow(rowOf(list, QStringLiteral("Mailbox  \u00b7  ")));
        mailboxRetry = buttonOf(d, "retry")->text();
        buttonOf(d, "deliveryMore")->click();
        // Gives a menu whose opening was put off to the event loop the chance to appear. Without
        // it, a missing pop-up could just mean that the question came too early.
        QApplication::processEvents();
        mailboxMenu = QApplication::activePopupWidget() != nullptr;
        list->setCurrentRow(rowOf(list, QStringLiteral("Outbox  \u00b7  ")));
        outboxRetry = buttonOf(d, "retry")->text();
        buttonOf(d, "deliveryMore")->click();
        QApplication::processEvents();
        outboxMenu = QApplication::activePopupWidget() != nullptr;
        // A double click on an outbound message retries at once: here no pass can run.
        emit list->itemDoubleClicked(list->currentItem());
        return true;
      },
      [&](QWidget* top) {
        if (top == support) return false;
        auto* text = top->findChild<QLabel*>(QStringLiteral("dialogInfoText"));
        error = text != nullptr ? text->text() : QString();
        static_cast<QDialog*>(top)->reject();
        return true;
      },
      [&](QWidget* d) {
        if (d != support) return false;
        // The "Receipts" filter: the list title follows, and the Deep Tools button goes.
        choosePicker(d, "All Delivery", "Receipts");
        return true;
      },
      [&](QWidget* d) {
        if (d != support || !idle()) return false;
        receiptsHidden = buttonOf(d, "deepTools")->isHidden();
        auto* list = listOf(d, "delivery");
        receiptRows = list->count();
        // Several labels share this object name, among them the heading of the section list and
        // those of hidden pages. Leaving out the hidden ones and "Sections" finds the title over
        // the list now shown.
        for (auto* l : d->findChildren<QLabel*>(QStringLiteral("sectionLabel"))) {
          if (l->isVisible() && l->text() != QStringLiteral("Sections")) receiptsTitle = l->text();
        }
        // Without a row, item(0) would be null. Closing the dialog here ends the modal call, and
        // the steps left over then fail the test through script.done() instead of leaving it
        // hanging.
        if (receiptRows < 1) {
          static_cast<QDialog*>(d)->accept();
          return true;
        }
        list->setCurrentRow(0);
        receiptRow = list->item(0)->text();
        receiptRetry = buttonOf(d, "retry")->text();
        buttonOf(d, "retry")->click();
        return true;
      },
      [&](QWidget* d) {
        // The retry's task and the reload after it; an error over the dialog is noted.
        if (d != support) {
          // Notes the error and closes its dialog, yet returns false: this same step goes on
          // waiting for the retry to end. The text must still be empty at the end of the test.
          auto* text = d->findChild<QLabel*>(QStringLiteral("dialogInfoText"));
          receiptError = text != nullptr ? text->text() : d->windowTitle();
          static_cast<QDialog*>(d)->reject();
          return false;
        }
        // waits is shared by the last three steps with limits of 600, 1200 and 1800, so a step can
        // still ask several hundred times after the one before has used up its share. At the limit
        // the script goes on, and the checks below report what is wrong.
        if ((!idle() || !buttonOf(d, "retry")->isEnabled()) && ++waits < 600) return false;
        afterRetry = queuedReceipts(f.a);
        auto* list = listOf(d, "delivery");
        // The reload after the retry has filled the list again and may have lost the selection,
        // which the More button works on.
        if (list->count() > 0) list->setCurrentRow(0);
        buttonOf(d, "deliveryMore")->click();
        return true;
      },
      [&](QWidget* menu) {
        // A menu that never opens leaves the entries empty.
        if (qobject_cast<QMenu*>(menu) == nullptr) return ++waits >= 1200;
        receiptMenu = menuTexts(menu);
        for (QAction* a : static_cast<QMenu*>(menu)->actions()) {
          if (a->text() == QLatin1String("Discard Receipt")) a->trigger();
        }
        menu->close();
        return true;
      },
      [&](QWidget* d) {
        if (d != support) return false;
        if ((!idle() || listOf(d, "delivery")->count() != 0) && ++waits < 1800) return false;
        rowsAfterDiscard = listOf(d, "delivery")->count();
        static_cast<QDialog*>(d)->accept();
        return true;
      },
  });
  w->showAdvancedDialogWithSection("Delivery Support");
  EXPECT_TRUE(script.done());
  EXPECT_EQ(state, QStringLiteral("1 queued receipts  \u00b7  2 outbound messages"));
  // One receipt, the two outbound messages, and the same two messages as entries of the mailbox
  // queue: 1 + 2 + 2.
  EXPECT_EQ(listed.size(), 5) << listed.join('\n').toStdString();
  EXPECT_EQ(mailboxRetry, QStringLiteral("Deliver Ready"));
  EXPECT_EQ(outboxRetry, QStringLiteral("Retry Now"));
  EXPECT_FALSE(mailboxMenu);
  EXPECT_FALSE(outboxMenu);
  EXPECT_EQ(error, QStringLiteral("network is not running"));
  EXPECT_TRUE(receiptsHidden);
  EXPECT_EQ(receiptRows, 1);
  EXPECT_EQ(receiptsTitle, QStringLiteral("Queued Receipts"));
  EXPECT_TRUE(receiptRow.startsWith(QStringLiteral("Receipt  \u00b7  message_imported")))
      << receiptRow.toStdString();
  // Retry makes the receipt due now with its count back at one; the row stays, as nothing can
  // send it here.
  EXPECT_EQ(receiptRetry, QStringLiteral("Retry Receipt"));
  EXPECT_TRUE(receiptError.isEmpty()) << receiptError.toStdString();
  ASSERT_EQ(afterRetry.size(), 1u);
  EXPECT_EQ(afterRetry[0].MessageID, receiptID);
  EXPECT_EQ(afterRetry[0].AttemptCount, 1);
  // The receipt was due an hour after it was queued. Asking for more than 30 minutes proves that
  // it was not about to come due by itself, with room for a slow run, so the due time checked next
  // comes from the retry.
  EXPECT_TRUE(dueBefore.After(retriedAt.Add(30min)));
  EXPECT_FALSE(afterRetry[0].NextAttemptAt.After(norvex::Time::Now()));
  // The receipt's menu has the one entry, and Discard Receipt deletes the row.
  EXPECT_EQ(receiptMenu, QStringList{QStringLiteral("Discard Receipt")});
  EXPECT_EQ(rowsAfterDiscard, 0);
  EXPECT_TRUE(queuedReceipts(f.a).empty());
  ASSERT_TRUE(waitIdle(*w, f.a.runner));
}

TEST(SupportCenter, QueueToolsNoticeTheirCountsAndDeliverReadyNeedsTheNetwork) {
  DeliveryFixture f;
  ASSERT_TRUE(f.a.backend && f.b.backend);
  f.make();
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  auto w = f.a.window();
  ASSERT_TRUE(w);
  QWidget* support = nullptr;
  QStringList tools;
  QString synced, deliverError;
  // Used for two steps of the script. The first use finds the dialog once its delivery list has
  // rows and remembers it; the second waits until the dialog is on top again, after the notice has
  // been closed. The copies share support by reference.
  const auto openTools = [&](QWidget* d) {
    if (support == nullptr) {
      if (listOf(d, "delivery")->count() == 0) return false;
      support = d;
    }
    if (d != support) return false;
    buttonOf(d, "queueTools")->click();
    return true;
  };
  const auto choose = [&](const char* entry) {
    // entry is captured by value because choose has returned by the time the step runs; it points
    // to a string literal, which lives on. tools is overwritten by each menu, so the test compares
    // the entries of the last one.
    return [&tools, entry](QWidget* menu) {
      if (qobject_cast<QMenu*>(menu) == nullptr) return false;
      tools = menuTexts(menu);
      for (QAction* a : static_cast<QMenu*>(menu)->actions()) {
        if (a->text() == QLatin1String(entry)) a->trigger();
      }
      menu->close();
      return true;
    };
  };
  const auto noticeText = [&](QString& into) {
    return [&into, &support](QWidget* top) {
      // A menu that has not quite closed can still be on top here. Taking it for the notice would
      // cast it to a QDialog, which it is not.
      if (top == support || qobject_cast<QMenu*>(top) != nullptr) return false;
      auto* text = top->findChild<QLabel*>(QStringLiteral("dialogInfoText"));
      into = text != nullptr ? text->text() : QString();
      static_cast<QDialog*>(top)->reject();
      return true;
    };
  };
  ModalScript script({
      openTools,
      choose("Sync Queue"),
      noticeText(synced),
      openTools,
      choose("Deliver Ready"),
      noticeText(deliverError),
      [&](QWidget* d) {
        if (d != support) return false;
        static_cast<QDialog*>(d)->accept();
        return true;
      },
  });
  w->showAdvancedDialogWithSection("Delivery Support");
  EXPECT_TRUE(script.done());
  EXPECT_EQ(tools, (QStringList{"Sync Queue", "Deliver Ready", "Import Inbox", "Publish Mailbox"}));
  EXPECT_TRUE(QRegularExpression(
                  QStringLiteral(
                      "^Mailbox queue synced  \u00b7  \\d+ tracked  \u00b7  \\d+ resolved  \u00b7  "
                      "\\d+ pruned$"))
                  .match(synced)
                  .hasMatch())
      << synced.toStdString();
  EXPECT_EQ(deliverError, QStringLiteral("network is not running"));
  ASSERT_TRUE(waitIdle(*w, f.a.runner));
}

TEST(SupportCenter, TheSnapshotOfARealCoreHoldsNoPrivateKeyAndTheRepairsNeedTheDHT) {
  Profile p;
  const auto identity = p.backend->core()->Identity();
  auto w = p.window();
  ASSERT_TRUE(w);
  // Makes sure that the 32 bytes cut out below lie within the key.
  ASSERT_EQ(identity.IdentityPrivateKey.size(), 64u);
  const norvex::Bytes seed(identity.IdentityPrivateKey.begin(),
                           identity.IdentityPrivateKey.begin() + 32);
  const norvex::Bytes whole(identity.IdentityPrivateKey.begin(), identity.IdentityPrivateKey.end());
  std::vector<std::string> secrets;
  // Each of the two byte strings gives four spellings, lower and upper case hex and the two Base64
  // alphabets, so eight strings are searched for. The first half is listed by itself because its
  // Base64 form ends differently from the same bytes inside the whole key.
  for (const auto& b : {seed, whole}) {
    secrets.push_back(norvex::HexEncode(b));
    secrets.push_back(norvex::ToUpper(norvex::HexEncode(b)));
    // Without the padding, which a longer encoding does not share.
    for (std::string e : {norvex::Base64StdEncode(b), norvex::Base64URLEncode(b)}) {
      while (!e.empty() && e.back() == '=') e.pop_back();
      // Drops one more character, whose bits would mix with the bytes that follow in a longer
      // encoding. For 32 bytes, 43 characters remain without padding; the last holds 4 bits of the
      // key and 2 of filling. The 42 kept depend on the key alone, so they also match where more
      // data comes after it.
      secrets.push_back(e.substr(0, e.size() - 1));
    }
  }

  QString snapshot, raw, rawTitle, copyText, reachError, publishError;
  int snapshotLines = 0;
  QWidget* support = nullptr;
  const auto reader = [](QWidget* d) {
    return d->findChild<QPlainTextEdit*>(QStringLiteral("utilityReaderWell"))->toPlainText();
  };
  const auto answerError = [&](QString& into) {
    return [&into, &support](QWidget* top) {
      if (top == support) return false;
      auto* text = top->findChild<QLabel*>(QStringLiteral("dialogInfoText"));
      into = text != nullptr ? text->text() : QString();
      static_cast<QDialog*>(top)->reject();
      return true;
    };
  };
  ModalScript script({
      [&](QWidget* d) {
        const QString text = reader(d);
        // The reader shows JSON once the snapshot has loaded, so an opening brace tells it from
        // the text shown while loading.
        if (!text.startsWith(QLatin1Char('{'))) return false;
        support = d;
        snapshot = text;
        snapshotLines = static_cast<int>(text.count(QLatin1Char('\n'))) + 1;
        choosePicker(d, "Support Snapshot", "Raw Diagnostics");
        return true;
      },
      [&](QWidget* d) {
        if (d != support || !reader(d).startsWith(QLatin1Char('{'))) return false;
        // Both views begin with a brace, so the text alone could still be the old snapshot. The
        // button's new label shows that the picker's change has taken effect.
        if (buttonOf(d, "copySnapshot")->text() != QStringLiteral("Copy Diagnostics")) return false;
        raw = reader(d);
        rawTitle = buttonOf(d, "copySnapshot")->text();
        buttonOf(d, "copySnapshot")->click();
        return true;
      },
      [&](QWidget* top) {
        if (top == support) return false;  // the copy's notice
        copyText = QApplication::clipboard()->text();
        static_cast<QDialog*>(top)->reject();
        // Started on the dialog itself after the notice is closed. The error it leads to is the
        // next top-level widget, which the following step answers.
        buttonOf(support, "refreshReachability")->click();
        return true;
      },
      answerError(reachError),
      [&](QWidget* d) {
        if (d != support) return false;
        buttonOf(d, "republishIdentity")->click();
        return true;
      },
      answerError(publishError),
      [&](QWidget* d) {
        if (d != support) return false;
        static_cast<QDialog*>(d)->accept();
        return true;
      },
  });
  w->showAdvancedDialogWithSection("network & diagnostics");
  EXPECT_TRUE(script.done());
  // An empty text would hold no key either and pass the search below. This check and the one for
  // the fingerprint make sure that the search runs over the diagnostics of this very identity.
  EXPECT_FALSE(raw.isEmpty());
  EXPECT_LE(snapshotLines, 82);
  EXPECT_EQ(copyText, raw);
  EXPECT_TRUE(raw.contains(QString::fromStdString(identity.Fingerprint)));
  for (const auto& s : secrets) {
    EXPECT_FALSE(raw.contains(QString::fromStdString(s), Qt::CaseSensitive)) << s;
    EXPECT_FALSE(snapshot.contains(QString::fromStdString(s), Qt::CaseSensitive)) << s;
  }
  // Figure: the diagnostics and the cut, as the snapshot's task does them.
  const auto began = std::chrono::steady_clock::now();
  constexpr int kRounds = 20;
  // A failed ASSERT ends this function and its loop, not the test. The figure printed is the total
  // time divided by the 20 rounds, with the hand-over to offInterface included.
  offInterface([&] {
    for (int i = 0; i < kRounds; ++i) {
      auto json = p.backend->core()->NetworkModule().DiagnosticsJSON(kCtx);
      ASSERT_TRUE(json);
      EXPECT_FALSE(viewmodels::supportSnapshotText(*json, 0).empty());
    }
  });
  std::printf(
      "figure: DiagnosticsJSON plus the cut: %.2f ms a call (%d calls)\n",
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count() /
          kRounds,
      kRounds);
  EXPECT_EQ(reachError, QStringLiteral("dht service not running"));
  EXPECT_EQ(publishError, QStringLiteral("dht service not running"));
  ASSERT_TRUE(waitIdle(*w, p.runner));
}

}  // namespace
}  // namespace dovavarod::status
