// The parts of the vostrin backend shared by its read and write sides.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "storage/namespace2/internal/vostrin/vostrin.h"

namespace tarqo::namespace2::internal::vostrin {

namespace cl = ::tarqo::commitlog;

class backend : public icl::StorageBackend, public std::enable_shared_from_this<backend> {
 public:
  explicit backend(std::shared_ptr<cl::Registry> registry) : registry_(std::move(registry)) {}

  int CompareConfigs(const std::any& newer, const std::any& older) const override;
  Result<fs::FileTreePtr> PrepareExport(const Context& ctx, const std::string& tenant, const fs::FileTreePtr& old,
                                        const fs::Path& path, const fs::FilePtr& root) override;
  Error Read(const Context& ctx, const std::string& tenant, const fs::FileTreePtr& tree) override;
  Result<std::any> UnmarshalConfig(const Context& ctx, const json::Json& stored) override;
  Error ValidateConfig(const std::any& config) const override;
  Result<fs::FileTreePtr> Write(const Context& ctx, const std::string& tenant, const fs::FileTreePtr& changes,
                                const fs::FileTreePtr& index, int64_t indexSeq, const std::string& reason) override;

  const std::shared_ptr<cl::Registry>& Registry() const { return registry_; }

 private:
  std::shared_ptr<cl::Registry> registry_;
};

// The log's entry at the position a revision text names ("" or none: the
// head, for latest) as a snapshot and its revision text.
struct snapshotRevision {
  cl::CollectionsPtr snapshot;
  std::string revision;
  int64_t seq = -1;
};
Result<snapshotRevision> LoadSnapshot(const Context& ctx, cl::Registry& registry, const std::string& tenant,
                                      const std::string& log, const std::optional<std::string>& revision);

// A file that reports no current revision and the given expected revision.
fs::FilePtr WithoutCurrentRevision(fs::FilePtr file, std::optional<std::string> expected);

}  // namespace tarqo::namespace2::internal::vostrin
