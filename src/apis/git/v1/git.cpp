/*
 * Binds the members of the git records to their JSON keys, which are written in the order listed
 * here.
 */
#include "apis/git/v1/git.h"

#include "json/record.h"

namespace tarqo::apis::git::v1 {

TARQO_JSON_DEFINE_FIELDS(GitCommitPolicyMetadata,
                         {"id", &T::Id},
                         {"repo", &T::Repo},
                         {"ref", &T::Ref},
                         {"commit", &T::Commit},
                         {"path", &T::Path},
                         {"timestamp", &T::Timestamp});

TARQO_JSON_DEFINE_FIELDS(SSHCredentials, {"private_key", &T::PrivateKey}, {"passphrase", &T::Passphrase});

// Only "ssh_credentials" is left out when absent, so an HTTPS repository has no such key, while an
// empty "commit" or "credentials" is still written as "".
TARQO_JSON_DEFINE_FIELDS(GitRepoConfig,
                         {"url", &T::URL},
                         {"reference", &T::Reference},
                         {"commit", &T::Commit},
                         {"credentials", &T::Credentials},
                         {"ssh_credentials", &T::SSHCredentials, json::OmitEmpty},
                         {"path", &T::Path});

TARQO_JSON_DEFINE_FIELDS(SourceControlConfig, {"origin", &T::Origin});

}  // namespace tarqo::apis::git::v1
