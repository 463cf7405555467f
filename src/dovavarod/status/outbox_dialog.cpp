// The Outbox dialog: the outbound direct messages not delivered yet, the selected one's details,
// and Retry Now over the whole backlog from the More menu.
#include <QCursor>
#include <QGridLayout>
#include <QMenu>
#include <memory>

#include "dovavarod/dialogs/notices.h"
#include "dovavarod/kit/chrome.h"
#include "dovavarod/kit/styling.h"
#include "dovavarod/status/status_internal.h"
#include "dovavarod/viewmodels/network_texts.h"
#include "dovavarod/viewmodels/sidebar_labels.h"
#include "dovavarod/viewmodels/signatures.h"
#include "norvex/app/messaging.h"
#include "norvex/base/format.h"
#include "norvex/base/text.h"

namespace dovavarod::status {

using norvex::TrimSpace;
using norvex::messages::StoredMessage;

namespace {

// Held through a shared_ptr by the dialog's handlers and by loads still under way, so it can
// outlive the window it describes. The widgets are QPointers, which turn null once the dialog is
// deleted; code that may run late tests them before use.
struct outboxDialogState {
  QPointer<QDialog> dialog;
  QPointer<QListWidget> list;
  QPointer<QLabel> title;
  QPointer<QLabel> state;
  QPointer<QLabel> details;
  QPointer<QWidget> detailsPanel;
  QPointer<QPushButton> retry;
  // MessageID of the current row, empty when none is chosen. The row handler writes it, and
  // applyOutboxLoad clears it when the message has left the queue.
  std::string selected;
  // Parallel to the list widget: row i of the list shows rows[i], and the row handler relies on
  // that to turn a row into a MessageID.
  std::vector<StoredMessage> rows;
  uint64_t lastSignature = 0;
  bool loaded = false;
};

// Looks the selection up by MessageID in the rows last taken. A blank selection and an ID no
// longer among them end the same way: the idle title and prompt, with the details panel hidden.
void renderOutboxDetails(const StatusDialogs& w, outboxDialogState& st) {
  const auto& text = w.texts();
  if (!TrimSpace(st.selected).empty()) {
    for (const auto& m : st.rows) {
      if (m.MessageID != st.selected) continue;
      const std::string label = w.host().contactLabel(m.RecipientFingerprint);
      const std::string details = viewmodels::formatOutboxDetails(text, m, label);
      if (st.title) st.title->setText(qtext(viewmodels::shortFingerprint(m.MessageID)));
      if (st.state) st.state->setText(qtext(m.DeliveryState + "  \u00b7  " + label));
      if (st.details) st.details->setText(qtext(details));
      if (st.detailsPanel) st.detailsPanel->setVisible(!TrimSpace(details).empty());
      return;
    }
  }
  if (st.title) st.title->setText(qtext(text.OutboxDialogTitle));
  if (st.state) st.state->setText(qtext(text.NoOutboxSelected));
  if (st.details) st.details->clear();
  if (st.detailsPanel) st.detailsPanel->hide();
}

// Compares a signature of what the dialog would show with that of the last load taken, and
// rebuilds the list only on a difference or when forced. An unchanged Refresh therefore leaves the
// row widgets and the scroll position alone.
void applyOutboxLoad(const StatusDialogs& w, outboxDialogState& st, std::vector<StoredMessage> rows,
                     bool force) {
  // The selection is signed along with two texts per row, so three messages make seven strings.
  // Because of it, the first Refresh after another row is chosen rebuilds the list even when the
  // queue is the same.
  std::vector<std::string> texts{std::string(TrimSpace(st.selected))};
  texts.reserve(1 + 2 * rows.size());
  for (const auto& m : rows) {
    const std::string label = w.host().contactLabel(m.RecipientFingerprint);
    texts.push_back(viewmodels::outboxListText(m, label));
    texts.push_back(viewmodels::formatOutboxDetails(w.texts(), m, label));
  }
  const uint64_t sig = viewmodels::uiStringsRefreshSignature(texts);
  st.loaded = true;
  if (!force && sig == st.lastSignature) return;
  st.lastSignature = sig;
  // Must come before the list is touched: the row handler runs during the rebuild and indexes
  // these rows.
  st.rows = std::move(rows);
  if (!st.list) return;
  // Clearing runs the row handler, which empties the selection; the one taken here comes back.
  const std::string taken = st.selected;
  st.list->clear();
  int row = -1;
  for (size_t i = 0; i < st.rows.size(); ++i) {
    const auto& m = st.rows[i];
    st.list->addItem(
        qtext(viewmodels::outboxListText(m, w.host().contactLabel(m.RecipientFingerprint))));
    if (m.MessageID == taken) row = static_cast<int>(i);
  }
  if (row >= 0) {
    // Fires the row handler, which sets the selection again and renders the details, so nothing is
    // left to draw here.
    st.list->setCurrentRow(row);
    return;
  }
  // The chosen message is no longer queued, or none was chosen. The explicit render is needed
  // because setting row -1 signals nothing when no row was current.
  st.selected.clear();
  if (!st.rows.empty()) st.list->setCurrentRow(-1);
  renderOutboxDetails(w, st);
}

void reloadOutboxDialog(StatusDialogs& w, const std::shared_ptr<outboxDialogState>& st,
                        bool force) {
  QPointer<StatusDialogs> self(&w);
  // The state label is handed over only until a first load has been applied; later reloads pass
  // null there.
  w.host().runDialogRefresh(
      {st->retry.data()}, st->loaded ? nullptr : st->state.data(),
      [backend = w.backend(), self, st,
       force](const norvex::Context& ctx) -> std::pair<UIAction, std::optional<norvex::Error>> {
        auto rows = backend->core()->MessagingModule().DeliveryQueue(ctx);
        // A failed read carries no action, so the rows, the signature and the loaded flag stay as
        // they were.
        if (!rows) return {nullptr, rows.error()};
        return {[self, st, rows = std::move(*rows), force]() mutable {
                  // Two lifetimes are checked: the object that owns the texts and host, and the
                  // dialog, which is deleted as soon as its modal run ends.
                  if (self && st->dialog) applyOutboxLoad(*self, *st, std::move(rows), force);
                },
                std::nullopt};
      });
}

void retryOutbox(StatusDialogs& w, const std::shared_ptr<outboxDialogState>& st) {
  auto backend = w.backend();
  // Without the connectivity service no pass runs, so there is no count to report.
  if (!backend->core()->NetworkModule().ConnectivityPresent()) {
    dialogs::showError(w.host().dialogHost(), errNetworkNotRunning);
    return;
  }
  QPointer<StatusDialogs> self(&w);
  runStatusCommand(
      w, st->dialog, {st->retry},
      [backend, self,
       st](const norvex::Context& ctx) -> std::pair<UIAction, std::optional<norvex::Error>> {
        const auto pass = backend->core()->MessagingModule().RetryPendingDeliveries(
            ctx, norvex::app::kDeliveryQueueLimit);
        // On an error the labels are not touched; the completion handler below shows it and
        // reloads.
        if (pass.Err) return {nullptr, pass.Err};
        return {
            [self, st, delivered = pass.Delivered] {
              if (!self) return;
              if (st->title) st->title->setText(qtext(self->texts().OutboxDialogTitle));
              if (st->state) {
                st->state->setText(qtext(norvex::Sprintf("Retried %d queued messages", delivered)));
              }
              if (st->details) st->details->clear();
              if (st->detailsPanel) st->detailsPanel->hide();
              self->host().refreshAll();
            },
            std::nullopt};
      },
      [self, st](const std::optional<norvex::Error>& err) {
        if (!self) return;
        // A pass may deliver some messages before one fails: the list follows either way.
        if (err) dialogs::showError(self->host().dialogHost(), err);
        // Forced, since the action above overwrote the title and state without changing the
        // selection: an equal signature would skip the render that puts them back.
        reloadOutboxDialog(*self, st, true);
      });
}

}  // namespace

// Builds the widgets, connects them, starts the first load and then blocks in the modal run until
// the dialog closes.
void StatusDialogs::showOutboxDialog() {
  auto st = std::make_shared<outboxDialogState>();
  inspectorFrame f = newInspectorFrame(*this, texts().OutboxDialogTitle, 920, 560, "outbox");
  st->dialog = f.dialog;
  f.leftLayout->addWidget(
      kit::newPlainLabel(qtext(texts().Outbox), QStringLiteral("sectionLabel"), false));
  st->list = newInspectorList();
  st->list->setProperty("statusList", QStringLiteral("outbox"));
  f.leftLayout->addWidget(st->list, 1);
  auto* grid = new QWidget;
  auto* gridLayout = new QGridLayout(grid);
  gridLayout->setContentsMargins(0, 0, 0, 0);
  gridLayout->setSpacing(8);
  auto* more = new QPushButton(QStringLiteral("More..."));
  more->setObjectName(QStringLiteral("sidebarButton"));
  more->setProperty("statusMenu", QStringLiteral("more"));
  gridLayout->addWidget(more, 0, 0);
  f.leftLayout->addWidget(grid);
  st->retry = newHiddenCommand(f.dialog, texts().OutboxRetryNow, "retry");

  kit::Panel inset = kit::buildDialogInsetPanel();
  f.rightLayout->addWidget(inset.widget, 1);
  kit::UtilityHeaderCard card = kit::buildUtilityHeaderCard(qtext(texts().OutboxDialogTitle),
                                                            qtext(texts().NoOutboxSelected));
  inset.layout->addWidget(card.widget);
  kit::Panel inspector = kit::buildNamedDialogInsetPanel(QStringLiteral("inspectorPanel"));
  QLabel* details = kit::newPlainLabel(QString(), QStringLiteral("dialogInfoText"), true);
  inspector.layout->addWidget(details);
  inset.layout->addWidget(inspector.widget);
  inset.layout->addStretch(1);
  inspector.widget->hide();
  finishInspectorFrame(*this, f, grid, 600);
  st->title = card.title;
  st->state = card.state;
  st->details = details;
  st->detailsPanel = inspector.widget;

  QDialog* dialog = f.dialog;
  connect(st->list, &QListWidget::currentRowChanged, dialog, [this, st](int row) {
    // The list reports -1 when no row is current, which gives an empty selection.
    st->selected = row >= 0 && row < static_cast<int>(st->rows.size())
                       ? st->rows[static_cast<size_t>(row)].MessageID
                       : std::string();
    renderOutboxDetails(*this, *st);
  });
  connect(st->retry, &QPushButton::clicked, dialog, [this, st] { retryOutbox(*this, st); });
  connect(more, &QPushButton::clicked, dialog, [this, st, more] {
    auto* menu = new QMenu(more);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    kit::configureFloatingMenu(menu);
    connect(menu->addAction(qtext(texts().OutboxRetryNow)), &QAction::triggered, menu, [st] {
      // Goes through the hidden button because click() does nothing on a disabled one: while the
      // command is disabled, the menu entry has no effect either.
      if (st->retry) st->retry->click();
    });
    menu->addSeparator();
    connect(menu->addAction(qtext(texts().Refresh)), &QAction::triggered, menu,
            [this, st] { reloadOutboxDialog(*this, st, false); });
    menu->popup(QCursor::pos());
  });

  reloadOutboxDialog(*this, st, false);
  // If the dialog is destroyed during its modal run, the pointer reads null and the delete does
  // nothing, instead of freeing it twice.
  QPointer<QDialog> held(dialog);
  dialogs::runModalDialog(dialog);
  delete held.data();
}

}  // namespace dovavarod::status
