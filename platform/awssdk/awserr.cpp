/*
 * Builds cloud errors as a readable text plus a typed payload, and finds that payload again in an
 * error or in the tree below it. Callers read the code and status from the payload, so the text is
 * for display.
 */
#include "awssdk/awserr.h"

namespace awssdk {

Error NewError(std::string code, std::string message, Error cause) {
  std::vector<Error> causes;
  if (cause) causes.push_back(std::move(cause));
  return NewBatchError(std::move(code), std::move(message), std::move(causes));
}

Error NewBatchError(std::string code, std::string message, std::vector<Error> causes) {
  std::string text = code + ": " + message;
  if (!causes.empty()) {
    text += "\ncaused by: ";
    for (size_t i = 0; i < causes.size(); i++) text += (i ? "\n" : "") + causes[i].Message();
  }
  ServiceError payload{std::move(code), std::move(message)};
  // A single cause is attached directly, without a list node between. Several go under one extra
  // error with the same text but no payload, which lookups pass through.
  if (causes.size() == 1) return Error::WithPayload(std::move(text), std::move(payload), causes[0]);
  Error list = causes.empty() ? Error() : Error::WithCauses(text, std::move(causes));
  return Error::WithPayload(std::move(text), std::move(payload), list);
}

Error NewRequestFailure(std::string code, std::string message, int statusCode, std::string requestId, Error cause) {
  return tarqo::ferrors::NewRequestFailure(std::move(code), std::move(message), statusCode, std::move(requestId),
                                           std::move(cause));
}

std::optional<ErrorInfo> DirectAsError(const Error& err) {
  // Request failures are tried first because they carry a status and request id.
  if (const auto* f = err.Payload<tarqo::ferrors::RequestFailure>())
    return ErrorInfo{f->code, f->message, f->statusCode, f->requestId};
  if (const auto* s = err.Payload<ServiceError>()) return ErrorInfo{s->code, s->message, 0, ""};
  return std::nullopt;
}

std::optional<ErrorInfo> AsError(const Error& err) {
  std::optional<ErrorInfo> found;
  tarqo::ferrors::Walk(err, [&](const Error& e) {
    found = DirectAsError(e);
    // Returning false ends the walk, so a later match cannot replace the first.
    return !found;
  });
  return found;
}

}  // namespace awssdk
