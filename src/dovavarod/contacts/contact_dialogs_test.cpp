// The invite bundle dialog, the import result of every kind, the Chat Requests dialog and
// Contact Info, on Qt's offscreen platform over real cores on temporary data directories (DHT
// off). Modal dialogs are answered by scripts.
#include "dovavarod/contacts/contact_dialogs.h"

#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <chrono>
#include <cstdio>
#include <fstream>

#include "dovavarod/contacts/contacts_host.h"
#include "dovavarod/mainwindow/main_window.h"
#include "dovavarod/mainwindow/window_test_util.h"
#include "norvex/base/format.h"
#include "norvex/base/test_util.h"
#include "norvex/contactrequests/contactrequests.h"
#include "norvex/messages/messages_test_util.h"

namespace dovavarod::mainwindow {

namespace {

using namespace std::chrono_literals;
using namespace windowtest;
using norvex::kCtx;
namespace cr = norvex::contactrequests;

// The contact windows over the window's host, as the window's menus open them.
contacts::contactDialogs family(mainWindow& w) {
  // The host is shared by the returned value, so it stays alive through a modal call made on the
  // temporary, and longer if a task or connection still holds a copy.
  return contacts::contactDialogs(w.newContactsHost());
}

// The pair is the kind first and the id second, such as "contact" with a fingerprint or "channel"
// with a channel ID. Two empty strings mean nothing is selected.
std::pair<std::string, std::string> selection(mainWindow& w) {
  return w.newContactsHost()->selection();
}

// Gives null when the dialog has no button of that object name. The scripts click the result
// without a check, so a name used here must match the dialog's.
QPushButton* named(QWidget* d, const char* name) {
  return d->findChild<QPushButton*>(QString::fromLatin1(name));
}

// Finds the buttons that carry their role in a dynamic property. A button without the property
// reads as an empty string, so it cannot match the non-empty values asked for here. The first
// match wins.
QPushButton* byProperty(QWidget* d, const char* property, const char* value) {
  for (auto* b : d->findChildren<QPushButton*>()) {
    if (b->property(property).toString() == QLatin1String(value)) return b;
  }
  return nullptr;
}

QString stateText(QWidget* d) {
  // The status line is the last utility state label; the card's state comes first.
  const auto labels = d->findChildren<QLabel*>(QStringLiteral("utilityStateText"));
  // findChildren lists the children in tree order, so back() depends on the status line being
  // added after the card.
  return labels.isEmpty() ? QString() : labels.back()->text();
}

// The bundle dialog shows the QR path in the first label of this name. Other dialogs use the same
// name for details or error text, so this helper fits only the bundle dialog.
QString pathLine(QWidget* d) {
  return d->findChild<QLabel*>(QStringLiteral("dialogInfoText"))->text();
}

TEST(InviteBundleDialog, PreviewPathLineAndCopiesFollowTheBundle) {
  Profile p;
  ASSERT_TRUE(p.backend);
  auto w = p.window();
  ASSERT_TRUE(w);
  // The invite is made through offInterface because store work is kept off the interface thread.
  // The cases below copy this one bundle and change only the text and the QR path.
  auto real = offInterface([&] { return p.backend->CreateInvite(kCtx); });
  ASSERT_TRUE(real) << real.error().Text();
  ASSERT_FALSE(real->QRCodePath.empty());
  QClipboard* clipboard = QGuiApplication::clipboard();

  {
    const auto shown = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point answered;
    // The script has to exist before the dialog is shown, because the show call returns only once
    // the dialog is closed. This first run only takes the time, so that the lookups and copies of
    // the next run are not counted in it.
    ModalScript timing({[&](QWidget* d) {
      answered = std::chrono::steady_clock::now();
      named(d, "inviteClose")->click();
      return true;
    }});
    family(*w).showInviteBundleDialog(QStringLiteral("Your Shareable Code"), QStringLiteral("body"),
                                      *real);
    std::printf(
        "figure: invite bundle dialog built and shown in %.0f ms (to the first script "
        "tick, 15 ms apart)\n",
        std::chrono::duration<double, std::milli>(answered - shown).count());
  }
  // A generated bundle: its PNG is previewed, its text and path copied as stored.
  bool previewed = false;
  // Results are copied into locals of the test, since the dialog's widgets are not to be used
  // after the modal call returns.
  QString copiedCode, copiedPath, meta, path;
  {
    // The status line and the clipboard are read right after each click, before the next click
    // overwrites both. Joining them with a bar lets one comparison check that the message and the
    // copied text belong together.
    ModalScript script({[&](QWidget* d) {
      previewed = d->findChild<QWidget*>(QStringLiteral("previewInsetPanel")) != nullptr;
      meta = cardState(d);
      path = pathLine(d);
      named(d, "inviteCopyCode")->click();
      copiedCode = stateText(d) + "|" + clipboard->text();
      named(d, "inviteCopyQRPath")->click();
      copiedPath = stateText(d) + "|" + clipboard->text();
      named(d, "inviteClose")->click();
      return true;
    }});
    family(*w).showInviteBundleDialog(QStringLiteral("Your Shareable Code"), QStringLiteral("body"),
                                      *real);
    EXPECT_TRUE(script.done());
  }
  EXPECT_TRUE(previewed);
  // The expected count is the byte size of the stored string, which equals its number of
  // characters as long as the invite is plain ASCII.
  EXPECT_EQ(meta, QString::number(real->InviteString.size()) + " chars  \u00b7  QR ready");
  EXPECT_EQ(path, "QR PNG: " + QString::fromStdString(real->QRCodePath));
  EXPECT_EQ(copiedCode,
            "Invite code copied to the clipboard.|" + QString::fromStdString(real->InviteString));
  EXPECT_EQ(copiedPath,
            "QR PNG path copied to the clipboard.|" + QString::fromStdString(real->QRCodePath));

  // In the table, meta holds only what follows the character count. The count comes from the real
  // invite and is put in front when comparing.
  struct Case {
    const char* name;
    std::string qrPath;
    bool noClipboard;
    QString meta, path, afterCode, afterPath;
  };
  // This path names a file that exists but holds no image. The card still reads "QR ready" for it,
  // so that text follows from having a path, while the preview needs a picture that loads.
  const std::string unloadable = (p.dir / "not-a-picture.png").string();
  // The temporary stream is closed at the end of this statement, so the text is on disk before a
  // dialog tries to load the file.
  std::ofstream(unloadable) << "plain text";
  const Case cases[] = {
      {"no QR path", "", false, " chars  \u00b7  QR unavailable", "QR PNG: \u2014",
       "Invite code copied to the clipboard.", "QR PNG path is not available for this invite."},
      {"a PNG that cannot be loaded", unloadable, false, " chars  \u00b7  QR ready",
       "QR PNG: " + QString::fromStdString(unloadable), "Invite code copied to the clipboard.",
       "QR PNG path copied to the clipboard."},
      {"no clipboard", unloadable, true, " chars  \u00b7  QR ready",
       "QR PNG: " + QString::fromStdString(unloadable),
       "Clipboard is not available on this system.", "Clipboard is not available on this system."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    norvex::invites::Bundle b = *real;
    // The padding separates what is counted from what is copied: the count must ignore it, while
    // the shown and copied text must keep it. An invite of 100 characters becomes 103 here, and
    // the card must still say "100 chars".
    b.InviteString = "  " + real->InviteString + "\n";
    b.QRCodePath = c.qrPath;
    // The replaced clipboard source stays on the window for the rest of the test, so the case that
    // uses it has to come last. A case placed after it would find no clipboard either.
    if (c.noClipboard) w->setClipboardSource([] { return static_cast<QClipboard*>(nullptr); });
    // A known text to start from: with no clipboard source it must still be there at the end,
    // which shows that neither button wrote to the real clipboard.
    clipboard->setText(QStringLiteral("before"));
    // Starts as true so that a script that never ran fails the check below instead of passing it.
    bool preview = true;
    QString gotMeta, gotPath, afterCode, afterPath, shownText;
    ModalScript script({[&](QWidget* d) {
      preview = d->findChild<QWidget*>(QStringLiteral("previewInsetPanel")) != nullptr;
      gotMeta = cardState(d);
      gotPath = pathLine(d);
      shownText = d->findChild<QPlainTextEdit*>(QStringLiteral("utilityReaderWell"))->toPlainText();
      // The path is copied before the code, so the clipboard ends up holding the code when the
      // dialog closes. In the case without a QR path this first click only sets the status line.
      named(d, "inviteCopyQRPath")->click();
      afterPath = stateText(d);
      named(d, "inviteCopyCode")->click();
      afterCode = stateText(d);
      named(d, "inviteClose")->click();
      return true;
    }});
    family(*w).showInviteBundleDialog(QStringLiteral("Your Shareable Code"), QStringLiteral("body"),
                                      b);
    EXPECT_FALSE(preview);
    EXPECT_EQ(gotMeta, QString::number(real->InviteString.size()) + c.meta);
    EXPECT_EQ(gotPath, c.path);
    EXPECT_EQ(shownText, QString::fromStdString(b.InviteString)) << "the text as stored";
    EXPECT_EQ(afterCode, c.afterCode);
    EXPECT_EQ(afterPath, c.afterPath);
    if (c.noClipboard) {
      EXPECT_EQ(clipboard->text(), QStringLiteral("before"));
    } else {
      EXPECT_EQ(clipboard->text(), QString::fromStdString(b.InviteString));
    }
  }
}

// Each kind selects what it imported and says so; an unknown kind selects nothing.
TEST(InviteImportResult, EachKindSelectsAndTellsWhatItDid) {
  Profile p;
  ASSERT_TRUE(p.backend);
  auto w = p.window();
  ASSERT_TRUE(w);
  const std::string fp = "0123456789abcdef0123456789abcdef";
  struct Case {
    std::string kind;
    bool sent;
    std::pair<std::string, std::string> selection;
    QString title, text;
  };
  // The "dm" kind is listed twice because the sent flag changes its text but not its title or its
  // selection. The mailbox kinds all select the contact and differ only in what they say.
  const Case cases[] = {
      {"dm", true, {"contact", fp}, "Contact Added", "Chat request sent to Ann"},
      {"dm", false, {"contact", fp}, "Contact Added", "You can now chat with Ann."},
      {"channel", false, {"channel", "c0ffee"}, "Channel Updated", "Channel #general was updated."},
      {"mailbox_lease",
       false,
       {"contact", fp},
       "Mailbox Lease Added",
       "Mailbox lease service for Ann is now active."},
      {"mailbox_delegate",
       false,
       {"contact", fp},
       "Mailbox Authorization Added",
       "This profile can now serve mailbox traffic for Ann."},
      {"mailbox_lease_revoke",
       false,
       {"contact", fp},
       "Mailbox Lease Revoked",
       "Mailbox lease service for Ann was revoked."},
      {"mailbox_service_offer",
       false,
       {"contact", fp},
       "Mailbox Delegate Candidate Added",
       "You can now issue a mailbox lease to Ann from the mailbox dialog."},
      {"other", false, {"", ""}, "Norvex", "unsupported Norvex invite kind \"other\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    // Clears what the previous case selected. Without this the unknown kind, which must leave the
    // selection empty, would show the contact of the case before it.
    w->setSelection("", "");
    bridge::ImportedInvite invite;
    invite.Kind = c.kind;
    // Only the part that belongs to the kind is filled. The unknown kind gets a full contact too
    // and must still select nothing, which shows that the kind decides and not the presence of a
    // contact.
    if (c.kind == "channel") {
      invite.Channel.ID = "c0ffee";
      invite.Channel.Name = "general";
      invite.ChannelAction = "updated";
    } else {
      invite.Contact.Fingerprint = fp;
      invite.Contact.Nickname = "Ann";
    }
    // Has to be in place before the notice opens, since the notice is modal and blocks the call.
    // The count is asserted first because the title and text are then read by index.
    ModalAnswerer answerer;
    family(*w).showImportedInviteResult(invite, c.sent);
    ASSERT_EQ(answerer.answered, 1);
    EXPECT_EQ(answerer.titles[0], c.title);
    EXPECT_EQ(answerer.details[0], c.text);
    EXPECT_EQ(selection(*w), c.selection);
  }
}

// A real inbound request at A from B (B's envelope handed over by hand, since the network is
// off), and an outbound one from A to C.
struct RequestsFixture {
  // Each profile has its own core and store. make() uses all three backends without checking them,
  // so a test asserts them before calling it.
  Profile a, b, c;
  std::string inboundID, outboundID;
  std::string bFP, cFP;

  // A failed ASSERT inside the lambda leaves only the lambda, and the ids may then be empty.
  // Callers therefore check HasFatalFailure() before they go on.
  void make() {
    bFP = b.backend->core()->Identity().Fingerprint;
    cFP = c.backend->core()->Identity().Fingerprint;
    offInterface([&] {
      auto aCode = a.backend->CreateInvite(kCtx);
      auto bCode = b.backend->CreateInvite(kCtx);
      auto cCode = c.backend->CreateInvite(kCtx);
      ASSERT_TRUE(aCode && bCode && cCode);
      // B has to hold A as a contact first, because the outbound request is addressed to the
      // contact this returns.
      auto aAtB = b.backend->AcceptInvite(kCtx, aCode->InviteString);
      ASSERT_TRUE(aAtB) << aAtB.error().Text();
      const cr::Service bRequests(b.boot().Store(), b.storageKey());
      auto out = bRequests.CreateOutbound(kCtx, b.backend->core()->Identity(), aAtB->Contact,
                                          bCode->InviteString, "hello A");
      ASSERT_TRUE(out) << out.error().Text();
      // A's own service takes B's envelope and stores it as an inbound request. The id is then
      // read from A's stored record, the one the dialog will list.
      const cr::Service aRequests(a.boot().Store(), a.storageKey());
      auto in = aRequests.ReceiveInbound(kCtx, a.backend->core()->Identity(), out->Envelope);
      ASSERT_TRUE(in) << in.error().Text();
      inboundID = in->Stored.RequestID;
      // C becomes a contact of A before the request, which names it only by fingerprint. This
      // request is made last, so it is the newest: it takes row 0 in A's dialog and B's request
      // takes row 1.
      ASSERT_TRUE(a.backend->AcceptInvite(kCtx, cCode->InviteString));
      auto toC = a.backend->SendContactRequest(kCtx, cFP, "");
      ASSERT_TRUE(toC) << toC.error().Text();
      outboundID = toC->Request.RequestID;
    });
  }
};

// Plain values copied out of the dialog, so they can be checked after it closes. A current row of
// -1 is what the list reports when no row is selected.
struct RequestsView {
  QString title, subtitle;
  int rows = 0;
  int current = -1;
  bool accept = false, reject = false, openChat = false;
};

RequestsView viewOf(QWidget* d) {
  RequestsView v;
  auto labels = d->findChildren<QLabel*>(QStringLiteral("chatTitle"));
  v.title = labels.isEmpty() ? QString() : labels.back()->text();
  v.subtitle = cardState(d);
  auto* list = d->findChild<QListWidget*>(QStringLiteral("inspectorList"));
  v.rows = list->count();
  v.current = list->currentRow();
  v.accept = byProperty(d, "requestAction", "accept")->isEnabled();
  v.reject = byProperty(d, "requestAction", "reject")->isEnabled();
  v.openChat = byProperty(d, "requestAction", "openChat")->isEnabled();
  return v;
}

// Both signs are needed: the refresh button is disabled while an action runs, and the card reads
// "Loading..." until there is something to show. Reading the view earlier could catch a
// half-filled dialog.
bool loaded(QWidget* d) {
  return byProperty(d, "requestAction", "refresh")->isEnabled() &&
         cardState(d) != QStringLiteral("Loading...");
}

TEST(ChatRequestsDialog, OpensOnTheRequestAskedForAndAnswersOnlyPendingInbound) {
  RequestsFixture f;
  ASSERT_TRUE(f.a.backend && f.b.backend && f.c.backend);
  f.make();
  ASSERT_FALSE(HasFatalFailure());
  auto w = f.a.window();
  ASSERT_TRUE(w);
  ASSERT_TRUE(waitIdle(*w, f.a.runner));

  struct Case {
    const char* name;
    std::string id;
    QString title, subtitle;
    bool answerable;
    int current;
  };
  // Most recently changed first: the outbound request to C, then B's.
  const Case cases[] = {
      {"B's inbound request", f.inboundID, "Tester", "inbound  \u00b7  pending", true, 1},
      {"no id: the newest", "", "Tester", "outbound  \u00b7  pending", false, 0},
      {"an unknown id", "nope", "Chat Requests", "No chat request selected.", false, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RequestsView v;
    QListWidgetItem* first = nullptr;
    bool sameItems = false;
    ModalScript script({
        [&](QWidget* d) {
          // A step that returns false is tried again at a later tick, and one that returns true
          // hands over to the next step. This is how the scripts wait for background work without
          // blocking the dialog.
          if (!loaded(d)) return false;
          v = viewOf(d);
          // The pointer is kept only for comparing and is never followed, because a rebuilt list
          // would have deleted the item.
          first = d->findChild<QListWidget*>(QStringLiteral("inspectorList"))->item(0);
          byProperty(d, "requestAction", "refresh")->click();
          return true;
        },
        [&](QWidget* d) {
          if (!loaded(d)) return false;
          // Nothing changed: the same items, the same selection.
          sameItems = d->findChild<QListWidget*>(QStringLiteral("inspectorList"))->item(0) == first;
          EXPECT_EQ(viewOf(d).current, v.current);
          static_cast<QDialog*>(d)->reject();
          return true;
        },
    });
    family(*w).showContactRequestsDialog(c.id);
    EXPECT_TRUE(script.done());
    EXPECT_EQ(v.rows, 2);
    EXPECT_EQ(v.current, c.current);
    EXPECT_EQ(v.title, c.title);
    EXPECT_EQ(v.subtitle, c.subtitle);
    EXPECT_EQ(v.accept, c.answerable);
    EXPECT_EQ(v.reject, c.answerable);
    EXPECT_FALSE(v.openChat);
    EXPECT_TRUE(sameItems);
  }

  // Accept runs as a task; the request stays selected and reads accepted, the conversation opens.
  RequestsView after;
  ModalScript script({
      [&](QWidget* d) {
        if (!loaded(d)) return false;
        byProperty(d, "requestAction", "accept")->click();
        // The click disables the refresh button before it returns. The next step relies on this,
        // as loaded() would otherwise still be true for the state before the answer.
        EXPECT_FALSE(byProperty(d, "requestAction", "refresh")->isEnabled());
        return true;
      },
      [&](QWidget* d) {
        // Waiting for the chat button as well makes sure the accepted state has reached the
        // dialog, since that button is disabled while the request is pending.
        if (!loaded(d) || !byProperty(d, "requestAction", "openChat")->isEnabled()) return false;
        after = viewOf(d);
        static_cast<QDialog*>(d)->reject();
        return true;
      },
  });
  family(*w).showContactRequestsDialog(f.inboundID);
  EXPECT_TRUE(script.done());
  EXPECT_EQ(after.subtitle, "inbound  \u00b7  accepted");
  EXPECT_FALSE(after.accept);
  EXPECT_TRUE(after.openChat);
  EXPECT_EQ(selection(*w), std::make_pair(std::string("contact"), f.bFP));
  ASSERT_TRUE(waitIdle(*w, f.a.runner));
  offInterface([&] {
    auto stored = f.a.backend->LookupContact(kCtx, f.bFP);
    ASSERT_TRUE(stored) << stored.error().Text();
    // Accepting a request adds the contact but does not mark it as verified. Trust stays a
    // separate choice, made in Contact Info.
    EXPECT_FALSE(stored->Verified);
  });
}

// The store changed behind the open dialog, each time with the update times kept, so that only
// what the rows show tells the change; and a selection moved over an unchanged store.
TEST(ChatRequestsDialog, RefreshShowsWhatChangedBehindTheDialog) {
  RequestsFixture f;
  ASSERT_TRUE(f.a.backend && f.b.backend && f.c.backend);
  f.make();
  ASSERT_FALSE(HasFatalFailure());
  auto w = f.a.window();
  ASSERT_TRUE(w);
  ASSERT_TRUE(waitIdle(*w, f.a.runner));

  using Rows = std::vector<std::string>;
  // The changes build on each other in one open dialog, so rows lists the whole list after all
  // changes so far. The nickname "Bea" from the first change, for example, is still expected in
  // the later ones.
  struct Change {
    const char* name;
    std::string sql, id;  // id is bound to the statement's one parameter, when it has one
    int select;           // the row the user picks first, or -1
    Rows rows;
    QString title, subtitle;
    const char* detail;
  };
  const std::string to = "Tester  \u00b7  outbound  \u00b7  pending";
  const std::string from = "Bea  \u00b7  inbound  \u00b7  pending";
  const std::string rejected = "Bea  \u00b7  inbound  \u00b7  rejected";
  const std::string added = "Newcomer  \u00b7  outbound  \u00b7  pending";
  // The order matters. The added request is dated 2020, so it sorts last, below the two real ones.
  // Removing the outbound request then moves Bea from row 1 to row 0 while she must stay selected,
  // so the selection has to follow the request and not the row number.
  const Change changes[] = {
      {"a nickname", "UPDATE contact_requests SET peer_nickname = 'Bea' WHERE request_id = ?",
       f.inboundID, -1, Rows{to, from}, "Bea", "inbound  \u00b7  pending", "peer=Bea"},
      {"a note", "UPDATE contact_requests SET note = 'second thoughts' WHERE request_id = ?",
       f.inboundID, -1, Rows{to, from}, "Bea", "inbound  \u00b7  pending", "note=second thoughts"},
      {"a state", "UPDATE contact_requests SET state = 'rejected' WHERE request_id = ?",
       f.inboundID, -1, Rows{to, rejected}, "Bea", "inbound  \u00b7  rejected", "peer=Bea"},
      // Outbound, so that the window announces it with no prompt of its own.
      {"a new request",
       "INSERT INTO contact_requests (request_id, direction, peer_fingerprint, peer_nickname, "
       "state, created_at, updated_at) VALUES ('added', 'outbound', 'fp', 'Newcomer', "
       "'pending', '2020-01-01T00:00:00Z', '2020-01-01T00:00:00Z')",
       "", -1, Rows{to, rejected, added}, "Bea", "inbound  \u00b7  rejected", "peer=Bea"},
      {"a removed request", "DELETE FROM contact_requests WHERE request_id = ?", f.outboundID, -1,
       Rows{rejected, added}, "Bea", "inbound  \u00b7  rejected", "peer=Bea"},
      {"another selection, nothing stored", "", "", 1, Rows{rejected, added}, "Newcomer",
       "outbound  \u00b7  pending", "peer=Newcomer"},
  };
  // All changes run inside a single script step. The events are pumped within it, so each reload
  // can finish while the step is still on the stack.
  ModalScript script({[&](QWidget* d) {
    if (!loaded(d)) return false;
    auto* list = d->findChild<QListWidget*>(QStringLiteral("inspectorList"));
    auto* details = d->findChild<QLabel*>(QStringLiteral("dialogInfoText"));
    for (const auto& c : changes) {
      SCOPED_TRACE(c.name);
      if (!c.sql.empty()) {
        offInterface([&] {
          // The id is passed only when the statement has a placeholder for it. The insert carries
          // its values in its own text.
          auto done = c.id.empty() ? f.a.boot().Store().Exec(kCtx, c.sql)
                                   : f.a.boot().Store().Exec(kCtx, c.sql, c.id);
          EXPECT_TRUE(done) << done.error().Text();
        });
      }
      // The pick is made before the reload, so the reload must keep the new selection and not
      // return to the request the dialog was opened with.
      if (c.select >= 0) list->setCurrentRow(c.select);
      byProperty(d, "requestAction", "refresh")->click();
      EXPECT_TRUE(pumpUntil([&] { return loaded(d); }, 10s));
      Rows rows;
      for (int i = 0; i < list->count(); ++i) rows.push_back(list->item(i)->text().toStdString());
      EXPECT_EQ(rows, c.rows);
      const RequestsView v = viewOf(d);
      EXPECT_EQ(v.title, c.title);
      EXPECT_EQ(v.subtitle, c.subtitle);
      EXPECT_TRUE(details->text().contains(QString::fromUtf8(c.detail)))
          << details->text().toStdString();
    }
    static_cast<QDialog*>(d)->reject();
    return true;
  }});
  family(*w).showContactRequestsDialog(f.inboundID);
  EXPECT_TRUE(script.done());
  ASSERT_TRUE(waitIdle(*w, f.a.runner));
}

TEST(ChatRequestsDialog, WithoutRequestsShowsTheEmptyState) {
  Profile p;
  ASSERT_TRUE(p.backend);
  auto w = p.window();
  ASSERT_TRUE(w);
  RequestsView v;
  ModalScript script({[&](QWidget* d) {
    if (!loaded(d)) return false;
    v = viewOf(d);
    static_cast<QDialog*>(d)->reject();
    return true;
  }});
  family(*w).showContactRequestsDialog("");
  EXPECT_TRUE(script.done());
  // The zero rows and disabled buttons would also match an untouched view. The subtitle and the
  // finished script are what show that the dialog was really read.
  EXPECT_EQ(v.rows, 0);
  EXPECT_EQ(v.subtitle, "No chat request selected.");
  EXPECT_FALSE(v.accept || v.reject || v.openChat);
}

// Figures: the dialog over a thousand requests, and a reload that finds them unchanged. Outbound
// ones, so that the window announces none of them with a prompt of its own.
TEST(ChatRequestsDialog, AThousandRequestsLoadAndAnUnchangedReloadRebuildsNothing) {
  Profile p;
  ASSERT_TRUE(p.backend);
  // The rows are stored before the window exists, in one statement, so the time measured later
  // covers the dialog and not the inserts.
  offInterface([&] {
    std::string sql =
        "INSERT INTO contact_requests (request_id, direction, peer_fingerprint, peer_nickname, "
        "state, created_at, updated_at) VALUES ";
    for (int i = 0; i < 1000; ++i) {
      // Starting at 1000 keeps the numbers at four digits, from req1000 to req1999.
      const std::string n = std::to_string(1000 + i);
      if (i > 0) sql += ", ";
      // The update time turns i into minutes and seconds, so no two requests share one: i = 0
      // gives 11:00:00 and i = 999 gives 11:16:39, because 999 is 16 times 60 plus 39.
      sql += "('req" + n + "', 'outbound', 'fp" + n + "', 'peer " + n +
             "', 'pending', '2026-01-01T10:00:00Z', '" +
             norvex::Sprintf("2026-01-01T11:%02d:%02dZ", i / 60, i % 60) + "')";
    }
    auto done = p.boot().Store().Exec(kCtx, sql);
    ASSERT_TRUE(done) << done.error().Text();
  });
  auto w = p.window();
  ASSERT_TRUE(w);
  ASSERT_TRUE(waitIdle(*w, p.runner));
  using Ms = std::chrono::duration<double, std::milli>;
  const auto opened = std::chrono::steady_clock::now();
  double firstLoad = 0, reload = 0;
  int rows = 0;
  bool sameItems = false;
  ModalScript script({[&](QWidget* d) {
    auto* list = d->findChild<QListWidget*>(QStringLiteral("inspectorList"));
    // If some other dialog is on top, its title and text are reported and it is closed, so that
    // the failure tells what appeared and the script does not go on without a list.
    if (list == nullptr) {
      auto* text = d->findChild<QLabel*>(QStringLiteral("dialogInfoText"));
      ADD_FAILURE() << d->windowTitle().toStdString() << ": "
                    << (text != nullptr ? text->text().toStdString() : "");
      static_cast<QDialog*>(d)->reject();
      return true;
    }
    // Waits inside the step instead of returning false, so that the figure is not rounded up to
    // the script's next tick.
    pumpUntil([&] { return loaded(d); }, 10s);
    firstLoad = Ms(std::chrono::steady_clock::now() - opened).count();
    rows = list->count();
    QListWidgetItem* first = list->item(0);
    QPushButton* refresh = byProperty(d, "requestAction", "refresh");
    const auto clicked = std::chrono::steady_clock::now();
    refresh->click();
    pumpUntil([&] { return refresh->isEnabled(); }, 10s);
    reload = Ms(std::chrono::steady_clock::now() - clicked).count();
    sameItems = list->item(0) == first;
    static_cast<QDialog*>(d)->reject();
    return true;
  }});
  family(*w).showContactRequestsDialog("");
  EXPECT_TRUE(script.done());
  EXPECT_EQ(rows, 1000);
  EXPECT_TRUE(sameItems);
  std::printf(
      "figure: chat requests dialog with 1,000 requests shown and loaded in %.0f ms; an "
      "unchanged reload (read and compare) %.0f ms\n",
      firstLoad, reload);
}

TEST(ContactInfoDialog, TheTrustToggleRoundTripsThroughTheStore) {
  Profile a;
  Profile b;
  ASSERT_TRUE(a.backend && b.backend);
  // The return type is spelled out because the lambda returns both failures and a contact, and the
  // two have different types.
  auto contact = offInterface([&]() -> norvex::Result<norvex::contacts::Contact> {
    auto code = b.backend->CreateInvite(kCtx);
    if (!code) return norvex::Fail(code.error());
    auto got = a.backend->AcceptInvite(kCtx, code->InviteString);
    if (!got) return norvex::Fail(got.error());
    return got->Contact;
  });
  ASSERT_TRUE(contact) << contact.error().Text();
  auto w = a.window();
  ASSERT_TRUE(w);
  // Looks the contact up again on each call, so the checks see what the store holds and not what
  // the dialog shows.
  const auto stored = [&] {
    return offInterface([&] { return a.backend->LookupContact(kCtx, contact->Fingerprint); });
  };
  struct Seen {
    QString trust, toggle;
    bool hint = false, browse = false;
  };
  std::vector<Seen> seen;
  const auto look = [&](QWidget* d) {
    Seen s;
    s.trust = cardState(d);
    s.toggle = byProperty(d, "contactAction", "trust")->text();
    // isVisible() is true only while the dialog itself is shown, so this has to be read inside a
    // script step. The panel exists in both states and is hidden once the contact is trusted.
    s.hint = d->findChild<QWidget*>(QStringLiteral("settingsInfoPanel"))->isVisible();
    s.browse = byProperty(d, "contactAction", "browse")->isEnabled();
    seen.push_back(s);
  };
  bool storedAfterFirst = false;
  ModalScript script({
      [&](QWidget* d) {
        look(d);
        byProperty(d, "contactAction", "trust")->click();
        return true;
      },
      [&](QWidget* d) {
        // The toggle is saved in the background, so the step waits for the label to change before
        // it reads the store. Reading right after the click could still find the old value.
        if (cardState(d) != QStringLiteral("Trusted Locally: Yes")) return false;
        look(d);
        auto s = stored();
        // A failed lookup also gives false here, so the expectation below covers both the lookup
        // and the stored flag.
        storedAfterFirst = s && s->Verified;
        byProperty(d, "contactAction", "trust")->click();
        return true;
      },
      [&](QWidget* d) {
        if (cardState(d) != QStringLiteral("Trusted Locally: No")) return false;
        look(d);
        static_cast<QDialog*>(d)->reject();
        return true;
      },
  });
  family(*w).showContactInfoDialog(*contact);
  EXPECT_TRUE(script.done());
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].trust, "Trusted Locally: No");
  EXPECT_EQ(seen[0].toggle, "Mark as Trusted");
  EXPECT_TRUE(seen[0].hint);
  EXPECT_FALSE(seen[0].browse);
  EXPECT_EQ(seen[1].toggle, "Clear Trust");
  EXPECT_FALSE(seen[1].hint);
  EXPECT_TRUE(storedAfterFirst);
  EXPECT_EQ(seen[2].toggle, "Mark as Trusted");
  EXPECT_TRUE(seen[2].hint);
  auto last = stored();
  ASSERT_TRUE(last);
  EXPECT_FALSE(last->Verified);

  // A removed contact's trust is refused by the store and the dialog keeps its state.
  offInterface([&] { ASSERT_TRUE(a.backend->RemoveContact(kCtx, contact->Fingerprint)); });
  QString error;
  QString trustAfter;
  // The steps act on the modal window that is on top. The click in Contact Info brings up an error
  // box, the second step closes that box, and the third then meets Contact Info again.
  ModalScript refused({
      [&](QWidget* d) {
        byProperty(d, "contactAction", "trust")->click();
        return true;
      },
      [&](QWidget* d) {
        if (d->windowTitle() != QStringLiteral("Norvex")) return false;
        error = d->findChild<QLabel*>(QStringLiteral("dialogInfoText"))->text();
        static_cast<QDialog*>(d)->reject();
        return true;
      },
      [&](QWidget* d) {
        trustAfter = cardState(d);
        static_cast<QDialog*>(d)->reject();
        return true;
      },
  });
  // The contact passed in is the copy taken before the removal, so the dialog can still open on
  // it. Only the write of the trust flag finds that the store no longer knows the fingerprint.
  family(*w).showContactInfoDialog(*contact);
  EXPECT_TRUE(refused.done());
  EXPECT_EQ(error, QString::fromStdString("unknown contact " + contact->Fingerprint));
  EXPECT_EQ(trustAfter, "Trusted Locally: No");
}

}  // namespace
}  // namespace dovavarod::mainwindow
