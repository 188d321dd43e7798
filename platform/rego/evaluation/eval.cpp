#include "rego/evaluation/eval.h"

#include <algorithm>
#include <chrono>
#include <new>
#include <unordered_map>

#include "rego/value/number.h"
#include "rego/value/stack.h"
#include "utils/sprintf.h"

namespace rego {

bool IsBuiltinTypeError(const tarqo::Error& e);

namespace {

// A non-owning reference to a callable (continuations are never stored).
template <class Sig>
class FnRef;
template <class R, class... A>
class FnRef<R(A...)> {
 public:
  template <class F>
  FnRef(F&& f)  // NOLINT: implicit on purpose
      : obj_(const_cast<void*>(static_cast<const void*>(&f))), call_([](void* o, A... a) -> R {
          return (*static_cast<std::remove_reference_t<F>*>(o))(std::forward<A>(a)...);
        }) {}
  R operator()(A... a) const { return call_(obj_, std::forward<A>(a)...); }

 private:
  void* obj_;
  R (*call_)(void*, A...);
};

// Continuations return true to stop the enumeration.
using K = FnRef<bool()>;
using KV = FnRef<bool(const Value&)>;

struct Thrown {
  tarqo::Error err;
};


// Virtual document cache entry.
struct CacheEntry {
  bool done = false;
  bool defined = false;
  Value value;
};

struct Mock {
  bool isValue = false;
  Value value;
  const RuleNode* func = nullptr;
  std::shared_ptr<const Builtin> builtin;
};

// An indexed comprehension's results grouped by the outer variable's value.
struct ComprGroups {
  std::unordered_map<Value, std::vector<std::pair<Term, Term>>, ValueHash, ValueEq> groups;
};

// Values of partial documents looked up by one key (absent: undefined).
using KeyCache = std::unordered_map<const RuleNode*, std::unordered_map<Value, std::optional<Value>, ValueHash, ValueEq>>;

// A document looked up along known keys below a node: the value after the
// first `keys` of them (none: undefined).
struct PathLookup {
  std::optional<Value> value;
  size_t keys = 0;
};
// By node, then by the key or, for several keys, the array of them.
using PathCache =
    std::unordered_map<const RuleNode*, std::unordered_map<Value, PathLookup, ValueHash, ValueEq>>;

// The documents of rule nodes: a short list searched in order (an evaluation
// mostly visits a few nodes), indexed once it grows.
class NodeCache {
 public:
  const CacheEntry* Find(const RuleNode* n) const {
    if (!index_.empty()) {
      auto it = index_.find(n);
      return it == index_.end() ? nullptr : &items_[it->second].second;
    }
    for (const auto& [k, e] : items_)
      if (k == n) return &e;
    return nullptr;
  }
  CacheEntry& Add(const RuleNode* n) {
    if (CacheEntry* e = const_cast<CacheEntry*>(Find(n))) return *e;
    if (items_.empty()) items_.reserve(16);
    items_.emplace_back(n, CacheEntry());
    if (!index_.empty() || items_.size() > kLinear)
      for (size_t i = index_.empty() ? 0 : items_.size() - 1; i < items_.size(); i++) index_[items_[i].first] = i;
    return items_.back().second;
  }

 private:
  static constexpr size_t kLinear = 16;
  std::vector<std::pair<const RuleNode*, CacheEntry>> items_;
  std::unordered_map<const RuleNode*, size_t> index_;
};

// What an evaluation state remembers; `with` starts afresh.
struct Caches {
  NodeCache values;
  std::unordered_map<const PTerm*, ComprGroups> compr;
  KeyCache keys;
  PathCache paths;
};

struct WithState {
  std::shared_ptr<Caches> caches;
  std::optional<Value> input;
  Value data;
  // Nodes whose rules are replaced by `with data...`.
  std::shared_ptr<std::vector<const RuleNode*>> masked;
  std::shared_ptr<std::unordered_map<const void*, Mock>> mocks;
};

// Builds nested objects (and sets at leaves) from rule results.
struct MNode {
  MNode* parent = nullptr;
  bool defined = false;
  bool isLeaf = false;
  Value leaf;
  bool isSet = false;
  std::vector<Term> setElems;
  std::vector<std::pair<Value, std::unique_ptr<MNode>>> children;
  std::unordered_map<Value, size_t, ValueHash, ValueEq> index;

  MNode* Child(const Value& k) {
    auto it = index.find(k);
    if (it != index.end()) return children[it->second].second.get();
    index[k] = children.size();
    children.emplace_back(k, std::make_unique<MNode>());
    children.back().second->parent = this;
    return children.back().second.get();
  }
  void MarkDefined() {
    for (MNode* n = this; n && !n->defined; n = n->parent) n->defined = true;
  }
  MNode() = default;
  MNode(const MNode&) = delete;
  MNode& operator=(const MNode&) = delete;
  // As deep as the rule tree: the nodes below wait for their turn linked
  // through their parent pointers.
  ~MNode() {
    FreeTree(
        this,
        [](MNode* n, auto f) {
          for (auto& c : n->children) f(c.second);
        },
        [](MNode* n) -> MNode*& { return n->parent; });
  }
  Value ToValue() const {
    if (StackLow()) return OnNewStack([&] { return ToValue(); });
    if (isLeaf) return leaf;
    if (isSet) return Value::Set(setElems);
    std::vector<std::pair<Term, Term>> items;
    items.reserve(children.size());
    for (const auto& [k, c] : children)
      if (c->defined) items.emplace_back(Term(k), Term(c->ToValue()));
    return Value::Object(std::move(items));
  }
};

class TopDown : private NoteHook {
 public:
  TopDown(const Compiler& c, const EvalOptions& o) : c_(c), o_(o) {
    st_.input = o.input;
    st_.data = o.data;
    st_.caches = std::make_shared<Caches>();
    bctx_.ctx = o.ctx;
    bctx_.ndb = o.ndb;
    bctx_.print = o.print;
    bctx_.note = o.tracer ? this : nullptr;
    bctx_.strictErrors = o.strictBuiltinErrors;
    bctx_.cache = &bcache_;
    bctx_.extra = o.extra;
    if (o.runtime) bctx_.runtime = &*o.runtime;
    bctx_.timeNs = o.timeNs ? o.timeNs
                            : std::chrono::duration_cast<std::chrono::nanoseconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count();
    checkCancel_ = o.ctx != nullptr;
  }

  ~TopDown() {
    if (!arena_) return;
    Undo(0);
    // The buffers go back to the arena for the thread's next evaluation,
    // without the values they held.
    for (auto& a : argPool_) a->clear();
    for (auto& c : candPool_) c->clear();
    arena_->trail.swap(trail_);
    arena_->args.swap(argPool_);
    arena_->cands.swap(candPool_);
    if (!ownArena_) arena_->inUse = false;
  }

  tarqo::Error Run(const CompiledQuery& q, const std::function<void(std::span<const Slot>)>& onResult) {
    arena_ = ThreadArena();
    if (arena_->inUse) {
      // A nested evaluation on this thread: slots of its own.
      ownArena_ = std::make_unique<Arena>();
      arena_ = ownArena_.get();
    }
    arena_->inUse = true;
    trail_.swap(arena_->trail);
    argPool_.swap(arena_->args);
    candPool_.swap(arena_->cands);
    try {
      FrameMark f = PushFrame(q.nslots);
      base_ = f.ptr;
      if (o_.tracer) Emit(TraceOp::Enter, nullptr, nullptr, q.source.empty() ? Location() : q.source[0].loc);
      EvalBody(q.body, 0, [&]() -> bool {
        if (o_.tracer) Emit(TraceOp::Exit, nullptr, nullptr, q.source.empty() ? Location() : q.source[0].loc);
        onResult(std::span<const Slot>(f.ptr, static_cast<size_t>(q.nslots)));
        if (o_.tracer) Emit(TraceOp::Redo, nullptr, nullptr, q.source.empty() ? Location() : q.source[0].loc);
        return false;
      });
      Undo(0);
      PopFrame(f);
    } catch (const Thrown& t) {
      Undo(0);
      return t.err;
    } catch (const StackExhausted&) {
      // Recursion past every stack segment (a gibibyte).
      Undo(0);
      return NewEvalError(kEvalInternalErr, "stack overflow");
    } catch (const std::bad_alloc&) {
      Undo(0);
      return NewEvalError(kEvalInternalErr, "out of memory");
    }
    return {};
  }

 private:
  const Compiler& c_;
  const EvalOptions& o_;
  WithState st_;
  static constexpr size_t kChunk = 4096;
  // Buffers by depth (stable addresses; empty pools allocate nothing).
  template <class T>
  using Pool = std::vector<std::unique_ptr<std::vector<T>>>;
  // Slot chunks are kept per thread between evaluations (every slot is
  // unbound again when an evaluation ends).
  struct Arena {
    std::vector<std::unique_ptr<Slot[]>> chunks;
    std::vector<size_t> sizes;
    bool inUse = false;
    // Buffers an evaluation borrows (see TopDown's members of the same names).
    std::vector<Slot*> trail;
    Pool<Value> args;
    Pool<const PRule*> cands;
  };
  // Freed when its thread ends: evaluations on short-lived threads (task
  // pools) would otherwise leave an arena behind each.
  static Arena* ThreadArena() {
    static thread_local std::unique_ptr<Arena> a = std::make_unique<Arena>();
    return a.get();
  }
  Arena* arena_ = nullptr;
  std::unique_ptr<Arena> ownArena_;
  size_t cur_ = 0;
  size_t used_ = 0;
  Slot* base_ = nullptr;
  std::vector<Slot*> trail_;
  // Argument buffers reused by call depth.
  Pool<Value> argPool_;
  size_t argDepth_ = 0;
  // Candidate rule lists, by depth of EvalComplete.
  Pool<const PRule*> candPool_;
  size_t candDepth_ = 0;
  BuiltinContext bctx_;
  std::unordered_map<std::string, std::shared_ptr<void>> bcache_;
  uint64_t steps_ = 0;
  bool checkCancel_ = false;

