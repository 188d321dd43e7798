#include "services/github-check-worker/kubernetes/kubernetes.h"

#include "json/regoast/ast.h"
#include "rego/value/value_yaml.h"
#include "utils/sprintf.h"

namespace tarqo::kubernetes {

namespace {

using rego::StringTerm;
using rego::Term;
using rego::Value;

// A member of an object value, or null.
const Value* member(const Value& obj, const char* name) {
  if (!obj.Is(rego::Kind::Object)) return nullptr;
  const Term* t = obj.Get(Value::String(name));
  return t ? &t->value : nullptr;
}

const char* jsonKind(const Value& v) {
  switch (v.kind()) {
    case rego::Kind::Array:
    case rego::Kind::Set:
      return "array";
    case rego::Kind::Boolean:
      return "bool";
    case rego::Kind::Number:
      return "number";
    case rego::Kind::String:
      return "string";
    default:
      return "value";
  }
}

// The admission review of creating the decoded document.
Result<Value> admissionReview(Value object) {
  if (!object.Is(rego::Kind::Object) && !object.Is(rego::Kind::Null)) {
    return Errorf("json: cannot unmarshal %s into Go value of type map[string]interface {}", jsonKind(object));
  }
  std::string kind, group, version, ns;
  if (const Value* k = member(object, "kind"); k && k->Is(rego::Kind::String)) kind = k->Str();
  // A non-text apiVersion sets neither part, as a non-text kind leaves the kind empty.
  if (const Value* v = member(object, "apiVersion"); v && v->Is(rego::Kind::String)) {
    const std::string& text = v->Str();
    size_t slash = text.find('/');
    if (slash == std::string::npos) {
      version = text;
    } else if (text.find('/', slash + 1) == std::string::npos) {
      group = text.substr(0, slash);
      version = text.substr(slash + 1);
    }
  }
  if (const Value* meta = member(object, "metadata")) {
    if (const Value* n = member(*meta, "namespace"); n && n->Is(rego::Kind::String)) ns = n->Str();
  }
  std::vector<std::pair<Term, Term>> kindRecord{{StringTerm("kind"), StringTerm(kind)}};
  if (!group.empty()) kindRecord.emplace_back(StringTerm("group"), StringTerm(group));
  if (!version.empty()) kindRecord.emplace_back(StringTerm("version"), StringTerm(version));
  std::vector<std::pair<Term, Term>> request{
      {StringTerm("object"), Term(std::move(object))},
      {StringTerm("dryRun"), rego::BoolTerm(true)},
      {StringTerm("kind"), rego::ObjectTerm(std::move(kindRecord))},
      {StringTerm("operation"), StringTerm("CREATE")},
      {StringTerm("userInfo"), rego::ObjectTerm({{StringTerm("username"), StringTerm("tarqo-validate-check")}})},
  };
  if (!ns.empty()) request.emplace_back(StringTerm("namespace"), StringTerm(ns));
  return Value::Object({
      {StringTerm("request"), rego::ObjectTerm(std::move(request))},
      {StringTerm("kind"), StringTerm("AdmissionReview")},
      {StringTerm("apiVersion"), StringTerm("admission.k8s.io/v1")},
  });
}

}  // namespace

worker::Findings k8sOutput::Extract(bool mutating) const {
  worker::Findings f;
  worker::AddFindings(Outcome.System.Enforced, Outcome.System.Monitored, mutating, &f);
  for (const auto& [name, stack] : Outcome.Stacks) worker::AddFindings(stack.Enforced, stack.Monitored, mutating, &f);
  return f;
}

Result<std::vector<Value>> k8sTranslator::Input(const std::string& path, const worker::Document& doc,
                                                const apis::systems::v1::SystemConfig&) const {
  // Every document of the piece: a separator the line split does not take
  // ("---\r", "--- # comment") still starts a document of its own, which
  // must not pass unread.
  auto read = rego::ReadYAMLValues(doc.Content, rego::YAMLRules::Reference);
  // The check's report names the file that does not read.
  if (!read.ok()) return Errorf("%s: %w", path, read.error());
  // An empty document beside others is dropped, as the line split drops an
  // empty piece between two "---" lines.
  std::vector<Value> objects;
  for (Value& v : *read) {
    if (v.kind() != rego::Kind::Null) objects.push_back(std::move(v));
  }
  if (objects.empty()) objects.push_back(Value::Null());
  std::vector<Value> inputs;
  inputs.reserve(objects.size());
  for (Value& object : objects) {
    TARQO_ASSIGN_OR_RETURN(Value input, admissionReview(std::move(object)));
    inputs.push_back(std::move(input));
  }
  return inputs;
}

Result<std::unique_ptr<worker::PolicyOutput>> k8sTranslator::Output(const Value& result,
                                                                    const apis::systems::v1::SystemConfig&) const {
  TARQO_ASSIGN_OR_RETURN(json::Json doc, json::OpaValueToJSON(result));
  auto out = std::make_unique<k8sOutput>();
  if (Error err = json::Unmarshal(doc, out.get())) return err;
  return std::unique_ptr<worker::PolicyOutput>(std::move(out));
}

void Register() {
  auto t = std::make_shared<k8sTranslator>();
  worker::RegisterTranslator("kubernetes", t);
  worker::RegisterTranslator("kubernetes:v2", t);
}

}  // namespace tarqo::kubernetes
