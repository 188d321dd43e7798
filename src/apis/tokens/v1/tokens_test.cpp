/*
 * Pins the JSON form of the token records. Golden comparisons cover whole records, zero and
 * filled, and exact strings cover the keys that come and go with their values.
 */
#include "apis/tokens/v1/tokens.h"

#include <gtest/gtest.h>

#include "apis/testing/golden.h"

namespace tarqo::apis::tokens::v1 {
namespace {

using testing::ExpectGolden;

TEST(TokenRecords, Golden) {
  // Without an expiry no "expires"; "metadata" is always written.
  ExpectGolden(Token{}, "token_zero");
  // The expiry has a single nanosecond and a +09:00 offset, so the golden text also pins how a
  // fraction and a zone are written.
  Token t{"tok-1", "secret-text", "CI token", 5, "24h", *Time::Parse(Time::RFC3339, "2024-06-01T00:00:00.000000001+09:00"),
          {"^/v1/systems/.*$"}, {}};
  t.Metadata.CreatedBy = "alice";
  ExpectGolden(t, "token_filled");
  ExpectGolden(TokensPutResponse{}, "put_response_zero");
  ExpectGolden(TokensPutResponse{{"req-1"}, std::string("new-secret")}, "put_response_filled");
}

TEST(Token, JSONForm) {
  Token t;
  t.Id = "abc";
  t.TTL = "1h";
  t.Paths = {"a/.*"};
  // Uses, Token and Expires are still unset, so their keys are missing, while the empty
  // description and metadata are written.
  EXPECT_EQ(*json::Encode(t),
            "{\"id\":\"abc\",\"description\":\"\",\"ttl\":\"1h\",\"allow_path_patterns\":[\"a/.*\"],\"metadata\":{}}");
  t.Uses = 3;
  t.Token = "secret";
  t.Expires = Time::DateUTC(2025, 1, 2, 3, 4, 5);
  EXPECT_EQ(*json::Encode(t),
            "{\"id\":\"abc\",\"token\":\"secret\",\"description\":\"\",\"uses\":3,\"ttl\":\"1h\","
            "\"expires\":\"2025-01-02T03:04:05Z\",\"allow_path_patterns\":[\"a/.*\"],\"metadata\":{}}");
  TokensPutResponse r;
  EXPECT_EQ(*json::Encode(r), "{}");
  r.Result = "t0k";
  r.Header.RequestId = "r";
  // The header's request_id stands beside "result", not in an object of its own.
  EXPECT_EQ(*json::Encode(r), "{\"request_id\":\"r\",\"result\":\"t0k\"}");
}

}  // namespace
}  // namespace tarqo::apis::tokens::v1
