/*
 * Finds the test rules of compiled modules, evaluates them and reports the outcome as text or
 * JSON. RunTests compiles pending modules once, lists the jobs and passes each one that is not
 * skipped to RunOne, serially or on worker threads, while results reach the callback in report
 * order. RunOne queries the test by name and attaches tracers through MultiTracer: one for
 * coverage, ExplainTracer for the trace of a failure and CaseTracer for the cases of a
 * parameterised test. The report functions work from the finished Results alone.
 */
#include "rego/tester/tester.h"

#include <re2/re2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>
#include <thread>
#include <unordered_map>

#include "rego/compiler/plan.h"
#include "rego/evaluation/rego.h"
#include "rego/value/value_json.h"
#include "utils/sprintf.h"

namespace rego::tester {

namespace {

const std::string kLine(80, '-');

// ---- explanations ----------------------------------------------------------

std::string TermText(const PTerm& t);

std::string RefText(const PTerm& t) {
  std::string s;
  switch (t.head) {
    case PTerm::Head::Data: s = "data"; break;
    case PTerm::Head::Input: s = "input"; break;
    case PTerm::Head::Local: s = t.name.empty() ? std::string(t.loc.Text()) : t.name; break;
  }
  for (const auto& e : t.elems) {
    // String keys that are valid names print with a dot and others in brackets, as in
    // data.a["b-c"].
    if (e.k == PTerm::K::Const && e.value.Is(Kind::String) && IsVarName(e.value.Str())) {
      s += "." + e.value.Str();
    } else {
      s += "[" + TermText(e) + "]";
    }
  }
  return s;
}

std::string JoinTerms(const std::vector<PTerm>& ts, size_t from, size_t step, const char* sep) {
  std::string s;
  for (size_t i = from; i < ts.size(); i += step) {
    if (i > from) s += sep;
    s += TermText(ts[i]);
  }
  return s;
}

std::string TermText(const PTerm& t) {
  switch (t.k) {
    case PTerm::K::Const: return t.value.String();
    case PTerm::K::Var: return t.name.empty() ? "_" : t.name;
    case PTerm::K::Ref: return RefText(t);
    case PTerm::K::Array: return "[" + JoinTerms(t.elems, 0, 1, ", ") + "]";
    // `{}` would read as an empty object, so an empty set is spelled out.
    case PTerm::K::Set: return t.elems.empty() ? "set()" : "{" + JoinTerms(t.elems, 0, 1, ", ") + "}";
    case PTerm::K::Object: {
      std::string s = "{";
      // Elements alternate between key and value, so the loop takes them in pairs.
      for (size_t i = 0; i + 1 < t.elems.size(); i += 2) {
        if (i) s += ", ";
        s += TermText(t.elems[i]) + ": " + TermText(t.elems[i + 1]);
      }
      return s + "}";
    }
    default: return std::string(t.loc.Text());
  }
}

// An expression as the reference's explanations print it: equality as
// unification, calls with their output operand.
std::string ExprText(const PExpr& e) {
  switch (e.k) {
    case PExpr::K::Unify: {
      // With swapped set, the operands print in the reverse of their stored order: x and 1 come
      // out as 1 = x.
      const PTerm& a = e.operands[e.swapped ? 1 : 0];
      const PTerm& b = e.operands[e.swapped ? 0 : 1];
      return TermText(a) + " = " + TermText(b);
    }
    case PExpr::K::Builtin:
      // The equal builtin prints in the same form as a unification.
      if (e.builtin && e.builtin->name == "equal" && e.operands.size() == 2)
        return TermText(e.operands[0]) + " = " + TermText(e.operands[1]);
      return (e.builtin ? e.builtin->name : std::string("?")) + "(" + JoinTerms(e.operands, 0, 1, ", ") + ")";
    case PExpr::K::Func:
      return (e.funcNode ? e.funcNode->pathText : std::string("?")) + "(" + JoinTerms(e.operands, 0, 1, ", ") + ")";
    case PExpr::K::Term:
      if (e.operands.empty()) break;
      if (e.resultSlot >= 0) return TermText(e.operands[0]) + " = _";
      return TermText(e.operands[0]);
    case PExpr::K::Not:
      // Without a body to print, control leaves the switch and falls back to the stored text or
      // the source text below.
      if (e.body && !e.body->exprs.empty()) {
        std::string s = "not ";
        for (size_t i = 0; i < e.body->exprs.size(); i++) {
          if (i) s += "; ";
          s += ExprText(e.body->exprs[i]);
        }
        return s;
      }
      break;
    case PExpr::K::With: {
      if (!e.body || e.body->exprs.empty()) break;
      // The modifiers are attached to the last expression of the body; earlier ones are not
      // printed.
      std::string s = ExprText(e.body->exprs.back());
      for (const auto& w : e.withs) {
        s += " with ";
        switch (w.target) {
          case PWith::Target::Input:
          case PWith::Target::Data: {
            std::vector<Term> ts{Term(Value::Var(w.target == PWith::Target::Input ? "input" : "data"))};
            // The path's values become terms again, so that RefString prints the target like an
            // ordinary reference, such as input.user.
            for (const auto& p : w.path) ts.emplace_back(p);
            s += RefString(ts);
            break;
          }
          case PWith::Target::Function: s += w.func ? w.func->pathText : "?"; break;
          case PWith::Target::Builtin: s += w.builtin ? w.builtin->name : "?"; break;
        }
        s += " as ";
        if (w.valueFunc) s += w.valueFunc->pathText;
        else if (w.valueBuiltin) s += w.valueBuiltin->name;
        else s += TermText(w.value);
      }
      return s;
    }
    default: break;
  }
  // Reached by the kinds not handled above and by the cases that broke out for lack of operands or
  // a body.
  if (!e.text.empty()) return e.text;
  return std::string(e.loc.Text());
}

std::string RulePath(const PRule& r) {
  std::vector<Term> ts;
  if (r.module) ts = r.module->package.path;
  // A rule without a package path still gets the data root.
  if (ts.empty()) ts.emplace_back(Value::Var("data"));
  if (r.src) {
    const auto& ref = r.src->head.ref;
    for (size_t i = 0; i < ref.size(); i++) {
      // The rule's name is a variable in its head but a key below the package, so it becomes a
      // string: package data.y and head allow give data.y.allow.
      if (i == 0 && ref[i].value.Is(Kind::Var)) ts.emplace_back(Value::String(ref[i].value.Str()));
      else ts.push_back(ref[i]);
    }
  }
  return RefString(ts);
}

std::string LocText(const Location& l) {
  // A location without a file belongs to the query text; a row below 1 is shown as 1.
  if (l.File().empty()) return "query:" + std::to_string(l.Row() > 0 ? l.Row() : 1);
  return std::string(l.File()) + ":" + std::to_string(l.Row());
}

// Records the events of one test and keeps those that explain its failures:
// every Fail, with the Enter events of the queries that led to it (the
// reference's "fails" explanation).
class ExplainTracer : public Tracer {
 public:
  explicit ExplainTracer(std::string query) : query_(std::move(query)) {}

