// The conversation view and the composer's send on Qt's offscreen platform, over a real Backend
// on a real core in a temporary data directory (DHT off). Modal notices are answered by a timer.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>
#include <QDialog>
#include <QMenu>
#include <QPointer>
#include <QScrollBar>
#include <QTextCursor>
#include <QTimer>
#include <chrono>
#include <filesystem>
#include <thread>

#include "dovavarod/bridge/app_core.h"
#include "dovavarod/contacts/contacts_host.h"
#include "dovavarod/mainwindow/main_window.h"
#include "dovavarod/mainwindow/window_test_util.h"
#include "norvex/app/app_test_util.h"
#include "norvex/base/test_util.h"
#include "norvex/contacts/contacts.h"
#include "norvex/files/files_test_util.h"
#include "norvex/files/service.h"

namespace dovavarod::mainwindow {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using norvex::Context;
using norvex::Time;
using norvex::messages::StoredMessage;
using windowtest::frameChild;
using windowtest::pumpUntil;

// The binary's one offscreen application is set up by its main (window_test_main.cpp).

// The window's conversation widgets, by object name.
QScrollArea* view(mainWindow& w) { return frameChild<QScrollArea*>(w, "conversationView"); }
// The cast yields null when the canvas has a layout of another class, and callers use the result
// unchecked.
QVBoxLayout* canvasLayout(mainWindow& w) {
  return qobject_cast<QVBoxLayout*>(frameChild<QWidget*>(w, "conversationCanvas")->layout());
}
QPushButton* chip(mainWindow& w) { return frameChild<QPushButton*>(w, "jumpChipButton"); }
// Selects as the contact windows do, keeping the composer's draft of the conversation left.
void selectEntry(mainWindow& w, const std::string& kind, const std::string& id) {
  // Goes through a contacts host rather than calling setSelection on the window, because the draft
  // tests depend on the composer's text being stored under the entry being left.
  w.newContactsHost()->selectKeepingDraft(kind, id);
}
// Reads the selected conversation as the window does and waits until it is shown.
bool readConversation(mainWindow& w, const tasks::TaskRunner& runner) {
  // The count is taken before the read starts. An idle window alone proves nothing, so success
  // also needs the count to have risen; a read that ended without being shown gives false.
  const uint64_t before = w.conversationReadShown();
  w.refreshConversation();
  return windowtest::waitIdle(w, runner) && w.conversationReadShown() > before;
}
// A click on a disabled button does nothing, so a test that sends must first have brought the
// composer into a state that allows it.
void sendComposer(mainWindow& w) { frameChild<QPushButton*>(w, "accentButton")->click(); }

using norvex::kCtx;

// A profile of its own with a window over it, DHT discovery off.
struct Node {
  fs::path dir;
  // Shared by the backend and the window, which hold plain pointers to it. It has to outlive both,
  // and waitIdle needs this same runner to tell when the window's work is done.
  tasks::TaskRunner runner{50ms};
  std::shared_ptr<bridge::Backend> backend;
  std::unique_ptr<mainWindow> window;

