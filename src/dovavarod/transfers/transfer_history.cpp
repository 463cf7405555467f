// Transfer History: every transfer of every conversation, filtered, sorted and inspected, with
// downloads and retries of many inbound transfers at once. The list loads as a task every
// 2.5 s while the dialog is open and is rebuilt only when what it shows changed.
#include <QDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSplitter>
#include <QTimer>
#include <QVBoxLayout>
#include <memory>
#include <set>

#include "dovavarod/dialogs/notices.h"
#include "dovavarod/images/previews.h"
#include "dovavarod/kit/chrome.h"
#include "dovavarod/kit/context_menus.h"
#include "dovavarod/kit/lists.h"
#include "dovavarod/kit/menu_picker.h"
#include "dovavarod/kit/styling.h"
#include "dovavarod/paths/desktop_path.h"
#include "dovavarod/paths/library_texts.h"
#include "dovavarod/paths/status_texts.h"
#include "dovavarod/settings/settings.h"
#include "dovavarod/transfers/transfer_dialogs.h"
#include "dovavarod/transfers/transfers_internal.h"
#include "dovavarod/viewmodels/signatures.h"
#include "dovavarod/viewmodels/transfer_details.h"
#include "dovavarod/viewmodels/transfer_list.h"
#include "norvex/base/format.h"
#include "norvex/base/text.h"

namespace dovavarod::transfers {

using norvex::TrimSpace;
using norvex::files::Transfer;

namespace {

// A tick that comes while a load is still running is dropped by the loading flag in
// reloadTransferHistory, so a slow core does not pile up loads.
constexpr int kHistoryTickMsec = 2500;
// Bounds how many transfers one load asks for. The total in the section label counts loaded
// transfers, so it is subject to this limit too.
constexpr int kHistoryLimit = 256;
// The events are fetched only to feed the refresh signature; none of them is listed in the dialog.
constexpr int kHistoryEventLimit = 512;
const char* const kHistoryTitle = "Transfer History";

// Parallel to kSortModes: label i of the picker stands for mode i. Reordering or extending one
// needs the same change in the other, and in the bound of 4 in the sort picker's listener.
const QStringList kSortLabels = {"Sort: Name", "Sort: Newest", "Sort: Largest", "Sort: State"};
const std::vector<std::string> kSortModes = {"name", "newest", "largest", "state"};

// Turns a stored mode into the picker's index. A mode that normalizes to "largest" gives 2; one
// that matches no entry gives 1, the "newest" row.
int sortIndex(std::string_view mode) {
  const std::string m = settings::normalizeTransferListSortMode(mode);
  for (size_t i = 0; i < kSortModes.size(); ++i) {
    if (kSortModes[i] == m) return static_cast<int>(i);
  }
  return 1;
}

// Handed to fileListText as a callback for the rows. It asks transferDesktopPath rather than
// reading LocalPath directly, the same test the details pane uses for its preview.
bool onDisk(const Transfer& t) { return !paths::transferDesktopPath(t).empty(); }

}  // namespace

// One open Transfer History. Loads and downloads that end after it closed find its widgets
// null or hidden.
struct transferHistoryState {
  // The dialog's widget tree owns the widgets; the state only watches them. Connections and
  // running tasks share the state and may outlive the widgets, so its users test a pointer before
  // touching it.
  QPointer<QDialog> dialog;
  QPointer<QListWidget> list;
  QPointer<QLabel> section;
  QPointer<QLineEdit> search;
  QPointer<QPushButton> filtersButton;
  QPointer<QWidget> filterRow;
  QPointer<QWidget> actionRow;
  QPointer<QPushButton> progress;
  QPointer<QPushButton> more;
  QPointer<QLabel> headerTitle;
  QPointer<QLabel> headerState;
  QPointer<QWidget> detailsPanel;
  QPointer<QLabel> details;
  QPointer<QLabel> previewLabel;
  QPointer<QWidget> previewPanel;
  QPointer<QLabel> previewImage;
  QPointer<QLabel> previewInfo;
  QPointer<QTimer> timer;
  // Owned by the state, unlike the widgets above. filter() treats a picker that does not exist yet
  // as index 0, the "all" choice.
  std::unique_ptr<kit::MenuPicker> sortPicker;
  std::unique_ptr<kit::MenuPicker> directionPicker;
  std::unique_ptr<kit::MenuPicker> statePicker;

  // The last load that was applied, before filtering. Filter and sort changes work from this copy
  // without asking the core again.
  std::vector<Transfer> loaded;
  // Row i of the list widget shows visible[i]. Every lookup from a row to a transfer relies on
  // this, so the two may only change together, as rebuildTransferHistoryList does.
  std::vector<Transfer> visible;
  // Kept as an id rather than a row, because a reload or a new sort moves rows. It holds
  // TransferID untrimmed, since the current row is found again by exact comparison.
  std::string currentID;
  bool filtersExpanded = false;
  std::string sortMode;
  // Signature of the load last applied. Setting it to 0 makes the next load rebuild the list even
  // if nothing changed, which the manual refreshes and finished downloads use.
  uint64_t lastSignature = 0;
  // Set when a load starts and cleared in its completion, so at most one load per dialog runs at a
  // time.
  bool loading = false;
  // A lasting load error is shown once, again only after a later success or after its notice
  // closed: the ticks would stack notices.
  bool errorShown = false;

