#pragma once

// The local page of the shared-library window (mode 2): the folders this device shares, their
// index state, adding them by dialog or drop, removing and reindexing them, browsing and
// searching the own index with a history, the details and preview of the selection, the
// activity served to peers, and the commands and menus on the selected root or entries.
//
// The roots, the reload and the path bar live in local_page.cpp; browsing, searching and the
// entry list in local_browse.cpp; the selection's paths, buttons, menus and the activity in
// local_actions.cpp.
//
// Threads: interface thread only. Loads run as tasks of the host; a task copies what it needs
// when it starts and reaches the page through a weak pointer, so an answer that arrives after
// the window closed changes nothing.

#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QSplitter>
#include <QStringList>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "dovavarod/catalog/catalog.h"
#include "dovavarod/kit/menu_picker.h"
#include "dovavarod/shares/shares_host.h"
#include "dovavarod/viewmodels/library_lists.h"
#include "norvex/app/library.h"

class QMenu;

namespace dovavarod::shares {

// What the local page lists.
enum localSharesViewMode : int {
  localSharesViewNone = 0,
  localSharesViewSearch = 1,
  localSharesViewBrowse = 2,
};

inline constexpr int kLocalListLimit = 256;
inline constexpr int kLocalTimerMsec = 4000;

// The cells the selection's paths are taken from; selectedRows in the order the list reports
// its selected rows.
struct localSelection {
  std::vector<norvex::shares::Root> roots;
  std::map<std::string, norvex::shares::RootStatus> statuses;
  std::vector<norvex::shares::Entry> entries;
  std::vector<int> selectedRows;
  std::string currentEntry;
  std::string selectedRoot;
};

// The entries of the selected rows, each item id once; else the current entry alone.
std::vector<norvex::shares::Entry> selectedLocalEntries(const localSelection& s);
// The one existing path Open and Show in Folder act on: the current entry's, else the selected
// root's folder; empty when none exists.
std::string localPrimaryPath(const localSelection& s);
std::string currentLocalFilePath(const localSelection& s);
// The existing files of the selection, each once; else the current file.
std::vector<std::string> localSendPaths(const localSelection& s);
// The paths of the selected entries, existing or not; else the selected root's path.
std::vector<std::string> localCopyPaths(const localSelection& s);
std::string localRootLabel(const localSelection& s, std::string_view rootID);

struct localInfo {
  std::string heading;
  std::string text;
  bool any = false;
};
// What Advanced Info... shows: the one selected entry, else the selected root with the
// activity, else the activity alone.
localInfo localSelectionInfo(const localSelection& s, const catalog::Catalog& texts,
                             const std::string& activity);

struct localActionEnabling {
  bool browse = false;
  bool sendFile = false;
  bool open = false;  // also Show in Folder
  bool copyPath = false;
  bool advancedInfo = false;
};
localActionEnabling localActionsEnabled(const localSelection& s, const catalog::Catalog& texts,
                                        const std::string& activity);

class localPage : public std::enable_shared_from_this<localPage> {
 public:
  // Builds the page and connects its handlers; isCurrent tells whether it is the tab widget's
  // current page.
  static std::shared_ptr<localPage> create(std::shared_ptr<SharesHost> host,
                                           std::function<bool()> isCurrent);
  localPage(const localPage&) = delete;
  localPage& operator=(const localPage&) = delete;
  QWidget* widget() const { return ui_.page; }

  // Roots (local_page.cpp).
  void refreshLocalSharedRoots(const std::string& selectedRoot, const std::string& message);
  void renderSharedRoots(const std::string& selectedRoot, const std::string& message,
                         const norvex::shares::LibraryStatus& status);
  void updateLocalPathBar();
  void addDroppedShareRoots(const QStringList& paths);
  void addShareRootFromDialog();
  void removeSelectedShareRoot();
  void reindexLocalLibrary();
  void changeLocalSortMode(int index);
  void reloadLocalShares(bool showLoading);
  void openLocalCrumb(const QString& link);
  void focusLocalSearch();
  void selectAllLocalResults();

  // Browse and search (local_browse.cpp).
  void openLocalFolder(const std::string& rootID, const std::string& relativePath, int mode);
  void browseLocalFolder(const std::string& rootID, const std::string& relativePath);
  void goLocalBack();
  void goLocalForward();
  void goLocalUp();
  void searchLocalShares();
  void renderLocalEntries(const std::vector<norvex::shares::Entry>& entries,
                          const std::string& title, const std::string& summary, bool keepSelection);
  void selectLocalRoot(int row);
  void selectLocalEntry(int row);
  void renderLocalSelectionDetails();
  void localSelectionChanged();

