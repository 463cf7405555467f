// A day in the life of four programs on one segment, as their users live it: they become
// contacts through invites taken both ways, write to each other, run a channel with an add and a
// removal, send a large file whose receiver is killed half-way and started again, leave a
// message with a delegate while its owner is away, are each stopped and started twice, and then
// rest for a minute. What a user expects is asserted: every message stored once on each side and
// delivered, every post at every member who was a member when it was sent and at no one removed
// before it, the file's digest, and the quiet minute quiet (CPU time and datagrams).
//
// One script, driven by a seed (the order of the restarts and the small choices: who owns the
// channel, who is removed, who sends the file) and a duration. With neither given it is the
// short form CI runs: seed 82, one round. tests/life/run.sh runs the long form, rounds of the
// same script until the duration is spent, through these variables:
//
//   LIFE_DAY_SEED=N        the seed (printed at the start; given back, it replays a run)
//   LIFE_DAY_MINUTES=M     rounds until M minutes have passed (0: one round)
//   LIFE_DAY_FILE_MIB=S    the file's size in MiB (64)
//
// The figures are printed at the end, "day figure" lines: messages, posts, restarts, files, the
// quiet minute's CPU time and datagrams, and the waits a user sees (median and max).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "random_file.h"
#include "segment.h"

namespace life {
namespace {

using life::digestOf;
using life::writeRandomFile;

using Clock = std::chrono::steady_clock;

constexpr int kPrograms = 4;
constexpr int kPairs = kPrograms * (kPrograms - 1) / 2;

// Every wait of the script follows an event (a row, a count, a log line) and gives up after
// this: a program's start, a message, a post right after a membership change, a deposit or a
// fetch through the delegate. Quiet, under the sanitizers, a post right after a change takes up
// to 30 s (two or three passes); a fetch by an owner whose last fetch failed while its delegate
// restarted waits out its one-minute back-off, about 70 s whatever the load.
constexpr auto kWait = 120s;
// The large file comes at no less than this many bytes a second under the sanitizers on a
// loaded machine, whatever the transport: its download's wait is kWait and its size at it.
constexpr int64_t kSlowestFileRate = 256 * 1024;
// A message held later than this is named in the output.
constexpr std::chrono::milliseconds kSlowDelivery = 5s;
// A step that waits on a scheduler job asks each program it waits on for a pass this often
// instead of waiting out the pass period.
constexpr auto kPassEvery = 2s;
// The quiet minute's bounds: the CPU time of each program and the datagrams of the segment over
// each contact's connection. A program here idles with more than the idle test's (0.3 s): a
// delegate's fetch every 30 s and a day's channels and history. 0.5 s of a sanitized build's
// minute is under 0.5 % of a core for the shipped build.
constexpr auto kQuiet = 60s;
constexpr double kQuietCpuSeconds = 0.5;
constexpr double kQuietDatagramsPerSecond = 10;

struct Settings {
  uint64_t seed = 82;
  double minutes = 0;
  int64_t fileBytes = int64_t{64} << 20;

