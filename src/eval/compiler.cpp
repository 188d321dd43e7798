// The dependency-driven compiler: the engine's module loader is called after
// every answer that brought modules; each call is one pass of four stages
// ("analyze", "load", "resources", "parse") that reads only what the modules
// held so far refer to.
#include <algorithm>
#include <atomic>
#include <mutex>
#include <unordered_set>

#include "eval/internal.h"
#include "eval/internal/capabilities/capabilities.h"
#include "features/table.h"
#include "json/pointer.h"
#include "json/record.h"
#include "log/log.h"
#include "rego/compiler/compiler.h"
#include "storage/namespace2/internal/commitlog/thread_pool.h"
#include "utils/sprintf.h"
#include "utils/time/clock.h"

namespace tarqo::eval {

// ---- Dependency analysis -------------------------------------------------------------

namespace {

using rego::Kind;
using rego::Term;
using rego::Value;

// Collects the distinct `data` references of the rules it is shown, translated to global paths and
// in the order met. It keeps a reference to the sandbox, which has to outlive it.
class dependencyWalker {
 public:
  dependencyWalker(const Sandbox& sandbox) : sandbox_(sandbox) {}

  // Follows the else chain in a loop. The head is walked as well as the body, because a reference
  // can stand in a key or a value, as in p[data.a.b].
  void Rule(const rego::Rule& r) {
    for (const rego::Rule* x = &r; x; x = x->elseRule.get()) {
      for (const auto& t : x->head.ref) term(t);
      for (const auto& t : x->head.args) term(t);
      if (x->head.key) term(*x->head.key);
      if (x->head.value) term(*x->head.value);
      body(x->body);
    }
  }

  std::vector<Value> Refs() const { return refs_; }

 private:
  void body(const rego::Body& b) {
    for (const auto& e : b) expr(e);
  }
  // A nested body can hang off an expression as an `every`, a negation or a logical pair. Each has
  // to be visited, or the data it reads would not be loaded.
  void expr(const rego::Expr& e) {
    for (const auto& t : e.terms) term(t);
    if (e.some)
      for (const auto& t : e.some->symbols) term(t);
    if (e.every) {
      if (e.every->key) term(*e.every->key);
      term(e.every->value);
      term(e.every->domain);
      body(e.every->body);
    }
    if (e.notExpr) body(e.notExpr->body);
    if (e.logical) {
      body(e.logical->lhs);
      body(e.logical->rhs);
    }
    // Only the replacing value is walked: in "with input.x as data.b" it is data.b that has to be
    // loaded. The target by itself queues nothing.
    for (const auto& w : e.with) term(w.value);
  }
  void term(const Term& t) {
    const Value& v = t.value;
    switch (v.kind()) {
      case Kind::Ref:
        // The reference is recorded as a whole and then its elements are walked, because one can
        // sit inside another: data.a[data.b.c] needs data.a and data.b.c.
        ref(v);
        for (const auto& x : v.Elems()) term(x);
        break;
      case Kind::Array:
      case Kind::Set:
      case Kind::Call:
        for (const auto& x : v.Elems()) term(x);
        break;
      case Kind::Object:
        for (const auto& [k, x] : v.Items()) {
          term(k);
          term(x);
        }
        break;
      case Kind::ArrayComprehension:
      case Kind::SetComprehension:
        term(v.ComprTerm());
        body(v.ComprBody());
        break;
      case Kind::ObjectComprehension:
        term(v.ComprTerm());
        term(v.ComprValue());
        body(v.ComprBody());
        break;
      case Kind::TemplateString:
        body(v.TemplateParts());
        break;
      default:
        break;
    }
  }
  // Keeps the part of a reference that is known before evaluation. data.users[x].name stops at the
  // variable and data.users[input.id].name at the nested reference, so both give data.users.
  void ref(const Value& r) {
    auto prefix = rego::RefGroundPrefix(r.Elems());
    for (size_t i = 0; i < prefix.size(); i++) {
      if (prefix[i].value.Is(Kind::Ref)) {
        prefix = prefix.first(i);
        break;
      }
    }
    // References to input or to local variables name nothing that could be loaded.
    if (prefix.empty() || !prefix[0].value.Is(Kind::Var) || prefix[0].value.Str() != "data") return;
    Value global = Value::Ref(TranslateRef(prefix, sandbox_));
    // Compared after the translation, so two spellings of one global path count once.
    if (seen_.insert(global).second) refs_.push_back(global);
  }

