// HTTP error values: failures that reach a client of the service as an HTTP
// status. An error value carries an HttpError payload (a text code, the
// status, the message and optional extra members); wrap it like any other
// error and find it again with As<HttpError> or CheckErrorForStatus.
#pragma once

#include <string>
#include <string_view>

#include "json/value.h"
#include "utils/context.h"
#include "utils/sprintf.h"

namespace tarqo::http {

// The payload of an HTTP error value (the service's `Error` interface; its
// one implementation).
struct HttpError {
  std::string code;
  int status = 0;
  std::string msg;
  json::Object extra;  // absent unless set

  const std::string& Code() const { return code; }
  const std::string& Message() const { return msg; }
  int Status() const { return status; }
  const json::Object& Extra() const { return extra; }
  // Matches another HTTP error value of the same code, status and message
  // (extra members are not compared).
  bool Is(const tarqo::Error& target) const;
};

// Builds an error value from its parts.
tarqo::Error NewError(std::string code, int status, std::string msg, json::Object extra = json::Object());
// The same error with its extra members replaced (Go's SetExtra, for the
// code that makes the value before handing it on).
tarqo::Error SetExtra(const tarqo::Error& err, json::Object extra);

// The message of a title and a detail: the title alone for an empty
// detail, the detail without its "=" when it begins with "=", else
// "title: detail".
std::string format(std::string_view title, std::string_view detail);

tarqo::Error Accepted(std::string_view detail);
tarqo::Error InvalidParamError(std::string_view detail);
// InvalidParamError whose cause stays reachable (Is, As) behind the message.
tarqo::Error InvalidParamErrorWithCause(std::string_view detail, tarqo::Error cause);
tarqo::Error UnauthorizedError(std::string_view detail);
tarqo::Error ForbiddenError(std::string_view detail);
tarqo::Error NotFoundError(std::string_view detail);
tarqo::Error ConflictError(std::string_view detail);
tarqo::Error PreconditionFailedError(std::string_view detail);
tarqo::Error InvalidMediaError(std::string_view detail);
tarqo::Error UnprocessableEntityError(std::string_view detail);
tarqo::Error TooManyRequestsError(std::string_view detail);
tarqo::Error InternalServerError(std::string_view detail);
tarqo::Error BadGatewayError(std::string_view detail);
tarqo::Error UnavailableError(std::string_view detail);

template <class... A>
tarqo::Error InvalidParamErrorf(std::string_view fmt, const A&... args) {
  return InvalidParamError(Sprintf(fmt, args...));
}
template <class... A>
tarqo::Error ForbiddenErrorf(std::string_view fmt, const A&... args) {
  return ForbiddenError(Sprintf(fmt, args...));
}
template <class... A>
tarqo::Error NotFoundErrorf(std::string_view fmt, const A&... args) {
  return NotFoundError(Sprintf(fmt, args...));
}
template <class... A>
tarqo::Error ConflictErrorf(std::string_view fmt, const A&... args) {
  return ConflictError(Sprintf(fmt, args...));
}
template <class... A>
tarqo::Error InvalidMediaErrorf(std::string_view fmt, const A&... args) {
  return InvalidMediaError(Sprintf(fmt, args...));
}

// The error of a status as its constructor makes it; no error for a status
// outside the table (403 included: that one comes from ForbiddenError alone).
tarqo::Error NewHttpError(std::string_view detail, int status);

// The error an error response stands for: no error below 400; else the
// body's error record read back (message as given, code from the status,
// extra members kept), or, when the body is no error record or the status
// has no error of its own, "service_internal_error" with the status line
// ("404 Not Found") as message.
tarqo::Error ReadError(int statusCode, std::string_view statusLine, std::string_view body);

// True when the first HTTP error of the tree (breadth-first) has the status.
bool CheckErrorForStatus(const tarqo::Error& err, int status);

// Where an error response is written.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual void SetHeader(std::string_view name, std::string_view value) = 0;
  virtual void WriteHeader(int status) = 0;
  virtual tarqo::Error Write(std::string_view body) = 0;
};

// Writes the error as a response: "application/json; charset=utf-8", its
// status, and the error body with the request id of the context.
void WriteTo(const HttpError& e, const Context& ctx, ResponseWriter& w);

}  // namespace tarqo::http
