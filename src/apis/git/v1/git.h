// Records of the git API group: where a policy file came from, and the git
// repository and source-control settings that systems and stacks refer to.
#pragma once

#include <optional>
#include <string>

#include "json/record_decl.h"
#include "utils/time.h"

namespace tarqo::apis::git::v1 {

// The git origin of a policy file; every key is always written.
struct GitCommitPolicyMetadata {
  std::string Id;
  std::string Repo;
  std::string Ref;
  std::string Commit;
  std::string Path;
  Time Timestamp;
};
TARQO_JSON_DECLARE_FIELDS(GitCommitPolicyMetadata);

// Names of stored secrets holding an SSH key and its passphrase.
struct SSHCredentials {
  std::string PrivateKey;
  std::string Passphrase;
};
TARQO_JSON_DECLARE_FIELDS(SSHCredentials);

// Git repository settings. Only one of Reference and Commit is set at a time.
struct GitRepoConfig {
  std::string URL;
  std::string Reference;
  std::string Commit;
  std::string Credentials;  // name under which stored credentials are looked up
  std::optional<v1::SSHCredentials> SSHCredentials;
  std::string Path;  // the path an import is limited to
};
TARQO_JSON_DECLARE_FIELDS(GitRepoConfig);

// Source-control settings of a system: "origin", null when absent.
struct SourceControlConfig {
  std::optional<GitRepoConfig> Origin;
};
TARQO_JSON_DECLARE_FIELDS(SourceControlConfig);

}  // namespace tarqo::apis::git::v1
