#pragma once

// The bridge between the interface and the application object: opening the core, the one
// network start at a time with its progress lines, the warm-up until the node's own
// advertisement is published, the phase text with its ready flag, the start-up warnings, the
// reads the windows draw from, and the interface settings.
//
// Threads: every operation is safe from any thread. Three locks, never two held at once and
// never held across a call into the core: runtimeMu_ (the running start), startupMu_ (the
// warnings) and runtimeStatusMu_ (phase and flag). The on-demand warm-up runs as a task of the
// runner it was given and holds the Backend by shared_ptr.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dovavarod/bridge/core.h"
#include "dovavarod/settings/settings.h"
#include "dovavarod/tasks/task_runner.h"
#include "norvex/app/app.h"
#include "norvex/base/clock.h"
#include "norvex/base/context.h"
#include "norvex/base/duration.h"
#include "norvex/base/error.h"
#include "norvex/base/time.h"
#include "norvex/version/version.h"

namespace dovavarod::bridge {

inline constexpr std::string_view kPhaseRestoringPeers = "Restoring peers...";
inline constexpr std::string_view kPhaseOpeningTransport = "Opening direct transport...";
inline constexpr std::string_view kPhaseScanningLocal = "Scanning local network...";
inline constexpr std::string_view kPhaseBackground =
    "Remote discovery is starting in the background...";
inline constexpr std::string_view kPhasePublishing = "Publishing identity...";
inline constexpr std::string_view kPhaseWaiting = "Waiting for remote discovery...";
inline constexpr std::string_view kPhaseRetrying = "Retrying identity publish...";
inline constexpr std::string_view kPhaseReady = "Ready for remote browse.";
inline constexpr std::string_view kPhaseWarming = "Remote discovery is still warming up...";

// The least the opening's warm-up waits once the start steps used up its window: one publish
// and a look at the state.
inline constexpr norvex::Duration kLeastOpeningWarmup = std::chrono::milliseconds(500);

// How long a warm-up waits for the own advertisement while the routing table holds no peer.
inline constexpr norvex::Duration kEmptyTableGrace = std::chrono::seconds(3);

struct BackendOptions {
  // How long the opening's network start and its wait for the own advertisement take at most
  // together (the retry of a publish aside), and an on-demand warm-up.
  norvex::Duration openingWarmup = std::chrono::seconds(12);
  norvex::Duration onDemandWarmup = std::chrono::seconds(3);
  // Runs the on-demand warm-ups; the process runner when null. Must outlive the Backend.
  tasks::TaskRunner* runner = nullptr;
  // Drives the 250 ms polling of the DHT state.
  norvex::Clock* clock = &norvex::SystemClock();
};

// What the windows draw the node from; every window keeps its own copy.
struct Snapshot {
  std::string Identity;
  std::string DisplayName;
  std::string Description;
  int64_t Age = 0;
  std::string Profile;
  std::vector<norvex::contacts::Contact> Contacts;
  int PeerCount = 0;
  int ChannelCount = 0;
  norvex::version::Info Build;
  std::vector<std::string> StartupWarnings;
  std::string RuntimePhase;
  bool RemoteBrowseReady = false;
  bool DHTEnabled = false;
  int DHTBootstrapPeers = 0;
  int64_t DHTRoutingPeers = 0;
  bool DHTPublished = false;
};

// One contact's newest inbound message with a message id.
struct InboundNotification {
  norvex::contacts::Contact Contact;
  norvex::messages::StoredMessage Message;
};

struct ConversationActivity {
  std::map<std::string, norvex::Time> Times;  // contact fingerprint to activity time
  std::map<std::string, norvex::messages::StoredMessage> Previews;
  std::vector<InboundNotification> Notifications;  // oldest first
};

struct ChannelActivity {
  std::map<std::string, norvex::Time> Times;  // channel id to activity time
  std::map<std::string, norvex::channels::Message> Previews;
  std::vector<norvex::channels::Channel> Channels;  // sorted by name
};

// A direct conversation with its contact.
struct Conversation {
  std::vector<norvex::messages::StoredMessage> Messages;  // oldest first
  norvex::contacts::Contact Contact;
};

// A channel's messages (oldest first) with its record.
struct ChannelConversation {
  std::vector<norvex::channels::Message> Messages;
  norvex::channels::Channel Channel;
};

// What importing an invite did. Kind is always set; the other fields only for the kinds named,
// and are empty otherwise.
struct ImportedInvite {
  std::string Kind;
  // The signer as stored: every kind but "channel".
  norvex::contacts::Contact Contact;
  // "channel": the channel after the invite, and what applying it did ("accepted", "rejoined",
  // "updated", "removed" or "current").
  norvex::channels::Channel Channel;
  std::string ChannelAction;
  // "mailbox_delegate", "mailbox_lease": the owner this node now serves.
  norvex::mailbox::ServedOwner MailboxServedOwner;
  // "mailbox_lease", "mailbox_lease_revoke": the lease accepted or revoked.
  norvex::mailbox::Lease MailboxLease;
  // "mailbox_lease_revoke": whether a served owner's authorisation went with it.
  bool MailboxRemovedAuthorization = false;
};

// The largest invite text an import reads or takes; invites are about a kilobyte.
inline constexpr size_t kMaxInviteTextBytes = 64 * 1024;

class Backend : public std::enable_shared_from_this<Backend> {
 public:
  using Progress = std::function<void(std::string_view line)>;

