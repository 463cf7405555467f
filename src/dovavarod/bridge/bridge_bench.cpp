// The reads the refresh makes on a profile of 10,000 messages, the settings record, opening
// and closing an idle core, and the import of an invite of each kind.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "dovavarod/bridge/app_core.h"
#include "dovavarod/bridge/backend.h"
#include "norvex/app/app_test_util.h"
#include "norvex/base/test_util.h"
#include "norvex/config/config.h"
#include "norvex/storage/sqlite/conn.h"

namespace dovavarod::bridge {
namespace {

namespace fs = std::filesystem;
using norvex::kCtx;

// A profile with DHT discovery off, 100 contacts and 100 messages each.
struct BenchProfile {
  fs::path dir;
  // Points both the data and the home directory at the temporary one, so the runs stay away from
  // the user's own profile.
  norvex::config::Environment env;

  BenchProfile() {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    // An array, not a pointer to a literal, because mkdtemp writes the chosen name over the X's.
    char tmpl[] = "/tmp/dovavarod-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    env = {.DataDir = dir.string(), .Home = dir.string()};
    auto cfg = norvex::config::Load(env);
    // Saved before the core is opened below, so that it comes up with discovery off and does no
    // network search during the timings.
    cfg->Discovery.DhtEnabled = false;
    cfg->Discovery.MdnsEnabled = false;
    (void)norvex::config::Save(*cfg);
    auto backend = open();
    // The Core interface gives no way to the store, so this goes down to AppCore. The cast holds
    // only for a backend with the real core behind it.
    auto& store = static_cast<AppCore*>(backend->core())->Boot().Store();
    // One transaction for all 20,100 rows: 100 contacts, 10,000 messages and as many delivery
    // records. In SQLite a commit for each row would take far longer.
    auto filled =
        norvex::sqlite::Conn(store).InTx(kCtx, [](norvex::sqlite::Conn db) -> norvex::Result<void> {
          // Runs on across the contacts and is not reset, which keeps the ids unique. Contact 2,
          // message 5 is row 205: message id 206, delivery id "m205".
          int row = 0;
          for (int c = 0; c < 100; ++c) {
            // Padded to 32 hex digits, so contact 10 is 31 zeros and an "a".
            const std::string fp = norvex::Sprintf("%032x", c);
            if (auto r = db.Exec(kCtx,
                                 "INSERT INTO contacts (fingerprint, nickname, "
                                 "identity_public_key, invite_blob, created_at) VALUES (?, ?, "
                                 "x'00', '', '2026-01-01T00:00:00Z')",
                                 fp, norvex::Sprintf("peer %d", c));
                !r) {
              return norvex::Fail(r.error());
            }
            for (int m = 0; m < 100; ++m, ++row) {
              // One message a minute: message 75 gets 01:15 and the last, 99, gets 01:39. The
              // times repeat for each contact, so all conversations have equally recent activity.
              const std::string at = norvex::Sprintf("2026-01-01T%02d:%02d:00Z", m / 60, m % 60);
              const char* dir = m % 2 ? "inbound" : "outbound";
              if (auto r = db.Exec(kCtx,
                                   "INSERT INTO messages (id, conversation_id, direction, "
                                   "sender_fingerprint, recipient_fingerprint, body_plaintext, "
                                   "created_at) VALUES (?, ?, ?, 'x', 'y', 'hello there', ?)",
                                   int64_t(row + 1), fp, dir, at);
                  !r) {
                return norvex::Fail(r.error());
              }
              // message_row_id repeats the id given to the message just above; the two must stay
              // equal for the record to belong to it.
              if (auto r = db.Exec(kCtx,
                                   "INSERT INTO message_delivery (message_id, message_row_id, "
                                   "conversation_id, direction, state, created_at) VALUES (?, ?, "
                                   "?, ?, 'delivered', ?)",
                                   norvex::Sprintf("m%d", row), int64_t(row + 1), fp, dir, at);
                  !r) {
                return norvex::Fail(r.error());
              }
            }
          }
          return {};
        });
    // A half-filled profile would still give figures, but for the wrong size, so the run ends
    // here.
    if (!filled) {
      std::fprintf(stderr, "fill the bench profile: %s\n", filled.error().Text().c_str());
      std::abort();
    }
    (void)backend->CloseCore();
  }
  ~BenchProfile() { fs::remove_all(dir); }

