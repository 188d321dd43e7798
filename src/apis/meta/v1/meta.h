// Small shared records of the service API: the JSON error body, the header
// embedded in every response record, object metadata and status messages.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.h"
#include "utils/time.h"

namespace tarqo::apis::meta::v1 {

// Embedded in every response record: one key, "request_id", left out when empty.
struct ResponseHeader {
  std::string RequestId;
  void SetRequestId(std::string id) { RequestId = std::move(id); }
};
TARQO_JSON_FIELDS(ResponseHeader, {"request_id", &T::RequestId, json::OmitEmpty});

// The service's JSON error body: {"request_id", "code", "message", "errors"}
// with the extra members merged at its top level (the record's own keys win).
struct ErrorResponse {
  ResponseHeader Header;
  std::string Code;
  std::string Message;
  std::vector<std::string> Errors;
  json::Object Extra;  // absent when there are no extra members

  void SetRequestId(std::string id) { Header.SetRequestId(std::move(id)); }
  // "code: message", then ". Request Id: id", ". Errors: [...]" and
  // ". Extra: map[...]" for the parts that are set.
  std::string String() const;
};

// The record's own members, without the extra ones.
struct ErrorResponseFields {
  ResponseHeader Header;
  std::string Code;
  std::string Message;
  std::vector<std::string> Errors;
};
TARQO_JSON_FIELDS(ErrorResponseFields,
                  {json::Embed, &T::Header},
                  {"code", &T::Code},
                  {"message", &T::Message},
                  {"errors", &T::Errors, json::OmitEmpty});

// JSON forms of ErrorResponse (found by the record codec).
Result<std::string> MarshalJSON(const ErrorResponse& r);
Error UnmarshalJSON(std::string_view text, ErrorResponse& r);

// Who created and last changed a stored object, and when; every key is
// left out when empty.
struct ObjectMeta {
  std::string CreatedBy;
  std::string CreatedThrough;
  std::optional<Time> CreatedAt;
  std::string LastModifiedBy;
  std::string LastModifiedThrough;
  std::optional<Time> LastModifiedAt;

  // Equal texts, and times that are both absent or the same instant.
  bool Equal(const ObjectMeta& o) const;
};
TARQO_JSON_FIELDS(ObjectMeta,
                  {"created_by", &T::CreatedBy, json::OmitEmpty},
                  {"created_through", &T::CreatedThrough, json::OmitEmpty},
                  {"created_at", &T::CreatedAt, json::OmitEmpty},
                  {"last_modified_by", &T::LastModifiedBy, json::OmitEmpty},
                  {"last_modified_through", &T::LastModifiedThrough, json::OmitEmpty},
                  {"last_modified_at", &T::LastModifiedAt, json::OmitEmpty});

// A status message of systems, stacks and data sources.
struct Status {
  std::string Code;
  std::string Message;
  Time Timestamp;
};
TARQO_JSON_FIELDS(Status, {"code", &T::Code}, {"message", &T::Message}, {"timestamp", &T::Timestamp});

}  // namespace tarqo::apis::meta::v1
