#pragma once

// The shared-library window: a modal dialog over the main window in which the user browses and
// searches what trusted contacts share, downloads from them, and sees on each result whether it
// was downloaded before. Mode 1 shows one contact (the one-contact layout when a fingerprint is
// given), mode 0 every trusted contact, mode 2 the local page of this device's shared folders
// (local_page.h).
//
// The remote page's navigation and loads (remote_navigation.cpp), its results model and view
// (remote_results.cpp), and the transfers linked to the results with the downloads
// (result_transfers.cpp) work on the state declared here.
//
// Threads: interface thread only. Loads run as tasks of the host; a task copies what it needs
// when it starts and reaches the window through a weak pointer, so an answer that arrives after
// the window closed and was dropped changes nothing.

#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QSplitter>
#include <QTabWidget>
#include <QTimer>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "dovavarod/kit/menu_picker.h"
#include "dovavarod/shares/local_page.h"
#include "dovavarod/shares/shares_host.h"
#include "dovavarod/viewmodels/library_lists.h"
#include "norvex/app/library.h"

namespace dovavarod::shares {

// What the window shows on its remote page.
enum remoteSharesViewMode : int {
  remoteSharesViewNone = 0,
  remoteSharesViewSearch = 1,
  remoteSharesViewBrowse = 2,
};

// The limits of one load.
inline constexpr int kRemoteBrowseLimit = 256;
inline constexpr int kRemoteSearchLimit = 256;
inline constexpr int kTrustedSearchLimit = 128;
inline constexpr int kTransferHistoryLimit = 256;
inline constexpr int kTransferEventLimit = 512;
inline constexpr int kTransferTimerMsec = 2500;

class sharesWindow : public std::enable_shared_from_this<sharesWindow> {
 public:
  // Builds the window for the mode and runs its first loads; the dialog is not shown yet.
  static std::shared_ptr<sharesWindow> create(std::shared_ptr<SharesHost> host, int mode,
                                              const std::string& fingerprint);
  ~sharesWindow();
  sharesWindow(const sharesWindow&) = delete;
  sharesWindow& operator=(const sharesWindow&) = delete;

  // Runs the dialog modally; when it returns the timer has stopped.
  void exec();
  // Closes the dialog (as Close does) and stops the timer.
  void close();
  QDialog* dialog() const { return dialog_; }
  bool closed() const { return closed_; }

  // The remote page's operations (remote_navigation.cpp).
  void selectTrustedPeer(int row);
  void openRemoteFolder(const std::string& fingerprint, const std::string& rootID,
                        const std::string& relativePath, int historyMode);
  void openSelectedPeerFolder(const std::string& rootID, const std::string& relativePath);
  void searchRemoteShares();
  void reloadRemoteShares(bool interactive);
  void updateRemotePathBar();
  void updateRemoteActionButtons();
  void updateDownloadVisibleButton();
  void updateRemoteFilterBar();
  void relabelRemoteResultRows();
  std::string currentRemotePeerFingerprint() const;
  void showTrustedPeerMenu(const QPoint& point);
  void openRemoteCrumb(const QString& link);
  void goRemoteBack();
  void goRemoteForward();
  void goRemoteUp();
  void browseRemoteRoots();
  std::string remoteWarmupHint() const;

  // The results (remote_results.cpp).
  void applyRemoteResults(std::vector<viewmodels::remoteSharedResult> results,
                          const std::string& title, const std::string& status, bool showPeerLabels,
                          bool keepSelection);
  void changeRemoteSortMode(int row);
  void saveShareSortSettings();
  norvex::shares::TrustedSearchFilter buildSearchFilter() const;
  std::pair<viewmodels::remoteSharedResult, bool> currentRemoteResult() const;
  std::vector<viewmodels::remoteSharedResult> selectedRemoteResults() const;
  std::vector<viewmodels::remoteSharedResult> visibleRemoteResults() const {
    return visibleResults_;
  }
  std::vector<std::string> selectedRemoteResultPaths() const;
  norvex::records::Contact currentPeerContact() const;
  void renderResultGroups();
  void renderRemoteResults();
  void updateRemoteSelection();
  void renderRemoteResultDetails();
  void renderTrustedSources(const viewmodels::remoteSharedResult& result);
  void renderRemotePreview();
  std::pair<std::pair<std::string, std::string>, bool> remoteResultAdvancedInfo() const;
  void showRemoteResultAdvancedInfo();

  // Transfers and downloads (result_transfers.cpp).
  void reloadTransferHistory(bool force);
  std::vector<norvex::files::Transfer> remoteResultTransfers(
      const viewmodels::remoteSharedResult& result) const;
  std::pair<norvex::files::Transfer, bool> currentResultLocalTransfer() const;
  std::pair<norvex::files::Transfer, bool> remoteResultLocalTransfer(
      const viewmodels::remoteSharedResult& result) const;
  std::vector<std::string> selectedResultLocalPaths() const;
  bool selectHistoryTransfer(const norvex::files::Transfer& transfer);
  bool openTransferLocalFile(const norvex::files::Transfer& transfer);
  bool runResultTransferAction(int action, const norvex::files::Transfer& transfer);
  bool openRemoteResultLocalCopy(const viewmodels::remoteSharedResult& result);
  void openPeerConversation(const std::string& fingerprint);
  void runTransferPrimaryAction();
  void activateSelectedResult();
  void activateResultDownload();
  void openSourceFolder(const norvex::shares::TrustedSearchSource& source);
  bool selectTrustedPeerByFingerprint(const std::string& fingerprint);

