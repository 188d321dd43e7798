/*
 * Converts decision log entries and annotated decisions to and from JSON, using field tables that
 * pair each key with a struct member. Reading parses the text once into a JSON value, then decodes
 * that same value in passes: the log entry first, the decision's own keys next, and the processing
 * time last for stored decisions. The first pass must precede the second because labels found in
 * the entry supply defaults for the second. Writing encodes a decision through its table,
 * optionally reorders the finished text by key, and only then splices in the processing time.
 */
#include "apis/analysis/v1/analysis.h"

#include <algorithm>
#include <cctype>

#include "json/decode.h"
#include "json/record.h"
#include "json/write.h"

namespace tarqo::apis::analysis::v1 {

// --- DecisionType ----------------------------------------------------------------

std::string_view String(DecisionType t) {
  switch (t) {
    case DecisionType::Allowed: return "ALLOWED";
    case DecisionType::Denied: return "DENIED";
    case DecisionType::Error: return "ERROR";
    case DecisionType::Advice: return "ADVICE";
    default: return "UNKNOWN";
  }
}

Result<json::Json> ToJson(DecisionType t) { return json::String(String(t)); }

// Null leaves t as the caller had it, while a value that is neither null nor a string is a type
// error. Text is compared in upper case, so "denied" becomes "DENIED" and gives Denied.
Error FromJson(const json::Json& v, DecisionType& t) {
  if (v.IsNull()) return Error();
  if (!v.IsString()) return json::TypeMismatch(v, "string");
  std::string s(v.Text());
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  // Set before the loop so that text matching none of the four names, "UNKNOWN" included, ends as
  // Unknown without an error.
  t = DecisionType::Unknown;
  for (auto c : {DecisionType::Allowed, DecisionType::Denied, DecisionType::Error, DecisionType::Advice}) {
    if (s == String(c)) t = c;
  }
  return Error();
}

// --- Field lists -----------------------------------------------------------------

TARQO_JSON_DEFINE_FIELDS(BundleInfo, {"revision", &T::Revision, json::OmitEmpty});
TARQO_JSON_DEFINE_FIELDS(HTTPRequestContext, {"headers", &T::Headers, json::OmitEmpty});
TARQO_JSON_DEFINE_FIELDS(RequestContext, {"http", &T::HTTP, json::OmitEmpty});

// The order here is the order of the written keys, and the same table serves ReadLogEntry, so
// renaming a key changes both what is written and what is accepted.
TARQO_JSON_DEFINE_FIELDS(LogEntry,
                         {"labels", &T::Labels, json::OmitEmpty},
                         {"decision_id", &T::DecisionId, json::OmitEmpty},
                         {"batch_decision_id", &T::BatchDecisionID, json::OmitEmpty},
                         {"revision", &T::Revision, json::OmitEmpty},
                         {"bundles", &T::Bundles, json::OmitEmpty},
                         {"path", &T::Path, json::OmitEmpty},
                         {"query", &T::Query, json::OmitEmpty},
                         {"input", &T::Input, json::OmitEmpty},
                         {"result", &T::Result, json::OmitEmpty},
                         {"erased", &T::Erased, json::OmitEmpty},
                         {"error", &T::Error, json::OmitEmpty},
                         {"requested_by", &T::RequestedBy, json::OmitEmpty},
                         {"timestamp", &T::Timestamp, json::OmitEmpty},
                         {"metrics", &T::Metrics, json::OmitEmpty},
                         {"nd_builtin_cache", &T::NDBuiltinCache, json::OmitEmpty},
                         {"req_id", &T::RequestID, json::OmitEmpty},
                         {"request_context", &T::RequestContext, json::OmitEmpty});

TARQO_JSON_DEFINE_FIELDS(AllowedValue, {"value", &T::Value, json::OmitEmpty}, {"error", &T::Error, json::OmitEmpty});
TARQO_JSON_DEFINE_FIELDS(ReasonValue, {"value", &T::Value, json::OmitEmpty}, {"error", &T::Error, json::OmitEmpty});
// "key" has no OmitEmpty, so a column is written with its key even when that is empty.
TARQO_JSON_DEFINE_FIELDS(ColumnValue,
                         {"key", &T::Key},
                         {"type", &T::Type, json::OmitEmpty},
                         {"value", &T::Value, json::OmitEmpty},
                         {"error", &T::Error, json::OmitEmpty});

// The written form: the table's order, but "columns" last.
TARQO_JSON_DEFINE_FIELDS(Decision,
                         {json::Embed, &T::LogEntry},
                         {"cursor", &T::Cursor, json::OmitEmpty},
                         {"agent_id", &T::AgentId, json::OmitEmpty},
                         {"system_id", &T::SystemId, json::OmitEmpty},
                         {"system_type", &T::SystemType, json::OmitEmpty},
                         {"kafka_topic", &T::KafkaTopic, json::OmitEmpty},
                         {"policy_type", &T::PolicyType, json::OmitEmpty},
                         {"received", &T::Received, json::OmitEmpty},
                         {"allowed", &T::Allowed, json::OmitEmpty},
                         {"reason", &T::Reason, json::OmitEmpty},
                         {"stacks", &T::Stacks, json::OmitEmpty},
                         {"decision_type", &T::DecisionType},
                         {"filtered_fields", &T::FilteredFields, json::OmitEmpty},
                         {"columns", &T::Columns, json::OmitEmpty});

// "items" is written even for a page without results; only the cursor is left out when empty.
TARQO_JSON_DEFINE_FIELDS(DecisionSearchResult, {"items", &T::Items}, {"cursor", &T::Cursor, json::OmitEmpty});
TARQO_JSON_DEFINE_FIELDS(DecisionsResponse, {json::Embed, &T::Header}, {"result", &T::Result});

namespace {

// The keys of a decision that reading takes from the decision's own level.
struct decisionOwnKeys {
  // A further key read at this level needs a member here, a row in the table below and a copy in
  // ReadDecision; without the copy the decoded value is dropped.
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
};
TARQO_JSON_FIELDS(decisionOwnKeys,
                  {"cursor", &T::Cursor},
                  {"agent_id", &T::AgentId},
                  {"system_id", &T::SystemId},
                  {"system_type", &T::SystemType},
                  {"kafka_topic", &T::KafkaTopic},
                  {"policy_type", &T::PolicyType},
                  {"received", &T::Received},
                  {"allowed", &T::Allowed},
                  {"reason", &T::Reason},
                  {"columns", &T::Columns},
                  {"stacks", &T::Stacks});

// Serves both directions: reading picks the one key out of a whole decision, and writing yields a
// one-key object to be joined to the decision's text.
struct processedKey {
  std::optional<Time> Processed;
};
TARQO_JSON_FIELDS(processedKey, {"processed", &T::Processed});

constexpr json::DecodeOptions kKeepNumbers{.useNumber = true};

// Gives an empty string for a missing label, so a default taken from it is the same as a member
// never set.
std::string Label(const std::map<std::string, std::string>& labels, const char* name) {
  auto it = labels.find(name);
  return it == labels.end() ? std::string() : it->second;
}

Error ReadLogEntry(const json::Json& v, LogEntry& e) {
  // Starts from an empty entry so that nothing from an earlier read survives for keys this value
  // lacks.
  e = LogEntry{};
  TARQO_RETURN_IF_ERROR(json::DecodeFields(v, &e, kKeepNumbers));
  if (e.Timestamp && e.Timestamp->IsZero()) e.Timestamp.reset();
  // A null error is no error, as for any value read into an interface.
  if (e.Error.IsNull()) e.Error = json::Json();
  return Error();
}

Error ReadDecision(const json::Json& v, Decision& d) {
  // The reset also clears SortKeysOnMarshal, so a caller that wants sorted output must set it
  // after reading.
  d = Decision{};
  TARQO_RETURN_IF_ERROR(ReadLogEntry(v, d.LogEntry));
  decisionOwnKeys own;
  // These defaults must be in place before DecodeFields runs, which overwrites a member when its
  // key is present. With the label "id" set to "a1" and no "agent_id" key, AgentId is "a1"; with
  // "agent_id":"b2" it is "b2".
  own.AgentId = Label(d.LogEntry.Labels, "id");
  own.SystemId = Label(d.LogEntry.Labels, "system-id");
  own.SystemType = Label(d.LogEntry.Labels, "system-type");
  own.KafkaTopic = Label(d.LogEntry.Labels, "kafka-topic");
  // If this fails, d already holds the log entry, but its own members are still at their defaults.
  TARQO_RETURN_IF_ERROR(json::DecodeFields(v, &own, kKeepNumbers));
  d.Cursor = std::move(own.Cursor);
  d.AgentId = std::move(own.AgentId);
  d.SystemId = std::move(own.SystemId);
  d.SystemType = std::move(own.SystemType);
  d.KafkaTopic = std::move(own.KafkaTopic);
  d.PolicyType = std::move(own.PolicyType);
  d.Received = own.Received;
  if (d.Received && d.Received->IsZero()) d.Received.reset();
  d.Allowed = std::move(own.Allowed);
  d.Reason = std::move(own.Reason);
  d.Columns = std::move(own.Columns);
  d.Stacks = std::move(own.Stacks);
  return Error();
}

// The object's members again with the top-level keys in byte order; the
// members' values are kept as they were written.
Result<std::string> SortTopLevelKeys(std::string_view text) {
  // The values are views into text, which must stay alive until out is built. The map supplies the
  // byte order, and a repeated name keeps its last value.
  std::map<std::string, std::string_view> members;
  json::Decoder dec(text);
  TARQO_RETURN_IF_ERROR(dec.UnmarshalObject([&](std::string_view name, json::Decoder& d) -> Error {
    // The offsets before and after Skip bound the value, so it is copied without being decoded or
    // reformatted. For example {"b":{"z":1,"y":2},"a":3} becomes {"a":3,"b":{"z":1,"y":2}}, the
    // inner order untouched.
    auto from = static_cast<size_t>(d.Offset());
    TARQO_RETURN_IF_ERROR(d.Skip());
    members[std::string(name)] = text.substr(from, static_cast<size_t>(d.Offset()) - from);
    return Error();
  }));
  std::string out = "{";
  for (const auto& [name, value] : members) {
    // A length above 1 means a member already follows the opening brace, so the first one gets no
    // comma.
    if (out.size() > 1) out += ',';
    json::AppendQuoted(out, name, json::Escape::HTMLSafe);
    out += ':';
    out += value;
  }
  out += '}';
  return out;
}

}  // namespace

Result<std::string> MarshalJSON(const LogEntry& e) { return json::EncodeFields(e); }

Error UnmarshalJSON(std::string_view text, LogEntry& e) {
  TARQO_ASSIGN_OR_RETURN(json::Json v, json::DecodeText(text));
  return ReadLogEntry(v, e);
}

Result<std::string> MarshalJSON(const Decision& d) {
  TARQO_ASSIGN_OR_RETURN(std::string text, json::EncodeFields(d));
  if (!d.SortKeysOnMarshal) return text;
  return SortTopLevelKeys(text);
}

Error UnmarshalJSON(std::string_view text, Decision& d) {
  TARQO_ASSIGN_OR_RETURN(json::Json v, json::DecodeText(text));
  return ReadDecision(v, d);
}

Result<std::string> MarshalJSON(const ElasticSearchDecision& d) {
  // Any key sorting is finished inside this call, which is why the time added below stays last.
  TARQO_ASSIGN_OR_RETURN(std::string text, MarshalJSON(d.Decision));
  if (!d.Processed) return text;
  TARQO_ASSIGN_OR_RETURN(std::string processed, json::EncodeFields(processedKey{d.Processed}));
  // Join the two objects: the decision without its closing brace, then the
  // one-key object without its opening brace.
  text.pop_back();
  // An object with no members has shrunk to "{" and takes no comma.
  if (text.size() > 1) text += ',';
  // Copies from index 1, which skips the opening brace and brings the closing one: {"path":"p"}
  // and {"processed":"t"} join as {"path":"p","processed":"t"}.
  text.append(processed, 1);
  return text;
}

Error UnmarshalJSON(std::string_view text, ElasticSearchDecision& d) {
  TARQO_ASSIGN_OR_RETURN(json::Json v, json::DecodeText(text));
  // ReadDecision resets only the nested decision; Processed keeps its former value until the
  // assignment below, also when an error returns early.
  TARQO_RETURN_IF_ERROR(ReadDecision(v, d.Decision));
  processedKey p;
  TARQO_RETURN_IF_ERROR(json::DecodeFields(v, &p));
  // Assigned even when the key was absent, which clears a time left from an earlier read.
  d.Processed = p.Processed;
  return Error();
}

}  // namespace tarqo::apis::analysis::v1