  // Reads the search field and pickers at the moment of the call. The arrays follow the order of
  // the picker options: direction index 1, "Incoming", becomes "inbound", and state index 2, "In
  // Progress", becomes "active".
  viewmodels::transferListFilter filter() const {
    static const char* const directions[] = {"all", "inbound", "outbound"};
    static const char* const states[] = {"all", "pending", "active", "completed", "failed"};
    const int d = directionPicker ? directionPicker->currentIndex() : 0;
    const int s = statePicker ? statePicker->currentIndex() : 0;
    return viewmodels::normalizeTransferListFilter(
        search ? search->text().toStdString() : std::string(),
        d >= 0 && d < 3 ? directions[d] : "all", s >= 0 && s < 5 ? states[s] : "all");
  }

  // The transfers of the selected rows (each once, blank ids skipped), else the current one.
  std::vector<Transfer> selected() const {
    std::vector<Transfer> out;
    std::set<std::string> seen;
    if (list) {
      for (const QListWidgetItem* item : list->selectedItems()) {
        const int row = list->row(item);
        // A row outside visible has no transfer to stand for it and is passed over.
        if (row < 0 || row >= static_cast<int>(visible.size())) continue;
        const Transfer& t = visible[static_cast<size_t>(row)];
        const std::string id(TrimSpace(t.TransferID));
        // insert reports false in second when the id is already in the set, which drops the
        // repeated transfer.
        if (id.empty() || !seen.insert(id).second) continue;
        out.push_back(t);
      }
    }
    // With no usable row selected, the current transfer stands in, so the menus still have
    // something to act on. It is looked up in loaded, which does not depend on the filters.
    if (out.empty()) {
      auto [t, found] = viewmodels::findTransferByID(loaded, currentID);
      if (found) out.push_back(std::move(t));
    }
    return out;
  }

