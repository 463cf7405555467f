// Handing an invite to another person: the share code, the invite bundle dialog with its QR
// preview, copy and save, and the save of an invite text to a file.
#include <QDialog>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include "dovavarod/contacts/contact_dialogs.h"
#include "dovavarod/contacts/contacts_internal.h"
#include "dovavarod/dialogs/notices.h"
#include "dovavarod/images/pixmaps.h"
#include "dovavarod/kit/chrome.h"
#include "dovavarod/kit/styling.h"
#include "dovavarod/viewmodels/contact_texts.h"
#include "norvex/base/text.h"

namespace dovavarod::contacts {

using norvex::TrimSpace;

// The job creates the invite and returns a pair: a null action with the error when CreateInvite
// fails, or an action that passes the bundle to then with no error. No dialog is opened inside the
// job itself; that is left to the returned action. The lambda copies the backend and host instead
// of capturing this, so it does not rely on this object outliving the call.
void contactDialogs::withOwnInvite(std::function<void(const norvex::invites::Bundle&)> then) const {
  host_->runAsync(
      [backend = host_->backend(), host = host_, then = std::move(then)](
          const norvex::Context& ctx) -> std::pair<UIAction, std::optional<norvex::Error>> {
        auto invite = backend->CreateInvite(ctx);
        if (!invite) return {nullptr, invite.error()};
        return {[host, then, bundle = std::move(*invite)] {
                  // The window can go away while the invite is being made. In that case the bundle
                  // is dropped without a word and then never runs, so callbacks can count on a
                  // parent window when they start.
                  if (host->parentWindow() != nullptr) then(bundle);
                },
                std::nullopt};
      });
}

void contactDialogs::showShareCode() const {
  // The callback holds a copy of this object, because it may run after the caller's own object is
  // gone; host_ is reached through that copy.
  withOwnInvite([family = *this](const norvex::invites::Bundle& bundle) {
    const catalog::Catalog& catalog = family.host_->dialogHost().texts;
    family.showInviteBundleDialog(qtext(catalog.InviteDialogTitle), qtext(catalog.InviteDialogBody),
                                  bundle);
  });
}

void contactDialogs::saveInviteToFile() const {
  withOwnInvite([family = *this](const norvex::invites::Bundle& bundle) {
    ContactsHost& host = *family.host_;
    // The error is looked at before the path, because a failed write also comes back with an empty
    // path and would otherwise pass for a cancel.
    auto [path, err] = family.saveInviteBundleToFile(bundle);
    if (err) {
      dialogs::showError(host.dialogHost(), err);
      return;
    }
    if (TrimSpace(path).empty()) return;
    const catalog::Catalog& catalog = host.dialogHost().texts;
    dialogs::showNoticeDialog(
        host.dialogHost(), host.parentWindow(), qtext(catalog.InviteDialogTitle), QString(),
        qtext(catalog.InviteDialogExported) + QStringLiteral(" ") + qtext(path));
  });
}

// Blocks until the user has answered. There are three results: the path with no error after a
// write, an empty path with no error when the user cancels or the prompt is destroyed while open,
// and an empty path with an error when ExportInvite fails. Callers have to tell the last two
// apart.
std::pair<std::string, std::optional<norvex::Error>> contactDialogs::saveInviteBundleToFile(
    const norvex::invites::Bundle& bundle) const {
  const catalog::Catalog& catalog = host_->dialogHost().texts;
  auto* dialog = new QFileDialog(host_->parentWindow(), qtext(catalog.FileSaveTitle));
  dialog->setObjectName(QStringLiteral("inviteSavePrompt"));
  dialog->setAcceptMode(QFileDialog::AcceptSave);
  dialog->setFileMode(QFileDialog::AnyFile);
  dialog->selectFile(QStringLiteral("norvex-invite.txt"));
  // The prompt is a child of the parent window, so if that window is destroyed during the modal
  // loop the prompt goes with it. The QPointer then reads null, which is treated as a cancel.
  QPointer<QFileDialog> held(dialog);
  const int result = dialogs::runModalDialog(dialog);
  if (!held) return {"", std::nullopt};
  // The choice has to be read before the delete below. A rejected prompt yields an empty list
  // without asking selectedFiles, which could still name the suggested file.
  const QStringList chosen = result == QDialog::Accepted ? held->selectedFiles() : QStringList();
  delete held.data();
  if (chosen.isEmpty()) return {"", std::nullopt};
  const std::string path = chosen.front().toStdString();
  // A small write of the user's own choosing, as the user waits for it.
  if (auto written = host_->backend()->ExportInvite(path, bundle); !written) {
    return {"", written.error()};
  }
  return {path, std::nullopt};
}

// Blocks in a modal loop until the dialog closes. The button handlers capture the bundle by value
// and the family as a copy, while the labels are captured as plain pointers that live as long as
// the dialog.
void contactDialogs::showInviteBundleDialog(const QString& title, const QString& body,
                                            const norvex::invites::Bundle& bundle) const {
  const catalog::Catalog& catalog = host_->dialogHost().texts;
  QPointer<QDialog> dialog(new QDialog(host_->parentWindow()));
  dialog->setObjectName(QStringLiteral("inviteBundleDialog"));
  dialog->setWindowTitle(title);
  dialog->setModal(true);
  dialog->setMinimumSize(720, 420);
  auto* root = new QVBoxLayout(dialog);
  kit::styleDialogRoot(dialog, root);
  root->setSpacing(8);
  root->addWidget(kit::buildDialogTopBand());
  root->addWidget(kit::buildDialogHeaderCard(title, body));
  kit::Panel inset = kit::buildDialogInsetPanel();
  // Stretch 1 gives the inset the spare height, so the button row added later stays at the bottom
  // edge.
  root->addWidget(inset.widget, 1);

  const QString meta = qtext(viewmodels::inviteMetaLine(bundle.InviteString, bundle.QRCodePath));
  kit::UtilityHeaderCard card = kit::buildUtilityHeaderCard(title, meta);
  inset.layout->addWidget(card.widget);
  const std::string_view qrPath = TrimSpace(bundle.QRCodePath);
  if (!qrPath.empty()) {
    // A path whose image does not load simply leaves out the preview panel; the path is still
    // shown in the info panel further down.
    if (std::unique_ptr<QLabel> image = images::pixmapLabel(qtext(qrPath), 220)) {
      kit::Panel preview = kit::buildNamedDialogInsetPanel(QStringLiteral("previewInsetPanel"));
      image->setObjectName(QStringLiteral("invitePreviewImage"));
      // The whole code or none: a clipped QR image does not scan.
      image->setMinimumSize(image->pixmap().size());
      // Adding the label to the panel's layout hands it to Qt's parent ownership, so the
      // unique_ptr must let go or the label would be deleted twice.
      preview.layout->addWidget(image.release(), 0, Qt::AlignHCenter);
      inset.layout->addWidget(preview.widget);
    }
  }
  auto* code = new QPlainTextEdit(qtext(bundle.InviteString));
  code->setObjectName(QStringLiteral("utilityReaderWell"));
  code->setReadOnly(true);
  inset.layout->addWidget(code);

  const kit::Panel pathPanel = kit::buildInfoPanel();
  pathPanel.layout->addWidget(
      kit::newPlainLabel(qtext(catalog.QRPathLabel) + QStringLiteral(": ") +
                             (qrPath.empty() ? QStringLiteral("\u2014") : qtext(qrPath)),
                         QStringLiteral("dialogInfoText"), true));
  inset.layout->addWidget(pathPanel.widget);
  QLabel* status = kit::newPlainLabel(QString(), QStringLiteral("utilityStateText"), true);
  inset.layout->addWidget(status);

  kit::ButtonRow row = kit::newDialogButtonRow();
  row.layout->addStretch(1);
  auto* copyCode = new QPushButton(qtext(catalog.CopyCode));
  copyCode->setObjectName(QStringLiteral("inviteCopyCode"));
  auto* copyPath = new QPushButton(qtext(catalog.CopyQRPath));
  copyPath->setObjectName(QStringLiteral("inviteCopyQRPath"));
  auto* save = new QPushButton(qtext(catalog.SaveInvite));
  save->setObjectName(QStringLiteral("inviteSave"));
  auto* close = new QPushButton(qtext(catalog.Close));
  close->setObjectName(QStringLiteral("inviteClose"));
  for (QPushButton* b : {copyCode, copyPath, save, close}) row.layout->addWidget(b);
  root->addWidget(row.widget);

  const auto resetCard = [card, title, meta] {
    card.title->setText(title);
    card.state->setText(meta);
  };
  // With the dialog as context object the connection ends when the dialog is destroyed, so the
  // handler cannot run later with dead card and status pointers. The same holds for the handlers
  // below.
  QObject::connect(copyCode, &QPushButton::clicked, dialog,
                   [family = *this, resetCard, status, bundle] {
                     ContactsHost& host = *family.host_;
                     resetCard();
                     status->setText(host.copyTextToClipboardStatus(
                         qtext(bundle.InviteString), qtext(host.dialogHost().texts.CopiedCode)));
                   });
  QObject::connect(
      copyPath, &QPushButton::clicked, dialog, [family = *this, resetCard, status, bundle] {
        ContactsHost& host = *family.host_;
        const catalog::Catalog& catalog = host.dialogHost().texts;
        // A blank path only changes the status text; the clipboard and the card are left as they
        // are.
        if (TrimSpace(bundle.QRCodePath).empty()) {
          status->setText(qtext(catalog.QRPathUnavailable));
          return;
        }
        resetCard();
        status->setText(
            host.copyTextToClipboardStatus(qtext(bundle.QRCodePath), qtext(catalog.CopiedQRPath)));
      });
  QObject::connect(save, &QPushButton::clicked, dialog, [family = *this, status, bundle] {
    ContactsHost& host = *family.host_;
    auto [path, err] = family.saveInviteBundleToFile(bundle);
    if (err) {
      dialogs::showError(host.dialogHost(), err);
      return;
    }
    // This return must come before status is touched. An empty path can also mean that the parent
    // window died during the file prompt, and this dialog and its status label would have died
    // with it.
    if (TrimSpace(path).empty()) return;
    status->setText(qtext(host.dialogHost().texts.InviteDialogExported) + QStringLiteral(" ") +
                    qtext(path));
  });
  QObject::connect(close, &QPushButton::clicked, dialog, &QDialog::accept);

  dialogs::runModalDialog(dialog);
  // If the parent already deleted the dialog, the QPointer is null and the delete does nothing.
  delete dialog.data();
}

}  // namespace dovavarod::contacts
