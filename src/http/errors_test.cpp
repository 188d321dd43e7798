/*
 * Pins how HTTP error values are built, matched, read from a response and written to one. H
 * reaches the payload behind an error, and Recorder takes the place of a real response writer by
 * gathering what WriteTo sends. Texts are compared exactly, so titles, codes, key order and
 * escapes are all fixed here.
 */
#include "http/errors.h"

#include <gtest/gtest.h>

#include "types/types.h"
#include "utils/ferrors/ferrors.h"

namespace tarqo::http {
namespace {

// A missing payload fails the test without stopping it, and the static empty value then gives the
// caller something valid to read.
const HttpError& H(const tarqo::Error& e) {
  const auto* h = e.Payload<HttpError>();
  EXPECT_NE(h, nullptr);
  static HttpError none;
  return h ? *h : none;
}

TEST(HttpErrors, Constructors) {
  EXPECT_EQ(InvalidParamErrorf("%s", "").Message(), "Invalid parameters");
  // The "=" rule looks at the formatted text, so the mark may come from the format string as here
  // or from an argument.
  EXPECT_EQ(InvalidParamErrorf("=%s", "whole text").Message(), "whole text");
  EXPECT_EQ(InvalidParamErrorf("bad %d", 7).Message(), "Invalid parameters: bad 7");
  EXPECT_EQ(H(InvalidParamErrorf("x")).Code(), "invalid_parameter");
  EXPECT_EQ(H(InvalidParamErrorf("x")).Status(), 400);
  tarqo::Error acc = Accepted("=kept as is");
  EXPECT_EQ(acc.Message(), "=kept as is");
  EXPECT_EQ(H(acc).Code(), "accepted");
  EXPECT_EQ(H(acc).Status(), 202);
  EXPECT_EQ(H(ForbiddenErrorf("no")).Code(), "service_forbidden");
  EXPECT_EQ(NotFoundErrorf("a %q", "b").Message(), "Resource not found: a \"b\"");
  EXPECT_EQ(H(BadGatewayError("up")).Code(), "service_internal_error");
  EXPECT_EQ(BadGatewayError("up").Message(), "Bad gateway: up");
}

TEST(HttpErrors, NewHttpError) {
  // 403 is in the table but refused by NewHttpError; the others have no entry.
  for (int status : {403, 405, 501, 504, 200}) EXPECT_FALSE(NewHttpError("x", status)) << status;
  tarqo::Error e = NewHttpError("d", 502);
  EXPECT_EQ(H(e).Code(), "service_internal_error");
  EXPECT_EQ(H(e).Status(), 502);
  EXPECT_EQ(e.Message(), "Bad gateway: d");
  struct Case {
    int status;
    const char* code;
    const char* msg;
  } cases[] = {
      {202, "accepted", "d"},
      {400, "invalid_parameter", "Invalid parameters: d"},
      {401, "service_unauthorized", "Unauthorized: d"},
      {404, "resource_not_found", "Resource not found: d"},
      {409, "resource_conflict", "Conflict: d"},
      {412, "resource_precondition_failed", "Precondition failed: d"},
      {415, "invalid_content", "Invalid media type: d"},
      {422, "unprocessable_entity", "Unprocessable entity: d"},
      {429, "service_too_many_requests", "Too many requests: d"},
      {500, "service_internal_error", "Internal error: d"},
      {503, "service_unavailable", "Unavailable: d"},
  };
  for (const auto& c : cases) {
    tarqo::Error x = NewHttpError("d", c.status);
    // Ends the test here if a status has no error, before its payload is read.
    ASSERT_TRUE(x) << c.status;
    EXPECT_EQ(H(x).Code(), c.code);
    EXPECT_EQ(x.Message(), c.msg);
  }
}

TEST(HttpErrors, ReadError) {
  EXPECT_FALSE(ReadError(399, "399 x", "{}"));

  // The body's own code gives way to the one for 404, the text after the first JSON value is not
  // looked at, and the unknown key "hint" lands in the extra members, where 1.50 is written back
  // as 1.5.
  tarqo::Error nf = ReadError(404, "404 Not Found", R"({"code":"whatever","message":"gone","hint":1.50} trailing)");
  EXPECT_EQ(H(nf).Code(), "resource_not_found");
  EXPECT_EQ(H(nf).Status(), 404);
  EXPECT_EQ(nf.Message(), "gone");
  ASSERT_TRUE(H(nf).Extra());
  EXPECT_EQ(H(nf).Extra().MarshalJSON(), R"({"hint":1.5})");

  // Two ways to the same fallback: the first body is a good record, but NewHttpError makes no 403;
  // the second is no JSON at all.
  for (const char* body : {R"({"message":"x"})", "not json"}) {
    tarqo::Error f = ReadError(403, "403 Forbidden", body);
    EXPECT_EQ(H(f).Code(), "service_internal_error");
    EXPECT_EQ(H(f).Status(), 403);
    EXPECT_EQ(f.Message(), "403 Forbidden");
  }
  tarqo::Error ise = ReadError(500, "500 Internal Server Error", "<html>");
  EXPECT_EQ(ise.Message(), "500 Internal Server Error");
  EXPECT_EQ(H(ise).Code(), "service_internal_error");

  // The empty message is passed on as "=", which format cuts to an empty text instead of giving
  // the title.
  tarqo::Error bad = ReadError(400, "400 Bad Request", "{}");
  EXPECT_EQ(H(bad).Code(), "invalid_parameter");
  EXPECT_EQ(bad.Message(), "");
  EXPECT_FALSE(H(bad).Extra());

  // An array is valid JSON but no error record, so the code is the fallback's and not
  // resource_not_found.
  tarqo::Error arr = ReadError(404, "404 Not Found", "[1]");
  EXPECT_EQ(H(arr).Code(), "service_internal_error");
  // A message of another type is no error body; null is an empty one.
  tarqo::Error typed = ReadError(404, "404 Not Found", R"({"message":5})");
  EXPECT_EQ(H(typed).Code(), "service_internal_error");
  EXPECT_EQ(typed.Message(), "404 Not Found");
  tarqo::Error null = ReadError(409, "409 Conflict", "null");
  EXPECT_EQ(H(null).Code(), "resource_conflict");
  EXPECT_EQ(null.Message(), "");
  EXPECT_FALSE(H(null).Extra());
  // An empty body has no first value to decode, so unlike null it leads to the fallback, although
  // 503 is in the table.
  tarqo::Error empty = ReadError(503, "503 Service Unavailable", "");
  EXPECT_EQ(H(empty).Code(), "service_internal_error");
  EXPECT_EQ(empty.Message(), "503 Service Unavailable");
}

TEST(HttpErrors, IsAndStatus) {
  tarqo::Error e = ConflictErrorf("c");
  tarqo::Error wrapped = Errorf("outer: %w", e);
  // A freshly built value matches through the wrapping because code, status and message are
  // compared, not identity.
  EXPECT_TRUE(Is(wrapped, ConflictErrorf("c")));
  EXPECT_FALSE(Is(wrapped, ConflictErrorf("d")));
  EXPECT_TRUE(Is(SetExtra(e, json::NewObject({{"x", json::Float(1)}})), e));
  EXPECT_TRUE(CheckErrorForStatus(wrapped, 409));
  EXPECT_FALSE(CheckErrorForStatus(Error::New("plain"), 409));
  // The first HTTP error breadth-first decides.
  tarqo::Error multi = Append(Errorf("wrap: %w", ConflictErrorf("deep")), NotFoundErrorf("near"));
  // The 409 sits one level down, under "wrap", while the 404 is a direct member, so the 404 is met
  // first although it was appended last.
  EXPECT_FALSE(CheckErrorForStatus(multi, 409));
  EXPECT_TRUE(CheckErrorForStatus(multi, 404));
}

// SetHeader and Write append, so a second call to either would show up in the exact comparisons.
class Recorder : public ResponseWriter {
 public:
  void SetHeader(std::string_view n, std::string_view v) override { headers += std::string(n) + ": " + std::string(v) + "\n"; }
  void WriteHeader(int s) override { status = s; }
  tarqo::Error Write(std::string_view b) override {
    body += b;
    return tarqo::Error();
  }
  std::string headers, body;
  int status = 0;
};

TEST(HttpErrors, WriteTo) {
  // Given as b, a, code, the extra members come out as a, b after the fixed keys. The extra "code"
  // does not replace or repeat the record's own, and "<" is written as an escape.
  tarqo::Error e = SetExtra(NotFoundErrorf("x"), json::NewObject({{"b", json::Float(1)}, {"a", json::String("<")}, {"code", json::Null()}}));
  Recorder r;
  WriteTo(H(e), WithRequestId(Context(), "rid"), r);
  EXPECT_EQ(r.headers, "Content-Type: application/json; charset=utf-8\n");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, R"({"request_id":"rid","code":"resource_not_found","message":"Resource not found: x","a":"\u003c","b":1})");
  Recorder plain;
  // With no request id in the context, the request_id key is left out altogether.
  WriteTo(H(InvalidParamErrorf("p")), Context(), plain);
  EXPECT_EQ(plain.body, R"({"code":"invalid_parameter","message":"Invalid parameters: p"})");
}

}  // namespace
}  // namespace tarqo::http
