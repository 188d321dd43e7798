// rego.metadata.chain() and rego.metadata.rule(): the annotations in effect
// for a rule are known when modules are compiled, so calls to these
// built-ins are replaced by their values before planning.
#pragma once

#include <map>
#include <string>

#include "rego/value/ast.h"
#include "rego/value/value.h"

namespace rego {

// An annotation block as the reference writes it ({"scope": ..., "title":
// ..., "authors": [{"name": ...}], ...}).
Value AnnotationsValue(const Annotations& a);

// Replaces, in every rule of the modules, calls of rego.metadata.chain() and
// rego.metadata.rule() by the rule's annotation chain and rule annotations.
// False when no module calls them (nothing changed).
bool RewriteMetadataCalls(std::map<std::string, Module>* modules);

// A module as the reference's JSON form of its syntax tree (rego.parse_module).
Value ModuleValue(const Module& m);
// A term in the same form ({"type": "string", "value": "a"}, ...).
Value TermJSONValue(const Term& t);

}  // namespace rego
