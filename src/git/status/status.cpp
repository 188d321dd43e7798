/*
 * Maps the git status records to their JSON keys and builds the id of a status; the quoted keys
 * are the serialized format, so changing one changes what readers must expect.
 */
#include "git/status/status.h"

#include "json/record.h"
#include "utils/sprintf.h"

namespace tarqo::git::status {

TARQO_JSON_DEFINE_FIELDS(RepoConsumer,
                         {"type", &T::EntityType},
                         {"id", &T::EntityId},
                         {"reference", &T::Reference},
                         {"commit", &T::Commit},
                         {"path", &T::Path});

TARQO_JSON_DEFINE_FIELDS(GitStatus,
                         {json::Embed, &T::Status},
                         {"repo_url", &T::RepoURL},
                         {"consumer", &T::Consumer},
                         {"head_commit_sha", &T::HeadCommitSHA},
                         {"files_synced", &T::FilesSynced},
                         {"errors", &T::Errors, json::OmitEmpty},
                         {"sbom", &T::SBOM, json::OmitEmpty},
                         {"previous_timestamp", &T::PreviousTimestamp},
                         {"last_change", &T::LastChange, json::OmitEmpty},
                         {"duration", &T::Duration});

std::string GitStatus::Id() const { return Sprintf("%s/%s/%s", RepoURL, Consumer.EntityType, Consumer.EntityId); }

}  // namespace tarqo::git::status
