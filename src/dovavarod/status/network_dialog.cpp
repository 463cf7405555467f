// The Network dialog: the peers found on the local network, the configured DHT bootstrap peers,
// the discovery summary, and four commands from the Manage menu (add or remove a bootstrap
// peer, refresh the STUN observations, publish this node's advertisement).
#include <QCursor>
#include <QGridLayout>
#include <QMenu>
#include <QPlainTextEdit>
#include <array>
#include <memory>

#include "dovavarod/dialogs/notices.h"
#include "dovavarod/dialogs/prompts.h"
#include "dovavarod/kit/chrome.h"
#include "dovavarod/kit/styling.h"
#include "dovavarod/paths/status_texts.h"
#include "dovavarod/status/status_internal.h"
#include "dovavarod/viewmodels/network_texts.h"
#include "dovavarod/viewmodels/sidebar_labels.h"
#include "dovavarod/viewmodels/signatures.h"
#include "norvex/base/text.h"

namespace dovavarod::status {

using norvex::TrimSpace;
using norvex::discovery::Peer;

namespace {

// The values index the commands array and choose the case in runNetworkCommand. kNetworkCommands
// must stay last, since it is the array size (4) and the bound of the connect loop. A value
// without a case of its own would fall to the default, which publishes.
enum networkCommand : size_t {
  kAddBootstrap,
  kRemoveBootstrap,
  kGatherSTUN,
  kPublishSelf,
  kNetworkCommands
};

// Held by the signal handlers and by running tasks through a shared pointer. The records in peers
// and bootstrap stand in the order of the list rows, so the row handlers can turn row i into
// record i.
struct networkDialogState {
  QPointer<QDialog> dialog;
  QPointer<QListWidget> peerList;
  QPointer<QListWidget> bootstrapList;
  QPointer<QLabel> title;
  QPointer<QLabel> state;
  QPointer<QLabel> details;
  QPointer<QWidget> detailsPanel;
  QPointer<QWidget> summaryPanel;
  QPointer<QPlainTextEdit> summary;
  std::array<QPointer<QPushButton>, kNetworkCommands> commands;
  // Selections are kept as values, not row numbers, so that a reload which reorders the rows can
  // find them again. Empty means nothing is selected.
  std::string selectedPeer;
  std::string selectedBootstrap;
  std::vector<Peer> peers;
  std::vector<std::string> bootstrap;
  // Shown in the state line while no peer is selected; a successful load replaces it with the
  // current network state.
  std::string idleState;
  uint64_t lastSignature = 0;
  bool loaded = false;

