// Safety and ordering of planned bodies, and the planning of rules.
#include <algorithm>
#include <set>

#include "rego/compiler/compile_run.h"

namespace rego {

// ---------------------------------------------------------------------------
// Var sets of planned terms.

namespace {

void AddRefOperandVars(const PTerm& t, std::set<int>* need, std::set<int>* outv, const std::set<int>& safe);

// Vars a term needs bound to be evaluated (need) and the ones evaluating it
// binds (outv: variables used as ref keys).
void EvalVars(const PTerm& t, std::set<int>* need, std::set<int>* outv, const std::set<int>& safe) {
  if (StackLow()) return OnNewStack([&] { EvalVars(t, need, outv, safe); });
  switch (t.k) {
    case PTerm::K::Const: return;
    case PTerm::K::Var: need->insert(t.slot); return;
    case PTerm::K::Ref:
      if (t.head == PTerm::Head::Local) need->insert(t.slot);
      AddRefOperandVars(t, need, outv, safe);
      return;
    case PTerm::K::Array:
    case PTerm::K::Set:
    case PTerm::K::Object:
      for (const auto& e : t.elems) EvalVars(e, need, outv, safe);
      return;
    default:
      // Closures need their captured variables.
      if (t.body)
        for (int s : t.body->exprs.empty() ? std::vector<int>{} : std::vector<int>{}) need->insert(s);
      return;
  }
}

void PatternVars(const PTerm& t, std::set<int>* need, std::set<int>* outv, const std::set<int>& safe);
void AddRefOperandVars(const PTerm& t, std::set<int>* need, std::set<int>* outv, const std::set<int>& safe) {
  if (StackLow()) return OnNewStack([&] { AddRefOperandVars(t, need, outv, safe); });
  for (const auto& op : t.elems) {
    if (op.k == PTerm::K::Var) {
      if (!safe.count(op.slot)) outv->insert(op.slot);
    } else if (op.k == PTerm::K::Array || op.k == PTerm::K::Object) {
      PatternVars(op, need, outv, safe);
    } else {
      EvalVars(op, need, outv, safe);
    }
  }
}

// Vars of a pattern (the side of a unification that receives a value).
void PatternVars(const PTerm& t, std::set<int>* need, std::set<int>* outv, const std::set<int>& safe) {
  if (StackLow()) return OnNewStack([&] { PatternVars(t, need, outv, safe); });
  switch (t.k) {
    case PTerm::K::Var:
      if (!safe.count(t.slot)) outv->insert(t.slot);
      return;
    case PTerm::K::Array:
      for (const auto& e : t.elems) PatternVars(e, need, outv, safe);
      return;
    case PTerm::K::Object:
      for (size_t i = 0; i < t.elems.size(); i += 2) {
        EvalVars(t.elems[i], need, outv, safe);
        PatternVars(t.elems[i + 1], need, outv, safe);
      }
      return;
    default: EvalVars(t, need, outv, safe); return;
  }
}

bool Subset(const std::set<int>& a, const std::set<int>& safe) {
  for (int s : a)
    if (!safe.count(s)) return false;
  return true;
}

// Slots referenced anywhere in a term/body.
void RefSlotsBody(const PBody& b, std::set<int>* out);
void RefSlots(const PTerm& t, std::set<int>* out) {
  if (StackLow()) return OnNewStack([&] { RefSlots(t, out); });
  if (t.k == PTerm::K::Var || (t.k == PTerm::K::Ref && t.head == PTerm::Head::Local)) out->insert(t.slot);
  for (const auto& e : t.elems) RefSlots(e, out);
  if (t.body) RefSlotsBody(*t.body, out);
}
void RefSlotsExpr(const PExpr& e, std::set<int>* out) {
  for (const auto& t : e.operands) RefSlots(t, out);
  if (e.body) RefSlotsBody(*e.body, out);
  if (e.k == PExpr::K::Every) {
    RefSlots(e.everyKey, out);
    RefSlots(e.everyValue, out);
  }
  for (const auto& w : e.withs) RefSlots(w.value, out);
}
void RefSlotsBody(const PBody& b, std::set<int>* out) {
  if (StackLow()) return OnNewStack([&] { RefSlotsBody(b, out); });
  for (const auto& e : b.exprs) RefSlotsExpr(e, out);
}

}  // namespace

// Wildcards used once (ref keys that nobody reads) need no binding.
static void CountSlots(const PTerm& t, std::map<int, int>* c) {
  if (StackLow()) return OnNewStack([&] { CountSlots(t, c); });
  if (t.k == PTerm::K::Var || (t.k == PTerm::K::Ref && t.head == PTerm::Head::Local)) (*c)[t.slot]++;
  for (const auto& e : t.elems) CountSlots(e, c);
  if (t.body) CountSlotsBody(*t.body, c);
}
void CountSlotsBody(const PBody& b, std::map<int, int>* c) {
  if (StackLow()) return OnNewStack([&] { CountSlotsBody(b, c); });
  for (const auto& e : b.exprs) {
    for (const auto& t : e.operands) CountSlots(t, c);
    if (e.body) CountSlotsBody(*e.body, c);
    CountSlots(e.everyKey, c);
    CountSlots(e.everyValue, c);
    for (const auto& w : e.withs) CountSlots(w.value, c);
  }
}
static void MarkUnused(PTerm& t, const std::map<int, int>& c) {
  if (StackLow()) return OnNewStack([&] { MarkUnused(t, c); });
  if (t.k == PTerm::K::Ref)
    for (auto& op : t.elems)
      if (op.k == PTerm::K::Var && op.name.rfind("$", 0) == 0) {
        auto it = c.find(op.slot);
        if (it != c.end() && it->second == 1) op.unused = true;
      }
  for (auto& e : t.elems) MarkUnused(e, c);
  if (t.body) MarkUnusedBody(*t.body, c);
}
void MarkUnusedBody(PBody& b, const std::map<int, int>& c) {
  if (StackLow()) return OnNewStack([&] { MarkUnusedBody(b, c); });
  for (auto& e : b.exprs) {
    for (auto& t : e.operands) MarkUnused(t, c);
    if (e.body) MarkUnusedBody(*e.body, c);
    for (auto& w : e.withs) MarkUnused(w.value, c);
  }
}

// Owned slots of closures are tracked per thread (body pointer -> slots
// declared in it), in the state that recursion carries onto new stack
// segments.
static ClosureOwners* Owners() { return static_cast<ClosureOwners*>(detail::tlsCarried.closureOwners); }

std::map<const PBody*, OwnedSlots>& CurrentOwned() { return Owners()->owned; }
void SetCurrentOwned(ClosureOwners* owners) { detail::tlsCarried.closureOwners = owners; }

// Takes away the slots that `b` owns.
static void Disown(std::set<int>* slots, const PBody& b) {
  ClosureOwners* owners = Owners();
  if (!owners) return;
  auto owned = owners->owned.find(&b);
  if (owned == owners->owned.end()) return;
  for (auto it = slots->begin(); it != slots->end();) it = owned->second.Has(*it) ? slots->erase(it) : std::next(it);
}

// The slots a body uses from outside it: referenced in it, at any depth,
// and owned by none of its bodies. A closure's body owns the slots declared
// while it was planned, those of the closures inside included, so each
// level takes away its own from what the levels inside it leave.
static std::set<int> FreeSlots(const std::shared_ptr<PBody>& b);

// Adds the slots a term uses from outside it: its variables, and what its
// closures use from outside them.
static void FreeInTerm(const PTerm& t, std::set<int>* out);
static std::set<int> ClosureFree(const PTerm& t) {
  std::set<int> s;
  for (const auto& e : t.elems) FreeInTerm(e, &s);
  Disown(&s, *t.body);
  std::set<int> inner = FreeSlots(t.body);
  s.insert(inner.begin(), inner.end());
  return s;
}
static void FreeInTerm(const PTerm& t, std::set<int>* out) {
  if (StackLow()) return OnNewStack([&] { FreeInTerm(t, out); });
  if (t.k == PTerm::K::Var || (t.k == PTerm::K::Ref && t.head == PTerm::Head::Local)) out->insert(t.slot);
  if (t.body) {
    std::set<int> c = ClosureFree(t);
    out->insert(c.begin(), c.end());
    return;
  }
  for (const auto& e : t.elems) FreeInTerm(e, out);
}

static std::set<int> FreeSlots(const std::shared_ptr<PBody>& b) {
  ClosureOwners* owners = Owners();
  if (owners) {
    auto it = owners->free.find(b.get());
    if (it != owners->free.end() && it->second.first.lock() == b) return it->second.second;
  }
  if (StackLow()) return OnNewStack([&] { return FreeSlots(b); });
  std::set<int> s;
  for (const auto& e : b->exprs) {
    for (const auto& t : e.operands) FreeInTerm(t, &s);
    if (e.body) {
      std::set<int> inner = FreeSlots(e.body);
      s.insert(inner.begin(), inner.end());
    }
    if (e.k == PExpr::K::Every) {
      // Its key and value are declared in its body.
      std::set<int> kv;
      FreeInTerm(e.everyKey, &kv);
      FreeInTerm(e.everyValue, &kv);
      Disown(&kv, *e.body);
      s.insert(kv.begin(), kv.end());
    }
    for (const auto& w : e.withs) FreeInTerm(w.value, &s);
  }
  Disown(&s, *b);
  if (owners) owners->free[b.get()] = {b, s};
  return s;
}

// Variables a closure body uses from outside.
static std::set<int> Captures(const std::shared_ptr<PBody>& b) { return FreeSlots(b); }

static void ClosureNeeds(const PTerm& t, std::set<int>* need) {
  if (StackLow()) return OnNewStack([&] { ClosureNeeds(t, need); });
  switch (t.k) {
    case PTerm::K::ArrayCompr:
    case PTerm::K::SetCompr:
    case PTerm::K::ObjectCompr: {
      std::set<int> c = ClosureFree(t);
      need->insert(c.begin(), c.end());
      return;
    }
    default:
      for (const auto& e : t.elems) ClosureNeeds(e, need);
  }
}

// Needs/outputs of one expression given the safe set; false when not ready.
static bool ExprVars(const PExpr& e, const std::set<int>& safe, std::set<int>* need, std::set<int>* outv,
                     int* mode) {
  need->clear();
  outv->clear();
  switch (e.k) {
    case PExpr::K::Term:
      EvalVars(e.operands[0], need, outv, safe);
      ClosureNeeds(e.operands[0], need);
      return true;
    case PExpr::K::Unify: {
      const PTerm& a = e.operands[0];
      const PTerm& b = e.operands[1];
      if (e.hoisted) {
        const PTerm& value = e.swapped ? a : b;
        EvalVars(value, need, outv, safe);
        ClosureNeeds(value, need);
        need->insert(outv->begin(), outv->end());
        outv->clear();
        outv->insert((e.swapped ? b : a).slot);
        *mode = e.swapped ? 0 : 1;  // the value side evaluates first
        return true;
      }
      std::set<int> na, oa, nb, ob;
      EvalVars(a, &na, &oa, safe);
      ClosureNeeds(a, &na);
      EvalVars(b, &nb, &ob, safe);
      ClosureNeeds(b, &nb);
      bool aEval = Subset(na, safe);
      bool bEval = Subset(nb, safe);
      if (aEval && bEval) {
        *mode = 0;
        *need = na;
        need->insert(nb.begin(), nb.end());
        *outv = oa;
        outv->insert(ob.begin(), ob.end());
        return true;
      }
      if (aEval) {
        std::set<int> pn, po;
        // Outputs of the other side join the outputs anyway: no copy of the
        // safe set with them (a copy per expression is quadratic in long bodies).
        PatternVars(b, &pn, &po, safe);
        ClosureNeeds(b, &pn);
        *mode = 0;
        *need = na;
        need->insert(pn.begin(), pn.end());
        *outv = oa;
        outv->insert(po.begin(), po.end());
        return true;
      }
      if (bEval) {
        std::set<int> pn, po;
        PatternVars(a, &pn, &po, safe);
        ClosureNeeds(a, &pn);
        *mode = 1;
        *need = nb;
        need->insert(pn.begin(), pn.end());
        *outv = ob;
        outv->insert(po.begin(), po.end());
        return true;
      }
      *need = na;
      need->insert(nb.begin(), nb.end());
      return true;
    }
    case PExpr::K::Builtin:
    case PExpr::K::Func:
    case PExpr::K::DynFunc: {
      for (int i = 0; i < e.nargs; i++) {
        EvalVars(e.operands[static_cast<size_t>(i)], need, outv, safe);
        ClosureNeeds(e.operands[static_cast<size_t>(i)], need);
      }
      if (static_cast<int>(e.operands.size()) > e.nargs) {
        PatternVars(e.operands.back(), need, outv, safe);
        ClosureNeeds(e.operands.back(), need);
      }
      for (const auto& w : e.withs) {
        EvalVars(w.value, need, outv, safe);
      }
      // Arguments that references among the arguments bind (f(x, a[x])).
      for (int s : *outv) need->erase(s);
      return true;
    }
    case PExpr::K::Every: {
      // The domain binds the keys it iterates over (`every k in d[z]`
      // holds for some z), for the body and the rest of the query; when
      // the domain itself cannot be evaluated, they are unsafe with it.
      std::set<int> o;
      EvalVars(e.operands[0], need, &o, safe);
      ClosureNeeds(e.operands[0], need);
      if (Subset(*need, safe)) *outv = o;
      else need->insert(o.begin(), o.end());
      auto caps = Captures(e.body);
      std::set<int> own;
      RefSlots(e.everyKey, &own);
      RefSlots(e.everyValue, &own);
      for (int s : caps)
        if (!own.count(s) && !outv->count(s)) need->insert(s);
      return true;
    }
    case PExpr::K::Not: {
      *need = Captures(e.body);
      return true;
    }
    case PExpr::K::With: {
      for (const auto& w : e.withs) {
        std::set<int> o;
        EvalVars(w.value, need, &o, safe);
        ClosureNeeds(w.value, need);
        need->insert(o.begin(), o.end());
      }
      return true;
    }
    case PExpr::K::Print: return true;
  }
  return true;
}

bool CompileRun::Order(PBody* body, std::set<int>& safe, bool report, const std::set<int>* owned) {
  // Bodies nest in bodies (`not`, `every`, `with`) as deep as the text does.
  if (StackLow()) return OnNewStack([&] { return Order(body, safe, report, owned); });
  std::vector<PExpr> pending = std::move(body->exprs);
  body->exprs.clear();
  body->exprs.reserve(pending.size());
  // Each round takes the first expression that is ready, in source order.
  // Those taken are marked, not erased: erasing from the front of a long
  // body is quadratic.
  std::vector<bool> taken(pending.size());
  size_t first = 0;
  std::set<int> need, outv;
  while (first < pending.size()) {
    bool progress = false;
    for (size_t i = first; i < pending.size(); i++) {
      if (taken[i]) continue;
      PExpr& e = pending[i];
      int mode = 0;
      if (e.k == PExpr::K::With || e.k == PExpr::K::Not) {
        // The group must order on its own with what is safe here.
        std::set<int> inner = safe;
        ExprVars(e, safe, &need, &outv, &mode);
        if (e.k == PExpr::K::Not) {
          if (!Subset(need, safe)) continue;
        } else {
          if (!Subset(need, safe)) continue;
        }
        PBody trial = *e.body;
        if (!Order(&trial, inner, false, nullptr)) continue;
        *e.body = std::move(trial);
        for (auto& w : e.withs) OrderClosures(w.value, safe, report);
        if (e.k == PExpr::K::With) {
          for (int s : inner) safe.insert(s);
        }
      } else {
        if (!ExprVars(e, safe, &need, &outv, &mode)) continue;
        if (!Subset(need, safe)) continue;
        if (e.k == PExpr::K::Unify && mode == 1) {
          std::swap(e.operands[0], e.operands[1]);
          e.swapped = !e.swapped;
        }
        if (e.k == PExpr::K::Every) {
          std::set<int> inner = safe;
          inner.insert(outv.begin(), outv.end());
          std::set<int> kv;
          RefSlots(e.everyKey, &kv);
          RefSlots(e.everyValue, &kv);
          inner.insert(kv.begin(), kv.end());
          if (!Order(e.body.get(), inner, report, nullptr)) {
            if (!report) continue;
          }
        }
        // Closures in operands order with what is safe here.
        bool ok = true;
        for (auto& op : e.operands) ok = OrderClosures(op, safe, report) && ok;
        if (!ok && !report) continue;
        for (int s : outv) safe.insert(s);
      }
      body->exprs.push_back(std::move(e));
      taken[i] = true;
      while (first < pending.size() && taken[first]) first++;
      progress = true;
      break;
    }
    if (!progress) {
      std::vector<PExpr> left;
      for (size_t i = first; i < pending.size(); i++)
        if (!taken[i]) left.push_back(std::move(pending[i]));
      if (report) ReportUnsafe(left, safe);
      for (auto& e : left) body->exprs.push_back(std::move(e));
      return false;
    }
  }
  (void)owned;
  return true;
}

bool CompileRun::OrderClosures(PTerm& t, const std::set<int>& safe, bool report) {
  if (StackLow()) return OnNewStack([&] { return OrderClosures(t, safe, report); });
  bool ok = true;
  bool closure =
      t.body && (t.k == PTerm::K::ArrayCompr || t.k == PTerm::K::SetCompr || t.k == PTerm::K::ObjectCompr);
  // A comprehension's head terms see what its body binds (below), not only
  // what is safe outside.
  if (!closure)
    for (auto& x : t.elems) ok = OrderClosures(x, safe, report) && ok;
  if (closure) {
    std::set<int> inner = safe;
    if (!Order(t.body.get(), inner, report, nullptr)) return false;
    for (auto& x : t.elems) ok = OrderClosures(x, inner, report) && ok;
    // The comprehension's head must be bound by its body.
    std::set<int> hn, ho;
    for (const auto& x : t.elems) {
      EvalVars(x, &hn, &ho, inner);
      hn.insert(ho.begin(), ho.end());
    }
    for (int s : hn)
      if (!inner.count(s)) {
        ok = false;
        if (report) Err(kUnsafeVarErr, t.loc, "var " + frame_->slotNames[static_cast<size_t>(s)] + " is unsafe");
      }
    if (ok) IndexComprehension(t);
  }
  return ok;
}

// A comprehension whose only outer variable appears once, in a top-level
// equality with a term of its own variables, is indexed by that variable.
void CompileRun::IndexComprehension(PTerm& t) {
  std::set<int> caps = ClosureFree(t);
  if (caps.size() != 1) return;
  int slot = *caps.begin();
  std::map<int, int> counts;
  CountSlotsBody(*t.body, &counts);
  for (const auto& e : t.elems) CountSlots(e, &counts);
  if (counts[slot] != 1) return;
  for (size_t i = 0; i < t.body->exprs.size(); i++) {
    const PExpr& e = t.body->exprs[i];
    bool eq = e.k == PExpr::K::Unify ||
              (e.k == PExpr::K::Builtin && e.fastOp == 1 && static_cast<int>(e.operands.size()) == 2 && e.resultSlot < 0);
    if (!eq || !e.withs.empty()) continue;
    const PTerm* other = nullptr;
    if (e.operands[0].k == PTerm::K::Var && e.operands[0].slot == slot) other = &e.operands[1];
    else if (e.operands[1].k == PTerm::K::Var && e.operands[1].slot == slot) other = &e.operands[0];
    if (!other || other->k == PTerm::K::Const) continue;
    auto idx = std::make_shared<ComprIndex>();
    idx->slot = slot;
    idx->key = *other;
    idx->body = std::make_shared<PBody>(*t.body);
    idx->body->exprs.erase(idx->body->exprs.begin() + static_cast<long>(i));
    // The rest of the body must still bind the key and the head.
    std::set<int> bound, need, outv;
    for (const auto& x : idx->body->exprs) {
      int mode = 0;
      ExprVars(x, bound, &need, &outv, &mode);
      bound.insert(outv.begin(), outv.end());
    }
    std::set<int> wanted;
    RefSlots(idx->key, &wanted);
    for (const auto& h : t.elems) RefSlots(h, &wanted);
    for (int v : wanted)
      if (!bound.count(v)) return;
    t.index = std::move(idx);
    return;
  }
}

// Variables that the expressions of a group (and of the groups inside it,
// such as and/or operands) need and that nothing binds, given `safe`.
void CompileRun::GroupNeeds(const PBody& body, const std::set<int>& safe, std::set<int>* need) {
  if (StackLow()) return OnNewStack([&] { GroupNeeds(body, safe, need); });
  std::set<int> inner = safe;
  PBody trial = body;
  Order(&trial, inner, false, nullptr);
  std::set<int> in, out;
  for (const auto& x : trial.exprs) {
    int mode;
    ExprVars(x, inner, &in, &out, &mode);
    for (int v : in)
      if (!inner.count(v)) need->insert(v);
    if ((x.k == PExpr::K::With || x.k == PExpr::K::Not) && x.body) GroupNeeds(*x.body, inner, need);
  }
}

Location CompileRun::UnsafeAt(const PExpr& e, int slot) const {
  // `every` is stuck on its domain, and says so there, but on itself for
  // what its body uses.
  auto at = [&](const PExpr& x) {
    bool domain = x.k == PExpr::K::Every && !x.operands.empty() && x.operands[0].loc.Valid() &&
                  !Captures(x.body).count(slot);
    return domain ? x.operands[0].loc : e.loc;
  };
  if (e.k != PExpr::K::With || !e.body || e.body->exprs.empty()) return at(e);
  // A replacement holding a reference, or naming a built-in, is bound to a
  // variable of its own before the expression, and what it leaves unsafe is
  // reported there; what the expression itself (or another replacement)
  // uses is reported at the expression, which comes first.
  std::function<bool(const PTerm&)> moved = [&](const PTerm& t) {
    if (StackLow()) return OnNewStack([&] { return moved(t); });
    if (t.k == PTerm::K::Ref) return true;
    if (t.k == PTerm::K::Var) return c_.builtins_->Lookup(frame_->slotNames[static_cast<size_t>(t.slot)]) != nullptr;
    if (t.body) return false;
    for (const auto& x : t.elems)
      if (moved(x)) return true;
    return false;
  };
  const Location* first = nullptr;
  for (const auto& w : e.withs) {
    std::set<int> used;
    RefSlots(w.value, &used);
    if (!used.count(slot)) continue;
    if (!moved(w.value)) return at(e.body->exprs.back());
    if (!first) first = &w.value.loc;
  }
  if (!first || Captures(e.body).count(slot)) return at(e.body->exprs.back());
  return *first;
}

void CompileRun::ReportUnsafe(const std::vector<PExpr>& pending, const std::set<int>& safe) {
  // Vars that nothing binds; reported once each at their first expression.
  // Variables the stuck expressions would bind (if their own inputs were
  // there) are not reported: only the ones nothing can bind.
  std::set<int> could = safe;
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& e : pending) {
      std::set<int> need, outv;
      int mode;
      ExprVars(e, could, &need, &outv, &mode);
      for (int v : outv) grew = could.insert(v).second || grew;
    }
  }
  std::set<int> reported;
  std::vector<std::pair<Location, std::string>> out;
  for (const auto& e : pending) {
    std::set<int> need, outv;
    int mode;
    ExprVars(e, could, &need, &outv, &mode);
    if ((e.k == PExpr::K::With || e.k == PExpr::K::Not) && e.body) {
      // Variables the group uses from outside and nothing binds.
      std::set<int> caps = Captures(e.body);
      need.insert(caps.begin(), caps.end());
      GroupNeeds(*e.body, safe, &need);
    }
    if (e.k == PExpr::K::Unify || e.k == PExpr::K::Builtin || e.k == PExpr::K::Func || e.k == PExpr::K::Term ||
        e.k == PExpr::K::DynFunc) {
      // Every variable of a stuck expression that is not bound is unsafe,
      // also the ones it would bind (the keys of `d[y]`, outputs); the
      // variables of closures are theirs.
      std::function<void(const PTerm&)> vars = [&](const PTerm& t) {
        if (t.k == PTerm::K::Var || (t.k == PTerm::K::Ref && t.head == PTerm::Head::Local)) need.insert(t.slot);
        if (!t.body)
          for (const auto& x : t.elems) vars(x);
      };
      for (const auto& t : e.operands) vars(t);
    }
    for (int s : need) {
      // A variable declared by `:=` is never the unsafe one: what it is
      // assigned from is.
      if (safe.count(s) || reported.count(s) || frame_->assignedAt.count(s)) continue;
      reported.insert(s);
      std::string name = frame_->slotNames[static_cast<size_t>(s)];
      if (frame_->generated[static_cast<size_t>(s)] && name.rfind("$", 0) != 0) continue;
      out.emplace_back(UnsafeAt(e, s), name);
    }
  }
  // Stuck only on generated variables: that follows from an error reported
  // already (e.g. an undefined function); say something only if none was.
  if (out.empty() && !pending.empty() && errs.errors.empty()) out.emplace_back(pending[0].loc, "_");
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    if (a.first.Row() != b.first.Row()) return a.first.Row() < b.first.Row();
    if (a.first.Col() != b.first.Col()) return a.first.Col() < b.first.Col();
    return a.second < b.second;
  });
  for (auto& [loc, name] : out) {
    std::string shown = name;
    if (name.rfind("$", 0) == 0) shown = "_";
    Err(kUnsafeVarErr, loc, "var " + shown + " is unsafe");
  }
}

