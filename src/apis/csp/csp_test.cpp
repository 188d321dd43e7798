/*
 * Compares a zero and a filled report group with golden files.
 */
#include "apis/csp/csp.h"

#include <gtest/gtest.h>

#include "apis/testing/golden.h"

namespace tarqo::apis::csp {
namespace {

TEST(ReportTo, Golden) {
  testing::ExpectGolden(ReportTo{}, "report_to_zero");
  // The age is 126 days: 126 * 86400 = 10886400 seconds.
  testing::ExpectGolden(ReportTo{{{"https://example.com/csp"}, {"https://example.com/b"}}, "csp-endpoint", 10886400},
                        "report_to_filled");
}

}  // namespace
}  // namespace tarqo::apis::csp
