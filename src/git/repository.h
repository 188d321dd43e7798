// Working copies of remote git repositories: clone or reopen (NewRepository),
// and the operations on an opened repository and on its commits.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "git/auth.h"
#include "git/errors.h"
#include "utils/context.h"
#include "utils/ferrors/result.h"
#include "utils/time.h"

struct git_repository;

namespace tarqo::git {

// A commit or object id: 20 bytes.
struct Hash {
  std::array<uint8_t, 20> bytes{};
  // 40 lower-case hexadecimal digits.
  std::string String() const;
  bool IsZero() const;
  bool operator==(const Hash&) const = default;
  auto operator<=>(const Hash&) const = default;
};

// Reads hexadecimal leniently: the pairs of digits up to the first that is
// not one fill the hash from its start; the rest stays zero.
Hash HashFromHex(std::string_view text);

// A named reference and the hash it holds.
struct Reference {
  std::string Name;
  git::Hash Hash;
};

struct Remote {
  std::string Name;
  std::vector<std::string> URLs;
};

struct Signature {
  std::string Name;
  std::string Email;
  Time When;
};

// An annotated tag object.
struct Tag {
  std::string Name;
  git::Hash Hash;
  Signature Tagger;
  std::string Message;
  git::Hash Target;
};

// The working tree of a repository.
struct Worktree {
  std::string Root;
};

// A file opened in the working copy; closed when the last copy goes.
class OpenFile {
 public:
  explicit OpenFile(int fd) : fd_(std::make_shared<Fd>(fd)) {}
  int fd() const { return fd_->fd; }
  // Writes all of data; the count written and the error.
  std::pair<int64_t, Error> Write(std::string_view data) const;
  Result<std::string> ReadAll() const;
  Error Close() const;

