/*
 * Binds the password strength report and its nested advice to their JSON keys.
 */
#include "apis/passwords/v1/passwords.h"

#include "json/record.h"

namespace tarqo::apis::passwords::v1 {

using json::OmitEmpty;

TARQO_JSON_DEFINE_FIELDS(Feedback, {"warning", &T::Warning}, {"suggestions", &T::Suggestions});

// Only an absent feedback is left out; zero numbers and an empty display text are still written,
// so the other six keys are there in each report.
TARQO_JSON_DEFINE_FIELDS(PasswordStrength,
                         {"score", &T::Score},
                         {"min", &T::Min},
                         {"max", &T::Max},
                         {"pass", &T::Pass},
                         {"cracktime", &T::CrackTime},
                         {"cracktime_display", &T::CrackTimeDisplay},
                         {"feedback", &T::Feedback, OmitEmpty});

}  // namespace tarqo::apis::passwords::v1
