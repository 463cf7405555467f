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

#include "dovavarod/dialogs/notices.h"
#include "dovavarod/kit/chrome.h"
#include "dovavarod/mainwindow/main_window.h"
#include "dovavarod/mainwindow/text_internal.h"
#include "dovavarod/viewmodels/contact_texts.h"
#include "dovavarod/viewmodels/signatures.h"
#include "norvex/base/text.h"

namespace dovavarod::mainwindow {

using norvex::TrimSpace;
namespace cr = norvex::contactrequests;

// The dialog's state; loads and answers that end after the dialog closed find its widgets null.
struct contactRequestsDialogState {
  QPointer<QDialog> dialog;
  QPointer<QListWidget> list;
  QPointer<QLabel> title;
  QPointer<QLabel> subtitle;
  QPointer<QLabel> details;
  QPointer<QPushButton> accept;
  QPointer<QPushButton> reject;
  QPointer<QPushButton> openChat;
  QPointer<QPushButton> refresh;
  std::string selectedID;
  std::vector<cr::Request> requests;
  std::string chatTarget;
  uint64_t lastSignature = 0;
  // The selected id that lastSignature was made with.
  std::string signedSelection;
  // The store's stamp read before the requests held were; unset until a load succeeds.
  std::optional<uint64_t> heldStamp;
  bool loadedOnce = false;
  // Set while an answer runs: the buttons stay disabled until it ends.
  bool answering = false;
};

void mainWindow::renderSelectedContactRequest(contactRequestsDialogState& st) {
  const std::string id(TrimSpace(st.selectedID));
  const cr::Request* shown = nullptr;
  if (!id.empty()) {
    for (const auto& r : st.requests) {
      if (r.RequestID == st.selectedID) {
        shown = &r;
        break;
      }
    }
  }
  bool answerable = false;
  st.chatTarget.clear();
  if (shown != nullptr) {
    if (st.title) st.title->setText(qtext(viewmodels::requestDisplayLabel(*shown)));
    if (st.subtitle) {
      st.subtitle->setText(qtext(shown->Direction + "  \u00b7  " + shown->State));
    }
    if (st.details) st.details->setText(qtext(viewmodels::formatContactRequestDetails(*shown)));
    if (shown->State == cr::kStateAccepted && hasContact(shown->PeerFingerprint)) {
      st.chatTarget = shown->PeerFingerprint;
    }
    answerable = shown->Direction == cr::kDirectionInbound && shown->State == cr::kStatePending;
  } else {
    if (st.title) st.title->setText(qtext(catalog.ContactRequestsDialogTitle));
    if (st.subtitle) st.subtitle->setText(qtext(catalog.NoContactRequestSelected));
    if (st.details) st.details->clear();
  }
  if (st.answering) return;
  if (st.accept) st.accept->setEnabled(answerable);
  if (st.reject) st.reject->setEnabled(answerable);
  if (st.openChat) st.openChat->setEnabled(!TrimSpace(st.chatTarget).empty());
}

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

}  // namespace

void mainWindow::applyContactRequests(contactRequestsDialogState& st,
                                      std::optional<std::vector<cr::Request>> requests,
                                      bool force) {
  st.loadedOnce = true;
  // The texts of the requests held are those signed: only another selection changes the
  // signature.
  if (!requests && st.selectedID == st.signedSelection) return;
  const uint64_t sig = requestsSignature(st.selectedID, requests ? *requests : st.requests);
  if (!force && sig == st.lastSignature) return;
  if (requests) st.requests = std::move(*requests);
  const std::string noted = st.selectedID;
  if (!st.list) return;
  int current = -1;
  for (size_t i = 0; i < st.requests.size(); ++i) {
    if (st.requests[i].RequestID == noted) current = static_cast<int>(i);
  }
  if (current < 0 && !st.requests.empty() && TrimSpace(noted).empty()) {
    st.selectedID = st.requests.front().RequestID;
    current = 0;
  } else if (st.requests.empty()) {
    st.selectedID.clear();
  }
  {
    // Clearing and refilling moves the current row; none of that is the user's choice.
    const QSignalBlocker quiet(st.list);
    st.list->clear();
    for (const auto& r : st.requests) {
      st.list->addItem(qtext(viewmodels::contactRequestListText(r)));
    }
    st.list->setCurrentRow(current);
  }
  // Kept as the selection now stands, so a reload that finds the same rows rebuilds nothing.
  st.lastSignature = requestsSignature(st.selectedID, st.requests);
  st.signedSelection = st.selectedID;
  renderSelectedContactRequest(st);
}

