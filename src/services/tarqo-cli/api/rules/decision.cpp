// Decision objects of snippets: read from a decision schema (an array of
// typed items, or a JSON schema of the object) and turned into a Rego term.
#include <set>

#include "jsonquery/jsonquery.h"
#include "json/record.h"
#include "rego/syntax/parser.h"
#include "rego/value/value.h"
#include "services/tarqo-cli/api/rules/rules.h"
#include "utils/sprintf.h"

namespace tarqo::rules {

namespace wire {

// The JSON forms of the decision items.
struct RuleDecisionRego {
  // The JSON is read into this plain struct first; unmarshalDecisionArray then copies the texts
  // into the item class of the outer namespace, where key and value become ItemKey and ItemValue.
  std::string Type;
  std::string Key;
  std::string Value;
};
TARQO_JSON_FIELDS(RuleDecisionRego, {"type", &T::Type}, {"key", &T::Key}, {"value", &T::Value});

struct RuleDecisionToggle {
  std::string Type;
  std::string Label;
  // The entries already have the type the item class holds, so the whole list can be moved over
  // without conversion.
  std::vector<DecisionToggle> Toggles;
};

}  // namespace wire

TARQO_JSON_FIELDS(DecisionToggle, {"key", &T::Key}, {"value", &T::Value}, {"label", &T::Label});

namespace wire {
TARQO_JSON_FIELDS(RuleDecisionToggle, {"type", &T::Type}, {"label", &T::Label}, {"toggles", &T::Toggles});
}  // namespace wire

namespace {

// What gjson calls the kinds of JSON values; a missing value reads as null.
std::string_view KindName(jsonquery::Type t) {
  switch (t) {
    // Absent shares the Null case, so a document with no "decision" member is reported by
    // UnmarshalDecision as type Null.
    case jsonquery::Type::Absent:
    case jsonquery::Type::Null: return "Null";
    case jsonquery::Type::False: return "False";
    case jsonquery::Type::True: return "True";
    case jsonquery::Type::Number: return "Number";
    case jsonquery::Type::String: return "String";
    case jsonquery::Type::JSON: return "JSON";
  }
  return "Null";
}

// Both ParseTerm calls in Ast take these options, so the fallback term and the built term are read
// under the same Rego version.
rego::ParserOptions V0() {
  rego::ParserOptions o;
  o.version = rego::RegoVersion::V0;
  return o;
}

// Peeks at "type" to choose the wire struct, then decodes the whole element from its raw JSON.
// Items keep the array's order, which is also the order Ast writes them in. The first bad element
// ends the reading with an error, so no partial list is returned.
Result<RuleDecisionList> unmarshalDecisionArray(const jsonquery::Result& decision) {
  RuleDecisionList out;
  for (const jsonquery::Result& elem : decision.Array()) {
    std::string type = elem.Get("type").String();
    if (type == "rego") {
      wire::RuleDecisionRego w;
      if (Error e = json::Unmarshal(std::string_view(elem.raw), &w)) {
        return Errorf("could not unmarshal decision item type %q: %w", type, e);
      }
      auto item = std::make_shared<RuleDecisionRego>();
      item->Type = w.Type;
      item->ItemKey = w.Key;
      item->ItemValue = w.Value;
      out.push_back(item);
    } else if (type == "toggle") {
      wire::RuleDecisionToggle w;
      if (Error e = json::Unmarshal(std::string_view(elem.raw), &w)) {
        return Errorf("could not unmarshal decision item type %q: %w", type, e);
      }
      auto item = std::make_shared<RuleDecisionToggle>();
      item->Type = w.Type;
      item->Label = w.Label;
      item->Toggles = std::move(w.Toggles);
      out.push_back(item);
    } else {
      return Errorf("unknown decision item type %q", type);
    }
  }
  return out;
}

// The decision given as a JSON schema of the object: one entry per member
// of "properties", except the first required name of every "oneOf"
// alternative after the first.
RuleDecisionList unmarshalDecisionObject(const jsonquery::Result& decision) {
  std::set<std::string> excluded;
  auto alternatives = decision.Get("oneOf");
  if (alternatives.IsArray()) {
    auto alts = alternatives.Array();
    // Starts at 1 so that the first alternative's name stays. With "oneOf" requiring ["allowed"]
    // and then ["enforced"], only "enforced" goes into the excluded set and "allowed" keeps its
    // entry.
    for (size_t i = 1; i < alts.size(); i++) {
      auto first = alts[i].Get("required").Array();
      if (alts[i].Get("required").IsArray() && !first.empty()) excluded.insert(first.front().String());
    }
  }
  RuleDecisionList out;
  auto properties = decision.Get("properties");
  // Without a "properties" object the list stays empty, and Ast then answers with its fixed
  // allowed/message term.
  if (!properties.IsObject()) return out;
  properties.ForEach([&](const jsonquery::Result& key, const jsonquery::Result& schema) {
    const std::string& name = key.str;
    if (excluded.contains(name)) return true;
    jsonquery::Result v = schema.Get("const");
    // "const" wins; "default" is looked at only when there is no "const".
    if (!v.Exists()) v = schema.Get("default");
    std::string type = schema.Get("type").String();
    std::string value;
    if (type == "boolean") {
      // Anything but a JSON true, a missing value included, gives false.
      value = v.type == jsonquery::Type::True ? "true" : "false";
    } else if (type == "array") {
      // Array members start out empty whatever v holds. The empty set must be written set(),
      // because {} is an empty object in Rego.
      value = schema.Get("uniqueItems").type == jsonquery::Type::True ? "set()" : "[]";
    } else if (name == "message") {
      // Left unquoted on purpose: the text becomes a reference to the Rego variable message, as in
      // Ast's fallback term, and not a string.
      value = "message";
    } else {
      // Quoting makes the text one Rego string literal, since Ast pastes values in unquoted.
      value = rego::QuoteString(v.String());
    }
    auto item = std::make_shared<RuleDecisionRego>();
    item->ItemKey = name;
    item->ItemValue = std::move(value);
    out.push_back(item);
    return true;
  });
  return out;
}

}  // namespace

std::string RuleDecisionToggle::Key() const {
  const DecisionToggle* t = CurrentToggle();
  return t ? t->Key : "";
}

std::string RuleDecisionToggle::Value() const {
  const DecisionToggle* t = CurrentToggle();
  if (!t) return "";
  return t->Value ? "true" : "false";
}

// The bounds check also covers an empty Toggles, in which case Key and Value both give an empty
// text. The pointer refers into Toggles, so it must not be kept across a change to that vector.
const DecisionToggle* RuleDecisionToggle::CurrentToggle() const {
  return current_ < Toggles.size() ? &Toggles[current_] : nullptr;
}

// Selects by key; with duplicate keys the first one wins. When no key matches, the earlier
// selection stays as it was.
Error RuleDecisionToggle::Toggle(std::string_view key) {
  for (size_t i = 0; i < Toggles.size(); i++) {
    if (Toggles[i].Key == key) {
      current_ = i;
      return {};
    }
  }
  return Errorf("could not toggle %q: toggle key %q not found", Label, key);
}

// Builds the source text of a Rego object and parses it. Keys are quoted, but values go in as they
// are, so they must already be Rego text such as true, set() or message. Items allowed/false and
// message/message give {"allowed": false, "message": message} apart from line breaks.
Result<rego::Term> RuleDecisionList::Ast() const {
  if (empty()) return rego::ParseTerm(R"({"allowed": false, "message": message})", V0());
  std::string text = "{\n";
  for (size_t i = 0; i < size(); i++) {
    if (i > 0) text += ",\n";
    text += rego::QuoteString((*this)[i]->Key()) + ": " + (*this)[i]->Value();
  }
  text += "\n}";
  return rego::ParseTerm(text, V0());
}

Result<RuleDecisionList> UnmarshalDecision(const std::optional<std::string>& document) {
  // No document at all is a valid case and gives an empty list, while a document whose "decision"
  // is neither object nor array is an error.
  if (!document) return RuleDecisionList{};
  jsonquery::Result decision = jsonquery::Get(*document, "decision");
  if (decision.IsObject()) return unmarshalDecisionObject(decision);
  if (decision.IsArray()) return unmarshalDecisionArray(decision);
  return Errorf("unknown decision schema type: %s", KindName(decision.type));
}

const std::vector<std::string>& EnforcementTypes() {
  // Allocated once and never freed, so the returned reference stays valid even while other static
  // objects are being destroyed at exit.
  static const auto* types = new std::vector<std::string>{"enforce", "monitor", "ignore"};
  return *types;
}

// The comparison is exact and case-sensitive: "enforce" passes, "Enforce" does not.
Error ValidateEnforcementType(std::string_view enforcementType) {
  for (const auto& t : EnforcementTypes()) {
    if (t == enforcementType) return {};
  }
  return Errorf("unknown enforcement type %q", enforcementType);
}

}  // namespace tarqo::rules
