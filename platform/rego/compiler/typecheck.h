// Type checks of compiled bodies: operands whose types are known
// (constants, composites of them, variables bound to them, to built-in
// results or to rules) must fit the declarations of the built-ins they are
// given to, and references into them must reach something.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "rego/compiler/plan.h"

namespace rego {

struct TypeIssue {
  Location loc;
  // "<name>: invalid argument(s)\n\thave: (...)\n\twant: (...)"
  std::string message;
  // The types as error details write them ({"have": [...], "want": ...}).
  Value details;
};

// Types of the rules under data as references to them show: inferred from
// their planned bodies and heads on first use. A rule whose body has a type
// error, or that depends on itself, is of type any.
class RuleTypes {
 public:
  explicit RuleTypes(const RuleNode* root) : root_(root) {}
  // The type of the rule or package a ref whose head is data reaches, and in
  // `used` how many of its operands that took; null when unknown. A node of
  // rules keyed by variables with rules below it is one object of all their
  // values; with `intoChildren` (the type of a value, not the check that a
  // ref can reach something) a constant key that names a node below it is
  // followed there.
  TypeRef OfRef(const PTerm& ref, size_t* used, bool intoChildren);
  // The type of data.<node path>: the rules' values, or an object of the nodes below.
  TypeRef OfNode(const RuleNode* n);

 private:
  TypeRef Infer(const RuleNode* n);
  // A node with rules keyed by variables and rules below it: an object
  // keyed by the types of all their first keys below the node, of the
  // values of its own rules and those of each rule node below (nested by
  // the types of the keys between).
  TypeRef OfDocument(const RuleNode* n);
  // The documents the rule nodes below such a node add to it: by the type
  // of their first key below it, of their values nested by the types of the
  // keys between, with the place of their first rule among all rules.
  struct Below {
    int first;
    TypeRef key, value;
    const RuleNode* node;
  };
  std::vector<Below> DocumentsBelow(const RuleNode* n);
  // `own` (an object of dynamic keys) with the documents of those rules
  // below that come before the rule at `before`; null for other types.
  static TypeRef WithBelow(const TypeRef& own, const std::vector<Below>& below, int before);
  bool RulesBelow(const RuleNode* n);
  // The value (or set element), the dynamic head keys and the argument types of one rule.
  TypeRef RuleValue(const PRule& r, std::vector<TypeRef>* keys, std::vector<TypeRef>* args);

  const RuleNode* root_;
  std::map<const RuleNode*, TypeRef> done_;
  std::set<const RuleNode*> busy_;
};

// `rules`: to type references to rules and calls of functions (may be null);
// `args`: a function's argument patterns, typed by the built-ins they are given to;
// `rule`: the rule whose body this is, whose head is checked too; without
// one, the body is a query's.
// References into values of known type that can reach nothing are errors
// ("undefined ref: x.b", with the terms the reference lists in the details),
// and so are references to functions that do not call them.
void CheckBodyTypes(const PBody& body, int nslots, std::vector<TypeIssue>* out, RuleTypes* rules = nullptr,
                    const std::vector<PTerm>* args = nullptr, const PRule* rule = nullptr);

}  // namespace rego
