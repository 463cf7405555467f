// Two windows over two real cores that are contacts, on loopback: a file sent from A's
// conversation menu reaches B as a card; B's Download button saves it into the remembered folder
// without a dialog, the cards follow both sides, and Open, Show in Folder and Copy Path act on
// the saved file. Qt's offscreen platform; the desktop opener is a recording stand-in on PATH.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QFileDialog>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QTextDocument>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "dovavarod/bridge/app_core.h"
#include "dovavarod/mainwindow/main_window.h"
#include "dovavarod/mainwindow/window_test_util.h"
#include "dovavarod/transfers/transfer_dialogs.h"
#include "dovavarod/viewmodels/sidebar_labels.h"
#include "dovavarod/viewmodels/signatures.h"
#include "norvex/app/testing/profile.h"
#include "norvex/base/random.h"
#include "norvex/base/text.h"
#include "norvex/files/files_test_util.h"
#include "norvex/files/service.h"

namespace dovavarod::transfers {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using mainwindow::mainWindow;
using mainwindow::MainWindowOptions;
namespace windowtest = mainwindow::windowtest;

// What the tests reach of a window: its public operations, its transfers and its widgets by
// object name.
struct Transfers {
  // Opens the conversation with this contact. The cards are read from the open conversation's
  // canvas, so a test selects the peer before it waits for any card.
  static void select(mainWindow& w, const std::string& fingerprint) {
    w.setSelection("contact", fingerprint);
  }
  // Reads the snapshot and the open conversation again.
  static void refresh(mainWindow& w) { w.refreshAll(); }
  static void sendFile(mainWindow& w) { w.transferDialogs().sendFileToSelectedContact(); }
  static QScrollArea* view(mainWindow& w) {
    return w.findChild<QScrollArea*>(QStringLiteral("conversationView"));
  }
  static QLabel* status(mainWindow& w) {
    return w.findChild<QLabel*>(QStringLiteral("statusBarText"));
  }
  static const settings::GUISettings& settings(mainWindow& w) { return w.guiSettings(); }
  // Gives the window a clipboard source that returns null, so Copy Path takes its no-clipboard
  // branch. Nothing puts the old source back: later copies in the same window meet the null as
  // well.
  static void noClipboard(mainWindow& w) {
    w.setClipboardSource([] { return static_cast<QClipboard*>(nullptr); });
  }
  static void history(mainWindow& w) { w.transferDialogs().showFilesDialog(); }
  static void progress(mainWindow& w, const std::string& id) {
    w.transferDialogs().showFileProgressDialogByTransferID(id);
  }
  static std::string contactLabel(mainWindow& w, const std::string& fp) {
    return viewmodels::contactLabel(w.currentSnapshot().Contacts, fp);
  }
  // Passes done along so that a test can wait for the end of a download that changes no card, such
  // as one whose prompt was cancelled.
  static void downloadThen(mainWindow& w, const std::string& id, bool choose,
                           std::function<void()> done) {
    w.transferDialogs().runConversationTransferDownload(id, choose, std::move(done));
  }
  // A reference to the window's live set, not a copy: it changes as downloads start and end, and
  // is valid while the window exists.
  static const std::set<std::string>& running(mainWindow& w) {
    return w.transferDialogs().downloadsRunning();
  }
  static widgets::conversationTransferCardView build(mainWindow& w,
                                                     const viewmodels::conversationTransferCard& c,
                                                     const viewmodels::conversationColors& colours,
                                                     QWidget* parent) {
    return w.transferDialogs().buildConversationTransferCard(c, colours, parent);
  }
  static void download(mainWindow& w, const std::string& id, bool choose) {
    w.transferDialogs().runConversationTransferDownload(id, choose);
  }
  static std::vector<widgets::conversationTransferCardAction> menu(
      mainWindow& w, const viewmodels::conversationTransferCard& c) {
    return w.transferDialogs().conversationTransferMenuActions(c);
  }
  static std::pair<QString, std::function<void()>> primary(
      mainWindow& w, const viewmodels::conversationTransferCard& c) {
    return w.transferDialogs().conversationTransferAction(c);
  }
  // False means that none of the paths could be sent and nothing was shown. True means that the
  // call dealt with the paths, even if the outcome was an error notice, as for a window without
  // contacts.
  static bool sendExisting(mainWindow& w, const std::vector<std::string>& paths) {
    return w.transferDialogs().promptAndSendExistingLocalPaths(paths);
  }
};

using norvex::Context;
using windowtest::ModalScript;
using windowtest::offInterface;
using windowtest::pumpUntil;
using windowtest::waitIdle;

// A profile on loopback whose application the window's bridge takes over.
struct Peer {
  norvex::app::testing::Profile profile;
  std::string fingerprint;
  // The backend and the window both get a pointer to this runner, so it has to outlive them. It is
  // declared before them, and the destructor closes it after both are gone.
  tasks::TaskRunner runner{std::chrono::milliseconds(50)};
  // Null until show(): a Peer that is only opened never has a backend or a window, and the
  // destructor allows for that.
  std::shared_ptr<bridge::Backend> backend;
  std::unique_ptr<mainWindow> window;

