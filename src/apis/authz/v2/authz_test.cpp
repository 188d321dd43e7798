/*
 * Checks the JSON of authorization requests, responses and role bindings, using golden files for
 * whole records and inline texts for the null, empty and always-written cases.
 */
#include "apis/authz/v2/authz.h"

#include <gtest/gtest.h>

#include "apis/testing/golden.h"

namespace tarqo::apis::authz::v2 {
namespace {

using testing::ExpectGolden;
using testing::Read;
using testing::Text;

TEST(AuthzRecords, Golden) {
  ExpectGolden(AuthorizationPostRequest{}, "post_request_zero");
  // The outer braces hold the principal (name, user, claims) and then the list of questions; the
  // first question has empty metadata.
  AuthorizationPostRequest req{{"svc", "alice", json::NewObject({{"groups", json::NewArraySlice({json::String("admins")})}})},
                               {{"GET", "systems.list", json::Object()},
                                {"PUT", "systems.update", json::NewObject({{"system", json::String("s1")}})}}};
  ExpectGolden(req, "post_request_filled");
  ExpectGolden(AuthorizationPostResponse{}, "post_response_zero");
  AuthorizationPostResponse resp;
  resp.SetRequestId("req-1");
  // Positions count from 0, so for the request above 1 would deny "systems.update" and allow
  // "systems.list".
  resp.DeniedIndices = std::vector<int64_t>{1};
  ExpectGolden(resp, "post_response_filled");

  ExpectGolden(RoleBindingConfig{}, "role_binding_zero");
  RoleBindingConfig rb;
  // Covers both forms of subject: a user named by id without a claim, and a claim subject with an
  // empty id.
  rb.RoleBindingParameters = {{"system", "system123"},
                              "SystemOwner",
                              {{"user", "alice", std::nullopt}, {"claim", "", ClaimConfig{"okta", "groups", "*"}}}};
  rb.Id = "rb-1";
  rb.Metadata.CreatedBy = "admin";
  rb.Revision = 42;  // kept in memory only
  ExpectGolden(rb, "role_binding_filled");
}

TEST(AuthzRecords, DeniedIndicesNullOrEmpty) {
  AuthorizationPostResponse r;
  EXPECT_EQ(Text(r), R"({"denied_indices":null})");
  r.DeniedIndices.emplace();
  EXPECT_EQ(Text(r), R"({"denied_indices":[]})");
  // Null reads back as not set and [] as set but empty, so the difference survives a round trip.
  EXPECT_FALSE(Read<AuthorizationPostResponse>(R"({"denied_indices":null})").DeniedIndices);
  auto empty = Read<AuthorizationPostResponse>(R"({"denied_indices":[]})");
  ASSERT_TRUE(empty.DeniedIndices);
  EXPECT_TRUE(empty.DeniedIndices->empty());
}

TEST(AuthzRecords, SubjectAlwaysWritesId) {
  EXPECT_EQ(Text(Subject{"user", "", std::nullopt}), R"({"kind":"user","id":""})");
}

}  // namespace
}  // namespace tarqo::apis::authz::v2
