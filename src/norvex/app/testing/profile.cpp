/*
 * Gives tests complete profiles in temporary directories, with options that keep their network on
 * the loopback address. The constructor writes a configuration, open bootstraps the app from it
 * and may start the network, and close releases the app but leaves the files, so the profile can
 * be opened again until the destructor removes them. Failures to load, save or open are kept as
 * text in openError. The free functions link two profiles that are already open by handing invites
 * over directly.
 */
#include "norvex/app/testing/profile.h"

#include <stdlib.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <utility>

#include "norvex/channels/exchange/invite.h"
#include "norvex/channels/service.h"
#include "norvex/invites/invites.h"
#include "platform/keystore/keystore.h"

namespace norvex::app::testing {

// Port 0 lets the system choose a free port, so several profiles can run side by side. The short
// periods make retries and republishing happen within a test's patience.
Options loopbackOptions() {
  Options o;
  o.startDHT = ServiceDHTStarter({"/ip4/127.0.0.1/tcp/0"});
  o.scheduler.passPeriod = std::chrono::milliseconds(200);
  o.scheduler.republishPeriod = std::chrono::seconds(1);
  o.scheduler.deliveryRetrySpacing = std::chrono::milliseconds(100);
  o.scheduler.jobLimit = std::chrono::seconds(10);
  return o;
}

Profile::Profile(std::string n, const std::function<void(config::Config&)>& edit)
    : name(std::move(n)) {
  std::string tmpl = "/tmp/norvex-app-" + name + "-XXXXXX";
  // mkdtemp fills in the name inside tmpl, so dir is taken from the result.
  dir = ::mkdtemp(tmpl.data());
  auto cfg = config::Load(environment());
  if (!cfg) {
    openError = cfg.error().Text();
    return;
  }
  cfg->Identity.DisplayName = name;
  // Without bootstrap peers and mDNS a profile does not look for others by itself. The edit runs
  // afterwards and can turn either back on.
  cfg->Discovery.DhtBootstrap.clear();
  cfg->Discovery.MdnsEnabled = false;
  if (edit) edit(*cfg);
  if (auto saved = config::Save(*cfg); !saved) openError = saved.error().Text();
}

Profile::~Profile() {
  close();
  fs::remove_all(dir);
}

config::Environment Profile::environment() const {
  return {.Profile = name, .DataDir = dir.string(), .Home = dir.string()};
}

// The caller's environment is always replaced by this profile's own, so the app opens the
// configuration saved by the constructor.
bool Profile::open(Options options, bool startNetwork) {
  options.env = environment();
  auto opened = BootstrapCore(Context::Background(), std::move(options));
  if (!opened) {
    openError = opened.error().Text();
    return false;
  }
  app = std::move(opened->app);
  if (!startNetwork) return true;
  if (auto started = app->StartDHT(Context::Background()); !started) {
    openError = started.error().Text();
    return false;
  }
  (void)app->StartConnectivity();
  // The result of StartConnectivity is dropped; whether the service exists afterwards decides
  // success.
  return app->Connectivity() != nullptr;
}

// Closing a profile that is not open succeeds. The app is released even when its Close fails, and
// only the return value tells.
bool Profile::close() {
  bool ok = true;
  if (app) ok = app->Close().has_value();
  app.reset();
  return ok;
}

std::string Profile::read(const std::string& file) const {
  std::ifstream in(dir / file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Reads the key from the profile's own keystore. A failed lookup and a missing key both give an
// empty key.
SecretBytes Profile::storageKey() const {
  auto keystore = platform::keystore::Keystore::Open(Context::Background(), dir.string());
  if (!keystore) return {};
  auto key = keystore->Find(Context::Background());
  return key && *key ? **key : SecretBytes{};
}

// An empty string stands both for an unknown message and for a failed lookup.
std::string Profile::deliveryState(const std::string& messageID) const {
  auto found = messages().LookupMessageByID(Context::Background(), messageID);
  return found && *found ? (*found)->DeliveryState : "";
}

bool Profile::publishSelf() const {
  return eventually([&] { return app->DHT()->PublishSelf(Context::Background()).has_value(); });
}

// One invite is passed in each direction: y's is accepted by x, then x's by y. The first error
// ends the exchange, so one side may already hold the other.
Result<void> Introduce(Profile& x, Profile& y, std::string_view kind) {
  for (auto [holder, issuer] : {std::pair{&x, &y}, std::pair{&y, &x}}) {
    auto invite = issuer->app->CreateInvite(kind);
    if (!invite) return Fail(invite.error());
    auto accepted = holder->app->AcceptInvite(Context::Background(), invite->InviteString);
    if (!accepted) return Fail(accepted.error());
  }
  return {};
}

Result<std::string> AcceptChannelInviteStandIn(Profile& owner, Profile& member,
                                               std::string_view channelID,
                                               std::string_view password) {
  const Context& ctx = Context::Background();
  const channels::Service ownerChannels(owner.app->Store(), owner.storageKey());
  auto prepared = exchange::PrepareInvite(ownerChannels, ctx, channelID, password);
  if (!prepared) return Fail(prepared.error());
  const exchange::PreparedInvite& p = prepared->first;
  auto bundle = invites::GenerateChannel(
      (owner.dir / "qr").string(), std::chrono::hours(24), owner.app->Identity(), p.ChannelID,
      p.ChannelName, p.Password, p.PasswordProtected, p.KeyHint, p.KeyVersion, p.MemberVersion,
      p.MemberHash, p.SharedKey, p.Members, member.fingerprint(), p.TransitionKind,
      p.TransitionFingerprint, p.TransitionKeyFromVersion, p.TransitionMemberFromVersion, {});
  if (!bundle) return Fail(bundle.error());
  // The member's side starts from the invite string alone, parsed anew, so it depends on what the
  // string carries and not on the owner's objects.
  auto verified = invites::Parse(bundle->InviteString);
  if (!verified) return Fail(verified.error());
  auto accepted = exchange::AcceptInviteDetailed(
      channels::Service(member.app->Store(), member.storageKey()), ctx, *verified);
  if (!accepted) return Fail(accepted.error());
  return accepted->second;
}

TestApp::TestApp(Options options, const std::function<void(config::Config&)>& edit)
    : Profile("app", edit) {
  // A constructor cannot return the failure, so it is printed; the test goes on, and openError
  // keeps the text.
  if (!open(std::move(options))) std::fprintf(stderr, "open test profile: %s\n", openError.c_str());
}

}  // namespace norvex::app::testing
