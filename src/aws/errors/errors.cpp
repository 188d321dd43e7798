/*
 * Brings errors into the cloud error form and tests their codes.
 */
#include "aws/errors/errors.h"

#include <algorithm>

#include "awssdk/awserr.h"

namespace tarqo::aws::errors {

Error WrapAsInternal(const Error& err) {
  if (!err) return {};
  if (awssdk::DirectAsError(err)) return err;
  return awssdk::NewError("InternalError", "Error", err);
}

bool CheckForCode(const Error& err, const std::vector<std::string>& codes) {
  if (!err) return false;
  auto found = awssdk::AsError(err);
  // found is tested first, since an error tree without a cloud error leaves nothing to
  // dereference.
  return found && std::find(codes.begin(), codes.end(), found->code) != codes.end();
}

}  // namespace tarqo::aws::errors
