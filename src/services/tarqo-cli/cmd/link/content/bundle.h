// The project's copy of its system's policy bundle: finding the latest
// policy bundle on the service, downloading it and putting its files in
// place of the local bundle directory.
#pragma once

#include <string>
#include <string_view>

#include "apis/systems/v1/bundles.h"
#include "utils/fsops.h"
#include "utils/ferrors/result.h"

namespace tarqo::link::content {

// The system has no bundle yet: "unable to find the latest bundle for
// system %s". Find it with tarqo::As<BundleNotFoundError>.
struct BundleNotFoundError {
  std::string SystemId;
};
Error NewBundleNotFoundError(const std::string& systemId);

// The first "policy" bundle in the service's list.
Result<apis::systems::v1::Bundle> FindLatestBundle(const std::string& systemId);

// Downloads the bundle and replaces the target directory with its files.
// The files are unpacked into a staging folder beside the target first and
// swapped in whole, so a failed download or archive, or a signal, leaves the
// previous bundle as it was. With stage (a staging folder of target that
// its owner commits), they are unpacked into it and the swap is left to the
// owner, who may add files first. Unless quiet, prints the two progress
// lines.
Error DownloadAndOverwriteBundle(const std::string& systemId, const apis::systems::v1::Bundle& bundle,
                                 const std::string& target, bool quiet, fsops::StagingDir* stage = nullptr);

// The unpacking half of DownloadAndOverwriteBundle, given the archive:
// member names are checked against target with sanitizeArchivePath; members
// whose joined path holds ".." and members that are not regular files are
// skipped.
Error UnpackBundle(std::string_view archive, const std::string& target, bool quiet,
                   fsops::StagingDir* stage = nullptr);

// FindLatestBundle and DownloadAndOverwriteBundle.
Error SyncBundles(const std::string& systemId, const std::string& target, bool quiet,
                  fsops::StagingDir* stage = nullptr);

// target joined with the member name, when it stays in target; otherwise
// "content filepath is tainted: <name>".
Result<std::string> sanitizeArchivePath(const std::string& target, const std::string& name);

}  // namespace tarqo::link::content
