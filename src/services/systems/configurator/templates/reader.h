// The reading side of the stored types: listing, one type, a cached getter
// over one snapshot of the manifests, and the export of a package as a gzip
// tarball. Asset hand-out is on SystemType (assets.cpp).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "services/systems/configurator/templates/system_type.h"
#include "storage/namespace2/fs/namespace.h"

namespace tarqo::templates {

class systemTypesReaderImpl : public SystemTypesReader {
 public:
  explicit systemTypesReaderImpl(std::shared_ptr<fs::NamespaceReader> ns) : ns(std::move(ns)) {}

  // Every stored type sorted by name, newest version first; without all the
  // default selection (filterSystemTypeList).
  Result<std::vector<SystemType>> List(const Context& ctx, bool all) override;
  Result<SystemType> Get(const Context& ctx, const std::string& name, const semver::Version& version) override;
  // A getter over the manifests as they are now.
  Result<std::shared_ptr<SystemTypeGetter>> Getter(const Context& ctx) override;
  // The package folder as a gzip tarball.
  Result<std::string> Export(const Context& ctx, const std::string& name, const semver::Version& version) override;
  // Per name and major version, the newest type that is not abstract.
  Result<std::vector<SystemType>> filterSystemTypeList(const Context& ctx, const std::vector<SystemType>& types);

  std::shared_ptr<fs::NamespaceReader> ns;
};

// Reads manifests from the snapshot taken when it was made and keeps every
// type it decoded; any number of tasks may share it.
class systemTypeGetter : public SystemTypeGetter {
 public:
  systemTypeGetter(fs::FileTreePtr manifests, std::shared_ptr<fs::NamespaceReader> ns)
      : manifests(std::move(manifests)), ns(std::move(ns)) {}
  Result<SystemType> Get(const Context& ctx, const std::string& name, const semver::Version& version) override;

  std::mutex lock;  // guards cache
  fs::FileTreePtr manifests;
  std::shared_ptr<fs::NamespaceReader> ns;  // the reader's live view
  std::map<std::string, SystemType> cache;
};

std::shared_ptr<SystemTypesReader> NewSystemTypesReader(std::shared_ptr<fs::NamespaceReader> ns);

// The gzip tarball of a folder of the store: one entry per file and folder
// below it, names relative to it, modes 644 and 755 and one modification
// time. content gives a file's entry name and bytes (renamed or rendered),
// or ok=false to leave the file out.
struct ArchiveMember {
  std::string name;
  std::string data;
};
using ArchiveContent = std::function<Result<ArchiveMember>(const fs::Path& path, const fs::FilePtr& file)>;
Result<std::string> ArchiveFolder(const fs::FileTreePtr& folder, const ArchiveContent& content);

}  // namespace tarqo::templates