  static Settings FromEnvironment() {
    Settings s;
    if (const char* v = std::getenv("LIFE_DAY_SEED"); v != nullptr && *v != '\0') {
      s.seed = std::strtoull(v, nullptr, 10);
    }
    if (const char* v = std::getenv("LIFE_DAY_MINUTES"); v != nullptr && *v != '\0') {
      s.minutes = std::strtod(v, nullptr);
    }
    if (const char* v = std::getenv("LIFE_DAY_FILE_MIB"); v != nullptr && *v != '\0') {
      s.fileBytes = std::max<int64_t>(1, std::strtoll(v, nullptr, 10)) << 20;
    }
    return s;
  }
};

double msSince(Clock::time_point from) {
  return std::chrono::duration<double, std::milli>(Clock::now() - from).count();
}

// The text of a log appended after offset (all of it when the log was started anew).
std::string logSince(const Program& p, uintmax_t offset) {
  const fs::path path = p.dir() / "norvex.log";
  std::error_code ec;
  const uintmax_t size = fs::file_size(path, ec);
  if (ec) return {};
  std::ifstream in(path, std::ios::binary);
  if (size >= offset) in.seekg(static_cast<std::streamoff>(offset));
  return std::string(std::istreambuf_iterator<char>(in), {});
}

uintmax_t logSize(const Program& p) {
  std::error_code ec;
  const uintmax_t size = fs::file_size(p.dir() / "norvex.log", ec);
  return ec ? 0 : size;
}

struct Summary {
  double median = 0, max = 0;
  size_t count = 0;
};

Summary summarize(std::vector<double> v) {
  if (v.empty()) return {};
  std::ranges::sort(v);
  return {.median = v[v.size() / 2], .max = v.back(), .count = v.size()};
}

struct Figures {
  int rounds = 0, messages = 0, posts = 0, restarts = 0, kills = 0, files = 0, delegated = 0;
  std::vector<double> messageMs;  // a send until its recipient holds it, both running
  std::vector<double> sendMs;     // the send itself, as long as the user's send button is busy
  std::vector<double> awayMs;     // a recipient's start until it holds what came while it was away
  std::vector<double> postMs;     // a post until every member holds it
  std::vector<double> startMs;    // a program's start until its network runs
  std::vector<double> fileMBps;   // the file's size over the time from the accept to its digest
  double quietCpuMax = 0;         // seconds, the most any program burnt in a quiet minute
  double quietDatagramsMax = 0;   // per second and connection, the most of any quiet minute
};

// One message of the script and what became of it.
struct Message {
  int from, to;
  std::string text;
  Clock::time_point sent;
  bool away = false;       // sent while the recipient was stopped
  Clock::time_point back;  // the recipient's start after it, for one sent away
  bool held = false;
};

// One channel post: who held it when it was sent, and who had been removed by then.
struct Post {
  std::string channel, body;
  int author;
  std::vector<int> holders, removed;
  Clock::time_point sent;
  bool held = false;
};

class Day {
 public:
  Day(Segment& seg, const Settings& settings)
      : seg_(seg), settings_(settings), rng_(settings.seed) {}

  Figures figures;

  Program& p(int i) { return seg_.program(i); }

  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

  // The four programs, contacts of each other, half of the invites taken each way, and the
  // mailbox arrangement: the away program's delegate serves it.
  void begin() {
    for (int i = 0; i < kPrograms; ++i) start(i);
    std::vector<std::pair<int, int>> pairs;
    for (int i = 0; i < kPrograms; ++i) {
      for (int j = i + 1; j < kPrograms; ++j) pairs.emplace_back(i, j);
    }
    std::shuffle(pairs.begin(), pairs.end(), rng_);
    for (size_t k = 0; k < pairs.size(); ++k) {
      // makeContacts(a, b): a takes b's invite and asks.
      auto [a, b] = pairs[k];
      if (k % 2 == 1) std::swap(a, b);
      std::string why;
      ASSERT_TRUE(makeContacts(p(a), p(b), &why, kWait)) << a << " takes " << b << ": " << why;
    }
    away_ = pick(kPrograms);
    delegate_ = (away_ + 1 + pick(kPrograms - 1)) % kPrograms;
    ASSERT_TRUE(
        p(delegate_).must({{"cmd", "add_served_owner"}, {"fingerprint", p(away_).fingerprint()}}))
        << p(delegate_).why();
    ASSERT_TRUE(
        p(away_).must({{"cmd", "add_delegate"}, {"fingerprint", p(delegate_).fingerprint()}}))
        << p(away_).why();
    ASSERT_TRUE(waitFor(
        [&] {
          return p(away_).call({{"cmd", "publish_mailbox"}}).value("ok", false);
        },
        kWait))
        << "the mailbox record of " << away_ << " is published";
    std::printf("day: program %d delegates to %d\n", away_, delegate_);
  }

