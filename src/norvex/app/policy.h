#pragma once

// The rules every policy of the configuration must pass before a profile opens and before a
// changed configuration is saved. Each failure is one error with a fixed text, never wrapped.

#include <cstdint>
#include <string_view>

#include "norvex/base/duration.h"
#include "norvex/base/error.h"
#include "norvex/config/config.h"
#include "norvex/files/mailbox_payload_policy.h"

namespace norvex::app {

struct FetchDurations {
  Duration interval{};
  Duration failureBackoff{};
  Duration maxBackoff{};
};

struct ReceiptRetryPolicy {
  Duration interval{};
  int64_t maxAttempts = 0;
  int64_t batchSize = 0;
};

Result<Duration> parseMailboxDuration(std::string_view text, std::string_view key);
// For a text that already passed validation; a bad one is a programming error and aborts.
Duration mustParseMailboxDuration(std::string_view text);
// The three fetch durations; with checkOrder, also the maximum back-off against the failure
// back-off.
Result<FetchDurations> validateFetchDurations(const config::Config& cfg, bool checkOrder);
Result<void> validateMailboxBatchPolicy(const config::Config& cfg);
Result<ReceiptRetryPolicy> validateReceiptRetryPolicy(const config::Config& cfg);
Result<void> validateChannelPolicy(const config::Config& cfg);
Result<Duration> parseDynamicRepublishMinInterval(std::string_view text);
Result<void> validateHolePunchPolicyConfig(const config::Config& cfg);
Result<Duration> parseHolePunchWaitTimeout(std::string_view text, std::string_view key);
Result<int64_t> parseHolePunchPrimingAttempts(int64_t count, std::string_view key);
Result<Duration> parseHolePunchPrimingInterval(std::string_view text, std::string_view key);
Result<files::MailboxPayloadPolicy> validateFileMailboxPayloadPolicy(const config::Config& cfg);

// Every rule in order, as opening (checkOrder false) and UpdateConfig (true) run them; the
// fetch durations and the normalised payload policy for the mailbox service.
struct ValidatedPolicies {
  FetchDurations fetch;
  files::MailboxPayloadPolicy payload;
};
Result<ValidatedPolicies> validatePolicies(const config::Config& cfg, bool checkOrder);

}  // namespace norvex::app
