/*
 * Builds error values that carry an HTTP status, a text code and a message, writes them as
 * responses and reads them back. The per-status constructors without a cause go through Make,
 * which takes code and title from one table and the text from format. ReadError rebuilds a value
 * through NewHttpError, so the same table decides its code. The message is held twice, as the
 * error's own text and in the payload, and both are set from the same string.
 */
#include "http/errors.h"

#include "apis/meta/v1/meta.h"
#include "json/decode.h"
#include "types/types.h"
#include "utils/ferrors/ferrors.h"

namespace tarqo::http {

bool HttpError::Is(const tarqo::Error& target) const {
  const auto* t = target.Payload<HttpError>();
  return t && t->code == code && t->status == status && t->msg == msg;
}

tarqo::Error NewError(std::string code, int status, std::string msg, json::Object extra) {
  // Copied first, because msg itself is moved into the payload below.
  std::string text = msg;
  return tarqo::Error::WithPayload(std::move(text), HttpError{std::move(code), status, std::move(msg), std::move(extra)});
}

// An error without the payload comes back unchanged. Otherwise a new value is built from the
// payload alone, so a cause attached to err does not come along.
tarqo::Error SetExtra(const tarqo::Error& err, json::Object extra) {
  const auto* e = err.Payload<HttpError>();
  if (!e) return err;
  return NewError(e->code, e->status, e->msg, std::move(extra));
}

std::string format(std::string_view title, std::string_view detail) {
  if (detail.empty()) return std::string(title);
  // ReadError relies on this form to keep a received message free of a second title. A lone "="
  // gives an empty message, not the title.
  if (detail[0] == '=') return std::string(detail.substr(1));
  return Sprintf("%s: %s", title, detail);
}

namespace {

struct Kind {
  int status;
  const char* code;
  const char* title;
};

// Apart from 403, these are the statuses NewHttpError accepts. Codes need not be unique: 500 and
// 502 share one and differ in status and title.
constexpr Kind kKinds[] = {
    {202, "accepted", ""},
    {400, "invalid_parameter", "Invalid parameters"},
    {401, "service_unauthorized", "Unauthorized"},
    {403, "service_forbidden", "Forbidden"},
    {404, "resource_not_found", "Resource not found"},
    {409, "resource_conflict", "Conflict"},
    {412, "resource_precondition_failed", "Precondition failed"},
    {415, "invalid_content", "Invalid media type"},
    {422, "unprocessable_entity", "Unprocessable entity"},
    {429, "service_too_many_requests", "Too many requests"},
    {500, "service_internal_error", "Internal error"},
    {502, "service_internal_error", "Bad gateway"},
    {503, "service_unavailable", "Unavailable"},
};

const Kind* KindOf(int status) {
  for (const auto& k : kKinds) {
    if (k.status == status) return &k;
  }
  return nullptr;
}

// The table entry is used without a null test, so the status must be in the table: the
// constructors pass fixed ones, and NewHttpError checks first.
tarqo::Error Make(int status, std::string_view detail) {
  const Kind* k = KindOf(status);
  // For 202 the detail stands as given, so a leading "=" stays in the message.
  std::string msg = status == 202 ? std::string(detail) : format(k->title, detail);
  return NewError(k->code, k->status, std::move(msg));
}

}  // namespace

tarqo::Error Accepted(std::string_view detail) { return Make(202, detail); }
tarqo::Error InvalidParamError(std::string_view detail) { return Make(400, detail); }
// Does the work of Make itself, since NewError takes no cause; code and title are those of status
// 400.
tarqo::Error InvalidParamErrorWithCause(std::string_view detail, tarqo::Error cause) {
  std::string msg = format(KindOf(400)->title, detail);
  std::string text = msg;
  return tarqo::Error::WithPayload(std::move(text), HttpError{"invalid_parameter", 400, std::move(msg), json::Object()},
                                   std::move(cause));
}
tarqo::Error UnauthorizedError(std::string_view detail) { return Make(401, detail); }
tarqo::Error ForbiddenError(std::string_view detail) { return Make(403, detail); }
tarqo::Error NotFoundError(std::string_view detail) { return Make(404, detail); }
tarqo::Error ConflictError(std::string_view detail) { return Make(409, detail); }
tarqo::Error PreconditionFailedError(std::string_view detail) { return Make(412, detail); }
tarqo::Error InvalidMediaError(std::string_view detail) { return Make(415, detail); }
tarqo::Error UnprocessableEntityError(std::string_view detail) { return Make(422, detail); }
tarqo::Error TooManyRequestsError(std::string_view detail) { return Make(429, detail); }
tarqo::Error InternalServerError(std::string_view detail) { return Make(500, detail); }
tarqo::Error BadGatewayError(std::string_view detail) { return Make(502, detail); }
tarqo::Error UnavailableError(std::string_view detail) { return Make(503, detail); }

tarqo::Error NewHttpError(std::string_view detail, int status) {
  // A received 403 therefore ends in ReadError's fallback, even when its body is a readable
  // record.
  if (status == 403 || !KindOf(status)) return tarqo::Error();
  return Make(status, detail);
}

tarqo::Error ReadError(int statusCode, std::string_view statusLine, std::string_view body) {
  if (statusCode < 400) return tarqo::Error();
  // Only the first JSON value of the body is looked at.
  json::Decoder d(body);
  auto first = d.Decode();
  if (first.ok()) {
    apis::meta::v1::ErrorResponse resp;
    // UnmarshalJSON returns an error, so the negation means success. "{}" and null succeed too and
    // leave the message empty.
    if (!UnmarshalJSON(first->MarshalJSON(), resp)) {
      tarqo::Error e = NewHttpError("=" + resp.Message, statusCode);
      if (e) {
        // Set only when there are members, so that a record without them leaves the extra object
        // absent.
        if (resp.Extra && resp.Extra.Len() > 0) e = SetExtra(e, resp.Extra);
        return e;
      }
    }
  }
  return NewError("service_internal_error", statusCode, std::string(statusLine));
}

bool CheckErrorForStatus(const tarqo::Error& err, int status) {
  const auto* e = ferrors::As<HttpError>(err);
  return e && e->status == status;
}

void WriteTo(const HttpError& e, const Context& ctx, ResponseWriter& w) {
  // Set before WriteHeader, as a writer may send its headers along with the status.
  w.SetHeader("Content-Type", "application/json; charset=utf-8");
  w.WriteHeader(e.status);
  apis::meta::v1::ErrorResponse resp;
  resp.Code = e.code;
  resp.Message = e.msg;
  resp.Extra = e.extra;
  resp.SetRequestId(GetRequestId(ctx));
  auto body = apis::meta::v1::MarshalJSON(resp);
  if (!body.ok()) json::Fault(Sprintf("http: unable to marshal: %v", body.error()));
  (void)w.Write(*body);
}

}  // namespace tarqo::http