  // A constructor cannot use the ASSERT macros, so a failed step is recorded and leaves backend or
  // window null. Each test therefore asserts the members it needs before using them. Without a
  // window the node is just a second profile, such as the one that issues an invite.
  explicit Node(bool withWindow = true) {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");  // the storage key goes to the profile's file
    // mkdtemp writes the final name over the X's, so this must be a writable array and not a
    // pointer to a literal. Each node gets its own directory, which lets two of them live in one
    // test.
    char tmpl[] = "/tmp/dovavarod-conversation-XXXXXX";
    dir = ::mkdtemp(tmpl);
    const norvex::config::Environment env{.DataDir = dir.string(), .Home = dir.string()};
    auto configured = norvex::app::testing::ConfigureOffline(env, [](norvex::config::Config& c) {
      c.Discovery.DhtEnabled = false;
      c.Identity.DisplayName = "Tester";  // no first-run prompt
    });
    EXPECT_TRUE(configured) << configured.error().Text();
    bridge::OpenOptions o;
    o.app.env = env;
    o.backend.runner = &runner;
    auto opened = windowtest::offInterface([&] { return bridge::OpenBackend(kCtx, std::move(o)); });
    EXPECT_TRUE(opened) << opened.error().Text();
    if (opened) backend = *opened;
    if (backend && withWindow) {
      // These tests hand the view their own conversations, of contacts the core does not know;
      // a periodic refresh (under load a test outlasts its 5 s) would clear that selection.
      auto w = mainWindow::create(
          qApp, backend,
          {.refreshInterval = std::chrono::hours(1),
           .runner = &runner,
           .settings = windowtest::offInterface([&] { return backend->LoadSettings(kCtx); }),
           .exitLoop = [](int) {}});
      EXPECT_TRUE(w);
      if (w) window = std::move(*w);
    }
  }
  // The order matters: the window goes first because it uses the backend and the runner, then the
  // core is closed while the backend still exists, then the runner ends, and only then is the
  // directory under the store removed.
  ~Node() {
    window.reset();
    if (backend) windowtest::offInterface([&] { (void)backend->CloseCore(); });
    backend.reset();
    runner.Close();
    fs::remove_all(dir);
  }
  // Valid only once the test has asserted that window is set.
  mainWindow& w() const { return *window; }
  void show() const {
    window->resize(840, 560);
    window->show();
    settle();
  }
  // Runs the event loop for the whole span, whatever happens. Tests use it before checking that
  // something did not change, such as a scroll position, where waiting on a condition that already
  // holds would return at once. The short sleep leaves time to other threads.
  static void settle(std::chrono::milliseconds span = 60ms) {
    const auto until = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < until) {
      QApplication::processEvents(QEventLoop::AllEvents, 5);
      std::this_thread::sleep_for(1ms);
    }
  }
};

// Closes every modal dialog that opens, after a moment, keeping its texts.
struct ModalTextAnswerer {
  // Fires inside the nested event loop that a modal dialog runs, which is the only place the test
  // can act while the code that opened the dialog is still blocked. The object must therefore
  // exist before the action that raises the notice.
  QTimer timer;
  std::vector<QString> texts;
  ModalTextAnswerer() {
    timer.setInterval(20);
    QObject::connect(&timer, &QTimer::timeout, [this] {
      if (auto* d = qobject_cast<QDialog*>(QApplication::activeModalWidget())) {
        // Title first, then the text of each label at any depth, joined by newlines, so a test can
        // search one string. The texts are gathered before reject, while the dialog is surely
        // still there.
        QStringList all{d->windowTitle()};
        for (auto* l : d->findChildren<QLabel*>()) all << l->text();
        texts.push_back(all.join(QLatin1Char('\n')));
        d->reject();
      }
    });
    timer.start();
  }
};

// The default fingerprint is the "ab12" that most view tests select, so the conversation handed to
// the window belongs to the selected entry.
norvex::contacts::Contact peer(std::string fp = "ab12") {
  norvex::contacts::Contact c;
  c.Fingerprint = std::move(fp);
  c.Nickname = "Ann";
  return c;
}

// n messages a minute apart that alternate sides, so each is a group of its own, ending now.
std::vector<StoredMessage> exchange(int n, int64_t firstID = 1) {
  std::vector<StoredMessage> out;
  const Time now = Time::Now();
  for (int i = 0; i < n; ++i) {
    StoredMessage m;
    m.ID = firstID + i;
    m.MessageID = "m";
    m.MessageID += std::to_string(m.ID);
    // The side follows the ID and not the position, so exchange(1, 6) continues exchange(5) with
    // the alternation intact: 5 is inbound, 6 outbound.
    m.Direction = m.ID % 2 == 0 ? "outbound" : "inbound";
    // With n = 3 the messages are dated 3, 2 and 1 minutes before the call. A later exchange(1,
    // id) is again dated one minute before its own call, so it sorts after the earlier batch by
    // the little time that passed between the two calls.
    m.CreatedAt = now.Add(-std::chrono::seconds(60) * (n - i));
    m.BodyPlaintext = "message " + std::to_string(m.ID);
    m.DeliveryState = m.Direction == "outbound" ? "delivered" : "";
    out.push_back(std::move(m));
  }
  return out;
}

