// Policy bundles written from an in-memory tree of policy files and data
// documents: a gzip-compressed tar archive with a ".manifest", "data.json"
// members, policy files, per-root ".signature" members and
// ".signatures.json", or, for a delta bundle, a "patch.json".
//
// While it writes, the writer computes the policy digest (SHA-256 over the
// names and bytes of the members that define policy and data, in member
// order) and counts the compressed bytes it hands to the destination.
//
//   bundle::Bundle b;
//   b.manifest.revision = "r1";
//   b.SetContent("sources/k8s", doc);
//   auto [n, err] = b.WriteTo(out);
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "bundle/data_file.h"
#include "json/record_decl.h"
#include "json/value.h"
#include "utils/ferrors/result.h"
#include "utils/io.h"

namespace rego {
struct Module;
}
namespace tarqo::crypto {
struct Signature;
}

namespace tarqo::bundle {

// The form of data members: JSON text or the document model's binary
// snapshot encoding.
enum class Kind : uint32_t { Plain = 0, BJson = 1 };
// "Plain", "BJson", else "Kind(<n>)".
std::string String(Kind k);

struct WasmResolver {
  std::string entrypoint;
  std::string module;
};
TARQO_JSON_DECLARE_FIELDS(WasmResolver);

// ".manifest". Roots are always written: null when absent, [] when empty.
struct Manifest {
  std::optional<int> rego_version;
  std::string revision;
  std::optional<std::vector<std::string>> roots;
  std::vector<WasmResolver> wasm;
  json::Object metadata;
};
TARQO_JSON_DECLARE_FIELDS(Manifest);

// One operation of a delta bundle; value is always written (null when absent).
struct PatchOperation {
  std::string op;
  std::string path;
  json::Json value;
};
TARQO_JSON_DECLARE_FIELDS(PatchOperation);

// "patch.json".
struct Patch {
  std::vector<PatchOperation> data;
};
TARQO_JSON_DECLARE_FIELDS(Patch);

// A value written with the standard JSON encoding (map keys sorted, <, > and
// & escaped) rather than the document model's own text.
struct PlainValue {
  json::Json Value;
};

// What a node holds: nothing, raw bytes, a blob, a document-model value, a
// data file or a plain value.
using Content = std::variant<std::monostate, std::string, json::Blob, json::Json, DataFile, PlainValue>;

// One node of a bundle's tree. A node is either a file (it has content) or a
// directory (it has entries).
struct Namespace {
  // Path from the tree root, segments joined by "/"; empty for the root.
  std::string name;
  // A declared bundle root.
  bool root = false;
  // The content is a policy file (raw bytes or a blob).
  bool policy = false;
  Content content;
  std::shared_ptr<const rego::Module> parsed;
  std::map<std::string, std::unique_ptr<Namespace>> entries;
  // Written as "<name>/.signature" on a root node when it holds anything.
  std::shared_ptr<const crypto::Signature> signature;

  bool isContent() const { return content.index() != 0; }
  bool isPolicy() const { return policy && isContent(); }
  bool isBinaryContent() const {
    return !policy && (std::holds_alternative<std::string>(content) || std::holds_alternative<json::Blob>(content));
  }
};

// Adds up the bytes a destination accepted. Our writers take a whole write or
// fail it, so a failed write adds nothing.
class CountingWriter : public Writer {
 public:
  explicit CountingWriter(Writer* dest) : dest_(dest) {}
  Error Write(std::string_view data) override;
  int64_t BytesWritten = 0;

 private:
  Writer* dest_;
};

struct WriteResult {
  std::string digest;  // 64 lower-case hex digits; empty on failure
  int64_t written = 0;
  Error err;
};

class Bundle {
 public:
  Bundle();
  ~Bundle();
  Bundle(Bundle&&) noexcept;
  Bundle& operator=(Bundle&&) noexcept;

  Manifest manifest;
  std::string wasm;
  std::vector<std::string> signatures;
  std::vector<PatchOperation> patch;
  Kind kind = Kind::Plain;

  // The node at a "/"-separated path (one leading "/" ignored, "" is the
  // root), made with every missing node on the way. A node on the way stops
  // being a file. A path with an empty segment, "." or ".." fails with
  // "invalid bundle path %q".
  Result<Namespace*> NamespaceAt(std::string_view path);
  // Sets the node's content; its parsed module, policy flag and entries go.
  Error SetContent(std::string_view path, Content value);
  // Sets a policy file (its text, and its parsed module when there is one).
  Error SetPolicy(std::string_view path, std::string text, std::shared_ptr<const rego::Module> parsed = nullptr);
  void SetManifest(Manifest m) { manifest = std::move(m); }
  void SetPatch(std::vector<PatchOperation> ops) { patch = std::move(ops); }

  // "delta" with at least one patch operation, else "snapshot".
  std::string Type() const;
  // The manifest's roots from the declared root nodes, else ComputeRoots.
  void Finalize();
  // The shallowest paths that hold content (a policy or data file counts at
  // its folder), sorted; never absent.
  std::vector<std::string> ComputeRoots() const;

  // Writes the archive to w (finalizing a snapshot first when asked) and
  // returns the policy digest and the bytes written. On failure the digest is
  // empty, the count is what w took so far, and the archive is left without
  // its endings.
  WriteResult WriteWithPolicyDigestTo(Writer& w, bool finalize, Kind k);
  // Finalizes and writes with the bundle's own kind.
  std::pair<int64_t, Error> WriteTo(Writer& w);

 private:
  std::unique_ptr<Namespace> tree_;
};

// The description of the "kind" query parameter of endpoints that serve
// bundles, shared process-wide.
struct QueryParameter {
  std::string name;
  std::string description;
  std::string dataType;
  std::string collectionFormat;
  bool required = false;
  std::string defaultValue;
  std::vector<std::string> allowed;
};
const QueryParameter& KindParameter();

}  // namespace tarqo::bundle
