// API records of the password-strength group.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "json/record.h"

namespace tarqo::apis::passwords::v1 {

// Advice on a weak password.
struct Feedback {
  std::string Warning;
  std::vector<std::string> Suggestions;
};
TARQO_JSON_FIELDS(Feedback, {"warning", &T::Warning}, {"suggestions", &T::Suggestions});

// The strength report of a password.
struct PasswordStrength {
  int Score = 0;
  int Min = 0;
  int Max = 0;
  int Pass = 0;
  double CrackTime = 0;
  std::string CrackTimeDisplay;
  std::optional<passwords::v1::Feedback> Feedback;
};
TARQO_JSON_FIELDS(PasswordStrength,
                  {"score", &T::Score},
                  {"min", &T::Min},
                  {"max", &T::Max},
                  {"pass", &T::Pass},
                  {"cracktime", &T::CrackTime},
                  {"cracktime_display", &T::CrackTimeDisplay},
                  {"feedback", &T::Feedback, json::OmitEmpty});

}  // namespace tarqo::apis::passwords::v1