// The canvas as texts: each layout item's object names and label texts, in order.
QStringList describe(QVBoxLayout* layout) {
  QStringList out;
  for (int i = 0; i < layout->count(); ++i) {
    QWidget* w = layout->itemAt(i)->widget();
    // Spacers have no widget. They get a placeholder so that positions still line up when two
    // descriptions are compared.
    if (w == nullptr) {
      out << QStringLiteral("(stretch)");
      continue;
    }
    QStringList parts;
    // The search is recursive, so nested labels count too. Comparing names and texts rather than
    // pointers lets a patched canvas be held against one built from new widgets.
    for (auto* child : w->findChildren<QWidget*>()) {
      parts << child->objectName();
      if (auto* l = qobject_cast<QLabel*>(child)) parts << l->text();
    }
    out << parts.join(QLatin1Char('|'));
  }
  return out;
}

// Pointers in layout order, null for spacers. Equal lists before and after an update mean that the
// widgets were kept and not built again.
std::vector<QWidget*> widgetsOf(QVBoxLayout* layout) {
  std::vector<QWidget*> out;
  for (int i = 0; i < layout->count(); ++i) out.push_back(layout->itemAt(i)->widget());
  return out;
}

// Counts the bubbles that exist on the canvas now, which can be fewer than conversationItemCount:
// 100 against 250 right after a long conversation opens.
int groupCount(mainWindow& w) {
  return static_cast<int>(
      view(w)->widget()->findChildren<QWidget*>(QStringLiteral("conversationBubble")).size());
}

// Imports from's invite into into: the new contact's fingerprint, empty when a step fails.
std::string importInvite(const Node& into, const Node& from) {
  // Both steps run off the interface thread in one call. The lambda names its return type because
  // one path returns empty braces, and it uses EXPECT because the ASSERT macros cannot leave a
  // function that returns a value.
  return windowtest::offInterface([&]() -> std::string {
    auto invite = from.backend->CreateInvite(kCtx);
    EXPECT_TRUE(invite) << invite.error().Text();
    if (!invite) return {};
    auto imported = into.backend->AcceptInvite(kCtx, invite->InviteString);
    EXPECT_TRUE(imported) << imported.error().Text();
    return imported ? imported->Contact.Fingerprint : std::string();
  });
}

// Four updates in turn: the first build, the same data again, changed content with the same items,
// and one more message. Widget pointers tell which path was taken, and a forced full build at the
// end checks that the patched canvas reads the same.
TEST(ConversationView, SignaturesDecideBetweenNothingAPatchAndARebuildFromTheFirstChange) {
  Node n;
  ASSERT_TRUE(n.window);
  mainWindow& w = n.w();
  selectEntry(w, "contact", "ab12");
  auto messages = exchange(5);
  norvex::files::Transfer t;
  t.TransferID = "t1";
  t.FileName = "notes.txt";
  t.Direction = "outbound";
  t.Status = "offered";
  // Sharing the second message's time puts the card inside the exchange instead of at its end, so
  // the last group is still a message. Five messages and one card make the six items expected
  // below.
  t.CreatedAt = messages[1].CreatedAt;
  w.updateConversation(messages, {t}, peer());
  EXPECT_EQ(frameChild<QLabel*>(w, "chatTitle")->text(), QStringLiteral("Conversation with Ann"));
  EXPECT_EQ(w.conversationItemCount(), 6);
  const auto first = widgetsOf(canvasLayout(w));

  w.updateConversation(messages, {t}, peer());
  EXPECT_EQ(widgetsOf(canvasLayout(w)), first);

  // Content only: the delivery line and the card's status line change in place.
  messages[3].AttemptCount = 2;
  t.BytesTransferred = 10;
  t.Status = "offered";
  w.updateConversation(messages, {t}, peer());
  EXPECT_EQ(widgetsOf(canvasLayout(w)), first);
  EXPECT_EQ(frameChild<QLabel*>(w, "chatDeliveryMeta")->text(),
            QStringLiteral("Delivery: Delivered  \u00b7  attempts 2"));

  // A new message rebuilds only from the last group on; the result equals a fresh build.
  auto more = messages;
  more.push_back(exchange(1, 6)[0]);
  w.updateConversation(more, {t}, peer());
  const auto after = widgetsOf(canvasLayout(w));
  ASSERT_EQ(after.size(), first.size() + 1);
  // Leaves the last two entries of the old canvas unchecked, as the end may be rebuilt. Adding 2
  // on the left avoids the unsigned wrap that size() - 2 would give on a short list.
  for (size_t i = 0; i + 2 < first.size(); ++i) EXPECT_EQ(after[i], first[i]) << i;
  const QStringList patched = describe(canvasLayout(w));
  // A QPointer turns null when its widget is deleted. Comparing raw pointers could mislead here,
  // because a new widget may be given the address of the old one.
  const QPointer<QWidget> divider = after[0];
  // Without this the next call would see unchanged signatures and do nothing, as the second update
  // above shows.
  w.forgetConversationSignatures();
  w.updateConversation(more, {t}, peer());
  EXPECT_EQ(describe(canvasLayout(w)), patched);
  EXPECT_TRUE(divider.isNull());  // forgotten: a full rebuild
}

