/*
 * Defines the JSON keys of the versioned policy store's records and two checks on overlay type
 * texts. The key tables settle which members disappear when empty and which are written
 * regardless, and embedded records place their keys beside those of their holder. The tables do
 * not refer to the checks, so code that needs a known overlay type has to ask for it separately.
 */
#include "apis/policies/v2/policies.h"

#include "json/record.h"

namespace tarqo::apis::policies::v2 {

// The match is exact and case-sensitive: "draft" passes, "Draft" and the empty text do not.
bool ValidateOverlayType(std::string_view t) {
  return t == OverlayPublished || t == OverlayProtected || t == OverlayReview || t == OverlayDraft ||
         t == OverlayStash;
}

// Tests for the two exceptions, not for the three types that take a context, so a misspelt
// "Published" also gives true. Call ValidateOverlayType as well where the type may be unknown.
bool RequiresContext(std::string_view t) { return t != OverlayPublished && t != OverlayProtected; }

using json::OmitEmpty;

TARQO_JSON_DEFINE_FIELDS(PolicyOverlayID, {"type", &T::Type}, {"context", &T::Context});

TARQO_JSON_DEFINE_FIELDS(GitConfig,
                         {"url", &T::Url},
                         {"credentials", &T::Credentials, OmitEmpty},
                         {"path", &T::Path, OmitEmpty},
                         {"branch", &T::Branch, OmitEmpty},
                         {"protected", &T::Protected});

TARQO_JSON_DEFINE_FIELDS(ReviewConfig, {"branch_template", &T::BranchTemplate, OmitEmpty});

// published, review, read_only and sandbox are written even at their defaults, so an empty root
// shows two nulls and two false values.
TARQO_JSON_DEFINE_FIELDS(Root,
                         {"published", &T::Published},
                         {"review", &T::Review},
                         {"read_only", &T::ReadOnly},
                         {"default_context", &T::DefaultContext, OmitEmpty},
                         {"sandbox", &T::Sandbox},
                         {"propagated_path_prefixes", &T::PropagatedPathPrefixes, OmitEmpty},
                         {"labels", &T::Labels, OmitEmpty},
                         {"namespace_filter", &T::NamespaceFilter, OmitEmpty});

// Root's keys share one level with metadata, so a key added to Root must not take that name.
TARQO_JSON_DEFINE_FIELDS(RootInfo, {json::Embed, &T::Root}, {"metadata", &T::Metadata, OmitEmpty});

// These fields are optionals, so only absence drops a key: a present empty content is written as
// "", which keeps emptying a file apart from deleting it.
TARQO_JSON_DEFINE_FIELDS(PolicyFile,
                         {"content", &T::Content, OmitEmpty},
                         {"labels", &T::Labels, OmitEmpty},
                         {"revision", &T::Revision, OmitEmpty});

// Content, labels and revision are plain values here, so an empty one is left out, unlike in
// PolicyFile.
TARQO_JSON_DEFINE_FIELDS(PolicyFileInfo,
                         {"content", &T::Content, OmitEmpty},
                         {"labels", &T::Labels, OmitEmpty},
                         {"metadata", &T::Metadata, OmitEmpty},
                         {"revision", &T::Revision, OmitEmpty});

TARQO_JSON_DEFINE_FIELDS(MultiVersionFileInfo,
                         {"published", &T::Published, OmitEmpty},
                         {"review", &T::Review, OmitEmpty},
                         {"draft", &T::Draft, OmitEmpty},
                         {"stash", &T::Stash, OmitEmpty});

TARQO_JSON_DEFINE_FIELDS(RuleMetadata, {"value", &T::Metadata, OmitEmpty}, {"error", &T::Error, OmitEmpty});

TARQO_JSON_DEFINE_FIELDS(RegoMetadata, {"metadata", &T::Metadata, OmitEmpty}, {"rules", &T::Rules, OmitEmpty});

// The package's own metadata and rules stand at the top level, while each module has its own pair
// nested under its path.
TARQO_JSON_DEFINE_FIELDS(PackageInfo, {json::Embed, &T::RegoMetadata}, {"modules", &T::Modules, OmitEmpty});

TARQO_JSON_DEFINE_FIELDS(MultiVersionPackageInfo,
                         {"published", &T::Published, OmitEmpty},
                         {"protected", &T::Protected, OmitEmpty},
                         {"review", &T::Review, OmitEmpty},
                         {"draft", &T::Draft, OmitEmpty},
                         {"stash", &T::Stash, OmitEmpty});

TARQO_JSON_DEFINE_FIELDS(PoliciesCommit,
                         {json::Embed, &T::PolicyOverlayID},
                         {"message", &T::Message},
                         {"payload", &T::Payload});

// The embedded overlay is the source and gives the top-level type and context; the target repeats
// those two keys inside "to", where they cannot clash.
TARQO_JSON_DEFINE_FIELDS(PoliciesPromote,
                         {json::Embed, &T::PolicyOverlayID},
                         {"message", &T::Message},
                         {"files", &T::Files},
                         {"to", &T::To},
                         {"copy", &T::Copy});

TARQO_JSON_DEFINE_FIELDS(PoliciesUnderRoot,
                         {"files", &T::Files, OmitEmpty},
                         {"namespace", &T::Namespace, OmitEmpty});

}  // namespace tarqo::apis::policies::v2
