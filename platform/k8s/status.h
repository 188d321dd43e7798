// API status errors: the Status object that the API server answers failures
// with (in an error response or a watch "ERROR" event), as an error value.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "json/value.h"
#include "utils/ferrors/error.h"

namespace kube {

// The payload of a status error; find it with tarqo::As<StatusError>(err).
struct StatusError {
  int32_t code = 0;
  std::string reason;   // "NotFound", "Forbidden", "Expired", ...
  std::string message;
  // The whole Status object as the server sent it (or as made here).
  tarqo::json::Object status;
};

// An error whose text is the status's message and whose payload is the status.
tarqo::Error NewStatusError(StatusError status);

// The status error of err's tree, or null.
const StatusError* AsStatusError(const tarqo::Error& err);

// The error of a failed response: the Status of the body when it is one (its
// code taken from the response when it has none), else a status error with a
// generic message for the code and the body's text, like
// "the server could not find the requested resource".
tarqo::Error ErrorFromResponse(int statusCode, std::string_view body);

// The error of a watch "ERROR" event's object: its Status, or "unexpected
// object: <JSON>" without code for anything else.
tarqo::Error ErrorFromObject(const tarqo::json::Json& object);

// The reason of a status code ("NotFound" for 404), empty for codes without one.
std::string_view ReasonForCode(int code);

}  // namespace kube
