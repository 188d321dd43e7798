/*
 * Checks the JSON of password strength reports against golden records and exact texts, with and
 * without feedback.
 */
#include "apis/passwords/v1/passwords.h"

#include <gtest/gtest.h>

#include "apis/testing/golden.h"

namespace tarqo::apis::passwords::v1 {
namespace {

TEST(PasswordStrength, Golden) {
  testing::ExpectGolden(PasswordStrength{}, "strength_zero");
  // The values are positional: score 2, min 0, max 4, pass 3. Swapping two integer fields in the
  // struct would still compile but change this record.
  testing::ExpectGolden(PasswordStrength{2, 0, 4, 3, 1.25e5, "1 day", Feedback{"Common password", {"Add a word", "Avoid years"}}},
                        "strength_filled");
}

TEST(PasswordStrength, JSONForm) {
  PasswordStrength s;
  s.Score = 2;
  s.CrackTime = 1.5;
  EXPECT_EQ(*json::Encode(s),
            "{\"score\":2,\"min\":0,\"max\":0,\"pass\":0,\"cracktime\":1.5,\"cracktime_display\":\"\"}");
  // Once feedback is present, its empty suggestions list is written as [].
  s.Feedback = Feedback{"weak", {}};
  EXPECT_EQ(*json::Encode(s),
            "{\"score\":2,\"min\":0,\"max\":0,\"pass\":0,\"cracktime\":1.5,\"cracktime_display\":\"\","
            "\"feedback\":{\"warning\":\"weak\",\"suggestions\":[]}}");
}

}  // namespace
}  // namespace tarqo::apis::passwords::v1
