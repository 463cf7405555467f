// One program of the segment tests (segment.h): it opens the profile of NORVEX_DATA_DIR and starts
// DHT discovery, connectivity and local-network discovery exactly as `dovavarod --headless` does,
// with the options as shipped, then answers requests on stdin, one JSON object a line, with one
// JSON line each on stdout:
//
//   {"id":7,"cmd":"send","to":"<fingerprint>","text":"hi"}  ->  {"id":7,"ok":true,...}
//                                                              {"id":7,"ok":false,"error":"..."}
//
// The first line it prints is {"ready":true,...} once the network runs (or {"ready":false,
// "error":...}). SIGTERM, SIGINT or the end of stdin closes the application (bounded, as the
// headless program's close is) and ends the process. The commands are the table in main; a test
// that needs another one adds it there.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "norvex/app/app.h"
#include "norvex/base/context.h"
#include "norvex/base/json.h"
#include "norvex/connectivity/mailbox/service.h"
#include "norvex/files/transfer.h"
#include "norvex/receipts/queued_envelope.h"

namespace {

using namespace norvex;
using Json = nlohmann::ordered_json;

constexpr auto kCloseLimit = std::chrono::seconds(5);

std::mutex gOut;

// The scheduler task's call that runs a full pass now (SchedulerOptions::passTrigger), handed
// anew at each start of the task; the "pass" command makes it.
std::mutex gPassMu;
std::function<void()> gRunPass;

void print(const Json& j) {
  std::lock_guard lock(gOut);
  std::printf("%s\n", CanonicalJSON(j)->c_str());
  std::fflush(stdout);
}

// What a command hands back: the fields of the answer, or an error text.
struct Answer {
  Json fields = Json::object();
  std::string error;
};

Answer failed(const Error& err) { return {.fields = Json::object(), .error = err.Text()}; }

std::string text(const Json& req, const char* key) {
  const auto it = req.find(key);
  return it != req.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Json transferJSON(const files::Transfer& t) {
  return {{"transfer_id", t.TransferID},
          {"status", t.Status},
          {"file_size", t.FileSize},
          {"bytes", t.BytesTransferred},
          {"sha256", t.SHA256Hex},
          {"local_path", t.LocalPath},
          {"attempts", t.AttemptCount},
          {"last_error", t.LastError},
          {"payload_mailbox_state", t.PayloadMailboxState}};
}

Json messageJSON(const messages::StoredMessage& m) {
  return {{"message_id", m.MessageID},
          {"direction", m.Direction},
          {"text", m.BodyPlaintext},
          {"state", m.DeliveryState},
          {"via", m.DeliveredVia},
          {"attempts", m.AttemptCount},
          {"last_error", m.LastError},
          {"sender", m.SenderFingerprint},
          {"recipient", m.RecipientFingerprint}};
}

Json stringsJSON(const std::vector<std::string>& list) {
  Json out = Json::array();
  for (const auto& s : list) out.push_back(s);
  return out;
}

using Command = std::function<Answer(app::Bootstrap&, const Json&)>;

std::map<std::string, Command> commands() {
  const Context ctx = Context::Background();
  std::map<std::string, Command> table;

  // Who this program is and where it listens.
  table["whoami"] = [ctx](app::Bootstrap& a, const Json&) -> Answer {
    Answer out;
    out.fields["fingerprint"] = a.Identity().Fingerprint;
    Json listen = Json::array();
    if (auto dht = a.DHT()) {
      out.fields["peer_id"] = dht->Host().ID().String();
      for (const auto& addr : dht->Host().ListenAddrs()) listen.push_back(addr.ToString());
    }
    out.fields["listen"] = listen;
    return out;
  };
  // The running configuration's fields that the segment tests steer or read.
  table["config"] = [](app::Bootstrap& a, const Json&) -> Answer {
    const auto cfg = a.Config();
    Answer out;
    out.fields["mdns_enabled"] = cfg->Discovery.MdnsEnabled;
    out.fields["dht_bootstrap"] = stringsJSON(cfg->Discovery.DhtBootstrap);
    out.fields["listen_port"] = cfg->Network.ListenPort;
    out.fields["relay_server"] = cfg->Network.EnableRelayServer;
    out.fields["mailbox_delegates"] = stringsJSON(cfg->Mailbox.Delegates);
    return out;
  };
  table["invite"] = [](app::Bootstrap& a, const Json&) -> Answer {
    auto bundle = a.CreateInvite("");
    if (!bundle) return failed(bundle.error());
    Answer out;
    out.fields["invite"] = bundle->InviteString;
    return out;
  };
  table["accept_invite"] = [ctx](app::Bootstrap& a, const Json& req) -> Answer {
    auto accepted = a.AcceptInvite(ctx, text(req, "text"));
    if (!accepted) return failed(accepted.error());
    Answer out;
    out.fields["fingerprint"] = accepted->first.Fingerprint;
    return out;
  };
  table["request"] = [ctx](app::Bootstrap& a, const Json& req) -> Answer {
    auto sent = a.SendContactRequest(ctx, text(req, "to"), text(req, "note"));
    if (!sent) return failed(sent.error());
    Answer out;
    out.fields["request_id"] = sent->Request.RequestID;
    out.fields["state"] = sent->Request.State;
    return out;
  };
  table["requests"] = [ctx](app::Bootstrap& a, const Json&) -> Answer {
    auto list = a.MessagingModule().ListContactRequests(ctx);
    if (!list) return failed(list.error());
    Answer out;
    Json rows = Json::array();
    for (const auto& r : *list) {
      rows.push_back({{"request_id", r.RequestID},
                      {"direction", r.Direction},
                      {"peer", r.PeerFingerprint},
                      {"state", r.State}});
    }
    out.fields["requests"] = rows;
    return out;
  };
  table["accept_request"] = [ctx](app::Bootstrap& a, const Json& req) -> Answer {
    auto accepted = a.AcceptContactRequest(ctx, text(req, "request_id"));
    if (!accepted) return failed(accepted.error());
    Answer out;
    out.fields["fingerprint"] = accepted->Contact.Fingerprint;
    return out;
  };
  table["contacts"] = [ctx](app::Bootstrap& a, const Json&) -> Answer {
    auto list = a.MessagingModule().ListContacts(ctx);
    if (!list) return failed(list.error());
    Answer out;
    Json rows = Json::array();
    for (const auto& c : *list) rows.push_back(c.Fingerprint);
    out.fields["contacts"] = rows;
    return out;
  };
  table["send"] = [ctx](app::Bootstrap& a, const Json& req) -> Answer {
    auto sent = a.SendDirectMessage(ctx, text(req, "to"), text(req, "text"));
    if (!sent) return failed(sent.error());
    Answer out;
    out.fields["message"] = messageJSON(sent->Message);
    return out;
  };
  table["conversation"] = [ctx](app::Bootstrap& a, const Json& req) -> Answer {
    auto list = a.MessagingModule().ListConversation(ctx, text(req, "with"));
    if (!list) return failed(list.error());
    Answer out;
    Json rows = Json::array();
    for (const auto& m : *list) rows.push_back(messageJSON(m));
    out.fields["messages"] = rows;
    return out;
  };
  table["mdns_peers"] = [](app::Bootstrap& a, const Json&) -> Answer {
    Answer out;
    Json rows = Json::array();
    for (const auto& p : a.NetworkModule().DiscoveredPeers()) {
      rows.push_back({{"fingerprint", p.Fingerprint},
                      {"port", p.Port},
                      {"addresses", stringsJSON(p.Addresses)}});
    }
    out.fields["peers"] = rows;
    return out;
  };
  table["connected_peers"] = [](app::Bootstrap& a, const Json&) -> Answer {
    Answer out;
    out.fields["peers"] = Json::array();
    if (auto dht = a.DHT()) out.fields["peers"] = stringsJSON(dht->State().ConnectedPeers);
    return out;
  };
  table["add_bootstrap"] = [ctx](app::Bootstrap& a, const Json& req) -> Answer {
    if (auto r = a.AddDHTBootstrapPeer(ctx, text(req, "address")); !r) return failed(r.error());
    return {};
  };
  table["restart_network"] = [ctx](app::Bootstrap& a, const Json&) -> Answer {
    if (auto r = a.RestartNetwork(ctx); !r) return failed(r.error());
    return {};
  };
  // Mailbox delegation: the owner names its delegate, the delegate serves the owner.
  table["add_delegate"] = [ctx](app::Bootstrap& a, const Json& req) -> Answer {
    if (auto r = a.AddMailboxDelegate(ctx, text(req, "fingerprint")); !r) return failed(r.error());
    return {};
  };
  table["add_served_owner"] = [ctx](app::Bootstrap& a, const Json& req) -> Answer {
    if (auto r = a.AddMailboxServedOwner(ctx, text(req, "fingerprint")); !r) {
      return failed(r.error());
    }
    return {};
  };
  // The owner's mailbox as a sender finds it in the DHT.
  table["resolve_mailbox"] = [ctx](app::Bootstrap& a, const Json& req) -> Answer {
    auto found = a.ResolveMailboxFromDHT(ctx, text(req, "owner"), "");
    if (!found) return failed(found.error());
    Answer out;
    out.fields["mailbox"] = found->MailboxFingerprint;
    return out;
  };
  table["publish_mailbox"] = [ctx](app::Bootstrap& a, const Json&) -> Answer {
    if (auto r = a.PublishMailboxToDHT(ctx); !r) return failed(r.error());
    return {};
  };
  // The mailbox rows this program holds for an owner, and its queued delivery receipts.
  table["mailbox_stored"] = [ctx](app::Bootstrap& a, const Json& req) -> Answer {
    auto rows = a.MailboxService().ListStoredForOwner(ctx, text(req, "owner"), 1000);
    if (!rows) return failed(rows.error());
    Answer out;
    Json ids = Json::array();
    for (const auto& r : *rows) ids.push_back(r.MessageID);
    out.fields["message_ids"] = ids;
    return out;
  };
  table["receipt_queue"] = [ctx](app::Bootstrap& a, const Json&) -> Answer {
    auto rows = a.MessagingModule().ReceiptQueue(ctx, 100);
    if (!rows) return failed(rows.error());
    Answer out;
    Json list = Json::array();
    for (const auto& r : *rows) {
      list.push_back({{"to", r.RecipientFingerprint},
                      {"kind", r.Kind},
                      {"target", r.TargetMessageID},
                      {"attempts", r.AttemptCount},
                      {"last_error", r.LastError}});
    }
    out.fields["receipts"] = list;
    return out;
  };
  // A scheduler pass as soon as the task is free, as the pass period's tick runs one: a test
  // whose step waits on a job asks for it instead of waiting out the period.
  table["pass"] = [](app::Bootstrap&, const Json&) -> Answer {
    std::function<void()> run;
    {
      std::lock_guard lock(gPassMu);
      run = gRunPass;
    }
    if (!run) return {.fields = Json::object(), .error = "the scheduler has not started"};
    run();
    return {};
  };
  table["diagnostics"] = [ctx](app::Bootstrap& a, const Json&) -> Answer {
    auto text = a.DiagnosticsJSON(ctx);
    if (!text) return failed(text.error());
    Answer out;
    out.fields["diagnostics"] = Json::parse(*text, nullptr, false);
    return out;
  };
  table["offer_file"] = [ctx](app::Bootstrap& a, const Json& req) -> Answer {
    auto sent = a.FilesModule().SendFileOffer(ctx, text(req, "to"), text(req, "path"));
    if (!sent) return failed(sent.error());
    Answer out;
    out.fields["transfer"] = transferJSON(sent->Transfer);
    return out;
  };
  table["transfer"] = [ctx](app::Bootstrap& a, const Json& req) -> Answer {
    auto t = a.FilesModule().LookupFileTransfer(ctx, text(req, "transfer"));
    if (!t) return failed(t.error());
    Answer out;
    out.fields["transfer"] = transferJSON(*t);
    return out;
  };
  // The rows waiting in this program's mailbox inbox.
  table["inbox"] = [ctx](app::Bootstrap& a, const Json&) -> Answer {
    auto rows = a.MailboxService().ListStored(ctx, 0);
    if (!rows) return failed(rows.error());
    Answer out;
    out.fields["rows"] = rows->size();
    return out;
  };
  // The user's accept: the whole download, in this call.
  table["accept_file"] = [ctx](app::Bootstrap& a, const Json& req) -> Answer {
    app::FileTransferOutcome got =
        a.FilesModule().AcceptFileTransfer(ctx, text(req, "transfer"), "");
    if (got.Err) return failed(*got.Err);
    Answer out;
    out.fields["transfer"] = transferJSON(got.Transfer);
    return out;
  };
  // Channels: the operations the Channel Manager and Status window call.
  table["channel_create"] = [ctx](app::Bootstrap& a, const Json& req) -> Answer {
    auto made = a.ChannelsModule().CreateChannel(ctx, text(req, "name"), "");
    if (!made) return failed(made.error());
    Answer out;
    out.fields["channel"] = made->ID;
    return out;
  };
  // Invite Member: the contact added and sent a direct member invite.
  table["channel_invite"] = [ctx](app::Bootstrap& a, const Json& req) -> Answer {
    auto added = a.ChannelsModule().AddChannelMember(ctx, text(req, "channel"), text(req, "to"));
    if (!added) return failed(added.error());
    auto sent =
        a.ChannelsModule().SendChannelInviteDirect(ctx, text(req, "channel"), text(req, "to"), "");
    if (!sent) return failed(sent.error());
    return {};
  };
  // The newest channel invite from that contact, accepted as the user pastes it.
  table["channel_accept"] = [ctx](app::Bootstrap& a, const Json& req) -> Answer {
    auto list = a.MessagingModule().ListConversation(ctx, text(req, "from"));
    if (!list) return failed(list.error());
    for (auto it = list->rbegin(); it != list->rend(); ++it) {
      if (it->Direction != "inbound" || !it->BodyPlaintext.starts_with("norvex://invite/")) {
        continue;
      }
      auto accepted = a.ChannelsModule().AcceptChannelInvite(ctx, it->BodyPlaintext);
      if (!accepted) return failed(accepted.error());
      Answer out;
      out.fields["action"] = accepted->Action;
      out.fields["channel"] = accepted->Channel.ID;
      return out;
    }
    return {.fields = Json::object(), .error = "no channel invite received"};
  };
  table["channel_remove"] = [ctx](app::Bootstrap& a, const Json& req) -> Answer {
    auto removed = a.ChannelsModule().RemoveChannelMemberAndSendRefresh(ctx, text(req, "channel"),
                                                                        text(req, "member"), "");
    if (!removed) return failed(removed.error());
    Answer out;
    out.fields["dispatches"] = removed->second.size();
    return out;
  };
  table["channel_refresh"] = [ctx](app::Bootstrap& a, const Json& req) -> Answer {
    auto sent =
        req.value("stale", false)
            ? a.ChannelsModule().SendStaleChannelRefreshInvites(ctx, text(req, "channel"), "")
            : a.ChannelsModule().SendChannelRefreshInvites(ctx, text(req, "channel"), "");
    if (!sent) return failed(sent.error());
    Answer out;
    out.fields["dispatches"] = sent->size();
    return out;
  };
  table["channel_send"] = [ctx](app::Bootstrap& a, const Json& req) -> Answer {
    auto sent = a.ChannelsModule().SendChannelMessage(ctx, text(req, "channel"), text(req, "text"));
    if (!sent) return failed(sent.error());
    Answer out;
    out.fields["message_id"] = sent->first.MessageID;
    return out;
  };
  // The channel as stored here, and how many messages carry each text asked for.
  table["channel_state"] = [ctx](app::Bootstrap& a, const Json& req) -> Answer {
    auto history = a.ChannelsModule().ChannelHistory(ctx, text(req, "channel"));
    if (!history) return failed(history.error());
    const auto& c = history->first;
    Answer out;
    out.fields["joined"] = c.Joined;
    out.fields["key_version"] = c.KeyVersion;
    out.fields["member_version"] = c.MemberVersion;
    out.fields["key_hint"] = c.KeyFingerprint;
    Json notes = Json::array();
    Json bodies = Json::object();
    for (const auto& m : history->second) {
      if (m.Kind == "system") notes.push_back(m.BodyPlaintext);
      bodies[m.BodyPlaintext] = bodies.value(m.BodyPlaintext, 0) + 1;
    }
    out.fields["notes"] = notes;
    out.fields["counts"] = bodies;
    return out;
  };
  // This program's delivery rows of one channel message.
  table["channel_rows"] = [ctx](app::Bootstrap& a, const Json& req) -> Answer {
    auto rows = a.ChannelsModule().ChannelDeliveryHistory(ctx, text(req, "channel"), 500);
    if (!rows) return failed(rows.error());
    Answer out;
    Json list = Json::array();
    for (const auto& d : rows->second) {
      if (d.ChannelMessageID != text(req, "message_id")) continue;
      list.push_back({{"to", d.RecipientFingerprint},
                      {"state", d.State},
                      {"via", d.DeliveredVia},
                      {"attempts", d.AttemptCount},
                      {"mailbox_state", d.MailboxState},
                      {"last_error", d.LastError}});
    }
    out.fields["rows"] = list;
    return out;
  };
  return table;
}

int runCommands(app::Bootstrap& a, const std::atomic<bool>& stopping) {
  const auto table = commands();
  std::string line;
  while (!stopping.load() && std::getline(std::cin, line)) {
    Json req = Json::parse(line, nullptr, false);
    if (!req.is_object()) {
      print({{"ok", false}, {"error", "not a JSON object: " + line}});
      continue;
    }
    Json reply = {{"id", req.value("id", Json())}};
    const std::string cmd = text(req, "cmd");
    const auto it = table.find(cmd);
    if (it == table.end()) {
      reply["ok"] = false;
      reply["error"] = "unknown command \"" + cmd + "\"";
    } else {
      Answer answer = it->second(a, req);
      reply["ok"] = answer.error.empty();
      if (!answer.error.empty()) reply["error"] = answer.error;
      for (auto& [k, v] : answer.fields.items()) reply[k] = v;
    }
    print(reply);
  }
  return 0;
}

}  // namespace

int main() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  const Context ctx = Context::Background();
  app::Options options;
  // Test-only, never in the shipped program: a receipt back-off in milliseconds, so that a test
  // lives through the attempts of a long absence in seconds.
  if (const char* ms = std::getenv("NORVEX_LIFE_RECEIPT_RETRY_MS")) {
    options.scheduler.receiptRetryInterval = std::chrono::milliseconds(std::atoll(ms));
  }
  options.scheduler.passTrigger = [](std::function<void()> runPass) {
    std::lock_guard lock(gPassMu);
    gRunPass = std::move(runPass);
  };
  auto opened = app::BootstrapCore(ctx, std::move(options));
  if (!opened) {
    print({{"ready", false}, {"error", "open: " + opened.error().Text()}});
    return 1;
  }
  std::unique_ptr<app::Bootstrap> a = std::move(opened->app);
  auto started = a->StartDHT(ctx);
  if (started) started = a->StartConnectivity();
  if (started) started = a->StartMDNS(ctx);
  if (!started) {
    (void)a->Close();
    print({{"ready", false}, {"error", "start: " + started.error().Text()}});
    return 1;
  }
  print({{"ready", true}, {"fingerprint", a->Identity().Fingerprint}});

  // The end of stdin ends the process as a stop signal does: a harness that died leaves no
  // program behind.
  std::atomic<bool> stopping{false};
  std::thread input([&] {
    runCommands(*a, stopping);
    kill(getpid(), SIGTERM);
  });
  int sig = 0;
  sigwait(&stop, &sig);
  stopping.store(true);

  std::promise<Result<void>> closed;
  auto done = closed.get_future();
  std::thread closer([&a, &closed] { closed.set_value(a->Close()); });
  if (done.wait_for(kCloseLimit) != std::future_status::ready) {
    std::fprintf(stderr, "life_peer: close did not finish within 5s\n");
    std::fflush(stderr);
    std::_Exit(0);
  }
  closer.join();
  if (auto result = done.get(); !result) {
    std::fprintf(stderr, "life_peer: close: %s\n", result.error().Text().c_str());
  }
  // The input thread may sit in a read of stdin that nothing ends; the process ends under it.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(0);
}