  std::vector<QPointer<QPushButton>> buttons() const {
    return std::vector<QPointer<QPushButton>>(commands.begin(), commands.end());
  }
};

// Fills the header card and the details panel from the first peer whose trimmed fingerprint equals
// the selection. Without a match it falls back to the dialog title, a one-line state and a hidden
// details panel.
void renderNetworkPeerDetails(const StatusDialogs& w, networkDialogState& st) {
  const auto& text = w.texts();
  const std::string sel = trimmed(st.selectedPeer);
  if (!sel.empty()) {
    for (const auto& p : st.peers) {
      if (trimmed(p.Fingerprint) != sel) continue;
      std::string name = trimmed(p.DisplayName);
      // A peer that announces a blank name is titled by its shortened fingerprint.
      if (name.empty()) name = viewmodels::shortFingerprint(p.Fingerprint);
      const std::string details = viewmodels::formatDiscoveryPeerDetails(text, p);
      if (st.title) st.title->setText(qtext(name));
      if (st.state) st.state->setText(qtext(viewmodels::discoveryPeerSummaryLine(p)));
      if (st.details) st.details->setText(qtext(details));
      if (st.detailsPanel) st.detailsPanel->setVisible(!TrimSpace(details).empty());
      return;
    }
  }
  if (st.title) st.title->setText(qtext(text.NetworkDialogTitle));
  std::string idle = trimmed(st.idleState);
  // The idle state is for an empty selection. A selection that reaches this point matched no peer,
  // so it gets the "none selected" text even when an idle state is set.
  if (!sel.empty() || idle.empty()) idle = text.NoNetworkPeerSelected;
  if (st.state) st.state->setText(qtext(idle));
  if (st.details) st.details->clear();
  if (st.detailsPanel) st.detailsPanel->hide();
}

// click() on a disabled button does nothing, so this flag has to follow the selection for the
// Remove entry in the menu to work.
void setRemoveEnabled(networkDialogState& st, bool enabled) {
  if (st.commands[kRemoveBootstrap]) st.commands[kRemoveBootstrap]->setEnabled(enabled);
}

// Takes in one load: hashes what would be shown, replaces the stored records, then rebuilds both
// lists and restores the selections by value. An unchanged hash skips the rebuild unless force is
// set.
void applyNetworkLoad(const StatusDialogs& w, networkDialogState& st, std::vector<Peer> peers,
                      const norvex::dht::Status& status, bool force) {
  const int n = static_cast<int>(peers.size());
  const std::string summary = viewmodels::formatNetworkSummary(n, status);
  const std::string state = paths::networkSupportState(n, status);
  // The details of the selected peer alone are on screen; the other peers show their rows.
  const std::string selected = trimmed(st.selectedPeer);
  std::vector<std::string> texts{selected, trimmed(st.selectedBootstrap), state, summary};
  // Room for the four texts above, one per peer and bootstrap entry, and the selected peer's
  // details: 3 peers and 2 entries give 4 + 3 + 2 + 1 = 10.
  texts.reserve(texts.size() + peers.size() + status.BootstrapPeers.size() + 1);
  for (const auto& p : peers) {
    texts.push_back(viewmodels::discoveryPeerListText(p));
    if (!selected.empty() && trimmed(p.Fingerprint) == selected) {
      texts.push_back(viewmodels::formatDiscoveryPeerDetails(w.texts(), p));
    }
  }
  for (const auto& b : status.BootstrapPeers) texts.push_back(b);
  const uint64_t sig = viewmodels::uiStringsRefreshSignature(texts);
  // Set before the early return below, so an unchanged load counts as loaded too. The peers
  // argument is moved from next; code after that must read st.peers.
  st.loaded = true;
  // The rows stay when nothing shown changed, but the records behind them are the new ones.
  st.peers = std::move(peers);
  st.bootstrap = status.BootstrapPeers;
  st.idleState = state;
  if (!force && sig == st.lastSignature) return;
  st.lastSignature = sig;
  if (!st.peerList || !st.bootstrapList) return;
  // Copied before the lists are cleared: clearing a list that has a current row emits
  // currentRowChanged(-1), and the handlers then empty both selections.
  const std::string takenPeer = trimmed(st.selectedPeer);
  const std::string takenBootstrap = trimmed(st.selectedBootstrap);
  st.peerList->clear();
  st.bootstrapList->clear();
  // -1 stands for "not found". The loops don't stop at a match, so with duplicates the last one
  // wins: for rows a, b, a and a taken value of a, the row is 2.
  int peerRow = -1, bootstrapRow = -1;
  for (size_t i = 0; i < st.peers.size(); ++i) {
    st.peerList->addItem(qtext(viewmodels::discoveryPeerListText(st.peers[i])));
    if (trimmed(st.peers[i].Fingerprint) == takenPeer) peerRow = static_cast<int>(i);
  }
  for (size_t i = 0; i < st.bootstrap.size(); ++i) {
    st.bootstrapList->addItem(qtext(st.bootstrap[i]));
    if (trimmed(st.bootstrap[i]) == takenBootstrap) bootstrapRow = static_cast<int>(i);
  }
  if (st.summary) st.summary->setPlainText(qtext(summary));
  // Moving from no current row to a valid one fires currentRowChanged, whose handler stores the
  // selection and enables Remove. Setting -1 on a freshly cleared list changes nothing and fires
  // nothing, so the other branch clears and disables by hand.
  if (bootstrapRow >= 0) {
    st.bootstrapList->setCurrentRow(bootstrapRow);
  } else {
    st.selectedBootstrap.clear();
    st.bootstrapList->setCurrentRow(-1);
    setRemoveEnabled(st, false);
  }
  // As above, the row handler stores the fingerprint and renders the details, which works because
  // st.peers already holds the new records.
  if (peerRow >= 0) {
    st.peerList->setCurrentRow(peerRow);
  } else {
    // Cleared before rendering so that a vanished peer leads to the new idle state and not to the
    // "none selected" text.
    st.selectedPeer.clear();
    if (!st.peers.empty()) st.peerList->setCurrentRow(-1);
    renderNetworkPeerDetails(w, st);
  }
}

// Reads the DHT status and the discovered peers in a task and returns an action that applies them.
// With force unset, a load that changes nothing on screen leaves the rows in place.
void reloadNetworkDialog(StatusDialogs& w, const std::shared_ptr<networkDialogState>& st,
                         bool force) {
  QPointer<StatusDialogs> self(&w);
  std::vector<QPushButton*> buttons;
  for (const auto& b : st->commands) buttons.push_back(b.data());
  // The state label is handed over for loading text until the first load has been applied. Later
  // it carries the peer summary or idle state, and an unchanged load returns without repainting
  // it, so it is left out.
  w.host().runDialogRefresh(
      buttons, st->loaded ? nullptr : st->state.data(),
      [backend = w.backend(), self, st,
       force](const norvex::Context&) -> std::pair<UIAction, std::optional<norvex::Error>> {
        auto& network = backend->core()->NetworkModule();
        // A status error ends the load before anything is stored, so the lists and their records
        // stay as they were.
        auto status = network.DHTStatus();
        if (!status) return {nullptr, status.error()};
        std::vector<Peer> peers = network.DiscoveredPeers();
        // Mutable because the peers are moved out when the action runs; it is good for one run.
        return {[self, st, peers = std::move(peers), status = std::move(*status), force]() mutable {
                  if (self && st->dialog)
                    applyNetworkLoad(*self, *st, std::move(peers), status, force);
                },
                std::nullopt};
      });
}

// Settles the address on the calling side first, runs the command in a task, then updates the
// selection and reloads. A cancelled prompt, or Remove without a selection, returns before a task
// is started.
void runNetworkCommand(StatusDialogs& w, const std::shared_ptr<networkDialogState>& st,
                       size_t which) {
  auto backend = w.backend();
  QPointer<StatusDialogs> self(&w);
  std::string address;
  if (which == kAddBootstrap) {
    dialogs::TextEntry entry;
    entry.parent = st->dialog;
    entry.title = qtext(w.texts().NetworkAddBootstrap);
    entry.body = qtext(w.texts().NetworkBootstrapPrompt);
    entry.required = true;
    const dialogs::TextAnswer answer = dialogs::promptTextEntryDialog(w.host().dialogHost(), entry);
    if (!answer.accepted) return;
    address = trimmed(answer.text.toStdString());
  } else if (which == kRemoveBootstrap) {
    // Taken by value, so changing the selection while the command runs doesn't change which peer
    // is removed.
    address = trimmed(st->selectedBootstrap);
    if (address.empty()) return;
  }
  // Adding saves the entry before it connects, and a removal may have saved before it failed:
  // the lists follow the configuration either way.
  const bool reloadOnFailure = which == kAddBootstrap || which == kRemoveBootstrap;
  runStatusCommand(
      w, st->dialog, st->buttons(),
      [backend, which,
       address](const norvex::Context& ctx) -> std::pair<UIAction, std::optional<norvex::Error>> {
        auto& network = backend->core()->NetworkModule();
        norvex::Result<void> done;
        switch (which) {
          case kAddBootstrap:
            done = network.AddDHTBootstrapPeer(ctx, address);
            break;
          case kRemoveBootstrap:
            done = network.RemoveDHTBootstrapPeer(address);
            break;
          case kGatherSTUN:
            done = network.GatherSTUNToDHT(ctx);
            break;
          default:
            done = network.PublishSelfToDHT(ctx);
            break;
        }
        // Success returns no action, because the follow-up work sits in the completion callback
        // below.
        if (!done) return {nullptr, done.error()};
        return {nullptr, std::nullopt};
      },
      [self, st, which, address, reloadOnFailure](const std::optional<norvex::Error>& err) {
        if (!self) return;
        if (err) {
          dialogs::showError(self->host().dialogHost(), err);
          if (reloadOnFailure) reloadNetworkDialog(*self, st, true);
          return;
        }
        // Preselects the new peer: the reload looks for this address among the entries and makes
        // its row current. If no entry equals it after trimming, the selection is cleared instead.
        if (which == kAddBootstrap) st->selectedBootstrap = address;
        // Nothing is left to look for after a removal, so the reload ends with no current
        // bootstrap row and Remove disabled.
        if (which == kRemoveBootstrap) st->selectedBootstrap.clear();
        reloadNetworkDialog(*self, st, true);
      });
}

}  // namespace

// Builds the frame with the lists on the left and the details and summary on the right, records
// the widgets in the shared state, connects them, and starts the first load before going modal.
void StatusDialogs::showNetworkDialog() {
  auto st = std::make_shared<networkDialogState>();
  inspectorFrame f = newInspectorFrame(*this, texts().NetworkDialogTitle, 980, 580, "network");
  st->dialog = f.dialog;
  st->idleState = texts().NoNetworkPeerSelected;
  f.leftLayout->addWidget(
      kit::newPlainLabel(qtext(texts().Network), QStringLiteral("sectionLabel"), false));
  st->peerList = newInspectorList();
  st->peerList->setProperty("statusList", QStringLiteral("peers"));
  f.leftLayout->addWidget(st->peerList, 1);
  f.leftLayout->addWidget(kit::newPlainLabel(qtext(texts().NetworkBootstrapPeers),
                                             QStringLiteral("sectionLabel"), false));
  st->bootstrapList = newInspectorList();
  st->bootstrapList->setProperty("statusList", QStringLiteral("bootstrap"));
  f.leftLayout->addWidget(st->bootstrapList, 1);
  auto* grid = new QWidget;
  auto* gridLayout = new QGridLayout(grid);
  gridLayout->setContentsMargins(0, 0, 0, 0);
  gridLayout->setSpacing(8);
  auto* manage = new QPushButton(QStringLiteral("Manage..."));
  manage->setObjectName(QStringLiteral("sidebarButton"));
  manage->setProperty("statusMenu", QStringLiteral("manage"));
  gridLayout->addWidget(manage, 0, 0);
  f.leftLayout->addWidget(grid);
  // These buttons stay out of sight; the Manage entries click them. Having real buttons lets a
  // running command or reload be given the whole set through the state.
  st->commands[kAddBootstrap] =
      newHiddenCommand(f.dialog, texts().NetworkAddBootstrap, "addBootstrap");
  st->commands[kRemoveBootstrap] =
      newHiddenCommand(f.dialog, texts().NetworkRemoveBootstrap, "removeBootstrap");
  st->commands[kGatherSTUN] = newHiddenCommand(f.dialog, texts().NetworkGatherSTUN, "gatherSTUN");
  st->commands[kPublishSelf] =
      newHiddenCommand(f.dialog, texts().NetworkPublishSelf, "publishSelf");

  kit::UtilityHeaderCard card = kit::buildUtilityHeaderCard(qtext(texts().NetworkDialogTitle),
                                                            qtext(texts().NoNetworkPeerSelected));
  f.rightLayout->addWidget(card.widget);
  kit::Panel inspector = kit::buildNamedDialogInsetPanel(QStringLiteral("inspectorPanel"));
  QLabel* details = kit::newPlainLabel(QString(), QStringLiteral("dialogInfoText"), true);
  inspector.layout->addWidget(details);
  f.rightLayout->addWidget(inspector.widget);
  inspector.widget->hide();
  kit::Panel summaryPanel = kit::buildNamedDialogInsetPanel(QStringLiteral("inspectorPanel"));
  summaryPanel.widget->setProperty("statusPanel", QStringLiteral("summary"));
  summaryPanel.layout->addWidget(
      kit::newPlainLabel(qtext(texts().NetworkSummary), QStringLiteral("sectionLabel"), false));
  auto* summary = new QPlainTextEdit;
  summary->setObjectName(QStringLiteral("timelineWell"));
  summary->setReadOnly(true);
  summaryPanel.layout->addWidget(summary, 1);
  f.rightLayout->addWidget(summaryPanel.widget, 1);
  // Starts hidden and is toggled from the Manage menu. Loads fill the text even while it is
  // hidden, so it is current when opened.
  summaryPanel.widget->hide();
  f.rightLayout->addStretch(0);
  finishInspectorFrame(*this, f, grid, 620);
  st->title = card.title;
  st->state = card.state;
  st->details = details;
  st->detailsPanel = inspector.widget;
  st->summaryPanel = summaryPanel.widget;
  st->summary = summary;

  QDialog* dialog = f.dialog;
  // The index doubles as the networkCommand value, so each button must sit in the slot of its own
  // command.
  for (size_t i = 0; i < kNetworkCommands; ++i) {
    connect(st->commands[i], &QPushButton::clicked, dialog,
            [this, st, i] { runNetworkCommand(*this, st, i); });
  }
  // Also runs while applyNetworkLoad rebuilds the list. With 3 peers, rows 0 to 2 give a
  // fingerprint; -1, sent when the list loses its current row, gives an empty selection and the
  // idle view.
  connect(st->peerList, &QListWidget::currentRowChanged, dialog, [this, st](int row) {
    st->selectedPeer = row >= 0 && row < static_cast<int>(st->peers.size())
                           ? st->peers[static_cast<size_t>(row)].Fingerprint
                           : std::string();
    renderNetworkPeerDetails(*this, *st);
  });
  // Keeps the stored address and the Remove button in step; an out-of-range row clears one and
  // disables the other.
  connect(st->bootstrapList, &QListWidget::currentRowChanged, dialog, [st](int row) {
    const bool valid = row >= 0 && row < static_cast<int>(st->bootstrap.size());
    st->selectedBootstrap = valid ? st->bootstrap[static_cast<size_t>(row)] : std::string();
    setRemoveEnabled(*st, valid);
  });
  // The menu is built anew on each click, so its enabled entries and the summary label match the
  // state at that moment.
  connect(manage, &QPushButton::clicked, dialog, [this, st, manage] {
    auto* menu = new QMenu(manage);
    // popup() returns at once, so the menu has to outlive this handler and delete itself when it
    // closes.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    kit::configureFloatingMenu(menu);
    const auto entry = [menu](const std::string& text, const QPointer<QPushButton>& button,
                              bool enabled) {
      QAction* a = menu->addAction(qtext(text));
      a->setEnabled(enabled);
      QObject::connect(a, &QAction::triggered, menu, [button] {
        if (button) button->click();
      });
    };
    entry(texts().NetworkAddBootstrap, st->commands[kAddBootstrap], true);
    entry(texts().NetworkRemoveBootstrap, st->commands[kRemoveBootstrap],
          !TrimSpace(st->selectedBootstrap).empty());
    menu->addSeparator();
    connect(menu->addAction(qtext(texts().Refresh)), &QAction::triggered, menu,
            [this, st] { reloadNetworkDialog(*this, st, false); });
    menu->addSeparator();
    // Read once for both the label and the action, so the entry does what its text says.
    // isHidden() tells whether the panel itself was hidden, whatever its parents' visibility.
    const bool shown = st->summaryPanel && !st->summaryPanel->isHidden();
    connect(menu->addAction(shown ? QStringLiteral("Hide Status Summary")
                                  : QStringLiteral("Show Status Summary...")),
            &QAction::triggered, menu, [st, shown] {
              if (st->summaryPanel) st->summaryPanel->setVisible(!shown);
            });
    menu->addSeparator();
    entry(texts().NetworkGatherSTUN, st->commands[kGatherSTUN], true);
    entry(texts().NetworkPublishSelf, st->commands[kPublishSelf], true);
    menu->popup(QCursor::pos());
  });

  // Comes after the state is filled, since the reload reads the buttons and the state label from
  // it straight away.
  reloadNetworkDialog(*this, st, false);
  // Guards against the dialog being destroyed during the modal call: the pointer would then be
  // null, and deleting null does nothing.
  QPointer<QDialog> held(dialog);
  dialogs::runModalDialog(dialog);
  delete held.data();
}

}  // namespace dovavarod::status
