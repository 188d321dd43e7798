// The GitHub API as the pull-request check runner uses it: the records of
// check runs (with their outputs and annotations), of repositories, pull
// requests and changed files, and a small client interface for the one
// call it makes, the listing of a pull request's files. Callers hand in a
// client factory; tests hand in a fake.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "json/record.h"
#include "utils/context.h"
#include "utils/ferrors/result.h"
#include "utils/time.h"

namespace tarqo::github {

// Each field is optional, so an unset value stays distinct from an empty string or a zero. Code
// that reads one has to test it first, since dereferencing an empty optional is undefined
// behaviour.
struct CheckRunAnnotation {
  std::optional<std::string> Path;
  std::optional<std::string> BlobHRef;
  std::optional<int64_t> StartLine;
  std::optional<int64_t> EndLine;
  std::optional<int64_t> StartColumn;
  std::optional<int64_t> EndColumn;
  std::optional<std::string> AnnotationLevel;
  std::optional<std::string> Message;
  std::optional<std::string> Title;
  std::optional<std::string> RawDetails;
};
// The table ties each JSON key to a member pointer. The strings are GitHub's own key names, so a
// member can be renamed in C++ as long as its key stays the same. A new member needs a row here as
// well as its declaration.
TARQO_JSON_FIELDS(CheckRunAnnotation,
                  {"path", &T::Path, json::OmitEmpty},
                  {"blob_href", &T::BlobHRef, json::OmitEmpty},
                  {"start_line", &T::StartLine, json::OmitEmpty},
                  {"end_line", &T::EndLine, json::OmitEmpty},
                  {"start_column", &T::StartColumn, json::OmitEmpty},
                  {"end_column", &T::EndColumn, json::OmitEmpty},
                  {"annotation_level", &T::AnnotationLevel, json::OmitEmpty},
                  {"message", &T::Message, json::OmitEmpty},
                  {"title", &T::Title, json::OmitEmpty},
                  {"raw_details", &T::RawDetails, json::OmitEmpty});

struct CheckRunImage {
  std::optional<std::string> Alt;
  std::optional<std::string> ImageURL;
  std::optional<std::string> Caption;
};
TARQO_JSON_FIELDS(CheckRunImage,
                  {"alt", &T::Alt, json::OmitEmpty},
                  {"image_url", &T::ImageURL, json::OmitEmpty},
                  {"caption", &T::Caption, json::OmitEmpty});

// CheckRunAnnotation and CheckRunImage have to be defined above, because their vectors are members
// here and the field table refers to them.
struct CheckRunOutput {
  std::optional<std::string> Title;
  std::optional<std::string> Summary;
  std::optional<std::string> Text;
  std::optional<int64_t> AnnotationsCount;
  std::optional<std::string> AnnotationsURL;
  // A plain vector has no unset state: "no annotations given" and "an empty list" are the same
  // value, unlike the optional fields above. GitHub takes at most 50 annotations in one request,
  // so 120 of them need three updates: 50, 50 and 20.
  std::vector<CheckRunAnnotation> Annotations;
  std::vector<CheckRunImage> Images;
};
TARQO_JSON_FIELDS(CheckRunOutput,
                  {"title", &T::Title, json::OmitEmpty},
                  {"summary", &T::Summary, json::OmitEmpty},
                  {"text", &T::Text, json::OmitEmpty},
                  {"annotations_count", &T::AnnotationsCount, json::OmitEmpty},
                  {"annotations_url", &T::AnnotationsURL, json::OmitEmpty},
                  {"annotations", &T::Annotations, json::OmitEmpty},
                  {"images", &T::Images, json::OmitEmpty});

struct CheckRunAction {
  std::string Label;
  std::string Description;
  std::string Identifier;
};
// These rows carry no OmitEmpty flag, and the members are plain strings, because GitHub requires
// all three keys for an action.
TARQO_JSON_FIELDS(CheckRunAction,
                  {"label", &T::Label},
                  {"description", &T::Description},
                  {"identifier", &T::Identifier});

// The update of a check run.
struct UpdateCheckRunOptions {
  // The one plain string among the options, and its row below has no OmitEmpty flag. The remaining
  // fields can be left unset when an update doesn't concern them.
  std::string Name;
  std::optional<std::string> HeadBranch;
  std::optional<std::string> HeadSHA;
  std::optional<std::string> DetailsURL;
  std::optional<std::string> ExternalID;
  std::optional<std::string> Status;
  // GitHub treats a check run that is given a conclusion as completed, so this is left unset while
  // the run is still in progress.
  std::optional<std::string> Conclusion;
  std::optional<Time> CompletedAt;
  std::optional<CheckRunOutput> Output;
  std::vector<CheckRunAction> Actions;
};
TARQO_JSON_FIELDS(UpdateCheckRunOptions,
                  {"name", &T::Name},
                  {"head_branch", &T::HeadBranch, json::OmitEmpty},
                  {"head_sha", &T::HeadSHA, json::OmitEmpty},
                  {"details_url", &T::DetailsURL, json::OmitEmpty},
                  {"external_id", &T::ExternalID, json::OmitEmpty},
                  {"status", &T::Status, json::OmitEmpty},
                  {"conclusion", &T::Conclusion, json::OmitEmpty},
                  {"completed_at", &T::CompletedAt, json::OmitEmpty},
                  {"output", &T::Output, json::OmitEmpty},
                  {"actions", &T::Actions, json::OmitEmpty});

struct User {
  std::optional<std::string> Login;
};
TARQO_JSON_FIELDS(User, {"login", &T::Login, json::OmitEmpty});

struct Organization {
  std::optional<std::string> Login;
};
TARQO_JSON_FIELDS(Organization, {"login", &T::Login, json::OmitEmpty});

struct Repository {
  std::optional<std::string> Name;
  std::optional<User> Owner;
  // The type is written with its namespace because the member has the same name. Unqualified, the
  // name would change its meaning inside the struct, which compilers may reject.
  std::optional<github::Organization> Organization;
  std::optional<std::string> CloneURL;
};
TARQO_JSON_FIELDS(Repository,
                  {"name", &T::Name, json::OmitEmpty},
                  {"owner", &T::Owner, json::OmitEmpty},
                  {"organization", &T::Organization, json::OmitEmpty},
                  {"clone_url", &T::CloneURL, json::OmitEmpty});

struct PullRequestBranch {
  std::optional<std::string> Ref;
  std::optional<std::string> SHA;
  // Head and base each carry their own repository, since a pull request from a fork has its head
  // in a different one. GitHub sends null for the head repository once the fork is deleted, so
  // test this before use.
  std::optional<Repository> Repo;
};
TARQO_JSON_FIELDS(PullRequestBranch,
                  {"ref", &T::Ref, json::OmitEmpty},
                  {"sha", &T::SHA, json::OmitEmpty},
                  {"repo", &T::Repo, json::OmitEmpty});

struct PullRequest {
  // This is the number ListPullRequestFiles takes, but there it is a plain int64_t, so a caller
  // has to unwrap it first.
  std::optional<int64_t> Number;
  std::optional<PullRequestBranch> Head;
  std::optional<PullRequestBranch> Base;
};
TARQO_JSON_FIELDS(PullRequest,
                  {"number", &T::Number, json::OmitEmpty},
                  {"head", &T::Head, json::OmitEmpty},
                  {"base", &T::Base, json::OmitEmpty});

// A file that a pull request changed; Status is "added", "removed",
// "modified", "renamed", ...
struct CommitFile {
  std::optional<std::string> Filename;
  std::optional<std::string> Status;
};
TARQO_JSON_FIELDS(CommitFile,
                  {"filename", &T::Filename, json::OmitEmpty},
                  {"status", &T::Status, json::OmitEmpty});

// Paging of a list call; zero values ask for the server's defaults.
struct ListOptions {
  // GitHub counts pages from 1, and leaving the page out gives the first. With PerPage at 100, a
  // pull request of 250 files comes as pages 1, 2 and 3, holding 100, 100 and 50 files.
  int Page = 0;
  int PerPage = 0;
};

// An abstract interface, so a fake can stand in for the network. The listing call returns a single
// page and reports failure through Result; a caller that wants the whole list raises opts.Page and
// calls again. ClientFactory hands clients out as shared pointers to this base.
class Client {
 public:
  virtual ~Client() = default;
  // The files of a pull request (one page).
  virtual Result<std::vector<CommitFile>> ListPullRequestFiles(const Context& ctx, const std::string& owner,
                                                               const std::string& repo, int64_t number,
                                                               const ListOptions& opts) = 0;
};

// Makes a client for the installation the check runs for.
using ClientFactory = std::function<std::shared_ptr<Client>()>;
// Gives an installation access token.
using TokenFactory = std::function<Result<std::string>(const Context&)>;

}  // namespace tarqo::github
