#include "rego/syntax/annotations.h"

#include <algorithm>
#include <span>

#include "rego/syntax/parser.h"
#include "rego/value/value_json.h"
#include "rego/value/value_yaml.h"

namespace rego {

namespace {

// The text of a scalar as the annotation's fields take it.
std::string ScalarText(const Value& v) {
  if (v.Is(Kind::String)) return v.Str();
  if (v.Is(Kind::Number)) return v.NumberText();
  if (v.Is(Kind::Boolean)) return v.String();
  return "";
}

bool IsScalar(const Value& v) { return !v.Is(Kind::Array) && !v.Is(Kind::Object); }

// The member `name` of a mapping, or null.
Value Member(const Value& m, std::string_view name) {
  if (!m.Is(Kind::Object)) return Value::Null();
  const Term* t = m.Get(Value::String(std::string(name)));
  return t ? t->value : Value::Null();
}

std::span<const Term> Items(const Value& v) {
  if (v.Is(Kind::Array)) return v.Elems();
  return {};
}

std::string CompactJSON(const Value& v) {
  JSONOptions o;
  o.escapeHTML = false;
  o.sortKeys = false;
  return ToJSON(v, o);
}

}  // namespace

tarqo::Result<Annotations> ParseAnnotationYAML(std::string_view yaml, const Location& loc) {
  Annotations a;
  a.loc = loc;
  TARQO_ASSIGN_OR_RETURN(Value root, ReadYAMLValue(yaml, YAMLRules::Reference));
  if (root.Is(Kind::Null)) return a;
  if (!root.Is(Kind::Object)) return tarqo::Error::New("yaml: expected a mapping");
  for (const auto& [k, val] : root.Items()) {
    const std::string key = ScalarText(k.value);
    const Value& v = val.value;
    if (key == "scope") {
      std::string s = ScalarText(v);
      if (s == "package") a.scope = AnnotationScope::Package;
      else if (s == "rule") a.scope = AnnotationScope::Rule;
      else if (s == "document") a.scope = AnnotationScope::Document;
      else if (s == "subpackages") a.scope = AnnotationScope::Subpackages;
      else return tarqo::Error::New("invalid scope: " + s);
    } else if (key == "title") {
      a.title = ScalarText(v);
    } else if (key == "description") {
      a.description = ScalarText(v);
    } else if (key == "entrypoint") {
      if (!v.Is(Kind::Boolean)) return tarqo::Error::New("yaml: entrypoint is not a boolean");
      a.entrypoint = v.String() == "true";
    } else if (key == "organizations") {
      for (const Term& e : Items(v)) a.organizations.push_back(ScalarText(e.value));
    } else if (key == "related_resources") {
      for (const Term& e : Items(v)) {
        RelatedResource r;
        if (IsScalar(e.value)) {
          r.ref = ScalarText(e.value);
        } else {
          r.ref = ScalarText(Member(e.value, "ref"));
          r.description = ScalarText(Member(e.value, "description"));
        }
        a.relatedResources.push_back(std::move(r));
      }
    } else if (key == "authors") {
      for (const Term& e : Items(v)) {
        AuthorAnnotation au;
        if (IsScalar(e.value)) {
          // "Name <email>"
          std::string s = ScalarText(e.value);
          auto lt = s.find('<');
          if (lt != std::string::npos && !s.empty() && s.back() == '>') {
            au.email = s.substr(lt + 1, s.size() - lt - 2);
            s = s.substr(0, lt);
            while (!s.empty() && s.back() == ' ') s.pop_back();
          }
          au.name = s;
        } else {
          au.name = ScalarText(Member(e.value, "name"));
          au.email = ScalarText(Member(e.value, "email"));
        }
        a.authors.push_back(std::move(au));
      }
    } else if (key == "schemas") {
      for (const Term& e : Items(v)) {
        if (!e.value.Is(Kind::Object)) continue;
        for (const auto& [sk, sv] : e.value.Items()) {
          Annotations::SchemaAnnotation sa;
          auto path = ParseRef(ScalarText(sk.value));
          if (path.ok()) {
            auto es = path->value.Elems();
            sa.path.assign(es.begin(), es.end());
          }
          if (IsScalar(sv.value)) {
            auto sch = ParseRef(ScalarText(sv.value));
            if (sch.ok()) {
              auto es = sch->value.Elems();
              sa.schema.assign(es.begin(), es.end());
            }
          } else {
            sa.definitionJSON = CompactJSON(sv.value);
          }
          a.schemas.push_back(std::move(sa));
        }
      }
    } else if (key == "custom") {
      a.customJSON = CompactJSON(v);
    }
  }
  return a;
}

AstErrors AttachAnnotations(Module* m) {
  AstErrors errs;
  const auto& cs = m->comments;
  // Nodes annotations can attach to, by offset.
  struct Target {
    int offset;
    int row;
    Rule* rule;
  };
  std::vector<Target> targets;
  targets.push_back({m->package.loc.Offset(), m->package.loc.Row(), nullptr});
  for (auto& r : m->rules) targets.push_back({r.loc.Offset(), r.loc.Row(), &r});
  std::sort(targets.begin(), targets.end(), [](const Target& a, const Target& b) { return a.offset < b.offset; });
  for (size_t i = 0; i < cs.size(); i++) {
    std::string_view t = cs[i].text;
    size_t b = t.find_first_not_of(" \t");
    if (b == std::string_view::npos) continue;
    t = t.substr(b);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t' || t.back() == '\r')) t.remove_suffix(1);
    if (t != "METADATA") continue;
    // The block: following comments on consecutive rows.
    std::string yaml;
    std::vector<std::string> lines;
    int row = cs[i].loc.Row();
    size_t j = i + 1;
    for (; j < cs.size() && cs[j].loc.Row() == row + 1; j++, row++) {
      yaml += cs[j].text;
      yaml += "\n";
      lines.push_back(cs[j].text);
    }
    auto parsed = ParseAnnotationYAML(yaml, cs[i].loc);
    if (!parsed.ok()) {
      errs.errors.push_back(NewAstError(kParseErr, cs[i].loc, parsed.error().Message()));
      i = j - 1;
      continue;
    }
    Annotations a = std::move(*parsed);
    a.lines = std::move(lines);
    // Attach to the first node after the block.
    int after = cs[j - 1].loc.Offset();
    const Target* tgt = nullptr;
    for (const auto& x : targets)
      if (x.offset > after) {
        tgt = &x;
        break;
      }
    if (!tgt) {
      i = j - 1;
      continue;
    }
    bool isPackage = tgt->rule == nullptr;
    if (isPackage) {
      // Default scope for a block before the package.
      bool explicitScope = yaml.find("scope:") != std::string::npos;
      if (!explicitScope) a.scope = AnnotationScope::Package;
      if (a.scope != AnnotationScope::Package && a.scope != AnnotationScope::Subpackages) {
        errs.errors.push_back(NewAstError(kParseErr, cs[i].loc,
                                          "invalid annotation scope '" + std::string(ScopeName(a.scope)) +
                                              "'. Use one of 'package' or 'subpackages'"));
      }
    } else if (a.scope == AnnotationScope::Package || a.scope == AnnotationScope::Subpackages) {
      errs.errors.push_back(NewAstError(kParseErr, cs[i].loc,
                                        "annotation scope '" + std::string(ScopeName(a.scope)) +
                                            "' must be applied to package"));
    }
    auto sp = std::make_shared<const Annotations>(std::move(a));
    if (tgt->rule) tgt->rule->annotations.push_back(sp);
    m->annotations.push_back(sp);
    i = j - 1;
  }
  return errs;
}

}  // namespace rego
