// The file and folder prompts over QFileDialog, with the remembered folders of the settings.
#include "dovavarod/dialogs/prompts.h"

#include <sys/stat.h>

#include <QComboBox>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <filesystem>

#include "dovavarod/dialogs/notices.h"
#include "dovavarod/kit/chrome.h"
#include "dovavarod/kit/context_menus.h"
#include "dovavarod/kit/drop_targets.h"
#include "dovavarod/kit/styling.h"
#include "dovavarod/mainwindow/main_window.h"
#include "dovavarod/mainwindow/text_internal.h"
#include "dovavarod/settings/folders.h"
#include "dovavarod/viewmodels/sidebar_labels.h"
#include "dovavarod/viewmodels/small_texts.h"
#include "norvex/base/format.h"
#include "norvex/base/path.h"
#include "norvex/base/text.h"

namespace dovavarod::mainwindow {
namespace {

using norvex::TrimSpace;

// True for a path that is itself a symbolic link: the core never follows one, so a prompt
// refuses it at the choice rather than as a failed operation later.
bool isSymbolicLink(const std::string& path) {
  // lstat looks at the entry itself, where stat would follow the link and report its target. A
  // failing lstat counts as no link, so a save destination that does not exist yet is accepted.
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Runs the dialog and returns its selection, or nothing when it was cancelled or went away.
QStringList runFileDialog(QFileDialog* dialog) {
  // The modal run spins an event loop, in which the parent may be destroyed and take the dialog
  // with it. The QPointer turns null then, and the dialog is neither read nor deleted a second
  // time.
  QPointer<QFileDialog> held(dialog);
  const int result = dialogs::runModalDialog(dialog);
  if (!held) return {};
  QStringList chosen;
  // The selection is read only after an accepted run, so a cancelled dialog gives an empty list
  // whatever was highlighted in it.
  if (result == QDialog::Accepted) chosen = held->selectedFiles();
  // The dialog is gone from here on: callers pass it in for good and must not use their pointer
  // afterwards.
  delete held.data();
  return chosen;
}

std::pair<std::string, bool> firstChoice(const QStringList& chosen) {
  // Only the first entry counts. A cancelled dialog, a blank path and a symbolic link all give the
  // same {"", false}, so callers handle them as one case.
  if (chosen.isEmpty()) return {"", false};
  const std::string path = chosen.front().trimmed().toStdString();
  if (path.empty() || isSymbolicLink(path)) return {"", false};
  return {path, true};
}

// A save dialog starting in folder with preselect chosen: a full path, or a bare name joined to
// the folder when there is one.
std::pair<std::string, bool> promptSaveDestination(QWidget* parent, const QString& title,
                                                   const std::string& folder,
                                                   const std::string& preselect) {
  auto* dialog = new QFileDialog(parent, title);
  dialog->setObjectName(QStringLiteral("saveDestinationPrompt"));
  dialog->setAcceptMode(QFileDialog::AcceptSave);
  dialog->setFileMode(QFileDialog::AnyFile);
  if (!folder.empty()) dialog->setDirectory(qtext(folder));
  if (!preselect.empty()) {
    // With folder /home/a/Downloads, the name report.pdf is bare and becomes
    // /home/a/Downloads/report.pdf, while /srv/x/report.pdf contains a slash and is passed on
    // unchanged. Without a folder there is nothing to join, so even a bare name goes in as it is.
    const bool bare = !folder.empty() && preselect.find('/') == std::string::npos;
    dialog->selectFile(qtext(bare ? norvex::FilepathJoin({folder, preselect}) : preselect));
  }
  return firstChoice(runFileDialog(dialog));
}

std::vector<std::string> offerPathsOf(const QStringList& files) {
  std::vector<std::string> out;
  for (const QString& f : files) out.push_back(f.toStdString());
  return out;
}

}  // namespace

QString selectedFileSummaryText(const QStringList& paths, const catalog::Catalog& texts) {
  // The count is of the files that pass this filter, not of the paths given. None gives an empty
  // text, one gives its path, and three give the count text with 3 in it. The send prompt compares
  // its field with this text to tell whether the choice still stands.
  const QStringList files = kit::localRegularFiles(paths);
  if (files.isEmpty()) return {};
  if (files.size() == 1) return files.front();
  return qtext(norvex::Sprintf(orFixed(texts.FilesSelectedCount, "%d files selected").toStdString(),
                               static_cast<int64_t>(files.size())));
}

QComboBox* newContactChoice(const std::vector<norvex::contacts::Contact>& contacts,
                            const QString& objectName) {
  // Created without a parent, so the caller has to put it in a layout, which gives it an owner.
  // The items follow the order of contacts, so an index in the box is an index into that vector.
  auto* list = new QComboBox;
  list->setObjectName(objectName);
  kit::configureComboBox(list);
  for (const auto& c : contacts) {
    // The short fingerprint keeps contacts with the same display name apart.
    list->addItem(qtext(viewmodels::displayLabel(c) + std::string(viewmodels::kSeparator) +
                        viewmodels::shortFingerprint(c.Fingerprint)));
  }
  return list;
}

mainWindow::sendFileOffer mainWindow::promptSendFileOfferWithDefaults(
    const std::string& fingerprint, const std::vector<std::string>& paths) {
  // Runs the whole prompt and blocks until it closes. A default-constructed offer comes back when
  // there are no contacts, when the prompt is cancelled and when no usable file remains; only the
  // last return fills in the fingerprint and the paths and sets the flag to true.
  if (contacts.empty()) {
    dialogs::showError(host, norvex::NewError("no contacts available for file sending"));
    return {};
  }
  // The contacts as they are now: a refresh during the prompt does not shift the choice.
  const std::vector<norvex::contacts::Contact> choices = contacts;
  dialogs::PromptFrame frame = dialogs::newPromptDialog(
      host, nullptr, qtext(catalog.SendFileLabel),
      QStringLiteral("Choose a contact and the local file or files to send."), 560, 320);
  QDialog* dialog = frame.dialog;
  frame.panel->addWidget(dialogs::newPromptFieldLabel(qtext(catalog.TransferPartner)));
  QComboBox* list = newContactChoice(choices, QStringLiteral("sendFileContactChoice"));
  // The last contact of that fingerprint, else the first.
  const std::string_view preset = TrimSpace(fingerprint);
  int current = 0;
  for (size_t i = 0; i < choices.size(); ++i) {
    // An empty preset must match nothing, or a contact with a blank fingerprint would be
    // preselected by it; the index then stays 0.
    if (!preset.empty() && TrimSpace(choices[i].Fingerprint) == preset) {
      current = static_cast<int>(i);
    }
  }
  list->setCurrentIndex(current);
  frame.panel->addWidget(list);
  frame.panel->addWidget(dialogs::newPromptFieldLabel(qtext(catalog.SendFileLabel)));
  auto* row = new QWidget;
  auto* rowLayout = new QHBoxLayout(row);
  rowLayout->setContentsMargins(0, 0, 0, 0);
  rowLayout->setSpacing(8);
  auto* field = new QLineEdit;
  field->setObjectName(QStringLiteral("sendFilePathField"));
  field->setClearButtonEnabled(true);
  kit::configureLineEditContextMenu(field);
  auto* browse = new QPushButton(qtext(catalog.Browse));
  browse->setObjectName(QStringLiteral("sendFileBrowse"));
  rowLayout->addWidget(field, 1);
  rowLayout->addWidget(browse);
  frame.panel->addWidget(row);

  QStringList given;
  for (const auto& p : paths) given << qtext(p);
  // chosen holds the files and summary the text that stands for them in the field. The handlers
  // below hold both by reference, so they depend on this function staying on the stack while the
  // dialog runs.
  QStringList chosen = kit::localRegularFiles(given);
  QString summary = selectedFileSummaryText(chosen, catalog);
  if (!summary.isEmpty()) field->setText(summary);
  // Typing another text drops the choice: what the field says counts from then on.
  connect(field, &QLineEdit::textChanged, dialog, [&chosen, &summary](const QString& text) {
    // setText emits textChanged too, so a text equal to the summary is no edit. With two files
    // chosen and a field showing their count, typing one more character clears both variables, and
    // on accepting, the field's text is read as a path.
    if (text.trimmed() == summary.trimmed()) return;
    chosen.clear();
    summary.clear();
  });
  connect(browse, &QPushButton::clicked, dialog, [this, dialog, field, &chosen, &summary] {
    auto* files = new QFileDialog(dialog, qtext(catalog.FileOpenTitle));
    files->setObjectName(QStringLiteral("sendFilePrompt"));
    files->setFileMode(QFileDialog::ExistingFiles);
    // An empty start leaves the dialog in the directory Qt picks.
    if (const std::string start = settings::sendDialogDirectory(settings); !start.empty()) {
      files->setDirectory(qtext(start));
    }
    const QStringList picked = runFileDialog(files);
    // Cancelling the picker keeps the earlier choice and the field as they were.
    if (picked.isEmpty()) return;
    // When the filter keeps none of the picked files, the summary is empty, and the lines below
    // clear the field and the earlier choice.
    const QStringList kept = kit::localRegularFiles(picked);
    const QString text = selectedFileSummaryText(kept, catalog);
    if (!kept.isEmpty()) {
      // The folder is remembered at the pick, so it stays remembered even if the send prompt is
      // cancelled afterwards.
      rememberDirectoryFromPath(&settings::GUISettings::LastSendDirectory,
                                kept.front().toStdString());
    }
    // The summary first, so that the field's change does not drop the new choice.
    summary = text;
    field->setText(text);
    chosen = kept;
  });
  QPushButton* accept = new QPushButton(qtext(catalog.SendFileLabel));
  accept->setObjectName(QStringLiteral("primaryButton"));
  auto* close = new QPushButton(qtext(catalog.Close));
  const auto tryAccept = [dialog, field, &chosen] {
    // With no files and a blank field the prompt just stays open. Typed text is not checked here;
    // whether it names a usable file is decided after the dialog has closed.
    if (!chosen.isEmpty() || !field->text().trimmed().isEmpty()) dialog->accept();
  };
  connect(accept, &QPushButton::clicked, dialog, tryAccept);
  connect(field, &QLineEdit::returnPressed, dialog, tryAccept);
  connect(close, &QPushButton::clicked, dialog, &QDialog::reject);
  frame.root->addWidget(kit::buildTrailingDialogButtons({accept, close}));
  const int result = dialogs::runModalDialog(dialog);
  // The list and the field belong to the dialog, so they may be read only once it is known to be
  // still there; this test has to come before them.
  if (frame.dialog == nullptr || result != QDialog::Accepted) return {};
  int at = list->currentIndex();
  // A combo box without a current item reports -1. Index 0 exists in any case, because an empty
  // contact list returned at the top and choices is never changed.
  if (at < 0 || at >= static_cast<int>(choices.size())) at = 0;
  // Chosen files win over the field's text, so a count text is not taken for a path. Typed text
  // counts as one single path, and one that the filter rejects ends the prompt as a cancel does.
  const QStringList files = !chosen.isEmpty() ? chosen : kit::localRegularFiles({field->text()});
  if (files.isEmpty()) return {};
  rememberDirectoryFromPath(&settings::GUISettings::LastSendDirectory, files.front().toStdString());
  return {choices[static_cast<size_t>(at)].Fingerprint, offerPathsOf(files), true};
}

std::pair<std::string, bool> mainWindow::promptFileMailboxTarget() {
  dialogs::PromptFrame frame = dialogs::newPromptDialog(
      host, nullptr, orFixed(catalog.FileMailboxTarget, "Mailbox Target"),
      QStringLiteral("Choose which queued mailbox material to inspect."), 360, 220);
  QDialog* dialog = frame.dialog;
  auto* choice = new QComboBox;
  choice->setObjectName(QStringLiteral("fileMailboxTargetChoice"));
  kit::configureComboBox(choice);
  // The item texts are themselves the returned values: choosing the second gives "offer".
  // Translating them would change what the caller receives.
  choice->addItems({QStringLiteral("all"), QStringLiteral("offer"), QStringLiteral("payload")});
  frame.panel->addWidget(choice);
  auto* save = new QPushButton(qtext(catalog.Save));
  save->setObjectName(QStringLiteral("primaryButton"));
  auto* close = new QPushButton(qtext(catalog.Close));
  connect(save, &QPushButton::clicked, dialog, &QDialog::accept);
  connect(close, &QPushButton::clicked, dialog, &QDialog::reject);
  frame.root->addWidget(kit::buildTrailingDialogButtons({save, close}));
  const int result = dialogs::runModalDialog(dialog);
  // The combo box goes with its dialog, so currentText is read only after this test.
  if (frame.dialog == nullptr || result != QDialog::Accepted) return {"", false};
  return {choice->currentText().trimmed().toStdString(), true};
}

void mainWindow::rememberDirectoryFromPath(std::string settings::GUISettings::*member,
                                           const std::string& path) {
  // The member pointer says which folder setting is written, which lets the send, download and
  // share prompts share this method. An empty folder is ignored, so an earlier one is not
  // overwritten with nothing.
  const std::string folder = settings::rememberDirectoryPath(path);
  if (folder.empty()) return;
  // Member and folder are captured by value because saveSettingsInBackground calls this function
  // again once the save is done. A folder equal to the remembered one starts no save.
  saveSettingsInBackground([member, folder](settings::GUISettings& s) { s.*member = folder; });
}

std::pair<std::string, bool> mainWindow::promptDirectorySelection(const QString& title,
                                                                  const std::string& startIn) {
  auto* dialog = new QFileDialog(this, title);
  dialog->setObjectName(QStringLiteral("directoryPrompt"));
  dialog->setFileMode(QFileDialog::Directory);
  dialog->setOption(QFileDialog::ShowDirsOnly, true);
  // When no start directory comes out of startIn, the dialog is left in the directory Qt picks.
  if (const std::string start = settings::guiDialogDirectory(TrimSpace(startIn)); !start.empty()) {
    dialog->setDirectory(qtext(start));
  }
  // Going through firstChoice, a folder that is itself a symbolic link is refused like a cancelled
  // prompt.
  return firstChoice(runFileDialog(dialog));
}

std::pair<std::string, bool> mainWindow::promptDownloadDirectorySelection(const QString& title) {
  // Opens in the download folder of the settings and writes it back only for a real choice, so
  // cancelling leaves the remembered folder alone.
  auto chosen = promptDirectorySelection(title, settings::downloadDialogDirectory(settings));
  if (chosen.second)
    rememberDirectoryFromPath(&settings::GUISettings::LastDownloadDir, chosen.first);
  return chosen;
}

std::pair<std::string, bool> mainWindow::promptShareRootDirectorySelection(const QString& title) {
  auto chosen = promptDirectorySelection(title, settings::shareRootDialogDirectory(settings));
  if (chosen.second) {
    rememberDirectoryFromPath(&settings::GUISettings::LastShareRootDir, chosen.first);
  }
  return chosen;
}

std::pair<std::vector<std::string>, bool> mainWindow::promptSendFileSource() {
  auto* dialog = new QFileDialog(this, qtext(catalog.FileOpenTitle));
  dialog->setObjectName(QStringLiteral("sendFilePrompt"));
  dialog->setFileMode(QFileDialog::ExistingFiles);
  if (const std::string start = settings::sendDialogDirectory(settings); !start.empty()) {
    dialog->setDirectory(qtext(start));
  }
  // The filter runs on the whole selection, so the list is empty for a cancelled dialog and also
  // when none of the chosen files passes. The return below covers both and makes the later
  // paths.front() valid.
  const QStringList files = kit::localRegularFiles(runFileDialog(dialog));
  if (files.isEmpty()) return {{}, false};
  std::vector<std::string> paths = offerPathsOf(files);
  rememberDirectoryFromPath(&settings::GUISettings::LastSendDirectory, paths.front());
  return {paths, true};
}

std::pair<std::string, bool> mainWindow::promptTransferDestination(
    const norvex::files::Transfer& transfer) {
  const std::string local(TrimSpace(transfer.LocalPath));
  // The starting folder comes from the transfer's own local path first. If there is none, or it
  // yields no directory, the download folder is used.
  std::string folder = local.empty() ? std::string() : settings::guiDialogDirectory(local);
  if (folder.empty()) folder = settings::downloadDialogDirectory(settings);
  // Our own local path is kept as it is; a name the peer supplied never leaves the folder.
  std::string preselect = local;
  // Only a transfer without a local path gets a name from FileName. If that is blank too, the
  // dialog opens with nothing preselected.
  if (preselect.empty() && !TrimSpace(transfer.FileName).empty()) {
    preselect = viewmodels::safeDownloadName(transfer.FileName);
  }
  auto chosen = promptSaveDestination(this, qtext(catalog.FileSaveTitle), folder, preselect);
  if (chosen.second)
    rememberDirectoryFromPath(&settings::GUISettings::LastDownloadDir, chosen.first);
  return chosen;
}

std::pair<std::string, bool> mainWindow::promptSharedLibraryDestination(
    const std::string& suggestedName, bool folder) {
  const QString title = orFixed(catalog.TransferDestination, "Destination");
  // A folder is chosen through the directory prompt, which remembers it by itself; suggestedName
  // is not used then.
  if (folder) return promptDownloadDirectorySelection(title);
  auto chosen = promptSaveDestination(this, title, settings::downloadDialogDirectory(settings),
                                      viewmodels::safeDownloadName(suggestedName));
  if (chosen.second)
    rememberDirectoryFromPath(&settings::GUISettings::LastDownloadDir, chosen.first);
  return chosen;
}

}  // namespace dovavarod::mainwindow
