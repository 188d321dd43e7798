#include "services/tarqo-cli/cmd/link/transform.h"

#include <map>
#include <vector>

#include "json/mismatch.h"
#include "json/record.h"
#include "rego/value/value.h"
#include "services/tarqo-cli/cmd/link/yamlconv/yamlconv.h"
#include "utils/sprintf.h"

namespace tarqo::link {

namespace {

struct yamlTest {
  std::string Subject;
  json::Json Input;
};
TARQO_JSON_FIELDS(yamlTest, {"subject", &T::Subject}, {"input", &T::Input});

struct regoYAML {
  std::string Package;
  std::vector<std::string> Imports;
  std::map<std::string, std::map<std::string, std::string>> Rules;  // path -> method -> role
  std::map<std::string, yamlTest> Tests;
};
TARQO_JSON_FIELDS(regoYAML,
                  {"package", &T::Package},
                  {"imports", &T::Imports},
                  {"rules", &T::Rules},
                  {"tests", &T::Tests});

bool IsKeyword(std::string_view s) {
  static constexpr std::string_view kKeywords[] = {"as",  "default", "else", "false", "import", "not",
                                                   "null", "package", "some", "true",  "with"};
  for (std::string_view k : kKeywords) {
    if (s == k) return true;
  }
  return false;
}

// Letters, digits and "_"; a leading digit only when allowed.
bool IsIdentifier(std::string_view s, bool leadingDigit) {
  if (s.empty()) return false;
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    bool digit = c >= '0' && c <= '9';
    if (!letter && !(digit && (i > 0 || leadingDigit))) return false;
  }
  return !IsKeyword(s);
}

bool IsDotted(std::string_view s) {
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    if (!IsIdentifier(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start), false)) {
      return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// A role is written into a comment: nothing in it may end that comment.
bool SafeComment(std::string_view s) {
  for (size_t i = 0; i < s.size(); i++) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) return false;
    // U+0085, U+2028 and U+2029 break lines too.
    if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x85) return false;
    if (c == 0xe2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xa8 || static_cast<unsigned char>(s[i + 2]) == 0xa9)) {
      return false;
    }
  }
  return true;
}

// Every text reaches the module as a Rego string literal, so that no
// character the Rego reader refuses (a byte-order mark, NUL) is written raw.
std::string Quote(std::string_view s) { return rego::QuoteString(s); }

// A test's input as a Rego term: the compact JSON form (members in name
// order), its texts and names written as Rego string literals. YAML input
// is at most 1000 levels deep, which this recursion bears.
void AppendTerm(std::string& out, const json::Json& v) {
  if (v.IsObject()) {
    out += '{';
    bool first = true;
    v.AsObject().ForEach([&](std::string_view name, const json::File& m) {
      if (!first) out += ',';
      first = false;
      out += Quote(name);
      out += ':';
      AppendTerm(out, m.AsJson());
    });
    out += '}';
  } else if (v.IsArray()) {
    out += '[';
    v.AsArray().ForEach([&](int64_t i, const json::File& e) {
      if (i > 0) out += ',';
      AppendTerm(out, e.AsJson());
    });
    out += ']';
  } else if (v.IsString()) {
    out += Quote(v.Text());
  } else {
    out += v ? v.MarshalJSON() : "null";
  }
}

}  // namespace

Result<std::string> transformYaml(std::string_view document) {
  regoYAML doc;
  if (Error err = yamlconv::Unmarshal(document, &doc)) return json::MismatchInWords(err, "the document");
  if (!IsDotted(doc.Package)) return Errorf("invalid package %q", doc.Package);
  std::string out = "package " + doc.Package + "\n";
  if (!doc.Imports.empty()) {
    out += "\n";
    for (const std::string& imp : doc.Imports) {
      if (!IsDotted(imp)) return Errorf("invalid import %q", imp);
      out += "import data." + imp + "\n";
    }
  }
  if (!doc.Rules.empty()) out += "\ndefault allow = false \n";
  for (const auto& [path, methods] : doc.Rules) {
    for (const auto& [method, role] : methods) {
      if (!SafeComment(role)) return Errorf("invalid role %q", role);
      out += "\nallow {\n\tinput.attributes.request.http.method";
      out += method == "*" ? " = _" : " == " + Quote(method);
      out += "\n";
      if (path != "*") {
        std::string segments;
        size_t start = 0;
        while (start <= path.size()) {
          size_t slash = path.find('/', start);
          if (slash == std::string::npos) slash = path.size();
          std::string_view seg(path.data() + start, slash - start);
          if (!seg.empty()) {
            if (!segments.empty()) segments += ", ";
            segments += seg == "_" ? std::string("_") : Quote(seg);
          }
          start = slash + 1;
        }
        out += "\tinput.parsed_path = [" + segments + "]\n";
      }
      if (role != "*") {
        out += "\t# parse subject from request\n\t# map subject to roles from data provider\n";
        out += "\t# make sure one of subject's assigned roles matches " + Quote(role) + "\n";
        // Until the author writes the role check the rule must grant nothing,
        // not allow every subject.
        out += "\t# replace the next line with the role check; until then this rule allows nothing\n";
        out += "\tfalse\n";
      }
      out += "}\n";
    }
  }
  for (const auto& [name, test] : doc.Tests) {
    if (!IsIdentifier(name, true)) return Errorf("invalid test name %q", name);
    if (!IsDotted(test.Subject)) return Errorf("invalid subject %q", test.Subject);
    out += "\ntest_" + name + " {\n\t" + test.Subject + " with input as ";
    AppendTerm(out, test.Input);
    out += "\n}\n";
  }
  out += "\n";
  return out;
}

}  // namespace tarqo::link
