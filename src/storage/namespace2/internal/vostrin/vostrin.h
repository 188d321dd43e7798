// vostrin: the content store of the namespace, the StorageBackend of the
// junction type "vostrin". File contents live in commit logs of resource-tree
// snapshots: a directory whose "vostrin_log" metadata names a log roots it,
// and every file below is the resource at its path below that directory; a
// "collections" file is a log of its own whose whole snapshot is its contents.
#pragma once

#include <any>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "storage/commitlog/commitlog.h"
#include "storage/namespace2/internal/commitlog/storage_backend.h"
#include "storage/namespace2/internal/index/index.h"

namespace tarqo::namespace2::internal::vostrin {

namespace icl = ::tarqo::namespace2::internal::commitlog;

// The junction type of this backend.
inline constexpr std::string_view kJunctionType = "vostrin";

// The configuration of a "vostrin" junction. With IndexPartition the
// junction keeps its part of the index in a log of its own, read at seq.
// Shared by reference between the index's junction file and that index: a
// successful write to the partition moves seq.
class Config : public icl::JunctionConfig,
               public index::LinkedIndexGetter,
               public std::enable_shared_from_this<Config> {
 public:
  bool IndexPartition = false;
  std::string commitLog;
  std::atomic<int64_t> seq{-1};

  // null when commitLog is empty, else {"log": commitLog, "seq": seq}.
  Result<json::Json> ToJson() const override;
  std::string TypeName() const override { return "*vostrin.Config"; }
  // "vostrin={IndexPartition: %v}"
  std::string String() const;
  // The partition's index, or null without a partition log.
  Result<std::shared_ptr<index::FileIndex>> GetIndex(const Context& ctx,
                                                     std::shared_ptr<::tarqo::commitlog::Registry> registry,
                                                     const std::string& tenant,
                                                     std::shared_ptr<fs::NamespaceReadonlyProvider> provider,
                                                     const icl::Backends& backends) override;
};

// A junction configuration value (what a junction directory's contents hold).
std::any NewConfig(bool indexPartition);
// The Config a configuration value holds, or null.
std::shared_ptr<Config> AsConfig(const std::any& v);

std::shared_ptr<icl::StorageBackend> NewBackend(std::shared_ptr<::tarqo::commitlog::Registry> registry);

}  // namespace tarqo::namespace2::internal::vostrin
