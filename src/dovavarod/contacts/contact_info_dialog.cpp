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

#include "dovavarod/contacts/contact_dialogs.h"
#include "dovavarod/contacts/contacts_internal.h"
#include "dovavarod/dialogs/notices.h"
#include "dovavarod/kit/chrome.h"
#include "dovavarod/kit/styling.h"
#include "dovavarod/viewmodels/contact_texts.h"
#include "dovavarod/viewmodels/sidebar_labels.h"
#include "norvex/base/format.h"
#include "norvex/base/text.h"

namespace dovavarod::contacts {

using norvex::TrimSpace;

namespace {

// One open Contact Info: its copy of the contact and the widgets a trust change redraws. A trust
// change that ends after the dialog closed finds the widgets null.
class contactInfoDialog : public std::enable_shared_from_this<contactInfoDialog> {
 public:
  contactInfoDialog(std::shared_ptr<ContactsHost> host, const norvex::contacts::Contact& contact)
      : host_(std::move(host)), contact_(contact) {
    // An age of zero or less becomes an empty string: 34 gives "34", 0 gives "". Both texts are
    // made once, from the contact as passed in, and only the Advanced Info text uses them; a trust
    // change replaces contact_ without remaking them.
    ageText_ = contact.Age > 0 ? std::to_string(contact.Age) : std::string();
    addedText_ = viewmodels::contactAddedText(contact.CreatedAt);
  }

  // Builds the dialog and blocks until it closes. The object must already be owned by a
  // shared_ptr, since exec calls shared_from_this.
  void exec();

 private:
  void renderContactTrust();
  void updateContactBrowseAvailability();
  void toggleTrust();
  void showMoreMenu();

