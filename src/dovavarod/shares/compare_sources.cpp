// The Compare Sources dialog: the peers that offer one result side by side, the details and
// quality of each, and the actions on one of them. The dialog keeps its own chosen source and a
// copy of the result; it draws when it opens and when its row changes, nothing else.
#include <QCursor>
#include <QGridLayout>
#include <QMenu>
#include <QPointer>
#include <QVBoxLayout>
#include <ctime>
#include <functional>

#include "dovavarod/dialogs/notices.h"
#include "dovavarod/kit/chrome.h"
#include "dovavarod/kit/context_menus.h"
#include "dovavarod/kit/styling.h"
#include "dovavarod/paths/desktop_path.h"
#include "dovavarod/paths/library_texts.h"
#include "dovavarod/shares/shares_window.h"
#include "dovavarod/viewmodels/library_labels.h"
#include "dovavarod/viewmodels/sidebar_labels.h"
#include "norvex/base/format.h"
#include "norvex/base/text.h"

namespace dovavarod::shares {

using norvex::TrimSpace;
using norvex::files::Transfer;
using norvex::shares::TrustedSearchSource;
using viewmodels::remoteSharedResult;

namespace {

QString compareQText(const std::string& s) { return QString::fromStdString(s); }

// Uses the device's time zone. The buffer has room to spare: a result such as "2024-01-31 09:05"
// takes 16 characters and the terminator.
std::string localMinute(int64_t unix) {
  const std::time_t at = static_cast<std::time_t>(unix);
  std::tm local{};
  ::localtime_r(&at, &local);
  char out[32];
  std::strftime(out, sizeof out, "%Y-%m-%d %H:%M", &local);
  return out;
}

// A label that is empty or only blanks gives way to the shortened fingerprint, so the source can
// still be told apart.
std::string sourcePeerLabel(const TrustedSearchSource& source) {
  const std::string label(TrimSpace(source.PeerLabel));
  return label.empty() ? viewmodels::shortFingerprint(source.Fingerprint) : label;
}

// The dialog's own state: the copied result and the chosen source's key.
struct comparedSources {
  // A copy, so row numbers and pointers into Sources hold while the dialog is open, whatever
  // happens to the caller's result.
  remoteSharedResult result;
  // Empty when no row is chosen.
  std::string key;
  // The pointer leads into result.Sources and stays good only while that list is unchanged; the
  // dialog fills it once and then only reads it. Null means that nothing is chosen or that no
  // source has the key.
  const TrustedSearchSource* current() const {
    if (TrimSpace(key).empty()) return nullptr;
    for (const auto& s : result.Sources) {
      if (viewmodels::trustedSourceKey(s) == key) return &s;
    }
    return nullptr;
  }
};

}  // namespace

// Builds the dialog, runs it modally, deletes it and only then performs an action that was put off
// until closing. Returns the dialog's result code, or 0 without opening anything when there are no
// sources.
int sharesWindow::showCompareSourcesDialog(const remoteSharedResult& result) {
  if (result.Sources.empty()) return 0;
  const catalog::Catalog& t = host_->dialogHost().texts;
  // Shared, because the handlers below are copied into their connections and must see the same
  // chosen source.
  auto st = std::make_shared<comparedSources>();
  st->result = result;

  auto* dialog = new QDialog(dialog_);
  // Turns null if the dialog is destroyed elsewhere, for instance together with its parent, so
  // later uses can tell.
  QPointer<QDialog> held(dialog);
  dialog->setWindowTitle(QStringLiteral("Compare Sources"));
  dialog->setModal(true);
  dialog->setMinimumSize(560, 460);
  auto* root = new QVBoxLayout(dialog);
  kit::styleDialogRoot(dialog, root);
  root->addWidget(kit::buildDialogTopBand());
  std::string name(TrimSpace(result.Item.Name));
  if (name.empty()) name = "This item";
  root->addWidget(kit::buildDialogHeaderCard(
      QStringLiteral("Compare Sources"),
      compareQText(norvex::Sprintf("%s is available from more than one trusted peer.", name))));
  auto* list = new QListWidget;
  list->setObjectName(QStringLiteral("inspectorList"));
  // The role the program's test probe finds the list by.
  list->setProperty("statusList", QStringLiteral("comparedSources"));
  root->addWidget(list, 1);
  const auto panel = kit::buildNamedDialogInsetPanel(QStringLiteral("inspectorPanel"));
  auto* details = kit::newPlainLabel(QString(), QStringLiteral("dialogInfoText"), true);
  // Labels, names and paths describe a peer's files; as plain text, characters that look like
  // markup are shown literally.
  details->setTextFormat(Qt::PlainText);
  details->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  panel.layout->addWidget(details);
  root->addWidget(panel.widget);
  auto* grid = new QWidget;
  grid->setObjectName(QStringLiteral("dialogActionGrid"));
  kit::enableStyledBackground(grid);
  auto* gridLayout = new QGridLayout(grid);
  gridLayout->setContentsMargins(5, 4, 5, 4);
  gridLayout->setSpacing(7);
  // Adding a button to the grid's layout also makes the grid its parent, so it is deleted with the
  // dialog.
  const auto button = [&](const QString& label, int row, int column) {
    auto* b = new QPushButton(label);
    b->setObjectName(QStringLiteral("sidebarButton"));
    gridLayout->addWidget(b, row, column);
    return b;
  };
  QPushButton* openFolder = button(text(t.SharedLibraryBrowseSource, "Open Source Folder"), 0, 0);
  QPushButton* download = button(text(t.SharedLibraryDownloadSource, "Download from Source"), 0, 1);
  QPushButton* openChat = button(compareQText(t.OpenChat), 1, 0);
  QPushButton* more = button(QStringLiteral("More..."), 1, 1);
  root->addWidget(grid);
  auto* close = new QPushButton(compareQText(t.Close));
  QObject::connect(close, &QPushButton::clicked, dialog, &QDialog::accept);
  root->addWidget(kit::buildTrailingDialogButtons({close}));

  // Rows are added in the order of Sources, so a row number is also an index into that list; the
  // list handlers depend on this.
  for (const auto& s : result.Sources)
    list->addItem(compareQText(viewmodels::trustedSourceLabel(s)));
  // front() needs a non-empty list, which the early return at the top ensures.
  st->key = viewmodels::trustedSourceKey(result.Sources.front());
  // Set before the row handler is connected, so it draws nothing; the explicit render() further
  // down does the first drawing.
  list->setCurrentRow(0);

  // Handlers hold the window weakly, so a stored action does not keep it alive and does nothing
  // once it is gone.
  std::weak_ptr<sharesWindow> weak = weak_from_this();
  // The local copy of a source: among the current result's transfers with its peer, the first
  // whose file is on this device.
  const auto localCopy = [weak](const TrustedSearchSource& source) -> std::pair<Transfer, bool> {
    auto w = weak.lock();
    if (!w) return {{}, false};
    for (const auto& t : w->currentResultTransfersWithPeer(source)) {
      // An empty desktop path means that this transfer has no file here, so the search goes on to
      // the next one.
      if (!paths::transferDesktopPath(t).empty()) return {t, true};
    }
    return {{}, false};
  };
  // Rebuilds the details and the button states from the chosen source alone. It asks for the local
  // copy on each run, so a file that arrives while the dialog is open shows up after the next
  // change of row.
  const auto render = [this, st, details, openFolder, download, openChat, more, localCopy] {
    const TrustedSearchSource* s = st->current();
    if (s == nullptr) {
      details->setText(QString());
      // Without a source no action has a target, so the four are disabled together.
      for (QPushButton* b : {openFolder, download, openChat, more}) b->setEnabled(false);
      return;
    }
    std::vector<std::string> lines;
    lines.push_back("peer: " + sourcePeerLabel(*s));
    // Takes the first of display path, relative path and name that is not blank; the name is used
    // as it stands.
    std::string location(TrimSpace(s->Item.DisplayPath));
    if (location.empty()) location = TrimSpace(s->Item.RelativePath);
    if (location.empty()) location = s->Item.Name;
    lines.push_back("location: " + location);
    if (!s->Item.IsDir) lines.push_back("size: " + paths::formatBytes(s->Item.Size));
    // Zero and negative times get no line; otherwise 0 would be shown as a date around the start
    // of 1970.
    if (s->Item.ModifiedAtUnix >= 1)
      lines.push_back("modified: " + localMinute(s->Item.ModifiedAtUnix));
    if (const std::string quality = viewmodels::formatTrustedSearchSourceQuality(*s);
        !quality.empty()) {
      lines.push_back("quality: " + quality);
    }
    if (const auto [copy, found] = localCopy(*s); found) {
      lines.push_back("local copy: available");
      lines.push_back("local path: " + paths::transferDesktopPath(copy));
    }
    details->setText(compareQText(norvex::Join(lines, "\n")));
    openFolder->setEnabled(true);
    download->setEnabled(true);
    more->setEnabled(true);
    // A conversation needs a contact, so this button alone depends on more than there being a
    // source.
    openChat->setEnabled(host_->hasContact(std::string(TrimSpace(s->Fingerprint))));
  };
  render();

  // What runs once the dialog has closed: opening a folder or a conversation changes the window.
  auto after = std::make_shared<std::function<void()>>();
  // Stores the action and closes the dialog; the action runs at the end of
  // showCompareSourcesDialog, after the dialog has been deleted. There is one slot, so a later
  // call replaces an earlier action.
  const auto closeThen = [held, after](std::function<void()> next) {
    *after = std::move(next);
    if (held) held->accept();
  };
  // The dialog is the context object, so the connection ends with it. A row of -1, meaning no
  // current row, empties the key, and render then clears the details and disables the buttons.
  QObject::connect(list, &QListWidget::currentRowChanged, dialog, [st, render](int row) {
    st->key = row >= 0 && row < static_cast<int>(st->result.Sources.size())
                  ? viewmodels::trustedSourceKey(st->result.Sources[static_cast<size_t>(row)])
                  : std::string();
    render();
  });
  QObject::connect(list, &QListWidget::itemDoubleClicked, dialog,
                   [weak, st, list, closeThen](QListWidgetItem* item) {
                     const int row = list->row(item);
                     if (row < 0 || row >= static_cast<int>(st->result.Sources.size())) return;
                     // Copied, because the action may run after the dialog has closed and must not
                     // depend on its state.
                     const TrustedSearchSource source =
                         st->result.Sources[static_cast<size_t>(row)];
                     // Set here as well, since setCurrentRow sends no signal when the row is
                     // already the current one.
                     st->key = viewmodels::trustedSourceKey(source);
                     list->setCurrentRow(row);
                     // A folder closes the dialog first and then opens in the window; a file
                     // starts its download and leaves the dialog open.
                     if (source.Item.IsDir) {
                       closeThen([weak, source] {
                         if (auto w = weak.lock()) w->openSourceFolder(source);
                       });
                     } else if (auto w = weak.lock()) {
                       w->downloadFromSource(true, source);
                     }
                   });
  QObject::connect(openFolder, &QPushButton::clicked, dialog, [weak, st, closeThen] {
    const TrustedSearchSource* s = st->current();
    if (s == nullptr) return;
    // Captures the source by value; s only points into the dialog's state.
    closeThen([weak, source = *s] {
      if (auto w = weak.lock()) w->openSourceFolder(source);
    });
  });
  QObject::connect(download, &QPushButton::clicked, dialog, [weak, st] {
    const TrustedSearchSource* s = st->current();
    if (s == nullptr) return;
    // The dialog stays open, so another source can be chosen afterwards.
    if (auto w = weak.lock()) w->downloadFromSource(true, *s);
  });
  QObject::connect(openChat, &QPushButton::clicked, dialog, [this, weak, st, closeThen] {
    const TrustedSearchSource* s = st->current();
    if (s == nullptr) return;
    const std::string fp(TrimSpace(s->Fingerprint));
    // Asked again at the click, because the contact may have gone since the buttons were last
    // drawn.
    if (!host_->hasContact(fp)) return;
    closeThen([weak, fp] {
      if (auto w = weak.lock()) w->openPeerConversation(fp);
    });
  });
  // Builds the menu anew at each click, so its entries match the chosen source and the files on
  // this device at that moment.
  QObject::connect(more, &QPushButton::clicked, dialog, [this, weak, st, more, localCopy] {
    const TrustedSearchSource* s = st->current();
    if (s == nullptr) return;
    const TrustedSearchSource source = *s;
    const catalog::Catalog& texts = host_->dialogHost().texts;
    auto* menu = new QMenu(more);
    kit::configureFloatingMenu(menu);
    const QString title = text(texts.SharesDialogTitle, "Shared Library");
    // A source without a usable path gets no Copy Path entry.
    if (const std::string path(TrimSpace(paths::sharedLibraryItemPath(source.Item)));
        !path.empty()) {
      menu->addAction(text(texts.CopyPath, "Copy Path"), [this, title, path] {
        host_->copyTextToClipboardNotice(
            title, compareQText(path),
            text(host_->dialogHost().texts.CopiedPath, "Path copied to the clipboard."));
      });
    }
    // Open, Show in Folder and Send File need a file on this device, so they appear only when a
    // local copy is found.
    if (const auto [copy, found] = localCopy(source); found) {
      menu->addAction(text(texts.OpenItem, "Open"), [weak, copy] {
        if (auto w = weak.lock()) w->openTransferLocalFile(copy);
      });
      menu->addAction(text(texts.ShowInFolder, "Show in Folder"), [weak, copy] {
        if (auto w = weak.lock()) w->revealTransferLocalFile(copy);
      });
      menu->addAction(text(texts.SendFileLabel, "Send File"),
                      [this, file = paths::transferDesktopPath(copy)] {
                        host_->promptAndSendExistingLocalPaths({file});
                      });
    }
    menu->addAction(text(texts.AdvancedInfoLabel, "Advanced Info..."), [this, title, source] {
      // The subtitle is the item's name or, when that is blank, the peer's label.
      std::string subtitle(TrimSpace(source.Item.Name));
      const std::string peer = sourcePeerLabel(source);
      if (subtitle.empty()) subtitle = peer;
      // Only the chosen source is passed, as lists of one peer and one source, so the details
      // leave out the others.
      dialogs::showAdvancedInfoDialog(
          host_->dialogHost(), title, compareQText(subtitle),
          compareQText(viewmodels::formatRemoteItemDetails(host_->dialogHost().texts, peer, {peer},
                                                           {source}, source.Item)));
    });
    kit::runAndReleaseMenu(menu, QCursor::pos());
  });

  // Blocks until the dialog closes; the handlers above run during this call.
  const int code = dialogs::runModalDialog(dialog);
  // Deletes the child widgets and the connections too. If the dialog is already gone, the pointer
  // is null and delete does nothing.
  delete held.data();
  // Empty when the dialog was closed without choosing such an action, as with the Close button.
  if (*after) (*after)();
  return code;
}

}  // namespace dovavarod::shares
