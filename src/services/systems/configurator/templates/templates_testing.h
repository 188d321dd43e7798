// Helpers of the template tests: packages read from testdata into trees,
// manifests loaded over them, contexts with a tenant and a walker over a map.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "http/errors.h"
#include "services/systems/configurator/templates/system_type.h"
#include "services/systems/configurator/templates/template_parameters.h"
#include "storage/namespace2/fs/file.h"
#include "storage/namespace2/fs/file_tree.h"
#include "storage/namespace2/namespace2.h"
#include "types/types.h"

namespace tarqo::templates::testing {

inline std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The files of a package folder as a tree of byte files, as the import stores them.
inline fs::FileTreePtr PackageTree(const std::string& dir) {
  auto tree = fs::NewFileTree();
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    std::string text = ReadFile(e.path());
    fs::NewFile()
        ->WithContents(fs::Bytes(text.begin(), text.end()))
        ->PutInto(*tree, std::filesystem::relative(e.path(), dir).string());
  }
  return tree;
}

inline Context Tenant(std::string tenant = "acme") { return WithTenant(Context(), std::move(tenant)); }

// The manifest of a testdata package loaded with its files as the cached
// tree, as the import leaves it (a reader of an empty store beside it).
inline std::shared_ptr<SystemType> LoadPackage(const std::string& dir) {
  auto st = loadManifest(Tenant(), ReadFile(dir + "/manifest.yaml"), nullptr);
  EXPECT_TRUE(st.ok()) << st.error().Message();
  if (!st.ok()) return nullptr;
  (*st)->Namespace = namespace2::NewTreeReader(fs::NewFileTree(), 1, "acme");
  (*st)->Tree = PackageTree(dir);
  return *st;
}

// Policy files from a map of path to text.
class MapWalker : public FileTreeWalker {
 public:
  explicit MapWalker(std::map<std::string, std::string> files) : files_(std::move(files)) {}
  Error Walk(const FileVisitor& visit) override {
    for (const auto& [path, content] : files_) {
      const std::string& text = content;
      if (Error err = visit(fs::NewPath(path), [text](const Context&) -> Result<std::string> { return text; })) {
        return err;
      }
    }
    return {};
  }

 private:
  std::map<std::string, std::string> files_;
};

// The status of the HTTP error value an error carries itself, or 0.
inline int Status(const Error& err) {
  const auto* h = err.Payload<http::HttpError>();
  return h ? h->status : 0;
}

}  // namespace tarqo::templates::testing
