// Error values of the RPC framework of the internal services: a status with
// one of the standard codes and a message.
#pragma once

#include <string>

#include "utils/ferrors/error.h"

namespace rpcstatus {

enum class Code : int {
  OK = 0,
  Canceled = 1,
  Unknown = 2,
  InvalidArgument = 3,
  DeadlineExceeded = 4,
  NotFound = 5,
  AlreadyExists = 6,
  PermissionDenied = 7,
  ResourceExhausted = 8,
  FailedPrecondition = 9,
  Aborted = 10,
  OutOfRange = 11,
  Unimplemented = 12,
  Internal = 13,
  Unavailable = 14,
  DataLoss = 15,
  Unauthenticated = 16,
};

// "NotFound", ...; "Code(N)" outside the standard codes.
std::string CodeName(Code code);

// The payload of a status error.
struct Status {
  rpcstatus::Code code = Code::OK;
  std::string message;
  bool operator==(const Status&) const = default;
};

// "rpc error: code = NotFound desc = task not found"; no error for OK.
tarqo::Error Error(Code code, std::string message);

// The code of the first status in err's tree: OK for no error, Unknown for
// an error without a status.
Code CodeOf(const tarqo::Error& err);

}  // namespace rpcstatus
