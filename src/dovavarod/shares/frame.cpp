// The frame of the shared-library window: the dialog and its chrome, the remote page's widgets,
// the state, the peer list with its initial choice, the filter bar, the timer, the shortcuts and
// the first loads.
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QShortcut>
#include <QTabBar>
#include <QVBoxLayout>

#include "dovavarod/kit/chrome.h"
#include "dovavarod/kit/context_menus.h"
#include "dovavarod/kit/lists.h"
#include "dovavarod/kit/styling.h"
#include "dovavarod/shares/page_parts.h"
#include "dovavarod/shares/shares_window.h"
#include "dovavarod/viewmodels/sidebar_labels.h"
#include "dovavarod/viewmodels/small_texts.h"
#include "norvex/base/text.h"

namespace dovavarod::shares {

using norvex::TrimSpace;

namespace {

const char* const kRemoteLead =
    "Browse and download shared files from trusted contacts here. Remote libraries appear after "
    "both devices trust each other locally and remote discovery is ready.";
const char* const kLocalLead =
    "Choose which folders this device shares. Remote libraries open from a trusted contact's "
    "Browse Files action after both devices trust each other locally and remote discovery is "
    "ready.";
// Used both for the first state text of the remote header and for an empty peer list, in case the
// catalog has no text of its own.
const char* const kNoTrustedPeerDefault =
    "Trust a contact locally before browsing shared files. Remote shared files require local "
    "trust on both sides.";

QString frameQText(const std::string& s) { return QString::fromStdString(s); }

// The lines the remote state text shows.
constexpr int kStateTextLines = 4;

// Makes a button that stays hidden and is put in no layout. The parent matters: it owns the button
// and keeps it from being a window of its own.
QPushButton* holderButton(const QString& label, QWidget* parent) {
  auto* b = new QPushButton(label, parent);
  b->setObjectName(QStringLiteral("sidebarButton"));
  b->hide();
  return b;
}

}  // namespace

// The one-contact view needs both mode 1 and a fingerprint that is not blank after trimming.
// oneContact_ reads the trimmed member, so fingerprint_ has to be declared before it in the class.
sharesWindow::sharesWindow(std::shared_ptr<SharesHost> host, int mode,
                           const std::string& fingerprint)
    : host_(std::move(host)),
      mode_(mode),
      fingerprint_(TrimSpace(fingerprint)),
      oneContact_(mode == 1 && !fingerprint_.empty()) {}

sharesWindow::~sharesWindow() {
  // The timer is a child of the dialog, so it must be stopped before the delete below. If the main
  // window has already destroyed both, the pointers are null and nothing happens.
  if (timer_) timer_->stop();
  // The dialog belongs to the main window as its parent; it goes with its state.
  delete dialog_.data();
}

// Construction takes two steps because build() calls weak_from_this(), which gives an empty
// pointer until a shared_ptr owns the object. Called from the constructor, it would leave handlers
// that do nothing.
std::shared_ptr<sharesWindow> sharesWindow::create(std::shared_ptr<SharesHost> host, int mode,
                                                   const std::string& fingerprint) {
  std::shared_ptr<sharesWindow> w(new sharesWindow(std::move(host), mode, fingerprint));
  w->build();
  // The first loads come after build(), since they write to widgets and read the peer choice made
  // there.
  w->firstLoads();
  return w;
}

std::string sharesWindow::fixed(const std::string& field, const char* fallback) const {
  return viewmodels::labelOrDefault(field, fallback);
}

QString sharesWindow::text(const std::string& field, const char* fallback) const {
  return frameQText(fixed(field, fallback));
}

// Asks the host for a new snapshot each time, so the answer can change while the window is open.
bool sharesWindow::remoteBrowseReady() const { return host_->snapshot().RemoteBrowseReady; }

void sharesWindow::setHeader(const std::string& title, const std::string& state) {
  if (ui_.headerTitle) ui_.headerTitle->setText(frameQText(title));
  setStateText(state);
}

void sharesWindow::setStateText(const std::string& state) {
  // The local page has no such label, so in mode 2 this returns at once. The same check covers
  // calls that arrive after the dialog is destroyed.
  if (!ui_.stateText) return;
  const QString text = frameQText(state);
  ui_.stateText->setText(text);
  ui_.stateText->setToolTip(text);
}

// Builds the window in a fixed order: state, dialog and chrome, one page, timer and shortcuts,
// then the remote page's peer list and bars. It loads no data; firstLoads does that.
void sharesWindow::build() {
  const catalog::Catalog& t = host_->dialogHost().texts;
  // The remote page's state first: the handlers connected below read it.
  remoteSortMode_ = settings::normalizeShareListSortMode(host_->settings().RemoteSharesSort);
  transferSortMode_ =
      settings::normalizeTransferListSortMode(host_->settings().RemoteTransfersSort);
  // Gives appliedFilter_ a normalized value before any search has run, because downloads read its
  // preference.
  appliedFilter_ = norvex::shares::NormalizeTrustedSearchFilter("", "", 0, "");
  scopeSummary_ = t.NoTransferSelected;
  for (const auto& c : host_->contacts()) {
    // Only verified contacts are kept. The order of trusted_ also fixes the rows of the peer list,
    // so neither may be reordered alone.
    if (!c.Verified) continue;
    trusted_.push_back(c);
    // Stored trimmed, so a lookup must trim its fingerprint as well.
    trustedSet_.emplace(TrimSpace(c.Fingerprint));
  }

  auto* dialog = new QDialog(host_->parentWindow());
  dialog_ = dialog;
  // Mode 2 shows the local page; any other mode builds the remote page.
  const bool local = mode_ == 2;
  const QString title =
      local ? text(t.SharedRoots, "Shared Folders") : text(t.BrowseFiles, "Browse Files");
  dialog->setWindowTitle(title);
  dialog->setModal(true);
  dialog->setMinimumSize(980, 620);
  auto* root = new QVBoxLayout(dialog);
  kit::styleDialogRoot(dialog, root);
  root->addWidget(kit::buildDialogTopBand());
  root->addWidget(
      kit::buildDialogHeaderCard(title, QString::fromUtf8(local ? kLocalLead : kRemoteLead)));

  auto* tabs = new QTabWidget;
  ui_.tabs = tabs;
  tabs->setObjectName(QStringLiteral("settingsTabs"));
  tabs->setDocumentMode(false);
  tabs->setTabPosition(QTabWidget::North);
  QTabBar* bar = tabs->tabBar();
  bar->setObjectName(QStringLiteral("settingsTabBar"));
  bar->setDocumentMode(false);
  bar->setDrawBase(false);
  bar->setExpanding(false);
  bar->setUsesScrollButtons(false);
  if (local) {
    std::weak_ptr<sharesWindow> self = weak_from_this();
    // The local page gets a test for whether it is the page in view. It holds the window weakly,
    // because the window owns local_ and a strong pointer would keep both alive in a ring.
    local_ = localPage::create(host_, [self] {
      auto w = self.lock();
      return w && w->ui_.tabs && w->local_ && w->ui_.tabs->currentWidget() == w->local_->widget();
    });
    tabs->addTab(local_->widget(), text(t.SharedLibraryLocal, "Local Library"));
  } else {
    // The widgets must exist before connectRemotePage, which connects straight to the pointers
    // stored in ui_.
    buildRemotePage();
    tabs->addTab(ui_.remotePage, text(t.SharedLibraryRemote, "Remote Library"));
    connectRemotePage();
  }
  tabs->setCurrentIndex(0);
  // Only one page is added in either mode, so the tab bar is hidden. The tab widget still serves
  // the checks for the current page.
  bar->hide();
  root->addWidget(tabs, 1);

  auto* close = new QPushButton(frameQText(t.Close));
  ui_.close = close;
  QObject::connect(close, &QPushButton::clicked, dialog, &QDialog::accept);
  root->addWidget(kit::buildTrailingDialogButtons({close}));

  std::weak_ptr<sharesWindow> weak = weak_from_this();
  auto* timer = new QTimer(dialog);
  timer_ = timer;
  // The interval depends on the page: the local page reloads its shares on each tick, the remote
  // page only its transfer history, not the remote listing.
  timer->setInterval(local ? kLocalTimerMsec : kTransferTimerMsec);
  if (!local) {
    QObject::connect(timer, &QTimer::timeout, dialog, [weak] {
      if (auto w = weak.lock()) w->reloadTransferHistory(false);
    });
  } else {
    QObject::connect(timer, &QTimer::timeout, dialog, [weak] {
      if (auto w = weak.lock(); w && w->local_) w->local_->reloadLocalShares(false);
    });
  }
  timer->start();
  auto* f5 = new QShortcut(QKeySequence(Qt::Key_F5), dialog);
  // With this context F5 works while the focus is on the dialog or any of its children, such as
  // the search field or a list.
  f5->setContext(Qt::WidgetWithChildrenShortcut);
  QObject::connect(f5, &QShortcut::activated, dialog, [weak] {
    auto w = weak.lock();
    if (!w || !w->ui_.tabs) return;
    // ui_.remotePage is null in local mode, so the check falls through to the local page.
    if (w->ui_.remotePage && w->ui_.tabs->currentWidget() == w->ui_.remotePage)
      w->reloadRemoteShares(true);
    else if (w->local_)
      w->local_->reloadLocalShares(true);
  });
  // Covers every way the dialog can end: the Close button, Escape or close(). The closed mark and
  // the stopped timer keep later work from treating the window as open.
  QObject::connect(dialog, &QDialog::finished, dialog, [weak](int) {
    if (auto w = weak.lock()) {
      w->closed_ = true;
      if (w->timer_) w->timer_->stop();
    }
  });
  // The rest concerns remote widgets that local mode does not create.
  if (local) return;

  // Filled before the row handler is connected, so the setCurrentRow call inside does not reach
  // selectTrustedPeer. The first folder is opened by firstLoads instead.
  fillPeerList();
  std::weak_ptr<sharesWindow> handler = weak;
  QObject::connect(ui_.peerList, &QListWidget::currentRowChanged, dialog, [handler](int row) {
    if (auto w = handler.lock()) w->selectTrustedPeer(row);
  });
  updateRemotePathBar();
  updateDownloadVisibleButton();
  updateRemoteFilterBar();
  // fillPeerList sets the state text itself when there are no peers, so only the case with peers
  // that cannot be browsed yet is left for here.
  if (!trusted_.empty() && !remoteBrowseReady()) setStateText(remoteWarmupHint());
}

// Creates the widgets of the remote page and stores them in ui_. No handler is connected here, so
// setting first values and hiding parts triggers none of the window's methods.
void sharesWindow::buildRemotePage() {
  const catalog::Catalog& t = host_->dialogHost().texts;
  auto* page = new QWidget;
  ui_.remotePage = page;
  page->setObjectName(QStringLiteral("settingsPage"));
  auto* pageLayout = new QVBoxLayout(page);
  pageLayout->setContentsMargins(0, 0, 0, 0);
  pageLayout->setSpacing(8);

  auto* splitter = new QSplitter(Qt::Horizontal);
  ui_.splitter = splitter;
  splitter->setChildrenCollapsible(false);
  splitter->setHandleWidth(1);
  pageLayout->addWidget(splitter);

  // The peer column.
  auto* peerColumn = new QWidget;
  ui_.peerColumn = peerColumn;
  auto* peers = new QVBoxLayout(peerColumn);
  peers->setContentsMargins(0, 0, 0, 0);
  peers->setSpacing(8);
  ui_.peerLabel = kit::newPlainLabel(text(t.SharedLibraryTrustedPeer, "Trusted Peer"),
                                     QStringLiteral("sectionLabel"), false);
  peers->addWidget(ui_.peerLabel);
  auto* peerList = new QListWidget;
  ui_.peerList = peerList;
  peerList->setObjectName(QStringLiteral("contactsList"));
  peerList->setSelectionMode(QAbstractItemView::SingleSelection);
  peerList->setContextMenuPolicy(Qt::CustomContextMenu);
  peers->addWidget(peerList, 1);
  // Made once and placed by view: under the peer list normally, in the toolbar for one contact,
  // where the peer column is hidden.
  ui_.browseRoots = sidebarButton(text(t.SharedLibraryBrowseRoots, "Browse Roots"));
  // Stays null in the one-contact view and is passed on like that at the end.
  QWidget* peerGrid = nullptr;
  if (!oneContact_) {
    peerGrid = new QWidget;
    auto* grid = new QGridLayout(peerGrid);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setSpacing(8);
    grid->addWidget(ui_.browseRoots, 0, 0);
    peers->addWidget(peerGrid);
  }
  // These stay out of the column's layout and take up no space there.
  ui_.peerOpenFolder = holderButton(text(t.SharedLibraryOpenFolder, "Open Folder"), peerColumn);
  ui_.peerDownload = holderButton(text(t.DownloadFile, "Download"), peerColumn);
  ui_.peerDownloadFolder =
      holderButton(text(t.SharedLibraryDownloadFolder, "Download Folder"), peerColumn);
  ui_.peerOpenChat = holderButton(frameQText(t.OpenChat), peerColumn);

  // The remote column.
  auto* remoteColumn = new QWidget;
  auto* column = new QVBoxLayout(remoteColumn);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(8);
  const auto header =
      kit::buildUtilityHeaderCard(text(t.SharedLibraryRemote, "Remote Library"),
                                  text(t.SharedLibraryNoTrustedPeer, kNoTrustedPeerDefault));
  ui_.headerTitle = header.title;
  ui_.stateText = header.state;
  // The state text holds up to seven lines of details; a fixed height keeps the list below it
  // where it is while the text changes with the chosen row. The whole text is its tooltip.
  header.state->setFixedHeight(header.state->fontMetrics().lineSpacing() * kStateTextLines);
  header.state->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  column->addWidget(header.widget);

  const pathBarParts path = buildPathBar(QString());
  ui_.pathBar = path.bar;
  ui_.pathLabel = path.label;
  path.bar->hide();
  column->addWidget(path.bar);

  QWidget* toolbar = filterToolbar();
  // The cast is unchecked, so filterToolbar has to return a widget whose layout is a QHBoxLayout.
  // The filter row below depends on the same rule.
  auto* tools = static_cast<QHBoxLayout*>(toolbar->layout());
  const navButtons nav = addNavButtons(tools);
  ui_.back = nav.back;
  ui_.forward = nav.forward;
  ui_.up = nav.up;
  if (oneContact_) tools->addWidget(ui_.browseRoots);
  auto* search = new QLineEdit;
  ui_.search = search;
  search->setObjectName(QStringLiteral("settingsInput"));
  search->setClearButtonEnabled(true);
  kit::configureLineEditContextMenu(search);
  search->setPlaceholderText(
      oneContact_ ? QStringLiteral("Search this contact's shared files or folders...")
                  : text(t.SharedLibrarySearchPlaceholder, "Search shared files or folders..."));
  tools->addWidget(search, 1);
  ui_.filters = sidebarButton(QStringLiteral("Filters..."));
  tools->addWidget(ui_.filters);
  ui_.searchButton = sidebarButton(text(t.Search, "Search"));
  tools->addWidget(ui_.searchButton);
  column->addWidget(toolbar);

  QWidget* filterBar = filterToolbar();
  ui_.filterBar = filterBar;
  auto* filterRow = static_cast<QHBoxLayout*>(filterBar->layout());
  // Each call adds its picker to the right end of the row, so the order of the calls is the order
  // on screen. The caller owns the returned MenuPicker, while its widget belongs to the row.
  const auto picker = [&](const QStringList& labels, int initial, int width) {
    auto p = std::make_unique<kit::MenuPicker>(labels, initial);
    p->widget()->setMinimumWidth(width);
    filterRow->addWidget(p->widget());
    return p;
  };
  // Starts at the saved sort mode. The label order must match shareListSortModeIndex and
  // changeRemoteSortMode, which both work with the row number. The other pickers start at their
  // first entry.
  sortPicker_ = picker({"Sort: Name", "Sort: Newest", "Sort: Largest"},
                       viewmodels::shareListSortModeIndex(host_->settings().RemoteSharesSort), 130);
  typePicker_ = picker({"All Types", text(t.Files, "Files"), "Folders"}, 0, 120);
  categoryPicker_ = picker(
      {text(t.SharedLibraryCategoryAll, "All Categories"),
       text(t.SharedLibraryCategoryDocs, "Docs"), text(t.SharedLibraryCategoryImages, "Images"),
       text(t.SharedLibraryCategoryAudio, "Audio"), text(t.SharedLibraryCategoryVideo, "Video"),
       text(t.SharedLibraryCategoryArchives, "Archives"),
       text(t.SharedLibraryCategoryCode, "Code")},
      0, 140);
  sourcesPicker_ = picker({"Any Sources", "2+ Peers", "3+ Peers"}, 0, 120);
  preferencePicker_ =
      picker({"Balanced Sources", "Most Reliable", "Fastest", "Most Recent"}, 0, 140);
  filterRow->addStretch(1);
  // Kept hidden until updateRemoteFilterBar finds that filters apply and have been opened.
  filterBar->hide();
  column->addWidget(filterBar);

  auto* groupsLabel = kit::newPlainLabel(text(t.SharedLibraryGroups, "Groups"),
                                         QStringLiteral("sectionLabel"), false);
  auto* groups = new QListWidget;
  ui_.groups = groups;
  groups->setObjectName(QStringLiteral("inspectorList"));
  groups->setMinimumHeight(96);
  groupsLabel->hide();
  groups->hide();
  column->addWidget(groupsLabel);
  column->addWidget(groups);

  column->addWidget(kit::newPlainLabel(text(t.SharedLibraryResults, "Results"),
                                       QStringLiteral("sectionLabel"), false));
  auto* results = new QListWidget;
  ui_.results = results;
  results->setObjectName(QStringLiteral("contactsList"));
  // Several rows can be selected at once, so the current row and the selection are separate
  // things; connectRemotePage handles each with its own signal.
  results->setSelectionMode(QAbstractItemView::ExtendedSelection);
  results->setContextMenuPolicy(Qt::CustomContextMenu);
  // The role the program's test probe finds the list by.
  results->setProperty("statusList", QStringLiteral("sharedResults"));
  column->addWidget(results, 1);

  const auto grid = kit::buildDialogActionGrid();
  ui_.resultGrid = grid.widget;
  grid.widget->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  ui_.download = sidebarButton(text(t.DownloadFile, "Download"));
  ui_.more = sidebarButton(QStringLiteral("More..."));
  grid.layout->addWidget(ui_.download, 0, 0);
  grid.layout->addWidget(ui_.more, 0, 1);
  ui_.more->hide();
  grid.widget->hide();
  column->addWidget(grid.widget);
  ui_.downloadVisible = holderButton(text(t.DownloadVisible, "Download Visible"), remoteColumn);
  ui_.sendFile = holderButton(text(t.SendFileLabel, "Send File"), remoteColumn);
  ui_.openItem = holderButton(text(t.OpenItem, "Open"), remoteColumn);
  ui_.showInFolder = holderButton(text(t.ShowInFolder, "Show in Folder"), remoteColumn);
  ui_.copyPath = holderButton(text(t.CopyPath, "Copy Path"), remoteColumn);
  ui_.advancedInfo = holderButton(text(t.AdvancedInfoLabel, "Advanced Info..."), remoteColumn);

  // The lists behind the hidden panes: their rows and current rows carry the chosen source and
  // the selected transfer.
  auto* sources = new QListWidget(remoteColumn);
  ui_.sources = sources;
  sources->setObjectName(QStringLiteral("inspectorList"));
  sources->hide();
  auto* transfers = new QListWidget(remoteColumn);
  ui_.transfers = transfers;
  transfers->setObjectName(QStringLiteral("contactsList"));
  transfers->setSelectionMode(QAbstractItemView::ExtendedSelection);
  transfers->hide();

  ui_.previewLabel =
      kit::newPlainLabel(text(t.PreviewLabel, "Preview"), QStringLiteral("sectionLabel"), false);
  ui_.previewLabel->hide();
  column->addWidget(ui_.previewLabel);
  const previewParts preview =
      buildPreviewPanel(text(t.PreviewUnavailable, "No image preview available for this item."));
  ui_.previewPanel = preview.panel;
  ui_.previewImage = preview.image;
  ui_.previewInfo = preview.info;
  preview.panel->hide();
  column->addWidget(preview.panel);

  splitter->addWidget(peerColumn);
  splitter->addWidget(remoteColumn);
  splitter->setStretchFactor(0, 0);
  splitter->setStretchFactor(1, 1);
  // Both splits share 940 pixels: 0 + 940 for one contact, 300 + 640 with the peer column. The
  // hidden column is still created, because it parents the hidden buttons and the peer list that
  // fillPeerList fills.
  if (oneContact_) {
    peerColumn->hide();
    splitter->setSizes({0, 940});
  } else {
    splitter->setSizes({300, 640});
  }
  // peerGrid is null for one contact, so this call must be able to take a null grid.
  kit::styleAdvancedDialogShell(splitter, peerColumn, remoteColumn, peerGrid);
}

// Each handler holds the window weakly and does nothing once it is gone. Most connections also use
// the page as context, so Qt drops them when the page is destroyed.
void sharesWindow::connectRemotePage() {
  std::weak_ptr<sharesWindow> weak = weak_from_this();
  QWidget* ctx = ui_.remotePage;
  // Turns a method without arguments into a handler that first checks that the window still
  // exists. Signal arguments, such as the checked flag of clicked, are dropped.
  const auto on = [weak](void (sharesWindow::*fn)()) {
    return [weak, fn] {
      if (auto w = weak.lock()) (w.get()->*fn)();
    };
  };
  QObject::connect(ui_.back, &QPushButton::clicked, ctx, on(&sharesWindow::goRemoteBack));
  QObject::connect(ui_.forward, &QPushButton::clicked, ctx, on(&sharesWindow::goRemoteForward));
  QObject::connect(ui_.up, &QPushButton::clicked, ctx, on(&sharesWindow::goRemoteUp));
  QObject::connect(ui_.browseRoots, &QPushButton::clicked, ctx,
                   on(&sharesWindow::browseRemoteRoots));
  QObject::connect(ui_.searchButton, &QPushButton::clicked, ctx,
                   on(&sharesWindow::searchRemoteShares));
  QObject::connect(ui_.search, &QLineEdit::returnPressed, ctx,
                   on(&sharesWindow::searchRemoteShares));
  // Runs on each edit, since the Filters button appears with the first character that is not
  // blank. The search itself waits for Return or the button.
  QObject::connect(ui_.search, &QLineEdit::textChanged, ctx, [weak](const QString&) {
    if (auto w = weak.lock()) w->updateRemoteFilterBar();
  });
  QObject::connect(ui_.filters, &QPushButton::clicked, ctx, [weak] {
    if (auto w = weak.lock()) {
      w->filtersOpen_ = !w->filtersOpen_;
      w->updateRemoteFilterBar();
    }
  });
  QObject::connect(ui_.download, &QPushButton::clicked, ctx,
                   on(&sharesWindow::activateResultDownload));
  QObject::connect(ui_.advancedInfo, &QPushButton::clicked, ctx,
                   on(&sharesWindow::showRemoteResultAdvancedInfo));
  QObject::connect(ui_.pathLabel, &QLabel::linkActivated, ctx, [weak](const QString& link) {
    if (auto w = weak.lock()) w->openRemoteCrumb(link);
  });
  QObject::connect(ui_.peerList, &QListWidget::customContextMenuRequested, ctx,
                   [weak](const QPoint& p) {
                     if (auto w = weak.lock()) w->showTrustedPeerMenu(p);
                   });
  sortPicker_->onCurrentIndexChanged([weak](int row) {
    if (auto w = weak.lock()) w->changeRemoteSortMode(row);
  });

  // The lists' handlers.
  QObject::connect(ui_.results, &QListWidget::currentRowChanged, ctx, [weak](int row) {
    if (auto w = weak.lock()) w->onResultRowChanged(row);
  });
  QObject::connect(ui_.results, &QListWidget::itemSelectionChanged, ctx, [weak] {
    if (auto w = weak.lock()) {
      w->updateRemoteSelection();
      w->updateDownloadVisibleButton();
    }
  });
  QObject::connect(ui_.results, &QListWidget::itemDoubleClicked, ctx,
                   [weak](QListWidgetItem* item) {
                     auto w = weak.lock();
                     if (!w || !w->ui_.results) return;
                     const int row = w->ui_.results->row(item);
                     // Rows of the list and entries of visibleResults_ must match one to one. The
                     // check covers an item that has left the list, for which row() gives -1.
                     if (row < 0 || row >= static_cast<int>(w->visibleResults_.size())) return;
                     // The key is set directly because setCurrentRow emits no signal if the row is
                     // already current. activateSelectedResult thus finds the clicked result in
                     // both cases.
                     w->currentResultKey_ =
                         viewmodels::remoteResultKey(w->visibleResults_[static_cast<size_t>(row)]);
                     w->ui_.results->setCurrentRow(row);
                     w->activateSelectedResult();
                   });
  QObject::connect(ui_.groups, &QListWidget::currentRowChanged, ctx, [weak](int row) {
    auto w = weak.lock();
    // While the group list is being refilled its current row jumps about. Without this check the
    // refill would overwrite the chosen group and render the results again.
    if (!w || w->groupsRefilling_) return;
    // Row 0 stands for no group, so list rows are one ahead of groups_: row 3 is groups_[2]. Row 0
    // and -1, an empty list, both clear the key.
    w->selectedGroupKey_ = row >= 1 && row <= static_cast<int>(w->groups_.size())
                               ? w->groups_[static_cast<size_t>(row - 1)].Key
                               : std::string();
    w->renderRemoteResults();
  });
  QObject::connect(ui_.sources, &QListWidget::currentRowChanged, ctx, [weak](int row) {
    auto w = weak.lock();
    if (!w) return;
    const auto [current, found] = w->currentRemoteResult();
    // Rows follow the order of the current result's Sources without an offset. If no result or row
    // is current, the key is cleared, and the buttons and history are updated either way.
    w->currentSourceKey_ =
        found && row >= 0 && row < static_cast<int>(current.Sources.size())
            ? viewmodels::trustedSourceKey(current.Sources[static_cast<size_t>(row)])
            : std::string();
    w->updateRemoteActionButtons();
    w->reloadTransferHistory(false);
  });
  QObject::connect(ui_.transfers, &QListWidget::currentRowChanged, ctx, [weak](int row) {
    auto w = weak.lock();
    if (!w) return;
    // Here row n is transferRows_[n], with no heading row as in the groups. Losing the current row
    // clears the selected transfer.
    w->selectedTransferID_ = row >= 0 && row < static_cast<int>(w->transferRows_.size())
                                 ? w->transferRows_[static_cast<size_t>(row)].TransferID
                                 : std::string();
    w->updateTransferSelection();
  });
  QObject::connect(ui_.results, &QListWidget::customContextMenuRequested, ctx,
                   [weak](const QPoint& p) {
                     if (auto w = weak.lock()) w->showRemoteResultMenu(p);
                   });

  // Shortcuts of the page.
  const auto remoteCurrent = [weak] {
    auto w = weak.lock();
    // Gives the window only while the remote page is in view and null otherwise, so the shortcuts
    // built on it do nothing elsewhere.
    return w && w->ui_.tabs && w->ui_.tabs->currentWidget() == w->ui_.remotePage ? w : nullptr;
  };
  kit::configureFindShortcut(ui_.remotePage, [remoteCurrent] {
    if (auto w = remoteCurrent()) kit::focusSearchField(w->ui_.search);
  });
  kit::configureListSelectAllShortcut(ui_.results, [weak] {
    if (auto w = weak.lock()) kit::selectAllListRows(w->ui_.results);
  });
  kit::configureSearchInputEscape(ui_.search, ui_.results);
  // Takes a pointer to a member of widgets, so the button is looked up at the moment of the key
  // press. QPushButton::click() ignores a disabled button, so Alt+Left cannot go back when the
  // Back button is off.
  const auto click = [remoteCurrent](QPointer<QPushButton> sharesWindow::widgets::*button) {
    return [remoteCurrent, button] {
      if (auto w = remoteCurrent(); w && w->ui_.*button) (w->ui_.*button)->click();
    };
  };
  kit::configureWidgetShortcut(ui_.remotePage, QStringLiteral("Alt+Left"),
                               click(&sharesWindow::widgets::back));
  kit::configureWidgetShortcut(ui_.remotePage, QStringLiteral("Alt+Right"),
                               click(&sharesWindow::widgets::forward));
  kit::configureWidgetShortcut(ui_.remotePage, QStringLiteral("Alt+Up"),
                               click(&sharesWindow::widgets::up));
  // The keyboard way to the same action as a double click, using the result that is already
  // current.
  kit::configureListPrimaryActionShortcuts(ui_.results, on(&sharesWindow::activateSelectedResult));
}

// Fills the list and makes the first choice of peer in one go. It sets allPeers_, selectedPeer_
// and foundInitialContact_ itself, because no row handler is connected yet.
void sharesWindow::fillPeerList() {
  const catalog::Catalog& t = host_->dialogHost().texts;
  ui_.peerList->clear();
  if (trusted_.empty()) {
    // Without peers the text depends on readiness: either a hint to trust a contact or a hint that
    // browsing is still warming up.
    setStateText(remoteBrowseReady() ? fixed(t.SharedLibraryNoTrustedPeer, kNoTrustedPeerDefault)
                                     : remoteWarmupHint());
  } else {
    // This takes row 0, so the contact at trusted_[i] is on row i + 1.
    ui_.peerList->addItem(text(t.SharedLibraryAllTrustedPeers, "All Trusted Peers"));
    for (const auto& c : trusted_) {
      ui_.peerList->addItem(frameQText(viewmodels::displayLabel(c) + "  \u00b7  " +
                                       viewmodels::shortFingerprint(c.Fingerprint)));
    }
    allPeers_ = true;
    selectedPeer_.clear();
    int row = 0;
    if (!fingerprint_.empty()) {
      for (size_t i = 0; i < trusted_.size(); ++i) {
        // The stored fingerprint was trimmed by the constructor, so only the contact's side is
        // trimmed here. A match at index 2 selects row 3. A contact that is unknown or not
        // verified matches nothing, and the window stays on all peers.
        if (TrimSpace(trusted_[i].Fingerprint) == fingerprint_) {
          allPeers_ = false;
          selectedPeer_ = fingerprint_;
          foundInitialContact_ = true;
          row = static_cast<int>(i) + 1;
          break;
        }
      }
    }
    ui_.peerList->setCurrentRow(row);
  }
  // Counting sources and choosing between them only make sense across several peers. While these
  // are disabled, downloads use the "balanced" preference.
  sourcesPicker_->button()->setEnabled(allPeers_);
  preferencePicker_->button()->setEnabled(allPeers_);
}

void sharesWindow::firstLoads() {
  if (mode_ == 2) {
    if (local_) local_->refreshLocalSharedRoots("", "");
    return;
  }
  // Only a contact found among the trusted ones is opened right away. Otherwise no remote folder
  // is requested here, and just the buttons and transfer history are brought up to date.
  if (foundInitialContact_) openRemoteFolder(fingerprint_, "", "", viewmodels::browseHistoryReset);
  updateRemoteActionButtons();
  reloadTransferHistory(false);
}

void sharesWindow::updateRemoteFilterBar() {
  if (!ui_.filters || !ui_.filterBar || !ui_.search) return;
  // Filters are offered in the search view or as soon as the field holds more than blanks.
  const bool available =
      viewMode_ == remoteSharesViewSearch || !TrimSpace(ui_.search->text().toStdString()).empty();
  ui_.filters->setVisible(available);
  // Losing the filters also closes them. If the user clears the field outside the search view and
  // types again, the button returns as "Filters..." with the bar hidden.
  if (!available) filtersOpen_ = false;
  ui_.filterBar->setVisible(available && filtersOpen_);
  ui_.filters->setText(filtersOpen_ ? QStringLiteral("Hide Filters")
                                    : QStringLiteral("Filters..."));
}

// Blocks in the dialog's own event loop until the user closes it, then runs close() so that the
// closed state is set even if the finished handler did not run.
void sharesWindow::exec() {
  if (!dialog_) return;
  dialog_->exec();
  close();
}

void sharesWindow::close() {
  closed_ = true;
  if (timer_) timer_->stop();
  // accept() is called only on a visible dialog, so calling close() again, or after exec has
  // returned, does not finish it twice.
  if (dialog_ && dialog_->isVisible()) dialog_->accept();
}

void showSharesDialogWithMode(std::shared_ptr<SharesHost> host, int mode,
                              const std::string& fingerprint) {
  // This local pointer keeps the window alive while exec blocks. Once it is released the
  // destructor deletes the dialog, and download tasks still running find their weak pointers
  // empty.
  auto window = sharesWindow::create(std::move(host), mode, fingerprint);
  window->exec();
}

}  // namespace dovavarod::shares
