// One test job: the bundle's modules with the service policies the tests
// need, the job's policies rendered as the type's templates in place of the
// bundle's folders, the job's data merged in, and the engine's test runner.
#include <filesystem>
#include <iostream>

#include "eval/evaluator.h"
#include "eval/sandbox.h"
#include "json/decode.h"
#include "json/mismatch.h"
#include "json/deep.h"
#include "json/record.h"
#include "json/regoast/ast.h"
#include "rego/compiler/compiler.h"
#include "rego/evaluation/store.h"
#include "rego/syntax/parser.h"
#include "rego/tester/tester.h"
#include "services/systems/configurator/templates/template_parameters.h"
#include "services/tarqo-cli/api/client.h"
#include "services/tarqo-cli/cmd/test/internal.h"
#include "utils/terminal.h"
#include "utils/osfile.h"
#include "utils/sprintf.h"

namespace tarqo::test {

namespace {

// A path's folder: all but its last element, "." when it has one element.
std::string DirOf(std::string_view path) {
  // "policy/a/x.rego" gives "policy/a", and "x.rego" gives ".".
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? "." : std::string(path.substr(0, slash));
}

// Whether path is prefix or lies below it.
bool AtOrUnder(std::string_view path, std::string_view prefix) {
  // The "/" test keeps "systems2" from counting as below "systems".
  return path == prefix || (path.starts_with(prefix) && path.size() > prefix.size() && path[prefix.size()] == '/');
}

// Reads the text as Rego v0, the version that downloadBundle and the test runner are set to as
// well, so fetched policies and bundle modules follow one syntax.
Result<rego::Module> ParseV0(const std::string& path, const std::string& text) {
  rego::ParserOptions opts;
  opts.version = rego::RegoVersion::V0;
  opts.processAnnotations = false;
  return rego::ParseModule(path, text, opts);
}

// Makes a path transform for policyMapWalker: with root "stacks", "policy/x.rego" becomes
// "stacks/policy/x.rego".
std::function<fs::Path(const fs::Path&)> Under(std::string root) {
  return [root = std::move(root)](const fs::Path& p) { return fs::Path({root}).Join(p); };
}

}  // namespace

Error policyMapWalker::Walk(const templates::FileVisitor& visit) {
  for (const auto& [key, policyText] : policies) {
    const std::string& text = policyText;  // a lambda cannot capture a structured binding under clang 14
    fs::Path path = fs::NewPath(key);
    if (transform) path = transform(path);
    // An empty path, from the key or from the transform, drops the file.
    if (path.empty()) continue;
    // The reader holds its own copy of the text, so it does not depend on the map once it is
    // handed out. The first error from visit ends the walk.
    if (Error e = visit(path, [text](const Context&) -> Result<std::string> { return text; })) return e;
  }
  return {};
}

// Splits the path at "/" and wraps the value from the last segment outwards: "a/b" with the value
// 1 becomes {"b":1} and then {"a":{"b":1}}. With an empty path there is no name to wrap the value
// in, so it has to be an object already.
Result<json::Json> makeDir(std::string_view path, const json::Json& value) {
  if (path.empty()) {
    if (!value.IsObject()) return Error::New("data at the root must be an object");
    return value;
  }
  std::vector<std::string_view> segments;
  for (size_t start = 0;;) {
    size_t slash = path.find('/', start);
    // Empty segments are kept: "a//b" yields a member with an empty name between "a" and "b".
    segments.push_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  json::Json out = value;
  for (auto it = segments.rbegin(); it != segments.rend(); ++it) out = json::NewObject({{*it, out}});
  return out;
}

// Wraps the value with makeDir and deep-merges the result over doc. When makeDir fails, doc is
// left as it was.
Error mergeInDocument(json::Object& doc, std::string_view path, const json::Json& value) {
  TARQO_ASSIGN_OR_RETURN(json::Json dir, makeDir(path, value));
  // Callers may pass an object that was never set; it becomes an empty one here.
  if (doc.IsAbsent()) doc = json::NewObject();
  json::Object merged = json::DeepMergeMaps(doc, dir.AsObject());
  // The merge result is a separate object, so its members are written back into doc, which the
  // caller holds.
  merged.ForEach([&](std::string_view name, const json::File& v) {
    doc.setImpl(name, v);
    return true;
  });
  return {};
}

// Asks the service once and keeps the list for the later jobs of this runner. A failed request or
// an undecodable answer is not kept, so the next call asks again. An answer whose result is not an
// array counts as an empty list, and that is kept.
Result<std::vector<std::string>> testRunner::listAllPolicies() {
  if (allPolicies) return *allPolicies;
  TARQO_ASSIGN_OR_RETURN(std::string body, client->GetPolicies("", ""));
  TARQO_ASSIGN_OR_RETURN(json::Json doc, json::DecodeText(body));
  std::vector<std::string> paths;
  json::Json result = doc.IsObject() ? doc.AsObject().Value("result") : json::Json();
  if (result.IsArray()) {
    result.AsArray().ForEach([&](int64_t, const json::File& e) {
      if (json::Json s = e.AsJson(); s.IsString()) paths.emplace_back(s.Text());
      return true;
    });
  }
  allPolicies = std::move(paths);
  return *allPolicies;
}

// Returns the modules of the listed policy that contains path, or else of the listed policies
// below it. With "lib/a" and "lib/b" listed, "lib" gives both, while "lib/a/x" gives "lib/a"
// alone. Answers are cached under the path asked for and under each policy fetched, so jobs share
// them; the map returned is a copy the caller may take apart.
Result<std::map<std::string, rego::bundle::ModuleFile>> testRunner::fetchPolicies(const std::string& path) {
  if (auto it = policiesCache.find(path); it != policiesCache.end()) return it->second;
  TARQO_ASSIGN_OR_RETURN(std::vector<std::string> listed, listAllPolicies());
  std::vector<std::string> candidates;
  // Both sides get a closing "/" before they are compared, so "lib/a" does not match "lib/ab".
  const std::string p = path + "/";
  for (const auto& t : listed) {
    const std::string ts = t + "/";
    if (p.starts_with(ts)) {
      // The path lies in (or is) a listed policy: that policy alone.
      candidates = {t};
      break;
    }
    if (ts.starts_with(p)) candidates.push_back(t);
  }
  std::map<std::string, rego::bundle::ModuleFile> answer;
  for (const auto& c : candidates) {
    auto cached = policiesCache.find(c);
    if (cached == policiesCache.end()) {
      TARQO_ASSIGN_OR_RETURN(std::string body, client->GetPolicies("", c));
      apis::policies::v1::Policies policy;
      {
        TARQO_ASSIGN_OR_RETURN(json::Json doc, json::DecodeText(body));
        json::Json result = doc.IsObject() ? doc.AsObject().Value("result") : json::Json();
        // A missing or null result leaves the policy without modules, and that empty answer is
        // cached like another.
        if (!result.IsAbsent() && !result.IsNull()) {
          if (Error e = json::Unmarshal(result, &policy)) {
            return Errorf("unexpected policies answer: %w", json::MismatchInWords(e, "\"result\""));
          }
        }
      }
      std::map<std::string, rego::bundle::ModuleFile> modules;
      for (const auto& [name, text] : policy.Modules) {
        rego::bundle::ModuleFile mf;
        mf.path = c + "/" + name;
        mf.raw = text;
        // A policy that does not parse fails the whole fetch, and nothing is cached for it.
        TARQO_ASSIGN_OR_RETURN(mf.parsed, ParseV0(mf.path, text));
        modules[mf.path] = std::move(mf);
      }
      cached = policiesCache.emplace(c, std::move(modules)).first;
    }
    for (const auto& [k, mf] : cached->second) answer[k] = mf;
  }
  policiesCache[path] = answer;
  return answer;
}

// Looks through the service's policy list and fetches folders that the modules lack, so that
// packages kept out of the bundle can still be tested. It changes modules in place, and runTest
// calls it before patchModules, whose rendered folders then replace fetched ones too.
Error testRunner::addMissingOrrimPackages(const templates::SystemType& st, const testJob& job,
                                          const createdResources& ids, ModuleSet& modules) {
  std::set<std::string> dirs;
  // Folders present on entry; the set is not extended by what is fetched below.
  for (const auto& [path, mf] : modules) dirs.insert(DirOf(path));
  TARQO_ASSIGN_OR_RETURN(std::vector<std::string> listed, listAllPolicies());
  const std::string typelibPrefix = st.Manifest.Kind == "SystemTemplate" ? st.TypelibPath() + "/" : "";
  const std::string systemPrefix = "systems/" + ids.systemId + "/";
  for (std::string path : listed) {
    if (path.starts_with(systemPrefix)) {
      path = path.substr(systemPrefix.size());
    } else if (path.starts_with("stacks/")) {
      // The run creates the stacks of all jobs together, so a stack's policy is taken just when
      // this job has a folder for that stack. The closing "/" keeps the id "ab" from matching
      // "abc".
      bool ours = false;
      for (const auto& [key, p] : job.stacks) {
        auto id = ids.stacks.find(key);
        if (id != ids.stacks.end() && path.starts_with("stacks/" + id->second + "/")) ours = true;
      }
      if (!ours) continue;
    } else if (!path.starts_with("metadata/" + ids.systemId + "/") && !(path + "/").starts_with(typelibPrefix)) {
      continue;
    }
    if (dirs.contains(path)) continue;
    TARQO_ASSIGN_OR_RETURN(auto fetched, fetchPolicies(path));
    for (auto& [k, mf] : fetched) modules[k] = std::move(mf);
  }
  return {};
}

// Renders the job's policies through the system type's templates, then fills up with the given
// modules from folders that were not rendered. The system and metadata policies use the system's
// parameters, and each stack's policies use its own. Each of the job's stacks needs an entry in
// ids.stacks, because at() throws otherwise; loadTestConfig and createTestResources provide one
// for each stack folder.
Result<ModuleSet> testRunner::patchModules(const Context& ctx, templates::SystemType st, const testJob& job,
                                           const createdResources& ids, const testConfig& cfg,
                                           const ModuleSet& modules) {
  ModuleSet result;
  std::set<std::string> dirs;
  auto receive = [&](const std::string&, const std::string& text, const rego::Module& module) -> Error {
    // The key is the file recorded in the parsed package's location, so it matches the module that
    // is stored with it.
    const std::string key(module.package.loc.File());
    rego::bundle::ModuleFile mf;
    mf.path = key;
    mf.raw = text;
    mf.parsed = module;
    result[key] = std::move(mf);
    // Remembers the folder, so that the last loop leaves out the bundle's modules in it.
    dirs.insert(DirOf(key));
    return {};
  };

  TARQO_ASSIGN_OR_RETURN(templates::TemplateParameters systemParams,
                         st.TemplateParameters(ctx, nullptr)
                             .WithInstanceParameters(ctx, st.Manifest.Parameters.System, ids.systemId,
                                                     cfg.System.TypeParameters));
  policyMapWalker system(job.system.modules.value_or(std::map<std::string, std::string>()), nullptr);
  if (Error e = st.RenderPolicyTree(ctx, systemParams, system, nullptr, false, receive, true)) return e;
  policyMapWalker metadata(job.metadata.modules.value_or(std::map<std::string, std::string>()), Under("metadata"));
  if (Error e = st.RenderPolicyTree(ctx, systemParams, metadata, nullptr, false, receive, true)) return e;

  std::set<std::string> stackIds;
  for (const auto& [key, p] : job.stacks) {
    const std::string& stackId = ids.stacks.at(key);
    stackIds.insert(stackId);
    json::Object given;
    // A stack without a configuration entry is rendered with the parameters left absent.
    if (auto c = cfg.Stacks.find(key); c != cfg.Stacks.end()) given = c->second.TypeParameters;
    TARQO_ASSIGN_OR_RETURN(
        templates::TemplateParameters stackParams,
        st.TemplateParameters(ctx, nullptr).WithInstanceParameters(ctx, st.Manifest.Parameters.Stack, stackId, given));
    policyMapWalker stack(p.modules.value_or(std::map<std::string, std::string>()), Under("stacks"));
    if (Error e = st.RenderPolicyTree(ctx, stackParams, stack, nullptr, false, receive, true)) return e;
  }

  // The rendered modules replace whole folders of the bundle; the metadata
  // and stack areas of other systems and stacks stay out.
  for (const auto& [path, mf] : modules) {
    // The match is on the exact folder: a rendered policy/in/test.rego drops policy/in/rules.rego
    // from the given modules but keeps policy/in/sub/x.rego.
    if (dirs.contains(DirOf(path))) continue;
    fs::Path p = fs::NewPath(path);
    if (p.size() >= 2 && p[0] == "metadata" && p[1] != ids.systemId) continue;
    // A job without stack folders has no stack ids, so it loses the given modules below
    // "stacks/<id>".
    if (p.size() >= 2 && p[0] == "stacks" && !stackIds.contains(std::string(p[1]))) continue;
    result[path] = mf;
  }
  return result;
}

// Lays the job's data over a copy of the bundle's, so the next job starts from the downloaded data
// again. System data goes to the root, metadata below metadata/<system id>, and a stack's data
// below tarqo/stacks/<stack id>.
Result<json::Object> testRunner::mergeData(const rego::bundle::Bundle& bundle, const testJob& job,
                                           const createdResources& ids) {
  TARQO_ASSIGN_OR_RETURN(json::Json data, json::OpaValueToJSON(bundle.data));
  json::Object doc = data.IsObject() ? data.AsObject().Clone(true) : json::NewObject();
  auto mergeMembers = [&](const json::Object& from, const std::string& prefix) -> Error {
    if (from.IsAbsent()) return {};
    Error err;
    from.ForEach([&](std::string_view name, const json::File& v) {
      err = mergeInDocument(doc, prefix + std::string(name), v.AsJson());
      // Stops at the first failure, so a later member cannot overwrite err.
      return !err;
    });
    return err;
  };
  if (Error e = mergeMembers(job.system.data, "")) return e;
  if (Error e = mergeMembers(job.metadata.data, "metadata/" + ids.systemId + "/")) return e;
  for (const auto& [key, p] : job.stacks) {
    if (Error e = mergeMembers(p.data, "tarqo/stacks/" + ids.stacks.at(key) + "/")) return e;
  }
  return doc;
}

// Prepares the modules and data of one job, runs its tests, saves the bundle if asked, and prints
// the report. Failing tests are counted in the runner and are not an error here; the returned
// error means that the job could not be prepared, run, saved or reported.
Error testRunner::runTest(const Context& ctx, const templates::SystemType& st, const testJob& job,
                          const createdResources& ids, const testConfig& cfg, const rego::bundle::Bundle& bundle) {
  // A copy by path, since the bundle is shared by the jobs and the steps below change the set.
  ModuleSet base;
  for (const auto& mf : bundle.modules) base[mf.path] = mf;
  if (Error e = addMissingOrrimPackages(st, job, ids, base)) return e;
  TARQO_ASSIGN_OR_RETURN(ModuleSet modules, patchModules(ctx, st, job, ids, cfg, base));

  const eval::SandboxPtr sandbox = eval::StaticSandbox("systems/" + ids.systemId);
  std::set<std::string> loaded;
  // Folders are recorded under their global names as seen from this system, the form in which the
  // loader compares them.
  for (const auto& [path, mf] : modules) loaded.insert(sandbox->Global(fs::NewPath(path).Directory()).String());

  // Library data the tests reach is fetched from the service while compiling.
  rego::ModuleLoader loader =
      [&](const std::map<std::string, rego::Module>& resolved) -> Result<std::map<std::string, rego::Module>> {
    std::set<std::string> missing;
    eval::AnalyzeDependencies(resolved, *sandbox, loaded, missing);
    std::map<std::string, rego::Module> answer;
    for (const auto& path : missing) {
      // The loader does not look up these areas; their modules come from the steps before the
      // compile.
      if (AtOrUnder(path, "systems") || AtOrUnder(path, "stacks") || AtOrUnder(path, "metadata") ||
          AtOrUnder(path, "global/systemtypes")) {
        continue;
      }
      TARQO_ASSIGN_OR_RETURN(auto fetched, fetchPolicies(path));
      for (auto& [k, mf] : fetched) {
        // The parsed module is copied out before mf is moved. Adding mf to modules as well puts
        // the fetched libraries into the saved bundle.
        answer[k] = mf.parsed;
        modules[k] = std::move(mf);
      }
      // Recorded even when nothing was found, so the path counts as dealt with in later rounds.
      loaded.insert(path);
    }
    return answer;
  };

  TARQO_ASSIGN_OR_RETURN(json::Object data, mergeData(bundle, job, ids));
  rego::InMemoryStore store(json::AST(data));
  TARQO_ASSIGN_OR_RETURN(std::unique_ptr<rego::Transaction> txn, store.NewTransaction(ctx, true));

  std::map<std::string, rego::Module> parsed;
  // Taken before the run starts; what the loader finds later reaches the compiler through its
  // answer.
  for (const auto& [path, mf] : modules) parsed[path] = mf.parsed;
  rego::tester::Runner runner;
  runner.SetCompiler(std::make_shared<rego::Compiler>())
      .SetStore(&store)
      .SetModules(std::move(parsed))
      .SetTimeout(Duration(std::chrono::seconds(5)))
      .SetDefaultRegoVersion(rego::RegoVersion::V0)
      .SetModuleLoader(loader);

  *out << Sprintf("\nRunning %s:\n", EscapeTerminal(job.name));
  std::vector<rego::tester::Result> results;
  Error runErr = runner.RunTests(ctx, txn.get(), [&](rego::tester::Result r) { results.push_back(std::move(r)); });
  // Aborted before runErr is looked at, so the transaction is closed on both outcomes.
  store.Abort(ctx, txn.get());
  if (runErr) return runErr;

  // Comes after the run, so that modules includes what the loader fetched, and before the results
  // are counted, so a bundle with failing tests is saved too.
  if (!params.saveBundlePath.empty()) {
    rego::bundle::Bundle saved;
    saved.data = json::AST(data);
    for (const auto& [path, mf] : modules) saved.modules.push_back(mf);
    std::string archive;
    if (Error e = rego::bundle::Write(saved, &archive)) return e;
    const std::string file = (std::filesystem::path(params.saveBundlePath) / (job.name + ".bundle.tar.gz")).string();
    if (Error e = WriteFileThrough(file, archive, {.perm = 0644, .sync = true})) return e;
  }

  for (const rego::tester::Result& r : results) {
    // A result counts once: one marked as both error and fail goes to errors.
    if (r.error) {
      errors++;
    } else if (r.fail) {
      failures++;
    }
  }
  rego::tester::WritePrettyReport(*out, results, params.verbose);
  out->flush();
  // Stream writes do not throw by default, so a closed pipe or full disk shows up just in the
  // stream's state after the flush.
  if (!*out) return Error::New("cannot write the test report");
  return {};
}

}  // namespace tarqo::test
