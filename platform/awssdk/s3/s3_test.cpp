/*
 * Checks the S3 side of the SDK through its public calls: what input validation reports, how a
 * range failure is shaped as an error, how a locally answered request runs, and what the plain
 * client returns. Errors are examined in two ways, as message text and as the structured record
 * that AsError finds in them. Requests here are answered by a handler defined in the test or end
 * in UnsupportedOperation.
 */
#include "awssdk/s3/s3.h"

#include <gtest/gtest.h>

#include "awssdk/awserr.h"
#include "utils/ferrors/ferrors.h"

namespace awssdk::s3 {
namespace {

TEST(Validate, NamesEachMissingFieldInTheRecordsWords) {
  struct Case {
    Error err;
    std::string want;
  };
  // Filled in part, so that the expected texts list just the fields still unset: part lacks Key,
  // PartNumber and UploadId, complete lacks UploadId alone.
  UploadPartInput part;
  part.Bucket = "b";
  CompleteMultipartUploadInput complete;
  complete.Bucket = "b";
  complete.Key = "k";
  const Case cases[] = {
      {GetObjectInput{}.Validate(),
       "InvalidParameter: 2 validation error(s) found.\n"
       "- missing required field, GetObjectInput.Bucket.\n"
       "- missing required field, GetObjectInput.Key.\n"},
      {ListObjectsV2Input{}.Validate(),
       "InvalidParameter: 1 validation error(s) found.\n- missing required field, ListObjectsV2Input.Bucket.\n"},
      {part.Validate(),
       "InvalidParameter: 3 validation error(s) found.\n"
       "- missing required field, UploadPartInput.Key.\n"
       "- missing required field, UploadPartInput.PartNumber.\n"
       "- missing required field, UploadPartInput.UploadId.\n"},
      {complete.Validate(),
       "InvalidParameter: 1 validation error(s) found.\n"
       "- missing required field, CompleteMultipartUploadInput.UploadId.\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.err.Message(), c.want);
    auto info = AsError(c.err);
    // Ends the test here when there is no record, since the next line dereferences it.
    ASSERT_TRUE(info);
    EXPECT_EQ(info->code, "InvalidParameter");
  }
  GetObjectInput ok;
  ok.Bucket = "b";
  ok.Key = "k";
  EXPECT_FALSE(ok.Validate());
}

TEST(InvalidRange, IsARequestFailureWithStatus416) {
  Error err = NewInvalidRangeError("range 'bytes=9-9' not found");
  auto info = AsError(err);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->code, "InvalidRange");
  EXPECT_EQ(info->message, "range 'bytes=9-9' not found");
  EXPECT_EQ(info->statusCode, 416);
  // The target has an empty message and err does not, so this holds only if Is leaves the message
  // text out of the match.
  EXPECT_TRUE(tarqo::Is(err, NewRequestFailure("InvalidRange", "", 416, "")));
}

TEST(LocalRequest, NeverRetriesAndRunsItsOneHandlerWithTheRequestsContext) {
  static const tarqo::ContextKey key{"marker"};
  int calls = 0;
  std::string seen;
  auto make = [&] {
    // The handler writes to calls and seen by reference; both requests add to the same count,
    // which is why it ends at 2.
    return request::NewLocalRequest("GetObject", [&](const Context& ctx) {
      calls++;
      const std::string* v = ctx.ValueAs<std::string>(key);
      seen = v ? *v : "(background)";
      return awssdk::NewError("NoSuchKey", "key 'k' not found");
    });
  };
  auto req = make();
  EXPECT_EQ(req->Retryer.NumMaxRetries, 0);
  // Lengths are unsigned, so a sum of zero means that all three lists are empty.
  EXPECT_EQ(req->Handlers.Build.Len() + req->Handlers.Sign.Len() + req->Handlers.Unmarshal.Len(), 0u);
  ASSERT_EQ(req->Handlers.Send.Len(), 1u);
  EXPECT_EQ(req->Handlers.Send.Handlers()[0].Name, "__anonymous");
  Error err = req->Send();
  EXPECT_EQ(seen, "(background)");
  EXPECT_EQ(req->Error.Message(), err.Message());
  EXPECT_EQ(AsError(err)->code, "NoSuchKey");

  auto withContext = make();
  withContext->SetContext(tarqo::WithValue(tarqo::Background(), key, std::string("mine")));
  withContext->Send();
  EXPECT_EQ(seen, "mine");
  EXPECT_EQ(calls, 2);
}

TEST(CloudClient, CarriesItsSessionAndAnswersNothing) {
  Config cfg;
  cfg.Region = "eu-west-1";
  auto sess = NewSession({cfg});
  ASSERT_TRUE(sess.ok()) << sess.error().Message();
  S3 client(*sess);
  EXPECT_EQ(client.client().config().Region, "eu-west-1");
  GetObjectInput in;
  in.Bucket = "b";
  in.Key = "k";
  auto r = client.GetObject(in);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(AsError(r.error())->code, "UnsupportedOperation");
  // The empty input has no Bucket, yet the expected code is UnsupportedOperation and not
  // InvalidParameter.
  auto [req, out] = client.ListObjectsV2Request({});
  EXPECT_EQ(AsError(req->Send())->code, "UnsupportedOperation");
}

}  // namespace
}  // namespace awssdk::s3