// ---------------------------------------------------------------------------
// Rules.

namespace {
// The vars of a function argument: those it binds (outside refs) and those
// its refs read (heads and keys), which only another argument can bind.
void ArgVars(const Value& v, bool inRef, std::set<std::string>* binds, std::set<std::string>* reads) {
  if (StackLow()) return OnNewStack([&] { ArgVars(v, inRef, binds, reads); });
  switch (v.kind()) {
    case Kind::Var: (inRef ? reads : binds)->insert(v.Str()); return;
    case Kind::Ref:
    case Kind::Array:
    case Kind::Set:
    case Kind::Call:
      for (const auto& t : v.Elems()) ArgVars(t.value, inRef || v.Is(Kind::Ref), binds, reads);
      return;
    case Kind::Object:
      for (const auto& [k, x] : v.Items()) {
        ArgVars(k.value, inRef, binds, reads);
        ArgVars(x.value, inRef, binds, reads);
      }
      return;
    default: return;
  }
}
}  // namespace

// `f(input.a)`, `f(x.y)`: a ref in the arguments reads vars that nothing
// binds on entry.
void CompileRun::CheckArgRefs(const Rule& r) {
  std::set<std::string> binds;
  std::vector<std::set<std::string>> reads(r.head.args.size());
  for (size_t i = 0; i < r.head.args.size(); i++) ArgVars(r.head.args[i].value, false, &binds, &reads[i]);
  std::set<std::string> reported;
  for (size_t i = 0; i < r.head.args.size(); i++) {
    std::vector<std::string> unsafe;
    for (const auto& n : reads[i])
      if (!binds.count(n) && reported.insert(n).second) unsafe.push_back(n.rfind("$", 0) == 0 ? "_" : n);
    std::sort(unsafe.begin(), unsafe.end());
    for (const auto& n : unsafe) Err(kUnsafeVarErr, r.head.args[i].loc, "var " + n + " is unsafe");
  }
}