  // The history's selection, the downloads, the Compare Sources dialog and the result menu
  // (result_transfers.cpp, downloads.cpp, compare_sources.cpp, remote_menu.cpp).
  std::pair<norvex::files::Transfer, bool> selectedTransfer() const;
  std::vector<norvex::files::Transfer> selectedTransfers() const;
  void updateTransferSelection();
  void showTransferDetails(const norvex::files::Transfer* transfer);
  void acceptSelectedTransferWithPrompt();
  std::vector<norvex::files::Transfer> currentResultTransfersWithPeer(
      const norvex::shares::TrustedSearchSource& source) const;
  bool revealTransferLocalFile(const norvex::files::Transfer& transfer);
  // With prompt the user chooses the destination, else the remembered download folder.
  void downloadSharedResult(bool prompt, const viewmodels::remoteSharedResult& result);
  void downloadFromSource(bool prompt, const norvex::shares::TrustedSearchSource& source);
  void downloadSelectedResults(const std::vector<viewmodels::remoteSharedResult>& results);
  int showCompareSourcesDialog(const viewmodels::remoteSharedResult& result);
  void showRemoteResultMenu(const QPoint& point);
  // The hidden history pane's texts, and the keys whose downloads run.
  const std::string& transferDetailsText() const { return transferDetails_; }
  const std::string& transferTimelineText() const { return transferTimeline_; }
  const std::set<std::string>& runningDownloads() const { return runningDownloads_; }

  // The state, read by the tests.
  struct remoteLocation {
    std::string Fingerprint;
    std::string RootID;
    std::string RelativePath;
    std::string RootLabel;
  };
  int mode() const { return mode_; }
  bool oneContactLayout() const { return oneContact_; }
  const std::vector<norvex::records::Contact>& trustedContacts() const { return trusted_; }
  const std::string& selectedPeer() const { return selectedPeer_; }
  bool allTrustedPeers() const { return allPeers_; }
  int remoteViewMode() const { return viewMode_; }
  const remoteLocation& location() const { return location_; }
  const viewmodels::sharedBrowseState& browseState() const { return browseState_; }
  const std::vector<viewmodels::sharedBrowseState>& backStack() const { return back_; }
  const std::vector<viewmodels::sharedBrowseState>& forwardStack() const { return forward_; }
  bool remoteLoading() const { return remoteLoading_; }
  bool transfersLoading() const { return transfersLoading_; }
  const std::vector<viewmodels::remoteSharedResult>& allResults() const { return allResults_; }
  const std::string& currentResultKey() const { return currentResultKey_; }
  const std::string& remoteSortMode() const { return remoteSortMode_; }
  const std::string& selectedTransferID() const { return selectedTransferID_; }
  const viewmodels::resultTransferIndex& transferIndex() const { return transferIndex_; }
  const std::vector<norvex::files::Transfer>& scopedTransfers() const { return scoped_; }
  const std::string& scopeSummary() const { return scopeSummary_; }
  struct widgets {
    QPointer<QTabWidget> tabs;
    QPointer<QWidget> remotePage;
    QPointer<QSplitter> splitter;
    QPointer<QWidget> peerColumn;
    QPointer<QLabel> peerLabel;
    QPointer<QListWidget> peerList;
    QPointer<QLabel> headerTitle;
    QPointer<QLabel> stateText;
    QPointer<QWidget> pathBar;
    QPointer<QLabel> pathLabel;
    QPointer<QPushButton> back;
    QPointer<QPushButton> forward;
    QPointer<QPushButton> up;
    QPointer<QPushButton> browseRoots;
    QPointer<QLineEdit> search;
    QPointer<QPushButton> filters;
    QPointer<QPushButton> searchButton;
    QPointer<QWidget> filterBar;
    QPointer<QListWidget> groups;
    QPointer<QListWidget> results;
    QPointer<QWidget> resultGrid;
    QPointer<QPushButton> download;
    QPointer<QPushButton> more;
    QPointer<QPushButton> advancedInfo;
    QPointer<QPushButton> downloadVisible;
    QPointer<QPushButton> openItem;
    QPointer<QPushButton> showInFolder;
    QPointer<QPushButton> sendFile;
    QPointer<QPushButton> copyPath;
    QPointer<QPushButton> peerOpenFolder;
    QPointer<QPushButton> peerDownload;
    QPointer<QPushButton> peerDownloadFolder;
    QPointer<QPushButton> peerOpenChat;
    QPointer<QListWidget> sources;
    QPointer<QListWidget> transfers;
    QPointer<QLabel> previewLabel;
    QPointer<QWidget> previewPanel;
    QPointer<QLabel> previewImage;
    QPointer<QLabel> previewInfo;
    QPointer<QPushButton> close;
  };
  const widgets& ui() const { return ui_; }
  kit::MenuPicker* sortPicker() const { return sortPicker_.get(); }
  kit::MenuPicker* typePicker() const { return typePicker_.get(); }
  kit::MenuPicker* sourcesPicker() const { return sourcesPicker_.get(); }
  kit::MenuPicker* preferencePicker() const { return preferencePicker_.get(); }
  // The local page, in mode 2 only.
  localPage* local() const { return local_.get(); }