// Message 41 arrives while the view is at the bottom and is followed. Messages 42 to 44 arrive one
// page up, so the view stays and the chip counts 2, then 3. Reaching the bottom, by the bar or by
// the chip, clears the count.
TEST(ConversationView, FollowsAtTheBottomAndCountsArrivalsWhenScrolledUp) {
  Node n;
  ASSERT_TRUE(n.window);
  mainWindow& w = n.w();
  n.show();
  selectEntry(w, "contact", "ab12");
  auto messages = exchange(40);
  w.updateConversation(messages, {}, peer());
  QScrollBar* bar = view(w)->verticalScrollBar();
  ASSERT_TRUE(pumpUntil([&] { return bar->maximum() > 0 && bar->value() == bar->maximum(); }, 10s));
  EXPECT_TRUE(chip(w)->isHidden());

  messages.push_back(exchange(1, 41)[0]);
  // Taken before the update, because layout happens later: until the range grows, the bar still
  // stands at its old maximum and a plain "is at the bottom" test would pass too early.
  const int oldMax = bar->maximum();
  w.updateConversation(messages, {}, peer());
  ASSERT_TRUE(
      pumpUntil([&] { return bar->maximum() > oldMax && bar->value() == bar->maximum(); }, 10s));

  bar->setValue(bar->maximum() - bar->pageStep());
  const int reading = bar->value();
  EXPECT_FALSE(chip(w)->isHidden());
  EXPECT_EQ(chip(w)->text(), QStringLiteral("Jump to newest"));
  // Both messages go in before a single update, so the chip has to count items and not updates.
  for (int64_t id : {42, 43}) messages.push_back(exchange(1, id)[0]);
  w.updateConversation(messages, {}, peer());
  // Gives the view time to scroll if it were going to; only then does an unchanged position mean
  // anything.
  Node::settle();
  EXPECT_EQ(bar->value(), reading);
  EXPECT_EQ(chip(w)->text(), QStringLiteral("2 new messages"));
  messages.push_back(exchange(1, 44)[0]);
  w.updateConversation(messages, {}, peer());
  Node::settle();
  EXPECT_EQ(chip(w)->text(), QStringLiteral("3 new messages"));

  bar->setValue(bar->maximum());
  EXPECT_TRUE(chip(w)->isHidden());
  EXPECT_EQ(w.newItemsBelow(), 0);
  bar->setValue(bar->maximum() - bar->pageStep());
  EXPECT_EQ(chip(w)->text(), QStringLiteral("Jump to newest"));
  chip(w)->click();
  EXPECT_TRUE(pumpUntil([&] { return bar->value() == bar->maximum(); }, 10s));
  EXPECT_TRUE(chip(w)->isHidden());
}

