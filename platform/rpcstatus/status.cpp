/*
 * Turns status codes into errors and back: the code travels as a Status payload beside the
 * readable text, so CodeOf never parses that text.
 */
#include "rpcstatus/status.h"

#include "utils/ferrors/ferrors.h"

namespace rpcstatus {

std::string CodeName(Code code) {
  static const char* const names[] = {
      "OK",      "Canceled",   "Unknown",       "InvalidArgument", "DeadlineExceeded", "NotFound",
      "AlreadyExists", "PermissionDenied", "ResourceExhausted", "FailedPrecondition", "Aborted",
      "OutOfRange", "Unimplemented", "Internal", "Unavailable", "DataLoss", "Unauthenticated"};
  int n = static_cast<int>(code);
  // The table is indexed by code, 0 to 16; 17 gives "Code(17)".
  if (n < 0 || n >= static_cast<int>(std::size(names))) return "Code(" + std::to_string(n) + ")";
  return names[n];
}

tarqo::Error Error(Code code, std::string message) {
  if (code == Code::OK) return {};
  // Must copy message before the next line moves it.
  std::string text = "rpc error: code = " + CodeName(code) + " desc = " + message;
  return tarqo::Error::WithPayload(std::move(text), Status{code, std::move(message)});
}

Code CodeOf(const tarqo::Error& err) {
  if (!err) return Code::OK;
  // A failure without a Status payload counts as Unknown.
  const Status* s = tarqo::As<Status>(err);
  return s ? s->code : Code::Unknown;
}

}  // namespace rpcstatus
