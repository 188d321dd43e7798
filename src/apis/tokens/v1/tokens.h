// Access tokens as the API shows them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "apis/meta/v1/meta.h"
#include "json/record_decl.h"
#include "utils/time.h"

namespace tarqo::apis::tokens::v1 {

// An access token. Token holds the secret, given once at creation.
struct Token {
  std::string Id;
  std::string Token;
  std::string Description;
  int64_t Uses = 0;
  std::string TTL;
  std::optional<Time> Expires;
  std::vector<std::string> Paths;
  meta::v1::ObjectMeta Metadata;
};
TARQO_JSON_DECLARE_FIELDS(Token);

// The answer to a token creation: the new token's secret.
struct TokensPutResponse {
  meta::v1::ResponseHeader Header;
  std::optional<std::string> Result;
  void SetRequestId(std::string id) { Header.SetRequestId(std::move(id)); }
};
TARQO_JSON_DECLARE_FIELDS(TokensPutResponse);

}  // namespace tarqo::apis::tokens::v1
