// The Channel Manager, the channel commands of the conversation (share, invite, leave), the
// member code and the direct member invite, and the three channel prompts.
#include <QComboBox>
#include <QDialog>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QSplitter>
#include <QVBoxLayout>
#include <algorithm>
#include <memory>
#include <set>

#include "dovavarod/dialogs/notices.h"
#include "dovavarod/dialogs/prompts.h"
#include "dovavarod/kit/chrome.h"
#include "dovavarod/kit/context_menus.h"
#include "dovavarod/kit/styling.h"
#include "dovavarod/mainwindow/channels_internal.h"
#include "dovavarod/mainwindow/main_window.h"
#include "dovavarod/mainwindow/text_internal.h"
#include "dovavarod/viewmodels/channel_texts.h"
#include "dovavarod/viewmodels/contact_texts.h"
#include "dovavarod/viewmodels/sidebar_labels.h"
#include "dovavarod/viewmodels/signatures.h"
#include "norvex/base/text.h"
#include "norvex/invites/invites.h"

namespace dovavarod::mainwindow {

using norvex::TrimSpace;
using norvex::channels::Channel;
using norvex::contacts::Contact;

namespace {

// The trailing row's buttons of a prompt, named as the kit names them.
QPushButton* promptButton(const QString& text, bool primary) {
  // The button starts without a parent, so the caller must put it into a button row that ends up
  // inside the dialog; that parent then owns and deletes it.
  auto* b = new QPushButton(text);
  if (primary) b->setObjectName(QStringLiteral("primaryButton"));
  return b;
}

// Shared by the channel target prompt and the member invite prompt, so both mask the typed text in
// the same way. Nothing validates the field, because the password is optional and an empty one is
// a valid answer.
QLineEdit* passwordField() {
  auto* field = new QLineEdit;
  field->setObjectName(QStringLiteral("channelPasswordField"));
  field->setEchoMode(QLineEdit::Password);
  field->setClearButtonEnabled(true);
  kit::configureLineEditContextMenu(field);
  return field;
}

std::string channelLabel(const Channel& ch) { return viewmodels::channelDisplayLabel(ch); }

}  // namespace

// Runs one modal prompt for both creating and joining; the title doubles as the text of the accept
// button. The reference and password come back exactly as typed, so callers trim them, and they
// must test the accepted flag before reading either.
mainWindow::channelTarget mainWindow::promptChannelTarget(const QString& title,
                                                          const QString& caption) {
  dialogs::PromptFrame frame = dialogs::newPromptDialog(
      host, nullptr, title, QStringLiteral("Enter the channel reference and optional password."),
      460, 280);
  QDialog* dialog = frame.dialog;
  frame.panel->addWidget(dialogs::newPromptFieldLabel(caption));
  auto* reference = new QLineEdit;
  reference->setObjectName(QStringLiteral("channelReferenceField"));
  reference->setClearButtonEnabled(true);
  kit::configureLineEditContextMenu(reference);
  frame.panel->addWidget(reference);
  frame.panel->addWidget(dialogs::newPromptFieldLabel(qtext(catalog.OptionalPassword)));
  QLineEdit* password = passwordField();
  frame.panel->addWidget(password);
  QPushButton* accept = promptButton(title, true);
  QPushButton* close = promptButton(qtext(catalog.Close), false);
  // A blank reference keeps the prompt open.
  const auto tryAccept = [dialog, reference] {
    if (!reference->text().trimmed().isEmpty()) dialog->accept();
  };
  // The button and the Enter key in the reference field share one check, so neither can accept a
  // blank reference. A reference of three spaces trims to nothing and leaves the dialog as it is.
  connect(accept, &QPushButton::clicked, dialog, tryAccept);
  connect(reference, &QLineEdit::returnPressed, dialog, tryAccept);
  connect(close, &QPushButton::clicked, dialog, &QDialog::reject);
  frame.root->addWidget(kit::buildTrailingDialogButtons({accept, close}));
  const int result = dialogs::runModalDialog(dialog);
  // The frame's dialog pointer is tested again after the modal run and before the two fields are
  // read, since those fields live inside that dialog.
  if (frame.dialog == nullptr || result != QDialog::Accepted) return {};
  return {reference->text().toStdString(), password->text().toStdString(), true};
}

// Returns "share", "invite" or an empty string. The empty string covers closing and rejecting, and
// shareChannelByID matches neither branch on it, so a cancelled prompt ends without further
// action.
std::string mainWindow::promptChannelShareMode() {
  dialogs::PromptFrame frame =
      dialogs::newPromptDialog(host, nullptr, qtext(catalog.ChannelInviteDialogTitle),
                               qtext(catalog.ChannelSharePromptBody), 540, 220);
  QDialog* dialog = frame.dialog;
  std::string mode;
  kit::ButtonRow row = kit::newDialogButtonRow();
  QPushButton* share = promptButton(qtext(catalog.ChannelShare), true);
  QPushButton* invite = promptButton(qtext(catalog.ChannelMemberInvite), false);
  QPushButton* close = promptButton(qtext(catalog.Close), false);
  for (QPushButton* b : {share, invite, close}) row.layout->addWidget(b);
  // The handler writes to a local by reference, which holds because the modal run below ends
  // before this function returns. The mode is set ahead of accept, so it is ready when the run
  // hands back its result.
  connect(share, &QPushButton::clicked, dialog, [dialog, &mode] {
    mode = "share";
    dialog->accept();
  });
  connect(invite, &QPushButton::clicked, dialog, [dialog, &mode] {
    mode = "invite";
    dialog->accept();
  });
  connect(close, &QPushButton::clicked, dialog, &QDialog::reject);
  frame.root->addWidget(row.widget);
  const int result = dialogs::runModalDialog(dialog);
  if (frame.dialog == nullptr || result != QDialog::Accepted) return {};
  return mode;
}

// Offers the given contacts and returns the chosen fingerprint in the reference field of the
// result, so the same struct serves channel names and contacts. The candidates must stay unchanged
// while the dialog runs, because the answer is looked up by position.
mainWindow::channelTarget mainWindow::promptChannelMemberInvite(
    const std::vector<Contact>& candidates) {
  dialogs::PromptFrame frame = dialogs::newPromptDialog(
      host, nullptr, qtext(catalog.ChannelMemberInvite),
      QStringLiteral("Choose a contact and optional password for this invite."), 460, 260);
  QDialog* dialog = frame.dialog;
  frame.panel->addWidget(dialogs::newPromptFieldLabel(qtext(catalog.TransferPartner)));
  QComboBox* list = newContactChoice(candidates, QStringLiteral("channelMemberChoice"));
  frame.panel->addWidget(list);
  frame.panel->addWidget(dialogs::newPromptFieldLabel(qtext(catalog.OptionalPassword)));
  QLineEdit* password = passwordField();
  frame.panel->addWidget(password);
  QPushButton* accept = promptButton(qtext(catalog.ChannelMemberInvite), true);
  QPushButton* close = promptButton(qtext(catalog.Close), false);
  connect(accept, &QPushButton::clicked, dialog, &QDialog::accept);
  connect(close, &QPushButton::clicked, dialog, &QDialog::reject);
  frame.root->addWidget(kit::buildTrailingDialogButtons({accept, close}));
  const int result = dialogs::runModalDialog(dialog);
  if (frame.dialog == nullptr || result != QDialog::Accepted) return {};
  // The combo row is used as an index into candidates, so the choice list must keep their order:
  // row 2 yields the fingerprint of candidates[2]. With no current row Qt reports -1, which the
  // range check turns into a cancelled result.
  const int at = list->currentIndex();
  if (at < 0 || at >= static_cast<int>(candidates.size())) return {};
  return {candidates[static_cast<size_t>(at)].Fingerprint, password->text().toStdString(), true};
}

void mainWindow::showShareChannelInvite(const std::string& id, const std::string& password) {
  const std::string ref(TrimSpace(id));
  // The password is trimmed here just as createOrJoin and inviteChannelMember trim theirs, so the
  // same typed text gives the same password in each place. A password made only of spaces becomes
  // empty.
  const std::string pass(TrimSpace(password));
  auto bundle =
      awaitChannels(runner, backend, [&](norvex::app::Channels& ch, const norvex::Context& ctx) {
        return ch.CreateChannelInvite(ctx, ref, pass);
      });
  if (!bundle) {
    dialogs::showError(host, bundle.error());
    return;
  }
  showInviteBundleDialog(qtext(catalog.ChannelInviteDialogTitle),
                         qtext(catalog.ChannelInviteDialogBody), *bundle);
}

// Has three outcomes the caller must tell apart. An error means a step failed, invited means both
// steps worked, and neither means the user cancelled the prompt. It shows no errors itself;
// shareChannelByID does that.
mainWindow::channelInvite mainWindow::inviteChannelMember(const std::string& id) {
  const std::string ref(TrimSpace(id));
  channelInvite out;
  auto members =
      awaitChannels(runner, backend, [&](norvex::app::Channels& ch, const norvex::Context& ctx) {
        return ch.ListChannelMembers(ctx, ref);
      });
  if (!members) {
    out.error = members.error();
    return out;
  }
  // The transparent comparator lets contains take a string_view directly, without building a
  // string for each contact. Fingerprints are trimmed on both sides of the comparison, so stray
  // whitespace cannot make a member look like a non-member.
  std::set<std::string, std::less<>> inChannel;
  for (const auto& m : members->second) inChannel.emplace(TrimSpace(m.Fingerprint));
  std::vector<Contact> candidates;
  for (const Contact& c : contacts) {
    const std::string_view fp = TrimSpace(c.Fingerprint);
    // A contact without a fingerprint is left out, since the fingerprint is what the later calls
    // use to name the person. For contacts A, B and one with a blank fingerprint, and a roster
    // holding A, only B is offered.
    if (!fp.empty() && !inChannel.contains(fp)) candidates.push_back(c);
  }
  if (candidates.empty()) {
    out.error = norvex::NewError("no non-member contacts available");
    return out;
  }
  const channelTarget chosen = promptChannelMemberInvite(candidates);
  // Cancelling returns with neither an error nor the invited flag set, which the caller takes as
  // nothing to report.
  if (!chosen.accepted) return out;
  const std::string fingerprint(TrimSpace(chosen.reference));
  const std::string pass(TrimSpace(chosen.password));
  // Two steps the user sees as one: the roster change, then the invite as a direct message. An
  // invite that fails leaves the member added, and the caller shows the changed channel.
  auto added =
      awaitChannels(runner, backend, [&](norvex::app::Channels& ch, const norvex::Context& ctx) {
        return ch.AddChannelMember(ctx, ref, fingerprint);
      });
  if (!added) {
    out.error = added.error();
    return out;
  }
  // Stored before the invite is sent, so a failure in the next step still carries the channel. A
  // filled channel ID beside an error is how the caller knows that the roster has already changed.
  out.channel = *added;
  auto sent =
      awaitChannels(runner, backend, [&](norvex::app::Channels& ch, const norvex::Context& ctx) {
        // The ID comes from the channel the add returned, not from the reference passed in, so
        // both steps concern the same channel.
        return ch.SendChannelInviteDirect(ctx, added->ID, fingerprint, pass);
      });
  if (!sent) {
    out.error = sent.error();
    return out;
  }
  out.contact = sent->Contact;
  out.invited = true;
  return out;
}

void mainWindow::showChannelMemberInvited(const channelInvite& invite) {
  dialogs::showNoticeDialog(
      host, this, qtext(catalog.ChannelStatus + " #" + channelLabel(invite.channel)), QString(),
      qtext(viewmodels::formatOne(catalog.ChannelMemberInvited,
                                  viewmodels::displayLabel(invite.contact))));
}

// Looks the channel up, asks how to share it, then either builds an invite bundle or adds a
// contact and messages them. A blank ID, an ID the backend does not list and a cancelled prompt
// each end quietly.
void mainWindow::shareChannelByID(const std::string& id) {
  // This is a copy because callers may pass a reference into the manager's shared state, which can
  // change while the prompts and calls below run.
  const std::string wanted(TrimSpace(id));
  if (wanted.empty()) return;
  // The channel as the store has it now: the manager may have created it a moment ago.
  auto list = awaitCall(runner, [&](const norvex::Context& ctx) { return backend->Channels(ctx); });
  if (!list) {
    dialogs::showError(host, list.error());
    return;
  }
  const auto found =
      std::ranges::find_if(*list, [&](const Channel& ch) { return TrimSpace(ch.ID) == wanted; });
  if (found == list->end()) return;
  const Channel channel = *found;
  const std::string mode = promptChannelShareMode();
  if (mode == "share") {
    const dialogs::TextAnswer password = dialogs::promptOptionalValue(
        host, qtext(catalog.ChannelShare), qtext(catalog.OptionalPassword),
        qtext(catalog.ChannelShare), QLineEdit::Password);
    if (!password.accepted) return;
    showShareChannelInvite(channel.ID, password.text.toStdString());
  } else if (mode == "invite") {
    const channelInvite result = inviteChannelMember(channel.ID);
    if (result.error) {
      // The error is shown first and the refresh follows. When the failure came before the add,
      // the channel ID is still empty and no refresh is started.
      dialogs::showError(host, result.error);
      // An add whose invite failed changed the roster: the window shows it.
      if (!result.channel.ID.empty()) beginRefreshAll();
      return;
    }
    if (!result.invited) return;
    beginRefreshAll();
    showChannelMemberInvited(result);
  }
}

// Reports its own failure and returns nothing, so a caller cannot tell whether the channel was
// left. The manager therefore reloads its list after calling it, whatever happened.
void mainWindow::leaveChannelByID(const std::string& id) {
  const std::string ref(TrimSpace(id));
  if (ref.empty()) return;
  auto left =
      awaitChannels(runner, backend, [&](norvex::app::Channels& ch, const norvex::Context& ctx) {
        return ch.PartChannel(ctx, ref);
      });
  if (!left) {
    dialogs::showError(host, left.error());
    return;
  }
  beginRefreshAll();
}

// The Channel Manager's state while it is open.
namespace {
// The manager's handlers share this through a shared_ptr, and an import callback may hold it after
// the dialog is gone. The raw widget pointers belong to the dialog and are valid only while the
// dialog pointer is non-null, so late code must test that first.
struct channelsDialogState {
  QPointer<QDialog> dialog;
  QListWidget* list = nullptr;
  kit::UtilityHeaderCard card;
  QWidget* panel = nullptr;
  QLabel* details = nullptr;
  QPushButton* share = nullptr;
  QPushButton* leave = nullptr;
  QPushButton* status = nullptr;
  QPushButton* queue = nullptr;
  QPushButton* overview = nullptr;
  QPushButton* refresh = nullptr;
  std::string selectedID;
  // Held in the same order as the list rows, because a row number is used directly as an index
  // here. The two must be replaced together, as reload does.
  std::vector<Channel> channels;
  uint64_t signature = 0;
  // Stays false until a first list arrives. It keeps a signature that was never computed from
  // being compared, and keeps openChat from copying an empty list over the window's channels.
  bool loaded = false;
};
}  // namespace

// Builds the dialog, wires its handlers, loads the list once and then blocks in the modal run. The
// lambdas build on each other: update paints the right pane, reload refills the list and calls
// update, and createOrJoin goes through reload to openChat.
void mainWindow::showChannelsDialog() {
  // The handlers keep copies of this pointer, so the state lives as long as the last of them. It
  // holds the dialog only through a QPointer, so there is no ownership cycle and deleting the
  // dialog releases the handlers' copies.
  auto st = std::make_shared<channelsDialogState>();
  QPointer<QDialog> dialog(new QDialog(this));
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
  st->share = channelGridButton(catalog.ChannelShare);
  st->leave = channelGridButton(catalog.ChannelLeave);
  st->status = channelGridButton(catalog.ChannelStatus);
  st->queue = channelGridButton(catalog.ChannelQueue);
  st->overview = channelGridButton(catalog.ChannelRefreshOverview);
  st->refresh = channelGridButton(catalog.Refresh);
  for (QPushButton* b : {st->share, st->leave, st->status, st->queue, st->overview, st->refresh}) {
    // The parent makes the dialog delete these buttons. The explicit hide is needed as well,
    // because showing a dialog also shows the child widgets that were not hidden by a call.
    b->setParent(dialog);
    b->hide();
  }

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
  // A QLabel otherwise guesses the format, and channel text that happens to contain tags would be
  // drawn as rich text instead of as written.
  st->details->setTextFormat(Qt::PlainText);
  st->details->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  inset.layout->addWidget(st->details);
  st->panel->hide();
  rightLayout->addWidget(st->panel);
  rightLayout->addStretch(1);
  finishChannelDialogShell(dialog, root, splitter, left, right, grid, {290, 610},
                           qtext(catalog.Close));

  // The one place that paints the right pane and sets which commands are enabled. It takes null
  // for no selection and treats a channel with a blank ID the same way. It does not touch
  // selectedID, which is left to its callers.
  const auto update = [this, st](const Channel* ch) {
    const bool selected = ch != nullptr && !TrimSpace(ch->ID).empty();
    if (selected) {
      st->card.title->setText(qtext("#" + channelLabel(*ch)));
      st->card.state->setText(
          qtext(viewmodels::channelStateText(catalog.JoinedState, catalog.NotJoinedState, *ch)));
      const std::string text = viewmodels::channelDetailText(*ch);
      st->details->setText(qtext(text));
      st->panel->setVisible(!text.empty());
    } else {
      st->card.title->setText(QStringLiteral("Channel Manager"));
      st->card.state->setText(qtext(catalog.NoChannelSelected));
      st->details->clear();
      st->panel->hide();
    }
    for (QPushButton* b : {st->status, st->queue, st->overview}) b->setEnabled(selected);
    // The order of the test matters: selected is false for a null channel, so ch is not
    // dereferenced then. Sharing and leaving also need membership, while status and queue need
    // only a selection.
    st->share->setEnabled(selected && ch->Joined);
    st->leave->setEnabled(selected && ch->Joined);
  };
  // Qt sends -1 when the list has no current row, and that takes the clearing branch. A valid row
  // sets selectedID before painting, so the commands act on the channel the pane shows.
  connect(st->list, &QListWidget::currentRowChanged, dialog, [st, update](int row) {
    if (row >= 0 && row < static_cast<int>(st->channels.size())) {
      st->selectedID = st->channels[static_cast<size_t>(row)].ID;
      update(&st->channels[static_cast<size_t>(row)]);
    } else {
      st->selectedID.clear();
      update(nullptr);
    }
  });
  // Fetches the channels, skips the rebuild when nothing shown has changed, and otherwise refills
  // the rows and restores the selection. A failed fetch shows the error and leaves the old rows
  // and selection in place.
  const auto reload = [this, st, update] {
    auto list =
        awaitCall(runner, [&](const norvex::Context& ctx) { return backend->Channels(ctx); });
    if (!list) {
      dialogs::showError(host, list.error());
      return;
    }
    // The rows are rebuilt only when a text they show changed, so a Refresh that finds nothing
    // new keeps the list, its scroll position and its selection.
    const auto signature = [this](const std::string& selectedID, const std::vector<Channel>& all) {
      // The selected ID is part of the signature, so picking another channel in code forces a
      // rebuild even with identical rows. For example, joining a channel already listed as joined
      // changes no text, yet its row still has to become current.
      std::vector<std::string> texts{std::string(TrimSpace(selectedID))};
      for (const Channel& ch : all) {
        texts.push_back(
            viewmodels::channelListText(ch, catalog.JoinedState, catalog.NotJoinedState));
        texts.push_back(viewmodels::channelDetailText(ch));
      }
      return viewmodels::uiStringsRefreshSignature(texts);
    };
    const uint64_t sig = signature(st->selectedID, *list);
    if (st->loaded && sig == st->signature) return;
    st->loaded = true;
    // Replaced before the list is refilled, because a row change during the refill runs the
    // handler above, which indexes into this vector.
    st->channels = std::move(*list);
    // Copied because a row change during the refill can overwrite selectedID, and the lookup below
    // needs the selection as it was before.
    const std::string noted = st->selectedID;
    refillList(st->list, st->channels, [this](const Channel& ch) {
      return qtext(viewmodels::channelListText(ch, catalog.JoinedState, catalog.NotJoinedState));
    });
    // The former channel is selected again at whatever row it now has. If it is gone from a list
    // that still has rows, the pane is cleared instead of jumping to another channel; the first
    // row is chosen only when there was no selection to restore.
    if (const int row = rowOf(st->channels, noted, [](const Channel& c) { return c.ID; });
        row >= 0) {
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
    // Computed again because the selection may have changed above. On a first load with nothing
    // selected, the earlier value covered an empty ID, while the first channel is now selected.
    // Storing that earlier value would make the next Refresh rebuild identical rows.
    st->signature = signature(st->selectedID, st->channels);
  };
  // Closes the manager and moves the main window to the selected channel. The ID is copied first,
  // and a blank one returns before the dialog is closed.
  const auto openChat = [this, st] {
    const std::string id(TrimSpace(st->selectedID));
    if (id.empty()) return;
    if (st->dialog) st->dialog->accept();
    // The sidebar draws from the window's channels, which a channel made a moment ago is not
    // among until the next refresh; the manager's list is newer.
    if (st->loaded) channels = st->channels;
    focusChannelConversation(id);
  };
  // Serves both buttons; the flag picks the prompt's texts and the backend call. A cancelled
  // prompt or a failed call leaves the manager open, and success ends by closing it and opening
  // the new conversation.
  const auto createOrJoin = [this, st, reload, openChat](bool creating) {
    const channelTarget target =
        creating ? promptChannelTarget(qtext(catalog.ChannelCreate), qtext(catalog.ChannelName))
                 : promptChannelTarget(qtext(catalog.ChannelJoin), qtext(catalog.ChannelReference));
    if (!target.accepted) return;
    const std::string name(TrimSpace(target.reference));
    const std::string pass(TrimSpace(target.password));
    auto made =
        awaitChannels(runner, backend, [&](norvex::app::Channels& ch, const norvex::Context& ctx) {
          return creating ? ch.CreateChannel(ctx, name, pass) : ch.JoinChannel(ctx, name, pass);
        });
    if (!made) {
      dialogs::showError(host, made.error());
      return;
    }
    // Set ahead of reload, which reads it as the selection to restore, so the new channel becomes
    // the current row and openChat then opens that one.
    st->selectedID = made->ID;
    reload();
    beginRefreshAll();
    openChat();
  };
  connect(create, &QPushButton::clicked, dialog, [createOrJoin] { createOrJoin(true); });
  connect(join, &QPushButton::clicked, dialog, [createOrJoin] { createOrJoin(false); });
  connect(import, &QPushButton::clicked, dialog, [this, st, reload] {
    dialogs::TextEntry entry;
    entry.parent = st->dialog;
    entry.title = qtext(catalog.InviteInputTitle);
    entry.body = qtext(catalog.InviteInputBody);
    entry.multiLine = true;
    entry.acceptLabel = qtext(catalog.PasteInvite);
    entry.cancelLabel = qtext(catalog.Close);
    entry.required = true;
    const dialogs::TextAnswer answer = dialogs::promptTextEntryDialog(host, entry);
    if (!answer.accepted) return;
    // The import reports through a callback that may run after the window or the dialog has gone.
    // The QPointer turns a destroyed window into null, which the callback tests before it uses
    // anything else.
    QPointer<mainWindow> self(this);
    importInvite(answer.text.toStdString(), [self, st, reload](const bridge::ImportedInvite& invite,
                                                               bool requestSent) {
      if (!self) return;
      namespace inv = norvex::invites;
      const std::string_view kind = invite.Kind;
      // The notice is placed over the manager if it still exists and over the main window
      // otherwise.
      QWidget* parent = st->dialog ? static_cast<QWidget*>(st->dialog.data()) : self.data();
      const catalog::Catalog& t = self->catalog;
      // The kind decides what is selected and which notice appears. Contact and mailbox invites
      // select the contact in the main window, while a channel invite selects the channel in the
      // manager. A kind that matches no branch ends without a notice.
      if (kind == inv::kKindDirectMessage) {
        self->setSelection("contact", invite.Contact.Fingerprint);
        const std::string label = viewmodels::displayLabel(invite.Contact);
        dialogs::showNoticeDialog(
            self->host, parent, qtext(t.ImportedContactTitle), QString(),
            qtext(viewmodels::formatOne(requestSent ? t.ContactRequestSent : t.ImportedContactBody,
                                        label)));
      } else if (kind == inv::kKindChannel) {
        st->selectedID = invite.Channel.ID;
        // The list widgets die with the dialog, so reload may run only while it exists. The window
        // refresh that follows is needed in both cases.
        if (st->dialog) reload();
        self->beginRefreshAll();
        dialogs::showNoticeDialog(
            self->host, parent, qtext(t.ImportedChannelTitle), QString(),
            qtext(viewmodels::importedChannelMessage(t, invite.ChannelAction, invite.Channel)));
      } else if (kind == inv::kKindMailboxLease || kind == inv::kKindMailboxDelegate ||
                 kind == inv::kKindMailboxLeaseRevoke || kind == inv::kKindMailboxServiceOffer) {
        self->setSelection("contact", invite.Contact.Fingerprint);
        const auto [title, text] = viewmodels::importedMailboxMessage(t, invite);
        dialogs::showNoticeDialog(self->host, parent, qtext(title), QString(), qtext(text));
      }
    });
  });
  connect(st->share, &QPushButton::clicked, dialog, [this, st] {
    if (!TrimSpace(st->selectedID).empty()) shareChannelByID(st->selectedID);
  });
  connect(st->leave, &QPushButton::clicked, dialog, [this, st, reload] {
    if (TrimSpace(st->selectedID).empty()) return;
    leaveChannelByID(st->selectedID);
    reload();
  });
  connect(st->status, &QPushButton::clicked, dialog, [this, st] {
    if (!TrimSpace(st->selectedID).empty()) showChannelStatusDialog(st->selectedID);
  });
  connect(st->queue, &QPushButton::clicked, dialog, [this, st] {
    if (!TrimSpace(st->selectedID).empty()) showChannelQueueDialog(st->selectedID);
  });
  connect(st->overview, &QPushButton::clicked, dialog,
          [this] { showChannelRefreshOverviewDialog(); });
  connect(st->refresh, &QPushButton::clicked, dialog, reload);
  connect(st->list, &QListWidget::itemDoubleClicked, dialog, openChat);
  connect(st->list, &QListWidget::customContextMenuRequested, dialog,
          [this, st, openChat](const QPoint& pos) {
            // A right-click on a row makes it current first, so the commands act on the row under
            // the pointer. A click on empty space has no item and keeps the present selection.
            if (QListWidgetItem* item = st->list->itemAt(pos)) st->list->setCurrentItem(item);
            QMenu menu(st->list);
            kit::configureFloatingMenu(&menu);
            const auto entry = [&menu](const std::string& text, std::function<void()> run) {
              QAction* a = menu.addAction(qtext(text));
              connect(a, &QAction::triggered, &menu, std::move(run));
            };
            // The menu goes through the hidden buttons instead of calling the commands itself, so
            // update's enabled states apply here too: leaving a channel that is not joined does
            // nothing.
            const auto clickOf = [](QPushButton* b) { return [b] { b->click(); }; };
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
            // The position arrives in the coordinates of the list's viewport, so it is mapped from
            // there and not from the list widget. The call blocks until the menu closes, which
            // lets the menu live on the stack.
            menu.exec(st->list->viewport()->mapToGlobal(pos));
          });

  // Starts on the channel open in the main window, if there is one; reload then finds its row.
  // With any other kind selected the ID stays blank and reload takes the first channel.
  if (selectedKind == "channel") st->selectedID = std::string(TrimSpace(selected));
  // Puts the pane and the buttons into the unselected state before loading, so a failed first
  // fetch leaves a consistent empty view.
  update(nullptr);
  reload();
  // A list that takes the keyboard when the dialog shows makes its first row current, which
  // would replace a selection the list does not hold.
  create->setFocus();
  dialogs::runModalDialog(dialog);
  // The dialog is a child of the window and would otherwise stay until the window closes. If it
  // was already destroyed, the QPointer gives null and the delete does nothing.
  delete dialog.data();
}

}  // namespace dovavarod::mainwindow