  // One round of the script.
  void round() {
    ++figures.rounds;
    round_ = figures.rounds;
    std::printf("day: round %d\n", round_);
    // Each program stopped and started twice, in the order the seed gives, spread over the
    // gaps between the steps.
    std::vector<int> restarts;
    for (int i = 0; i < kPrograms; ++i) restarts.insert(restarts.end(), {i, i});
    std::shuffle(restarts.begin(), restarts.end(), rng_);
    std::vector<size_t> cuts = {0, restarts.size()};
    for (int k = 0; k < 3; ++k) cuts.push_back(static_cast<size_t>(pick(9)));
    std::ranges::sort(cuts);
    auto restartBatch = [&](int gap) {
      for (size_t k = cuts[static_cast<size_t>(gap)]; k < cuts[static_cast<size_t>(gap) + 1]; ++k) {
        restart(restarts[k]);
        if (::testing::Test::HasFatalFailure()) return;
      }
    };

    everyoneWrites();
    restartBatch(0);
    if (::testing::Test::HasFatalFailure()) return;
    channel();
    if (::testing::Test::HasFatalFailure()) return;
    restartBatch(1);
    if (::testing::Test::HasFatalFailure()) return;
    largeFile();
    if (::testing::Test::HasFatalFailure()) return;
    restartBatch(2);
    if (::testing::Test::HasFatalFailure()) return;
    delegated();
    if (::testing::Test::HasFatalFailure()) return;
    restartBatch(3);
    if (::testing::Test::HasFatalFailure()) return;
    everyoneWrites();
    checkMessages();
    checkPosts();
    quietMinute();
  }

 private:
  void start(int i) {
    const auto from = Clock::now();
    ASSERT_TRUE(p(i).start(kWait)) << i << ": " << p(i).why();
    figures.startMs.push_back(msSince(from));
  }

  // The program stopped (its close as the user's quit) and, while it is away, perhaps written
  // to; started again, it holds what came and writes to someone itself.
  void restart(int i) {
    std::printf("day: restart %d\n", i);
    ++figures.restarts;
    EXPECT_TRUE(p(i).stop()) << i << ": " << p(i).why();
    const bool writeAway = pick(2) == 0;
    const int writer = (i + 1 + pick(kPrograms - 1)) % kPrograms;
    const size_t first = messages_.size();
    if (writeAway) send(writer, i, true);
    start(i);
    if (::testing::Test::HasFatalFailure()) return;
    for (size_t k = first; k < messages_.size(); ++k) messages_[k].back = Clock::now();
    send(i, (i + 1 + pick(kPrograms - 1)) % kPrograms, false);
    awaitMessages();
  }

  // One message written; one written to a running contact is looked for at once, so that its
  // time is its own and not that of the sends after it.
  void send(int from, int to, bool away) {
    Message m{.from = from,
              .to = to,
              .text = "round " + std::to_string(round_) + ": " + std::to_string(from) + " to " +
                      std::to_string(to) + " #" + std::to_string(messages_.size()),
              .sent = Clock::now(),
              .away = away,
              .back = {},
              .held = false};
    auto sent =
        p(from).must({{"cmd", "send"}, {"to", p(to).fingerprint()}, {"text", m.text}}, kWait);
    EXPECT_TRUE(sent) << p(from).why();
    const double ms = msSince(m.sent);
    if (sent) figures.sendMs.push_back(ms);
    // A slow one is named with its row as the send left it: its state and the attempt's error.
    if (sent && ms > kSlowDelivery.count()) {
      std::printf("day: the send of \"%s\" took %.1f s: %s\n", m.text.c_str(), ms / 1000,
                  outboundOf(m).dump().c_str());
    }
    ++figures.messages;
    messages_.push_back(std::move(m));
    if (!away) look();
  }

  // Each program writes to each of its contacts; all of it arrives.
  void everyoneWrites() {
    for (int i = 0; i < kPrograms; ++i) {
      for (int j = 0; j < kPrograms; ++j) {
        if (i != j) send(i, j, false);
      }
    }
    awaitMessages();
  }

