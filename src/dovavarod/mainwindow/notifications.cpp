// The two announcement passes after each refresh, the announcements of a message and of a
// contact request, the quick-reply popup and its send.
#include <QDialog>
#include <QLineEdit>

#include "dovavarod/dialogs/notices.h"
#include "dovavarod/dialogs/prompts.h"
#include "dovavarod/mainwindow/main_window.h"
#include "dovavarod/mainwindow/text_internal.h"
#include "dovavarod/viewmodels/notify_rules.h"
#include "norvex/base/text.h"

namespace dovavarod::mainwindow {
namespace {

using norvex::TrimSpace;
namespace vm = viewmodels;

// The trimmed nickname, or the fingerprint when nothing is left: "  Ann " gives "Ann", and "   "
// gives the fingerprint.
std::string nameOf(const norvex::contacts::Contact& c) {
  const std::string_view nick = TrimSpace(c.Nickname);
  return std::string(nick.empty() ? std::string_view(c.Fingerprint) : nick);
}

}  // namespace

void mainWindow::maybeNotifyInboundMessagesFrom(
    const std::vector<bridge::InboundNotification>& alerts) {
  auto choice = vm::selectNewestUnseenInboundNotification(alerts, notificationSeen);
  // Recorded before any of the returns below. So the first pass marks the messages already waiting
  // as seen without announcing them, and a message skipped because its conversation is open is not
  // announced later either.
  notificationSeen = std::move(choice.next);
  if (!notificationsPrimed) {
    notificationsPrimed = true;
    return;
  }
  if (!choice.found) return;
  // All of these must hold: with the window hidden, or another program in front, even the selected
  // conversation is announced.
  if (isVisible() && desktop->applicationActive() &&
      TrimSpace(selected) == TrimSpace(choice.chosen.Contact.Fingerprint)) {
    return;  // the user is looking at that conversation
  }
  showInboundNotification(choice.chosen);
}

void mainWindow::maybeNotifyContactRequestsFrom(
    const std::vector<norvex::contactrequests::Request>& list) {
  bool announce = true;
  if (!requestNotificationsPrimed) {
    requestNotificationsPrimed = true;
    // The first pass compares with what the last run had seen, so that a request that came
    // while the program was closed (fetched from the mailbox at start-up) is announced, once,
    // and one an earlier run announced is not. Without such a record (the first run that keeps
    // one) the pass only records.
    if (settings.SeenRequests) {
      requestNotificationSeen = *settings.SeenRequests;
    } else {
      announce = false;
    }
  }
  auto choice = vm::selectChangedContactRequest(list, requestNotificationSeen);
  requestNotificationSeen = std::move(choice.next);
  // notificationsPrimed is set by the message pass, so that pass has to run first. A changed
  // request found before then has already been recorded as seen and goes by unannounced.
  if (announce && choice.found && notificationsPrimed) {
    showContactRequestNotification(choice.chosen);
  }
  // What the next run compares with: the requests listed now that carry a token.
  std::map<std::string, std::string> seen;
  // Built anew from the current list, so requests that are no longer listed drop out of the record
  // instead of piling up.
  for (const auto& r : list) {
    if (vm::requestNotificationToken(r).empty()) continue;
    if (auto it = requestNotificationSeen.find(r.RequestID); it != requestNotificationSeen.end()) {
      seen[it->first] = it->second;
    }
  }
  // An unset record differs even from an empty map. The first run therefore saves an empty record
  // when there are no requests, and the next run has something to compare with. An unchanged
  // record is not written again.
  if (settings.SeenRequests != seen) {
    saveSettingsInBackground([seen](settings::GUISettings& s) { s.SeenRequests = seen; });
  }
}

void mainWindow::showInboundNotification(const bridge::InboundNotification& n) {
  // Only one of the two lastFocused fields is filled at a time: each kind of announcement clears
  // the other's, so they always point to the newest one.
  lastFocusedRequest.clear();
  lastFocusedNotification = n.Contact.Fingerprint;
  const QString title = qtext(vm::formatOne(catalog.TrayNotificationTitle, nameOf(n.Contact)));
  std::string body = vm::previewNotificationBody(n.Message.BodyPlaintext);
  // A message without text to preview still gets a body, taken from its id.
  if (body.empty()) body = vm::shortFingerprint(n.Message.MessageID);
  requestUserAttention(6000);
  if (trayMessagesAllowed()) tray->showMessage(title, qtext(body), 6000);
  if (settings.QuickReplyPopup) {
    showQuickReplyPopup(qtext(body), n);
  } else {
    showTransientStatus(title + qtext(vm::kSeparator) + qtext(body), 8000);
  }
}

void mainWindow::showContactRequestNotification(const norvex::contactrequests::Request& r) {
  lastFocusedNotification.clear();
  lastFocusedRequest = r.RequestID;
  const auto note = vm::buildContactRequestNotification(catalog, r);
  if (!note.ok) return;
  const QString title = qtext(note.title);
  const QString body = qtext(note.body);
  requestUserAttention(8000);
  if (trayMessagesAllowed()) tray->showMessage(title, body, 6000);
  // Only a pending inbound request asks at once, and only while the user is at the window. If the
  // user accepts, the dialog opens and the status line is skipped; a refusal, or any other
  // request, ends in the status line.
  if (r.Direction == norvex::contactrequests::kDirectionInbound &&
      r.State == norvex::contactrequests::kStatePending && isVisible() &&
      desktop->applicationActive()) {
    if (dialogs::promptConfirmation(host, title, body, qtext(catalog.ContactRequests))) {
      showContactRequestsDialog(r.RequestID);
      return;
    }
  }
  showTransientStatus(title + qtext(vm::kSeparator) + body, 10000);
}

void mainWindow::showQuickReplyPopup(const QString& body, const bridge::InboundNotification& n) {
  if (quickReplyPopup == nullptr) return;
  // sendQuickReply reads its recipient from here, so a newer popup also redirects the reply.
  quickReplyContact = n.Contact.Fingerprint;
  quickReplyTitle->setText(qtext(catalog.QuickReplyTitle));
  quickReplyBody->setText(qtext(vm::formatOne(catalog.QuickReplyBody, nameOf(n.Contact))) +
                          QStringLiteral("\n") + body);
  quickReplyInput->setPlaceholderText(qtext(catalog.QuickReplyPlaceholder));
  quickReplyInput->clear();
  // The size must follow the new texts before it is read for the placement below.
  quickReplyPopup->adjustSize();

  QRect anchor = tray ? tray->geometry() : QRect();
  // Without a tray, or with one that reports no area, the popup is placed at the mouse pointer, as
  // a rectangle of one pixel.
  if (anchor.isNull() || anchor.width() == 0 || anchor.height() == 0) {
    anchor = QRect(desktop->cursorPos(), QSize(1, 1));
  }
  const QRect area = desktop->availableGeometry().value_or(QRect(0, 0, 1280, 720));
  int width = quickReplyPopup->width();
  int height = quickReplyPopup->height();
  if (width <= 0) width = 340;
  if (height <= 0) height = 170;
  const vm::PopupPoint at = vm::computeQuickReplyPopupPosition(
      {anchor.x(), anchor.y(), anchor.width(), anchor.height()},
      {area.x(), area.y(), area.width(), area.height()}, width, height);
  quickReplyPopup->move(at.x, at.y);
  quickReplyPopup->show();
  quickReplyPopup->raise();
  quickReplyPopup->activateWindow();
  quickReplyInput->setFocus();
}

void mainWindow::sendQuickReply() {
  const std::string text = quickReplyInput->text().trimmed().toStdString();
  // A copy, so that a popup for another contact opened during the send does not change who gets
  // this text.
  const std::string contact(TrimSpace(quickReplyContact));
  if (text.empty() || contact.empty()) return;
  // Emptied at once, so that pressing Enter again finds no text and returns above instead of
  // sending twice.
  quickReplyInput->clear();
  QPointer<mainWindow> self(this);
  // The window or the input may be gone when the send ends. QPointer turns null then, and the
  // callbacks check it.
  QPointer<QLineEdit> input(quickReplyInput);
  runAsyncWithCompletion(
      [backend = backend, contact, text,
       self](const norvex::Context& ctx) -> std::pair<UIAction, std::optional<norvex::Error>> {
        if (auto sent = backend->SendDirectMessage(ctx, contact, text); !sent) {
          return {nullptr, sent.error()};
        }
        return {[self, contact] {
                  if (!self) return;
                  if (self->quickReplyPopup != nullptr) self->quickReplyPopup->hide();
                  if (self->tray && self->tray->supportsMessages()) {
                    self->tray->showMessage(qtext(self->catalog.QuickReplyTitle),
                                            qtext(vm::formatOne(self->catalog.QuickReplySent,
                                                                self->contactLabel(contact))),
                                            2500);
                  }
                  // The user may have moved to another conversation meanwhile; only the one still
                  // open needs reading again.
                  if (TrimSpace(self->selected) == contact) self->refreshConversation();
                },
                std::nullopt};
      },
      [self, input, text](const std::optional<norvex::Error>& err) {
        if (!err || !self) return;
        // After a failure the text is put back for another try, but not over something typed
        // since.
        if (input && input->text().isEmpty()) input->setText(qtext(text));
        dialogs::showError(self->host, err);
      });
}

}  // namespace dovavarod::mainwindow
