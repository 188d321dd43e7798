// Password strength reports.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/record_decl.h"

namespace tarqo::apis::passwords::v1 {

// Advice on a weak password.
struct Feedback {
  std::string Warning;
  std::vector<std::string> Suggestions;
};
TARQO_JSON_DECLARE_FIELDS(Feedback);

// The strength report of a password.
struct PasswordStrength {
  int64_t Score = 0;
  int64_t Min = 0;
  int64_t Max = 0;
  int64_t Pass = 0;
  double CrackTime = 0;
  std::string CrackTimeDisplay;
  std::optional<v1::Feedback> Feedback;
};
TARQO_JSON_DECLARE_FIELDS(PasswordStrength);

}  // namespace tarqo::apis::passwords::v1
