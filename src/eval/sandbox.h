// Sandboxes: the policies of a system are written as if their folder were the
// root of the data tree (data.policy.x of system abc is the store path
// systems/abc/policy/x). A Sandbox maps local paths to global store paths and
// back, says which global paths an evaluation may read and which namespace
// names it must not load. Also here: the evaluation error values, the module
// parser entry and the key helpers that module and data keys are made with.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rego/value/ast.h"
#include "storage/namespace2/fs/path.h"
#include "utils/context.h"
#include "utils/ferrors/result.h"

namespace rego {
struct Capabilities;
}
namespace tarqo::policies {
class PolicyTreeView;
}

namespace tarqo::eval {

class Sandbox {
 public:
  virtual ~Sandbox() = default;
  // The global store path of a local path.
  virtual fs::Path Global(const fs::Path& p) const = 0;
  // Whether a namespace path is hidden from this evaluation.
  virtual bool IsNameOmitted(const fs::Path& p) const = 0;
  // The local path of a global store path.
  virtual fs::Path Local(const fs::Path& p) const = 0;
  // Whether a global path may be read by this evaluation.
  virtual bool Visible(const fs::Path& p) const = 0;
};
using SandboxPtr = std::shared_ptr<const Sandbox>;

// The sandbox that maps nothing: every path is its own global path, visible,
// never omitted.
SandboxPtr IdentitySandbox();

// "global", "libraries", "library", "metadata", "results", "stacks", "tarqo":
// shared by every sandbox and never remapped.
std::vector<std::string> GlobalPrefixes();

// The static sandbox of a path: root systems/<id> for a path of at least two
// segments under "systems", root playground for one under "playground", else
// the identity sandbox.
SandboxPtr StaticSandbox(std::string_view path);

// A data prefix shared through a sandbox: references beginning with
// PropagatedPath resolve under Prefix (the global store when empty).
struct PropagatedPrefix {
  fs::Path PropagatedPath;
  fs::Path Prefix;
};

// The sandbox of the versioned store's roots: globals in order, the sandbox
// path (empty: no sandbox) and the namespace filters (a namespace path to the
// wildcard patterns of the names below it that stay visible).
SandboxPtr NewDynamicSandbox(std::vector<PropagatedPrefix> globals, fs::Path path,
                             const std::map<std::string, std::vector<fs::Path>>& filters);

// Without a tree view the static sandbox of the path; with one, the dynamic
// sandbox of the roots enclosing it (the roots' read error unchanged).
Result<SandboxPtr> IdentifySandbox(const Context& ctx, std::string_view path,
                                   const std::shared_ptr<policies::PolicyTreeView>& treeView);

// A reference without its leading variable (such as data), every other term
// turned into text (a string its text, else its Rego text), mapped with
// Global and returned as string terms.
std::vector<rego::Term> TranslateRef(std::span<const rego::Term> ref, const Sandbox& sandbox);

// Checks that a module stored under key has the package of the key's local
// folder (draft marker removed); else the execution error "rego module key
// (%s) does not reflect its package (%s)" named by the local key.
Error ValidateModuleName(const Context& ctx, std::string_view key, const rego::Module& module,
                         const Sandbox& sandbox);

// Options of ParseModule, handed to the parser unchanged. Without a version
// modules are read in the v0 syntax.
struct ParserOptions {
  std::optional<rego::RegoVersion> RegoVersion;
  bool ProcessAnnotation = false;
  std::vector<std::string> FutureKeywords;
  bool AllFutureKeywords = false;
};

// Parses a module. A parse failure (or a feature the given capabilities lack)
// is the execution error "rego module parsing failure: %s" named name; with
// checkName, ValidateModuleName runs next.
Result<rego::Module> ParseModule(const Context& ctx, std::string_view name, std::string_view content,
                                 const Sandbox& sandbox, bool checkName,
                                 const std::shared_ptr<const rego::Capabilities>& capabilities = nullptr,
                                 const ParserOptions& options = {});

// The prefix without one leading and one trailing "/", then each suffix:
// taken as is by an empty text, after a "/" otherwise (an empty suffix adds
// nothing to a non-empty text).
std::string AppendSuffix(std::string_view prefix, std::initializer_list<std::string_view> suffixes);
inline std::string AppendSuffix(std::string_view prefix, std::string_view suffix) {
  return AppendSuffix(prefix, {suffix});
}

// Whether a prefix is empty or begins the path in whole "/" segments.
bool hasPrefix(std::string_view path, const std::vector<std::string>& prefixes);

// ---- Errors -----------------------------------------------------------------

// An evaluation-level failure: "%s: %s" (name, reason), or the reason alone
// without a name. Its causes are every error of the given causes' trees.
struct ExecutionError {
  std::string name;
  std::string reason;
  std::vector<Error> errors;
  bool Execution() const { return true; }
  const std::vector<Error>& Errors() const { return errors; }
};
Error newErrExecution(std::string name, std::string reason, const std::vector<Error>& causes = {});

// A storage-level failure ("conflicting contents").
struct StorageError {
  std::string name;
  std::string reason;
  bool Storage() const { return true; }
};
Error newErrStorage(std::string name, std::string reason);

// Errors of other components that report a missing thing carry a payload
// with this as one of its AsTypes.
struct NotFoundReporter {
  virtual ~NotFoundReporter() = default;
  virtual bool NotFound() const = 0;
};

// The NotFound answer of the first error in the tree that has one (the
// legacy namespace's missing log among them); false when none has.
bool IsNotFound(const Error& err);

}  // namespace tarqo::eval