  explicit Peer(const std::string& name)
      : profile(name, [](norvex::config::Config& c) {
          // The offline network settings are applied to the configuration first, then the name.
          // Both sides of a test carry the same display name, so expected labels are computed with
          // Transfers::contactLabel instead of being written out.
          norvex::app::testing::OfflineNetwork(c);
          c.Identity.DisplayName = "Tester";
        }) {}
  // The order matters. The window goes first because it uses the backend and the runner, then the
  // core is closed off the interface thread, then this reference to the backend is dropped, and
  // only then is the runner closed.
  ~Peer() {
    window.reset();
    if (backend) offInterface([&] { (void)backend->CloseCore(); });
    backend.reset();
    runner.Close();
    // A profile whose application no window took closes it off the interface thread too.
    offInterface([&] { (void)profile.close(); });
  }
  void open() {
    // An ASSERT in a helper leaves the helper alone, not the test that called it. Callers
    // therefore check HasFatalFailure() before they go on with a profile that may not be open.
    ASSERT_TRUE(offInterface([&] {
      return profile.open(norvex::app::testing::loopbackOptions(), true);
    })) << profile.openError;
    // Taken while the profile still has its application, because show() moves that away. The tests
    // go on using this copy afterwards.
    fingerprint = profile.fingerprint();
  }
  // After the introduction: the window over the profile's application.
  void show(const std::function<void(settings::GUISettings&)>& ui) {
    bridge::BackendOptions o;
    o.runner = &runner;
    // Moves the profile's application into the bridge. Whatever needs the profile's own
    // application, such as Introduce and publishSelf in the tests, has to be done before this
    // point, and show() can be called once per Peer.
    backend = std::make_shared<bridge::Backend>(
        std::make_unique<bridge::AppCore>(std::move(profile.app)), false, o);
    MainWindowOptions wo;
    wo.runner = &runner;
    // A request to leave the event loop does nothing here, since the test turns the loop itself
    // and may have a second window on the same qApp.
    wo.exitLoop = [](int) {};
    // The stored settings are read off the interface thread and then changed in memory before the
    // window exists, so the window starts with them. The ui hook runs last and can override
    // anything set here.
    auto s = offInterface([&] { return backend->LoadSettings(Context::Background()); });
    s.ShowGettingStarted = false;
    // show(nullptr) makes an empty function, and calling that would throw; the check lets a test
    // leave the settings as loaded.
    if (ui) ui(s);
    wo.settings = s;
    auto made = mainWindow::create(qApp, backend, wo);
    ASSERT_TRUE(made) << made.error().Text();
    window = std::move(*made);
  }
  // Needs a show() that succeeded: until then window is null and this dereferences it.
  mainWindow& w() { return *window; }
  // The id of the first of the cards, in the order of their trimmed ids: the smallest id of
  // this profile's transfers, which are all on the open conversation's canvas.
  std::string firstCardTransferID() {
    auto listed =
        offInterface([&] { return backend->FileTransfers(Context::Background(), "", 256); });
    EXPECT_TRUE(listed && !listed->empty());
    // A set sorts the trimmed ids as text, so its first element is the smallest. Ids " b" and "a"
    // would give "a", whatever order the backend listed them in.
    std::set<std::string> ids;
    if (listed) {
      for (const auto& t : *listed) ids.insert(std::string(norvex::TrimSpace(t.TransferID)));
    }
    // A failed or empty listing has already been recorded as a test failure above; the empty id
    // lets the caller run on without reading past the end.
    return ids.empty() ? std::string() : *ids.begin();
  }
  // The cards on the canvas: heading, status and the button's text ("" without one).
  struct card {
    // The texts are copies, but box and pushButton belong to the canvas and dangle once a redraw
    // replaces the card. Call cards() again after a refresh instead of keeping an old result.
    QString heading, status, button;
    QWidget* box = nullptr;
    QPushButton* pushButton = nullptr;
  };
  std::vector<card> cards() {
    std::vector<card> out;
    // Finds the cards by object name below the scroll area's widget. Heading and status are
    // dereferenced at once, so a card without either label would crash here; the button may be
    // missing, and then its text stays empty.
    for (auto* box : Transfers::view(w())->widget()->findChildren<QWidget*>(
             QStringLiteral("conversationTransferCard"))) {
      card c{box->findChild<QLabel*>(QStringLiteral("conversationTransferHeading"))->text(),
             box->findChild<QLabel*>(QStringLiteral("conversationTransferStatus"))->text(),
             QString(), box, box->findChild<QPushButton*>(QStringLiteral("pickerButton"))};
      if (c.pushButton != nullptr) c.button = c.pushButton->text();
      out.push_back(c);
    }
    return out;
  }
  // Reads the conversation again every few hundred milliseconds until the first card's status
  // starts with prefix.
  bool waitCard(const QString& prefix, std::chrono::milliseconds bound = 30s) {
    // Starting one second in the past makes the first check refresh at once: 1000 ms is already
    // more than the 300 ms gap. Later refreshes are more than 300 ms apart.
    auto last = std::chrono::steady_clock::now() - 1s;
    return pumpUntil(
        [&] {
          const auto now = std::chrono::steady_clock::now();
          // A refresh also waits until the runner has no live task, so that slow reads do not pile
          // up. The cards themselves are looked at on each check, including those between two
          // refreshes.
          if (now - last > 300ms && runner.LiveTasks() == 0) {
            last = now;
            Transfers::refresh(w());
          }
          const auto c = cards();
          // An empty canvas counts as not there yet, which also keeps front() from being called on
          // an empty vector.
          return !c.empty() && c.front().status.startsWith(prefix);
        },
        bound);
  }
};

// Transfer History's list section label (the other one reads "Preview").
QString sectionText(QWidget* d) {
  // Both labels have the same object name, so they are told apart by text. The result is an empty
  // string when only the preview label, or none, is found.
  for (auto* l : d->findChildren<QLabel*>(QStringLiteral("sectionLabel"))) {
    if (l->text() != QStringLiteral("Preview")) return l->text();
  }
  return {};
}

// A file of n random bytes at p.
void writeRandomFile(const fs::path& p, size_t n) {
  std::string bytes(n, '\0');
  norvex::FillRandom(std::span(reinterpret_cast<uint8_t*>(bytes.data()), bytes.size()));
  // The stream is a temporary, so it is flushed and closed at the end of this statement and the
  // file is complete when the function returns.
  std::ofstream(p, std::ios::binary) << bytes;
}

// Send File from the sender's menu, the file's name typed into the file dialog as a user would.
void sendFromMenu(mainWindow& sender, const fs::path& source) {
  // The script is armed before sendFile() because the prompt has to be answered while that call is
  // still running: done() is checked as soon as it returns. A step that returns false has not
  // found its window yet and is tried again; true moves on to the next step.
  ModalScript pick({[&](QWidget* top) {
    auto* files = qobject_cast<QFileDialog*>(top);
    if (files == nullptr) return false;
    // The folder is set first because the name typed below has no path of its own and is resolved
    // against it.
    files->setDirectory(QString::fromStdString(source.parent_path().string()));
    auto* typed = files->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    if (typed == nullptr) return false;
    typed->setText(QString::fromStdString(source.filename().string()));
    // QFileDialog declares accept() protected, while QDialog has it public. The cast makes the
    // call compile, and as accept() is virtual the file dialog's own version still runs.
    static_cast<QDialog*>(files)->accept();
    return true;
  }});
  Transfers::sendFile(sender);
  EXPECT_TRUE(pick.done());
}

// A file that does not exist gives an empty string, not an error. RecordingOpener::calls() depends
// on this while the script has not run yet.
std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A folder first on PATH whose xdg-open appends its arguments to a file.
struct RecordingOpener {
  // The script's printf repeats its format for each argument, so the file "called" gets one line
  // per argument. A path with spaces stays on one line if it was passed as a single argument.
  fs::path dir;
  std::string savedPath;
  RecordingOpener() {
    char tmpl[] = "/tmp/dovavarod-opener-XXXXXX";
    dir = ::mkdtemp(tmpl);
    const fs::path script = dir / "xdg-open";
    // The temporary stream closes the script before anyone can run it; Linux refuses to execute a
    // file that is still open for writing. The permissions set next add the execute bit that the
    // PATH lookup needs.
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"" << (dir / "called").string()
                          << "\"\n";
    fs::permissions(script, fs::perms::owner_all);
    // Kept for the destructor. The new folder is put in front of the old value, so the lookup
    // finds this xdg-open before an installed one while other programs, such as sh, are still
    // found.
    savedPath = ::getenv("PATH") != nullptr ? ::getenv("PATH") : "";
    ::setenv("PATH", (dir.string() + ":" + savedPath).c_str(), 1);
  }
  // PATH is put back before the folder is removed, so at no time does it begin with a folder that
  // is gone.
  ~RecordingOpener() {
    ::setenv("PATH", savedPath.c_str(), 1);
    fs::remove_all(dir);
  }
  std::string calls() const { return readAll(dir / "called"); }
};

// Each numbered step builds on what the step before left behind, so moving or removing one changes
// what later ones find: Open needs the file saved in step 2, the history row needs that download,
// and the resend in step 6 makes the second card.
TEST(TransferCards, AFileSentFromTheMenuIsDownloadedFromTheCardAndOpened) {
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");  // Show in Folder falls back to the opener
  Peer a("ann");
  Peer b("bob");
  a.open();
  b.open();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(offInterface([&] { return norvex::app::testing::Introduce(a.profile, b.profile); }));
  ASSERT_TRUE(offInterface([&] { return a.profile.publishSelf(); }));
  ASSERT_TRUE(offInterface([&] { return b.profile.publishSelf(); }));

  // The remembered download folder names a file in it: the folder of that file is used.
  const fs::path downloads = b.profile.dir / "Saved";
  fs::create_directories(downloads);
  std::ofstream(downloads / "marker") << "x";
  a.show(nullptr);
  b.show([&](settings::GUISettings& s) { s.LastDownloadDir = (downloads / "marker").string(); });
  ASSERT_FALSE(HasFatalFailure());

  // The name carries angle brackets, an ampersand and a space, so it shows at once whether the
  // heading is drawn as plain text, whether the saved file keeps its name, and whether the opener
  // gets the path as one argument.
  const fs::path source = a.profile.dir / "<b>report & notes.bin";
  // 1 << 20 is 1,048,576 bytes, which the timeline checked further down writes as 1.0 MB.
  writeRandomFile(source, 1 << 20);
  const QString name = QStringLiteral("<b>report & notes.bin");

  // 1. A: Send File with the file typed into the prompt.
  Transfers::select(a.w(), b.fingerprint);
  // B has to have A's conversation open as well, or the offer would not be among the cards that
  // waitCard() looks at.
  Transfers::select(b.w(), a.fingerprint);
  ASSERT_TRUE(waitIdle(a.w(), a.runner));
  sendFromMenu(a.w(), source);
  // Read before waiting for the card: the queueing line stays up for kQueueingStatusMsec, 4000 ms,
  // while waitCard() may take up to 30 s.
  EXPECT_TRUE(Transfers::status(a.w())->text().startsWith(QStringLiteral("Queueing file send to ")))
      << Transfers::status(a.w())->text().toStdString();
  ASSERT_TRUE(a.waitCard(QStringLiteral("Sent")))
      << (a.cards().empty() ? "no card" : a.cards().front().status.toStdString());
  EXPECT_EQ(a.cards().front().heading, name);  // plain text, not markup
  EXPECT_EQ(a.cards().front().button, QStringLiteral("Open"));

  // 2. B: the offer, downloaded by the button into the remembered folder without a dialog.
  ASSERT_TRUE(b.waitCard(QStringLiteral("Ready to download")));
  auto offer = b.cards().front();
  EXPECT_EQ(offer.heading, name);
  ASSERT_EQ(offer.button, QStringLiteral("Download"));
  {
    // Counts the dialogs it answers while it exists. Staying at 0 to the end of this block shows
    // that the remembered folder was used without asking.
    windowtest::ModalAnswerer noDialog;
    // The longest the interface thread went without turning its loop while the file came.
    double longest = 0;
    auto last = std::chrono::steady_clock::now();
    QTimer beat;
    // The timer is due every millisecond, so the time between two beats shows how long the loop
    // was held up: a handler that blocks for 40 ms appears as a gap of about 40 ms.
    beat.setInterval(1);
    QObject::connect(&beat, &QTimer::timeout, [&] {
      const auto now = std::chrono::steady_clock::now();
      longest = std::max(longest, std::chrono::duration<double, std::milli>(now - last).count());
      last = now;
    });
    beat.start();
    const auto began = std::chrono::steady_clock::now();
    offer.pushButton->click();
    // No event is processed between the click and this check, so the click handler itself must
    // disable the button. If that were left to a later redraw, a second click could get in first.
    EXPECT_FALSE(offer.pushButton->isEnabled());  // while the download runs
    ASSERT_TRUE(b.waitCard(QStringLiteral("Downloaded")))
        << (b.cards().empty() ? "no card" : b.cards().front().status.toStdString());
    EXPECT_EQ(noDialog.answered, 0);
    // The times are printed and not checked against a limit, as they depend on the machine and the
    // build.
    std::printf(
        "figure: a 1 MB download from the card in %.0f ms, the interface thread's longest gap "
        "%.1f ms (sanitized)\n",
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count(),
        longest);
  }
  const fs::path saved = downloads / "<b>report & notes.bin";
  EXPECT_EQ(b.cards().front().button, QStringLiteral("Open"));
  ASSERT_TRUE(fs::exists(saved));
  EXPECT_EQ(readAll(saved), readAll(source));
  struct stat st {};
  ASSERT_EQ(::stat(saved.c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions: the saved file can be read and
  // written by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The setting began as the path of the marker file, and the accepted download turns it into the
  // folder itself. It is awaited because the card may read Downloaded before the new setting has
  // arrived.
  ASSERT_TRUE(pumpUntil([&] {
    return Transfers::settings(b.w()).LastDownloadDir == downloads.string();
  })) << Transfers::settings(b.w()).LastDownloadDir;

  // A read that brings nothing new keeps the card's widgets.
  {
    QWidget* box = b.cards().front().box;
    Transfers::refresh(b.w());
    ASSERT_TRUE(waitIdle(b.w(), b.runner));
    // The same address means that the widget was kept. If an unchanged read built the cards again,
    // buttons would be replaced under the user's pointer.
    EXPECT_EQ(b.cards().front().box, box);
  }

  // 3. B: Open (button), Show in Folder and Copy Path from the menu.
  const auto downloaded = [&] {
    // Filled in by hand with what the menu needs. Downloadable and Retryable keep their defaults,
    // so the menu comes out as the four entries checked below.
    viewmodels::conversationTransferCard c;
    c.TransferID = b.firstCardTransferID();
    c.LocalPath = saved.string();
    c.Openable = true;
    return c;
  }();
  {
    // In place before the click, since PATH is how the desktop opener is found. It has to live
    // until both detached calls have written their line.
    RecordingOpener opener;
    b.cards().front().pushButton->click();
    const auto entries = Transfers::menu(b.w(), downloaded);
    std::vector<QString> labels;
    for (const auto& e : entries) labels.push_back(e.Label);
    // This order is also what the indexes below rely on: 1 is Copy Path, 2 is Open and 3 is Show
    // in Folder.
    EXPECT_EQ(labels, (std::vector<QString>{"Progress", "Copy Path", "Open", "Show in Folder"}));
    entries[3].Action();
    // Both started detached, so in either order: the file, then its folder.
    const std::string file = saved.string() + "\n";
    const std::string folder = downloads.string() + "\n";
    ASSERT_TRUE(pumpUntil([&] {
      // Read once so that both comparisons see the same content. The whole text is compared, so a
      // line still being written or a third call does not match.
      const std::string c = opener.calls();
      return c == file + folder || c == folder + file;
    })) << opener.calls();
    // Copy Path, with and without a clipboard.
    {
      windowtest::ModalAnswerer notices;
      entries[1].Action();
      EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), saved.string());
      // From here to the end of the test B's window has no clipboard. The action stays the same
      // object, so it must ask for the clipboard when it runs, not when the menu was made.
      Transfers::noClipboard(b.w());
      entries[1].Action();
      ASSERT_EQ(notices.answered, 2);
      EXPECT_EQ(notices.details[0], QStringLiteral("Path copied to the clipboard."));
      EXPECT_EQ(notices.details[1], QStringLiteral("Clipboard is not available on this system."));
    }
    // A deleted file: Open says "path not found" and calls no opener.
    fs::rename(saved, downloads / "moved");
    windowtest::ModalAnswerer errors;
    entries[2].Action();
    ASSERT_TRUE(pumpUntil([&] { return errors.answered == 1; }));
    EXPECT_EQ(errors.details.front(), QStringLiteral("path not found"));
    // Put back because the later parts need the file: B's progress dialog is to offer Open and its
    // history row is to say that the file is saved on this device.
    fs::rename(downloads / "moved", saved);
  }

  // 4. A's card follows the delivery: the recipient downloaded it.
  ASSERT_TRUE(pumpUntil(
      [&] {
        // A learns of the download through its own core, so each try reads A's conversation again
        // and lets the tasks finish before looking at the card.
        Transfers::refresh(a.w());
        (void)waitIdle(a.w(), a.runner);
        return a.cards().front().status.contains(QStringLiteral("recipient "));
      },
      30s))
      << a.cards().front().status.toStdString();

  // Both progress dialogs, opened from the card's menu entry.
  const auto openProgress = [&](Peer& p, const viewmodels::conversationTransferCard& c) {
    // Everything is copied out while the dialog is open, because its widgets may be gone after it
    // closes. The timer is held in a QPointer, which turns null if the timer is deleted, so it can
    // still be asked about afterwards.
    struct seen {
      QString title, heading, details, primary, support, runtime, timeline;
      QPointer<QTimer> timer;
    } v;
    ModalScript script({[&](QWidget* top) {
      auto* d = qobject_cast<QDialog*>(top);
      if (d == nullptr || !d->windowTitle().endsWith(QString::fromUtf8(" · Progress")))
        return false;
      auto* details = d->findChild<QLabel*>(QStringLiteral("dialogInfoText"));
      // The first drawing is of the opening record; the first load (a task) adds the timeline.
      auto* timeline = d->findChildren<QPlainTextEdit*>(QStringLiteral("timelineWell")).back();
      if (timeline->toPlainText().isEmpty()) return false;
      v.title = d->windowTitle();
      v.heading = d->findChild<QLabel*>(QStringLiteral("chatTitle"))->text();
      v.details = details->text();
      for (auto* b : d->findChildren<QPushButton*>()) {
        if (b->text() == QStringLiteral("Open") || b->text() == QStringLiteral("Download")) {
          // The state is added to the text, so one comparison with "Open" checks both that the
          // button is there and that it is enabled.
          v.primary = b->text() + (b->isEnabled() ? "" : " (disabled)");
        }
        if (b->text() == QStringLiteral("Delivery Internals...")) b->click();
      }
      // The dialog has several labels named dialogInfoText: the first found holds the details and
      // the last the support text. Adding a label after it would change what back() returns.
      v.support = d->findChildren<QLabel*>(QStringLiteral("dialogInfoText")).back()->text();
      // Two text wells share the name timelineWell: the first holds the runtime records, the last
      // the timeline.
      v.runtime =
          d->findChildren<QPlainTextEdit*>(QStringLiteral("timelineWell")).front()->toPlainText();
      v.timeline = timeline->toPlainText();
      v.timer = d->findChild<QTimer*>();
      d->accept();
      return true;
    }});
    const auto entries = Transfers::menu(p.w(), c);
    // Progress comes first because neither card passed here is downloadable or retryable. For
    // those the download entry takes index 0.
    entries[0].Action();  // Progress
    EXPECT_TRUE(pumpUntil([&] { return script.done(); }, 10s));
    EXPECT_TRUE(v.timer.isNull() || !v.timer->isActive());  // stopped once closed
    return v;
  };
  {
    const auto onB = openProgress(b, downloaded);
    EXPECT_EQ(onB.title, name + QString::fromUtf8(" · Progress"));
    EXPECT_EQ(onB.heading, name);
    EXPECT_EQ(onB.primary, QStringLiteral("Open"));
    EXPECT_TRUE(onB.details.contains(QString::fromStdString("\nDestination: " + saved.string())))
        << onB.details.toStdString();
    EXPECT_EQ(onB.support,
              QStringLiteral("No additional delivery support details for this transfer."));
    // The timeline holds the transfer's recorded events, the download's last.
    EXPECT_TRUE(onB.timeline.contains(QStringLiteral("] downloaded  1.0 MB/1.0 MB")))
        << onB.timeline.toStdString();
    // The connectivity service's records of the run: the latest in the details, all in the well.
    EXPECT_TRUE(onB.details.contains(QStringLiteral("\nlatest runtime: ")))
        << onB.details.toStdString();
    EXPECT_TRUE(onB.runtime.contains(QStringLiteral("] downloaded  100%")))
        << onB.runtime.toStdString();
    // Only the id and the direction are set, with no path and no Openable flag. A's dialog still
    // offers Open, so what it offers does not come from the flags of the card it was opened with.
    viewmodels::conversationTransferCard sent;
    sent.TransferID = a.firstCardTransferID();
    sent.Outbound = true;
    const auto onA = openProgress(a, sent);
    EXPECT_EQ(onA.primary, QStringLiteral("Open"));
    EXPECT_TRUE(onA.details.contains(QStringLiteral("recipient downloaded")))
        << onA.details.toStdString();
    EXPECT_FALSE(onA.timeline.isEmpty());
    EXPECT_TRUE(onA.runtime.contains(QStringLiteral("] served"))) << onA.runtime.toStdString();
  }

  // A second download of the same card is refused with the core's text, the card unchanged.
  {
    windowtest::ModalAnswerer errors;
    Transfers::download(b.w(), downloaded.TransferID, false);
    ASSERT_TRUE(pumpUntil([&] { return errors.answered == 1; }, 10s));
    EXPECT_EQ(errors.details.front().toStdString(),
              "transfer " + downloaded.TransferID + " is already downloaded");
    EXPECT_TRUE(b.cards().front().status.startsWith(QStringLiteral("Downloaded")));
    // An unknown id ends in the same kind of notice. The count has to reach 2 here, so the notice
    // of the first refusal cannot satisfy this wait.
    Transfers::download(b.w(), "no-such-transfer", false);
    ASSERT_TRUE(pumpUntil([&] { return errors.answered == 2; }, 10s));
    EXPECT_EQ(errors.details.back(), QStringLiteral("file transfer no-such-transfer not found"));
  }

  // 5. Transfer History on each side lists the transfer; B's row ends in "local".
  struct historyView {
    QString section, row, title, details, filtersButton;
    bool filterRowShown = false;
  };
  const auto openHistory = [&](Peer& p, const std::function<void(QDialog*)>& more) {
    historyView v;
    ModalScript script({[&](QWidget* top) {
      auto* d = qobject_cast<QDialog*>(top);
      if (d == nullptr || d->windowTitle() != QStringLiteral("Transfer History")) return false;
      auto* list = d->findChild<QListWidget*>(QStringLiteral("contactsList"));
      if (list == nullptr || list->count() == 0) return false;  // the first load runs as a task
      v.section = sectionText(d);
      v.row = list->item(0)->text();
      // Selecting the row fills the title and details beside the list, so it has to come before
      // they are read.
      list->setCurrentRow(0);
      v.title = d->findChild<QLabel*>(QStringLiteral("chatTitle"))->text();
      v.details = d->findChild<QLabel*>(QStringLiteral("dialogInfoText"))->text();
      // Runs before the filter button's text is read, so A's view holds the text after its click,
      // "Hide Filters".
      if (more) more(d);
      for (auto* b : d->findChildren<QPushButton*>(QStringLiteral("sidebarButton"))) {
        if (b->text() == QStringLiteral("Filters...") ||
            b->text() == QStringLiteral("Hide Filters")) {
          v.filtersButton = b->text();
        }
      }
      d->accept();
      return true;
    }});
    Transfers::history(p.w());
    EXPECT_TRUE(script.done());
    return v;
  };
  const historyView onB = openHistory(b, nullptr);
  // The counts are transfers listed and transfers in all. One of one is listed here; on A below, a
  // search that matches nothing gives 0/1 while the list is empty.
  EXPECT_EQ(onB.section, QStringLiteral("Files  ·  1/1"));
  EXPECT_EQ(onB.row.toStdString(), name.toStdString() + "  ·  Downloaded  ·  100%  ·  local  ·  " +
                                       Transfers::contactLabel(b.w(), a.fingerprint));
  EXPECT_EQ(onB.title, name);
  EXPECT_TRUE(onB.details.contains(QStringLiteral("\nsaved on this device")))
      << onB.details.toStdString();
  // A: the filter toggle, and the sort choice saved.
  const historyView onA = openHistory(a, [](QDialog* d) {
    for (auto* b : d->findChildren<QPushButton*>(QStringLiteral("sidebarButton"))) {
      if (b->text() == QStringLiteral("Filters...")) b->click();
    }
    for (auto* b : d->findChildren<QPushButton*>(QStringLiteral("pickerButton"))) {
      if (b->text() != QStringLiteral("Sort: Newest")) continue;
      // The entry is picked by position, so the third action has to stay Sort: Largest. The choice
      // is saved as "largest", which is awaited after the dialog has closed.
      b->menu()->actions()[2]->trigger();  // Sort: Largest
    }
    auto* search = d->findChild<QLineEdit*>(QStringLiteral("settingsInput"));
    search->setText(QStringLiteral("no such file"));
    // Checked right after setText() with no turn of the loop between, so the search has to filter
    // the loaded list at once and not through a task.
    EXPECT_EQ(d->findChild<QListWidget*>(QStringLiteral("contactsList"))->count(), 0);
    EXPECT_EQ(sectionText(d), QStringLiteral("Files  ·  0/1"));
    search->clear();
  });
  EXPECT_TRUE(onA.row.startsWith(name + QStringLiteral("  ·  Sent  ·  "))) << onA.row.toStdString();
  EXPECT_EQ(onA.filtersButton, QStringLiteral("Hide Filters"));
  ASSERT_TRUE(pumpUntil([&] { return Transfers::settings(a.w()).FilesSort == "largest"; }));

  // 6. A sends the file again from its progress dialog: More..., Send File, the send-offer prompt
  // preset with B and the file, and B gets a second offer.
  {
    QStringList entries;
    QString field, contact;
    QWidget* progress = nullptr;
    ModalScript script({
        [&](QWidget* top) {
          auto* d = qobject_cast<QDialog*>(top);
          if (d == nullptr || !d->windowTitle().endsWith(QString::fromUtf8(" · Progress")))
            return false;
          // Remembered so that the last step can tell when this same dialog is on top again, that
          // is, after the menu and the prompt have closed.
          progress = d;
          for (auto* b : d->findChildren<QPushButton*>()) {
            if (b->text() == QStringLiteral("More...") && b->isVisible() && b->isEnabled()) {
              // Queued so that this step can return before the menu opens. A direct click could
              // run the menu's own loop inside the step, and the next step, which answers the
              // menu, would not get its turn.
              QMetaObject::invokeMethod(b, &QPushButton::click, Qt::QueuedConnection);
              return true;
            }
          }
          return false;  // enabled once the first load applied
        },
        [&](QWidget* top) {
          auto* menu = qobject_cast<QMenu*>(top);
          if (menu == nullptr) return false;
          for (QAction* act : menu->actions()) {
            // Separators are actions too and would add blank entries to the list compared below.
            if (act->isSeparator()) continue;
            entries << act->text();
            if (act->text() == QStringLiteral("Send File")) act->trigger();
          }
          menu->close();
          return true;
        },
        [&](QWidget* top) {
          auto* d = qobject_cast<QDialog*>(top);
          if (d == nullptr || d->windowTitle() != QStringLiteral("Send File")) return false;
          field = d->findChild<QLineEdit*>(QStringLiteral("sendFilePathField"))->text();
          // The field and the contact are read before the click below, which accepts the prompt
          // and closes it.
          contact =
              d->findChild<QComboBox*>(QStringLiteral("sendFileContactChoice"))->currentText();
          d->findChild<QPushButton*>(QStringLiteral("primaryButton"))->click();
          return true;
        },
        [&](QWidget* top) {
          if (top != progress) return false;
          static_cast<QDialog*>(top)->accept();
          return true;
        },
    });
    viewmodels::conversationTransferCard sent;
    sent.TransferID = a.firstCardTransferID();
    sent.Outbound = true;
    Transfers::menu(a.w(), sent)[0].Action();  // Progress
    ASSERT_TRUE(pumpUntil([&] { return script.done(); }, 20s));
    EXPECT_EQ(entries,
              (QStringList{"Send File", "Show in Folder", "Copy Path", "Open Chat", "Refresh"}));
    EXPECT_EQ(field.toStdString(), source.string());
    EXPECT_TRUE(
        contact.startsWith(QString::fromStdString(Transfers::contactLabel(a.w(), b.fingerprint))))
        << contact.toStdString();
    EXPECT_TRUE(
        Transfers::status(a.w())->text().startsWith(QStringLiteral("Queueing file send to ")))
        << Transfers::status(a.w())->text().toStdString();
    const auto offers = [&] {
      int n = 0;
      // The comparison is a bool, so each card that matches adds 1 and the others add 0.
      for (const auto& c : b.cards()) n += c.status.startsWith(QStringLiteral("Ready to download"));
      return n;
    };
    auto last = std::chrono::steady_clock::now();
    EXPECT_TRUE(pumpUntil(
        [&] {
          if (std::chrono::steady_clock::now() - last > 300ms && b.runner.LiveTasks() == 0) {
            last = std::chrono::steady_clock::now();
            Transfers::refresh(b.w());
          }
          // Two cards with one of them ready: the first was downloaded in step 2, so the ready one
          // must be the new offer. Two ready cards, or one card alone, would not pass.
          return offers() == 1 && b.cards().size() == 2;
        },
        30s));
  }

  // Both windows finish their tasks before the Peers are torn down, so the destructors do not meet
  // reads that are still running.
  ASSERT_TRUE(waitIdle(a.w(), a.runner));
  ASSERT_TRUE(waitIdle(b.w(), b.runner));
}

// The send-offer prompt keeps the given paths that are files, summarises several, lets a typed
// path replace the choice, and is not shown without a file; without contacts it says so.
TEST(TransferCards, TheSendOfferPromptKeepsTheFilesGivenAndATypedPathReplacesThem) {
  Peer a("ann");
  Peer b("bob");
  Peer c("cyd");
  a.open();
  b.open();
  c.open();
  ASSERT_FALSE(HasFatalFailure());
  // cyd is not introduced to anyone, so its window has no contacts. bob gets no window here, so
  // its application is still in the profile and is closed by the last line of ~Peer.
  ASSERT_TRUE(offInterface([&] { return norvex::app::testing::Introduce(a.profile, b.profile); }));
  std::vector<std::string> files;
  for (const char* n : {"one.txt", "two.txt", "three.txt"}) {
    files.push_back((a.profile.dir / n).string());
    std::ofstream(files.back()) << n;
  }
  const std::string missing = (a.profile.dir / "missing.txt").string();
  a.show(nullptr);
  c.show(nullptr);
  ASSERT_FALSE(HasFatalFailure());
  // The prompt needs a contact to offer, and the snapshot is filled by a task, so showing the
  // prompt any earlier could find the list empty.
  ASSERT_TRUE(pumpUntil([&] {
    (void)waitIdle(a.w(), a.runner);
    return !a.w().currentSnapshot().Contacts.empty();
  }));

  struct row {
    std::vector<std::string> given;
    QString typed;  // replaces the field's text when not empty
    QString field;  // what the field showed first
    std::vector<std::string> sent;
    bool accepted;
  };
  // In turn: the missing file and the folder are dropped, leaving one path; three files show as a
  // summary but are all sent; a typed path takes the place of the given one; and a typed path that
  // names no file ends unaccepted with no paths.
  const std::vector<row> rows = {
      {{files[0], missing, a.profile.dir.string()},
       "",
       QString::fromStdString(files[0]),
       {files[0]},
       true},
      {files, "", QStringLiteral("3 files selected"), files, true},
      {{files[0]},
       QString::fromStdString(files[1]),
       QString::fromStdString(files[0]),
       {files[1]},
       true},
      {{files[0]}, QString::fromStdString(missing), QString::fromStdString(files[0]), {}, false},
  };
  for (const auto& r : rows) {
    QString field;
    ModalScript script({[&](QWidget* top) {
      auto* d = qobject_cast<QDialog*>(top);
      if (d == nullptr || d->windowTitle() != QStringLiteral("Send File")) return false;
      auto* edit = d->findChild<QLineEdit*>(QStringLiteral("sendFilePathField"));
      field = edit->text();
      // An empty typed text leaves the field alone. This matters for the row with three files,
      // where the field shows a summary and not a path: untouched, the whole choice is kept.
      if (!r.typed.isEmpty()) edit->setText(r.typed);
      d->findChild<QPushButton*>(QStringLiteral("primaryButton"))->click();
      return true;
    }});
    // "nobody" is no contact's fingerprint, so there is nothing to preselect and the prompt falls
    // back to the first contact, which is bob, the only one ann has. The call returns once the
    // script has closed the prompt.
    const auto offer = a.w().promptSendFileOfferWithDefaults("nobody", r.given);
    EXPECT_TRUE(script.done());
    EXPECT_EQ(field, r.field);
    EXPECT_EQ(offer.accepted, r.accepted) << field.toStdString();
    EXPECT_EQ(offer.paths, r.sent) << field.toStdString();
    if (r.accepted) {
      EXPECT_EQ(offer.fingerprint, b.fingerprint);  // no preset match: the first
    }
  }

  // Nothing usable: no prompt. No contacts: the error, and nothing sent.
  {
    windowtest::ModalAnswerer shown;
    // This call must show nothing and the next one must show one notice, so the single count
    // checked after them covers both.
    EXPECT_FALSE(Transfers::sendExisting(a.w(), {missing, a.profile.dir.string()}));
    EXPECT_TRUE(Transfers::sendExisting(c.w(), {files[0]}));
    ASSERT_TRUE(pumpUntil([&] { return shown.answered == 1; }));
    EXPECT_EQ(shown.details.front(), QStringLiteral("no contacts available for file sending"));
  }
  ASSERT_TRUE(waitIdle(a.w(), a.runner));
  ASSERT_TRUE(waitIdle(c.w(), c.runner));
}

// The mailbox-target prompt offers the three targets, the first chosen, and gives the choice
// only when accepted.
TEST(TransferCards, TheMailboxTargetPromptGivesTheChosenTargetOnlyWhenAccepted) {
  windowtest::Profile p;
  auto w = p.window();
  ASSERT_TRUE(w);
  struct row {
    int pick;  // -1 keeps the first
    bool accept;
    std::pair<std::string, bool> answer;
  };
  // The second row picks index 2, "payload". The third picks index 1, "offer", and then cancels,
  // so the answer must be an empty text with false and not the item that was chosen.
  const std::vector<row> rows = {
      {-1, true, {"all", true}},
      {2, true, {"payload", true}},
      {1, false, {"", false}},
  };
  for (const auto& r : rows) {
    QStringList offered;
    QSize size;
    ModalScript script({[&](QWidget* top) {
      auto* d = qobject_cast<QDialog*>(top);
      if (d == nullptr || d->windowTitle() != QStringLiteral("Mailbox Target")) return false;
      auto* choice = d->findChild<QComboBox*>(QStringLiteral("fileMailboxTargetChoice"));
      for (int i = 0; i < choice->count(); ++i) offered << choice->itemText(i);
      size = d->minimumSize();
      if (r.pick >= 0) choice->setCurrentIndex(r.pick);
      if (r.accept) {
        d->findChild<QPushButton*>(QStringLiteral("primaryButton"))->click();
      } else {
        d->reject();
      }
      return true;
    }});
    EXPECT_EQ(w->promptFileMailboxTarget(), r.answer);
    EXPECT_TRUE(script.done());
    EXPECT_EQ(offered, (QStringList{"all", "offer", "payload"}));
    // These are lower bounds, so the dialog may ask for more room than this without failing the
    // test.
    EXPECT_GE(size.width(), 360);
    EXPECT_GE(size.height(), 220);
  }
}

// The button and the menu of a card for each combination of its flags, a destination prompt
// that is cancelled, and the time a card takes to build.
TEST(TransferCards, ButtonAndMenuFollowTheFlagsAndACancelledPromptChangesNothing) {
  windowtest::Profile p;
  auto w = p.window();
  ASSERT_TRUE(w);
  struct row {
    bool downloadable, retryable, openable;
    std::string path;
    QString button;
    std::vector<QString> menu;
  };
  // The rows show what each field adds. Downloadable or Retryable puts its entry in front of
  // Progress, a path adds Copy Path, and Openable adds Open and Show in Folder. The fourth row has
  // a path but is not openable, so it gets Copy Path without Open and has no button.
  const std::vector<row> rows = {
      {true, false, false, "", "Download", {"Download", "Progress"}},
      {false,
       true,
       false,
       "/d/x.part",
       "Retry Download",
       {"Retry Download", "Progress", "Copy Path"}},
      {false, false, false, "", "", {"Progress"}},
      {false, false, false, "/d/x.part", "", {"Progress", "Copy Path"}},
      {false, false, true, "/d/x", "Open", {"Progress", "Copy Path", "Open", "Show in Folder"}},
  };
  for (const auto& r : rows) {
    viewmodels::conversationTransferCard c;
    c.TransferID = "t1";
    c.Downloadable = r.downloadable;
    c.Retryable = r.retryable;
    c.Openable = r.openable;
    c.LocalPath = r.path;
    const auto [label, action] = Transfers::primary(*w, c);
    EXPECT_EQ(label, r.button) << r.button.toStdString();
    // The action is empty exactly when the label is, so a caller can test either one to decide
    // whether the card gets a button.
    EXPECT_EQ(static_cast<bool>(action), !r.button.isEmpty());
    std::vector<QString> labels;
    for (const auto& e : Transfers::menu(*w, c)) labels.push_back(e.Label);
    EXPECT_EQ(labels, r.menu) << r.button.toStdString();
  }

  // The menu's Download asks where to save; cancelling leaves no download running and shows
  // nothing.
  const norvex::files::Service files(p.boot().Store(), norvex::SecretBytes(32, 1));
  // Writes the offer into the same store that the window reads, off the interface thread. The
  // window needs no message about it: the download below looks the transfer up by its id.
  auto stored = offInterface([&] {
    return files.insertTransfer(
        norvex::Context::Background(),
        norvex::files::testing::receivedOffer("offer1", "peer", norvex::Time::Now()));
  });
  ASSERT_TRUE(stored) << stored.error().Text();
  int prompts = 0;
  ModalScript cancel({[&](QWidget* top) {
    auto* d = qobject_cast<QFileDialog*>(top);
    if (d == nullptr) return false;
    ++prompts;
    d->reject();
    return true;
  }});
  bool ended = false;
  // With choose set to true the user is asked for a destination. done has to be called after a
  // cancelled prompt too; otherwise this wait would run out.
  Transfers::downloadThen(*w, "offer1", true, [&] { ended = true; });
  ASSERT_TRUE(pumpUntil([&] { return ended; }, 10s));
  EXPECT_EQ(prompts, 1);
  // The id must leave the set after a cancel as well, or the transfer would go on counting as
  // being downloaded.
  EXPECT_TRUE(Transfers::running(*w).empty());

  // Transfer History with three offers selected: the several-transfers view.
  for (const char* id : {"offer2", "offer3"}) {
    auto more = offInterface([&] {
      return files.insertTransfer(
          norvex::Context::Background(),
          norvex::files::testing::receivedOffer(id, "peer", norvex::Time::Now()));
    });
    ASSERT_TRUE(more) << more.error().Text();
  }
  QString severalTitle, severalState, severalDetails;
  ModalScript history({[&](QWidget* top) {
    auto* d = qobject_cast<QDialog*>(top);
    if (d == nullptr || d->windowTitle() != QStringLiteral("Transfer History")) return false;
    auto* list = d->findChild<QListWidget*>(QStringLiteral("contactsList"));
    // Waits until the three offers stored above are listed, since selectAll() takes just the rows
    // that exist at that moment.
    if (list->count() < 3) return false;
    list->selectAll();
    severalTitle = d->findChild<QLabel*>(QStringLiteral("chatTitle"))->text();
    severalState = d->findChild<QLabel*>(QStringLiteral("utilityStateText"))->text();
    severalDetails = d->findChild<QLabel*>(QStringLiteral("dialogInfoText"))->text();
    d->accept();
    return true;
  }});
  Transfers::history(*w);
  EXPECT_TRUE(history.done());
  EXPECT_EQ(severalTitle, QStringLiteral("Transfer History"));
  EXPECT_EQ(severalState, QStringLiteral("3 files selected"));
  // The figures are worked out over the selection: the three offers count as inbound, none as
  // pending, and their sizes add up to 300 B.
  EXPECT_EQ(severalDetails.toStdString(),
            "3 inbound  ·  0 outbound\n0 pending  ·  0 active  ·  0 completed  ·  0 failed\n"
            "total size: 300 B");

  // Download Visible: the folder prompt, the queueing status, and with every download failing
  // (the sender is no contact) the first error alone.
  const fs::path folder = p.dir / "Batch";
  fs::create_directories(folder);
  QString queued, failure;
  // Makes a script step that triggers the menu entry with this text. The text is captured by value
  // because the step runs after this call has returned. It reports success even if no entry
  // matched, and the script would then wait at the next step.
  const auto menuEntry = [](const QString& text) {
    return [text](QWidget* top) {
      auto* menu = qobject_cast<QMenu*>(top);
      if (menu == nullptr) return false;
      for (QAction* a : menu->actions()) {
        if (a->text() == text) a->trigger();
      }
      menu->close();
      return true;
    };
  };
  ModalScript batch({
      [&](QWidget* top) {
        auto* d = qobject_cast<QDialog*>(top);
        if (d == nullptr || d->windowTitle() != QStringLiteral("Transfer History")) return false;
        if (d->findChild<QListWidget*>(QStringLiteral("contactsList"))->count() < 3) return false;
        // One row is selected, yet the status names 3 files: Download Visible works on the rows
        // that are listed, not on the selection.
        d->findChild<QListWidget*>(QStringLiteral("contactsList"))->setCurrentRow(0);
        for (auto* b : d->findChildren<QPushButton*>(QStringLiteral("sidebarButton"))) {
          if (b->text() == QStringLiteral("More...")) {
            // Queued for the same reason as in the resend script above: this step has to end
            // before the menu opens.
            QMetaObject::invokeMethod(b, &QPushButton::click, Qt::QueuedConnection);
          }
        }
        return true;
      },
      menuEntry(QStringLiteral("Download Visible")),
      [&](QWidget* top) {
        auto* files = qobject_cast<QFileDialog*>(top);
        if (files == nullptr) return false;
        files->setDirectory(QString::fromStdString(folder.string()));
        static_cast<QDialog*>(files)->accept();
        return true;
      },
      [&](QWidget* top) {
        auto* d = qobject_cast<QDialog*>(top);
        // Any other dialog at this point is taken for the error notice. The queueing line is read
        // from here because it has gone from the status bar a few seconds later.
        if (d == nullptr || d->windowTitle() == QStringLiteral("Transfer History")) return false;
        failure = d->findChild<QLabel*>(QStringLiteral("dialogInfoText"))->text();
        queued = Transfers::status(*w)->text();  // shown for 4 s
        d->reject();
        return true;
      },
      [&](QWidget* top) {
        auto* d = qobject_cast<QDialog*>(top);
        // Transfer History has to be on top again. A second error notice would still cover it and
        // the script would not get past this step, so finishing shows that one notice stood for
        // all three failures.
        if (d == nullptr || d->windowTitle() != QStringLiteral("Transfer History")) return false;
        d->accept();
        return true;
      },
  });
  Transfers::history(*w);
  EXPECT_TRUE(batch.done());
  EXPECT_EQ(queued, QStringLiteral("Queueing downloads for 3 files..."));
  EXPECT_EQ(failure, QStringLiteral("unknown contact peer"));  // the first failure's text

  // The progress dialog of an offer not yet downloaded offers Download; once its first load (with
  // the offer's event) is drawn, ticks that load the same draw nothing (the timeline's document
  // is not set again).
  const auto event = offInterface([&] {
    return files.recordTransferEvent(
        norvex::Context::Background(), "received_offer", norvex::Time::Now(),
        norvex::files::testing::receivedOffer("offer1", "peer", norvex::Time::Now()));
  });
  ASSERT_TRUE(event) << event.error().Text();
  QString primary;
  QPointer<QPlainTextEdit> well;
  // Both begin at a value that no document revision has, and -2 stands for a text well that has
  // gone. A dialog that vanished before the ticks therefore cannot pass as unchanged.
  int drawn = -1, afterTicks = -1;
  auto loadedAt = std::chrono::steady_clock::now();
  ModalScript progress({
      [&](QWidget* top) {
        auto* d = qobject_cast<QDialog*>(top);
        if (d == nullptr || !d->windowTitle().endsWith(QString::fromUtf8(" · Progress")))
          return false;
        for (auto* b : d->findChildren<QPushButton*>()) {
          if (b->text() == QStringLiteral("Download")) primary = b->isEnabled() ? "on" : "off";
        }
        well = d->findChildren<QPlainTextEdit*>(QStringLiteral("timelineWell")).back();
        drawn = well->document()->revision();
        return true;
      },
      [&](QWidget*) {
        if (!well || well->toPlainText().isEmpty()) return false;  // the first load
        // Taken again after the first load, because that load sets the text and raises the
        // revision. From here on an equal revision means that the text was not set again, not even
        // to the same words.
        drawn = well->document()->revision();
        loadedAt = std::chrono::steady_clock::now();
        return true;
      },
      [&](QWidget* top) {
        // The ticks are 2.5 s apart, so 5.6 s covers two of them, 5.0 s, with 0.6 s to spare.
        if (std::chrono::steady_clock::now() - loadedAt < 5600ms) return false;  // two ticks
        afterTicks = well ? well->document()->revision() : -2;
        static_cast<QDialog*>(top)->accept();
        return true;
      },
  });
  Transfers::progress(*w, "offer1");
  ASSERT_TRUE(pumpUntil([&] { return progress.done(); }, 20s));
  EXPECT_EQ(primary, QStringLiteral("on"));
  EXPECT_EQ(afterTicks, drawn);

  // A card's widget, preview excluded, in well under a frame.
  viewmodels::conversationTransferCard card;
  card.TransferID = "t1";
  card.Heading = "report.pdf";
  card.Summary = "1.0 MB  ·  application/pdf";
  card.StatusLine = "Ready to download";
  card.TimeLabel = "10:00";
  card.Downloadable = true;
  const auto& colours = viewmodels::conversationBubbleColors("default");
  constexpr int kCards = 200;
  QWidget canvas;
  const auto start = std::chrono::steady_clock::now();
  // Many cards are built so that the mean is steadier than a single measurement. The clock is read
  // before the canvas goes away, so deleting the widgets is not part of the figure.
  for (int i = 0; i < kCards; ++i) (void)Transfers::build(*w, card, colours, &canvas);
  const double each =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() /
      kCards;
  std::printf("figure: a transfer card built in %.2f ms (mean of %d, no preview, sanitized)\n",
              each, kCards);
}

// A 64 MB file downloaded from its card: the longest the interface thread went without turning
// its loop while the file came, the conversation read again as the window does.
TEST(TransferCards, FigureInterfaceThreadWhileA64MBFileDownloads) {
  Peer a("ann");
  Peer b("bob");
  a.open();
  b.open();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(offInterface([&] { return norvex::app::testing::Introduce(a.profile, b.profile); }));
  ASSERT_TRUE(offInterface([&] { return a.profile.publishSelf(); }));
  ASSERT_TRUE(offInterface([&] { return b.profile.publishSelf(); }));
  const fs::path downloads = b.profile.dir / "downloads";
  fs::create_directories(downloads);
  std::ofstream(downloads / "marker") << "x";
  a.show(nullptr);
  b.show([&](settings::GUISettings& s) { s.LastDownloadDir = (downloads / "marker").string(); });
  ASSERT_FALSE(HasFatalFailure());

  const fs::path source = a.profile.dir / "large.bin";
  // 64 << 20 is 67,108,864 bytes. They are made in memory first, so the test needs that much for a
  // short while.
  writeRandomFile(source, 64 << 20);
  Transfers::select(a.w(), b.fingerprint);
  Transfers::select(b.w(), a.fingerprint);
  ASSERT_TRUE(waitIdle(a.w(), a.runner));
  sendFromMenu(a.w(), source);
  ASSERT_TRUE(a.waitCard(QStringLiteral("Sent"), 120s));
  ASSERT_TRUE(b.waitCard(QStringLiteral("Ready to download"), 90s))
      << (b.cards().empty() ? "no card" : b.cards().front().status.toStdString());
  auto offer = b.cards().front();
  ASSERT_EQ(offer.button, QStringLiteral("Download"));
  // Made after sendFromMenu(), because an answerer that already existed could have taken the Send
  // File dialog from the script.
  windowtest::ModalAnswerer noDialog;
  double longest = 0;
  auto last = std::chrono::steady_clock::now();
  QTimer beat;
  beat.setInterval(1);
  QObject::connect(&beat, &QTimer::timeout, [&] {
    const auto now = std::chrono::steady_clock::now();
    longest = std::max(longest, std::chrono::duration<double, std::milli>(now - last).count());
    last = now;
  });
  beat.start();
  const auto began = std::chrono::steady_clock::now();
  offer.pushButton->click();
  // waitCard() reads the conversation again while it waits, so the longest gap includes the work
  // of those refreshes and not just that of the download.
  ASSERT_TRUE(b.waitCard(QStringLiteral("Downloaded"), 240s))
      << (b.cards().empty() ? "no card" : b.cards().front().status.toStdString());
  beat.stop();
  EXPECT_EQ(noDialog.answered, 0);
  // Only the sizes are compared; the smaller transfer in the first test compares the bytes.
  EXPECT_EQ(fs::file_size(downloads / "large.bin"), fs::file_size(source));
  std::printf(
      "figure: a 64 MB download from the card in %.0f ms, the interface thread's longest gap "
      "%.1f ms\n",
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count(),
      longest);
}

// Transfer History over 256 transfers with 512 events (sanitized build): the first load with its
// list, two unchanged ticks, and a tick after a new event, which builds the list again; each with
// the longest the interface thread went without turning its loop.
TEST(TransferCards, FigureTransferHistoryOf256TransfersAnd512Events) {
  windowtest::Profile p;
  auto w = p.window();
  ASSERT_TRUE(w);
  const norvex::files::Service files(p.boot().Store(), norvex::SecretBytes(32, 1));
  const norvex::Time now = norvex::Time::Now();
  std::vector<norvex::files::Transfer> seeded;
  for (int i = 0; i < 256; ++i) {
    std::string id = "t";
    // The ids run from t1000 to t1255, all of the same length, so their order as text is also
    // their order by number.
    id += std::to_string(1000 + i);
    // Each transfer is one second older than the one before, from now for t1000 to 255 s ago for
    // t1255, so sorting by newest has no ties.
    seeded.push_back(
        norvex::files::testing::receivedOffer(id, "peer", now.Add(-std::chrono::seconds(i))));
  }
  // The ASSERT macros need a function that returns void, so the first error is carried out as text
  // and checked on the test's own thread. An empty text means that everything was stored.
  const std::string seedError = offInterface([&]() -> std::string {
    for (const auto& t : seeded) {
      if (auto r = files.insertTransfer(norvex::Context::Background(), t); !r) {
        return r.error().Text();
      }
      // Two events for each of the 256 transfers make the 512 that are counted below.
      for (const char* kind : {"received_offer", "download_started"}) {
        if (auto r = files.recordTransferEvent(norvex::Context::Background(), kind, now, t); !r) {
          return r.error().Text();
        }
      }
    }
    return {};
  });
  ASSERT_EQ(seedError, "");

  using Clock = std::chrono::steady_clock;
  const auto msSince = [](Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
  };
  double longest = 0;
  auto last = Clock::now();
  QTimer beat;
  beat.setInterval(1);
  QObject::connect(&beat, &QTimer::timeout, [&] {
    longest = std::max(longest, msSince(last));
    last = Clock::now();
  });
  // Ends one measured phase: it returns the longest gap so far and starts again from now, so a
  // long gap in one phase does not count in the next.
  const auto phase = [&] {
    const double gap = longest;
    longest = 0;
    last = Clock::now();
    return gap;
  };
  double firstLoad = 0, firstGap = 0, unchangedGap = 0, rebuildGap = 0;
  Clock::time_point opened, mark;
  std::thread writer;
  ModalScript script({
      [&](QWidget* top) {
        auto* d = qobject_cast<QDialog*>(top);
        if (d == nullptr || d->windowTitle() != QStringLiteral("Transfer History")) return false;
        // Waits for the full list, so the time taken next includes building all 256 rows.
        if (d->findChild<QListWidget*>(QStringLiteral("contactsList"))->count() != 256)
          return false;
        firstLoad = msSince(opened);
        firstGap = phase();
        mark = Clock::now();
        return true;
      },
      [&](QWidget*) {
        if (msSince(mark) < 5600) return false;  // two ticks of 2.5 s
        unchangedGap = phase();
        // The event is written on a thread of its own so that the write does not hold up the
        // interface thread while that is being measured. It uses files and seeded by reference and
        // is joined before they go out of scope.
        writer = std::thread([&] {
          (void)files.recordTransferEvent(norvex::Context::Background(), "download_failed",
                                          norvex::Time::Now(), seeded.front());
        });
        mark = Clock::now();
        return true;
      },
      [&](QWidget* top) {
        // One tick comes every 2.5 s, so 2.8 s is enough for the next one to find the new event
        // and build the list again.
        if (msSince(mark) < 2800) return false;  // the tick after the new event
        rebuildGap = phase();
        static_cast<QDialog*>(top)->accept();
        return true;
      },
  });
  beat.start();
  // Set before the dialog opens, because history() returns only after the script has closed it,
  // and the first step reads this time to work out firstLoad.
  opened = Clock::now();
  Transfers::history(*w);
  // The thread exists only if the second step ran. Destroying a std::thread that is still joinable
  // ends the program, so it is joined before any assertion can leave the test.
  if (writer.joinable()) writer.join();
  EXPECT_TRUE(script.done());
  // What an unchanged tick does on the interface thread: the signature over what it loaded.
  auto* core = p.backend->core();
  auto loaded = offInterface(
      [&] { return core->FilesModule().ListTransfers(norvex::Context::Background(), "", 256); });
  auto events = offInterface([&] {
    return core->FilesModule().ListTransferEvents(norvex::Context::Background(), "", 512);
  });
  ASSERT_TRUE(loaded && events);
  ASSERT_EQ(loaded->size(), 256u);
  ASSERT_EQ(events->size(), 512u);
  const auto signed_ = Clock::now();
  uint64_t sig = 0;
  for (int i = 0; i < 20; ++i) {
    // The results are folded into sig and checked below so that the calls are not optimised away.
    // Twenty equal signatures cancel out to 0, since their number is even, so the check against 1
    // just uses the value.
    sig ^= viewmodels::transferListRefreshSignature(*loaded, *events, "", "", "", "", "newest");
  }
  const double tick = msSince(signed_) / 20;
  EXPECT_NE(sig, 1u);
  std::printf("figure: an unchanged Transfer History tick's signature %.2f ms (sanitized)\n", tick);
  std::printf(
      "figure: Transfer History of 256 transfers and 512 events (sanitized): listed in %.0f ms "
      "(longest interface gap %.1f ms), unchanged ticks' longest gap %.1f ms, a changed tick's "
      "(list built again) %.1f ms\n",
      firstLoad, firstGap, unchangedGap, rebuildGap);
  // The window's tasks finish before the window and the profile are destroyed at the end of the
  // test.
  ASSERT_TRUE(waitIdle(*w, p.runner));
}

}  // namespace
}  // namespace dovavarod::transfers