  // core may be null: then nothing starts and the reads fail.
  Backend(std::unique_ptr<Core> core, bool identityCreated, BackendOptions options = {});
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;

  Core* core() const { return core_.get(); }
  bool identityCreated() const { return identityCreated_; }
  // Closes the application object; success without one. Only the launcher calls it.
  norvex::Result<void> CloseCore();

  // Starts the network once, one start at a time; a caller that finds a start running waits
  // for it (or for its context). Never fails: failures become start-up warnings.
  void startRuntimeWithProgress(const norvex::Context& ctx, const Progress& progress,
                                bool waitReady);
  void startRuntimeNow(const norvex::Context& ctx, const Progress& progress, bool waitReady);
  // True when nothing needs starting. Called with runtimeMu_ held.
  bool runtimeReadyLocked() const;
  // Publishes the own advertisement and waits for it; true when ready for remote browse. Past
  // emptyTableGrace (at most the timeout) it stops waiting while the routing table is empty.
  bool warmRuntimeReadiness(const norvex::Context& ctx, const Progress& progress,
                            norvex::Duration timeout,
                            norvex::Duration emptyTableGrace = kEmptyTableGrace);

  void setRuntimeBrowseStatus(std::string_view text, bool ready);
  std::pair<std::string, bool> runtimeBrowseStatusSnapshot() const;
  void addStartupWarning(std::string_view text);
  void removeStartupWarningsWithPrefix(std::string_view prefix);
  std::vector<std::string> startupWarningsSnapshot() const;

  bool NeedsInitialDisplayNamePrompt(const bridge::Snapshot& snap) const;

  // The reads; inputs naming a contact or channel are trimmed first.
  norvex::Result<bridge::Snapshot> Snapshot(const norvex::Context& ctx);
  norvex::Result<std::vector<norvex::channels::Channel>> Channels(const norvex::Context& ctx);
  norvex::Result<bridge::Conversation> Conversation(const norvex::Context& ctx,
                                                    std::string_view fingerprint);
  norvex::Result<norvex::contacts::Contact> LookupContact(const norvex::Context& ctx,
                                                          std::string_view fingerprint);
  norvex::Result<norvex::contacts::Contact> SetContactVerified(const norvex::Context& ctx,
                                                               std::string_view fingerprint,
                                                               bool verified);
  norvex::Result<bridge::ChannelConversation> ChannelConversation(const norvex::Context& ctx,
                                                                  std::string_view channelID);
  // The file service's newest limit transfers (128 below 1), of one conversation or of all when
  // conversationID is empty, newest first: later update, then the greater transfer id.
  norvex::Result<std::vector<norvex::files::Transfer>> FileTransfers(
      const norvex::Context& ctx, std::string_view conversationID, int limit);
  norvex::Result<ConversationActivity> LatestConversationActivity(const norvex::Context& ctx);
  norvex::Result<ChannelActivity> LatestChannelActivity(const norvex::Context& ctx);