void CompileRun::PlanRule(const Rule& r, RuleNode* node, size_t prefixLen, ModCtx& ctx,
                          std::shared_ptr<PRule>* outRule) {
  if (StackLow()) return OnNewStack([&] { PlanRule(r, node, prefixLen, ctx, outRule); });
  auto pr = std::make_shared<PRule>();
  pr->src = &r;
  pr->module = ctx.mod;
  pr->loc = r.loc;
  pr->isDefault = r.isDefault;
  Frame fr;
  frame_ = &fr;
  ctx_ = &ctx;
  Scope sc;
  sc.owner = &pr->body;
  for (const auto& e : r.body) CollectExprVars(e, &sc.bodyVars);
  fr.scopes.push_back(std::move(sc));
  std::set<int> safe;
  if (!r.head.args.empty()) CheckArgRefs(r);
  // Function arguments are bound on entry.
  std::vector<PExpr> argPre;
  for (const auto& a : r.head.args) {
    std::unordered_set<std::string> names;
    CollectValueVars(a.value, &names);
    for (const auto& n : names)
      if (n != "_" && Lookup(n) < 0) fr.argAt[Declare(n)] = r.head.loc;
    PTerm p = PlanTerm(a, &argPre);
    std::set<int> s;
    RefSlots(p, &s);
    safe.insert(s.begin(), s.end());
    pr->args.push_back(std::move(p));
  }
  for (auto& e : r.body) PlanExpr(e, &pr->body.exprs);
  // Head terms.
  auto headTerm = [&](const Term& t) {
    PTerm p = PlanTerm(t, &pr->body.exprs);
    return p;
  };
  for (size_t i = prefixLen; i < r.head.ref.size(); i++) pr->suffix.push_back(headTerm(r.head.ref[i]));
  if (r.head.IsMultiValue()) {
    pr->multi = true;
    pr->key = headTerm(*r.head.key);
  } else if (r.head.value) {
    pr->value = headTerm(*r.head.value);
  } else {
    pr->value = ConstP(Value::Bool(true), r.head.loc);
  }
  bool ok = Order(&pr->body, safe, true, nullptr);
  if (ok) {
    // Checked once every rule is planned, so that refs to rules have types.
    typeChecks_.push_back(pr);
    for (auto& t : pr->suffix) OrderClosures(t, safe, true);
    OrderClosures(pr->key, safe, true);
    OrderClosures(pr->value, safe, true);
  }
  // A body that is stuck itself has its errors; the head's variables that
  // it does not even name (outside its comprehensions and `every` bodies)
  // are the head's own, checked before any body.
  std::set<int> named;
  std::function<void(const PTerm&)> nameTerm = [&](const PTerm& t) {
    if (StackLow()) return OnNewStack([&] { nameTerm(t); });
    if (t.k == PTerm::K::Var || (t.k == PTerm::K::Ref && t.head == PTerm::Head::Local)) named.insert(t.slot);
    if (t.body) return;
    for (const auto& e : t.elems) nameTerm(e);
  };
  std::function<void(const PBody&)> nameBody = [&](const PBody& b) {
    if (StackLow()) return OnNewStack([&] { nameBody(b); });
    for (const auto& e : b.exprs) {
      for (const auto& t : e.operands) nameTerm(t);
      for (const auto& w : e.withs) nameTerm(w.value);
      if (e.body && e.k != PExpr::K::Every) nameBody(*e.body);
    }
  };
  if (!ok) nameBody(pr->body);
  {
    // Head vars must be bound by the body. A head term holding a reference
    // is moved into the body as the reference moves it: what it leaves
    // unsafe is the body's, reported at the term.
    std::set<int> hv, moved;
    std::map<int, Location> hvLoc;
    std::function<void(const PTerm&)> locate = [&](const PTerm& t) {
      if (t.k == PTerm::K::Var && !hvLoc.count(t.slot) && t.loc.Valid()) hvLoc[t.slot] = t.loc;
      for (const auto& e : t.elems) locate(e);
    };
    std::function<bool(const PTerm&)> holdsRef = [&](const PTerm& t) {
      if (t.k == PTerm::K::Ref) return true;
      if (t.body) return false;
      for (const auto& e : t.elems)
        if (holdsRef(e)) return true;
      return false;
    };
    auto addHead = [&](const PTerm& t) {
      std::set<int> n, o;
      EvalVars(t, &n, &o, safe);
      ClosureNeeds(t, &n);
      bool holds = t.loc.Valid() && holdsRef(t);
      for (int s : n) {
        if (safe.count(s) || named.count(s)) continue;
        hv.insert(s);
        if (holds && !hvLoc.count(s)) {
          hvLoc[s] = t.loc;
          moved.insert(s);
        }
      }
      locate(t);
    };
    for (const auto& s : pr->suffix) addHead(s);
    if (pr->multi) addHead(pr->key);
    else addHead(pr->value);
    for (int s : hv) {
      std::string name = fr.slotNames[static_cast<size_t>(s)];
      // A temporary left unbound follows from an error reported already.
      if (fr.generated[static_cast<size_t>(s)] && name.rfind("$", 0) != 0) continue;
      if (name.rfind("$", 0) == 0) name = "_";
      if (!moved.count(s)) unsafeInHeads_.insert(errs.errors.size());
      Err(kUnsafeVarErr, hvLoc.count(s) ? hvLoc[s] : r.head.loc, "var " + name + " is unsafe");
    }
  }
  {
    std::map<int, int> counts;
    CountSlotsBody(pr->body, &counts);
    for (const auto& t : pr->args) CountSlots(t, &counts);
    for (const auto& t : pr->suffix) CountSlots(t, &counts);
    CountSlots(pr->key, &counts);
    CountSlots(pr->value, &counts);
    MarkUnusedBody(pr->body, counts);
    for (const auto& [slot, d] : fr.declaredAt)
      if (counts[slot] <= d.second)
        Err(kCompileErr, d.first, "declared var " + fr.slotNames[static_cast<size_t>(slot)] + " unused");
    if (c_.opts_.strict) {
      for (const auto& [slot, loc] : fr.assignedAt)
        if (counts[slot] <= 1) Err(kCompileErr, loc, "assigned var " + fr.slotNames[static_cast<size_t>(slot)] + " unused");
      for (const auto& [slot, loc] : fr.argAt)
        if (counts[slot] <= 1)
          Err(kCompileErr, loc,
              "unused argument " + fr.slotNames[static_cast<size_t>(slot)] + ". (hint: use _ (wildcard variable) instead)");
    }
  }
  CollectDepsBody(pr->body);
  for (const auto& s : pr->suffix) CollectDeps(s);
  CollectDeps(pr->key);
  CollectDeps(pr->value);
  pr->nslots = fr.nslots;
  frame_ = nullptr;
  if (r.elseRule) {
    std::shared_ptr<PRule> er;
    PlanRule(*r.elseRule, node, prefixLen, ctx, &er);
    // else rules share the function arguments' names but bind them anew.
    pr->elseRule = std::move(er);
  }
  *outRule = std::move(pr);
}


}  // namespace rego
