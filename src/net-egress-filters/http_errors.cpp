/*
 * Builds the filter's refusal errors by pairing a prefixed message with an HttpStatus payload that
 * carries status and code.
 */
#include "net-egress-filters/http_errors.h"

namespace tarqo::egress {

Error InvalidParam(std::string text) {
  return Error::WithPayload("Invalid parameters: " + text, HttpStatus{400, "invalid_parameter"});
}

Error Forbidden(std::string text) {
  return Error::WithPayload("Forbidden: " + text, HttpStatus{403, "service_forbidden"});
}

}  // namespace tarqo::egress
