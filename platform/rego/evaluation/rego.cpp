/*
 * Compiles a query against compiled modules, runs it over an input and stored data, and turns
 * failures into error reports. Query text is parsed and handed on as a body, whose compiled form
 * is kept beside the shared compiler. Each evaluation copies its parameters into the evaluator's
 * options, reads the base documents first, then gathers one row per callback. That state is local
 * to the call, so one prepared query can run many times. Failures are returned as error values,
 * which the report functions flatten into records and print as JSON.
 */
#include "rego/evaluation/rego.h"

#include "rego/value/value_json.h"

namespace rego {

namespace {
// A steady clock suits durations only: its readings aren't wall time and mustn't be used for the
// evaluation's timeNs.
int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
}  // namespace

tarqo::Result<PreparedEvalQuery> PreparedEvalQuery::Prepare(std::shared_ptr<const Compiler> compiler,
                                                            std::string_view query, const QueryOptions& opts) {
  ParserOptions po;
  po.version = opts.version;
  // The placeholder error lets the result outlive the timer's block below. That block ends before
  // PrepareBody starts its own timer, so parsing isn't counted as compiling.
  tarqo::Result<Body> body = tarqo::Error::New("unparsed");
  {
    ScopedTimer t(opts.metrics, "timer_rego_query_parse_ns");
    body = ParseBody(query, po);
  }
  if (!body.ok()) return body.error();
  return PrepareBody(std::move(compiler), std::move(*body), opts);
}

tarqo::Result<PreparedEvalQuery> PreparedEvalQuery::PrepareBody(std::shared_ptr<const Compiler> compiler, Body query,
                                                                const QueryOptions& opts) {
  std::vector<Term> pkg;
  // For package "a.b" the path is "data.a.b", and its terms are what the compiler gets; without a
  // package the list stays empty.
  if (!opts.package.empty()) {
    Term t = RefFromPath("data." + opts.package);
    auto es = t.value.Elems();
    pkg.assign(es.begin(), es.end());
  }
  ScopedTimer t(opts.metrics, "timer_rego_query_compile_ns");
  auto cq = compiler->CompileQuery(query, pkg, opts.imports);
  if (!cq.ok()) return cq.error();
  PreparedEvalQuery p;
  p.compiler_ = std::move(compiler);
  p.query_ = std::move(*cq);
  return p;
}

// GCC 12 with ThreadSanitizer takes the empty o.runtime for an uninitialized value.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
tarqo::Result<ResultSet> PreparedEvalQuery::Eval(const EvalParams& params) const {
  // Without metrics the clock isn't read. With them, the time includes reading the store.
  int64_t start = params.metrics ? NowNs() : 0;
  tarqo::Context bg;
  const tarqo::Context& ctx = params.ctx ? *params.ctx : bg;
  EvalOptions o;
  o.ctx = params.ctx;
  o.tracer = params.tracer;
  o.input = params.input;
  o.strictBuiltinErrors = params.strictBuiltinErrors;
  o.ruleIndexing = params.ruleIndexing;
  o.earlyExit = params.earlyExit;
  o.ndb = params.ndb;
  o.print = params.print;
  o.builtinErrors = params.builtinErrors;
  o.timeNs = params.timeNs;
  o.extra = params.extra;
  o.runtime = params.runtime;
  o.onlyNode = params.onlyNode;
  o.onlyRule = params.onlyRule;
  std::unique_ptr<Transaction> own;
  // A transaction from the caller is used but not ended here; one opened here is aborted right
  // after the read, before the result is checked, so a failed read releases it too. Evaluation
  // then works on the value read, not on the store.
  if (params.store) {
    Transaction* txn = params.txn;
    // A store without transactions hands out none; it is still given back.
    bool opened = false;
    if (!txn) {
      auto t = params.store->NewTransaction(ctx, false);
      if (!t.ok()) return t.error();
      own = std::move(*t);
      txn = own.get();
      opened = true;
    }
    auto root = ReadRoot(ctx, *params.store, txn);
    if (opened) params.store->Abort(ctx, txn);
    if (!root.ok()) {
      // A missing root isn't a failure: the data option stays unset and evaluation goes on.
      if (!IsNotFound(root.error())) return root.error();
    } else {
      o.data = *root;
    }
  }
  const CompiledQuery& q = *query_;
  ResultSet rs;
  tarqo::Error err = EvalQuery(*compiler_, q, o, [&](std::span<const Slot> slots) {
    QueryResult r;
    r.expressions.reserve(q.source.size());
    for (size_t i = 0; i < q.source.size(); i++) {
      ExpressionValue ev;
      // An expression with no slot, or with an empty one, counts as true. With two entries in
      // exprSlots, index 2 gives -1; the sign must be tested before the cast, which would make -1
      // a huge index.
      int s = i < q.exprSlots.size() ? q.exprSlots[i] : -1;
      ev.value = (s >= 0 && slots[static_cast<size_t>(s)]) ? *slots[static_cast<size_t>(s)] : Value::Bool(true);
      ev.text = std::string(q.source[i].loc.Text());
      ev.loc = q.source[i].loc;
      r.expressions.push_back(std::move(ev));
    }
    for (const auto& [name, slot] : q.vars) {
      const Slot& v = slots[static_cast<size_t>(slot)];
      // Variables left unbound in this row are omitted rather than reported as null.
      if (!v) continue;
      r.bindings.emplace_back(name, *v);
    }
    rs.push_back(std::move(r));
  });
  // Recorded before the error check, so failed evaluations are timed as well; rows gathered before
  // the failure are dropped.
  if (params.metrics) params.metrics->Add("timer_rego_query_eval_ns", NowNs() - start);
  if (err) return err;
  return rs;
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

tarqo::Result<std::shared_ptr<Compiler>> CompileModules(const std::map<std::string, std::string>& files,
                                                        RegoVersion version, CompilerOptions opts) {
  ParserOptions po;
  po.version = version;
  auto mods = ParseModules(files, po);
  if (!mods.ok()) return mods.error();
  auto c = std::make_shared<Compiler>(std::move(opts));
  if (auto e = c->Compile(std::move(*mods))) return e;
  return c;
}

// An AstErrors value gives one report per error it holds, in order; other errors give exactly one.
std::vector<ErrorReport> ErrorReports(const tarqo::Error& err) {
  std::vector<ErrorReport> out;
  if (const auto* ae = tarqo::As<AstErrors>(err)) {
    for (const auto& e : ae->errors) {
      // Details (type error have/want lines, each after a tab) stay out of
      // the message; lines of the message itself (rules listed) stay in.
      ErrorReport r{e.message.substr(0, e.message.find("\n\t")), e.code, e.loc, e.details};
      // The source line and index are used only when the error has no structured details, which
      // they would otherwise overwrite. A negative index means there is no such line.
      if (e.detailIdx >= 0 && r.details.Is(Kind::Null))
        r.details = Value::Object({{Term(Value::String("line")), Term(Value::String(e.detailLine))},
                                   {Term(Value::String("idx")), Term(Value::Int(e.detailIdx))}});
      out.push_back(std::move(r));
    }
  } else if (const auto* ee = tarqo::As<EvalError>(err)) {
    out.push_back({ee->message, ee->code, ee->loc, Value()});
  } else {
    out.push_back({err.Message(), "", Location(), Value()});
  }
  return out;
}

std::string ErrorReportsJSON(const tarqo::Error& err) { return ErrorReportsJSON(ErrorReports(err)); }

// The text is built by hand to fix the order of the members. Code, location and details are left
// out when absent, and an empty list still prints a valid empty array.
std::string ErrorReportsJSON(const std::vector<ErrorReport>& reports) {
  JSONOptions jo;
  jo.indent = 2;
  std::string out = "{\n  \"errors\": [\n";
  for (size_t i = 0; i < reports.size(); i++) {
    const ErrorReport& r = reports[i];
    out += "    {\n      \"message\": ";
    AppendJSONString(&out, r.message);
    if (!r.code.empty()) {
      out += ",\n      \"code\": ";
      AppendJSONString(&out, r.code);
    }
    if (r.loc.Row() > 0 || !r.loc.File().empty()) {
      out += ",\n      \"location\": {\n        \"file\": ";
      AppendJSONString(&out, r.loc.File());
      out += ",\n        \"row\": " + std::to_string(r.loc.Row()) + ",\n        \"col\": " +
             std::to_string(r.loc.Col()) + "\n      }";
    }
    if (r.details.Is(Kind::Object)) {
      // Members in the reference's order; types within them by key.
      static const char* const order[] = {"line", "idx", "ref", "pos", "have", "want", "oneOf", "a", "b"};
      out += ",\n      \"details\": {";
      // Shared by both loops below, so a comma precedes each member except the first, whichever
      // loop writes it.
      bool first = true;
      auto member = [&](const Term& k, const Term& v) {
        out += first ? "\n        " : ",\n        ";
        first = false;
        AppendJSONString(&out, k.value.Str());
        out += ": ";
        AppendJSON(&out, v.value, jo, 4);
      };
      for (const char* key : order)
        if (const Term* v = r.details.Get(Value::String(key))) member(Term(Value::String(key)), *v);
      // Members outside the fixed order follow after it: details with "have", "other" and "line"
      // print as line, have, other.
      for (const auto& [k, v] : r.details.Items()) {
        bool listed = false;
        for (const char* key : order) listed = listed || (k.value.Is(Kind::String) && k.value.Str() == key);
        if (!listed) member(k, v);
      }
      out += "\n      }";
    }
    out += "\n    }";
    out += i + 1 < reports.size() ? ",\n" : "\n";
  }
  out += "  ]\n}\n";
  return out;
}

}  // namespace rego
