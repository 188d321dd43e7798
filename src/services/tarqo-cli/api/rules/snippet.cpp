// Snippets: the Rego rule that enforces a library rule with chosen parameters.
#include "rego/syntax/format.h"
#include "rego/syntax/parser.h"
#include "services/tarqo-cli/api/rules/rules.h"
#include "utils/sprintf.h"

namespace tarqo::rules {

namespace {

// Shared by both parses below. Output formats with the same version, so text and syntax tree agree
// on the v0 rule form, whose bodies need no "if".
rego::ParserOptions V0Options() {
  rego::ParserOptions o;
  o.version = rego::RegoVersion::V0;
  return o;
}

// The data reference of a full reference (which may begin with a bracket).
std::string DataRef(const std::string& reference) {
  // A dot before a bracket would not parse: `["a-b"].c` has to become `data["a-b"].c`, while
  // `library.v1` becomes `data.library.v1`.
  if (!reference.empty() && reference[0] == '[') return "data" + reference;
  return "data." + reference;
}

// Appends `name := term`.
Error appendAssignmentToRule(rego::Rule& rule, const std::string& name, const rego::Term& term) {
  auto wrap = [&](Error e) { return Errorf("could not create assignment term for %q: %w", name, e); };
  // Parsing a small template yields an assignment expression of the right shape; its empty object
  // is only a placeholder for the real term.
  auto expr = rego::ParseExpr(Sprintf("%s := {\n}", name), V0Options());
  if (!expr.ok()) return wrap(Errorf("could not parse template expression: %w", expr.error()));
  if (!expr->IsAssignment() || expr->terms.size() != 3) {
    return wrap(Errorf("could not assert expression terms: %v", expr->String()));
  }
  // The terms are the operator, the left side and the right side, so index 2 is the value; the
  // check above guarantees that it exists.
  expr->terms[2] = term;
  rule.body.push_back(std::move(*expr));
  return {};
}

// Appends the call of the library rule: its call template with the rule's
// data reference in place of "{{this}}", given the parameters when there are any.
Error appendSnippetCallToRule(rego::Rule& rule, const Snippet& s) {
  if (s.CallTemplate.Type != "rego") {
    return Errorf("%q declares a policy template type of %q -- the only supported type is %q", s.Path,
                  s.CallTemplate.Type, "rego");
  }
  std::string call = s.CallTemplate.Value;
  constexpr std::string_view kThis = "{{this}}";
  // Only the first marker is replaced, and a template without one is used as it stands.
  if (size_t at = call.find(kThis); at != std::string::npos) call.replace(at, kThis.size(), DataRef(s.Path));
  // The name after "as" is the variable that Output assigns earlier in the same body. Both depend
  // on Parameters being set, so neither appears without the other.
  if (s.Parameters) call += " with data.library.parameters as parameters";
  auto expr = rego::ParseExpr(call, V0Options());
  if (!expr.ok()) return Errorf("could not parse rule call AST: %w", expr.error());
  rule.body.push_back(std::move(*expr));
  return {};
}

}  // namespace

// Gathers what Output needs: the rule's name, the call and the optional parameter and decision
// terms. The schema is read first, so its error is reported ahead of a bad enforcement type.
Result<rules::Snippet> Rule::Snippet(std::string_view enforcementType,
                                     const std::optional<rego::Term>& parameters) const {
  auto schema = GetSchema();
  if (!schema.ok()) return Errorf("could not get rule schema: %w", schema.error());
  if (Error e = ValidateEnforcementType(enforcementType)) return Errorf("invalid enforcement type: %w", e);
  rules::Snippet s;
  s.Type = std::string(enforcementType);
  s.Path = CallPath();
  s.CallTemplate = CallTemplate();
  // Without given parameters the schema supplies its defaults, from Parameters in preference to
  // Property. If it has neither, the field stays empty and the snippet passes no parameters.
  if (!parameters) {
    if (schema->Parameters) {
      auto t = schema->Parameters->ToAstTerm();
      if (!t.ok()) return Errorf("could not create AST for default parameters: %w", t.error());
      s.Parameters = *t;
    } else if (schema->Property) {
      auto t = schema->Property->ToAstTerm();
      if (!t.ok()) return Errorf("could not create AST for default properties: %w", t.error());
      s.Parameters = *t;
    }
  } else {
    // JSON gives sets as arrays.
    rego::Term given = *parameters;
    // Conversion comes before validation, so that a JSON array given for a set is checked as the
    // set it stands for. The converted term, not the caller's, goes into the snippet.
    if (schema->Parameters) {
      given = SetsFromArrays(*schema->Parameters, given);
      if (Error e = schema->Parameters->Validate(given)) return Errorf("invalid parameters: %w", e);
    } else if (schema->Property) {
      given = SetsFromArrays(*schema->Property, given);
      if (Error e = schema->Property->Validate(given, "")) return Errorf("invalid properties: %w", e);
    }
    s.Parameters = std::move(given);
  }
  if (HasPrefix(Namespace, {"library", "v1", "kubernetes", "mutating"})) {
    // The call itself binds `decision`, the variable in the head that Output writes, so no
    // decision term is needed. Only the template's text is replaced; its type stays and is still
    // checked by appendSnippetCallToRule.
    s.CallTemplate.Value = "{{this}}[decision]";
  } else if (HasPrefix(Namespace, {"library", "v1", "notifications"})) {
    s.CallTemplate.Value = "{{this}}[notification]";
  } else {
    // Other rules keep their own call template, and the decision is built as a separate term that
    // Output assigns after the call.
    auto d = Decision();
    if (!d.ok()) return Errorf("could not create decision AST: %w", d.error());
    s.Decision = *d;
  }
  return s;
}

// Builds the rule as a syntax tree and formats it at the end. With type `enforce` the head is
// `enforce[decision]`, and the body holds up to three expressions in the order appended:
// `parameters := ...`, the library call, `decision := ...`. The first and last are left out when
// their fields are empty, and a failing step returns its error without any text.
Result<std::string> Snippet::Output() const {
  rego::Rule rule = rego::NewRule(rego::PartialSetHead(Type, rego::VarTerm("decision")), {});
  if (Parameters) {
    if (Error e = appendAssignmentToRule(rule, "parameters", *Parameters)) {
      return Errorf("could not set snippet parameters: %w", e);
    }
  }
  if (Error e = appendSnippetCallToRule(rule, *this)) return Errorf("could not set snippet path: %w", e);
  if (Decision) {
    if (Error e = appendAssignmentToRule(rule, "decision", *Decision)) {
      return Errorf("could not set snippet decision: %w", e);
    }
  }
  rego::FormatOptions fo;
  fo.version = rego::RegoVersion::V0;
  auto text = rego::FormatRule(rule, fo);
  if (!text.ok()) return Errorf("could not format AST: %w", text.error());
  return *text;
}

}  // namespace tarqo::rules