 private:
  sharesWindow(std::shared_ptr<SharesHost> host, int mode, const std::string& fingerprint);
  void build();
  void buildRemotePage();
  void fillPeerList();
  void connectRemotePage();
  void firstLoads();
  QString text(const std::string& field, const char* fallback) const;
  std::string fixed(const std::string& field, const char* fallback) const;
  bool remoteBrowseReady() const;
  std::string peerLabelFor(const std::string& fingerprint, bool shortWhenUnknown) const;
  void setHeader(const std::string& title, const std::string& state);
  void setStateText(const std::string& state);
  void onResultRowChanged(int row);
  void renderTransferList(std::vector<norvex::files::Transfer> transfers,
                          std::vector<norvex::files::TransferEvent> events, std::string summary);
  void startBrowse(const std::string& peer, const std::string& rootID, const std::string& path,
                   const std::string& peerLabel, const std::string& title, int historyMode,
                   bool reload);
  // Runs a browse or search: a plain task, or for a reload one that holds the loading flag.
  void runRemoteLoad(AsyncWork work, bool reload, bool interactive);
  // The backend call of a single download: the transfers it started, or its error.
  using singleDownloadWork =
      std::move_only_function<norvex::Result<std::vector<norvex::files::Transfer>>(
          const norvex::Context&, norvex::app::Library&)>;
  // Shows the status line and runs request while key counts as a running download.
  void startSingleDownload(const std::string& key, const norvex::shares::SharedLibraryItem& item,
                           singleDownloadWork request);
  void startSearch(const std::string& query, const norvex::shares::TrustedSearchFilter& filter,
                   bool reload, bool interactive);

  std::shared_ptr<SharesHost> host_;
  const int mode_;
  const std::string fingerprint_;
  const bool oneContact_;
  bool closed_ = false;
  QPointer<QDialog> dialog_;
  QPointer<QTimer> timer_;
  widgets ui_;
  std::unique_ptr<kit::MenuPicker> sortPicker_;
  std::unique_ptr<kit::MenuPicker> typePicker_;
  std::unique_ptr<kit::MenuPicker> categoryPicker_;
  std::unique_ptr<kit::MenuPicker> sourcesPicker_;
  std::unique_ptr<kit::MenuPicker> preferencePicker_;
  std::shared_ptr<localPage> local_;

  // Peers and navigation.
  std::vector<norvex::records::Contact> trusted_;
  std::set<std::string> trustedSet_;
  std::string selectedPeer_;
  bool allPeers_ = false;
  bool foundInitialContact_ = false;
  int viewMode_ = remoteSharesViewNone;
  bool filtersOpen_ = false;
  remoteLocation location_;
  viewmodels::sharedBrowseState browseState_;
  std::vector<viewmodels::sharedBrowseState> back_;
  std::vector<viewmodels::sharedBrowseState> forward_;
  std::vector<viewmodels::sharedBrowseCrumb> crumbs_;
  bool remoteLoading_ = false;
  // Whether the reload being started shows its error.
  bool remoteReloadInteractive_ = false;

  // Results.
  std::vector<viewmodels::remoteSharedResult> allResults_;
  std::vector<viewmodels::remoteSharedResult> visibleResults_;
  std::vector<norvex::shares::TrustedSearchGroup> groups_;
  std::string selectedGroupKey_;
  std::string resultsTitle_;
  std::string resultsStatus_;
  bool showPeerLabels_ = false;
  bool keepSelectionOnce_ = false;
  std::string remoteSortMode_;
  norvex::shares::TrustedSearchFilter appliedFilter_;
  std::string currentResultKey_;
  std::string currentSourceKey_;
  // Held off while the groups list is refilled.
  bool groupsRefilling_ = false;

  // Transfer history.
  viewmodels::resultTransferIndex transferIndex_;
  std::vector<norvex::files::Transfer> scoped_;
  std::vector<norvex::files::Transfer> transferRows_;
  std::vector<norvex::files::TransferEvent> events_;
  std::string scopeSummary_;
  std::string selectedTransferID_;
  std::string transferSortMode_;
  uint64_t transferSignature_ = 0;
  bool transfersLoading_ = false;

  // The history pane's details and timeline, and the result and source keys being downloaded.
  std::string transferDetails_;
  std::string transferTimeline_;
  std::set<std::string> runningDownloads_;
};

// Builds the window, shows it modally and returns once it closed.
void showSharesDialogWithMode(std::shared_ptr<SharesHost> host, int mode,
                              const std::string& fingerprint);

}  // namespace dovavarod::shares
