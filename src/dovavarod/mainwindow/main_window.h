#pragma once

// The main window: its frame, the refresh cycle with the queue of pending interface actions,
// the menus and shortcuts, the language and theme, the close and quit paths, the sidebar
// (sidebar.cpp), the tray and the announcements (tray.cpp, notifications.cpp). The conversation
// view (conversation.cpp), the composer's send (composer_send.cpp), the conversation commands
// (commands.cpp) and their context menus (context_menus.cpp); the hosts of the preference
// windows (preference_windows.cpp: settings, first run, the guide) and of the contact windows
// (contact_windows.cpp: Contact Info, Chat Requests, the invites), the domain prompts
// (prompts.cpp), the shared-library window's host (shares_window.cpp); the selection
// (selection.cpp) and the clipboard (clipboard.cpp).
//
// Threads: every member runs on the interface thread except enqueueUI, which any thread may
// call. Background work runs as tasks of the runner and captures the pending queue and the
// backend, never the window; its actions reach the window through QPointer, so an action that
// arrives after the window is gone does nothing. The queue closes with the window.

#include <QComboBox>
#include <QLabel>
#include <QListWidget>
#include <QMainWindow>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QShortcut>
#include <QStatusBar>
#include <QTimer>
#include <QVBoxLayout>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "dovavarod/bridge/backend.h"
#include "dovavarod/catalog/catalog.h"
#include "dovavarod/dialogs/host.h"
#include "dovavarod/mainwindow/tray_port.h"
#include "dovavarod/settings/settings.h"
#include "dovavarod/tasks/pending_queue.h"
#include "dovavarod/tasks/task_runner.h"
#include "dovavarod/viewmodels/sidebar_entries.h"
#include "dovavarod/viewmodels/transfer_cards.h"
#include "dovavarod/widgets/transfer_card.h"
#include "norvex/base/context.h"
#include "norvex/base/duration.h"
#include "norvex/base/error.h"
#include "norvex/files/transfer.h"
#include "norvex/invites/invites.h"

class QApplication;
class QClipboard;
class QCloseEvent;
class QDialog;

namespace dovavarod::shares {
class SharesHost;
}  // namespace dovavarod::shares
namespace dovavarod::status {
class StatusDialogs;
}  // namespace dovavarod::status
namespace dovavarod::transfers {
class TransferDialogs;
}  // namespace dovavarod::transfers
namespace dovavarod::contacts {
class ContactsHost;
class contactDialogs;
}  // namespace dovavarod::contacts
namespace dovavarod::preferences {
class PreferencesHost;
class preferenceDialogs;
}  // namespace dovavarod::preferences
namespace dovavarod::channels {
class ChannelDialogs;
}  // namespace dovavarod::channels