void mainWindow::reloadContactRequests(const std::shared_ptr<contactRequestsDialogState>& st,
                                       bool force, UIAction then) {
  QLabel* status = st->loadedOnce ? nullptr : st->subtitle.data();
  QPointer<mainWindow> self(this);
  runDialogRefresh(
      {st->accept, st->reject, st->openChat, st->refresh}, status,
      [backend = backend, st, self, force, held = force ? std::nullopt : st->heldStamp](
          const norvex::Context& ctx) -> std::pair<UIAction, std::optional<norvex::Error>> {
        // Read first, so that a change made while the requests are read shows as a new stamp
        // at the next reload.
        auto stamp = backend->ContactRequestsStamp(ctx);
        if (!stamp) return {nullptr, stamp.error()};
        if (held == *stamp) {
          return {[self, st] {
                    if (self) self->applyContactRequests(*st, std::nullopt, false);
                  },
                  std::nullopt};
        }
        auto requests = backend->ContactRequests(ctx);
        if (!requests) return {nullptr, requests.error()};
        return {[self, st, list = std::move(*requests), stamp = *stamp, force]() mutable {
                  st->heldStamp = stamp;
                  if (self) self->applyContactRequests(*st, std::move(list), force);
                },
                std::nullopt};
      },
      // The load enabled every button again; the shown request decides.
      [self, st, then = std::move(then)] {
        if (self) self->renderSelectedContactRequest(*st);
        if (then) then();
      });
}

void mainWindow::answerContactRequest(const std::shared_ptr<contactRequestsDialogState>& st,
                                      bool accept) {
  const std::string id(TrimSpace(st->selectedID));
  if (id.empty() || st->answering) return;
  st->answering = true;
  for (QPushButton* b :
       {st->accept.data(), st->reject.data(), st->openChat.data(), st->refresh.data()}) {
    if (b != nullptr) b->setEnabled(false);
  }
  QPointer<mainWindow> self(this);
  runAsyncWithCompletion(
      [backend = backend, id, accept, st,
       self](const norvex::Context& ctx) -> std::pair<UIAction, std::optional<norvex::Error>> {
        if (accept) {
          auto done = backend->AcceptContactRequest(ctx, id);
          if (!done) return {nullptr, done.error()};
          // The accepted contact is in the window's list before the dialog looks for it.
          return {[self, st, requestID = done->Request.RequestID, c = std::move(done->Contact)] {
                    if (!self) return;
                    st->selectedID = requestID;
                    self->upsertContact(c);
                    self->refreshAll();
                    if (!TrimSpace(c.Fingerprint).empty()) {
                      self->focusConversation(c.Fingerprint);
                      keepOnTop(st->dialog);
                    }
                  },
                  std::nullopt};
        }
        auto done = backend->RejectContactRequest(ctx, id);
        if (!done) return {nullptr, done.error()};
        return {[self, st, requestID = done->RequestID] {
                  if (!self) return;
                  st->selectedID = requestID;
                  self->refreshAll();
                },
                std::nullopt};
      },
      [self, st](const std::optional<norvex::Error>& err) {
        if (!self) return;
        st->answering = false;
        if (st->refresh) st->refresh->setEnabled(true);
        self->renderSelectedContactRequest(*st);
        if (err) {
          dialogs::showError(self->host, err);
          return;
        }
        if (st->dialog) self->reloadContactRequests(st, true);
      });
}

void mainWindow::showContactRequestsDialog(const std::string& requestID) {
  auto st = std::make_shared<contactRequestsDialogState>();
  st->selectedID = std::string(TrimSpace(requestID));
  auto* dialog = new QDialog(this);
  st->dialog = dialog;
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

  st->list = list;
  st->title = card.title;
  st->subtitle = card.state;
  st->details = details;
  st->accept = accept;
  st->reject = reject;
  st->openChat = openChat;
  st->refresh = refresh;
  accept->setEnabled(false);
  reject->setEnabled(false);
  openChat->setEnabled(false);

  connect(list, &QListWidget::currentRowChanged, dialog, [this, st](int row) {
    st->selectedID = row >= 0 && row < static_cast<int>(st->requests.size())
                         ? st->requests[static_cast<size_t>(row)].RequestID
                         : std::string();
    renderSelectedContactRequest(*st);
  });
  connect(accept, &QPushButton::clicked, dialog, [this, st] { answerContactRequest(st, true); });
  connect(reject, &QPushButton::clicked, dialog, [this, st] { answerContactRequest(st, false); });
  connect(openChat, &QPushButton::clicked, dialog, [this, st] {
    if (TrimSpace(st->chatTarget).empty()) return;
    focusConversation(st->chatTarget);
    keepOnTop(st->dialog);
  });
  connect(refresh, &QPushButton::clicked, dialog, [this, st] {
    // The window's refresh reads the store at length too, on the same connection: it starts once
    // the dialog's own read has ended, so the list the user is looking at never waits behind it.
    QPointer<mainWindow> self(this);
    reloadContactRequests(st, false, [self] {
      if (self) self->refreshAll();
    });
  });
  connect(close, &QPushButton::clicked, dialog, &QDialog::accept);

  // The list would take the keyboard first and make its first row current, which is no choice
  // of the user's either.
  close->setFocus(Qt::OtherFocusReason);
  reloadContactRequests(st, false);
  QPointer<QDialog> held(dialog);
  dialogs::runModalDialog(dialog);
  delete held.data();
}

}  // namespace dovavarod::mainwindow
