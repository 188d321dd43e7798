/*
 * Finds METADATA comment blocks in a module, reads the comments below each as YAML and links the
 * result to the package or rule that follows. ParseBlocks does the scanning and calls
 * ParseAnnotationYAML for the fields, collecting errors as it goes so that one bad block does not
 * hide the next. AnnotationErrors runs just that stage and keeps the errors, while
 * AttachAnnotations also picks a target for each block and checks its scope. The scan relies on
 * the comments being in source order.
 */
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
  // Strings come back without quotes and numbers as their own text. Null, arrays and objects give
  // an empty string, which callers treat as not given.
  if (v.Is(Kind::String)) return v.Str();
  if (v.Is(Kind::Number)) return v.NumberText();
  if (v.Is(Kind::Boolean)) return v.String();
  return "";
}

// Null counts as a scalar, and ScalarText then turns it into an empty string.
bool IsScalar(const Value& v) { return !v.Is(Kind::Array) && !v.Is(Kind::Object); }

// The member `name` of a mapping, or null.
Value Member(const Value& m, std::string_view name) {
  // A missing member, a null member and a value that is not a mapping all look the same to the
  // caller.
  if (!m.Is(Kind::Object)) return Value::Null();
  const Term* t = m.Get(Value::String(std::string(name)));
  return t ? t->value : Value::Null();
}

// Gives an empty span for anything but an array, so a field with the wrong shape is skipped
// without an error. The span does not own its elements, so v has to outlive it.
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