  std::shared_ptr<ContactsHost> host_;
  // Replaced by the contact the store returns after a trust change; the redraws and later actions
  // read this copy.
  norvex::contacts::Contact contact_;
  std::string ageText_;
  std::string addedText_;
  // These pointers do not own their widgets. Qt nulls them when the dialog and its children are
  // deleted, so each use outside exec has to cope with null.
  QPointer<QDialog> dialog_;
  QPointer<QLabel> title_;
  QPointer<QLabel> trustLine_;
  QPointer<QWidget> hint_;
  QPointer<QPushButton> browse_;
  QPointer<QPushButton> trust_;
};

void contactInfoDialog::exec() {
  const catalog::Catalog& catalog = host_->dialogHost().texts;
  auto* dialog = new QDialog(host_->parentWindow());
  dialog_ = dialog;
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

  kit::UtilityHeaderCard card = kit::buildUtilityHeaderCard(QString(), QString());
  inset.layout->addWidget(card.widget);
  kit::Panel inspector = kit::buildNamedDialogInsetPanel(QStringLiteral("inspectorPanel"));
  // A description of nothing but white space counts as empty and gets the fixed sentence instead.
  const std::string_view bio = TrimSpace(contact_.Description);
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
  const auto button = [](const QString& text, const char* name) {
    auto* b = new QPushButton(text);
    b->setObjectName(QStringLiteral("sidebarButton"));
    // All four buttons share one object name, so this property is what tells them apart.
    b->setProperty("contactAction", QString::fromLatin1(name));
    return b;
  };
  auto* openChat = button(qtext(catalog.OpenChat), "openChat");
  auto* browse = button(orFixed(catalog.BrowseFiles, "Browse Files"), "browse");
  // Created blank because its text depends on the trust state; renderContactTrust fills it in
  // below.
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

  // Must be set before the two calls below: they skip null widgets without complaint, which would
  // leave the trust button without text.
  title_ = card.title;
  trustLine_ = card.state;
  hint_ = hint;
  browse_ = browse;
  trust_ = trust;

  renderContactTrust();
  updateContactBrowseAvailability();

  // Each handler that captures self holds a reference to this object. The connections end with the
  // dialog, so deleting it releases those references.
  const std::shared_ptr<contactInfoDialog> self = shared_from_this();
  QObject::connect(openChat, &QPushButton::clicked, dialog, [self] {
    // Accepting only hides the dialog and ends its modal loop; the deletion comes later in exec,
    // so the handler can go on to move the focus to the conversation.
    if (self->dialog_) self->dialog_->accept();
    self->host_->focusConversation(self->contact_.Fingerprint);
  });
  QObject::connect(browse, &QPushButton::clicked, dialog, [self] {
    // Asked again at the click, because the answer that enabled the button may have changed while
    // the dialog was open. If browsing is no longer possible, the dialog stays open and the reason
    // is shown.
    const auto [available, reason] = self->host_->browseFilesAvailabilityForContact(self->contact_);
    if (available) {
      if (self->dialog_) self->dialog_->accept();
      self->host_->browseFilesForContact(self->contact_.Fingerprint);
      return;
    }
    dialogs::showNoticeDialog(self->host_->dialogHost(), self->host_->parentWindow(),
                              orFixed(self->host_->dialogHost().texts.BrowseFiles, "Browse Files"),
                              QString(), qtext(reason));
  });
  QObject::connect(trust, &QPushButton::clicked, dialog, [self] { self->toggleTrust(); });
  QObject::connect(more, &QPushButton::clicked, dialog, [self] { self->showMoreMenu(); });
  QObject::connect(close, &QPushButton::clicked, dialog, &QDialog::reject);

  // The dialog could be destroyed during the modal loop, for instance along with its parent. The
  // pointer is then null and the delete does nothing, where a raw pointer would be deleted twice.
  QPointer<QDialog> held(dialog);
  dialogs::runModalDialog(dialog);
  delete held.data();
}

// Draws everything that depends on trust from contact_. The button offers the opposite of the
// present state: a trusted contact gets the untrust text and no hint, an untrusted one the trust
// text and the hint.
void contactInfoDialog::renderContactTrust() {
  const catalog::Catalog& catalog = host_->dialogHost().texts;
  const QString label = orFixed(catalog.VerifiedLabel, "Trusted Locally");
  const QString value = qtext(contact_.Verified ? catalog.Yes : catalog.No);
  if (title_) title_->setText(qtext(viewmodels::displayLabel(contact_)));
  if (trustLine_) trustLine_->setText(label + QStringLiteral(": ") + value);
  if (hint_) hint_->setVisible(!contact_.Verified);
  if (trust_) {
    trust_->setText(qtext(contact_.Verified ? catalog.UntrustContact : catalog.TrustContact));
  }
}

void contactInfoDialog::updateContactBrowseAvailability() {
  const auto [available, reason] = host_->browseFilesAvailabilityForContact(contact_);
  if (!browse_) return;
  browse_->setEnabled(available);
  browse_->setToolTip(qtext(reason));
  browse_->setStatusTip(qtext(reason));
}

void contactInfoDialog::toggleTrust() {
  // Disabled until the task ends, so a second click cannot send the same target value again.
  if (trust_) trust_->setEnabled(false);
  const std::shared_ptr<contactInfoDialog> self = shared_from_this();
  host_->runAsyncWithCompletion(
      [backend = host_->backend(), fingerprint = contact_.Fingerprint,
       verified = !contact_.Verified,
       self](const norvex::Context& ctx) -> std::pair<UIAction, std::optional<norvex::Error>> {
        auto changed = backend->SetContactVerified(ctx, fingerprint, verified);
        // On failure there is no interface action, so contact_ and the shown trust state stay as
        // they were.
        if (!changed) return {nullptr, changed.error()};
        return {[self, c = std::move(*changed)] {
                  ContactsHost& host = *self->host_;
                  if (host.parentWindow() == nullptr) return;
                  // Comes before the redraws at the end of this action, which read contact_.
                  self->contact_ = c;
                  host.upsertContact(c);
                  host.renderContacts();
                  const auto [kind, selected] = host.selection();
                  // The conversation is refreshed only if this contact is the one selected; both
                  // fingerprints are trimmed, so "ab12 " matches "ab12".
                  if (kind == "contact" && TrimSpace(selected) == TrimSpace(c.Fingerprint)) {
                    host.refreshConversation();
                  }
                  self->updateContactBrowseAvailability();
                  self->renderContactTrust();
                },
                std::nullopt};
      },
      [self](const std::optional<norvex::Error>& err) {
        // Runs after success and failure alike, so a failed change can be tried again.
        if (self->trust_) self->trust_->setEnabled(true);
        if (err && self->host_->parentWindow() != nullptr) {
          dialogs::showError(self->host_->dialogHost(), err);
        }
      });
}

void contactInfoDialog::showMoreMenu() {
  const catalog::Catalog& catalog = host_->dialogHost().texts;
  QMenu menu(dialog_);
  kit::configureFloatingMenu(&menu);
  QAction* sendFile = menu.addAction(qtext(catalog.SendFileLabel));
  menu.addSeparator();
  QAction* advanced = menu.addAction(orFixed(catalog.AdvancedInfoLabel, "Advanced Info..."));
  // Blocks until the menu closes. Dismissing it returns null, which matches neither action, so
  // nothing happens.
  QAction* chosen = menu.exec(QCursor::pos());
  if (chosen == sendFile) {
    // The second member tells whether to go on; when it is false, nothing is sent.
    if (const auto files = host_->promptSendFileSource(); files.second) {
      host_->sendFilesToContactPaths(contact_.Fingerprint, files.first);
    }
  } else if (chosen == advanced) {
    dialogs::showAdvancedInfoDialog(
        host_->dialogHost(), qtext(catalog.ContactInfoTitle),
        qtext(viewmodels::displayLabel(contact_)),
        qtext(viewmodels::contactAdvancedInfo(catalog, contact_, ageText_, addedText_)));
  }
}

}  // namespace

void contactDialogs::showContactInfoDialog(const norvex::contacts::Contact& contact) const {
  // The temporary shared_ptr lasts until exec returns. A trust change still running then holds its
  // own reference, which keeps the object alive until its callbacks are done.
  std::make_shared<contactInfoDialog>(host_, contact)->exec();
}

}  // namespace dovavarod::contacts
