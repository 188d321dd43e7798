// Bills of materials of policy bundles: the git origins a bundle was built from.
#pragma once

#include <string>
#include <vector>

#include "apis/git/v1/git.h"
#include "json/record_decl.h"

namespace tarqo::apis::bundles::v1 {

// One git origin of a bundle (its keys at this level) and the roots it supplies.
struct RepoRoots {
  git::v1::GitCommitPolicyMetadata GitCommitPolicyMetadata;
  std::vector<std::string> Roots;
};
TARQO_JSON_DECLARE_FIELDS(RepoRoots);

// The bill of materials of a bundle.
struct SBOM {
  std::vector<RepoRoots> Origins;
};
TARQO_JSON_DECLARE_FIELDS(SBOM);

}  // namespace tarqo::apis::bundles::v1
