// The redaction table of the activity log writer: the request-body fields
// whose values it hides, by API path prefix.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tarqo::activity::writer {

// "/v1/invitations/", "/v1/password_reset_requests", "/v1/secrets/" and "/v1/users/".
const std::map<std::string, std::vector<std::string>, std::less<>>& RedactedFields();

// The fields hidden under a path prefix; none for a prefix the table lacks.
const std::vector<std::string>& RedactedFieldsOf(std::string_view prefix);

}  // namespace tarqo::activity::writer