  // ---- frames and bindings ----
  // Frames live in chunks that never move, so slots can be referenced while
  // deeper frames come and go.
  struct FrameMark {
    size_t chunk;
    size_t used;
    Slot* ptr;
  };
  FrameMark PushFrame(int n) {
    size_t need = static_cast<size_t>(n);
    auto& chunks_ = arena_->chunks;
    auto& chunkSizes_ = arena_->sizes;
    FrameMark m{cur_, used_, nullptr};
    if (chunks_.empty() || used_ + need > chunkSizes_[cur_]) {
      size_t next = chunks_.empty() ? 0 : cur_ + 1;
      if (next >= chunks_.size() || chunkSizes_[next] < need) {
        size_t size = std::max<size_t>(kChunk, need);
        std::unique_ptr<Slot[]> c(new Slot[size]);
        if (next >= chunks_.size()) {
          chunks_.push_back(std::move(c));
          chunkSizes_.push_back(size);
        } else {
          chunks_[next] = std::move(c);
          chunkSizes_[next] = size;
        }
      }
      cur_ = next;
      used_ = 0;
    }
    m.ptr = chunks_[cur_].get() + used_;
    used_ += need;
    return m;
  }
  void PopFrame(const FrameMark& m) {
    cur_ = m.chunk;
    used_ = m.used;
  }
  bool Unbound(int s) const { return !base_[s].has_value(); }
  // The value of a bound slot.
  const Value& Get(int s) const { return *base_[s]; }
  void Bind(int s, const Value& v) {
    Slot* p = base_ + s;
    p->emplace(v);
    trail_.push_back(p);
  }
  void Bind(int s, Value&& v) {
    Slot* p = base_ + s;
    p->emplace(std::move(v));
    trail_.push_back(p);
  }
  void Undo(size_t mark) {
    while (trail_.size() > mark) {
      trail_.back()->reset();
      trail_.pop_back();
    }
  }

  [[noreturn]] void Fail(const char* code, std::string msg, const Location& loc) {
    throw Thrown{NewEvalError(code, std::move(msg), loc)};
  }

  void Step(const Location& loc) {
    if ((++steps_ & 0xFFF) == 0 && o_.ctx) {
      if (o_.ctx->Err()) Fail(kEvalCancelErr, "caller cancelled query execution", loc);
    }
  }

  // ---- bodies and expressions ----
  // The rest of a body runs inside the continuation of each expression: a
  // long body, or a chain of rules, is as deep as it is long.
  bool EvalBody(const PBody& b, size_t i, K k) {
    if (i == b.exprs.size()) return k();
    if (StackLow()) return OnNewStack([&] { return EvalBody(b, i, k); });
    return EvalExpr(b.exprs[i], [&]() -> bool { return EvalBody(b, i + 1, k); });
  }
  bool EvalBodyUntraced(const PBody& b, size_t i, K k) {
    if (i == b.exprs.size()) return k();
    if (StackLow()) return OnNewStack([&] { return EvalBodyUntraced(b, i, k); });
    return EvalExprRaw(b.exprs[i], [&]() -> bool { return EvalBodyUntraced(b, i + 1, k); });
  }

  // ---- tracing ----
  uint64_t queryId_ = 0;
  uint64_t parentId_ = 0;
  uint64_t nextQueryId_ = 1;

  void Emit(TraceOp op, const PExpr* e, const PRule* r, const Location& loc, std::string ref = {}) {
    TraceEvent ev;
    ev.op = op;
    ev.queryId = queryId_;
    ev.parentId = parentId_;
    ev.expr = e;
    ev.rule = r;
    ev.loc = loc;
    ev.ref = std::move(ref);
    ev.input = st_.input ? &*st_.input : nullptr;
    if (e) ev.plug = [this, e]() { return PlugExpr(*e); };
    ev.plugTerm = [this](const PTerm& t) { return Plug(t, true); };
    o_.tracer->Trace(ev);
  }

  // A body evaluated as a query of its own: its events carry a new query id
  // whose parent is the current query; `k` runs back in the current query.
  bool EvalChildBody(const PBody& b, const Location& loc, K k) {
    if (!o_.tracer) return EvalBody(b, 0, k);
    IdScope scope(this);
    uint64_t q = queryId_, p = parentId_;
    EmitBody(TraceOp::Enter, b, loc);
    return EvalBody(b, 0, [&]() -> bool {
      EmitBody(TraceOp::Exit, b, loc);
      queryId_ = scope.q;
      parentId_ = scope.p;
      bool stop = k();
      queryId_ = q;
      parentId_ = p;
      if (!stop) EmitBody(TraceOp::Redo, b, loc);
      return stop;
    });
  }
  // Enters a new query (restoring the current one when it ends).
  struct IdScope {
    TopDown* t;
    uint64_t q, p;
    explicit IdScope(TopDown* td) : t(td), q(td->queryId_), p(td->parentId_) {
      t->parentId_ = t->queryId_;
      t->queryId_ = t->nextQueryId_++;
    }
    ~IdScope() {
      t->queryId_ = q;
      t->parentId_ = p;
    }
  };
  void EmitBody(TraceOp op, const PBody& b, const Location& loc) {
    TraceEvent ev;
    ev.op = op;
    ev.queryId = queryId_;
    ev.parentId = parentId_;
    ev.body = &b;
    ev.loc = b.exprs.empty() ? loc : b.exprs[0].loc;
    ev.input = st_.input ? &*st_.input : nullptr;
    ev.plugTerm = [this](const PTerm& t) { return Plug(t, true); };
    o_.tracer->Trace(ev);
  }

  void Note(const Location& loc, const std::string& message) override {
    TraceEvent ev;
    ev.op = TraceOp::Note;
    ev.queryId = queryId_;
    ev.parentId = parentId_;
    ev.loc = loc;
    ev.message = message;
    ev.input = st_.input ? &*st_.input : nullptr;
    o_.tracer->Trace(ev);
  }

  // The lookup of a node's rules (before any of them is entered).
  void TraceIndex(const RuleNode* node) {
    TraceEvent ev;
    ev.op = TraceOp::Index;
    ev.queryId = queryId_;
    ev.parentId = parentId_;
    if (!node->rules.empty()) {
      ev.rule = node->rules[0].get();
      ev.loc = node->rules[0]->loc;
    } else if (node->defaultRule) {
      ev.rule = node->defaultRule.get();
      ev.loc = node->defaultRule->loc;
    }
    ev.ref = node->pathText;
    ev.refTerms.reserve(node->path.size() + 1);
    ev.refTerms.emplace_back(Value::Var("data"));
    for (const auto& k : node->path) ev.refTerms.emplace_back(k);
    ev.input = st_.input ? &*st_.input : nullptr;
    ev.plugTerm = [this](const PTerm& t) { return Plug(t, true); };
    o_.tracer->Trace(ev);
  }

  // One definition evaluated alone (EvalOptions::onlyRule): the other rules
  // at or below onlyNode are left out.
  bool InOnly(const RuleNode* node) const {
    if (!o_.onlyRule) return false;
    const auto& p = o_.onlyNode->path;
    if (node->path.size() < p.size()) return false;
    for (size_t i = 0; i < p.size(); i++)
      if (!node->path[i].Equal(p[i])) return false;
    return true;
  }
  bool Skipped(const RuleNode* node, const PRule* r) const { return r != o_.onlyRule && InOnly(node); }
  const PRule* DefaultOf(const RuleNode* node) const {
    const PRule* d = node->defaultRule.get();
    return d && !Skipped(node, d) ? d : nullptr;
  }

  // A term with the current bindings substituted; with `read`, references
  // into the input or a bound variable are replaced by their values.
  Value Plug(const PTerm& t, bool read = false) {
    if (StackLow()) return OnNewStack([&] { return Plug(t, read); });
    switch (t.k) {
      case PTerm::K::Const: return t.value;
      case PTerm::K::Var: return Unbound(t.slot) ? Value::Var(t.name) : Get(t.slot);
      case PTerm::K::Ref: {
        std::vector<Term> ts;
        if (t.head == PTerm::Head::Local) ts.emplace_back(Unbound(t.slot) ? Value::Var(std::to_string(t.slot)) : Get(t.slot));
        else ts.emplace_back(Value::Var(t.head == PTerm::Head::Data ? "data" : "input"));
        for (const auto& e : t.elems) ts.emplace_back(Plug(e, read));
        if (!read) return Value::Ref(std::move(ts));
        // References into the input or a bound variable read their value
        // (the reference engine has such operands in variables by then).
        const Value* base = nullptr;
        if (t.head == PTerm::Head::Input && st_.input) base = &*st_.input;
        if (t.head == PTerm::Head::Local && !Unbound(t.slot)) base = &Get(t.slot);
        if (base) {
          Value cur = *base;
          bool ok = true;
          for (size_t i = 1; i < ts.size() && ok; i++) {
            Value next;
            ok = ts[i].value.IsGround() && Child(cur, ts[i].value, &next);
            if (ok) cur = next;
          }
          if (ok) return cur;
        }
        return Value::Ref(std::move(ts));
      }
      case PTerm::K::Array:
      case PTerm::K::Set: {
        std::vector<Term> ts;
        for (const auto& e : t.elems) ts.emplace_back(Plug(e, read));
        return t.k == PTerm::K::Array ? Value::Array(std::move(ts)) : Value::Set(std::move(ts));
      }
      case PTerm::K::Object: {
        std::vector<std::pair<Term, Term>> items;
        for (size_t i = 0; i + 1 < t.elems.size(); i += 2)
          items.emplace_back(Term(Plug(t.elems[i], read)), Term(Plug(t.elems[i + 1], read)));
        return Value::Object(std::move(items));
      }
      default: return Value::String("<comprehension>");
    }
  }
  std::string PlugExpr(const PExpr& e) {
    std::string out;
    if (e.k == PExpr::K::Not) out = "not ";
    if (e.k == PExpr::K::Unify) {
      const PTerm& a = e.operands[e.swapped ? 1 : 0];
      const PTerm& b = e.operands[e.swapped ? 0 : 1];
      return Plug(a).String() + " = " + Plug(b).String();
    }
    if (e.k == PExpr::K::Builtin && e.builtin && !e.builtin->infix.empty() && e.nargs == 2) {
      std::string s = Plug(e.operands[0]).String() + " " + e.builtin->infix + " " + Plug(e.operands[1]).String();
      if (e.operands.size() > 2) s = Plug(e.operands[2]).String() + " = " + s;
      return out + s;
    }
    if ((e.k == PExpr::K::Builtin && e.builtin) || e.k == PExpr::K::Func) {
      out += e.builtin ? e.builtin->name : e.funcNode->pathText;
      out += "(";
      for (size_t i = 0; i < e.operands.size(); i++) {
        if (i) out += ", ";
        out += Plug(e.operands[i]).String();
      }
      return out + ")";
    }
    if (!e.operands.empty()) return out + Plug(e.operands[0]).String();
    return out + (e.text.empty() ? std::string(e.loc.Text()) : e.text);
  }