// The item count covers the whole conversation while the canvas grows in steps: 100 bubbles, then
// 200, then the remaining 50. Each step is set off by moving the bar to the top.
TEST(ConversationView, TheCanvasHoldsTheNewestItemsAndLoadsEarlierOnesAtTheTop) {
  Node n;
  ASSERT_TRUE(n.window);
  mainWindow& w = n.w();
  n.show();
  selectEntry(w, "contact", "ab12");
  const auto messages = exchange(250);
  w.updateConversation(messages, {}, peer());
  EXPECT_EQ(w.conversationItemCount(), 250);
  EXPECT_EQ(groupCount(w), 100);
  QScrollBar* bar = view(w)->verticalScrollBar();
  // Laying out 250 items can take seconds on a loaded machine; the bound only catches a hang.
  ASSERT_TRUE(pumpUntil([&] { return bar->maximum() > 0 && bar->value() == bar->maximum(); }, 60s));

  // Once the bar is at 0, the distance to the bottom equals the maximum. Earlier items are added
  // above, so keeping this distance keeps the same message in view: if the range grew from 5000 to
  // 11000, the value should land near 6000.
  const int fromBottom = bar->maximum();
  bar->setValue(0);
  // The bar leaving 0 shows that the position was moved after the insertion; the bubble count
  // alone could be reached before that.
  ASSERT_TRUE(pumpUntil([&] { return groupCount(w) == 200 && bar->value() > 0; }, 40s));
  Node::settle();
  // The same message stays on screen; only the day divider above it is gone from the canvas.
  EXPECT_NEAR(bar->maximum() - bar->value(), fromBottom, 40);
  bar->setValue(0);
  ASSERT_TRUE(pumpUntil([&] { return groupCount(w) == 250; }, 40s));
  EXPECT_EQ(w.conversationItemCount(), 250);
}

TEST(ConversationView, DraftsPerConversationAndTheCursorStaysPut) {
  Node n;
  ASSERT_TRUE(n.window);
  mainWindow& w = n.w();
  QPlainTextEdit* composer = frameChild<QPlainTextEdit*>(w, "composerInput");
  const auto messages = exchange(3);
  selectEntry(w, "contact", "aa");
  w.updateConversation(messages, {}, peer("aa"));
  composer->setPlainText(QStringLiteral("half a thought"));
  QTextCursor cursor = composer->textCursor();
  // Position 4 is neither the start nor the end of the 14 characters, so a composer that was
  // filled again would show by its cursor even with equal text.
  cursor.setPosition(4);
  composer->setTextCursor(cursor);
  w.updateConversation(messages, {}, peer("aa"));  // a refresh of the same conversation
  EXPECT_EQ(composer->toPlainText(), QStringLiteral("half a thought"));
  EXPECT_EQ(composer->textCursor().position(), 4);

  selectEntry(w, "contact", "bb");
  w.updateConversation({}, {}, peer("bb"));
  EXPECT_EQ(composer->toPlainText(), QString());
  EXPECT_EQ(frameChild<QLabel*>(w, "chatMeta")->text(),
            QStringLiteral("No messages yet. Say hello when you're ready."));
  auto* empty = view(w)->widget()->findChild<QLabel*>(QStringLiteral("conversationEmptyState"));
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->text(), QStringLiteral("No messages yet. Say hello when you're ready."));
  EXPECT_TRUE(chip(w)->isHidden());

  selectEntry(w, "contact", "aa");
  w.updateConversation(messages, {}, peer("aa"));
  EXPECT_EQ(composer->toPlainText(), QStringLiteral("half a thought"));
  // Leaving with an empty composer must drop the entry from the drafts, not store an empty text.
  // Keys are the kind and the ID joined by a colon.
  composer->clear();
  selectEntry(w, "contact", "bb");
  EXPECT_FALSE(w.composerDrafts().contains("contact:aa"));

  // A channel keeps a draft of its own; markup in a body shows as typed.
  norvex::channels::Channel ch;
  ch.ID = "c1";
  ch.Name = "dev";
  ch.Joined = true;
  norvex::channels::Message cm;
  cm.ID = 1;
  cm.SenderFingerprint = "ff";
  cm.SenderLabel = "amy";
  cm.BodyPlaintext = "<b>bold</b>";
  cm.CreatedAt = Time::Now();
  selectEntry(w, "channel", "c1");
  w.updateChannelConversation({cm}, ch);
  EXPECT_EQ(frameChild<QLabel*>(w, "chatTitle")->text(), QStringLiteral("Channel #dev"));
  EXPECT_EQ(frameChild<QLabel*>(w, "chatMeta")->text(), QStringLiteral("joined"));
  auto* body = view(w)->widget()->findChild<QLabel*>(QStringLiteral("conversationBubbleBody"));
  ASSERT_NE(body, nullptr);
  EXPECT_EQ(body->text(), QStringLiteral("<b>bold</b>"));
}

