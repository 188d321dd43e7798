// Policy bundles: gzip-compressed tar archives of Rego modules and data
// documents with a ".manifest", as policy agents download them.
//
//   auto b = rego::bundle::Read(bytes, {.regoVersion = rego::RegoVersion::V0});
//   std::string out;
//   rego::bundle::Write(*b, &out);
//
// Reading places every "data.json", "data.yaml" or "data.yml" at the path of
// its directory, parses the ".rego" files, keeps ".signatures.json" and a
// delta bundle's "patch.json", and checks the manifest's roots: they must not
// overlap, and every module's package and every data document must lie
// under one of them. Entries that climb out of the archive ("..") and links
// are refused. Writing stores each module under its path with its text as
// read (never reformatted).
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rego/bundle/merge.h"
#include "rego/value/ast.h"
#include "rego/compiler/compiler.h"
#include "rego/evaluation/store.h"
#include "rego/value/value.h"
#include "utils/ferrors/result.h"

namespace rego::bundle {

inline constexpr std::string_view kManifestFile = ".manifest";
inline constexpr std::string_view kDataFile = "data.json";
inline constexpr std::string_view kYAMLDataFile = "data.yaml";
inline constexpr std::string_view kYMLDataFile = "data.yml";
inline constexpr std::string_view kSignaturesFile = ".signatures.json";
inline constexpr std::string_view kPatchFile = "patch.json";
inline constexpr std::string_view kWasmFile = "policy.wasm";
inline constexpr std::string_view kRegoExt = ".rego";
// The largest file a bundle may hold unless the reader is told otherwise.
inline constexpr int64_t kDefaultSizeLimitBytes = int64_t(1) << 30;
// The most a bundle's files may inflate to and their documents parse into,
// together, unless the reader is told otherwise: the unpack budget's figure.
inline constexpr int64_t kDefaultTotalLimitBytes = int64_t(1) << 30;

struct WasmResolver {
  std::string entrypoint;
  std::string module;
};

struct Manifest {
  std::string revision;
  // Absent: the whole data tree (as if [""]).
  std::optional<std::vector<std::string>> roots;
  std::vector<WasmResolver> wasm;
  std::optional<int> regoVersion;
  // Rego version by file path pattern ("*" within a path segment, "**"
  // across segments).
  std::map<std::string, int> fileRegoVersions;
  // An object, or null when absent.
  Value metadata;

  // The roots, "" when none are declared.
  std::vector<std::string> Roots() const;
  bool Empty() const;
  bool operator==(const Manifest& o) const;
  // The manifest as the archive holds it: compact JSON with the keys in the
  // reference's order ("revision", "roots", "wasm", "rego_version",
  // "file_rego_versions", "metadata").
  std::string JSON() const;
  static tarqo::Result<Manifest> Parse(std::string_view json);
};

struct ModuleFile {
  // Where the module came from (base URL and path), its path in the bundle
  // ("/a/b/p.rego") and the path relative to the bundle's root.
  std::string url;
  std::string path;
  std::string relativePath;
  // The text exactly as read.
  std::string raw;
  Module parsed;
};

struct PatchOperation {
  std::string op;  // "upsert", "remove", "replace"
  std::string path;
  Value value;
};

// ".signatures.json": JWS tokens over the files of the bundle.
struct SignaturesConfig {
  std::vector<std::string> signatures;
  std::string plugin;
  bool Empty() const { return signatures.empty() && plugin.empty(); }
};

struct Bundle {
  Manifest manifest;
  // The data documents merged into one object.
  Value data = Value::Object({});
  std::vector<ModuleFile> modules;
  std::vector<PatchOperation> patch;
  SignaturesConfig signatures;
  std::string wasm;

