#pragma once

// The transfers of the window: the conversation cards' buttons and menus with their downloads
// (card_actions.cpp), sending files to a contact (card_actions.cpp), Transfer History
// (transfer_history.cpp) and the file progress dialog (file_progress.cpp), both modal over the
// host's window.
//
// Threads: interface thread only, except acceptTransferToQuickDestination. The core's file
// operations run as tasks of the host that capture the backend or a module, never this object;
// their actions reach it through QPointer, so one that arrives after the window (which owns this
// object) is gone does nothing.

#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "dovavarod/bridge/backend.h"
#include "dovavarod/transfers/transfers_host.h"
#include "dovavarod/viewmodels/transfer_cards.h"
#include "dovavarod/widgets/transfer_card.h"

namespace dovavarod::transfers {

// One open Transfer History (transfer_history.cpp).
struct transferHistoryState;
// One open file progress dialog (file_progress.cpp).
struct fileProgressState;

class TransferDialogs : public QObject {
 public:
  TransferDialogs(std::shared_ptr<TransfersHost> host, std::shared_ptr<bridge::Backend> backend);
  ~TransferDialogs() override;
  TransferDialogs(const TransferDialogs&) = delete;
  TransferDialogs& operator=(const TransferDialogs&) = delete;

  // The cards' buttons and menus. Downloads and offers run as tasks; the window redraws after
  // them.
  widgets::conversationTransferCardView buildConversationTransferCard(
      const viewmodels::conversationTransferCard& card, const viewmodels::conversationColors& c,
      QWidget* parent);
  std::pair<QString, std::function<void()>> conversationTransferAction(
      const viewmodels::conversationTransferCard& card);
  std::vector<widgets::conversationTransferCardAction> conversationTransferMenuActions(
      const viewmodels::conversationTransferCard& card);
  // done (when given) runs on the interface thread once the download ended, either way.
  void runConversationTransferDownload(const std::string& transferID, bool chooseDestination,
                                       std::function<void()> done = nullptr);
  // The transfers whose card download is running, by trimmed id.
  const std::set<std::string>& downloadsRunning() const { return transferDownloadsRunning; }
  // Off the interface thread: accepts into the remembered download folder (a name the peer
  // chose never leaves it) and, on success, remembers the folder of the saved file.
  static norvex::Result<norvex::files::Transfer> acceptTransferToQuickDestination(
      const norvex::Context& ctx, norvex::app::Files& files,
      const norvex::files::Transfer& transfer, const settings::GUISettings& folders);
  void openTransferPath(const std::string& path, bool reveal);

  // The file progress dialog, modal; returns when it closes. By id the transfer is looked up
  // first (an error instead of a dialog).
  void showFileProgressDialogByTransferID(const std::string& transferID);
  void showFileProgressDialog(const norvex::files::Transfer& transfer);
  // Transfer History, modal; returns when it closes.
  void showFilesDialog();
  std::string transferCounterpartyLabel(const norvex::files::Transfer& t) const;

  // Sending files: from the selected contact's file prompt, or over the send-offer prompt of the
  // paths that are existing files, preset with the selected contact (false, and no prompt, when
  // none is). started receives the transfers that began.
  void sendFileToSelectedContact();
  bool promptAndSendExistingLocalPaths(
      const std::vector<std::string>& paths,
      std::function<void(const std::vector<norvex::files::Transfer>&)> started = nullptr);
  void sendFilesToContactPaths(
      const std::string& fingerprint, const std::vector<std::string>& paths,
      std::function<void(const std::vector<norvex::files::Transfer>&)> started = nullptr);

 private:
  const catalog::Catalog& texts() const { return host_->dialogHost().texts; }
  void renderFileProgress(fileProgressState& st);
  void reloadFileProgress(const std::shared_ptr<fileProgressState>& st, bool report);
  void runFileProgressAction(const std::shared_ptr<fileProgressState>& st, AsyncWork work);
  void refreshTransferHistoryDetails(transferHistoryState& st);
  void rebuildTransferHistoryList(transferHistoryState& st);
  void reloadTransferHistory(const std::shared_ptr<transferHistoryState>& st);
  void runTransferHistoryDownloads(const std::shared_ptr<transferHistoryState>& st,
                                   std::vector<norvex::files::Transfer> transfers, bool retry);

  std::shared_ptr<TransfersHost> host_;
  std::shared_ptr<bridge::Backend> backend;
  std::set<std::string> transferDownloadsRunning;
};

}  // namespace dovavarod::transfers
