// Parameter checks of request records, in the SDK's words.
#pragma once

#include <string>
#include <vector>

#include "utils/ferrors/error.h"

namespace awssdk {

class ErrInvalidParams {
 public:
  explicit ErrInvalidParams(std::string context) : context_(std::move(context)) {}
  // "missing required field, Context.Field."
  void Required(const std::string& field, bool present);
  // A required text (empty counts as missing) of at least min bytes.
  void RequiredText(const std::string& field, const std::string& value, size_t min);
  // "minimum field size of N, Context.Field."
  void MinLen(const std::string& field, size_t size, size_t min);
  // "minimum field value of N, Context.Field."
  void MinValue(const std::string& field, long long value, long long min);
  // None when nothing failed, else "InvalidParameter: N validation error(s)
  // found.\n" and "- <problem>\n" per problem.
  tarqo::Error Err() const;

 private:
  std::string context_;
  std::vector<std::string> problems_;
};

}  // namespace awssdk