// Fills the annotations from one YAML mapping and passes over keys it does not know. scopeGiven
// may be null; otherwise it tells whether a non-empty scope was written, which a.scope alone
// cannot show. Messages that begin with "yaml:" matter to ParseBlocks, which places them on a
// different line from the others.
tarqo::Result<Annotations> ParseAnnotationYAML(std::string_view yaml, const Location& loc, bool* scopeGiven) {
  Annotations a;
  if (scopeGiven) *scopeGiven = false;
  a.loc = loc;
  TARQO_ASSIGN_OR_RETURN(Value root, ReadYAMLValue(yaml, YAMLRules::Reference));
  // A document that holds nothing is valid and leaves the fields at their defaults.
  if (root.Is(Kind::Null)) return a;
  if (!root.Is(Kind::Object)) return tarqo::Error::New("yaml: expected a mapping");
  for (const auto& [k, val] : root.Items()) {
    const std::string key = ScalarText(k.value);
    const Value& v = val.value;
    if (key == "scope") {
      std::string s = ScalarText(v);
      if (scopeGiven) *scopeGiven = !s.empty();
      if (s.empty()) continue;  // the default scope of where the block is
      if (s == "package") a.scope = AnnotationScope::Package;
      else if (s == "rule") a.scope = AnnotationScope::Rule;
      else if (s == "document") a.scope = AnnotationScope::Document;
      else if (s == "subpackages") a.scope = AnnotationScope::Subpackages;
      else
        return tarqo::Error::New("invalid annotation scope '" + s +
                                 "'. Use one of 'rule', 'document', 'package', or 'subpackages'");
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
        // A plain entry is the reference itself; a mapping may add a description.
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
          // The address is split off only when the text ends in '>'; otherwise all of it is the
          // name. For "Ann <x>" lt is 4 and the size 7, so the email is the one character at
          // offset 5, and the name "Ann " then loses its trailing blank.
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
          // A key that does not parse as a reference leaves path empty, and the entry is still
          // added.
          if (path.ok()) {
            auto es = path->value.Elems();
            sa.path.assign(es.begin(), es.end());
          }
          // A scalar names a schema by reference. Anything else is an inline definition and is
          // kept as JSON, so at most one of schema and definitionJSON is filled.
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

namespace {

// An error of a block, with the line it is on as parse errors show it.
AstError BlockError(const Location& loc, std::string msg) {
  AstError e = NewAstError(kParseErr, loc, std::move(msg));
  if (const SourceFile* f = loc.Source()) {
    std::string_view src = f->Text();
    // Clamps the offset into the text, so a negative or too large one cannot index outside it.
    size_t off = std::min(static_cast<size_t>(std::max(0, loc.Offset())), src.size());
    // The search starts before off, so a newline at off itself ends this line and does not begin
    // it. In "ab\ncd" with off 4 the newline is found at 2, the line starts at 3, its text is "cd"
    // and the index into it is 1. Offset 0 is handled apart because off - 1 would wrap around.
    size_t b = src.rfind('\n', off == 0 ? 0 : off - 1);
    b = b == std::string_view::npos || off == 0 ? 0 : b + 1;
    size_t end = src.find('\n', off);
    e.detailLine = std::string(src.substr(b, (end == std::string_view::npos ? src.size() : end) - b));
    e.detailIdx = static_cast<int>(off - b);
  }
  return e;
}

// A METADATA block: its annotations and the index of its last comment.
struct Block {
  Annotations a;
  // An index into the comments; the target is searched for after this comment.
  size_t last;
  size_t first;  // the METADATA comment
  // Tells a written scope from the default value, so that a block above the package can be given
  // package scope.
  bool explicitScope;
};

// The METADATA blocks among the comments; blocks that do not parse are
// errors. A block is the comments on the rows right after the METADATA one.
std::vector<Block> ParseBlocks(const std::vector<Comment>& cs, AstErrors* errs) {
  std::vector<Block> out;
  for (size_t i = 0; i < cs.size(); i++) {
    // Blocks and their lines are comments at the start of a line.
    if (cs[i].loc.Col() != 1) continue;
    std::string_view t = cs[i].text;
    size_t b = t.find_first_not_of(" \t");
    if (b == std::string_view::npos) continue;
    t = t.substr(b);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t' || t.back() == '\r')) t.remove_suffix(1);
    // The word has to be the whole comment apart from surrounding blanks, so a sentence that
    // mentions METADATA does not open a block.
    if (t != "METADATA") continue;
    std::string yaml;
    std::vector<std::string> lines;
    int row = cs[i].loc.Row();
    size_t j = i + 1;
    // row advances together with j, so each comment has to be on the row right after the one
    // before. With METADATA on row 3 and comments on rows 4, 5 and 7, the block takes 4 and 5. An
    // indented or trailing comment ends it as well.
    for (; j < cs.size() && cs[j].loc.Row() == row + 1 && cs[j].loc.Col() == 1; j++, row++) {
      yaml += cs[j].text;
      yaml += "\n";
      lines.push_back(cs[j].text);
    }
    // Also true when no comment follows at all. Past this check the block has at least one line,
    // which makes cs[i + 1] below valid.
    if (yaml.find_first_not_of(" \t\r\n") == std::string::npos) {
      errs->errors.push_back(BlockError(cs[i].loc, "expected METADATA block, found whitespace"));
      // Leaves i on the block's last comment, so the loop's increment continues with the first one
      // after it.
      i = j - 1;
      continue;
    }
    bool scopeGiven = false;
    auto parsed = ParseAnnotationYAML(yaml, cs[i].loc, &scopeGiven);
    if (!parsed.ok()) {
      // YAML that does not read is reported at the block's first line.
      const std::string& msg = parsed.error().Message();
      if (msg.rfind("yaml:", 0) == 0) errs->errors.push_back(BlockError(cs[i + 1].loc, msg));
      else errs->errors.push_back(NewAstError(kParseErr, cs[i].loc, msg));
      i = j - 1;
      continue;
    }
    // The values follow the field order of Block, last before first. Both are size_t, so swapping
    // them would still compile.
    Block blk{std::move(*parsed), j - 1, i, scopeGiven};
    blk.a.lines = std::move(lines);
    out.push_back(std::move(blk));
    i = j - 1;
  }
  return out;
}

}  // namespace

// Reports blocks that are empty or do not parse. Placement is not checked, since no package or
// rules are given here.
AstErrors AnnotationErrors(const std::vector<Comment>& comments) {
  AstErrors errs;
  ParseBlocks(comments, &errs);
  return errs;
}

// Links each parsed block to the nearest package or rule after it and returns the errors of both
// stages. A scope that does not suit its target is reported, but the block is attached all the
// same.
AstErrors AttachAnnotations(Module* m) {
  AstErrors errs;
  const auto& cs = m->comments;
  // Nodes annotations can attach to, by offset.
  struct Target {
    int offset;
    int row;
    // Null marks the package. The pointers lead into m->rules, so that vector must not grow or be
    // reordered while targets is in use.
    Rule* rule;
  };
  std::vector<Target> targets;
  targets.push_back({m->package.loc.Offset(), m->package.loc.Row(), nullptr});
  for (auto& r : m->rules) targets.push_back({r.loc.Offset(), r.loc.Row(), &r});
  // The search below takes the first target past the block, which is the nearest one only if the
  // targets are in source order.
  std::sort(targets.begin(), targets.end(), [](const Target& a, const Target& b) { return a.offset < b.offset; });
  for (auto& blk : ParseBlocks(cs, &errs)) {
    Annotations a = std::move(blk.a);
    size_t i = blk.first;
    // Attach to the first node after the block.
    int after = cs[blk.last].loc.Offset();
    const Target* tgt = nullptr;
    // Nothing is used up by a match, so several blocks above one rule all attach to it.
    for (const auto& x : targets)
      if (x.offset > after) {
        tgt = &x;
        break;
      }
    if (!tgt) {
      // A block after the last statement applies to nothing.
      std::string scope = blk.explicitScope ? std::string(ScopeName(a.scope)) : "";
      std::string msg;
      if (!blk.explicitScope)
        msg = "invalid annotation scope ''. Use one of 'rule', 'document', 'package', or 'subpackages'";
      else if (a.scope == AnnotationScope::Package || a.scope == AnnotationScope::Subpackages)
        msg = "annotation scope '" + scope + "' must be applied to package";
      else
        msg = "annotation scope '" + scope + "' must be applied to rule";
      errs.errors.push_back(NewAstError(kParseErr, cs[i].loc, std::move(msg)));
      continue;
    }
    bool isPackage = tgt->rule == nullptr;
    if (isPackage) {
      // Default scope for a block before the package.
      if (!blk.explicitScope) a.scope = AnnotationScope::Package;
      if (a.scope != AnnotationScope::Package && a.scope != AnnotationScope::Subpackages) {
        errs.errors.push_back(NewAstError(kParseErr, cs[i].loc,
                                          "invalid annotation scope '" + std::string(ScopeName(a.scope)) +
                                              "'. Use one of 'package' or 'subpackages'"));
      }
    } else if (a.scope == AnnotationScope::Package || a.scope == AnnotationScope::Subpackages) {
      errs.errors.push_back(NewAstError(kParseErr, cs[i].loc,
                                        "annotation scope '" + std::string(ScopeName(a.scope)) +
                                            "' must be applied to package (have rule)"));
    }
    // The rule and the module share one constant object, so it has to be complete, scope included,
    // before this point.
    auto sp = std::make_shared<const Annotations>(std::move(a));
    if (tgt->rule) tgt->rule->annotations.push_back(sp);
    m->annotations.push_back(sp);
  }
  return errs;
}

}  // namespace rego
