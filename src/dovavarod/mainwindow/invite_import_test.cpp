// The import of an invite text on Qt's offscreen platform, over real cores on temporary data
// directories (DHT off). The notices are answered by a timer.
#include <gtest/gtest.h>

#include <chrono>

#include "dovavarod/mainwindow/main_window.h"
#include "dovavarod/mainwindow/window_test_util.h"
#include "norvex/base/test_util.h"

namespace dovavarod::mainwindow {

struct InviteTestAccess {
  static void import(mainWindow& w, const std::string& text) { w.importInvite(text); }
  static std::pair<std::string, std::string> selection(mainWindow& w) {
    return {w.selectedKind, w.selected};
  }
};

namespace {

using namespace std::chrono_literals;
using Invite = InviteTestAccess;
using norvex::Context;
using windowtest::ModalAnswerer;
using windowtest::Profile;
using windowtest::pumpUntil;

// The binary's one offscreen application comes from main_window_test.cpp.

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

  Invite::import(*w, " \n" + invite->InviteString + "\n ");
  ASSERT_TRUE(pumpUntil([&] { return answerer.answered == 1; }, 10s));
  EXPECT_EQ(answerer.titles[0], QStringLiteral("Contact Added"));
  EXPECT_EQ(answerer.details[0], QStringLiteral("Chat request sent to Tester"));
  EXPECT_EQ(Invite::selection(*w), std::make_pair(std::string("contact"), bob));
  auto requests = windowtest::offInterface([&] { return a.backend->ContactRequests(kCtx); });
  ASSERT_TRUE(requests) << requests.error().Text();
  ASSERT_EQ(requests->size(), 1u);
  EXPECT_EQ(requests->front().PeerFingerprint, bob);
  EXPECT_EQ(requests->front().Direction, norvex::contactrequests::kDirectionOutbound);
  EXPECT_EQ(requests->front().State, norvex::contactrequests::kStatePending);
  ASSERT_TRUE(pumpUntil([&] { return !w->refreshRunning(); }));

  // Blanks start nothing: no task, no notice, no refresh.
  Invite::import(*w, " \n\t ");
  EXPECT_FALSE(w->refreshRunning());
  const auto settle = std::chrono::steady_clock::now() + 300ms;
  pumpUntil([&] { return std::chrono::steady_clock::now() > settle; });
  EXPECT_EQ(answerer.answered, 1);

  // A text that is no invite shows the parser's error and stores nothing.
  Invite::import(*w, "hello there");
  ASSERT_TRUE(pumpUntil([&] { return answerer.answered == 2; }, 10s));
  EXPECT_EQ(answerer.titles[1], QStringLiteral("Norvex"));
  EXPECT_TRUE(answerer.details[1].contains(QStringLiteral("invite must start with")))
      << answerer.details[1].toStdString();
  windowtest::offInterface([&] {
    EXPECT_EQ(a.backend->ContactRequests(kCtx)->size(), 1u);
    EXPECT_EQ(a.backend->Snapshot(kCtx)->Contacts.size(), 1u);
  });
}

}  // namespace
}  // namespace dovavarod::mainwindow
