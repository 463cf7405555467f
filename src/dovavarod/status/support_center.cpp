// The Support Center: three sections (Transfer Support, Delivery Support, Network &
// Diagnostics), each with a header whose summary loads in the background, its deep tools (the
// full status dialogs) and an inline block of lists and actions.
//
// Every read and every action runs as a task; a result is applied only while the dialog lives
// and its section is still the current one, so a late result after a section switch or after
// the dialog closed changes nothing. Loads are neither cancelled nor numbered: the last result
// to arrive wins.
#include <QCursor>
#include <QHBoxLayout>
#include <QMenu>
#include <QPlainTextEdit>
#include <memory>

#include "dovavarod/dialogs/notices.h"
#include "dovavarod/kit/chrome.h"
#include "dovavarod/kit/context_menus.h"
#include "dovavarod/kit/menu_picker.h"
#include "dovavarod/kit/styling.h"
#include "dovavarod/paths/desktop_path.h"
#include "dovavarod/status/status_internal.h"
#include "dovavarod/status/support_center_internal.h"
#include "dovavarod/viewmodels/mailbox_texts.h"
#include "dovavarod/viewmodels/network_texts.h"
#include "dovavarod/viewmodels/support_texts.h"
#include "dovavarod/viewmodels/transfer_details.h"
#include "dovavarod/viewmodels/transfer_list.h"
#include "norvex/app/files.h"
#include "norvex/app/mailbox.h"
#include "norvex/app/messaging.h"
#include "norvex/app/network.h"
#include "norvex/base/format.h"
#include "norvex/base/text.h"

namespace dovavarod::status {

using norvex::TrimSpace;
using norvex::files::Transfer;
namespace vm = viewmodels;

// Returning a reference lets a caller install or replace the gate, which starts out empty. The
// tasks call it through passGate just before their real work, with a name: "summary:" plus the
// row, "transfers", "accept", "delivery", "retry", "discard", "network", "snapshot", "queueTool"
// or "repair". A gate that blocks holds that task back, so results can be made to arrive late or
// in another order. It is read without a lock, so set it while no task is running.
std::function<void(const std::string&)>& supportCenterTaskGate() {
  static std::function<void(const std::string&)> gate;
  return gate;
}

namespace {

// How many records the summaries count, and the queue tools' batch.
constexpr int kSupportSummaryLimit = 256;
constexpr int kSupportToolBatch = 128;
constexpr const char* kSupportTitle = "Support Center...";

// Called from inside the tasks, so the gate runs off the interface thread and must not touch
// widgets. With no gate set this does nothing.
void passGate(const std::string& what) {
  if (const auto& gate = supportCenterTaskGate()) gate(what);
}

// One open dialog's widgets, lists and selections, shared by its signal handlers and its running
// tasks. The widgets are QPointers because a task can hold the state longer than the dialog lives:
// once the dialog is deleted they read null, which is why the code tests them before use. Apart
// from the tasks' own result slots, the state is read and changed on the interface thread.
struct supportCenterState {
  QPointer<QDialog> dialog;
  QPointer<QListWidget> sections;
  QPointer<QLabel> title;
  QPointer<QLabel> state;
  QPointer<QLabel> details;
  QPointer<QPushButton> deepTools;
  QPointer<QPushButton> refresh;
  // Rows of the three sections in the sections list, filled in before the blocks are built. A row
  // of -1 means the section is not in the list; isCurrent then answers false and its loads do
  // nothing.
  int transferPos = 0;
  int deliveryPos = -1;
  int networkPos = -1;

  // Transfer Support.
  QPointer<QLabel> transferTitle;
  QPointer<QWidget> transferToolbar;
  // Owned by the state and not by the dialog, unlike the widgets around it. Its change callback
  // must therefore hold the state weakly, or state and picker would keep each other alive.
  std::unique_ptr<kit::MenuPicker> transferPicker;
  QPointer<QListWidget> transferList;
  QPointer<QWidget> transferPanel;
  QPointer<QLabel> transferDetail;
  QPointer<QWidget> transferButtons;
  QPointer<QPushButton> progress;
  QPointer<QPushButton> transferMore;
  int transferFilter = 0;
  // Row i of transferList shows transfers[i]. Replace both together: the row handler turns a row
  // into an ID through this vector.
  std::vector<Transfer> transfers;
  // The selection is kept as an ID and not as a row, so a reload can find the same transfer again
  // after rows have moved. Empty means nothing is selected.
  std::string selectedTransfer;

  // Delivery Support.
  QPointer<QWidget> queueToolsRow;
  QPointer<QPushButton> queueTools;
  QPointer<QLabel> deliveryTitle;
  QPointer<QWidget> deliveryToolbar;
  std::unique_ptr<kit::MenuPicker> deliveryPicker;
  QPointer<QListWidget> deliveryList;
  QPointer<QWidget> deliveryPanel;
  QPointer<QLabel> deliveryDetail;
  QPointer<QWidget> deliveryButtons;
  QPointer<QPushButton> retry;
  QPointer<QPushButton> deliveryMore;
  int deliveryFilter = 0;
  // Row i of deliveryList shows deliveryItems[i]; networkItems stands in the same relation to
  // networkList.
  std::vector<vm::deliverySupportItem> deliveryItems;
  std::string selectedDelivery;

  // Network & Diagnostics.
  QPointer<QLabel> networkTitle;
  QPointer<QListWidget> networkList;
  QPointer<QWidget> networkPanel;
  QPointer<QLabel> networkDetail;
  QPointer<QWidget> networkButtons;
  QPointer<QPushButton> refreshReachability;
  QPointer<QPushButton> republish;
  QPointer<QLabel> snapshotTitle;
  QPointer<QWidget> snapshotToolbar;
  std::unique_ptr<kit::MenuPicker> snapshotPicker;
  QPointer<QPlainTextEdit> reader;
  QPointer<QWidget> copyRow;
  QPointer<QPushButton> copy;
  int snapshotMode = 0;
  // What the Copy button takes. It is kept apart from the reader's text, so the loading and
  // failure lines shown there do not end up on the clipboard.
  std::string snapshotText;
  std::vector<vm::networkSupportItem> networkItems;
  std::string selectedNetwork;

  int currentRow() const { return sections ? sections->currentRow() : -1; }
  // The test a late result has to pass before it is applied. The row >= 0 part matters for a
  // missing section: its position is -1, and so is currentRow() when nothing is selected, so
  // without it the two would match and a load would run for a section that does not exist.
  bool isCurrent(int row) const { return dialog && row >= 0 && currentRow() == row; }

