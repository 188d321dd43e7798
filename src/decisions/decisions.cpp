#include "decisions/decisions.h"

#include <string>
#include <utility>

#include "json/compare.h"
#include "utils/types/convert.h"
#include "utils/utf8.h"

namespace tarqo::decisions {

namespace {

template <class Out, class In>
Out Prepared(const In& m) {
  Out out;
  static_cast<In&>(out) = m;
  out.ParsedPath = references::NewReference(m.Path, false);
  return out;
}

// The value at a pointer below the entry's result; absent when there is none.
json::Json InResult(const json::Json& result, std::string_view pointer) {
  if (!result.IsObject()) return {};
  Result<json::Json> v = result.Extract(pointer);
  return v.ok() ? *v : json::Json();
}

std::string Label(const std::map<std::string, std::string>& labels, const std::string& name) {
  auto it = labels.find(name);
  return it == labels.end() ? std::string() : it->second;
}

void AppendReason(const json::Json& v, const std::string& label, std::string& out) {
  if (v.IsAbsent() || v.IsNull()) return;
  std::string text;
  if (v.IsString()) {
    text = std::string(v.Text());
    if (text.empty()) return;
  } else if (v.IsObject()) {
    json::Object o = v.AsObject();
    for (const std::string& name : o.Names()) AppendReason(o.Value(name), name.empty() ? "" : name + ": ", out);
    return;
  } else if (v.IsArray()) {
    json::Array a = v.AsArray();
    for (int64_t i = 0; i < a.Len(); ++i) AppendReason(a.Value(i), label, out);
    return;
  } else {
    text = v.MarshalJSON();  // a number as written, true or false
  }
  if (!out.empty()) out += ", ";
  out += label;
  out += text;
}

// A found value as the loosely typed value that column conversion reads:
// texts and booleans as themselves, numbers and containers as documents.
utils::types::Value Loose(const json::Json& v) {
  if (v.IsString()) return std::string(v.Text());
  if (v.IsBool()) return v.BoolValue();
  return v;
}

json::Json ToJson(const utils::types::Value& v) {
  if (const auto* b = std::get_if<bool>(&v)) return json::Bool(*b);
  if (const auto* i = std::get_if<int64_t>(&v)) return json::Float(*i);
  if (const auto* f = std::get_if<double>(&v)) return json::Float(*f);
  if (const auto* s = std::get_if<std::string>(&v)) return json::String(*s);
  if (const auto* t = std::get_if<Time>(&v)) return json::String(t->Format(Time::RFC3339Nano));
  if (const auto* j = std::get_if<json::Json>(&v)) return *j;
  return {};
}

void ApplyMappings(const RuleMappings& m, analysis::Decision& d) {
  const json::Json doc = DecisionDocument(d);
  if (m.Allowed) {
    Result<json::Json> v = m.Allowed->ParsedPath.Extract(doc);
    if (!v.ok()) {
      d.Allowed = analysis::AllowedValue{std::nullopt, v.error().Message()};
    } else if (!v->IsAbsent()) {
      const json::Json& configured = m.Allowed->Expected;
      const json::Json expected = configured.IsAbsent() || configured.IsNull() ? json::Bool(true) : configured;
      bool allowed = json::Equal(*v, expected);
      if (m.Allowed->Negated) allowed = !allowed;
      d.Allowed = analysis::AllowedValue{allowed, ""};
    }
  }
  if (m.Reason) {
    Result<json::Json> v = m.Reason->ParsedPath.Extract(doc);
    if (!v.ok()) {
      d.Reason = analysis::ReasonValue{"", v.error().Message(), json::Json()};
    } else if (!v->IsAbsent()) {
      d.Reason = analysis::ReasonValue{ReasonText(*v), "", *v};
    }
  }
  d.Columns.emplace();
  for (const ColumnMapping& c : m.Columns) {
    Result<json::Json> v = c.ParsedPath.Extract(doc);
    if (!v.ok()) {
      d.Columns->push_back(analysis::ColumnValue{c.Key, c.Type, json::Json(), v.error().Message()});
      continue;
    }
    Result<utils::types::Value> converted = utils::types::ConvertType(Loose(*v), c.Type);
    if (!converted.ok()) {
      d.Columns->push_back(analysis::ColumnValue{c.Key, c.Type, json::Json(), converted.error().Message()});
      continue;
    }
    if (utils::types::IsAbsent(*converted)) continue;
    d.Columns->push_back(analysis::ColumnValue{c.Key, c.Type, ToJson(*converted), ""});
  }
}

analysis::DecisionType TypeOf(const analysis::Decision& d) {
  const analysis::LogEntry& e = d.LogEntry;
  if (!e.Error.IsAbsent() && !e.Error.IsNull()) return analysis::DecisionType::Error;
  json::Json stated = InResult(e.Result, "/outcome/decision_type");
  if (stated.IsString()) {
    const std::string t = utf8::ToUpper(stated.Text());
    if (t == "ERROR") return analysis::DecisionType::Error;
    if (t == "ALLOWED") return analysis::DecisionType::Allowed;
    if (t == "DENIED") return analysis::DecisionType::Denied;
    if (t == "ADVICE") return analysis::DecisionType::Advice;
    return analysis::DecisionType::Unknown;
  }
  if (d.Allowed && d.Allowed->Error.empty() && d.Allowed->Value) {
    return *d.Allowed->Value ? analysis::DecisionType::Allowed : analysis::DecisionType::Denied;
  }
  if (d.Columns) return analysis::DecisionType::Advice;
  return analysis::DecisionType::Unknown;
}

}  // namespace

RuleMappings NewRuleMappings(const std::optional<systems::AllowedMapping>& allowed,
                             const std::optional<systems::ReasonMapping>& reason,
                             const std::vector<systems::ColumnMapping>& columns) {
  RuleMappings out;
  if (allowed) out.Allowed = Prepared<AllowedMapping>(*allowed);
  if (reason) out.Reason = Prepared<ReasonMapping>(*reason);
  out.Columns.reserve(columns.size());
  for (const systems::ColumnMapping& c : columns) out.Columns.push_back(Prepared<ColumnMapping>(c));
  return out;
}

RuleMappings NewRuleMappings(const systems::RuleDecisionMappings& m) {
  return NewRuleMappings(m.Allowed, m.Reason, m.Columns);
}

std::string ReasonText(const json::Json& v) {
  std::string out;
  AppendReason(v, "", out);
  return out;
}

json::Object DecisionDocument(const analysis::Decision& d) {
  const analysis::LogEntry& e = d.LogEntry;
  json::Object doc = json::NewObject();
  doc.Set("decision_id", json::String(e.DecisionId));
  doc.Set("error", e.Error.IsAbsent() ? json::Null() : e.Error);
  doc.Set("metrics", e.Metrics.IsAbsent() ? json::Null() : json::Json(e.Metrics));
  doc.Set("path", json::String(e.Path));
  doc.Set("query", json::String(e.Query));
  doc.Set("requested_by", json::String(e.RequestedBy));
  doc.Set("revision", json::String(e.Revision));
  doc.Set("system_id", json::String(d.SystemId));
  doc.Set("agent_id", json::String(d.AgentId));
  if (!e.Input.IsAbsent()) doc.Set("input", e.Input);
  if (!e.Result.IsAbsent()) doc.Set("result", e.Result);
  json::Object labels = json::NewObject();
  for (const auto& [k, v] : e.Labels) labels.Set(k, json::String(v));
  doc.Set("labels", labels);
  json::Object bundles = json::NewObject();
  for (const auto& [name, b] : e.Bundles) bundles.Set(name, json::NewObject({{"revision", json::String(b.Revision)}}));
  doc.Set("bundles", bundles);
  json::Array erased = json::NewArraySlice();
  for (const std::string& f : e.Erased) erased.Append(json::String(f));
  doc.Set("erased", erased);
  if (e.Timestamp) doc.Set("timestamp", json::String(e.Timestamp->Format(Time::RFC3339Nano)));
  if (d.Received) doc.Set("received", json::String(d.Received->Format(Time::RFC3339Nano)));
  return doc;
}

analysis::Decision LogEntryToDecision(const RuleMappings* mappings, const analysis::LogEntry& entry) {
  analysis::Decision d;
  d.LogEntry = entry;
  d.AgentId = Label(entry.Labels, "id");
  d.SystemId = Label(entry.Labels, "system-id");

  json::Json stacks = InResult(entry.Result, "/outcome/stacks");
  if (stacks.IsObject()) d.Stacks = stacks.AsObject().Names();

  d.SystemType = Label(entry.Labels, "system-type");
  json::Json systemType = InResult(entry.Result, "/outcome/system_type");
  if (systemType.IsString()) d.SystemType = std::string(systemType.Text());
  json::Json policyType = InResult(entry.Result, "/outcome/policy_type");
  d.PolicyType = policyType.IsString() && !policyType.Text().empty() ? std::string(policyType.Text()) : entry.Path;

  if (mappings != nullptr) ApplyMappings(*mappings, d);

  if (!d.Allowed) {
    json::Json allowed = InResult(entry.Result, "/outcome/allowed");
    if (allowed.IsBool()) d.Allowed = analysis::AllowedValue{allowed.BoolValue(), ""};
  }
  if (!d.Reason) {
    json::Json message = InResult(entry.Result, "/outcome/message");
    if (message.IsString()) d.Reason = analysis::ReasonValue{std::string(message.Text()), "", message};
  }
  d.DecisionType = TypeOf(d);
  return d;
}

}  // namespace tarqo::decisions
