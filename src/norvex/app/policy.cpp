/*
 * Checks the parts of the configuration that set limits and timings, turning duration texts into
 * values and refusing bad settings with an error that names the key. Small helpers test one value
 * or a pair, the validators apply them to a section, and validatePolicies runs the validators one
 * after another and stops at the first failure. It hands back the fetch durations and the file
 * payload policy, while the other sections are checked and their parsed values dropped. Apart from
 * the parser that aborts, failures are returned as errors.
 */
#include "norvex/app/policy.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "norvex/base/format.h"
#include "norvex/base/text.h"

namespace norvex::app {

using namespace std::chrono_literals;

// The key serves only the error text. Surrounding space is ignored, so " 30s " gives 30 seconds,
// and a text that parses to zero or less is refused with a message of its own.
Result<Duration> parseMailboxDuration(std::string_view text, std::string_view key) {
  auto d = ParseDuration(TrimSpace(text));
  if (!d) return Fail(Errorf("parse %s: %w", key, d.error()));
  if (*d <= Duration::zero()) return Fail(Errorf("%s must be greater than zero", key));
  return *d;
}

// For texts already known to be valid: it applies the same rules as parseMailboxDuration, but a
// bad text prints a line and ends the process, so unchecked user input must not come here.
Duration mustParseMailboxDuration(std::string_view text) {
  auto d = ParseDuration(TrimSpace(text));
  if (!d || *d <= Duration::zero()) {
    std::fprintf(stderr, "%s\n", Sprintf("invalid mailbox duration %q", text).c_str());
    std::abort();
  }
  return *d;
}

// All three durations must be positive whatever checkOrder says, which governs just the comparison
// of the two backoffs. A failure backoff of 5m with a maximum of 1m is refused when it is true and
// accepted when it is false.
Result<FetchDurations> validateFetchDurations(const config::Config& cfg, bool checkOrder) {
  FetchDurations out;
  auto interval = parseMailboxDuration(cfg.Mailbox.FetchInterval, "mailbox.fetch_interval");
  if (!interval) return Fail(interval.error());
  auto failure =
      parseMailboxDuration(cfg.Mailbox.FetchFailureBackoff, "mailbox.fetch_failure_backoff");
  if (!failure) return Fail(failure.error());
  auto max = parseMailboxDuration(cfg.Mailbox.FetchMaxBackoff, "mailbox.fetch_max_backoff");
  if (!max) return Fail(max.error());
  // Equal values pass, which makes the backoff constant.
  if (checkOrder && *max < *failure) {
    return Fail(
        NewError("mailbox.fetch_max_backoff must be greater than or equal to "
                 "mailbox.fetch_failure_backoff"));
  }
  out.interval = *interval;
  out.failureBackoff = *failure;
  out.maxBackoff = *max;
  return out;
}

namespace {

struct Count {
  std::string_view key;
  int64_t value;
};

// Stops at the first value that is zero or negative, so when several are wrong the order of the
// list decides which key the user sees.
Result<void> positive(std::initializer_list<Count> counts) {
  for (const auto& c : counts) {
    if (c.value <= 0) return Fail(Errorf("%s must be greater than zero", c.key));
  }
  return {};
}

// Compares two settings and names both. Equal values pass; 100 against a floor of 200 fails.
Result<void> atLeast(std::string_view key, int64_t value, std::string_view floorKey,
                     int64_t floor) {
  if (value < floor) {
    return Fail(Errorf("%s must be greater than or equal to %s", key, floorKey));
  }
  return {};
}

}  // namespace

// Works in three stages: counts and byte limits above zero, then stored bytes against pending
// bytes for each kind, then the ages. A later stage can rely on the earlier ones having passed.
Result<void> validateMailboxBatchPolicy(const config::Config& cfg) {
  const auto& m = cfg.Mailbox;
  if (auto ok = positive({
          {"mailbox.channel_batch_size", m.ChannelBatchSize},
          {"mailbox.file_offer_batch_size", m.FileOfferBatchSize},
          {"mailbox.file_payload_batch_size", m.FilePayloadBatchSize},
          {"mailbox.fetch_batch_size", m.FetchBatchSize},
          {"mailbox.channel_max_pending", m.ChannelMaxPending},
          {"mailbox.file_offer_max_pending", m.FileOfferMaxPending},
          {"mailbox.file_payload_max_pending", m.FilePayloadMaxPending},
          {"mailbox.channel_max_pending_bytes", m.ChannelMaxPendingBytes},
          {"mailbox.file_offer_max_pending_bytes", m.FileOfferMaxPendingBytes},
          {"mailbox.file_payload_max_pending_bytes", m.FilePayloadMaxPendingBytes},
          {"mailbox.channel_max_stored_bytes", m.ChannelMaxStoredBytes},
          {"mailbox.file_offer_max_stored_bytes", m.FileOfferMaxStoredBytes},
          {"mailbox.file_payload_max_stored_bytes", m.FilePayloadMaxStoredBytes},
          {"mailbox.channel_max_purged_bytes", m.ChannelMaxPurgedBytes},
          {"mailbox.file_offer_max_purged_bytes", m.FileOfferMaxPurgedBytes},
          {"mailbox.file_payload_max_purged_bytes", m.FilePayloadMaxPurgedBytes},
      });
      !ok) {
    return ok;
  }
  // For each of the three kinds, the stored limit may equal the pending limit but not lie below
  // it. The purged limits have no such partner and need only be positive.
  if (auto ok = atLeast("mailbox.channel_max_stored_bytes", m.ChannelMaxStoredBytes,
                        "mailbox.channel_max_pending_bytes", m.ChannelMaxPendingBytes);
      !ok) {
    return ok;
  }
  if (auto ok = atLeast("mailbox.file_offer_max_stored_bytes", m.FileOfferMaxStoredBytes,
                        "mailbox.file_offer_max_pending_bytes", m.FileOfferMaxPendingBytes);
      !ok) {
    return ok;
  }
  if (auto ok = atLeast("mailbox.file_payload_max_stored_bytes", m.FilePayloadMaxStoredBytes,
                        "mailbox.file_payload_max_pending_bytes", m.FilePayloadMaxPendingBytes);
      !ok) {
    return ok;
  }
  // The text is a reference into the configuration, which has to outlive the entry. The value
  // stays zero until the parsing loop below fills it in.
  struct Age {
    std::string_view key;
    const std::string& text;
    Duration value{};
  };
  // The order carries meaning: three groups of three, each listing channel, file offer and file
  // payload. The comparison below finds the same kind in the next group by adding 3, so a new kind
  // or a reordered line means changing the indices too.
  Age ages[] = {
      {"mailbox.channel_max_pending_age", m.ChannelMaxPendingAge},
      {"mailbox.file_offer_max_pending_age", m.FileOfferMaxPendingAge},
      {"mailbox.file_payload_max_pending_age", m.FilePayloadMaxPendingAge},
      {"mailbox.channel_archive_pending_age", m.ChannelArchivePendingAge},
      {"mailbox.file_offer_archive_pending_age", m.FileOfferArchivePendingAge},
      {"mailbox.file_payload_archive_pending_age", m.FilePayloadArchivePendingAge},
      {"mailbox.channel_prune_pending_age", m.ChannelPrunePendingAge},
      {"mailbox.file_offer_prune_pending_age", m.FileOfferPrunePendingAge},
      {"mailbox.file_payload_prune_pending_age", m.FilePayloadPrunePendingAge},
  };
  // Every age is parsed before the first comparison, so an unreadable text is reported ahead of a
  // wrong order. The loop needs a reference because it stores the value in the array.
  for (auto& age : ages) {
    auto d = parseMailboxDuration(age.text, age.key);
    if (!d) return Fail(d.error());
    age.value = *d;
  }
  // Archive ages (3..5) against maximum ages (0..2), then prune ages (6..8) against archive ages.
  for (int i = 0; i < 6; ++i) {
    // With i = 1 the file offer archive age (4) meets its maximum age (1), and with i = 4 the
    // prune age (7) meets the archive age (4). Channel ages of 24h, 72h and 48h pass at i = 0 and
    // fail at i = 3, as 48h is below 72h.
    const Age& later = ages[i + 3];
    const Age& earlier = ages[i];
    if (later.value < earlier.value) {
      return Fail(Errorf("%s must be greater than or equal to %s", later.key, earlier.key));
    }
  }
  return {};
}

// Returns the parsed policy, so a caller need not read the texts again.
Result<ReceiptRetryPolicy> validateReceiptRetryPolicy(const config::Config& cfg) {
  auto interval = parseMailboxDuration(cfg.Receipts.RetryInterval, "receipts.retry_interval");
  if (!interval) return Fail(interval.error());
  // The parser accepts anything above zero, so 500ms gets this far and is refused here, while
  // exactly 1s passes.
  if (*interval < 1s) {
    return Fail(
        Errorf("receipts.retry_interval must be greater than or equal to %s", FormatDuration(1s)));
  }
  if (auto ok = positive({{"receipts.retry_max_attempts", cfg.Receipts.RetryMaxAttempts},
                          {"receipts.retry_batch_size", cfg.Receipts.RetryBatchSize}});
      !ok) {
    return Fail(ok.error());
  }
  return ReceiptRetryPolicy{*interval, cfg.Receipts.RetryMaxAttempts, cfg.Receipts.RetryBatchSize};
}

// The duration has to be valid even when both switches are off.
Result<void> validateChannelPolicy(const config::Config& cfg) {
  auto after = parseMailboxDuration(cfg.Channels.AutoResendRefreshAfter,
                                    "channels.auto_resend_refresh_after");
  if (!after) return Fail(after.error());
  // Only resending without refreshing is refused; the other three combinations of the switches
  // pass.
  if (cfg.Channels.AutoResendRefreshDm && !cfg.Channels.AutoRefreshDm) {
    return Fail(NewError(
        "channels.auto_resend_refresh_dm requires channels.auto_refresh_dm to be enabled"));
  }
  return {};
}

namespace {

// Gives a missing, an unreadable and a too small value separate messages. The floor itself is
// allowed, and as the callers pass floors above zero, no separate check for zero or negative
// values is needed.
Result<Duration> parseBounded(std::string_view text, std::string_view key, Duration floor) {
  const std::string_view trimmed = TrimSpace(text);
  if (trimmed.empty()) return Fail(Errorf("%s is required", key));
  auto d = ParseDuration(trimmed);
  if (!d) return Fail(Errorf("parse %s: %w", key, d.error()));
  if (*d < floor) {
    return Fail(Errorf("%s must be greater than or equal to %s", key, FormatDuration(floor)));
  }
  return *d;
}

}  // namespace

// "5s" passes and "4s" is refused.
Result<Duration> parseDynamicRepublishMinInterval(std::string_view text) {
  return parseBounded(text, "network.dynamic_republish_min_interval", 5s);
}

// The key is a parameter because the UDP and the mixed settings share this rule.
Result<Duration> parseHolePunchWaitTimeout(std::string_view text, std::string_view key) {
  return parseBounded(text, key, 1s);
}

// Accepts 1 to 32 and returns the count unchanged. The upper limit also stands in the message
// text, so the two have to be changed together.
Result<int64_t> parseHolePunchPrimingAttempts(int64_t count, std::string_view key) {
  if (count <= 0) return Fail(Errorf("%s must be greater than zero", key));
  if (count > 32) return Fail(Errorf("%s must be less than or equal to 32", key));
  return count;
}

Result<Duration> parseHolePunchPrimingInterval(std::string_view text, std::string_view key) {
  return parseBounded(text, key, 50ms);
}

// Tests the UDP settings and then the mixed ones by the same three rules. The parsed values are
// discarded, since success is all that is reported.
Result<void> validateHolePunchPolicyConfig(const config::Config& cfg) {
  const auto& n = cfg.Network;
  if (auto d = parseHolePunchWaitTimeout(n.HolePunchUdpWaitTimeout,
                                         "network.hole_punch_udp_wait_timeout");
      !d) {
    return Fail(d.error());
  }
  if (auto c = parseHolePunchPrimingAttempts(n.HolePunchUdpPrimingAttempts,
                                             "network.hole_punch_udp_priming_attempts");
      !c) {
    return Fail(c.error());
  }
  if (auto d = parseHolePunchPrimingInterval(n.HolePunchUdpPrimingInterval,
                                             "network.hole_punch_udp_priming_interval");
      !d) {
    return Fail(d.error());
  }
  if (auto d = parseHolePunchWaitTimeout(n.HolePunchMixedWaitTimeout,
                                         "network.hole_punch_mixed_wait_timeout");
      !d) {
    return Fail(d.error());
  }
  if (auto c = parseHolePunchPrimingAttempts(n.HolePunchMixedPrimingAttempts,
                                             "network.hole_punch_mixed_priming_attempts");
      !c) {
    return Fail(c.error());
  }
  if (auto d = parseHolePunchPrimingInterval(n.HolePunchMixedPrimingInterval,
                                             "network.hole_punch_mixed_priming_interval");
      !d) {
    return Fail(d.error());
  }
  return {};
}

Result<files::MailboxPayloadPolicy> validateFileMailboxPayloadPolicy(const config::Config& cfg) {
  const auto& f = cfg.Files;
  // The settings are passed by position, so their order has to follow the parameter list of the
  // function called.
  return files::ValidateMailboxPayloadPolicy(
      f.MailboxPayloadMode, f.MailboxPayloadMaxAutoBytes, f.MailboxPayloadMaxActiveBytes,
      f.MailboxPayloadMaxContactActiveBytes, f.MailboxPayloadMaxTransfers,
      f.MailboxPayloadMaxContactTransfers, f.MailboxPayloadMaxContacts);
}

// The flag reaches the fetch durations alone; the order of the mailbox ages and byte limits is
// enforced either way.
Result<ValidatedPolicies> validatePolicies(const config::Config& cfg, bool checkOrder) {
  ValidatedPolicies out;
  auto fetch = validateFetchDurations(cfg, checkOrder);
  if (!fetch) return Fail(fetch.error());
  out.fetch = *fetch;
  if (auto ok = validateMailboxBatchPolicy(cfg); !ok) return Fail(ok.error());
  if (auto ok = validateReceiptRetryPolicy(cfg); !ok) return Fail(ok.error());
  if (auto ok = validateChannelPolicy(cfg); !ok) return Fail(ok.error());
  if (auto ok = parseDynamicRepublishMinInterval(cfg.Network.DynamicRepublishMinInterval); !ok) {
    return Fail(ok.error());
  }
  if (auto ok = validateHolePunchPolicyConfig(cfg); !ok) return Fail(ok.error());
  // Runs last, so its error shows only once the other sections have passed.
  auto payload = validateFileMailboxPayloadPolicy(cfg);
  if (!payload) return Fail(payload.error());
  out.payload = *payload;
  return out;
}

}  // namespace norvex::app
