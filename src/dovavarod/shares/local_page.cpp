// The local page's frame and its roots: the widgets, the handlers, the roots list with its
// summary, adding, removing and reindexing roots, the path bar, the sort, and the reload that
// the timer and F5 run.
#include "dovavarod/shares/local_page.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include "dovavarod/dialogs/notices.h"
#include "dovavarod/dialogs/prompts.h"
#include "dovavarod/kit/chrome.h"
#include "dovavarod/kit/context_menus.h"
#include "dovavarod/kit/drop_targets.h"
#include "dovavarod/kit/lists.h"
#include "dovavarod/kit/styling.h"
#include "dovavarod/settings/settings.h"
#include "dovavarod/shares/page_parts.h"
#include "dovavarod/viewmodels/local_library_texts.h"
#include "dovavarod/viewmodels/small_texts.h"
#include "norvex/base/format.h"
#include "norvex/base/text.h"

namespace dovavarod::shares {

using norvex::Context;
using norvex::TrimSpace;
using norvex::shares::LibraryStatus;
using norvex::shares::Root;

namespace {

QString pageQText(const std::string& s) { return QString::fromStdString(s); }

// What one added folder came to: the root, and the rebuild error when the folder was saved but
// its index could not be built.
struct addedSharedRoot {
  // For an add that failed after the folder was saved, this root comes from re-reading the
  // configured roots, since the failed call returns only an error.
  Root root;
  // Empty after a clean add. When filled, it is shown as an error of its own once the notice about
  // the added folders has been raised.
  std::optional<norvex::Error> rebuild;
};

// The configured roots, by id; empty when the status cannot be read.
std::map<std::string, Root> configuredSharedRoots(bridge::Backend& backend, const Context& ctx) {
  std::map<std::string, Root> out;
  if (auto status = backend.SharedLibraryStatus(ctx)) {
    for (const auto& rs : status->Roots) out[rs.Root.RootID] = rs.Root;
  }
  return out;
}

}  // namespace

// Private and does no more than store its arguments: weak_from_this() yields nothing until a
// shared_ptr owns the object, so the handlers cannot be connected from here. create() does the
// rest.
localPage::localPage(std::shared_ptr<SharesHost> host, std::function<bool()> isCurrent)
    : host_(std::move(host)), isCurrent_(std::move(isCurrent)) {}

// The order matters. The shared_ptr must own the page before connectPage() takes a weak pointer to
// it, and build() must have filled ui_ before the signals are connected. The constructor is
// private, which is why make_shared is not used.
std::shared_ptr<localPage> localPage::create(std::shared_ptr<SharesHost> host,
                                             std::function<bool()> isCurrent) {
  std::shared_ptr<localPage> p(new localPage(std::move(host), std::move(isCurrent)));
  p->build();
  p->connectPage();
  return p;
}

const catalog::Catalog& localPage::texts() const { return host_->dialogHost().texts; }

// Gives a std::string, the form the tasks capture by value; text() wraps the same lookup for
// widgets. Tasks get their wording this way before they start, so they do not read the catalog
// while running.
std::string localPage::fixed(const std::string& field, const char* fallback) const {
  return viewmodels::labelOrDefault(field, fallback);
}

QString localPage::text(const std::string& field, const char* fallback) const {
  return pageQText(fixed(field, fallback));
}

// The ui_ members are QPointers, which turn null when Qt destroys the widget. An action that
// arrives while the page object outlives its widgets therefore does nothing here.
void localPage::setStateText(const std::string& state) {
  if (ui_.stateText) ui_.stateText->setText(pageQText(state));
}

void localPage::setTitle(const std::string& title) {
  if (ui_.headerTitle) ui_.headerTitle->setText(pageQText(title));
}

// Creates the widgets without parents and lets the layouts and the splitter adopt them. The top
// widget gets no parent here: the page holds it only through a QPointer and does not delete it, so
// whoever takes widget() has to place it in a parent.
void localPage::build() {
  const catalog::Catalog& t = texts();
  sortMode_ = settings::normalizeShareListSortMode(host_->settings().LocalSharesSort);

  auto* page = new QWidget;
  ui_.page = page;
  page->setObjectName(QStringLiteral("settingsPage"));
  auto* pageLayout = new QVBoxLayout(page);
  pageLayout->setContentsMargins(0, 0, 0, 0);
  pageLayout->setSpacing(8);
  pageLayout->addWidget(kit::newDialogLeadLabel(
      QStringLiteral("Choose which folders this device shares. Changes to local shared roots apply "
                     "immediately.")));

  auto* splitter = new QSplitter(Qt::Horizontal);
  // Keeps a drag of the handle from shrinking either column to nothing.
  splitter->setChildrenCollapsible(false);
  splitter->setHandleWidth(1);
  pageLayout->addWidget(splitter, 1);

  // The roots column.
  auto* rootsColumn = new QWidget;
  ui_.rootsColumn = rootsColumn;
  auto* rootsLayout = new QVBoxLayout(rootsColumn);
  rootsLayout->setContentsMargins(0, 0, 0, 0);
  rootsLayout->setSpacing(8);
  rootsLayout->addWidget(kit::newPlainLabel(text(t.SharedRoots, "Shared Folders"),
                                            QStringLiteral("sectionLabel"), false));
  auto* roots = new QListWidget;
  ui_.roots = roots;
  roots->setObjectName(QStringLiteral("contactsList"));
  roots->setSelectionMode(QAbstractItemView::SingleSelection);
  // Without this policy Qt does not emit customContextMenuRequested, and the root menu connected
  // in connectPage() would not open. The results list needs the same setting.
  roots->setContextMenuPolicy(Qt::CustomContextMenu);
  // The roles the program's test probe finds the lists by.
  roots->setProperty("statusList", QStringLiteral("localRoots"));
  rootsLayout->addWidget(roots, 1);
  auto* gridWidget = new QWidget;
  auto* grid = new QGridLayout(gridWidget);
  grid->setContentsMargins(0, 0, 0, 0);
  grid->setSpacing(8);
  ui_.addRoot = sidebarButton(text(t.SharedLibraryAddRoot, "Add Folder"));
  ui_.removeRoot = sidebarButton(text(t.SharedLibraryRemoveRoot, "Remove Folder"));
  ui_.reindex = sidebarButton(text(t.SharedLibraryReindex, "Reindex"));
  ui_.browse = sidebarButton(text(t.Browse, "Browse"));
  ui_.sendFile = sidebarButton(text(t.SendFileLabel, "Send File"));
  ui_.openItem = sidebarButton(text(t.OpenItem, "Open"));
  ui_.showInFolder = sidebarButton(text(t.ShowInFolder, "Show in Folder"));
  ui_.copyPath = sidebarButton(text(t.CopyPath, "Copy Path"));
  ui_.advancedInfo = sidebarButton(text(t.AdvancedInfoLabel, "Advanced Info..."));
  grid->addWidget(ui_.addRoot, 0, 0);
  grid->addWidget(ui_.removeRoot, 0, 1);
  grid->addWidget(ui_.reindex, 1, 0);
  grid->addWidget(ui_.browse, 1, 1);
  // The last two arguments are row span and column span: this button fills both columns of row 2,
  // as Copy Path and Advanced Info do in rows 4 and 5.
  grid->addWidget(ui_.sendFile, 2, 0, 1, 2);
  grid->addWidget(ui_.openItem, 3, 0);
  grid->addWidget(ui_.showInFolder, 3, 1);
  grid->addWidget(ui_.copyPath, 4, 0, 1, 2);
  grid->addWidget(ui_.advancedInfo, 5, 0, 1, 2);
  rootsLayout->addWidget(gridWidget);

  // The local column.
  auto* localColumn = new QWidget;
  ui_.localColumn = localColumn;
  auto* column = new QVBoxLayout(localColumn);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(8);
  const auto header = kit::buildUtilityHeaderCard(
      text(t.SharedLibraryLocal, "Local Library"),
      text(t.SharedLibraryNoRootSelected, "Select a shared folder to browse it."));
  ui_.headerTitle = header.title;
  ui_.stateText = header.state;
  column->addWidget(header.widget);

  const pathBarParts path = buildPathBar(
      text(t.SharedLibraryDropRootHint, "Drag a folder here to add it as a shared root."));
  ui_.pathLabel = path.label;
  column->addWidget(path.bar);

  QWidget* toolbar = filterToolbar();
  // An unchecked cast: filterToolbar() has to return a widget whose layout is a QHBoxLayout.
  // Changing that layout's type would still compile here and then be undefined behavior.
  auto* tools = static_cast<QHBoxLayout*>(toolbar->layout());
  const navButtons nav = addNavButtons(tools);
  ui_.back = nav.back;
  ui_.forward = nav.forward;
  ui_.up = nav.up;
  auto* search = new QLineEdit;
  ui_.search = search;
  search->setObjectName(QStringLiteral("settingsInput"));
  search->setPlaceholderText(
      text(t.SharedLibrarySearchPlaceholder, "Search shared files or folders..."));
  search->setClearButtonEnabled(true);
  kit::configureLineEditContextMenu(search);
  tools->addWidget(search, 1);
  // The order of these rows is tied to shareListSortModeIndex(), which picks the starting row, and
  // to shareListSortModeForIndex(), which turns a picked row back into a mode. Reorder all of them
  // together. The callback is attached later, in connectPage(), so setting the starting row saves
  // nothing.
  sortPicker_ = std::make_unique<kit::MenuPicker>(
      QStringList{"Sort: Name", "Sort: Newest", "Sort: Largest"},
      viewmodels::shareListSortModeIndex(host_->settings().LocalSharesSort));
  sortPicker_->widget()->setMinimumWidth(130);
  tools->addWidget(sortPicker_->widget());
  ui_.searchButton = sidebarButton(text(t.Search, "Search"));
  tools->addWidget(ui_.searchButton);
  column->addWidget(toolbar);

  column->addWidget(kit::newPlainLabel(text(t.SharedLibraryResults, "Results"),
                                       QStringLiteral("sectionLabel"), false));
  auto* results = new QListWidget;
  ui_.results = results;
  results->setObjectName(QStringLiteral("contactsList"));
  // Several entries can be selected at once, unlike the roots list, so the selected rows and the
  // current row are two different things for the results.
  results->setSelectionMode(QAbstractItemView::ExtendedSelection);
  results->setContextMenuPolicy(Qt::CustomContextMenu);
  results->setProperty("statusList", QStringLiteral("localResults"));
  column->addWidget(results, 1);

  const auto inspector = kit::buildNamedDialogInsetPanel(QStringLiteral("inspectorPanel"));
  ui_.details = kit::newPlainLabel(QString(), QStringLiteral("dialogInfoText"), true);
  ui_.details->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  inspector.layout->addWidget(ui_.details);
  column->addWidget(inspector.widget);

  column->addWidget(
      kit::newPlainLabel(text(t.PreviewLabel, "Preview"), QStringLiteral("sectionLabel"), false));
  const previewParts preview =
      buildPreviewPanel(text(t.PreviewUnavailable, "No image preview available for this item."));
  ui_.previewImage = preview.image;
  ui_.previewInfo = preview.info;
  column->addWidget(preview.panel);

  auto* activityHeading =
      kit::newPlainLabel(QStringLiteral("Recent Activity"), QStringLiteral("sectionLabel"), false);
  // Heading and panel are hidden explicitly, so showing the page does not bring them up with it. A
  // layout gives hidden widgets no room, and the column ends at the preview while they stay
  // hidden.
  activityHeading->hide();
  column->addWidget(activityHeading);
  const auto activity = kit::buildNamedDialogInsetPanel(QStringLiteral("inspectorPanel"));
  ui_.activity = kit::newPlainLabel(QStringLiteral("No recent shared-library activity yet."),
                                    QStringLiteral("dialogInfoText"), true);
  activity.layout->addWidget(ui_.activity);
  activity.widget->hide();
  column->addWidget(activity.widget);

  splitter->addWidget(rootsColumn);
  splitter->addWidget(localColumn);
  // Both widgets must already be in the splitter, as the factors go by index. With 0 and 1 the
  // roots column keeps its width when the window grows and the local column takes the extra space.
  splitter->setStretchFactor(0, 0);
  splitter->setStretchFactor(1, 1);
  splitter->setSizes({300, 640});
  kit::styleAdvancedDialogShell(splitter, rootsColumn, localColumn, gridWidget);
}

// Each handler holds a weak pointer. A strong one would keep the page alive as long as its
// widgets, and in the sort picker, which the page itself owns, it would form a cycle. The page
// widget is the context object, so Qt drops these connections when it is destroyed.
void localPage::connectPage() {
  std::weak_ptr<localPage> weak = weak_from_this();
  QWidget* ctx = ui_.page;
  // Turns a member function without arguments into a slot. The lambda takes no parameters, so Qt
  // drops the checked flag of clicked(). The locked pointer keeps the page alive until the method
  // returns, even if the method causes the last other owner to let go.
  const auto on = [weak](void (localPage::*fn)()) {
    return [weak, fn] {
      if (auto p = weak.lock()) (p.get()->*fn)();
    };
  };
  QObject::connect(ui_.addRoot, &QPushButton::clicked, ctx, on(&localPage::addShareRootFromDialog));
  QObject::connect(ui_.removeRoot, &QPushButton::clicked, ctx,
                   on(&localPage::removeSelectedShareRoot));
  QObject::connect(ui_.reindex, &QPushButton::clicked, ctx, on(&localPage::reindexLocalLibrary));
  QObject::connect(ui_.browse, &QPushButton::clicked, ctx, on(&localPage::openCurrentLocalEntry));
  // The paths are worked out at the moment of the click from a fresh selection(), not stored
  // beforehand.
  QObject::connect(ui_.sendFile, &QPushButton::clicked, ctx, [weak] {
    if (auto p = weak.lock()) p->sendLocalFiles(localSendPaths(p->selection()));
  });
  QObject::connect(ui_.openItem, &QPushButton::clicked, ctx, on(&localPage::openLocalSelection));
  QObject::connect(ui_.showInFolder, &QPushButton::clicked, ctx,
                   on(&localPage::revealLocalSelection));
  QObject::connect(ui_.copyPath, &QPushButton::clicked, ctx,
                   on(&localPage::copyLocalSelectionPaths));
  QObject::connect(ui_.advancedInfo, &QPushButton::clicked, ctx,
                   on(&localPage::showLocalSelectionInfo));
  QObject::connect(ui_.back, &QPushButton::clicked, ctx, on(&localPage::goLocalBack));
  QObject::connect(ui_.forward, &QPushButton::clicked, ctx, on(&localPage::goLocalForward));
  QObject::connect(ui_.up, &QPushButton::clicked, ctx, on(&localPage::goLocalUp));
  QObject::connect(ui_.searchButton, &QPushButton::clicked, ctx, on(&localPage::searchLocalShares));
  QObject::connect(ui_.search, &QLineEdit::returnPressed, ctx, on(&localPage::searchLocalShares));
  QObject::connect(ui_.pathLabel, &QLabel::linkActivated, ctx, [weak](const QString& link) {
    if (auto p = weak.lock()) p->openLocalCrumb(link);
  });
  sortPicker_->onCurrentIndexChanged([weak](int index) {
    if (auto p = weak.lock()) p->changeLocalSortMode(index);
  });

  // This fires for setCurrentRow() in renderSharedRoots() as well as for a click, so
  // selectLocalRoot() also runs after a reload of the list. The row is -1 when the list has no
  // current item.
  QObject::connect(ui_.roots, &QListWidget::currentRowChanged, ctx, [weak](int row) {
    if (auto p = weak.lock()) p->selectLocalRoot(row);
  });
  QObject::connect(ui_.results, &QListWidget::currentRowChanged, ctx, [weak](int row) {
    if (auto p = weak.lock()) p->selectLocalEntry(row);
  });
  // Needed beside currentRowChanged: under extended selection the set of selected rows can change
  // while the current row stays put, for example on Select All.
  QObject::connect(ui_.results, &QListWidget::itemSelectionChanged, ctx,
                   on(&localPage::localSelectionChanged));
  QObject::connect(ui_.results, &QListWidget::itemDoubleClicked, ctx,
                   [weak](QListWidgetItem* item) {
                     if (auto p = weak.lock()) p->activateLocalEntryRow(item);
                   });
  QObject::connect(ui_.roots, &QListWidget::itemDoubleClicked, ctx, [weak](QListWidgetItem* item) {
    if (auto p = weak.lock()) p->activateRootRow(item);
  });
  QObject::connect(ui_.results, &QListWidget::customContextMenuRequested, ctx,
                   [weak](const QPoint& point) {
                     if (auto p = weak.lock()) p->showLocalEntryContextMenu(point);
                   });
  QObject::connect(ui_.roots, &QListWidget::customContextMenuRequested, ctx,
                   [weak](const QPoint& point) {
                     if (auto p = weak.lock()) p->showRootContextMenu(point);
                   });
  kit::configureListPrimaryActionShortcuts(ui_.results, on(&localPage::activateLocalEntry));
  kit::configureListPrimaryActionShortcuts(ui_.roots, on(&localPage::browseSelectedRoot));

  // Both columns take drops and lead to the same method, so a folder may be dropped on either
  // side. The acceptance test returns true in every state of the page.
  const auto dropped = [weak](const QStringList& paths) {
    if (auto p = weak.lock()) p->addDroppedShareRoots(paths);
  };
  kit::configureDirectoryDropTarget(
      ui_.rootsColumn, [] { return true; }, dropped);
  kit::configureDirectoryDropTarget(
      ui_.localColumn, [] { return true; }, dropped);

  // Shortcuts of the page.
  kit::configureFindShortcut(ui_.page, on(&localPage::focusLocalSearch));
  kit::configureListSelectAllShortcut(ui_.results, on(&localPage::selectAllLocalResults));
  kit::configureSearchInputEscape(ui_.search, ui_.results);
  // Takes a pointer to a member of widgets, so the button is looked up when the key is pressed.
  // The shortcut acts only while this page is the current tab. It goes through click(), which does
  // nothing on a disabled button: Alt+Left with an empty back_ has no effect.
  const auto click = [weak](QPointer<QPushButton> widgets::*button) {
    return [weak, button] {
      auto p = weak.lock();
      if (p && p->isCurrent_ && p->isCurrent_() && p->ui_.*button) (p->ui_.*button)->click();
    };
  };
  kit::configureWidgetShortcut(ui_.page, QStringLiteral("Alt+Left"), click(&widgets::back));
  kit::configureWidgetShortcut(ui_.page, QStringLiteral("Alt+Right"), click(&widgets::forward));
  kit::configureWidgetShortcut(ui_.page, QStringLiteral("Alt+Up"), click(&widgets::up));
  // Puts the buttons and the path bar into their empty state before any listing has been loaded.
  updateLocalActionButtons();
  updateLocalPathBar();
}

// Returns at once; the list changes only when the task's action runs. The task reads the status
// and touches no page member, while the returned action does the drawing through the weak pointer.
// On an error no action is returned and the list stays as it was.
void localPage::refreshLocalSharedRoots(const std::string& selectedRoot,
                                        const std::string& message) {
  std::weak_ptr<localPage> weak = weak_from_this();
  host_->runAsync([weak, backend = host_->backend(), selectedRoot, message](
                      const Context& ctx) -> std::pair<UIAction, std::optional<norvex::Error>> {
    if (!backend) return {nullptr, norvex::NewError("application is not running")};
    auto status = backend->SharedLibraryStatus(ctx);
    if (!status) return {nullptr, status.error()};
    return {[weak, selectedRoot, message, status = std::move(*status)] {
              if (auto p = weak.lock()) p->renderSharedRoots(selectedRoot, message, status);
            },
            std::nullopt};
  });
}

// Rebuilds sel_.roots, sel_.statuses and the list widget from one status. A row number is also the
// index into sel_.roots, so items must be added in the same order and none may be skipped in only
// one of the two. The listed entries are left alone.
void localPage::renderSharedRoots(const std::string& selectedRoot, const std::string& message,
                                  const LibraryStatus& status) {
  if (!ui_.roots) return;
  sel_.roots.clear();
  sel_.statuses.clear();
  const std::string wanted(TrimSpace(selectedRoot));
  int match = -1;
  kit::withPreservedListScroll(ui_.roots, true, [&] {
    ui_.roots->clear();
    for (const auto& rs : status.Roots) {
      sel_.roots.push_back(rs.Root);
      sel_.statuses[rs.Root.RootID] = rs;
      // The first match wins. Its row is the size after the push, less one: with roots A, B, C and
      // B wanted, the size is 2 at B and match becomes 1.
      if (match < 0 && TrimSpace(rs.Root.RootID) == wanted) {
        match = static_cast<int>(sel_.roots.size()) - 1;
      }
      ui_.roots->addItem(pageQText(viewmodels::formatLocalRootRow(rs)));
    }
  });
  // When the wanted root is gone or none was named, the first row is selected instead. With no
  // roots at all match stays -1 and no row is set.
  if (match < 0 && ui_.roots->count() > 0) match = 0;
  if (match >= 0) ui_.roots->setCurrentRow(match);
  // A message takes precedence. Without one, the library status is shown only while no entries are
  // listed, so that a timer reload does not overwrite the summary of a folder or search.
  if (!TrimSpace(message).empty()) {
    setStateText(message);
  } else if (sel_.entries.empty()) {
    setStateText(viewmodels::formatLocalLibraryStatus(status));
  }
  // These run last because they read the roots and statuses refilled above; the path bar, for one,
  // takes its root label from sel_.
  updateLocalActionButtons();
  updateLocalPathBar();
  renderSharedActivity();
}

void localPage::updateLocalPathBar() {
  const catalog::Catalog& t = texts();
  if (ui_.back) ui_.back->setEnabled(!back_.empty());
  if (ui_.forward) ui_.forward->setEnabled(!forward_.empty());
  // Up needs a folder below the root: root R with path "a/b" enables it, R with an empty path is
  // already the top and disables it.
  if (ui_.up) {
    ui_.up->setEnabled(!TrimSpace(locationRoot_).empty() && !TrimSpace(locationPath_).empty());
  }
  if (!ui_.pathLabel) return;
  if (!TrimSpace(locationRoot_).empty()) {
    // The crumbs are kept because openLocalCrumb() resolves a clicked link against them. They must
    // come from the same call that produced the HTML, or a link could lead to another folder.
    crumbs_ = viewmodels::sharedBrowseCrumbs(localRootLabel(sel_, locationRoot_), locationPath_);
    ui_.pathLabel->setText(pageQText(fixed(t.SharedLibraryCurrentFolder, "Current Folder") + ": " +
                                     viewmodels::formatSharedBrowseBreadcrumbHTML(crumbs_)));
  } else {
    crumbs_.clear();
    ui_.pathLabel->setText(
        text(t.SharedLibraryDropRootHint, "Drag a folder here to add it as a shared root."));
  }
}

// The chosen folder takes the same route as a dropped one, so normalizing, adding and reporting
// exist only once. Cancelling the dialog changes nothing.
void localPage::addShareRootFromDialog() {
  auto [path, chosen] =
      host_->promptShareRootDirectorySelection(text(texts().SharedLibraryAddRoot, "Add Folder"));
  if (!chosen) return;
  addDroppedShareRoots({pageQText(path)});
}

void localPage::addDroppedShareRoots(const QStringList& dropped) {
  const catalog::Catalog& t = texts();
  const QStringList folders = kit::normalizeDroppedLocalPaths(dropped, true);
  // Nothing usable was dropped, so the error is shown here and no task starts. Past this point
  // paths holds at least one entry.
  if (folders.isEmpty()) {
    host_->showError(norvex::NewError(
        fixed(t.SharedLibraryDropRootInvalid, "Drop a folder to add it as a shared root.")));
    return;
  }
  std::vector<std::string> paths;
  for (const QString& f : folders) paths.push_back(f.toStdString());
  std::weak_ptr<localPage> weak = weak_from_this();
  host_->runAsync([weak, backend = host_->backend(), paths,
                   format = fixed(t.SharedLibraryRootAdded, "Shared folder added: %s"),
                   title = fixed(t.SharesDialogTitle, "Shared Library")](
                      const Context& ctx) -> std::pair<UIAction, std::optional<norvex::Error>> {
    if (!backend) return {nullptr, norvex::NewError("application is not running")};
    std::vector<addedSharedRoot> added;
    std::optional<norvex::Error> firstFailure;
    int failed = 0;
    // A failed add may still have saved the folder, only its index rebuild failing: it is then
    // configured, so it counts as added and its error follows the report.
    auto configured = configuredSharedRoots(*backend, ctx);
    for (const auto& path : paths) {
      auto result = backend->AddSharedRoot(ctx, path);
      if (result) {
        added.push_back({result->first, std::nullopt});
        // Records the new id, so that a failure later in the loop does not take this root for one
        // that the failed add saved.
        configured[result->first.RootID] = result->first;
        continue;
      }
      bool saved = false;
      // Compares the configured roots with those known so far. If 1 and 2 were known and the
      // failed add leaves 1, 2 and 3, then 3 was saved and is listed with its error. If no new id
      // appears, the path counts as failed.
      for (auto& [id, root] : configuredSharedRoots(*backend, ctx)) {
        if (configured.contains(id)) continue;
        added.push_back({root, result.error()});
        configured[id] = root;
        saved = true;
      }
      if (saved) continue;
      ++failed;
      // Reported only when no folder was added at all. Otherwise the message carries the number of
      // failures: one clean add, one saved with a failed rebuild and one plain failure give two
      // added roots, failed = 1 and one error after the notice.
      if (!firstFailure) firstFailure = result.error();
    }
    if (added.empty()) return {nullptr, firstFailure};
    return {[weak, added, failed, format, title] {
              auto p = weak.lock();
              if (!p) return;
              std::vector<Root> roots;
              for (const auto& a : added) roots.push_back(a.root);
              const std::string message = viewmodels::formatSharedRootsAdded(format, roots, failed);
              // back() is valid because the task returns earlier when added is empty. The last
              // folder added becomes the selected root and the remembered directory.
              const Root& last = roots.back();
              p->host_->rememberShareRootDirectory(last.Path);
              p->refreshLocalSharedRoots(last.RootID, message);
              dialogs::showNoticeDialog(p->host_->dialogHost(), p->host_->parentWindow(),
                                        pageQText(title), QString(), pageQText(message));
              for (const auto& a : added) {
                if (a.rebuild) p->host_->showError(*a.rebuild);
              }
            },
            std::nullopt};
  });
}

void localPage::removeSelectedShareRoot() {
  const catalog::Catalog& t = texts();
  // A copy taken before the question is asked, so the root that is removed is the one named in the
  // dialog, even if the selection changes while it is open.
  const std::string id(TrimSpace(sel_.selectedRoot));
  if (id.empty()) return;
  // Falls back to the id when the root is not among the loaded ones; otherwise the question names
  // its path.
  std::string shown = id;
  for (const auto& r : sel_.roots) {
    if (r.RootID == id) shown = r.Path;
  }
  const QString label = text(t.SharedLibraryRemoveRoot, "Remove Folder");
  if (!dialogs::promptConfirmation(host_->dialogHost(), label,
                                   pageQText(norvex::Sprintf("Remove shared folder %s?", shown)),
                                   label)) {
    return;
  }
  std::weak_ptr<localPage> weak = weak_from_this();
  host_->runAsync([weak, backend = host_->backend(), id,
                   notice = fixed(t.SharedLibraryRootRemoved, "Shared folder removed.")](
                      const Context& ctx) -> std::pair<UIAction, std::optional<norvex::Error>> {
    if (!backend) return {nullptr, norvex::NewError("application is not running")};
    auto removed = backend->RemoveSharedRoot(ctx, id);
    if (!removed) return {nullptr, removed.error()};
    // The reset happens only after the backend has removed the root; a failure leaves listing,
    // location and history as they were. It covers the whole page, whichever root was being
    // browsed, because entries and history steps may point into the removed one.
    return {[weak, notice] {
              auto p = weak.lock();
              if (!p) return;
              p->sel_.selectedRoot.clear();
              p->query_.clear();
              p->locationRoot_.clear();
              p->locationPath_.clear();
              p->sel_.entries.clear();
              p->back_.clear();
              p->forward_.clear();
              p->browseState_ = {};
              p->viewMode_ = localSharesViewNone;
              if (p->ui_.results) p->ui_.results->clear();
              if (p->ui_.details) p->ui_.details->clear();
              // An empty id matches no ordinary root, so the first remaining one gets selected.
              // The refresh answers later, so the next line shows the notice at once instead of
              // leaving the old state text until then.
              p->refreshLocalSharedRoots("", notice);
              p->setStateText(notice);
            },
            std::nullopt};
  });
}

// Passes no root id: the whole library is reindexed, not just the selected root.
void localPage::reindexLocalLibrary() {
  std::weak_ptr<localPage> weak = weak_from_this();
  host_->runAsync([weak, backend = host_->backend(),
                   format = fixed(texts().SharedLibraryReindexed,
                                  "Shared library reindexed: roots=%d files=%d folders=%d")](
                      const Context& ctx) -> std::pair<UIAction, std::optional<norvex::Error>> {
    if (!backend) return {nullptr, norvex::NewError("application is not running")};
    auto report = backend->ReindexSharedLibrary(ctx);
    if (!report) return {nullptr, report.error()};
    // The catalog text must keep three number placeholders in the order roots, files, folders,
    // since the arguments are matched by position.
    const std::string message =
        norvex::Sprintf(format, report->Roots, report->Files, report->Directories);
    return {[weak, message] {
              // Reads the selected root when the action runs, so a root picked during the
              // reindexing stays selected.
              if (auto p = weak.lock()) p->refreshLocalSharedRoots(p->sel_.selectedRoot, message);
            },
            std::nullopt};
  });
}

void localPage::changeLocalSortMode(int index) {
  sortMode_ = viewmodels::shareListSortModeForIndex(index);
  // Only the local mode is built here: the stored remote ones stay as they are.
  host_->saveSettings([mode = sortMode_](settings::GUISettings& s) {
    s.FilesSort = settings::normalizeTransferListSortMode(s.FilesSort);
    s.RemoteSharesSort = settings::normalizeShareListSortMode(s.RemoteSharesSort);
    s.RemoteTransfersSort = settings::normalizeTransferListSortMode(s.RemoteTransfersSort);
    s.LocalSharesSort = mode;
  });
  // Draws the loaded entries again without asking the backend, passing the title and summary back
  // from the labels. renderLocalEntries() receives a reference to sel_.entries itself, so it must
  // not clear that member before it has finished reading its argument.
  if (!sel_.entries.empty()) {
    renderLocalEntries(sel_.entries, ui_.headerTitle ? ui_.headerTitle->text().toStdString() : "",
                       ui_.stateText ? ui_.stateText->text().toStdString() : "", true);
  }
}

// Repeats whatever the page shows, a search, a folder or just the roots, from values copied at the
// start. A call made while another reload is running is dropped, so timer ticks do not pile up
// behind a slow backend.
void localPage::reloadLocalShares(bool showLoading) {
  if (loading_) return;
  const catalog::Catalog& t = texts();
  if (showLoading) setStateText(fixed(t.Loading, "Loading..."));
  loading_ = true;
  const std::string selected(TrimSpace(sel_.selectedRoot));
  // The root to select afterwards: the selected one, else the root of the folder being browsed.
  // The plain selected value is captured too, because only a real selection is written back later.
  const std::string keep = selected.empty() ? std::string(TrimSpace(locationRoot_)) : selected;
  const int mode = viewMode_;
  const std::string query(TrimSpace(query_));
  const std::string rootID(TrimSpace(locationRoot_));
  const std::string path(TrimSpace(locationPath_));
  std::weak_ptr<localPage> weak = weak_from_this();
  auto work = [weak, backend = host_->backend(), keep, selected, mode, query, rootID, path,
               results = fixed(t.SharedLibraryResults, "Results"),
               local = fixed(t.SharedLibraryLocal, "Local Library")](
                  const Context& ctx) -> std::pair<UIAction, std::optional<norvex::Error>> {
    if (!backend || !backend->core()) {
      return {nullptr, norvex::NewError("application is not running")};
    }
    auto status = backend->SharedLibraryStatus(ctx);
    if (!status) return {nullptr, status.error()};
    bool listed = false;
    std::vector<norvex::shares::Entry> entries;
    std::string title;
    std::string summary;
    auto& library = backend->core()->LibraryModule();
    // Three outcomes: a search, a folder, or neither. In the last case, which includes browse mode
    // without a root, listed stays false and only the roots are redrawn.
    if (mode == localSharesViewSearch) {
      auto found = library.SearchLocalSharedLibrary(ctx, query, kLocalListLimit);
      if (!found) return {nullptr, found.error()};
      listed = true;
      entries = std::move(found->first);
      title = results;
      summary = viewmodels::localSearchSummary(query, entries.size(), found->second);
    } else if (mode == localSharesViewBrowse && !rootID.empty()) {
      auto folder = library.BrowseLocalSharedLibrary(ctx, rootID, path, kLocalListLimit);
      if (!folder) return {nullptr, folder.error()};
      listed = true;
      entries = std::move(folder->first);
      title = path;
      // The title is the path if there is one, else the root's label, else the general name. Path
      // "music/live" is shown as it is; an empty path in a root labelled "Docs" gives "Docs".
      if (title.empty()) {
        for (const auto& rs : status->Roots) {
          if (TrimSpace(rs.Root.RootID) == rootID) title = rs.Root.Label;
        }
      }
      if (title.empty()) title = local;
      summary = viewmodels::localBrowseSummary(entries.size(), folder->second);
    }
    return {[weak, keep, selected, listed, status = std::move(*status),
             entries = std::move(entries), title, summary] {
              auto p = weak.lock();
              if (!p) return;
              // The roots come first, since setting the current row there can run
              // selectLocalRoot(). The selection held at the start is then written back before the
              // entries are drawn.
              p->renderSharedRoots(keep, "", status);
              if (!listed) return;
              if (!selected.empty()) p->sel_.selectedRoot = selected;
              p->renderLocalEntries(entries, title, summary, true);
            },
            std::nullopt};
  };
  // The completion clears loading_ on success and on error alike; without that, every later reload
  // would return at the guard. Errors are shown only when the caller asked for the loading text,
  // so quiet reloads fail without a dialog.
  host_->runAsyncWithCompletion(std::move(work),
                                [weak, showLoading](const std::optional<norvex::Error>& err) {
                                  auto p = weak.lock();
                                  if (!p) return;
                                  p->loading_ = false;
                                  if (err && showLoading) p->host_->showError(*err);
                                });
}

void localPage::openLocalCrumb(const QString& link) {
  // A copy, because browseLocalFolder() takes a reference and locationRoot_ may change while it is
  // at work.
  const std::string rootID = locationRoot_;
  if (TrimSpace(rootID).empty()) return;
  const auto [crumb, found] = viewmodels::resolveSharedBrowseCrumb(crumbs_, link.toStdString());
  // A link that matches none of the current crumbs is ignored.
  if (!found) return;
  browseLocalFolder(rootID, crumb.RelativePath);
}

void localPage::focusLocalSearch() {
  // Checks that isCurrent_ holds a function before calling it, as calling an empty std::function
  // throws. On another tab the find shortcut leaves the focus where it is.
  if (isCurrent_ && isCurrent_()) kit::focusSearchField(ui_.search);
}

void localPage::selectAllLocalResults() { kit::selectAllListRows(ui_.results); }

}  // namespace dovavarod::shares
