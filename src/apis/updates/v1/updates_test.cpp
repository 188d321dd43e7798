/*
 * Pins the JSON form of the update checks and transaction records, mostly by golden comparison,
 * with the unit of the timeout spelled out in a test of its own.
 */
#include "apis/updates/v1/updates.h"

#include <gtest/gtest.h>

#include "apis/testing/golden.h"

namespace tarqo::apis::updates::v1 {
namespace {

using testing::ExpectGolden;
using testing::Text;

TEST(UpdatesRecords, Golden) {
  ExpectGolden(CheckUpdatesRequest{}, "check_request_zero");
  // 18446744073709551615 is the largest uint64_t, so a version beyond the signed range must be
  // written unharmed.
  ExpectGolden(CheckUpdatesRequest{{{"systems/s1", 18446744073709551615u}, {"stacks/k1", 2}}}, "check_request_filled");
  ExpectGolden(CheckUpdatesResponse{{{"systems/s1", {7, 1717200000}}}}, "check_response_filled");
  ExpectGolden(TransactionsOpenRequest{}, "open_request_zero");
  ExpectGolden(TransactionsOpenRequest{{{"a", "b"}, {"c"}}, 30 * Second}, "open_request_filled");
  ExpectGolden(TransactionsOpenResponse{"tx-1"}, "open_response_filled");
  ExpectGolden(TransactionCommitRequest{"tx-1"}, "commit_request_filled");
  ExpectGolden(TransactionsCommitResponse{}, "commit_response");
}

TEST(UpdatesRecords, TimeoutInNanoseconds) {
  // 30 seconds are 30 * 1000000000 nanoseconds, written as a bare number; an empty update keeps
  // both lists.
  EXPECT_EQ(Text(TransactionsOpenRequest{{}, 30 * Second}), R"({"update":{"changed":[],"deleted":[]},"timeout":30000000000})");
}

}  // namespace
}  // namespace tarqo::apis::updates::v1
