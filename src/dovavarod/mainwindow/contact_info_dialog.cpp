// The Contact Info dialog: one contact as stored, its local trust with the toggle that changes
// it (a task: the store is never written on the interface thread), and the ways on from there.
#include <QCursor>
#include <QDialog>
#include <QGridLayout>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>
#include <memory>

#include "dovavarod/dialogs/notices.h"
#include "dovavarod/kit/chrome.h"
#include "dovavarod/kit/styling.h"
#include "dovavarod/mainwindow/main_window.h"
#include "dovavarod/mainwindow/text_internal.h"
#include "dovavarod/viewmodels/contact_texts.h"
#include "dovavarod/viewmodels/sidebar_labels.h"
#include "norvex/base/format.h"
#include "norvex/base/text.h"

namespace dovavarod::mainwindow {

using norvex::TrimSpace;

namespace {

// The dialog's copy of the contact and the widgets a trust change redraws.
struct contactInfoState {
  // Replaced whole by the record the backend returns after a trust change, so handlers read it at
  // the click and not from a copy of their own.
  norvex::contacts::Contact contact;
  // Made once when the dialog opens and shown only in Advanced Info; a trust change does not
  // recompute it or addedText.
  std::string ageText;
  std::string addedText;
  // The trust task shares this state and can end after the dialog is deleted. Each widget pointer
  // then reads null, which is why the redraw steps test them one by one.
  QPointer<QDialog> dialog;
  QPointer<QLabel> title;
  QPointer<QLabel> trustLine;
  QPointer<QWidget> hint;
  QPointer<QPushButton> browse;
  QPointer<QPushButton> trust;
};

}  // namespace

// Builds the dialog, runs it modally and deletes it before returning. The handlers work on the
// copy in st, so a trust change updates that copy and leaves the caller's contact alone.
void mainWindow::showContactInfoDialog(const norvex::contacts::Contact& contact) {
  auto st = std::make_shared<contactInfoState>();
  st->contact = contact;
  // An age of zero or less counts as not given and leaves the text empty; 34 becomes "34".
  st->ageText = contact.Age > 0 ? std::to_string(contact.Age) : std::string();
  st->addedText = viewmodels::contactAddedText(contact.CreatedAt);

  auto* dialog = new QDialog(this);
  st->dialog = dialog;
  dialog->setObjectName(QStringLiteral("contactInfoDialog"));
  dialog->setWindowTitle(qtext(catalog.ContactInfoTitle));
  dialog->setModal(true);
  dialog->setMinimumSize(540, 380);
  auto* root = new QVBoxLayout(dialog);
  kit::styleDialogRoot(dialog, root);
  root->setSpacing(8);
  root->addWidget(kit::buildDialogTopBand());
  root->addWidget(
      kit::buildDialogHeaderCard(qtext(catalog.ContactInfoTitle), qtext(catalog.ContactInfoBody)));
  kit::Panel inset = kit::buildDialogInsetPanel();
  root->addWidget(inset.widget, 1);

  // Left empty here: renderContactTrust fills the title and the state line before the dialog is
  // shown.
  kit::UtilityHeaderCard card = kit::buildUtilityHeaderCard(QString(), QString());
  inset.layout->addWidget(card.widget);
  kit::Panel inspector = kit::buildNamedDialogInsetPanel(QStringLiteral("inspectorPanel"));
  // A view into the caller's contact, used at once and not kept. A description of nothing but
  // spaces trims to empty and gets the fixed text.
  const std::string_view bio = TrimSpace(contact.Description);
  QLabel* details = kit::newPlainLabel(
      bio.empty() ? QStringLiteral(
                        "Open the chat, trust the contact, or browse their shared files from here.")
                  : qtext(bio),
      QStringLiteral("dialogInfoText"), true);
  details->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  inspector.layout->addWidget(details);
  inset.layout->addWidget(inspector.widget);

  const kit::Panel hintPanel = kit::buildInfoPanel();
  QWidget* hint = hintPanel.widget;
  hintPanel.layout->addWidget(
      kit::newPlainLabel(qtext(catalog.ContactTrustHint), QStringLiteral("dialogInfoText"), true));
  inset.layout->addWidget(hint);

  const kit::ActionGrid actions = kit::buildDialogActionGrid();
  QWidget* grid = actions.widget;
  QGridLayout* gridLayout = actions.layout;
  // The buttons share one object name, so the contactAction property is what tells them apart,
  // whatever the language of their text.
  const auto button = [](const QString& text, const char* name) {
    auto* b = new QPushButton(text);
    b->setObjectName(QStringLiteral("sidebarButton"));
    b->setProperty("contactAction", QString::fromLatin1(name));
    return b;
  };
  auto* openChat = button(qtext(catalog.OpenChat), "openChat");
  auto* browse = button(orFixed(catalog.BrowseFiles, "Browse Files"), "browse");
  auto* trust = button(QString(), "trust");
  auto* more = button(QStringLiteral("More..."), "more");
  gridLayout->addWidget(openChat, 0, 0);
  gridLayout->addWidget(browse, 0, 1);
  gridLayout->addWidget(trust, 1, 0);
  gridLayout->addWidget(more, 1, 1);
  inset.layout->addWidget(grid);

  kit::ButtonRow row = kit::newDialogButtonRow();
  row.layout->addStretch(1);
  auto* close = new QPushButton(qtext(catalog.Close));
  row.layout->addWidget(close);
  root->addWidget(row.widget);

  st->title = card.title;
  st->trustLine = card.state;
  st->hint = hint;
  st->browse = browse;
  st->trust = trust;

  // Redraws whatever depends on Verified from the held contact. For a trusted contact the line
  // ends in the Yes text, the hint is hidden and the button offers to untrust; otherwise No, the
  // hint and the trust text.
  const auto renderContactTrust = [this, st] {
    const QString label = orFixed(catalog.VerifiedLabel, "Trusted Locally");
    const QString value = qtext(st->contact.Verified ? catalog.Yes : catalog.No);
    if (st->title) st->title->setText(qtext(viewmodels::displayLabel(st->contact)));
    if (st->trustLine) st->trustLine->setText(label + QStringLiteral(": ") + value);
    if (st->hint) st->hint->setVisible(!st->contact.Verified);
    if (st->trust) {
      st->trust->setText(
          qtext(st->contact.Verified ? catalog.UntrustContact : catalog.TrustContact));
    }
  };
  // The reason goes into the tooltip and the status tip, so a disabled button can still explain
  // itself.
  const auto updateContactBrowseAvailability = [this, st] {
    const auto [available, reason] = browseFilesAvailabilityForContact(st->contact);
    if (!st->browse) return;
    st->browse->setEnabled(available);
    st->browse->setToolTip(qtext(reason));
    st->browse->setStatusTip(qtext(reason));
  };
  renderContactTrust();
  updateContactBrowseAvailability();

  // The dialog closes first so that it does not cover the conversation. The object itself lives on
  // until the modal run returns, so the handler can finish.
  connect(openChat, &QPushButton::clicked, dialog, [this, st] {
    if (st->dialog) st->dialog->accept();
    focusConversation(st->contact.Fingerprint);
  });
  connect(browse, &QPushButton::clicked, dialog, [this, st] {
    // Asked again at the click, because the answer may have changed since the button was last
    // updated. When browsing is not possible the dialog stays open and the reason is shown as a
    // notice.
    const auto [available, reason] = browseFilesAvailabilityForContact(st->contact);
    if (available) {
      if (st->dialog) st->dialog->accept();
      browseFilesForContact(st->contact.Fingerprint);
      return;
    }
    dialogs::showNoticeDialog(host, this, orFixed(catalog.BrowseFiles, "Browse Files"), QString(),
                              qtext(reason));
  });
  connect(trust, &QPushButton::clicked, dialog,
          [this, st, renderContactTrust, updateContactBrowseAvailability] {
            // Disabled until the completion runs. The wanted value is worked out from the held
            // contact at the click, so a second click before the end would ask for the same value
            // again.
            if (st->trust) st->trust->setEnabled(false);
            QPointer<mainWindow> self(this);
            // Verified false at the click sends true, and the reverse. A failed change returns no
            // interface step, so the held contact and its texts stay as they were and the
            // completion shows the error.
            runAsyncWithCompletion(
                [backend = backend, fingerprint = st->contact.Fingerprint,
                 verified = !st->contact.Verified, st, self, renderContactTrust,
                 updateContactBrowseAvailability](const norvex::Context& ctx)
                    -> std::pair<UIAction, std::optional<norvex::Error>> {
                  auto changed = backend->SetContactVerified(ctx, fingerprint, verified);
                  if (!changed) return {nullptr, changed.error()};
                  return {[self, st, c = std::move(*changed), renderContactTrust,
                           updateContactBrowseAvailability] {
                            // Both redraw lambdas hold the window as a plain pointer, so this test
                            // must come before either is called.
                            if (!self) return;
                            // Set before the redraws below, since both read the held contact.
                            st->contact = c;
                            self->upsertContact(c);
                            self->renderContacts();
                            // Only the conversation on screen needs redrawing. Both ids are
                            // trimmed, so stray spaces around either do not hide a match.
                            if (self->selectedKind == "contact" &&
                                TrimSpace(self->selected) == TrimSpace(c.Fingerprint)) {
                              self->refreshConversation();
                            }
                            updateContactBrowseAvailability();
                            renderContactTrust();
                          },
                          std::nullopt};
                },
                [self, st](const std::optional<norvex::Error>& err) {
                  // Runs after success and failure alike, and does not depend on the window still
                  // being there.
                  if (st->trust) st->trust->setEnabled(true);
                  if (err && self) dialogs::showError(self->host, err);
                });
          });
  // The menu blocks until it closes and gives null when dismissed, which matches neither action.
  // Neither choice closes the dialog.
  connect(more, &QPushButton::clicked, dialog, [this, st] {
    QMenu menu(st->dialog);
    kit::configureFloatingMenu(&menu);
    QAction* sendFile = menu.addAction(qtext(catalog.SendFileLabel));
    menu.addSeparator();
    QAction* advanced = menu.addAction(orFixed(catalog.AdvancedInfoLabel, "Advanced Info..."));
    QAction* chosen = menu.exec(QCursor::pos());
    if (chosen == sendFile) {
      // The second value tells whether there is anything to send; the paths are used only when it
      // is true.
      if (const auto files = promptSendFileSource(); files.second) {
        sendFilesToContactPaths(st->contact.Fingerprint, files.first);
      }
    } else if (chosen == advanced) {
      dialogs::showAdvancedInfoDialog(
          host, qtext(catalog.ContactInfoTitle), qtext(viewmodels::displayLabel(st->contact)),
          qtext(viewmodels::contactAdvancedInfo(catalog, st->contact, st->ageText, st->addedText)));
    }
  });
  connect(close, &QPushButton::clicked, dialog, &QDialog::reject);

  // The window is the dialog's parent and would delete it if destroyed during the modal run. The
  // pointer then reads null and the delete below does nothing, where a plain pointer would be
  // deleted twice.
  QPointer<QDialog> held(dialog);
  dialogs::runModalDialog(dialog);
  delete held.data();
}

}  // namespace dovavarod::mainwindow
