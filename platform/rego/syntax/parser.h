// Parsing Rego text: modules, queries, expressions and terms, in v0 or v1 syntax.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "rego/value/ast.h"
#include "rego/value/errors.h"
#include "utils/ferrors/result.h"

namespace rego {

struct ParserOptions {
  RegoVersion version = RegoVersion::V1;
  // Parse `# METADATA` comment blocks into annotations.
  bool processAnnotations = true;
  // Future keywords enabled up front in v0 (as `import future.keywords.x` would).
  std::vector<std::string> futureKeywords;
  bool allFutureKeywords = false;
  // Capability feature "keywords_in_refs": keywords may follow a dot in refs.
  bool keywordsInRefs = true;
  // Names of built-in functions; a top-level call to one is refused as a rule.
  // Null means those SetBuiltinNameCheck knows (the operators only without it).
  const std::vector<std::string>* builtinNames = nullptr;
};

// Tells parses without builtinNames which names are built-in functions'
// (the engine's built-ins install this).
void SetBuiltinNameCheck(bool (*isBuiltin)(std::string_view name));

// Parses a whole module. Errors carry an AstErrors payload.
tarqo::Result<Module> ParseModule(std::string_view filename, std::string_view text,
                                  const ParserOptions& opts = {});
// Parses modules given as (file name, text), several at once when there are
// many. The outcome is that of parsing them one by one in name order: the
// modules by name; or the parse errors of all files together (an AstErrors
// payload, files in name order); or the first other failure.
tarqo::Result<std::map<std::string, Module>> ParseModules(const std::map<std::string, std::string>& files,
                                                          const ParserOptions& opts = {});
// Parses a query (expressions separated by ';' or new lines).
tarqo::Result<Body> ParseBody(std::string_view text, const ParserOptions& opts = {});
// Parses exactly one expression.
tarqo::Result<Expr> ParseExpr(std::string_view text, const ParserOptions& opts = {});
// Parses exactly one term.
tarqo::Result<Term> ParseTerm(std::string_view text, const ParserOptions& opts = {});
// Parses a reference ("data.a.b[x]"); a lone var becomes a one-term ref.
tarqo::Result<Term> ParseRef(std::string_view text, const ParserOptions& opts = {});
// Parses exactly one rule (package-less text such as "p[x] { ... }").
tarqo::Result<Rule> ParseRule(std::string_view text, const ParserOptions& opts = {});

// The result of a raw parse: statements of a file in order.
struct ParsedStatements {
  std::vector<Package> packages;
  std::vector<Import> imports;
  std::vector<Rule> rules;
  std::vector<Body> bodies;
  std::vector<Comment> comments;
};

// Imports of a v1 module (v1 syntax, or rego.v1 imported) that shadow an
// earlier one: data and input imports by the name they bind, the others by
// their path. v0 modules may repeat imports.
std::vector<AstError> ImportShadowing(const Module& m);
// Rules of a v1 module named `input` or `data`, which would hide the root
// documents from the rest of the package.
std::vector<AstError> RootShadowing(const Module& m);

// Builders for rules made in memory.
Rule NewRule(Head head, Body body);
Head VarHead(std::string name);
// `name[key]` partial set head (v0 `p[x]`, v1 `p contains x`).
Head PartialSetHead(std::string name, Term key);
Head CompleteHead(std::string name, Term value, bool assign);

}  // namespace rego
