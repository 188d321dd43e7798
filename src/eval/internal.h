// The inner steps of compiling and evaluating: the evaluation store, data
// patches, the dependency-driven compiler and the versioned policy loader.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "eval/evaluator.h"
#include "json/collections.h"
#include "storage/namespace2/fs/pathmap/pathmap.h"

namespace rego {
class Store;
}

namespace tarqo::eval {

// ---- Evaluation store -------------------------------------------------------------

// A document and the global store path it is written at.
struct storeUpdate {
  json::Json data;
  fs::Path path;
};

// The evaluation store of the data the tree references (global paths, or
// local ones mapped through the sandbox when localTree), the compiler's
// referenced data, the overrides and the patches.
Result<std::shared_ptr<rego::Store>> newStore(const Context& ctx, const refs::TreePtr& tree, bool localTree,
                                              const DataMap& datas, const RegoInput* input, const Evaluator& ev);

// The referenced data (or overrides) with a value, as updates in key order; a
// data file stands for its folder, and a folder's two files are merged.
Result<std::vector<storeUpdate>> preloadedDataToStorageUpdates(const DataMap& datas);

// Applies the evaluator's data patches to the updates, document by document.
Result<std::vector<storeUpdate>> applyStorageUpdatesPatch(const Context& ctx, std::vector<storeUpdate> updates,
                                                          const RegoInput* input, const Evaluator& ev);

// Walks a resource tree along path ("/"-separated) and, with all, through
// everything below its end. visit answers whether to go on below a directory.
using ResourceVisitor = std::function<Result<bool>(const json::Resource&)>;
Error walk(const json::Collections* snapshot, std::string_view path, bool all, const ResourceVisitor& visit);
// The children of the directory named path; none when there is none.
Result<std::vector<json::Resource>> Resources(const json::Collections* snapshot, std::string_view path);

// The data-file readers: numbers keep their text.
Result<json::Json> loadJsonDataFile(std::string_view bytes);
Result<json::Json> loadYamlDataFile(std::string_view bytes);
// The members of a folder's data.yaml added to those of its data.json (a new
// object; neither input changes).
Result<json::Json> mergeDataFiles(const json::Json& first, const json::Json& second, std::string_view folder);

// ---- Compiler ------------------------------------------------------------------------

// The record of the passes of one compilation, written at debug level.
struct regoCompilerStageEvent {
  std::string stage;
  std::vector<std::string> loadqueue;
  std::vector<std::string> snapshots;
  std::vector<std::string> modules;
};
struct regoCompilerTrace {
  bool enabled = false;
  std::vector<std::vector<regoCompilerStageEvent>> stages;
  void Next();
  void Stage(const std::string& name, const std::set<std::string>* queue, const std::vector<std::string>* holders,
             const std::map<std::string, SourceFile>* sources);
  std::string String() const;
};

struct regoCompileResult {
  std::shared_ptr<rego::Compiler> compiler;
  std::vector<std::string> policies;
  DataMap datas;
  refs::TreePtr refTree;
  bool localRefTree = false;  // the tree is of local paths (static analysis)
  std::map<std::string, SourceFile> sources;
  ModuleMap loadedModules;
  std::vector<fs::Path> lookups;
};

// Compiles the given modules, loading pass by pass the modules and data that
// they refer to, starting from the roots.
Result<regoCompileResult> compileModules(const Context& ctx, const Evaluator& ev,
                                         std::shared_ptr<v2PolicyLoader> loader, const std::vector<std::string>& roots,
                                         const ModuleMap& modules);

Result<RegoCompileOutput> compileRego(const Context& ctx, const Evaluator& ev);

// ---- Versioned policy store ---------------------------------------------------------

// The dynamic sandbox of the roots enclosing path.
Result<SandboxPtr> dynamicSandboxOf(const Context& ctx, std::string_view path, policies::PolicyTreeView& treeView);

// ---- Versioned policy loader ---------------------------------------------------------

struct v2LoadResult {
  std::map<std::string, SourceFile> sources;
  std::set<std::string> packages;
};

class v2PolicyLoader {
 public:
  explicit v2PolicyLoader(Evaluator ev);
  ~v2PolicyLoader();
  Result<v2LoadResult> Load(const Context& ctx, const std::set<std::string>& queue,
                            const std::map<std::string, rego::Module>& modules, DataMap& datas, const OmitFunc& omit,
                            int parallelism);
  Error indexRoots(const Context& ctx, const fs::Path& path, const OmitFunc& omit);
  std::map<std::string, std::string> Roots();

 private:
  struct impl;
  std::unique_ptr<impl> impl_;
};

}  // namespace tarqo::eval
