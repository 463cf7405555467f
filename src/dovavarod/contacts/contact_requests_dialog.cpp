// The Chat Requests dialog: every contact request with the details of the selected one; Accept
// and Reject answer a pending inbound request, Open Chat jumps to an accepted one's
// conversation. The list loads as a task, and the answers run as tasks too, with the four
// buttons disabled until they end.
#include <QDialog>
#include <QGridLayout>
#include <QLabel>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSplitter>
#include <QVBoxLayout>
#include <memory>
#include <optional>

#include "dovavarod/contacts/contact_dialogs.h"
#include "dovavarod/contacts/contacts_internal.h"
#include "dovavarod/dialogs/notices.h"
#include "dovavarod/kit/chrome.h"
#include "dovavarod/viewmodels/contact_texts.h"
#include "dovavarod/viewmodels/signatures.h"
#include "norvex/base/text.h"

namespace dovavarod::contacts {

using norvex::TrimSpace;
namespace cr = norvex::contactrequests;

namespace {

uint64_t requestsSignature(std::string_view selectedID, const std::vector<cr::Request>& requests) {
  std::vector<std::string> texts;
  texts.reserve(1 + 2 * requests.size());
  texts.emplace_back(TrimSpace(selectedID));
  for (const auto& r : requests) {
    texts.push_back(viewmodels::contactRequestListText(r));
    texts.push_back(viewmodels::formatContactRequestDetails(r));
  }
  return viewmodels::uiStringsRefreshSignature(texts);
}

// Bringing the main window forward must not bury the dialog that stays open over it: without a
// window manager nothing keeps a modal dialog above its parent.
void keepOnTop(const QPointer<QDialog>& dialog) {
  if (!dialog) return;
  dialog->raise();
  dialog->activateWindow();
}

// One open Chat Requests and its state while it and its loads live; loads and answers that end
// after the dialog closed find its widgets null.
class contactRequestsDialog : public std::enable_shared_from_this<contactRequestsDialog> {
 public:
  contactRequestsDialog(std::shared_ptr<ContactsHost> host, const std::string& requestID)
      : host_(std::move(host)), selectedID_(TrimSpace(requestID)) {}

  void exec();

 private:
  void renderSelectedContactRequest();
  // Without requests, the store still lists those the dialog holds.
  void applyContactRequests(std::optional<std::vector<cr::Request>> requests, bool force);
  // Unless forced, a reload whose stamp is that of the requests held reads nothing else. then
  // runs once the reload has ended, whether or not it succeeded.
  void reloadContactRequests(bool force, UIAction then = nullptr);
  void answerContactRequest(bool accept);

