/*
 * Compares the JSON of a user write with golden data, once with default values and once with each
 * member set.
 */
#include "apis/users/v1/users.h"

#include <gtest/gtest.h>

#include "apis/testing/golden.h"

namespace tarqo::apis::users::v1 {
namespace {

TEST(UsersPutRequest, Golden) {
  testing::ExpectGolden(UsersPutRequest{}, "put_request_zero");
  testing::ExpectGolden(UsersPutRequest{{true, {"admin", "viewer"}}, "new-pass", "old-pass"}, "put_request_filled");
}

}  // namespace
}  // namespace tarqo::apis::users::v1
