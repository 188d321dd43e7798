// The compiled form of rules and queries that the evaluator runs.
//
// Variables are slots in a frame (one frame per rule evaluation or query);
// ground terms are constant values built once; references to data are
// resolved against the rule tree; built-in operators are resolved to their
// registry entries. Bodies are in evaluation order (reordered for safety).
#pragma once

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "rego/value/ast.h"
#include "rego/builtins/builtins.h"
#include "rego/value/value.h"

namespace rego {

struct PBody;
struct RuleNode;
struct PRule;
struct ComprIndex;

struct PTerm {
  enum class K : uint8_t {
    Const,        // value
    Var,          // slot
    Ref,          // head then operands
    Array,        // elems
    Set,          // elems
    Object,       // elems: key, value, key, value...
    ArrayCompr,   // elems[0] term, body
    SetCompr,     // elems[0] term, body
    ObjectCompr,  // elems[0] key, elems[1] value, body
  };
  enum class Head : uint8_t { Local, Data, Input };

  PTerm() = default;
  PTerm(const PTerm&) = default;
  PTerm(PTerm&&) = default;
  PTerm& operator=(const PTerm&) = default;
  PTerm& operator=(PTerm&&) = default;
  // Frees the terms below one after the other, not a call per level.
  ~PTerm();

  K k = K::Const;
  Head head = Head::Local;  // for refs
  // The term holds no variables (after compile-time constants folded).
  bool ground = true;
  int slot = -1;
  Value value;
  std::vector<PTerm> elems;
  std::shared_ptr<PBody> body;
  // Refs to data: the rule tree node of the root (data) for Head::Data.
  Location loc;
  // Var names for results and messages.
  std::string name;
  // A generated variable used only here (a ref key nobody reads): not bound.
  bool unused = false;
  // Comprehensions that depend on one outer variable through an equality:
  // evaluated once for all its values and looked up by it.
  std::shared_ptr<const ComprIndex> index;
};

struct ComprIndex {
  int slot = -1;          // the outer variable
  PTerm key;              // its counterpart in the body
  std::shared_ptr<PBody> body;  // the body without the equality
};

struct PWith {
  enum class Target : uint8_t { Input, Data, Function, Builtin };
  Target target = Target::Input;
  // Input/data path below the root (string keys).
  std::vector<Value> path;
  // Function/built-in being replaced.
  const RuleNode* func = nullptr;
  std::shared_ptr<const Builtin> builtin;
  // The replacement: a value term, or a function/built-in to call instead.
  PTerm value;
  const RuleNode* valueFunc = nullptr;
  std::shared_ptr<const Builtin> valueBuiltin;
  Location loc;
};

struct PExpr {
  enum class K : uint8_t {
    Unify,        // a = b (operands[0], operands[1])
    Builtin,      // builtin(operands...) with optional output operand
    Func,         // user function (funcNode) with optional output
    DynFunc,      // operator is a data ref with variables (operands[0]); args follow
    Term,         // operands[0] must be defined and not false
    Every,        // domain operands[0], key slot, value slot, body
    Not,          // body must fail
    With,         // body under the withs
    Print,        // nothing; placeholder
  };
  K k = K::Term;
  std::vector<PTerm> operands;
  // Number of input operands for calls (the rest is the output).
  int nargs = 0;
  std::shared_ptr<const Builtin> builtin;
  const RuleNode* funcNode = nullptr;
  std::shared_ptr<PBody> body;
  std::vector<PWith> withs;
  // Every: the key and value patterns.
  PTerm everyKey;
  PTerm everyValue;
  bool hasEveryKey = false;
  Location loc;
  // The source text of the expression (plain expressions; negations and
  // modifiers have theirs at `loc`).
  std::string text;
  // Query expressions: the slot that receives the expression's value.
  int resultSlot = -1;
  // Operators evaluated inline (0: none): comparisons 1 ==, 2 !=, 3 <, 4 <=,
  // 5 >, 6 >=; arithmetic on numbers 7 +, 8 -, 9 *.
  uint8_t fastOp = 0;
  // Unify: the operands were swapped for evaluation order.
  bool swapped = false;
  // A query of this one expression: `false` is its value, not a failure.
  bool keepFalse = false;
  // Unify: a value moved out of a negation into its own variable
  // (operands[0]); it binds nothing else, so the right side's variables
  // must be bound before it, as they had to be for the negation.
  bool hoisted = false;
  // With: how many expressions the reference makes of the modified one, each
  // with the modifiers (one for each call nested in it and for each
  // reference moved out of a call): it checks the modifiers on each, and
  // reports a mismatch as often.
  int withCopies = 1;
};

struct PBody {
  std::vector<PExpr> exprs;
};

// One rule (one body) of a rule set. Else chains hang off `elseRule`.
struct PRule {
  const Rule* src = nullptr;
  // The compiled module that holds the rule.
  const Module* module = nullptr;
  Location loc;
  bool isDefault = false;
  int nslots = 0;
  PBody body;
  // Function arguments (patterns).
  std::vector<PTerm> args;
  // Dynamic part of the head ref below the rule node (ref heads like p[x].y).
  std::vector<PTerm> suffix;
  // Partial set element (multi-value rules).
  bool multi = false;
  PTerm key;
  // The value (implied true when absent in the source).
  PTerm value;
  std::shared_ptr<PRule> elseRule;
  int index = 0;

