// Secret writes.
#pragma once

#include <optional>
#include <string>

#include "json/record_decl.h"

namespace tarqo::apis::secrets::v1 {

// The public part of a secret.
struct SecretBase {
  std::string Name;
  std::string Description;
};
TARQO_JSON_DECLARE_FIELDS(SecretBase);

// A secret write; "secret" is null when absent.
struct SecretsPutRequest {
  v1::SecretBase SecretBase;
  std::optional<std::string> Secret;
};
TARQO_JSON_DECLARE_FIELDS(SecretsPutRequest);

}  // namespace tarqo::apis::secrets::v1