  // One look at the recipients of the messages not yet held; whether all are. The time each
  // took is taken.
  bool look() {
    std::set<std::pair<int, int>> waiting;
    for (const Message& m : messages_) {
      if (!m.held) waiting.emplace(m.to, m.from);
    }
    for (const auto& [to, from] : waiting) {
      std::set<std::string> inbound;
      for (const Json& row : p(to).conversation(p(from).fingerprint())) {
        if (row.value("direction", std::string()) == "inbound") {
          inbound.insert(row.value("text", std::string()));
        }
      }
      for (Message& m : messages_) {
        if (m.held || m.to != to || m.from != from || !inbound.contains(m.text)) continue;
        m.held = true;
        const double ms = msSince(m.away ? m.back : m.sent);
        (m.away ? figures.awayMs : figures.messageMs).push_back(ms);
        // The slow ones are named, with their sender's row, for the figures' reader.
        if (ms > kSlowDelivery.count()) {
          std::printf("day: \"%s\" held %.1f s after its %s: %s\n", m.text.c_str(), ms / 1000,
                      m.away ? "recipient's start" : "send", outboundOf(m).dump().c_str());
        }
      }
    }
    return std::ranges::all_of(messages_, [](const Message& m) { return m.held; });
  }

  // Until every message sent so far is held by its recipient. One sent while its recipient was
  // away waits on its sender's retry or the delegate: the programs are asked for passes.
  void awaitMessages() {
    auto lastPass = Clock::now() - kPassEvery;
    const bool held = waitFor(
        [&] {
          const bool anyAway =
              std::ranges::any_of(messages_, [](const Message& m) { return !m.held && m.away; });
          if (anyAway && Clock::now() - lastPass >= kPassEvery) {
            lastPass = Clock::now();
            for (int i = 0; i < kPrograms; ++i) p(i).call({{"cmd", "pass"}});
          }
          return look();
        },
        kWait);
    if (!held) {
      for (const Message& m : messages_) {
        EXPECT_TRUE(m.held) << "\"" << m.text << "\" is not at " << m.to
                            << (m.away ? " (sent while it was away)" : "") << "; at " << m.from
                            << ": " << outboundOf(m).dump();
      }
      // What was missed is told once.
      for (Message& m : messages_) m.held = true;
    }
  }

  Json outboundOf(const Message& m) {
    for (const Json& row : p(m.from).conversation(p(m.to).fingerprint())) {
      if (row.value("direction", std::string()) == "outbound" &&
          row.value("text", std::string()) == m.text) {
        return row;
      }
    }
    return Json::object();
  }

  // Every message of the run is stored once at each end, and its sender reads it delivered.
  void checkMessages() {
    std::map<std::pair<int, int>, std::vector<Json>> rows;  // (at, with) -> conversation
    const auto conversation = [&](int at, int with) -> std::vector<Json>& {
      auto& c = rows[{at, with}];
      if (c.empty()) c = p(at).conversation(p(with).fingerprint());
      return c;
    };
    std::vector<const Message*> undelivered;
    for (const Message& m : messages_) {
      int inbound = 0, outbound = 0;
      for (const Json& r : conversation(m.to, m.from)) {
        inbound += r.value("direction", std::string()) == "inbound" &&
                   r.value("text", std::string()) == m.text;
      }
      for (const Json& r : conversation(m.from, m.to)) {
        if (r.value("direction", std::string()) != "outbound" ||
            r.value("text", std::string()) != m.text) {
          continue;
        }
        ++outbound;
        if (r.value("state", std::string()) != "delivered") undelivered.push_back(&m);
      }
      EXPECT_EQ(inbound, 1) << "\"" << m.text << "\" at " << m.to;
      EXPECT_EQ(outbound, 1) << "\"" << m.text << "\" at " << m.from;
    }
    // A receipt may still be on its way: through the queue's next second, or the recipient's
    // mailbox for one that came through the delegate.
    EXPECT_TRUE(waitFor(
        [&] {
          std::erase_if(undelivered, [&](const Message* m) {
            return outboundOf(*m).value("state", std::string()) == "delivered";
          });
          return undelivered.empty();
        },
        kWait))
        << undelivered.size() << " messages are not delivered at their senders, the first \""
        << undelivered.front()->text << "\": " << outboundOf(*undelivered.front()).dump();
  }

  int countAt(int i, const std::string& channel, const std::string& body) {
    Json state = p(i).call({{"cmd", "channel_state"}, {"channel", channel}});
    return state.value("counts", Json::object()).value(body, 0);
  }

