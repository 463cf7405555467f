// The settings dialog: the profile, the interface preferences and the relay switch, saved in one
// sequence on a task; the shared folders, changed at once on tasks of their own.
#include <QCheckBox>
#include <QCursor>
#include <QDialog>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTabBar>
#include <QTabWidget>
#include <QVBoxLayout>
#include <map>
#include <memory>

#include "dovavarod/catalog/catalog.h"
#include "dovavarod/dialogs/notices.h"
#include "dovavarod/dialogs/prompts.h"
#include "dovavarod/kit/chrome.h"
#include "dovavarod/kit/context_menus.h"
#include "dovavarod/kit/menu_picker.h"
#include "dovavarod/kit/settings_page.h"
#include "dovavarod/kit/styling.h"
#include "dovavarod/paths/library_texts.h"
#include "dovavarod/preferences/preference_dialogs.h"
#include "dovavarod/preferences/preferences_internal.h"
#include "dovavarod/theme/theme.h"
#include "dovavarod/viewmodels/small_texts.h"
#include "norvex/base/format.h"
#include "norvex/base/text.h"

namespace dovavarod::preferences {
namespace {

using norvex::Context;
using norvex::TrimSpace;
namespace shares = norvex::shares;

// A dialog that refuses to close while its save runs: Escape and the window's close button go
// through reject.
class settingsDialog : public QDialog {
 public:
  explicit settingsDialog(QWidget* parent) : QDialog(parent) {}
  // The save handler sets this on the interface thread just before its task starts, and the
  // completion clears it again, whether the save succeeded or failed.
  bool saving = false;
  void reject() override {
    // While saving is true the request is dropped without a message and the dialog stays open.
    // accept does not pass through here, so the end of a successful save can still close the
    // dialog.
    if (!saving) QDialog::reject();
  }
};

// The dialog's shared-folder state and the widgets its results reach; results that arrive after
// the dialog went find the pointers null.
struct sharedFolderState {
  // The dialog owns these widgets through Qt's parent chain. The state itself is held by
  // shared_ptr in handlers and task results, so it can outlive them, and each use in a late result
  // has to test the pointer first.
  QPointer<QLabel> stateLine;
  QPointer<QListWidget> list;
  QPointer<QLabel> details;
  QPointer<QPushButton> removeButton;
  // The last loaded library status. Its Roots stand in the same order as the list's rows, which is
  // what lets a row number be used as an index into them.
  shares::LibraryStatus status;
  // The same roots keyed by trimmed id, so a lookup must trim its id too.
  std::map<std::string, shares::RootStatus> roots;
  // The id of the current row, empty when no row is current. It is stored as the backend gave it,
  // untrimmed, and trimmed where it is used.
  std::string selectedID;
  bool loaded = false;
};

// Redraws the details label and the Remove button from selectedID alone. It changes no state, so
// it can be called after a load as well as after a row change.
void updateFolderDetails(sharedFolderState& st) {
  // This comes before the return for a missing label, so the button follows the selection in
  // either case. An id of only spaces counts as no selection.
  if (st.removeButton) st.removeButton->setEnabled(!TrimSpace(st.selectedID).empty());
  if (!st.details) return;
  const std::string id(TrimSpace(st.selectedID));
  if (id.empty()) {
    st.details->setText(
        QStringLiteral("Choose which folders this device shares here. Browse remote files from "
                       "the contact or chat where they belong."));
    return;
  }
  const auto it = st.roots.find(id);
  if (it == st.roots.end()) {
    st.details->setText(QStringLiteral("Select a shared folder to review it here."));
    return;
  }
  const shares::RootStatus& r = it->second;
  std::string text = viewmodels::labelOrDefault(r.Root.Label, r.Root.Path) + "\n" + r.Root.Path +
                     "\n" +
                     norvex::Sprintf("%d files  \u00b7  %d folders  \u00b7  %s", r.Files,
                                     r.Directories, paths::formatBytes(r.TotalBytes));
  // A zero time means there is no index time to show, so the line is left out. The time belongs to
  // the whole library and reads the same for each root.
  if (!st.status.IndexedAt.IsZero()) {
    text += "\nlast indexed: " + paths::localMinuteText(st.status.IndexedAt);
  }
  st.details->setText(qtext(text));
}

// Takes over a freshly loaded status in a fixed order: the state, the rows, the selection, then
// the details and the state line. It touches widgets, so it runs on the interface thread, as the
// action that reload's task returns.
void applyFolderStatus(sharedFolderState& st, const shares::LibraryStatus& status,
                       const std::string& preferredID, const std::string& notice) {
  st.status = status;
  st.loaded = true;
  st.roots.clear();
  // Roots whose ids are equal after trimming share one entry, and the later one replaces the
  // earlier.
  for (const auto& r : status.Roots) st.roots[std::string(TrimSpace(r.Root.RootID))] = r;
  if (st.list) {
    // Clearing the list moves the current row to -1, and the row handler would then empty
    // selectedID and redraw the details halfway through the rebuild. Blocking the list's signals
    // keeps that handler out.
    const QSignalBlocker quiet(st.list);
    st.list->clear();
    for (const auto& r : status.Roots) st.list->addItem(qtext(paths::sharedRootRowText(r)));
  }
  // The first row is the default and -1 stands for an empty list. With three roots, a preferred id
  // that matches the third gives row 2, while an empty or unknown one leaves row 0. The loop does
  // not stop at a match, so the last of several equal ids wins.
  int row = status.Roots.empty() ? -1 : 0;
  const std::string preferred(TrimSpace(preferredID));
  for (size_t i = 0; i < status.Roots.size(); ++i) {
    if (!preferred.empty() && TrimSpace(status.Roots[i].Root.RootID) == preferred) {
      row = static_cast<int>(i);
    }
  }
  // The id is set directly because the signal that would normally set it is blocked below. For the
  // same reason updateFolderDetails is called by hand afterwards.
  st.selectedID = row >= 0 ? status.Roots[static_cast<size_t>(row)].Root.RootID : std::string();
  if (st.list) {
    const QSignalBlocker quiet(st.list);
    st.list->setCurrentRow(row);
  }
  updateFolderDetails(st);
  if (st.stateLine) {
    // A notice, such as the one after adding a folder, takes the place of the library summary
    // until the next load without a notice.
    st.stateLine->setText(
        qtext(!TrimSpace(notice).empty() ? notice : paths::sharedLibrarySummaryText(status)));
  }
}

// What "Advanced Info..." shows; no headline when there is nothing to show.
std::pair<std::string, std::string> folderAdvancedInfo(const sharedFolderState& st,
                                                       const catalog::Catalog& t) {
  // The result depends on the selection: a known root gives its own details, otherwise the whole
  // library is listed, and with no roots both strings are empty.
  const auto it = st.roots.find(std::string(TrimSpace(st.selectedID)));
  if (it != st.roots.end()) {
    const shares::RootStatus& r = it->second;
    std::string details =
        "shared folder: " + viewmodels::labelOrDefault(r.Root.Label, r.Root.Path) +
        "\npath: " + r.Root.Path + norvex::Sprintf("\nfiles: %d", r.Files) +
        norvex::Sprintf("\nfolders: %d", r.Directories) +
        "\ntotal size: " + paths::formatBytes(r.TotalBytes) + "\nroot id: " + r.Root.RootID;
    if (!st.status.IndexedAt.IsZero()) {
      details += "\nlast indexed: " + paths::localMinuteText(st.status.IndexedAt, true);
    }
    // Fresh describes the library's index as a whole, so this line can appear under a root that
    // has not itself changed.
    if (!st.status.Fresh) details += "\nstate: refreshing needed";
    return {viewmodels::labelOrDefault(r.Root.Label, "Shared Folder"), details};
  }
  if (st.status.Roots.empty()) return {};
  std::string details = paths::sharedLibrarySummaryText(st.status);
  for (const auto& r : st.status.Roots) {
    details += "\n\n" + paths::sharedRootRowText(r) + "\n" + r.Root.Path;
  }
  return {t.SharedRoots, details};
}

QLabel* fieldLabel(const std::string& text) {
  auto* label = new QLabel(qtext(text));
  // A QLabel guesses by default whether its text is rich text. Plain text makes characters such as
  // < appear as written.
  label->setTextFormat(Qt::PlainText);
  kit::styleSettingsFieldLabel(label);
  return label;
}

QCheckBox* toggle(const std::string& text, bool checked) {
  auto* box = new QCheckBox(qtext(text));
  box->setObjectName(QStringLiteral("settingsToggle"));
  box->setChecked(checked);
  return box;
}

QLabel* helpText(const QString& text) {
  auto* label = new QLabel(text);
  label->setTextFormat(Qt::PlainText);
  kit::styleSettingsHelpText(label);
  return label;
}

}  // namespace

void preferenceDialogs::showSettingsDialog() {
  // The handlers below capture this copy and not the preferenceDialogs object, so the host stays
  // alive for as long as one of them or a running task needs it.
  const std::shared_ptr<PreferencesHost> host = host_;
  // A copy, so the dialog keeps the texts it opened with even when a save changes the language and
  // the host's own texts with it.
  const catalog::Catalog t = host->dialogHost().texts;
  const settings::GUISettings& settings = host->settings();
  const bridge::Snapshot& current = host->snapshot();
  // The parent window may be destroyed while the modal loop runs, and it deletes the dialog with
  // it. The QPointer then turns null, which the handlers and the final delete rely on.
  QPointer<settingsDialog> dialog = new settingsDialog(host->parentWindow());
  dialog->setProperty("dialogRole", QStringLiteral("settings"));
  dialog->setWindowTitle(qtext(t.SettingsTitle));
  dialog->setModal(true);
  dialog->setMinimumSize(720, 520);
  dialog->resize(780, 560);
  auto* root = new QVBoxLayout(dialog);
  kit::styleDialogRoot(dialog, root);
  root->setSpacing(8);
  root->addWidget(kit::buildDialogTopBand());
  root->addWidget(kit::buildDialogHeaderCard(qtext(t.SettingsTitle), qtext(t.SettingsBody)));

  auto* tabs = new QTabWidget;
  tabs->setObjectName(QStringLiteral("settingsTabs"));
  tabs->setDocumentMode(false);
  tabs->setTabPosition(QTabWidget::North);
  tabs->tabBar()->setObjectName(QStringLiteral("settingsTabBar"));
  tabs->tabBar()->setDocumentMode(false);
  tabs->tabBar()->setDrawBase(false);
  tabs->tabBar()->setExpanding(false);
  tabs->tabBar()->setUsesScrollButtons(false);
  root->addWidget(tabs, 1);

  // General.
  const kit::SettingsPage general = kit::newSettingsPage(qtext(t.General));
  QStringList languageLabels;
  // Labels are added in the order of kLanguages, because the save turns the picked index straight
  // back into an entry of that table. The theme picker depends on kThemes in the same way.
  for (const auto& l : catalog::kLanguages) languageLabels << qtext(l.Name);
  auto languagePicker =
      std::make_shared<kit::MenuPicker>(languageLabels, catalog::languageIndex(settings.Language));
  QStringList themeLabels;
  for (const auto& th : theme::kThemes) themeLabels << qtext(theme::themeDisplayName(th.key, t));
  auto themePicker =
      std::make_shared<kit::MenuPicker>(themeLabels, theme::themeIndex(settings.Theme));
  for (kit::MenuPicker* picker : {languagePicker.get(), themePicker.get()}) {
    picker->widget()->setMinimumSize(250, 28);
    picker->widget()->setObjectName(QStringLiteral("settingsPicker"));
  }
  languagePicker->widget()->setProperty("settingsField", QStringLiteral("language"));
  themePicker->widget()->setProperty("settingsField", QStringLiteral("theme"));
  auto* nameField = new QLineEdit(qtext(TrimSpace(current.DisplayName)));
  nameField->setObjectName(QStringLiteral("settingsInput"));
  nameField->setProperty("settingsField", QStringLiteral("name"));
  nameField->setClearButtonEnabled(true);
  nameField->setMinimumSize(340, 28);
  kit::configureLineEditContextMenu(nameField);
  // The next free grid row. Language, theme and name take rows 0 to 2, the description's label
  // takes row 3 and the block with the description and age takes row 4.
  int row = 0;
  general.form->addWidget(fieldLabel(t.Language), row, 0);
  general.form->addWidget(languagePicker->widget(), row++, 1);
  general.form->addWidget(fieldLabel(t.Theme), row, 0);
  general.form->addWidget(themePicker->widget(), row++, 1);
  general.form->addWidget(fieldLabel(t.DisplayNameLabel), row, 0);
  general.form->addWidget(nameField, row++, 1);
  QLabel* bioLabel = fieldLabel(t.DescriptionLabel);
  bioLabel->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  general.form->addWidget(bioLabel, row++, 0, 1, 2);
  auto* bioBlock = new QWidget;
  // The fixed height has to hold the description (80), the gap (8) and the age row (30), 118
  // together. Making one of them taller may need a larger value here and in the row's minimum
  // height below.
  bioBlock->setFixedHeight(134);
  bioBlock->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  auto* bioLayout = new QVBoxLayout(bioBlock);
  bioLayout->setContentsMargins(0, 0, 0, 0);
  bioLayout->setSpacing(0);
  auto* bioField = new QPlainTextEdit(qtext(TrimSpace(current.Description)));
  bioField->setObjectName(QStringLiteral("settingsDescription"));
  bioField->setFixedHeight(80);
  kit::configurePlainTextEditContextMenu(bioField);
  bioLayout->addWidget(bioField);
  bioLayout->addSpacing(8);
  auto* ageRow = new QWidget;
  ageRow->setFixedHeight(30);
  auto* ageLayout = new QHBoxLayout(ageRow);
  ageLayout->setContentsMargins(0, 2, 0, 0);
  ageLayout->setSpacing(6);
  QLabel* ageLabel = fieldLabel(t.AgeLabel);
  ageLabel->setMinimumHeight(28);
  ageLayout->addWidget(ageLabel);
  // An age of 0 or less is shown as an empty field and not as a number.
  auto* ageField = new QLineEdit(current.Age > 0 ? QString::number(current.Age) : QString());
  ageField->setObjectName(QStringLiteral("settingsInput"));
  ageField->setProperty("settingsField", QStringLiteral("age"));
  ageField->setClearButtonEnabled(true);
  ageField->setMinimumSize(140, 28);
  ageField->setMaximumWidth(160);
  kit::configureLineEditContextMenu(ageField);
  ageLayout->addWidget(ageField);
  ageLayout->addStretch();
  bioLayout->addWidget(ageRow);
  // This must use row before the increment on the next line, so that the minimum applies to the
  // block's own row.
  general.form->setRowMinimumHeight(row, 134);
  general.form->addWidget(bioBlock, row++, 0, 1, 2);

  const kit::SettingsToggleGroup guideGroup = kit::newSettingsToggleGroup();
  QCheckBox* guideToggle = toggle(t.GettingStartedShowOnStartup, settings.ShowGettingStarted);
  guideGroup.layout->addWidget(guideToggle);
  general.panel->addWidget(guideGroup.widget);
  const kit::SettingsToggleGroup trayGroup = kit::newSettingsToggleGroup();
  QCheckBox* trayToggle = toggle(t.TrayNotifications, settings.TrayNotifications);
  QCheckBox* quickToggle = toggle(t.QuickReplyPopupLabel, settings.QuickReplyPopup);
  QCheckBox* hideToggle = toggle(t.HideToTrayOnClose, settings.HideToTrayOnClose);
  for (QCheckBox* box : {trayToggle, quickToggle, hideToggle}) {
    // Without a tray these boxes are greyed out but keep the stored values, so a save writes them
    // back unchanged instead of switching them off.
    box->setEnabled(host->hasTray());
    trayGroup.layout->addWidget(box);
  }
  general.panel->addWidget(trayGroup.widget);
  tabs->addTab(general.page, qtext(t.General));

  // Files.
  const kit::SettingsPage files = kit::newSettingsPage(orFixed(t.Files, "Files"));
  // Shared by the button handlers, the reload function and the results of tasks, some of which may
  // finish after the dialog has closed.
  auto folders = std::make_shared<sharedFolderState>();
  const kit::Panel info = kit::buildInfoPanel();
  QVBoxLayout* infoLayout = info.layout;
  infoLayout->addWidget(
      helpText(QStringLiteral("Choose which folders this device shares. Browse remote libraries "
                              "from a trusted contact or the Browse Files window.")));
  folders->stateLine = kit::newPlainLabel(QString(), QStringLiteral("utilityStateText"), true);
  infoLayout->addWidget(folders->stateLine);
  files.panel->addWidget(info.widget);
  folders->list = new QListWidget;
  folders->list->setObjectName(QStringLiteral("inspectorList"));
  folders->list->setMinimumHeight(180);
  files.panel->addWidget(folders->list);
  const kit::Panel detailsPanel = kit::buildNamedDialogInsetPanel(QStringLiteral("inspectorPanel"));
  folders->details = kit::newPlainLabel(QStringLiteral("Select a shared folder to review it here."),
                                        QStringLiteral("dialogInfoText"), true);
  folders->details->setTextInteractionFlags(Qt::TextSelectableByMouse |
                                            Qt::TextSelectableByKeyboard);
  detailsPanel.layout->addWidget(folders->details);
  files.panel->addWidget(detailsPanel.widget);
  const kit::ActionGrid actions = kit::buildDialogActionGrid();
  QWidget* grid = actions.widget;
  QGridLayout* gridLayout = actions.layout;
  auto* addButton = new QPushButton(qtext(t.SharedLibraryAddRoot));
  folders->removeButton = new QPushButton(qtext(t.SharedLibraryRemoveRoot));
  auto* moreButton = new QPushButton(QStringLiteral("More..."));
  for (QPushButton* b : {addButton, folders->removeButton.data(), moreButton}) {
    b->setObjectName(QStringLiteral("sidebarButton"));
    // Push buttons in a QDialog are auto-default unless told otherwise, and Enter in a line edit
    // would then press one of them. The Save, Close and Support Center buttons turn this off as
    // well.
    b->setAutoDefault(false);
  }
  addButton->setProperty("settingsAction", QStringLiteral("add"));
  folders->removeButton->setProperty("settingsAction", QStringLiteral("remove"));
  moreButton->setProperty("settingsAction", QStringLiteral("more"));
  // Nothing is selected before the first load. applyFolderStatus enables the button once a root is
  // selected.
  folders->removeButton->setEnabled(false);
  gridLayout->addWidget(addButton, 0, 0);
  gridLayout->addWidget(folders->removeButton, 0, 1);
  gridLayout->addWidget(moreButton, 1, 0, 1, 2);
  files.panel->addWidget(grid);
  tabs->addTab(files.page, orFixed(t.Files, "Files"));

  // More.
  const kit::SettingsPage more = kit::newSettingsPage(QStringLiteral("More"));
  const kit::SettingsToggleGroup relayGroup = kit::newSettingsToggleGroup();
  QCheckBox* relayToggle = toggle(t.RelayServerSetting, settings.RelayServerEnabled);
  relayToggle->setProperty("settingsField", QStringLiteral("relay"));
  relayGroup.layout->addWidget(relayToggle);
  relayGroup.layout->addWidget(helpText(qtext(t.RelayServerHelp)));
  more.panel->addWidget(relayGroup.widget);
  more.panel->addWidget(
      helpText(QStringLiteral("Relay help stays here. Open Support Center only when messaging or "
                              "delivery needs troubleshooting.")));
  const kit::ButtonRow supportRow = kit::newDialogButtonRow();
  supportRow.layout->addStretch();
  auto* supportButton = new QPushButton(QStringLiteral("Open Support Center..."));
  supportButton->setObjectName(QStringLiteral("sidebarButton"));
  supportButton->setAutoDefault(false);
  supportRow.layout->addWidget(supportButton);
  more.panel->addWidget(supportRow.widget);
  tabs->addTab(more.page, QStringLiteral("More"));

  auto* saveButton = new QPushButton(qtext(t.Save));
  saveButton->setObjectName(QStringLiteral("primaryButton"));
  saveButton->setAutoDefault(false);
  auto* closeButton = new QPushButton(qtext(t.Close));
  closeButton->setAutoDefault(false);
  root->addWidget(kit::buildTrailingDialogButtons({saveButton, closeButton}));

  // The shared folders: every change reloads the list with a preferred row and a notice.
  auto reload = std::make_shared<std::function<void(std::string, std::string)>>();
  *reload = [host, folders](std::string preferredID, std::string notice) {
    // Tasks call reload when they finish, which may be after the main window has gone. There is
    // then nothing to refresh.
    if (host->parentWindow() == nullptr) return;
    if (folders->stateLine) {
      // The line changes before the task starts, so the user sees the notice or the loading text
      // while the status is being read. The same notice is passed on and shown again with the
      // loaded list.
      folders->stateLine->setText(!TrimSpace(notice).empty()
                                      ? qtext(notice)
                                      : orFixed(host->dialogHost().texts.Loading, "Loading..."));
    }
    // The backend is fetched here on the interface thread, and the task holds its own pointer to
    // it.
    host->runAsync([backend = host->backend(), folders, preferredID, notice](
                       const Context& ctx) -> std::pair<UIAction, std::optional<norvex::Error>> {
      auto status = backend->SharedLibraryStatus(ctx);
      if (!status) return {nullptr, status.error()};
      // The status is copied into the action, which runs later on the interface thread. The task
      // itself touches neither the widgets nor the shared folder state.
      return {[folders, status = *status, preferredID, notice] {
                applyFolderStatus(*folders, status, preferredID, notice);
              },
              std::nullopt};
    });
  };
  QObject::connect(folders->list, &QListWidget::currentRowChanged, dialog, [folders](int r) {
    // Qt reports -1 when no row is current. The upper bound keeps a row without a matching root
    // from indexing past the end, and both cases clear the selection.
    folders->selectedID = r >= 0 && static_cast<size_t>(r) < folders->status.Roots.size()
                              ? folders->status.Roots[static_cast<size_t>(r)].Root.RootID
                              : std::string();
    updateFolderDetails(*folders);
  });
  QObject::connect(addButton, &QPushButton::clicked, dialog, [host, reload, t] {
    auto [path, ok] = host->promptShareRootDirectorySelection(qtext(t.SharedLibraryAddRoot));
    // The folder prompt may stay open for a long time, so the window is checked again as well as
    // the user's answer.
    if (!ok || host->parentWindow() == nullptr) return;
    host->runAsync(
        [host, backend = host->backend(), path, reload, format = t.SharedLibraryRootAdded](
            const Context& ctx) -> std::pair<UIAction, std::optional<norvex::Error>> {
          auto added = backend->AddSharedRoot(ctx, path);
          if (!added) return {nullptr, added.error()};
          // From here on the root as the backend recorded it is used, not the path the user
          // picked. Its id is what makes reload select the new row.
          const shares::Root root = added->first;
          return {[host, root, reload, format] {
                    if (host->parentWindow() == nullptr) return;
                    host->rememberShareRootDirectory(root.Path);
                    (*reload)(root.RootID, norvex::Sprintf(format, root.Path));
                  },
                  std::nullopt};
        });
  });
  QObject::connect(
      folders->removeButton, &QPushButton::clicked, dialog, [host, folders, reload, t] {
        // The id is copied before the confirmation opens. A load that finishes meanwhile can move
        // the selection, but the folder removed is still the one named in the question.
        const std::string id(TrimSpace(folders->selectedID));
        if (id.empty()) return;
        std::string name = id;
        if (auto it = folders->roots.find(id); it != folders->roots.end()) {
          // Falls back from the label to the path and then to the id, so the question can still
          // name a folder that has no label.
          name = viewmodels::labelOrDefault(it->second.Root.Label,
                                            viewmodels::labelOrDefault(it->second.Root.Path, id));
        }
        if (!dialogs::promptConfirmation(host->dialogHost(), qtext(t.SharedLibraryRemoveRoot),
                                         qtext(norvex::Sprintf("Remove shared folder %s?", name)),
                                         qtext(t.SharedLibraryRemoveRoot))) {
          return;
        }
        host->runAsync(
            [backend = host->backend(), id, folders, reload, notice = t.SharedLibraryRootRemoved](
                const Context& ctx) -> std::pair<UIAction, std::optional<norvex::Error>> {
              auto removed = backend->RemoveSharedRoot(ctx, id);
              if (!removed) return {nullptr, removed.error()};
              return {[folders, reload, notice] {
                        // The removed id must not remain selected while the list reloads. The
                        // empty preferred id then selects the first remaining row, or none if the
                        // list is empty.
                        folders->selectedID.clear();
                        (*reload)("", notice);
                      },
                      std::nullopt};
            });
      });
  QObject::connect(
      moreButton, &QPushButton::clicked, dialog, [host, folders, reload, moreButton, t] {
        auto* menu = new QMenu(moreButton);
        menu->setObjectName(QStringLiteral("settingsMoreMenu"));
        QAction* reindex = menu->addAction(qtext(t.SharedLibraryReindex));
        // The context object is the main window and not the dialog, so the connection does not
        // depend on the dialog's lifetime.
        QObject::connect(
            reindex, &QAction::triggered, host->parentWindow(), [host, folders, reload, t] {
              host->runAsync(
                  [backend = host->backend(), folders, reload, format = t.SharedLibraryReindexed](
                      const Context& ctx) -> std::pair<UIAction, std::optional<norvex::Error>> {
                    auto report = backend->ReindexSharedLibrary(ctx);
                    if (!report) return {nullptr, report.error()};
                    // selectedID is read when this action runs and not when the reindex began, so
                    // a row the user chose in the meantime stays selected.
                    return {[folders, reload, format, r = *report] {
                              (*reload)(folders->selectedID,
                                        norvex::Sprintf(format, r.Roots, r.Files, r.Directories));
                            },
                            std::nullopt};
                  });
            });
        // Worked out each time the menu opens, so the text matches the selection and status at
        // that moment and stays fixed while the info dialog is open.
        const auto [headline, details] = folderAdvancedInfo(*folders, t);
        if (!headline.empty()) {
          QAction* advanced = menu->addAction(qtext(t.AdvancedInfoLabel));
          QObject::connect(
              advanced, &QAction::triggered, host->parentWindow(), [host, headline, details, t] {
                dialogs::showAdvancedInfoDialog(host->dialogHost(), qtext(t.SharedRoots),
                                                qtext(headline), qtext(details));
              });
        }
        kit::runAndReleaseMenu(menu, QCursor::pos());
      });
  QObject::connect(supportButton, &QPushButton::clicked, dialog,
                   [host] { host->showSupportCenter(); });
  // Goes through the overridden reject, so this button obeys the same rule as Escape during a
  // save.
  QObject::connect(closeButton, &QPushButton::clicked, dialog, &QDialog::reject);

  // Save: the checks and the new record here, the profile, relay and settings writes on one task
  // in that order, and the adoption back here once all of them succeeded.
  QObject::connect(saveButton, &QPushButton::clicked, dialog, [=] {
    // Read again on each click instead of using the references from when the dialog opened. The
    // comparisons below then work against the values the host holds now.
    const settings::GUISettings& settings = host->settings();
    const bridge::Snapshot& current = host->snapshot();
    if (!dialog || dialog->saving) return;
    // Brings a picker index into the table's range. With three entries, index 2 stays 2, while -1
    // and 3 both become 0, the first entry.
    const auto pick = [](int index, size_t count) {
      return index < 0 || static_cast<size_t>(index) >= count ? size_t{0}
                                                              : static_cast<size_t>(index);
    };
    const std::string chosenLanguage(
        catalog::kLanguages[pick(languagePicker->currentIndex(), catalog::kLanguages.size())].Code);
    const std::string chosenTheme(
        theme::kThemes[pick(themePicker->currentIndex(), theme::kThemes.size())].key);
    const std::string name = nameField->text().trimmed().toStdString();
    // The name and age checks come before saving is set and before the task starts, so a rejected
    // value writes nothing and leaves the dialog open with the field focused.
    if (name.empty()) {
      nameField->setFocus();
      dialogs::showError(host->dialogHost(), norvex::NewError("display name is required"));
      return;
    }
    const std::string bio = bioField->toPlainText().trimmed().toStdString();
    auto age = viewmodels::parseOptionalAge(ageField->text().toStdString());
    if (!age) {
      ageField->setFocus();
      dialogs::showError(host->dialogHost(), age.error());
      return;
    }
    // Starts from a full copy, so settings that have no control in this dialog keep their values
    // when the record is saved.
    settings::GUISettings next = settings;
    next.Language = chosenLanguage;
    next.Theme = chosenTheme;
    next.ShowGettingStarted = guideToggle->isChecked();
    next.TrayNotifications = trayToggle->isChecked();
    next.QuickReplyPopup = quickToggle->isChecked();
    next.HideToTrayOnClose = hideToggle->isChecked();
    next.RelayServerEnabled = relayToggle->isChecked();
    // The stored texts are trimmed for the comparison just as the fields were when filled. A
    // stored name of "Ann " shown as "Ann" therefore does not count as a change.
    const bool profileChanged = name != TrimSpace(current.DisplayName) ||
                                bio != TrimSpace(current.Description) || *age != current.Age;
    const bool relayChanged = next.RelayServerEnabled != settings.RelayServerEnabled;

    // Set before the task is handed over, so a second click or an attempt to close finds the save
    // already running.
    dialog->saving = true;
    saveButton->setEnabled(false);
    closeButton->setEnabled(false);
    const int64_t newAge = *age;
    host->runAsyncWithCompletion(
        [backend = host->backend(), next, name, bio, newAge, profileChanged,
         relayChanged](const Context& ctx) -> std::pair<UIAction, std::optional<norvex::Error>> {
          // Each step returns on its error, so the later ones do not run, but the earlier writes
          // stay. If the relay step fails, the profile is already written. The host has adopted
          // nothing by then, so the next Save sees the profile as changed and writes it again.
          if (profileChanged) {
            if (auto r = backend->UpdateLocalProfile(ctx, name, bio, newAge); !r) {
              return {nullptr, r.error()};
            }
          }
          if (relayChanged) {
            if (auto r = backend->UpdateRelayServerEnabled(ctx, next.RelayServerEnabled); !r) {
              return {nullptr, r.error()};
            }
          }
          // The settings are saved on each run, even when nothing differs, since only the profile
          // and relay writes depend on a change.
          if (auto r = backend->SaveSettings(ctx, next); !r) return {nullptr, r.error()};
          return {nullptr, std::nullopt};
        },
        [=](const std::optional<norvex::Error>& err) {
          // The captured button pointers are valid only while the dialog exists, so they are used
          // only under this test.
          if (dialog) {
            dialog->saving = false;
            saveButton->setEnabled(true);
            closeButton->setEnabled(true);
          }
          if (host->parentWindow() == nullptr) return;
          // Nothing is adopted after an error. The dialog stays open with the user's entries,
          // ready for another try.
          if (err) {
            dialogs::showError(host->dialogHost(), err);
            return;
          }
          host->adoptSettings(next, {.displayName = name, .description = bio, .age = newAge});
          if (relayChanged) {
            // Read from the host after the adoption and not from t, so the notice appears in the
            // language that was just saved.
            const catalog::Catalog& adopted = host->dialogHost().texts;
            dialogs::showNoticeDialog(host->dialogHost(), host->parentWindow(),
                                      qtext(adopted.SettingsTitle), QString(),
                                      qtext(adopted.RelayServerUpdatedNotice));
          }
          // The dialog is tested again because the notice above may have been open for a while,
          // and the dialog can disappear in that time.
          if (dialog) dialog->accept();
        });
  });

  (*reload)("", "");
  // The first folder load was started just before this call. The handlers above do their work
  // while this call is running.
  dialogs::runModalDialog(dialog);
  // Deleting the dialog also deletes its child widgets, so folder results that arrive later find
  // null pointers. If the parent has already deleted the dialog, the pointer is null and this does
  // nothing.
  delete dialog.data();
}

}  // namespace dovavarod::preferences
