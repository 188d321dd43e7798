/*
 * Turns Terraform sources and JSON documents into policy inputs, and policy results into findings.
 * Input picks a parser by the path, has jsonValues cut JSON content into single values, decodes
 * each one and, for .tf and .tf.json paths, passes it through generatePlanFromHCL. One text that
 * fails makes the whole document fail, so no partial list of inputs is returned. On the way back,
 * Output decodes the result into a tfOutput, and its Extract collects the decisions.
 */
#include "services/github-check-worker/terraform/terraform.h"

#include <vector>

#include "json/decode.h"
#include "json/regoast/ast.h"
#include "utils/parser/hcl2.h"
#include "utils/parser/json_format.h"
#include "utils/parser/parser.h"
#include "utils/sprintf.h"

namespace tarqo::terraform {

namespace {

using rego::StringTerm;
using rego::Term;
using rego::Value;

// The list is allocated once and deliberately not freed, so it stays valid during static
// destruction at exit.
const std::vector<std::string>& allowedParsers() {
  static const auto* names = new std::vector<std::string>{"hcl2", "json"};
  return *names;
}

// The texts of the values of a document. The JSON parser reads one value
// and leaves what follows it, so a piece holding several ("{...}\r\n---",
// one value after another) is cut into one text per value, each read on its
// own, and one that does not read is refused where it stands. The first
// value is the parser's to refuse in its own words; the HCL parser reads the
// document whole.
Result<std::vector<std::string_view>> jsonValues(const parser::Parser& p, std::string_view content) {
  if (!dynamic_cast<const parser::json::Parser*>(&p)) return std::vector<std::string_view>{content};
  std::vector<std::string_view> texts;
  // The texts are views into the content, not copies, so the content must outlive them. For "{"a":
  // 1}\n{"b": 2}\n" the first text covers offsets 0 to 8 and the second 8 to 17: whitespace
  // between values goes to the front of the later text, where the parser skips it.
  json::Decoder scan(content);
  size_t start = 0;
  do {
    if (Error err = scan.Skip()) {
      if (texts.empty()) return std::vector<std::string_view>{content};
      return Errorf("json: decode error: %w", err);
    }
    const size_t end = static_cast<size_t>(scan.Offset());
    texts.push_back(content.substr(start, end - start));
    start = end;
  } while (!scan.AtEnd());
  return texts;
}

}  // namespace

worker::Findings tfOutput::Extract(bool mutating) const {
  worker::Findings f;
  // Only the decisions count here; the result's allow flags and reasons do not affect the
  // findings. Stacks follow in name order, as the map is sorted.
  worker::AddFindings(Outcome.Decisions.Enforced, Outcome.Decisions.Monitored, mutating, &f);
  for (const auto& [name, stack] : Outcome.Stacks) worker::AddFindings(stack.Enforced, stack.Monitored, mutating, &f);
  return f;
}

Value generatePlanFromHCL(const Value& v) {
  if (!v.Is(rego::Kind::Object)) return v;
  const Term* resource = v.Get(Value::String("resource"));
  if (!resource || !resource->value.Is(rego::Kind::Object)) return v;
  std::vector<Term> changes;
  for (const auto& [type, names] : resource->value.Items()) {
    // One wrongly shaped entry gives back the whole value, even if changes were already collected,
    // so a plan never covers just part of the resources.
    if (!names.value.Is(rego::Kind::Object) || !type.value.Is(rego::Kind::String)) return v;
    for (const auto& [name, blocks] : names.value.Items()) {
      if (!blocks.value.Is(rego::Kind::Array) || !name.value.Is(rego::Kind::String)) return v;
      // An empty list has no first body to take below, so the name yields no change.
      if (blocks.value.Len() == 0) continue;
      const std::string& t = type.value.Str();
      const std::string& n = name.value.Str();
      // For {"a": {"b": [{"x": 1}, {"x": 2}]}} this adds one change with address "a.b" and {"x":
      // 1} as "after".
      changes.push_back(rego::ObjectTerm({
          {StringTerm("address"), StringTerm(t + "." + n)},
          {StringTerm("name"), StringTerm(n)},
          {StringTerm("type"), StringTerm(t)},
          {StringTerm("change"), rego::ObjectTerm({{StringTerm("after"), blocks.value.Elems()[0]}})},
      }));
    }
  }
  // An empty "resource" object also ends up here and becomes a plan with no changes.
  return Value::Object({
      {StringTerm("format_version"), StringTerm("1.1")},
      {StringTerm("terraform_version"), StringTerm("1.3.8")},
      {StringTerm("resource_changes"), rego::ArrayTerm(std::move(changes))},
  });
}

Result<std::vector<Value>> tfTranslator::Input(const std::string& path, const worker::Document& doc,
                                               const apis::systems::v1::SystemConfig&) const {
  TARQO_ASSIGN_OR_RETURN(parser::ParserPtr p, parser::NewFromPath(path, allowedParsers()));
  std::vector<Value> inputs;
  TARQO_ASSIGN_OR_RETURN(std::vector<std::string_view> texts, jsonValues(*p, doc.Content));
  for (std::string_view text : texts) {
    json::Json decoded;
    if (Error err = p->Unmarshal(text, &decoded, {parser::hcl2::SimplifyOpt()})) return err;
    // Checked for each text, so a null after a good value refuses the document too.
    if (decoded.IsAbsent() || decoded.IsNull()) return Errorf("unable to parse %v", path);
    Value v = json::AST(decoded);
    // The comparison is case-sensitive: "main.TF" is still parsed as HCL but keeps its decoded
    // form, as do paths with other endings.
    if (path.ends_with(".tf") || path.ends_with(".tf.json")) v = generatePlanFromHCL(v);
    inputs.push_back(std::move(v));
  }
  return inputs;
}

Result<std::unique_ptr<worker::PolicyOutput>> tfTranslator::Output(const Value& result,
                                                                   const apis::systems::v1::SystemConfig&) const {
  TARQO_ASSIGN_OR_RETURN(json::Json doc, json::OpaValueToJSON(result));
  auto out = std::make_unique<tfOutput>();
  if (Error err = json::Unmarshal(doc, out.get())) return err;
  return std::unique_ptr<worker::PolicyOutput>(std::move(out));
}

void Register() { worker::RegisterTranslator("template.terraform:2.0", std::make_shared<tfTranslator>()); }

}  // namespace tarqo::terraform
