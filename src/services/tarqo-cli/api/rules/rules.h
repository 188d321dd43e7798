// Policy-library rules and the Rego snippets made from them.
//
// The service's policy listing, asked for the metadata kind
// "library-snippet", describes the library's reusable rules. They are read
// into Rule records grouped by rule id (RuleList), narrowed by filters, and
// one of them becomes a snippet: a partial set rule that a policy author
// pastes into a policy,
//
//   enforce[decision] {
//     parameters := {...}
//     data.library.v1.x.y.rule[message] with data.library.parameters as parameters
//     decision := {"allowed": false, "message": message}
//   }
//
// built as a Rego syntax tree and written by the Rego formatter in v0 syntax.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rego/value/value.h"
#include "services/tarqo-cli/api/rules/namespace.h"
#include "services/tarqo-cli/api/rules/parameters.h"
#include "services/tarqo-cli/api/rules/properties.h"
#include "utils/ferrors/result.h"

namespace tarqo::api {
class Client;
}

namespace tarqo::rules {

// How a library rule is called: a Rego expression in which "{{this}}"
// stands for the rule. Only the type "rego" is supported.
struct CallTemplate {
  std::string Type;
  std::string Value;
};

struct RulePolicy {
  rules::CallTemplate Rule;
};

// A JSON document kept as its text (members in their order).
struct RawJSON {
  std::string Text;
  bool empty() const { return Text.empty(); }
};

struct Rule;

// Supplies the decision schema of a rule whose own schema has none: a JSON
// document whose member "decision" holds it, or nothing.
using DecisionSchemaProvider = std::function<Result<std::optional<std::string>>(const Rule&)>;

// The parsed schema of a rule.
struct Schema {
  DecisionSchemaProvider Decision;                  // may be empty
  std::shared_ptr<const rules::Property> Property;  // from the whole document; may be null
  std::optional<ParameterList> Parameters;          // when "parameters" is an array
};

// A decision object entry: a key and Rego source text.
class RuleDecisionItem {
 public:
  virtual ~RuleDecisionItem() = default;
  virtual std::string Key() const = 0;
  virtual std::string Value() const = 0;
};

class RuleDecisionRego : public RuleDecisionItem {
 public:
  std::string Type = "rego";
  std::string ItemKey;
  std::string ItemValue;
  std::string Key() const override { return ItemKey; }
  std::string Value() const override { return ItemValue; }
};

struct DecisionToggle {
  std::string Key;
  bool Value = false;
  std::string Label;
};

// An entry whose value the user switches between labelled choices; the
// first toggle is current until Toggle picks another.
class RuleDecisionToggle : public RuleDecisionItem {
 public:
  std::string Type = "toggle";
  std::string Label;
  std::vector<DecisionToggle> Toggles;

  // The current toggle's key, and "true" or "false" after its value; empty
  // without toggles.
  std::string Key() const override;
  std::string Value() const override;
  const DecisionToggle* CurrentToggle() const;
  // Fails with "could not toggle %q: toggle key %q not found".
  Error Toggle(std::string_view key);

 private:
  size_t current_ = 0;
};

class RuleDecisionList : public std::vector<std::shared_ptr<RuleDecisionItem>> {
 public:
  using std::vector<std::shared_ptr<RuleDecisionItem>>::vector;
  // The decision object: {"allowed": false, "message": message} for an empty
  // list, otherwise one "key": value line per item.
  Result<rego::Term> Ast() const;
};

// Reads the member "decision" of a document: an array of typed items, or a
// JSON schema of the decision object. No document gives the empty list.
Result<RuleDecisionList> UnmarshalDecision(const std::optional<std::string>& document);

// "enforce", "monitor", "ignore".
const std::vector<std::string>& EnforcementTypes();
// Fails with "unknown enforcement type %q" for anything else (case matters).
Error ValidateEnforcementType(std::string_view enforcementType);

// The snippet of one rule; Output writes it as formatted Rego.
struct Snippet {
  std::string Type;  // the enforcement type, the name of the rule's head
  std::string Path;  // the library rule's full reference
  rules::CallTemplate CallTemplate;
  std::optional<rego::Term> Parameters;
  std::optional<rego::Term> Decision;

