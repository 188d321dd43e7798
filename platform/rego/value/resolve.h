// Reference resolution of modules: rule names of the package and import
// aliases become full references (`p` -> `data.pkg.p`, `lib.f` ->
// `data.lib.f`), except where a rule declares the name locally.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "rego/value/ast.h"

namespace rego {

// The names visible in a module: its package's rule names (given, since a
// package may span modules) and its import aliases, with their full refs.
std::map<std::string, std::vector<Term>> ModuleGlobals(const Module& m, const std::set<std::string>& ruleNames);

// `m` with references resolved (move it in when it is not needed after).
// `usedImports`, when given, receives the global names that were used.
Module ResolveModule(Module m, const std::set<std::string>& ruleNames,
                     std::set<std::string>* usedImports = nullptr);

}  // namespace rego
