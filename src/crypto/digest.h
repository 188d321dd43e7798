// Canonical digests of values and file trees for signatures: every value is
// hashed with a type tag and no framing, nested values by their raw digests,
// maps by their sorted member names. Excluded parts carry a precomputed
// digest in a FilterTree and are neither read nor hashed.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "json/record_decl.h"
#include "json/value.h"
#include "utils/ferrors/result.h"

namespace tarqo::crypto {

// The excluded parts of a tree with their precomputed digests. An absent tree
// is a null pointer. In JSON: {"digest": standard base64, "nodes": {name: tree}},
// each left out when empty.
struct FilterTree {
  std::string Digest;  // raw digest bytes; empty: none
  std::optional<std::map<std::string, std::shared_ptr<FilterTree>>> Nodes;
};
TARQO_JSON_DECLARE_FIELDS(FilterTree);

bool IsEmpty(const FilterTree* t);
bool Equal(const FilterTree* a, const FilterTree* b);
// Walks down along the names, making missing nodes, and sets the digest there.
void Insert(FilterTree& t, const std::vector<std::string>& path, std::string digest);
const FilterTree* Get(const FilterTree* t, const std::string& name);
std::vector<std::string> Names(const FilterTree* t);
std::string Pretty(const FilterTree* t);

enum class HashKind { SHA256, SHA384, SHA512 };

// The tree of files and directories that a caller presents.
class FileTree {
 public:
  virtual ~FileTree() = default;
  // Nodes are opaque; nullptr is an absent node.
  virtual json::File File(const void* node) const = 0;
  virtual std::map<std::string, const void*> Files(const void* node) const = 0;
  virtual bool IsDirectory(const void* node) const = 0;
};

// The value digest ("unsupported content" cannot arise from the document model).
Result<std::string> HashValue(HashKind h, const json::File& v, const FilterTree* excluded);
// The tree digest of a node.
Result<std::string> HashTree(HashKind h, const FileTree& tree, const void* node, const FilterTree* excluded);

}  // namespace tarqo::crypto
