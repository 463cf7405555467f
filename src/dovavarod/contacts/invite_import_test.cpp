// The import of an invite text on Qt's offscreen platform, over real cores on temporary data
// directories (DHT off). The notices are answered by a timer.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QFileDialog>
#include <QLineEdit>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>

#include "dovavarod/contacts/contact_dialogs.h"
#include "dovavarod/contacts/contacts_host.h"
#include "dovavarod/mainwindow/main_window.h"
#include "dovavarod/mainwindow/window_test_util.h"
#include "norvex/base/test_util.h"

namespace dovavarod::mainwindow {

namespace {

using namespace std::chrono_literals;
using norvex::Context;
using windowtest::ModalAnswerer;
using windowtest::ModalScript;
using windowtest::Profile;
using windowtest::pumpUntil;

// The import as the window's menus start it, and the window's selection, over its host.
void importText(mainWindow& w, const std::string& text) {
  contacts::contactDialogs(w.newContactsHost()).importInvite(text);
}
// The menu's Open Invite File.
void openFile(mainWindow& w) {
  w.findChild<QAction*>(QStringLiteral("openInviteFileAction"))->trigger();
}
std::pair<std::string, std::string> importSelection(mainWindow& w) {
  return w.newContactsHost()->selection();
}

using norvex::kCtx;

TEST(InviteImport, AContactInviteIsAnsweredWithAChatRequest) {
  Profile a;
  Profile b;
  ASSERT_TRUE(a.backend && b.backend);
  auto w = a.window();
  ASSERT_TRUE(w);
  ModalAnswerer answerer;
  auto invite = windowtest::offInterface([&] { return b.backend->CreateInvite(kCtx); });
  ASSERT_TRUE(invite) << invite.error().Text();
  const std::string bob = b.backend->core()->Identity().Fingerprint;

  importText(*w, " \n" + invite->InviteString + "\n ");
  ASSERT_TRUE(pumpUntil([&] { return answerer.answered == 1; }, 10s));
  EXPECT_EQ(answerer.titles[0], QStringLiteral("Contact Added"));
  EXPECT_EQ(answerer.details[0], QStringLiteral("Chat request sent to Tester"));
  EXPECT_EQ(importSelection(*w), std::make_pair(std::string("contact"), bob));
  auto requests = windowtest::offInterface([&] { return a.backend->ContactRequests(kCtx); });
  ASSERT_TRUE(requests) << requests.error().Text();
  ASSERT_EQ(requests->size(), 1u);
  EXPECT_EQ(requests->front().PeerFingerprint, bob);
  EXPECT_EQ(requests->front().Direction, norvex::contactrequests::kDirectionOutbound);
  EXPECT_EQ(requests->front().State, norvex::contactrequests::kStatePending);
  ASSERT_TRUE(pumpUntil([&] { return !w->refreshRunning(); }));

  // Blanks start nothing: no task, no notice, no refresh.
  importText(*w, " \n\t ");
  EXPECT_FALSE(w->refreshRunning());
  const auto settle = std::chrono::steady_clock::now() + 300ms;
  pumpUntil([&] { return std::chrono::steady_clock::now() > settle; });
  EXPECT_EQ(answerer.answered, 1);

  // A text that is no invite shows the parser's error and stores nothing.
  importText(*w, "hello there");
  ASSERT_TRUE(pumpUntil([&] { return answerer.answered == 2; }, 10s));
  EXPECT_EQ(answerer.titles[1], QStringLiteral("Norvex"));
  EXPECT_TRUE(answerer.details[1].contains(QStringLiteral("invite must start with")))
      << answerer.details[1].toStdString();
  windowtest::offInterface([&] {
    EXPECT_EQ(a.backend->ContactRequests(kCtx)->size(), 1u);
    EXPECT_EQ(a.backend->Snapshot(kCtx)->Contacts.size(), 1u);
  });
}

// What one Open Invite File showed: the notice after the import, or nothing.
struct FileImport {
  bool prompted = false;
  QString title, text;
};

// Opens the file through the window's own prompt, typed into its name field as a user would;
// an empty path cancels the prompt. notice says whether the import is to end in one. Each file
// sits in a folder of its own, since the prompt lists the folder it opens in.
FileImport importFile(mainWindow& w, const std::filesystem::path& file, bool notice) {
  FileImport got;
  bool answered = false;
  ModalScript script({
      [&](QWidget* top) {
        auto* files = qobject_cast<QFileDialog*>(top);
        if (files == nullptr) return false;
        got.prompted = true;
        if (file.empty()) {
          files->reject();
          return true;
        }
        files->setDirectory(QString::fromStdString(file.parent_path().string()));
        auto* typed = files->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        if (typed == nullptr) return false;
        typed->setText(QString::fromStdString(file.filename().string()));
        static_cast<QDialog*>(files)->accept();
        return true;
      },
      [&](QWidget* top) {
        if (qobject_cast<QFileDialog*>(top) != nullptr) return false;
        auto* d = qobject_cast<QDialog*>(top);
        if (d == nullptr) return false;
        got.title = d->windowTitle();
        auto* text = d->findChild<QLabel*>(QStringLiteral("dialogInfoText"));
        got.text = text != nullptr ? text->text() : QString();
        answered = true;
        d->reject();
        return true;
      },
  });
  openFile(w);
  if (notice) {
    pumpUntil([&] { return answered; }, 10s);
  } else {
    // A file that starts nothing shows nothing: a moment is given for a notice that would come.
    const auto settle = std::chrono::steady_clock::now() + 300ms;
    pumpUntil([&] { return answered || std::chrono::steady_clock::now() > settle; });
  }
  return got;
}

std::filesystem::path writeFile(const std::filesystem::path& folder, const std::string& bytes) {
  std::filesystem::create_directories(folder);
  const auto path = folder / "invite.txt";
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

// Open Invite File with every kind the other profile can make, each shown as its kind says
// with what it imported selected; files that are empty, too large, no invite or not a regular
// file store nothing.
TEST(InviteImport, FromAFileEveryKindIsTakenAndBadFilesStoreNothing) {
  Profile owner;
  Profile r;
  ASSERT_TRUE(owner.backend && r.backend);
  const std::string ownerFP = owner.backend->core()->Identity().Fingerprint;
  const std::string rFP = r.backend->core()->Identity().Fingerprint;
  norvex::app::Mailbox& mail = owner.backend->core()->MailboxModule();
  norvex::app::Channels& channels = owner.backend->core()->ChannelsModule();
  // The owner's delegation invites name a delegate it knows, which has offered its service.
  std::string channelID;
  windowtest::offInterface([&] {
    auto code = r.backend->CreateInvite(kCtx);
    ASSERT_TRUE(code) << code.error().Text();
    ASSERT_TRUE(owner.backend->AcceptInvite(kCtx, code->InviteString));
    auto offer = r.backend->core()->MailboxModule().CreateMailboxServiceOfferInvite({});
    ASSERT_TRUE(offer) << offer.error().Text();
    ASSERT_TRUE(owner.backend->AcceptInvite(kCtx, offer->InviteString));
    auto made = channels.CreateChannel(kCtx, "general", "");
    ASSERT_TRUE(made) << made.error().Text();
    ASSERT_TRUE(channels.AddChannelMember(kCtx, made->ID, rFP));
    channelID = made->ID;
  });
  ASSERT_FALSE(HasFatalFailure());
  auto w = r.window();
  ASSERT_TRUE(w);
  ASSERT_TRUE(windowtest::waitIdle(*w, r.runner));

  struct Case {
    std::string kind;
    std::function<norvex::Result<norvex::invites::Bundle>()> make;
    std::pair<std::string, std::string> selection;
    QString title, text;
  };
  const std::pair<std::string, std::string> ownerSelected{"contact", ownerFP};
  const Case cases[] = {
      {"dm", [&] { return owner.backend->CreateInvite(kCtx); }, ownerSelected, "Contact Added",
       "Chat request sent to Tester"},
      {"mailbox_service_offer", [&] { return mail.CreateMailboxServiceOfferInvite({}); },
       ownerSelected, "Mailbox Delegate Candidate Added",
       "You can now issue a mailbox lease to Tester from the mailbox dialog."},
      {"mailbox_delegate", [&] { return mail.CreateMailboxDelegateInvite(kCtx, rFP, {}); },
       ownerSelected, "Mailbox Authorization Added",
       "This profile can now serve mailbox traffic for Tester."},
      {"mailbox_lease", [&] { return mail.CreateMailboxLeaseInvite(kCtx, rFP, {}); }, ownerSelected,
       "Mailbox Lease Added", "Mailbox lease service for Tester is now active."},
      {"mailbox_lease_revoke", [&] { return mail.CreateMailboxLeaseRevokeInvite(kCtx, rFP, {}); },
       ownerSelected, "Mailbox Lease Revoked", "Mailbox lease service for Tester was revoked."},
      {"channel",
       [&] { return channels.CreateChannelMemberInvite(kCtx, channelID, rFP, ""); },
       {"channel", channelID},
       "Channel Updated",
       "Channel #general is now available."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    auto bundle = windowtest::offInterface(c.make);
    ASSERT_TRUE(bundle) << bundle.error().Text();
    w->setSelection("", "");
    const FileImport got =
        importFile(*w, writeFile(r.dir / ("in-" + c.kind), bundle->InviteString), true);
    EXPECT_TRUE(got.prompted);
    EXPECT_EQ(got.title, c.title);
    EXPECT_EQ(got.text, c.text);
    EXPECT_EQ(importSelection(*w), c.selection);
    ASSERT_TRUE(windowtest::waitIdle(*w, r.runner));
  }

  auto contactsNow = [&] {
    return windowtest::offInterface([&] { return r.backend->Snapshot(kCtx)->Contacts.size(); });
  };
  const size_t contacts = contactsNow();
  EXPECT_EQ(contacts, 1u);
  struct Bad {
    const char* name;
    std::string bytes;
    QString text;  // empty: nothing is shown
  };
  const Bad bad[] = {
      {"an empty file", "", ""},
      {"blanks alone", " \n\t\n", ""},
      {"no invite", "hello there", "invite must start with"},
      {"over 64 KiB", std::string(64 * 1024 + 1, 'a'), "invite file is too large"},
  };
  int folder = 0;
  for (const auto& b : bad) {
    SCOPED_TRACE(b.name);
    w->setSelection("", "");
    const FileImport got = importFile(
        *w, writeFile(r.dir / ("bad-" + std::to_string(folder++)), b.bytes), !b.text.isEmpty());
    EXPECT_TRUE(got.prompted);
    if (b.text.isEmpty()) {
      EXPECT_TRUE(got.title.isEmpty()) << got.text.toStdString();
      EXPECT_FALSE(w->refreshRunning());
    } else {
      EXPECT_EQ(got.title, QStringLiteral("Norvex"));
      EXPECT_TRUE(got.text.contains(b.text)) << got.text.toStdString();
    }
    EXPECT_EQ(importSelection(*w), std::make_pair(std::string(), std::string()));
  }
  // Not a regular file: a socket bound where the file would be. (A FIFO would hold the file
  // dialog's own listing of the folder before the window ever saw the path.)
  {
    SCOPED_TRACE("a socket");
    const auto folder = r.dir / "bad-socket";
    std::filesystem::create_directories(folder);
    const auto path = folder / "invite.txt";
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    w->setSelection("", "");
    const FileImport got = importFile(*w, path, true);
    ::close(fd);
    EXPECT_TRUE(got.prompted);
    EXPECT_EQ(got.title, QStringLiteral("Norvex"));
    EXPECT_EQ(got.text, QStringLiteral("invite file is not a regular file"));
    EXPECT_EQ(importSelection(*w), std::make_pair(std::string(), std::string()));
  }
  // A cancelled prompt: nothing either.
  const FileImport cancelled = importFile(*w, {}, false);
  EXPECT_TRUE(cancelled.prompted);
  EXPECT_TRUE(cancelled.title.isEmpty());
  EXPECT_EQ(contactsNow(), contacts);
}

}  // namespace
}  // namespace dovavarod::mainwindow
