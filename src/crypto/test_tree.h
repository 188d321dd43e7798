// An in-memory file tree for the tests of this directory.
#pragma once

#include <map>
#include <string>

#include "crypto/digest.h"

namespace tarqo::crypto::testtree {

struct Node {
  json::File content;
  std::map<std::string, const void*> children;
  bool dir = false;
};

class Tree final : public FileTree {
 public:
  json::File File(const void* n) const override { return static_cast<const Node*>(n)->content; }
  std::map<std::string, const void*> Files(const void* n) const override { return static_cast<const Node*>(n)->children; }
  bool IsDirectory(const void* n) const override { return static_cast<const Node*>(n)->dir; }
};

}  // namespace tarqo::crypto::testtree
