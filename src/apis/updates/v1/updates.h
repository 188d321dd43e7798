// Change-notification checks and transactions exchanged with the coordination service.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "json/record_decl.h"
#include "utils/time.h"

namespace tarqo::apis::updates::v1 {

// The version number of a resource.
using ResourceVersion = uint64_t;

// The version of a resource and when its change was seen.
struct ResourceVersionInfo {
  ResourceVersion Version;
  int64_t ChangeDetectedAt = 0;  // Unix seconds, UTC
};
TARQO_JSON_DECLARE_FIELDS(ResourceVersionInfo);

// The versions that a client holds, by resource name.
struct CheckUpdatesRequest {
  std::map<std::string, ResourceVersion> Resources;
};
TARQO_JSON_DECLARE_FIELDS(CheckUpdatesRequest);

// The resources that changed since, by resource name.
struct CheckUpdatesResponse {
  std::map<std::string, ResourceVersionInfo> Changed;
};
TARQO_JSON_DECLARE_FIELDS(CheckUpdatesResponse);

// One announced change.
struct Update {
  std::vector<std::string> Changed;
  std::vector<std::string> Deleted;
};
TARQO_JSON_DECLARE_FIELDS(Update);

// Opens a change transaction that announces an update; the timeout is
// written in nanoseconds.
struct TransactionsOpenRequest {
  v1::Update Update;
  Duration Timeout;
};
TARQO_JSON_DECLARE_FIELDS(TransactionsOpenRequest);

struct TransactionsOpenResponse {
  std::string Id;
};
TARQO_JSON_DECLARE_FIELDS(TransactionsOpenResponse);

struct TransactionCommitRequest {
  std::string Id;
};
TARQO_JSON_DECLARE_FIELDS(TransactionCommitRequest);

// The commit's answer: an empty object.
struct TransactionsCommitResponse {};
TARQO_JSON_DECLARE_FIELDS(TransactionsCommitResponse);

}  // namespace tarqo::apis::updates::v1