  bool EvalExpr(const PExpr& e, K k) {
    if (!o_.tracer) return EvalExprRaw(e, k);
    Emit(TraceOp::Eval, &e, nullptr, e.loc);
    bool any = false;
    bool r = EvalExprRaw(e, [&]() -> bool {
      any = true;
      bool stop = k();
      // Back in this expression, looking for its next solution.
      Emit(TraceOp::Redo, &e, nullptr, e.loc);
      return stop;
    });
    if (!any) Emit(TraceOp::Fail, &e, nullptr, e.loc);
    return r;
  }

  bool EvalExprRaw(const PExpr& e, K k) {
    Step(e.loc);
    if (o_.metrics) o_.metrics->exprs++;
    switch (e.k) {
      case PExpr::K::Unify:
        return Resolve(e.operands[0], [&](const Value& v) -> bool { return Match(e.operands[1], v, k); });
      case PExpr::K::Term:
        return Resolve(e.operands[0], [&](const Value& v) -> bool {
          if (v.Is(Kind::Boolean) && !v.AsBool() && !e.keepFalse) return false;
          if (e.resultSlot >= 0) {
            size_t mark = trail_.size();
            Bind(e.resultSlot, v);
            bool r = k();
            Undo(mark);
            return r;
          }
          return k();
        });
      case PExpr::K::Builtin:
      case PExpr::K::Func:
      case PExpr::K::DynFunc: return EvalCall(e, k);
      case PExpr::K::Not: {
        size_t mark = trail_.size();
        bool found = false;
        EvalChildBody(*e.body, e.loc, [&]() -> bool {
          found = true;
          return true;
        });
        Undo(mark);
        if (found) return false;
        return k();
      }
      case PExpr::K::With: return EvalWith(e, k);
      case PExpr::K::Every: return EvalEvery(e, k);
      case PExpr::K::Print: return k();
    }
    return false;
  }

  // ---- resolving terms to values ----
  // Terms resolve with the rest of the evaluation in their continuation: a
  // long array of terms, or a long list of `with`s, goes as deep. Constants
  // and variables resolve without a stack check (the loops over lists of
  // terms check it themselves).
  bool Resolve(const PTerm& t, KV k) {
    switch (t.k) {
      case PTerm::K::Const: return k(t.value);
      case PTerm::K::Var: {
        if (Unbound(t.slot)) Fail(kEvalInternalErr, "var " + t.name + " is unbound", t.loc);
        const Value& v = Get(t.slot);
        return k(v);
      }
      default: break;
    }
    if (StackLow()) return OnNewStack([&] { return Resolve(t, k); });
    switch (t.k) {
      case PTerm::K::Ref: return EvalRef(t, k);
      case PTerm::K::Array:
      case PTerm::K::Set: {
        if (Simple(t.elems)) {
          // One value: the members are built in place.
          std::vector<Term> elems;
          elems.reserve(t.elems.size());
          for (const PTerm& e : t.elems) elems.emplace_back(SimpleValue(e));
          Value v = t.k == PTerm::K::Array ? Value::Array(std::move(elems)) : Value::Set(std::move(elems));
          return k(v);
        }
        std::vector<Term> acc;
        acc.reserve(t.elems.size());
        return ResolveElems(t.elems, 0, acc, [&]() -> bool {
          Value v = t.k == PTerm::K::Array ? Value::Array(acc) : Value::Set(acc);
          return k(v);
        });
      }
      case PTerm::K::Object: {
        if (Simple(t.elems)) {
          std::vector<std::pair<Term, Term>> items;
          items.reserve(t.elems.size() / 2);
          for (size_t i = 0; i + 1 < t.elems.size(); i += 2)
            items.emplace_back(Term(SimpleValue(t.elems[i])), Term(SimpleValue(t.elems[i + 1])));
          Value v = Value::Object(std::move(items));
          return k(v);
        }
        std::vector<Term> acc;
        acc.reserve(t.elems.size());
        return ResolveElems(t.elems, 0, acc, [&]() -> bool {
          std::vector<std::pair<Term, Term>> items;
          items.reserve(acc.size() / 2);
          for (size_t i = 0; i + 1 < acc.size(); i += 2) items.emplace_back(acc[i], acc[i + 1]);
          Value v = Value::Object(std::move(items));
          return k(v);
        });
      }
      case PTerm::K::ArrayCompr:
      case PTerm::K::SetCompr: {
        if (t.index) return ResolveIndexed(t, k);
        std::vector<Term> acc;
        size_t mark = trail_.size();
        EvalChildBody(*t.body, t.loc, [&]() -> bool {
          Resolve(t.elems[0], [&](const Value& v) -> bool {
            acc.emplace_back(v);
            return false;
          });
          return false;
        });
        Undo(mark);
        Value v = t.k == PTerm::K::ArrayCompr ? Value::Array(std::move(acc)) : Value::Set(std::move(acc));
        return k(v);
      }
      case PTerm::K::ObjectCompr: {
        if (t.index) return ResolveIndexed(t, k);
        std::vector<std::pair<Term, Term>> items;
        std::unordered_map<Value, size_t, ValueHash, ValueEq> seen;
        size_t mark = trail_.size();
        EvalChildBody(*t.body, t.loc, [&]() -> bool {
          Resolve(t.elems[0], [&](const Value& key) -> bool {
            return Resolve(t.elems[1], [&](const Value& val) -> bool {
              auto it = seen.find(key);
              if (it != seen.end()) {
                if (!items[it->second].second.value.Equal(val))
                  Fail(kEvalConflictErr, "object keys must be unique", t.elems[0].loc);
                return false;
              }
              seen[key] = items.size();
              items.emplace_back(Term(key), Term(val));
              return false;
            });
          });
          return false;
        });
        Undo(mark);
        Value v = Value::Object(std::move(items));
        return k(v);
      }
      case PTerm::K::Const:
      case PTerm::K::Var: break;  // above
    }
    return false;
  }

  // A comprehension indexed by an outer variable: all groups are computed
  // once (per evaluation state), then the group of the variable's value is used.
  bool ResolveIndexed(const PTerm& t, KV k) {
    const ComprIndex& idx = *t.index;
    auto& cache = st_.caches->compr;
    auto it = cache.find(&t);
    if (it == cache.end()) {
      ComprGroups g;
      size_t mark = trail_.size();
      EvalChildBody(*idx.body, t.loc, [&]() -> bool {
        Resolve(idx.key, [&](const Value& key) -> bool {
          auto& items = g.groups[key];
          if (t.k == PTerm::K::ObjectCompr) {
            Resolve(t.elems[0], [&](const Value& ok) -> bool {
              return Resolve(t.elems[1], [&](const Value& ov) -> bool {
                for (auto& [k2, v2] : items)
                  if (k2.value.Equal(ok)) {
                    if (!v2.value.Equal(ov)) Fail(kEvalConflictErr, "object keys must be unique", t.elems[0].loc);
                    return false;
                  }
                items.emplace_back(Term(ok), Term(ov));
                return false;
              });
            });
          } else {
            Resolve(t.elems[0], [&](const Value& v) -> bool {
              items.emplace_back(Term(v), Term());
              return false;
            });
          }
          return false;
        });
        return false;
      });
      Undo(mark);
      it = cache.emplace(&t, std::move(g)).first;
    }
    if (Unbound(idx.slot)) Fail(kEvalInternalErr, "comprehension index variable is unbound", t.loc);
    auto gi = it->second.groups.find(Get(idx.slot));
    static const std::vector<std::pair<Term, Term>> none;
    const auto& items = gi == it->second.groups.end() ? none : gi->second;
    Value v;
    if (t.k == PTerm::K::ObjectCompr) {
      v = Value::Object(items);
    } else {
      std::vector<Term> es;
      es.reserve(items.size());
      for (const auto& [x, _] : items) es.push_back(x);
      v = t.k == PTerm::K::ArrayCompr ? Value::Array(std::move(es)) : Value::Set(std::move(es));
    }
    return k(v);
  }

  // Constants and variables only: the terms have one value each.
  static bool Simple(const std::vector<PTerm>& ts) {
    for (const PTerm& t : ts)
      if (t.k != PTerm::K::Const && t.k != PTerm::K::Var) return false;
    return true;
  }
  const Value& SimpleValue(const PTerm& t) {
    if (t.k == PTerm::K::Const) return t.value;
    if (Unbound(t.slot)) Fail(kEvalInternalErr, "var " + t.name + " is unbound", t.loc);
    return Get(t.slot);
  }

  bool ResolveElems(const std::vector<PTerm>& elems, size_t i, std::vector<Term>& acc, K k) {
    while (i < elems.size()) {
      const PTerm& e = elems[i];
      if (e.k == PTerm::K::Const) {
        acc.emplace_back(e.value);
      } else if (e.k == PTerm::K::Var) {
        if (Unbound(e.slot)) Fail(kEvalInternalErr, "var " + e.name + " is unbound", e.loc);
        const Value& v = Get(e.slot);
        acc.emplace_back(v);
      } else {
        size_t at = acc.size();
        return Resolve(e, [&](const Value& v) -> bool {
          acc.resize(at);
          acc.emplace_back(v);
          bool r = ResolveElems(elems, i + 1, acc, k);
          acc.resize(at);
          return r;
        });
      }
      i++;
    }
    return k();
  }

  // True when the term can be resolved (no unbound vars outside ref keys).
  bool Bound(const PTerm& t) {
    if (StackLow()) return OnNewStack([&] { return Bound(t); });
    switch (t.k) {
      case PTerm::K::Const: return true;
      case PTerm::K::Var: return !Unbound(t.slot);
      case PTerm::K::Ref: return true;
      case PTerm::K::Array:
      case PTerm::K::Set:
      case PTerm::K::Object:
        for (const auto& e : t.elems)
          if (!Bound(e)) return false;
        return true;
      default: return true;
    }
  }

