/*
 * Turns failures reported by the API server into errors that carry a StatusError payload.
 * ErrorFromResponse handles a failed HTTP answer and ErrorFromObject the object of a watch event;
 * both look for a Status object first and otherwise build one, so the payload has a Status either
 * way. NewStatusError wraps the result, and AsStatusError finds it again in an error tree.
 */
#include "k8s/status.h"

#include "json/decode.h"
#include "utils/ferrors/ferrors.h"
#include "utils/sprintf.h"

namespace kube {

using tarqo::Error;
namespace json = tarqo::json;

Error NewStatusError(StatusError status) {
  // The text is copied out first because status itself is moved into the payload in the same call.
  std::string msg = status.message;
  return Error::WithPayload(std::move(msg), std::move(status));
}

const StatusError* AsStatusError(const Error& err) { return tarqo::As<StatusError>(err); }

std::string_view ReasonForCode(int code) {
  switch (code) {
    case 400: return "BadRequest";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "NotFound";
    case 405: return "MethodNotAllowed";
    case 406: return "NotAcceptable";
    case 409: return "Conflict";
    case 410: return "Expired";
    case 413: return "RequestEntityTooLarge";
    case 415: return "UnsupportedMediaType";
    case 422: return "Invalid";
    case 429: return "TooManyRequests";
    case 500: return "InternalError";
    case 503: return "ServiceUnavailable";
    case 504: return "Timeout";
    default: return "";
  }
}

namespace {

std::string genericMessage(int code) {
  switch (code) {
    case 400: return "the server rejected our request for an unknown reason";
    case 401: return "the server has asked for the client to provide credentials";
    case 403: return "the server does not allow access to the requested resource";
    case 404: return "the server could not find the requested resource";
    case 405: return "the server does not allow this method on the requested resource";
    case 406: return "the server was unable to respond with a content type that the client supports";
    case 409: return "the server reported a conflict";
    case 410: return "the server has gone away";
    case 413: return "the server has rejected the request because the request body is too large";
    case 415: return "the server was unable to process the request body as it is of an unsupported type";
    case 422: return "the server rejected our request due to an error in our request";
    case 429: return "the server has received too many requests and has asked us to try again later";
    case 500: return "an error on the server has prevented the request from succeeding";
    case 503: return "the server is currently unable to handle the request";
    case 504: return "the server was unable to return a response in the time allotted, but may still be processing the request";
    default: return tarqo::Sprintf("the server responded with the status code %d but did not return more information", code);
  }
}

bool isStatus(const json::Object& o) {
  // The null test comes first: AsObject gives a null object when the JSON is something else, such
  // as a list or a bare string.
  return o && o.Value("kind").IsString() && o.Value("kind").Text() == "Status";
}

StatusError fromStatusObject(const json::Object& o, int fallbackCode) {
  StatusError s;
  // The server's object is kept unchanged, so a code filled in from the fallback appears in s.code
  // but not in s.status.
  s.status = o;
  json::Json code = o.Value("code");
  if (code.IsFloat()) s.code = static_cast<int32_t>(std::strtol(std::string(code.Text()).c_str(), nullptr, 10));
  // A missing or zero code takes the fallback: a Status without code in a 404 response gets 404,
  // while ErrorFromObject passes 0 and leaves it at 0.
  if (s.code == 0) s.code = fallbackCode;
  if (json::Json r = o.Value("reason"); r.IsString()) s.reason = std::string(r.Text());
  if (json::Json m = o.Value("message"); m.IsString()) s.message = std::string(m.Text());
  return s;
}

}  // namespace

Error ErrorFromResponse(int statusCode, std::string_view body) {
  if (auto doc = json::DecodeText(body); doc.ok()) {
    json::Object o = doc->AsObject();
    if (isStatus(o)) {
      StatusError s = fromStatusObject(o, statusCode);
      // The message follows the code found in the Status, which may differ from the one of the
      // HTTP response.
      if (s.message.empty()) s.message = genericMessage(s.code);
      return NewStatusError(std::move(s));
    }
  }
  // Reached when the body is not JSON or is JSON of another kind, such as a proxy's HTML page; the
  // HTTP code is then the only source of code and reason.
  StatusError s;
  s.code = statusCode;
  s.reason = std::string(ReasonForCode(statusCode));
  s.message = genericMessage(statusCode);
  std::string text(body);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  // Text over 512 bytes is left out whole rather than cut. A 404 with body "no route\n" reads "the
  // server could not find the requested resource (no route)".
  if (!text.empty() && text.size() <= 512) s.message += " (" + text + ")";
  // Built last so that the Status carries the finished message, body text included.
  s.status = json::NewObject({{"kind", json::String("Status")},
                              {"apiVersion", json::String("v1")},
                              {"status", json::String("Failure")},
                              {"message", json::String(s.message)},
                              {"reason", json::String(s.reason)},
                              {"code", json::Float(int64_t(statusCode))}});
  return NewStatusError(std::move(s));
}

Error ErrorFromObject(const json::Json& object) {
  json::Object o = object.AsObject();
  // There is no HTTP response to draw on here, so an empty message stays empty and no generic one
  // is put in.
  if (isStatus(o)) return NewStatusError(fromStatusObject(o, 0));
  StatusError s;
  s.message = "unexpected object: " + object.MarshalJSON();
  s.status = json::NewObject({{"kind", json::String("Status")},
                              {"apiVersion", json::String("v1")},
                              {"status", json::String("Failure")},
                              {"message", json::String(s.message)}});
  return NewStatusError(std::move(s));
}

}  // namespace kube
