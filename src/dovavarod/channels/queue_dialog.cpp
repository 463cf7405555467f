// The Channel Queue dialog: one channel's undelivered rows of the per-recipient ledger, the
// details of the selected row, a roll-up of their mailbox fallback and the recent history, with
// the four actions on the selected row's mailbox fallback.
#include <QDialog>
#include <QGridLayout>
#include <QLabel>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QSplitter>
#include <QVBoxLayout>
#include <memory>

#include "dovavarod/channels/channel_dialogs.h"
#include "dovavarod/channels/parts_internal.h"
#include "dovavarod/dialogs/notices.h"
#include "dovavarod/kit/chrome.h"
#include "dovavarod/viewmodels/channel_texts.h"
#include "dovavarod/viewmodels/sidebar_labels.h"
#include "dovavarod/viewmodels/signatures.h"
#include "norvex/base/text.h"

namespace dovavarod::channels {

using norvex::TrimSpace;
using norvex::channels::Channel;
using norvex::exchange::Delivery;

// The most undelivered rows and history rows the dialog reads.
inline constexpr int kChannelQueueRows = 256;
inline constexpr int kChannelHistoryRows = 128;

namespace {

// Shared by the dialog's lambdas through a shared_ptr, so it lives as long as a connected handler
// or a pending callback holds it. A reload fills channel, queue and history, the list shows queue
// row by row, and update writes the right pane from these fields.
struct channelQueueState {
  QPointer<QDialog> dialog;
  ChannelDialogs::ScopePtr scope;
  std::string ref;
  // Delivery ID of the selected row, empty for none. Kept by ID and not by row number, because a
  // reload can drop rows and shift the ones below.
  std::string selectedID;
  Channel channel;
  // Row i of the list is queue[i]. The selection handler indexes by row, so the list and this
  // vector have to be replaced together.
  std::vector<Delivery> queue;
  std::vector<Delivery> history;
  // Taken over the selection and the texts last shown; a reload that arrives at the same value
  // leaves the widgets alone.
  uint64_t signature = 0;
  // Plain pointers, since the layouts and the splitter make these widgets descendants of the
  // dialog, which deletes them.
  QListWidget* list = nullptr;
  kit::UtilityHeaderCard card;
  QLabel* summary = nullptr;
  QLabel* details = nullptr;
  QPlainTextEdit* historyView = nullptr;
  QPushButton* retry = nullptr;
  QPushButton* discard = nullptr;
  QPushButton* purge = nullptr;
  QPushButton* prune = nullptr;
  QPushButton* refresh = nullptr;
};

}  // namespace

void ChannelDialogs::showQueue(const std::string& ref) {
  const catalog::Catalog& catalog = texts();
  auto st = std::make_shared<channelQueueState>();
  st->ref = ref;
  // Becomes null if the dialog is destroyed along with its parent while it runs; the delete at the
  // end relies on that.
  QPointer<QDialog> dialog(new QDialog(host_->parentWindow()));
  st->dialog = dialog;
  const QString title = qtext(catalog.ChannelsDialogTitle + " \u00b7 " + catalog.ChannelQueue);
  QVBoxLayout* root = channelDialogShell(dialog, "channelQueueDialog", title, title,
                                         qtext(catalog.ChannelQueueDialogBody), 980, 580);
  auto* splitter = new QSplitter(Qt::Horizontal);
  splitter->setChildrenCollapsible(false);
  splitter->setHandleWidth(1);
  auto* left = new QWidget;
  auto* leftLayout = newChannelPane<QVBoxLayout>(left);
  leftLayout->addWidget(
      kit::newPlainLabel(qtext(catalog.ChannelQueue), QStringLiteral("sectionLabel"), false));
  st->list = new QListWidget;
  st->list->setObjectName(QStringLiteral("inspectorList"));
  leftLayout->addWidget(st->list, 1);
  auto* grid = new QWidget;
  auto* gridLayout = newChannelPane<QGridLayout>(grid);
  st->retry = channelGridButton(catalog.ChannelMailboxRetry);
  st->discard = channelGridButton(catalog.ChannelMailboxDiscard);
  st->purge = channelGridButton(catalog.ChannelMailboxPurge);
  st->prune = channelGridButton(catalog.ChannelMailboxPrune);
  st->refresh = channelGridButton(catalog.Refresh);
  gridLayout->addWidget(st->retry, 0, 0);
  gridLayout->addWidget(st->discard, 0, 1);
  gridLayout->addWidget(st->purge, 1, 0);
  gridLayout->addWidget(st->prune, 1, 1);
  gridLayout->addWidget(st->refresh, 2, 0);
  leftLayout->addWidget(grid);
  st->scope = newScope(dialog, {grid});

  auto* right = new QWidget;
  auto* rightLayout = newChannelPane<QVBoxLayout>(right);
  st->card = kit::buildUtilityHeaderCard(qtext(catalog.ChannelQueue),
                                         qtext(catalog.NoChannelQueueSelected));
  rightLayout->addWidget(st->card.widget);
  // Builds the summary and the details label the same way, each in its own panel. The text format
  // is fixed to plain, so a label or state that looks like markup is shown as it is and not
  // rendered.
  for (QLabel** label : {&st->summary, &st->details}) {
    kit::Panel panel = kit::buildNamedDialogInsetPanel(QStringLiteral("inspectorPanel"));
    *label = kit::newPlainLabel(QString(), QStringLiteral("dialogInfoText"), true);
    (*label)->setTextFormat(Qt::PlainText);
    panel.layout->addWidget(*label);
    rightLayout->addWidget(panel.widget);
  }
  rightLayout->addWidget(kit::newPlainLabel(qtext(catalog.ChannelDeliveryHistory),
                                            QStringLiteral("sectionLabel"), false));
  st->historyView = new QPlainTextEdit;
  st->historyView->setObjectName(QStringLiteral("utilityReaderWell"));
  st->historyView->setReadOnly(true);
  rightLayout->addWidget(st->historyView, 1);
  // The starting widths add up to the shell's minimum width: 340 + 640 = 980.
  finishChannelDialogShell(dialog, root, splitter, left, right, grid, {340, 640},
                           qtext(catalog.Close));

  const auto label = [this](std::string_view fp) { return host_->contactLabel(std::string(fp)); };
  // The mailbox buttons stay disabled until a row is shown.
  for (QPushButton* b : {st->retry, st->discard, st->purge, st->prune}) b->setEnabled(false);
  // Redraws the right pane and the mailbox buttons from the state alone, without reading the
  // ledger. It runs on each selection change and from the reload branches that select no row.
  const auto update = [this, st, label] {
    const catalog::Catalog& catalog = texts();
    st->summary->setText(qtext(viewmodels::formatChannelQueueSummary(
        catalog, st->channel, st->queue, st->history, norvex::Time::Now())));
    st->historyView->setPlainText(
        qtext(viewmodels::formatChannelDeliveryHistoryText(st->history, label)));
    if (!TrimSpace(st->selectedID).empty()) {
      for (const Delivery& d : st->queue) {
        // A match fills the pane and returns, so the code after the loop runs only when there is
        // no row to show.
        if (d.DeliveryID != st->selectedID) continue;
        const std::string who = label(d.RecipientFingerprint);
        st->card.title->setText(qtext(viewmodels::shortFingerprint(d.DeliveryID)));
        st->card.state->setText(qtext(d.State + std::string(viewmodels::kSeparator) + who));
        st->details->setText(qtext(viewmodels::formatChannelDeliveryDetails(who, catalog, d)));
        for (QPushButton* b : {st->retry, st->discard, st->purge, st->prune}) b->setEnabled(true);
        return;
      }
      // The row went (delivered meanwhile): the selection goes with it.
      st->selectedID.clear();
    }
    // With no row selected the card describes the channel. Before a load has succeeded the name is
    // empty, which leads to the generic title.
    const std::string_view name = TrimSpace(st->channel.Name);
    if (!name.empty()) {
      st->card.title->setText(qtext(catalog.ChannelQueue + " #" + std::string(name)));
      st->card.state->setText(qtext(
          viewmodels::channelStateText(catalog.JoinedState, catalog.NotJoinedState, st->channel)));
    } else {
      st->card.title->setText(qtext(catalog.ChannelQueue));
      st->card.state->setText(qtext(catalog.NoChannelQueueSelected));
    }
    st->details->clear();
    for (QPushButton* b : {st->retry, st->discard, st->purge, st->prune}) b->setEnabled(false);
  };
  // Row -1 means no current row and clears the selection; the upper bound keeps the index inside
  // queue.
  QObject::connect(st->list, &QListWidget::currentRowChanged, dialog, [st, update](int row) {
    if (row >= 0 && row < static_cast<int>(st->queue.size())) {
      st->selectedID = st->queue[static_cast<size_t>(row)].DeliveryID;
    } else {
      st->selectedID.clear();
    }
    update();
  });
  using Loaded = std::pair<norvex::app::ChannelDeliveries, norvex::app::ChannelDeliveries>;
  // Reads the queue and the history in one task, then rebuilds the list only if something visible
  // changed. The task gets its own trimmed copy of the ref, so it doesn't read the shared state.
  const auto reload = [this, st, label, update] {
    call<Loaded>(
        st->scope,
        [ref = std::string(TrimSpace(st->ref))](
            norvex::app::Channels& ch, const norvex::Context& ctx) -> norvex::Result<Loaded> {
          // If either read fails the whole load fails, so a new queue is not shown beside an old
          // history.
          auto queue = ch.ChannelDeliveryQueue(ctx, ref, kChannelQueueRows);
          if (!queue) return norvex::Fail(queue.error());
          auto history = ch.ChannelDeliveryHistory(ctx, ref, kChannelHistoryRows);
          if (!history) return norvex::Fail(history.error());
          return Loaded{std::move(*queue), std::move(*history)};
        },
        [this, st, label, update](norvex::Result<Loaded> loaded) {
          // A failed load returns before the state is touched: the rows, the selection and the
          // signature stay as they were.
          if (!loaded) {
            dialogs::showError(dialogs(), loaded.error());
            return;
          }
          norvex::app::ChannelDeliveries& queue = loaded->first;
          norvex::app::ChannelDeliveries& history = loaded->second;
          // Takes its data as parameters because it is used twice: on the loaded values before
          // they are moved, and on the stored state once the selection has settled.
          const auto signature = [&](const std::string& selected, const Channel& ch,
                                     const std::vector<Delivery>& rows,
                                     const std::vector<Delivery>& past) {
            // Fetched first, because the vector declared next hides the texts() method for the
            // rest of this lambda.
            const catalog::Catalog& catalog = texts();
            std::vector<std::string> texts;
            // Three leading strings (selection, summary, history) and two per row, so 10 rows give
            // 23.
            texts.reserve(3 + 2 * rows.size());
            texts.emplace_back(TrimSpace(selected));
            texts.push_back(viewmodels::formatChannelQueueSummary(catalog, ch, rows, past,
                                                                  norvex::Time::Now()));
            texts.push_back(viewmodels::formatChannelDeliveryHistoryText(past, label));
            for (const Delivery& d : rows) {
              const std::string who = label(d.RecipientFingerprint);
              texts.push_back(viewmodels::channelDeliveryListText(who, d));
              texts.push_back(viewmodels::formatChannelDeliveryDetails(who, catalog, d));
            }
            return viewmodels::uiStringsRefreshSignature(texts);
          };
          // Has to come before the moves below, which take the rows and the history out of the
          // loaded values.
          const uint64_t sig = signature(st->selectedID, queue.first, queue.second, history.second);
          if (sig == st->signature) return;
          st->signature = sig;
          st->channel = std::move(queue.first);
          st->queue = std::move(queue.second);
          st->history = std::move(history.second);
          // A copy, because selecting a row below runs the handler that overwrites selectedID. It
          // is also what the final check compares with to see whether the selection moved.
          const std::string noted = st->selectedID;
          refillList(st->list, st->queue, [&](const Delivery& d) {
            return qtext(viewmodels::channelDeliveryListText(label(d.RecipientFingerprint), d));
          });
          if (const int row =
                  rowOf(st->queue, noted, [](const Delivery& d) { return d.DeliveryID; });
              row >= 0) {
            // The refill left the current row at -1, so this counts as a change and the handler
            // calls update; no direct call is needed.
            st->list->setCurrentRow(row);
          } else if (!st->queue.empty() && !TrimSpace(noted).empty()) {
            // The selected row is gone but others remain. With B selected and A and C returned,
            // update clears the selection and shows the channel. The signature is then retaken
            // with an empty selection, so a reload with the same texts doesn't jump to A.
            update();
          } else if (!st->queue.empty()) {
            // Nothing was selected, as on the first load: the first row is taken, and the handler
            // draws it.
            st->selectedID = st->queue.front().DeliveryID;
            st->list->setCurrentRow(0);
          } else {
            st->selectedID.clear();
            update();
          }
          // Kept as the selection now stands, so an unchanged reload rebuilds nothing.
          if (st->selectedID != noted) {
            st->signature = signature(st->selectedID, st->channel, st->queue, st->history);
          }
        });
  };
  using MailboxOp =
      norvex::Result<Delivery> (norvex::app::Channels::*)(const norvex::Context&, std::string_view);
  // The four actions share one signature, from delivery ID to updated delivery, so one handler can
  // serve them through a member pointer.
  const std::pair<QPushButton*, MailboxOp> actions[] = {
      {st->retry, &norvex::app::Channels::RetryChannelMailbox},
      {st->discard, &norvex::app::Channels::DiscardChannelMailbox},
      {st->purge, &norvex::app::Channels::PurgeChannelMailbox},
      {st->prune, &norvex::app::Channels::PruneChannelMailbox},
  };
  for (const auto& [b, op] : actions) {
    QObject::connect(b, &QPushButton::clicked, dialog, [this, st, reload, op] {
      // Copied at the click, so the action stays with this row even if the selection changes while
      // the task runs.
      const std::string id(TrimSpace(st->selectedID));
      if (id.empty()) return;
      call<Delivery>(
          st->scope,
          [op, id](norvex::app::Channels& ch, const norvex::Context& ctx) {
            return (ch.*op)(ctx, id);
          },
          [this, st, reload](norvex::Result<Delivery> done) {
            if (!done) {
              dialogs::showError(dialogs(), done.error());
              return;
            }
            // Set before the reload, which looks for this ID among the new rows and selects it
            // again if it is still queued.
            st->selectedID = done->DeliveryID;
            host_->refreshWindow();
            reload();
          });
    });
  }
  QObject::connect(st->refresh, &QPushButton::clicked, dialog, reload);

  // The first load is requested before the dialog runs, and opening is cleared only after that
  // request.
  reload();
  st->scope->opening = false;
  dialogs::runModalDialog(dialog);
  // Deleting a null pointer does nothing, so this also holds when the dialog has already gone with
  // its parent.
  delete dialog.data();
}

}  // namespace dovavarod::channels
