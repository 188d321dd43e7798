/*
 * Turns the snippet metadata held in policies into rules, then filters them, picks one and answers
 * questions about it. GetRules fetches the text, DecodePolicyMeta splits it by path, id and
 * metadata key, and NewRuleList calls NewRule on each snippet entry. The resulting list groups
 * rules by id, since the same id may occur under several paths, and the filters and selection
 * functions work on that grouping. A rule carries its schema as plain text; GetSchema interprets
 * it when asked, and Decision builds on GetSchema.
 */
#include <algorithm>
#include <iostream>

#include "jsonquery/jsonquery.h"
#include "json/mismatch.h"
#include "json/record.h"
#include "services/tarqo-cli/api/client.h"
#include "services/tarqo-cli/api/rules/prompts.h"
#include "services/tarqo-cli/api/rules/rules.h"
#include "services/tarqo-cli/cmd/cmdutil/helpers.h"
#include "utils/sprintf.h"

namespace tarqo::rules {

// The schema is kept as the text it came with.
Result<std::string> MarshalJSON(const RawJSON& r) { return r.Text; }
Error UnmarshalJSON(std::string_view text, RawJSON& r) {
  // The view may point into a buffer that does not outlive the decoding, so the text is copied.
  r.Text = std::string(text);
  return {};
}
// Only text of zero length is empty; a schema written as {} is not.
bool IsEmptyJson(const RawJSON& r) { return r.Text.empty(); }

TARQO_JSON_FIELDS(CallTemplate, {"type", &T::Type}, {"value", &T::Value});
TARQO_JSON_FIELDS(RulePolicy, {"rule", &T::Rule});
// One table serves both NewRule's decoding and EncodeRule's output, so changing a key here changes
// what is read as well as what is written.
TARQO_JSON_FIELDS(Rule, {"type", &T::Type, json::OmitEmpty}, {"path", &T::Path, json::OmitEmpty},
                  {"id", &T::ID, json::OmitEmpty}, {"systemTypeName", &T::SystemTypeName, json::OmitEmpty},
                  {"systemTypeTag", &T::SystemTypeTag, json::OmitEmpty},
                  {"namespace", &T::Namespace, json::OmitEmpty},
                  {"description", &T::Description, json::OmitEmpty}, {"title", &T::Title, json::OmitEmpty},
                  {"version", &T::Version, json::OmitEmpty}, {"schema", &T::Schema, json::OmitEmpty},
                  {"policy", &T::Policy, json::OmitEmpty});

namespace {

// Used both to ask the client for policies and as the prefix test in NewRuleList. It has no
// trailing slash, so a bare "library-snippet" matches as well as "library-snippet/" with a type
// name.
constexpr std::string_view kSnippetKey = "library-snippet";

std::string LowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Only the bytes A to Z change, so the bytes of multibyte UTF-8 characters stay intact.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The member text of an object as the record decoder picks it: the last
// member with the name, or failing that with the name in other case.
std::optional<std::string> MemberRaw(std::string_view objectText, std::string_view name) {
  // Both are overwritten at each match, which is how the last one wins:
  // {"Schema":1,"schema":2,"SCHEMA":3} leaves exact at 2 and folded at 3, and 2 is returned.
  std::optional<std::string> exact, folded;
  jsonquery::Parse(objectText).ForEach([&](const jsonquery::Result& key, const jsonquery::Result& value) {
    if (key.str == name) {
      exact = value.raw;
    } else if (LowerASCII(key.str) == LowerASCII(name)) {
      folded = value.raw;
    }
    return true;
  });
  return exact ? exact : folded;
}

// The system type name and tag of a rule, from its metadata key and path.
std::pair<std::string, std::string> ruleSystemType(std::string_view path, std::string_view key) {
  std::string name, tag;
  constexpr std::string_view keyPrefix = "library-snippet/";
  // A type name in the key comes first: "library-snippet/foo" gives "foo". The system type path
  // below only fills in a name that is still empty.
  if (key.starts_with(keyPrefix)) name = key.substr(keyPrefix.size());
  constexpr std::string_view systemTypes = "global/systemtypes/";
  constexpr std::string_view library = "library/v1/";
  // The size test demands text after the prefix, because the third path part is read below.
  if (path.starts_with(systemTypes) && path.size() > systemTypes.size()) {
    Namespace parts = NamespaceFromPath(path);
    std::string_view part = parts[2];
    size_t colon = part.find(':');
    std::string typeName(part.substr(0, colon));
    if (name.empty()) name = typeName;
    // The tag belongs to the type in the path, so it is taken only if the names agree. For the
    // path part "foo:v2", the key "library-snippet" or "library-snippet/foo" gives foo and v2,
    // while "library-snippet/bar" gives bar without a tag.
    if (colon != std::string_view::npos && name == typeName) tag = part.substr(colon + 1);
  } else if (path.starts_with(library) && path.size() > library.size()) {
    // Here the path overrides a name from the key, and the tag stays empty.
    name = NamespaceFromPath(path)[2];
  }
  return {name, tag};
}

}  // namespace

// ---- reading ----

Result<Rule> NewRule(std::string_view path, std::string_view id, std::string_view metadataKey,
                     std::string_view metadataValue) {
  Rule r;
  if (Error e = json::Unmarshal(metadataValue, &r)) {
    return Errorf("failed to parse %s: %w", id, json::MismatchInWords(e, "the rule's metadata"));
  }
  if (!r.Schema.empty()) {
    // Keep the schema's members in the order its author wrote them.
    if (auto raw = MemberRaw(metadataValue, "schema")) r.Schema.Text = *raw;
  }
  // These assignments must follow the decoding: the metadata may hold members of the same names,
  // and where the rule was found takes precedence over what it says about itself.
  r.Path = std::string(path);
  r.ID = std::string(id);
  r.Type = std::string(metadataKey);
  r.Namespace = NamespaceFromPath(path);
  std::tie(r.SystemTypeName, r.SystemTypeTag) = ruleSystemType(path, metadataKey);
  return r;
}

RuleList NewRuleList(const PolicyMeta& meta, const std::vector<RuleListFilter>& filters) {
  RuleList out;
  for (const auto& [path, ids] : meta) {
    for (const auto& [id, keys] : ids) {
      for (const auto& [key, value] : keys) {
        if (!key.starts_with(kSnippetKey)) continue;
        auto rule = NewRule(path, id, key, value);
        if (!rule.ok()) {
          // One unreadable entry costs a warning and is skipped, so the other rules can still be
          // listed.
          std::cerr << Sprintf("WARNING: processing rules: %s\n", rule.error());
          continue;
        }
        // A rule has to pass all filters; with no filters every rule is kept.
        if (!std::all_of(filters.begin(), filters.end(), [&](const RuleListFilter& f) { return f(*rule); })) {
          continue;
        }
        // The entry is created only once a rule has passed, so no id is left with an empty list
        // and an empty map means that no rule was found.
        auto& list = out[id];
        list.push_back(std::move(*rule));
        if (list.size() > 1) {
          // Sorting by call path fixes the order among rules that share an id; the stable sort
          // leaves rules with equal call paths in the order they arrived.
          std::stable_sort(list.begin(), list.end(),
                           [](const Rule& a, const Rule& b) { return a.CallPath() < b.CallPath(); });
        }
      }
    }
  }
  return out;
}

namespace {
using PolicyMetaShape = std::map<std::string, std::map<std::string, std::map<std::string, RawJSON>>>;
struct PolicyListing {
  PolicyMetaShape Result;
};
TARQO_JSON_FIELDS(PolicyListing, {"result", &T::Result});
}  // namespace

Result<PolicyMeta> DecodePolicyMeta(std::string_view body) {
  // The decoder checks the shape; the texts are taken from the answer as written.
  PolicyListing shape;
  // The walk below reports no errors of its own, so an answer of the wrong shape has to be stopped
  // here.
  if (Error e = json::Unmarshal(body, &shape)) {
    return Errorf("could not unmarshal policy meta: %w", json::MismatchInWords(e, "the answer"));
  }
  PolicyMeta meta;
  jsonquery::Get(body, "result").ForEach([&](const jsonquery::Result& path, const jsonquery::Result& ids) {
    ids.ForEach([&](const jsonquery::Result& id, const jsonquery::Result& keys) {
      keys.ForEach([&](const jsonquery::Result& key, const jsonquery::Result& value) {
        // The raw text is stored so that NewRule can later recover the schema as it was written.
        // For a repeated key the last value stays.
        meta[path.str][id.str][key.str] = value.raw;
        return true;
      });
      return true;
    });
    return true;
  });
  return meta;
}

Result<RuleList> GetRules(const api::Client& client, const std::vector<RuleListFilter>& filters) {
  // A failed request or an undecodable answer ends the whole call, unlike a single bad rule, which
  // NewRuleList skips.
  TARQO_ASSIGN_OR_RETURN(std::string body, client.GetPolicies(kSnippetKey, ""));
  TARQO_ASSIGN_OR_RETURN(PolicyMeta meta, DecodePolicyMeta(body));
  return NewRuleList(meta, filters);
}

// ---- lists and filters ----

RuleList Filter(const RuleList& list, const RuleListFilter& filter) {
  RuleList out;
  for (const auto& [id, rules] : list) {
    for (const auto& r : rules) {
      // Indexing only on a match keeps ids without a passing rule out of the result, which
      // SingleRule's test for an empty list depends on.
      if (filter(r)) out[id].push_back(r);
    }
  }
  return out;
}

const Error& ErrNoRulesFound() {
  // Allocated once and never freed, so the reference stays valid during exit.
  static const Error* e = new Error(Error::New("no rules found"));
  return *e;
}

Result<Rule> SingleRule(const RuleList& list, bool qualified) {
  if (list.empty()) return ErrNoRulesFound();
  // A single id is not enough, as it may stand for several rules at different paths; its list must
  // hold exactly one too.
  if (list.size() == 1 && list.begin()->second.size() == 1) return list.begin()->second.front();
  std::string msg = "multiple possible rules found";
  if (qualified) {
    std::string refs;
    // Lists one call path per line, giving the user references that tell the candidates apart.
    for (const auto& [id, rules] : list) {
      for (const auto& r : rules) refs += r.CallPath() + "\n";
    }
    msg += Sprintf("\n\nConsider using a fully qualified rule ID:\n%s", refs);
  }
  return Error::New(msg);
}

std::string PromptRuleSelection(const RuleList& list, const std::string& label) {
  std::map<std::string, std::string> choices;
  for (const auto& [id, rules] : list) {
    for (const auto& r : rules) {
      // The title suffices while the id has one rule; otherwise the namespace is added in
      // parentheses to separate rules of the same id.
      std::string text = rules.size() == 1 ? r.Title : Sprintf("%s(%s)", r.Title, Reference(r.Namespace));
      choices[text] = r.CallPath();
    }
  }
  std::vector<std::string> options;
  // The options come out sorted by their text, since they are read from the map and not from the
  // rule list.
  for (const auto& [text, ref] : choices) options.push_back(text);
  std::string chosen = Prompts().Select(label, options);
  auto it = choices.find(chosen);
  // An answer that is not among the choices is handed back as it is, so the result need not be a
  // call path.
  return it == choices.end() ? chosen : it->second;
}

RuleListFilter SystemTypeFilter(std::string systemType) {
  // "template.foo:v1" becomes the name foo and the tag v1. Without a tag, as in "foo" or "foo:",
  // rules of that type match whatever their tag.
  size_t colon = systemType.find(':');
  std::string name = systemType.substr(0, colon);
  std::string tag = colon == std::string::npos ? "" : systemType.substr(colon + 1);
  if (name.starts_with("template.")) name = name.substr(9);
  return [name, tag](const Rule& r) { return r.SystemTypeName == name && (tag.empty() || r.SystemTypeTag == tag); };
}

RuleListFilter IdFilter(std::string reference) {
  return [reference = std::move(reference)](const Rule& r) { return r.Is(reference); };
}

RuleListFilter TitleFilter(std::string text) {
  // Matches the text anywhere in the title, ignoring case; the search text is lowered once, when
  // the filter is made.
  return [text = cmdutil::ToLower(text)](const Rule& r) { return cmdutil::ToLower(r.Title).find(text) != std::string::npos; };
}

RuleListFilter PackagePrefixFilter(rules::Namespace prefix) {
  return [prefix = std::move(prefix)](const Rule& r) { return HasPrefix(r.Namespace, prefix); };
}

// ---- one rule ----

bool Rule::Is(std::string_view reference) const {
  auto parts = NamespaceFromString(reference);
  // A reference that cannot be parsed matches no rule instead of raising an error.
  if (!parts.ok() || parts->empty()) return false;
  const rules::Namespace& p = *parts;
  // A bare id matches in whatever namespace the rule lives, so several rules may answer to it.
  if (p.size() == 1) return ID == p[0];
  // The last part is the id and the rest must equal the whole namespace: the parts a, b, c match
  // id c in namespace a, b, but not in b alone.
  if (Namespace.size() != p.size() - 1) return false;
  for (size_t i = 0; i < Namespace.size(); i++) {
    if (Namespace[i] != p[i]) return false;
  }
  return ID == p.back();
}

std::string Rule::CallPath() const { return Reference(Namespace, ID); }

rules::CallTemplate Rule::CallTemplate() const {
  if (Policy) return Policy->Rule;
  return {"rego", "{{this}}[message]"};
}

Rule Rule::WithDefaultDecisionSchemaProvider(DecisionSchemaProvider provider) const {
  // The provider is set on a copy, so the original rule keeps its own.
  Rule copy = *this;
  copy.decisionSchemaProvider = std::move(provider);
  return copy;
}

Result<rules::Schema> Rule::GetSchema() const {
  // A schema set beforehand is returned as it is. This method does not store its own result, so
  // otherwise the text is read anew on each call.
  if (parsedSchema) return *parsedSchema;
  rules::Schema s;
  if (Schema.empty()) return s;
  const std::string& text = Schema.Text;
  jsonquery::Result doc = jsonquery::Parse(text);
  if (doc.Get("decision").Exists()) {
    // The lambda holds its own copy of the text because it may outlive this rule. It returns the
    // whole schema document, not just the "decision" member.
    s.Decision = [text](const Rule&) -> Result<std::optional<std::string>> { return std::optional(text); };
  } else {
    // The provider may be unset, so Decision tests for it before calling.
    s.Decision = decisionSchemaProvider;
  }
  if (jsonquery::Result params = doc.Get("parameters"); params.IsArray()) {
    std::vector<std::string> descriptions;
    for (const auto& p : params.Array()) descriptions.push_back(p.raw);
    auto list = NewParameterList(descriptions);
    if (!list.ok()) return Errorf("getting parameters from schema: %w", list.error());
    s.Parameters = std::move(*list);
  }
  // This is null when the document has neither "type" nor "parameters", so callers must check it.
  s.Property = NewProperty(text);
  return s;
}

Result<rego::Term> Rule::Decision() const {
  auto s = GetSchema();
  if (!s.ok()) return Errorf("could not parse rule schema for decision: %w", s.error());
  // Stays without a value when there is no decision source; UnmarshalDecision is then still called
  // and settles what that means.
  std::optional<std::string> doc;
  if (s->Decision) {
    auto d = s->Decision(*this);
    if (!d.ok()) return Errorf("could not get schema from decision schema provider: %w", d.error());
    doc = std::move(*d);
  }
  auto list = UnmarshalDecision(doc);
  if (!list.ok()) return Errorf("could not unmarshal decision schema: %w", list.error());
  return list->Ast();
}

// ---- JSON ----

Result<std::string> EncodeRule(const Rule& rule) { return json::Encode(rule); }
Result<std::string> EncodeRuleList(const RuleList& list) { return json::Encode(list); }

}  // namespace tarqo::rules