  // Opens another backend on the same directory each time. The caller closes it before the next
  // one is opened.
  std::shared_ptr<Backend> open() const {
    OpenOptions o;
    o.app.env = env;
    return *OpenBackend(kCtx, std::move(o));
  }
};

// Filled on first use and shared by the benchmarks that call it, so a run filtered to the others
// does not pay for the fill. The directory goes when the program exits.
BenchProfile& profile() {
  static BenchProfile p;
  return p;
}

// The three reads are timed together as one refresh. Opening and closing lie outside the loop and
// are not counted.
void BM_SnapshotWithActivity(benchmark::State& state) {
  auto backend = profile().open();
  for (auto _ : state) {
    benchmark::DoNotOptimize(backend->Snapshot(kCtx));
    benchmark::DoNotOptimize(backend->LatestConversationActivity(kCtx));
    benchmark::DoNotOptimize(backend->LatestChannelActivity(kCtx));
  }
  (void)backend->CloseCore();
}
BENCHMARK(BM_SnapshotWithActivity)->Unit(benchmark::kMillisecond);

void BM_LoadSettings(benchmark::State& state) {
  auto backend = profile().open();
  (void)backend->SaveSettings(kCtx, backend->LoadSettings(kCtx));
  // The save above has written the record once, so the loop reads stored values.
  for (auto _ : state) benchmark::DoNotOptimize(backend->LoadSettings(kCtx));
  (void)backend->CloseCore();
}
BENCHMARK(BM_LoadSettings)->Unit(benchmark::kMillisecond);

void BM_SaveSettings(benchmark::State& state) {
  auto backend = profile().open();
  auto s = backend->LoadSettings(kCtx);
  for (auto _ : state) {
    // Flipped each time, so that every save carries a value that differs from the one stored
    // before.
    s.TrayNotifications = !s.TrayNotifications;
    benchmark::DoNotOptimize(backend->SaveSettings(kCtx, s));
  }
  (void)backend->CloseCore();
}
BENCHMARK(BM_SaveSettings)->Unit(benchmark::kMillisecond);

// Opening is set-up; the figure is the close of the idle core.
void BM_CloseIdleCore(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    // A core can be closed for the figure only once, so each iteration needs a newly opened one.
    auto backend = profile().open();
    state.ResumeTiming();
    benchmark::DoNotOptimize(backend->CloseCore());
  }
}
// The count is fixed because the library would otherwise choose it from the timed close alone, and
// each iteration also pays for an untimed opening.
BENCHMARK(BM_CloseIdleCore)->Unit(benchmark::kMillisecond)->Iterations(10);

// A profile of its own with nothing in it, open while it lives.
struct emptyProfile {
  fs::path dir;
  std::shared_ptr<Backend> backend;