  // Selection commands (local_actions.cpp).
  localSelection selection() const;
  void updateLocalActionButtons();
  void renderSharedActivity();
  void openLocalSelection();
  void revealLocalSelection();
  void copyLocalSelectionPaths();
  void showLocalSelectionInfo();
  void openCurrentLocalEntry();
  void activateLocalEntry();
  void browseSelectedRoot();
  void activateLocalEntryRow(QListWidgetItem* item);
  void activateRootRow(QListWidgetItem* item);
  void sendLocalFiles(const std::vector<std::string>& paths);
  // The menus as they would open at point; null where none opens.
  std::unique_ptr<QMenu> buildLocalEntryMenu(const QPoint& point);
  std::unique_ptr<QMenu> buildRootMenu(const QPoint& point);
  void showLocalEntryContextMenu(const QPoint& point);
  void showRootContextMenu(const QPoint& point);

  // The state, read by the tests.
  const std::vector<norvex::shares::Root>& sharedRoots() const { return sel_.roots; }
  const std::vector<norvex::shares::Entry>& localEntries() const { return sel_.entries; }
  const std::string& selectedRoot() const { return sel_.selectedRoot; }
  const std::string& currentEntry() const { return sel_.currentEntry; }
  const std::string& localQuery() const { return query_; }
  const std::string& locationRootID() const { return locationRoot_; }
  const std::string& locationPath() const { return locationPath_; }
  const std::vector<viewmodels::sharedBrowseState>& backStack() const { return back_; }
  const std::vector<viewmodels::sharedBrowseState>& forwardStack() const { return forward_; }
  int viewMode() const { return viewMode_; }
  bool loading() const { return loading_; }
  const std::string& sortMode() const { return sortMode_; }
  struct widgets {
    QPointer<QWidget> page;
    QPointer<QWidget> rootsColumn;
    QPointer<QWidget> localColumn;
    QPointer<QListWidget> roots;
    QPointer<QPushButton> addRoot;
    QPointer<QPushButton> removeRoot;
    QPointer<QPushButton> reindex;
    QPointer<QPushButton> browse;
    QPointer<QPushButton> sendFile;
    QPointer<QPushButton> openItem;
    QPointer<QPushButton> showInFolder;
    QPointer<QPushButton> copyPath;
    QPointer<QPushButton> advancedInfo;
    QPointer<QLabel> headerTitle;
    QPointer<QLabel> stateText;
    QPointer<QLabel> pathLabel;
    QPointer<QPushButton> back;
    QPointer<QPushButton> forward;
    QPointer<QPushButton> up;
    QPointer<QLineEdit> search;
    QPointer<QPushButton> searchButton;
    QPointer<QListWidget> results;
    QPointer<QLabel> details;
    QPointer<QLabel> previewImage;
    QPointer<QLabel> previewInfo;
    QPointer<QLabel> activity;
  };
  const widgets& ui() const { return ui_; }
  kit::MenuPicker* sortPicker() const { return sortPicker_.get(); }

 private:
  localPage(std::shared_ptr<SharesHost> host, std::function<bool()> isCurrent);
  void build();
  void connectPage();
  const catalog::Catalog& texts() const;
  QString text(const std::string& field, const char* fallback) const;
  std::string fixed(const std::string& field, const char* fallback) const;
  void setStateText(const std::string& state);
  void setTitle(const std::string& title);
  void resetPreview();
  // After a listing arrived: the location, history and view mode move, then the list fills.
  void applyFolderListing(const std::string& rootID, const std::string& relativePath, int mode,
                          const std::vector<norvex::shares::Entry>& entries,
                          const std::string& title, const std::string& summary);

  std::shared_ptr<SharesHost> host_;
  std::function<bool()> isCurrent_;
  widgets ui_;
  std::unique_ptr<kit::MenuPicker> sortPicker_;

  localSelection sel_;  // selectedRows unused here: the list holds them
  std::string query_;
  std::string locationRoot_;
  std::string locationPath_;
  std::vector<viewmodels::sharedBrowseCrumb> crumbs_;
  viewmodels::sharedBrowseState browseState_;
  std::vector<viewmodels::sharedBrowseState> back_;
  std::vector<viewmodels::sharedBrowseState> forward_;
  int viewMode_ = localSharesViewNone;
  bool loading_ = false;
  std::string sortMode_;
};

}  // namespace dovavarod::shares
