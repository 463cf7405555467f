/*
 * Checks the policy validation with a table of settings, each row holding a mode, six limits and
 * either the mode or the error expected. The loop passes each row to ValidateMailboxPayloadPolicy
 * and compares the whole policy or the whole error text, so a reworded message fails here too.
 */
#include "norvex/files/mailbox_payload_policy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace norvex::files {
namespace {

TEST(ValidateMailboxPayloadPolicyTest, NormalisesTheModeAndNamesTheFirstBadSetting) {
  struct Case {
    std::string name;
    std::string mode;
    std::vector<int64_t> limits;  // auto, active, contact active, transfers, contact transfers,
                                  // contacts
    std::string wantMode;         // when valid
    // An empty text marks the row as valid; the loop chooses its branch by this field alone.
    std::string wantError;        // when not
  };
  // Valid limits, so rows that use them depend on the mode alone. The failing limit rows repeat
  // these numbers with one or two replaced, which ties the error to the replaced setting.
  const std::vector<int64_t> ok{64, 256, 128, 4, 2, 4};
  const std::vector<Case> cases{
      {"empty mode is accept", "", ok, "accept", ""},
      {"hold between blanks in capitals", "  Hold\t", ok, "hold", ""},
      {"unknown mode", "auto", ok, "", R"(files.mailbox_payload_mode must be "accept" or "hold")"},
      {"mode reported before a zero limit",
       "later",
       {0, 256, 128, 4, 2, 4},
       "",
       R"(files.mailbox_payload_mode must be "accept" or "hold")"},
      {"zero auto bytes",
       "accept",
       {0, 256, 128, 4, 2, 4},
       "",
       "files.mailbox_payload_max_auto_bytes must be greater than zero"},
      {"negative active bytes",
       "accept",
       {64, -1, 128, 4, 2, 4},
       "",
       "files.mailbox_payload_max_active_bytes must be greater than zero"},
      {"zero contact active bytes",
       "accept",
       {64, 256, 0, 4, 2, 4},
       "",
       "files.mailbox_payload_max_contact_active_bytes must be greater than zero"},
      {"zero transfers",
       "accept",
       {64, 256, 128, 0, 2, 4},
       "",
       "files.mailbox_payload_max_transfers must be greater than zero"},
      {"zero contact transfers",
       "accept",
       {64, 256, 128, 4, 0, 4},
       "",
       "files.mailbox_payload_max_contact_transfers must be greater than zero"},
      {"zero contacts",
       "accept",
       {64, 256, 128, 4, 2, 0},
       "",
       "files.mailbox_payload_max_contacts must be greater than zero"},
      {"first of two bad limits",
       "hold",
       {64, 256, 128, 4, 0, 0},
       "",
       "files.mailbox_payload_max_contact_transfers must be greater than zero"},
      {"contact ceilings above the overall ones", "accept", {64, 10, 20, 1, 5, 4}, "accept", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto& l = c.limits;
    // The limits are passed by position, so a row with fewer than six would read past the end of
    // its vector.
    auto got = ValidateMailboxPayloadPolicy(c.mode, l[0], l[1], l[2], l[3], l[4], l[5]);
    if (!c.wantError.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), c.wantError);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Text();
    // Comparing the whole policy also catches limits that were swapped on the way through. The
    // last row gives a contact 20 active bytes against 10 overall and 5 transfers against 1, and
    // is still valid.
    EXPECT_EQ(*got, (MailboxPayloadPolicy{c.wantMode, l[0], l[1], l[2], l[3], l[4], l[5]}));
  }
}

}  // namespace
}  // namespace norvex::files
