#include "apis/secrets/v1/secrets.h"

#include <gtest/gtest.h>

#include "apis/testing/golden.h"

namespace tarqo::apis::secrets::v1 {
namespace {

TEST(SecretsPutRequest, Golden) {
  // Without a secret "secret" is null; an empty secret is written as "".
  testing::ExpectGolden(SecretsPutRequest{}, "put_request_zero");
  testing::ExpectGolden(SecretsPutRequest{{"db", "database password"}, std::string("")}, "put_request_empty_secret");
  testing::ExpectGolden(SecretsPutRequest{{"db", "database password"}, std::string("s3cr<e>t")}, "put_request_filled");
}

}  // namespace
}  // namespace tarqo::apis::secrets::v1