  // ---- unification of a pattern with a value ----
  // Constants and variables match in place; the patterns that go on with
  // their members check the stack as they do.
  bool Match(const PTerm& p, const Value& v, K k) {
    switch (p.k) {
      case PTerm::K::Const:
        if (p.value.Equal(v)) return k();
        return false;
      case PTerm::K::Var: {
        if (Unbound(p.slot)) {
          size_t mark = trail_.size();
          Bind(p.slot, v);
          bool r = k();
          Undo(mark);
          return r;
        }
        if (Get(p.slot).Equal(v)) return k();
        return false;
      }
      case PTerm::K::Array: {
        if (!v.Is(Kind::Array) || v.Len() != p.elems.size()) return false;
        return MatchElems(p.elems, v.Elems(), 0, k);
      }
      case PTerm::K::Object: {
        if (!v.Is(Kind::Object) || v.Len() * 2 != p.elems.size()) return false;
        return MatchObject(p, v, 0, k);
      }
      case PTerm::K::Set: {
        if (!v.Is(Kind::Set) || v.Len() != p.elems.size()) return false;
        if (Bound(p))
          return Resolve(p, [&](const Value& x) -> bool { return x.Equal(v) ? k() : false; });
        return false;
      }
      default:
        return Resolve(p, [&](const Value& x) -> bool { return x.Equal(v) ? k() : false; });
    }
  }

  // A term Match can bind from a value without evaluating anything.
  static bool BindsByMatch(const PTerm& p) {
    if (p.ground) return true;
    if (StackLow()) return OnNewStack([&] { return BindsByMatch(p); });
    switch (p.k) {
      case PTerm::K::Const:
      case PTerm::K::Var: return true;
      case PTerm::K::Array:
        for (const PTerm& e : p.elems)
          if (!BindsByMatch(e)) return false;
        return true;
      case PTerm::K::Object:
        for (size_t i = 0; i + 1 < p.elems.size(); i += 2)
          if (!p.elems[i].ground || !BindsByMatch(p.elems[i + 1])) return false;
        return true;
      default: return false;
    }
  }

  // A rule's head key looked up by a known value: matched first when it is a
  // pattern (the body then runs with its variables bound), compared after the
  // body when it is computed from the body's variables (`x[r.id]`).
  bool MatchAroundBody(const PTerm& key, const Value& v, const PBody& body, K k) {
    if (BindsByMatch(key)) return Match(key, v, [&]() -> bool { return EvalBody(body, 0, k); });
    return EvalBody(body, 0, [&]() -> bool { return Match(key, v, k); });
  }

  bool MatchElems(const std::vector<PTerm>& ps, std::span<const Term> vs, size_t i, K k) {
    while (i < ps.size() && ps[i].k == PTerm::K::Const) {
      if (!ps[i].value.Equal(vs[i].value)) return false;
      i++;
    }
    if (i == ps.size()) return k();
    if (StackLow()) return OnNewStack([&] { return MatchElems(ps, vs, i, k); });
    return Match(ps[i], vs[i].value, [&]() -> bool { return MatchElems(ps, vs, i + 1, k); });
  }

  bool MatchObject(const PTerm& p, const Value& v, size_t i, K k) {
    if (i >= p.elems.size()) return k();
    if (StackLow()) return OnNewStack([&] { return MatchObject(p, v, i, k); });
    return Resolve(p.elems[i], [&](const Value& key) -> bool {
      const Term* x = v.Get(key);
      if (!x) return false;
      return Match(p.elems[i + 1], x->value, [&]() -> bool { return MatchObject(p, v, i + 2, k); });
    });
  }

  // ---- references ----
  bool EvalRef(const PTerm& t, KV k) {
    switch (t.head) {
      case PTerm::Head::Local: {
        if (Unbound(t.slot)) Fail(kEvalInternalErr, "var " + std::to_string(t.slot) + " is unbound", t.loc);
        const Value& v = Get(t.slot);
        return WalkValue(v, t.elems, 0, k);
      }
      case PTerm::Head::Input:
        if (!st_.input) return false;
        return WalkValue(*st_.input, t.elems, 0, k);
      case PTerm::Head::Data: return WalkData(c_.Root(), &st_.data, t.elems, 0, k);
    }
    return false;
  }

  // The member of a collection at a key, or null: it points into v (at key
  // itself for a set), so it lives as long as v does.
  static const Value* ChildPtr(const Value& v, const Value& key) {
    switch (v.kind()) {
      case Kind::Object: {
        const Term* t = v.Get(key);
        return t ? &t->value : nullptr;
      }
      case Kind::Array: {
        if (!key.Is(Kind::Number)) return nullptr;
        auto i = key.AsInt64();
        if (!i || *i < 0 || *i >= static_cast<int64_t>(v.Len())) return nullptr;
        if (!key.AsDecimal().IsInteger()) return nullptr;
        return &v.Elems()[static_cast<size_t>(*i)].value;
      }
      case Kind::Set: return v.Contains(key) ? &key : nullptr;
      default: return nullptr;
    }
  }

  // Looks up one key of a collection; false when absent.
  static bool Child(const Value& v, const Value& key, Value* out) {
    const Value* c = ChildPtr(v, key);
    if (!c) return false;
    *out = *c;
    return true;
  }

  static const Value* StoreChild(const Value& v, const Value& key, bool store) {
    if (const Value* c = ChildPtr(v, key)) return c;
    if (!store) return nullptr;
    // The keys made here only find members of v.
    if (v.Is(Kind::Object) && key.Is(Kind::Number)) return ChildPtr(v, Value::String(key.NumberText()));
    if (v.Is(Kind::Array) && key.Is(Kind::String)) {
      const std::string& t = key.Str();
      if (t.empty() || t.size() > 18 || t.find_first_not_of("0123456789") != std::string::npos) return nullptr;
      return ChildPtr(v, Value::Int(std::stoll(t)));
    }
    return nullptr;
  }

  // `store`: v is a base document, read as the store reads paths: a number
  // key finds an object member named by its text, a string key an array
  // element by its decimal index.
  bool WalkValue(const Value& v, const std::vector<PTerm>& ops, size_t i, KV k, bool store = false) {
    if (i == ops.size()) return k(v);
    if (StackLow()) return OnNewStack([&] { return WalkValue(v, ops, i, k, store); });
    const PTerm& op = ops[i];
    if (op.k == PTerm::K::Const) {
      const Value* c = StoreChild(v, op.value, store);
      if (!c) return false;
      return WalkValue(*c, ops, i + 1, k, store);
    }
    if (op.k == PTerm::K::Var && Unbound(op.slot)) {
      // Iterate over the collection, binding the key.
      size_t mark = trail_.size();
      switch (v.kind()) {
        case Kind::Array: {
          auto es = v.Elems();
          for (size_t j = 0; j < es.size(); j++) {
            Step(op.loc);
            if (!op.unused) Bind(op.slot, Value::Int(static_cast<int64_t>(j)));
            bool r = WalkValue(es[j].value, ops, i + 1, k, store);
            Undo(mark);
            if (r) return true;
          }
          return false;
        }
        case Kind::Object: {
          for (const auto* kv : v.SortedItems()) {
            const auto& [key, val] = *kv;
            Step(op.loc);
            if (!op.unused) Bind(op.slot, key.value);
            bool r = WalkValue(val.value, ops, i + 1, k, store);
            Undo(mark);
            if (r) return true;
          }
          return false;
        }
        case Kind::Set: {
          for (const Term* e : v.SortedElems()) {
            Step(op.loc);
            if (!op.unused) Bind(op.slot, e->value);
            bool r = WalkValue(e->value, ops, i + 1, k, store);
            Undo(mark);
            if (r) return true;
          }
          return false;
        }
        default: return false;
      }
    }
    if (!Bound(op)) {
      // A pattern key: match every key against it.
      auto each = [&](const Value& key, const Value& child) -> bool {
        return Match(op, key, [&]() -> bool { return WalkValue(child, ops, i + 1, k, store); });
      };
      switch (v.kind()) {
        case Kind::Array: {
          auto es = v.Elems();
          for (size_t j = 0; j < es.size(); j++)
            if (each(Value::Int(static_cast<int64_t>(j)), es[j].value)) return true;
          return false;
        }
        case Kind::Object:
          for (const auto* kv : v.SortedItems())
            if (each(kv->first.value, kv->second.value)) return true;
          return false;
        case Kind::Set:
          for (const Term* e : v.SortedElems())
            if (each(e->value, e->value)) return true;
          return false;
        default: return false;
      }
    }
    auto child = [&](const Value& key) -> bool {
      const Value* c = StoreChild(v, key, store);
      if (!c) return false;
      return WalkValue(*c, ops, i + 1, k, store);
    };
    // Refs nested in keys come back here through a chain of continuations,
    // one per level: it needs its own check.
    return Resolve(op, [&](const Value& key) -> bool {
      if (StackLow()) return OnNewStack([&] { return child(key); });
      return child(key);
    });
  }

  bool Masked(const RuleNode* n) const {
    if (!st_.masked) return false;
    for (const RuleNode* m : *st_.masked)
      if (m == n) return true;
    return false;
  }

  bool HasRules(const RuleNode* n) const { return (!n->rules.empty() || n->defaultRule) && !Masked(n); }

