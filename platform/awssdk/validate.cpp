/*
 * Gathers the problems of one request record and turns them into a single error. Callers run their
 * checks in the order the lines should appear and then ask Err, which leaves the list unchanged.
 */
#include "awssdk/validate.h"

#include "awssdk/awserr.h"

namespace awssdk {

void ErrInvalidParams::Required(const std::string& field, bool present) {
  if (!present) problems_.push_back("missing required field, " + context_ + "." + field + ".");
}

void ErrInvalidParams::RequiredText(const std::string& field, const std::string& value, size_t min) {
  Required(field, !value.empty());
  if (!value.empty()) MinLen(field, value.size(), min);
}

void ErrInvalidParams::MinLen(const std::string& field, size_t size, size_t min) {
  if (size < min)
    problems_.push_back("minimum field size of " + std::to_string(min) + ", " + context_ + "." + field + ".");
}

void ErrInvalidParams::MinValue(const std::string& field, long long value, long long min) {
  if (value < min)
    problems_.push_back("minimum field value of " + std::to_string(min) + ", " + context_ + "." + field + ".");
}

tarqo::Error ErrInvalidParams::Err() const {
  if (problems_.empty()) return {};
  std::string message = std::to_string(problems_.size()) + " validation error(s) found.";
  std::string text = "InvalidParameter: " + message + "\n";
  for (const auto& p : problems_) text += "- " + p + "\n";
  // The text holds the prefix and the problem lines, while the attached record holds the code and
  // the count sentence alone, such as "2 validation error(s) found."
  return tarqo::Error::WithPayload(std::move(text), ServiceError{"InvalidParameter", message});
}

}  // namespace awssdk
