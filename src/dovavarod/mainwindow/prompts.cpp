// The file and folder prompts over QFileDialog, with the remembered folders of the settings.
#include <sys/stat.h>

#include <QFileDialog>
#include <QPointer>
#include <filesystem>

#include "dovavarod/dialogs/notices.h"
#include "dovavarod/kit/drop_targets.h"
#include "dovavarod/mainwindow/main_window.h"
#include "dovavarod/mainwindow/text_internal.h"
#include "dovavarod/settings/folders.h"
#include "dovavarod/viewmodels/small_texts.h"
#include "norvex/base/path.h"
#include "norvex/base/text.h"

namespace dovavarod::mainwindow {
namespace {

using norvex::TrimSpace;

// True for a path that is itself a symbolic link: the core never follows one, so a prompt
// refuses it at the choice rather than as a failed operation later.
bool isSymbolicLink(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Runs the dialog and returns its selection, or nothing when it was cancelled or went away.
QStringList runFileDialog(QFileDialog* dialog) {
  QPointer<QFileDialog> held(dialog);
  const int result = dialogs::runModalDialog(dialog);
  if (!held) return {};
  QStringList chosen;
  if (result == QDialog::Accepted) chosen = held->selectedFiles();
  delete held.data();
  return chosen;
}

std::pair<std::string, bool> firstChoice(const QStringList& chosen) {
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
    const bool bare = !folder.empty() && preselect.find('/') == std::string::npos;
    dialog->selectFile(qtext(bare ? norvex::FilepathJoin({folder, preselect}) : preselect));
  }
  return firstChoice(runFileDialog(dialog));
}

}  // namespace

void mainWindow::rememberDirectoryFromPath(std::string settings::GUISettings::*member,
                                           const std::string& path) {
  const std::string folder = settings::rememberDirectoryPath(path);
  if (folder.empty()) return;
  saveSettingsInBackground([member, folder](settings::GUISettings& s) { s.*member = folder; });
}

std::pair<std::string, bool> mainWindow::promptDirectorySelection(const QString& title,
                                                                  const std::string& startIn) {
  auto* dialog = new QFileDialog(this, title);
  dialog->setObjectName(QStringLiteral("directoryPrompt"));
  dialog->setFileMode(QFileDialog::Directory);
  dialog->setOption(QFileDialog::ShowDirsOnly, true);
  if (const std::string start = settings::guiDialogDirectory(TrimSpace(startIn)); !start.empty()) {
    dialog->setDirectory(qtext(start));
  }
  return firstChoice(runFileDialog(dialog));
}

std::pair<std::string, bool> mainWindow::promptDownloadDirectorySelection(const QString& title) {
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
  const QStringList files = kit::localRegularFiles(runFileDialog(dialog));
  if (files.isEmpty()) return {{}, false};
  std::vector<std::string> paths;
  for (const QString& f : files) paths.push_back(f.toStdString());
  rememberDirectoryFromPath(&settings::GUISettings::LastSendDirectory, paths.front());
  return {paths, true};
}

std::pair<std::string, bool> mainWindow::promptTransferDestination(
    const norvex::files::Transfer& transfer) {
  const std::string local(TrimSpace(transfer.LocalPath));
  std::string folder = local.empty() ? std::string() : settings::guiDialogDirectory(local);
  if (folder.empty()) folder = settings::downloadDialogDirectory(settings);
  // Our own local path is kept as it is; a name the peer supplied never leaves the folder.
  std::string preselect = local;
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
  if (folder) return promptDownloadDirectorySelection(title);
  auto chosen = promptSaveDestination(this, title, settings::downloadDialogDirectory(settings),
                                      viewmodels::safeDownloadName(suggestedName));
  if (chosen.second)
    rememberDirectoryFromPath(&settings::GUISettings::LastDownloadDir, chosen.first);
  return chosen;
}

}  // namespace dovavarod::mainwindow