  // Walks data: the rule tree and the base document side by side.
  bool WalkData(const RuleNode* node, const Value* base, const std::vector<PTerm>& ops, size_t i, KV k) {
    if (StackLow()) return OnNewStack([&] { return WalkData(node, base, ops, i, k); });
    if (!node || !Relevant(node) || (base && HasRules(node))) {
      if (!base) return false;
      return WalkValue(*base, ops, i, k, true);
    }
    if (HasRules(node)) {
      if (node->isFunction) return false;
      // A partial set asked for one member: evaluate with the key bound.
      if (node->isMulti && !node->hasDynamic && node->children.empty() && i < ops.size() && Bound(ops[i]) &&
          !CachedDone(node)) {
        return Resolve(ops[i], [&](const Value& key) -> bool {
          auto& kc = st_.caches->keys[node];
          auto it = kc.find(key);
          if (it == kc.end()) {
            bool has = SetHas(node, key);
            it = kc.emplace(key, has ? std::optional<Value>(key) : std::nullopt).first;
          }
          if (!it->second) return false;
          return WalkValue(key, ops, i + 1, k);
        });
      }
      // A partial object asked for one key: only the rules that can give it,
      // and below it only those along the further keys known already.
      if (node->hasDynamic && i < ops.size() && Bound(ops[i]) && !CachedDone(node) && KeyedRules(node)) {
        return Resolve(ops[i], [&](const Value& key) -> bool {
          std::vector<Value> path{key};
          if (!node->children.empty())
            for (size_t j = i + 1; j < ops.size(); j++) {
              const Value* x = SimpleOperand(ops[j]);
              if (!x) break;
              path.push_back(*x);
            }
          auto& pc = st_.caches->paths[node];
          Value cacheKey = path.size() == 1 ? key : Value::Array(std::vector<Term>(path.begin(), path.end()));
          auto ci = pc.find(cacheKey);
          if (ci == pc.end()) ci = pc.emplace(cacheKey, LookUpAlong(node, path)).first;
          if (!ci->second.value) return false;
          return WalkValue(*ci->second.value, ops, i + ci->second.keys, k);
        });
      }
      std::optional<Value> v = Extent(node, base);
      if (!v) return false;
      return WalkValue(*v, ops, i, k);
    }
    if (i == ops.size()) {
      std::optional<Value> v = Extent(node, base);
      if (!v) return false;
      return k(*v);
    }
    const PTerm& op = ops[i];
    auto step = [&](const Value& key) -> bool {
      const RuleNode* child = node->Child(key);
      const Value* cb = base && base->Is(Kind::Object) ? StoreChild(*base, key, true) : nullptr;
      if (!child) {
        if (!cb) return false;
        return WalkValue(*cb, ops, i + 1, k, true);
      }
      return WalkData(child, cb, ops, i + 1, k);
    };
    if (op.k == PTerm::K::Var && Unbound(op.slot)) {
      // Every key of the tree and of the base document.
      std::vector<Value> keys;
      for (const auto& [_, ch] : node->children)
        if (Relevant(ch.get()) || (base && base->Is(Kind::Object) && base->Get(ch->path.back())))
          keys.push_back(ch->path.back());
      if (base && base->Is(Kind::Object))
        for (const auto& [key, _] : base->Items())
          if (!node->Child(key.value)) keys.push_back(key.value);
      std::sort(keys.begin(), keys.end(), [](const Value& a, const Value& b) { return a.Compare(b) < 0; });
      size_t mark = trail_.size();
      for (const auto& key : keys) {
        Bind(op.slot, key);
        bool r = step(key);
        Undo(mark);
        if (r) return true;
      }
      return false;
    }
    if (op.k == PTerm::K::Const) return step(op.value);
    return Resolve(op, [&](const Value& key) -> bool { return step(key); });
  }

  // The document at `path` below a node with variables in its rules' heads,
  // from the rules at and below it whose heads agree with the path; how many
  // keys of the path it went down (the rest is read from the value).
  PathLookup LookUpAlong(const RuleNode* node, const std::vector<Value>& path) {
    MNode m;
    AddAlong(node, &m, path, 0, false);
    PathLookup out;
    const MNode* n = &m;
    while (out.keys < path.size() && !n->isLeaf && !n->isSet) {
      auto it = n->index.find(path[out.keys]);
      if (it == n->index.end() || !n->children[it->second].second->defined) return out;
      n = n->children[it->second].second.get();
      out.keys++;
    }
    if (out.keys > 0) out.value = n->ToValue();
    return out;
  }

  void AddAlong(const RuleNode* node, MNode* m, const std::vector<Value>& path, size_t depth, bool inObject) {
    if (StackLow()) return OnNewStack([&] { AddAlong(node, m, path, depth, inObject); });
    std::span<const Value> keys(path.data() + depth, path.size() - depth);
    if (HasRules(node) && !node->isFunction) {
      if (!node->isMulti && !node->hasDynamic) {
        if (auto v = EvalComplete(node, false)) SetLeaf(m, *v, node);
      } else {
        AddRuleResults(node, m, keys, false);
      }
    }
    bool below = inObject || (HasRules(node) && node->hasDynamic);
    if (keys.empty()) {
      for (const auto& [_, child] : node->children) {
        const RuleNode* ch = child.get();
        if (!ch->isFunction && Relevant(ch))
          BuildChild(m, ch->path.back(), ch, below, [&](MNode* c) { BuildInto(ch, nullptr, c, below); });
      }
      return;
    }
    const RuleNode* ch = node->Child(keys[0]);
    if (ch && !ch->isFunction && Relevant(ch))
      BuildChild(m, keys[0], ch, below, [&](MNode* c) { AddAlong(ch, c, path, depth + 1, below); });
  }

  // Every rule of the node has a key after its path and no else.
  static bool KeyedRules(const RuleNode* n) {
    if (n->defaultRule) return false;
    for (const auto& r : n->rules)
      if (r->suffix.empty() || r->elseRule) return false;
    return true;
  }

  bool CachedDone(const RuleNode* n) {
    const CacheEntry* e = st_.caches->values.Find(n);
    return e && e->done;
  }

  bool Relevant(const RuleNode* n) const { return n->hasRulesBelow && !Masked(n); }

  // Some rule at the node or below it (not only packages).
  bool RulesBelow(const RuleNode* n) const {
    if (StackLow()) return OnNewStack([&] { return RulesBelow(n); });
    if (HasRules(n)) return true;
    for (const auto& [_, ch] : n->children)
      if (ch->hasRulesBelow && RulesBelow(ch.get())) return true;
    return false;
  }

  // The whole document at a node: its rules' values, merged with the
  // documents below and the base document.
  std::optional<Value> Extent(const RuleNode* node, const Value* base) {
    if (!node || !Relevant(node)) {
      if (!base) return std::nullopt;
      return *base;
    }
    // A base document at a rule's own path takes precedence.
    if (base && HasRules(node)) return *base;
    // A constant needs no rule evaluation (unless the evaluation is watched).
    if (node->constValue && !o_.tracer && !o_.metrics && !InOnly(node)) return node->constValue;
    if (const CacheEntry* c = st_.caches->values.Find(node); c && c->done) {
      if (o_.metrics) o_.metrics->virtualCacheHits++;
      if (!c->defined) return std::nullopt;
      return c->value;
    }
    std::optional<Value> result;
    if (HasRules(node) && node->children.empty()) {
      if (!node->isFunction) {
        if (!node->isMulti && !node->hasDynamic) {
          result = EvalComplete(node);
        } else {
          MNode m;
          AddRuleResults(node, &m);
          if (m.defined) result = m.ToValue();
        }
      }
    } else {
      MNode m;
      BuildInto(node, base, &m);
      if (m.defined) result = m.ToValue();
    }
    auto& e = st_.caches->values.Add(node);
    e.done = true;
    e.defined = result.has_value();
    if (result) e.value = *result;
    return result;
  }

  // The rules of a node gave `first`, then each of `others` (one per rule
  // at most): listed as the reference lists them, reported at the rule of
  // the first that differs.
  [[noreturn]] void ConflictingValues(const RuleNode* node, const Value& first, const PRule& firstBy,
                                      const std::vector<std::pair<Value, const PRule*>>& others) {
    // Below rules with variables in their heads, the rule is one key of an
    // object the reference builds whole.
    const RuleNode* above = c_.Root();
    for (size_t i = 0; above && i + 1 < node->path.size(); i++) {
      above = above->Child(node->path[i]);
      if (above && above->hasDynamic) Fail(kEvalConflictErr, "object keys must be unique", others[0].second->loc);
    }
    std::string msg = node->isFunction ? "function " + node->pathText + " produced conflicting values for the same inputs:"
                                       : "rule " + node->pathText + " produced conflicting values:";
    auto add = [&](const Value& v, const PRule& by) {
      msg += "\n  ";
      // A long value is cut after 80 characters.
      const std::string text = v.String();
      size_t chars = 0, end = 0;
      while (end < text.size() && chars < 80) {
        end++;
        while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) end++;
        chars++;
      }
      msg.append(text, 0, end);
      if (end < text.size()) msg += "...";
      msg += " at ";
      msg += by.loc.File();
      msg += ":" + std::to_string(by.loc.Row());
    };
    add(first, firstBy);
    for (const auto& [v, by] : others) add(v, *by);
    Fail(kEvalConflictErr, std::move(msg), others[0].second->loc);
  }

  // Reported at the first rule at or below the node.
  [[noreturn]] void Conflict(const RuleNode* n) {
    std::function<const PRule*(const RuleNode*)> first = [&](const RuleNode* x) -> const PRule* {
      if (!x) return nullptr;
      if (StackLow()) return OnNewStack([&] { return first(x); });
      if (!x->rules.empty()) return x->rules[0].get();
      for (const auto& [_, c] : x->children)
        if (const PRule* r = first(c.get())) return r;
      return nullptr;
    };
    const PRule* r = first(n);
    Fail(kEvalConflictErr, "object keys must be unique", r ? r->loc : Location());
  }

  MNode* ChildOf(MNode* m, const Value& key, const RuleNode* n) {
    if (m->isLeaf || m->isSet) Conflict(n);
    return m->Child(key);
  }

  // Builds the subtree of `ch` at m's child `key`. Within one object, what
  // gives nothing meets no other value: below a leaf or a set that a rule
  // keyed by a variable gave, the subtree is built aside and conflicts only
  // when it gives something.
  template <class F>
  void BuildChild(MNode* m, const Value& key, const RuleNode* ch, bool inObject, F&& build) {
    if (inObject && (m->isLeaf || m->isSet)) {
      MNode aside;
      build(&aside);
      if (aside.defined) Conflict(ch);
      return;
    }
    build(ChildOf(m, key, ch));
  }

  void SetLeaf(MNode* m, const Value& v, const RuleNode* n) {
    if (m->isLeaf) {
      if (!m->leaf.Equal(v)) Conflict(n);
      return;
    }
    if (!m->children.empty() || m->isSet) {
      // An object value may meet documents below it only when they agree.
      Conflict(n);
    }
    m->isLeaf = true;
    m->leaf = v;
    m->MarkDefined();
  }