  void Trace(const TraceEvent& e) override {
    if (e.op == TraceOp::Enter) {
      // An Enter is stored but not yet kept; it reaches the report only if a Fail or Note follows
      // beneath it. A repeated Enter for the same query replaces the earlier index.
      enters_[e.queryId] = events_.size();
      events_.push_back(Make(e));
      return;
    }
    if (e.op != TraceOp::Fail && e.op != TraceOp::Note) return;
    std::vector<size_t> path;
    auto it = enters_.find(e.queryId);
    std::set<uint64_t> seen;
    // Climbs from the failing query through its parents. The seen set ends the climb should the
    // ids form a cycle, and a query that is its own parent is the root.
    while (it != enters_.end() && seen.insert(it->first).second) {
      path.push_back(it->second);
      const Ev& en = events_[it->second];
      if (en.parentId == en.queryId) break;
      it = enters_.find(en.parentId);
    }
    // The path was collected from the inside out, so it is reversed to print outer queries first.
    // An Enter shared by several failures is kept once.
    for (auto p = path.rbegin(); p != path.rend(); ++p) {
      if (kept_.insert(*p).second) order_.push_back(*p);
    }
    // The size before the push is the index the new event is about to get.
    order_.push_back(events_.size());
    kept_.insert(events_.size());
    events_.push_back(Make(e));
  }

  // The kept events as report lines: location column, bars by depth, event.
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    size_t width = 0;
    for (size_t i : order_) width = std::max(width, events_[i].loc.size());
    std::unordered_map<uint64_t, int> depths;
    for (size_t i : order_) {
      const Ev& e = events_[i];
      int& d = depths[e.queryId];
      // Depth 0 means the query is new here. It goes one deeper than its parent, or to 1 when it
      // is the root or its parent was not kept.
      if (d == 0) {
        auto p = depths.find(e.parentId);
        d = (p != depths.end() && e.parentId != e.queryId ? p->second : 0) + 1;
      }
      // An Enter stands one level left of the events inside it: at depth 2 it gets one bar and its
      // Fail gets two.
      int spaces = e.op == TraceOp::Enter ? d : d + 1;
      std::string line = e.loc;
      line.append(width + 6 - e.loc.size(), ' ');
      line += ' ';
      for (int k = 1; k < spaces; k++) line += "| ";
      line += std::string(TraceOpName(e.op)) + " " + e.text + "  ";
      out.push_back(std::move(line));
    }
    return out;
  }

