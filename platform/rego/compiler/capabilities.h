// Capabilities: what a version of the engine offers policies (built-ins
// with their signatures, future keywords, language features, WebAssembly
// ABI versions), as the documents the reference engine publishes for each
// of its releases.
//
//   auto caps = rego::CapabilitiesForThisVersion();
//   std::string doc = rego::CapabilitiesJSON(caps);
//   auto old = rego::LoadCapabilitiesVersion("v0.50.0");
//   auto registry = rego::BuiltinsOf(*old);   // CompilerOptions::builtins
//
// The published documents of earlier releases list this engine's own
// declarations of the built-ins those releases had.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rego/value/ast.h"
#include "rego/builtins/builtins.h"
#include "rego/value/types.h"
#include "rego/value/value.h"
#include "utils/ferrors/result.h"

namespace rego {

class Compiler;

// The release of the reference engine whose capabilities this engine has.
inline constexpr std::string_view kEngineVersion = "1.22.2";

struct BuiltinCapability {
  std::string name;
  std::string description;
  std::vector<std::string> categories;
  TypeRef decl;
  std::string infix;
  bool relation = false;
  bool deprecated = false;
  bool nondeterministic = false;
};

struct WasmABIVersion {
  int version = 0;
  int minorVersion = 0;
};

struct Capabilities {
  std::vector<BuiltinCapability> builtins;
  std::vector<std::string> futureKeywords;
  std::vector<std::string> features;
  std::vector<WasmABIVersion> wasmABIVersions;
  // Hosts remote schemas may come from; absent: any.
  std::optional<std::vector<std::string>> allowNet;

  bool HasFeature(std::string_view f) const;
  bool HasBuiltin(std::string_view name) const;
};

// This engine: every built-in of the process-wide registry, with its
// documentation, and the keywords and features the parser supports.
Capabilities CapabilitiesForThisVersion();

// The document: {"builtins": [...], "future_keywords": [...],
// "wasm_abi_versions": [...], "features": [...]} indented by two, as the
// reference prints it; `docs` adds descriptions, categories and argument
// names (the current engine's form).
std::string CapabilitiesJSON(const Capabilities& c, bool docs = true);

// Reads a capabilities document.
tarqo::Result<Capabilities> LoadCapabilitiesJSON(std::string_view json);

// The published releases, oldest first ("v0.17.0", ..., "v1.22.2").
std::vector<std::string> LoadCapabilitiesVersions();
// The capabilities of a release ("v0.50.0" or "0.50.0").
tarqo::Result<Capabilities> LoadCapabilitiesVersion(std::string_view version);

// The capability directory: one file per release, named "v" + version +
// ".json", holding the release's document (without documentation).
std::vector<std::string> CapabilityFileNames();
tarqo::Result<std::string> ReadCapabilityFile(std::string_view name);

// The capability sets of the published releases, built once per process
// from the capability files: files named "v" + canonical release version +
// ".json" (no pre-releases), read oldest first, a file whose bytes repeat an
// earlier one's left out; this engine's own set added when its version is
// above every file's. Keywords map to the lowest version that offers them.
struct CapabilityTable {
  std::vector<std::string> versions;  // ascending precedence, canonical text
  std::map<std::string, Capabilities> byVersion;
  std::map<std::string, std::string> keywordSince;
};
const CapabilityTable& PublishedCapabilities();
// Builds a table from a capability directory (file name -> bytes) and the
// engine's own version and set.
CapabilityTable BuildCapabilityTable(const std::map<std::string, std::string>& files, std::string_view ownVersion,
                                     const Capabilities& own);
// The set to compile with when policies ask for an engine version: the
// greatest table version not above the request (the lowest one for requests
// below all), or none for requests at or above the greatest version (none
// means this engine's own set).
std::optional<Capabilities> CapabilitiesForVersion(const CapabilityTable& t, std::string_view requested);

// A registry with the capability set's built-ins: this engine's
// implementations where it has them (under the set's declarations), and
// for unknown names an entry that compiles and fails when called.
std::shared_ptr<BuiltinRegistry> BuiltinsOf(const Capabilities& c);

// What compiled policies need of an engine: the built-ins they call (known
// to `builtins`), the future keywords they import and the language features
// they use ("rego_v1" for v1 modules, "rego_v1_import", rule head refs,
// "keywords_in_refs", "template_strings"). With MinimumCompatibleVersion it gives the oldest
// release that runs them.
Capabilities RequiredCapabilities(const std::map<std::string, Module>& modules,
                                  const BuiltinRegistry& builtins = BuiltinRegistry::Global());
Capabilities RequiredCapabilities(const Compiler& compiler);

// Refuses what a module needs beyond `caps`: v1 syntax without "rego_v1",
// `import rego.v1` without "rego_v1_import", future keyword imports the set
// lacks, and rule heads with refs without their features. Each refusal is
// reported by `err` with its error code, place and message.
using CapabilityErrorFn = std::function<void(const char* code, const Location& loc, std::string msg)>;
void CheckCapabilities(const Module& m, const Capabilities& caps, const CapabilityErrorFn& err);

// The oldest release that offers every built-in, keyword and feature of
// `required` ("0.17.0" when nothing needs more).
std::string MinimumCompatibleVersion(const Capabilities& required);

// Types as capability documents write them.
Value TypeToJSONValue(const Type& t, bool docs);
tarqo::Result<TypeRef> TypeFromJSONValue(const Value& v);

}  // namespace rego
