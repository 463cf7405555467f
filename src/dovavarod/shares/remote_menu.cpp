// The results list's context menu: the commands of the remote page for the clicked result and
// the selection, each offered only when it can act.
#include <QItemSelectionModel>
#include <QMenu>

#include "dovavarod/kit/context_menus.h"
#include "dovavarod/kit/lists.h"
#include "dovavarod/kit/styling.h"
#include "dovavarod/paths/desktop_path.h"
#include "dovavarod/shares/shares_window.h"
#include "norvex/base/text.h"

namespace dovavarod::shares {

using norvex::TrimSpace;
using viewmodels::remoteSharedResult;

namespace {

QString menuQText(const std::string& s) { return QString::fromStdString(s); }

// Puts one path on each line with no trailing break, so "a" and "b" reach the clipboard as "a\nb".
QString joinedLines(const std::vector<std::string>& lines) {
  return menuQText(norvex::Join(lines, "\n"));
}

}  // namespace

// Takes a point in the list viewport's coordinates. The clicked row is made current before the
// commands are added, because the helpers that decide which commands appear read the window's
// current result and selection.
void sharesWindow::showRemoteResultMenu(const QPoint& point) {
  QListWidget* list = ui_.results;
  if (!list) return;
  const catalog::Catalog& t = host_->dialogHost().texts;
  // Actions hold the window weakly and lock it when triggered, so a menu neither keeps a closed
  // window alive nor calls into one that is gone.
  std::weak_ptr<sharesWindow> weak = weak_from_this();
  const auto selectAll = [weak] {
    if (auto w = weak.lock()) kit::selectAllListRows(w->ui_.results);
  };
  QListWidgetItem* item = list->itemAt(point);
  const QPoint global = list->viewport()->mapToGlobal(point);
  // A click on empty space can only offer Select All. If even that is not added, the menu is
  // deleted at once, as it would otherwise stay a child of the list.
  if (item == nullptr) {
    auto* menu = new QMenu(list);
    kit::configureFloatingMenu(menu);
    if (kit::addListSelectAllMenuAction(menu, list, text(t.SelectAll, "Select All"), selectAll)) {
      kit::runAndReleaseMenu(menu, global);
    } else {
      delete menu;
    }
    return;
  }
  const int row = list->row(item);
  if (row < 0 || row >= static_cast<int>(visibleResults_.size())) return;
  // Copied, so the actions keep the clicked result even if a later load replaces visibleResults_.
  const remoteSharedResult result = visibleResults_[static_cast<size_t>(row)];
  currentResultKey_ = viewmodels::remoteResultKey(result);
  // A click inside a selection of three rows keeps all three and only moves the current row; a
  // click on an unselected row drops the old selection and selects that row.
  list->setCurrentRow(
      row, item->isSelected() ? QItemSelectionModel::Current : QItemSelectionModel::ClearAndSelect);

  auto* menu = new QMenu(list);
  kit::configureFloatingMenu(menu);
  if (kit::addListSelectAllMenuAction(menu, list, text(t.SelectAll, "Select All"), selectAll))
    menu->addSeparator();
  if (selectedRemoteResults().size() > 1) {
    // The selection is read again when the action fires, whereas Copy Path below captures its
    // paths while the menu is being built.
    menu->addAction(text(t.DownloadSelected, "Download Selected"), [weak] {
      if (auto w = weak.lock()) w->downloadSelectedResults(w->selectedRemoteResults());
    });
  }
  const QString title = text(t.SharesDialogTitle, "Shared Library");
  if (const auto itemPaths = selectedRemoteResultPaths(); !itemPaths.empty()) {
    menu->addAction(text(t.CopyPath, "Copy Path"),
                    [host = host_, title, paths = joinedLines(itemPaths),
                     status = text(t.CopiedPath, "Path copied to the clipboard.")] {
                      host->copyTextToClipboardNotice(title, paths, status);
                    });
  }
  if (!result.Item.IsDir) {
    // Opening and revealing need a file on this machine, so both depend on a local transfer
    // recorded for the current result.
    if (const auto [local, found] = currentResultLocalTransfer(); found) {
      menu->addAction(text(t.OpenItem, "Open"), [host = host_, path = local.LocalPath] {
        if (auto opened = paths::openDesktopPath(path); !opened) host->showError(opened.error());
      });
      menu->addAction(text(t.ShowInFolder, "Show in Folder"),
                      [host = host_, path = local.LocalPath] {
                        if (auto shown = paths::revealDesktopPath(path); !shown)
                          host->showError(shown.error());
                      });
    }
  }
  if (const auto localPaths = selectedResultLocalPaths(); !localPaths.empty()) {
    menu->addAction(text(t.SendFileLabel, "Send File"), [host = host_, localPaths] {
      host->promptAndSendExistingLocalPaths(localPaths);
    });
  }
  if (result.Item.IsDir) {
    menu->addAction(text(t.SharedLibraryOpenFolder, "Open Folder"), [weak, result] {
      auto w = weak.lock();
      if (!w) return;
      // With all peers chosen, selectedPeer_ is empty and openSelectedPeerFolder would end in the
      // request to pick a peer. The first source names a concrete peer to browse instead.
      if (w->allPeers_ && !result.Sources.empty()) {
        w->openSourceFolder(result.Sources.front());
      } else {
        w->openSelectedPeerFolder(result.Item.RootID, result.Item.RelativePath);
      }
    });
    menu->addAction(text(t.SharedLibraryDownloadFolder, "Download Folder"), [weak, result] {
      if (auto w = weak.lock()) w->downloadSharedResult(true, result);
    });
  } else {
    menu->addAction(text(t.DownloadFile, "Download"), [weak, result] {
      if (auto w = weak.lock()) w->downloadSharedResult(true, result);
    });
  }
  if (!visibleResults_.empty()) {
    menu->addAction(text(t.DownloadVisible, "Download Visible"), [weak] {
      if (auto w = weak.lock()) w->downloadSelectedResults(w->visibleRemoteResults());
    });
  }
  // Comparing needs at least two sources; a result with exactly one gets no such entry.
  if (const auto [current, found] = currentRemoteResult(); found && current.Sources.size() > 1) {
    menu->addAction(QStringLiteral("Compare Sources..."), [weak, current] {
      if (auto w = weak.lock()) w->showCompareSourcesDialog(current);
    });
  }
  if (!allPeers_ && host_->hasContact(std::string(TrimSpace(selectedPeer_)))) {
    menu->addAction(menuQText(t.OpenChat), [weak] {
      if (auto w = weak.lock()) w->openPeerConversation(std::string(TrimSpace(w->selectedPeer_)));
    });
  }
  if (ui_.advancedInfo && ui_.advancedInfo->isEnabled()) {
    menu->addAction(text(t.AdvancedInfoLabel, "Advanced Info..."), [weak] {
      // Goes through the button's own click, so the menu and the button share one handler.
      // updateRemoteActionButtons keeps its enabled state in step with the selection.
      if (auto w = weak.lock(); w && w->ui_.advancedInfo) w->ui_.advancedInfo->click();
    });
  }
  kit::runAndReleaseMenu(menu, global);
}

}  // namespace dovavarod::shares
