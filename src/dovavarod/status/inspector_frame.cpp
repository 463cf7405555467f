// The status dialogs' object, and the frame and the command run the dialogs share.
#include <QGridLayout>
#include <QVBoxLayout>

#include "dovavarod/kit/chrome.h"
#include "dovavarod/status/status_internal.h"

namespace dovavarod::status {

// Builds the two-pane modal frame that status dialogs are made in, and runs their commands through
// the host. A dialog takes an empty frame, fills its left and right layouts and then finishes it,
// which moves both panes into the splitter and adds the Close row at the bottom. A command
// switches off the dialog's buttons, runs its work asynchronously, and switches them on again
// before it reports the outcome.
StatusDialogs::StatusDialogs(std::shared_ptr<StatusHost> host, std::shared_ptr<bridge::Backend> b)
    : host_(std::move(host)), backend_(std::move(b)) {}

StatusDialogs::~StatusDialogs() = default;

inspectorFrame newInspectorFrame(StatusDialogs& w, const std::string& title, int minWidth,
                                 int minHeight, const char* role) {
  inspectorFrame f;
  f.dialog = new QDialog(w.host().parentWindow());
  f.dialog->setProperty("statusDialog", QString::fromLatin1(role));
  f.dialog->setWindowTitle(qtext(title));
  f.dialog->setModal(true);
  f.dialog->setMinimumSize(minWidth, minHeight);
  auto* root = new QVBoxLayout(f.dialog);
  kit::styleDialogRoot(f.dialog, root);
  root->addWidget(kit::buildDialogTopBand());
  f.splitter = new QSplitter(Qt::Horizontal);
  root->addWidget(f.splitter, 1);
  f.left = new QWidget;
  f.leftLayout = new QVBoxLayout(f.left);
  f.leftLayout->setContentsMargins(0, 0, 0, 0);
  f.leftLayout->setSpacing(8);
  f.right = new QWidget;
  f.rightLayout = new QVBoxLayout(f.right);
  f.rightLayout->setContentsMargins(0, 0, 0, 0);
  f.rightLayout->setSpacing(8);
  return f;
}

void finishInspectorFrame(StatusDialogs& w, const inspectorFrame& f, QWidget* actionGrid,
                          int rightWidth) {
  f.splitter->addWidget(f.left);
  f.splitter->addWidget(f.right);
  f.splitter->setChildrenCollapsible(false);
  f.splitter->setHandleWidth(1);
  // Pane 0 is the left one because it was added first. With factor 0 against 1, extra width goes
  // to the right pane when the dialog grows.
  f.splitter->setStretchFactor(0, 0);
  f.splitter->setStretchFactor(1, 1);
  f.splitter->setSizes({320, rightWidth});
  kit::styleAdvancedDialogShell(f.splitter, f.left, f.right, actionGrid);
  auto* close = new QPushButton(qtext(w.texts().Close));
  close->setObjectName(QStringLiteral("statusClose"));
  // The cast is unchecked and relies on newInspectorFrame having given the dialog a QVBoxLayout as
  // its root.
  static_cast<QVBoxLayout*>(f.dialog->layout())
      ->addWidget(kit::buildTrailingDialogButtons({close}));
  QObject::connect(close, &QPushButton::clicked, f.dialog, &QDialog::accept);
  // The first list would take the keyboard and make its first row current, which is no choice
  // of the user's.
  close->setFocus(Qt::OtherFocusReason);
}

// A hidden button can still be clicked from code, while a disabled one ignores click(), so
// disabling it also stops whatever triggers it.
QPushButton* newHiddenCommand(QWidget* owner, const std::string& text, const char* name) {
  auto* b = new QPushButton(qtext(text), owner);
  b->setObjectName(QStringLiteral("sidebarButton"));
  b->setProperty("statusCommand", QString::fromLatin1(name));
  b->hide();
  return b;
}

QListWidget* newInspectorList() {
  auto* list = new QListWidget;
  list->setObjectName(QStringLiteral("inspectorList"));
  return list;
}

void runStatusCommand(StatusDialogs& w, QPointer<QDialog> dialog,
                      std::vector<QPointer<QPushButton>> buttons, statusWork work,
                      std::function<void(const std::optional<norvex::Error>&)> done) {
  for (const auto& b : buttons) {
    if (b) b->setEnabled(false);
  }
  w.host().runAsyncWithCompletion(
      [work = std::move(work)](const norvex::Context& ctx) { return work(ctx); },
      [buttons, dialog, done = std::move(done)](const std::optional<norvex::Error>& err) {
        // The buttons come back before done runs, because done may start a reload that disables
        // them again.
        for (const auto& b : buttons) {
          if (b) b->setEnabled(true);
        }
        // Once the dialog has been destroyed, done is skipped, including any refresh it would have
        // made.
        if (dialog && done) done(err);
      });
}

}  // namespace dovavarod::status
