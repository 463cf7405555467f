// The transfer cards' buttons and menus, their downloads into the quick destination or a chosen
// file, opening and revealing what a card holds, and sending files to a contact.
//
// The core's file operations run as tasks (a download can take minutes); while a card's download
// runs its button is disabled and its download entries do nothing, and the window redraws when
// it ends.
#include <QPushButton>

#include "dovavarod/dialogs/notices.h"
#include "dovavarod/kit/drop_targets.h"
#include "dovavarod/paths/desktop_path.h"
#include "dovavarod/paths/status_texts.h"
#include "dovavarod/settings/folders.h"
#include "dovavarod/transfers/transfer_dialogs.h"
#include "dovavarod/transfers/transfers_internal.h"
#include "dovavarod/viewmodels/small_texts.h"
#include "norvex/base/format.h"
#include "norvex/base/text.h"

namespace dovavarod::transfers {
namespace {

using norvex::TrimSpace;
using norvex::files::Transfer;
using viewmodels::conversationTransferCard;
using widgets::conversationTransferCardAction;

// Round trip through QStringList because the filter in kit works on Qt strings. Paths that
// kit::localRegularFiles leaves out are dropped, so the result can be shorter than the input or
// empty; both callers take an empty result as nothing to send.
std::vector<std::string> normalizedFiles(const std::vector<std::string>& paths) {
  QStringList in;
  for (const auto& p : paths) in << qtext(p);
  std::vector<std::string> out;
  for (const QString& p : kit::localRegularFiles(in)) out.push_back(p.toStdString());
  return out;
}

}  // namespace

TransferDialogs::TransferDialogs(std::shared_ptr<TransfersHost> host,
                                 std::shared_ptr<bridge::Backend> b)
    : host_(std::move(host)), backend(std::move(b)) {}

TransferDialogs::~TransferDialogs() = default;

widgets::conversationTransferCardView TransferDialogs::buildConversationTransferCard(
    const conversationTransferCard& card, const viewmodels::conversationColors& c,
    QWidget* parent) {
  // The button and the menu are derived from the same card value, so they agree on its state at
  // the moment the card is built. The actions capture copies of the id and path, not the card
  // itself.
  auto [label, action] = conversationTransferAction(card);
  auto view = widgets::buildConversationTransferCardWidget(
      label, action, conversationTransferMenuActions(card), card, c, parent);
  // A card can be rebuilt while its download is still running, and the new button would start out
  // enabled. The set of running ids outlives the widgets, so the disabled state is taken from
  // there.
  if (view.Button != nullptr && transferDownloadsRunning.contains(card.TransferID)) {
    view.Button->setEnabled(false);
  }
  return view;
}

// The order of the tests is the priority: a card that is both Downloadable and Openable gets the
// download button. A card with none of the three flags yields an empty label and an empty
// function, which must not be called.
std::pair<QString, std::function<void()>> TransferDialogs::conversationTransferAction(
    const conversationTransferCard& card) {
  const std::string id = card.TransferID;
  if (card.Downloadable) {
    // False sends the file straight to the quick destination without a prompt; the menu entry with
    // the same label passes true and asks for a file first.
    return {qtext(texts().DownloadFile),
            [this, id] { runConversationTransferDownload(id, false); }};
  }
  if (card.Retryable) {
    return {qtext(texts().RetryDownload),
            [this, id] { runConversationTransferDownload(id, true); }};
  }
  if (card.Openable) {
    return {orFixed(texts().OpenItem, "Open"),
            [this, path = card.LocalPath] { openTransferPath(path, false); }};
  }
  return {};
}

// Builds the entries from the card's flags, its id and its path independently, so a card may get
// both Progress and Copy Path but no download entry. Download and retry exclude each other, with
// download winning, and both ask for a destination here.
std::vector<conversationTransferCardAction> TransferDialogs::conversationTransferMenuActions(
    const conversationTransferCard& card) {
  std::vector<conversationTransferCardAction> out;
  const std::string id = card.TransferID;
  if (card.Downloadable) {
    out.push_back(
        {qtext(texts().DownloadFile), [this, id] { runConversationTransferDownload(id, true); }});
  } else if (card.Retryable) {
    out.push_back(
        {qtext(texts().RetryDownload), [this, id] { runConversationTransferDownload(id, true); }});
  }
  if (!id.empty()) {
    out.push_back({orFixed(texts().FileProgress, "Progress"),
                   [this, id] { showFileProgressDialogByTransferID(id); }});
  }
  const std::string path = card.LocalPath;
  if (!path.empty()) {
    out.push_back({orFixed(texts().CopyPath, "Copy Path"), [this, path] {
                     host_->copyTextToClipboardNotice(
                         orFixed(texts().FilesDialogTitle, "Files"), qtext(path),
                         orFixed(texts().CopiedPath, "Path copied to the clipboard."));
                   }});
  }
  if (card.Openable) {
    out.push_back(
        {orFixed(texts().OpenItem, "Open"), [this, path] { openTransferPath(path, false); }});
    out.push_back({orFixed(texts().ShowInFolder, "Show in Folder"),
                   [this, path] { openTransferPath(path, true); }});
  }
  return out;
}

// Runs directly on the caller's side, not as a task. A failure from the desktop helpers ends in an
// error dialog; success is silent.
void TransferDialogs::openTransferPath(const std::string& path, bool reveal) {
  auto done = reveal ? paths::revealDesktopPath(path) : paths::openDesktopPath(path);
  if (!done) dialogs::showError(host_->dialogHost(), done.error());
}

norvex::Result<Transfer> TransferDialogs::acceptTransferToQuickDestination(
    const norvex::Context& ctx, norvex::app::Files& files, const Transfer& transfer,
    const settings::GUISettings& folders) {
  // Only the last element of the name the peer chose is joined to the folder, so the file never
  // lands outside it; without a folder the core picks its own.
  std::string destination = settings::downloadDialogDirectory(folders);
  // With the folder "/home/u/Downloads" a slash is added before the name; "/home/u/Downloads/"
  // already ends in one and gets no second. An empty folder skips the block, so the core receives
  // an empty destination.
  if (!destination.empty()) {
    if (destination.back() != '/') destination += '/';
    destination += viewmodels::safeDownloadName(transfer.FileName);
  }
  auto outcome = files.AcceptFileTransfer(ctx, TrimSpace(transfer.TransferID), destination);
  // The outcome carries error and transfer side by side; turning it into a Result lets callers
  // test one value and read LocalPath from it only on success.
  if (outcome.Err) return norvex::Fail(*outcome.Err);
  return outcome.Transfer;
}

// Marks the id as running, looks the transfer up in a task, then either accepts it in that same
// task or returns to the interface for a prompt and accepts in a second task. The optional done
// callback runs once the download ends or the prompt is cancelled, but not when the call is turned
// down by the checks at the top.
void TransferDialogs::runConversationTransferDownload(const std::string& transferID,
                                                      bool chooseDestination,
                                                      std::function<void()> done) {
  const std::string id(TrimSpace(transferID));
  // The set doubles as the lock: a second click or menu choice for the same id returns here while
  // the first download is still running.
  if (id.empty() || transferDownloadsRunning.contains(id)) return;
  auto* core = backend->core();
  if (core == nullptr) return;
  norvex::app::Files* files = &core->FilesModule();

  // The button is looked up by id at both ends of the download instead of being kept, because the
  // card may have been rebuilt or removed in between. A missing button is fine, since the set
  // alone blocks a second start.
  const auto setBusy = [this, id](bool busy) {
    if (busy) {
      transferDownloadsRunning.insert(id);
    } else {
      transferDownloadsRunning.erase(id);
    }
    if (QPushButton* button = host_->transferCardButton(id); button != nullptr) {
      button->setEnabled(!busy);
    }
  };
  const auto release = [setBusy, done] {
    setBusy(false);
    if (done) done();
  };
  // The busy mark is cleared before the error dialog or the refresh, so a card built during
  // refreshAll finds its id gone from the set and keeps an enabled button.
  const auto finish = [this, setBusy, done](const std::optional<norvex::Error>& err) {
    setBusy(false);
    if (err) {
      dialogs::showError(host_->dialogHost(), err);
    } else {
      host_->refreshAll();
    }
    if (done) done();
  };
  setBusy(true);

  QPointer<TransferDialogs> self(this);
  // A copy of the settings taken before the task starts, so the task works with a fixed folder and
  // does not reach back into the host for it.
  const settings::GUISettings folders = host_->settings();
  // Set when the read hands over to the destination prompt, whose own task then finishes.
  auto handedOver = std::make_shared<bool>(false);
  // Step one reads the card's transfer by its id; without a prompt the same task accepts it.
  host_->runAsyncWithCompletion(
      [self, files, id, chooseDestination, folders, finish, release, handedOver](
          const norvex::Context& ctx) -> std::pair<UIAction, std::optional<norvex::Error>> {
        auto found = files->LookupFileTransfer(ctx, id);
        if (!found) {
          // A missing transfer gets a message that names the id; other lookup errors are passed on
          // unchanged.
          if (norvex::IsError(found.error(), norvex::files::ErrTransferNotFound)) {
            return {nullptr, norvex::Errorf("file transfer %s not found", id)};
          }
          return {nullptr, found.error()};
        }
        if (!chooseDestination) {
          auto accepted = acceptTransferToQuickDestination(ctx, *files, *found, folders);
          if (!accepted) return {nullptr, accepted.error()};
          // The folder is remembered from the path the core reports after accepting, not from the
          // one asked for, as the core may have picked it. This touches the host, so it is
          // returned as an interface action instead of running inside the task.
          return {[self, path = accepted->LocalPath] {
                    if (self) {
                      self->host_->rememberDownloadDirectory(path);
                    }
                  },
                  std::nullopt};
        }
        // The prompt needs the interface, so the first task ends here with an action. The flag is
        // raised before the prompt opens: the first task's completion would otherwise call finish,
        // re-enabling the button and refreshing before the download had begun. From here on,
        // release or the second task's finish does the clean-up.
        return {[self, files, id, transfer = *found, finish, release, handedOver] {
                  if (!self) return;
                  *handedOver = true;
                  const auto chosen = self->host_->promptTransferDestination(transfer);
                  if (!chosen.second) {
                    release();  // a cancelled prompt changes nothing and says nothing
                    return;
                  }
                  self->host_->runAsyncWithCompletion(
                      [files, id, destination = chosen.first](const norvex::Context& ctx)
                          -> std::pair<UIAction, std::optional<norvex::Error>> {
                        auto outcome = files->AcceptFileTransfer(ctx, id, destination);
                        return {nullptr, outcome.Err};
                      },
                      finish);
                },
                std::nullopt};
      },
      [finish, handedOver](const std::optional<norvex::Error>& err) {
        if (!*handedOver) finish(err);
      });
}

void TransferDialogs::sendFileToSelectedContact() {
  if (!host_->selectedContact()) return;
  const auto chosen = host_->promptSendFileSource();
  // The selection is read again after the prompt, because it may have changed or gone while the
  // prompt was open. The files go to the contact selected at that point.
  const auto contact = host_->selectedContact();
  if (!chosen.second || !contact) return;
  sendFilesToContactPaths(*contact, chosen.first);
}

// The return value says whether the paths held at least one usable file, not whether something was
// sent: a declined offer still returns true. The caller's started callback is passed on only with
// an accepted offer.
bool TransferDialogs::promptAndSendExistingLocalPaths(
    const std::vector<std::string>& paths,
    std::function<void(const std::vector<Transfer>&)> started) {
  const std::vector<std::string> files = normalizedFiles(paths);
  if (files.empty()) return false;
  const std::string preset = host_->selectedContact().value_or(std::string());
  const sendFileOffer offer = host_->promptSendFileOfferWithDefaults(preset, files);
  if (offer.accepted) sendFilesToContactPaths(offer.fingerprint, offer.paths, std::move(started));
  return true;
}

void TransferDialogs::sendFilesToContactPaths(
    const std::string& fingerprint, const std::vector<std::string>& paths,
    std::function<void(const std::vector<Transfer>&)> started) {
  const std::string id(TrimSpace(fingerprint));
  // Filtered again even when the caller already did so, because the paths may come straight from a
  // prompt.
  const std::vector<std::string> files = normalizedFiles(paths);
  if (id.empty() || files.empty()) return;
  const std::string label = host_->contactLabel(id);
  host_->showTransientStatus(
      qtext(paths::sendFilesQueueingStatusText(static_cast<int>(files.size()), label)),
      kQueueingStatusMsec);
  QPointer<TransferDialogs> self(this);
  // The task holds its own copy of the backend pointer and fetches the core when it runs, so a
  // core that is absent by then becomes a reported error.
  host_->runAsync(
      [self, backend = backend, id, files, label, started = std::move(started)](
          const norvex::Context& ctx) -> std::pair<UIAction, std::optional<norvex::Error>> {
        auto* core = backend->core();
        if (core == nullptr) return {nullptr, norvex::NewError("file transfers are not available")};
        backend->startRuntimeWithProgress(ctx, nullptr, false);
        std::vector<Transfer> sent;
        std::optional<norvex::Error> first;
        int failed = 0;
        // Files are offered one after another, and a failure does not stop the rest. With three
        // files of which the second fails, sent holds two transfers, failed is 1 and first keeps
        // that error.
        for (const auto& path : files) {
          auto offered = core->FilesModule().SendFileOffer(ctx, id, path);
          if (offered) {
            sent.push_back(offered->Transfer);
          } else {
            ++failed;
            if (!first) first = offered.error();
          }
        }
        // The file list is not empty, so nothing sent means that all offers failed and first is
        // set. The started callback is not called in that case.
        if (sent.empty()) return {nullptr, first};
        // One file that goes out gets no dialog beyond the queueing status; two or more get a
        // summary, which also carries the number of failures. In the three-file example the
        // failure shows up only as that count, not as its error text.
        const bool notice = files.size() > 1 || failed > 0;
        return {[self, sent = std::move(sent), started, notice, label, failed] {
                  if (!self) return;
                  if (started) started(sent);
                  self->host_->refreshAll();
                  if (!notice) return;
                  dialogs::showNoticeDialog(self->host_->dialogHost(), nullptr,
                                            qtext(self->texts().SendFileLabel), QString(),
                                            qtext(paths::sendFilesStartedSummaryText(
                                                static_cast<int>(sent.size()), label, failed)));
                },
                std::nullopt};
      });
}

}  // namespace dovavarod::transfers
