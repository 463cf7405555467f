// The Channel Manager: the local channels, the selected one's card and details, and the way into
// creating, joining and importing channels and into a channel's chat, Status and Queue.
#include <QDialog>
#include <QGridLayout>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QSplitter>
#include <QVBoxLayout>
#include <memory>

#include "dovavarod/channels/channel_dialogs.h"
#include "dovavarod/channels/parts_internal.h"
#include "dovavarod/dialogs/notices.h"
#include "dovavarod/dialogs/prompts.h"
#include "dovavarod/kit/chrome.h"
#include "dovavarod/kit/context_menus.h"
#include "dovavarod/kit/styling.h"
#include "dovavarod/viewmodels/channel_texts.h"
#include "dovavarod/viewmodels/contact_texts.h"
#include "dovavarod/viewmodels/sidebar_labels.h"
#include "dovavarod/viewmodels/signatures.h"
#include "norvex/base/text.h"

namespace dovavarod::channels {

using norvex::TrimSpace;
using norvex::channels::Channel;

namespace {

// The Channel Manager's state while it is open.
struct channelsDialogState {
  // Turns null when the dialog is destroyed. Callbacks that may finish later test it before they
  // use the widgets below, which are plain pointers into that dialog.
  QPointer<QDialog> dialog;
  // Passed to the manager's calls so that its buttons are disabled while one of them runs.
  ChannelDialogs::ScopePtr scope;
  QListWidget* list = nullptr;
  kit::UtilityHeaderCard card;
  QWidget* panel = nullptr;
  QLabel* details = nullptr;
  // This button and the five after it are never shown; the context menu clicks them, and their
  // enabled state decides whether a command is allowed.
  QPushButton* share = nullptr;
  QPushButton* leave = nullptr;
  QPushButton* status = nullptr;
  QPushButton* queue = nullptr;
  QPushButton* overview = nullptr;
  QPushButton* refresh = nullptr;
  // Can name a channel that has no row, such as one selected in the window before the list is read
  // or one created a moment ago.
  std::string selectedID;
  // Kept in row order: list row n shows channels[n], and the row handler indexes it that way.
  std::vector<Channel> channels;
  // Covers the selection and the texts shown at the last rebuild; a reload compares against it.
  uint64_t signature = 0;
  // Makes the first read fill the list whatever its signature is. It also tells openChat whether
  // channels holds a real reading.
  bool loaded = false;
};

}  // namespace

// Builds the dialog, defines the lambdas that drive it, starts the first load and runs it modally
// until it closes. The handlers share one state object: update draws the selection, reload
// replaces the list, and the commands end in one of the two or in openChat.
void ChannelDialogs::showManager() {
  const catalog::Catalog& catalog = texts();
  auto st = std::make_shared<channelsDialogState>();
  // Guards the delete at the end: if the dialog is destroyed earlier, the pointer is null and the
  // delete does nothing.
  QPointer<QDialog> dialog(new QDialog(host_->parentWindow()));
  st->dialog = dialog;
  QVBoxLayout* root = channelDialogShell(
      dialog, "channelsDialog", qtext(catalog.ChannelsDialogTitle),
      qtext(catalog.ChannelsDialogTitle),
      QStringLiteral("Use this window for channel setup, invites, and maintenance. Read and send "
                     "channel messages in the main chat view."),
      860, 520);

  auto* splitter = new QSplitter(Qt::Horizontal);
  splitter->setChildrenCollapsible(false);
  auto* left = new QWidget;
  auto* leftLayout = newChannelPane<QVBoxLayout>(left);
  leftLayout->addWidget(
      kit::newPlainLabel(qtext(catalog.Channels), QStringLiteral("sectionLabel"), false));
  st->list = new QListWidget;
  st->list->setObjectName(QStringLiteral("inspectorList"));
  // With this policy a right click emits customContextMenuRequested, which builds the menu further
  // down.
  st->list->setContextMenuPolicy(Qt::CustomContextMenu);
  leftLayout->addWidget(st->list, 1);
  auto* grid = new QWidget;
  auto* gridLayout = newChannelPane<QGridLayout>(grid);
  QPushButton* create = channelGridButton(catalog.ChannelCreate);
  QPushButton* join = channelGridButton(catalog.ChannelJoin);
  QPushButton* import = channelGridButton(catalog.PasteInvite);
  gridLayout->addWidget(create, 0, 0);
  gridLayout->addWidget(join, 0, 1);
  gridLayout->addWidget(import, 1, 0);
  leftLayout->addWidget(grid);
  // The commands the context menu clicks: in no layout, never shown; a disabled one ignores the
  // menu's click.
  auto* commands = new QWidget(dialog);
  commands->hide();
  st->share = channelGridButton(catalog.ChannelShare);
  st->leave = channelGridButton(catalog.ChannelLeave);
  st->status = channelGridButton(catalog.ChannelStatus);
  st->queue = channelGridButton(catalog.ChannelQueue);
  st->overview = channelGridButton(catalog.ChannelRefreshOverview);
  st->refresh = channelGridButton(catalog.Refresh);
  for (QPushButton* b : {st->share, st->leave, st->status, st->queue, st->overview, st->refresh}) {
    b->setParent(commands);
    b->hide();
  }
  // Holds the two containers, not the single buttons, so enabling them after a call leaves each
  // button's own state intact. The list is not held and can still be browsed during a call.
  st->scope = newScope(dialog, {grid, commands});

  auto* right = new QWidget;
  auto* rightLayout = newChannelPane<QVBoxLayout>(right);
  st->card = kit::buildUtilityHeaderCard(QStringLiteral("Channel Manager"),
                                         qtext(catalog.NoChannelSelected));
  rightLayout->addWidget(st->card.widget);
  rightLayout->addWidget(kit::newPlainLabel(
      QStringLiteral(
          "Double-click a channel to open chat. Right-click for share, leave, status, and queue "
          "tools."),
      QStringLiteral("utilityStateText"), true));
  kit::Panel inset = kit::buildNamedDialogInsetPanel(QStringLiteral("inspectorPanel"));
  st->panel = inset.widget;
  st->details = kit::newPlainLabel(QString(), QStringLiteral("dialogInfoText"), true);
  // Channel text is shown literally; without this Qt could take markup in it for rich text.
  st->details->setTextFormat(Qt::PlainText);
  st->details->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  inset.layout->addWidget(st->details);
  st->panel->hide();
  rightLayout->addWidget(st->panel);
  rightLayout->addStretch(1);
  finishChannelDialogShell(dialog, root, splitter, left, right, grid, {290, 610},
                           qtext(catalog.Close));

  // Draws the card, the details and the button states for one channel, or the empty state for null
  // or a blank ID. It does not touch selectedID; whoever calls it keeps that in step.
  const auto update = [this, st](const Channel* ch) {
    const catalog::Catalog& catalog = texts();
    const bool selected = ch != nullptr && !TrimSpace(ch->ID).empty();
    if (selected) {
      st->card.title->setText(qtext("#" + viewmodels::channelDisplayLabel(*ch)));
      st->card.state->setText(
          qtext(viewmodels::channelStateText(catalog.JoinedState, catalog.NotJoinedState, *ch)));
      const std::string text = viewmodels::channelDetailText(*ch);
      st->details->setText(qtext(text));
      // A channel without detail text hides the panel instead of leaving an empty frame.
      st->panel->setVisible(!text.empty());
    } else {
      st->card.title->setText(QStringLiteral("Channel Manager"));
      st->card.state->setText(qtext(catalog.NoChannelSelected));
      st->details->clear();
      st->panel->hide();
    }
    for (QPushButton* b : {st->status, st->queue, st->overview}) b->setEnabled(selected);
    // selected is tested first and is false for a null channel, so ch is not read through a null
    // pointer. Sharing and leaving also need a joined channel; the other three need only a
    // selection.
    st->share->setEnabled(selected && ch->Joined);
    st->leave->setEnabled(selected && ch->Joined);
  };
  QObject::connect(st->list, &QListWidget::currentRowChanged, dialog, [st, update](int row) {
    // Qt reports -1 when no row is current; that clears the selection and shows the empty state.
    if (row >= 0 && row < static_cast<int>(st->channels.size())) {
      st->selectedID = st->channels[static_cast<size_t>(row)].ID;
      update(&st->channels[static_cast<size_t>(row)]);
    } else {
      st->selectedID.clear();
      update(nullptr);
    }
  });
  // The list as the store has it, shown; then runs after, whether or not the read succeeded.
  const auto reload = [this, st, update](std::function<void()> then) {
    const std::shared_ptr<bridge::Backend> backend = host_->backend();
    call<std::vector<Channel>>(
        st->scope,
        [backend](norvex::app::Channels&, const norvex::Context& ctx) {
          return backend->Channels(ctx);
        },
        [this, st, update, then](norvex::Result<std::vector<Channel>> list) {
          // Captures then by reference, which is fine because finish is used only inside this
          // callback.
          const auto finish = [&then] {
            if (then) then();
          };
          if (!list) {
            dialogs::showError(dialogs(), list.error());
            finish();
            return;
          }
          // The rows are rebuilt only when a text they show changed, so a Refresh that finds
          // nothing new keeps the list, its scroll position and its selection.
          const auto signature = [this](const std::string& selectedID,
                                        const std::vector<Channel>& all) {
            // The signature takes in the trimmed selection and, for each channel, its row text and
            // detail text. A changed selection therefore counts as a change even when the channels
            // are the same.
            const catalog::Catalog& catalog = texts();
            std::vector<std::string> texts{std::string(TrimSpace(selectedID))};
            for (const Channel& ch : all) {
              texts.push_back(
                  viewmodels::channelListText(ch, catalog.JoinedState, catalog.NotJoinedState));
              texts.push_back(viewmodels::channelDetailText(ch));
            }
            return viewmodels::uiStringsRefreshSignature(texts);
          };
          const uint64_t sig = signature(st->selectedID, *list);
          // On a match the rows and the stored channels both stay as they were, so they keep
          // matching each other.
          if (st->loaded && sig == st->signature) {
            finish();
            return;
          }
          st->loaded = true;
          // Stored before a row is made current, because the row handler looks the channel up
          // here.
          st->channels = std::move(*list);
          // Copied before the refill, since a row change runs the handler that overwrites
          // selectedID.
          const std::string noted = st->selectedID;
          refillList(st->list, st->channels, [this](const Channel& ch) {
            return qtext(
                viewmodels::channelListText(ch, texts().JoinedState, texts().NotJoinedState));
          });
          // Chooses the row after a refill. With rows a and b: a noted b picks b, a noted x picks
          // no row and does not jump to a, and nothing noted picks a. An empty list clears the
          // selection.
          if (const int row = rowOf(st->channels, noted, [](const Channel& c) { return c.ID; });
              row >= 0) {
            // Making the row current runs the handler above, which draws the card and sets the
            // buttons.
            st->list->setCurrentRow(row);
          } else if (st->channels.empty()) {
            st->selectedID.clear();
            update(nullptr);
          } else if (!TrimSpace(noted).empty()) {
            update(nullptr);
          } else {
            st->selectedID = st->channels.front().ID;
            st->list->setCurrentRow(0);
          }
          // Computed again because the selection may have moved. On a first load with nothing
          // noted, the earlier signature was made with an empty selection, but a is now selected;
          // storing the old one would make the next unchanged reload rebuild the rows.
          st->signature = signature(st->selectedID, st->channels);
          finish();
        });
  };
  // Closes the manager and opens the selected channel's chat. The ID is copied first and st is
  // kept alive by the capture, so both remain valid after accept.
  const auto openChat = [this, st] {
    const std::string id(TrimSpace(st->selectedID));
    if (id.empty()) return;
    if (st->dialog) st->dialog->accept();
    // The sidebar draws from the window's channels, which a channel made a moment ago is not
    // among until the next refresh; the manager's list is newer.
    host_->openChannelChat(id, st->loaded ? std::optional(st->channels) : std::nullopt);
  };
  // One path for both buttons: prompt, call, then select and open the channel. An error leaves the
  // manager open with its selection unchanged.
  const auto createOrJoin = [this, st, reload, openChat](bool creating) {
    const catalog::Catalog& catalog = texts();
    const channelTarget target =
        creating ? promptChannelTarget(qtext(catalog.ChannelCreate), qtext(catalog.ChannelName))
                 : promptChannelTarget(qtext(catalog.ChannelJoin), qtext(catalog.ChannelReference));
    if (!target.accepted) return;
    const std::string name(TrimSpace(target.reference));
    // A password of only spaces becomes empty here, the same as leaving the field blank.
    const std::string pass(TrimSpace(target.password));
    call<Channel>(
        st->scope,
        [creating, name, pass](norvex::app::Channels& ch, const norvex::Context& ctx) {
          return creating ? ch.CreateChannel(ctx, name, pass) : ch.JoinChannel(ctx, name, pass);
        },
        [this, st, reload, openChat](norvex::Result<Channel> made) {
          if (!made) {
            dialogs::showError(dialogs(), made.error());
            return;
          }
          // Set before the reload, so the reload treats the new channel as the noted one and picks
          // its row.
          st->selectedID = made->ID;
          // The window is refreshed before the chat opens. Because reload runs this even when its
          // read fails, the channel just made is opened in that case too.
          reload([this, openChat] {
            host_->refreshWindow();
            openChat();
          });
        });
  };
  QObject::connect(create, &QPushButton::clicked, dialog, [createOrJoin] { createOrJoin(true); });
  QObject::connect(join, &QPushButton::clicked, dialog, [createOrJoin] { createOrJoin(false); });
  QObject::connect(import, &QPushButton::clicked, dialog, [this, st, reload] {
    const catalog::Catalog& catalog = texts();
    dialogs::TextEntry entry;
    entry.parent = st->dialog;
    entry.title = qtext(catalog.InviteInputTitle);
    entry.body = qtext(catalog.InviteInputBody);
    entry.multiLine = true;
    entry.acceptLabel = qtext(catalog.PasteInvite);
    entry.cancelLabel = qtext(catalog.Close);
    // Text is required here, unlike the optional password prompts.
    entry.required = true;
    const dialogs::TextAnswer answer = dialogs::promptTextEntryDialog(dialogs(), entry);
    if (!answer.accepted) return;
    // The host reports the import back in its own time, so the callback must not assume this
    // object still exists. It reaches it through the weak pointer and family, not through this.
    std::weak_ptr<ChannelDialogs*> self = self_;
    host_->importInvite(answer.text.toStdString(), [self, st, reload](
                                                       const bridge::ImportedInvite& invite,
                                                       bool requestSent) {
      const std::shared_ptr<ChannelDialogs*> alive = self.lock();
      if (!alive) return;
      ChannelDialogs& family = **alive;
      namespace inv = norvex::invites;
      const std::string_view kind = invite.Kind;
      // The dialog may have been closed during the import; the notice then belongs to the main
      // window.
      QWidget* parent =
          st->dialog ? static_cast<QWidget*>(st->dialog.data()) : family.host_->parentWindow();
      const catalog::Catalog& t = family.texts();
      // The invite's kind decides what is selected and which notice appears. A kind matched by
      // none of the branches ends without either.
      if (kind == inv::kKindDirectMessage) {
        family.host_->selectContact(invite.Contact.Fingerprint);
        const std::string label = viewmodels::displayLabel(invite.Contact);
        dialogs::showNoticeDialog(
            family.dialogs(), parent, qtext(t.ImportedContactTitle), QString(),
            qtext(viewmodels::formatOne(requestSent ? t.ContactRequestSent : t.ImportedContactBody,
                                        label)));
      } else if (kind == inv::kKindChannel) {
        st->selectedID = invite.Channel.ID;
        // reload fills the dialog's widgets, so it runs only while the dialog exists; the window
        // refresh is needed either way.
        if (st->dialog) reload(nullptr);
        family.host_->refreshWindow();
        dialogs::showNoticeDialog(
            family.dialogs(), parent, qtext(t.ImportedChannelTitle), QString(),
            qtext(viewmodels::importedChannelMessage(t, invite.ChannelAction, invite.Channel)));
      } else if (kind == inv::kKindMailboxLease || kind == inv::kKindMailboxDelegate ||
                 kind == inv::kKindMailboxLeaseRevoke || kind == inv::kKindMailboxServiceOffer) {
        family.host_->selectContact(invite.Contact.Fingerprint);
        const auto [title, text] = viewmodels::importedMailboxMessage(t, invite);
        dialogs::showNoticeDialog(family.dialogs(), parent, qtext(title), QString(), qtext(text));
      }
    });
  });
  QObject::connect(st->share, &QPushButton::clicked, dialog, [this, st] {
    if (!TrimSpace(st->selectedID).empty()) share(st->scope, st->selectedID);
  });
  QObject::connect(st->leave, &QPushButton::clicked, dialog, [this, st, reload] {
    if (TrimSpace(st->selectedID).empty()) return;
    // Reloads even after a failed leave, so the list shows what the store holds now.
    leave(st->scope, st->selectedID, [reload] { reload(nullptr); });
  });
  QObject::connect(st->status, &QPushButton::clicked, dialog, [this, st] {
    if (!TrimSpace(st->selectedID).empty()) showStatus(st->selectedID);
  });
  QObject::connect(st->queue, &QPushButton::clicked, dialog, [this, st] {
    if (!TrimSpace(st->selectedID).empty()) showQueue(st->selectedID);
  });
  // Needs no selection, as the overview covers all channels.
  QObject::connect(st->overview, &QPushButton::clicked, dialog, [this] { showOverview(); });
  QObject::connect(st->refresh, &QPushButton::clicked, dialog, [reload] { reload(nullptr); });
  QObject::connect(st->list, &QListWidget::itemDoubleClicked, dialog, openChat);
  QObject::connect(st->list, &QListWidget::customContextMenuRequested, dialog,
                   [this, st, openChat](const QPoint& pos) {
                     // Makes the row under the pointer current first, so the handler updates
                     // selectedID and the buttons before the menu reads them. A click on empty
                     // space keeps the present selection.
                     if (QListWidgetItem* item = st->list->itemAt(pos))
                       st->list->setCurrentItem(item);
                     QMenu menu(st->list);
                     kit::configureFloatingMenu(&menu);
                     const auto entry = [&menu](const std::string& text,
                                                std::function<void()> run) {
                       QAction* a = menu.addAction(qtext(text));
                       // The menu is the connection's context, so the handlers go away with it at
                       // the end of this function.
                       QObject::connect(a, &QAction::triggered, &menu, std::move(run));
                     };
                     const auto clickOf = [](QPushButton* b) { return [b] { b->click(); }; };
                     const catalog::Catalog& catalog = texts();
                     if (!TrimSpace(st->selectedID).empty()) {
                       entry(catalog.OpenChat, openChat);
                       entry(catalog.ChannelShare, clickOf(st->share));
                       entry(catalog.ChannelLeave, clickOf(st->leave));
                       entry(catalog.ChannelStatus, clickOf(st->status));
                       entry(catalog.ChannelQueue, clickOf(st->queue));
                       menu.addSeparator();
                     }
                     entry(catalog.ChannelRefreshOverview, clickOf(st->overview));
                     entry(catalog.Refresh, clickOf(st->refresh));
                     // The position of a list's context menu signal is relative to its viewport,
                     // so it is the viewport that maps it to the screen. exec blocks until the
                     // menu closes, which lets the menu live on the stack.
                     menu.exec(st->list->viewport()->mapToGlobal(pos));
                   });

  // Starts from the channel selected in the window, if there is one; the first load then looks for
  // its row.
  if (const auto [kind, id] = host_->selection(); kind == "channel") {
    st->selectedID = std::string(TrimSpace(id));
  }
  // Shows the empty state and disables the selection's commands until the first load has filled
  // the list.
  update(nullptr);
  reload(nullptr);
  // Cleared after the first load is started, so that load does not grey out the buttons while
  // later calls do.
  st->scope->opening = false;
  // A list that takes the keyboard when the dialog shows makes its first row current, which
  // would replace a selection the list does not hold.
  create->setFocus();
  dialogs::runModalDialog(dialog);
  // The dialog is a child of the main window and would otherwise stay in memory until that window
  // goes.
  delete dialog.data();
}

}  // namespace dovavarod::channels