TEST(ConversationView, NothingSelectedOffersThreeCentredQuickActions) {
  Node n;
  ASSERT_TRUE(n.window);
  mainWindow& w = n.w();
  // An empty contact with nothing selected gives the start page: one widget between two stretches,
  // which is what centres it.
  w.updateConversation({}, {}, {});
  QVBoxLayout* layout = canvasLayout(w);
  ASSERT_EQ(layout->count(), 3);
  EXPECT_NE(layout->itemAt(0)->spacerItem(), nullptr);
  EXPECT_NE(layout->itemAt(2)->spacerItem(), nullptr);
  QStringList texts;
  for (auto* b : layout->itemAt(1)->widget()->findChildren<QPushButton*>()) {
    EXPECT_EQ(b->objectName(), QStringLiteral("sidebarButton"));
    texts << b->text();
  }
  EXPECT_EQ(texts, (QStringList{"Share My Code", "Import Invite", "Channels"}));
  EXPECT_EQ(frameChild<QLabel*>(w, "chatTitle")->text(), QString());
}

TEST(ConversationView, ABubbleOffersToCopyItsMessage) {
  Node n;
  ASSERT_TRUE(n.window);
  mainWindow& w = n.w();
  n.show();
  selectEntry(w, "contact", "ab12");
  w.updateConversation(exchange(1), {}, peer());
  auto bubbles = view(w)->widget()->findChildren<QWidget*>(QStringLiteral("conversationBubble"));
  ASSERT_EQ(bubbles.size(), 1);
  QStringList entries;
  bool floating = false;
  // Queued before the signal is emitted, because the menu runs its own event loop and the emit
  // returns only after it has closed. The checks that follow the emit rely on this.
  QTimer::singleShot(0, [&] {
    if (auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())) {
      floating = menu->objectName() == QStringLiteral("floatingMenu");
      for (const QAction* a : menu->actions()) entries << a->text();
      menu->close();
    }
  });
  emit bubbles[0]->customContextMenuRequested(QPoint(2, 2));
  EXPECT_TRUE(floating);
  EXPECT_EQ(entries, QStringList{QStringLiteral("Copy Message")});
}

TEST(ComposerSend, BlanksStayTheSendShowsPendingAndARealFailureGivesTheTextBack) {
  // Only supplies an invite, so that ann has a contact her core really knows; it needs no window.
  Node bob(false);
  Node ann;
  ASSERT_TRUE(ann.window && bob.backend);
  const std::string fp = importInvite(ann, bob);
  ASSERT_FALSE(fp.empty());
  mainWindow& w = ann.w();
  selectEntry(w, "contact", fp);
  ASSERT_TRUE(readConversation(w, ann.runner));
  QPlainTextEdit* composer = frameChild<QPlainTextEdit*>(w, "composerInput");

  // Whitespace alone is not sent, and the composer keeps it exactly as typed.
  composer->setPlainText(QStringLiteral("  \n\t\n "));
  sendComposer(w);
  EXPECT_EQ(composer->toPlainText(), QStringLiteral("  \n\t\n "));

  // Blank space is trimmed at both ends only: the line break and the indent before "there" stay,
  // giving "hi\n  there".
  composer->setPlainText(QStringLiteral("\n  hi\n  there  \n"));
  sendComposer(w);
  // Checked without running the event loop in between, so the composer must be emptied and the
  // pending line set within the click itself, before the send has finished.
  EXPECT_EQ(composer->toPlainText(), QString());
  EXPECT_EQ(frameChild<QLabel*>(w, "chatDeliveryMeta")->text(),
            QStringLiteral("Delivery: Pending"));
  ASSERT_TRUE(pumpUntil([&] { return w.conversationItemCount() == 1; }, 10s));
  auto* body = view(w)->widget()->findChild<QLabel*>(QStringLiteral("conversationBubbleBody"));
  ASSERT_NE(body, nullptr);
  EXPECT_EQ(body->text(), QStringLiteral("hi\n  there"));

  // The contact goes away before the next send, behind the window's back (the application
  // would announce a removal, and the window would drop the conversation): the text comes back,
  // then the notice. Deleting needs no storage key.
  auto& boot = static_cast<bridge::AppCore*>(ann.backend->core())->Boot();
  ASSERT_TRUE(windowtest::offInterface([&] {
    return norvex::contacts::Service(boot.Store(), norvex::SecretBytes(32, 1)).Delete(kCtx, fp);
  }));
  ModalTextAnswerer answer;
  composer->setPlainText(QStringLiteral(" lost words "));
  sendComposer(w);
  ASSERT_TRUE(pumpUntil([&] { return !answer.texts.empty(); }, 10s));
  EXPECT_EQ(composer->toPlainText(), QStringLiteral("lost words"));
  // The trimmed text returns both to the composer and to the stored draft, so it survives a change
  // of selection.
  EXPECT_EQ(w.composerDrafts().at("contact:" + fp), "lost words");
  EXPECT_TRUE(frameChild<QLabel*>(w, "chatDeliveryMeta")
                  ->text()
                  .startsWith(QStringLiteral("Delivery: Failed  \u00b7  ")))
      << frameChild<QLabel*>(w, "chatDeliveryMeta")->text().toStdString();
  EXPECT_TRUE(answer.texts[0].contains(QStringLiteral("unknown contact")))
      << answer.texts[0].toStdString();
}

