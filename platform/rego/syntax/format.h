// The Rego formatter: writes modules, rules and terms in the reference
// formatter's layout, byte for byte.
#pragma once

#include <string>
#include <string_view>

#include "rego/value/ast.h"
#include "utils/ferrors/result.h"

namespace rego {

struct FormatOptions {
  // The syntax to write: V1 writes `if`, `contains` and `:=` everywhere and
  // drops future-keyword and rego.v1 imports; V0 keeps the module's style.
  RegoVersion version = RegoVersion::V1;
  // Capability feature "keywords_in_refs": when false, keywords after a dot
  // in references are written in brackets (a["not"]).
  bool keywordsInRefs = true;
};

// Formats a parsed module. The module's comments are placed by their rows.
tarqo::Result<std::string> FormatModule(const Module& m, const FormatOptions& opts = {});

// Parses `src` in `version` syntax and formats it in the same syntax.
tarqo::Result<std::string> FormatSource(std::string_view filename, std::string_view src,
                                        RegoVersion version = RegoVersion::V1);

// Formats one rule, expression, body or term (no trailing newline for terms
// and expressions; a rule ends with a newline).
tarqo::Result<std::string> FormatRule(const Rule& r, const FormatOptions& opts = {});
tarqo::Result<std::string> FormatTerm(const Term& t, const FormatOptions& opts = {});
tarqo::Result<std::string> FormatExpr(const Expr& e, const FormatOptions& opts = {});

}  // namespace rego
