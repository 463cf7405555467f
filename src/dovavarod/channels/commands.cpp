// The family itself (its calls and their scopes), the channel commands of the conversation
// (share, member invite, leave) and the three channel prompts.
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <algorithm>
#include <memory>
#include <set>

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
#include "norvex/base/text.h"

namespace dovavarod::channels {

using norvex::TrimSpace;
using norvex::channels::Channel;
using norvex::contacts::Contact;

namespace {

// The trailing row's buttons of a prompt, named as the kit names them.
QPushButton* promptButton(const QString& text, bool primary) {
  auto* b = new QPushButton(text);
  // The object name is the hook other code can find the button by; a secondary button keeps an
  // empty one.
  if (primary) b->setObjectName(QStringLiteral("primaryButton"));
  return b;
}

// Builds the password row both channel prompts share, so masking, clear button and context menu
// stay alike. The text is read by the prompt that made the field, after its dialog has finished.
QLineEdit* passwordField() {
  auto* field = new QLineEdit;
  field->setObjectName(QStringLiteral("channelPasswordField"));
  field->setEchoMode(QLineEdit::Password);
  field->setClearButtonEnabled(true);
  kit::configureLineEditContextMenu(field);
  return field;
}

}  // namespace

// Adds one row per contact in the order given, with no sorting or skipping, so row n is
// contacts[n]. promptChannelMemberInvite depends on this to turn currentIndex back into a contact.
// The short fingerprint beside the label tells apart two contacts who go by the same name.
QComboBox* newContactChoice(const std::vector<Contact>& contacts, const QString& objectName) {
  auto* list = new QComboBox;
  list->setObjectName(objectName);
  kit::configureComboBox(list);
  for (const auto& c : contacts) {
    list->addItem(qtext(viewmodels::displayLabel(c) + std::string(viewmodels::kSeparator) +
                        viewmodels::shortFingerprint(c.Fingerprint)));
  }
  return list;
}

// self_ holds a shared pointer to this object's address. A callback that may run late keeps a
// weak_ptr to it and locks it before touching the object, as the invite import in showManager
// does.
ChannelDialogs::ChannelDialogs(std::shared_ptr<ChannelsHost> host)
    : host_(std::move(host)), self_(std::make_shared<ChannelDialogs*>(this)) {}

// Ties the calls of one dialog to the widgets that must not be used while they run. The widgets
// are held through QPointer, so one destroyed before its call ends reads as null and is skipped by
// hold and release.
ChannelDialogs::ScopePtr ChannelDialogs::newScope(QDialog* dialog, std::vector<QWidget*> held) {
  auto scope = std::make_shared<Scope>();
  scope->dialog = dialog;
  for (QWidget* w : held) scope->held.emplace_back(w);
  return scope;
}

// Counts a call as started, for the whole family and for its scope. Each hold needs one matching
// release, or the scope's widgets stay disabled. A null scope, as shareChannel and leaveChannel
// pass, counts in running_ only.
void ChannelDialogs::hold(const ScopePtr& scope) {
  ++running_;
  if (!scope) return;
  ++scope->running;
  // While the dialog is opening the call is counted but nothing is greyed out. If a second call
  // starts after opening is cleared, it disables the widgets, and they come back only when both
  // calls have ended: running goes 1, 2, 1, 0.
  if (scope->opening || scope->disabled) return;
  scope->disabled = true;
  for (const QPointer<QWidget>& w : scope->held) {
    if (w) w->setEnabled(false);
  }
}

// Counts a call as ended and enables the widgets again once the scope's last call is done.
void ChannelDialogs::release(const ScopePtr& scope) {
  --running_;
  // The decrement sits inside the condition, so the order of the tests matters: null scope first,
  // then the count, then whether hold disabled anything at all.
  if (!scope || --scope->running > 0 || !scope->disabled) return;
  scope->disabled = false;
  for (const QPointer<QWidget>& w : scope->held) {
    // Enabling a container does not enable a child that was disabled on its own, so a button
    // switched off for the current selection stays off after the call.
    if (w) w->setEnabled(true);
  }
}

// Asks for a channel name or reference and a password; the title doubles as the text of the accept
// button. Both texts come back as typed, so the caller trims them. Closing the prompt gives a
// default target, and callers test accepted before using the rest.
ChannelDialogs::channelTarget ChannelDialogs::promptChannelTarget(const QString& title,
                                                                  const QString& caption) {
  const catalog::Catalog& catalog = texts();
  dialogs::PromptFrame frame = dialogs::newPromptDialog(
      dialogs(), nullptr, title,
      QStringLiteral("Enter the channel reference and optional password."), 460, 280);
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
  QObject::connect(accept, &QPushButton::clicked, dialog, tryAccept);
  // Return in the reference field goes through the same check as the button, so neither way
  // accepts a blank reference.
  QObject::connect(reference, &QLineEdit::returnPressed, dialog, tryAccept);
  QObject::connect(close, &QPushButton::clicked, dialog, &QDialog::reject);
  frame.root->addWidget(kit::buildTrailingDialogButtons({accept, close}));
  const int result = dialogs::runModalDialog(dialog);
  // The fields belong to the dialog, so they are read only when it still exists and was accepted.
  if (frame.dialog == nullptr || result != QDialog::Accepted) return {};
  return {reference->text().toStdString(), password->text().toStdString(), true};
}

// Returns "share", "invite", or an empty string when the prompt is closed. share compares against
// these exact literals, so the two places must change together.
std::string ChannelDialogs::promptChannelShareMode() {
  const catalog::Catalog& catalog = texts();
  dialogs::PromptFrame frame =
      dialogs::newPromptDialog(dialogs(), nullptr, qtext(catalog.ChannelInviteDialogTitle),
                               qtext(catalog.ChannelSharePromptBody), 540, 220);
  QDialog* dialog = frame.dialog;
  std::string mode;
  kit::ButtonRow row = kit::newDialogButtonRow();
  QPushButton* share = promptButton(qtext(catalog.ChannelShare), true);
  QPushButton* invite = promptButton(qtext(catalog.ChannelMemberInvite), false);
  QPushButton* close = promptButton(qtext(catalog.Close), false);
  for (QPushButton* b : {share, invite, close}) row.layout->addWidget(b);
  // The handlers write to the local mode by reference. That works because runModalDialog returns
  // its result, and so ends the prompt, before mode goes out of scope.
  QObject::connect(share, &QPushButton::clicked, dialog, [dialog, &mode] {
    mode = "share";
    dialog->accept();
  });
  QObject::connect(invite, &QPushButton::clicked, dialog, [dialog, &mode] {
    mode = "invite";
    dialog->accept();
  });
  QObject::connect(close, &QPushButton::clicked, dialog, &QDialog::reject);
  frame.root->addWidget(row.widget);
  const int result = dialogs::runModalDialog(dialog);
  if (frame.dialog == nullptr || result != QDialog::Accepted) return {};
  return mode;
}

// Lets the user pick one of the candidates and returns that contact's fingerprint as the
// reference. The candidates must not change between filling the list and reading the index.
ChannelDialogs::channelTarget ChannelDialogs::promptChannelMemberInvite(
    const std::vector<Contact>& candidates) {
  const catalog::Catalog& catalog = texts();
  dialogs::PromptFrame frame = dialogs::newPromptDialog(
      dialogs(), nullptr, qtext(catalog.ChannelMemberInvite),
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
  QObject::connect(accept, &QPushButton::clicked, dialog, &QDialog::accept);
  QObject::connect(close, &QPushButton::clicked, dialog, &QDialog::reject);
  frame.root->addWidget(kit::buildTrailingDialogButtons({accept, close}));
  const int result = dialogs::runModalDialog(dialog);
  if (frame.dialog == nullptr || result != QDialog::Accepted) return {};
  // currentIndex is -1 when nothing is chosen, as with an empty list; that counts as a cancel.
  const int at = list->currentIndex();
  if (at < 0 || at >= static_cast<int>(candidates.size())) return {};
  // The full fingerprint is taken from the candidates, since the row's text holds only the
  // shortened one.
  return {candidates[static_cast<size_t>(at)].Fingerprint, password->text().toStdString(), true};
}

// Creates an invite bundle for the channel and hands it to the host to display. The ID and
// password are trimmed into copies the task owns, so the caller's strings need not outlive this
// call. A blank password reaches CreateChannelInvite as an empty string.
void ChannelDialogs::showShareChannelInvite(const ScopePtr& scope, const std::string& id,
                                            const std::string& password) {
  call<norvex::invites::Bundle>(
      scope,
      [ref = std::string(TrimSpace(id)), pass = std::string(TrimSpace(password))](
          norvex::app::Channels& ch, const norvex::Context& ctx) {
        return ch.CreateChannelInvite(ctx, ref, pass);
      },
      [this](norvex::Result<norvex::invites::Bundle> bundle) {
        if (!bundle) {
          dialogs::showError(dialogs(), bundle.error());
          return;
        }
        host_->showInviteBundle(qtext(texts().ChannelInviteDialogTitle),
                                qtext(texts().ChannelInviteDialogBody), *bundle);
      });
}

// Runs a chain of three calls with a prompt in between: list the members, choose a contact, add
// it, send the invite. Each outcome is reported through then. A failure sets error, a cancel sets
// neither error nor invited, and success sets invited along with channel and contact.
void ChannelDialogs::inviteChannelMember(const ScopePtr& scope, const std::string& id,
                                         std::function<void(const channelInvite&)> then) {
  const std::string ref(TrimSpace(id));
  using Members = norvex::app::ChannelMembers;
  call<Members>(
      scope,
      [ref](norvex::app::Channels& ch, const norvex::Context& ctx) {
        return ch.ListChannelMembers(ctx, ref);
      },
      [this, scope, ref, then](norvex::Result<Members> members) {
        channelInvite out;
        if (!members) {
          out.error = members.error();
          then(out);
          return;
        }
        // The transparent comparator lets contains take a string_view, so the lookup below builds
        // no string for each contact.
        std::set<std::string, std::less<>> inChannel;
        for (const auto& m : members->second) inChannel.emplace(TrimSpace(m.Fingerprint));
        std::vector<Contact> candidates;
        // Offers the contacts that are not in the channel yet, comparing trimmed fingerprints on
        // both sides. With members A and B and contacts A, C and one without a fingerprint, only C
        // is offered.
        for (const Contact& c : host_->contacts()) {
          const std::string_view fp = TrimSpace(c.Fingerprint);
          if (!fp.empty() && !inChannel.contains(fp)) candidates.push_back(c);
        }
        // An empty choice is reported as an error instead of opening a prompt with nothing to
        // pick.
        if (candidates.empty()) {
          out.error = norvex::NewError("no non-member contacts available");
          then(out);
          return;
        }
        const channelTarget chosen = promptChannelMemberInvite(candidates);
        // A cancel passes on the untouched result: no error and no channel, which share treats as
        // nothing to report.
        if (!chosen.accepted) {
          then(out);
          return;
        }
        const std::string fingerprint(TrimSpace(chosen.reference));
        const std::string pass(TrimSpace(chosen.password));
        // Two steps the user sees as one: the roster change, then the invite as a direct
        // message. An invite that fails leaves the member added, and the caller shows the
        // changed channel.
        call<Channel>(
            scope,
            [ref, fingerprint](norvex::app::Channels& ch, const norvex::Context& ctx) {
              return ch.AddChannelMember(ctx, ref, fingerprint);
            },
            [this, scope, fingerprint, pass, then](norvex::Result<Channel> added) {
              // A fresh result for the add step; it hides the outer one, which belongs to the
              // member listing.
              channelInvite out;
              if (!added) {
                out.error = added.error();
                then(out);
                return;
              }
              // The channel is stored before the invite is sent, so a failed send still carries
              // it. A channel ID next to an error therefore means the roster did change.
              out.channel = *added;
              call<norvex::app::ChannelInviteSent>(
                  scope,
                  [id = added->ID, fingerprint, pass](norvex::app::Channels& ch,
                                                      const norvex::Context& ctx) {
                    return ch.SendChannelInviteDirect(ctx, id, fingerprint, pass);
                  },
                  [out, then](norvex::Result<norvex::app::ChannelInviteSent> sent) mutable {
                    // The lambda is mutable because it completes its own copy of the result,
                    // captured with the channel already in it.
                    if (!sent) {
                      out.error = sent.error();
                      then(out);
                      return;
                    }
                    out.contact = sent->Contact;
                    out.invited = true;
                    then(out);
                  });
            });
      });
}

// Expects a result with invited set, since it names both the channel and the contact, and those
// are filled in only along that path.
void ChannelDialogs::showChannelMemberInvited(const channelInvite& invite) {
  const catalog::Catalog& catalog = texts();
  dialogs::showNoticeDialog(
      dialogs(), host_->parentWindow(),
      qtext(catalog.ChannelStatus + " #" + viewmodels::channelDisplayLabel(invite.channel)),
      QString(),
      qtext(viewmodels::formatOne(catalog.ChannelMemberInvited,
                                  viewmodels::displayLabel(invite.contact))));
}

// Has no dialog whose widgets need holding, so it passes a null scope; the manager calls share
// with its own.
void ChannelDialogs::shareChannel(const std::string& id) { share(nullptr, id); }

// Looks the channel up, asks which way to share, then follows that way. A blank ID does nothing,
// and closing either prompt ends the command quietly.
void ChannelDialogs::share(const ScopePtr& scope, const std::string& id) {
  const std::string wanted(TrimSpace(id));
  if (wanted.empty()) return;
  // The channel as the store has it now: the manager may have created it a moment ago.
  const std::shared_ptr<bridge::Backend> backend = host_->backend();
  call<std::vector<Channel>>(
      scope,
      [backend](norvex::app::Channels&, const norvex::Context& ctx) {
        return backend->Channels(ctx);
      },
      [this, scope, wanted](norvex::Result<std::vector<Channel>> list) {
        if (!list) {
          dialogs::showError(dialogs(), list.error());
          return;
        }
        const auto found = std::ranges::find_if(
            *list, [&](const Channel& ch) { return TrimSpace(ch.ID) == wanted; });
        // A channel the store no longer lists ends the command without a message.
        if (found == list->end()) return;
        const Channel channel = *found;
        const std::string mode = promptChannelShareMode();
        const catalog::Catalog& catalog = texts();
        if (mode == "share") {
          const dialogs::TextAnswer password = dialogs::promptOptionalValue(
              dialogs(), qtext(catalog.ChannelShare), qtext(catalog.OptionalPassword),
              qtext(catalog.ChannelShare), QLineEdit::Password);
          // accepted separates a closed prompt from an empty password: the first stops here, the
          // second goes on to make an invite without one.
          if (!password.accepted) return;
          showShareChannelInvite(scope, channel.ID, password.text.toStdString());
        } else if (mode == "invite") {
          inviteChannelMember(scope, channel.ID, [this](const channelInvite& result) {
            if (result.error) {
              dialogs::showError(dialogs(), result.error);
              // An add whose invite failed changed the roster: the window shows it.
              if (!result.channel.ID.empty()) host_->refreshWindow();
              return;
            }
            // Neither error nor invited means the user closed the contact prompt, so nothing
            // changed and nothing is shown.
            if (!result.invited) return;
            host_->refreshWindow();
            showChannelMemberInvited(result);
          });
        }
      });
}

void ChannelDialogs::leaveChannel(const std::string& id) { leave(nullptr, id, nullptr); }

// Parts the channel and refreshes the window if that worked. then runs after success and failure
// alike, but not for a blank ID, where no call is started.
void ChannelDialogs::leave(const ScopePtr& scope, const std::string& id,
                           std::function<void()> then) {
  const std::string ref(TrimSpace(id));
  if (ref.empty()) return;
  call<Channel>(
      scope,
      [ref](norvex::app::Channels& ch, const norvex::Context& ctx) {
        return ch.PartChannel(ctx, ref);
      },
      [this, then](norvex::Result<Channel> left) {
        if (!left) {
          dialogs::showError(dialogs(), left.error());
        } else {
          host_->refreshWindow();
        }
        // Runs last, after the error dialog or the window refresh; the manager uses it to reload
        // its list.
        if (then) then();
      });
}

}  // namespace dovavarod::channels
