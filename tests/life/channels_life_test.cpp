// A channel over real programs on the segment: an owner and four members, channels.auto_refresh_dm
// on. The owner's posts reach every member while all are current and right after a removal, and
// the removed member learns of her removal from the signed invite and can post no more; then
// twelve steps of posts, adds and removals, with the switch on and with the defaults. The
// figures a user waits for are printed: the time from a post until every member holds it, and
// each step's time.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "segment.h"

namespace life {
namespace {

// Posts are checked this often while a figure is taken.
constexpr auto kPoll = 2ms;

int countAt(Program& p, const std::string& channel, const std::string& body) {
  Json state = p.call({{"cmd", "channel_state"}, {"channel", channel}});
  return state.value("counts", Json::object()).value(body, 0);
}

bool allHold(const std::vector<Program*>& who, const std::string& channel,
             const std::string& body) {
  return std::ranges::all_of(who, [&](Program* p) { return countAt(*p, channel, body) == 1; });
}

// Milliseconds from now until every one of who holds body once; -1 past the limit.
double msUntilAllHold(const std::vector<Program*>& who, const std::string& channel,
                      const std::string& body, std::chrono::steady_clock::time_point from,
                      std::chrono::milliseconds limit) {
  while (std::chrono::steady_clock::now() - from < limit) {
    if (allHold(who, channel, body)) {
      return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - from)
          .count();
    }
    std::this_thread::sleep_for(kPoll);
  }
  return -1;
}

double median(std::vector<double> v) {
  std::ranges::sort(v);
  return v[v.size() / 2];
}

// The removed member is told: her channel is left with the "removed" note, its key cleared, and
// her next post (body) fails at once with that note.
void toldOfRemoval(Program& removed, const std::string& channel, const std::string& body) {
  std::string note;
  ASSERT_TRUE(waitFor(
      [&] {
        Json state = removed.call({{"cmd", "channel_state"}, {"channel", channel}});
        if (state.value("joined", true)) return false;
        for (const auto& n : state.value("notes", Json::array())) {
          const std::string text = n.get<std::string>();
          if (text.starts_with("removed local membership from #team by ")) note = text;
        }
        return !note.empty();
      },
      60s))
      << removed.fingerprint();
  Json state = removed.call({{"cmd", "channel_state"}, {"channel", channel}});
  EXPECT_EQ(state.value("key_hint", std::string("?")), "");
  const auto start = std::chrono::steady_clock::now();
  Json refused = removed.call({{"cmd", "channel_send"}, {"channel", channel}, {"text", body}});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "refused at once";
  EXPECT_FALSE(refused.value("ok", true));
  EXPECT_EQ(refused.value("error", std::string()), note);
}

TEST(ChannelsLife, PostsReachEveryMemberAroundARemovalAndTheRemovedMemberIsTold) {
  Segment seg(5);
  if (!seg.ok) GTEST_SKIP() << seg.why;
  Program& o = seg.program(0);
  std::vector<Program*> members;
  for (int i = 1; i < 5; ++i) members.push_back(&seg.program(i));
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(seg.program(i).configure(
        [](norvex::config::Config& c) { c.Channels.AutoRefreshDm = true; }));
    ASSERT_TRUE(seg.program(i).start()) << seg.program(i).why();
  }
  for (Program* m : members) {
    std::string why;
    ASSERT_TRUE(makeContacts(*m, o, &why)) << why;
  }

  auto made = o.must({{"cmd", "channel_create"}, {"name", "team"}});
  ASSERT_TRUE(made) << o.why();
  const std::string channel = (*made)["channel"];
  // Each member invited and joined; the invite after each add sends the members before it
  // their refresh.
  for (size_t i = 0; i < members.size(); ++i) {
    Program& m = *members[i];
    ASSERT_TRUE(o.must({{"cmd", "channel_invite"}, {"channel", channel}, {"to", m.fingerprint()}}))
        << o.why();
    ASSERT_TRUE(waitFor(
        [&] {
          return m.call({{"cmd", "channel_accept"}, {"from", o.fingerprint()}}).value("ok", false);
        },
        60s))
        << "member " << i;
    const std::string hello = "hello " + std::to_string(i);
    ASSERT_TRUE(o.must({{"cmd", "channel_send"}, {"channel", channel}, {"text", hello}}));
    std::vector<Program*> joined(members.begin(), members.begin() + static_cast<long>(i) + 1);
    ASSERT_TRUE(waitFor([&] { return allHold(joined, channel, hello); }, 90s)) << hello;
  }

  // Every member current: the owner's posts, one after the other.
  std::vector<double> current;
  for (int i = 0; i < 20; ++i) {
    const std::string body = "current " + std::to_string(i);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(o.must({{"cmd", "channel_send"}, {"channel", channel}, {"text", body}}));
    const double ms = msUntilAllHold(members, channel, body, start, 60s);
    ASSERT_GE(ms, 0) << body;
    current.push_back(ms);
  }
  std::cout << "post-to-all latency, 4 members current, median of 20: " << median(current)
            << " ms\n";

