// The compilation run of a set of modules, shared by the sources of the compiler:
// compiler.cpp (rule tree, checks, the run), compiler_order.cpp (safety,
// ordering, rules) and compiler_plan.cpp (planning of terms and expressions).
#pragma once

#include "rego/compiler/compiler.h"
#include "rego/builtins/metadata.h"

#include <algorithm>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "rego/compiler/capabilities.h"
#include "rego/value/resolve.h"
#include "rego/value/stack.h"
#include "rego/compiler/typecheck.h"
#include "utils/sprintf.h"

namespace rego {

// Per-module resolution context.
struct ModCtx {
  const Module* mod = nullptr;
  std::string file;
  std::vector<Value> pkg;  // package path below data
  // alias -> the imported ref terms (head var first: data/input)
  std::map<std::string, std::vector<Term>> imports;
  const std::set<std::string>* ruleNames = nullptr;
};

// A lexical scope: names declared in a body (rule, comprehension, every, query).
struct Scope {
  std::unordered_map<std::string, int> names;
  // How a name came into this scope: 'u'sed, declared by 's'ome or 'a'ssigned.
  std::unordered_map<std::string, char> how;
  // Var names used in this body outside nested closures (captured by closures).
  std::unordered_set<std::string> bodyVars;
  // The body whose slots this scope owns.
  PBody* owner = nullptr;
  // An operand of `and`/`or`: its names are local, but a name it uses
  // counts as used in the body around it.
  bool operand = false;
};


std::string PathText(const std::vector<Value>& path);

// The slots a closure body owns: the ones created while it was planned
// (those of the closures inside it too) that no scope around it names, and
// any others given. Kept as a range: as sets, closures nested deep would
// each hold the slots of all the closures inside them.
struct OwnedSlots {
  int from = 0, to = 0;
  std::set<int> except;  // in the range, not owned
  std::set<int> also;    // owned, outside the range
  bool Has(int slot) const { return (slot >= from && slot < to && !except.count(slot)) || also.count(slot); }
};
// The closure owners of one compile run: the slots each closure body owns,
// and, worked out once per body, the slots it uses from outside
// (comprehensions nested a hundred deep around a long body would otherwise
// each go through all of it).
struct ClosureOwners {
  std::map<const PBody*, OwnedSlots> owned;
  std::map<const PBody*, std::pair<std::weak_ptr<const PBody>, std::set<int>>> free;
};
// Owned slots of closures while a body is ordered (body pointer -> slots
// declared in it).
std::map<const PBody*, OwnedSlots>& CurrentOwned();
void SetCurrentOwned(ClosureOwners* owners);

// Use counts of slots, and ref keys of wildcards used once marked unused.
void CountSlotsBody(const PBody& b, std::map<int, int>* c);
void MarkUnusedBody(PBody& b, const std::map<int, int>& c);

// Collects var names used in a body outside nested closures.
void CollectValueVars(const Value& v, std::unordered_set<std::string>* out);
void CollectExprVars(const Expr& e, std::unordered_set<std::string>* out);

class CompileRun {
 public:
  CompileRun(Compiler& c) : c_(c) {}

  tarqo::Error Run(std::map<std::string, Module> modules);
  tarqo::Result<std::shared_ptr<CompiledQuery>> Query(const Body& q, const std::vector<Term>& pkg,
                                                      const std::vector<Import>& imports);

  AstErrors errs;

  // ---- planning state (one frame) ----
  struct Frame {
    int nslots = 0;
    std::vector<Scope> scopes;
    std::vector<std::string> slotNames;
    std::vector<bool> generated;
    // Strict mode: where variables were declared with := and function arguments.
    std::map<int, Location> assignedAt;
    std::map<int, Location> argAt;
    // `some x` and `every k, v` declarations: unused ones are errors.
    std::map<int, std::pair<Location, int>> declaredAt;  // slot -> (where, uses expected)
  };