  // Contact requests (most recently changed first) and direct messages. The request, the answers
  // and the send start the network first, trim their texts and return the application's results
  // unchanged.
  norvex::Result<std::vector<norvex::contactrequests::Request>> ContactRequests(
      const norvex::Context& ctx);
  // Unchanged as long as ContactRequests would list the same requests (the application's
  // ContactRequestsStamp), at a fraction of its cost.
  norvex::Result<uint64_t> ContactRequestsStamp(const norvex::Context& ctx);
  norvex::Result<norvex::app::ContactRequestWithContact> SendContactRequest(
      const norvex::Context& ctx, std::string_view fingerprint, std::string_view note);
  norvex::Result<norvex::app::ContactRequestWithContact> AcceptContactRequest(
      const norvex::Context& ctx, std::string_view requestID);
  norvex::Result<norvex::contactrequests::Request> RejectContactRequest(const norvex::Context& ctx,
                                                                        std::string_view requestID);
  norvex::Result<norvex::app::SentDirectMessage> SendDirectMessage(const norvex::Context& ctx,
                                                                   std::string_view fingerprint,
                                                                   std::string_view body);
  // Invites: a new "dm" invite of this node.
  norvex::Result<norvex::invites::Bundle> CreateInvite(const norvex::Context& ctx);
  // Parses the trimmed text once and hands it to the application operation of the kind it
  // carries; does not start the network. The application parses again; the parse here only
  // picks the operation.
  norvex::Result<ImportedInvite> AcceptInvite(const norvex::Context& ctx, std::string_view text);
  // Writes the bundle's invite text as stored, without a line break, to the trimmed path
  // (replaced, mode 0600).
  norvex::Result<void> ExportInvite(std::string_view path, const norvex::invites::Bundle& bundle);
  // The contact book: deletes the contact; its messages stay.
  norvex::Result<void> RemoveContact(const norvex::Context& ctx, std::string_view fingerprint);

  // The interface settings; LoadSettings never fails.
  settings::GUISettings LoadSettings(const norvex::Context& ctx);
  norvex::Result<void> SaveSettings(const norvex::Context& ctx, const settings::GUISettings& s);
  // Writes network.enable_relay_server and restarts the network; nothing when unchanged.
  norvex::Result<void> UpdateRelayServerEnabled(const norvex::Context& ctx, bool enabled);
  // The profile other people see (name and description trimmed); "display name is required"
  // for a blank name.
  norvex::Result<void> UpdateLocalProfile(const norvex::Context& ctx, std::string_view displayName,
                                          std::string_view description, int64_t age);

  // This device's shared folders (library_ops.cpp).
  norvex::Result<norvex::shares::LibraryStatus> SharedLibraryStatus(const norvex::Context& ctx);
  norvex::Result<std::pair<norvex::shares::Root, norvex::shares::ReindexReport>> AddSharedRoot(
      const norvex::Context& ctx, std::string_view path);
  norvex::Result<norvex::shares::ReindexReport> RemoveSharedRoot(const norvex::Context& ctx,
                                                                 std::string_view rootIDOrPath);
  norvex::Result<norvex::shares::ReindexReport> ReindexSharedLibrary(const norvex::Context& ctx);

 private:
  struct StartSignal;

  // Stores the trimmed text as the phase and hands it to progress when there is one.
  void report(std::string_view text, bool ready, const Progress& progress);

  std::unique_ptr<Core> core_;
  const bool identityCreated_;
  BackendOptions options_;

  mutable std::shared_mutex startupMu_;
  std::vector<std::string> startupWarnings_;
  std::mutex runtimeMu_;
  std::shared_ptr<StartSignal> runtimeStartCh_;
  mutable std::shared_mutex runtimeStatusMu_;
  std::string runtimePhase_;
  bool remoteBrowseReady_ = false;
};

// True for the DHT's failure to find any peer in an empty routing table.
bool isTransientWarmupPublishError(const std::optional<norvex::Error>& err);
// A transient failure, with a state that shows no publish time and a routing table not empty.
bool shouldRetryTransientWarmupPublish(const std::optional<norvex::Error>& err,
                                       const std::optional<norvex::dht::State>& st);

// The order and time of notifications: UTC without a monotonic reading, the zero time as the
// Unix epoch.
norvex::Time comparableNotificationTime(norvex::Time t);

struct OpenOptions {
  norvex::app::Options app{};
  BackendOptions backend{};
};

// Opens the application object; its error unchanged.
norvex::Result<std::shared_ptr<Backend>> OpenBackend(const norvex::Context& ctx,
                                                     OpenOptions options = {});

}  // namespace dovavarod::bridge
