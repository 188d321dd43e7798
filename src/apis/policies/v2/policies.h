// Records of the versioned policy store: roots, overlays, files and the
// documentation metadata of packages.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apis/meta/v2/meta.h"
#include "json/record_decl.h"
#include "json/value.h"

namespace tarqo::apis::policies::v2 {

// A layer of a policy root: "published", "protected", "review", "draft" or "stash".
using OverlayType = std::string;
inline constexpr std::string_view OverlayPublished = "published";
inline constexpr std::string_view OverlayProtected = "protected";
inline constexpr std::string_view OverlayReview = "review";
inline constexpr std::string_view OverlayDraft = "draft";
inline constexpr std::string_view OverlayStash = "stash";

// True exactly for the five overlay types (Validate of OverlayType).
bool ValidateOverlayType(std::string_view t);
// False for "published" and "protected", true for every other text,
// unknown ones included.
bool RequiresContext(std::string_view t);

// One overlay of a policy root.
struct PolicyOverlayID {
  OverlayType Type;
  std::string Context;
};
TARQO_JSON_DECLARE_FIELDS(PolicyOverlayID);

// The git origin of a root's published layer.
struct GitConfig {
  std::string Url;
  std::string Credentials;
  std::string Path;
  std::string Branch;
  bool Protected = false;
  bool operator==(const GitConfig&) const = default;
};
TARQO_JSON_DECLARE_FIELDS(GitConfig);

struct ReviewConfig {
  std::string BranchTemplate;
  bool operator==(const ReviewConfig&) const = default;
};
TARQO_JSON_DECLARE_FIELDS(ReviewConfig);

// A policy root.
struct Root {
  std::optional<GitConfig> Published;  // null when absent
  std::optional<ReviewConfig> Review;  // null when absent
  bool ReadOnly = false;
  std::string DefaultContext;
  bool Sandbox = false;
  std::vector<std::string> PropagatedPathPrefixes;
  std::map<std::string, std::string> Labels;
  std::map<std::string, std::vector<std::string>> NamespaceFilter;
  bool operator==(const Root&) const = default;
};
TARQO_JSON_DECLARE_FIELDS(Root);

// A policy root with its metadata.
struct RootInfo {
  v2::Root Root;  // embedded
  std::optional<meta::v2::ObjectMeta> Metadata;
};
TARQO_JSON_DECLARE_FIELDS(RootInfo);

// One file written to an overlay. An absent content, labels map or revision
// differs from an empty one: an absent revision means no check, "" that the
// file must not exist yet; an entry with neither content nor labels deletes
// the file.
struct PolicyFile {
  std::optional<std::string> Content;
  std::optional<std::map<std::string, std::string>> Labels;
  std::optional<std::string> Revision;
};
TARQO_JSON_DECLARE_FIELDS(PolicyFile);

// One stored file of an overlay.
struct PolicyFileInfo {
  std::string Content;
  std::map<std::string, std::string> Labels;
  std::optional<meta::v2::ObjectMeta> Metadata;
  std::string Revision;
};
TARQO_JSON_DECLARE_FIELDS(PolicyFileInfo);

// One file in every overlay that holds it; the maps are keyed by overlay context.
struct MultiVersionFileInfo {
  std::optional<PolicyFileInfo> Published;
  std::map<std::string, PolicyFileInfo> Review;
  std::map<std::string, PolicyFileInfo> Draft;
  std::map<std::string, PolicyFileInfo> Stash;
};
TARQO_JSON_DECLARE_FIELDS(MultiVersionFileInfo);

// The documentation metadata of a rule.
using RegoDocstringMetadata = json::Object;

// The documentation metadata of one rule, written under "value", or the
// error met reading it.
struct RuleMetadata {
  RegoDocstringMetadata Metadata;
  std::string Error;
};
TARQO_JSON_DECLARE_FIELDS(RuleMetadata);

using RegoMetadataSet = std::map<std::string, RuleMetadata>;

// The metadata of a package and of its rules, by rule name.
struct RegoMetadata {
  RegoMetadataSet Metadata;
  std::map<std::string, RegoMetadataSet> Rules;
};
TARQO_JSON_DECLARE_FIELDS(RegoMetadata);

// A package's metadata and its modules' metadata, by module path (null for
// a data file).
struct PackageInfo {
  v2::RegoMetadata RegoMetadata;  // embedded
  std::map<std::string, std::optional<v2::RegoMetadata>> Modules;
};
TARQO_JSON_DECLARE_FIELDS(PackageInfo);

// One package in every overlay that holds it; the maps are keyed by overlay context.
struct MultiVersionPackageInfo {
  std::optional<PackageInfo> Published;
  std::optional<PackageInfo> Protected;
  std::map<std::string, PackageInfo> Review;
  std::map<std::string, PackageInfo> Draft;
  std::map<std::string, PackageInfo> Stash;
};
TARQO_JSON_DECLARE_FIELDS(MultiVersionPackageInfo);

// A write of files to one overlay.
struct PoliciesCommit {
  v2::PolicyOverlayID PolicyOverlayID;  // embedded
  std::string Message;
  std::map<std::string, PolicyFile> Payload;
};
TARQO_JSON_DECLARE_FIELDS(PoliciesCommit);

// A promotion of files (path to revision) from one overlay to another.
struct PoliciesPromote {
  v2::PolicyOverlayID PolicyOverlayID;  // embedded
  std::string Message;
  std::map<std::string, std::string> Files;
  std::optional<v2::PolicyOverlayID> To;  // null when absent
  bool Copy = false;
};
TARQO_JSON_DECLARE_FIELDS(PoliciesPromote);

// The files and packages under a root.
struct PoliciesUnderRoot {
  std::map<std::string, MultiVersionFileInfo> Files;
  std::map<std::string, MultiVersionPackageInfo> Namespace;
};
TARQO_JSON_DECLARE_FIELDS(PoliciesUnderRoot);

}  // namespace tarqo::apis::policies::v2
