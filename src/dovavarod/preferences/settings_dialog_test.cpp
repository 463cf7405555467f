// The settings dialog, the first-run prompt, the guide and the file prompts on Qt's offscreen
// platform: over a real core in a temporary data directory, and over the bridge's FakeCore where
// a step of the save must fail. Each modal is answered by a scripted step.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QApplication>
#include <QCheckBox>
#include <QEvent>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <optional>
#include <vector>

#include "dovavarod/bridge/fake_core_test_util.h"
#include "dovavarod/catalog/catalog.h"
#include "dovavarod/mainwindow/main_window.h"
#include "dovavarod/mainwindow/window_test_util.h"
#include "norvex/base/test_util.h"
#include "norvex/config/config.h"

namespace dovavarod::mainwindow {

namespace {

using namespace windowtest;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using norvex::kCtx;

// Options without timers of their own: the tests drain by hand.
MainWindowOptions quietOptions(tasks::TaskRunner& runner) {
  // An hour between refreshes is longer than any test here should run, so what a test sees comes
  // from its own steps. The window gets only a pointer to the runner, which therefore has to
  // outlive it, and an exitLoop that does nothing.
  MainWindowOptions o;
  o.refreshInterval = 1h;
  o.drainInterval = 10ms;
  o.runner = &runner;
  o.exitLoop = [](int) {};
  return o;
}

// Finds an input by its "settingsField" property among the children of type T, so both the name
// and the widget class must match. Null means no match, and the tests use the result unchecked:
// renaming a field or changing its widget class means changing them too.
template <typename T>
T* field(QWidget* dialog, const char* name) {
  for (T* w : dialog->findChildren<T*>()) {
    if (w->property("settingsField").toString() == QLatin1String(name)) return w;
  }
  return nullptr;
}

// Matches the visible text exactly, so "Save" and "Close" are found only while the dialog's
// buttons are in English.
QPushButton* button(QWidget* dialog, const QString& text) {
  for (auto* b : dialog->findChildren<QPushButton*>()) {
    if (b->text() == text) return b;
  }
  return nullptr;
}

// Matches the "settingsAction" property instead of the label, so the lookup does not depend on the
// language.
QPushButton* action(QWidget* dialog, const char* name) {
  for (auto* b : dialog->findChildren<QPushButton*>()) {
    if (b->property("settingsAction").toString() == QLatin1String(name)) return b;
  }
  return nullptr;
}

// A widget without the property yields an empty string, which equals none of the role names used
// here.
bool hasRole(QWidget* w, const char* role) {
  return w->property("dialogRole").toString() == QLatin1String(role);
}
// Tells the settings dialog from the prompts, menus and notices that open over it; the steps below
// use it to decide whose turn it is.
bool isSettings(QWidget* w) { return hasRole(w, "settings"); }

// Records the error notice's text and closes it.
ModalScript::Step answerNotice(std::vector<QString>* texts) {
  // Returning false leaves the step waiting, so a step that meets the wrong widget must neither
  // act on it nor record anything.
  return [texts](QWidget* w) {
    if (isSettings(w)) return false;
    auto* d = qobject_cast<QDialog*>(w);
    if (d == nullptr) return false;
    auto* text = d->findChild<QLabel*>(QStringLiteral("dialogInfoText"));
    // A notice without the label still adds an entry, an empty one, so the number of texts equals
    // the number of notices closed.
    texts->push_back(text != nullptr ? text->text() : QString());
    d->reject();
    return true;
  };
}

// Confirms the prompt over the settings dialog.
ModalScript::Step confirmPrompt() {
  // Accepts whichever modal is not the settings dialog and has a "primaryButton"; one without that
  // button leaves the step waiting.
  return [](QWidget* top) {
    if (isSettings(top)) return false;
    auto* confirm = top->findChild<QPushButton*>(QStringLiteral("primaryButton"));
    if (confirm == nullptr) return false;
    confirm->click();
    return true;
  };
}

// Runs act as soon as the settings dialog is the widget offered, without looking at its state
// line. Placed after answerNotice it therefore runs once the notice is gone and the dialog is on
// top again.
ModalScript::Step inSettings(std::function<void(QWidget*)> act) {
  return [act = std::move(act)](QWidget* w) {
    if (!isSettings(w)) return false;
    act(w);
    return true;
  };
}

// Waits (inside the dialog's loop) until its state line reads want, then runs act.
ModalScript::Step whenState(QString want, std::function<void(QWidget*)> act = {}) {
  // Compares only the beginning of the state line, so want may leave out a changing tail. The
  // default act is an empty std::function, and calling that would throw, hence the test before the
  // call.
  return [want = std::move(want), act = std::move(act)](QWidget* w) {
    if (!isSettings(w) || !stateLine(w).startsWith(want)) return false;
    if (act) act(w);
    return true;
  };
}

// Answers the folder prompt with dir.
ModalScript::Step chooseDirectory(const fs::path& dir) {
  // The step runs later, inside the dialog's loop, so dir is captured by value.
  return [dir](QWidget* top) {
    auto* files = qobject_cast<QFileDialog*>(top);
    if (files == nullptr) return false;
    files->setDirectory(QString::fromStdString(dir.string()));
    // QFileDialog declares accept() protected while QDialog has it public. The cast makes the call
    // compile, and virtual dispatch still runs the file dialog's own version.
    static_cast<QDialog*>(files)->accept();
    return true;
  };
}

// Reads each known key back from the core instead of from the window's copy. A failed read and an
// empty value are both left out, so an empty map means that no setting holds a value.
std::map<std::string, std::string> storedSettings(Profile& p) {
  return offInterface([&] {
    std::map<std::string, std::string> out;
    for (auto key : settings::settingKeys()) {
      auto v = p.backend->core()->LoadUISetting(kCtx, key);
      if (v && !v->empty()) out[std::string(key)] = *v;
    }
    return out;
  });
}

// A file that cannot be opened reads as an empty string.
std::string readFile(const fs::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(SettingsDialog, SaveWithoutChangeWritesTheSettingsOnly) {
  Profile p;
  auto w = p.window();
  ASSERT_TRUE(w);
  const std::string configBefore = readFile(p.dir / "config.json");
  std::vector<QString> notices;
  // The second step is there to catch a notice that should not come. It is expected to stay
  // unused, which is why this test checks that notices is empty and does not ask for
  // script.done().
  ModalScript script(
      {inSettings([](QWidget* d) { button(d, "Save")->click(); }), answerNotice(&notices)});
  w->showSettingsDialog();
  // The save goes on after the dialog call returns, so the stored values are read only when the
  // window and the runner are idle.
  ASSERT_TRUE(waitIdle(*w, p.runner));
  EXPECT_TRUE(notices.empty());  // no relay notice, no error
  // Every key is written in order, so the first and a late one stand for the fifteen.
  ASSERT_EQ(settings::settingKeys().size(), 15u);
  // at() throws on a key that was not written, so a missing setting fails the test just as a wrong
  // value does.
  const auto stored = storedSettings(p);
  EXPECT_EQ(stored.at("dovavarod.language"), "en");
  EXPECT_EQ(stored.at("dovavarod.remote_transfers_sort"), "newest");
  EXPECT_EQ(readFile(p.dir / "config.json"), configBefore);  // no profile or relay write
}

// Five rounds of typing, Save and a notice run in one dialog, then it is closed without saving.
// The ages -1 and 151 lie just outside the range 0 to 150, while "12a" and "12.5" fail as whole
// numbers; the name of blanks is refused although its age, 30, is valid.
TEST(SettingsDialog, BadInputKeepsTheDialogOpenAsTyped) {
  Profile p;
  auto w = p.window();
  ASSERT_TRUE(w);
  std::vector<QString> errors;
  QString focusedAfter;
  QString ageAfter;
  // Builds one step that fills both fields and presses Save. It must be followed by answerNotice,
  // because the error notice covers the dialog until it is closed.
  const auto type = [](const char* name, const char* age) {
    return inSettings([name, age](QWidget* d) {
      field<QLineEdit>(d, "name")->setText(name);
      field<QLineEdit>(d, "age")->setText(age);
      button(d, "Save")->click();
    });
  };
  ModalScript script({
      type("   ", "30"),
      answerNotice(&errors),
      type("Ann", "-1"),
      answerNotice(&errors),
      type("Ann", "151"),
      answerNotice(&errors),
      type("Ann", "12a"),
      answerNotice(&errors),
      type("Ann", "12.5"),
      answerNotice(&errors),
      inSettings([&](QWidget* d) {
        // Runs after the last notice has closed, so it sees where the focus went and that the
        // refused "12.5" was not cleared or changed.
        focusedAfter =
            d->focusWidget() ? d->focusWidget()->property("settingsField").toString() : "";
        ageAfter = field<QLineEdit>(d, "age")->text();
        button(d, "Close")->click();
      }),
  });
  w->showSettingsDialog();
  ASSERT_TRUE(script.done());
  EXPECT_EQ(errors,
            (std::vector<QString>{"display name is required", "age must be between 0 and 150",
                                  "age must be between 0 and 150", "age must be a whole number",
                                  "age must be a whole number"}));
  EXPECT_EQ(focusedAfter, "age");
  EXPECT_EQ(ageAfter, "12.5");
  ASSERT_TRUE(waitIdle(*w, p.runner));
  // The input is checked before the first write: not one key is stored, and the window still has
  // the old name.
  EXPECT_TRUE(storedSettings(p).empty());
  EXPECT_EQ(w->currentSnapshot().DisplayName, "Tester");
}

// Lithuanian and dark: the menus redraw in the new language, the window in the new theme, the
// profile is saved and the title follows it.
TEST(SettingsDialog, LanguageThemeAndProfileApplyToTheWindow) {
  Profile p;
  auto w = p.window();
  ASSERT_TRUE(w);
  w->show();
  // Taken before the theme changes, as the reference for the comparison at the end; only a
  // difference is required, not a certain look.
  const QImage before = w->grab().toImage();
  ModalScript script({inSettings([](QWidget* d) {
    // The choices are picked by position: entry 1 of the language menu has to be "lt" and entry 6
    // of the theme menu "dark", as the checks below expect. Reordering either menu breaks this
    // test.
    field<QPushButton>(d, "language")->menu()->actions().at(1)->trigger();
    field<QPushButton>(d, "theme")->menu()->actions().at(6)->trigger();
    // The blanks around the name are deliberate: the title and the stored profile must both show
    // "Ona" without them.
    field<QLineEdit>(d, "name")->setText("  Ona  ");
    field<QLineEdit>(d, "age")->setText("34");
    button(d, "Save")->click();
  })});
  w->showSettingsDialog();
  ASSERT_TRUE(waitIdle(*w, p.runner));
  EXPECT_EQ(w->guiSettings().Language, "lt");
  EXPECT_EQ(w->guiSettings().Theme, "dark");
  EXPECT_EQ(w->findChild<QAction*>(QStringLiteral("settingsAction"))->text(), "Nustatymai");
  EXPECT_EQ(w->menuBar()->actions().at(0)->menu()->title().toStdString(),
            catalog::Text("lt").AppTitle);
  EXPECT_TRUE(w->windowTitle().endsWith(QString::fromUtf8("\u00b7 Ona")));
  EXPECT_NE(w->grab().toImage(), before);
  // The identity is read from the core, so this covers the saved profile and not just the title
  // drawn from it.
  EXPECT_EQ(p.boot().Identity().DisplayName, "Ona");
  EXPECT_EQ(p.boot().Identity().Age, 34);
  const auto stored = storedSettings(p);
  EXPECT_EQ(stored.at("dovavarod.language"), "lt");
  EXPECT_EQ(stored.at("dovavarod.theme"), "dark");
}

// Notes when the settings dialog is first shown.
struct SettingsShown : QObject {
  // Empty until the first Show event of a settings dialog; later ones do not overwrite it, so each
  // measurement needs a fresh filter.
  std::optional<std::chrono::steady_clock::time_point> at;
  // Installed on the application, it sees the events of every object, so the widget check has to
  // come before the cast. Returning false lets each event continue to its receiver.
  bool eventFilter(QObject* o, QEvent* e) override {
    if (!at && e->type() == QEvent::Show && o->isWidgetType() &&
        isSettings(static_cast<QWidget*>(o))) {
      at = std::chrono::steady_clock::now();
    }
    return false;
  }
};

// Figures: the dialog from the call until it is shown, and a theme switch with the repolish of
// the window's surfaces and the repaint it causes.
TEST(SettingsDialog, FiguresOfTheDialogShownAndAThemeSwitch) {
  Profile p;
  auto w = p.window();
  ASSERT_TRUE(w);
  w->show();
  // Work left from opening the window would otherwise run into the first measurement.
  ASSERT_TRUE(waitIdle(*w, p.runner));
  using Ms = std::chrono::duration<double, std::milli>;
  // Takes the vector by value because it sorts it, which leaves the caller's order alone. The five
  // dialog times give index 2, the middle one; the six switch times give index 3, the upper of the
  // two middle ones. The vector must not be empty.
  const auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::vector<double> shown;
  for (int i = 0; i < 5; ++i) {
    SettingsShown filter;
    QApplication::instance()->installEventFilter(&filter);
    ModalScript script({inSettings([](QWidget* d) { button(d, "Close")->click(); })});
    const auto began = std::chrono::steady_clock::now();
    w->showSettingsDialog();
    // The filter is a local of this round, and it is taken off as soon as the dialog call returns,
    // before the checks that could leave the function.
    QApplication::instance()->removeEventFilter(&filter);
    ASSERT_TRUE(script.done());
    ASSERT_TRUE(filter.at);
    shown.push_back(Ms(*filter.at - began).count());
  }
  std::vector<double> switched;
  // The two themes alternate, so from the second round on each switch really changes the theme.
  for (const char* theme : {"dark", "macos", "dark", "macos", "dark", "macos"}) {
    // The window's copy of the settings takes the theme once its save ended.
    w->saveSettingsInBackground([theme](settings::GUISettings& s) { s.Theme = theme; });
    // The clock starts only after this wait, so the time of the save is not part of the figure.
    ASSERT_TRUE(pumpUntil([&] { return w->guiSettings().Theme == theme; }));
    const auto began = std::chrono::steady_clock::now();
    w->applyTheme();
    // repaint() paints at once, where update() would only queue the painting and leave it outside
    // the measured time.
    w->repaint();
    switched.push_back(Ms(std::chrono::steady_clock::now() - began).count());
  }
  // The figures are only printed. No limit is checked, so a slow machine does not fail the test.
  std::printf(
      "figure: settings dialog built and shown, median %.1f ms (max %.1f); theme switch with "
      "repolish and repaint, median %.1f ms (max %.1f)\n",
      median(shown), *std::max_element(shown.begin(), shown.end()), median(switched),
      *std::max_element(switched.begin(), switched.end()));
  ASSERT_TRUE(waitIdle(*w, p.runner));
}

// Add, reindex and remove a shared folder, each shown on the state line.
TEST(SettingsDialog, SharedFoldersAddReindexRemove) {
  Profile p;
  const fs::path shared = p.dir / "shared docs";
  fs::create_directories(shared / "sub");
  // One file in a subfolder: the share and "sub" make two folders, which gives the "1 files" and
  // "2 folders" expected below. The blank in the folder name also takes such a path through the
  // whole round.
  std::ofstream(shared / "sub" / "a.txt") << "abc";
  auto w = p.window();
  ASSERT_TRUE(w);
  // Starts as the opposite of what is expected, so a step that never ran cannot pass the check.
  bool removeEnabledAtFirst = true;
  QString selectedAfterAdd;
  QStringList moreEntries;
  ModalScript script({
      whenState("No shared folders configured yet.",
                [&](QWidget* d) {
                  removeEnabledAtFirst = action(d, "remove")->isEnabled();
                  action(d, "add")->click();
                }),
      chooseDirectory(shared),
      // The notice shows at once; the list fills when the status is read.
      [&](QWidget* d) {
        auto* list = d->findChild<QListWidget*>(QStringLiteral("inspectorList"));
        // The settings check comes first because another modal may have no such list; the short
        // circuit then keeps count() from being called on null.
        if (!isSettings(d) || list->count() == 0) return false;
        EXPECT_EQ(stateLine(d), "Shared folder added: " + QString::fromStdString(shared.string()));
        // The added folder has to be selected without a click, since the remove step later works
        // on the current row.
        selectedAfterAdd = list->currentItem() ? list->currentItem()->text() : "";
        action(d, "more")->click();
        return true;
      },
      [&](QWidget* top) {
        auto* menu = qobject_cast<QMenu*>(top);
        if (menu == nullptr) return false;
        for (QAction* a : menu->actions()) moreEntries << a->text();
        // Entry 0 is Reindex, as the recorded texts confirm. trigger() runs the action but does
        // not close the popup, so close() has to follow to hand control back to the dialog.
        menu->actions().at(0)->trigger();
        menu->close();
        return true;
      },
      whenState("Shared library reindexed: roots=1 files=1 folders=2",
                [](QWidget* d) { action(d, "remove")->click(); }),
      confirmPrompt(),
      whenState("Shared folder removed.", [](QWidget* d) { button(d, "Close")->click(); }),
  });
  w->showSettingsDialog();
  ASSERT_TRUE(script.done());
  EXPECT_FALSE(removeEnabledAtFirst);
  EXPECT_TRUE(selectedAfterAdd.startsWith("shared docs  \u00b7  1 files  \u00b7  2 folders"))
      << selectedAfterAdd.toStdString();
  EXPECT_EQ(moreEntries, (QStringList{"Reindex", "Advanced Info..."}));
  // Checks the core's configuration, so the removal is known to have gone beyond the list on
  // screen.
  EXPECT_TRUE(p.boot().Config()->Files.SharedRoots.empty());
  ASSERT_TRUE(waitIdle(*w, p.runner));
  // The last shared folder is remembered although the dialog was left with Close and the share
  // itself is gone again.
  EXPECT_EQ(w->guiSettings().LastShareRootDir, shared.string());
}

// A folder that went away fails its reindex: the error is shown, and the list and the state
// line stay as they were.
TEST(SettingsDialog, AFailedReindexIsShownAndTheListStays) {
  Profile p;
  const fs::path shared = p.dir / "going";
  fs::create_directories(shared);
  std::ofstream(shared / "a.txt") << "abc";
  auto w = p.window();
  ASSERT_TRUE(w);
  const QString added = "Shared folder added: " + QString::fromStdString(shared.string());
  std::vector<QString> errors;
  // A list never counts -1 rows, so a last step that did not run shows up as a wrong value.
  int rowsAfter = -1;
  QString stateAfter;
  ModalScript script({
      whenState("No shared folders configured yet.", [](QWidget* d) { action(d, "add")->click(); }),
      chooseDirectory(shared),
      [&](QWidget* d) {
        auto* list = d->findChild<QListWidget*>(QStringLiteral("inspectorList"));
        if (!isSettings(d) || list->count() == 0) return false;
        // Deleted only when the list has its row, so the add has succeeded and the reindex is the
        // first operation to meet the missing folder.
        fs::remove_all(shared);
        action(d, "more")->click();
        return true;
      },
      [&](QWidget* top) {
        auto* menu = qobject_cast<QMenu*>(top);
        if (menu == nullptr) return false;
        menu->actions().at(0)->trigger();
        menu->close();
        return true;
      },
      answerNotice(&errors),
      inSettings([&](QWidget* d) {
        // Read after the notice was closed: the row of the missing folder must still be there, and
        // the state line must still hold the message of the add.
        rowsAfter = d->findChild<QListWidget*>(QStringLiteral("inspectorList"))->count();
        stateAfter = stateLine(d);
        button(d, "Close")->click();
      }),
  });
  w->showSettingsDialog();
  ASSERT_TRUE(script.done());
  ASSERT_EQ(errors.size(), 1u);
  // Only the path is required in the message, not the wording around it.
  EXPECT_TRUE(errors[0].contains(QString::fromStdString(shared.string())))
      << errors[0].toStdString();
  EXPECT_EQ(rowsAfter, 1);
  EXPECT_EQ(stateAfter, added);
  ASSERT_TRUE(waitIdle(*w, p.runner));
}

// A configuration the core cannot replace (its file turned into a folder) fails an add and a
// remove: each error is shown, the list and the state line stay, and the configured roots are
// those from before.
TEST(SettingsDialog, AFailedAddOrRemoveIsShownAndTheListStays) {
  Profile p;
  const fs::path kept = p.dir / "kept";
  const fs::path refused = p.dir / "refused";
  fs::create_directories(kept);
  fs::create_directories(refused);
  const fs::path config = p.boot().Config()->Paths.ConfigPath;
  // The same directory as the configuration, so both moves are plain renames within one file
  // system.
  const fs::path aside = config.string() + ".aside";
  auto w = p.window();
  ASSERT_TRUE(w);
  const QString added = "Shared folder added: " + QString::fromStdString(kept.string());
  std::vector<QString> errors;
  struct Seen {
    int rows = -1;
    QString state;
  };
  Seen afterAdd, afterRemove;
  const auto look = [](QWidget* d) {
    // Takes the row count and the state line together, so the same view is compared after the
    // failed add and after the failed remove.
    return Seen{d->findChild<QListWidget*>(QStringLiteral("inspectorList"))->count(), stateLine(d)};
  };
  ModalScript script({
      whenState("No shared folders configured yet.", [](QWidget* d) { action(d, "add")->click(); }),
      chooseDirectory(kept),
      [&](QWidget* d) {
        // Both conditions are needed: the state line changes before the list is filled, and
        // breaking the configuration between the two would disturb the add that is meant to
        // succeed.
        if (!isSettings(d) || stateLine(d) != added ||
            d->findChild<QListWidget*>(QStringLiteral("inspectorList"))->count() != 1) {
          return false;
        }
        fs::rename(config, aside);
        // The folder gets a child because a folder with content can neither be replaced by a
        // rename nor be removed by a plain delete, so writing to this path keeps failing.
        fs::create_directories(config / "taken");
        action(d, "add")->click();
        return true;
      },
      chooseDirectory(refused),
      answerNotice(&errors),
      inSettings([&](QWidget* d) {
        afterAdd = look(d);
        action(d, "remove")->click();
      }),
      confirmPrompt(),
      answerNotice(&errors),
      inSettings([&](QWidget* d) {
        afterRemove = look(d);
        // Puts the real file back before the dialog closes. The folder has to go first, since a
        // file cannot be renamed onto a directory; the load at the end needs the file in place.
        fs::remove_all(config);
        fs::rename(aside, config);
        button(d, "Close")->click();
      }),
  });
  w->showSettingsDialog();
  ASSERT_TRUE(script.done());
  ASSERT_EQ(errors.size(), 2u);
  for (const QString& e : errors) EXPECT_TRUE(e.contains("write config: ")) << e.toStdString();
  EXPECT_EQ(afterAdd.rows, 1);
  EXPECT_EQ(afterAdd.state, added);
  EXPECT_EQ(afterRemove.rows, 1);
  EXPECT_EQ(afterRemove.state, added);
  // The configuration in memory must still list just the first folder: the refused one was not
  // added and the kept one was not dropped.
  EXPECT_EQ(p.boot().Config()->Files.SharedRoots, std::vector<std::string>{kept.string()});
  // Loads the file afresh, so memory and disk are both shown to hold the same single root.
  auto reread = norvex::config::Load({.DataDir = p.dir.string(), .Home = p.dir.string()});
  ASSERT_TRUE(reread) << reread.error().Text();
  EXPECT_EQ(reread->Files.SharedRoots, std::vector<std::string>{kept.string()});
  ASSERT_TRUE(waitIdle(*w, p.runner));
}

// Over the fake core: a failed step stops the save where it failed.
struct FailingSave {
  tasks::TaskRunner runner{50ms};
  // Not owned: it points into the core that backend holds and is valid only as long as that core
  // lives.
  bridge::testing::FakeCore* fake = nullptr;
  std::shared_ptr<bridge::Backend> backend;
  explicit FailingSave(bridge::testing::FakeScript script) {
    norvex::config::Config cfg;
    cfg.Profile = "default";
    cfg.Identity.DisplayName = "Tester";
    cfg.Discovery.DhtEnabled = false;
    auto core = std::make_unique<bridge::testing::FakeCore>(cfg, std::move(script));
    // Taken before the move, after which the local pointer is null.
    fake = core.get();
    backend = std::make_shared<bridge::Backend>(std::move(core), false);
  }
  // Runs before the members are destroyed, so the runner is closed while the backend its tasks may
  // use still exists.
  ~FailingSave() { runner.Close(); }
  // Returns null when the window cannot be created, so callers check it first. The window uses the
  // runner of this object and must be destroyed before it.
  std::unique_ptr<mainWindow> window() {
    MainWindowOptions o = quietOptions(runner);
    o.settings = backend->LoadSettings(kCtx);
    auto w = mainWindow::create(qApp, backend, o);
    return w ? std::move(*w) : nullptr;
  }
};

TEST(SettingsDialog, AFailedStepShowsItsErrorAndKeepsTheOldSettings) {
  struct Case {
    const char* what;
    std::function<void(bridge::testing::FakeScript&)> script;
    // The exact calls expected on the core, ending with the one that fails. A refused relay write
    // stops before RestartNetwork; an unwritable theme, the sixth key in order, leaves the nine
    // keys after it unwritten.
    std::vector<std::string> calls;
  } cases[] = {
      {"relay write",
       [](auto& s) { s.update = norvex::Fail(norvex::NewError("write config: disk full")); },
       {"UpdateLocalProfile", "UpdateConfig"}},
      {"settings write",
       [](auto& s) { s.unwritable.insert("dovavarod.theme"); },
       {"UpdateLocalProfile", "UpdateConfig", "RestartNetwork", "SaveUISetting dovavarod.language",
        "SaveUISetting dovavarod.tray_notifications", "SaveUISetting dovavarod.quick_reply_popup",
        "SaveUISetting dovavarod.hide_to_tray_on_close",
        "SaveUISetting dovavarod.getting_started_on_startup", "SaveUISetting dovavarod.theme"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    bridge::testing::FakeScript script;
    c.script(script);
    FailingSave f(std::move(script));
    // Declared after f, so the window is destroyed first and the runner is closed only afterwards.
    auto w = f.window();
    ASSERT_TRUE(w);
    std::vector<QString> errors;
    bool stillOpen = false;
    QString nameAfter;
    ModalScript steps({
        inSettings([](QWidget* d) {
          field<QLineEdit>(d, "name")->setText("Renamed");
          // The relay has to change, because a save without a change does not write the
          // configuration and the first case would never meet its failure.
          field<QCheckBox>(d, "relay")->setChecked(true);
          button(d, "Save")->click();
        }),
        answerNotice(&errors),
        inSettings([&](QWidget* d) {
          // This step can run only if the dialog outlived the failed save, so reaching it is the
          // proof that it stayed open.
          stillOpen = true;
          nameAfter = field<QLineEdit>(d, "name")->text();
          button(d, "Close")->click();
        }),
    });
    w->showSettingsDialog();
    ASSERT_TRUE(steps.done());
    EXPECT_TRUE(stillOpen);
    EXPECT_EQ(nameAfter, "Renamed");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_FALSE(w->guiSettings().RelayServerEnabled);
    EXPECT_EQ(w->currentSnapshot().DisplayName, "Tester");  // adopted only after the whole save
    EXPECT_EQ(f.fake->Identity().DisplayName, "Renamed");   // the profile step stays done
    // Compares the whole list, so a call made after the failure would be noticed as well as a
    // missing one.
    EXPECT_EQ(f.fake->Calls(), c.calls);
  }
}

// The first-run prompt: bad input keeps it open with the focus on the field; a failed save
// shows the error and asks again with what was typed; Quit cancels the start.
TEST(FirstRunPrompt, ValidatesKeepsWhatWasTypedAndCancels) {
  bridge::testing::FakeScript script;
  script.profile = norvex::Fail(norvex::NewError("store is read-only"));
  norvex::config::Config cfg;
  cfg.Profile = "default";
  cfg.Identity.DisplayName = "DEFAULT";  // the profile's name in another case still asks
  cfg.Discovery.DhtEnabled = false;
  auto core = std::make_unique<bridge::testing::FakeCore>(cfg, std::move(script));
  // Kept to change the script while the prompt is open and to read the identity afterwards; the
  // backend owns the core.
  auto* fake = core.get();
  auto backend = std::make_shared<bridge::Backend>(std::move(core), /*identityCreated=*/true);
  tasks::TaskRunner runner{50ms};
  std::vector<QString> errors;
  std::vector<QString> focused;
  QString refilledName, refilledAge;
  const auto prompt = [](QWidget* w) { return hasRole(w, "initialProfile"); };
  const auto saveWith = [&](const char* name, const char* age) {
    return [&, name, age](QWidget* w) {
      if (!prompt(w)) return false;
      w->findChild<QLineEdit*>(QStringLiteral("initialDisplayName"))->setText(name);
      w->findChild<QLineEdit*>(QStringLiteral("initialAge"))->setText(age);
      w->findChild<QPushButton*>(QStringLiteral("primaryButton"))->click();
      // Recorded right after the click. The first two entries show the focus moving to the refused
      // field; the third belongs to valid input and is still the age field, because click() from
      // code does not move the focus.
      focused.push_back(w->focusWidget() ? w->focusWidget()->objectName() : QString());
      return true;
    };
  };
  ModalScript steps({
      saveWith("  ", "20"),
      saveWith("Bob", "151"),
      saveWith("Bob", "34"),
      [&](QWidget* w) {
        if (prompt(w)) return false;
        auto* text = w->findChild<QLabel*>(QStringLiteral("dialogInfoText"));
        errors.push_back(text ? text->text() : QString());
        qobject_cast<QDialog*>(w)->reject();
        return true;
      },
      [&](QWidget* w) {
        if (!prompt(w)) return false;
        refilledName = w->findChild<QLineEdit*>(QStringLiteral("initialDisplayName"))->text();
        refilledAge = w->findChild<QLineEdit*>(QStringLiteral("initialAge"))->text();
        // Lifts the scripted failure before pressing the button again, so the second attempt
        // succeeds with the refilled values and nothing retyped.
        fake->SetScript([](auto& s) { s.profile = {}; });
        w->findChild<QPushButton*>(QStringLiteral("primaryButton"))->click();
        return true;
      },
  });
  // The prompt runs inside create(), which returns only once it is answered, so the script has to
  // be in place before this call.
  auto w = mainWindow::create(qApp, backend, quietOptions(runner));
  ASSERT_TRUE(w) << w.error().Text();
  EXPECT_TRUE(steps.done());
  EXPECT_EQ(focused, (std::vector<QString>{"initialDisplayName", "initialAge", "initialAge"}));
  EXPECT_EQ(errors, (std::vector<QString>{"store is read-only"}));
  EXPECT_EQ(refilledName, "Bob");
  EXPECT_EQ(refilledAge, "34");
  EXPECT_EQ((*w)->windowTitle(), QString::fromUtf8("Norvex \u00b7 Bob"));
  EXPECT_EQ(fake->Identity().Age, 34);
  // Destroys the first window before the second start, which uses the same runner.
  w->reset();

  ModalScript quit({[&](QWidget* w) {
    if (!prompt(w)) return false;
    qobject_cast<QDialog*>(w)->reject();
    return true;
  }});
  fake->SetScript([](auto&) {});
  // A second core built from the same configuration has the name "DEFAULT" and so asks again.
  // Rejecting the prompt must yield errStartupCancelled and no window.
  auto again = mainWindow::create(
      qApp,
      std::make_shared<bridge::Backend>(
          std::make_unique<bridge::testing::FakeCore>(cfg, bridge::testing::FakeScript{}), true),
      quietOptions(runner));
  ASSERT_FALSE(again);
  EXPECT_TRUE(norvex::IsError(again.error(), errStartupCancelled));
  runner.Close();
}

TEST(GettingStartedGuide, StepsToTheEndsAndEscapeSavesTheUntickedBox) {
  Profile p;
  auto w = p.window();
  ASSERT_TRUE(w);
  std::vector<std::string> seen;
  ModalScript steps({[&](QWidget* top) {
    if (!hasRole(top, "gettingStarted")) return false;
    auto* state = top->findChild<QLabel*>(QStringLiteral("utilityStateText"));
    auto* next = top->findChild<QPushButton*>(QStringLiteral("primaryButton"));
    auto* previous = top->findChild<QPushButton*>(QStringLiteral("gettingStartedPrevious"));
    // Notes the tip text, followed by P when Previous is enabled and N when Next is, so "Tip 2 of
    // 4 P N" means that both ways are open.
    const auto note = [&] {
      seen.push_back(state->text().toStdString() + (previous->isEnabled() ? " P" : "") +
                     (next->isEnabled() ? " N" : ""));
    };
    note();
    // Four clicks for four tips is one too many on purpose: on the last tip Next is disabled,
    // click() does nothing, and the same line is noted twice.
    for (int i = 0; i < 4; ++i) {
      next->click();
      note();
    }
    top->findChild<QCheckBox*>(QStringLiteral("settingsToggle"))->setChecked(false);
    // Leaves by the keyboard and not by a button, so the unticked box has to be saved on this way
    // out too.
    QTest::keyClick(top, Qt::Key_Escape);
    return true;
  }});
  w->showGettingStartedDialog(false);
  EXPECT_EQ(seen, (std::vector<std::string>{"Tip 1 of 4 N", "Tip 2 of 4 P N", "Tip 3 of 4 P N",
                                            "Tip 4 of 4 P", "Tip 4 of 4 P"}));
  ASSERT_TRUE(waitIdle(*w, p.runner));
  EXPECT_FALSE(w->guiSettings().ShowGettingStarted);
  EXPECT_EQ(storedSettings(p).at("dovavarod.getting_started_on_startup"), "false");
  EXPECT_FALSE(w->shouldAutoShowGettingStarted());
}

// The file prompts: a peer's name never leaves the download folder, our own path is kept, a
// blank catalog title falls back, and a symbolic link is refused.
TEST(DomainPrompts, DestinationsAndLinks) {
  Profile p;
  auto w = p.window();
  ASSERT_TRUE(w);
  const fs::path downloads = p.dir / "Downloads";
  fs::create_directories(downloads);
  fs::create_directories(p.dir / "real");
  fs::create_directory_symlink(p.dir / "real", p.dir / "link");
  w->saveSettingsInBackground(
      [&](settings::GUISettings& s) { s.LastDownloadDir = downloads.string(); });
  // The prompts start from the window's own settings, which change only when the background save
  // has ended.
  ASSERT_TRUE(pumpUntil([&] { return w->guiSettings().LastDownloadDir == downloads.string(); }));
  QStringList proposed;
  QStringList titles;
  // Builds a step that notes the title and the proposed path before answering. An empty select
  // cancels the prompt, anything else is chosen and accepted.
  const auto answer = [&](QString select) {
    return [&, select](QWidget* top) {
      auto* files = qobject_cast<QFileDialog*>(top);
      if (files == nullptr) return false;
      titles << files->windowTitle();
      proposed << (files->selectedFiles().isEmpty() ? QString() : files->selectedFiles().front());
      if (select.isEmpty()) {
        files->reject();
      } else {
        // A folder prompt is answered by moving into the folder, a file prompt by selecting the
        // file.
        if (files->fileMode() == QFileDialog::Directory) {
          files->setDirectory(select);
        } else {
          files->selectFile(select);
        }
        static_cast<QDialog*>(files)->accept();
      }
      return true;
    };
  };
  // One step for each prompt below, in the same order: three cancelled destinations, then the
  // link, then the real folder.
  ModalScript steps({answer(""), answer(""), answer(""),
                     answer(QString::fromStdString((p.dir / "link").string())),
                     answer(QString::fromStdString((p.dir / "real").string()))});
  norvex::files::Transfer fromPeer;
  // Only the last part of the peer's name may be used, so the proposal has to be "evil.sh"
  // directly in the download folder.
  fromPeer.FileName = "../../.bashrc/evil.sh";
  EXPECT_FALSE(w->promptTransferDestination(fromPeer).second);
  norvex::files::Transfer ours;
  ours.LocalPath = (p.dir / "real" / "mine.txt").string();
  EXPECT_FALSE(w->promptTransferDestination(ours).second);
  // No language leaves the title blank: the window's own texts are blanked in place.
  const_cast<catalog::Catalog&>(w->dialogHost().texts).TransferDestination = "  ";
  // The name ".." cannot serve as a file name, so "download" is proposed in its place.
  EXPECT_FALSE(w->promptSharedLibraryDestination("..", false).second);
  // The dialog itself accepts the link; the refusal comes from the window's check afterwards, and
  // the folder it points to passes in the next call.
  EXPECT_FALSE(w->promptDirectorySelection("Pick", p.dir.string()).second);  // the link
  auto real = w->promptDirectorySelection("Pick", p.dir.string());
  EXPECT_TRUE(steps.done());
  EXPECT_TRUE(real.second);
  EXPECT_EQ(real.first, (p.dir / "real").string());
  ASSERT_EQ(proposed.size(), 5);
  EXPECT_EQ(proposed[0].toStdString(), (downloads / "evil.sh").string());
  EXPECT_EQ(proposed[1].toStdString(), ours.LocalPath);
  EXPECT_EQ(proposed[2].toStdString(), (downloads / "download").string());
  EXPECT_EQ(titles[2], "Destination");
}

}  // namespace
}  // namespace dovavarod::mainwindow