  Compiler& c_;
  ModCtx* ctx_ = nullptr;
  Frame* frame_ = nullptr;
  std::map<std::string, std::set<std::string>> pkgRules_;  // package path text -> rule names
  int genCounter_ = 0;
  // Planning a query: `==` there is a comparison like any other call, where
  // rule bodies treat it as unification.
  bool query_ = false;
  // Recursion: dependencies of each node with rules.
  std::map<const RuleNode*, std::set<const RuleNode*>> deps_;
  const RuleNode* curNode_ = nullptr;
  // Planned rules whose bodies still need their built-in calls type checked.
  std::vector<std::shared_ptr<PRule>> typeChecks_;
  // Calls without arguments of rules that are not functions, with where they stand.
  std::vector<std::pair<const RuleNode*, Location>> zeroArgCalls_;
  // Refuses those calls of rules whose type is known, as undefined functions.
  void CheckZeroArgCalls(RuleTypes* rt) {
    for (const auto& [n, loc] : zeroArgCalls_) {
      TypeRef t = rt->OfNode(n);
      if (t && !(t->kind == Type::K::Any && t->of.empty())) Err(kTypeErr, loc, "undefined function " + n->pathText);
    }
    zeroArgCalls_.clear();
  }
  // Errors (indexes in errs) of unsafe variables standing in rule heads.
  std::set<size_t> unsafeInHeads_;
  std::map<const RuleNode*, const Rule*> nodeFirstRule_;
  std::map<const RuleNode*, std::string> nodeFile_;

  void Err(const char* code, const Location& loc, std::string msg) {
    errs.errors.push_back(NewAstError(code, loc, std::move(msg)));
  }

  // ---- rule tree ----
  RuleNode* NodeFor(const std::vector<Value>& path) {
    RuleNode* n = c_.root_.get();
    for (const auto& k : path) {
      auto& ch = n->children[k];
      if (!ch) {
        ch = std::make_unique<RuleNode>();
        ch->path = n->path;
        ch->path.push_back(k);
        ch->pathText = PathText(ch->path);
      }
      n = ch.get();
    }
    return n;
  }

  // ---- slots and names ----
  int NewSlot(const std::string& name, bool generated) {
    int s = frame_->nslots++;
    frame_->slotNames.push_back(name);
    frame_->generated.push_back(generated);
    return s;
  }
  // A wildcard's variable: `$` and its place among the module's wildcards in
  // source order, as the reference names them in error details.
  std::string WildcardName(const Location& loc) {
    if (ctx_ && ctx_->mod && loc.Valid()) {
      auto found = wildcards_.try_emplace(ctx_->mod);
      std::vector<int>& offsets = found.first->second;
      if (found.second) {
        WalkTerms(*ctx_->mod, [&](const Term& t) {
          if (t.value.Is(Kind::Var) && t.value.Str() == "_") offsets.push_back(t.loc.Offset());
          return true;
        });
        std::sort(offsets.begin(), offsets.end());
      }
      auto at = std::lower_bound(offsets.begin(), offsets.end(), loc.Offset());
      if (at != offsets.end() && *at == loc.Offset()) return "$" + std::to_string(at - offsets.begin());
    }
    return "$" + std::to_string(genCounter_++);
  }
  std::map<const Module*, std::vector<int>> wildcards_;

  int NewTemp() { return NewSlot("__local" + std::to_string(genCounter_++) + "__", true); }

  PTerm VarP(int slot, const Location& loc) {
    PTerm t;
    t.k = PTerm::K::Var;
    t.slot = slot;
    t.ground = false;
    t.loc = loc;
    t.name = frame_->slotNames[static_cast<size_t>(slot)];
    return t;
  }
  static PTerm ConstP(Value v, const Location& loc = {}) {
    PTerm t;
    t.k = PTerm::K::Const;
    t.value = std::move(v);
    t.ground = true;
    t.loc = loc;
    return t;
  }