  // `inObject`: a node above has rules with variables in their heads, so
  // this subtree is one object built from what its rules give: rules that
  // give nothing add nothing there, no empty set or object and no default.
  void BuildInto(const RuleNode* node, const Value* base, MNode* m, bool inObject = false) {
    if (StackLow()) return OnNewStack([&] { BuildInto(node, base, m, inObject); });
    if (!Relevant(node)) {
      if (base) SetLeaf(m, *base, node);
      return;
    }
    if (HasRules(node)) {
      if (node->isFunction) return;
      if (base) {
        SetLeaf(m, *base, node);
        return;
      }
      if (!node->isMulti && !node->hasDynamic) {
        auto v = EvalComplete(node, !inObject);
        if (v) SetLeaf(m, *v, node);
      } else {
        AddRuleResults(node, m, {}, !inObject);
      }
    } else {
      if (m->isLeaf || m->isSet) {
        // Within one object, what gives nothing meets no other value.
        if (inObject && !base) {
          MNode scratch;
          BuildInto(node, nullptr, &scratch, true);
          if (scratch.defined) Conflict(node);
          return;
        }
        Conflict(node);
      }
      if (!inObject) m->MarkDefined();
      if (base && base->Is(Kind::Object)) {
        for (const auto& [k, v] : base->Items()) {
          if (node->Child(k.value)) continue;
          SetLeaf(m->Child(k.value), v.value, node);
        }
      }
    }
    for (const auto& [_, ch] : node->children) {
      if (ch->isFunction) continue;
      const Value& key = ch->path.back();
      const Value* cb = base && base->Is(Kind::Object) ? ChildPtr(*base, key) : nullptr;
      if (!Relevant(ch.get()) && !cb) continue;
      // Packages without rules below a rule's value add nothing to it.
      if (!cb && HasRules(node) && !RulesBelow(ch.get())) continue;
      bool below = inObject || (HasRules(node) && node->hasDynamic);
      const RuleNode* chn = ch.get();
      BuildChild(m, key, chn, below && !cb, [&](MNode* c) { BuildInto(chn, cb, c, below); });
    }
  }

  // ---- rules ----

  // Runs a rule body in a fresh frame; `k` runs inside the frame.
  template <class F>
  bool InRuleFrame(const PRule& r, F&& body) {
    if (o_.metrics) o_.metrics->ruleEvals++;
    uint64_t savedQuery = queryId_, savedParent = parentId_;
    if (o_.tracer) {
      parentId_ = queryId_;
      queryId_ = nextQueryId_++;
      Emit(TraceOp::Enter, nullptr, &r, r.loc);
    }
    struct RestoreIds {
      TopDown* t;
      uint64_t q, p;
      ~RestoreIds() {
        t->queryId_ = q;
        t->parentId_ = p;
      }
    } restoreIds{this, savedQuery, savedParent};
    Slot* savedBase = base_;
    FrameMark b = PushFrame(r.nslots);
    base_ = b.ptr;
    size_t mark = trail_.size();
    bool res;
    try {
      res = body();
    } catch (...) {
      Undo(mark);
      base_ = savedBase;
      PopFrame(b);
      throw;
    }
    Undo(mark);
    base_ = savedBase;
    PopFrame(b);
    return res;
  }

  // Candidate rules: through the index when there is one.
  void Candidates(const RuleNode* node, std::vector<const PRule*>* out) {
    if (o_.tracer) TraceIndex(node);
    if (InOnly(node)) {
      for (const auto& r : node->rules)
        if (r.get() == o_.onlyRule) out->push_back(r.get());
      return;
    }
    if (node->index && o_.ruleIndexing) {
      if (o_.metrics) o_.metrics->indexLookups++;
      const RuleIndex& idx = *node->index;
      std::optional<Value> v;
      EvalRef(idx.ref, [&](const Value& x) -> bool {
        v = x;
        return true;
      });
      if (v) {
        auto it = idx.byValue.find(*v);
        if (it != idx.byValue.end()) out->insert(out->end(), it->second.begin(), it->second.end());
      }
      out->insert(out->end(), idx.always.begin(), idx.always.end());
      return;
    }
    for (const auto& r : node->rules) out->push_back(r.get());
  }

  // Adds the results of a node's partial rules (sets, objects, ref heads with
  // variables) into m.
  // With `keys`, only the solutions whose head keys agree with them (as many
  // as both have).
  void AddRuleResults(const RuleNode* node, MNode* root, std::span<const Value> keys = {},
                      bool defaults = true) {
    bool any = false;
    if (o_.tracer) TraceIndex(node);
    for (const auto& r : node->rules) {
      if (Skipped(node, r.get())) continue;
      InRuleFrame(*r, [&]() -> bool {
        size_t n = std::min(keys.size(), r->suffix.size());
        return MatchKeys(*r, keys.first(n), 0, true,
                         [&]() -> bool { return AddRuleResult(node, root, *r, &any); });
      });
    }
    if (defaults) AddDefaults(node, root, any);
  }

  // Runs a rule's body with its head keys matched against `keys`: those that
  // are patterns before the body (it runs with their variables bound), those
  // computed from the body's variables (`x[r.id]`) after it.
  bool MatchKeys(const PRule& r, std::span<const Value> keys, size_t j, bool before, K k) {
    if (StackLow()) return OnNewStack([&] { return MatchKeys(r, keys, j, before, k); });
    while (j < keys.size() && BindsByMatch(r.suffix[j]) != before) j++;
    if (j == keys.size()) {
      if (!before) return k();
      return EvalBody(r.body, 0, [&]() -> bool { return MatchKeys(r, keys, 0, false, k); });
    }
    return Match(r.suffix[j], keys[j], [&]() -> bool { return MatchKeys(r, keys, j + 1, before, k); });
  }

  // Adds one solution of a partial rule's body to m.
  bool AddRuleResult(const RuleNode* node, MNode* root, const PRule& rr, bool* anyOut) {
          const PRule* r = &rr;
          bool& any = *anyOut;
          return ResolveElemsV(r->suffix, 0, [&](std::vector<Value>& path) -> bool {
            const PTerm& leafT = r->multi ? r->key : r->value;
            return Resolve(leafT, [&](const Value& leaf) -> bool {
              any = true;
              if (o_.tracer) Emit(TraceOp::Exit, nullptr, r, r->loc);
              struct Redo {
                TopDown* t;
                const PRule* r;
                ~Redo() {
                  if (t->o_.tracer) t->Emit(TraceOp::Redo, nullptr, r, r->loc);
                }
              } redo{this, r};
              // A value that meets another is reported at the rule giving it.
              auto conflict = [&]() { Fail(kEvalConflictErr, "object keys must be unique", r->loc); };
              MNode* n = root;
              for (const auto& k : path) {
                if (n->isLeaf || n->isSet) conflict();
                n = n->Child(k);
              }
              if (r->multi) {
                // A set that a rule keyed by a variable above gave here
                // takes the members too.
                if (n->isLeaf && n->leaf.Is(Kind::Set)) {
                  n->isLeaf = false;
                  n->isSet = true;
                  for (const Term* e : n->leaf.SortedElems()) n->setElems.push_back(*e);
                  n->leaf = Value();
                }
                if (n->isLeaf || !n->children.empty()) conflict();
                n->isSet = true;
                n->setElems.emplace_back(leaf);
                n->MarkDefined();
              } else {
                if (n->isLeaf && !n->leaf.Equal(leaf)) {
                  if (path.empty()) Fail(kEvalConflictErr, "complete rules must not produce multiple outputs", r->loc);
                  conflict();
                }
                if (!n->children.empty() || n->isSet) conflict();
                SetLeaf(n, leaf, node);
              }
              return false;
            });
          });
  }

  // When no rule gave a value: the empty set, the default, or the empty object.
  void AddDefaults(const RuleNode* node, MNode* root, bool any) {
    if (!any) {
      bool allPlain = true;
      for (const auto& r : node->rules)
        if (!r->suffix.empty()) allPlain = false;
      if (node->isMulti && allPlain) {
        if (!root->isLeaf && root->children.empty()) {
          root->isSet = true;
          root->MarkDefined();
        }
        return;
      }
      if (const PRule* dr = DefaultOf(node)) {
        auto d = DefaultValue(*dr);
        if (d) SetLeaf(root, *d, node);
        return;
      }
      if (node->hasDynamic && !root->isLeaf && !root->isSet) root->MarkDefined();
    }
  }


  bool ResolveElemsV(const std::vector<PTerm>& ts, size_t i, FnRef<bool(std::vector<Value>&)> k) {
    std::vector<Value> acc;
    return ResolveElemsVRec(ts, 0, acc, k);
  }
  bool ResolveElemsVRec(const std::vector<PTerm>& ts, size_t i, std::vector<Value>& acc,
                        FnRef<bool(std::vector<Value>&)> k) {
    if (i == ts.size()) return k(acc);
    if (StackLow()) return OnNewStack([&] { return ResolveElemsVRec(ts, i, acc, k); });
    return Resolve(ts[i], [&](const Value& v) -> bool {
      acc.push_back(v);
      bool r = ResolveElemsVRec(ts, i + 1, acc, k);
      acc.pop_back();
      return r;
    });
  }

  std::optional<Value> DefaultValue(const PRule& d) {
    std::optional<Value> out;
    InRuleFrame(d, [&]() -> bool {
      return Resolve(d.value, [&](const Value& v) -> bool {
        out = v;
        return true;
      });
    });
    return out;
  }

  // Evaluates one rule and its else chain; calls `k` for each value of the
  // first rule of the chain that has a solution, and that rule.
  bool EvalRuleChain(const PRule& r, FnRef<bool(const Value&, const PRule&)> k, std::span<const Value> args = {}) {
    const PRule* cur = &r;
    while (cur) {
      bool any = false;
      bool stop = InRuleFrame(*cur, [&]() -> bool {
        return MatchArgs(*cur, args, 0, [&]() -> bool {
          return EvalBody(cur->body, 0, [&]() -> bool {
            return Resolve(cur->value, [&](const Value& v) -> bool {
              any = true;
              if (!o_.tracer) return k(v, *cur);
              Emit(TraceOp::Exit, nullptr, cur, cur->loc);
              bool stop = k(v, *cur);
              Emit(TraceOp::Redo, nullptr, cur, cur->loc);
              return stop;
            });
          });
        });
      });
      if (stop) return true;
      if (any) return false;
      cur = cur->elseRule.get();
    }
    return false;
  }