 private:
  struct Fd {
    explicit Fd(int f) : fd(f) {}
    ~Fd();
    int fd;
  };
  std::shared_ptr<Fd> fd_;
};

class Commit {
 public:
  virtual ~Commit() = default;
  virtual Result<bool> DirExists(const std::string& path) const = 0;
  virtual Result<std::string> File(const std::string& path) const = 0;
  virtual Result<bool> FilePathExists(const std::string& path) const = 0;
  virtual Result<std::map<std::string, std::string>> Files(const std::string& prefix) const = 0;
  virtual std::string Hash() const = 0;
  // The unified diff from this commit to the other.
  virtual Result<std::string> Patch(const Commit& other) const = 0;
  virtual tarqo::Time Time() const = 0;
};

class Repository {
 public:
  virtual ~Repository() = default;
  virtual std::shared_ptr<AuthMethod> Auth() const = 0;
  virtual bool Bare() const = 0;
  virtual Error BranchCheckout(const std::string& branch, bool create, const std::string& commit) = 0;
  virtual Error BranchDelete(const std::string& branch) = 0;
  virtual Result<bool> BranchExistsLocally(const std::string& reference) = 0;
  virtual Error CheckoutRef(const Context& ctx, const std::string& reference) = 0;
  virtual Result<std::shared_ptr<git::Commit>> Commit(const Context& ctx, const std::string& reference,
                                                      const std::string& commit) = 0;
  virtual Error CommitCreate(const std::string& authorName, const std::string& authorEmail,
                             const std::string& message) = 0;
  virtual Result<std::shared_ptr<git::Commit>> CommonParent(const std::string& first, const std::string& second) = 0;
  virtual Result<std::string> DefaultRef(const Context& ctx) = 0;
  virtual Error Delete(const std::string& path) = 0;
  virtual Error DeleteDirectory() = 0;
  virtual Error DeleteLocalRef(const std::string& reference) = 0;
  virtual Error DeleteRemoteReference(const std::string& remote, const std::string& reference) = 0;
  virtual Error DeleteRemoteRefs(const Context& ctx, const std::string& remote,
                                 const std::vector<std::string>& references) = 0;
  virtual std::string Directory() const = 0;
  virtual Error Fetch(const Context& ctx, const std::string& remote, const std::vector<std::string>& refspecs) = 0;
  virtual std::pair<int64_t, Error> FileAppend(const std::string& path, std::string_view data) = 0;
  virtual Result<OpenFile> FileOpen(const std::string& path, int flags) = 0;
  virtual Result<std::string> FileRead(const std::string& path) = 0;
  virtual std::pair<int64_t, Error> FileWrite(const std::string& path, std::string_view data) = 0;
  virtual std::string Head() = 0;
  virtual std::string HeadBranchName() = 0;
  virtual std::string HeadRef() = 0;
  virtual Error IndexAdd(const std::string& path) = 0;
  virtual Result<std::vector<std::string>> ListLocalBranches() = 0;
  virtual Result<std::vector<Reference>> ListRefs() = 0;
  virtual Error Pull(const Context& ctx, const std::string& remote, const std::string& branch) = 0;
  virtual Error Push(const std::string& remote, const std::string& srcBranch, const std::string& dstBranch) = 0;
  virtual std::pair<git::Hash, Error> RefHash(const std::string& reference) = 0;
  virtual Result<git::Remote> Remote(const std::string& name) = 0;
  virtual Error RemoteAdd(const std::string& name, const std::string& url) = 0;
  virtual Result<std::vector<git::Remote>> Remotes() = 0;
  virtual Result<git::Tag> Tag(const std::string& name) = 0;
  virtual Error TagCreateAndPush(const Context& ctx, const std::string& remote, const std::string& tagName,
                                 const std::string& commit, const std::string& taggerName,
                                 const std::string& taggerEmail, const std::string& message) = 0;
  virtual Result<git::Worktree> Worktree() = 0;
};

struct RepositoryOptions {
  std::string URL;
  // None: credentials written in the URL, if any.
  std::shared_ptr<AuthMethod> Auth;
  // Empty: a new temporary directory.
  std::string Directory;
  bool Clean = false;
  std::string TempDir;
  std::string TempDirPrefix;
  // Empty: the remote's HEAD.
  std::string ReferenceName;
  bool Mirror = false;
};

// Opens the clone at Directory (pulling it) or clones, then checks out.
Result<std::shared_ptr<Repository>> NewRepository(const Context& ctx, const RepositoryOptions& options);

// Opens the repository that holds dir, looking in dir and then in each
// parent directory; ErrRepositoryNotExists() when none does. Nothing is
// fetched and the working tree is left as it is.
Result<std::shared_ptr<Repository>> PlainOpenDetect(const std::string& dir);

// The most files a checked-out commit may hold; its directories are bounded alike.
inline constexpr int64_t kMaxFiles = 100000;
// The deepest path a commit may hold, in names ("a/b/c" is 3): git's default
// maximum tree depth.
inline constexpr int kMaxTreeDepth = 2048;
// The most references one fetch may write: the advertised references its
// refspecs select (and the tags it follows) are counted before libgit2
// writes any, each a file and a reflog on disk. 100,000; tests lower it.
int64_t& MaxFetchedRefs();

// The most bytes a checkout (or Commit::Files) may expand to: its files and
// the trees read to find them, 512 MiB. LIMIT_GIT_SIZE bounds only the
// transfer, and a few bytes of pack inflate to gigabytes.
int64_t& MaxCheckoutBytes();

// Fails, before anything is written, when the commit's tree holds more than
// kMaxFiles files or directories, a path deeper than kMaxTreeDepth, a path
// that a checkout could not write (a name longer than 255 bytes, or 4,096
// bytes of path with the working tree's folder: CheckPathLength), or more
// than MaxCheckoutBytes() (sizes read from the object headers, paths
// counted too). Every checkout runs it first.
Error CheckFilesLimit(git_repository* repo, const Hash& commit);

// Removes everything in the directory and keeps it; a missing directory is no error.
Error CleanDirectory(const std::string& dir);

// The budget of one transfer call: LIMIT_GIT_SIZE megabytes. Every byte of
// its HTTP answers is charged to it; over SSH, what comes before a pack
// (the advertisement, which libgit2 holds in memory).
Context WithGitTransferLimit(const Context& ctx);

// What the packs of one transfer may inflate to, counted from the sizes they
// declare as they arrive: this many times its byte budget (2 GiB at the
// default LIMIT_GIT_SIZE). Packs over SSH are not charged to the byte
// budget: theirs is counted from LIMIT_GIT_SIZE or its default, whichever is
// larger. No commit, tag or delta result in them may exceed
// MaxCheckoutBytes().
inline constexpr int64_t kInflationRatio = 8;

// The deadlines of git transfers: an HTTP exchange, or a wait on an SSH
// connection, that moves no byte for `idle` ends, and so does one remote
// operation (a fetch with its reference updates, a push, a listing of the
// remote) or one checkout that lasts `total`; the caller's context may end
// both sooner. 30 s and 10 minutes.
struct TransferTimeouts {
  Duration total;
  Duration idle;
};
TransferTimeouts& GitTransferTimeouts();

}  // namespace tarqo::git