namespace dovavarod::mainwindow {

// What the window's construction returns when the user quits the first-run profile prompt; told
// by identity, also when wrapped.
inline const norvex::Error errStartupCancelled = norvex::NewError("dovavarod startup cancelled");

using UIAction = std::function<void()>;
// Background work: returns an action for the interface thread (may be empty) and an error.
using AsyncWork = std::move_only_function<std::pair<UIAction, std::optional<norvex::Error>>(
    const norvex::Context&)>;
using AsyncCompletion = std::function<void(const std::optional<norvex::Error>&)>;

// How many of the selected conversation's transfers the window reads: the newest ones.
inline constexpr int kConversationTransferLimit = 256;
// How many of the newest items a freshly opened conversation canvas holds, and how many more
// each visit to the top adds (conversation.cpp). Measured on a 10,000-message conversation
// (release, offscreen): opening costs about 1.5 ms an item (50: 89 ms, 100: 148 ms, 200: 305 ms,
// 400: 649 ms) while one new message costs 6-7 ms at every size. 100 keeps opening, and each
// earlier window, near a third of the half-second budget for opening, which leaves room for a
// slower or busy machine, and still fills many screens, so the top is seldom reached.
inline constexpr int kConversationWindow = 100;

struct MainWindowOptions {
  norvex::Duration refreshInterval = std::chrono::seconds(5);
  norvex::Duration drainInterval = std::chrono::milliseconds(80);
  // Runs the background work; the process runner when null. Must outlive the window.
  tasks::TaskRunner* runner = nullptr;
  // The interface settings, read by the caller off the interface thread (the launcher reads
  // them as a task); when absent the window reads them as the launcher does.
  std::optional<settings::GUISettings> settings;
  // Ends the event loop with the code; QApplication::exit when empty. Tests, whose one
  // application must live on, record the call instead.
  std::function<void(int)> exitLoop;
  // The tray, the active state and the attention request; Qt's when null.
  std::shared_ptr<DesktopPort> desktop = nullptr;
  // Items on a freshly opened conversation canvas, and added above each time the user reaches
  // the top (benchmarks try other sizes).
  int conversationWindow = kConversationWindow;
};

// The interface settings read from the store as a task of runner while the interface thread
// processes its events (a splash still paints); the error of a runner that takes no task.
norvex::Result<settings::GUISettings> readSettingsAsTask(std::shared_ptr<bridge::Backend> backend,
                                                         tasks::TaskRunner& runner);

// The one path, texts' "%d files selected" for several, or empty, of the paths that are existing
// files (the send-offer prompt's field).
QString selectedFileSummaryText(const QStringList& paths, const catalog::Catalog& texts);
// A prompt's choice of contacts, one entry per contact in order: its label, "  ·  " and its short
// fingerprint.
QComboBox* newContactChoice(const std::vector<norvex::contacts::Contact>& contacts,
                            const QString& objectName);

// What one background refresh gathered.
struct refreshResult {
  bridge::Snapshot snapshot;
  std::map<std::string, norvex::Time> recentActivity;
  std::map<std::string, norvex::Time> channelActivity;
  std::map<std::string, norvex::messages::StoredMessage> previews;
  std::map<std::string, norvex::channels::Message> channelPreviews;
  std::vector<norvex::channels::Channel> channels;
  std::string selectedKind;
  std::string selected;
  std::vector<norvex::messages::StoredMessage> conversation;
  norvex::contacts::Contact conversationPeer;
  bool haveConversation = false;
  std::vector<norvex::channels::Message> channelMessages;
  norvex::channels::Channel channelState;
  bool haveChannel = false;
  std::vector<bridge::InboundNotification> inboundAlerts;
  std::vector<norvex::contactrequests::Request> requests;
  // Conversation and composer: the selected conversation's transfers and signatures, computed
  // on the refresh task so the interface thread compares integers.
  std::vector<norvex::files::Transfer> transfers;
  uint64_t conversationSig = 0;
  uint64_t conversationLayoutSig = 0;
  uint64_t channelSig = 0;
  // The conversation read's place in the order of reads (mainWindow::takeConversationRead).
  uint64_t conversationSeq = 0;
};

// What the conversation canvas shows beyond the window's fields (conversation.cpp).
struct conversationCanvas;

using viewmodels::sidebarEntry;

class mainWindow : public QMainWindow {
 public:
  mainWindow(QApplication* application, std::shared_ptr<bridge::Backend> backend,
             MainWindowOptions options = {});
  ~mainWindow() override;

  // Builds the window; the first-run check's error (startup cancelled) leaves no window.
  static norvex::Result<std::unique_ptr<mainWindow>> create(
      QApplication* application, std::shared_ptr<bridge::Backend> backend,
      MainWindowOptions options = {});

  // Hand-off.
  void enqueueUI(UIAction action);
  void drainPendingUI();
  void runAsync(AsyncWork work);
  void runAsyncWithCompletion(AsyncWork work, AsyncCompletion completion);
  // Disables the buttons (and shows Loading in status, when given) while work runs; after it
  // they are enabled again, then after runs, then an error is shown.
  void runDialogRefresh(const std::vector<QPushButton*>& buttons, QLabel* status, AsyncWork work,
                        UIAction after = nullptr);
  void beginRefreshAll();
  void finishRefreshCycle();
  void applyRefreshResult(const refreshResult& result);
  // The snapshot, activity and requests, read as a task and applied with the open conversation
  // (dialogs call it after an action changed something); a failure is shown.
  void refreshAll();
  void refreshWindowTitle();
  // Takes the application's events and updates what they touch: the sidebar rows at once, the
  // open conversation through a read, the rest through a refresh (app_events.cpp). The queue's
  // wake posts it; the drain timer runs it too.
  void drainAppEvents();

