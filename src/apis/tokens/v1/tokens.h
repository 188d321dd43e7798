// API records of the access-token group.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "apis/meta/v1/meta.h"
#include "json/record.h"
#include "utils/time.h"

namespace tarqo::apis::tokens::v1 {

// An access token as the API shows it.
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
TARQO_JSON_FIELDS(Token,
                  {"id", &T::Id},
                  {"token", &T::Token, json::OmitEmpty},
                  {"description", &T::Description},
                  {"uses", &T::Uses, json::OmitEmpty},
                  {"ttl", &T::TTL},
                  {"expires", &T::Expires, json::OmitEmpty},
                  {"allow_path_patterns", &T::Paths},
                  {"metadata", &T::Metadata});

// The answer to a token creation; "result" holds the new token's text.
struct TokensPutResponse {
  meta::v1::ResponseHeader ResponseHeader;
  std::optional<std::string> Result;
};
TARQO_JSON_FIELDS(TokensPutResponse, {json::Embed, &T::ResponseHeader}, {"result", &T::Result, json::OmitEmpty});

}  // namespace tarqo::apis::tokens::v1
