// Decision log entries as policy agents report them, and decisions with the
// service's own annotations as decision searches return them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apis/meta/v1/meta.h"
#include "json/record_decl.h"
#include "json/value.h"
#include "utils/ferrors/result.h"
#include "utils/time.h"

namespace tarqo::apis::analysis::v1 {

// The outcome of a decision. Written as its text; read without regard to
// case, any other text reading as Unknown.
enum class DecisionType : uint8_t { Unknown = 0, Allowed = 1, Denied = 2, Error = 3, Advice = 4 };

// "UNKNOWN", "ALLOWED", "DENIED", "ERROR", "ADVICE"; any other value "UNKNOWN".
std::string_view String(DecisionType t);
Result<json::Json> ToJson(DecisionType t);
Error FromJson(const json::Json& v, DecisionType& t);

// The bundle record of the agent's decision-log format.
struct BundleInfo {
  std::string Revision;
};
TARQO_JSON_DECLARE_FIELDS(BundleInfo);

// The HTTP part of the agent's decision-log request context.
struct HTTPRequestContext {
  std::map<std::string, std::vector<std::string>> Headers;
};
TARQO_JSON_DECLARE_FIELDS(HTTPRequestContext);

// The request context of the agent's decision-log format.
struct RequestContext {
  std::optional<HTTPRequestContext> HTTP;
};
TARQO_JSON_DECLARE_FIELDS(RequestContext);

// One decision log entry as a policy agent reports it. Input and Result tell
// a missing key (absent) from an explicit null (present, holding null).
struct LogEntry {
  std::map<std::string, std::string> Labels;
  std::string DecisionId;
  std::string BatchDecisionID;
  std::string Revision;
  std::map<std::string, BundleInfo> Bundles;
  std::string Path;
  std::string Query;
  json::Json Input;
  json::Json Result;
  std::vector<std::string> Erased;
  json::Json Error;
  std::string RequestedBy;
  std::optional<Time> Timestamp;
  json::Object Metrics;
  std::map<std::string, json::Object> NDBuiltinCache;
  uint64_t RequestID = 0;
  std::optional<v1::RequestContext> RequestContext;
};
TARQO_JSON_DECLARE_FIELDS(LogEntry);
// Written in the plain field form. Read with numbers kept as their text, a
// zero "timestamp" read as absent and a null "error" as no error.
Result<std::string> MarshalJSON(const LogEntry& e);
Error UnmarshalJSON(std::string_view text, LogEntry& e);

// The "allowed" column computed from a decision.
struct AllowedValue {
  std::optional<bool> Value;
  std::string Error;
};
TARQO_JSON_DECLARE_FIELDS(AllowedValue);

// The "reason" column computed from a decision. OriginalValue keeps the value
// found before it was turned into text; it is never written.
struct ReasonValue {
  std::string Value;
  std::string Error;
  json::Json OriginalValue;
};
TARQO_JSON_DECLARE_FIELDS(ReasonValue);

// One further column computed from a decision.
struct ColumnValue {
  std::string Key;
  std::string Type;
  json::Json Value;
  std::string Error;
};
TARQO_JSON_DECLARE_FIELDS(ColumnValue);

// A decision log entry with the service's annotations; the entry's keys
// stand at the decision's own level.
//
// Written with "columns" last (left out when never set, [] when set empty);
// with SortKeysOnMarshal the top-level keys come out in byte order instead.
// Read as a LogEntry first; the agent id, system id, system type and Kafka
// topic default to the labels "id", "system-id", "system-type" and
// "kafka-topic", and a key of the decision's own overrides them, even when
// empty. "decision_type" and "filtered_fields" are not read.
struct Decision {
  v1::LogEntry LogEntry;
  std::string Cursor;
  std::string AgentId;
  std::string SystemId;
  std::string SystemType;
  std::string KafkaTopic;
  std::string PolicyType;
  std::optional<Time> Received;
  std::optional<AllowedValue> Allowed;
  std::optional<ReasonValue> Reason;
  std::optional<std::vector<ColumnValue>> Columns;
  std::vector<std::string> Stacks;
  v1::DecisionType DecisionType = v1::DecisionType::Unknown;
  std::vector<std::string> FilteredFields;
  bool SortKeysOnMarshal = false;  // never written
};
TARQO_JSON_DECLARE_FIELDS(Decision);
Result<std::string> MarshalJSON(const Decision& d);
Error UnmarshalJSON(std::string_view text, Decision& d);

// A stored decision with the time the service processed it; "processed" is
// always the last key, also after sorted keys.
struct ElasticSearchDecision {
  v1::Decision Decision;
  std::optional<Time> Processed;
};
Result<std::string> MarshalJSON(const ElasticSearchDecision& d);
Error UnmarshalJSON(std::string_view text, ElasticSearchDecision& d);

// One page of a decision search.
struct DecisionSearchResult {
  std::vector<ElasticSearchDecision> Items;
  std::string Cursor;
};
TARQO_JSON_DECLARE_FIELDS(DecisionSearchResult);

// The response of a decision search.
struct DecisionsResponse {
  meta::v1::ResponseHeader Header;
  DecisionSearchResult Result;
  void SetRequestId(std::string id) { Header.SetRequestId(std::move(id)); }
};
TARQO_JSON_DECLARE_FIELDS(DecisionsResponse);

}  // namespace tarqo::apis::analysis::v1
