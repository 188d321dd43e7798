#include "rego/syntax/annotations.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>

#include "rego/syntax/parser.h"

namespace rego {

namespace {

std::string JSONQuote(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  return out + "\"";
}

// YAML to JSON text: scalars that read as numbers, booleans or null keep that kind.
std::string YAMLToJSON(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Null:
    case YAML::NodeType::Undefined: return "null";
    case YAML::NodeType::Scalar: {
      const std::string& s = n.Scalar();
      if (n.Tag() == "!") return JSONQuote(s);
      if (s == "true" || s == "false" || s == "null") return s;
      Decimal d;
      if (!s.empty() && Decimal::Parse(s, &d) && s.find_first_not_of("0123456789.-+eE") == std::string::npos)
        return s;
      return JSONQuote(s);
    }
    case YAML::NodeType::Sequence: {
      std::string out = "[";
      bool first = true;
      for (const auto& e : n) {
        if (!first) out += ",";
        first = false;
        out += YAMLToJSON(e);
      }
      return out + "]";
    }
    case YAML::NodeType::Map: {
      std::string out = "{";
      bool first = true;
      for (const auto& kv : n) {
        if (!first) out += ",";
        first = false;
        out += JSONQuote(kv.first.Scalar()) + ":" + YAMLToJSON(kv.second);
      }
      return out + "}";
    }
  }
  return "null";
}

}  // namespace

tarqo::Result<Annotations> ParseAnnotationYAML(std::string_view yaml, const Location& loc) {
  Annotations a;
  a.loc = loc;
  bool scopeSet = false;
  try {
    YAML::Node root = YAML::Load(std::string(yaml));
    if (root.IsNull()) return a;
    if (!root.IsMap()) return tarqo::Error::New("yaml: expected a mapping");
    for (const auto& kv : root) {
      std::string key = kv.first.Scalar();
      const YAML::Node& v = kv.second;
      if (key == "scope") {
        std::string s = v.Scalar();
        scopeSet = true;
        if (s == "package") a.scope = AnnotationScope::Package;
        else if (s == "rule") a.scope = AnnotationScope::Rule;
        else if (s == "document") a.scope = AnnotationScope::Document;
        else if (s == "subpackages") a.scope = AnnotationScope::Subpackages;
        else return tarqo::Error::New("invalid scope: " + s);
      } else if (key == "title") {
        a.title = v.Scalar();
      } else if (key == "description") {
        a.description = v.Scalar();
      } else if (key == "entrypoint") {
        a.entrypoint = v.as<bool>();
      } else if (key == "organizations") {
        for (const auto& e : v) a.organizations.push_back(e.Scalar());
      } else if (key == "related_resources") {
        for (const auto& e : v) {
          RelatedResource r;
          if (e.IsScalar()) {
            r.ref = e.Scalar();
          } else {
            if (e["ref"]) r.ref = e["ref"].Scalar();
            if (e["description"]) r.description = e["description"].Scalar();
          }
          a.relatedResources.push_back(std::move(r));
        }
      } else if (key == "authors") {
        for (const auto& e : v) {
          AuthorAnnotation au;
          if (e.IsScalar()) {
            // "Name <email>"
            std::string s = e.Scalar();
            auto lt = s.find('<');
            if (lt != std::string::npos && s.back() == '>') {
              au.email = s.substr(lt + 1, s.size() - lt - 2);
              s = s.substr(0, lt);
              while (!s.empty() && s.back() == ' ') s.pop_back();
            }
            au.name = s;
          } else {
            if (e["name"]) au.name = e["name"].Scalar();
            if (e["email"]) au.email = e["email"].Scalar();
          }
          a.authors.push_back(std::move(au));
        }
      } else if (key == "schemas") {
        for (const auto& e : v) {
          for (const auto& skv : e) {
            Annotations::SchemaAnnotation sa;
            auto path = ParseRef(skv.first.Scalar());
            if (path.ok()) {
              auto es = path->value.Elems();
              sa.path.assign(es.begin(), es.end());
            }
            if (skv.second.IsScalar()) {
              auto sch = ParseRef(skv.second.Scalar());
              if (sch.ok()) {
                auto es = sch->value.Elems();
                sa.schema.assign(es.begin(), es.end());
              }
            } else {
              sa.definitionJSON = YAMLToJSON(skv.second);
            }
            a.schemas.push_back(std::move(sa));
          }
        }
      } else if (key == "custom") {
        a.customJSON = YAMLToJSON(v);
      }
    }
  } catch (const std::exception& ex) {
    return tarqo::Error::New(std::string("yaml: ") + ex.what());
  }
  (void)scopeSet;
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
