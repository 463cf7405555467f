// The Mailbox History dialog: the recent delegate fetches, delegate publishes and auto-prune
// batches, with a three-line summary. Opened from the Mailbox dialog, over it.
#include <QPlainTextEdit>
#include <memory>

#include "dovavarod/dialogs/notices.h"
#include "dovavarod/kit/chrome.h"
#include "dovavarod/status/status_internal.h"
#include "dovavarod/viewmodels/mailbox_texts.h"
#include "dovavarod/viewmodels/signatures.h"
#include "norvex/base/text.h"

namespace dovavarod::status {

namespace mb = norvex::mailbox;

namespace {

// Each history is read to its newest 32 records.
constexpr int kMailboxHistoryLimit = 32;

// Shared by the Refresh handler and a load in progress, so it can outlive the dialog. A QPointer
// turns null when Qt destroys its widget, so a late result finds null instead of a dangling
// pointer.
struct mailboxHistoryState {
  QPointer<QDialog> dialog;
  QPointer<QLabel> title;
  QPointer<QLabel> state;
  QPointer<QPlainTextEdit> view;
  QPointer<QPushButton> refresh;
  uint64_t lastSignature = 0;
};

struct historyLoad {
  std::vector<mb::DelegateFetchAttempt> fetches;
  std::vector<mb::DelegatePublishAttempt> publishes;
  std::vector<mb::AutoPruneAttempt> prunes;
};

// Formats the records into a summary and a full text, then hashes the two together to decide
// whether the title and the view need repainting.
void applyHistory(const StatusDialogs& w, mailboxHistoryState& st, const historyLoad& l) {
  const std::string summary =
      viewmodels::formatMailboxHistorySummary(l.fetches, l.publishes, l.prunes);
  const std::string text = viewmodels::formatMailboxHistoryText(
      l.fetches, l.publishes, l.prunes, w.texts(),
      [&w](const std::string& fp) { return w.host().contactLabel(fp); });
  const uint64_t sig = viewmodels::uiStringsRefreshSignature({summary, text});
  // Set ahead of the signature check because a reload puts its loading text in this label; an
  // unchanged history must still bring the summary back.
  if (st.state) st.state->setText(qtext(summary));
  // setPlainText would reset the reader's cursor and scroll position, so a refresh that yields the
  // same text leaves the view alone.
  if (sig == st.lastSignature) return;
  st.lastSignature = sig;
  if (st.title) st.title->setText(qtext(w.texts().MailboxHistory));
  if (st.view) st.view->setPlainText(qtext(text));
}

// The three reads run as a task (the window reads no store on its own thread); a failure keeps
// the view and leaves the loading text in the state line.
void reloadMailboxHistory(StatusDialogs& w, const std::shared_ptr<mailboxHistoryState>& st) {
  QPointer<StatusDialogs> self(&w);
  w.host().runDialogRefresh(
      {st->refresh.data()}, st->state.data(),
      [backend = w.backend(), self,
       st](const norvex::Context& ctx) -> std::pair<UIAction, std::optional<norvex::Error>> {
        auto& m = backend->core()->MailboxModule();
        historyLoad l;
        // The reads run in turn and the first error ends the task with no action. If the prune
        // read fails, the fetches and publishes already read are dropped with it, so the view
        // doesn't mix old and new histories.
        auto fetches = m.MailboxDelegateFetchHistory(ctx, kMailboxHistoryLimit);
        if (!fetches) return {nullptr, fetches.error()};
        auto publishes = m.MailboxDelegatePublishHistory(ctx, kMailboxHistoryLimit);
        if (!publishes) return {nullptr, publishes.error()};
        auto prunes = m.MailboxAutoPruneHistory(ctx, kMailboxHistoryLimit);
        if (!prunes) return {nullptr, prunes.error()};
        l.fetches = std::move(*fetches);
        l.publishes = std::move(*publishes);
        l.prunes = std::move(*prunes);
        // Widgets may be touched only on the GUI thread, so the task hands back this action
        // instead of painting. Window and dialog are both checked, as either may have gone during
        // the reads.
        return {[self, st, l = std::move(l)] {
                  if (self && st->dialog) applyHistory(*self, *st, l);
                },
                std::nullopt};
      });
}

}  // namespace

void StatusDialogs::showMailboxHistoryDialog() {
  auto st = std::make_shared<mailboxHistoryState>();
  auto* dialog = new QDialog(host().parentWindow());
  st->dialog = dialog;
  dialog->setProperty("statusDialog", QStringLiteral("mailboxHistory"));
  dialog->setWindowTitle(qtext(texts().MailboxDialogTitle + " \u00b7 " + texts().MailboxHistory));
  dialog->setModal(true);
  dialog->setMinimumSize(980, 580);
  auto* root = new QVBoxLayout(dialog);
  kit::styleDialogRoot(dialog, root);
  root->addWidget(kit::buildDialogTopBand());
  kit::Panel inset = kit::buildDialogInsetPanel();
  root->addWidget(inset.widget, 1);
  kit::UtilityHeaderCard card =
      kit::buildUtilityHeaderCard(qtext(texts().MailboxHistory), QString());
  inset.layout->addWidget(card.widget);
  auto* view = new QPlainTextEdit;
  view->setObjectName(QStringLiteral("timelineWell"));
  view->setReadOnly(true);
  inset.layout->addWidget(view, 1);
  auto* refresh = new QPushButton(qtext(texts().Refresh));
  refresh->setObjectName(QStringLiteral("sidebarButton"));
  auto* close = new QPushButton(qtext(texts().Close));
  close->setObjectName(QStringLiteral("statusClose"));
  root->addWidget(kit::buildTrailingDialogButtons({refresh, close}));
  st->title = card.title;
  st->state = card.state;
  st->view = view;
  st->refresh = refresh;
  // With the dialog as context, the connection and its reference to the state end when the dialog
  // is destroyed.
  connect(refresh, &QPushButton::clicked, dialog, [this, st] { reloadMailboxHistory(*this, st); });
  connect(close, &QPushButton::clicked, dialog, &QDialog::accept);
  close->setFocus(Qt::OtherFocusReason);
  reloadMailboxHistory(*this, st);
  // The parent window could destroy the dialog while the modal call runs. The pointer is then null
  // and deleting it does nothing; otherwise the dialog is freed here instead of staying until its
  // parent goes.
  QPointer<QDialog> held(dialog);
  dialogs::runModalDialog(dialog);
  delete held.data();
}

}  // namespace dovavarod::status