  // A delta bundle carries patch operations instead of data and modules.
  bool IsDelta() const { return !patch.empty(); }
};

// Keys that sign bundles, by key id.
struct KeyConfig {
  // PEM public key or certificate (shared secret for HS* algorithms).
  std::string key;
  std::string algorithm = "RS256";
  std::string scope;
};

struct VerificationConfig {
  std::map<std::string, KeyConfig> publicKeys;
  // The key to verify with when the token names none.
  std::string keyID;
  std::string scope;
  // Files left out of verification (path patterns as in `fileRegoVersions`).
  std::vector<std::string> exclude;
};

struct ReaderOptions {
  // Syntax of modules whose version neither the manifest nor the file
  // patterns give.
  RegoVersion regoVersion = RegoVersion::V1;
  // Module URLs are this joined with their path.
  std::string baseURL;
  // Checks ".signatures.json" against these keys; without it signatures are
  // kept but not checked.
  const VerificationConfig* verification = nullptr;
  // Bundles that must carry no signature may skip the check this way.
  bool skipVerify = false;
  int64_t sizeLimitBytes = kDefaultSizeLimitBytes;
  // Every file's bytes, kept or not, and what its documents parse into (see
  // ValueBudget): "bundle exceeded max size (N bytes)" once they pass it.
  int64_t totalLimitBytes = kDefaultTotalLimitBytes;
  bool processAnnotations = true;
};

// Reads a gzip-compressed tar archive. Only the files the bundle holds
// (modules, data, manifest, patch, wasm, signatures) are kept; the others
// are read through, digested on the way when the signature is checked.
tarqo::Result<Bundle> Read(std::string_view archive, const ReaderOptions& opts = {});

// Writes `b` as a gzip-compressed tar archive: "data.json" (or "patch.json"
// for a delta bundle), the modules under their paths with their text as
// read, "policy.wasm", ".signatures.json" and ".manifest" (when not empty).
tarqo::Error Write(const Bundle& b, std::string* out);

// Checks a manifest's roots: no two may overlap.
tarqo::Error ValidateRoots(const std::vector<std::string>& roots);
// Checks a bundle against its manifest's roots (modules' packages and data
// documents below them) and trims "/" from the roots' ends.
tarqo::Error ValidateAndInjectDefaults(Bundle* b);

// True when a root covers the other ("a" and "a/b"; "" covers everything).
bool RootPathsOverlap(std::string_view a, std::string_view b);
// True when `path` lies at or below one of the roots.
bool RootPathsContain(const std::vector<std::string>& roots, std::string_view path);

// Bundles activated together must not claim overlapping roots: a bundle
// with the empty root (the whole tree, also when it declares none) overlaps
// every other; otherwise the error lists the bundles taking part and every
// overlap ("root a is in multiple bundles", "a overlaps a/b"), in order.
tarqo::Error CheckRootsOverlap(const std::map<std::string, const Bundle*>& bundles);

// The key a module of a named bundle is compiled under: the bundle name
// joined with the module's path ("sys/x" and "/a/p.rego" give "sys/x/a/p.rego").
std::string ModuleKey(std::string_view bundleName, std::string_view path);

// The compiler's path-conflict check (CompilerOptions::pathConflict) for
// rules over `data`: a rule path conflicts when the data holds a value there
// or the nearest existing ancestor is not an object.
std::function<bool(const std::vector<std::string>&)> DataPathConflict(Value data);

// What evaluations over a set of bundles need: one compiler holding every
// module (keyed by ModuleKey) and a store holding the merged data.
struct Activated {
  std::shared_ptr<Compiler> compiler;
  std::shared_ptr<InMemoryStore> store;
};
// Checks that the bundles' roots do not overlap, merges their data and
// compiles their modules together. Unless `opts` brings its own check, a
// rule whose path holds data, or lies below data that is not an object,
// fails the compile ("conflicting rule for data path a/b found").
tarqo::Result<Activated> Activate(const std::map<std::string, const Bundle*>& bundles, CompilerOptions opts = {});

}  // namespace rego::bundle
