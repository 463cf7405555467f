// The Channel Status dialog: one channel's members and removed members, its refresh summary and
// the details of the selected ones, and the owner's recovery actions (refresh invites, invite,
// remove, rekey) or, on a member's profile, applying the owner's latest refresh.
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
#include "dovavarod/dialogs/prompts.h"
#include "dovavarod/images/badges.h"
#include "dovavarod/kit/chrome.h"
#include "dovavarod/viewmodels/channel_texts.h"
#include "dovavarod/viewmodels/contact_texts.h"
#include "dovavarod/viewmodels/sidebar_labels.h"
#include "dovavarod/viewmodels/signatures.h"
#include "norvex/base/format.h"
#include "norvex/base/text.h"

namespace dovavarod::channels {

using norvex::TrimSpace;
using norvex::channels::Channel;
using norvex::channels::Member;
using norvex::channels::PresenceEntry;
using norvex::channels::RefreshStatusReport;
using norvex::exchange::RefreshDispatch;

namespace {

// Shared by the dialog's lambdas and kept alive by them. A reload replaces members, removed,
// channel and report together; update then derives the texts and the enabled buttons from them and
// from the two selections.
struct channelStatusState {
  QPointer<QDialog> dialog;
  ChannelDialogs::ScopePtr scope;
  std::string ref;
  // The two selections are independent fingerprints, empty for none. Fingerprints outlast a
  // reload, while row numbers can shift when the members are sorted again.
  std::string selectedMember;
  std::string selectedRemoved;
  // Comes with the member list and names the card when no member is selected. The role that
  // decides the buttons is read from the report's channel instead.
  Channel channel;
  // Row i of memberList is members[i], and row i of removedList is removed[i]; the row handlers
  // depend on it.
  std::vector<Member> members;
  std::vector<PresenceEntry> removed;
  RefreshStatusReport report;
  // Covers both selections, the summary and the texts of each row; equal values let a reload skip
  // the rebuild.
  uint64_t signature = 0;
  // The owner's and the member's buttons wait for the first load that succeeded.
  bool loaded = false;
  // The widgets belong to the dialog through its layouts, so these pointers are good only while
  // the dialog exists.
  QListWidget* memberList = nullptr;
  QListWidget* removedList = nullptr;
  kit::UtilityHeaderCard card;
  QLabel* summary = nullptr;
  QLabel* memberDetails = nullptr;
  QLabel* removedDetails = nullptr;
  QPushButton* send = nullptr;
  QPushButton* sendStale = nullptr;
  QPushButton* sendGeneric = nullptr;
  QPushButton* sendStaleGeneric = nullptr;
  QPushButton* invite = nullptr;
  QPushButton* remove = nullptr;
  QPushButton* rekey = nullptr;
  QPushButton* apply = nullptr;
  QPushButton* refresh = nullptr;
};

// Adds a section heading to the layout, which takes it over; the callers here have no use for the
// returned widget.
QWidget* withSection(QVBoxLayout* layout, const std::string& text) {
  QLabel* label = kit::newPlainLabel(qtext(text), QStringLiteral("sectionLabel"), false);
  layout->addWidget(label);
  return label;
}

// Adds an inset panel holding one empty label and returns the label, which update fills later.
// Plain text format keeps nicknames and other outside text from being rendered as markup.
QLabel* insetLabel(QVBoxLayout* layout) {
  kit::Panel panel = kit::buildNamedDialogInsetPanel(QStringLiteral("inspectorPanel"));
  QLabel* label = kit::newPlainLabel(QString(), QStringLiteral("dialogInfoText"), true);
  label->setTextFormat(Qt::PlainText);
  panel.layout->addWidget(label);
  layout->addWidget(panel.widget);
  return label;
}

}  // namespace

void ChannelDialogs::showStatus(const std::string& ref) {
  const catalog::Catalog& catalog = texts();
  auto st = std::make_shared<channelStatusState>();
  st->ref = ref;
  // Becomes null if the parent destroys the dialog first, which makes the final delete harmless.
  QPointer<QDialog> dialog(new QDialog(host_->parentWindow()));
  st->dialog = dialog;
  const QString title = qtext(catalog.ChannelsDialogTitle + " \u00b7 " + catalog.ChannelStatus);
  QVBoxLayout* root =
      channelDialogShell(dialog, "channelStatusDialog", title, qtext(catalog.ChannelStatus),
                         qtext(catalog.ChannelStatusDialogBody), 980, 580);
  auto* splitter = new QSplitter(Qt::Horizontal);
  splitter->setChildrenCollapsible(false);
  splitter->setHandleWidth(1);
  auto* left = new QWidget;
  auto* leftLayout = newChannelPane<QVBoxLayout>(left);
  withSection(leftLayout, catalog.ChannelMembers);
  st->memberList = new QListWidget;
  st->memberList->setObjectName(QStringLiteral("inspectorList"));
  // Stretch 2 against 1 below: the members get two thirds of the spare height and the removed
  // members one third.
  leftLayout->addWidget(st->memberList, 2);
  withSection(leftLayout, catalog.ChannelRemovedMembers);
  st->removedList = new QListWidget;
  st->removedList->setObjectName(QStringLiteral("inspectorList"));
  leftLayout->addWidget(st->removedList, 1);
  auto* grid = new QWidget;
  auto* gridLayout = newChannelPane<QGridLayout>(grid);
  st->send = channelGridButton(catalog.ChannelRefreshSend);
  st->sendStale = channelGridButton(catalog.ChannelRefreshSendStale);
  st->sendGeneric = channelGridButton(catalog.ChannelRefreshSendGeneric);
  st->sendStaleGeneric = channelGridButton(catalog.ChannelRefreshSendStaleGeneric);
  st->invite = channelGridButton(catalog.ChannelMemberInvite);
  st->remove = channelGridButton(catalog.ChannelMemberRemove);
  st->rekey = channelGridButton(catalog.ChannelRekey);
  st->apply = channelGridButton(catalog.ChannelRefreshApply);
  st->refresh = channelGridButton(catalog.Refresh);
  // The order here is the order on screen. The count in the loop below has to match the number of
  // entries.
  QPushButton* const order[] = {st->send,   st->sendStale, st->sendGeneric, st->sendStaleGeneric,
                                st->invite, st->remove,    st->rekey,       st->apply,
                                st->refresh};
  // Fills two columns row by row: remove, at index 5, lands in row 2, column 1, and refresh, at
  // index 8, stands alone in row 4, column 0.
  for (int i = 0; i < 9; ++i) gridLayout->addWidget(order[i], i / 2, i % 2);
  leftLayout->addWidget(grid);
  st->scope = newScope(dialog, {grid});

  auto* right = new QWidget;
  auto* rightLayout = newChannelPane<QVBoxLayout>(right);
  st->card = kit::buildUtilityHeaderCard(qtext(catalog.ChannelStatus),
                                         qtext(catalog.NoChannelMemberSelected));
  rightLayout->addWidget(st->card.widget);
  st->summary = insetLabel(rightLayout);
  withSection(rightLayout, catalog.ChannelMemberDetails);
  st->memberDetails = insetLabel(rightLayout);
  withSection(rightLayout, catalog.ChannelRemovedDetails);
  st->removedDetails = insetLabel(rightLayout);
  rightLayout->addStretch(1);
  finishChannelDialogShell(dialog, root, splitter, left, right, grid, {340, 640},
                           qtext(catalog.Close));

  // Finds a member by exact fingerprint, or null. The pointer goes into st->members and is dead
  // once a reload replaces that vector, so use it at once and don't keep it.
  const auto memberOf = [st](const std::string& fp) -> const Member* {
    for (const Member& m : st->members) {
      if (m.Fingerprint == fp) return &m;
    }
    return nullptr;
  };
  // Redraws the summary, the buttons and both detail panels from the state, without reading
  // anything. It runs from both row handlers, from the reload, and once before the first load.
  const auto update = [this, st, memberOf] {
    const catalog::Catalog& catalog = texts();
    st->summary->setText(st->loaded
                             ? qtext(viewmodels::formatChannelRefreshSummary(catalog, st->report))
                             : QString());
    const Channel& reportChannel = st->report.Presence.Channel;
    const std::string role(TrimSpace(reportChannel.Role));
    // Owner actions need a successful load as well as the role, since the report is still empty
    // until then.
    const bool owner = st->loaded && role == "owner";
    const Member* shown = memberOf(st->selectedMember);
    // Trimmed and lowercased before comparing, so a member role of " Owner " also counts as the
    // owner and can't be removed. A selection that matches no member isn't removable either.
    const bool removable =
        shown != nullptr && TrimSpace(norvex::ToLower(TrimSpace(shown->Role))) != "owner";
    for (QPushButton* b :
         {st->send, st->sendStale, st->sendGeneric, st->sendStaleGeneric, st->invite, st->rekey}) {
      b->setEnabled(owner);
    }
    st->remove->setEnabled(owner && removable);
    // An empty role enables neither the owner's buttons nor this one.
    st->apply->setEnabled(st->loaded && role != "owner" && !role.empty());
    if (!TrimSpace(st->selectedMember).empty()) {
      if (shown != nullptr) {
        st->card.title->setText(qtext(viewmodels::memberListText(*shown)));
        st->card.state->setText(qtext(viewmodels::memberStateText(reportChannel, *shown)));
        st->memberDetails->setText(
            qtext(viewmodels::formatChannelMemberDetails(catalog, reportChannel, *shown)));
      }
    } else {
      // No member selected: the card describes the channel, or shows the generic title while no
      // name is known.
      const std::string_view name = TrimSpace(st->channel.Name);
      if (!name.empty()) {
        st->card.title->setText(qtext(catalog.ChannelStatus + " #" + std::string(name)));
        st->card.state->setText(qtext(viewmodels::channelStateText(
            catalog.JoinedState, catalog.NotJoinedState, st->channel)));
      } else {
        st->card.title->setText(qtext(catalog.ChannelStatus));
        st->card.state->setText(qtext(catalog.NoChannelMemberSelected));
      }
      st->memberDetails->clear();
    }
    // Cleared first, so a selection that is no longer among the removed members leaves the panel
    // empty.
    st->removedDetails->clear();
    if (!TrimSpace(st->selectedRemoved).empty()) {
      for (const PresenceEntry& e : st->removed) {
        if (e.Fingerprint == st->selectedRemoved) {
          st->removedDetails->setText(qtext(viewmodels::formatRemovedChannelMemberDetails(e)));
          break;
        }
      }
    }
  };
  // Row -1 or a row past the end clears the selection. Otherwise the fingerprint is stored before
  // update, which looks the member up by it.
  QObject::connect(st->memberList, &QListWidget::currentRowChanged, dialog, [st, update](int row) {
    if (row >= 0 && row < static_cast<int>(st->members.size())) {
      st->selectedMember = st->members[static_cast<size_t>(row)].Fingerprint;
    } else {
      st->selectedMember.clear();
    }
    update();
  });
  QObject::connect(st->removedList, &QListWidget::currentRowChanged, dialog, [st, update](int row) {
    if (row >= 0 && row < static_cast<int>(st->removed.size())) {
      st->selectedRemoved = st->removed[static_cast<size_t>(row)].Fingerprint;
    } else {
      st->selectedRemoved.clear();
    }
    update();
  });

  // The members and the report, read in one task and shown; then runs after, whether or not the
  // read succeeded.
  using Loaded = std::pair<norvex::app::ChannelMembers, RefreshStatusReport>;
  // Calls then after the widgets are up to date, so a caller can put a message over what update
  // wrote. Each path ends with it: failure, unchanged data and rebuild. A null then is allowed and
  // skipped.
  const auto reload = [this, st, update](std::function<void()> then) {
    call<Loaded>(
        st->scope,
        [ref = st->ref](norvex::app::Channels& ch,
                        const norvex::Context& ctx) -> norvex::Result<Loaded> {
          // Both reads must succeed before anything is replaced, so the members and the report
          // shown come from the same load.
          auto members = ch.ListChannelMembers(ctx, TrimSpace(ref));
          if (!members) return norvex::Fail(members.error());
          auto report = ch.ChannelRefreshStatusReport(ctx, TrimSpace(ref));
          if (!report) return norvex::Fail(report.error());
          return Loaded{std::move(*members), std::move(*report)};
        },
        [this, st, update, then](norvex::Result<Loaded> loaded) {
          // On failure the error is shown and the previous rows stay; loaded is not set, so after
          // a failed first load the action buttons remain disabled.
          if (!loaded) {
            dialogs::showError(dialogs(), loaded.error());
            if (then) then();
            return;
          }
          // Taken before the vector named texts is declared, which hides the texts() method from
          // there on.
          const catalog::Catalog& catalog = texts();
          norvex::app::ChannelMembers& members = loaded->first;
          RefreshStatusReport& report = loaded->second;
          // Sorted before the texts are gathered, so the signature is taken over the order in
          // which the list shows the members.
          viewmodels::sortChannelMembers(members.second);
          std::vector<PresenceEntry> removed;
          // Only entries whose kind is exactly "removed" go to the second list, in the order the
          // report has them.
          for (const PresenceEntry& e : report.Presence.Entries) {
            if (e.Kind == "removed") removed.push_back(e);
          }
          std::vector<std::string> texts;
          // Three leading strings and two per row: 5 members and 1 removed member make 3 + 2 * 6 =
          // 15.
          texts.reserve(3 + 2 * (members.second.size() + removed.size()));
          // Slots 0 and 1 hold the selections and are rewritten by index at the end of the
          // rebuild, so no string may be put in front of them.
          texts.emplace_back(TrimSpace(st->selectedMember));
          texts.emplace_back(TrimSpace(st->selectedRemoved));
          texts.push_back(viewmodels::formatChannelRefreshSummary(catalog, report));
          for (const Member& m : members.second) {
            texts.push_back(viewmodels::memberListText(m));
            texts.push_back(
                viewmodels::formatChannelMemberDetails(catalog, report.Presence.Channel, m));
          }
          for (const PresenceEntry& e : removed) {
            texts.push_back(viewmodels::removedChannelMemberListText(e));
            texts.push_back(viewmodels::formatRemovedChannelMemberDetails(e));
          }
          const uint64_t sig = viewmodels::uiStringsRefreshSignature(texts);
          // The first successful load always goes on to the rebuild, because the buttons are
          // enabled only through update, whatever the signature happens to be.
          const bool firstLoad = !st->loaded;
          st->loaded = true;
          if (sig == st->signature && !firstLoad) {
            if (then) then();
            return;
          }
          st->signature = sig;
          // The moves come after the signature, whose texts were made from these same objects.
          st->members = std::move(members.second);
          st->channel = std::move(members.first);
          st->report = std::move(report);
          st->removed = std::move(removed);
          // Copies, because the row handlers that run below write to both selections.
          const std::string notedMember = st->selectedMember;
          const std::string notedRemoved = st->selectedRemoved;
          {
            // Both lists are silenced until they are refilled; clearing them would otherwise call
            // the handlers with a changing row and lose the selections. refillList doesn't fit
            // here, as these rows also carry icons.
            const QSignalBlocker quietMembers(st->memberList);
            const QSignalBlocker quietRemoved(st->removedList);
            st->memberList->clear();
            st->removedList->clear();
            for (const Member& m : st->members) {
              auto* item = new QListWidgetItem(qtext(viewmodels::memberListText(m)));
              // Removed members pass their state and true as the last argument, current members an
              // empty state and false. A null icon leaves the row with its text only.
              const QIcon icon = images::memberBadgeIcon(qtext(m.Nickname), qtext(m.Fingerprint),
                                                         qtext(m.Role), QString(), false);
              if (!icon.isNull()) item->setIcon(icon);
              st->memberList->addItem(item);
            }
            for (const PresenceEntry& e : st->removed) {
              auto* item = new QListWidgetItem(qtext(viewmodels::removedChannelMemberListText(e)));
              const QIcon icon = images::memberBadgeIcon(qtext(e.Nickname), qtext(e.Fingerprint),
                                                         qtext(e.Role), qtext(e.State), true);
              if (!icon.isNull()) item->setIcon(icon);
              st->removedList->addItem(item);
            }
            // With no current row, each setCurrentRow below is a real change and emits the signal
            // that leads to update.
            st->memberList->setCurrentRow(-1);
            st->removedList->setCurrentRow(-1);
          }
          // A removed member that is no longer listed is not selected again; the update run by the
          // member branches below then leaves its details empty.
          const int removedRow = rowOf(st->removed, notedRemoved,
                                       [](const PresenceEntry& e) { return e.Fingerprint; });
          if (removedRow >= 0) st->removedList->setCurrentRow(removedRow);
          const int memberRow =
              rowOf(st->members, notedMember, [](const Member& m) { return m.Fingerprint; });
          // Each of the four branches ends in update, either directly or through the row handler,
          // so the new report reaches the summary and the buttons whatever happened to the
          // selection.
          if (memberRow >= 0) {
            st->memberList->setCurrentRow(memberRow);
          } else if (st->members.empty()) {
            st->selectedMember.clear();
            update();
          } else if (!TrimSpace(notedMember).empty()) {
            update();
          } else {
            // No member was selected, as on the first load or after a removal: the first one is
            // taken.
            st->selectedMember = st->members.front().Fingerprint;
            st->memberList->setCurrentRow(0);
          }
          // Kept as the selection now stands, so an unchanged reload rebuilds nothing.
          texts[0] = std::string(TrimSpace(st->selectedMember));
          // Only the selections can have changed since the texts were gathered, so replacing the
          // two slots is enough and the row texts are reused.
          texts[1] = std::string(TrimSpace(st->selectedRemoved));
          st->signature = viewmodels::uiStringsRefreshSignature(texts);
          if (then) then();
        });
  };

  // The password is optional: callers stop only when the prompt wasn't accepted, and an accepted
  // empty text is passed on as an empty password.
  const auto askPassword = [this](const std::string& titleText) {
    return dialogs::promptOptionalValue(dialogs(), qtext(titleText),
                                        qtext(texts().OptionalPassword), qtext(titleText),
                                        QLineEdit::Password);
  };
  // Takes the channel from the finished operation's result, not from the state.
  const auto noticeTitle = [this](const Channel& ch) {
    return qtext(texts().ChannelStatus + " #" + viewmodels::channelDisplayLabel(ch));
  };
  using SendOp = norvex::Result<std::vector<RefreshDispatch>> (norvex::app::Channels::*)(
      const norvex::Context&, std::string_view, std::string_view);
  // The four ways to send share one signature, so one handler serves them all through a member
  // pointer.
  const std::pair<QPushButton*, SendOp> sends[] = {
      {st->send, &norvex::app::Channels::SendChannelRefreshInvites},
      {st->sendStale, &norvex::app::Channels::SendStaleChannelRefreshInvites},
      {st->sendGeneric, &norvex::app::Channels::SendChannelGenericRefreshInvites},
      {st->sendStaleGeneric, &norvex::app::Channels::SendStaleChannelGenericRefreshInvites},
  };
  for (const auto& [b, op] : sends) {
    QObject::connect(b, &QPushButton::clicked, dialog,
                     [this, st, reload, askPassword, op, text = b->text().toStdString()] {
                       // Asked before the task starts, so cancelling sends nothing. The ref and
                       // the password are then copied into the task.
                       const dialogs::TextAnswer pass = askPassword(text);
                       if (!pass.accepted) return;
                       call<std::vector<RefreshDispatch>>(
                           st->scope,
                           [op, ref = st->ref, password = pass.text.toStdString()](
                               norvex::app::Channels& ch, const norvex::Context& ctx) {
                             return (ch.*op)(ctx, TrimSpace(ref), password);
                           },
                           [this, st, reload](norvex::Result<std::vector<RefreshDispatch>> sent) {
                             if (!sent) {
                               dialogs::showError(dialogs(), sent.error());
                               return;
                             }
                             // Cleared ahead of the reload, so that a rebuild can write the
                             // details anew; afterwards it would wipe them.
                             st->memberDetails->clear();
                             host_->refreshWindow();
                             // After the reload, whose new rows would put the selected member's
                             // state over what was sent.
                             reload([st, summary = viewmodels::channelRefreshDispatchSummary(
                                             *sent)] { st->card.state->setText(qtext(summary)); });
                           });
                     });
  }
  // The callback has three outcomes: an error, possibly after the member was added; no error and
  // no invite, where nothing changes; and a sent invite, where the new member is selected.
  QObject::connect(st->invite, &QPushButton::clicked, dialog, [this, st, reload] {
    inviteChannelMember(st->scope, st->ref, [this, st, reload](const channelInvite& result) {
      if (result.error) {
        dialogs::showError(dialogs(), result.error);
        // The add went through and only its invite failed: the roster shows the new member.
        if (!result.channel.ID.empty()) {
          host_->refreshWindow();
          reload(nullptr);
        }
        return;
      }
      if (!result.invited) return;
      // Set before the reload, which then looks for this fingerprint among the new rows and
      // selects the new member.
      st->selectedMember = result.contact.Fingerprint;
      host_->refreshWindow();
      // The result is copied, since the callback only has a reference to it and the notice is
      // shown after the reload.
      reload([this, result] { showChannelMemberInvited(result); });
    });
  });
  QObject::connect(
      st->remove, &QPushButton::clicked, dialog, [this, st, reload, askPassword, noticeTitle] {
        // Copied before the prompt opens, so the removal applies to the member selected at the
        // click.
        const std::string fp = st->selectedMember;
        if (TrimSpace(fp).empty()) return;
        const dialogs::TextAnswer pass = askPassword(texts().ChannelMemberRemove);
        if (!pass.accepted) return;
        // Read before the task and carried along, so the notice can name the member after the
        // selection has been cleared.
        const std::string label = host_->contactLabel(fp);
        call<norvex::app::ChannelRefreshSent>(
            st->scope,
            [ref = st->ref, fp, password = pass.text.toStdString()](norvex::app::Channels& ch,
                                                                    const norvex::Context& ctx) {
              return ch.RemoveChannelMemberAndSendRefresh(ctx, TrimSpace(ref), fp, password);
            },
            [this, st, reload, noticeTitle,
             label](norvex::Result<norvex::app::ChannelRefreshSent> done) {
              if (!done) {
                dialogs::showError(dialogs(), done.error());
                // A removal whose refresh could not go out has still changed the roster.
                reload(nullptr);
                return;
              }
              // With the selection empty, the reload takes the first remaining member instead of
              // looking for the removed one. The changed selection also changes the signature, so
              // the rebuild is not skipped.
              st->selectedMember.clear();
              host_->refreshWindow();
              // The result is copied into the continuation, which runs only after the second read
              // has finished. The notice counts the entries in done.second.
              reload([this, noticeTitle, label, done = *done] {
                dialogs::showNoticeDialog(dialogs(), host_->parentWindow(), noticeTitle(done.first),
                                          QString(),
                                          qtext(norvex::Sprintf(texts().ChannelMemberRemoved, label,
                                                                done.second.size())));
              });
            });
      });
  // Works on the whole channel, so unlike the removal it needs no selected member and leaves the
  // selection alone.
  QObject::connect(
      st->rekey, &QPushButton::clicked, dialog, [this, st, reload, askPassword, noticeTitle] {
        const dialogs::TextAnswer pass = askPassword(texts().ChannelRekey);
        if (!pass.accepted) return;
        call<norvex::app::ChannelRefreshSent>(
            st->scope,
            [ref = st->ref, password = pass.text.toStdString()](norvex::app::Channels& ch,
                                                                const norvex::Context& ctx) {
              return ch.RekeyChannelAndSendRefresh(ctx, TrimSpace(ref), password);
            },
            [this, reload, noticeTitle](norvex::Result<norvex::app::ChannelRefreshSent> done) {
              if (!done) {
                dialogs::showError(dialogs(), done.error());
                // Reloaded after a failure too, so the dialog shows whatever state the call left
                // behind.
                reload(nullptr);
                return;
              }
              host_->refreshWindow();
              reload([this, noticeTitle, done = *done] {
                dialogs::showNoticeDialog(
                    dialogs(), host_->parentWindow(), noticeTitle(done.first), QString(),
                    qtext(norvex::Sprintf(texts().ChannelRekeyed,
                                          viewmodels::channelDisplayLabel(done.first),
                                          done.second.size())));
              });
            });
      });
  // The member's counterpart of the send buttons: it needs no password, and update enables it only
  // for a known role other than owner.
  QObject::connect(st->apply, &QPushButton::clicked, dialog, [this, st, reload] {
    call<norvex::app::ChannelInviteAccepted>(
        st->scope,
        [ref = st->ref](norvex::app::Channels& ch, const norvex::Context& ctx) {
          return ch.AcceptLatestChannelRefresh(ctx, TrimSpace(ref));
        },
        [this, st, reload](norvex::Result<norvex::app::ChannelInviteAccepted> done) {
          if (!done) {
            dialogs::showError(dialogs(), done.error());
            return;
          }
          st->memberDetails->clear();
          host_->refreshWindow();
          // The message is written after the reload, as update would otherwise replace the card's
          // state line.
          reload([this, st, done = *done] {
            st->card.state->setText(
                qtext(viewmodels::importedChannelMessage(texts(), done.Action, done.Channel)));
          });
        });
  });
  // Wrapped because reload takes a continuation, which a plain refresh doesn't have.
  QObject::connect(st->refresh, &QPushButton::clicked, dialog, [reload] { reload(nullptr); });

  // Draws the state before any load: empty summary, generic card title and the action buttons
  // disabled. Without it they would stay enabled until the first load is back, or for good if it
  // fails.
  update();
  reload(nullptr);
  st->scope->opening = false;
  dialogs::runModalDialog(dialog);
  // Does nothing if the dialog was already destroyed with its parent.
  delete dialog.data();
}

}  // namespace dovavarod::channels
