/*
 * Holds a fixed table, built on first use and never freed, and looks prefixes up in it by exact
 * match. A caller must pass the prefix as the table spells it, not a full request path:
 * "/v1/users/" is found, "/v1/users/x" is not.
 */
#include "services/activity/writer/writer.h"

namespace tarqo::activity::writer {

const std::map<std::string, std::vector<std::string>, std::less<>>& RedactedFields() {
  static const auto* m = new std::map<std::string, std::vector<std::string>, std::less<>>{
      {"/v1/invitations/", {"password"}},
      {"/v1/password_reset_requests", {"password"}},
      {"/v1/secrets/", {"secret"}},
      {"/v1/users/", {"old_password", "password"}},
  };
  return *m;
}

const std::vector<std::string>& RedactedFieldsOf(std::string_view prefix) {
  static const auto* none = new std::vector<std::string>();
  // The map's transparent comparator lets find take the string_view without building a string.
  auto it = RedactedFields().find(prefix);
  return it == RedactedFields().end() ? *none : it->second;
}

}  // namespace tarqo::activity::writer