  bool MatchArgs(const PRule& r, std::span<const Value> args, size_t i, K k) {
    if (i >= r.args.size()) return k();
    if (StackLow()) return OnNewStack([&] { return MatchArgs(r, args, i, k); });
    return Match(r.args[i], args[i], [&]() -> bool { return MatchArgs(r, args, i + 1, k); });
  }

  std::optional<Value> EvalComplete(const RuleNode* node, bool useDefault = true) {
    std::optional<Value> result;
    const PRule* first = nullptr;
    if (candDepth_ >= candPool_.size()) candPool_.push_back(std::make_unique<std::vector<const PRule*>>());
    std::vector<const PRule*>& cands = *candPool_[candDepth_++];
    cands.clear();
    struct Release {
      size_t& d;
      ~Release() { d--; }
    } release{candDepth_};
    Candidates(node, &cands);
    bool early = node->earlyExit && o_.earlyExit;
    std::vector<std::pair<Value, const PRule*>> others;
    for (const PRule* r : cands) {
      bool stop = EvalRuleChain(*r, [&](const Value& v, const PRule& by) -> bool {
        if (!result) {
          result = v;
          first = &by;
          return early;
        }
        if (result->Equal(v)) return early;
        // The rest of the rules still give theirs, for the report.
        others.emplace_back(v, &by);
        return true;
      });
      if (stop && early && others.empty()) break;
    }
    if (!others.empty()) ConflictingValues(node, *result, *first, others);
    if (!result && useDefault) {
      if (const PRule* dr = DefaultOf(node)) return DefaultValue(*dr);
    }
    return result;
  }

  // Membership in a partial set without building it.
  bool SetHas(const RuleNode* node, const Value& key) {
    if (o_.tracer) TraceIndex(node);
    for (const auto& r : node->rules) {
      if (Skipped(node, r.get())) continue;
      bool found = InRuleFrame(*r, [&]() -> bool {
        return MatchAroundBody(r->key, key, r->body, [&]() -> bool {
          if (o_.tracer) Emit(TraceOp::Exit, nullptr, r.get(), r->loc);
          return true;
        });
      });
      if (found) return true;
    }
    return false;
  }

  // ---- calls ----
  // Arguments in evaluation order: references first when a plain variable
  // argument is still unbound (it is bound by a reference among them).
  bool ResolveArgsOrdered(const PExpr& e, std::vector<Value>& acc, K k) {
    size_t n = static_cast<size_t>(e.nargs);
    bool deferred = false;
    for (size_t i = 0; i < n; i++)
      if (e.operands[i].k == PTerm::K::Var && Unbound(e.operands[i].slot)) deferred = true;
    if (!deferred) return ResolveArgs(e, 0, acc, k);
    acc.assign(n, Value());
    std::vector<size_t> order;
    for (size_t i = 0; i < n; i++)
      if (e.operands[i].k != PTerm::K::Var) order.push_back(i);
    for (size_t i = 0; i < n; i++)
      if (e.operands[i].k == PTerm::K::Var) order.push_back(i);
    return ResolveInOrder(e, order, 0, acc, k);
  }
  bool ResolveInOrder(const PExpr& e, const std::vector<size_t>& order, size_t j, std::vector<Value>& acc, K k) {
    if (j == order.size()) return k();
    if (StackLow()) return OnNewStack([&] { return ResolveInOrder(e, order, j, acc, k); });
    size_t i = order[j];
    return Resolve(e.operands[i], [&](const Value& v) -> bool {
      acc[i] = v;
      return ResolveInOrder(e, order, j + 1, acc, k);
    });
  }

  bool ResolveArgs(const PExpr& e, size_t i, std::vector<Value>& acc, K k) {
    while (i < static_cast<size_t>(e.nargs)) {
      const PTerm& t = e.operands[i];
      if (t.k == PTerm::K::Const) {
        acc.push_back(t.value);
      } else if (t.k == PTerm::K::Var) {
        if (Unbound(t.slot)) Fail(kEvalInternalErr, "var " + t.name + " is unbound", t.loc);
        const Value& v = Get(t.slot);
        acc.push_back(v);
      } else {
        size_t at = acc.size();
        return Resolve(t, [&](const Value& v) -> bool {
          acc.resize(at);
          acc.push_back(v);
          bool r = ResolveArgs(e, i + 1, acc, k);
          acc.resize(at);
          return r;
        });
      }
      i++;
    }
    return k();
  }

  bool Output(const PExpr& e, const Value& result, K k) {
    if (static_cast<int>(e.operands.size()) > e.nargs) return Match(e.operands.back(), result, k);
    if (result.Is(Kind::Boolean) && !result.AsBool() && !e.keepFalse) return false;
    if (e.resultSlot >= 0) {
      size_t mark = trail_.size();
      Bind(e.resultSlot, result);
      bool r = k();
      Undo(mark);
      return r;
    }
    return k();
  }

  static constexpr uint8_t kFastArith = 7;
  // What plus, minus and mul give for two numbers.
  static Value FastArith(uint8_t op, const Value& a, const Value& b) {
    switch (op) {
      case 7: return num::Add(a, b);
      case 8: return num::Sub(a, b);
      default: return num::Mul(a, b);
    }
  }

  static bool FastCompare(uint8_t op, const Value& a, const Value& b) {
    switch (op) {
      case 1: return a.Equal(b);
      case 2: return !a.Equal(b);
      case 3: return a.Compare(b) < 0;
      case 4: return a.Compare(b) <= 0;
      case 5: return a.Compare(b) > 0;
      default: return a.Compare(b) >= 0;
    }
  }

  // The operand's value when it needs no evaluation (a constant or a bound variable).
  const Value* SimpleOperand(const PTerm& t) {
    if (t.k == PTerm::K::Const) return &t.value;
    if (t.k == PTerm::K::Var && !Unbound(t.slot)) return &Get(t.slot);
    return nullptr;
  }

  bool EvalCall(const PExpr& e, K k) {
    if (e.fastOp && !st_.mocks) {
      bool plain = static_cast<int>(e.operands.size()) == e.nargs && e.resultSlot < 0;
      const Value* a = SimpleOperand(e.operands[0]);
      const Value* b = a ? SimpleOperand(e.operands[1]) : nullptr;
      if (a && b && e.fastOp >= kFastArith) {
        // Numbers only: other operands (sets for `-`) take the built-in, and
        // so do long numbers, which it checks.
        if (a->Is(Kind::Number) && b->Is(Kind::Number) && !num::Large(*a) && !num::Large(*b))
          return Output(e, FastArith(e.fastOp, *a, *b), k);
      } else if (a && b) {
        bool r = FastCompare(e.fastOp, *a, *b);
        if (!plain) return Output(e, Value::Bool(r), k);
        return r ? k() : false;
      } else if (e.fastOp < kFastArith && plain && (e.operands[0].k != PTerm::K::Var || !Unbound(e.operands[0].slot)) &&
          (e.operands[1].k != PTerm::K::Var || !Unbound(e.operands[1].slot))) {
        return Resolve(e.operands[0], [&](const Value& x) -> bool {
          return Resolve(e.operands[1], [&](const Value& y) -> bool { return FastCompare(e.fastOp, x, y) ? k() : false; });
        });
      }
    }
    if (argDepth_ >= argPool_.size()) argPool_.push_back(std::make_unique<std::vector<Value>>());
    std::vector<Value>& args = *argPool_[argDepth_++];
    args.clear();
    struct Release {
      size_t& d;
      ~Release() { d--; }
    } release{argDepth_};
    return ResolveArgsOrdered(e, args, [&]() -> bool {
      if (e.k == PExpr::K::Builtin) return CallBuiltin(e, e.builtin, args, k);
      if (e.k == PExpr::K::Func) return CallFunction(e, e.funcNode, args, k);
      return CallDynamic(e, args, k);
    });
  }

  const Mock* FindMock(const void* key) const {
    if (!st_.mocks) return nullptr;
    auto it = st_.mocks->find(key);
    return it == st_.mocks->end() ? nullptr : &it->second;
  }

  bool CallBuiltin(const PExpr& e, const std::shared_ptr<const Builtin>& b, std::span<const Value> args, K k) {
    if (const Mock* m = FindMock(b.get())) {
      if (m->isValue) return Output(e, m->value, k);
      Mock mock = *m;
      if (mock.func) {
        auto r = WithoutMock(b.get(), [&]() { return FuncResult(mock.func, args); });
        if (!r) return false;
        return Output(e, *r, k);
      }
      if (mock.builtin) return CallBuiltinRaw(e, *mock.builtin, args, k);
    }
    return CallBuiltinRaw(e, *b, args, k);
  }

  void BuiltinFailed(const PExpr& e, const Builtin& b, const tarqo::Error& err) {
    if (tarqo::As<EvalError>(err)) throw Thrown{err};
    const char* code = IsBuiltinTypeError(err) ? kEvalTypeErr : kEvalBuiltinErr;
    tarqo::Error ee = NewEvalError(code, b.name + ": " + err.Message(), e.loc);
    if (o_.strictBuiltinErrors) throw Thrown{ee};
    if (o_.builtinErrors) o_.builtinErrors->push_back(ee);
  }

  bool CallBuiltinRaw(const PExpr& e, const Builtin& b, std::span<const Value> args, K k) {
    bctx_.location = &e.loc;
    if (b.iter) {
      bool stopped = false;
      tarqo::Error err = b.iter(bctx_, args, [&](const Value& v) -> tarqo::Error {
        if (Output(e, v, k)) {
          stopped = true;
          return tarqo::Error::New("stop");
        }
        return {};
      });
      if (stopped) return true;
      if (err) BuiltinFailed(e, b, err);
      return false;
    }
    std::optional<Value> out;
    std::optional<Value> ndbArgs;
    if (b.nondeterministic && o_.ndb) {
      std::vector<Term> ts;
      for (const auto& a : args) ts.emplace_back(a);
      ndbArgs = Value::Array(std::move(ts));
      if (auto cached = o_.ndb->Get(b.name, *ndbArgs)) return Output(e, *cached, k);
    }
    tarqo::Error err = [&] {
      try {
        return b.fn(bctx_, args, &out);
      } catch (const std::bad_alloc&) {
        // A result larger than memory (numbers.range(1, 1e10)) ends the
        // evaluation, whatever the built-in error mode.
        Fail(kEvalInternalErr, b.name + ": out of memory", e.loc);
      }
    }();
    if (err) {
      BuiltinFailed(e, b, err);
      return false;
    }
    if (!out) return false;
    if (ndbArgs) o_.ndb->Put(b.name, *ndbArgs, *out);
    return Output(e, *out, k);
  }