  // Frame.
  void requestQuit();
  // True once the window asked the application to quit. A quit asked for before the event loop
  // runs (a close handled while the window is being shown) is otherwise lost.
  bool quitRequested() const { return quitting; }
  static void setOptionalLabelText(QLabel* label, const QString& text);

  // State.
  void applyLanguage();
  void applyTheme();
  void refreshComposerAvailability();
  void updateWindowWarnings(const std::vector<std::string>& warnings);

  // Commands.
  void showSelectedContactInfo();
  // The settings dialog, modal; returns when it closes (preferences/settings_dialog.cpp).
  void showSettingsDialog();
  // The getting-started guide; startup marks the automatic showing, which paints the window
  // first (preferences/first_run.cpp).
  void showGettingStartedDialog(bool startup);
  bool shouldAutoShowGettingStarted();
  // Opens the guide once after the window is shown, when its setting is on and the identity is
  // new or the profile has no contacts, and stillWanted (when given) holds once the window is
  // painted.
  void maybeShowGettingStartedGuide(const std::function<bool()>& stillWanted = {});
  void showAboutDialog();
  // The status dialogs (status/), modal; each returns when it closes.
  void showMailboxDialog();
  void showMailboxHistoryDialog();
  void showNetworkDialog();
  void showOutboxDialog();
  // The Support Center, modal, on the section whose title matches title (trimmed, without
  // regard to case); its first section for a blank or unknown title.
  void showAdvancedDialogWithSection(const std::string& title);
  // The contact to serve as mailbox delegate, of choices; false when closed or with none.
  std::pair<std::string, bool> promptMailboxDelegate(
      const std::vector<norvex::contacts::Contact>& choices);

  // The domain prompts (prompts.cpp): modal, answered synchronously; nothing performs the
  // operation. Folders chosen are remembered in the settings, saved as a task.
  std::pair<std::string, bool> promptDirectorySelection(const QString& title,
                                                        const std::string& startIn);
  std::pair<std::string, bool> promptDownloadDirectorySelection(const QString& title);
  std::pair<std::string, bool> promptShareRootDirectorySelection(const QString& title);
  std::pair<std::vector<std::string>, bool> promptSendFileSource();
  // A contact and the local files to send, preset with fingerprint (else the first contact) and
  // the paths that are existing files; "no contacts available for file sending" without contacts.
  struct sendFileOffer {
    std::string fingerprint;
    std::vector<std::string> paths;
    bool accepted = false;
  };
  sendFileOffer promptSendFileOfferWithDefaults(const std::string& fingerprint,
                                                const std::vector<std::string>& paths);
  std::pair<std::string, bool> promptTransferDestination(const norvex::files::Transfer& transfer);
  // Which queued mailbox material of a transfer an action takes: "all", "offer" or "payload".
  std::pair<std::string, bool> promptFileMailboxTarget();
  std::pair<std::string, bool> promptSharedLibraryDestination(const std::string& suggestedName,
                                                              bool folder);
  // Remembers the folder of a chosen path (the setter picks which) and saves the settings as a
  // task; the window's copy changes once the save succeeded.
  void rememberDirectoryFromPath(std::string settings::GUISettings::*member,
                                 const std::string& path);
  // Saves a copy of the settings with change applied, as a task; on success the change is made
  // to the window's settings too. A failed save is silent.
  void saveSettingsInBackground(std::function<void(settings::GUISettings&)> change);