  PRule() = default;
  PRule(const PRule&) = default;
  PRule(PRule&&) = default;
  PRule& operator=(const PRule&) = default;
  PRule& operator=(PRule&&) = default;
  ~PRule() { FreeElseChain(elseRule); }
};

// Rule indexing over the rules of a node: rules whose first test compares a
// reference to a constant are found through a table by that reference's value.
struct RuleIndex {
  PTerm ref;  // a ground ref (input or data)
  std::unordered_map<Value, std::vector<const PRule*>, ValueHash, ValueEq> byValue;
  std::vector<const PRule*> always;  // rules without a test on the ref
};

// A node of the rule tree: data.<path>. Rules defined at this path and the
// children below.
struct RuleNode {
  std::vector<Value> path;  // keys below data
  std::string pathText;     // "data.a.b"
  // By key: strings, and the other scalars (p[1], p[true], p[null]) that
  // rule heads hold as constants; 1 and 1.0 are one key.
  std::map<Value, std::unique_ptr<RuleNode>> children;
  // The children by the hash of their key, for lookups by value without
  // string comparisons (filled by IndexChildren once the tree has its shape).
  std::vector<std::pair<uint64_t, const RuleNode*>> byHash;
  std::vector<std::shared_ptr<PRule>> rules;
  std::shared_ptr<PRule> defaultRule;
  bool isFunction = false;
  bool isMulti = false;       // partial set (contains) rules
  // Some rules continue here with keys that name no node (variables,
  // references, composites: partial objects): their values make an object
  // whose keys other rules below cannot all be known for.
  bool hasDynamic = false;
  int arity = 0;
  // All rules yield the same constant value and have no else: stop at the first.
  bool earlyExit = false;
  // Those rules have no bodies either (and the node no children): the value.
  std::optional<Value> constValue;
  std::unique_ptr<RuleIndex> index;
  // Any rule or package at this node or below.
  bool hasRulesBelow = false;
  // A package is declared at this path (an empty package is the empty object).
  bool isPackage = false;

  RuleNode() = default;
  RuleNode(const RuleNode&) = delete;
  RuleNode& operator=(const RuleNode&) = delete;
  // The nodes below are taken apart one after the other, not by a call per
  // level: the tree is as deep as the longest package path or rule reference.
  ~RuleNode() {
    std::multimap<Value, std::unique_ptr<RuleNode>> below;
    while (!children.empty()) below.insert(children.extract(children.begin()));
    while (!below.empty()) {
      auto n = below.extract(below.begin());
      auto& kids = n.mapped()->children;
      while (!kids.empty()) below.insert(kids.extract(kids.begin()));
    }
  }

  // The child at a key, or null.
  const RuleNode* Child(const Value& key) const {
    uint64_t h = key.Hash();
    auto it = std::lower_bound(byHash.begin(), byHash.end(), h,
                               [](const std::pair<uint64_t, const RuleNode*>& e, uint64_t x) { return e.first < x; });
    for (; it != byHash.end() && it->first == h; ++it)
      if (it->second->path.back().Equal(key)) return it->second;
    return nullptr;
  }
};

// A constant that names a node of the rule tree when a rule head holds it:
// a scalar. Rules keyed by anything else sit at the node above, keyed there.
inline bool IsNodeKey(const Value& v) {
  return v.Is(Kind::String) || v.Is(Kind::Number) || v.Is(Kind::Boolean) || v.Is(Kind::Null);
}

// Fills byHash of the node and of every node below it.
void IndexChildren(RuleNode* n);

}  // namespace rego