  int Lookup(const std::string& name) {
    for (size_t i = frame_->scopes.size(); i > 0; i--) {
      auto& sc = frame_->scopes[i - 1];
      auto it = sc.names.find(name);
      if (it != sc.names.end()) return it->second;
    }
    return -1;
  }
  int Declare(const std::string& name, bool generated = false) {
    int s = NewSlot(name, generated);
    frame_->scopes.back().names[name] = s;
    return s;
  }
  // A var used without declaration: captured from the outermost scope whose
  // body uses it, else local to the current scope.
  int Implicit(const std::string& name) {
    for (size_t i = 0; i + 1 < frame_->scopes.size(); i++) {
      auto& sc = frame_->scopes[i];
      if (sc.bodyVars.count(name)) {
        int s = NewSlot(name, false);
        sc.names[name] = s;
        return s;
      }
    }
    int s = Declare(name);
    frame_->scopes.back().how[name] = 'u';
    // A later `:=` of a name that an and/or operand used is an error in the
    // body around the operand, as for a use in that body itself.
    for (size_t i = frame_->scopes.size() - 1; i > 0 && frame_->scopes[i].operand; i--) {
      frame_->scopes[i - 1].how.emplace(name, 'u');
    }
    return s;
  }

  // Declares a name by `some` (how = 's') or `:=` (how = 'a'); a name this
  // scope already has is an error, named after how it came first.
  int DeclareChecked(const std::string& name, char how, const Location& loc) {
    auto& sc = frame_->scopes.back();
    auto it = sc.how.find(name);
    if (it != sc.how.end()) {
      const char* above = it->second == 'u'   ? " referenced above"
                          : it->second == 's' ? " declared above"
                                              : " assigned above";
      Err(kCompileErr, loc, "var " + name + above);
      auto n = sc.names.find(name);
      return n != sc.names.end() ? n->second : Declare(name);
    }
    int s = Declare(name);
    sc.how[name] = how;
    return s;
  }

  // Global names: rules of the package, imports, input/data.
  bool GlobalRef(const std::string& name, std::vector<Term>* out) {
    if (!ctx_) return false;
    auto it = ctx_->imports.find(name);
    if (it != ctx_->imports.end()) {
      *out = it->second;
      return true;
    }
    if (ctx_->ruleNames && ctx_->ruleNames->count(name)) {
      out->clear();
      out->push_back(VarTerm("data"));
      for (const auto& k : ctx_->pkg) out->emplace_back(k);
      out->push_back(StringTerm(name));
      return true;
    }
    return false;
  }