  // Reads for tests and the other windows.
  const bridge::Snapshot& currentSnapshot() const { return current; }
  const settings::GUISettings& guiSettings() const { return settings; }
  const dialogs::DialogHost& dialogHost() const { return host; }
  bool timersRunning() const { return timer.isActive() && uiTimer.isActive(); }
  // Actions queued for the interface thread and not yet run.
  size_t pendingActions() const { return pending->Size(); }
  bool refreshRunning() const;
  // Tests hand in a tray.
  void setTray(std::unique_ptr<TrayPort> icon) { tray = std::move(icon); }
  // The clipboard the copy buttons use; the application's when empty (tests take it away).
  void setClipboardSource(std::function<QClipboard*()> source) {
    clipboardSource = std::move(source);
  }
  void setSelection(const std::string& kind, const std::string& id);
  // The sidebar's rows as last drawn (a redraw that would draw the same keeps them).
  const std::vector<viewmodels::SidebarRow>& sidebarRows() const { return drawnSidebarRows; }
  // The composer's drafts by conversation ("contact:<fingerprint>", "channel:<id>").
  const std::map<std::string, std::string>& composerDrafts() const { return conversationDrafts; }
  // True once a refresh took the messages and requests already there as announced.
  bool announcementsPrimed() const { return notificationsPrimed; }
  // The latest message of each conversation, by contact fingerprint.
  const std::map<std::string, norvex::messages::StoredMessage>& latestMessages() const {
    return conversationPreviews;
  }
  // The items the conversation canvas holds, and how many arrived below the view since the user
  // last was at the bottom (the chip's count).
  int conversationItemCount() const { return currentConversationItems; }
  int newItemsBelow() const { return pendingJumpMessages; }
  // The place, in the order conversation reads began, of the latest one shown.
  uint64_t conversationReadShown() const { return conversationShownSeq; }
  // The runtime status text of the status bar (empty when remote browsing is ready).
  std::string runtimeStatusLabelText() const;
  // What the shared-library window reaches of this window; it outlives the window harmlessly.
  std::shared_ptr<shares::SharesHost> newSharesHost();
  // The window's transfer cards' actions and transfer dialogs (transfers/), made on first use.
  transfers::TransferDialogs& transferDialogs();
  // What the contact windows reach of this window; it outlives the window harmlessly.
  std::shared_ptr<contacts::ContactsHost> newContactsHost();
  // The channel dialogs (channels/), modal, each returning when it closes, and the channel
  // commands of the conversation (channels_window.cpp). A channel reference is its id or name.
  void showChannelsDialog();
  void showChannelStatusDialog(const std::string& ref);
  void showChannelQueueDialog(const std::string& ref);
  void showChannelRefreshOverviewDialog();
  void shareChannelByID(const std::string& id);
  void leaveChannelByID(const std::string& id);
  channels::ChannelDialogs& channelDialogs();
  // The conversation view (conversation.cpp): what a read of the selected conversation shows.
  struct directSignatures {
    uint64_t content = 0;
    uint64_t layout = 0;
  };
  // Signatures not given are computed here.
  void updateConversation(const std::vector<norvex::messages::StoredMessage>& messages,
                          const std::vector<norvex::files::Transfer>& transfers,
                          const norvex::contacts::Contact& peer,
                          std::optional<directSignatures> sigs = std::nullopt);
  void updateChannelConversation(const std::vector<norvex::channels::Message>& messages,
                                 const norvex::channels::Channel& channel,
                                 std::optional<uint64_t> sig = std::nullopt);
  // Reads the selected conversation as a task and shows it; a failure is shown.
  void refreshConversation();
  // A theme change rebuilds the open conversation although its data did not change.
  void forgetConversationSignatures();
  // The sidebar's pins (sidebar.cpp), as "kind:id". Pinning or unpinning takes effect at once
  // and saves the pins as a task; a failed save puts back the pins the store holds and is shown.
  const std::set<std::string>& pinnedSidebarEntries() const { return pinnedEntries; }
  void setSidebarEntryPinned(const std::string& kind, const std::string& id, bool pinned);
  void togglePinnedSelectedEntry();
  // The conversation's context menus (context_menus.cpp). The new* builders return the filled
  // menu (parent: the title or the list's viewport) without running it, or null when it would be
  // empty; a request on a list row selects that row first.
  QMenu* newSelectedConversationContextMenu();
  QMenu* newContactsContextMenu(const QPoint& pos);
  // The tray and the announcements (tray.cpp, notifications.cpp).
  bool hasTray() const { return tray != nullptr; }
  void maybeNotifyInboundMessagesFrom(const std::vector<bridge::InboundNotification>& alerts);
  void showInboundNotification(const bridge::InboundNotification& n);
  void showQuickReplyPopup(const QString& body, const bridge::InboundNotification& n);
  void requestUserAttention(int msec);
  // The file progress dialog, modal; returns when it closes. By id the transfer is looked up
  // first (an error instead of a dialog).
  void showFileProgressDialogByTransferID(const std::string& transferID);
  void showFileProgressDialog(const norvex::files::Transfer& transfer);
  // Transfer History, modal; returns when it closes.
  void showFilesDialog();