  std::shared_ptr<ContactsHost> host_;
  QPointer<QDialog> dialog_;
  QPointer<QListWidget> list_;
  QPointer<QLabel> title_;
  QPointer<QLabel> subtitle_;
  QPointer<QLabel> details_;
  QPointer<QPushButton> accept_;
  QPointer<QPushButton> reject_;
  QPointer<QPushButton> openChat_;
  QPointer<QPushButton> refresh_;
  std::string selectedID_;
  std::vector<cr::Request> requests_;
  std::string chatTarget_;
  uint64_t lastSignature_ = 0;
  // The selected id that lastSignature_ was made with.
  std::string signedSelection_;
  // The store's stamp read before the requests held were; unset until a load succeeds.
  std::optional<uint64_t> heldStamp_;
  bool loadedOnce_ = false;
  // Set while an answer runs: the buttons stay disabled until it ends.
  bool answering_ = false;
};

void contactRequestsDialog::renderSelectedContactRequest() {
  const catalog::Catalog& catalog = host_->dialogHost().texts;
  const std::string id(TrimSpace(selectedID_));
  const cr::Request* shown = nullptr;
  if (!id.empty()) {
    for (const auto& r : requests_) {
      if (r.RequestID == selectedID_) {
        shown = &r;
        break;
      }
    }
  }
  bool answerable = false;
  chatTarget_.clear();
  if (shown != nullptr) {
    if (title_) title_->setText(qtext(viewmodels::requestDisplayLabel(*shown)));
    if (subtitle_) {
      subtitle_->setText(qtext(shown->Direction + "  \u00b7  " + shown->State));
    }
    if (details_) details_->setText(qtext(viewmodels::formatContactRequestDetails(*shown)));
    if (shown->State == cr::kStateAccepted && host_->hasContact(shown->PeerFingerprint)) {
      chatTarget_ = shown->PeerFingerprint;
    }
    answerable = shown->Direction == cr::kDirectionInbound && shown->State == cr::kStatePending;
  } else {
    if (title_) title_->setText(qtext(catalog.ContactRequestsDialogTitle));
    if (subtitle_) subtitle_->setText(qtext(catalog.NoContactRequestSelected));
    if (details_) details_->clear();
  }
  if (answering_) return;
  if (accept_) accept_->setEnabled(answerable);
  if (reject_) reject_->setEnabled(answerable);
  if (openChat_) openChat_->setEnabled(!TrimSpace(chatTarget_).empty());
}

void contactRequestsDialog::applyContactRequests(std::optional<std::vector<cr::Request>> requests,
                                                 bool force) {
  loadedOnce_ = true;
  // The texts of the requests held are those signed: only another selection changes the
  // signature.
  if (!requests && selectedID_ == signedSelection_) return;
  const uint64_t sig = requestsSignature(selectedID_, requests ? *requests : requests_);
  if (!force && sig == lastSignature_) return;
  if (requests) requests_ = std::move(*requests);
  const std::string noted = selectedID_;
  if (!list_) return;
  int current = -1;
  for (size_t i = 0; i < requests_.size(); ++i) {
    if (requests_[i].RequestID == noted) current = static_cast<int>(i);
  }
  if (current < 0 && !requests_.empty() && TrimSpace(noted).empty()) {
    selectedID_ = requests_.front().RequestID;
    current = 0;
  } else if (requests_.empty()) {
    selectedID_.clear();
  }
  {
    // Clearing and refilling moves the current row; none of that is the user's choice.
    const QSignalBlocker quiet(list_);
    list_->clear();
    for (const auto& r : requests_) {
      list_->addItem(qtext(viewmodels::contactRequestListText(r)));
    }
    list_->setCurrentRow(current);
  }
  // Kept as the selection now stands, so a reload that finds the same rows rebuilds nothing.
  lastSignature_ = requestsSignature(selectedID_, requests_);
  signedSelection_ = selectedID_;
  renderSelectedContactRequest();
}

void contactRequestsDialog::reloadContactRequests(bool force, UIAction then) {
  QLabel* status = loadedOnce_ ? nullptr : subtitle_.data();
  const std::shared_ptr<contactRequestsDialog> self = shared_from_this();
  host_->runDialogRefresh(
      {accept_, reject_, openChat_, refresh_}, status,
      [backend = host_->backend(), self, force, held = force ? std::nullopt : heldStamp_](
          const norvex::Context& ctx) -> std::pair<UIAction, std::optional<norvex::Error>> {
        // Read first, so that a change made while the requests are read shows as a new stamp
        // at the next reload.
        auto stamp = backend->ContactRequestsStamp(ctx);
        if (!stamp) return {nullptr, stamp.error()};
        if (held == *stamp) {
          return {[self] {
                    if (self->host_->parentWindow() != nullptr) {
                      self->applyContactRequests(std::nullopt, false);
                    }
                  },
                  std::nullopt};
        }
        auto requests = backend->ContactRequests(ctx);
        if (!requests) return {nullptr, requests.error()};
        return {[self, list = std::move(*requests), stamp = *stamp, force]() mutable {
                  self->heldStamp_ = stamp;
                  if (self->host_->parentWindow() != nullptr) {
                    self->applyContactRequests(std::move(list), force);
                  }
                },
                std::nullopt};
      },
      // The load enabled every button again; the shown request decides.
      [self, then = std::move(then)] {
        if (self->host_->parentWindow() != nullptr) self->renderSelectedContactRequest();
        if (then) then();
      });
}

void contactRequestsDialog::answerContactRequest(bool accept) {
  const std::string id(TrimSpace(selectedID_));
  if (id.empty() || answering_) return;
  answering_ = true;
  for (QPushButton* b : {accept_.data(), reject_.data(), openChat_.data(), refresh_.data()}) {
    if (b != nullptr) b->setEnabled(false);
  }
  const std::shared_ptr<contactRequestsDialog> self = shared_from_this();
  host_->runAsyncWithCompletion(
      [backend = host_->backend(), id, accept,
       self](const norvex::Context& ctx) -> std::pair<UIAction, std::optional<norvex::Error>> {
        if (accept) {
          auto done = backend->AcceptContactRequest(ctx, id);
          if (!done) return {nullptr, done.error()};
          // The accepted contact is in the window's list before the dialog looks for it.
          return {[self, requestID = done->Request.RequestID, c = std::move(done->Contact)] {
                    ContactsHost& host = *self->host_;
                    if (host.parentWindow() == nullptr) return;
                    self->selectedID_ = requestID;
                    host.upsertContact(c);
                    host.refreshAll();
                    if (!TrimSpace(c.Fingerprint).empty()) {
                      host.focusConversation(c.Fingerprint);
                      keepOnTop(self->dialog_);
                    }
                  },
                  std::nullopt};
        }
        auto done = backend->RejectContactRequest(ctx, id);
        if (!done) return {nullptr, done.error()};
        return {[self, requestID = done->RequestID] {
                  if (self->host_->parentWindow() == nullptr) return;
                  self->selectedID_ = requestID;
                  self->host_->refreshAll();
                },
                std::nullopt};
      },
      [self](const std::optional<norvex::Error>& err) {
        if (self->host_->parentWindow() == nullptr) return;
        self->answering_ = false;
        if (self->refresh_) self->refresh_->setEnabled(true);
        self->renderSelectedContactRequest();
        if (err) {
          dialogs::showError(self->host_->dialogHost(), err);
          return;
        }
        if (self->dialog_) self->reloadContactRequests(true);
      });
}

void contactRequestsDialog::exec() {
  const catalog::Catalog& catalog = host_->dialogHost().texts;
  auto* dialog = new QDialog(host_->parentWindow());
  dialog_ = dialog;
  dialog->setObjectName(QStringLiteral("contactRequestsDialog"));
  dialog->setWindowTitle(qtext(catalog.ContactRequestsDialogTitle));
  dialog->setModal(true);
  dialog->setMinimumSize(920, 520);
  auto* root = new QVBoxLayout(dialog);
  kit::styleDialogRoot(dialog, root);
  root->addWidget(kit::buildDialogTopBand());
  root->addWidget(kit::buildDialogHeaderCard(qtext(catalog.ContactRequestsDialogTitle),
                                             qtext(catalog.ContactRequestsDialogBody)));
  auto* splitter = new QSplitter(Qt::Horizontal);
  root->addWidget(splitter, 1);

  auto* left = new QWidget;
  auto* leftLayout = new QVBoxLayout(left);
  leftLayout->setContentsMargins(0, 0, 0, 0);
  leftLayout->setSpacing(8);
  leftLayout->addWidget(
      kit::newPlainLabel(qtext(catalog.ContactRequests), QStringLiteral("sectionLabel"), false));
  auto* list = new QListWidget;
  list->setObjectName(QStringLiteral("inspectorList"));
  leftLayout->addWidget(list, 1);
  auto* grid = new QWidget;
  auto* gridLayout = new QGridLayout(grid);
  gridLayout->setContentsMargins(0, 0, 0, 0);
  gridLayout->setSpacing(8);
  const auto button = [](const std::string& text, const char* name) {
    auto* b = new QPushButton(qtext(text));
    b->setObjectName(QStringLiteral("sidebarButton"));
    b->setProperty("requestAction", QString::fromLatin1(name));
    return b;
  };
  auto* accept = button(catalog.ContactRequestAccept, "accept");
  auto* reject = button(catalog.ContactRequestReject, "reject");
  auto* openChat = button(catalog.OpenChat, "openChat");
  auto* refresh = button(catalog.Refresh, "refresh");
  gridLayout->addWidget(accept, 0, 0);
  gridLayout->addWidget(reject, 0, 1);
  gridLayout->addWidget(openChat, 1, 0);
  gridLayout->addWidget(refresh, 1, 1);
  leftLayout->addWidget(grid);

  auto* right = new QWidget;
  auto* rightLayout = new QVBoxLayout(right);
  rightLayout->setContentsMargins(0, 0, 0, 0);
  rightLayout->setSpacing(8);
  kit::Panel inset = kit::buildDialogInsetPanel();
  rightLayout->addWidget(inset.widget, 1);
  kit::UtilityHeaderCard card = kit::buildUtilityHeaderCard(
      qtext(catalog.ContactRequestsDialogTitle), qtext(catalog.NoContactRequestSelected));
  inset.layout->addWidget(card.widget);
  kit::Panel inspector = kit::buildNamedDialogInsetPanel(QStringLiteral("inspectorPanel"));
  QLabel* details = kit::newPlainLabel(QString(), QStringLiteral("dialogInfoText"), true);
  inspector.layout->addWidget(details);
  inset.layout->addWidget(inspector.widget, 1);

  splitter->addWidget(left);
  splitter->addWidget(right);
  splitter->setStretchFactor(0, 0);
  splitter->setStretchFactor(1, 1);
  splitter->setSizes({320, 600});
  kit::styleAdvancedDialogShell(splitter, left, right, grid);
  auto* close = new QPushButton(qtext(catalog.Close));
  root->addWidget(kit::buildTrailingDialogButtons({close}));

  list_ = list;
  title_ = card.title;
  subtitle_ = card.state;
  details_ = details;
  accept_ = accept;
  reject_ = reject;
  openChat_ = openChat;
  refresh_ = refresh;
  accept->setEnabled(false);
  reject->setEnabled(false);
  openChat->setEnabled(false);

  const std::shared_ptr<contactRequestsDialog> self = shared_from_this();
  QObject::connect(list, &QListWidget::currentRowChanged, dialog, [self](int row) {
    self->selectedID_ = row >= 0 && row < static_cast<int>(self->requests_.size())
                            ? self->requests_[static_cast<size_t>(row)].RequestID
                            : std::string();
    self->renderSelectedContactRequest();
  });
  QObject::connect(accept, &QPushButton::clicked, dialog,
                   [self] { self->answerContactRequest(true); });
  QObject::connect(reject, &QPushButton::clicked, dialog,
                   [self] { self->answerContactRequest(false); });
  QObject::connect(openChat, &QPushButton::clicked, dialog, [self] {
    if (TrimSpace(self->chatTarget_).empty()) return;
    self->host_->focusConversation(self->chatTarget_);
    keepOnTop(self->dialog_);
  });
  QObject::connect(refresh, &QPushButton::clicked, dialog, [self] {
    // The window's refresh reads the store at length too, on the same connection: it starts once
    // the dialog's own read has ended, so the list the user is looking at never waits behind it.
    self->reloadContactRequests(false, [host = self->host_] {
      if (host->parentWindow() != nullptr) host->refreshAll();
    });
  });
  QObject::connect(close, &QPushButton::clicked, dialog, &QDialog::accept);

  // The list would take the keyboard first and make its first row current, which is no choice
  // of the user's either.
  close->setFocus(Qt::OtherFocusReason);
  reloadContactRequests(false);
  QPointer<QDialog> held(dialog);
  dialogs::runModalDialog(dialog);
  delete held.data();
}

}  // namespace

void contactDialogs::showContactRequestsDialog(const std::string& requestID) const {
  std::make_shared<contactRequestsDialog>(host_, requestID)->exec();
}

}  // namespace dovavarod::contacts