 private:
  struct Ev {
    TraceOp op;
    uint64_t queryId, parentId;
    std::string loc;
    std::string text;
  };
  Ev Make(const TraceEvent& e) const {
    // The text is rendered at once, so the stored record holds no pointer into the event.
    Ev ev{e.op, e.queryId, e.parentId, LocText(e.loc), {}};
    if (e.op == TraceOp::Note) {
      ev.text = tarqo::Quote(e.message);
    } else if (e.expr) {
      ev.text = ExprText(*e.expr);
    } else if (e.rule) {
      ev.text = RulePath(*e.rule);
    } else if (e.body) {
      for (size_t i = 0; i < e.body->exprs.size(); i++) ev.text += (i ? "; " : "") + ExprText(e.body->exprs[i]);
    } else {
      // An event with no message, expression, rule or body is taken for the query itself, printed
      // like data.y.test_allow = _.
      ev.text = query_ + " = _";
      ev.loc = "query:1";
    }
    return ev;
  }
  std::string query_;
  std::vector<Ev> events_;
  // Query id to the index of its latest Enter in events_.
  std::unordered_map<uint64_t, size_t> enters_;
  std::set<size_t> kept_;
  // Indexes into events_ in print order; kept_ holds the same indexes to prevent repeats.
  std::vector<size_t> order_;
};

class MultiTracer : public Tracer {
 public:
  // Not owned: the tracers must outlive the evaluation.
  std::vector<Tracer*> tracers;
  void Trace(const TraceEvent& e) override {
    for (Tracer* t : tracers) t->Trace(e);
  }
};

class OutputHook : public PrintHook {
 public:
  // Output gathered so far, one line per print call. RunOne makes a hook for each test, so
  // parallel tests do not mix their output.
  std::string out;
  tarqo::Error Print(const Location&, const std::string& message) override {
    out += message;
    out += '\n';
    return {};
  }
};

std::string NameOf(const Rule& r) {
  if (!r.head.name.empty()) return r.head.name;
  if (!r.head.ref.empty() && r.head.ref[0].value.Is(Kind::Var)) return r.head.ref[0].value.Str();
  return "";
}

// substr stops at the end of s, so a text shorter than the prefix simply compares unequal.
bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// The rule node a rule defines values at (its head ref up to the first
// term that is not a constant key).
const RuleNode* NodeOf(const Compiler& c, const Module& m, const Rule& r) {
  std::vector<Value> path;
  // Starts at 1 because the compiler's paths leave out the data root. A package part that is not a
  // string has no node.
  for (size_t i = 1; i < m.package.path.size(); i++) {
    if (!m.package.path[i].value.Is(Kind::String)) return nullptr;
    path.push_back(m.package.path[i].value);
  }
  const auto& ref = r.head.ref;
  for (size_t i = 0; i < ref.size(); i++) {
    const Value& v = ref[i].value;
    if (i == 0 && v.Is(Kind::Var)) path.push_back(Value::String(v.Str()));
    else if (IsNodeKey(v)) path.push_back(v);
    else break;
  }
  return c.Find(path);
}

// The node of a test's name (its package and the rule's first name).
const RuleNode* TestNode(const Compiler& c, const Module& m, const std::string& name) {
  std::vector<std::string> path;
  for (size_t i = 1; i < m.package.path.size(); i++) {
    if (!m.package.path[i].value.Is(Kind::String)) return nullptr;
    path.push_back(m.package.path[i].value.Str());
  }
  path.push_back(name);
  return c.Find(path);
}

const PRule* PlannedRule(const RuleNode* n, const Rule& r) {
  if (!n) return nullptr;
  for (const auto& p : n->rules)
    if (p->src == &r) return p.get();
  // The default rule is held apart from the list and needs its own test.
  if (n->defaultRule && n->defaultRule->src == &r) return n->defaultRule.get();
  return nullptr;
}

std::string KeyName(const Value& k) { return k.Is(Kind::String) ? k.Str() : ToJSON(k); }

// Records the keys of a parameterised test that its body reached with every
// key bound: at each expression of the rule's body and at each solution.
class CaseTracer : public Tracer {
 public:
  explicit CaseTracer(const PRule* rule) : rule_(rule) {}

  void Trace(const TraceEvent& e) override {
    // Remembers the query ids in which the rule's body runs, so that later Eval events can be tied
    // to it.
    if (e.op == TraceOp::Enter && e.rule == rule_) frames_.insert(e.queryId);
    // Looking at Eval as well as Exit is what catches failing cases: a body that stops halfway
    // never exits, but its keys may already have been bound.
    bool reached = (e.op == TraceOp::Eval && frames_.count(e.queryId)) || (e.op == TraceOp::Exit && e.rule == rule_);
    if (!reached || !e.plugTerm) return;
    std::vector<Value> keys;
    for (const PTerm& t : rule_->suffix) {
      Value k = e.plugTerm(t);
      // A key is still unbound at this point; a later event of the same body may have them all.
      if (!k.IsGround()) return;
      keys.push_back(std::move(k));
    }
    // The same keys arrive again with each further expression of the body, so repeats are dropped
    // by comparing values.
    for (const auto& c : cases)
      if (std::equal(c.begin(), c.end(), keys.begin(), keys.end(), [](const Value& a, const Value& b) { return a.Equal(b); }))
        return;
    cases.push_back(std::move(keys));
  }