 protected:
  void closeEvent(QCloseEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  friend class mainWindowTransfersHost;
  friend class mainWindowStatusHost;
  friend class mainWindowSharesHost;
  friend class mainWindowContactsHost;
  friend class mainWindowPreferencesHost;
  friend class mainWindowChannelsHost;

  void buildFrame();
  void buildMenuBar();
  void buildShortcuts();
  void bindActions();
  void onContactRowChanged(int row);
  void selectionChanged();
  void startTimers();
  void showErrorOnce(const norvex::Error& err);
  void connectAppEvents();
  void disconnectAppEvents();

  // Sidebar.
  void renderContacts();
  std::vector<sidebarEntry> sidebarEntries(const std::string& search) const;
  viewmodels::SidebarState sidebarState() const;
  void ensureSidebarRowWidgets();
  void drawSidebarRow(int row);
  bool isSidebarEntryPinned(const std::string& kind, const std::string& id) const;
  void savePinnedEntries();
  std::pair<norvex::channels::Channel, bool> lookupSelectedChannel() const;
  std::pair<norvex::contactrequests::Request, bool> selectedPendingRequest() const;
  void refreshInlineRequestActions();
  void acceptSelectedPendingRequest();
  void rejectSelectedPendingRequest();
  void answerSelectedPendingRequest(bool accept);
  void focusConversation(const std::string& fingerprint);
  void focusChannelConversation(const std::string& channelID);
  // Selects the entry (id as passed) and brings its conversation to the front.
  void focusEntry(const std::string& kind, const std::string& id);
  void openSelectedConversation();
  std::string contactLabel(const std::string& fingerprint) const;
  bool hasContact(const std::string& fingerprint) const;
  std::pair<norvex::contacts::Contact, bool> lookupContact(const std::string& fingerprint) const;
  void upsertContact(const norvex::contacts::Contact& contact);

  // Tray, announcements and quick reply.
  void buildTray();
  void buildQuickReplyPopup();
  void applyTrayLanguage();
  bool trayMessagesAllowed() const;
  void onTrayActivated(TrayActivation reason);
  void onTrayMessageClicked();
  void maybeNotifyContactRequestsFrom(const std::vector<norvex::contactrequests::Request>& list);
  void showContactRequestNotification(const norvex::contactrequests::Request& r);
  void sendQuickReply();
  void showMainWindow();
  void toggleMainWindow();
  // Chat Requests (contacts/contact_requests_dialog.cpp), modal.
  void showContactRequestsDialog(const std::string& requestID);

  // Conversation and composer (conversation.cpp, composer_send.cpp).
  // True, and the read counts as shown, when the read seq of kind and sel may still be shown:
  // the same conversation is selected and no later read was shown.
  bool takeConversationRead(const std::string& kind, const std::string& sel, uint64_t seq);
  void applyRefreshAll(bridge::Snapshot snap, const bridge::ConversationActivity& activity,
                       const std::vector<norvex::contactrequests::Request>& requests);
  void patchConversationTransferCards(const std::vector<norvex::files::Transfer>& transfers);
  void rememberDraftFor(const std::string& kind, const std::string& id);
  void setComposerDraft(const std::string& text);
  void setConversationDeliveryLabel(const std::vector<norvex::messages::StoredMessage>& messages);
  void scrollConversationToBottom();
  bool conversationAtBottom() const;
  void updateJumpToLatestButton();
  void finalizeConversationViewport(const std::string& key, int items, bool sameConversation,
                                    int previousItems, bool wasAtBottom);
  // No conversation: key, signatures and counts cleared, header and canvas emptied.
  void clearConversationPane(const QString& deliveryText);
  void connectConversationView();
  void loadEarlierConversationItems();
  void showShareCode();
  void importInviteFromText();
  // Imports the invite in the background and answers a contact's with a chat request; then a
  // refresh and the notice of what happened (contacts/invite_import.cpp).
  // A handler, when given, replaces the notice.
  using ImportHandler = std::function<void(const bridge::ImportedInvite&, bool requestSent)>;
  void importInvite(const std::string& text, ImportHandler handler = nullptr);
  // Whether a contact's shared files can be browsed, and why (commands.cpp).
  std::pair<bool, std::string> browseFilesAvailabilityForContact(
      const norvex::contacts::Contact& contact) const;
  std::pair<bool, std::string> selectedBrowseFilesAvailability() const;
  void browseFilesForContact(const std::string& fingerprint);
  // The shared-library window (shares_window.cpp), modal; returns when it closes. The main
  // window opens mode 1 for one trusted contact.
  void showSharesDialogForContact(const std::string& fingerprint);
  void showSharesDialogWithMode(int mode, const std::string& fingerprint);
  std::optional<norvex::channels::Channel> lookupChannelByID(const std::string& id);
  bool populateSelectedConversationContextMenu(QMenu* menu, bool compact);
  void showSelectedConversationContextMenu(const QPoint& pos);
  void showContactsContextMenu(const QPoint& pos);
  // Invite sharing (contacts/invite_sharing.cpp): the bundle dialog runs modally and returns
  // when it closes.
  void saveInviteToFile();
  void showInviteBundleDialog(const QString& title, const QString& body,
                              const norvex::invites::Bundle& bundle);
  // Copies text to the clipboard (and the selection clipboard where there is one) and returns
  // status, or the catalog's ClipboardUnavailable when there is no clipboard.
  QString copyTextToClipboardStatus(const QString& text, const QString& status);
  void copyTextToClipboardNotice(const QString& title, const QString& text, const QString& status);
  // Import from a chosen file and removal of the selected contact (contacts/invite_import.cpp).
  void importInviteFromFile();
  void removeSelectedContact();
  // Contact Info (contacts/contact_info_dialog.cpp), modal.
  void showContactInfoDialog(const norvex::contacts::Contact& contact);
  // Transfers (transfers/): the cards' buttons and menus, their downloads, and sending
  // files to a contact. Downloads and offers run as tasks; the window redraws after them.
  std::pair<QString, std::function<void()>> conversationTransferAction(
      const viewmodels::conversationTransferCard& card);
  std::vector<widgets::conversationTransferCardAction> conversationTransferMenuActions(
      const viewmodels::conversationTransferCard& card);
  // done (when given) runs on the interface thread once the download ended, either way.
  void runConversationTransferDownload(const std::string& transferID, bool chooseDestination,
                                       std::function<void()> done = nullptr);
  // Off the interface thread: accepts into the remembered download folder (a name the peer
  // chose never leaves it) and, on success, remembers the folder of the saved file.
  static norvex::Result<norvex::files::Transfer> acceptTransferToQuickDestination(
      const norvex::Context& ctx, norvex::app::Files& files,
      const norvex::files::Transfer& transfer, const settings::GUISettings& folders);
  std::string transferCounterpartyLabel(const norvex::files::Transfer& t);
  void sendFileToSelectedContact();
  // The send-offer prompt over the paths that are existing files, preset with the selected
  // contact; false (and no prompt) when none is. started receives the transfers that began.
  bool promptAndSendExistingLocalPaths(
      const std::vector<std::string>& paths,
      std::function<void(const std::vector<norvex::files::Transfer>&)> started = nullptr);
  void sendFilesToContactPaths(
      const std::string& fingerprint, const std::vector<std::string>& paths,
      std::function<void(const std::vector<norvex::files::Transfer>&)> started = nullptr);

  // Selection, composer and the window's small operations.
  std::string selectedDraftKey() const;
  void focusComposer();
  void stepSelectedContact(int delta);
  int nextSelectableSidebarRow(int from, int step) const;
  void refreshBrowseFilesActionUI();
  void sendCurrentMessage();
  void updateTrayTooltip();
  void showTrayHint();
  void showTransientStatus(const QString& text, int msec);
  norvex::Result<void> ensureInitialDisplayName();
  std::shared_ptr<preferences::PreferencesHost> newPreferencesHost();
  // Top-level surfaces the theme repolishes.
  std::vector<QWidget*> themeSurfaces();

  QApplication* application = nullptr;
  std::shared_ptr<bridge::Backend> backend;
  tasks::TaskRunner& runner;
  MainWindowOptions options;
  std::shared_ptr<tasks::PendingQueue> pending = std::make_shared<tasks::PendingQueue>();
  dialogs::DialogHost host;

  settings::GUISettings settings;
  std::string language;
  catalog::Catalog& catalog = host.texts;

  bridge::Snapshot current;
  std::string selectedKind;
  std::string selected;
  std::vector<norvex::contacts::Contact> contacts;
  std::vector<norvex::channels::Channel> channels;

  bool quitting = false;
  bool notificationsPrimed = false;
  // The request pass keeps its own: a message pass that primed in the same refresh must not let
  // the requests of an earlier run be announced again at every launch.
  bool requestNotificationsPrimed = false;

  std::map<std::string, std::string> readInboundMessages;
  std::map<std::string, std::string> unreadInboundMessages;
  std::set<std::string> pinnedEntries;
  // The pins as last saved, and the one save running with a repeat asked for meanwhile.
  std::vector<std::string> savedPinnedEntries;
  bool pinSaveRunning = false;
  bool pinSaveAgain = false;
  std::map<std::string, std::string> conversationDrafts;
  std::map<std::string, norvex::messages::StoredMessage> conversationPreviews;
  std::map<std::string, norvex::channels::Message> channelPreviews;
  std::map<std::string, norvex::Time> contactActivity;
  std::map<std::string, norvex::Time> channelActivity;
  std::vector<sidebarEntry> filteredEntries;
  std::map<int, int> sidebarRowEntryIndex;
  bool suppressContactSelection = false;

  // Sidebar and tray.
  std::set<std::string> pendingRequestContacts;
  std::map<std::string, norvex::contactrequests::Request> pendingRequestByContact;
  // The rows as drawn, so a render that would draw the same keeps the list.
  std::vector<viewmodels::SidebarRow> drawnSidebarRows;
  std::shared_ptr<DesktopPort> desktop;
  // The clipboard the copy buttons use; the application's when empty (tests take it away).
  std::function<QClipboard*()> clipboardSource;
  std::map<std::string, std::string> notificationSeen;
  std::map<std::string, std::string> requestNotificationSeen;
  std::string lastFocusedNotification;
  std::string lastFocusedRequest;
  std::string quickReplyContact;
  // When the last single click on the tray toggled the window; a double click right after it
  // is the same gesture.
  std::optional<std::chrono::steady_clock::time_point> lastTrayTrigger;
  QMenu* trayMenu = nullptr;
  QAction* trayOpenAction = nullptr;
  QAction* trayHideAction = nullptr;
  QAction* trayQuitAction = nullptr;
  QDialog* quickReplyPopup = nullptr;
  QLabel* quickReplyTitle = nullptr;
  QLabel* quickReplyBody = nullptr;
  QLineEdit* quickReplyInput = nullptr;
  QPushButton* quickReplySend = nullptr;
  QPushButton* quickReplyLater = nullptr;
  bool suppressDraftSync = false;

  // Conversation and composer.
  std::string currentConversationKey;
  uint64_t currentConversationSig = 0;
  uint64_t currentConversationLayoutSig = 0;
  int currentConversationItems = 0;
  int pendingJumpMessages = 0;
  // The lines of each transfer card on the canvas, by trimmed transfer id.
  std::map<std::string, widgets::conversationTransferCardView> conversationTransferViews;
  // The dialog families, made on first use (status_window.cpp, transfers_window.cpp).
  std::shared_ptr<status::StatusDialogs> statusFamily;
  std::shared_ptr<transfers::TransferDialogs> transfersFamily;
  std::shared_ptr<conversationCanvas> canvas;
  // Items on a freshly opened canvas, and added above each time the user reaches the top.
  int conversationWindowItems = kConversationWindow;
  // Conversation reads in the order they began, and the latest one shown.
  uint64_t conversationReadSeq = 0;
  uint64_t conversationShownSeq = 0;

  // The channel dialogs, made when first opened.
  std::shared_ptr<channels::ChannelDialogs> channelFamily;

  // The application's event queue while the window takes its wake; null without a core.
  norvex::app::EventQueue* appEvents = nullptr;

  // The refresh cycle, under asyncMu.
  mutable std::mutex asyncMu;
  bool refreshInFlight = false;
  bool refreshQueued = false;
  // The failure last shown by a refresh, so a lasting one is shown once.
  std::string lastRefreshError;

  QTimer timer;
  QTimer uiTimer;
  QTimer* statusTimer = nullptr;

  QWidget* mainSurface = nullptr;
  QWidget* topChromeBand = nullptr;
  QWidget* shellFrame = nullptr;
  QWidget* sourceSidebar = nullptr;
  QWidget* contentPane = nullptr;
  QLabel* statusLabel = nullptr;
  QLabel* warningLabel = nullptr;
  QLabel* contactsLabel = nullptr;
  QLineEdit* contactSearch = nullptr;
  QLabel* contactsEmptyLabel = nullptr;
  QListWidget* contactsList = nullptr;
  QLabel* chatTitle = nullptr;
  QLabel* welcomeLabel = nullptr;
  QLabel* deliveryLabel = nullptr;
  QWidget* requestActionsRow = nullptr;
  QPushButton* acceptRequestButton = nullptr;
  QPushButton* rejectRequestButton = nullptr;
  QScrollArea* conversation = nullptr;
  QWidget* conversationContent = nullptr;
  QVBoxLayout* conversationLayout = nullptr;
  QPushButton* jumpToLatestButton = nullptr;
  QPlainTextEdit* composer = nullptr;
  QPushButton* sendButton = nullptr;

  QMenu* appMenu = nullptr;
  QMenu* contactsMenu = nullptr;
  QAction* refreshAction = nullptr;
  QAction* openConversationAction = nullptr;
  QAction* browseFilesAction = nullptr;
  QAction* shareCodeAction = nullptr;
  QAction* saveInviteAction = nullptr;
  QAction* pasteInviteAction = nullptr;
  QAction* contactInfoAction = nullptr;
  QAction* contactRequestsAction = nullptr;
  QAction* removeContactAction = nullptr;
  QAction* openInviteFileAction = nullptr;
  QAction* sharesAction = nullptr;
  QAction* settingsAction = nullptr;
  QAction* aboutAction = nullptr;
  QAction* gettingStartedAction = nullptr;
  QAction* quitAction = nullptr;
  std::unique_ptr<TrayPort> tray;

  QShortcut* searchShortcut = nullptr;
  QShortcut* clearSearchShortcut = nullptr;
  QShortcut* focusContactsShortcut = nullptr;
  QShortcut* focusComposerShortcut = nullptr;
  QShortcut* nextContactShortcut = nullptr;
  QShortcut* previousContactShortcut = nullptr;
  QShortcut* openContactShortcut = nullptr;

  // The dialog families, made with the window over hosts of it (frame.cpp).
  std::unique_ptr<preferences::preferenceDialogs> preferenceWindows;
  std::unique_ptr<contacts::contactDialogs> contactWindows;
};

}  // namespace dovavarod::mainwindow