// What the application stores outside the window (another window, the tray's reply, the
// network) reaches the open conversation and its sidebar row through the event queue; no
// periodic refresh runs in these tests.
TEST(ConversationEvents, AMessageStoredByTheApplicationShowsInTheOpenConversationAtOnce) {
  Node bob(false);
  Node ann;
  ASSERT_TRUE(ann.window && bob.backend);
  const std::string fp = importInvite(ann, bob);
  ASSERT_FALSE(fp.empty());
  mainWindow& w = ann.w();
  // The refresh runs in the background, so the wait must finish before the contact is selected; it
  // also keeps the later refreshRunning checks from seeing this one.
  w.beginRefreshAll();  // the sidebar learns the contact
  ASSERT_TRUE(pumpUntil([&] { return !w.refreshRunning(); }));
  selectEntry(w, "contact", fp);
  ASSERT_TRUE(readConversation(w, ann.runner));
  ASSERT_EQ(w.conversationItemCount(), 0);

  auto& boot = static_cast<bridge::AppCore*>(ann.backend->core())->Boot();
  const auto bodies = [&] {
    QStringList out;
    for (auto* l :
         view(w)->widget()->findChildren<QLabel*>(QStringLiteral("conversationBubbleBody")))
      out << l->text();
    return out;
  };
  for (const char* text : {"stored elsewhere", "and once more"}) {
    // Sends through the core's messaging module and not the composer, so the window can learn of
    // the message only by an event. The second round repeats this with a conversation that is no
    // longer empty.
    auto sent = windowtest::offInterface(
        [&] { return boot.MessagingModule().SendDirectMessage(kCtx, fp, text); });
    ASSERT_TRUE(sent) << sent.error().Text();
    EXPECT_TRUE(pumpUntil([&] { return bodies().contains(QString::fromUtf8(text)); }, 5s))
        << bodies().join(u'|').toStdString();
    EXPECT_EQ(w.latestMessages().at(fp).BodyPlaintext, text);
    EXPECT_FALSE(w.refreshRunning());  // an outbound message needs no refresh
  }
}