  // The channel of the round: its owner adds two members, all three post, the owner adds the
  // third and posts, the new member posts, one member is removed, and the owner and a member
  // left post right after. Posts are awaited before each change, as a member's post is at the
  // owner before the owner changes the membership in a user's day.
  void channel() {
    const int owner = pick(kPrograms);
    std::vector<int> members;
    for (int i = 0; i < kPrograms; ++i) {
      if (i != owner) members.push_back(i);
    }
    std::shuffle(members.begin(), members.end(), rng_);
    const std::string name = "day-" + std::to_string(round_);
    auto made = p(owner).must({{"cmd", "channel_create"}, {"name", name}});
    ASSERT_TRUE(made) << p(owner).why();
    const std::string channel = (*made)["channel"];
    std::printf("day: channel of %d, members %d %d %d\n", owner, members[0], members[1],
                members[2]);
    std::vector<int> current, removed;

    auto add = [&](int who) {
      ASSERT_TRUE(p(owner).must(
          {{"cmd", "channel_invite"}, {"channel", channel}, {"to", p(who).fingerprint()}}))
          << p(owner).why();
      // The newest invite from the owner may still be an earlier channel's refresh.
      ASSERT_TRUE(waitFor(
          [&] {
            Json got = p(who).call({{"cmd", "channel_accept"}, {"from", p(owner).fingerprint()}});
            return got.value("ok", false) && got.value("channel", std::string()) == channel;
          },
          kWait))
          << who << " accepts the invite to " << name;
      // The members before it get their refresh, as the Status window's Send Stale Refresh
      // gives it.
      if (!current.empty()) {
        ASSERT_TRUE(
            p(owner).must({{"cmd", "channel_refresh"}, {"channel", channel}, {"stale", true}}))
            << p(owner).why();
      }
      current.push_back(who);
    };
    auto post = [&](int who) {
      const std::string body =
          name + ": post " + std::to_string(posts_.size()) + " from " + std::to_string(who);
      // A member whose channel knows it is behind is told so at once and sends again once its
      // refresh is applied, as a user does; nothing else may refuse the post.
      std::string refusal;
      bool sent = false;
      EXPECT_TRUE(waitFor(
          [&] {
            Json answer =
                p(who).call({{"cmd", "channel_send"}, {"channel", channel}, {"text", body}});
            sent = answer.value("ok", false);
            refusal = answer.value("error", std::string());
            return sent || !refusal.contains("requires a fresh invite before sending");
          },
          kWait));
      EXPECT_TRUE(sent) << body << ": " << refusal;
      if (!sent) return;
      Post post{.channel = channel,
                .body = body,
                .author = who,
                .holders = current,
                .removed = removed,
                .sent = Clock::now(),
                .held = false};
      post.holders.push_back(owner);
      ++figures.posts;
      posts_.push_back(std::move(post));
    };

    add(members[0]);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    add(members[1]);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    post(owner);
    post(members[0]);
    post(members[1]);
    awaitPosts();
    add(members[2]);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    post(owner);
    post(members[2]);
    awaitPosts();
    const int gone = current[static_cast<size_t>(pick(3))];
    std::printf("day: %d removed from %s\n", gone, name.c_str());
    ASSERT_TRUE(p(owner).must(
        {{"cmd", "channel_remove"}, {"channel", channel}, {"member", p(gone).fingerprint()}}))
        << p(owner).why();
    std::erase(current, gone);
    removed.push_back(gone);
    post(owner);
    post(current[static_cast<size_t>(pick(2))]);
    awaitPosts();
    // The removed member is told: her channel is left.
    EXPECT_TRUE(waitFor(
        [&] {
          Json state = p(gone).call({{"cmd", "channel_state"}, {"channel", channel}});
          return state.value("ok", false) && !state.value("joined", true);
        },
        kWait))
        << gone << " still reads itself a member of " << name;
  }

