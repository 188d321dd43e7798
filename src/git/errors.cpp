#include "git/errors.h"

#include "nethttp/url.h"
#include "utils/redact.h"
#include "utils/sprintf.h"

namespace tarqo::git {

#define TARQO_GIT_SENTINEL(name, text)      \
  const Error& name() {                     \
    static const Error* e = new Error(Error::New(text)); \
    return *e;                              \
  }
TARQO_GIT_SENTINEL(ErrAlreadyUpToDate, "already up-to-date")
TARQO_GIT_SENTINEL(ErrRepositoryAlreadyExists, "repository already exists")
TARQO_GIT_SENTINEL(ErrRepositoryNotExists, "repository does not exist")
TARQO_GIT_SENTINEL(ErrReferenceNotFound, "reference not found")
TARQO_GIT_SENTINEL(ErrFileNotFound, "file not found")
TARQO_GIT_SENTINEL(ErrDirectoryNotFound, "directory not found")
TARQO_GIT_SENTINEL(ErrWorktreeNotAvailable, "worktree not available in a bare repository")
TARQO_GIT_SENTINEL(ErrNonFastForwardUpdate, "non-fast-forward update")
TARQO_GIT_SENTINEL(ErrEmptyRemoteRepository, "remote repository is empty")
TARQO_GIT_SENTINEL(ErrTagNotFound, "not found")
#undef TARQO_GIT_SENTINEL

std::string ErrUnableToPerformOperation::Message() const {
  // The cause may quote the URL again (a parse or transport failure).
  return Sprintf("unable to %s %s: %s", operation, RedactURL(url), MaskURLPasswords(err.Message()));
}

tarqo::Error NewErrUnableToPerformOperation(std::string operation, std::string url, tarqo::Error err) {
  ErrUnableToPerformOperation e{std::move(operation), std::move(url), std::move(err)};
  std::string msg = e.Message();
  // No cause: the payload keeps it, but the tree that Is walks ends here.
  return tarqo::Error::WithPayload(std::move(msg), std::move(e));
}

// An scp-like remote is no URL to nethttp: its password-like part is masked apart.
std::string RedactURL(const std::string& url) { return MaskOneURLPassword(nethttp::RedactURL(url)); }

}  // namespace tarqo::git