  // The section's widgets in their order from top to bottom. The build functions add them to the
  // layout from this list, so the order here is the order on screen, and a widget left out here is
  // neither placed nor hidden on a section switch.
  std::vector<QWidget*> blockOf(int row) const {
    if (row == transferPos) {
      return {transferTitle, transferToolbar, transferList, transferPanel, transferButtons};
    }
    if (row == deliveryPos) {
      return {queueToolsRow, deliveryTitle, deliveryToolbar,
              deliveryList,  deliveryPanel, deliveryButtons};
    }
    if (row == networkPos) {
      return {networkTitle,  networkList,     networkPanel, networkButtons,
              snapshotTitle, snapshotToolbar, reader,       copyRow};
    }
    return {};
  }
  // What shows with the section: all but the item panels and button rows.
  std::vector<QWidget*> shownWith(int row) const {
    if (row == transferPos) return {transferTitle, transferToolbar, transferList};
    if (row == deliveryPos) return {queueToolsRow, deliveryTitle, deliveryToolbar, deliveryList};
    // networkButtons is included here, unlike the button rows of the other two sections, because
    // its commands act on this device and need no selected item.
    if (row == networkPos) {
      return {networkTitle,    networkList, networkButtons, snapshotTitle,
              snapshotToolbar, reader,      copyRow};
    }
    return {};
  }
};
using statePtr = std::shared_ptr<supportCenterState>;

// Null for a row outside the table, which covers -1 for no selection. The result points into the
// table of vm::supportSections(), and the summary callbacks keep it until their task has ended, so
// that table has to outlive them.
const vm::supportSectionInfo* sectionAt(int row) {
  if (row < 0 || row >= vm::kSupportSectionCount) return nullptr;
  return &vm::supportSections()[static_cast<size_t>(row)];
}

QString loadingText(const StatusDialogs& w) { return orFixed(w.texts().Loading, "Loading..."); }

// Runs work as a task; then, on the interface thread while the dialog lives, done with the
// work's result or its error.
template <typename T>
void supportTask(StatusDialogs& w, const statePtr& st, std::string what,
                 std::function<norvex::Result<T>(const norvex::Context&)> work,
                 std::function<void(T)> ok, std::function<void(const norvex::Error&)> failed) {
  // The completion is handed just an error, so the value travels in this shared slot. The work
  // fills it before it returns and the completion reads it afterwards, so the two threads do not
  // use it at the same time. It stays empty when the work failed.
  auto result = std::make_shared<std::optional<T>>();
  w.host().runAsyncWithCompletion(
      [work = std::move(work), what = std::move(what),
       result](const norvex::Context& ctx) -> std::pair<UIAction, std::optional<norvex::Error>> {
        // The gate comes before the work, so a held task has not read or changed anything yet.
        passGate(what);
        auto got = work(ctx);
        if (!got) return {nullptr, got.error()};
        *result = std::move(*got);
        return {nullptr, std::nullopt};
      },
      [st, result, ok = std::move(ok),
       failed = std::move(failed)](const std::optional<norvex::Error>& err) {
        if (!st->dialog) return;  // closed meanwhile: the result goes nowhere
        if (err) {
          if (failed) failed(*err);
          return;
        }
        if (ok && *result) ok(std::move(**result));
      });
}

// Takes QPointers and skips the null ones, so callers may pass buttons of a dialog that is already
// gone.
void setButtonsEnabled(const std::vector<QPointer<QPushButton>>& buttons, bool enabled) {
  for (const auto& b : buttons) {
    if (b) b->setEnabled(enabled);
  }
}

// --- Summaries ---

void loadSupportSectionSummary(StatusDialogs& w, const statePtr& st, int row, bool showErrors);

norvex::Result<vm::supportSummary> loadTransferSupportSummary(bridge::Core& core,
                                                              const norvex::Context& ctx) {
  auto transfers = core.FilesModule().ListTransfers(ctx, "", kSupportSummaryLimit);
  if (!transfers) return norvex::Fail(transfers.error());
  return vm::transferSupportSummary(*transfers);
}

// Makes three reads in turn and gives up at the first that fails, so the section shows a complete
// summary or none. The receipt and mailbox counts are taken from reads limited to 256 records,
// while DeliveryQueue is given no limit.
norvex::Result<vm::supportSummary> loadDeliverySupportSummary(bridge::Core& core,
                                                              const norvex::Context& ctx) {
  auto receipts = core.MessagingModule().ReceiptQueue(ctx, kSupportSummaryLimit);
  if (!receipts) return norvex::Fail(receipts.error());
  auto outbound = core.MessagingModule().DeliveryQueue(ctx);
  if (!outbound) return norvex::Fail(outbound.error());
  auto& mailbox = core.MailboxModule();
  auto queue = mailbox.MailboxQueue(ctx, kSupportSummaryLimit);
  if (!queue) return norvex::Fail(queue.error());
  return vm::deliverySupportSummary(receipts->size(), outbound->size(), queue->size(),
                                    mailbox.ConfiguredMailboxDelegates().size(),
                                    mailbox.MailboxState());
}

norvex::Result<vm::supportSummary> loadNetworkSupportSummary(bridge::Core& core) {
  auto& network = core.NetworkModule();
  auto status = network.DHTStatus();
  if (!status) return norvex::Fail(status.error());
  const int peers = static_cast<int>(network.DiscoveredPeers().size());
  // Connectivity may be absent, which the summary gets as a null pointer. Otherwise the pointer
  // refers to this local, so it is good for the length of the call below and must not be kept.
  const auto connectivity = network.ConnectivityState();
  return vm::networkSupportSummary(peers, connectivity ? &*connectivity : nullptr, *status);
}

// Fills the header for one section: the loading texts at once, then the result of a task. The task
// picks its reader by row, and both callbacks give up when another section has become current. An
// error falls back to the section's fixed state text, and a dialog reports it just when showErrors
// is set, which the Refresh button does and the automatic reloads do not.
void loadSupportSectionSummary(StatusDialogs& w, const statePtr& st, int row, bool showErrors) {
  const auto* section = sectionAt(row);
  if (section == nullptr) return;
  if (st->state) st->state->setText(loadingText(w));
  if (st->details) {
    st->details->setText(
        qtext(vm::supportSectionDetailsText("Loading summary...", section->details)));
  }
  // The callbacks reach the window through this pointer, which is null once StatusDialogs is
  // destroyed. The task itself captures the backend instead, since a QPointer to an interface
  // object is not for use on another thread.
  QPointer<StatusDialogs> self(&w);
  supportTask<vm::supportSummary>(
      w, st, "summary:" + std::to_string(row),
      [backend = w.backend(), row](const norvex::Context& ctx) {
        auto& core = *backend->core();
        if (row == vm::kSupportTransferRow) return loadTransferSupportSummary(core, ctx);
        if (row == vm::kSupportDeliveryRow) return loadDeliverySupportSummary(core, ctx);
        return loadNetworkSupportSummary(core);
      },
      [st, row, section](vm::supportSummary got) {
        if (!st->isCurrent(row)) return;
        // A summary with a blank state keeps the section's fixed state text, so the header line
        // does not go empty.
        const std::string state(TrimSpace(got.state));
        if (st->state) st->state->setText(qtext(state.empty() ? section->state : state));
        if (st->details) {
          st->details->setText(qtext(vm::supportSectionDetailsText(got.details, section->details)));
        }
      },
      [self, st, row, section, showErrors](const norvex::Error& err) {
        if (!st->isCurrent(row)) return;
        if (st->state) st->state->setText(qtext(section->state));
        if (st->details) {
          st->details->setText(qtext(
              vm::supportSectionDetailsText("Summary unavailable right now.", section->details)));
        }
        if (showErrors && self) dialogs::showError(self->host().dialogHost(), err);
      });
}

// --- Deep tools ---

std::vector<std::pair<std::string, std::function<void()>>> supportSectionActions(
    StatusDialogs& w, const supportCenterState& st, int row) {
  // Pairs the labels the view model gives for this row and delivery filter with the command each
  // one runs, in the same order. The label text is the key: whatever is not one of the three
  // tested below opens the Network dialog, so a new or reworded label needs its own branch here. A
  // row outside the table gives an empty list.
  std::vector<std::pair<std::string, std::function<void()>>> out;
  if (sectionAt(row) == nullptr) return out;
  QPointer<StatusDialogs> self(&w);
  for (const std::string& label : vm::supportSectionActionLabels(row, st.deliveryFilter)) {
    std::function<void()> run;
    if (label == "Transfer History...") {
      run = [self] {
        if (self) self->host().showFilesDialog();
      };
    } else if (label == "Mailbox...") {
      run = [self] {
        if (self) self->showMailboxDialog();
      };
    } else if (label == "Outbox...") {
      run = [self] {
        if (self) self->showOutboxDialog();
      };
    } else {
      run = [self] {
        if (self) self->showNetworkDialog();
      };
    }
    out.emplace_back(label, std::move(run));
  }
  return out;
}

// The button's text and visibility follow from the labels alone; the commands are built again when
// it is clicked. The labels depend on the delivery filter as well as the row, so this has to run
// again when either changes.
void updateDeepToolsButton(StatusDialogs& w, supportCenterState& st, int row) {
  if (!st.deepTools) return;
  std::vector<std::string> labels;
  for (const auto& a : supportSectionActions(w, st, row)) labels.push_back(a.first);
  const auto b = vm::deepToolsButtonFor(labels);
  st.deepTools->setText(qtext(b.text));
  st.deepTools->setEnabled(b.visible);
  st.deepTools->setVisible(b.visible);
}

// No tool does nothing, a single tool runs straight away without a menu, and two or more open a
// menu at the cursor.
void openDeepTools(StatusDialogs& w, supportCenterState& st, int row) {
  auto tools = supportSectionActions(w, st, row);
  if (tools.empty()) return;
  if (tools.size() == 1) {
    tools.front().second();
    return;
  }
  // popup() returns while the menu is still open, so the menu lives on the heap and deletes itself
  // when it closes. The button as parent removes it with the dialog if it is still open then.
  auto* menu = new QMenu(st.deepTools);
  menu->setAttribute(Qt::WA_DeleteOnClose);
  kit::configureFloatingMenu(menu);
  for (auto& [label, run] : tools) {
    QObject::connect(menu->addAction(qtext(label)), &QAction::triggered, menu, run);
  }
  menu->popup(QCursor::pos());
}

// --- Transfer Support ---

void updateSupportTransferDetail(StatusDialogs& w, supportCenterState& st);

// Looks the transfer up by ID in the last loaded list and returns a copy, so the caller can keep
// it across a reload that replaces the list. The flag is false when nothing is selected or the
// transfer is no longer listed.
std::pair<Transfer, bool> selectedSupportTransfer(const supportCenterState& st) {
  return vm::findTransferByID(st.transfers, st.selectedTransfer);
}

// Drops the selection and everything that shows it, but leaves the list's highlighted row and the
// loaded transfers alone; callers that reload clear those themselves.
void clearTransferSelection(supportCenterState& st) {
  st.selectedTransfer.clear();
  if (st.transferDetail) st.transferDetail->clear();
  if (st.transferPanel) st.transferPanel->hide();
  if (st.transferButtons) st.transferButtons->hide();
  setButtonsEnabled({st.progress, st.transferMore}, false);
}

// Empties the list and the detail at once, then refills them from a task, putting the selection
// back by ID if the transfer is still listed. Nothing happens while another section is current,
// because showSupportSection loads the list again when this one is opened.
void reloadSupportTransfers(StatusDialogs& w, const statePtr& st, bool showErrors) {
  const int row = st->transferPos;
  if (!st->isCurrent(row)) return;
  // Has to be read first: clearTransferSelection below empties selectedTransfer, and clearing the
  // list can also fire currentRowChanged with -1, whose handler does the same.
  const std::string remembered = trimmed(st->selectedTransfer);
  st->transfers.clear();
  if (st->transferList) st->transferList->clear();
  clearTransferSelection(*st);
  if (st->transferTitle) {
    st->transferTitle->setText(qtext(vm::supportTransferFilterTitle(st->transferFilter)));
  }
  QPointer<StatusDialogs> self(&w);
  // Copied here so that the task does not read the state, which the interface thread may change
  // while it runs.
  const int filter = st->transferFilter;
  supportTask<std::vector<Transfer>>(
      w, st, "transfers",
      [backend = w.backend(),
       filter](const norvex::Context& ctx) -> norvex::Result<std::vector<Transfer>> {
        auto all = backend->core()->FilesModule().ListTransfers(ctx, "", vm::kSupportTransferFetch);
        if (!all) return norvex::Fail(all.error());
        // The filter is applied to what the limited fetch returned, so it works on the fetched
        // records and not on the whole store.
        return vm::supportTransfersShown(std::move(*all), filter);
      },
      [self, st, row, remembered](std::vector<Transfer> shown) {
        if (!self || !st->isCurrent(row) || !st->transferList) return;
        st->transfers = std::move(shown);
        // Cleared a second time because two reloads can be out together. Both emptied the list
        // when they started, so without this the second result would be appended to the rows of
        // the first.
        st->transferList->clear();
        int current = -1;
        const auto onDisk = [](const Transfer& t) {
          return !paths::transferDesktopPath(t).empty();
        };
        for (size_t i = 0; i < st->transfers.size(); ++i) {
          const auto& t = st->transfers[i];
          // The row texts are built here and not in the task because the counterparty label comes
          // from the host, whose reads belong to the interface thread.
          st->transferList->addItem(
              qtext(vm::fileListText(self->host().transferCounterpartyLabel(t), t, onDisk)));
          // Finds the row of the transfer that was selected before. With "b" remembered and the
          // IDs "a", "b", "c" loaded, current becomes 1; if "b" is gone it stays -1 and nothing is
          // selected.
          if (!remembered.empty() && trimmed(t.TransferID) == remembered) {
            current = static_cast<int>(i);
          }
        }
        if (current >= 0) {
          // The ID is set before the row, so it is already right when setCurrentRow fires the row
          // handler, which sets the same ID and updates the detail.
          st->selectedTransfer = st->transfers[static_cast<size_t>(current)].TransferID;
          st->transferList->setCurrentRow(current);
        } else {
          st->transferList->setCurrentRow(-1);
          st->selectedTransfer.clear();
        }
        // Called directly because setCurrentRow emits nothing when the row does not change, for
        // instance from -1 to -1, and the detail and buttons must match the selection in that case
        // too.
        updateSupportTransferDetail(*self, *st);
      },
      [self, st, row, showErrors](const norvex::Error& err) {
        if (!st->isCurrent(row)) return;
        st->transfers.clear();
        if (st->transferList) st->transferList->clear();
        // Also hides the panel and the buttons, so a failed load leaves an empty list with no
        // command that could act on an old transfer.
        clearTransferSelection(*st);
        if (showErrors && self) dialogs::showError(self->host().dialogHost(), err);
      });
}

// Brings the panel and the buttons in line with selectedTransfer. It hides the panel first and
// shows it again once the transfer is found, so an ID that is no longer in the list leaves no old
// detail behind.
void updateSupportTransferDetail(StatusDialogs& w, supportCenterState& st) {
  if (st.transferDetail) st.transferDetail->clear();
  if (st.transferPanel) st.transferPanel->hide();
  const auto [t, found] = selectedSupportTransfer(st);
  setButtonsEnabled({st.progress, st.transferMore}, found);
  if (st.transferButtons) st.transferButtons->setVisible(found);
  if (!found) return;
  if (st.transferDetail) {
    st.transferDetail->setText(
        qtext(vm::formatTransferDetails(w.host().transferCounterpartyLabel(t), w.texts(), t,
                                        !paths::transferDesktopPath(t).empty())));
  }
  if (st.transferPanel) st.transferPanel->show();
}

// After a download: the returned transfer selected, the window, summary and list reloaded.
void afterSupportDownload(StatusDialogs& w, const statePtr& st, const Transfer& got) {
  // Set before the reload, which remembers this ID and selects its row again. If the current
  // filter does not show the transfer, the reload ends with nothing selected.
  st->selectedTransfer = got.TransferID;
  w.host().refreshAll();
  loadSupportSectionSummary(w, st, st->transferPos, false);
  reloadSupportTransfers(w, st, false);
}

// Accepts a transfer in one of two ways. A first download goes to the remembered download folder
// through the host; a retry asks for a path first and goes to the files module with it. Success
// selects and reloads the transfer, while an error is shown and leaves the list as it is.
void runSupportDownload(StatusDialogs& w, const statePtr& st, const Transfer& t, bool retry) {
  std::string destination;
  if (retry) {
    const auto chosen = w.host().promptTransferDestination(t);
    if (!chosen.second) return;  // a cancelled prompt does nothing
    destination = chosen.first;
  }
  // The accept returns only when the download ended, which can take minutes.
  w.host().showTransientStatus(
      QString::fromLatin1(retry ? "Queueing retry..." : "Queueing download..."),
      kQueueingStatusMsec);
  auto* files = &w.core().FilesModule();
  // A copy taken on the interface thread, where the settings may be read; the accept below runs
  // off it and works from this copy.
  const settings::GUISettings folders = w.host().settings();
  QPointer<StatusDialogs> self(&w);
  // The task holds the host itself and does not go through self, because accepting into the quick
  // folder is the one host call made off the interface thread.
  supportTask<Transfer>(
      w, st, "accept",
      [host = w.sharedHost(), files, t, folders, retry,
       destination](const norvex::Context& ctx) -> norvex::Result<Transfer> {
        if (!retry) return host->acceptTransferToQuickDestination(ctx, *files, t, folders);
        auto outcome = files->AcceptFileTransfer(ctx, TrimSpace(t.TransferID), destination);
        if (outcome.Err) return norvex::Fail(*outcome.Err);
        return outcome.Transfer;
      },
      [self, st, retry](Transfer got) {
        if (!self) return;
        // Just the quick download updates the remembered folder. A retry went to a path chosen for
        // this one transfer, and that choice does not change where later downloads go.
        if (!retry) {
          self->host().rememberDownloadDirectory(got.LocalPath);
        }
        afterSupportDownload(*self, st, got);
      },
      [self](const norvex::Error& err) {
        if (self) dialogs::showError(self->host().dialogHost(), err);
      });
}

// Builds the More menu from the state of the selected transfer: first at most one primary action,
// then the entries that need the file on disk, then Copy Path. The actions capture copies of the
// transfer or its path, so they still act on the transfer the menu was opened for if the list
// reloads meanwhile.
void showSupportTransferMenu(StatusDialogs& w, const statePtr& st) {
  const auto [t, found] = selectedSupportTransfer(*st);
  if (!found || !st->transferButtons) return;
  const auto& text = w.texts();
  const std::string desktop = paths::transferDesktopPath(t);
  auto* menu = new QMenu(st->transferButtons);
  menu->setAttribute(Qt::WA_DeleteOnClose);
  kit::configureFloatingMenu(menu);
  QPointer<StatusDialogs> self(&w);
  const auto add = [menu](const QString& label, std::function<void()> run) {
    QObject::connect(menu->addAction(label), &QAction::triggered, menu, std::move(run));
  };
  switch (vm::classifyTransferPrimaryAction(!desktop.empty(), t)) {
    case vm::transferPrimaryOpen:
      add(orFixed(text.OpenItem, "Open"), [self, path = t.LocalPath] {
        if (self) self->host().openTransferPath(path, false);
      });
      break;
    case vm::transferPrimaryDownload:
      add(qtext(text.DownloadFile), [self, st, t] {
        if (self) runSupportDownload(*self, st, t, false);
      });
      break;
    case vm::transferPrimaryRetryDownload:
      add(qtext(text.RetryDownload), [self, st, t] {
        if (self) runSupportDownload(*self, st, t, true);
      });
      break;
    default:
      break;
  }
  // These two need a desktop path that was found, while Copy Path further down needs just a
  // non-blank LocalPath. A transfer with a LocalPath but an empty desktop path therefore offers
  // Copy Path without Show in Folder or Send File.
  if (!desktop.empty()) {
    add(orFixed(text.ShowInFolder, "Show in Folder"), [self, path = t.LocalPath] {
      if (self) self->host().openTransferPath(path, true);
    });
    add(orFixed(text.SendFileLabel, "Send File"), [self, desktop] {
      if (self) self->host().promptAndSendExistingLocalPaths({desktop});
    });
  }
  if (const std::string path = trimmed(t.LocalPath); !path.empty()) {
    add(orFixed(text.CopyPath, "Copy Path"), [self, path] {
      if (!self) return;
      self->host().copyTextToClipboardNotice(
          QString::fromLatin1(kSupportTitle), qtext(path),
          orFixed(self->texts().CopiedPath, "Path copied to the clipboard."));
    });
  }
  // Deleted by hand because WA_DeleteOnClose acts when a menu closes, and this one was not opened.
  if (menu->actions().isEmpty()) {
    delete menu;
    return;
  }
  menu->popup(QCursor::pos());
}

// --- Delivery Support ---

void updateDeliverySupportDetail(StatusDialogs& w, supportCenterState& st);
void runQueueTool(StatusDialogs& w, const statePtr& st, int tool);

// Returns a copy of the first item whose trimmed key matches. Keys have to be distinct across
// receipts, mailbox and outbox items, or selecting the second of two equal keys would show the
// first. An item with a blank key cannot be selected, since a blank key means no selection.
std::pair<vm::deliverySupportItem, bool> selectedDeliverySupportItem(const supportCenterState& st) {
  const std::string key = trimmed(st.selectedDelivery);
  if (key.empty()) return {{}, false};
  for (const auto& item : st.deliveryItems) {
    if (trimmed(item.Key) == key) return {item, true};
  }
  return {{}, false};
}

void reloadDeliverySupportItems(StatusDialogs& w, const statePtr& st, bool showErrors) {
  const int row = st->deliveryPos;
  if (!st->isCurrent(row)) return;
  // Saved before the lines below clear it, so the callback can select the same item again after
  // the reload.
  const std::string remembered = trimmed(st->selectedDelivery);
  st->deliveryItems.clear();
  st->selectedDelivery.clear();
  if (st->deliveryList) st->deliveryList->clear();
  if (st->deliveryDetail) st->deliveryDetail->clear();
  if (st->deliveryTitle) {
    st->deliveryTitle->setText(qtext(vm::deliverySupportFilterTitle(st->deliveryFilter)));
  }
  // With the items and the selection gone, this finds nothing and so hides the panel and the
  // button row until the new items arrive.
  updateDeliverySupportDetail(w, *st);
  QPointer<StatusDialogs> self(&w);
  const int filter = st->deliveryFilter;
  supportTask<std::vector<vm::deliverySupportItem>>(
      w, st, "delivery",
      [backend = w.backend(),
       filter](const norvex::Context& ctx) -> norvex::Result<std::vector<vm::deliverySupportItem>> {
        // The list is put together from three queues, and a failure in one fails the whole load,
        // so a partly filled list is not shown as if it were complete. The filter is applied at
        // the end, over what was read.
        auto& core = *backend->core();
        auto receipts = core.MessagingModule().ReceiptQueue(ctx, vm::kDeliverySupportFetch);
        if (!receipts) return norvex::Fail(receipts.error());
        auto mailbox = core.MailboxModule().MailboxQueue(ctx, vm::kDeliverySupportFetch);
        if (!mailbox) return norvex::Fail(mailbox.error());
        auto outbox = core.MessagingModule().DeliveryQueue(ctx);
        if (!outbox) return norvex::Fail(outbox.error());
        return vm::deliverySupportItems(*receipts, *mailbox, *outbox, filter);
      },
      [self, st, row, remembered](std::vector<vm::deliverySupportItem> items) {
        if (!self || !st->isCurrent(row) || !st->deliveryList) return;
        st->deliveryItems = std::move(items);
        st->deliveryList->clear();
        int current = -1;
        for (size_t i = 0; i < st->deliveryItems.size(); ++i) {
          const auto& item = st->deliveryItems[i];
          st->deliveryList->addItem(qtext(
              vm::deliverySupportRowText(item, self->host().contactLabel(item.Conversation))));
          if (!remembered.empty() && trimmed(item.Key) == remembered) {
            current = static_cast<int>(i);
          }
        }
        if (current >= 0) {
          // Key first, then row, as in reloadSupportTransfers: the row handler fires inside
          // setCurrentRow and updates the detail from the key.
          st->selectedDelivery = st->deliveryItems[static_cast<size_t>(current)].Key;
          st->deliveryList->setCurrentRow(current);
        } else {
          st->deliveryList->setCurrentRow(-1);
          st->selectedDelivery.clear();
        }
        updateDeliverySupportDetail(*self, *st);
      },
      [self, st, row, showErrors](const norvex::Error& err) {
        // Needs self even when errors are not shown, because resetting the detail goes through
        // StatusDialogs.
        if (!st->isCurrent(row) || !self) return;
        st->deliveryItems.clear();
        st->selectedDelivery.clear();
        if (st->deliveryList) st->deliveryList->clear();
        if (st->deliveryDetail) st->deliveryDetail->clear();
        updateDeliverySupportDetail(*self, *st);
        if (showErrors) dialogs::showError(self->host().dialogHost(), err);
      });
}

// Resets the panel, the buttons and the retry label, then fills them again if the selected item is
// still listed. The retry label follows the item's Kind, since the same button runs a different
// command for each: Retry Now for outbox, Deliver Ready for mailbox, Retry Receipt for the rest.
void updateDeliverySupportDetail(StatusDialogs& w, supportCenterState& st) {
  if (st.deliveryDetail) st.deliveryDetail->clear();
  if (st.deliveryPanel) st.deliveryPanel->hide();
  setButtonsEnabled({st.retry, st.deliveryMore}, false);
  // Set back before the lookup, since a receipt does not set the label itself and would otherwise
  // keep the text of the item selected before it.
  if (st.retry) st.retry->setText(QStringLiteral("Retry Receipt"));
  const auto [item, found] = selectedDeliverySupportItem(st);
  if (st.deliveryButtons) st.deliveryButtons->setVisible(found);
  if (!found) return;
  const std::string label = w.host().contactLabel(item.Conversation);
  std::string detail;
  if (item.Kind == "outbox") {
    detail = vm::formatOutboxDetails(w.texts(), item.Outbox, label);
    if (st.retry) st.retry->setText(orFixed(w.texts().OutboxRetryNow, "Retry Now"));
  } else if (item.Kind == "mailbox") {
    detail = vm::formatMailboxDetails(w.texts(), item.Mailbox, label);
    if (st.retry) st.retry->setText(QStringLiteral("Deliver Ready"));
  } else {
    detail = vm::formatReceiptDetails(label, w.texts(), item.Receipt);
  }
  if (st.deliveryDetail) st.deliveryDetail->setText(qtext(detail));
  if (st.deliveryPanel) st.deliveryPanel->show();
  setButtonsEnabled({st.retry, st.deliveryMore}, true);
}

// Run after a successful retry or discard, with the main window refreshed just when asked. The
// reload then finds the item by its key, or ends with no selection if the action removed it from
// the queue.
void afterDeliveryAction(StatusDialogs& w, const statePtr& st, bool refreshWindow) {
  if (refreshWindow) w.host().refreshAll();
  loadSupportSectionSummary(w, st, st->deliveryPos, false);
  reloadDeliverySupportItems(w, st, false);
}

// Retry and Discard Receipt: the item's buttons stay disabled while the call runs.
void runDeliveryItemAction(StatusDialogs& w, const statePtr& st, const std::string& what,
                           std::function<norvex::Result<bool>(const norvex::Context&)> work,
                           bool refreshWindow) {
  // The buttons come back through updateDeliverySupportDetail. On failure it is called directly
  // and enables them for the item still selected; on success it runs at the end of the reload,
  // when the new items are known.
  setButtonsEnabled({st->retry, st->deliveryMore}, false);
  QPointer<StatusDialogs> self(&w);
  supportTask<bool>(
      w, st, what, std::move(work),
      [self, st, refreshWindow](bool) {
        if (self) afterDeliveryAction(*self, st, refreshWindow);
      },
      [self, st](const norvex::Error& err) {
        if (!self) return;
        updateDeliverySupportDetail(*self, *st);
        dialogs::showError(self->host().dialogHost(), err);
      });
}

// The three kinds differ in reach. A receipt is retried alone, by its message ID. An outbox item
// starts a pass over pending deliveries with a batch of 128, and a mailbox item runs the Deliver
// Ready queue tool, so both of these can act on more than the selected item.
void retryDeliveryItem(StatusDialogs& w, const statePtr& st) {
  const auto [item, found] = selectedDeliverySupportItem(*st);
  if (!found) return;
  auto backend = w.backend();
  if (item.Kind == "mailbox") {
    runQueueTool(w, st, 1);
    return;
  }
  if (item.Kind == "outbox") {
    // Without the connectivity service no pass runs, so there is nothing to report.
    if (!backend->core()->NetworkModule().ConnectivityPresent()) {
      dialogs::showError(w.host().dialogHost(), errNetworkNotRunning);
      return;
    }
    runDeliveryItemAction(
        w, st, "retry",
        [backend](const norvex::Context& ctx) -> norvex::Result<bool> {
          const auto pass =
              backend->core()->MessagingModule().RetryPendingDeliveries(ctx, kSupportToolBatch);
          // The pass reports its error inside its result, so it is turned into a failed Result
          // here; otherwise a failed pass would count as success and no error would be shown.
          if (pass.Err) return norvex::Fail(*pass.Err);
          return true;
        },
        true);
    return;
  }
  // Reached for a receipt, the kind left over after the two branches above. The message ID is
  // copied into the task, because the selection may change while it runs.
  runDeliveryItemAction(
      w, st, "retry",
      [backend, id = item.Receipt.MessageID](const norvex::Context& ctx) -> norvex::Result<bool> {
        auto done = backend->core()->MessagingModule().RetryReceiptQueue(ctx, id);
        if (!done) return norvex::Fail(done.error());
        return true;
      },
      true);
}

// Takes the ID from the menu entry and not from the current selection, so it discards the receipt
// the menu was opened on. The main window is not refreshed afterwards, just the summary and the
// list.
void discardReceipt(StatusDialogs& w, const statePtr& st, const std::string& id) {
  auto backend = w.backend();
  runDeliveryItemAction(
      w, st, "discard",
      [backend, id](const norvex::Context& ctx) -> norvex::Result<bool> {
        auto done = backend->core()->MessagingModule().DiscardReceiptQueue(ctx, id);
        if (!done) return norvex::Fail(done.error());
        return true;
      },
      false);
}

// Tools 0 Sync Queue, 1 Deliver Ready, 2 Import Inbox, 3 Publish Mailbox.
void runQueueTool(StatusDialogs& w, const statePtr& st, int tool) {
  auto backend = w.backend();
  // Depositing and importing need the connectivity service; without it no pass runs.
  if ((tool == 1 || tool == 2) && !backend->core()->NetworkModule().ConnectivityPresent()) {
    dialogs::showError(w.host().dialogHost(), errNetworkNotRunning);
    return;
  }
  // Uses runAsync and not supportTask, so the outcome is still reported when the dialog has been
  // closed meanwhile. Errors returned below are shown by the host.
  QPointer<StatusDialogs> self(&w);
  w.host().runAsync(
      [backend, self, st,
       tool](const norvex::Context& ctx) -> std::pair<UIAction, std::optional<norvex::Error>> {
        passGate("queueTool");
        auto& mailbox = backend->core()->MailboxModule();
        std::string notice;
        switch (tool) {
          case 0: {
            auto sync = mailbox.SyncMailboxQueue(ctx, kSupportToolBatch);
            if (!sync) return {nullptr, sync.error()};
            // The counts come from the sync result: 5 tracked, 2 resolved and 1 pruned read
            // "Mailbox queue synced · 5 tracked · 2 resolved · 1 pruned".
            notice = norvex::Sprintf(
                "Mailbox queue synced  \u00b7  %d tracked  \u00b7  %d resolved  \u00b7  %d pruned",
                sync->Tracked, sync->Resolved, sync->Pruned);
            break;
          }
          case 1: {
            auto pass = mailbox.DepositMailboxQueue(ctx, kSupportToolBatch);
            // An error takes precedence over the count, so a pass that deposited some items and
            // then failed shows the error and no notice.
            if (pass.Err) return {nullptr, pass.Err};
            notice = norvex::Sprintf("Deposited %d mailbox-backed items", pass.Deposited);
            break;
          }
          case 2: {
            auto n = mailbox.ProcessMailboxInbox(ctx, kSupportToolBatch);
            if (!n) return {nullptr, n.error()};
            notice = norvex::Sprintf("Imported %d mailbox inbox items", *n);
            break;
          }
          // Publish Mailbox, tool 3, and also whatever number has no case above, so a new tool
          // needs its own case before this one.
          default: {
            auto done = mailbox.PublishMailboxToDHT(ctx);
            if (!done) return {nullptr, done.error()};
            notice = "Republished the current mailbox advertisement.";
            break;
          }
        }
        // This action runs on the interface thread, so the notice text, made in the task, is
        // carried along as a copy. The section is reloaded just while the dialog lives; the window
        // refresh and the notice happen either way, as long as StatusDialogs exists.
        return {[self, st, notice] {
                  if (!self) return;
                  if (st->dialog) {
                    loadSupportSectionSummary(*self, st, st->deliveryPos, false);
                    reloadDeliverySupportItems(*self, st, false);
                  }
                  self->host().refreshAll();
                  dialogs::showNoticeDialog(self->host().dialogHost(), nullptr,
                                            QString::fromLatin1(kSupportTitle), QString(),
                                            qtext(notice));
                },
                std::nullopt};
      });
}

// --- Network & Diagnostics ---

void updateNetworkSupportDetail(StatusDialogs& w, supportCenterState& st);

std::pair<vm::networkSupportItem, bool> selectedNetworkSupportItem(const supportCenterState& st) {
  const std::string key = trimmed(st.selectedNetwork);
  if (key.empty()) return {{}, false};
  for (const auto& item : st.networkItems) {
    if (trimmed(item.Key) == key) return {item, true};
  }
  return {{}, false};
}

// Shows a peer or, for other kinds, a bootstrap. No buttons are touched here, because the commands
// of this section do not depend on the selected item.
void updateNetworkSupportDetail(StatusDialogs& w, supportCenterState& st) {
  if (st.networkDetail) st.networkDetail->clear();
  if (st.networkPanel) st.networkPanel->hide();
  const auto [item, found] = selectedNetworkSupportItem(st);
  if (!found) return;
  const std::string detail = item.Kind == "peer"
                                 ? vm::formatDiscoveryPeerDetails(w.texts(), item.Peer)
                                 : vm::networkSupportBootstrapDetails(item.Bootstrap);
  if (st.networkDetail) st.networkDetail->setText(qtext(detail));
  if (st.networkPanel) st.networkPanel->show();
}

// Works like the other two reloads, with the selection restored by key, but has no filter and no
// title to update. A failed DHT status fails the whole load, so peers are not listed without their
// bootstraps.
void reloadNetworkSupportItems(StatusDialogs& w, const statePtr& st, bool showErrors) {
  const int row = st->networkPos;
  if (!st->isCurrent(row)) return;
  // Must be read before selectedNetwork is cleared below, or the callback would have no key to
  // look for.
  const std::string remembered = trimmed(st->selectedNetwork);
  st->networkItems.clear();
  st->selectedNetwork.clear();
  if (st->networkList) st->networkList->clear();
  updateNetworkSupportDetail(w, *st);
  QPointer<StatusDialogs> self(&w);
  supportTask<std::vector<vm::networkSupportItem>>(
      w, st, "network",
      [backend = w.backend()](
          const norvex::Context&) -> norvex::Result<std::vector<vm::networkSupportItem>> {
        auto& network = backend->core()->NetworkModule();
        auto status = network.DHTStatus();
        if (!status) return norvex::Fail(status.error());
        return vm::networkSupportItems(network.DiscoveredPeers(), *status);
      },
      [self, st, row, remembered](std::vector<vm::networkSupportItem> items) {
        if (!self || !st->isCurrent(row) || !st->networkList) return;
        st->networkItems = std::move(items);
        st->networkList->clear();
        int current = -1;
        for (size_t i = 0; i < st->networkItems.size(); ++i) {
          st->networkList->addItem(qtext(vm::networkSupportRowText(st->networkItems[i])));
          if (!remembered.empty() && trimmed(st->networkItems[i].Key) == remembered) {
            current = static_cast<int>(i);
          }
        }
        if (current >= 0) {
          st->selectedNetwork = st->networkItems[static_cast<size_t>(current)].Key;
          st->networkList->setCurrentRow(current);
        } else {
          st->networkList->setCurrentRow(-1);
          st->selectedNetwork.clear();
        }
        updateNetworkSupportDetail(*self, *st);
      },
      [self, st, row, showErrors](const norvex::Error& err) {
        if (!st->isCurrent(row) || !self) return;
        st->networkItems.clear();
        st->selectedNetwork.clear();
        if (st->networkList) st->networkList->clear();
        updateNetworkSupportDetail(*self, *st);
        if (showErrors) dialogs::showError(self->host().dialogHost(), err);
      });
}

void setSnapshotModeTexts(supportCenterState& st) {
  const auto& mode = vm::supportSnapshotModeFor(st.snapshotMode);
  if (st.snapshotTitle) st.snapshotTitle->setText(QString::fromLatin1(mode.name));
  if (st.copy) st.copy->setText(QString::fromLatin1(mode.copy));
}

// Shows the diagnostics in the form the picker has chosen. Both modes read the same diagnostics
// JSON; the mode decides what text supportSnapshotText makes of it, so a switch between them runs
// a new load.
void loadSupportSnapshot(StatusDialogs& w, const statePtr& st, bool showErrors) {
  const int row = st->networkPos;
  if (!st->isCurrent(row)) return;
  const int mode = st->snapshotMode;
  setSnapshotModeTexts(*st);
  if (st->reader) st->reader->setPlainText(loadingText(w));
  QPointer<StatusDialogs> self(&w);
  supportTask<std::string>(
      w, st, "snapshot",
      [backend = w.backend(), mode](const norvex::Context& ctx) -> norvex::Result<std::string> {
        auto json = backend->core()->NetworkModule().DiagnosticsJSON(ctx);
        if (!json) return norvex::Fail(json.error());
        return vm::supportSnapshotText(*json, mode);
      },
      [st, row, mode](std::string text) {
        // The mode is checked as well as the section. If mode 0 is still loading when the user
        // picks mode 1, the first result arrives with snapshotMode at 1 and is dropped, so its
        // text cannot appear under the other mode's title.
        if (!st->isCurrent(row) || st->snapshotMode != mode) return;
        st->snapshotText = std::move(text);
        if (st->reader) st->reader->setPlainText(qtext(st->snapshotText));
      },
      [self, st, row, mode, showErrors](const norvex::Error& err) {
        if (!st->isCurrent(row) || st->snapshotMode != mode) return;
        // Emptied so that Copy does nothing after a failure, although the reader then shows the
        // failure line.
        st->snapshotText.clear();
        if (st->reader) {
          st->reader->setPlainText(QString::fromLatin1(vm::supportSnapshotModeFor(mode).failure));
        }
        if (showErrors && self) dialogs::showError(self->host().dialogHost(), err);
      });
}

// Runs one of the two network commands: publish sends this device's identity to DHT discovery,
// otherwise the STUN candidates are gathered. Like runQueueTool it goes through runAsync, so the
// notice appears even if the dialog was closed. Afterwards the summary and the peer list are
// reloaded, but not the snapshot text.
void runNetworkRepair(StatusDialogs& w, const statePtr& st, bool publish) {
  QPointer<StatusDialogs> self(&w);
  w.host().runAsync([backend = w.backend(), self, st, publish](const norvex::Context& ctx)
                        -> std::pair<UIAction, std::optional<norvex::Error>> {
    passGate("repair");
    auto& network = backend->core()->NetworkModule();
    auto done = publish ? network.PublishSelfToDHT(ctx) : network.GatherSTUNToDHT(ctx);
    if (!done) return {nullptr, done.error()};
    return {[self, st, publish] {
              if (!self) return;
              if (st->dialog) {
                loadSupportSectionSummary(*self, st, st->networkPos, false);
                reloadNetworkSupportItems(*self, st, false);
              }
              self->host().refreshAll();
              dialogs::showNoticeDialog(
                  self->host().dialogHost(), nullptr, QString::fromLatin1(kSupportTitle), QString(),
                  publish ? QStringLiteral("Republished this device's identity to DHT discovery.")
                          : QStringLiteral("Refreshed current reachability and STUN-observed "
                                           "network candidates."));
            },
            std::nullopt};
  });
}

// --- Sections ---

void showSupportSection(StatusDialogs& w, const statePtr& st, int row) {
  // Everything is hidden before the new section's widgets are shown, so the function needs no
  // record of the section shown before. Item panels and their button rows stay hidden after this,
  // until a selected item brings them back.
  for (int r : {st->transferPos, st->deliveryPos, st->networkPos}) {
    for (QWidget* widget : st->blockOf(r)) {
      if (widget != nullptr) widget->hide();
    }
  }
  const auto* section = sectionAt(row);
  // No section is selected: the header asks for one, and both Deep Tools and Refresh are switched
  // off because they act on the current row.
  if (section == nullptr) {
    if (st->title) st->title->setText(QString::fromLatin1(kSupportTitle));
    if (st->state) st->state->setText(QStringLiteral("Select a section."));
    if (st->details) st->details->clear();
    if (st->deepTools) {
      st->deepTools->setEnabled(false);
      st->deepTools->hide();
      st->deepTools->setText(QStringLiteral("Deep Tools..."));
    }
    if (st->refresh) st->refresh->setEnabled(false);
    return;
  }
  if (st->title) st->title->setText(QString::fromUtf8(section->title));
  if (st->state) st->state->setText(QString::fromUtf8(section->state));
  if (st->details) st->details->setText(qtext(vm::supportSectionDetailsText("", section->details)));
  updateDeepToolsButton(w, *st, row);
  if (st->refresh) st->refresh->setEnabled(true);
  for (QWidget* widget : st->shownWith(row)) {
    if (widget != nullptr) widget->show();
  }
  // Has to follow the fixed texts set above, since it replaces them with the loading texts; the
  // other way round they would hide that a load is running. The loads test isCurrent, which holds
  // here because the list already reports the new row when its change signal fires.
  loadSupportSectionSummary(w, st, row, false);
  if (row == st->transferPos) {
    reloadSupportTransfers(w, st, false);
  } else if (row == st->deliveryPos) {
    reloadDeliverySupportItems(w, st, false);
  } else if (row == st->networkPos) {
    reloadNetworkSupportItems(w, st, false);
    loadSupportSnapshot(w, st, false);
  }
}

// Starts the same loads as opening the section, but with errors shown. Each load reports its own
// error, so a failing network section can show up to three. With no row selected nothing happens:
// sectionAt gives null and isCurrent is false for -1.
void refreshSupportSection(StatusDialogs& w, const statePtr& st) {
  const int row = st->currentRow();
  loadSupportSectionSummary(w, st, row, true);
  if (row == st->transferPos) {
    reloadSupportTransfers(w, st, true);
  } else if (row == st->deliveryPos) {
    reloadDeliverySupportItems(w, st, true);
  } else if (row == st->networkPos) {
    reloadNetworkSupportItems(w, st, true);
    loadSupportSnapshot(w, st, true);
  }
}

// A label, a list, a panel: the pieces the three blocks share.
QLabel* newSectionLabel(const QString& text) {
  return kit::newPlainLabel(text, QStringLiteral("sectionLabel"), false);
}

// The layout makes the picker's widget a child of the bar, while the picker object stays with the
// state. The trailing stretch keeps the widget at the left.
QWidget* newFilterToolbar(kit::MenuPicker& picker, int minWidth) {
  auto* bar = new QWidget;
  bar->setObjectName(QStringLiteral("filterToolbar"));
  kit::enableStyledBackground(bar);
  auto* layout = new QHBoxLayout(bar);
  layout->setContentsMargins(8, 6, 8, 6);
  layout->setSpacing(7);
  picker.widget()->setMinimumWidth(minWidth);
  layout->addWidget(picker.widget());
  layout->addStretch(1);
  return bar;
}

// Returned as a pair because the two are used separately: the panel is shown or hidden with the
// selection, and the label gets the text. The text can be selected, so that details can be copied
// from it.
std::pair<QWidget*, QLabel*> newDetailPanel(const char* role) {
  kit::Panel panel = kit::buildNamedDialogInsetPanel(QStringLiteral("inspectorPanel"));
  QLabel* label = kit::newPlainLabel(QString(), QStringLiteral("dialogInfoText"), true);
  label->setProperty("supportText", QString::fromLatin1(role));
  label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  panel.layout->addWidget(label);
  return {panel.widget, label};
}

QPushButton* newSidebarButton(const QString& text, const char* role) {
  auto* b = new QPushButton(text);
  b->setObjectName(QStringLiteral("sidebarButton"));
  b->setProperty("statusCommand", QString::fromLatin1(role));
  return b;
}

// The stretch comes before the buttons and so pushes them to the right edge.
QWidget* newButtonRow(const QList<QPushButton*>& buttons) {
  kit::ButtonRow row = kit::newDialogButtonRow();
  row.layout->addStretch(1);
  for (auto* b : buttons) row.layout->addWidget(b);
  return row.widget;
}

QStringList qlist(const std::vector<std::string>& texts) {
  QStringList out;
  for (const auto& t : texts) out << qtext(t);
  return out;
}

// The statusList property is what tells the lists apart, since they come from the same factory;
// statustest::listOf searches by it.
QListWidget* newSupportList(const char* role, int minHeight) {
  QListWidget* list = newInspectorList();
  list->setProperty("statusList", QString::fromLatin1(role));
  list->setMinimumHeight(minHeight);
  return list;
}

void buildTransferBlock(StatusDialogs& w, const statePtr& st, QVBoxLayout* right) {
  st->transferTitle = newSectionLabel(QStringLiteral("Recent Transfers"));
  st->transferPicker =
      std::make_unique<kit::MenuPicker>(qlist(vm::supportTransferFilterNames()), 0);
  st->transferToolbar = newFilterToolbar(*st->transferPicker, 150);
  st->transferList = newSupportList("transfers", 160);
  auto [panel, detail] = newDetailPanel("transferDetail");
  st->transferPanel = panel;
  st->transferDetail = detail;
  st->progress = newSidebarButton(orFixed(w.texts().FileProgress, "Progress"), "progress");
  st->transferMore = newSidebarButton(QStringLiteral("More..."), "transferMore");
  st->transferButtons = newButtonRow({st->progress, st->transferMore});
  // blockOf reads the pointers set above, so the widgets must exist before this loop, which uses
  // them without a null check. They start hidden and showSupportSection reveals those of the
  // current section.
  for (QWidget* widget : st->blockOf(st->transferPos)) {
    right->addWidget(widget);
    widget->hide();
  }
  QDialog* dialog = st->dialog;
  // The callback is stored in the picker and the picker belongs to the state, so a shared pointer
  // here would form a cycle and the state would not be freed. The connections below may hold it
  // shared, because they end when the dialog, their context object, is deleted.
  const std::weak_ptr<supportCenterState> weak = st;
  QPointer<StatusDialogs> self(&w);
  st->transferPicker->onCurrentIndexChanged([self, weak](int index) {
    auto held = weak.lock();
    if (!held || !self) return;
    held->transferFilter = index;
    reloadSupportTransfers(*self, held, false);
  });
  QObject::connect(st->transferList, &QListWidget::currentRowChanged, dialog, [&w, st](int row) {
    // A reload empties the transfers before it clears the list, so the row is checked against the
    // vector's size. Row -1, sent when the current item goes away, clears the selection.
    if (row >= 0 && row < static_cast<int>(st->transfers.size())) {
      st->selectedTransfer = st->transfers[static_cast<size_t>(row)].TransferID;
      updateSupportTransferDetail(w, *st);
    } else {
      clearTransferSelection(*st);
    }
  });
  const auto openProgress = [&w, st] {
    const auto [t, found] = selectedSupportTransfer(*st);
    if (found) w.host().showFileProgressDialog(t);
  };
  QObject::connect(st->transferList, &QListWidget::itemDoubleClicked, dialog,
                   [st, openProgress](QListWidgetItem* item) {
                     // Making the item current fires the row handler, which sets selectedTransfer;
                     // openProgress reads that, so this has to come first.
                     if (st->transferList) st->transferList->setCurrentItem(item);
                     openProgress();
                   });
  QObject::connect(st->progress, &QPushButton::clicked, dialog, openProgress);
  QObject::connect(st->transferMore, &QPushButton::clicked, dialog,
                   [&w, st] { showSupportTransferMenu(w, st); });
}

void buildDeliveryBlock(StatusDialogs& w, const statePtr& st, QVBoxLayout* right) {
  st->queueTools = newSidebarButton(QStringLiteral("Queue Tools..."), "queueTools");
  st->queueToolsRow = newButtonRow({st->queueTools});
  st->deliveryTitle = newSectionLabel(QStringLiteral("Recent Delivery Items"));
  st->deliveryPicker =
      std::make_unique<kit::MenuPicker>(qlist(vm::deliverySupportFilterNames()), 0);
  st->deliveryToolbar = newFilterToolbar(*st->deliveryPicker, 140);
  st->deliveryList = newSupportList("delivery", 160);
  auto [panel, detail] = newDetailPanel("deliveryDetail");
  st->deliveryPanel = panel;
  st->deliveryDetail = detail;
  st->retry = newSidebarButton(QStringLiteral("Retry Receipt"), "retry");
  st->deliveryMore = newSidebarButton(QStringLiteral("More..."), "deliveryMore");
  st->deliveryButtons = newButtonRow({st->retry, st->deliveryMore});
  for (QWidget* widget : st->blockOf(st->deliveryPos)) {
    right->addWidget(widget);
    widget->hide();
  }
  QDialog* dialog = st->dialog;
  const std::weak_ptr<supportCenterState> weak = st;
  QPointer<StatusDialogs> self(&w);
  st->deliveryPicker->onCurrentIndexChanged([self, weak](int index) {
    auto held = weak.lock();
    if (!held || !self) return;
    held->deliveryFilter = index;
    // The Deep Tools labels depend on the delivery filter, so the button would offer the previous
    // filter's tools without this.
    if (held->isCurrent(held->deliveryPos)) updateDeepToolsButton(*self, *held, held->deliveryPos);
    reloadDeliverySupportItems(*self, held, false);
  });
  QObject::connect(st->deliveryList, &QListWidget::currentRowChanged, dialog, [&w, st](int row) {
    st->selectedDelivery = row >= 0 && row < static_cast<int>(st->deliveryItems.size())
                               ? st->deliveryItems[static_cast<size_t>(row)].Key
                               : std::string();
    updateDeliverySupportDetail(w, *st);
  });
  QObject::connect(st->deliveryList, &QListWidget::itemDoubleClicked, dialog,
                   [st](QListWidgetItem* item) {
                     if (st->deliveryList) st->deliveryList->setCurrentItem(item);
                     // Goes through the button, so a double click follows the same rule as a click
                     // and does nothing while a retry has it disabled.
                     if (st->retry && st->retry->isEnabled()) st->retry->click();
                   });
  QObject::connect(st->retry, &QPushButton::clicked, dialog,
                   [&w, st] { retryDeliveryItem(w, st); });
  QObject::connect(st->deliveryMore, &QPushButton::clicked, dialog, [&w, st] {
    // Looked up again at click time, as the list may have been reloaded since the item was
    // selected.
    const auto [item, found] = selectedDeliverySupportItem(*st);
    // Only a receipt has an entry; a menu without one is not shown.
    if (!found || item.Kind != "receipt" || !st->deliveryButtons) return;
    auto* menu = new QMenu(st->deliveryButtons);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    kit::configureFloatingMenu(menu);
    QObject::connect(menu->addAction(QStringLiteral("Discard Receipt")), &QAction::triggered, menu,
                     [&w, st, id = item.Receipt.MessageID] { discardReceipt(w, st, id); });
    menu->popup(QCursor::pos());
  });
  QObject::connect(st->queueTools, &QPushButton::clicked, dialog, [&w, st] {
    if (!st->queueToolsRow) return;
    auto* menu = new QMenu(st->queueToolsRow);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    kit::configureFloatingMenu(menu);
    // The number handed to runQueueTool is the entry's position here, so Import Inbox is 2. Moving
    // or inserting a name means changing the switch and the connectivity check there too. It is
    // captured by value, because the counter moves on before an entry is clicked.
    int tool = 0;
    for (const char* name : {"Sync Queue", "Deliver Ready", "Import Inbox", "Publish Mailbox"}) {
      QObject::connect(menu->addAction(QString::fromLatin1(name)), &QAction::triggered, menu,
                       [&w, st, tool] { runQueueTool(w, st, tool); });
      ++tool;
    }
    menu->popup(QCursor::pos());
  });
}

void buildNetworkBlock(StatusDialogs& w, const statePtr& st, QVBoxLayout* right) {
  st->networkTitle = newSectionLabel(QStringLiteral("Peers and Bootstraps"));
  st->networkList = newSupportList("network", 140);
  auto [panel, detail] = newDetailPanel("networkDetail");
  st->networkPanel = panel;
  st->networkDetail = detail;
  st->refreshReachability =
      newSidebarButton(QStringLiteral("Refresh Reachability"), "refreshReachability");
  st->republish = newSidebarButton(QStringLiteral("Republish Identity"), "republishIdentity");
  st->networkButtons = newButtonRow({st->refreshReachability, st->republish});
  st->snapshotTitle = newSectionLabel(QStringLiteral("Support Snapshot"));
  st->snapshotPicker = std::make_unique<kit::MenuPicker>(
      QStringList{QStringLiteral("Support Snapshot"), QStringLiteral("Raw Diagnostics")}, 0);
  st->snapshotToolbar = newFilterToolbar(*st->snapshotPicker, 150);
  st->reader = new QPlainTextEdit;
  st->reader->setObjectName(QStringLiteral("utilityReaderWell"));
  st->reader->setReadOnly(true);
  st->reader->setMinimumHeight(180);
  kit::configurePlainTextEditContextMenu(st->reader);
  st->copy = newSidebarButton(QStringLiteral("Copy Snapshot"), "copySnapshot");
  st->copyRow = newButtonRow({st->copy});
  for (QWidget* widget : st->blockOf(st->networkPos)) {
    right->addWidget(widget);
    widget->hide();
  }
  QDialog* dialog = st->dialog;
  const std::weak_ptr<supportCenterState> weak = st;
  QPointer<StatusDialogs> self(&w);
  st->snapshotPicker->onCurrentIndexChanged([self, weak](int index) {
    auto held = weak.lock();
    if (!held || !self) return;
    // Index 1 is Raw Diagnostics; every other index counts as the support snapshot, so the mode is
    // always 0 or 1.
    held->snapshotMode = index == 1 ? 1 : 0;
    // Updates the title and the Copy label even when the network section is not the current one,
    // in which case the load below returns before doing so.
    setSnapshotModeTexts(*held);
    loadSupportSnapshot(*self, held, false);
  });
  QObject::connect(st->networkList, &QListWidget::currentRowChanged, dialog, [&w, st](int row) {
    st->selectedNetwork = row >= 0 && row < static_cast<int>(st->networkItems.size())
                              ? st->networkItems[static_cast<size_t>(row)].Key
                              : std::string();
    updateNetworkSupportDetail(w, *st);
  });
  QObject::connect(st->refreshReachability, &QPushButton::clicked, dialog,
                   [&w, st] { runNetworkRepair(w, st, false); });
  QObject::connect(st->republish, &QPushButton::clicked, dialog,
                   [&w, st] { runNetworkRepair(w, st, true); });
  QObject::connect(st->copy, &QPushButton::clicked, dialog, [&w, st] {
    // Blank until the first snapshot has loaded and again after a failed one; the clipboard is
    // then left as it is.
    if (TrimSpace(st->snapshotText).empty()) return;
    w.host().copyTextToClipboardNotice(
        QString::fromLatin1(kSupportTitle), qtext(st->snapshotText),
        orFixed(w.texts().CopiedPath, "Path copied to the clipboard."));
  });
}

}  // namespace

// Builds the dialog, selects the section that title asks for and blocks until the dialog is
// closed. Handlers, pickers and tasks share one state object, made new for each opening, so
// filters and selections do not carry over to the next one.
void StatusDialogs::showAdvancedDialogWithSection(const std::string& title) {
  auto st = std::make_shared<supportCenterState>();
  auto* dialog = new QDialog(host().parentWindow());
  st->dialog = dialog;
  dialog->setProperty("statusDialog", QStringLiteral("support"));
  dialog->setWindowTitle(QString::fromLatin1(kSupportTitle));
  dialog->setModal(true);
  dialog->setMinimumSize(820, 500);
  auto* root = new QVBoxLayout(dialog);
  kit::styleDialogRoot(dialog, root);
  root->addWidget(kit::buildDialogTopBand());
  kit::Panel inset = kit::buildDialogInsetPanel();
  root->addWidget(inset.widget, 1);
  inset.layout->addWidget(
      kit::buildUtilityHeaderCard(QString::fromLatin1(kSupportTitle),
                                  QStringLiteral("Everyday actions stay in chat. Use this for "
                                                 "support and troubleshooting only."))
          .widget);
  auto* splitter = new QSplitter(Qt::Horizontal);
  splitter->setChildrenCollapsible(false);
  splitter->setHandleWidth(1);
  inset.layout->addWidget(splitter, 1);

  auto* left = new QWidget;
  auto* leftLayout = new QVBoxLayout(left);
  leftLayout->setContentsMargins(0, 0, 0, 0);
  leftLayout->setSpacing(8);
  leftLayout->addWidget(newSectionLabel(QStringLiteral("Sections")));
  st->sections = newSupportList("sections", 0);
  // The rows must follow the order of the table, because sectionAt uses the list row as an index
  // into it.
  for (const auto& section : vm::supportSections()) {
    st->sections->addItem(QString::fromUtf8(section.title));
  }
  leftLayout->addWidget(st->sections, 1);
  // Needed before the blocks are built: they call blockOf with these positions to place and hide
  // their widgets.
  st->transferPos = vm::supportSectionPosition("Transfer Support", 0);
  st->deliveryPos = vm::supportSectionPosition("Delivery Support", -1);
  st->networkPos = vm::supportSectionPosition("Network & Diagnostics", -1);

  auto* right = new QWidget;
  auto* rightLayout = new QVBoxLayout(right);
  rightLayout->setContentsMargins(0, 0, 0, 0);
  rightLayout->setSpacing(8);
  kit::UtilityHeaderCard header = kit::buildUtilityHeaderCard(QString(), QString());
  st->title = header.title;
  st->state = header.state;
  st->title->setProperty("supportText", QStringLiteral("title"));
  st->state->setProperty("supportText", QStringLiteral("state"));
  st->state->setWordWrap(true);
  rightLayout->addWidget(header.widget);
  kit::Panel detailsPanel = kit::buildNamedDialogInsetPanel(QStringLiteral("inspectorPanel"));
  st->details = kit::newPlainLabel(QString(), QStringLiteral("dialogInfoText"), true);
  st->details->setProperty("supportText", QStringLiteral("details"));
  detailsPanel.layout->addWidget(st->details);
  rightLayout->addWidget(detailsPanel.widget);
  auto* grid = new QWidget;
  grid->setObjectName(QStringLiteral("dialogActionGrid"));
  kit::enableStyledBackground(grid);
  auto* gridLayout = new QHBoxLayout(grid);
  gridLayout->setContentsMargins(5, 4, 5, 4);
  gridLayout->setSpacing(8);
  gridLayout->addStretch(1);
  st->deepTools = newSidebarButton(QStringLiteral("Deep Tools..."), "deepTools");
  st->refresh = newSidebarButton(orFixed(texts().Refresh, "Refresh"), "refresh");
  gridLayout->addWidget(st->deepTools);
  gridLayout->addWidget(st->refresh);
  rightLayout->addWidget(grid);
  buildTransferBlock(*this, st, rightLayout);
  buildDeliveryBlock(*this, st, rightLayout);
  buildNetworkBlock(*this, st, rightLayout);
  rightLayout->addStretch(1);

  splitter->addWidget(left);
  splitter->addWidget(right);
  // Extra width goes to the right pane, while the sections list keeps its size when the dialog
  // grows.
  splitter->setStretchFactor(0, 0);
  splitter->setStretchFactor(1, 1);
  splitter->setSizes({230, 520});
  kit::styleAdvancedDialogShell(splitter, left, right, nullptr);

  connect(st->sections, &QListWidget::currentRowChanged, dialog,
          [this, st](int row) { showSupportSection(*this, st, row); });
  connect(st->deepTools, &QPushButton::clicked, dialog,
          [this, st] { openDeepTools(*this, *st, st->currentRow()); });
  connect(st->refresh, &QPushButton::clicked, dialog,
          [this, st] { refreshSupportSection(*this, st); });

  // Comes after the blocks and the connection above, because this row change is what shows the
  // first section and starts its loads.
  st->sections->setCurrentRow(vm::initialSupportSectionRow(title));

  auto* close = new QPushButton(orFixed(texts().Close, "Close"));
  close->setObjectName(QStringLiteral("statusClose"));
  root->addWidget(kit::buildTrailingDialogButtons({close}));
  connect(close, &QPushButton::clicked, dialog, &QDialog::accept);

  // The dialog has a parent, which may delete it while the modal loop runs. This pointer is null
  // in that case, and deleting null does nothing, so the dialog is not deleted twice.
  QPointer<QDialog> held(dialog);
  dialogs::runModalDialog(dialog);
  // The tasks still running hold the state, whose dialog pointer is null from here on.
  delete held.data();
}

}  // namespace dovavarod::status