  const Sandbox& sandbox_;
  std::unordered_set<Value, rego::ValueHash, rego::ValueEq> seen_;
  std::vector<Value> refs_;
};

// String elements are joined without their quotes and others as Rego text, so "a", "b" and the
// number 1 give "a/b/1".
std::string RefPath(const Value& ref) {
  std::string out;
  for (const auto& t : ref.Elems()) {
    if (!out.empty()) out += "/";
    out += t.value.Is(Kind::String) ? t.value.Str() : t.value.String();
  }
  return out;
}

}  // namespace

// Adds the paths the modules refer to into `out`, without clearing it. Of a path and another below
// it only the shorter is kept: a/b and a/b/c queue a/b alone, since reading a/b brings the rest.
void AnalyzeDependencies(const std::map<std::string, rego::Module>& modules, const Sandbox& sandbox,
                         const std::set<std::string>& seen, std::set<std::string>& out) {
  dependencyWalker w(sandbox);
  for (const auto& [key, m] : modules) {
    for (const auto& r : m.rules) w.Rule(r);
  }
  std::vector<Value> refs = w.Refs();
  std::sort(refs.begin(), refs.end(), [](const Value& a, const Value& b) { return a.Compare(b) < 0; });
  std::vector<Value> kept;
  for (const Value& r : refs) {
    // Sorted, a prefix comes before the references it begins.
    bool covered = false;
    for (const Value& k : kept) {
      if (rego::RefHasPrefix(r.Elems(), k.Elems())) {
        covered = true;
        break;
      }
    }
    if (!covered) kept.push_back(r);
  }
  for (const Value& r : kept) {
    std::string path = RefPath(r);
    // `seen` is matched exactly. A new path below one already seen is still queued.
    if (!seen.count(path)) out.insert(path);
  }
}

// ---- Trace ------------------------------------------------------------------------------

void regoCompilerTrace::Next() {
  // Starts the event list of one pass. Nothing is collected when tracing is off.
  if (enabled) stages.emplace_back();
}

// A null argument leaves its list empty in the event, since each stage knows only some of them.
void regoCompilerTrace::Stage(const std::string& name, const std::set<std::string>* queue,
                              const std::vector<std::string>* holders, const std::map<std::string, SourceFile>* sources) {
  if (!enabled) return;
  // back() needs an element, so a stage reported before the first Next opens a pass itself.
  if (stages.empty()) stages.emplace_back();
  regoCompilerStageEvent e;
  e.stage = name;
  if (queue) e.loadqueue.assign(queue->begin(), queue->end());
  if (holders) {
    e.snapshots = *holders;
    std::sort(e.snapshots.begin(), e.snapshots.end());
  }
  if (sources)
    for (const auto& [k, v] : *sources) e.modules.push_back(k);
  stages.back().push_back(std::move(e));
}

// One bracket per pass and one brace per stage, with queue, snapshots and modules in that order. A
// single stage with one queued path reads {true [[{analyze [a/b] [] []}]]}.
std::string regoCompilerTrace::String() const {
  auto list = [](const std::vector<std::string>& v) {
    std::string out = "[";
    for (size_t i = 0; i < v.size(); i++) out += (i ? " " : "") + v[i];
    return out + "]";
  };
  std::string out = enabled ? "{true [" : "{false [";
  for (size_t i = 0; i < stages.size(); i++) {
    out += i ? " [" : "[";
    for (size_t j = 0; j < stages[i].size(); j++) {
      const auto& e = stages[i][j];
      out += (j ? " {" : "{") + e.stage + " " + list(e.loadqueue) + " " + list(e.snapshots) + " " + list(e.modules) + "}";
    }
    out += "]";
  }
  return out + "]}";
}

// ---- The compiler -----------------------------------------------------------------------

namespace {

using GitOriginPtr = std::shared_ptr<const GitCommitPolicyMetadata>;

// One log read for one queued path.
struct holder {
  // The queued path that led to this log.
  std::string name;
  // Null when the log does not exist or holds no data. The name is then recorded as undefined
  // data.
  commitlog::CollectionsPtr snapshot;
  std::string log;
  // What remains of the queued path below the log, and empty when the log is not above that path.
  std::string path;
  GitOriginPtr gitOrigin;
  // Set when the origin comes from the metadata at the snapshot's root. It then applies to each
  // module of the log, even one without a mark of its own.
  bool forceUseGitOrigin = false;
};

// Bounds the parallel log reads, and is handed to the policy loader as well.
constexpr int kLoadSlots = 16;
constexpr std::string_view kGitOriginKey = "TARQO_GIT_ORIGIN";

bool EndsWith(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

std::string Folder(std::string_view key) {
  size_t slash = key.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(key.substr(0, slash));
}

std::string BaseName(std::string_view key) {
  size_t slash = key.rfind('/');
  return std::string(slash == std::string_view::npos ? key : key.substr(slash + 1));
}

// A git origin record from a metadata value or document: an object, or a
// text holding one.
GitOriginPtr DecodeGitOrigin(const json::Json& v) {
  if (!v) return nullptr;
  auto rec = std::make_shared<GitCommitPolicyMetadata>();
  Error err = v.IsString() ? json::Unmarshal(std::string_view(v.Text()), rec.get()) : json::Unmarshal(v, rec.get());
  // A record that cannot be decoded counts as no record and does not fail the compilation.
  if (err) return nullptr;
  return rec;
}

// path.Join of two texts: repeated "/" dropped, "." and ".." resolved.
std::string CleanJoin(std::string_view a, std::string_view b) {
  // ".git/policies" and "a//b/../c" give ".git/policies/a/c". The result has no leading slash.
  std::string joined = std::string(a) + "/" + std::string(b);
  std::vector<std::string> parts;
  size_t start = 0;
  // With "<=" an empty last segment is visited once. `start` then lies beyond the end, which stops
  // the loop.
  while (start <= joined.size()) {
    size_t n = joined.find('/', start);
    if (n == std::string::npos) n = joined.size();
    std::string seg = joined.substr(start, n - start);
    start = n + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // A ".." with nothing before it is dropped.
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(seg);
  }
  std::string out;
  for (size_t i = 0; i < parts.size(); i++) out += (i ? "/" : "") + parts[i];
  return out;
}

// Holds the state of one compilation across the passes: queue_ is what the next load reads,
// lookups_ what was already asked for, and the other containers collect what was found. Compile
// moves some of them into its answer, so an object serves for one call.
class regoCompiler {
 public:
  regoCompiler(const Evaluator& ev, std::shared_ptr<v2PolicyLoader> loader)
      : ev_(ev), loader_(std::move(loader)) {
    // The map exists only when origins are wanted, and gitOrigin takes its absence as the sign to
    // do nothing.
    if (ev_.gitOrigin_) gitOrigins_.emplace();
  }

  Result<regoCompileResult> Compile(const Context& ctx, const std::vector<std::string>& roots,
                                    const ModuleMap& modules) {
    trace_.enabled = log::V(ctx, log::kDebug);
    // Logs the trace from its destructor, so the line appears on every way out, errors included.
    struct TraceLine {
      const Context& ctx;
      regoCompilerTrace& trace;
      ~TraceLine() { log::Debugf(ctx, "Compilation module loading trace: %v", trace.String()); }
    } traceLine{ctx, trace_};

    // The roots are the first things to read. Later passes queue what the loaded modules refer to.
    for (const auto& r : roots) queue_.insert(r);
    rego::CompilerOptions opts;
    opts.capabilities = capabilities::identifyCapabilities(ev_.opaVersion_ ? &*ev_.opaVersion_ : nullptr);
    opts.enablePrint = ev_.enablePrint_;
    opts.strict = ev_.strict_;
    // Under isolation there is no loader, so just the given modules are compiled and the queue is
    // not read.
    if (!ev_.isolation_) {
      opts.loader = [this, ctx](const std::map<std::string, rego::Module>& resolved) { return pass(ctx, resolved); };
    }
    auto compiler = std::make_shared<rego::Compiler>(std::move(opts));
    std::map<std::string, rego::Module> given;
    for (const auto& [k, m] : modules) given.emplace(k, *m);
    Error err = compiler->Compile(given);
    // The loader refers to this compiler's state: evaluation never loads.
    compiler->SetModuleLoader(nullptr);
    if (err) {
      // The loader's own error comes before the compiler's, so the caller gets it as it was raised
      // and not wrapped.
      if (loaderErr_) return loaderErr_;
      return newErrExecution("", err.Message(), {err});
    }
    regoCompileResult out;
    out.compiler = compiler;
    // The given modules did not pass through the loader, so they are added here, replacing an
    // entry with the same key.
    for (const auto& [k, m] : modules) loaded_[k] = m;
    out.policies.assign(policies_.begin(), policies_.end());
    out.datas = datas_;
    chooseRefTree(ctx, roots, *compiler, out);
    out.sources = std::move(sources_);
    out.loadedModules = std::move(loaded_);
    for (const auto& l : lookups_) {
      fs::Path p = fs::NewPath(l);
      if (!p.empty()) out.lookups.push_back(p.Copy());
    }
    return out;
  }

 private:
  bool omitted(const fs::Path& p) const {
    if (ev_.sandbox_->IsNameOmitted(p)) return true;
    for (const auto& f : ev_.omitNames_)
      if (f(p)) return true;
    return false;
  }

  // Remembers a failure on its way to the engine, for Compile to return afterwards.
  Result<std::map<std::string, rego::Module>> pass(const Context& ctx,
                                                   const std::map<std::string, rego::Module>& resolved) {
    auto r = passImpl(ctx, resolved);
    if (!r.ok()) loaderErr_ = r.error();
    return r;
  }

  // One pass: queue the new references, read their logs, sort the contents into modules and data,
  // and parse the modules. It returns only the modules parsed now. When it finds none the engine
  // has no reason to call again, which ends the loading.
  Result<std::map<std::string, rego::Module>> passImpl(const Context& ctx,
                                                       const std::map<std::string, rego::Module>& resolved) {
    trace_.Next();
    trace_.Stage("analyze", &queue_, nullptr, nullptr);
    // A path that is already in lookups_ is not queued again, so modules that refer to each other
    // do not keep the passes going.
    AnalyzeDependencies(resolved, *ev_.sandbox_, lookups_, queue_);
    trace_.Stage("load", &queue_, nullptr, nullptr);
    std::map<std::string, holder> holders;
    TARQO_RETURN_IF_ERROR(load(ctx, holders));
    std::map<std::string, SourceFile> sources;
    // With a policy loader the queue is read twice, by load for data and here for policies, so it
    // may be cleared only after both.
    if (loader_ && !queue_.empty()) {
      TARQO_ASSIGN_OR_RETURN(v2LoadResult l,
                             loader_->Load(ctx, queue_, resolved, datas_, [this](const fs::Path& p) { return omitted(p); },
                                           kLoadSlots));
      policies_.insert(l.packages.begin(), l.packages.end());
      sources = std::move(l.sources);
    }
    queue_.clear();
    std::vector<std::string> holderKeys;
    for (const auto& [k, h] : holders) holderKeys.push_back(k);
    trace_.Stage("resources", nullptr, &holderKeys, nullptr);
    TARQO_RETURN_IF_ERROR(resources(ctx, resolved, holders, sources));
    trace_.Stage("parse", nullptr, &holderKeys, &sources);
    std::map<std::string, rego::Module> parsed;
    for (const auto& [key, src] : sources) {
      ModulePtr m;
      if (ev_.modulesCache_) m = ev_.modulesCache_->Get(ctx, src.Content);
      if (!m) {
        ParserOptions popts;
        popts.ProcessAnnotation = ev_.typeCheckAnnotations_;
        TARQO_ASSIGN_OR_RETURN(rego::Module mod,
                               ParseModule(ctx, key, src.Content, *ev_.sandbox_, loader_ == nullptr, nullptr, popts));
        m = std::make_shared<const rego::Module>(std::move(mod));
      }
      if (ev_.modulesCache_) ev_.modulesCache_->Put(ctx, m, src.Content);
      // The engine gets a copy of the module, while loaded_ keeps the shared pointer.
      parsed.emplace(key, *m);
      loaded_[key] = m;
      sources_[key] = src;
    }
    return parsed;
  }

  // Makes one task for each pair of a queued path and a log that LookupN finds for it, and runs
  // them on a bounded pool. The tasks share `holders` under `mu`.
  Error load(const Context& parent, std::map<std::string, holder>& holders) {
    auto [ctx, cancel] = WithCancel(parent);
    std::map<std::string, std::string> catalog;
    // Read once, before the tasks are made, to tell policy logs from data logs.
    if (loader_) catalog = ev_.ns_->CatalogWithTypes();
    std::mutex mu;
    std::vector<namespace2::internal::commitlog::Task> tasks;
    for (const std::string& q : queue_) {
      // Recorded even when no log is found, so a path that leads nowhere is not tried again in
      // each pass. It happens before the tasks start and needs no lock.
      lookups_.insert(ns::RemoveDraftFromPath(ctx, q));
      for (const std::string& name : ev_.ns_->LookupN(ctx, q)) {
        if (omitted(fs::NewPath(name))) continue;
        if (loader_) {
          auto it = catalog.find(name);
          // Policy logs are left to the policy loader when there is one.
          if (it != catalog.end() && it->second == "policy") continue;
        }
        tasks.push_back([this, q, name, &mu, &holders](const Context& c) -> Error {
          auto snap = ev_.ns_->Log(c, name, time::Now());
          holder h;
          h.name = q;
          h.log = name;
          if (!snap.ok()) {
            // A missing log is not a failure: its holder stays without a snapshot. Any other error
            // ends the load.
            if (!IsNotFound(snap.error())) return snap.error();
          } else {
            if (snap->seq < 0) {
              ns::LookupResult l = ev_.ns_->Lookup(name);
              // Leaves no holder behind, so a policy log with a negative sequence is not recorded
              // as undefined data.
              if (l.found && l.type == "policy") return nullptr;
            }
            h.snapshot = snap->data;
            TARQO_RETURN_IF_ERROR(gitOrigin(c, name, snap->data, h));
          }
          // The queued path a/b/c in the log a/b leaves "c". The test for "/" keeps a/bc from
          // matching that log.
          if (q.size() > name.size() && q.starts_with(name) && q[name.size()] == '/') h.path = q.substr(name.size() + 1);
          std::lock_guard<std::mutex> lock(mu);
          // The key holds both names, because two queued paths can lead to the same log and each
          // needs its own holder.
          holders[q + ":" + name] = std::move(h);
          return nullptr;
        });
      }
    }
    // The tasks refer to locals of this function, so Run has to be done with all of them when it
    // returns.
    Error err = namespace2::internal::commitlog::NewThreadPool(kLoadSlots).Run(ctx, tasks);
    cancel();
    return err;
  }

  // Looks for the origin of a log in three places, nearest first: the metadata at the snapshot's
  // root, the origins already found for the log or a path above it, and the log's entry under
  // .git/policies.
  Error gitOrigin(const Context& ctx, const std::string& log, const commitlog::CollectionsPtr& snap, holder& h) {
    if (!gitOrigins_) return nullptr;
    if (snap) {
      if (auto root = snap->Resource("")) {
        if (GitOriginPtr rec = DecodeGitOrigin(root->Meta(kGitOriginKey))) {
          h.gitOrigin = rec;
          h.forceUseGitOrigin = true;
          return nullptr;
        }
      }
    }
    // Held while the origin log is read, so parallel tasks for one repository wait for the first
    // answer instead of reading it again.
    std::lock_guard<std::mutex> lock(gitOriginsLock_);
    fs::Path logPath = fs::NewPath(log);
    // An entry whose value is null is an answer too: it says that no origin was found.
    if (const auto* e = gitOrigins_->LongestPrefix(logPath)) {
      h.gitOrigin = e->value;
      return nullptr;
    }
    ns::LookupResult entry = ev_.ns_->Lookup(CleanJoin(".git/policies", log));
    if (entry.found && entry.type == "system") {
      auto gitLog = ev_.ns_->Log(ctx, entry.log, time::Now());
      if (!gitLog.ok()) return gitLog.error();
      GitOriginPtr rec;
      if (gitLog->data) {
        auto r = gitLog->data->Resource(kGitOriginKey);
        if (r && r->Kind() == json::KindJSON) rec = DecodeGitOrigin(r->JSON());
      }
      fs::Path key = fs::NewPath(entry.log);
      // Drops the first two segments, so the origin log .git/policies/a is stored under "a" and
      // serves the logs below it. A name of two segments or fewer is stored under the empty path.
      gitOrigins_->Insert(key.size() > 2 ? key.Slice(2).Copy() : fs::Path(), rec);
      h.gitOrigin = rec;
      return nullptr;
    }
    // Remembers the miss, to spare the next task the lookup.
    gitOrigins_->Insert(logPath.Copy(), nullptr);
    return nullptr;
  }

  // Sorts what was read: .rego files become sources to parse and other files become data names. A
  // holder without a snapshot still adds a data name, so that the reference tree covers it.
  Error resources(const Context& ctx, const std::map<std::string, rego::Module>& resolved,
                  const std::map<std::string, holder>& holders, std::map<std::string, SourceFile>& sources) {
    for (const auto& entry : holders) {
      const holder& h = entry.second;
      if (!h.snapshot) {
        std::string name = AppendSuffix(h.log, {});
        log::Debugf(ctx, "Resolved undefined data: %v", name);
        datas_[name] = std::monostate();
        continue;
      }
      const json::Collections* snap = h.snapshot.get();
      // With a policy loader the modules come from there, and the snapshots are used for data
      // only.
      if (!loader_) {
        std::vector<json::Resource> collected;
        TARQO_RETURN_IF_ERROR(walk(snap, h.path, false, [&](const json::Resource& r) -> Result<bool> {
          if (r.Kind() != json::KindDirectory) return true;
          bool take = r.Name() == h.path;
          if (!take) {
            // A directory other than the wanted one counts only when it directly holds a .rego
            // file.
            for (const auto& c : r.Resources()) {
              if (c.Kind() == json::KindBlob && EndsWith(c.Name(), ".rego")) {
                take = true;
                break;
              }
            }
          }
          if (take) collected.push_back(r);
          return true;
        }));
        for (size_t i = 0; i < collected.size(); i++) {
          // Only the last collected directory is read with everything below it, the others just
          // for their own files. With "a" and "a/b" collected, a/x.rego and a/b/c/y.rego are taken
          // but a/d/z.rego is not.
          if (i + 1 < collected.size()) {
            for (const auto& c : collected[i].Resources()) regoModule(ctx, resolved, h, c, sources);
            continue;
          }
          // A std::function, because the lambda has to call itself by name.
          std::function<void(const json::Resource&)> below = [&](const json::Resource& dir) {
            for (const auto& c : dir.Resources()) {
              if (c.Kind() == json::KindBlob) {
                regoModule(ctx, resolved, h, c, sources);
              } else if (c.Kind() == json::KindDirectory) {
                below(c);
              }
            }
          };
          below(collected[i]);
        }
      }
      std::optional<json::Resource> last;
      TARQO_RETURN_IF_ERROR(walk(snap, h.path, false, [&](const json::Resource& r) -> Result<bool> {
        // Each visit overwrites the one before, so data is taken from the last resource of the
        // walk.
        last = r;
        return true;
      }));
      if (last) data(ctx, h.log, *last);
    }
    return nullptr;
  }

  void regoModule(const Context& ctx, const std::map<std::string, rego::Module>& resolved, const holder& h,
                  const json::Resource& r, std::map<std::string, SourceFile>& sources) {
    if (r.Kind() != json::KindBlob || !EndsWith(r.Name(), ".rego")) return;
    std::string key = AppendSuffix(h.log, r.Name());
    // Noted before the check below, so the folder of a module that was already held counts as a
    // policy too.
    policies_.insert(Folder(key));
    log::Tracef(ctx, "Resolved modules: %v", static_cast<int64_t>(resolved.size()));
    if (resolved.count(key)) {
      log::Tracef(ctx, "Module already loaded: %s", key);
      return;
    }
    log::Tracef(ctx, "New module loaded: %s", key);
    auto [meta, present] = json::ResourceMetaText(r, kGitOriginKey);
    // A module gets the log's origin when it carries the mark itself or when the root's metadata
    // forces it, and otherwise none.
    GitOriginPtr origin = (present && !meta.empty()) || h.forceUseGitOrigin ? h.gitOrigin : nullptr;
    sources[key] = SourceFile{std::string(r.Blob().Value()), origin};
  }

  // Records the names of data files and not their contents, going down through directories. A
  // .rego blob is passed over here.
  void data(const Context& ctx, const std::string& log, const json::Resource& r) {
    if (r.Kind() == json::KindJSON || (r.Kind() == json::KindBlob && !EndsWith(r.Name(), ".rego"))) {
      std::string key = AppendSuffix(log, r.Name());
      log::Debugf(ctx, "Resolved data: %v, prefixes: %v", key, ev_.omitDataPrefixes_);
      if (hasPrefix(key, ev_.omitDataPrefixes_)) return;
      std::string base = BaseName(key);
      // data.json and data.yaml stand for their folder, so a/b/data.json is recorded as "a/b",
      // while a/b/x.json keeps its full key.
      datas_[base == "data.json" || base == "data.yaml" ? Folder(key) : key] = std::monostate();
    } else if (r.Kind() == json::KindDirectory) {
      for (const auto& c : r.Resources()) data(ctx, log, c);
    }
  }

  // Picks the tree that newStore later receives along with the data names. It is built from the
  // references in the modules when that is possible, and otherwise from the names of the data
  // found.
  void chooseRefTree(const Context& ctx, const std::vector<std::string>& roots, const rego::Compiler& compiler,
                     regoCompileResult& out) {
    bool analyze = features::DATA_FILTER_ENABLED().V(ctx);
    std::string sandboxRoot = ev_.sandbox_->Global(fs::Path()).String();
    for (const auto& root : roots) {
      if (!analyze) break;
      // A root that covers the whole sandbox rules out the analysis of references.
      if (root.empty() || root == sandboxRoot) {
        analyze = false;
        break;
      }
      for (const auto& [key, v] : datas_) {
        // The added slashes make whole segments match: root a/b covers a/b and a/b/c but not a/bc.
        // Data at or below a root is itself part of the answer, so the references in the modules
        // would not show all of it.
        if ((key + "/").starts_with(root + "/")) {
          analyze = false;
          break;
        }
      }
    }
    if (analyze) {
      out.refTree = refs::Analyze(compiler.Modules());
      out.localRefTree = true;
      return;
    }
    std::vector<std::vector<refs::PathElement>> paths;
    for (const auto& [key, v] : datas_) {
      std::vector<std::string> segs = json::PathSegments(key);
      // For a data file the last segment is the file's name, which is not part of the path to its
      // data.
      if (std::holds_alternative<bundle::DataFile>(v) && !segs.empty()) segs.pop_back();
      std::vector<refs::PathElement> p;
      for (auto& s : segs) p.emplace_back(refs::Key(std::string_view(s)));
      paths.push_back(std::move(p));
    }
    out.refTree = refs::BuildTree(paths);
  }

  Evaluator ev_;
  std::shared_ptr<v2PolicyLoader> loader_;
  // Guards gitOrigins_, which the load tasks read and fill in parallel.
  std::mutex gitOriginsLock_;
  std::optional<pathmap::PathMap<GitOriginPtr>> gitOrigins_;
  regoCompilerTrace trace_;
  std::set<std::string> queue_;
  // Paths already asked for, in this pass or an earlier one. They also become the `lookups` of the
  // answer.
  std::set<std::string> lookups_;
  std::set<std::string> policies_;
  DataMap datas_;
  std::map<std::string, SourceFile> sources_;
  ModuleMap loaded_;
  // The error of a failed pass, kept because the engine reports failures in its own form.
  Error loaderErr_;
};

}  // namespace

Result<regoCompileResult> compileModules(const Context& ctx, const Evaluator& ev,
                                         std::shared_ptr<v2PolicyLoader> loader, const std::vector<std::string>& roots,
                                         const ModuleMap& modules) {
  return regoCompiler(ev, std::move(loader)).Compile(ctx, roots, modules);
}

}  // namespace tarqo::eval
