// The named errors of the git layer. Callers test them with Is.
#pragma once

#include <string>

#include "utils/ferrors/error.h"

namespace tarqo::git {

// "already up-to-date": a fetch, pull or push that had nothing to transfer.
const Error& ErrAlreadyUpToDate();
// "repository already exists": the clone target already holds a repository.
const Error& ErrRepositoryAlreadyExists();
// "repository does not exist".
const Error& ErrRepositoryNotExists();
// "reference not found".
const Error& ErrReferenceNotFound();
// "file not found", "directory not found": paths missing in a commit's tree.
const Error& ErrFileNotFound();
const Error& ErrDirectoryNotFound();
// "worktree not available in a bare repository".
const Error& ErrWorktreeNotAvailable();
// "non-fast-forward update": a pull whose remote branch does not descend from the local one.
const Error& ErrNonFastForwardUpdate();
// "remote repository is empty".
const Error& ErrEmptyRemoteRepository();
// "not found": no annotated tag of that name.
const Error& ErrTagNotFound();

// "unable to %s %s: %v": a failed clone or checkout. Its cause is shown but
// not reachable: Is and As do not see through it.
struct ErrUnableToPerformOperation {
  std::string operation;
  std::string url;
  tarqo::Error err;
  std::string Message() const;
};
tarqo::Error NewErrUnableToPerformOperation(std::string operation, std::string url, tarqo::Error err);

// The URL with a password in its user information replaced by "xxxxx", and
// an scp-like remote with its password-like part ("root:xxxxx@host:/path").
std::string RedactURL(const std::string& url);

}  // namespace tarqo::git
