/*
 * Runs validatePolicies over configurations that differ from the defaults in one rule's field and
 * compares the outcome with fixed texts. The first test walks a table: each row starts from a
 * fresh default configuration, applies its own change and expects either success or one particular
 * error. The second breaks two rules at once to see which is reported, then looks at the returned
 * payload policy and at the effect of checkOrder. Both rely on the defaults passing every rule,
 * since a default that failed would hide the change being tested.
 */
#include "norvex/app/policy.h"

#include <gtest/gtest.h>

#include <functional>

namespace norvex::app {
namespace {

// Besides passing every rule, the defaults must stand in certain relations to the table's values.
// The failure back-off has to be above 30s, the maximum pending ages above 1h and the archive ages
// above 200h, or the rows that expect an order error would pass. Changing a default can therefore
// break rows here that do not mention it.
config::Config defaults() { return config::Default("default", "/tmp/norvex-policy-test", {}); }

// Every rule, in the order the validation runs them, with the value that breaks it and the text
// it gives; a "" text means the value passes.
TEST(Policies, EachRuleGivesItsTextInOrder) {
  using C = config::Config;
  // One row is one run of the whole validation, not a call of the single rule it is about.
  struct Case {
    // Used only in the failure label. The expected text spells the key out again, so a wrong key
    // here misleads the reader but does not change the result.
    std::string key;
    // Also for the label alone; what is really stored is up to set. The two may differ: the row
    // for a missing republish interval shows an empty value but stores a single space.
    std::string value;
    // Writes the change straight into the configuration. A function fits here because the fields
    // are strings, integers and booleans, and because one row may need two of them, as the passing
    // auto_resend_refresh_dm row does.
    std::function<void(C&)> set;
    // Holds one of three things: nothing when the value passes, a beginning that ends in ": " when
    // the parser's own words follow, or otherwise the complete error text.
    std::string text;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"mailbox.fetch_interval", "-1s", [](C& c) { c.Mailbox.FetchInterval = "-1s"; }, "mailbox.fetch_interval must be greater than zero"},
      {"mailbox.fetch_interval", "0", [](C& c) { c.Mailbox.FetchInterval = "0"; }, "mailbox.fetch_interval must be greater than zero"},
      {"mailbox.fetch_interval", " 90s ", [](C& c) { c.Mailbox.FetchInterval = " 90s "; }, ""},
      {"mailbox.fetch_failure_backoff", "x", [](C& c) { c.Mailbox.FetchFailureBackoff = "x"; }, "parse mailbox.fetch_failure_backoff: "},
      {"mailbox.fetch_max_backoff", "30s", [](C& c) { c.Mailbox.FetchMaxBackoff = "30s"; }, "mailbox.fetch_max_backoff must be greater than or equal to mailbox.fetch_failure_backoff"},
      {"mailbox.channel_batch_size", "0", [](C& c) { c.Mailbox.ChannelBatchSize = 0; }, "mailbox.channel_batch_size must be greater than zero"},
      {"mailbox.file_offer_batch_size", "0", [](C& c) { c.Mailbox.FileOfferBatchSize = 0; }, "mailbox.file_offer_batch_size must be greater than zero"},
      {"mailbox.file_payload_batch_size", "-1", [](C& c) { c.Mailbox.FilePayloadBatchSize = -1; }, "mailbox.file_payload_batch_size must be greater than zero"},
      {"mailbox.fetch_batch_size", "0", [](C& c) { c.Mailbox.FetchBatchSize = 0; }, "mailbox.fetch_batch_size must be greater than zero"},
      {"mailbox.channel_max_pending", "0", [](C& c) { c.Mailbox.ChannelMaxPending = 0; }, "mailbox.channel_max_pending must be greater than zero"},
      {"mailbox.file_offer_max_pending", "0", [](C& c) { c.Mailbox.FileOfferMaxPending = 0; }, "mailbox.file_offer_max_pending must be greater than zero"},
      {"mailbox.file_payload_max_pending", "0", [](C& c) { c.Mailbox.FilePayloadMaxPending = 0; }, "mailbox.file_payload_max_pending must be greater than zero"},
      {"mailbox.channel_max_pending_bytes", "0", [](C& c) { c.Mailbox.ChannelMaxPendingBytes = 0; }, "mailbox.channel_max_pending_bytes must be greater than zero"},
      {"mailbox.file_offer_max_pending_bytes", "0", [](C& c) { c.Mailbox.FileOfferMaxPendingBytes = 0; }, "mailbox.file_offer_max_pending_bytes must be greater than zero"},
      {"mailbox.file_payload_max_pending_bytes", "0", [](C& c) { c.Mailbox.FilePayloadMaxPendingBytes = 0; }, "mailbox.file_payload_max_pending_bytes must be greater than zero"},
      {"mailbox.channel_max_stored_bytes", "0", [](C& c) { c.Mailbox.ChannelMaxStoredBytes = 0; }, "mailbox.channel_max_stored_bytes must be greater than zero"},
      {"mailbox.file_offer_max_stored_bytes", "0", [](C& c) { c.Mailbox.FileOfferMaxStoredBytes = 0; }, "mailbox.file_offer_max_stored_bytes must be greater than zero"},
      {"mailbox.file_payload_max_stored_bytes", "0", [](C& c) { c.Mailbox.FilePayloadMaxStoredBytes = 0; }, "mailbox.file_payload_max_stored_bytes must be greater than zero"},
      {"mailbox.channel_max_purged_bytes", "0", [](C& c) { c.Mailbox.ChannelMaxPurgedBytes = 0; }, "mailbox.channel_max_purged_bytes must be greater than zero"},
      {"mailbox.file_offer_max_purged_bytes", "0", [](C& c) { c.Mailbox.FileOfferMaxPurgedBytes = 0; }, "mailbox.file_offer_max_purged_bytes must be greater than zero"},
      {"mailbox.file_payload_max_purged_bytes", "0", [](C& c) { c.Mailbox.FilePayloadMaxPurgedBytes = 0; }, "mailbox.file_payload_max_purged_bytes must be greater than zero"},
      {"mailbox.channel_max_stored_bytes", "1", [](C& c) { c.Mailbox.ChannelMaxStoredBytes = 1; }, "mailbox.channel_max_stored_bytes must be greater than or equal to mailbox.channel_max_pending_bytes"},
      {"mailbox.file_offer_max_stored_bytes", "1", [](C& c) { c.Mailbox.FileOfferMaxStoredBytes = 1; }, "mailbox.file_offer_max_stored_bytes must be greater than or equal to mailbox.file_offer_max_pending_bytes"},
      {"mailbox.file_payload_max_stored_bytes", "1", [](C& c) { c.Mailbox.FilePayloadMaxStoredBytes = 1; }, "mailbox.file_payload_max_stored_bytes must be greater than or equal to mailbox.file_payload_max_pending_bytes"},
      {"mailbox.channel_max_pending_age", "0", [](C& c) { c.Mailbox.ChannelMaxPendingAge = "0"; }, "mailbox.channel_max_pending_age must be greater than zero"},
      {"mailbox.file_offer_max_pending_age", "-1h", [](C& c) { c.Mailbox.FileOfferMaxPendingAge = "-1h"; }, "mailbox.file_offer_max_pending_age must be greater than zero"},
      {"mailbox.file_payload_max_pending_age", "0", [](C& c) { c.Mailbox.FilePayloadMaxPendingAge = "0"; }, "mailbox.file_payload_max_pending_age must be greater than zero"},
      {"mailbox.channel_archive_pending_age", "0", [](C& c) { c.Mailbox.ChannelArchivePendingAge = "0"; }, "mailbox.channel_archive_pending_age must be greater than zero"},
      {"mailbox.file_offer_archive_pending_age", "0", [](C& c) { c.Mailbox.FileOfferArchivePendingAge = "0"; }, "mailbox.file_offer_archive_pending_age must be greater than zero"},
      {"mailbox.file_payload_archive_pending_age", "0", [](C& c) { c.Mailbox.FilePayloadArchivePendingAge = "0"; }, "mailbox.file_payload_archive_pending_age must be greater than zero"},
      {"mailbox.channel_prune_pending_age", "0", [](C& c) { c.Mailbox.ChannelPrunePendingAge = "0"; }, "mailbox.channel_prune_pending_age must be greater than zero"},
      {"mailbox.file_offer_prune_pending_age", "0", [](C& c) { c.Mailbox.FileOfferPrunePendingAge = "0"; }, "mailbox.file_offer_prune_pending_age must be greater than zero"},
      {"mailbox.file_payload_prune_pending_age", "0", [](C& c) { c.Mailbox.FilePayloadPrunePendingAge = "0"; }, "mailbox.file_payload_prune_pending_age must be greater than zero"},
      {"mailbox.channel_archive_pending_age", "1h", [](C& c) { c.Mailbox.ChannelArchivePendingAge = "1h"; }, "mailbox.channel_archive_pending_age must be greater than or equal to mailbox.channel_max_pending_age"},
      {"mailbox.file_offer_archive_pending_age", "1h", [](C& c) { c.Mailbox.FileOfferArchivePendingAge = "1h"; }, "mailbox.file_offer_archive_pending_age must be greater than or equal to mailbox.file_offer_max_pending_age"},
      {"mailbox.file_payload_archive_pending_age", "1h", [](C& c) { c.Mailbox.FilePayloadArchivePendingAge = "1h"; }, "mailbox.file_payload_archive_pending_age must be greater than or equal to mailbox.file_payload_max_pending_age"},
      {"mailbox.channel_prune_pending_age", "200h", [](C& c) { c.Mailbox.ChannelPrunePendingAge = "200h"; }, "mailbox.channel_prune_pending_age must be greater than or equal to mailbox.channel_archive_pending_age"},
      {"mailbox.file_offer_prune_pending_age", "200h", [](C& c) { c.Mailbox.FileOfferPrunePendingAge = "200h"; }, "mailbox.file_offer_prune_pending_age must be greater than or equal to mailbox.file_offer_archive_pending_age"},
      {"mailbox.file_payload_prune_pending_age", "200h", [](C& c) { c.Mailbox.FilePayloadPrunePendingAge = "200h"; }, "mailbox.file_payload_prune_pending_age must be greater than or equal to mailbox.file_payload_archive_pending_age"},
      {"receipts.retry_interval", "1s", [](C& c) { c.Receipts.RetryInterval = "1s"; }, ""},
      {"receipts.retry_interval", "999ms", [](C& c) { c.Receipts.RetryInterval = "999ms"; }, "receipts.retry_interval must be greater than or equal to 1s"},
      {"receipts.retry_interval", "soon", [](C& c) { c.Receipts.RetryInterval = "soon"; }, "parse receipts.retry_interval: "},
      {"receipts.retry_max_attempts", "0", [](C& c) { c.Receipts.RetryMaxAttempts = 0; }, "receipts.retry_max_attempts must be greater than zero"},
      {"receipts.retry_batch_size", "0", [](C& c) { c.Receipts.RetryBatchSize = 0; }, "receipts.retry_batch_size must be greater than zero"},
      {"channels.auto_resend_refresh_after", "0", [](C& c) { c.Channels.AutoResendRefreshAfter = "0"; }, "channels.auto_resend_refresh_after must be greater than zero"},
      {"channels.auto_resend_refresh_dm", "on", [](C& c) { c.Channels.AutoResendRefreshDm = true; }, "channels.auto_resend_refresh_dm requires channels.auto_refresh_dm to be enabled"},
      {"channels.auto_resend_refresh_dm", "on, auto_refresh_dm on", [](C& c) { c.Channels.AutoResendRefreshDm = true; c.Channels.AutoRefreshDm = true; }, ""},
      {"network.dynamic_republish_min_interval", "", [](C& c) { c.Network.DynamicRepublishMinInterval = " "; }, "network.dynamic_republish_min_interval is required"},
      {"network.dynamic_republish_min_interval", "x", [](C& c) { c.Network.DynamicRepublishMinInterval = "x"; }, "parse network.dynamic_republish_min_interval: "},
      {"network.dynamic_republish_min_interval", "4999ms", [](C& c) { c.Network.DynamicRepublishMinInterval = "4999ms"; }, "network.dynamic_republish_min_interval must be greater than or equal to 5s"},
      {"network.dynamic_republish_min_interval", "5s", [](C& c) { c.Network.DynamicRepublishMinInterval = "5s"; }, ""},
      {"network.hole_punch_udp_wait_timeout", "", [](C& c) { c.Network.HolePunchUdpWaitTimeout = ""; }, "network.hole_punch_udp_wait_timeout is required"},
      {"network.hole_punch_udp_wait_timeout", "999ms", [](C& c) { c.Network.HolePunchUdpWaitTimeout = "999ms"; }, "network.hole_punch_udp_wait_timeout must be greater than or equal to 1s"},
      {"network.hole_punch_udp_priming_attempts", "0", [](C& c) { c.Network.HolePunchUdpPrimingAttempts = 0; }, "network.hole_punch_udp_priming_attempts must be greater than zero"},
      {"network.hole_punch_udp_priming_attempts", "33", [](C& c) { c.Network.HolePunchUdpPrimingAttempts = 33; }, "network.hole_punch_udp_priming_attempts must be less than or equal to 32"},
      {"network.hole_punch_udp_priming_attempts", "32", [](C& c) { c.Network.HolePunchUdpPrimingAttempts = 32; }, ""},
      {"network.hole_punch_udp_priming_interval", "49ms", [](C& c) { c.Network.HolePunchUdpPrimingInterval = "49ms"; }, "network.hole_punch_udp_priming_interval must be greater than or equal to 50ms"},
      {"network.hole_punch_mixed_wait_timeout", "bad", [](C& c) { c.Network.HolePunchMixedWaitTimeout = "bad"; }, "parse network.hole_punch_mixed_wait_timeout: "},
      {"network.hole_punch_mixed_priming_attempts", "-1", [](C& c) { c.Network.HolePunchMixedPrimingAttempts = -1; }, "network.hole_punch_mixed_priming_attempts must be greater than zero"},
      {"network.hole_punch_mixed_priming_interval", "49ms", [](C& c) { c.Network.HolePunchMixedPrimingInterval = "49ms"; }, "network.hole_punch_mixed_priming_interval must be greater than or equal to 50ms"},
      {"network.hole_punch_mixed_priming_interval", "50ms", [](C& c) { c.Network.HolePunchMixedPrimingInterval = "50ms"; }, ""},
      {"files.mailbox_payload_mode", "both", [](C& c) { c.Files.MailboxPayloadMode = "both"; }, "files.mailbox_payload_mode must be \"accept\" or \"hold\""},
      {"files.mailbox_payload_mode", " HOLD ", [](C& c) { c.Files.MailboxPayloadMode = " HOLD "; }, ""},
      {"files.mailbox_payload_max_auto_bytes", "0", [](C& c) { c.Files.MailboxPayloadMaxAutoBytes = 0; }, "files.mailbox_payload_max_auto_bytes must be greater than zero"},
      {"files.mailbox_payload_max_active_bytes", "0", [](C& c) { c.Files.MailboxPayloadMaxActiveBytes = 0; }, "files.mailbox_payload_max_active_bytes must be greater than zero"},
      {"files.mailbox_payload_max_contact_active_bytes", "0", [](C& c) { c.Files.MailboxPayloadMaxContactActiveBytes = 0; }, "files.mailbox_payload_max_contact_active_bytes must be greater than zero"},
      {"files.mailbox_payload_max_transfers", "0", [](C& c) { c.Files.MailboxPayloadMaxTransfers = 0; }, "files.mailbox_payload_max_transfers must be greater than zero"},
      {"files.mailbox_payload_max_contact_transfers", "0", [](C& c) { c.Files.MailboxPayloadMaxContactTransfers = 0; }, "files.mailbox_payload_max_contact_transfers must be greater than zero"},
      {"files.mailbox_payload_max_contacts", "0", [](C& c) { c.Files.MailboxPayloadMaxContacts = 0; }, "files.mailbox_payload_max_contacts must be greater than zero"},
  };
  // clang-format on
  for (const auto& c : cases) {
    // Built anew for each row so that no change carries over. With a shared object, the failure
    // back-off "x" would still be there in the next row, which would get its parse error instead
    // of the order error for a maximum back-off of 30s.
    config::Config cfg = defaults();
    c.set(cfg);
    // The order check has to be on for the row that sets the maximum back-off to 30s; without it
    // that configuration passes and the row fails.
    auto checked = validatePolicies(cfg, /*checkOrder=*/true);
    // All rows share the same assertions, so a failure's source position does not tell them apart.
    // The label does, for example "mailbox.fetch_interval = -1s".
    const std::string label = c.key + " = " + c.value;
    if (c.text.empty()) {
      // The streamed message is evaluated only when the expectation fails, so error() is not
      // called on a successful result.
      EXPECT_TRUE(checked) << label << ": " << checked.error().Text();
      // The checks below read an error, which a passing row does not have.
      continue;
    }
    // ASSERT rather than EXPECT, because the next checks call error(). It leaves the whole test,
    // so the rows after a value that wrongly passes are not run, while a mere difference in text
    // lets the loop go on.
    ASSERT_FALSE(checked) << label;
    // The ending decides how strictly the text is compared, so a new row that expects a complete
    // text must not end in a colon and a space.
    if (c.text.ends_with(": ")) {
      // For the value "x" the error must begin with "parse mailbox.fetch_failure_backoff: "; what
      // the parser says after that is left open.
      EXPECT_TRUE(checked.error().Text().starts_with(c.text))
          << label << ": " << checked.error().Text();
    } else {
      // The exact match is what separates two rules on one key. For
      // mailbox.channel_max_stored_bytes, 0 must give "must be greater than zero", although it is
      // also below the pending limit, while 1 passes that rule and must give the comparison with
      // mailbox.channel_max_pending_bytes.
      EXPECT_EQ(checked.error().Text(), c.text) << label;
    }
  }
}

// Covers what single-change rows cannot show: which of two errors is reported, what the successful
// result contains, and how the same configuration fares under both values of checkOrder.
TEST(Policies, TheFirstFailingRuleWinsAndTheModeIsNormalised) {
  config::Config cfg = defaults();
  // Breaks a rule of the payload policy, which runs after the fetch durations. The order of these
  // two assignments has no influence on which error comes back.
  cfg.Files.MailboxPayloadMode = "nope";
  cfg.Mailbox.FetchInterval = "0";
  auto checked = validatePolicies(cfg, true);
  ASSERT_FALSE(checked);
  // Equality with the interval's text alone shows that validation stops at the first failure and
  // does not collect errors: the bad mode is not mentioned.
  EXPECT_EQ(checked.error().Text(), "mailbox.fetch_interval must be greater than zero");

  // Starting over removes both broken values; the zero interval would otherwise fail again before
  // the mode is looked at.
  cfg = defaults();
  cfg.Files.MailboxPayloadMode = " HOLD ";
  auto ok = validatePolicies(cfg, true);
  // The result is dereferenced next, so a failure has to end the test here.
  ASSERT_TRUE(ok);
  // The spaces and capitals are gone only in the returned policy, as cfg is passed by const
  // reference and keeps " HOLD ". Callers must take the mode from the result, not from the
  // configuration.
  EXPECT_EQ(ok->payload.Mode, "hold");
  // Opening leaves the back-offs' order to the mailbox service.
  cfg.Mailbox.FetchMaxBackoff = "30s";
  // 30s is a valid positive duration, so it is refused only when compared with the larger default
  // failure back-off, and that comparison is left out here.
  EXPECT_TRUE(validatePolicies(cfg, false));
  // Nothing but the flag differs from the call above, so the refusal comes from the order check.
  // Its text is covered by the table.
  EXPECT_FALSE(validatePolicies(cfg, true));
}

}  // namespace
}  // namespace norvex::app