  // Until every post so far is held once by each of its holders.
  void awaitPosts() {
    const bool held = waitFor(
        [&] {
          std::map<std::pair<int, std::string>, Json> counts;  // (program, channel)
          bool all = true;
          for (Post& post : posts_) {
            if (post.held) continue;
            const bool everywhere = std::ranges::all_of(post.holders, [&](int h) {
              auto& c = counts[{h, post.channel}];
              if (c.is_null()) {
                c = p(h).call({{"cmd", "channel_state"}, {"channel", post.channel}})
                        .value("counts", Json::object());
              }
              return c.value(post.body, 0) == 1;
            });
            if (everywhere) {
              post.held = true;
              const double ms = msSince(post.sent);
              figures.postMs.push_back(ms);
              if (ms > kSlowDelivery.count()) {
                std::printf("day: \"%s\" at every member %.1f s after its send\n",
                            post.body.c_str(), ms / 1000);
              }
            }
            all = all && everywhere;
          }
          return all;
        },
        kWait);
    if (!held) {
      for (Post& post : posts_) {
        if (post.held) continue;
        for (int h : post.holders) {
          EXPECT_EQ(countAt(h, post.channel, post.body), 1) << post.body << " at " << h;
        }
        post.held = true;
      }
    }
  }

  // Every post of the run once at its holders still, and at no member removed before it.
  void checkPosts() {
    for (const Post& post : posts_) {
      for (int h : post.holders) {
        EXPECT_EQ(countAt(h, post.channel, post.body), 1) << post.body << " at " << h;
      }
      for (int r : post.removed) {
        EXPECT_EQ(countAt(r, post.channel, post.body), 0) << post.body << " at removed " << r;
      }
    }
  }

  // A file from one program to another; a quarter in, the receiver is killed, as a crash or a
  // power cut. Started again, its retry job takes the download up where it stopped.
  void largeFile() {
    const int from = pick(kPrograms);
    const int to = (from + 1 + pick(kPrograms - 1)) % kPrograms;
    const int64_t size = settings_.fileBytes;
    const std::string name = "day" + std::to_string(round_) + ".bin";
    const fs::path source = p(from).dir() / name;
    std::printf("day: a file of %lld bytes from %d to %d\n", static_cast<long long>(size), from,
                to);
    const std::string want = writeRandomFile(source, size);
    auto offered =
        p(from).must({{"cmd", "offer_file"}, {"to", p(to).fingerprint()}, {"path", source}});
    ASSERT_TRUE(offered) << p(from).why();
    const std::string id = (*offered)["transfer"].value("transfer_id", std::string());
    Json seen;
    ASSERT_TRUE(waitFor(
        [&] {
          seen = p(to).call({{"cmd", "transfer"}, {"transfer", id}});
          return seen.value("ok", false) &&
                 seen["transfer"].value("status", "") == "received_offer";
        },
        kWait))
        << seen.dump();

    const auto fileWait = kWait + std::chrono::seconds(size / kSlowestFileRate);
    const auto accepted = Clock::now();
    // The accept holds the program's requests until the download ends: it runs beside.
    Json answer;
    std::thread accept([&] {
      answer = p(to).call({{"cmd", "accept_file"}, {"transfer", id}}, fileWait);
    });
    const fs::path part = p(to).dir() / "downloads" / (name + ".part");
    const bool quarter = waitFor(
        [&] {
          std::error_code ec;
          const auto held = fs::file_size(part, ec);
          return (!ec && held > static_cast<uintmax_t>(size / 4)) || !p(to).running();
        },
        fileWait);
    std::error_code ec;
    const auto heldAtKill = fs::file_size(part, ec);
    p(to).kill();
    ++figures.kills;
    accept.join();
    EXPECT_TRUE(quarter) << "a quarter of the file did not come within the wait";
    EXPECT_FALSE(answer.value("ok", false)) << "the download ended before the kill: " << answer;
    EXPECT_LT(heldAtKill, static_cast<uintmax_t>(size));
    start(to);
    if (::testing::Test::HasFatalFailure()) return;
    Json t;
    auto lastPass = Clock::now();
    const bool done = waitFor(
        [&] {
          if (Clock::now() - lastPass >= kPassEvery) {
            lastPass = Clock::now();
            p(to).call({{"cmd", "pass"}});
          }
          t = p(to).call({{"cmd", "transfer"}, {"transfer", id}});
          return t.value("ok", false) && t["transfer"].value("status", "") == "downloaded";
        },
        fileWait);
    const double seconds = msSince(accepted) / 1000;
    ++figures.files;
    EXPECT_TRUE(done) << "the download is not resumed to its end: " << t.dump();
    if (done) {
      figures.fileMBps.push_back(static_cast<double>(size) / 1e6 / seconds);
      std::printf("day: the file in %.1f s from the accept, kill and restart included\n", seconds);
      const Json& got = t["transfer"];
      EXPECT_EQ(got.value("bytes", int64_t{0}), size);
      EXPECT_EQ(got.value("sha256", std::string()), want);
      const fs::path dest = got.value("local_path", std::string());
      EXPECT_EQ(digestOf(dest), want);
      EXPECT_FALSE(fs::exists(part));
      fs::remove(dest, ec);
    }
    fs::remove(source, ec);
    fs::remove(part, ec);
  }

