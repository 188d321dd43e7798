// Errors of the cloud SDK: a service error has a code, a message and a list
// of causes; a request failure is a service error that also carries the HTTP
// status and request id of the exchange. Two request failures are equal
// under ferrors::Is when their code and status agree.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "utils/ferrors/ferrors.h"

namespace awssdk {

using ::tarqo::Error;

// The payload of a service error that is not a request failure.
struct ServiceError {
  std::string code;
  std::string message;
};

// "code: message", then "\ncaused by: " and the cause's text when there is one.
Error NewError(std::string code, std::string message, Error cause = {});
// The same with several causes, their texts joined by "\n".
Error NewBatchError(std::string code, std::string message, std::vector<Error> causes);
// A request failure: "code: message\n\tstatus code: N, request id: ID", then
// the cause's text as above.
Error NewRequestFailure(std::string code, std::string message, int statusCode, std::string requestId,
                        Error cause = {});

// What any cloud error says, service error or request failure.
struct ErrorInfo {
  std::string code;
  std::string message;
  int statusCode = 0;  // 0 when the error is not a request failure
  std::string requestId;
};

// The first cloud error of err's tree (breadth-first), if any.
std::optional<ErrorInfo> AsError(const Error& err);
// err itself when it is a cloud error, without looking at its causes.
std::optional<ErrorInfo> DirectAsError(const Error& err);

}  // namespace awssdk
