// The import of an invite text: applied in the background, a contact's answered with a chat
// request, then the refresh and the notice that says what happened.
#include "dovavarod/dialogs/notices.h"
#include "dovavarod/mainwindow/main_window.h"
#include "dovavarod/mainwindow/text_internal.h"
#include "dovavarod/viewmodels/sidebar_labels.h"
#include "norvex/base/format.h"
#include "norvex/base/text.h"
#include "norvex/invites/invites.h"

namespace dovavarod::mainwindow {

void mainWindow::importInvite(const std::string& text) {
  const std::string trimmed(norvex::TrimSpace(text));
  if (trimmed.empty()) return;
  QPointer<mainWindow> self(this);
  runAsync([backend = backend, trimmed,
            self](const norvex::Context& ctx) -> std::pair<UIAction, std::optional<norvex::Error>> {
    auto imported = backend->AcceptInvite(ctx, trimmed);
    if (!imported) return {nullptr, imported.error()};
    // A refused request is no failure: the contact stays and the notice says so.
    bool requestSent = false;
    if (imported->Kind == norvex::invites::kKindDirectMessage) {
      requestSent = backend->SendContactRequest(ctx, imported->Contact.Fingerprint, "").has_value();
    }
    return {[self, invite = std::move(*imported), requestSent] {
              if (!self) return;
              self->beginRefreshAll();
              self->showImportedInviteResult(invite, requestSent);
            },
            std::nullopt};
  });
}

void mainWindow::showImportedInviteResult(const bridge::ImportedInvite& invite, bool requestSent) {
  if (invite.Kind != norvex::invites::kKindDirectMessage) {
    dialogs::showNoticeDialog(
        host, nullptr, qtext(catalog.ErrorTitle), {},
        qtext(norvex::Sprintf("unsupported Norvex invite kind %q", invite.Kind)));
    return;
  }
  // The refreshes draw the new selection; this changes only what they read.
  rememberDraftFor(selectedKind, selected);
  setSelection("contact", invite.Contact.Fingerprint);
  const std::string label = viewmodels::contactLabel({invite.Contact}, invite.Contact.Fingerprint);
  const std::string& format =
      requestSent ? catalog.ContactRequestSent : catalog.ImportedContactBody;
  dialogs::showNoticeDialog(host, nullptr, qtext(catalog.ImportedContactTitle), {},
                            qtext(viewmodels::formatOne(format, label)));
}

}  // namespace dovavarod::mainwindow
