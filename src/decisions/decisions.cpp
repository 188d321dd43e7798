/*
 * Turns a log entry into a decision record. LogEntryToDecision copies the ids out of the labels,
 * then evaluates the prepared mappings against a document built from the record, fills what they
 * left unset from the result's "outcome", and derives the decision type last. That order matters,
 * as each step reads what the earlier ones set. Values taken from an entry may nest very deeply,
 * so the walks over them keep their own stack on the heap instead of recursing.
 */
#include "decisions/decisions.h"

#include <string>
#include <utility>
#include <vector>

#include "json/compare.h"
#include "utils/sprintf.h"
#include "utils/types/convert.h"
#include "utils/utf8.h"

namespace tarqo::decisions {

namespace {

// Out derives from In, so the configured fields are copied into its base part and the parsed path
// is added beside them. A path that does not parse is no failure here; its error surfaces when the
// path is used.
template <class Out, class In>
Out Prepared(const In& m) {
  Out out;
  static_cast<In&>(out) = m;
  out.ParsedPath = references::NewReference(m.Path, false);
  return out;
}

// The value at a pointer below the entry's result; absent when there is none.
json::Json InResult(const json::Json& result, std::string_view pointer) {
  // A result that is no object and a pointer that leads nowhere both come back as absent, so
  // callers just test for the type they want.
  if (!result.IsObject()) return {};
  Result<json::Json> v = result.Extract(pointer);
  return v.ok() ? *v : json::Json();
}

// A missing label and an empty one look the same to the caller.
std::string Label(const std::map<std::string, std::string>& labels, const std::string& name) {
  auto it = labels.find(name);
  return it == labels.end() ? std::string() : it->second;
}

// The reason text of a value: every non-empty text, number and boolean in
// document order, each after the name of the object member nearest above it
// ("name: "; arrays pass their label on), joined by ", ". Walked with a stack
// of open containers: entries nest as deep as the JSON reader allows.
void AppendReason(const json::Json& root, std::string& out) {
  struct open {
    json::Json container;
    std::vector<std::string> names;  // an object's member names
    // Index of the next member or element. It moves on before the child is walked, so coming back
    // to this container continues with the sibling.
    int64_t next = 0;
    std::string label;  // an array's, passed to its elements
  };
  std::vector<open> stack;
  json::Json v = root;
  std::string label;
  for (;;) {
    if (v.IsObject()) {
      // An object drops the label it came with because its members bring their own: {"n": {"m":
      // 2}} gives "m: 2", without the "n".
      stack.push_back(open{v, v.AsObject().Names(), 0, {}});
    } else if (v.IsArray()) {
      // An array hands its label to its elements: {"b": ["x", "y"]} gives "b: x, b: y".
      stack.push_back(open{v, {}, 0, std::move(label)});
    } else if (!v.IsAbsent() && !v.IsNull()) {
      std::string text = v.IsString() ? std::string(v.Text()) : v.MarshalJSON();  // a number as written, true or false
      // Checked before the separator and label are added, so an empty text leaves no stray "name:
      // " or comma behind.
      if (!text.empty()) {
        if (!out.empty()) out += ", ";
        out += label;
        out += text;
      }
    }
    // The next value of the innermost container that has one.
    for (;;) {
      // A root that is no container ends here too, after its one value has been written.
      if (stack.empty()) return;
      // This reference points into the stack and does not survive a push or pop; both happen after
      // its last use in a round.
      open& top = stack.back();
      if (top.container.IsObject()) {
        if (top.next < static_cast<int64_t>(top.names.size())) {
          const std::string& name = top.names[top.next++];
          v = top.container.AsObject().Value(name);
          // An empty member name clears the label rather than giving a bare ": ".
          label = name.empty() ? "" : name + ": ";
          break;
        }
      } else if (json::Array a = top.container.AsArray(); top.next < a.Len()) {
        v = a.Value(top.next++);
        label = top.label;
        break;
      }
      // This container is used up; the search goes on in the one around it.
      stack.pop_back();
    }
  }
}

// The display text of a value (Json::String's), built with a stack of open
// containers for the same reason.
std::string DisplayText(const json::Json& root) {
  struct open {
    json::File container;
    std::vector<std::string> names;  // an object's member names
    int64_t next = 0;
  };
  // For {"a": [1, 2]} the text grows as {, "a":, [, 1, a comma, 2, ] and }. Opening brackets are
  // written when a container is pushed, closing ones when it has nothing left and is popped.
  std::string out;
  std::vector<open> stack;
  json::File v = root;
  for (;;) {
    if (json::Array a = v.AsArray()) {
      out += '[';
      stack.push_back(open{v, {}, 0});
    } else if (json::Object o = v.AsObject()) {
      out += '{';
      stack.push_back(open{v, o.Names(), 0});
    } else {
      out += v.IsBlob() ? v.AsBlob().String() : v.AsJson().String();
    }
    // The next value of the innermost container that has one.
    for (;;) {
      if (stack.empty()) return out;
      open& top = stack.back();
      if (json::Object o = top.container.AsObject()) {
        if (top.next < static_cast<int64_t>(top.names.size())) {
          // Tested before next moves on, so the comma goes in front of every member but the first.
          if (top.next > 0) out += ',';
          const std::string& name = top.names[top.next++];
          out += Quote(name);
          out += ':';
          v = o.valueImpl(name);
          if (!v.IsBlob() || o.IsBinary()) break;
          out += "<nil>";  // blobs of documents in memory show as nothing
          // Goes on with the next member of the same object; leaving the loop would print the blob
          // as a value.
          continue;
        }
        out += '}';
      } else if (json::Array a = top.container.AsArray(); top.next < a.Len()) {
        if (top.next > 0) out += ',';
        v = a.At(top.next++);
        break;
      } else {
        out += ']';
      }
      stack.pop_back();
    }
  }
}

// json::Equal, with containers compared through a list of pairs still to
// compare instead of recursion.
bool SameValue(const json::Json& a, const json::Json& b) {
  // The order in which pairs are compared does not matter, since the first difference settles the
  // answer. For {"a": [1]} and {"a": [1.0]} the list holds the objects, then the arrays, then the
  // two numbers, which json::Equal finds equal.
  std::vector<std::pair<json::File, json::File>> pending{{a, b}};
  while (!pending.empty()) {
    auto [x, y] = std::move(pending.back());
    pending.pop_back();
    json::Array xa = x.AsArray(), ya = y.AsArray();
    json::Object xo = x.AsObject(), yo = y.AsObject();
    if (xa && ya) {
      if (xa.Len() != ya.Len()) return false;
      for (int64_t i = 0; i < xa.Len(); i++) pending.emplace_back(xa.At(i), ya.At(i));
    } else if (xo && yo) {
      std::vector<std::string> names = xo.Names();
      // Once the lists match, each name can be looked up on both sides. They are compared position
      // by position, which counts on Names() giving equal sets of names in the same order.
      if (names != yo.Names()) return false;
      for (const std::string& n : names) pending.emplace_back(xo.valueImpl(n), yo.valueImpl(n));
    } else if (!json::Equal(x, y)) {  // not two containers of one kind: no recursion
      return false;
    }
  }
  return true;
}

// A found value as the loosely typed value that column conversion reads:
// texts and booleans as themselves, numbers and containers as documents. A
// container becomes its display text here when that is what the column
// reads, so that no conversion recurses through it.
utils::types::Value Loose(const json::Json& v, const std::string& type) {
  if (v.IsString()) return std::string(v.Text());
  if (v.IsBool()) return v.BoolValue();
  // A column without a type is read as text, like "string". For another type the container goes on
  // as a document and the conversion decides about it.
  if ((v.IsArray() || v.IsObject()) && (type.empty() || type == "string")) return DisplayText(v);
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

// Each mapping ends in one of three ways: an error is stored as the value's text, a missing value
// leaves the field unset, and a found one is stored. The ids must already be in d, because the
// document includes them.
void ApplyMappings(const RuleMappings& m, analysis::Decision& d) {
  const json::Json doc = DecisionDocument(d);
  if (m.Allowed) {
    Result<json::Json> v = m.Allowed->ParsedPath.Extract(doc);
    if (!v.ok()) {
      // Storing the error also keeps the caller from falling back to the outcome, which it does
      // just for an unset field.
      d.Allowed = analysis::AllowedValue{std::nullopt, v.error().Message()};
    } else if (!v->IsAbsent()) {
      const json::Json& configured = m.Allowed->Expected;
      // Without an expectation, or with null as one, the value has to be true.
      const json::Json expected = configured.IsAbsent() || configured.IsNull() ? json::Bool(true) : configured;
      bool allowed = SameValue(*v, expected);
      // Negation applies to a value that was found; a missing or unreadable one is not turned into
      // "allowed".
      if (m.Allowed->Negated) allowed = !allowed;
      d.Allowed = analysis::AllowedValue{allowed, ""};
    }
  }
  if (m.Reason) {
    Result<json::Json> v = m.Reason->ParsedPath.Extract(doc);
    if (!v.ok()) {
      d.Reason = analysis::ReasonValue{"", v.error().Message(), json::Json()};
    } else if (!v->IsAbsent()) {
      // An empty text still counts as a reason and prevents the fallback to the outcome's message.
      // The value itself is kept next to its text.
      d.Reason = analysis::ReasonValue{ReasonText(*v), "", *v};
    }
  }
  // Set even when no columns are configured: TypeOf and readers of the record tell an empty list
  // from none at all.
  d.Columns.emplace();
  for (const ColumnMapping& c : m.Columns) {
    Result<json::Json> v = c.ParsedPath.Extract(doc);
    if (!v.ok()) {
      d.Columns->push_back(analysis::ColumnValue{c.Key, c.Type, json::Json(), v.error().Message()});
      continue;
    }
    Result<utils::types::Value> converted = utils::types::ConvertType(Loose(*v, c.Type), c.Type);
    if (!converted.ok()) {
      d.Columns->push_back(analysis::ColumnValue{c.Key, c.Type, json::Json(), converted.error().Message()});
      continue;
    }
    // A column whose path finds nothing is left out, while one that cannot be read or converted
    // stays in the list with its error.
    if (utils::types::IsAbsent(*converted)) continue;
    d.Columns->push_back(analysis::ColumnValue{c.Key, c.Type, ToJson(*converted), ""});
  }
}

// The first source that says something wins: the entry's error, the type stated in the outcome, a
// usable allowed value, then the mere presence of a column list.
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
    // A stated text that is not recognised ends the search; the allowed value is not consulted.
    return analysis::DecisionType::Unknown;
  }
  if (d.Allowed && d.Allowed->Error.empty() && d.Allowed->Value) {
    return *d.Allowed->Value ? analysis::DecisionType::Allowed : analysis::DecisionType::Denied;
  }
  // Holds for an empty list too, so a mapped record without a usable allowed value counts as
  // advice.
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
  AppendReason(v, out);
  return out;
}

json::Object DecisionDocument(const analysis::Decision& d) {
  const analysis::LogEntry& e = d.LogEntry;
  json::Object doc = json::NewObject();
  doc.Set("decision_id", json::String(e.DecisionId));
  // Error and metrics are null when the entry has none, so their paths find a null. Input and
  // result are left out instead, and an input that is an explicit null is kept.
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
  // This format drops trailing zeros of the fraction: a time ending in .120Z is written as .12Z.
  if (e.Timestamp) doc.Set("timestamp", json::String(e.Timestamp->Format(Time::RFC3339Nano)));
  if (d.Received) doc.Set("received", json::String(d.Received->Format(Time::RFC3339Nano)));
  return doc;
}

analysis::Decision LogEntryToDecision(const RuleMappings* mappings, const analysis::LogEntry& entry) {
  analysis::Decision d;
  d.LogEntry = entry;
  // Both ids are needed before the mappings run, which can read them as "agent_id" and
  // "system_id".
  d.AgentId = Label(entry.Labels, "id");
  d.SystemId = Label(entry.Labels, "system-id");

  json::Json stacks = InResult(entry.Result, "/outcome/stacks");
  if (stacks.IsObject()) d.Stacks = stacks.AsObject().Names();

  d.SystemType = Label(entry.Labels, "system-type");
  json::Json systemType = InResult(entry.Result, "/outcome/system_type");
  // The outcome's system type replaces the label whenever it is a text. The policy type below must
  // also be non-empty, otherwise the entry's path is used.
  if (systemType.IsString()) d.SystemType = std::string(systemType.Text());
  json::Json policyType = InResult(entry.Result, "/outcome/policy_type");
  d.PolicyType = policyType.IsString() && !policyType.Text().empty() ? std::string(policyType.Text()) : entry.Path;

  if (mappings != nullptr) ApplyMappings(*mappings, d);

  // Reached with the field unset when there is no mapping or its path found nothing. A mapping
  // that failed has stored its error and is left alone.
  if (!d.Allowed) {
    json::Json allowed = InResult(entry.Result, "/outcome/allowed");
    if (allowed.IsBool()) d.Allowed = analysis::AllowedValue{allowed.BoolValue(), ""};
  }
  if (!d.Reason) {
    json::Json message = InResult(entry.Result, "/outcome/message");
    if (message.IsString()) d.Reason = analysis::ReasonValue{std::string(message.Text()), "", message};
  }
  // Has to come last, as it reads the allowed value and the column list.
  d.DecisionType = TypeOf(d);
  return d;
}

}  // namespace tarqo::decisions