  // M4 removed, and the owner posts at once: the three left hold it, she does not.
  Program& removed = *members[3];
  std::vector<Program*> left(members.begin(), members.begin() + 3);
  ASSERT_TRUE(
      o.must({{"cmd", "channel_remove"}, {"channel", channel}, {"member", removed.fingerprint()}}))
      << o.why();
  const auto start = std::chrono::steady_clock::now();
  auto after = o.must({{"cmd", "channel_send"}, {"channel", channel}, {"text", "after removal"}});
  ASSERT_TRUE(after) << o.why();
  const double afterMs = msUntilAllHold(left, channel, "after removal", start, 90s);
  ASSERT_GE(afterMs, 0);
  std::cout << "post-to-all latency right after a removal, 3 members left: " << afterMs << " ms\n";
  // Within one pass of the scheduler: nothing waits out a period on the way.
  EXPECT_LE(afterMs, 10'000);
  EXPECT_TRUE(waitFor(
      [&] {
        Json rows = o.call({{"cmd", "channel_rows"},
                            {"channel", channel},
                            {"message_id", (*after)["message_id"]}});
        const Json list = rows.value("rows", Json::array());
        return list.size() == 3 && std::ranges::all_of(list, [](const Json& r) {
                 return r.value("state", std::string()) == "delivered";
               });
      },
      30s))
      << "every owner row to a current member delivered";

  toldOfRemoval(removed, channel, "me?");
  EXPECT_EQ(countAt(removed, channel, "after removal"), 0);
  for (Program* p : left) EXPECT_EQ(countAt(*p, channel, "me?"), 0);
  EXPECT_EQ(countAt(o, channel, "me?"), 0);
}

// The owner and four members, channels.auto_refresh_dm as given: twelve steps interleave posts
// from every member with two adds and two removals, the next post right after each change. With
// the defaults the owner presses Send Refresh after each add, as the Status window offers; with
// the switch on nothing is pressed. A member's post is at the owner before the next change. At the
// end every post is stored once at everyone who was a member when it was sent, no removed member
// holds a post sent after her removal, and every owner row to a member is delivered.
void twelveSteps(bool autoRefresh) {
  Segment seg(5);
  if (!seg.ok) GTEST_SKIP() << seg.why;
  Program& o = seg.program(0);
  Program* m[4];
  for (int i = 0; i < 4; ++i) m[i] = &seg.program(i + 1);
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(seg.program(i).configure(
        [&](norvex::config::Config& c) { c.Channels.AutoRefreshDm = autoRefresh; }));
    ASSERT_TRUE(seg.program(i).start()) << seg.program(i).why();
  }
  for (Program* p : m) {
    std::string why;
    ASSERT_TRUE(makeContacts(*p, o, &why)) << why;
  }
  auto made = o.must({{"cmd", "channel_create"}, {"name", "team"}});
  ASSERT_TRUE(made) << o.why();
  const std::string channel = (*made)["channel"];

  std::vector<Program*> current;
  auto add = [&](Program& who) {
    ASSERT_TRUE(
        o.must({{"cmd", "channel_invite"}, {"channel", channel}, {"to", who.fingerprint()}}))
        << o.why();
    ASSERT_TRUE(waitFor(
        [&] {
          return who.call({{"cmd", "channel_accept"}, {"from", o.fingerprint()}})
              .value("ok", false);
        },
        60s));
    // With the switch on the invite after the add refreshed the members before it; with the
    // defaults the owner presses Send Refresh, as the Status window offers.
    if (!current.empty() && !autoRefresh) {
      ASSERT_TRUE(o.must({{"cmd", "channel_refresh"}, {"channel", channel}, {"stale", false}}))
          << o.why();
    }
    current.push_back(&who);
  };
  auto remove = [&](Program& who) {
    ASSERT_TRUE(
        o.must({{"cmd", "channel_remove"}, {"channel", channel}, {"member", who.fingerprint()}}))
        << o.why();
    std::erase(current, &who);
  };
  struct Post {
    std::string body;
    std::string messageID;
    std::vector<Program*> holders;  // the owner and the members when it was sent
  };
  std::vector<Post> posts;
  auto post = [&](Program& who, const std::string& body) {
    // A member whose channel knows it is behind is told so at once and sends again once its
    // refresh is applied, as a user does; nothing else may refuse the post.
    std::optional<Json> sent;
    std::string refusal;
    ASSERT_TRUE(waitFor(
        [&] {
          Json answer = who.call({{"cmd", "channel_send"}, {"channel", channel}, {"text", body}});
          if (answer.value("ok", false)) {
            sent = answer;
            return true;
          }
          refusal = answer.value("error", std::string());
          return !refusal.contains("requires a fresh invite before sending");
        },
        60s))
        << body << ": " << refusal;
    ASSERT_TRUE(sent) << body << ": " << refusal;
    Post p{body, (*sent)["message_id"], current};
    p.holders.push_back(&o);
    posts.push_back(p);
    if (&who != &o) {
      ASSERT_TRUE(waitFor([&] { return countAt(o, channel, body) == 1; }, 90s))
          << body << " at the owner";
    }
  };