TEST(ConversationView, StoredTransfersShowAsCardsAfterEitherRefresh) {
  Node bob(false);
  Node ann;
  ASSERT_TRUE(ann.window && bob.backend);
  const std::string fp = importInvite(ann, bob);
  ASSERT_FALSE(fp.empty());
  // Listing needs no storage key.
  const norvex::files::Service files(
      static_cast<bridge::AppCore*>(ann.backend->core())->Boot().Store(),
      norvex::SecretBytes(32, 1));
  // ASSERT inside the lambda leaves only the lambda, so after a failed insert the test goes on and
  // fails at its later checks.
  const auto store = [&](const char* id, int minutesAgo) {
    auto stored = windowtest::offInterface([&] {
      return files.insertTransfer(kCtx,
                                  norvex::files::testing::receivedOffer(
                                      id, fp, Time::Now().Add(-std::chrono::minutes(minutesAgo))));
    });
    ASSERT_TRUE(stored) << stored.error().Text();
  };
  const auto names = [&] {
    QStringList out;
    for (auto* l : view(ann.w())->widget()->findChildren<QLabel*>(
             QStringLiteral("conversationTransferHeading")))
      out << l->text();
    return out;
  };
  const auto cards = [&] {
    return view(ann.w())
        ->widget()
        ->findChildren<QWidget*>(QStringLiteral("conversationTransferCard"))
        .size();
  };
  mainWindow& w = ann.w();
  // Inserted straight into the store before the conversation is read, so the first card comes from
  // refreshConversation. The second is stored while the conversation is open and shown by the full
  // refresh.
  store("first", 2);
  selectEntry(w, "contact", fp);
  ASSERT_TRUE(readConversation(w, ann.runner));
  EXPECT_EQ(cards(), 1);
  EXPECT_EQ(names(), (QStringList{QStringLiteral("first.txt")}));

  store("second", 1);
  w.beginRefreshAll();
  ASSERT_TRUE(pumpUntil([&] { return cards() == 2; }, 10s)) << names().join(u',').toStdString();
  EXPECT_TRUE(names().contains(QStringLiteral("second.txt")));
}

// The rows cover a blank fingerprint, an unverified contact, a verified one, and a verified one
// while browsing is not ready. The action in the window is then checked against the contacts of a
// snapshot.
TEST(ConversationCommands, BrowseFilesAvailability) {
  Node n;
  ASSERT_TRUE(n.window);
  mainWindow& w = n.w();
  auto trusted = peer("aa");
  trusted.Verified = true;
  const auto stranger = peer("bb");
  struct Row {
    norvex::contacts::Contact contact;
    bool ready;
    bool available;
    const char* text;
  } rows[] = {
      {peer(" "), true, false, "Select a trusted contact to browse shared files."},
      {stranger, true, false, "Trust this contact locally before browsing shared files."},
      {trusted, true, true, "Browse this contact's shared files."},
      {trusted, false, false, ""},
  };
  for (const auto& r : rows) {
    windowtest::applySnapshot(w, [&](bridge::Snapshot& s) { s.RemoteBrowseReady = r.ready; });
    const auto [available, text] =
        w.newContactsHost()->browseFilesAvailabilityForContact(r.contact);
    EXPECT_EQ(available, r.available) << r.text;
    // Only the beginning is compared. The last row's empty prefix matches anything, so the check
    // for a non-empty text below is what covers that row.
    EXPECT_TRUE(text.starts_with(r.text)) << text;
    EXPECT_FALSE(text.empty());
  }
  // The action follows the selected contact of the last refresh.
  windowtest::applySnapshot(w, [&](bridge::Snapshot& s) {
    s.Contacts = {trusted, stranger};
    s.RemoteBrowseReady = true;
  });
  selectEntry(w, "contact", "bb");
  EXPECT_FALSE(w.findChild<QAction*>(QStringLiteral("browseFilesAction"))->isEnabled());
  EXPECT_TRUE(w.findChild<QAction*>(QStringLiteral("browseFilesAction"))
                  ->toolTip()
                  .startsWith(QStringLiteral("Trust this contact")));
  // The selected ID is matched with its surrounding blanks ignored, so this finds the verified
  // contact "aa".
  selectEntry(w, "contact", " aa ");
  EXPECT_TRUE(w.findChild<QAction*>(QStringLiteral("browseFilesAction"))->isEnabled());
  // An ID that is not among the snapshot's contacts gives the same hint as no contact at all.
  selectEntry(w, "contact", "cc");
  EXPECT_EQ(w.findChild<QAction*>(QStringLiteral("browseFilesAction"))->toolTip(),
            QStringLiteral("Select a trusted contact to browse shared files."));
}

}  // namespace
}  // namespace dovavarod::mainwindow
