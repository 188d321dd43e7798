// Helpers over the libgit2 binding for the .cpp files of this directory.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "git/auth.h"
#include "git/repository.h"
#include "gitlib/api.h"
#include "utils/ferrors/ferrors.h"

namespace tarqo::git::lg {

// libgit2's option structs as its *_INIT macros fill them. The macros name
// only the leading fields (the rest are zero), which clang would flag at
// every use.
#ifdef __clang__
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wmissing-field-initializers"
#endif
inline git_remote_create_options RemoteCreateOptions() { return GIT_REMOTE_CREATE_OPTIONS_INIT; }
inline git_fetch_options FetchOptions() { return GIT_FETCH_OPTIONS_INIT; }
inline git_push_options PushOptions() { return GIT_PUSH_OPTIONS_INIT; }
inline git_checkout_options CheckoutOptions() { return GIT_CHECKOUT_OPTIONS_INIT; }
inline git_remote_callbacks RemoteCallbacks() { return GIT_REMOTE_CALLBACKS_INIT; }
inline git_repository_init_options RepositoryInitOptions() { return GIT_REPOSITORY_INIT_OPTIONS_INIT; }
#ifdef __clang__
#pragma clang diagnostic pop
#endif

// The loaded table; callers have checked Load() at their entry point.
inline const gitlib::Api& G() { return **gitlib::Load(); }

// Owns one libgit2 object and frees it with its free function.
template <class T>
class Owned {
 public:
  using Free = void (*)(T*);
  explicit Owned(Free f) : free_(f) {}
  ~Owned() {
    if (p_) free_(p_);
  }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  T** out() { return &p_; }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
  Free free_;
};

// rc < 0: the error of the call (the operation's own when a callback raised
// one). An exception that a callback raised is thrown again here.
inline Error Check(int rc, gitlib::Operation* op = nullptr) {
  gitlib::RethrowCallbackFault();
  return rc < 0 ? gitlib::LastError(G(), rc, op) : Error();
}

inline Hash FromOid(const git_oid& oid) {
  Hash h;
  std::copy(oid.id, oid.id + 20, h.bytes.begin());
  return h;
}

inline git_oid ToOid(const Hash& h) {
  git_oid oid;
  std::copy(h.bytes.begin(), h.bytes.end(), oid.id);
  return oid;
}

// Fills the operation's context and credentials from an authentication method.
void Setup(gitlib::Operation& op, const Context& ctx, const AuthMethod* auth);

}  // namespace tarqo::git::lg

namespace tarqo::git::lg {

// The named remote of the repository's configuration, ready for a transfer
// in the direction: its URL rewritten by the url.<base>.insteadOf and
// pushInsteadOf rules and its fetch refspec (fetchSpecs gets them all).
Error OpenRemote(git_repository* repo, const std::string& name, git_direction dir, Owned<git_remote>& remote,
                 std::vector<std::string>* fetchSpecs = nullptr);

// Writes a new remote's url and fetch entries, as `git remote add` does;
// a remote of that name already there fails with GIT_EEXISTS.
Error AddRemote(git_repository* repo, const std::string& name, const std::string& url, const std::string& fetchSpec);

// Fetches the refspecs (none: the remote's configured ones) from the named
// remote. A refspec without wildcards whose source the remote lacks fails
// with "couldn't find remote ref %q". Nothing changed gives ErrAlreadyUpToDate().
// With defaultBranch, it gets the branch that the remote's HEAD names.
Error FetchRefspecs(git_repository* repo, const std::string& remote, const std::vector<std::string>& refspecs,
                    const Context& ctx, const AuthMethod* auth, bool prune, std::string* defaultBranch = nullptr);

// Pushes the refspecs to the named remote; when the remote already holds
// what they would write, ErrAlreadyUpToDate().
Error PushRefspecs(git_repository* repo, const std::string& remote, const std::vector<std::string>& refspecs,
                   const Context& ctx, const AuthMethod* auth);

// The branch that the remote's HEAD names.
Result<std::string> RemoteDefaultBranch(git_repository* repo, const std::string& remote, const Context& ctx,
                                        const AuthMethod* auth);

// Fetches the branch (empty: the remote's HEAD) and moves the checked-out
// branch to it: fast-forward only unless forced. Nothing new gives ErrAlreadyUpToDate().
Error PullBranch(git_repository* repo, const std::string& remote, const std::string& branchRef, bool force,
                 const Context& ctx, const AuthMethod* auth);

// Checks out the commit's tree into the working tree and index, once
// CheckFilesLimit has passed it, under the context and the whole deadline
// of GitTransferTimeouts(): ended by either, it stops between two files.
Error CheckoutTree(git_repository* repo, const Hash& commit, bool force, const Context& ctx);

// The bytes that one checkout or read of a commit's files expands to,
// against MaxCheckoutBytes().
class CheckoutBudget {
 public:
  // n more bytes for the object at path (shown in the error).
  Error Charge(std::string_view path, int64_t n);

 private:
  int64_t used_ = 0;
};

// One file of a tree walk: the path of its directory ("" at the top) and
// its own, its blob and the blob's size from the object header.
using FileVisit = std::function<Error(std::string_view dir, std::string_view path, const git_oid& blob, int64_t size)>;

// Walks the tree at every depth, each tree's entries in order, with a stack
// of its own. Each tree read is charged to the budget before it is read; the
// walk fails past kMaxFiles files or directories or kMaxTreeDepth levels,
// and at a path that the file systems a checkout writes to do not take
// (CheckPathLength, counted with the repository's working tree). Files are
// charged their paths and handed to visit (which charges what it takes);
// its error ends the walk. Submodule entries are passed over.
Error WalkTree(git_repository* repo, const git_oid& tree, CheckoutBudget& budget, const FileVisit& visit);

// CheckFilesLimit of a tree: every walk of it, checkout or not, on one budget.
Error CheckTreeLimit(git_repository* repo, const git_oid& tree);

// An error when the object's header shows it larger than MaxCheckoutBytes():
// libgit2 reads and parses a commit or a tag whole when it looks it up.
Error CheckObjectSize(git_repository* repo, const git_oid& id);

// Looks a commit up once CheckObjectSize passed it.
Error LookupCommit(git_repository* repo, const git_oid& id, Owned<git_commit>& out);

// The repository's working tree without its last "/"; "" when it is bare.
std::string CheckoutFolder(git_repository* repo);

// The size of an object from its header, without inflating it.
Result<int64_t> ObjectSize(git_repository* repo, const git_oid& id);

}  // namespace tarqo::git::lg

namespace tarqo::git {
// The repository record over an opened libgit2 repository (which it frees).
std::shared_ptr<Repository> MakeRepository(std::string url, git_repository* repo, std::string directory,
                                           std::shared_ptr<AuthMethod> auth);
}  // namespace tarqo::git
