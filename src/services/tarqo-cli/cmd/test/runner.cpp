// The run of `test system-type`: the type's description, the test tree and
// configuration, the system and stacks made in the service and removed
// again, and the downloaded bundle.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <thread>

#include "apis/system-types/v1/system_types.h"
#include "json/decode.h"
#include "json/mismatch.h"
#include "json/record.h"
#include "services/tarqo-cli/api/client.h"
#include "services/tarqo-cli/api/inputs.h"
#include "services/tarqo-cli/cmd/configure/configure.h"
#include "services/tarqo-cli/cmd/test/internal.h"
#include "types/types.h"
#include "utils/terminal.h"
#include "utils/fsops.h"
#include "utils/osfile.h"
#include "utils/sprintf.h"
#include "yaml/yaml.h"

namespace tarqo::test {

namespace stdfs = std::filesystem;

TARQO_JSON_DEFINE_FIELDS(testConfig, {"system", &T::System}, {"stacks", &T::Stacks});

namespace {

// Shared by the decoding of the type's description, the configuration file and the system input,
// so numbers in type parameters are treated alike on their way to the service and the templates.
json::DecodeOptions KeepNumbers() {
  json::DecodeOptions opts;
  opts.useNumber = true;
  return opts;
}

// Reads a JSON or YAML value ("yaml" for any name not ending in ".json").
Result<json::Json> ReadDocument(const std::string& name, const std::string& text, bool json) {
  if (json) {
    json::Decoder d(text);
    return d.Decode();
  }
  return yaml::Parse(text);
}

// The prefix is enough: "stack", "stacks" and "stack-a" are three different stack folders, each
// with its full name as the key.
bool IsStackDir(std::string_view name) { return name.starts_with("stack"); }
bool IsTestDir(std::string_view name) { return name == "metadata" || name == "system" || IsStackDir(name); }

// The name of a folder: the last element of its absolute path.
std::string JobName(const std::string& dir) {
  // Going through the absolute path gives "." a real name: run in /work/ingress, the job is
  // "ingress". If that fails, the path is used as given.
  auto abs = fsops::Abs(dir);
  return fsops::Base(abs.ok() ? *abs : dir);
}

// Test trees may link folders in from elsewhere: links are followed, and
// a link that loops is an error naming it.
constexpr fsops::WalkOptions kFollowLinks{.followLinks = true};

// The answer's result id and status.
struct created {
  std::string id;
  std::string status;
};
// Fields that are missing or not strings stay empty instead of failing; text that does not decode
// is an error. An empty status differs from "Initializing", so createAndWaitStatus does not go on
// polling for it.
Result<created> ReadCreated(const std::string& body) {
  TARQO_ASSIGN_OR_RETURN(json::Json doc, json::DecodeText(body));
  created c;
  json::Json result = doc.IsObject() ? doc.AsObject().Value("result") : json::Json();
  if (result.IsObject()) {
    json::Object r = result.AsObject();
    if (json::Json id = r.Value("id"); id.IsString()) c.id = std::string(id.Text());
    if (json::Json st = r.Value("status"); st.IsString()) c.status = std::string(st.Text());
  }
  return c;
}

}  // namespace

testRunner::testRunner(testParams p)
    : params(std::move(p)),
      tenant(configure::GetTenant()),
      client(&api::GlobalClient()),
      sleep([](Duration d) { std::this_thread::sleep_for(std::chrono::nanoseconds(d.Nanoseconds())); }),
      out(&std::cout),
      err(&std::cerr) {}

Error checkArgs(const std::vector<std::string>& args, const testParams& params) {
  if (args.size() != 2) return Error::New("type name and path must be provided");
  if (params.saveBase && params.saveBundlePath.empty()) {
    return Error::New("--save-base can only be used with --save-bundles");
  }
  if (!params.saveBundlePath.empty()) {
    struct stat st;
    // stat follows links, so a link to a folder is accepted.
    if (stat(params.saveBundlePath.c_str(), &st) != 0) {
      return Errorf("stat %s: %s", params.saveBundlePath, ErrnoText(errno));
    }
    if (!S_ISDIR(st.st_mode)) return Errorf("%s is not a directory", params.saveBundlePath);
  }
  return {};
}

// A job's name is just the last element of its path, so a/ingress and b/ingress would both write
// ingress.bundle.tar.gz. Run calls this before it creates resources, so a clash costs nothing in
// the service.
Error checkSavedBundles(const std::vector<testJob>& jobs, const testParams& params) {
  if (params.saveBundlePath.empty()) return {};
  std::map<std::string, const testJob*> byName;
  for (const testJob& job : jobs) {
    const std::string file = job.name + ".bundle.tar.gz";
    if (params.saveBase && job.name == "base") {
      return Errorf("cannot save bundles: the job %s and the base bundle (--save-base) would both be saved to %s",
                    job.dir, file);
    }
    auto [it, fresh] = byName.emplace(job.name, &job);
    if (!fresh) {
      // Jobs of equal name have no fixed order after Run's sort, so the two folders are put in
      // string order to keep the message the same each time.
      const auto& [first, second] = std::minmax(it->second->dir, job.dir);
      return Errorf("cannot save bundles: the jobs %s and %s would both be saved to %s", first, second, file);
    }
  }
  return {};
}

// Fetches the type's description and builds the value whose templates render the job policies. Run
// calls it first, so an unknown type ends the run before resources are created.
Result<templates::SystemType> testRunner::constructSystemType(const std::string& typeName) {
  TARQO_ASSIGN_OR_RETURN(std::string body, client->GetSystemTypes(typeName));
  apis::systemtypes::v1::GetSystemTypeResponse resp;
  if (Error e = json::Unmarshal(std::string_view(body), &resp, KeepNumbers())) {
    return api::UnexpectedAnswer("system type answer", e);
  }
  // A null result, or one without the type's name: the tests would run
  // against an empty type and pass for nothing.
  if (resp.Result.SystemType.Name.empty()) return Errorf("the service sent no system type %q", typeName);
  templates::SystemType st;
  st.Manifest = resp.Result.SystemType;
  // A version that does not parse leaves the parsed version at zero.
  if (auto v = semver::Parse(st.Manifest.Version); v.ok()) st.Version = *v;
  if (auto v = semver::Parse(st.Manifest.APIVersion); v.ok()) st.APIVersion = *v;
  return st;
}

// Walks the tree and makes a job of each folder that directly holds a "system", "metadata" or
// "stack..." folder. For example, tests/ingress/system and tests/ingress/stack-a give one job
// named "ingress" with one stack. A tree without such folders gives an empty list, which Run turns
// into an error.
Result<std::vector<testJob>> testRunner::collectTests(const std::string& dir) {
  std::vector<testJob> jobs;
  Error err = fsops::Walk(
      dir,
      [&](const fsops::WalkEntry& e) -> Error {
        if (e.err) return e.err;
        // Files met on the way are passed over. If dir itself is a file, it is reported as not
        // being a directory, rather than as a tree without tests.
        if (!e.isDir) return e.path == dir ? fsops::PathError("open", dir, ENOTDIR) : Error();
        TARQO_ASSIGN_OR_RETURN(std::vector<fsops::WalkEntry> entries, fsops::ReadDir(e.path, kFollowLinks));
        testJob job;
        bool isJob = false;
        for (const fsops::WalkEntry& sub : entries) {
          const std::string name = fsops::Base(sub.path);
          // The name is checked before the entry's error, so a broken link among unrelated entries
          // does not stop the run.
          if (!IsTestDir(name)) continue;
          if (sub.err) return sub.err;
          if (!sub.isDir) continue;
          // Set before the content is read: an empty "system" folder makes a job as well, while a
          // plain file named "stack.yaml" does not.
          isJob = true;
          TARQO_ASSIGN_OR_RETURN(patch p, collectBundlePatches(sub.path));
          if (name == "system") {
            job.system = std::move(p);
          } else if (name == "metadata") {
            job.metadata = std::move(p);
          } else {
            job.stacks[name] = std::move(p);
          }
        }
        // Below a job nothing more is searched.
        if (!isJob) return {};
        job.name = JobName(e.path);
        job.dir = e.path;
        jobs.push_back(std::move(job));
        return fsops::SkipDir();
      },
      kFollowLinks);
  if (err) return err;
  return jobs;
}

// Gathers one test folder: policy files are stored by relative path, and data files are merged
// into one object at the place their folder gives them. Files with other endings are not read.
Result<patch> testRunner::collectBundlePatches(const std::string& dir) {
  patch p;
  // Lexical order, so that a later data file wins on conflicting leaves.
  Error err = fsops::Walk(
      dir,
      [&](const fsops::WalkEntry& e) -> Error {
        if (e.err) return e.err;
        if (e.isDir) return {};
        const std::string name = fsops::Base(e.path);
        const bool rego = name.ends_with(".rego") || name.ends_with(".rego.template");
        const bool isJson = name.ends_with(".json");
        const bool isYaml = name.ends_with(".yaml") || name.ends_with(".yml");
        if (!rego && !isJson && !isYaml) return {};
        TARQO_ASSIGN_OR_RETURN(std::string relPath, fsops::Rel(dir, e.path));
        // The data's place comes from the folder, not the file name: policy/net/data.yaml holding
        // {"x":1} ends up as {"policy":{"net":{"x":1}}}. A file directly in dir gets the empty
        // path.
        const std::string rel = fsops::Dir(relPath) == "." ? "" : fsops::Dir(relPath);
        // A FIFO or a device would block the run or never end.
        TARQO_ASSIGN_OR_RETURN(std::string text, ReadRegularFile(e.path));
        if (rego) {
          if (!p.modules) p.modules.emplace();
          (*p.modules)[relPath] = std::move(text);
          return {};
        }
        auto value = ReadDocument(name, text, isJson);
        if (!value.ok()) return Errorf("%s: %w", e.path, value.error());
        // makeDir would refuse this too, but its message does not name the file. Below a subfolder
        // other values are accepted: policy/net/data.json holding 5 gives {"policy":{"net":5}}.
        if (rel.empty() && !value->IsObject()) return Errorf("data file %s must hold an object", e.path);
        if (p.data.IsAbsent()) p.data = json::NewObject();
        return mergeInDocument(p.data, rel, *value);
      },
      kFollowLinks);
  if (err) return err;
  return p;
}

// Sets a default name and type, lets the configuration file replace them, and then checks that the
// types still agree with the command's. The result has exactly one stack entry for each different
// stack folder name among the jobs.
Result<testConfig> testRunner::loadTestConfig(const std::vector<testJob>& jobs, const std::string& typeName) {
  testConfig cfg;
  cfg.System.Name = "e2e-test-system";
  cfg.System.Type = typeName;
  if (!params.configPath.empty()) {
    TARQO_ASSIGN_OR_RETURN(std::string text, ReadFile(params.configPath));
    const bool isJson = params.configPath.ends_with(".json");
    auto doc = ReadDocument(params.configPath, text, isJson);
    // A YAML file that does not read is named, as every file the tool reads is.
    if (!doc.ok()) return isJson ? doc.error() : Errorf("%s: %w", params.configPath, doc.error());
    if (Error e = json::Unmarshal(*doc, &cfg, KeepNumbers())) {
      return Errorf("%s: %w", params.configPath, json::MismatchInWords(e, "the file"));
    }
  }
  if (cfg.System.Type != typeName) return Errorf("invalid system type %s", cfg.System.Type);
  for (auto& [key, stack] : cfg.Stacks) {
    // The type may be left out for a stack and is then filled in; a different one is refused, as
    // the jobs are rendered with the templates of typeName.
    if (!stack.Type.empty() && stack.Type != typeName) return Errorf("invalid stack %s type %s", key, stack.Type);
    stack.Type = typeName;
    if (stack.Name.empty()) stack.Name = "e2e-test-" + key;
  }
  // Only the stacks the jobs use are made.
  std::map<std::string, apis::stacks::v1::StackParameters> used;
  for (const auto& job : jobs) {
    for (const auto& [key, p] : job.stacks) {
      // Jobs with the same stack folder name share one stack in the service.
      if (used.contains(key)) continue;
      if (auto it = cfg.Stacks.find(key); it != cfg.Stacks.end()) {
        used[key] = it->second;
      } else {
        apis::stacks::v1::StackParameters s;
        s.Name = "e2e-test-" + key;
        s.Type = typeName;
        used[key] = std::move(s);
      }
    }
  }
  cfg.Stacks = std::move(used);
  return cfg;
}

// The first try creates the resource and the later ones fetch it by id. The pauses double from 5
// s: 5, 10, 20, 40 and 80, or 155 s at most between the six tries. An error from create or get
// ends the wait at once, without another try. A status other than "Initializing" ends it with the
// id, so the caller does not learn which status it was.
Result<std::string> testRunner::createAndWaitStatus(std::string_view noun, std::string_view name,
                                                    const std::function<Result<std::string>()>& create,
                                                    const std::function<Result<std::string>(const std::string&)>& get) {
  Duration pause = Duration(std::chrono::seconds(5));
  std::string id;
  for (int attempt = 0; attempt < 6; attempt++) {
    TARQO_ASSIGN_OR_RETURN(std::string body, id.empty() ? create() : get(id));
    TARQO_ASSIGN_OR_RETURN(created c, ReadCreated(body));
    if (id.empty()) id = c.id;
    if (c.status != "Initializing") return c.id.empty() ? id : c.id;
    // No pause after the last try, as nothing would be fetched after it.
    if (attempt < 5) {
      sleep(pause);
      pause = pause * 2;
    }
  }
  // What is left in the service is named, so that it can be found there.
  std::string which = id.empty() ? std::string(name) : Sprintf("%s (%s)", name, id);
  return Errorf("cannot create a %s: %s is still \"Initializing\" after 6 tries and is left in the service", noun,
                which);
}

// Creates the stacks one after another and then the system, waiting for each. On failure the
// stacks finished so far are deleted again, so the caller has nothing to release after an error.
Result<createdResources> testRunner::createTestResources(const testConfig& cfg) {
  createdResources ids;
  auto fail = [&](Error e) -> Error {
    // The resource whose creation failed is not in ids, so it is not deleted here. No system id is
    // passed, because the system is the last step that can fail.
    releaseTestResources("", ids.stacks);
    return e;
  };
  for (const auto& entry : cfg.Stacks) {
    // Named, not a structured binding: clang 14 lambdas cannot capture those.
    const std::string& key = entry.first;
    const apis::stacks::v1::StackParameters& s = entry.second;
    auto id = createAndWaitStatus(
        "stack", s.Name,
        [&]() { return client->CreateStack(s.Name, s.Type, s.Description, s.ReadOnly, s.TypeParameters, s.SourceControl); },
        [&](const std::string& id) { return client->GetStack(id); });
    if (!id.ok()) return fail(id.error());
    *out << Sprintf("Created stack %s (%s)\n", EscapeTerminal(*id), EscapeTerminal(s.Name));
    ids.stacks[key] = *id;
  }
  api::CreateSystemInput in;
  // The configured system is carried over to the client's input type by way of JSON, so the two
  // types are matched by their JSON field names.
  auto doc = json::New(cfg.System);
  if (!doc.ok()) return fail(doc.error());
  if (Error e = json::Unmarshal(*doc, &in, KeepNumbers())) return fail(e);
  auto id = createAndWaitStatus(
      "system", cfg.System.Name, [&]() { return client->CreateSystem(in); },
      [&](const std::string& id) { return client->GetSystem(id, false); });
  if (!id.ok()) return fail(id.error());
  *out << Sprintf("Created system %s (%s)\n", EscapeTerminal(*id), EscapeTerminal(cfg.System.Name));
  ids.systemId = *id;
  return ids;
}

// Deletes the system and then the stacks. An empty systemId skips the first part. A failed
// deletion is reported on err and the loop goes on, so one failure does not keep the remaining
// stacks alive, and the outcome of the run is not changed.
void testRunner::releaseTestResources(const std::string& systemId, const std::map<std::string, std::string>& stacks) {
  if (!systemId.empty()) {
    if (client->DeleteSystem(systemId).ok()) {
      *out << Sprintf("Deleted system %s\n", EscapeTerminal(systemId));
    } else {
      *err << Sprintf("Cannot detele system %s\n", systemId);
    }
  }
  for (const auto& [key, id] : stacks) {
    if (Error e = client->DeleteStack(id)) {
      *err << Sprintf("Cannot detele stack %s: %s\n", id, e.Message());
    } else {
      *out << Sprintf("Deleted stack %s\n", EscapeTerminal(id));
    }
  }
}

// Tries up to six times, with pauses of 4, 8, 16, 32 and 64 s, 124 s in total, and returns the
// last download error if none succeeds. An archive that downloads but cannot be read fails at
// once. The raw bytes are returned beside the parsed bundle, so that --save-base can write them
// unchanged.
Result<testRunner::downloaded> testRunner::downloadBundle(const std::string& systemId) {
  Duration pause = Duration(std::chrono::seconds(4));
  Result<std::string> bytes = Error::New("no download");
  for (int attempt = 0; attempt < 6; attempt++) {
    bytes = client->DownloadBundle("systems/" + systemId);
    if (bytes.ok()) break;
    if (attempt < 5) {
      sleep(pause);
      pause = pause * 2;
    }
  }
  if (!bytes.ok()) return bytes.error();
  rego::bundle::ReaderOptions opts;
  opts.regoVersion = rego::RegoVersion::V0;
  TARQO_ASSIGN_OR_RETURN(rego::bundle::Bundle b, rego::bundle::Read(*bytes, opts));
  // Module paths as they stand in the archive.
  for (auto& m : b.modules) {
    // "/policy/x.rego" becomes "policy/x.rego", since patchModules compares folders and first path
    // elements with ones that have no leading slash.
    if (m.path.starts_with('/')) m.path.erase(0, 1);
  }
  return downloaded{std::move(*bytes), std::move(b)};
}

// Does the steps that create nothing first (type, test tree, file names, configuration), then
// makes the resources, downloads one bundle and runs the jobs against it. The system and stacks
// are shared by the jobs; their policies and data are patched locally for each one.
Error testRunner::Run(const Context& ctx, const std::string& typeName, const std::string& dir) {
  TARQO_ASSIGN_OR_RETURN(templates::SystemType st, constructSystemType(typeName));
  TARQO_ASSIGN_OR_RETURN(std::vector<testJob> jobs, collectTests(dir));
  // Nothing to run: nothing is created.
  if (jobs.empty()) {
    return Errorf("no tests found in %s: a test is a folder holding \"system\", \"metadata\" or \"stack...\" folders",
                  dir);
  }
  // Sorted by name, so the order of the report does not depend on where the jobs lie in the tree.
  std::sort(jobs.begin(), jobs.end(), [](const testJob& a, const testJob& b) { return a.name < b.name; });
  TARQO_RETURN_IF_ERROR(checkSavedBundles(jobs, params));
  const Context tctx = WithTenant(ctx, tenant);
  TARQO_ASSIGN_OR_RETURN(testConfig cfg, loadTestConfig(jobs, typeName));
  TARQO_ASSIGN_OR_RETURN(createdResources ids, createTestResources(cfg));

  // Releases the resources on each return from here on, including a failed download or job. It
  // points at ids, which is declared earlier and therefore outlives it. With noCleanup the runner
  // pointer is null and the destructor does nothing.
  struct Cleanup {
    testRunner* r;
    const createdResources* ids;
    ~Cleanup() {
      if (r) r->releaseTestResources(ids->systemId, ids->stacks);
    }
  } cleanup{params.noCleanup ? nullptr : this, &ids};

  TARQO_ASSIGN_OR_RETURN(downloaded base, downloadBundle(ids.systemId));
  if (!params.saveBundlePath.empty() && params.saveBase) {
    if (Error e = WriteFileThrough((stdfs::path(params.saveBundlePath) / "base.bundle.tar.gz").string(), base.bytes)) {
      return e;
    }
  }
  for (const auto& job : jobs) {
    // An error here skips the remaining jobs, whereas failing tests just raise the counters and
    // let the next job run.
    if (Error e = runTest(tctx, st, job, ids, cfg, base.bundle)) return e;
  }
  *out << "\n";
  out->flush();
  // The counters cover the whole run, so one failing test in one job is enough to make the command
  // fail.
  if (failures > 0 || errors > 0) return Errorf("failed: %d failures, %d errors", failures, errors);
  return {};
}

}  // namespace tarqo::test
