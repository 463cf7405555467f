// The import of an invite text, pasted or read from a file: applied in the background, a
// contact's answered with a chat request, then the refresh and the notice that says what
// happened. And the removal of the selected contact.
#include <sys/stat.h>

#include <QFile>
#include <QFileDialog>
#include <QPointer>
#include <cerrno>

#include "dovavarod/contacts/contact_dialogs.h"
#include "dovavarod/contacts/contacts_internal.h"
#include "dovavarod/dialogs/notices.h"
#include "dovavarod/dialogs/prompts.h"
#include "dovavarod/images/regular_file.h"
#include "dovavarod/viewmodels/contact_texts.h"
#include "dovavarod/viewmodels/sidebar_labels.h"
#include "norvex/base/format.h"
#include "norvex/base/oserror.h"
#include "norvex/base/text.h"

namespace dovavarod::contacts {

// Blank text returns here with no task, notice or refresh. Otherwise the work runs in two halves:
// the task talks to the backend, and the action it returns touches the window on the interface
// thread.
void contactDialogs::importInvite(const std::string& text, ImportHandler handler) const {
  const std::string trimmed(norvex::TrimSpace(text));
  if (trimmed.empty()) return;
  // The lambda copies the whole contactDialogs, which carries host_ along, because callers make
  // one as a temporary that is gone before the task ends.
  host_->runAsync(
      [backend = host_->backend(), trimmed, family = *this, handler = std::move(handler)](
          const norvex::Context& ctx) -> std::pair<UIAction, std::optional<norvex::Error>> {
        auto imported = backend->AcceptInvite(ctx, trimmed);
        // A refused invite ends here, before any chat request; runAsync shows the error, and
        // neither the handler nor the refresh runs.
        if (!imported) return {nullptr, imported.error()};
        // A refused request is no failure: the contact stays and the notice says so.
        bool requestSent = false;
        // For the other kinds requestSent stays false, and showImportedInviteResult reads it for a
        // direct message alone.
        if (imported->Kind == norvex::invites::kKindDirectMessage) {
          requestSent =
              backend->SendContactRequest(ctx, imported->Contact.Fingerprint, "").has_value();
        }
        return {[family, invite = std::move(*imported), requestSent, handler] {
                  // The window may have closed while the task ran. The invite is stored by then;
                  // only the refresh and the notice are dropped.
                  if (family.host_->parentWindow() == nullptr) return;
                  family.host_->beginRefreshAll();
                  // A handler replaces the default result entirely, so the selection change is
                  // left to it as well as the notice.
                  if (handler) {
                    handler(invite, requestSent);
                  } else {
                    family.showImportedInviteResult(invite, requestSent);
                  }
                },
                std::nullopt};
      });
}

void contactDialogs::showImportedInviteResult(const bridge::ImportedInvite& invite,
                                              bool requestSent) const {
  namespace inv = norvex::invites;
  const catalog::Catalog& catalog = host_->dialogHost().texts;
  const std::string_view kind = invite.Kind;
  const bool mailbox = kind == inv::kKindMailboxLease || kind == inv::kKindMailboxDelegate ||
                       kind == inv::kKindMailboxLeaseRevoke ||
                       kind == inv::kKindMailboxServiceOffer;
  QString title;
  QString text;
  // The refreshes draw the new selection; this changes only what they read.
  if (kind == inv::kKindDirectMessage) {
    // The user may be typing in another conversation when the import ends, so its draft is kept as
    // the selection moves.
    host_->selectKeepingDraft("contact", invite.Contact.Fingerprint);
    const std::string label = viewmodels::displayLabel(invite.Contact);
    // For a contact labelled Tester, a sent request gives "Chat request sent to Tester"; a refused
    // one gives the ImportedContactBody text with the same label.
    const std::string& format =
        requestSent ? catalog.ContactRequestSent : catalog.ImportedContactBody;
    title = qtext(catalog.ImportedContactTitle);
    text = qtext(viewmodels::formatOne(format, label));
  } else if (kind == inv::kKindChannel) {
    host_->selectKeepingDraft("channel", invite.Channel.ID);
    title = qtext(catalog.ImportedChannelTitle);
    text = qtext(viewmodels::importedChannelMessage(catalog, invite.ChannelAction, invite.Channel));
  } else if (mailbox) {
    host_->selectKeepingDraft("contact", invite.Contact.Fingerprint);
    const auto [t, body] = viewmodels::importedMailboxMessage(catalog, invite);
    title = qtext(t);
    text = qtext(body);
  } else {
    // A kind the backend accepted but this chain has no text for: the selection stays as it was.
    title = qtext(catalog.ErrorTitle);
    text = qtext(norvex::Sprintf("unsupported Norvex invite kind %q", invite.Kind));
  }
  dialogs::showNoticeDialog(host_->dialogHost(), host_->parentWindow(), title, {}, text);
}

namespace {

// The invite file's text: a regular file (a FIFO or device never holds the interface thread) of
// at most the bridge's invite bound.
norvex::Result<std::string> readInviteFile(const std::string& path) {
  struct stat st {};
  // stat follows symbolic links, so a link to a regular file passes. It comes before the open
  // because opening a FIFO can block until a writer appears.
  if (::stat(path.c_str(), &st) != 0) return norvex::Fail(norvex::PathError("open", path, errno));
  if (!S_ISREG(st.st_mode))
    return norvex::Fail(norvex::NewError("invite file is not a regular file"));
  std::unique_ptr<QFile> file = images::openRegularFile(qtext(path));
  if (!file) return norvex::Fail(norvex::NewError("invite file is not a regular file"));
  if (file->size() > static_cast<qint64>(bridge::kMaxInviteTextBytes)) {
    return norvex::Fail(norvex::NewError("invite file is too large"));
  }
  // One byte past the bound is requested, so a file that grew after the size check is refused and
  // not cut short. With a bound of 65,536, a result of 65,537 bytes is too large, while exactly
  // 65,536 passes.
  const QByteArray data = file->read(static_cast<qint64>(bridge::kMaxInviteTextBytes) + 1);
  if (data.size() > static_cast<qsizetype>(bridge::kMaxInviteTextBytes)) {
    return norvex::Fail(norvex::NewError("invite file is too large"));
  }
  // A failed read can return empty or partial data. Without this check an empty result would reach
  // importInvite as blank text and vanish without a notice.
  if (file->error() != QFileDevice::NoError) {
    return norvex::Fail(norvex::NewError(file->errorString().toStdString()));
  }
  return data.toStdString();
}

}  // namespace

void contactDialogs::importInviteFromText() const {
  const catalog::Catalog& catalog = host_->dialogHost().texts;
  dialogs::TextEntry entry;
  entry.title = qtext(catalog.InviteInputTitle);
  entry.body = qtext(catalog.InviteInputBody);
  entry.multiLine = true;
  entry.acceptLabel = qtext(catalog.PasteInvite);
  entry.required = true;
  const dialogs::TextAnswer answer = dialogs::promptTextEntryDialog(host_->dialogHost(), entry);
  if (answer.accepted) importInvite(answer.text.toStdString());
}

void contactDialogs::importInviteFromFile() const {
  auto* dialog =
      new QFileDialog(host_->parentWindow(), qtext(host_->dialogHost().texts.FileOpenTitle));
  dialog->setObjectName(QStringLiteral("inviteOpenPrompt"));
  dialog->setFileMode(QFileDialog::ExistingFile);
  // The parent window owns the dialog and may be destroyed while the modal loop runs. The QPointer
  // then turns null, and neither the dialog nor this object's host is used again.
  QPointer<QFileDialog> held(dialog);
  const int result = dialogs::runModalDialog(dialog);
  if (!held) return;
  // The paths are copied out before the dialog is deleted, and read only on acceptance, so a
  // cancelled prompt yields an empty list.
  const QStringList chosen = result == QDialog::Accepted ? held->selectedFiles() : QStringList();
  delete held.data();
  if (chosen.isEmpty()) return;
  auto text = readInviteFile(chosen.front().toStdString());
  if (!text) {
    dialogs::showError(host_->dialogHost(), text.error());
    return;
  }
  importInvite(*text);
}

// A selected channel, or no selection, does nothing. For a contact the chain is lookup task,
// confirmation, removal task, then refresh.
void contactDialogs::removeSelectedContact() const {
  const auto [kind, selected] = host_->selection();
  if (kind != "contact") return;
  const std::string fingerprint(norvex::TrimSpace(selected));
  if (fingerprint.empty()) return;
  // The lookup is a store read, so it runs as a task; the confirmation follows on the interface
  // thread, and the removal is a task again.
  host_->runAsync(
      [backend = host_->backend(), fingerprint, family = *this](
          const norvex::Context& ctx) -> std::pair<UIAction, std::optional<norvex::Error>> {
        auto contact = backend->LookupContact(ctx, fingerprint);
        if (!contact) return {nullptr, contact.error()};
        return {[family, contact = std::move(*contact)] {
                  if (family.host_->parentWindow() != nullptr) family.confirmRemoveContact(contact);
                },
                std::nullopt};
      });
}

void contactDialogs::confirmRemoveContact(const norvex::contacts::Contact& contact) const {
  const catalog::Catalog& catalog = host_->dialogHost().texts;
  const std::string label = viewmodels::displayLabel(contact);
  if (!dialogs::promptConfirmation(host_->dialogHost(), qtext(catalog.RemoveContactTitle),
                                   qtext(viewmodels::formatOne(catalog.RemoveContactBody, label)),
                                   qtext(catalog.RemoveContact))) {
    return;
  }
  // The fingerprint and host are captured by value, since contact is a reference that need not
  // outlive this call.
  host_->runAsync(
      [backend = host_->backend(), fingerprint = contact.Fingerprint, host = host_](
          const norvex::Context& ctx) -> std::pair<UIAction, std::optional<norvex::Error>> {
        if (auto removed = backend->RemoveContact(ctx, fingerprint); !removed) {
          return {nullptr, removed.error()};
        }
        return {[host, fingerprint] {
                  if (host->parentWindow() == nullptr) return;
                  // The user may have selected something else during the removal, so the selection
                  // is cleared only if it still names this contact. That happens before the
                  // refresh, which would otherwise read the removed one. Unlike
                  // selectKeepingDraft, setSelection keeps no draft.
                  if (host->selection().second == fingerprint) host->setSelection("", "");
                  host->beginRefreshAll();
                },
                std::nullopt};
      });
}

}  // namespace dovavarod::contacts
