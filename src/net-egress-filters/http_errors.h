// The HTTP error values the filter answers with: invalid parameter (400,
// "invalid_parameter") and forbidden (403, "service_forbidden").
#pragma once

#include <string>

#include "utils/sprintf.h"

namespace tarqo::egress {

// Status and code of a refusal, found with As<HttpStatus>.
struct HttpStatus {
  int status = 0;
  std::string code;
};

Error InvalidParam(std::string text);
Error Forbidden(std::string text);

template <class... A>
Error InvalidParamErrorf(std::string_view format, const A&... args) {
  return InvalidParam(Sprintf(format, args...));
}
template <class... A>
Error ForbiddenErrorf(std::string_view format, const A&... args) {
  return Forbidden(Sprintf(format, args...));
}

}  // namespace tarqo::egress
