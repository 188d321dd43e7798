// The resource tree a data source appends each cycle (named nodes with a
// timestamp and either JSON content, bytes or children) and the commit
// operations ("addd", "addj", "patchj", "addb", "remove") that turn an older
// tree into a newer one.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/patch.h"
#include "json/value.h"
#include "utils/ferrors/result.h"
#include "utils/time.h"

namespace tarqo::plugin {

inline constexpr std::string_view kContentTypeJSON = "application/json";
inline constexpr std::string_view kContentTypeBinary = "application/octet-stream";

// One commit operation. In JSON: "op", "path", then "timestamp",
// "document", "patch" and "blob" (standard base64) when present.
struct Op {
  std::string Op;
  std::string Path;
  std::optional<Time> Timestamp;
  json::Json Document;
  std::optional<json::Patch> Patch;
  std::optional<std::string> Blob;
};
Result<std::string> MarshalJSON(const Op& op);

class Resource {
 public:
  // The node's path from the root, segments joined by "/"; "" for the root.
  const std::string& Name() const { return name_; }

  // The node at a path (one leading "/" dropped, "" is this node), or null.
  const Resource* Get(std::string_view path) const;
  // Makes the nodes along the path and sets the last one's timestamp.
  void SetTimestamp(std::string_view path, Time t);
  // Makes the nodes along the path and sets the last one's timestamp and
  // content: bytes (a blob) as "application/octet-stream", anything else as
  // "application/json". Never fails.
  Error SetContent(std::string_view path, Time t, json::File value);

  // Same instants, content types, deeply equal contents and equal children.
  bool Equal(const Resource& other) const;
  // The operations that turn older (or nothing) into this tree.
  Result<std::vector<plugin::Op>> Diff(const Resource* older) const;

  Time Timestamp;
  std::string ContentType;
  json::File Content;
  std::map<std::string, Resource> Resources;

 private:
  friend Error UnmarshalJSON(std::string_view text, Resource& r);
  Resource& walk(std::string_view path);
  std::string name_;
};

// {"timestamp", "content_type", "content" (bytes as base64 text),
// "resources"}; content and resources left out when empty.
Result<std::string> MarshalJSON(const Resource& r);
// Reads a tree; content is kept only for the two known content types (bytes
// from base64 text: "invalid binary content" for anything else). Nodes read
// back have empty names.
Error UnmarshalJSON(std::string_view text, Resource& r);

// The single "patchj", "addb" or "addd" operation for a node against its
// older version (or nothing), or none when nothing changed.
Result<std::vector<Op>> PrepareOpPatchJSON(const Resource& node, const Resource* older);
std::vector<Op> PrepareOpAddBinary(const Resource& node, const Resource* older);
std::vector<Op> PrepareOpAddDirectory(const Resource& node, const Resource* older);

}  // namespace tarqo::plugin
