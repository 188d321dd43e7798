/*
 * Runs Client::Eval against a fake service and against peers that stall, and checks both the
 * request as sent and the reading of the reply. The fixture fixes the request id, the principal
 * and a base URL with its own path; Ask builds n descriptors and makes the call. Expected answers
 * are positions, so Indices{1} means that the second descriptor is denied.
 */
#include "authz/client/client.h"

#include <gtest/gtest.h>

#include "apis/authz/v2/authz.h"
#include "fakes/service.h"
#include "json/record.h"
#include "json/decode.h"
#include "nethttp/testing/stalling.h"
#include "security/testing/principal.h"
#include "types/types.h"

namespace tarqo::authz::client {
namespace {

using Indices = std::vector<int64_t>;

// What reading the text as a reply gives.
std::string DecodingError(std::string_view text) {
  // The expected message comes from the decoder itself, so a change of its wording doesn't break
  // the test.
  apis::authz::v2::AuthorizationPostResponse r;
  return json::Unmarshal(text, &r).Message();
}

class RemoteEval : public ::testing::Test {
 protected:
  Result<Indices> Ask(size_t n, const std::string& tenant = "t1") {
    std::vector<actions::APIDescriptor> ds;
    for (size_t i = 0; i < n; i++) ds.push_back(actions::Update("systems").WithID("s" + std::to_string(i)));
    return Client(*nethttp::ParseURL(svc.URL() + "/base/")).Eval(ctx, tenant, principal.get(), ds);
  }
  fakes::FakeService svc;
  Context ctx = types::WithRequestId(Background(), "r1");
  std::shared_ptr<security::Principal> principal =
      security::NewPrincipal("alice", "alice", json::DecodeText(R"({"groups":["a"]})")->AsObject());
  const std::string kRoute = "/base/v1/authorize";
};

TEST_F(RemoteEval, SendsThePrincipalAndEveryDescriptor) {
  svc.On("POST", kRoute, fakes::Reply(200, R"({"request_id":"x","denied_indices":[1]})"));
  EXPECT_EQ(*Ask(2), Indices{1});
  auto reqs = svc.RequestsTo("POST", kRoute);
  ASSERT_EQ(reqs.size(), 1u);
  // The body is compared as text, so field names and their order count too. The client copies the
  // metadata as it finds it; system_id and workspace_id are already in the descriptor.
  EXPECT_EQ(reqs[0].body,
            R"({"principal":{"name":"alice","user":"alice","claims":{"groups":["a"]}},"api_descriptors":[)"
            R"({"action":"update","api":"systems","metadata":{"id":"s0","system_id":"s0","workspace_id":"default"}},)"
            R"({"action":"update","api":"systems","metadata":{"id":"s1","system_id":"s1","workspace_id":"default"}}]})");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(reqs[0].Header("Tarqo-Tenant"), "t1");
  EXPECT_EQ(reqs[0].Header("Tarqo-Request-Id"), "r1");
  EXPECT_FALSE(reqs[0].HasHeader("Authorization"));

  svc.ClearRequests();
  // Even an empty question is posted. The earlier requests were cleared, so the first one is this
  // one.
  ASSERT_TRUE(Ask(0, "").ok());
  EXPECT_FALSE(svc.Requests()[0].HasHeader("Tarqo-Tenant"));
}

TEST_F(RemoteEval, StatusesByTheNumberOfDescriptors) {
  struct Case {
    size_t n;
    fakes::Reply reply;
    Indices want;
    std::string err;
  };
  // The first row has an empty body, which is no error because with one descriptor nothing is
  // decoded. The streamed row sends pieces of 64 KiB, so 4096 of them reach the bound of 256 MiB.
  for (const Case& c : std::vector<Case>{
           {1, fakes::Reply(200, ""), {}, ""},
           {1, fakes::Reply(401), {0}, ""},
           {1, fakes::Reply(500), {}, "Error from authz server on singleton eval. Got status code 500"},
           {3, fakes::Reply(401), {0, 1, 2}, ""},
           {3, fakes::Reply(200, R"({"denied_indices":null})"), {}, ""},
           {3, fakes::Reply(500), {}, "Error from authz server on bulk eval (3 descriptors). Got status code 500"},
           {2, fakes::Reply(200, "<html>"), {}, DecodingError("<html>")},
           // An endless answer ends at the answer bound.
           {2, fakes::Reply::Streamed({std::string(size_t{1} << 16, '0'), -1}), {},
            "the answer is larger than 256 MiB, the most the tool reads of one answer"},
       }) {
    svc.On("POST", kRoute, c.reply);
    auto got = Ask(c.n);
    if (c.err.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.reply.status;
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Message(), c.err);
    }
  }
  // Status and text alone would read as a denial of both; the dropped connection must still give
  // an error, not a list.
  svc.On("POST", kRoute, fakes::Reply::Dropped(200, R"({"denied_indices":[0,1]})"));
  EXPECT_FALSE(Ask(2).ok());
}

// A service that accepts and says nothing, or sends its headers and a few
// bytes and then trickles: the call fails at the idle deadline, one
// descriptor or several, and nothing is allowed.
TEST_F(RemoteEval, ASilentOrTricklingServiceFailsTheCall) {
  for (const auto& stall : nethttp::testing::Stalls()) {
    nethttp::testing::StallingListener peer(stall.mode, stall.every);
    const std::string url = peer.URL("/base/v1/authorize");
    // One and two descriptors are judged in different branches, but the failure has to be returned
    // before either is reached.
    for (size_t n : {size_t{1}, size_t{2}}) {
      SCOPED_TRACE(::testing::Message() << stall.name << ", descriptors: " << n);
      std::vector<actions::APIDescriptor> ds(n, actions::Update("systems").WithID("s"));
      // 200 ms instead of the default 30 s keeps the wait short, and the same figure is expected
      // in the message.
      auto got = Client(*nethttp::ParseURL(peer.URL("/base/")), 200 * Millisecond).Eval(ctx, "t1", principal.get(), ds);
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Message(), "Post \"" + url + "\": no data received for 200ms");
    }
  }
}

}  // namespace
}  // namespace tarqo::authz::client