  std::vector<std::vector<Value>> cases;

 private:
  const PRule* rule_;
  std::set<uint64_t> frames_;
};

// Adds a case below `subs` (keys from `at` on); a failure fails every key above it.
void AddCase(std::vector<SubResult>* subs, const std::vector<Value>& keys, size_t at, bool fail) {
  // Requires at < keys.size(). Keys ["a", 1] produce an entry "a" with a sub-entry "1".
  std::string name = KeyName(keys[at]);
  // The list stays sorted by name, so one binary search finds the existing entry or the place to
  // insert a new one.
  auto it = std::lower_bound(subs->begin(), subs->end(), name,
                             [](const SubResult& s, const std::string& n) { return s.name < n; });
  if (it == subs->end() || it->name != name) it = subs->insert(it, SubResult{name, false, {}});
  if (fail) it->fail = true;
  if (at + 1 < keys.size()) AddCase(&it->subResults, keys, at + 1, fail);
}

int CountCases(const std::vector<SubResult>& subs, bool failed) {
  int n = 0;
  // Only entries without children count. For a key "a" above one passing and one failing case,
  // this gives 1 for either value of failed.
  for (const auto& s : subs)
    n += s.subResults.empty() ? (s.fail == failed ? 1 : 0) : CountCases(s.subResults, failed);
  return n;
}

const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string Base64(std::string_view s) {
  std::string out;
  size_t i = 0;
  // Three bytes form 24 bits, which are split into four groups of six. Adding to i, rather than
  // subtracting from the size, keeps short input from wrapping below zero.
  for (; i + 2 < s.size(); i += 3) {
    uint32_t n = (uint8_t(s[i]) << 16) | (uint8_t(s[i + 1]) << 8) | uint8_t(s[i + 2]);
    out += kB64[(n >> 18) & 63];
    out += kB64[(n >> 12) & 63];
    out += kB64[(n >> 6) & 63];
    out += kB64[n & 63];
  }
  // One byte left over gives two characters and two padding signs: "a" becomes "YQ==".
  if (i + 1 == s.size()) {
    uint32_t n = uint8_t(s[i]) << 16;
    out += kB64[(n >> 18) & 63];
    out += kB64[(n >> 12) & 63];
    out += "==";
  } else if (i + 2 == s.size()) {
    uint32_t n = (uint8_t(s[i]) << 16) | (uint8_t(s[i + 1]) << 8);
    out += kB64[(n >> 18) & 63];
    out += kB64[(n >> 12) & 63];
    out += kB64[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

// The error's text as the report prints it.
std::string ErrorText(const tarqo::Error& e) {
  if (const auto* ee = tarqo::As<EvalError>(e)) return ee->String();
  return e.Message();
}

}  // namespace

std::string Result::String() const {
  std::string s = package + "." + name + ": ";
  // A skipped test never ran, so it shows no duration.
  if (skip) return s + "SKIPPED";
  // An error takes precedence over a failure.
  if (error) s += "ERROR";
  else if (fail) s += "FAIL";
  else s += "PASS";
  return s + " (" + duration.String() + ")";
}

Runner::Runner() : timeout_(kDefaultTimeoutNs) {}
Runner::~Runner() = default;

Runner& Runner::SetCompiler(std::shared_ptr<Compiler> c) {
  compiler_ = std::move(c);
  // Forgets an earlier compile error, which would otherwise keep failing every later run.
  compileErr_ = {};
  return *this;
}
Runner& Runner::SetModules(std::map<std::string, Module> modules) {
  modules_ = std::move(modules);
  // A flag rather than a test for emptiness, so that an empty set of modules is compiled as well.
  haveModules_ = true;
  compileErr_ = {};
  return *this;
}
Runner& Runner::SetStore(Store* s) {
  store_ = s;
  return *this;
}
Runner& Runner::SetTimeout(tarqo::Duration d) {
  timeout_ = d;
  return *this;
}
Runner& Runner::SetDefaultRegoVersion(RegoVersion v) {
  version_ = v;
  return *this;
}
Runner& Runner::SetModuleLoader(ModuleLoader loader) {
  loader_ = std::move(loader);
  return *this;
}
Runner& Runner::SetCoverageTracer(Tracer* t) {
  coverage_ = t;
  return *this;
}
Runner& Runner::EnableTracing(bool on) {
  tracing_ = on;
  return *this;
}
Runner& Runner::SetRunPattern(std::string pattern) {
  pattern_ = std::move(pattern);
  return *this;
}

// The returned error covers compilation, the pattern and a cancelled context; failures and errors
// of single tests travel in their Result. onResult is called on the caller's thread, in report
// order, even when tests run in parallel.
tarqo::Error Runner::RunTests(const tarqo::Context& ctx, Transaction* txn,
                              const std::function<void(Result)>& onResult) {
  if (!compiler_) compiler_ = std::make_shared<Compiler>();
  if (haveModules_) {
    if (loader_) compiler_->SetModuleLoader(loader_);
    // Compiled once: the modules move into the compiler, and a later run
    // reuses it (or its error).
    compileErr_ = compiler_->Compile(std::move(modules_));
    modules_.clear();
    haveModules_ = false;
    // Tests never load further modules.
    compiler_->SetModuleLoader(nullptr);
  }
  // The error is kept, so a repeated run returns it again without compiling.
  if (compileErr_) return compileErr_;
  std::unique_ptr<RE2> re;
  // An empty pattern selects all tests.
  if (!pattern_.empty()) {
    re = std::make_unique<RE2>(pattern_, RE2::Quiet);
    if (!re->ok()) return tarqo::Error::New("error parsing regexp: " + re->error());
  }
  // Definitions per test name: each one is a test of its own.
  std::map<std::string, int> defs;
  for (const auto& [file, mod] : compiler_->Modules()) {
    std::string pkg = RefString(mod.package.path);
    for (const Rule& rule : mod.rules) defs[pkg + "." + NameOf(rule)]++;
  }
  // The tests in report order; skipped ones are known without running.
  struct Job {
    // Points into the compiler's modules, which must not change while the jobs are in use.
    const Module* mod;
    const Rule* rule;
    std::string pkg, name, testName;
    int defs;
    bool skip;
  };
  std::vector<Job> jobs;
  std::map<std::string, int> seen;
  for (const auto& [file, mod] : compiler_->Modules()) {
    std::string pkg = RefString(mod.package.path);
    for (const Rule& rule : mod.rules) {
      std::string name = NameOf(rule);
      if (!StartsWith(name, kTestPrefix) && !StartsWith(name, kSkipTestPrefix)) continue;
      std::string full = pkg + "." + name;
      // The match is unanchored and runs against package and name together, such as
      // data.y.test_allow.
      if (re && !RE2::PartialMatch(full, *re)) continue;
      int n = seen[full]++;
      std::string testName = name;
      // The first definition keeps the bare name and later ones are numbered: the second test_a
      // becomes test_a#01.
      if (n > 0) {
        char buf[16];
        snprintf(buf, sizeof buf, "#%02d", n);
        testName += buf;
      }
      jobs.push_back({&mod, &rule, pkg, name, testName, defs[full], StartsWith(name, kSkipTestPrefix)});
    }
  }
  auto run = [&](const Job& j, Store* store, Transaction* t) -> Result {
    // Worker threads call this lambda at the same time; a skipped test gets its Result filled in
    // without evaluation.
    if (!j.skip) return RunOne(ctx, t, *j.mod, *j.rule, j.pkg, j.name, j.testName, j.defs, store);
    Result r;
    r.location = j.rule->loc;
    r.package = j.pkg;
    r.name = j.testName;
    r.skip = true;
    return r;
  };

  // Tests are independent, so several run at once: each reads the base
  // documents as they were at the start (a snapshot, as one transaction would
  // show them), and results are handed on in report order. A coverage tracer
  // sees every test's events and keeps them to one thread.
  static const int workers = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 4u));
  std::optional<InMemoryStore> snapshot;
  // Small runs stay serial. hardware_concurrency may return 0 when the count is unknown, which the
  // clamp turns into one worker and so into a serial run as well.
  bool parallel = workers > 1 && jobs.size() >= 16 && !coverage_;
  if (parallel && store_) {
    // The workers are given no transaction, so the documents are read through txn here, before
    // they start.
    auto root = ReadRoot(ctx, *store_, txn);
    if (root.ok()) snapshot.emplace(*root);
    else if (IsNotFound(root.error())) snapshot.emplace(Value::Object({}));
    else parallel = false;
  }
  if (!parallel) {
    for (const Job& j : jobs) {
      onResult(run(j, store_, txn));
      // The context is checked after the result is delivered, so the test during which it was
      // cancelled is still reported.
      if (!j.skip && ctx.Err()) return ctx.Err();
    }
    return {};
  }
  Store* shared = snapshot ? &*snapshot : nullptr;
  // One slot per job in each vector, guarded by mu. A finished job has either its result or its
  // exception set.
  std::vector<std::optional<Result>> done(jobs.size());
  std::vector<std::exception_ptr> thrown(jobs.size());
  std::mutex mu;
  std::condition_variable ready;
  std::atomic<size_t> next{0};
  std::atomic<bool> stop{false};
  auto work = [&] {
    // The flag is read between jobs, so a test already running is finished before its worker
    // leaves.
    while (!stop.load()) {
      // fetch_add gives each index to exactly one worker.
      size_t i = next.fetch_add(1);
      if (i >= jobs.size()) return;
      std::optional<Result> r;
      std::exception_ptr ex;
      try {
        r.emplace(run(jobs[i], shared, nullptr));
      } catch (...) {
        // An exception leaving a thread function would end the process, so it is stored and
        // rethrown on the calling thread when its job's turn comes.
        ex = std::current_exception();
      }
      std::lock_guard<std::mutex> l(mu);
      done[i] = std::move(r);
      thrown[i] = ex;
      ready.notify_all();
    }
  };
  std::vector<std::jthread> threads;
  // Stops and joins the workers however this function is left.
  struct Join {
    std::atomic<bool>& stop;
    std::vector<std::jthread>& threads;
    ~Join() {
      // stop must be set first: clear() destroys the jthreads and so joins them, and without the
      // flag the workers would go through all remaining jobs. join is declared after the data the
      // workers use, so it is destroyed before that data.
      stop.store(true);
      threads.clear();
    }
  } join{stop, threads};
  for (int w = 0; w < workers; w++) threads.emplace_back(work);
  for (size_t i = 0; i < jobs.size(); i++) {
    Result r;
    {
      std::unique_lock<std::mutex> l(mu);
      // Waits for job i even if later ones are done, which keeps the report order.
      ready.wait(l, [&] { return done[i].has_value() || thrown[i]; });
      if (thrown[i]) std::rethrow_exception(thrown[i]);
      r = std::move(*done[i]);
    }
    // Called without the lock, so a slow callback does not stop the workers from storing results.
    onResult(std::move(r));
    if (!jobs[i].skip && ctx.Err()) return ctx.Err();
  }
  return {};
}

tarqo::Result<std::vector<Result>> Runner::Run(const tarqo::Context& ctx, Transaction* txn) {
  std::vector<Result> out;
  // If the run ends with an error, the results collected so far are dropped.
  if (auto e = RunTests(ctx, txn, [&](Result r) { out.push_back(std::move(r)); })) return e;
  return out;
}

Result Runner::RunOne(const tarqo::Context& ctx, Transaction* txn, const Module& mod, const Rule& rule,
                      const std::string& pkg, const std::string& name, const std::string& testName,
                      int definitions, Store* store) {
  Result r;
  r.location = rule.loc;
  r.package = pkg;
  r.name = testName;

  // The query is the package path plus the test's name, such as data.y.test_allow. It names no
  // particular definition, so repeated names need the restriction further down.
  std::vector<Term> ref = mod.package.path;
  ref.emplace_back(Value::String(name));
  std::string query = RefString(ref);

  // The duration covers parsing and preparing the query as well as evaluating it.
  auto start = std::chrono::steady_clock::now();
  auto finish = [&]() {
    r.duration = tarqo::Duration(std::chrono::steady_clock::now() - start);
  };
  if (rule.head.IsFunction()) {
    // A test needs no arguments: the reference refuses the query.
    AstErrors errs;
    std::string msg = "function " + query + " used as reference, not called";
    errs.errors.push_back(NewAstError(kTypeErr, Location(), msg));
    // The text serves the printed report; the payload lets ErrorValue give code and message
    // separately.
    r.error = tarqo::Error::WithPayload("1 error occurred: 1:1: " + std::string(kTypeErr) + ": " + msg, errs);
    finish();
    return r;
  }

  ParserOptions po;
  po.version = version_;
  auto body = ParseBody(query, po);
  if (!body.ok()) {
    r.error = body.error();
    finish();
    return r;
  }
  auto pq = PreparedEvalQuery::PrepareBody(compiler_, std::move(*body));
  if (!pq.ok()) {
    r.error = pq.error();
    finish();
    return r;
  }

  tarqo::Context tctx;
  std::function<void()> cancel;
  // The limit applies to each test on its own. A zero or negative timeout means no limit, and
  // WithCancel still supplies a context and a cancel function for the code below.
  if (timeout_ > tarqo::Duration(0)) std::tie(tctx, cancel) = tarqo::WithTimeout(ctx, timeout_);
  else std::tie(tctx, cancel) = tarqo::WithCancel(ctx);

  OutputHook hook;
  ExplainTracer explain(query);
  MultiTracer multi;
  if (coverage_) multi.tracers.push_back(coverage_);
  if (tracing_) multi.tracers.push_back(&explain);
  // Keys below the name that are not fixed make a parameterised test.
  const RuleNode* node = NodeOf(*compiler_, mod, rule);
  const PRule* planned = PlannedRule(node, rule);
  const RuleNode* testNode = TestNode(*compiler_, mod, name);
  bool parameterised = planned && testNode && !planned->suffix.empty() && !planned->multi;
  // planned may be null here. The tracer uses it only when attached, and parameterised requires it
  // to be set.
  CaseTracer cases(planned);
  if (parameterised) multi.tracers.push_back(&cases);

  EvalParams p;
  p.ctx = &tctx;
  p.store = store;
  p.txn = txn;
  p.print = &hook;
  // Without a listener the tracer is left unset.
  if (!multi.tracers.empty()) p.tracer = &multi;
  // Several rules share this name, so the evaluation is narrowed to the one under test.
  if (definitions > 1) {
    p.onlyNode = testNode;
    p.onlyRule = planned;
    // The restriction needs both the node and the rule; with one missing, neither is set.
    if (!p.onlyNode || !p.onlyRule) p.onlyNode = nullptr, p.onlyRule = nullptr;
  }
  auto rs = pq->Eval(p);
  finish();
  cancel();
  // Taken before the error check, so that lines printed ahead of an error still reach the report.
  r.output = std::move(hook.out);

  if (!rs.ok()) {
    // fail stays false here, so the reports count the test as an error and not as a failure.
    r.error = rs.error();
    return r;
  }
  bool defined = !rs->empty() && !(*rs)[0].expressions.empty();
  if (parameterised) {
    // The test's value holds the cases below the fixed keys between the
    // test's name and the rule's.
    std::vector<Value> fixed(node->path.begin() + static_cast<long>(testNode->path.size()), node->path.end());
    // For a rule test_x.a[k], the test node is test_x and the rule's node is test_x.a, so fixed is
    // ["a"]. The result is then followed through "a" and on to the case's key.
    for (const auto& keys : cases.cases) {
      const Value* v = defined ? &(*rs)[0].expressions[0].value : nullptr;
      // A missing level or a non-object turns v into null, which the remaining steps pass along.
      for (const auto& k : fixed) v = v && v->Is(Kind::Object) && v->Get(k) ? &v->Get(k)->value : nullptr;
      for (const auto& k : keys) v = v && v->Is(Kind::Object) && v->Get(k) ? &v->Get(k)->value : nullptr;
      // A case passes on exactly true; undefined, false and non-boolean values fail, and one
      // failing case fails the whole test.
      bool fail = !(v && v->Is(Kind::Boolean) && v->AsBool());
      r.fail = r.fail || fail;
      AddCase(&r.subResults, keys, 0, fail);
    }
  } else if (!defined) {
    r.fail = true;
  } else {
    const Value& v = (*rs)[0].expressions[0].value;
    r.fail = !(v.Is(Kind::Boolean) && v.AsBool());
  }
  if (r.fail && tracing_) r.trace = explain.Lines();
  return r;
}

// ---- reports ----------------------------------------------------------------

namespace {

void WriteIndented(std::ostream& out, const std::string& text) {
  size_t start = 0;
  // The <= admits the empty piece behind a final newline, so "a\n" writes the indented line and
  // then a blank one.
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view line = std::string_view(text).substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    if (!line.empty()) out << "  " << line;
    out << '\n';
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
}

// Writes the cases (only the failed ones and the keys above them when
// `failedOnly`), indented by level; true when something was written.
bool WriteCases(std::ostream& out, const std::vector<SubResult>& subs, bool failedOnly, int level) {
  bool any = false;
  for (const auto& s : subs) {
    // Leaving out a passing key drops all below it, which loses nothing: AddCase marks each key
    // above a failed case as failed.
    if (failedOnly && !s.fail) continue;
    out << std::string(static_cast<size_t>(2 * level), ' ') << s.name << ": " << (s.fail ? "FAIL" : "PASS") << '\n';
    // Each level of keys is indented two spaces further.
    WriteCases(out, s.subResults, failedOnly, level + 1);
    any = true;
  }
  return any;
}

}  // namespace

void WritePrettyReport(std::ostream& out, const std::vector<Result>& results, bool verbose) {
  int pass = 0, fail = 0, skip = 0, errs = 0;
  std::vector<const Result*> failures;
  bool dirty = false;
  std::string lastFile;
  for (const Result& r : results) {
    if (r.fail) failures.push_back(&r);
    // A test with sub-results counts each of them.
    if (!r.subResults.empty() && !r.skip && !r.error) {
      pass += CountCases(r.subResults, false);
      fail += CountCases(r.subResults, true);
    } else if (r.skip) skip++;
    else if (r.error) errs++;
    else if (r.fail) fail++;
    else pass++;
    // Without verbose, passing tests are counted but not listed, and their output is left out.
    if (!verbose && r.Pass()) continue;
    std::string file(r.location.File());
    // A blank line separates the tests of one file from those of the next, but does not precede
    // the first entry.
    if (dirty && file != lastFile) out << '\n';
    dirty = true;
    lastFile = file;
    out << file << ':' << r.location.Row() << ":\n";
    out << r.String() << '\n';
    if (r.error) out << "  " << ErrorText(r.error) << '\n';
    WriteCases(out, r.subResults, !verbose, 1);
    if (!r.output.empty()) {
      out << '\n';
      WriteIndented(out, r.output);
    }
  }
  if (dirty) out << kLine << '\n';
  // Failures are repeated with their traces in verbose mode only.
  if (verbose && !failures.empty()) {
    out << "FAILURES\n" << kLine << '\n';
    for (const Result* r : failures) {
      out << r->String() << "\n\n";
      for (const auto& l : r->trace) out << "  " << l << '\n';
      out << '\n';
      if (WriteCases(out, r->subResults, true, 1)) out << '\n';
    }
    out << kLine << '\n';
  }
  // The total counts cases as well: a test with three cases adds three, not one. Lines with a zero
  // count are left out.
  int total = pass + fail + skip + errs;
  if (pass > 0) out << "PASS: " << pass << '/' << total << '\n';
  if (fail > 0) out << "FAIL: " << fail << '/' << total << '\n';
  if (skip > 0) out << "SKIPPED: " << skip << '/' << total << '\n';
  if (errs > 0) out << "ERROR: " << errs << '/' << total << '\n';
}

std::string PrettyReport(const std::vector<Result>& results, bool verbose) {
  std::ostringstream s;
  WritePrettyReport(s, results, verbose);
  return s.str();
}

namespace {

Term S(std::string s) { return Term(Value::String(std::move(s))); }

Value LocationValue(const Location& l) {
  return Value::Object({{S("file"), S(std::string(l.File()))},
                        {S("row"), Term(Value::Int(l.Row()))},
                        {S("col"), Term(Value::Int(l.Col()))}});
}

Value ErrorValue(const tarqo::Error& e) {
  std::vector<std::pair<Term, Term>> items;
  if (const auto* ee = tarqo::As<EvalError>(e)) {
    items.emplace_back(S("code"), S(ee->code));
    items.emplace_back(S("message"), S(ee->message));
    if (ee->loc.Valid()) items.emplace_back(S("location"), Term(LocationValue(ee->loc)));
  } else if (const auto* ae = tarqo::As<AstErrors>(e); ae && ae->errors.size() == 1) {
    const AstError& a = ae->errors[0];
    items.emplace_back(S("code"), S(a.code));
    items.emplace_back(S("message"), S(a.message));
    if (a.loc.Valid()) items.emplace_back(S("location"), Term(LocationValue(a.loc)));
  } else {
    items.emplace_back(S("message"), S(e.Message()));
  }
  return Value::Object(std::move(items));
}

Value SubResultsValue(const std::vector<SubResult>& subs) {
  std::vector<std::pair<Term, Term>> out;
  for (const auto& s : subs) {
    std::vector<std::pair<Term, Term>> si;
    si.emplace_back(S("name"), S(s.name));
    if (s.fail) si.emplace_back(S("fail"), Term(Value::Bool(true)));
    if (!s.subResults.empty()) si.emplace_back(S("sub_results"), Term(SubResultsValue(s.subResults)));
    // The name serves as the member's key and is repeated inside the entry.
    out.emplace_back(S(s.name), Term(Value::Object(std::move(si))));
  }
  return Value::Object(std::move(out));
}

}  // namespace

std::string JSONReport(const std::vector<Result>& results) {
  std::vector<Term> arr;
  for (const Result& r : results) {
    std::vector<std::pair<Term, Term>> items;
    // Location, package, name and duration are written for each test; the other members appear
    // only when they hold something.
    items.emplace_back(S("location"), Term(LocationValue(r.location)));
    items.emplace_back(S("package"), S(r.package));
    items.emplace_back(S("name"), S(r.name));
    if (r.fail) items.emplace_back(S("fail"), Term(Value::Bool(true)));
    if (r.skip) items.emplace_back(S("skip"), Term(Value::Bool(true)));
    if (r.error) items.emplace_back(S("error"), Term(ErrorValue(r.error)));
    // An integer number of nanoseconds.
    items.emplace_back(S("duration"), Term(Value::Int(r.duration.Nanoseconds())));
    // Readers of the report have to decode the output from Base64.
    if (!r.output.empty()) items.emplace_back(S("output"), S(Base64(r.output)));
    if (!r.subResults.empty()) items.emplace_back(S("sub_results"), Term(SubResultsValue(r.subResults)));
    arr.emplace_back(Value::Object(std::move(items)));
  }
  JSONOptions o;
  o.indent = 2;
  o.sortKeys = false;
  return ToJSON(Value::Array(std::move(arr)), o) + "\n";
}

void WriteJSONReport(std::ostream& out, const std::vector<Result>& results) { out << JSONReport(results); }

}  // namespace rego::tester