  emptyProfile() {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    char tmpl[] = "/tmp/dovavarod-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    const norvex::config::Environment env{.DataDir = dir.string(), .Home = dir.string()};
    (void)norvex::app::testing::ConfigureOffline(
        env, [](norvex::config::Config& c) { c.Discovery.DhtEnabled = false; });
    OpenOptions o;
    o.app.env = env;
    // On failure the backend stays null, so users of this type check it before they go on.
    if (auto opened = OpenBackend(kCtx, std::move(o))) backend = *opened;
  }
  ~emptyProfile() {
    // Closed before the directory is removed, as the open store has its files there.
    if (backend) (void)backend->CloseCore();
    fs::remove_all(dir);
  }
};

// AcceptInvite (parse, dispatch, store) of an owner's invite at a second profile, the same
// invite again each iteration; the delegation kinds name the importer, whose service offer the
// owner took first.
void BM_AcceptInvite(benchmark::State& state) {
  // Indexed by the benchmark's argument, so the range registered below has to match the number of
  // entries.
  static const char* const kinds[] = {"dm", "mailbox_service_offer", "mailbox_delegate",
                                      "mailbox_lease", "channel"};
  const std::string kind = kinds[state.range(0)];
  state.SetLabel(kind);
  emptyProfile owner, importer;
  if (!owner.backend || !importer.backend) {
    state.SkipWithError("no profile");
    return;
  }
  const std::string to = importer.backend->core()->Identity().Fingerprint;
  // The introduction: the owner accepts the importer's contact invite and then its mailbox service
  // offer. It is done for every kind, also those that do not need it, so all start from the same
  // state.
  auto code = importer.backend->CreateInvite(kCtx);
  auto offer = importer.backend->core()->MailboxModule().CreateMailboxServiceOfferInvite({});
  if (!code || !owner.backend->AcceptInvite(kCtx, code->InviteString) || !offer ||
      !owner.backend->AcceptInvite(kCtx, offer->InviteString)) {
    state.SkipWithError("introduction failed");
    return;
  }
  norvex::app::Mailbox& mail = owner.backend->core()->MailboxModule();
  norvex::app::Channels& channels = owner.backend->core()->ChannelsModule();
  // Starts as a failure. If the channel cannot be made or the member not added, no invite is
  // assigned and "none" is what gets reported.
  norvex::Result<norvex::invites::Bundle> invite = norvex::Fail(norvex::NewError("none"));
  if (kind == "dm") {
    invite = owner.backend->CreateInvite(kCtx);
  } else if (kind == "mailbox_service_offer") {
    invite = mail.CreateMailboxServiceOfferInvite({});
  } else if (kind == "mailbox_delegate") {
    invite = mail.CreateMailboxDelegateInvite(kCtx, to, {});
  } else if (kind == "mailbox_lease") {
    invite = mail.CreateMailboxLeaseInvite(kCtx, to, {});
  } else {
    auto made = channels.CreateChannel(kCtx, "general", "");
    // The importer becomes a member before the invite that names it is created.
    if (made && channels.AddChannelMember(kCtx, made->ID, to)) {
      invite = channels.CreateChannelMemberInvite(kCtx, made->ID, to, "");
    }
  }
  if (!invite) {
    state.SkipWithError(invite.error().Text().c_str());
    return;
  }
  // Only the first pass meets an importer that has not seen the invite; the later ones measure
  // accepting it again.
  for (auto _ : state) {
    auto got = importer.backend->AcceptInvite(kCtx, invite->InviteString);
    if (!got) {
      state.SkipWithError(got.error().Text().c_str());
      // SkipWithError marks the run as failed but does not leave the loop by itself.
      break;
    }
  }
}
// Both ends are included, so 0 to 4 covers the five kinds.
BENCHMARK(BM_AcceptInvite)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);

// 1,000 requests, without the invites they would carry.
bool fillThousandRequests(const emptyProfile& p) {
  // Built as a single INSERT with 1,000 value groups, so the fill is one statement.
  std::string sql =
      "INSERT INTO contact_requests (request_id, direction, peer_fingerprint, peer_nickname, "
      "state, created_at, updated_at) VALUES ";
  for (int i = 0; i < 1000; ++i) {
    // Counting from 1000 to 1999 keeps four digits throughout, so the ids sort the same as text
    // and as numbers.
    const std::string n = std::to_string(1000 + i);
    // The comma goes before each group except the first, which leaves none at the end.
    if (i > 0) sql += ", ";
    sql += "('req" + n + "', 'outbound', 'fp" + n + "', 'peer " + n +
           "', 'pending', '2026-01-01T10:00:00Z', '2026-01-01T11:00:00Z')";
  }
  return static_cast<AppCore*>(p.backend->core())->Boot().Store().Exec(kCtx, sql).has_value();
}

// The list Chat Requests reads, of 1,000 requests, and the stamp an unchanged reload reads
// instead.
void BM_ContactRequestsThousand(benchmark::State& state) {
  // A profile of its own, so the list holds exactly the 1,000 requests filled in below.
  emptyProfile p;
  if (!p.backend) {
    state.SkipWithError("no profile");
    return;
  }
  if (!fillThousandRequests(p)) {
    state.SkipWithError("fill failed");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(p.backend->ContactRequests(kCtx));
}
BENCHMARK(BM_ContactRequestsThousand)->Unit(benchmark::kMillisecond);

// The same set-up as the list benchmark above, so the two figures can be compared directly.
void BM_ContactRequestsStampThousand(benchmark::State& state) {
  emptyProfile p;
  if (!p.backend) {
    state.SkipWithError("no profile");
    return;
  }
  if (!fillThousandRequests(p)) {
    state.SkipWithError("fill failed");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(p.backend->ContactRequestsStamp(kCtx));
}
BENCHMARK(BM_ContactRequestsStampThousand)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace dovavarod::bridge