  Result<std::string> Output() const;
};

struct Rule {
  std::string Type;  // the metadata key the rule was found under
  std::string Path;  // the policy path
  std::string ID;    // the rule's name inside the policy
  std::string SystemTypeName;
  std::string SystemTypeTag;
  rules::Namespace Namespace;  // the path's parts
  std::string Description;
  std::string Title;
  std::string Version;
  RawJSON Schema;  // parameters, properties, decision
  std::optional<RulePolicy> Policy;

  // Used when the schema has no decision of its own.
  DecisionSchemaProvider decisionSchemaProvider;
  // When set, GetSchema returns it instead of reading Schema.
  std::shared_ptr<const rules::Schema> parsedSchema;

  // A bare id matches this id in any namespace; a longer reference matches
  // when its leading parts are exactly the namespace.
  bool Is(std::string_view reference) const;
  // The full reference: the namespace with the id as last part.
  std::string CallPath() const;
  // The policy's call template, or "rego" and "{{this}}[message]".
  rules::CallTemplate CallTemplate() const;
  Rule WithDefaultDecisionSchemaProvider(DecisionSchemaProvider provider) const;
  Result<rules::Schema> GetSchema() const;
  // The decision object term.
  Result<rego::Term> Decision() const;
  // The snippet for an enforcement type and the parameters given (their
  // defaults when none are given; given ones are validated).
  Result<rules::Snippet> Snippet(std::string_view enforcementType,
                                 const std::optional<rego::Term>& parameters) const;
};

// Rules by rule id; each list is sorted by full reference.
using RuleList = std::map<std::string, std::vector<Rule>>;
using RuleListFilter = std::function<bool(const Rule&)>;

// Policy path -> rule id -> metadata key -> metadata value (JSON text).
using PolicyMeta = std::map<std::string, std::map<std::string, std::map<std::string, std::string>>>;

// One rule from its metadata value; fails with "failed to parse %s: %w".
Result<Rule> NewRule(std::string_view path, std::string_view id, std::string_view metadataKey,
                     std::string_view metadataValue);
// The rules under every metadata key that begins with "library-snippet"
// that pass all filters. An entry that cannot be read is skipped with a
// warning on the standard error stream.
RuleList NewRuleList(const PolicyMeta& meta, const std::vector<RuleListFilter>& filters = {});
// Reads the "result" member of a policy listing answer.
Result<PolicyMeta> DecodePolicyMeta(std::string_view body);
// GET v1/policies?metadata=library-snippet, read into a rule list.
Result<RuleList> GetRules(const api::Client& client, const std::vector<RuleListFilter>& filters = {});

RuleList Filter(const RuleList& list, const RuleListFilter& filter);
// The one rule of the list; "no rules found" (ErrNoRulesFound) or "multiple
// possible rules found", then, when qualified, every candidate's full reference.
Result<Rule> SingleRule(const RuleList& list, bool qualified);
const Error& ErrNoRulesFound();

// Offers the rules by title (by title and namespace where an id has several
// rules) with the selection prompt, and returns the chosen rule's full reference.
std::string PromptRuleSelection(const RuleList& list, const std::string& label);

// "kubernetes" matches every rule of that system type; "terraform:2.0" and
// "template.terraform:2.0" only those tagged 2.0.
RuleListFilter SystemTypeFilter(std::string systemType);
RuleListFilter IdFilter(std::string reference);
// The title contains the text, ignoring case.
RuleListFilter TitleFilter(std::string text);
RuleListFilter PackagePrefixFilter(rules::Namespace prefix);

// JSON of the records (Go's encoder: one line, keys omitted when empty).
Result<std::string> EncodeRule(const Rule& rule);
Result<std::string> EncodeRuleList(const RuleList& list);

}  // namespace tarqo::rules
