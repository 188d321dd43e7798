// Helpers of the import and reader tests: a tenant's store in memory, small
// packages as maps of file name to text, tarballs of them, and a type
// information provider over a fixed set of names.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "features/flag.h"
#include "services/policies/v2/roots_controller.h"
#include "services/systems/configurator/templates/controller.h"
#include "services/systems/configurator/templates/scanner.h"
#include "services/systems/configurator/templates/templates_testing.h"
#include "services/systems/converger/policy-manager/policy_manager.h"
#include "storage/commitlog/mocks/mock_registry.h"
#include "storage/namespace2/namespace2.h"
#include "utils/gzip/gzip.h"
#include "utils/tar/tar.h"

namespace tarqo::templates::testing {

using Files = std::map<std::string, std::string>;

inline std::string Manifest(const std::string& name, const std::string& version, const std::string& extra = "") {
  return "kind: SystemTemplate\napiVersion: 1.0.0\nname: " + name + "\nversion: " + version + "\n" + extra;
}

// A gzip tarball of the files in the given order (regular entries only).
inline std::string Tarball(const std::vector<std::pair<std::string, std::string>>& files) {
  StringWriter out;
  auto [gz, release] = gzip::GetWriter(out);
  tar::TarWriter tw(gz);
  for (const auto& [name, text] : files) {
    EXPECT_FALSE(tw.Header(name, false, static_cast<int64_t>(text.size())));
    EXPECT_FALSE(tw.Data(text));
  }
  EXPECT_FALSE(tw.Close());
  EXPECT_FALSE(release());
  return out.out;
}

// A reader of a text it owns.
class OwnedReader final : public Reader {
 public:
  explicit OwnedReader(std::string data) : data_(std::move(data)), r_(data_) {}
  Result<size_t> Read(char* buf, size_t n) override { return r_.Read(buf, n); }

 private:
  std::string data_;
  StringReader r_;
};

inline std::shared_ptr<FileScanner> ScannerOf(const Files& files) {
  return NewFileStreamScanner(
      std::make_shared<OwnedReader>(Tarball(std::vector<std::pair<std::string, std::string>>(files.begin(), files.end()))));
}

// Knows the full type names it was given; records what it was asked.
class StubInfoProvider final : public SystemTypeInfoProvider {
 public:
  explicit StubInfoProvider(std::set<std::string> known = {}) : known_(std::move(known)) {}
  Result<v1::SystemTypeInfo> GetSystemType(const Context&, const std::string& name) override {
    asked.push_back(name);
    if (!known_.contains(name)) return http::NotFoundErrorf("unknown system type %s", name);
    v1::SystemTypeInfo info;
    info.TypeName = name;
    info.SystemType.Libraries = libraries;
    return info;
  }
  std::map<std::string, std::vector<v1::LibraryReference>> libraries;
  std::vector<std::string> asked;

 private:
  std::set<std::string> known_;
};

// Fails every write after the first `allowed` ones.
class FailingWriter final : public fs::NamespaceReadWriter {
 public:
  FailingWriter(std::shared_ptr<fs::NamespaceReadWriter> inner, int allowed) : inner_(std::move(inner)), left_(allowed) {}
  fs::TreeResult Read(const Context& ctx, const fs::TreeFilterPtr& f) override { return inner_->Read(ctx, f); }
  std::string Tenant() const override { return inner_->Tenant(); }
  fs::TreeResult Write(const Context& ctx, const fs::FileTreePtr& changes, const std::string& reason) override {
    if (left_-- <= 0) return fs::TreeResult{nullptr, -1, Error::New("disk on fire")};
    return inner_->Write(ctx, changes, reason);
  }

 private:
  std::shared_ptr<fs::NamespaceReadWriter> inner_;
  int left_;
};

// A tenant's store in memory with a controller over it; versioned selects
// the mode of the versioned policy store.
struct TypeStore {
  explicit TypeStore(bool versioned = false) {
    // A tenant of its own: the store status is cached per tenant.
    static std::atomic<int> next{0};
    ctx = features::WithOverride(Tenant("tenant" + std::to_string(next++)), "POLICIES_V2_ENABLED", json::Bool(versioned));
    ns = *provider->Open(ctx);
    if (versioned) {
      // The tenant's policies have moved to the versioned store.
      fs::TreeResult r = ns->Write(ctx, fs::BuildFileTree({{"system/policies-v2/migrated", std::string("true")}}), "");
      EXPECT_FALSE(r.error) << r.error.Message();
    }
    controller = Controller(ns);
  }
  std::shared_ptr<systemTypesControllerImpl> Controller(std::shared_ptr<fs::NamespaceReadWriter> rw) {
    return NewSystemTypesController(rw, pm, nullptr, policies::NewRootsController(ctx, rw));
  }

  Result<SystemType> Import(const Files& files, bool overwrite = false,
                            std::shared_ptr<SystemTypeInfoProvider> info = nullptr) {
    return controller->Create(ctx, *ScannerOf(files), overwrite, info);
  }

  fs::FileTreePtr Read() {
    fs::TreeResult r = ns->Read(ctx, nullptr);
    EXPECT_FALSE(r.error) << r.error.Message();
    return r.tree ? r.tree : fs::NewFileTree();
  }
  // The paths of every file in the store but the store's own markers, sorted.
  std::set<std::string> Paths() {
    std::set<std::string> out;
    (void)Read()->Walk([&](const fs::FileTreePtr& node, const fs::Path& p) -> Error {
      if (node->OwnFile() && node->OwnFile()->FileType() == fs::FileTypeFile && !p.String().starts_with("system/")) {
        out.insert(p.String());
      }
      return {};
    });
    return out;
  }
  std::string Text(const std::string& path) {
    fs::FilePtr f = Read()->GetFile(fs::NewPath(path));
    if (!f) return "<missing>";
    auto b = fs::BytesContents(ctx, f);
    if (b.ok() && *b) return std::string((*b)->begin(), (*b)->end());
    auto j = fs::JsonContents(ctx, f);
    return j.ok() && !j->IsAbsent() ? j->String() : "<none>";
  }

  std::shared_ptr<commitlog::mocks::MockRegistry> reg = commitlog::mocks::NewMockRegistry();
  std::shared_ptr<fs::NamespaceProvider> provider = namespace2::NewNamespaceProvider(reg);
  std::shared_ptr<systemtypes::PolicyManager> pm = policymanager::NewMockPolicyManager();
  Context ctx;
  std::shared_ptr<fs::NamespaceReadWriter> ns;
  std::shared_ptr<systemTypesControllerImpl> controller;
};

}  // namespace tarqo::templates::testing