  // The away program stops; a contact writes to it, and the message goes to its delegate; the
  // writer stops too, so that only the delegate holds it; the away program, back, fetches it.
  void delegated() {
    std::vector<int> writers;
    for (int i = 0; i < kPrograms; ++i) {
      if (i != away_ && i != delegate_) writers.push_back(i);
    }
    const int writer = writers[static_cast<size_t>(pick(2))];
    std::printf("day: %d writes to %d away, through %d\n", writer, away_, delegate_);
    ++figures.restarts;
    EXPECT_TRUE(p(away_).stop()) << p(away_).why();
    const uintmax_t logFrom = logSize(p(writer));
    const size_t index = messages_.size();
    send(writer, away_, true);
    ++figures.delegated;
    // The queue's pass finds the mailbox and deposits there.
    auto lastPass = Clock::now() - kPassEvery;
    EXPECT_TRUE(waitFor(
        [&] {
          if (Clock::now() - lastPass >= kPassEvery) {
            lastPass = Clock::now();
            p(writer).call({{"cmd", "pass"}});
          }
          return logSince(p(writer), logFrom).contains("deposited mailbox queue messages");
        },
        kWait))
        << "no deposit at the delegate: " << outboundOf(messages_[index]).dump();
    ++figures.restarts;
    EXPECT_TRUE(p(writer).stop()) << p(writer).why();
    start(away_);
    if (::testing::Test::HasFatalFailure()) return;
    messages_[index].back = Clock::now();
    // The fetch is in the start-up run of the away program's jobs.
    awaitMessages();
    start(writer);
  }

  // Nothing to do for a minute: every program's CPU time and the segment's datagrams.
  void quietMinute() {
    std::printf("day: quiet minute of round %d begins\n", round_);
    std::vector<double> cpu;
    std::vector<uint64_t> sent;
    for (int i = 0; i < kPrograms; ++i) {
      cpu.push_back(p(i).cpuSeconds());
      sent.push_back(seg_.udpDatagrams(i));
    }
    const uint64_t udp = seg_.udpDatagrams();
    const uint64_t tcp = seg_.tcpSegments();
    std::this_thread::sleep_for(kQuiet);  // the quiet time is what is measured
    const double seconds = std::chrono::duration<double>(kQuiet).count();
    const double perConnection = static_cast<double>(seg_.udpDatagrams() - udp) / seconds / kPairs;
    std::vector<double> used;
    for (int i = 0; i < kPrograms; ++i) {
      used.push_back(p(i).cpuSeconds() - cpu[static_cast<size_t>(i)]);
    }
    // One line with every figure, then what is out of bounds.
    std::printf(
        "day: quiet minute of round %d: %.2f datagrams/s per connection, %llu TCP "
        "segments; CPU",
        round_, perConnection, static_cast<unsigned long long>(seg_.tcpSegments() - tcp));
    for (int i = 0; i < kPrograms; ++i) std::printf(" %d: %.3f s", i, used[static_cast<size_t>(i)]);
    std::printf("; datagrams sent");
    for (int i = 0; i < kPrograms; ++i) {
      std::printf(
          " %d: %llu", i,
          static_cast<unsigned long long>(seg_.udpDatagrams(i) - sent[static_cast<size_t>(i)]));
    }
    std::printf("\n");
    for (int i = 0; i < kPrograms; ++i) {
      const double u = used[static_cast<size_t>(i)];
      figures.quietCpuMax = std::max(figures.quietCpuMax, u);
      EXPECT_TRUE(p(i).running()) << i;
      EXPECT_LT(u, kQuietCpuSeconds)
          << "program " << i << " in the quiet minute of round " << round_;
    }
    figures.quietDatagramsMax = std::max(figures.quietDatagramsMax, perConnection);
    EXPECT_LT(perConnection, kQuietDatagramsPerSecond) << "in the quiet minute of round " << round_;
  }