  // ---- term planning ----
  // Emitted expressions go to `out` (flattened calls and ref heads).
  PTerm PlanTerm(const Term& t, std::vector<PExpr>* out);
  PTerm PlanRef(const Term& t, std::span<const Term> terms, std::vector<PExpr>* out);
  PTerm PlanCallTerm(const Term& t, std::vector<PExpr>* out);
  std::shared_ptr<PBody> PlanClosureBody(const Body& b, const std::vector<const Term*>& extraTerms,
                                         std::vector<PTerm>* planned, bool operand = false);
  // A body of its own with nothing bound (an and/or operand's group).
  std::shared_ptr<PBody> Group(std::vector<PExpr> exprs);
  static PExpr NotOf(std::shared_ptr<PBody> body, const Location& loc) {
    PExpr n;
    n.k = PExpr::K::Not;
    n.loc = loc;
    n.body = std::move(body);
    return n;
  }
  void PlanLogical(const Expr& e, std::vector<PExpr>* out);
  PExpr Holds(std::shared_ptr<PBody> body, const Location& loc);
  std::shared_ptr<PBody> PlanOperand(const Body& b, bool explicitBody, bool isAnd);
  void PlanExpr(const Expr& e, std::vector<PExpr>* out);
  // ---- negation ----
  // What a negated expression reads through references and calls is bound
  // before the negation: `not f(input.x)` runs as `__localN__ = input.x;
  // not f(__localN__)`, so that an undefined argument makes the body fail
  // instead of making the negation hold. Null when nothing moves.
  std::optional<Expr> HoistFromNegation(const Expr& e, std::vector<Expr>* hoisted);
  // Binds a dynamic term to a new variable (its keys and arguments first);
  // composites keep their place with their members bound.
  Term HoistTerm(const Term& t, const std::vector<With>& with, std::vector<Expr>* hoisted);
  // Keeps the term in place and binds what it reads: the keys of a reference,
  // the members of a composite; a call is bound as a whole.
  Term HoistInside(const Term& t, const std::vector<With>& with, std::vector<Expr>* hoisted);
  // The call with its arguments bound.
  Term HoistArgs(const Term& call, const std::vector<With>& with, std::vector<Expr>* hoisted);
  void PlanNegatedOrWith(const Expr& e, std::vector<PExpr>* out);
  void PlanExprInner(const Expr& e, std::vector<PExpr>* out);
  bool PlanCall(const Expr& e, std::span<const Term> terms, const Location& loc, std::vector<PExpr>* out,
                std::optional<PTerm> output);
  void PlanBodyInto(const Body& b, PBody* body);
  PExpr MakeUnify(PTerm a, PTerm b, const Location& loc);
  // Unifies composites element by element where both sides have the same shape.
  void Decompose(PTerm a, PTerm b, const Location& loc, std::vector<PExpr>* out) {
    if (a.k == PTerm::K::Array && b.k == PTerm::K::Array) {
      if (a.elems.size() != b.elems.size()) {
        out->push_back(MakeUnify(ConstP(Value::Int(0)), ConstP(Value::Int(1)), loc));
        return;
      }
      for (size_t i = 0; i < a.elems.size(); i++) Decompose(a.elems[i], b.elems[i], loc, out);
      return;
    }
    if (a.k == PTerm::K::Object && b.k == PTerm::K::Object && a.elems.size() == b.elems.size()) {
      bool constKeys = true;
      for (size_t i = 0; i < a.elems.size(); i += 2)
        if (a.elems[i].k != PTerm::K::Const || b.elems[i].k != PTerm::K::Const) constKeys = false;
      if (constKeys) {
        std::vector<std::pair<size_t, size_t>> pairs;
        for (size_t i = 0; i < a.elems.size(); i += 2) {
          bool found = false;
          for (size_t j = 0; j < b.elems.size(); j += 2)
            if (a.elems[i].value.Equal(b.elems[j].value)) {
              pairs.emplace_back(i + 1, j + 1);
              found = true;
            }
          if (!found) {
            out->push_back(MakeUnify(ConstP(Value::Int(0)), ConstP(Value::Int(1)), loc));
            return;
          }
        }
        for (auto [i, j] : pairs) Decompose(a.elems[i], b.elems[j], loc, out);
        return;
      }
    }
    out->push_back(MakeUnify(std::move(a), std::move(b), loc));
  }
  void PlanWiths(const Expr& e, PExpr* with, std::vector<PExpr>* pre);
  // PExpr::withCopies of an expression with modifiers.
  int WithCopies(const Expr& e);

  // Resolves a call operator: a function node or a built-in.
  bool ResolveOperator(const Term& op, const RuleNode** node, std::shared_ptr<const Builtin>* bi,
                       std::vector<Term>* dataRef);

  // ---- safety ----
  bool Order(PBody* body, std::set<int>& safe, bool report, const std::set<int>* owned);
  // Orders the bodies of comprehensions inside a term, with `safe` bound.
  bool OrderClosures(PTerm& t, const std::set<int>& safe, bool report);
  void IndexComprehension(PTerm& t);
  // "undefined ref" for references into rules whose constant value has no such key.
  void ReportUnsafe(const std::vector<PExpr>& pending, const std::set<int>& safe);
  // Where an unsafe variable of a stuck expression is reported.
  Location UnsafeAt(const PExpr& e, int slot) const;
  void GroupNeeds(const PBody& body, const std::set<int>& safe, std::set<int>* need);

  // ---- rules ----
  void PlanRule(const Rule& r, RuleNode* node, size_t prefixLen, ModCtx& ctx, std::shared_ptr<PRule>* out);
  void CheckArgRefs(const Rule& r);
  void CollectDeps(const PTerm& t);
  void CollectDepsBody(const PBody& b);
  void CheckRecursion();
  // Rules of other kinds at one path, rules below a rule's value, packages
  // at a rule's path; `rules` in compile order.
  struct PendingRule {
    const Rule* rule;
    const Module* mod;
    // Its node and how many terms of its reference lead there.
    const RuleNode* node;
    size_t prefixLen;
  };
  void CheckRuleConflicts(const std::vector<PendingRule>& rules);
  void BuildIndex(RuleNode* n);
};

}  // namespace rego