  add(*m[0]);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  add(*m[1]);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  const auto start = std::chrono::steady_clock::now();
  // Each step's time, printed with the figures: a change and the post after it.
  std::vector<double> took;
  auto step = [&](const std::function<void()>& run) {
    if (::testing::Test::HasFatalFailure()) return;
    const auto at = std::chrono::steady_clock::now();
    run();
    took.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - at).count());
  };
  step([&] { post(*m[0], "step 1 from m1"); });
  step([&] { add(*m[2]); });
  step([&] { post(*m[1], "step 3 from m2"); });
  step([&] { post(o, "step 4 from the owner"); });
  step([&] { add(*m[3]); });
  step([&] { post(*m[2], "step 6 from m3"); });
  step([&] { remove(*m[0]); });
  step([&] { post(o, "step 8 from the owner"); });
  step([&] { post(*m[1], "step 9 from m2"); });
  step([&] { remove(*m[1]); });
  step([&] { post(*m[3], "step 11 from m4"); });
  step([&] { post(o, "step 12 from the owner"); });
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  const auto lastStep = std::chrono::steady_clock::now();
  std::cout << "each step (s):";
  for (double t : took) std::cout << " " << std::round(t * 10) / 10;
  std::cout << "\n";

  // Every post everywhere within 15 s of the last step.
  for (const Post& p : posts) {
    const auto left = 15s - (std::chrono::steady_clock::now() - lastStep);
    EXPECT_TRUE(waitFor(
        [&] {
          return std::ranges::all_of(p.holders,
                                     [&](Program* h) { return countAt(*h, channel, p.body) == 1; });
        },
        std::chrono::duration_cast<std::chrono::milliseconds>(
            std::max<std::chrono::nanoseconds>(left, 1ms))))
        << p.body;
  }
  std::cout << "twelve steps: "
            << std::chrono::duration_cast<std::chrono::seconds>(lastStep - start).count()
            << " s, every post everywhere "
            << std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() -
                                                                lastStep)
                   .count()
            << " s after the last step\n";
  // Removed at step 7 and step 10: nothing sent after.
  for (size_t i = 0; i < posts.size(); ++i) {
    // posts[4] is step 8, the first after M1's removal; posts[6] step 11, after M2's.
    if (i >= 4) {
      EXPECT_EQ(countAt(*m[0], channel, posts[i].body), 0) << posts[i].body;
    }
    if (i >= 6) {
      EXPECT_EQ(countAt(*m[1], channel, posts[i].body), 0) << posts[i].body;
    }
  }
  // Both removed members are told, and what they try to post after goes nowhere.
  for (int i : {0, 1}) {
    toldOfRemoval(*m[i], channel, "after my removal " + std::to_string(i));
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
  }
  for (Program* p : current) {
    for (int i : {0, 1}) {
      EXPECT_EQ(countAt(*p, channel, "after my removal " + std::to_string(i)), 0);
    }
  }
  for (const Post& p : posts) {
    Json rows =
        o.call({{"cmd", "channel_rows"}, {"channel", channel}, {"message_id", p.messageID}});
    for (const auto& r : rows.value("rows", Json::array())) {
      const std::string to = r.value("to", std::string());
      const bool member =
          std::ranges::any_of(current, [&](Program* c) { return c->fingerprint() == to; });
      if (member) {
        EXPECT_TRUE(waitFor(
            [&] {
              Json again = o.call(
                  {{"cmd", "channel_rows"}, {"channel", channel}, {"message_id", p.messageID}});
              for (const auto& x : again.value("rows", Json::array())) {
                if (x.value("to", std::string()) == to)
                  return x.value("state", std::string()) == "delivered";
              }
              return false;
            },
            60s))
            << p.body << " to " << to << ": "
            << o.call({{"cmd", "channel_rows"}, {"channel", channel}, {"message_id", p.messageID}})
                   .dump();
      }
    }
  }
}

TEST(ChannelsLife, TwelveStepsOfPostsAddsAndRemovalsLoseNothing) { twelveSteps(true); }

// The same with the defaults: the members apply a refresh once a post shows them behind.
TEST(ChannelsLife, TwelveStepsWithTheDefaultsLoseNothing) { twelveSteps(false); }

}  // namespace
}  // namespace life
