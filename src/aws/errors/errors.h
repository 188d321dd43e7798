// The error convention of the emulated cloud services: every failure they
// report is a cloud service error (code, message, causes).
#pragma once

#include <string>
#include <vector>

#include "utils/ferrors/error.h"

namespace tarqo::aws::errors {

// No error stays none; a cloud error stays itself; any other error becomes
// the cloud error "InternalError" / "Error" with it as the only cause.
Error WrapAsInternal(const Error& err);

// Whether the first cloud error of err's tree has one of the codes.
bool CheckForCode(const Error& err, const std::vector<std::string>& codes);

}  // namespace tarqo::aws::errors
