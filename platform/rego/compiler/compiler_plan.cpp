#include "rego/compiler/compile_run.h"

namespace rego {

// Refs and composites nest as deep as the parser lets them, deeper than a
// small thread stack frees by recursion: the terms below are emptied into a
// list first, so that each term freed has none left. Without room for the
// list a term's own are left, freed by recursion.
PTerm::~PTerm() {
  if (elems.empty()) return;
  std::vector<std::vector<PTerm>> doomed;
  try {
    doomed.push_back(std::move(elems));
  } catch (...) {
    return;
  }
  while (!doomed.empty()) {
    std::vector<PTerm> terms = std::move(doomed.back());
    doomed.pop_back();
    for (PTerm& t : terms) {
      if (t.elems.empty()) continue;
      try {
        doomed.push_back(std::move(t.elems));
      } catch (...) {
      }
    }
  }
}

namespace {

// Slots created since `before` that no scope still open names: they belong to
// the body just planned.
OwnedSlots OwnedSince(const CompileRun::Frame& f, int before) {
  OwnedSlots owned;
  owned.from = before;
  owned.to = f.nslots;
  for (const auto& sc : f.scopes)
    for (const auto& [n, slot] : sc.names)
      if (slot >= before && slot < f.nslots) owned.except.insert(slot);
  return owned;
}

}  // namespace

// ---------------------------------------------------------------------------
// Term planning.

bool CompileRun::ResolveOperator(const Term& op, const RuleNode** node, std::shared_ptr<const Builtin>* bi,
                                 std::vector<Term>* dataRef) {
  std::vector<Term> ref;
  if (op.value.Is(Kind::Var)) {
    ref.push_back(op);
  } else if (op.value.Is(Kind::Ref)) {
    auto es = op.value.Elems();
    ref.assign(es.begin(), es.end());
  } else {
    return false;
  }
  std::string head = ref[0].value.Is(Kind::Var) ? ref[0].value.Str() : "";
  // Locals shadow nothing for calls; package rules and imports first.
  std::vector<Term> g;
  if (head != "data" && head != "input" && GlobalRef(head, &g)) {
    for (size_t i = 1; i < ref.size(); i++) g.push_back(ref[i]);
    ref = g;
    head = "data";
  }
  if (head == "data") {
    RuleNode* n = c_.root_.get();
    for (size_t i = 1; i < ref.size() && n; i++) {
      auto it = n->children.find(ref[i].value);
      n = it == n->children.end() ? nullptr : it->second.get();
    }
    *dataRef = ref;
    if (n && !n->rules.empty()) {
      *node = n;
      return true;
    }
    if (n && n->defaultRule) {
      *node = n;
      return true;
    }
    return false;
  }
  std::string name = RefString(ref);
  auto b = c_.builtins_->Lookup(name);
  if (b) {
    *bi = b;
    return true;
  }
  return false;
}

PTerm CompileRun::PlanRef(const Term& t, std::span<const Term> terms, std::vector<PExpr>* out) {
  PTerm r;
  r.k = PTerm::K::Ref;
  r.loc = t.loc;
  const Term& h = terms[0];
  std::vector<Term> resolved;
  std::span<const Term> rest = terms.subspan(1);
  if (h.value.Is(Kind::Var)) {
    const std::string& name = h.value.Str();
    int slot = Lookup(name);
    if (slot >= 0) {
      r.head = PTerm::Head::Local;
      r.slot = slot;
    } else if (name == "input") {
      r.head = PTerm::Head::Input;
    } else if (name == "data") {
      r.head = PTerm::Head::Data;
    } else if (GlobalRef(name, &resolved)) {
      for (const auto& x : rest) resolved.push_back(x);
      return PlanRef(t, resolved, out);
    } else {
      r.head = PTerm::Head::Local;
      r.slot = name == "_" ? NewSlot(WildcardName(h.loc), true) : Implicit(name);
    }
  } else {
    // A composite or call head: evaluate it into a temporary first.
    PTerm hv = PlanTerm(h, out);
    int tmp = NewTemp();
    out->push_back(MakeUnify(VarP(tmp, h.loc), std::move(hv), h.loc));
    r.head = PTerm::Head::Local;
    r.slot = tmp;
  }
  r.ground = false;
  if (r.head == PTerm::Head::Local) r.name = frame_->slotNames[static_cast<size_t>(r.slot)];
  for (const auto& x : rest) r.elems.push_back(PlanTerm(x, out));
  // A ref with a constant head and no operands is just the variable.
  if (r.head == PTerm::Head::Local && r.elems.empty()) return VarP(r.slot, t.loc);
  return r;
}

PTerm CompileRun::PlanCallTerm(const Term& t, std::vector<PExpr>* out) {
  auto es = t.value.Elems();
  int tmp = NewTemp();
  PTerm outT = VarP(tmp, t.loc);
  Expr fake;
  fake.loc = t.loc;
  fake.type = Expr::Type::Call;
  // On failure the error is recorded; the unbound temporary keeps later
  // checks from reporting follow-on errors.
  PlanCall(fake, es, t.loc, out, outT);
  return VarP(tmp, t.loc);
}

std::shared_ptr<PBody> CompileRun::PlanClosureBody(const Body& b, const std::vector<const Term*>& heads,
                                                   std::vector<PTerm>* planned, bool operand) {
  if (StackLow()) return OnNewStack([&] { return PlanClosureBody(b, heads, planned, operand); });
  auto body = std::make_shared<PBody>();
  Scope sc;
  sc.owner = body.get();
  sc.operand = operand;
  for (const auto& e : b) CollectExprVars(e, &sc.bodyVars);
  for (const Term* h : heads) CollectValueVars(h->value, &sc.bodyVars);
  frame_->scopes.push_back(std::move(sc));
  int before = frame_->nslots;
  for (const auto& e : b) PlanExpr(e, &body->exprs);
  for (const Term* h : heads) {
    // Head terms with calls or refs are computed at the end of the body.
    PTerm p = PlanTerm(*h, &body->exprs);
    planned->push_back(std::move(p));
  }
  frame_->scopes.pop_back();
  CurrentOwned()[body.get()] = OwnedSince(*frame_, before);
  return body;
}

// A value made only of scalars, arrays, sets and objects.
static bool PlainConstant(const Value& x) {
  if (StackLow()) return OnNewStack([&] { return PlainConstant(x); });
  switch (x.kind()) {
    case Kind::Ref:
    case Kind::Call:
    case Kind::ArrayComprehension:
    case Kind::SetComprehension:
    case Kind::ObjectComprehension:
    case Kind::TemplateString:
    case Kind::Var: return false;
    case Kind::Array:
    case Kind::Set:
      for (const auto& e : x.Elems())
        if (!PlainConstant(e.value)) return false;
      return true;
    case Kind::Object:
      for (const auto& [k, y] : x.Items())
        if (!PlainConstant(k.value) || !PlainConstant(y.value)) return false;
      return true;
    default: return true;
  }
}

PTerm CompileRun::PlanTerm(const Term& t, std::vector<PExpr>* out) {
  if (StackLow()) return OnNewStack([&] { return PlanTerm(t, out); });
  const Value& v = t.value;
  if (v.IsGround() && v.kind() != Kind::Ref && v.kind() != Kind::Call) {
    // Ground scalars and composites without vars (and without refs or calls).
    if (PlainConstant(v)) return ConstP(v, t.loc);
  }
  switch (v.kind()) {
    case Kind::Var: {
      const std::string& name = v.Str();
      if (name == "_") return VarP(NewSlot(WildcardName(t.loc), true), t.loc);
      int slot = Lookup(name);
      if (slot >= 0) return VarP(slot, t.loc);
      std::vector<Term> g;
      if (name == "input" || name == "data") return PlanRef(t, std::vector<Term>{t}, out);
      if (GlobalRef(name, &g)) return PlanRef(t, g, out);
      return VarP(Implicit(name), t.loc);
    }
    case Kind::Ref: return PlanRef(t, v.Elems(), out);
    case Kind::Call: return PlanCallTerm(t, out);
    case Kind::Array:
    case Kind::Set: {
      PTerm r;
      r.k = v.Is(Kind::Array) ? PTerm::K::Array : PTerm::K::Set;
      r.loc = t.loc;
      r.ground = false;
      for (const auto& e : v.Elems()) r.elems.push_back(PlanTerm(e, out));
      return r;
    }
    case Kind::Object: {
      PTerm r;
      r.k = PTerm::K::Object;
      r.loc = t.loc;
      r.ground = false;
      for (const auto& [k, x] : v.Items()) {
        r.elems.push_back(PlanTerm(k, out));
        r.elems.push_back(PlanTerm(x, out));
      }
      return r;
    }
    case Kind::ArrayComprehension:
    case Kind::SetComprehension: {
      PTerm r;
      r.k = v.Is(Kind::ArrayComprehension) ? PTerm::K::ArrayCompr : PTerm::K::SetCompr;
      r.loc = t.loc;
      r.ground = false;
      std::vector<PTerm> heads;
      r.body = PlanClosureBody(v.ComprBody(), {&v.ComprTerm()}, &heads);
      r.elems = std::move(heads);
      return r;
    }
    case Kind::ObjectComprehension: {
      PTerm r;
      r.k = PTerm::K::ObjectCompr;
      r.loc = t.loc;
      r.ground = false;
      std::vector<PTerm> heads;
      r.body = PlanClosureBody(v.ComprBody(), {&v.ComprTerm(), &v.ComprValue()}, &heads);
      r.elems = std::move(heads);
      return r;
    }
    case Kind::TemplateString: {
      // $"a{x}b": concat of the parts' string forms.
      std::vector<Term> parts;
      for (const auto& e : v.TemplateParts()) {
        if (e.terms.empty()) continue;
        Term p = e.type == Expr::Type::Call ? Term(Value::Call(e.terms), e.loc) : e.terms[0];
        if (p.value.Is(Kind::String) && e.type == Expr::Type::Term) {
          parts.push_back(p);
        } else {
          // Each embedded expression's value (a set of its results) formatted.
          // {t | t = expr with ...}: the expression's values, its modifiers kept.
          Term tv = VarTerm("__tmpl" + std::to_string(genCounter_++) + "__");
          Expr eq = Expr::FromCall({Term(RefFromPath("eq").value.Elems()[0]), tv, p}, p.loc);
          eq.with = e.with;
          Body b;
          b.push_back(std::move(eq));
          parts.push_back(Term(Value::Call({RefFromPath("internal.template_string_part"),
                                            Term(Value::SetComprehension(tv, std::move(b)), p.loc)}),
                               p.loc));
        }
      }
      Term arr(Value::Array(std::move(parts)), t.loc);
      Term call(Value::Call({RefFromPath("concat"), StringTerm(""), arr}), t.loc);
      return PlanTerm(call, out);
    }
    default: return ConstP(v, t.loc);
  }
}

PExpr CompileRun::MakeUnify(PTerm a, PTerm b, const Location& loc) {
  PExpr e;
  e.k = PExpr::K::Unify;
  e.loc = loc;
  e.operands.push_back(std::move(a));
  e.operands.push_back(std::move(b));
  return e;
}

bool CompileRun::PlanCall(const Expr& e, std::span<const Term> terms, const Location& loc,
                          std::vector<PExpr>* out, std::optional<PTerm> output) {
  const Term& op = terms[0];
  auto operands = terms.subspan(1);
  std::string opName = op.value.Is(Kind::Var) ? op.value.Str() : RefString(op.value.Elems());
  // Unification and assignment.
  if ((opName == "eq" || opName == "assign") && operands.size() == 2 && !output) {
    if (opName == "assign") {
      PTerm rhs = PlanTerm(operands[1], out);
      // Declare the left side's vars in this scope.
      std::unordered_set<std::string> names;
      CollectValueVars(operands[0].value, &names);
      for (const auto& n : names) {
        if (n == "_") continue;
        auto& sc = frame_->scopes.back();
        if (sc.how.count(n)) {
          DeclareChecked(n, 'a', loc);
          continue;
        }
        frame_->assignedAt[DeclareChecked(n, 'a', loc)] = loc;
      }
      PTerm lhs = PlanTerm(operands[0], out);
      out->push_back(MakeUnify(std::move(lhs), std::move(rhs), loc));
      return true;
    }
    PTerm a = PlanTerm(operands[0], out);
    PTerm b = PlanTerm(operands[1], out);
    Decompose(std::move(a), std::move(b), loc, out);
    return true;
  }
  if (opName == "print" && !c_.opts_.enablePrint) {
    out->push_back(MakeUnify(ConstP(Value::Bool(true)), ConstP(Value::Bool(true)), loc));
    return true;
  }
  if (opName == "print") {
    // print(a, b) -> internal.print([{x | x = a}, {x | x = b}])
    std::vector<Term> sets;
    for (const auto& a : operands) {
      Term x = VarTerm("__print" + std::to_string(genCounter_++) + "__");
      Body b;
      b.push_back(Expr::FromCall({Term(RefFromPath("eq").value.Elems()[0]), x, a}, a.loc));
      sets.emplace_back(Value::SetComprehension(x, std::move(b)), a.loc);
    }
    std::vector<Term> call{RefFromPath("internal.print"), Term(Value::Array(std::move(sets)), loc)};
    return PlanCall(e, call, loc, out, std::nullopt);
  }
  const RuleNode* node = nullptr;
  std::shared_ptr<const Builtin> bi;
  std::vector<Term> dataRef;
  PExpr x;
  x.loc = loc;
  if (!ResolveOperator(op, &node, &bi, &dataRef)) {
    if (!dataRef.empty()) {
      // A ref into data with no function there (yet): dynamic, or undefined.
      bool dynamic = false;
      for (size_t i = 1; i < dataRef.size(); i++)
        if (!dataRef[i].value.Is(Kind::String)) dynamic = true;
      if (dynamic) {
        // Calls through references with variables are refused, as the reference does.
        Err(kCompileErr, op.loc.Valid() ? op.loc : loc, "called function " + RefString(dataRef) + " shadowed");
        return false;
      }
    }
    Err(kTypeErr, loc, "undefined function " + opName);
    return false;
  }
  // Deprecated built-ins are refused in v1 modules, and in v0 ones in strict
  // mode; queries may still call them.
  if (bi && bi->deprecated && ctx_ && ctx_->mod &&
      (ctx_->mod->version == RegoVersion::V1 || c_.opts_.strict))
    Err(kTypeErr, loc, "deprecated built-in function calls in expression: " + bi->name);
  size_t arity = 0;
  if (node) {
    x.k = PExpr::K::Func;
    x.funcNode = node;
    arity = static_cast<size_t>(node->arity);
    if (curNode_) deps_[curNode_].insert(node);
    if (!node->isFunction) {
      if (operands.size() + (output ? 1 : 0) <= 1) {
        // `s()` of a rule without arguments reads the rule, which is allowed
        // only while the rule's type is unknown; checked once all are planned.
        zeroArgCalls_.emplace_back(node, loc);
        PTerm ref = PlanTerm(op, out);
        if (output || !operands.empty()) {
          PTerm other = output ? *output : PlanTerm(operands[0], out);
          out->push_back(MakeUnify(std::move(other), std::move(ref), loc));
        } else {
          PExpr t;
          t.k = PExpr::K::Term;
          t.loc = loc;
          t.operands.push_back(std::move(ref));
          out->push_back(std::move(t));
        }
        return true;
      }
      Err(kTypeErr, loc, "function " + node->pathText + " has arity 0, got " + std::to_string(operands.size()) +
                             " argument" + (operands.size() == 1 ? "" : "s"));
      return false;
    }
  } else {
    x.k = PExpr::K::Builtin;
    x.builtin = bi;
    static const char* const fast[] = {"equal", "neq", "lt", "lte", "gt", "gte", "plus", "minus", "mul"};
    for (int i = 0; i < 9; i++)
      if (bi->name == fast[i]) x.fastOp = static_cast<uint8_t>(i + 1);
    arity = bi->Arity();
    if (bi->Variadic()) arity = operands.size();
  }
  // A call whose value is taken (`x := f(a)`) gives every argument; one
  // standing alone may name its output last (`f(a, x)`).
  bool fits = output ? operands.size() == arity : operands.size() == arity || operands.size() == arity + 1;
  if (!fits) {
    if (node) {
      Err(kTypeErr, loc, "function " + node->pathText + " has arity " + std::to_string(arity) + ", got " +
                             std::to_string(operands.size()) + " argument" + (operands.size() == 1 ? "" : "s"));
    } else {
      std::string have = "(";
      std::vector<Term> hv, wv;
      for (size_t i = 0; i < operands.size(); i++) {
        if (i) have += ", ";
        // A variable's type is not known yet.
        if (operands[i].value.Is(Kind::Var)) {
          have += "???";
          hv.emplace_back(Value::Null());
          continue;
        }
        TypeRef t = operands[i].value.IsGround() ? types::Of(operands[i].value) : types::Any();
        have += t->String();
        hv.emplace_back(TypeValue(t));
      }
      // The value taken, of no type yet.
      if (output) {
        have += operands.empty() ? "???" : ", ???";
        hv.emplace_back(Value::Null());
      }
      have += ")";
      std::string want = "(";
      for (size_t i = 0; i < bi->decl->args.size(); i++) {
        if (i) want += ", ";
        const auto& a = bi->decl->args[i];
        if (!a->name.empty()) want += a->name + ": ";
        want += a->String();
        wv.emplace_back(NamedTypeValue(a));
      }
      want += ")";
      AstError ae = NewAstError(kTypeErr, loc, opName + ": arity mismatch\n\thave: " + have + "\n\twant: " + want);
      ae.details = Value::Object(
          {{Term(Value::String("have")), Term(Value::Array(std::move(hv)))},
           {Term(Value::String("want")),
            Term(Value::Object({{Term(Value::String("args")), Term(Value::Array(std::move(wv)))}}))}});
      errs.errors.push_back(std::move(ae));
      // More arguments than the call takes: all of them count as outputs,
      // so the arity is the error and not the variables they hold
      // (`count(a, y, z)` binds y and z for the rest of the body).
      if (!output && operands.size() > arity + 1) {
        Term all(Value::Array(std::vector<Term>(operands.begin(), operands.end())));
        all.loc = loc;
        Term in(Value::Var("input"));
        in.loc = loc;
        PTerm lhs = PlanTerm(all, out);
        out->push_back(MakeUnify(std::move(lhs), PlanTerm(in, out), loc));
      }
    }
    return false;
  }
  for (const auto& a : operands) x.operands.push_back(PlanTerm(a, out));
  x.nargs = static_cast<int>(arity);
  if (output) {
    x.operands.push_back(*output);
  }
  out->push_back(std::move(x));
  return true;
}

void CompileRun::PlanWiths(const Expr& e, PExpr* with, std::vector<PExpr>* pre) {
  bool partialReported = false;
  for (const auto& w : e.with) {
    PWith pw;
    pw.loc = w.loc;
    std::vector<Term> ref;
    if (w.target.value.Is(Kind::Var)) {
      ref.push_back(w.target);
    } else if (w.target.value.Is(Kind::Ref)) {
      auto es = w.target.value.Elems();
      ref.assign(es.begin(), es.end());
    }
    std::string head = !ref.empty() && ref[0].value.Is(Kind::Var) ? ref[0].value.Str() : "";
    std::vector<Term> g;
    if (head != "input" && head != "data" && GlobalRef(head, &g)) {
      for (size_t i = 1; i < ref.size(); i++) g.push_back(ref[i]);
      ref = g;
      head = ref[0].value.Str();
    }
    auto planValue = [&]() {
      // A function or built-in named as the replacement of another; in place
      // of a document it is a reference like any other.
      const RuleNode* vn = nullptr;
      std::shared_ptr<const Builtin> vb;
      std::vector<Term> dr;
      const Term& val = w.value;
      const bool ofFunction = pw.target == PWith::Target::Function || pw.target == PWith::Target::Builtin;
      if (ofFunction && (val.value.Is(Kind::Var) || val.value.Is(Kind::Ref)) &&
          !(val.value.Is(Kind::Var) && Lookup(val.value.Str()) >= 0) && ResolveOperator(val, &vn, &vb, &dr)) {
        if ((vn && vn->isFunction) || vb) {
          pw.valueFunc = vn;
          pw.valueBuiltin = vb;
          if (vn && curNode_) deps_[curNode_].insert(vn);
          return;
        }
      }
      pw.value = PlanTerm(val, pre);
    };
    if (head == "input") {
      pw.target = PWith::Target::Input;
      for (size_t i = 1; i < ref.size(); i++) pw.path.push_back(ref[i].value);
    } else if (head == "data") {
      const RuleNode* n = nullptr;
      std::shared_ptr<const Builtin> b;
      std::vector<Term> dr;
      if (ResolveOperator(Term(Value::Ref(ref)), &n, &b, &dr) && n && n->isFunction) {
        pw.target = PWith::Target::Function;
        pw.func = n;
      } else {
        // A document below a rule's value cannot be replaced on its own
        // (one error for the expression).
        const RuleNode* at = c_.root_.get();
        for (size_t i = 1; i + 1 < ref.size() && at && !partialReported; i++) {
          at = at->Child(ref[i].value);
          if (at && (!at->rules.empty() || at->defaultRule)) {
            Err(kCompileErr, w.target.loc, "with keyword cannot partially replace virtual document(s)");
            partialReported = true;
          }
        }
        pw.target = PWith::Target::Data;
        for (size_t i = 1; i < ref.size(); i++) pw.path.push_back(ref[i].value);
      }
    } else {
      std::string name = RefString(ref);
      auto b = c_.builtins_->Lookup(name);
      if (!b) {
        Err(kTypeErr, w.target.loc, "with keyword target must reference existing input, data, or a function");
        continue;
      }
      pw.target = PWith::Target::Builtin;
      pw.builtin = b;
    }
    planValue();
    with->withs.push_back(std::move(pw));
  }
}

int CompileRun::WithCopies(const Expr& e) {
  int n = 1;
  // `moves`: the term is given to a call, where a reference or comprehension
  // is bound to a variable of its own first; elsewhere it keeps its place.
  std::function<void(const Term&, bool)> visit = [&](const Term& t, bool moves) {
    if (StackLow()) return OnNewStack([&] { visit(t, moves); });
    const Value& v = t.value;
    switch (v.kind()) {
      case Kind::Call: {
        n++;
        auto es = v.Elems();
        for (size_t i = 1; i < es.size(); i++) visit(es[i], true);
        return;
      }
      case Kind::Ref: {
        auto es = v.Elems();
        if (!es[0].value.Is(Kind::Var)) visit(es[0], false);
        for (size_t i = 1; i < es.size(); i++) visit(es[i], true);
        if (moves) n++;
        return;
      }
      case Kind::Var: {
        // A rule, an import, input or data is a reference.
        const std::string& name = v.Str();
        std::vector<Term> g;
        if (moves && name != "_" && Lookup(name) < 0 && (name == "input" || name == "data" || GlobalRef(name, &g))) n++;
        return;
      }
      case Kind::Array:
      case Kind::Set:
        for (const auto& x : v.Elems()) visit(x, true);
        return;
      case Kind::Object:
        for (const auto& [k, x] : v.Items()) {
          visit(k, true);
          visit(x, true);
        }
        return;
      case Kind::ArrayComprehension:
      case Kind::SetComprehension:
      case Kind::ObjectComprehension:
        if (moves) n++;
        return;
      default: return;
    }
  };
  const Expr* x = &e;
  if (e.type == Expr::Type::Not) {
    if (e.notExpr->explicitBody || e.notExpr->body.size() != 1) return n;
    x = &e.notExpr->body[0];
  }
  if (x->type == Expr::Type::Term) {
    const Term& t = x->terms[0];
    if (!t.value.Is(Kind::Call)) {
      visit(t, false);
      return n;
    }
    auto es = t.value.Elems();
    for (size_t i = 1; i < es.size(); i++) visit(es[i], true);
  } else if (x->type == Expr::Type::Call) {
    std::string op = x->OperatorName();
    bool unify = op == "eq" || op == "assign" || op == "equal";
    for (size_t i = 1; i < x->terms.size(); i++) visit(x->terms[i], !unify);
  }
  return n;
}

void CompileRun::PlanExprInner(const Expr& e, std::vector<PExpr>* out) {
  switch (e.type) {
    case Expr::Type::Term: {
      const Term& t = e.terms[0];
      if (t.value.Is(Kind::Call)) {
        auto es = t.value.Elems();
        Expr ce = e;
        PlanCall(ce, es, e.loc, out, std::nullopt);
        return;
      }
      PExpr x;
      x.k = PExpr::K::Term;
      x.loc = e.loc;
      x.operands.push_back(PlanTerm(t, out));
      out->push_back(std::move(x));
      return;
    }
    case Expr::Type::Call: PlanCall(e, e.terms, e.loc, out, std::nullopt); return;
    case Expr::Type::Some: {
      for (const auto& sym : e.some->symbols) {
        if (sym.value.Is(Kind::Var)) {
          if (sym.value.Str() != "_") {
            bool dup = frame_->scopes.back().how.count(sym.value.Str()) > 0;
            int slot = DeclareChecked(sym.value.Str(), 's', e.loc);
            // An unused declaration is reported where the `some` stands.
            if (!dup) frame_->declaredAt[slot] = {e.loc, 0};
          }
          continue;
        }
        if (!sym.value.Is(Kind::Call)) continue;
        auto es = sym.value.Elems();
        std::string op = RefString(es[0].value.Elems());
        // some x in xs => xs[_] = x ; some k, v in xs => xs[k] = v
        const Term* key = op == "internal.member_3" ? &es[1] : nullptr;
        const Term& val = op == "internal.member_3" ? es[2] : es[1];
        const Term& coll = op == "internal.member_3" ? es[3] : es[2];
        PTerm collP = PlanTerm(coll, out);
        std::unordered_set<std::string> names;
        if (key) CollectValueVars(key->value, &names);
        CollectValueVars(val.value, &names);
        for (const auto& n : names)
          if (n != "_") DeclareChecked(n, 's', e.loc);
        int collSlot;
        if (collP.k == PTerm::K::Var) {
          collSlot = collP.slot;
        } else {
          collSlot = NewTemp();
          out->push_back(MakeUnify(VarP(collSlot, coll.loc), std::move(collP), e.loc));
        }
        PTerm ref;
        ref.k = PTerm::K::Ref;
        ref.head = PTerm::Head::Local;
        ref.slot = collSlot;
        ref.name = frame_->slotNames[static_cast<size_t>(collSlot)];
        ref.ground = false;
        ref.loc = e.loc;
        PTerm keyP;
        if (key && key->value.Is(Kind::Var) && key->value.Str() != "_") {
          keyP = PlanTerm(*key, out);
        } else if (key && !key->value.Is(Kind::Var)) {
          int kt = NewTemp();
          keyP = VarP(kt, key->loc);
          PTerm pattern = PlanTerm(*key, out);
          ref.elems.push_back(keyP);
          PTerm vP = PlanTerm(val, out);
          out->push_back(MakeUnify(std::move(ref), std::move(vP), e.loc));
          out->push_back(MakeUnify(VarP(kt, key->loc), std::move(pattern), e.loc));
          continue;
        } else {
          keyP = VarP(NewSlot("$" + std::to_string(genCounter_++), true), e.loc);
        }
        ref.elems.push_back(keyP);
        PTerm vP = PlanTerm(val, out);
        out->push_back(MakeUnify(std::move(vP), std::move(ref), e.loc));
      }
      return;
    }
    case Expr::Type::Not:
      // `not ...`: planned as a negated group by PlanExpr. With braces the
      // body is one of its own, whose bindings stay inside.
      if (e.notExpr->explicitBody) {
        std::vector<PTerm> none;
        out->push_back(Holds(PlanClosureBody(e.notExpr->body, {}, &none), e.loc));
        return;
      }
      for (const auto& x : e.notExpr->body) PlanExpr(x, out);
      return;
    case Expr::Type::Logical: PlanLogical(e, out); return;
    case Expr::Type::Every: {
      const Every& ev = *e.every;
      PExpr x;
      x.k = PExpr::K::Every;
      x.loc = e.loc;
      x.operands.push_back(PlanTerm(ev.domain, out));
      auto body = std::make_shared<PBody>();
      Scope sc;
      sc.owner = body.get();
      for (const auto& be : ev.body) CollectExprVars(be, &sc.bodyVars);
      frame_->scopes.push_back(std::move(sc));
      int before = frame_->nslots;
      std::unordered_set<std::string> names;
      if (ev.key) CollectValueVars(ev.key->value, &names);
      CollectValueVars(ev.value.value, &names);
      // `every x, x in ...` declares x twice; the reference names no place.
      if (ev.key && ev.key->value.Is(Kind::Var) && ev.value.value.Is(Kind::Var) &&
          ev.key->value.Str() == ev.value.value.Str() && ev.key->value.Str() != "_")
        Err(kCompileErr, Location(), "var " + ev.key->value.Str() + " declared above");
      for (const auto& n : names) {
        if (n == "_") continue;
        int slot = Declare(n);
        // Declared as by `some`: the body may not declare it again.
        frame_->scopes.back().how[n] = 's';
        // An unused one is reported at the first expression of the body.
        Location at = ev.body.empty() ? ev.value.loc : ev.body[0].loc;
        frame_->declaredAt[slot] = {at, 1};
      }
      if (ev.key) {
        x.everyKey = PlanTerm(*ev.key, &body->exprs);
        x.hasEveryKey = true;
      }
      x.everyValue = PlanTerm(ev.value, &body->exprs);
      for (const auto& be : ev.body) PlanExpr(be, &body->exprs);
      frame_->scopes.pop_back();
      CurrentOwned()[body.get()] = OwnedSince(*frame_, before);
      x.body = std::move(body);
      out->push_back(std::move(x));
      return;
    }
  }
}

std::shared_ptr<PBody> CompileRun::Group(std::vector<PExpr> exprs) {
  auto body = std::make_shared<PBody>();
  body->exprs = std::move(exprs);
  CurrentOwned()[body.get()];
  return body;
}

std::shared_ptr<PBody> CompileRun::PlanOperand(const Body& b, bool explicitBody, bool isAnd) {
  if (explicitBody) {
    std::vector<PTerm> none;
    return PlanClosureBody(b, {}, &none, true);
  }
  // An operand without braces binds nothing: its variables, wildcards
  // included, come from the body around it.
  for (const Expr& x : b) {
    if (x.IsAssignment()) {
      Err(kCompileErr, x.loc, std::string("cannot assign vars inside implicit ") + (isAnd ? "and" : "or") + " operand");
      return nullptr;
    }
  }
  auto body = std::make_shared<PBody>();
  int before = frame_->nslots;
  for (const auto& x : b) PlanExpr(x, &body->exprs);
  std::set<int> temps;
  for (int s = before; s < frame_->nslots; s++)
    if (frame_->slotNames[static_cast<size_t>(s)].rfind("__", 0) == 0) temps.insert(s);
  CurrentOwned()[body.get()].also = std::move(temps);
  return body;
}

// not(not body): holds once when the body has a solution, binding nothing.
PExpr CompileRun::Holds(std::shared_ptr<PBody> body, const Location& loc) {
  std::vector<PExpr> x;
  x.push_back(NotOf(std::move(body), loc));
  return NotOf(Group(std::move(x)), loc);
}

// An operand of `and`/`or` succeeds once when it holds, and what it binds
// stays inside; the operands run from left to right and the right one only
// when the left one did not decide. With negation as the one primitive:
// `a or b` is not(not a, not b), and `a and b` is
// not(not(not(not a), not(not b))).
void CompileRun::PlanLogical(const Expr& e, std::vector<PExpr>* out) {
  const LogicalExpr& l = *e.logical;
  std::shared_ptr<PBody> lhs = PlanOperand(l.lhs, l.explicitLhs, l.isAnd);
  if (!lhs) return;
  std::shared_ptr<PBody> rhs = PlanOperand(l.rhs, l.explicitRhs, l.isAnd);
  if (!rhs) return;
  if (!l.isAnd) {
    std::vector<PExpr> neither;
    neither.push_back(NotOf(std::move(lhs), e.loc));
    neither.push_back(NotOf(std::move(rhs), e.loc));
    out->push_back(NotOf(Group(std::move(neither)), e.loc));
    return;
  }
  std::vector<PExpr> both;
  both.push_back(Holds(std::move(lhs), e.loc));
  both.push_back(Holds(std::move(rhs), e.loc));
  std::vector<PExpr> notBoth;
  notBoth.push_back(NotOf(Group(std::move(both)), e.loc));
  out->push_back(NotOf(Group(std::move(notBoth)), e.loc));
}

// A wildcard of the expression itself (not of a closure inside it).
static bool HasWildcard(const Value& v) {
  if (StackLow()) return OnNewStack([&] { return HasWildcard(v); });
  switch (v.kind()) {
    case Kind::Var: return v.Str() == "_";
    case Kind::Ref:
    case Kind::Call:
    case Kind::Array:
    case Kind::Set:
      for (const auto& x : v.Elems())
        if (HasWildcard(x.value)) return true;
      return false;
    case Kind::Object:
      for (const auto& [k, x] : v.Items())
        if (HasWildcard(k.value) || HasWildcard(x.value)) return true;
      return false;
    default: return false;
  }
}

Term CompileRun::HoistTerm(const Term& t, const std::vector<With>& with, std::vector<Expr>* hoisted) {
  if (StackLow()) return OnNewStack([&] { return HoistTerm(t, with, hoisted); });
  auto bind = [&](Term x) {
    std::string name = "__local" + std::to_string(genCounter_++) + "__";
    Declare(name, true);
    Term v(Value::Var(name), t.loc);
    Expr eq = Expr::FromCall({Term(RefFromPath("eq").value.Elems()[0]), v, std::move(x)}, t.loc);
    eq.with = with;
    hoisted->push_back(std::move(eq));
    return v;
  };
  const Value& v = t.value;
  switch (v.kind()) {
    case Kind::Var: {
      const std::string& name = v.Str();
      std::vector<Term> g;
      if (name == "_" || Lookup(name) >= 0) return t;
      if (name == "input" || name == "data" || GlobalRef(name, &g)) return bind(t);
      return t;
    }
    case Kind::Ref: return bind(HoistInside(t, with, hoisted));
    case Kind::Call: return bind(HoistArgs(t, with, hoisted));
    case Kind::Array:
    case Kind::Set:
    case Kind::Object: return HoistInside(t, with, hoisted);
    default: return t;
  }
}

Term CompileRun::HoistArgs(const Term& call, const std::vector<With>& with, std::vector<Expr>* hoisted) {
  auto es = call.value.Elems();
  std::vector<Term> out{es[0]};
  for (size_t i = 1; i < es.size(); i++) out.push_back(HoistTerm(es[i], with, hoisted));
  return Term(Value::Call(std::move(out)), call.loc);
}

Term CompileRun::HoistInside(const Term& t, const std::vector<With>& with, std::vector<Expr>* hoisted) {
  if (StackLow()) return OnNewStack([&] { return HoistInside(t, with, hoisted); });
  const Value& v = t.value;
  switch (v.kind()) {
    case Kind::Ref: {
      auto es = v.Elems();
      std::vector<Term> ref{es[0]};
      for (size_t i = 1; i < es.size(); i++) ref.push_back(HoistTerm(es[i], with, hoisted));
      return Term(Value::Ref(std::move(ref)), t.loc);
    }
    case Kind::Call: return HoistTerm(t, with, hoisted);
    case Kind::Array:
    case Kind::Set: {
      std::vector<Term> elems;
      for (const auto& x : v.Elems()) elems.push_back(HoistTerm(x, with, hoisted));
      return Term(v.Is(Kind::Array) ? Value::Array(std::move(elems)) : Value::Set(std::move(elems)), t.loc);
    }
    case Kind::Object: {
      std::vector<std::pair<Term, Term>> items;
      for (const auto& [k, x] : v.Items()) {
        Term hk = HoistTerm(k, with, hoisted);
        items.emplace_back(std::move(hk), HoistTerm(x, with, hoisted));
      }
      return Term(Value::Object(std::move(items)), t.loc);
    }
    default: return t;
  }
}

std::optional<Expr> CompileRun::HoistFromNegation(const Expr& e, std::vector<Expr>* hoisted) {
  bool wrapped = e.type == Expr::Type::Not;
  if (wrapped && (e.notExpr->explicitBody || e.notExpr->body.size() != 1)) return std::nullopt;
  const Expr& x = wrapped ? e.notExpr->body[0] : e;
  if (x.type != Expr::Type::Term && x.type != Expr::Type::Call) return std::nullopt;
  // A wildcard in a negation is unsafe: nothing moves, and the planner reports it.
  for (const auto& t : x.terms)
    if (HasWildcard(t.value)) return std::nullopt;
  std::vector<With> with = e.with;
  if (wrapped) with.insert(with.end(), x.with.begin(), x.with.end());
  Expr y = x;
  if (x.type == Expr::Type::Call) {
    std::string op = x.OperatorName();
    bool unify = op == "eq" || op == "assign" || (op == "equal" && !query_);
    for (size_t i = 1; i < y.terms.size(); i++)
      y.terms[i] = unify ? HoistInside(x.terms[i], with, hoisted) : HoistTerm(x.terms[i], with, hoisted);
  } else if (x.terms[0].value.Is(Kind::Call)) {
    // A call written as a term: its arguments move, the call stays.
    y.terms[0] = HoistArgs(x.terms[0], with, hoisted);
  } else {
    y.terms[0] = HoistInside(x.terms[0], with, hoisted);
  }
  if (hoisted->empty()) return std::nullopt;
  if (!wrapped) return y;
  auto n = std::make_shared<NotExpr>(*e.notExpr);
  n->body[0] = std::move(y);
  Expr z = e;
  z.notExpr = std::move(n);
  return z;
}

void CompileRun::PlanExpr(const Expr& e, std::vector<PExpr>* out) {
  if (StackLow()) return OnNewStack([&] { PlanExpr(e, out); });
  bool negated = e.negated || e.type == Expr::Type::Not;
  if (negated) {
    std::vector<Expr> hoisted;
    // Counted on the expression as written: what moves out of the negation
    // stands for the copies the reference makes.
    const int copies = e.with.empty() ? 0 : WithCopies(e);
    const size_t at = out->size();
    if (std::optional<Expr> rest = HoistFromNegation(e, &hoisted)) {
      for (const auto& h : hoisted) {
        PlanExpr(h, out);
        // Unsafe variables are reported where the negation stands.
        PExpr* u = &out->back();
        u->loc = e.loc;
        if (u->k == PExpr::K::With) u = &u->body->exprs.back();
        u->hoisted = true;
        u->loc = e.loc;
      }
      PlanNegatedOrWith(*rest, out);
      if (copies > 0) {
        for (size_t i = at; i < out->size(); i++)
          if ((*out)[i].k == PExpr::K::With) (*out)[i].withCopies = 0;
        out->back().withCopies = copies;
      }
      return;
    }
  }
  if (!negated && e.with.empty()) {
    size_t at = out->size();
    PlanExprInner(e, out);
    if (out->size() > at) out->back().text = std::string(e.loc.Text());
    return;
  }
  PlanNegatedOrWith(e, out);
}

// Negated expressions and expressions with modifiers form a group.
void CompileRun::PlanNegatedOrWith(const Expr& e, std::vector<PExpr>* out) {
  bool negated = e.negated || e.type == Expr::Type::Not;
  bool implicitNot = negated && !(e.type == Expr::Type::Not && e.notExpr->explicitBody);
  auto body = std::make_shared<PBody>();
  int before = frame_->nslots;
  std::vector<PExpr> pre;
  PExpr with;
  with.k = PExpr::K::With;
  with.loc = e.loc;
  if (!e.with.empty()) {
    PlanWiths(e, &with, &pre);
    with.withCopies = WithCopies(e);
  }
  PlanExprInner(e, &body->exprs);
  OwnedSlots owned = OwnedSince(*frame_, before);
  // A wildcard of a negated expression must be bound outside it, which
  // nothing can: it is unsafe there.
  if (implicitNot)
    for (int s = before; s < frame_->nslots; s++)
      if (frame_->slotNames[static_cast<size_t>(s)].rfind("$", 0) == 0) owned.except.insert(s);
  CurrentOwned()[body.get()] = owned;
  for (auto& p : pre) out->push_back(std::move(p));
  if (negated) {
    PExpr n;
    n.k = PExpr::K::Not;
    n.loc = e.loc;
    n.body = std::move(body);
    // (The text is read from the location where it is needed: a copy in
    // each of bodies nested in bodies would hold the text as often.)
    if (e.with.empty()) {
      out->push_back(std::move(n));
      return;
    }
    auto wb = std::make_shared<PBody>();
    wb->exprs.push_back(std::move(n));
    CurrentOwned()[wb.get()] = owned;
    with.body = std::move(wb);
  } else {
    with.body = std::move(body);
  }
  out->push_back(std::move(with));
}

}  // namespace rego