  // Runs a mock's replacement with the mock of `target` lifted (a replacement
  // calling the function it replaces reaches the original).
  template <class F>
  std::optional<Value> WithoutMock(const void* target, F&& f) {
    WithState saved = st_;
    // Replacements run without any mocks (a mock never calls another).
    (void)target;
    st_.mocks.reset();
    st_.caches = std::make_shared<Caches>();
    try {
      std::optional<Value> r = f();
      st_ = saved;
      return r;
    } catch (...) {
      st_ = saved;
      throw;
    }
  }

  bool CallFunction(const PExpr& e, const RuleNode* node, std::span<const Value> args, K k, bool viaMock = false) {
    if (!viaMock) {
      if (const Mock* m = FindMock(node)) {
        if (m->isValue) return Output(e, m->value, k);
        Mock mock = *m;
        if (mock.func) {
          auto r = WithoutMock(node, [&]() { return FuncResult(mock.func, args); });
          if (!r) return false;
          return Output(e, *r, k);
        }
        if (mock.builtin) return CallBuiltinRaw(e, *mock.builtin, args, k);
      }
    }
    auto r = FuncResult(node, args);
    if (!r) return false;
    return Output(e, *r, k);
  }

  std::optional<Value> FuncResult(const RuleNode* node, std::span<const Value> args) {
    std::optional<Value> result;
    const PRule* first = nullptr;
    std::vector<std::pair<Value, const PRule*>> others;
    if (o_.tracer) TraceIndex(node);
    for (const auto& r : node->rules) {
      if (Skipped(node, r.get())) continue;
      EvalRuleChain(*r, [&](const Value& v, const PRule& by) -> bool {
        if (!result) {
          result = v;
          first = &by;
          return false;
        }
        if (result->Equal(v)) return false;
        others.emplace_back(v, &by);
        return true;
      }, args);
    }
    if (!others.empty()) ConflictingValues(node, *result, *first, others);
    if (!result) {
      if (const PRule* dr = DefaultOf(node)) result = DefaultValue(*dr);
    }
    return result;
  }

  bool CallDynamic(const PExpr& e, std::span<const Value> args, K k) {
    // args[0] is the resolved... not supported: the operator ref is resolved per solution.
    (void)args;
    const PTerm& ref = e.operands[0];
    // Find the function node by walking the tree with the ref's keys.
    const RuleNode* n = c_.Root();
    bool ok = true;
    for (const auto& op : ref.elems) {
      Value key;
      if (op.k == PTerm::K::Const) key = op.value;
      else if (op.k == PTerm::K::Var && !Unbound(op.slot)) key = Get(op.slot);
      else {
        ok = false;
        break;
      }
      n = n->Child(key);
      if (!n) return false;
    }
    if (!ok || !n->isFunction) return false;
    std::vector<Value> rest(args.begin() + 1, args.end());
    return CallFunction(e, n, rest, k);
  }

  // ---- with ----
  static Value Upsert(const Value& root, const std::vector<Value>& path, size_t i, const Value& v) {
    if (i == path.size()) return v;
    std::vector<std::pair<Term, Term>> items;
    Value child = Value::Object({});
    if (root.Is(Kind::Object)) {
      for (const auto& kv : root.Items()) {
        if (kv.first.value.Equal(path[i])) {
          child = kv.second.value;
          continue;
        }
        items.push_back(kv);
      }
    }
    items.emplace_back(Term(path[i]), Term(Upsert(child, path, i + 1, v)));
    return Value::Object(std::move(items));
  }

  void MaskBelow(const RuleNode* n, std::vector<const RuleNode*>* out) {
    if (StackLow()) return OnNewStack([&] { MaskBelow(n, out); });
    out->push_back(n);
    for (const auto& [_, ch] : n->children) MaskBelow(ch.get(), out);
  }

  bool EvalWith(const PExpr& e, K k) {
    // Resolve the replacement values first (in the current state).
    std::vector<std::optional<Value>> vals(e.withs.size());
    return ResolveWithValues(e, 0, vals, [&]() -> bool {
      // Documents are stored at paths of strings only.
      for (const PWith& w : e.withs)
        if (w.target == PWith::Target::Input || w.target == PWith::Target::Data)
          for (const Value& k : w.path)
            if (!k.Is(Kind::String)) Fail(kEvalConflictErr, "bad document path", e.loc);
      WithState saved = st_;
      WithState next = st_;
      next.caches = std::make_shared<Caches>();
      for (size_t i = 0; i < e.withs.size(); i++) {
        const PWith& w = e.withs[i];
        switch (w.target) {
          case PWith::Target::Input:
            if (w.path.empty()) next.input = *vals[i];
            else next.input = Upsert(next.input ? *next.input : Value::Object({}), w.path, 0, *vals[i]);
            break;
          case PWith::Target::Data: {
            next.data = Upsert(next.data, w.path, 0, *vals[i]);
            auto masked = std::make_shared<std::vector<const RuleNode*>>(
                next.masked ? *next.masked : std::vector<const RuleNode*>{});
            const RuleNode* n = c_.Root();
            for (const auto& p : w.path) {
              if (!n) break;
              n = n->Child(p);
            }
            if (n) MaskBelow(n, masked.get());
            next.masked = std::move(masked);
            break;
          }
          case PWith::Target::Function:
          case PWith::Target::Builtin: {
            auto mocks = std::make_shared<std::unordered_map<const void*, Mock>>(
                next.mocks ? *next.mocks : std::unordered_map<const void*, Mock>{});
            Mock m;
            if (w.valueFunc) m.func = w.valueFunc;
            else if (w.valueBuiltin) m.builtin = w.valueBuiltin;
            else {
              m.isValue = true;
              m.value = *vals[i];
            }
            const void* key = w.target == PWith::Target::Function ? static_cast<const void*>(w.func)
                                                                  : static_cast<const void*>(w.builtin.get());
            (*mocks)[key] = m;
            next.mocks = std::move(mocks);
            break;
          }
        }
      }
      st_ = next;
      bool r;
      try {
        // The expression under the modifiers is traced as the `with`
        // expression itself.
        r = EvalBodyUntraced(*e.body, 0, [&]() -> bool {
          WithState inner = st_;
          st_ = saved;
          bool rr = k();
          st_ = inner;
          return rr;
        });
      } catch (...) {
        st_ = saved;
        throw;
      }
      st_ = saved;
      return r;
    });
  }

  bool ResolveWithValues(const PExpr& e, size_t i, std::vector<std::optional<Value>>& vals, K k) {
    if (i == e.withs.size()) return k();
    if (StackLow()) return OnNewStack([&] { return ResolveWithValues(e, i, vals, k); });
    const PWith& w = e.withs[i];
    if (w.valueFunc || w.valueBuiltin) return ResolveWithValues(e, i + 1, vals, k);
    return Resolve(w.value, [&](const Value& v) -> bool {
      vals[i] = v;
      return ResolveWithValues(e, i + 1, vals, k);
    });
  }

  // ---- every ----
  bool EvalEvery(const PExpr& e, K k) {
    // The iteration is a query of its own, each element's body one below it.
    std::optional<IdScope> scope;
    if (o_.tracer) {
      scope.emplace(this);
      Emit(TraceOp::Enter, &e, nullptr, e.loc);
    }
    return Resolve(e.operands[0], [&](const Value& dom) -> bool {
      bool all = true;
      auto check = [&](const Value& key, const Value& val) -> bool {
        size_t mark = trail_.size();
        bool found = false;
        auto body = [&]() -> bool {
          EvalChildBody(*e.body, e.loc, [&]() -> bool {
            found = true;
            return true;
          });
          return true;
        };
        if (e.hasEveryKey) {
          Match(e.everyKey, key, [&]() -> bool {
            return Match(e.everyValue, val, [&]() -> bool { return body(); });
          });
        } else {
          Match(e.everyValue, val, [&]() -> bool { return body(); });
        }
        Undo(mark);
        return found;
      };
      switch (dom.kind()) {
        case Kind::Array: {
          auto es = dom.Elems();
          for (size_t j = 0; j < es.size() && all; j++) all = check(Value::Int(static_cast<int64_t>(j)), es[j].value);
          break;
        }
        case Kind::Object:
          for (const auto* kv : dom.SortedItems()) {
            if (!check(kv->first.value, kv->second.value)) {
              all = false;
              break;
            }
          }
          break;
        case Kind::Set:
          for (const Term* x : dom.SortedElems()) {
            if (!check(x->value, x->value)) {
              all = false;
              break;
            }
          }
          break;
        default: all = false; break;
      }
      if (!all) return false;
      if (!scope) return k();
      uint64_t q = queryId_, p = parentId_;
      queryId_ = scope->q;
      parentId_ = scope->p;
      bool stop = k();
      queryId_ = q;
      parentId_ = p;
      return stop;
    });
  }
};

}  // namespace

std::string_view TraceOpName(TraceOp op) {
  switch (op) {
    case TraceOp::Enter: return "Enter";
    case TraceOp::Exit: return "Exit";
    case TraceOp::Eval: return "Eval";
    case TraceOp::Redo: return "Redo";
    case TraceOp::Fail: return "Fail";
    case TraceOp::Index: return "Index";
    case TraceOp::Note: return "Note";
  }
  return "";
}

tarqo::Error EvalQuery(const Compiler& compiler, const CompiledQuery& query, const EvalOptions& opts,
                       const std::function<void(std::span<const Slot> slots)>& onResult) {
  TopDown ev(compiler, opts);
  return ev.Run(query, onResult);
}

}  // namespace rego