  // Collects the text for Copy Path. Transfers without a local path add nothing, and two transfers
  // saved to the same path give it once, in the order first met.
  std::vector<std::string> selectedPaths() const {
    std::vector<std::string> out;
    std::set<std::string> seen;
    for (const auto& t : selected()) {
      const std::string p(TrimSpace(t.LocalPath));
      if (!p.empty() && seen.insert(p).second) out.push_back(p);
    }
    return out;
  }
};

// The other side of the transfer: the sender when it came in, the recipient for any other
// direction.
std::string TransferDialogs::transferCounterpartyLabel(const Transfer& t) const {
  return host_->contactLabel(t.Direction == "inbound" ? t.SenderFingerprint
                                                      : t.RecipientFingerprint);
}

namespace {

// The two count lines and the total size of several selected transfers.
std::string selectionSummary(const std::vector<Transfer>& list) {
  // A status outside the four below still counts towards its direction and the total size, so the
  // second line can add up to less than the first.
  int inbound = 0, outbound = 0, pending = 0, active = 0, completed = 0, failed = 0;
  int64_t total = 0;
  for (const auto& t : list) {
    (t.Direction == "inbound" ? inbound : outbound)++;
    if (t.Status == "offered") ++pending;
    if (t.Status == "downloading") ++active;
    if (t.Status == "downloaded") ++completed;
    if (t.Status == "download_failed") ++failed;
    // A transfer of unknown size counts with the bytes moved so far. One of 100 bytes and one with
    // size 0 and 40 bytes transferred give a total of 140.
    total += t.FileSize != 0 ? t.FileSize : t.BytesTransferred;
  }
  std::string out = norvex::Sprintf("%d inbound  ·  %d outbound\n", inbound, outbound) +
                    norvex::Sprintf("%d pending  ·  %d active  ·  %d completed  ·  %d failed",
                                    pending, active, completed, failed);
  // The size line is left out when no transfer has a size or any progress.
  if (total > 0) out += "\ntotal size: " + paths::formatBytes(total);
  return out;
}

}  // namespace

// Puts the right-hand side into one of three forms: a summary for several transfers, a hint for
// none, or the details and preview of one. It reads only the state, so callers must update
// currentID and the selection first.
void TransferDialogs::refreshTransferHistoryDetails(transferHistoryState& st) {
  const std::vector<Transfer> chosen = st.selected();
  // Both counts are needed. Two selected rows that share an id leave one entry in chosen and are
  // shown as a single transfer, and chosen alone may hold just the fallback from selected().
  const bool several = st.list && st.list->selectedItems().size() > 1 && chosen.size() > 1;
  std::optional<Transfer> one;
  // The single view follows currentID, not the selection. An id no longer in loaded leaves one
  // empty and leads to the hint.
  if (!several && !TrimSpace(st.currentID).empty()) {
    for (const auto& t : st.loaded) {
      if (t.TransferID == st.currentID) one = t;
    }
  }
  // Clearing the label also drops the picture, so the last transfer's image is not kept while
  // hidden or seen again later.
  const auto hidePreview = [&] {
    if (st.previewLabel) st.previewLabel->hide();
    if (st.previewPanel) st.previewPanel->hide();
    if (st.previewImage) {
      st.previewImage->clear();
      st.previewImage->hide();
    }
  };
  if (several) {
    if (st.headerTitle) st.headerTitle->setText(QString::fromUtf8(kHistoryTitle));
    if (st.headerState) {
      st.headerState->setText(qtext(
          norvex::Sprintf(orFixed(texts().FilesSelectedCount, "%d files selected").toStdString(),
                          static_cast<int64_t>(chosen.size()))));
    }
    if (st.details) st.details->setText(qtext(selectionSummary(chosen)));
    if (st.detailsPanel) st.detailsPanel->show();
    hidePreview();
    if (st.actionRow) st.actionRow->show();
    // Progress opens one transfer, so it is off for a group, while the row stays visible because
    // More can act on the whole selection.
    if (st.progress) st.progress->setEnabled(false);
    return;
  }
  if (!one) {
    if (st.headerTitle) st.headerTitle->setText(QString::fromUtf8(kHistoryTitle));
    if (st.headerState) {
      st.headerState->setText(
          QStringLiteral("Select a transfer only if you need older history or bulk recovery."));
    }
    if (st.details) st.details->clear();
    if (st.detailsPanel) st.detailsPanel->hide();
    hidePreview();
    // The row holds More as well, so with no transfer chosen, F5 is the way to refresh by hand.
    if (st.actionRow) st.actionRow->hide();
    if (st.progress) st.progress->setEnabled(false);
    return;
  }
  const std::string label = transferCounterpartyLabel(*one);
  // An empty path means there is no file to show. It changes the details text and also rules out
  // the preview.
  const std::string local = paths::transferDesktopPath(*one);
  if (st.headerTitle) st.headerTitle->setText(qtext(viewmodels::transferHeading(*one)));
  if (st.headerState) st.headerState->setText(qtext(viewmodels::transferSummaryLine(label, *one)));
  const QString details =
      qtext(viewmodels::formatTransferDetails(label, texts(), *one, !local.empty()));
  if (st.details) st.details->setText(details);
  if (st.detailsPanel) st.detailsPanel->setVisible(!details.trimmed().isEmpty());
  // The check and the rendering get the same size, so what was judged previewable is what gets
  // drawn.
  if (!local.empty() && images::desktopPathHasPreview(qtext(local), 320)) {
    images::renderImagePreview(
        st.previewImage, st.previewInfo, qtext(local), 320,
        orFixed(texts().PreviewUnavailable, "No image preview available for this item."));
    if (st.previewLabel) st.previewLabel->show();
    if (st.previewPanel) st.previewPanel->show();
  } else {
    hidePreview();
  }
  if (st.actionRow) st.actionRow->show();
  if (st.progress) st.progress->setEnabled(true);
}

// Derives visible from loaded with the present filter and sort mode, refills the widget and
// restores the selection by id. It makes no request to the core, so it can run on each keystroke
// in the search field.
void TransferDialogs::rebuildTransferHistoryList(transferHistoryState& st) {
  if (!st.list) return;
  // Must be gathered before visible is replaced below: the selected rows still refer to the old
  // order, and afterwards the same row numbers could name other transfers.
  std::set<std::string> remembered;
  for (const QListWidgetItem* item : st.list->selectedItems()) {
    const int row = st.list->row(item);
    if (row >= 0 && row < static_cast<int>(st.visible.size())) {
      remembered.insert(std::string(TrimSpace(st.visible[static_cast<size_t>(row)].TransferID)));
    }
  }
  // The current transfer may not be among the selected rows, so it is added separately.
  if (!TrimSpace(st.currentID).empty()) remembered.insert(std::string(TrimSpace(st.currentID)));
  const auto f = st.filter();
  // The counterparty's label is passed in as a function because a transfer carries only
  // fingerprints; the contact names come from the host.
  st.visible = viewmodels::sortTransferList(
      viewmodels::filterTransferList(
          st.loaded, [this](const Transfer& t) { return transferCounterpartyLabel(t); }, f.Query,
          f.Direction, f.State),
      st.sortMode);
  // Shown over loaded: with 40 transfers loaded and 12 passing the filter, the label ends in
  // "12/40".
  if (st.section) {
    st.section->setText(qtext(norvex::Sprintf(
        "%s  ·  %d/%d", orFixed(texts().Files, "Files").toStdString(),
        static_cast<int64_t>(st.visible.size()), static_cast<int64_t>(st.loaded.size()))));
  }
  int current = -1;
  kit::withPreservedListScroll(st.list, !remembered.empty(), [&] {
    // Clearing and refilling would otherwise fire currentRowChanged, whose handler overwrites
    // currentID before the search below has used it. The details are refreshed once, after the
    // refill.
    const QSignalBlocker quiet(st.list);
    st.list->clear();
    for (const auto& t : st.visible) {
      st.list->addItem(qtext(viewmodels::fileListText(transferCounterpartyLabel(t), t, onDisk)));
    }
    // The transfer that was current has the first claim to stay current.
    for (size_t i = 0; i < st.visible.size() && current < 0; ++i) {
      if (st.visible[i].TransferID == st.currentID) current = static_cast<int>(i);
    }
    // If it was filtered out or is gone, the first remembered row takes over. With A current and B
    // and C also selected, a filter that hides A makes whichever of B and C is listed first
    // current.
    for (size_t i = 0; i < st.visible.size() && current < 0; ++i) {
      if (remembered.contains(std::string(TrimSpace(st.visible[i].TransferID)))) {
        current = static_cast<int>(i);
      }
    }
    if (current < 0) return;
    // Making a row current also selects it in this selection mode, so the loop below only has to
    // add the other remembered rows.
    st.list->setCurrentRow(current);
    for (size_t i = 0; i < st.visible.size(); ++i) {
      if (static_cast<int>(i) != current &&
          remembered.contains(std::string(TrimSpace(st.visible[i].TransferID)))) {
        st.list->item(static_cast<int>(i))->setSelected(true);
      }
    }
  });
  // Taken from the row actually chosen, since the signals that normally keep it in step were
  // blocked. With no row it becomes empty and the details fall back to the hint.
  st.currentID = current < 0 ? std::string() : st.visible[static_cast<size_t>(current)].TransferID;
  refreshTransferHistoryDetails(st);
}

// Fetches in a task and applies the result in the returned action. The timer, F5, the Refresh
// entry and finished downloads all come through here, and a call during a running load returns at
// once.
void TransferDialogs::reloadTransferHistory(const std::shared_ptr<transferHistoryState>& st) {
  if (st->loading) return;
  st->loading = true;
  QPointer<TransferDialogs> self(this);
  host_->runAsyncWithCompletion(
      [backend = backend, self,
       st](const norvex::Context& ctx) -> std::pair<UIAction, std::optional<norvex::Error>> {
        // Runs off the interface thread, so this part touches only the backend and local values;
        // the widgets and the state's lists are left to the action.
        auto transfers = backend->FileTransfers(ctx, "", kHistoryLimit);
        if (!transfers) return {nullptr, transfers.error()};
        auto* core = backend->core();
        if (core == nullptr) return {nullptr, norvex::NewError("file transfers are not available")};
        // The events count only in the signature: a new event of any transfer is a change.
        auto events = core->FilesModule().ListTransferEvents(ctx, "", kHistoryEventLimit);
        if (!events) return {nullptr, events.error()};
        return {[self, st, list = std::move(*transfers), events = std::move(*events)]() mutable {
                  if (!self) return;
                  // A successful load ends the run of failures, so a later error is shown again.
                  st->errorShown = false;
                  const auto f = st->filter();
                  // The filter and sort mode are part of the signature. A change to them since the
                  // last load therefore causes one more rebuild, even with the same transfers.
                  const uint64_t sig = viewmodels::transferListRefreshSignature(
                      list, events, "", f.Query, f.Direction, f.State, st->sortMode);
                  // In the usual tick nothing changed, and stopping here leaves the list, its
                  // scroll position and the selection untouched.
                  if (sig == st->lastSignature) return;
                  st->lastSignature = sig;
                  st->loaded = std::move(list);
                  self->rebuildTransferHistoryList(*st);
                },
                std::nullopt};
      },
      [self, st](const std::optional<norvex::Error>& err) {
        // Cleared before any return, since a flag left set would block every later load. It also
        // comes before the notice, so ticks go on while that is open and errorShown keeps their
        // failures silent.
        st->loading = false;
        if (!err || !self || st->errorShown) return;
        st->errorShown = true;
        dialogs::showError(self->host_->dialogHost(), err);
        // Closing the notice lets the next failure through.
        st->errorShown = false;
      });
}

// Asks once for a folder, then accepts all the transfers into it in one task. A cancelled prompt
// ends it before any status text or work.
void TransferDialogs::runTransferHistoryDownloads(const std::shared_ptr<transferHistoryState>& st,
                                                  std::vector<Transfer> transfers, bool retry) {
  if (transfers.empty()) return;
  const auto chosen =
      host_->promptDownloadDirectorySelection(orFixed(texts().TransferDestination, "Destination"));
  if (!chosen.second) return;
  host_->showTransientStatus(
      qtext(paths::transferQueueingStatusText(retry, static_cast<int>(transfers.size()))),
      kQueueingStatusMsec);
  auto* core = backend->core();
  if (core == nullptr) return;
  norvex::app::Files* files = &core->FilesModule();
  QPointer<TransferDialogs> self(this);
  host_->runAsync(
      [files, self, st, transfers = std::move(transfers), retry, folder = chosen.first](
          const norvex::Context& ctx) -> std::pair<UIAction, std::optional<norvex::Error>> {
        std::vector<Transfer> accepted;
        std::optional<norvex::Error> first;
        int failed = 0;
        // The transfers are accepted one after another, and a failure does not stop the rest. The
        // first error is kept for the case that none succeeds.
        for (const auto& t : transfers) {
          auto outcome = files->AcceptFileTransfer(ctx, TrimSpace(t.TransferID), folder);
          if (outcome.Err) {
            ++failed;
            if (!first) first = outcome.Err;
          } else {
            accepted.push_back(std::move(outcome.Transfer));
          }
        }
        // With nothing accepted there is nothing to reload, so the task ends with the first error
        // instead of a summary.
        if (accepted.empty()) return {nullptr, first};
        return {[self, st, id = accepted.front().TransferID,
                 count = static_cast<int>(accepted.size()), failed, retry] {
                  if (!self) return;
                  // Makes the first accepted transfer current, so the rebuild lands on it if the
                  // filters let it through.
                  st->currentID = id;
                  // Resetting the signature first makes the reload rebuild. If another load is
                  // already running, the reload is skipped but that load sees the 0 and rebuilds
                  // in its place.
                  st->lastSignature = 0;
                  self->reloadTransferHistory(st);
                  self->host_->refreshAll();
                  // Partial success gets a notice: of five transfers with two failures, it is
                  // given count 3 and failed 2. When all were accepted, no notice appears.
                  if (failed > 0) {
                    dialogs::showNoticeDialog(
                        self->host_->dialogHost(), nullptr, QString::fromUtf8(kHistoryTitle),
                        QString(), qtext(paths::transferStartedSummaryText(retry, count, failed)));
                  }
                },
                std::nullopt};
      });
}

// Builds the dialog, connects it to a shared state, starts the loading and blocks in the modal
// loop until it closes. The connections hold the state, so it lives at least as long as the
// widgets they belong to.
void TransferDialogs::showFilesDialog() {
  auto st = std::make_shared<transferHistoryState>();
  st->sortMode = settings::normalizeTransferListSortMode(host_->settings().FilesSort);
  auto* dialog = new QDialog(host_->parentWindow());
  st->dialog = dialog;
  dialog->setWindowTitle(QString::fromUtf8(kHistoryTitle));
  dialog->setModal(true);
  dialog->setMinimumSize(980, 560);
  auto* root = new QVBoxLayout(dialog);
  kit::styleDialogRoot(dialog, root);
  root->addWidget(kit::buildDialogTopBand());

  auto* splitter = new QSplitter(Qt::Horizontal, dialog);
  splitter->setChildrenCollapsible(false);
  auto* left = new QWidget(splitter);
  auto* lv = new QVBoxLayout(left);
  lv->setContentsMargins(0, 0, 0, 0);
  lv->setSpacing(8);
  st->section =
      kit::newPlainLabel(QString::fromUtf8(kHistoryTitle), QStringLiteral("sectionLabel"), false);
  lv->addWidget(st->section);

  // Both toolbars start without a parent; adding them to the left column's layout gives them their
  // owner.
  const auto toolbar = [] {
    auto* w = new QWidget;
    w->setObjectName(QStringLiteral("filterToolbar"));
    kit::enableStyledBackground(w);
    auto* h = new QHBoxLayout(w);
    h->setContentsMargins(8, 6, 8, 6);
    h->setSpacing(7);
    return std::pair{w, h};
  };
  auto [searchBar, sh] = toolbar();
  auto* search = new QLineEdit(searchBar);
  search->setObjectName(QStringLiteral("settingsInput"));
  search->setPlaceholderText(QStringLiteral("Search transfers..."));
  search->setClearButtonEnabled(true);
  kit::configureLineEditContextMenu(search);
  st->search = search;
  sh->addWidget(search, 1);
  auto* filters = new QPushButton(QStringLiteral("Filters..."), searchBar);
  filters->setObjectName(QStringLiteral("sidebarButton"));
  st->filtersButton = filters;
  sh->addWidget(filters);
  lv->addWidget(searchBar);

  auto [filterRow, fh] = toolbar();
  // The pickers get their first index here, before their listeners are attached further down, so
  // opening the dialog neither rebuilds the list nor saves settings.
  st->sortPicker = std::make_unique<kit::MenuPicker>(kSortLabels, sortIndex(st->sortMode));
  st->directionPicker =
      std::make_unique<kit::MenuPicker>(QStringList{"All Directions", "Incoming", "Outgoing"}, 0);
  st->statePicker = std::make_unique<kit::MenuPicker>(
      QStringList{"All States", "Pending", "In Progress", "Completed", "Failed"}, 0);
  st->sortPicker->widget()->setMinimumWidth(120);
  st->directionPicker->widget()->setMinimumWidth(130);
  st->statePicker->widget()->setMinimumWidth(120);
  fh->addWidget(st->sortPicker->widget());
  fh->addWidget(st->directionPicker->widget());
  fh->addWidget(st->statePicker->widget());
  fh->addStretch();
  filterRow->hide();
  st->filterRow = filterRow;
  lv->addWidget(filterRow);

  auto* list = new QListWidget(left);
  list->setObjectName(QStringLiteral("contactsList"));
  // Lets Ctrl and Shift pick several rows, which the bulk downloads and the summary are built on.
  list->setSelectionMode(QAbstractItemView::ExtendedSelection);
  list->setContextMenuPolicy(Qt::CustomContextMenu);
  st->list = list;
  lv->addWidget(list, 1);

  auto* actions = new QWidget(left);
  auto* grid = new QGridLayout(actions);
  grid->setContentsMargins(0, 0, 0, 0);
  grid->setSpacing(8);
  auto* progress = new QPushButton(orFixed(texts().FileProgress, "Progress"), actions);
  progress->setObjectName(QStringLiteral("sidebarButton"));
  auto* more = new QPushButton(QStringLiteral("More..."), actions);
  more->setObjectName(QStringLiteral("sidebarButton"));
  grid->addWidget(progress, 0, 0);
  grid->addWidget(more, 0, 1);
  actions->hide();
  st->actionRow = actions;
  st->progress = progress;
  st->more = more;
  lv->addWidget(actions);

  auto* right = new QWidget(splitter);
  auto* rv = new QVBoxLayout(right);
  rv->setContentsMargins(0, 0, 0, 0);
  rv->setSpacing(8);
  const auto header = kit::buildUtilityHeaderCard(
      QString::fromUtf8(kHistoryTitle),
      orFixed(texts().NoTransferSelected, "Select a transfer to inspect its details."));
  st->headerTitle = header.title;
  st->headerState = header.state;
  rv->addWidget(header.widget);
  const auto detailsPanel = kit::buildNamedDialogInsetPanel(QStringLiteral("inspectorPanel"));
  auto* details = kit::newPlainLabel(QString(), QStringLiteral("dialogInfoText"), true);
  details->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  detailsPanel.layout->addWidget(details);
  detailsPanel.widget->hide();
  st->details = details;
  st->detailsPanel = detailsPanel.widget;
  rv->addWidget(detailsPanel.widget);
  auto* previewLabel = kit::newPlainLabel(orFixed(texts().PreviewLabel, "Preview"),
                                          QStringLiteral("sectionLabel"), false);
  previewLabel->hide();
  st->previewLabel = previewLabel;
  rv->addWidget(previewLabel);
  const auto previewPanel = kit::buildNamedDialogInsetPanel(QStringLiteral("previewInsetPanel"));
  auto* image = new QLabel;
  image->setObjectName(QStringLiteral("previewImageWell"));
  image->setAlignment(Qt::AlignCenter);
  image->setMinimumHeight(180);
  image->setStyleSheet(QStringLiteral("background: transparent; border: 0; padding: 0;"));
  image->hide();
  auto* info = kit::newPlainLabel(
      orFixed(texts().PreviewUnavailable, "No image preview available for this item."),
      QStringLiteral("previewInfoText"), true);
  info->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  previewPanel.layout->addWidget(image);
  previewPanel.layout->addWidget(info);
  previewPanel.widget->hide();
  st->previewImage = image;
  st->previewInfo = info;
  st->previewPanel = previewPanel.widget;
  rv->addWidget(previewPanel.widget);
  rv->addStretch();

  splitter->addWidget(left);
  splitter->addWidget(right);
  // The list keeps its width when the dialog grows, and the details side takes the extra space.
  splitter->setStretchFactor(0, 0);
  splitter->setStretchFactor(1, 1);
  splitter->setSizes({320, 640});
  kit::styleAdvancedDialogShell(splitter, left, right, actions);
  root->addWidget(splitter, 1);
  auto* close = new QPushButton(orFixed(texts().Close, "Close"));
  root->addWidget(kit::buildTrailingDialogButtons({close}));
  connect(close, &QPushButton::clicked, dialog, &QDialog::accept);

  // Behaviour.
  const auto applyFilterRow = [st] {
    // Text in the search field keeps the filters open by itself: with filtersExpanded false and
    // "report" typed, the row is shown, and clearing the field hides it.
    const bool shown =
        st->filtersExpanded || (st->search && !st->search->text().trimmed().isEmpty());
    if (st->filterRow) st->filterRow->setVisible(shown);
    if (st->filtersButton) {
      st->filtersButton->setText(shown ? QStringLiteral("Hide Filters")
                                       : QStringLiteral("Filters..."));
    }
  };
  connect(filters, &QPushButton::clicked, dialog, [st, applyFilterRow] {
    st->filtersExpanded = !st->filtersExpanded;
    applyFilterRow();
  });
  // Filters what is already loaded, so typing does not wait for the core.
  connect(search, &QLineEdit::textChanged, dialog, [this, st, applyFilterRow] {
    applyFilterRow();
    rebuildTransferHistoryList(*st);
  });
  // The pickers belong to the state, so their listeners hold it weakly.
  const std::weak_ptr<transferHistoryState> weak = st;
  // The index is ignored because filter() reads both pickers itself.
  const auto rebuild = [this, weak](int) {
    if (auto held = weak.lock()) rebuildTransferHistoryList(*held);
  };
  st->directionPicker->onCurrentIndexChanged(rebuild);
  st->statePicker->onCurrentIndexChanged(rebuild);
  st->sortPicker->onCurrentIndexChanged([this, weak](int index) {
    auto held = weak.lock();
    if (!held) return;
    held->sortMode = index >= 0 && index < 4 ? kSortModes[static_cast<size_t>(index)] : "newest";
    rebuildTransferHistoryList(*held);
    // The list sorts by the new mode whether or not the save succeeds.
    settings::GUISettings next = host_->settings();
    // A copy of the settings with only the sort mode changed is saved. The window adopts it once
    // the save has succeeded; on failure it keeps its settings and the error is reported.
    next.FilesSort = held->sortMode;
    QPointer<TransferDialogs> me(this);
    host_->runAsync(
        [backend = backend, me,
         next](const norvex::Context& ctx) -> std::pair<UIAction, std::optional<norvex::Error>> {
          if (auto saved = backend->SaveSettings(ctx, next); !saved)
            return {nullptr, saved.error()};
          return {[me, next] {
                    if (me) me->host_->adoptSettings(next);
                  },
                  std::nullopt};
        });
  });

  // Shared by the button, the list's shortcuts and the double click. It goes by currentID, so a
  // transfer that has left loaded opens nothing.
  const auto openProgress = [this, st] {
    auto [t, found] = viewmodels::findTransferByID(st->loaded, st->currentID);
    if (found) showFileProgressDialogByTransferID(t.TransferID);
  };
  connect(progress, &QPushButton::clicked, dialog, openProgress);
  kit::configureListPrimaryActionShortcuts(list, openProgress);
  connect(list, &QListWidget::itemDoubleClicked, dialog,
          [this, st, openProgress](QListWidgetItem* item) {
            const int row = st->list ? st->list->row(item) : -1;
            if (row < 0 || row >= static_cast<int>(st->visible.size())) return;
            // Set from the clicked row before openProgress, which looks only at currentID.
            st->currentID = st->visible[static_cast<size_t>(row)].TransferID;
            refreshTransferHistoryDetails(*st);
            openProgress();
          });
  // Keeps currentID in step with the keyboard and mouse. Row -1, an emptied list for example,
  // clears it.
  connect(list, &QListWidget::currentRowChanged, dialog, [this, st](int row) {
    st->currentID = row >= 0 && row < static_cast<int>(st->visible.size())
                        ? st->visible[static_cast<size_t>(row)].TransferID
                        : std::string();
    refreshTransferHistoryDetails(*st);
  });
  // Needed beside currentRowChanged: a selection can grow or shrink while the current row stays,
  // as with Select All, and the view must then switch between one transfer and the summary.
  connect(list, &QListWidget::itemSelectionChanged, dialog,
          [this, st] { refreshTransferHistoryDetails(*st); });
  kit::configureListSelectAllShortcut(list, [list] { kit::selectAllListRows(list); });
  kit::configureFindShortcut(dialog, [search] { kit::focusSearchField(search); });
  kit::configureSearchInputEscape(search, list);
  kit::configureWidgetShortcut(dialog, QStringLiteral("F5"), [this, st] {
    // If a load is already running, the call below returns at once, but the 0 still makes that
    // load rebuild the list.
    st->lastSignature = 0;
    reloadTransferHistory(st);
  });

  // Entries of the More and context menus, each only when it can act.
  const auto addDownloads = [this, st](QMenu* menu, const std::vector<Transfer>& from,
                                       const QString& downloadLabel, const QString& retryLabel) {
    // Offers the download entry first, then the retry one. recoverableTransfers decides which
    // transfers qualify for each, and an entry with none is left out.
    for (const bool retry : {false, true}) {
      auto qualifying = viewmodels::recoverableTransfers(from, retry);
      if (qualifying.empty()) continue;
      connect(
          menu->addAction(retry ? retryLabel : downloadLabel), &QAction::triggered, menu,
          [this, st, qualifying, retry] { runTransferHistoryDownloads(st, qualifying, retry); });
    }
  };
  const QString downloadSelected = orFixed(texts().DownloadSelected, "Download Selected");
  const QString retrySelected = orFixed(texts().RetrySelected, "Retry Selected");
  const auto addCopyPath = [this, st](QMenu* menu) {
    const auto paths = st->selectedPaths();
    if (paths.empty()) return;
    // A separator is added only below other entries, so the menu does not begin with one.
    if (!menu->isEmpty()) menu->addSeparator();
    std::string joined;
    // One path per line with no line break at the end, so a single path is copied as it is.
    for (const auto& p : paths) joined += (joined.empty() ? "" : "\n") + p;
    connect(menu->addAction(orFixed(texts().CopyPath, "Copy Path")), &QAction::triggered, menu,
            [this, joined] {
              host_->copyTextToClipboardNotice(
                  QString::fromUtf8(kHistoryTitle), qtext(joined),
                  orFixed(texts().CopiedPath, "Path copied to the clipboard."));
            });
  };
  connect(more, &QPushButton::clicked, dialog,
          [this, st, addDownloads, addCopyPath, downloadSelected, retrySelected] {
            // The menu lives on the stack, which works because exec below returns only after it
            // closes, and its actions are handled before then.
            QMenu menu(st->dialog);
            kit::configureFloatingMenu(&menu);
            addDownloads(&menu, st->selected(), downloadSelected, retrySelected);
            // Works on every row that passes the filter, selected or not, so a search can serve to
            // choose a batch.
            addDownloads(&menu, st->visible, orFixed(texts().DownloadVisible, "Download Visible"),
                         orFixed(texts().RetryVisible, "Retry Visible"));
            addCopyPath(&menu);
            if (!menu.isEmpty()) menu.addSeparator();
            connect(menu.addAction(orFixed(texts().Refresh, "Refresh")), &QAction::triggered, &menu,
                    [this, st] {
                      st->lastSignature = 0;
                      reloadTransferHistory(st);
                    });
            menu.exec(QCursor::pos());
          });
  connect(list, &QListWidget::customContextMenuRequested, dialog,
          [this, st, addDownloads, addCopyPath, downloadSelected, retrySelected,
           progress](const QPoint& pos) {
            if (!st->list) return;
            QListWidgetItem* item = st->list->itemAt(pos);
            QMenu menu(st->list);
            kit::configureFloatingMenu(&menu);
            const QString selectAll = orFixed(texts().SelectAll, "Select All");
            // Over the empty area only Select All makes sense, and if it cannot be offered either,
            // no menu opens.
            if (item == nullptr) {
              if (!kit::addListSelectAllMenuAction(&menu, st->list, selectAll,
                                                   [st] { kit::selectAllListRows(st->list); })) {
                return;
              }
              menu.exec(st->list->viewport()->mapToGlobal(pos));
              return;
            }
            const int row = st->list->row(item);
            // Set here because the branch below blocks the signal that would do it.
            if (row >= 0 && row < static_cast<int>(st->visible.size())) {
              st->currentID = st->visible[static_cast<size_t>(row)].TransferID;
            }
            if (item->isSelected()) {
              const QSignalBlocker quiet(st->list);
              // A right click inside a selection must not reduce it to one row. NoUpdate moves
              // only the current row, so with five rows selected the menu still acts on five.
              st->list->setCurrentItem(item, QItemSelectionModel::NoUpdate);
            } else {
              // Outside the selection, the clicked row becomes current and selected, and the
              // signals run as for a normal click.
              st->list->setCurrentItem(item);
            }
            refreshTransferHistoryDetails(*st);
            if (kit::addListSelectAllMenuAction(&menu, st->list, selectAll,
                                                [st] { kit::selectAllListRows(st->list); })) {
              menu.addSeparator();
            }
            // Bulk entries are for several rows only.
            if (st->list->selectedItems().size() > 1) {
              addDownloads(&menu, st->selected(), downloadSelected, retrySelected);
            }
            addCopyPath(&menu);
            connect(menu.addAction(orFixed(texts().FileProgress, "Progress")), &QAction::triggered,
                    &menu, [progress] {
                      // Goes through the button so that its enabled state decides: with several
                      // transfers chosen it is off and this entry does nothing.
                      if (progress && progress->isEnabled()) progress->click();
                    });
            menu.exec(st->list->viewport()->mapToGlobal(pos));
          });

  // Puts the header and buttons into their empty form, which is what shows until the first load
  // arrives.
  refreshTransferHistoryDetails(*st);
  // The timer first fires after a whole interval, so the first load is started by hand.
  reloadTransferHistory(st);
  auto* timer = new QTimer(dialog);
  timer->setInterval(kHistoryTickMsec);
  connect(timer, &QTimer::timeout, dialog, [this, st] { reloadTransferHistory(st); });
  timer->start();
  st->timer = timer;
  // The dialog is a child of the host's window and could be destroyed with it during the modal
  // loop; the guarded pointer then turns null and the cleanup is skipped.
  QPointer<QDialog> held(dialog);
  dialogs::runModalDialog(dialog);
  if (held) {
    // deleteLater waits for the event loop, so the timer is stopped first to keep the closed
    // dialog from loading again.
    timer->stop();
    held->deleteLater();
  }
}

}  // namespace dovavarod::transfers
