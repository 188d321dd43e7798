/*
 * Turns an Evaluator into a compiled policy set and runs it. compileRego collects the patched
 * modules and those the query brings, lets compileModules load the rest, and keeps the compiler,
 * the data names, the reference tree and a copy of the evaluator in a RegoCompileOutput. Result
 * and Test then work from that output: each applies its options, takes the caller's store or
 * builds one from the data names, and evaluates with the compiler already made. Revision uses the
 * same names to report which logs the policies and data came from.
 */
#include <algorithm>
#include <chrono>

#include "eval/builtins/builtins.h"
#include "eval/internal.h"
#include "json/regoast/ast.h"
#include "log/log.h"
#include "rego/compiler/capabilities.h"
#include "rego/evaluation/rego.h"
#include "rego/tester/tester.h"
#include "utils/sprintf.h"

namespace tarqo::eval {

namespace {

// "a/b/data.json" gives "a/b". A key without a slash gives `none`, so each caller chooses what the
// top level is called.
std::string FolderOf(std::string_view key, std::string_view none) {
  size_t slash = key.rfind('/');
  return slash == std::string_view::npos ? std::string(none) : std::string(key.substr(0, slash));
}

// Options run in the order given, so the last one to set a field wins, while tester options add
// up. The timestamp moves into the context, where time.now_ns and io.jwt.decode_verify look for
// it.
Context ApplyOptions(const Context& ctx, const std::vector<EvalOption>& options, evalOptions& opts) {
  for (const auto& o : options) o(opts);
  return opts.timestamp ? WithTimestamp(ctx, *opts.timestamp) : ctx;
}

}  // namespace

// The option shares ownership of the store. With a store given, Result and Test build none, so the
// compiled data names are not loaded.
EvalOption EvalStore(std::shared_ptr<rego::Store> store) {
  return [store](evalOptions& o) { o.store = store; };
}
EvalOption EvalNDBCache(std::shared_ptr<rego::NDBCache> cache) {
  return [cache](evalOptions& o) { o.ndbCache = cache; };
}
EvalOption EvalTimestamp(Time t) {
  return [t](evalOptions& o) { o.timestamp = t; };
}
// Test applies these after its default timeout and before it sets the compiler and the store, so
// they can change the first but are followed by the other two.
EvalOption EvalTesterOption(std::function<void(rego::tester::Runner&)> option) {
  return [option](evalOptions& o) { o.testerOptions.push_back(option); };
}
EvalOption EvalPrintHook(std::shared_ptr<rego::PrintHook> hook) {
  return [hook](evalOptions& o) { o.printHook = hook; };
}
EvalOption EvalInstrument(bool on) {
  return [on](evalOptions& o) { o.instrument = on; };
}
EvalOption EvalDisableRuleIndexing(bool on) {
  return [on](evalOptions& o) { o.disableRuleIndexing = on; };
}

RegoCompileOutput::RegoCompileOutput() = default;
RegoCompileOutput::~RegoCompileOutput() = default;
RegoCompileOutput::RegoCompileOutput(const RegoCompileOutput&) = default;
RegoCompileOutput& RegoCompileOutput::operator=(const RegoCompileOutput&) = default;
RegoCompileOutput::RegoCompileOutput(RegoCompileOutput&&) noexcept = default;
RegoCompileOutput& RegoCompileOutput::operator=(RegoCompileOutput&&) noexcept = default;

Result<RegoCompileOutput> Evaluator::Compile(const Context& ctx) const { return compileRego(ctx, *this); }

// Patched modules go in first and the query's modules second, so a query module with the same key
// replaces a patched one.
Result<RegoCompileOutput> compileRego(const Context& ctx, const Evaluator& ev) {
  RegoCompileOutput out;
  for (const auto& [key, m] : ev.patchedModules_) {
    // "a/b/p.rego" splits into "a/b" and "p.rego". A key without a slash has an empty folder and
    // is all base name.
    size_t slash = key.rfind('/');
    std::string folder = slash == std::string::npos ? std::string() : key.substr(0, slash);
    std::string base = slash == std::string::npos ? key : key.substr(slash + 1);
    // The draft part is taken off the folder so that the key has the form the compiler gives a
    // stored file. The compiler skips a stored file whose key it already holds, which is how
    // patched text takes its place.
    out.preloaded_[AppendSuffix(ns::RemoveDraftFromPath(ctx, folder), base)] = m;
  }
  TARQO_ASSIGN_OR_RETURN(QueryRoots roots, ev.query_->roots(ev));
  for (auto& m : roots.modules) {
    // Copied out first, because the next line moves the module away.
    std::string file(m.package.loc.File());
    out.preloaded_[file] = std::make_shared<const rego::Module>(std::move(m));
  }
  auto start = std::chrono::steady_clock::now();
  // Shared with every later Result call on this output, which adds its own figures to these
  // metrics.
  out.metrics_ = std::make_shared<rego::Metrics>();
  out.metrics_->Clear();
  // A null loader is meaningful: the compiler then takes the .rego files from the namespace logs
  // itself.
  if (ev.policyTreeView_) out.v2PolicyLoader_ = std::make_shared<v2PolicyLoader>(ev);
  TARQO_ASSIGN_OR_RETURN(regoCompileResult r,
                         compileModules(ctx, ev, out.v2PolicyLoader_, roots.roots, out.preloaded_));
  out.compiler_ = std::move(r.compiler);
  out.policies_ = std::move(r.policies);
  out.datas_ = std::move(r.datas);
  out.refTree_ = std::move(r.refTree);
  out.localRefTree_ = r.localRefTree;
  out.sources_ = std::move(r.sources);
  out.loadedModules_ = std::move(r.loadedModules);
  out.lookups_ = std::move(r.lookups);
  out.evaluator_ = ev;
  // The level is checked first to spare building the name lists and the tree text when nobody
  // reads them.
  if (log::V(ctx, log::kDebug)) {
    Duration took(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count());
    log::Debugf(ctx,
                "Loading, parsing, compiling took %s. Policies identified: %v. Modules identified: %v. Data "
                "identified: %v. References identified: %s",
                took.String(), out.policies_, out.ModuleNames(), out.DataNames(),
                out.refTree_ ? out.refTree_->String() : std::string("{}"));
  }
  return out;
}

std::vector<std::string> RegoCompileOutput::ModuleNames() const {
  std::vector<std::string> out;
  for (const auto& [k, m] : loadedModules_) out.push_back(k);
  return out;  // a map is sorted
}

// A data file counts as its folder, so "a/b/data.json" gives "a/b" and a top-level file gives ".".
// The set merges files that share a folder.
std::vector<std::string> RegoCompileOutput::DataNames() const {
  std::set<std::string> names;
  for (const auto& [k, v] : datas_) names.insert(std::holds_alternative<bundle::DataFile>(v) ? FolderOf(k, ".") : k);
  return std::vector<std::string>(names.begin(), names.end());
}

std::string RegoCompileOutput::TypeEnv() const {
  if (!compiler_) return std::string();
  rego::TypeRef t = compiler_->TypeOfData();
  return t ? t->String() : std::string();
}

// Gives nothing both without a compiler and when the version text does not parse.
std::optional<semver::Version> RegoCompileOutput::MinimumOpaVersion() const {
  if (!compiler_) return std::nullopt;
  std::string v = rego::MinimumCompatibleVersion(rego::RequiredCapabilities(*compiler_));
  auto parsed = semver::Parse(v);
  if (!parsed.ok()) return std::nullopt;
  return *parsed;
}

::tarqo::Result<std::shared_ptr<rego::Store>> RegoCompileOutput::LoadStore(const Context& ctx,
                                                                             const RegoInput* input) const {
  auto store = newStore(ctx, refTree_, localRefTree_, datas_, input, evaluator_);
  if (!store.ok()) {
    return newErrExecution(evaluator_.String(), Sprintf("rego module failure: %s", store.error().Message()),
                           {store.error()});
  }
  log::Tracef(ctx, "Data loaded for evaluation of '%s'.", evaluator_.String());
  return *store;
}

::tarqo::Result<std::optional<json::Json>> RegoCompileOutput::Result(const Context& parent, const RegoInput* input,
                                                                      const std::vector<EvalOption>& options) const {
  evalOptions opts;
  // Done before the store is loaded, so that loading sees the same timestamp as the evaluation.
  Context ctx = ApplyOptions(parent, options, opts);
  std::shared_ptr<rego::Store> store = opts.store;
  if (!store) {
    TARQO_ASSIGN_OR_RETURN(store, LoadStore(ctx, input));
  }
  std::string label = evaluator_.String();
  log::Tracef(ctx, "Rego evaluation for %s", label);
  // Evaluation works with the modules already compiled and must not fetch more.
  compiler_->SetModuleLoader(nullptr);

  QuerySettings settings;
  TARQO_ASSIGN_OR_RETURN(std::vector<QueryOption> qopts, evaluator_.query_->configure(ctx, evaluator_));
  for (const auto& o : qopts) o(settings);
  log::Tracef(ctx, "Evaluator construction complete.");

  TARQO_ASSIGN_OR_RETURN(std::unique_ptr<rego::Transaction> txn, store->NewTransaction(ctx, false));
  rego::QueryOptions qo;
  qo.version = rego::RegoVersion::V0;
  qo.metrics = metrics_.get();
  auto pq = rego::PreparedEvalQuery::Prepare(compiler_, settings.query, qo);
  if (!pq.ok()) {
    // This early return does not reach the Abort below, so the transaction has to end here.
    store->Abort(ctx, txn.get());
    return pq.error();
  }
  // The parameters mostly hold plain pointers, so the context, the store and the transaction have
  // to stay alive until Eval returns.
  rego::EvalParams params;
  params.ctx = &ctx;
  params.tracer = evaluator_.tracer_.get();
  if (input) params.input = json::AST(input->Value);
  params.store = store.get();
  params.txn = txn.get();
  params.ruleIndexing = !opts.disableRuleIndexing;
  params.ndb = opts.ndbCache.get();
  params.print = opts.printHook.get();
  params.metrics = metrics_.get();
  auto rs = pq->Eval(params);
  // Ends the transaction before the outcome is looked at, which covers success and failure alike.
  // Nothing is committed.
  store->Abort(ctx, txn.get());
  if (!rs.ok()) {
    log::Tracef(ctx, "Evaluation complete, error: %s", rs.error().Message());
    return newErrExecution(label, Sprintf("rego module failure: %s", rs.error().Message()), {rs.error()});
  }
  log::Trace(ctx).Int("result-set", static_cast<int64_t>(rs->size())).Msg("Evaluation complete");
  // An empty result set means that the query is undefined. That is an answer without a document,
  // not an error.
  if (rs->empty()) return std::optional<json::Json>();
  std::optional<rego::Value> v = evaluator_.query_->extractResult(*rs);
  if (!v) return std::optional<json::Json>();
  TARQO_ASSIGN_OR_RETURN(json::Json doc, json::OpaValueToJSON(*v));
  return std::optional<json::Json>(std::move(doc));
}

::tarqo::Result<std::vector<rego::tester::Result>> RegoCompileOutput::Test(
    const Context& parent, const std::vector<EvalOption>& options) const {
  std::string label = evaluator_.String();
  TARQO_ASSIGN_OR_RETURN(QueryRoots roots, evaluator_.query_->roots(evaluator_));
  // A query that brings modules of its own cannot be tested, and is refused before any store is
  // built.
  if (!roots.modules.empty()) return newErrExecution(label, "queries are not supported in test runner mode");
  evalOptions opts;
  Context ctx = ApplyOptions(parent, options, opts);
  std::shared_ptr<rego::Store> store = opts.store;
  if (!store) {
    auto s = newStore(ctx, refTree_, localRefTree_, datas_, nullptr, evaluator_);
    if (!s.ok()) return newErrExecution(label, Sprintf("rego module failure: %s", s.error().Message()), {s.error()});
    store = *s;
  }
  compiler_->SetModuleLoader(nullptr);
  rego::tester::Runner runner;
  runner.SetTimeout(Duration(std::chrono::seconds(5))).SetDefaultRegoVersion(rego::RegoVersion::V0);
  for (const auto& o : opts.testerOptions) o(runner);
  runner.SetCompiler(compiler_).SetStore(store.get());
  if (evaluator_.tracer_) runner.SetCoverageTracer(evaluator_.tracer_.get());
  return runner.Run(ctx, nullptr);
}

eval::Revision RegoCompileOutput::Revision() const {
  // The type is qualified because inside the class the plain name means the method.
  eval::Revision out;
  // This local does not hide the namespace in ns::CatalogLog(), since a name before "::" is looked
  // up among namespaces and types only.
  const auto& ns = evaluator_.ns_;
  std::set<std::string> logs{ns::CatalogLog()};
  if (ns) {
    for (const auto& name : DataNames()) logs.insert(ns->Lookup(name).log);
    // Without the policy loader the modules come from namespace logs too, so their folders count.
    // With it, their state is reported through Ns2 instead.
    if (!v2PolicyLoader_ && compiler_) {
      for (const auto& [name, m] : compiler_->Modules()) logs.insert(ns->Lookup(FolderOf(name, "")).log);
    }
    // Set before the loop, so that Ns1 is present even when no log matches.
    out.Ns1.emplace();
    for (const auto& e : ns->Revision())
      if (logs.count(e.Log)) (*out.Ns1)[e.Log] = e.Seq;
  }
  if (v2PolicyLoader_) out.Ns2 = v2PolicyLoader_->Roots();
  return out;
}

}  // namespace tarqo::eval
