// The Channel Refresh Overview: the refresh health of every local channel, the most urgent
// first, with the roll-up over all of them, Apply Pending and the way into a channel's Status.
#include <QDialog>
#include <QGridLayout>
#include <QLabel>
#include <QListWidget>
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
#include "norvex/base/format.h"
#include "norvex/base/text.h"

namespace dovavarod::channels {

using norvex::TrimSpace;
using norvex::channels::RefreshOverviewReport;
using norvex::channels::RefreshStatusReport;

namespace {

// Carries what the overview dialog shows between its handlers: a reload replaces the reports and
// the roll-up, the row handler sets the selected ID, and the drawing step reads all three. The
// widgets belong to the dialog and are valid only while it exists.
struct channelOverviewState {
  QPointer<QDialog> dialog;
  ChannelDialogs::ScopePtr scope;
  // The drawing step finds its report by this ID and not by row, so it may name a channel that has
  // no report.
  std::string selectedID;
  // Kept in row order, since the row handler indexes it with the list's row number.
  std::vector<RefreshStatusReport> reports;
  RefreshOverviewReport overview;
  // Covers the texts and the selection last shown; a reload with an equal signature leaves the
  // list alone.
  uint64_t signature = 0;
  QListWidget* list = nullptr;
  kit::UtilityHeaderCard card;
  QLabel* summary = nullptr;
  QLabel* details = nullptr;
};

// Returns a reference into the report, so it must not be kept longer than the report itself.
const std::string& channelIDOf(const RefreshStatusReport& r) { return r.Presence.Channel.ID; }

}  // namespace

// Builds the dialog, starts the first load and runs it modally. Apply and Status both finish with
// a reload, so the list and roll-up follow what they changed.
void ChannelDialogs::showOverview() {
  const catalog::Catalog& catalog = texts();
  auto st = std::make_shared<channelOverviewState>();
  QPointer<QDialog> dialog(new QDialog(host_->parentWindow()));
  st->dialog = dialog;
  const QString title =
      qtext(catalog.ChannelsDialogTitle + " \u00b7 " + catalog.ChannelRefreshOverview);
  QVBoxLayout* root = channelDialogShell(dialog, "channelOverviewDialog", title, title,
                                         qtext(catalog.ChannelRefreshOverviewBody), 980, 580);
  auto* splitter = new QSplitter(Qt::Horizontal);
  splitter->setChildrenCollapsible(false);
  auto* left = new QWidget;
  auto* leftLayout = newChannelPane<QVBoxLayout>(left);
  leftLayout->addWidget(kit::newPlainLabel(qtext(catalog.ChannelRefreshOverview),
                                           QStringLiteral("sectionLabel"), false));
  st->list = new QListWidget;
  st->list->setObjectName(QStringLiteral("inspectorList"));
  leftLayout->addWidget(st->list, 1);
  auto* grid = new QWidget;
  auto* gridLayout = newChannelPane<QGridLayout>(grid);
  QPushButton* apply = channelGridButton(catalog.ChannelRefreshApplyPending);
  QPushButton* status = channelGridButton(catalog.ChannelStatus);
  QPushButton* refresh = channelGridButton(catalog.Refresh);
  gridLayout->addWidget(apply, 0, 0);
  gridLayout->addWidget(status, 0, 1);
  gridLayout->addWidget(refresh, 1, 0);
  leftLayout->addWidget(grid);
  // Only the button grid is disabled during a call; the list stays usable.
  st->scope = newScope(dialog, {grid});

  auto* right = new QWidget;
  auto* rightLayout = newChannelPane<QVBoxLayout>(right);
  st->card = kit::buildUtilityHeaderCard(qtext(catalog.ChannelRefreshOverview),
                                         qtext(catalog.NoChannelSelected));
  rightLayout->addWidget(st->card.widget);
  // Each pair joins a heading with the address of the state's label pointer, so one loop builds
  // both sections and stores the label it made for each.
  for (auto [heading, label] : {std::pair{&catalog.ChannelRefreshOverviewSummary, &st->summary},
                                std::pair{&catalog.ChannelRefreshOverviewDetails, &st->details}}) {
    rightLayout->addWidget(
        kit::newPlainLabel(qtext(*heading), QStringLiteral("sectionLabel"), false));
    kit::Panel panel = kit::buildNamedDialogInsetPanel(QStringLiteral("inspectorPanel"));
    *label = kit::newPlainLabel(QString(), QStringLiteral("dialogInfoText"), true);
    (*label)->setTextFormat(Qt::PlainText);
    panel.layout->addWidget(*label);
    rightLayout->addWidget(panel.widget);
  }
  rightLayout->addStretch(1);
  finishChannelDialogShell(dialog, root, splitter, left, right, grid, {340, 640},
                           qtext(catalog.Close));

  // Redraws everything on the right from the state. The roll-up is set first and does not depend
  // on the selection; the card and details show the selected report, or the empty state when no
  // report matches.
  const auto update = [this, st] {
    const catalog::Catalog& catalog = texts();
    st->summary->setText(qtext(viewmodels::formatChannelRefreshOverviewSummary(st->overview)));
    const std::string id(TrimSpace(st->selectedID));
    if (!id.empty()) {
      for (const RefreshStatusReport& r : st->reports) {
        // Both IDs are compared trimmed, so stray spaces around either do not hide the match.
        if (TrimSpace(channelIDOf(r)) != id) continue;
        st->card.title->setText(qtext("#" + viewmodels::channelDisplayLabel(r.Presence.Channel)));
        st->card.state->setText(qtext(viewmodels::channelRefreshOverviewListText(r)));
        st->details->setText(qtext(viewmodels::formatChannelRefreshOverviewDetails(r)));
        // Leaves before the lines after the loop, which would overwrite the card with the empty
        // state.
        return;
      }
    }
    st->card.title->setText(qtext(catalog.ChannelRefreshOverview));
    st->card.state->setText(qtext(catalog.NoChannelSelected));
    st->details->clear();
  };
  QObject::connect(st->list, &QListWidget::currentRowChanged, dialog, [st, update](int row) {
    if (row >= 0 && row < static_cast<int>(st->reports.size())) {
      st->selectedID = channelIDOf(st->reports[static_cast<size_t>(row)]);
    } else {
      // Row -1, which Qt reports when nothing is current, clears the selection, and the redraw
      // then shows the empty state.
      st->selectedID.clear();
    }
    update();
  });
  using Loaded = std::pair<std::vector<RefreshStatusReport>, RefreshOverviewReport>;
  // The reports, read in one task and shown; then runs after, whether or not the read succeeded.
  const auto reload = [this, st, update](std::function<void()> then) {
    call<Loaded>(
        st->scope,
        [](norvex::app::Channels& ch, const norvex::Context& ctx) -> norvex::Result<Loaded> {
          // Both reads must succeed. If either fails, the error is shown and the state keeps its
          // old reports and old roll-up together, not one new and one old.
          auto reports = ch.ListChannelRefreshStatusReports(ctx);
          if (!reports) return norvex::Fail(reports.error());
          auto overview = ch.ChannelRefreshOverviewReport(ctx);
          if (!overview) return norvex::Fail(overview.error());
          return Loaded{std::move(*reports), std::move(*overview)};
        },
        [this, st, update, then](norvex::Result<Loaded> loaded) {
          const auto finish = [&then] {
            if (then) then();
          };
          if (!loaded) {
            dialogs::showError(dialogs(), loaded.error());
            finish();
            return;
          }
          std::vector<RefreshStatusReport>& reports = loaded->first;
          RefreshOverviewReport& overview = loaded->second;
          const auto signature = [](const std::string& selected,
                                    const std::vector<RefreshStatusReport>& all,
                                    const RefreshOverviewReport& rollUp) {
            std::vector<std::string> texts;
            // One text for the roll-up, one for the selection and two per report: three reports
            // make 8.
            texts.reserve(2 + 2 * all.size());
            texts.push_back(viewmodels::formatChannelRefreshOverviewSummary(rollUp));
            texts.emplace_back(TrimSpace(selected));
            for (const RefreshStatusReport& r : all) {
              texts.push_back(viewmodels::channelRefreshOverviewListText(r));
              texts.push_back(viewmodels::formatChannelRefreshOverviewDetails(r));
            }
            return viewmodels::uiStringsRefreshSignature(texts);
          };
          // Uses the selection from before the refill, the same one the stored signature was made
          // with if the user has not moved since.
          const uint64_t sig = signature(st->selectedID, reports, overview);
          if (sig == st->signature) {
            finish();
            return;
          }
          st->signature = sig;
          // The new data must be in place before a row is made current, because the row handler
          // reads it to redraw.
          st->reports = std::move(reports);
          st->overview = std::move(overview);
          // Kept apart from the state, since a row change during the refill may overwrite
          // selectedID.
          const std::string noted = st->selectedID;
          refillList(st->list, st->reports, [](const RefreshStatusReport& r) {
            return qtext(viewmodels::channelRefreshOverviewListText(r));
          });
          // With reports for a and b: a noted b is picked again, a noted x leaves no row picked,
          // and an empty selection falls to a. Without reports the selection is cleared.
          if (const int row = rowOf(st->reports, noted, channelIDOf); row >= 0) {
            st->list->setCurrentRow(row);
          } else if (st->reports.empty()) {
            st->selectedID.clear();
            update();
          } else if (!TrimSpace(noted).empty()) {
            update();
          } else {
            st->selectedID = channelIDOf(st->reports.front());
            st->list->setCurrentRow(0);
          }
          // Kept as the selection now stands, so an unchanged reload rebuilds nothing.
          if (st->selectedID != noted)
            st->signature = signature(st->selectedID, st->reports, st->overview);
          finish();
        });
  };
  // Accepts the pending refreshes of all channels in one call, whatever row is selected. If the
  // call as a whole fails, only the error is shown and nothing is reloaded.
  QObject::connect(apply, &QPushButton::clicked, dialog, [this, st, reload] {
    call<std::vector<norvex::app::RefreshApply>>(
        st->scope,
        [](norvex::app::Channels& ch, const norvex::Context& ctx) {
          return ch.AcceptPendingChannelRefreshes(ctx);
        },
        [this, st, reload](norvex::Result<std::vector<norvex::app::RefreshApply>> applied) {
          if (!applied) {
            dialogs::showError(dialogs(), applied.error());
            return;
          }
          int ok = 0;
          int failed = 0;
          // The conditional picks the counter that is incremented. Results with the errors "", "x"
          // and "" give ok 2 and failed 1.
          for (const auto& a : *applied) (TrimSpace(a.Error).empty() ? ok : failed)++;
          host_->refreshWindow();
          // Written after the reload because the redraw sets the same label and would wipe the
          // message. It stays until the next redraw, for example when another row is picked.
          reload([st, ok, failed] {
            st->card.state->setText(qtext(norvex::Sprintf("Applied %d pending updates%s%d failed",
                                                          ok, viewmodels::kSeparator, failed)));
          });
        });
  });
  QObject::connect(status, &QPushButton::clicked, dialog, [this, st, reload] {
    // A copy, since selectedID can change while the status is shown or the list is reloaded.
    const std::string id(TrimSpace(st->selectedID));
    if (id.empty()) return;
    showStatus(id);
    // Runs once showStatus has returned, to pick up anything that changed there.
    reload(nullptr);
  });
  QObject::connect(refresh, &QPushButton::clicked, dialog, [reload] { reload(nullptr); });

  // Shows the empty state first, so the dialog has its headings and texts before any report
  // arrives.
  update();
  reload(nullptr);
  // From here on calls disable the button grid; the first load, started just before, does not.
  st->scope->opening = false;
  dialogs::runModalDialog(dialog);
  // Frees the dialog, which its parent window would otherwise keep; if it is already gone, the
  // QPointer gives null and nothing happens.
  delete dialog.data();
}

}  // namespace dovavarod::channels
