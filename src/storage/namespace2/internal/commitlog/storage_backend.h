// The content store behind junction directories, and the configuration values
// junctions carry.
#pragma once

#include <any>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "json/value.h"
#include "storage/namespace2/fs/file_tree.h"
#include "utils/context.h"
#include "utils/ferrors/result.h"

namespace tarqo::namespace2::internal::commitlog {

// A junction's configuration as the storage's own backends make it. Such
// values travel in a std::any as std::shared_ptr<JunctionConfig>; a value of
// any other kind is a foreign one that no backend of ours accepts.
class JunctionConfig {
 public:
  virtual ~JunctionConfig() = default;
  // The JSON recorded as the junction's "contents".
  virtual Result<json::Json> ToJson() const = 0;
  // The Go-style type name printed by %T ("*vostrin.Config").
  virtual std::string TypeName() const = 0;
};

// The JunctionConfig a value holds, or null.
std::shared_ptr<JunctionConfig> AsJunctionConfig(const std::any& v);
// The JSON form of a configuration value (absent gives null).
Result<json::Json> ConfigToJson(const std::any& v);
// %T of a configuration value.
std::string ConfigTypeName(const std::any& v);

class StorageBackend {
 public:
  virtual ~StorageBackend() = default;
  // Negative when the two configurations (either may be absent) are
  // incompatible, so that the junction's contents must move; 0 or more otherwise.
  virtual int CompareConfigs(const std::any& newer, const std::any& older) const = 0;
  // The part at path of an old index tree, ready to be written as new files
  // under the junction root file (null when path is not in the tree).
  virtual Result<fs::FileTreePtr> PrepareExport(const Context& ctx, const std::string& tenant,
                                                const fs::FileTreePtr& old, const fs::Path& path,
                                                const fs::FilePtr& root) = 0;
  // Makes the files of tree (one piece of an index read) carry their contents, in place.
  virtual Error Read(const Context& ctx, const std::string& tenant, const fs::FileTreePtr& tree) = 0;
  // The configuration value of a junction's stored JSON.
  virtual Result<std::any> UnmarshalConfig(const Context& ctx, const json::Json& stored) = 0;
  virtual Error ValidateConfig(const std::any& config) const = 0;
  // Writes one piece's changes, checked against the piece's index tree (may
  // be null) read at indexSeq; gives the tree the index is to record.
  virtual Result<fs::FileTreePtr> Write(const Context& ctx, const std::string& tenant, const fs::FileTreePtr& changes,
                                        const fs::FileTreePtr& index, int64_t indexSeq, const std::string& reason) = 0;
};

// Backends by junction type.
using Backends = std::map<fs::JunctionType, std::shared_ptr<StorageBackend>, std::less<>>;

}  // namespace tarqo::namespace2::internal::commitlog