  Segment& seg_;
  const Settings settings_;
  std::mt19937_64 rng_;
  int round_ = 0;
  int away_ = 0, delegate_ = 0;
  std::vector<Message> messages_;
  std::vector<Post> posts_;
};

void printFigures(const Figures& f, const Settings& s, double minutes) {
  const auto line = [](const char* what, const std::vector<double>& v, const char* unit) {
    const Summary sum = summarize(v);
    std::printf("day figure: %s: median %.0f %s, max %.0f %s (%zu)\n", what, sum.median, unit,
                sum.max, unit, sum.count);
  };
  std::printf("day figure: seed %llu, %.1f minutes, %d rounds\n",
              static_cast<unsigned long long>(s.seed), minutes, f.rounds);
  std::printf(
      "day figure: %d messages (%d through the delegate), %d posts, %d restarts, %d "
      "kills, %d files of %lld MiB\n",
      f.messages, f.delegated, f.posts, f.restarts, f.kills, f.files,
      static_cast<long long>(s.fileBytes >> 20));
  line("message delivery", f.messageMs, "ms");
  line("the send call", f.sendMs, "ms");
  line("held after the recipient's start", f.awayMs, "ms");
  line("post at every member", f.postMs, "ms");
  line("program start", f.startMs, "ms");
  if (!f.fileMBps.empty()) {
    std::printf(
        "day figure: file from the accept to its digest, kill and restart included: "
        "median %.1f MB/s, slowest %.1f MB/s (%zu)\n",
        summarize(f.fileMBps).median, *std::ranges::min_element(f.fileMBps), f.fileMBps.size());
  }
  std::printf(
      "day figure: quiet minute: at most %.3f s of CPU per program, %.2f datagrams/s "
      "per connection\n",
      f.quietCpuMax, f.quietDatagramsMax);
}

TEST(LifeDay, FourProgramsThroughADay) {
  // A long run is followed as it goes.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const Settings settings = Settings::FromEnvironment();
  std::printf(
      "day: seed %llu, %s, a file of %lld MiB (LIFE_DAY_SEED=%llu replays it)\n",
      static_cast<unsigned long long>(settings.seed),
      settings.minutes > 0 ? (std::to_string(settings.minutes) + " minutes").c_str() : "one round",
      static_cast<long long>(settings.fileBytes >> 20),
      static_cast<unsigned long long>(settings.seed));
  std::fflush(stdout);
  Segment seg(kPrograms);
  if (!seg.ok) GTEST_SKIP() << seg.why;
  const auto began = Clock::now();
  Day day(seg, settings);
  // The figures are printed however the run ends.
  struct Print {
    const Day& day;
    const Settings& settings;
    Clock::time_point began;
    ~Print() {
      printFigures(day.figures, settings,
                   std::chrono::duration<double>(Clock::now() - began).count() / 60);
    }
  } print{day, settings, began};
  day.begin();
  ASSERT_FALSE(HasFatalFailure());
  const auto until = began + std::chrono::duration_cast<Clock::duration>(
                                 std::chrono::duration<double>(settings.minutes * 60));
  do {
    day.round();
    ASSERT_FALSE(HasFatalFailure());
    std::fflush(stdout);
  } while (Clock::now() < until);
}

}  // namespace
}  // namespace life
