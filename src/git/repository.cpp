/*
 * Turns a repository URL into a local working copy, with the hash, file and directory helpers that
 * go with it. NewRepository checks egress, puts the transfer limit on the context and loads
 * libgit2; it then clones, or reopens and pulls when the target directory already has a .git
 * entry. A clone passes the scheme check, the choice of a cleanup, the fetch and the setting of
 * HEAD before its tree is checked out. The cleanup has to be chosen before the clone writes, since
 * the earlier state of the directory can't be read back afterwards.
 */
#include "git/repository.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "features/table.h"
#include "git/libgit.h"
#include "git/url/url.h"
#include "http/requests.h"
#include "log/log.h"
#include "net-egress-filters/filters.h"
#include "utils/rand.h"
#include "utils/osfile.h"
#include "utils/sprintf.h"
#include "utils/utf8.h"

namespace tarqo::git {

using lg::Check;
using lg::G;
using lg::Owned;

std::string Hash::String() const {
  static const char* digits = "0123456789abcdef";
  std::string s(40, '0');
  for (size_t i = 0; i < 20; i++) {
    // The high half comes first: byte 0x3f gives "3f", from 0x3f >> 4 = 3 and 0x3f & 15 = 15.
    s[2 * i] = digits[bytes[i] >> 4];
    s[2 * i + 1] = digits[bytes[i] & 15];
  }
  return s;
}

bool Hash::IsZero() const {
  for (uint8_t b : bytes) {
    if (b) return false;
  }
  return true;
}

namespace {
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

Hash HashFromHex(std::string_view text) {
  Hash h;
  // An odd last digit is dropped and digits past the fortieth are ignored, so "abc" yields the
  // single byte 0xab.
  for (size_t i = 0; i + 1 < text.size() && i / 2 < 20; i += 2) {
    int hi = HexDigit(text[i]), lo = HexDigit(text[i + 1]);
    if (hi < 0 || lo < 0) break;
    h.bytes[i / 2] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return h;
}

OpenFile::Fd::~Fd() {
  // Close() leaves -1 behind, so a descriptor already given back is not closed twice, when its
  // number might by then belong to another file.
  if (fd >= 0) ::close(fd);
}

std::pair<int64_t, Error> OpenFile::Write(std::string_view data) const {
  int64_t total = 0;
  while (total < static_cast<int64_t>(data.size())) {
    // One write may take less than it was offered, so each turn goes on from total: with 10 bytes
    // and a first write of 4, the next starts at offset 4 with 6 left.
    ssize_t n = ::write(fd_->fd, data.data() + total, data.size() - total);
    if (n < 0) {
      // An interrupted call has written nothing, so the same slice is tried again.
      if (errno == EINTR) continue;
      return {total, Errorf("write: %s", std::strerror(errno))};
    }
    total += n;
  }
  return {total, {}};
}

// Reads from the descriptor's current offset, not from the start of the file, until read returns
// 0.
Result<std::string> OpenFile::ReadAll() const {
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd_->fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errorf("read: %s", std::strerror(errno));
    }
    if (n == 0) return out;
    out.append(buf, n);
  }
}

Error OpenFile::Close() const {
  if (fd_->fd < 0) return {};
  int rc = ::close(fd_->fd);
  // Copies of an OpenFile share this Fd, so -1 marks them all as closed and makes a second Close()
  // a no-op. It is set even when close failed, because Linux may already have released the number.
  fd_->fd = -1;
  if (rc < 0) return Errorf("close: %s", std::strerror(errno));
  return {};
}

// Reads the flag from the given context and turns megabytes into bytes: 3 becomes 3145728.
Context WithGitTransferLimit(const Context& ctx) {
  // The Limiter lets exactly its maximum through: no extra byte is added here.
  return http::WithTransportLimit(ctx, features::LIMIT_GIT_SIZE().V(ctx) * 1048576);
}

// The value is built on the first call and handed out by reference, so a change made through it
// holds for later callers too.
TransferTimeouts& GitTransferTimeouts() {
  static TransferTimeouts timeouts{10 * Minute, 30 * Second};
  return timeouts;
}

// Stops at the first entry it can't remove: those already removed stay gone and the rest stay in
// place.
Error CleanDirectory(const std::string& dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return {};
    return Errorf("open %s: %s", dir, ec.message());
  }
  for (const auto& entry : it) {
    // A symbolic link is removed as a link; what it points to is left alone.
    std::filesystem::remove_all(entry.path(), ec);
    if (ec) return Errorf("unlinkat %s: %s", entry.path().string(), ec.message());
  }
  return {};
}

namespace {

// Uses lstat, so a dangling symbolic link counts as present.
bool Exists(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

// How a failed clone is undone, decided before it starts.
enum class Cleanup { None, Remove, Empty };

// Decides from what is at path now: nothing there gives Remove, an empty directory gives Empty,
// and a directory with entries gives None, so that a failed clone never deletes files that were
// there before it.
Result<Cleanup> checkIfCleanupIsNeeded(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return Cleanup::Remove;
    return Errorf("stat %s: %s", path, std::strerror(errno));
  }
  if (!S_ISDIR(st.st_mode)) return Errorf("path is not a directory: %s", path);
  std::error_code ec;
  std::filesystem::directory_iterator it(path, ec);
  if (ec) return Errorf("open %s: %s", path, ec.message());
  return it == std::filesystem::directory_iterator() ? Cleanup::Empty : Cleanup::None;
}

// Failures here are only logged, so the error that led to the cleanup stays the one the caller
// returns.
void cleanUpDir(const Context& ctx, const std::string& path, Cleanup how) {
  Error err;
  if (how == Cleanup::Remove) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    if (ec) err = Errorf("unlinkat %s: %s", path, ec.message());
  } else if (how == Cleanup::Empty) {
    err = CleanDirectory(path);
  }
  if (err) log::Warningf(ctx, "error cleaning up dir %s: %v", path, err);
}

// Auth is borrowed from the options, which must outlive these settings.
struct CloneSettings {
  std::string URL;
  const AuthMethod* Auth = nullptr;
  bool Mirror = false;
  std::string ReferenceName;
};

// Only http, https and ssh (the scp-like form included) are served; local
// paths and every other scheme are refused before libgit2 sees them.
Error CheckScheme(const std::string& u) {
  size_t sep = u.find("://");
  if (sep != std::string::npos && u.find_first_of(":/") == sep) {
    std::string scheme = u.substr(0, sep);
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (scheme == "http" || scheme == "https" || scheme == "ssh") return {};
    return Errorf("unsupported scheme %q", scheme);
  }
  if (url::IsSSH(u)) return {};
  return Errorf("unsupported scheme %q", "file");
}

// Sets HEAD after the first fetch: a branch becomes the local branch checked
// out (tracking origin), anything else a detached HEAD at its commit.
Error SetHead(git_repository* repo, const CloneSettings& s, const std::string& headRef) {
  const gitlib::Api& g = G();
  const bool branch = headRef.rfind("refs/heads/", 0) == 0;
  std::string fetched = headRef;
  // "refs/heads/" is 11 characters, so "refs/heads/main" is looked up as
  // "refs/remotes/origin/main", where the non-mirror refspec stored it. A mirror keeps the
  // remote's names.
  if (branch && !s.Mirror) fetched = "refs/remotes/origin/" + headRef.substr(11);
  Owned<git_reference> ref(g.git_reference_free);
  if (g.git_reference_lookup(ref.out(), repo, fetched.c_str()) < 0) {
    return Errorf("couldn't find remote ref %q", headRef);
  }
  Owned<git_object> target(g.git_object_free);
  Owned<git_reference> resolved(g.git_reference_free);
  // A symbolic reference has no target id of its own, so it is followed to a direct one first.
  if (Error err = Check(g.git_reference_resolve(resolved.out(), ref.get()))) return err;
  const git_oid* id = g.git_reference_target(resolved.get());
  // Has to precede the lookup below, which loads the object.
  if (Error err = lg::CheckObjectSize(repo, *id)) return err;
  Owned<git_object> obj(g.git_object_free);
  if (Error err = Check(g.git_object_lookup(obj.out(), repo, id, GIT_OBJECT_ANY))) return err;
  // An annotated tag is peeled to its commit; a reference that leads to no commit fails here.
  if (Error err = Check(g.git_object_peel(target.out(), obj.get(), GIT_OBJECT_COMMIT))) return err;
  const git_oid* commit = g.git_object_id(target.get());
  if (!branch) return Check(g.git_repository_set_head_detached(repo, commit));
  if (!s.Mirror) {
    Owned<git_reference> local(g.git_reference_free);
    // The 1 forces the update, replacing a local branch of that name.
    if (Error err = Check(g.git_reference_create(local.out(), repo, headRef.c_str(), commit, 1, "clone"))) return err;
    Owned<git_config> cfg(g.git_config_free);
    if (Error err = Check(g.git_repository_config(cfg.out(), repo))) return err;
    std::string name = headRef.substr(11);
    // With the merge key below this forms the upstream setting: for "main", branch.main.remote is
    // "origin" and branch.main.merge is "refs/heads/main".
    if (Error err = Check(g.git_config_set_string(cfg.get(), ("branch." + name + ".remote").c_str(), "origin"))) {
      return err;
    }
    if (Error err = Check(g.git_config_set_string(cfg.get(), ("branch." + name + ".merge").c_str(), headRef.c_str()))) {
      return err;
    }
  }
  return Check(g.git_repository_set_head(repo, headRef.c_str()));
}

Result<git_repository*> cloneInto(const Context& ctx, const std::string& path, const CloneSettings& s) {
  const gitlib::Api& g = G();
  // NewRepository takes this error as the signal to reopen and pull, so it must come before
  // anything is written.
  if (Exists(path + "/.git")) return ErrRepositoryAlreadyExists();
  git_repository_init_options init = lg::RepositoryInitOptions();
  init.flags = GIT_REPOSITORY_INIT_MKPATH | GIT_REPOSITORY_INIT_NO_REINIT;
  git_repository* raw = nullptr;
  if (Error err = Check(g.git_repository_init_ext(&raw, path.c_str(), &init))) return err;
  // From here an early return frees the handle; release() at the end passes it to the caller.
  std::unique_ptr<git_repository, void (*)(git_repository*)> repo(raw, g.git_repository_free);
  const char* spec = s.Mirror ? "+refs/*:refs/*" : "+refs/heads/*:refs/remotes/origin/*";
  if (Error err = lg::AddRemote(repo.get(), "origin", s.URL, spec)) return err;
  if (s.Mirror) {
    Owned<git_config> cfg(g.git_config_free);
    if (Error err = Check(g.git_repository_config(cfg.out(), repo.get()))) return err;
    if (Error err = Check(g.git_config_set_bool(cfg.get(), "remote.origin.mirror", 1))) return err;
  }
  std::vector<std::string> refspecs{spec};
  const std::string& ref = s.ReferenceName;
  if (!ref.empty() && !s.Mirror && ref.rfind("refs/heads/", 0) != 0) refspecs.push_back("+" + ref + ":" + ref);
  std::string remoteHead;
  // The remote's HEAD is asked for only when the caller named no reference.
  Error err = lg::FetchRefspecs(repo.get(), "origin", refspecs, ctx, s.Auth, false, ref.empty() ? &remoteHead : nullptr);
  // Being up to date is no failure: HEAD must still be set, and SetHead reports a reference that
  // isn't there.
  if (err && !ferrors::Is(err, ErrAlreadyUpToDate())) return err;
  std::string head = ref.empty() ? remoteHead : ref;
  if (Error e = SetHead(repo.get(), s, head)) return e;
  return repo.release();
}

// Clones into path; a failed clone leaves the path as it found it. undo
// gets what would restore it after a successful one.
Result<git_repository*> plainCloneContext(const Context& ctx, const std::string& path, const CloneSettings& s,
                                          Cleanup* undo) {
  auto cleanup = checkIfCleanupIsNeeded(path);
  if (!cleanup.ok()) return cleanup.error();
  *undo = *cleanup;
  auto repo = cloneInto(ctx, path, s);
  // An existing repository is about to be reopened, so it is exempt from the cleanup.
  if (!repo.ok() && !ferrors::Is(repo.error(), ErrRepositoryAlreadyExists())) cleanUpDir(ctx, path, *cleanup);
  return repo;
}

// The git directory and working tree of path: ".git" as a directory or a
// "gitdir: " file; without ".git", path itself as a bare repository.
Error dotGitToOSFilesystems(const std::string& path, std::string* gitDir, std::string* workTree) {
  // Made absolute by text alone, without resolving symbolic links; trailing slashes are then
  // stripped, except for the root itself.
  std::string abs = std::filesystem::absolute(path).lexically_normal().string();
  while (abs.size() > 1 && abs.back() == '/') abs.pop_back();
  std::string dot = abs + "/.git";
  struct stat st;
  if (::stat(dot.c_str(), &st) != 0) {
    if (errno != ENOENT) return Errorf("stat %s: %s", dot, std::strerror(errno));
    *gitDir = abs;
    workTree->clear();
    return {};
  }
  *workTree = abs;
  if (S_ISDIR(st.st_mode)) {
    *gitDir = dot;
    return {};
  }
  std::ifstream in(dot, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string prefix = "gitdir: ";
  if (text.rfind(prefix, 0) != 0) return Errorf(".git file has no %s prefix", prefix);
  std::string_view rest(text);
  rest.remove_prefix(prefix.size());
  // Only the first line counts. In /w/sub, "gitdir: ../.git/modules/sub" becomes
  // "/w/sub/../.git/modules/sub".
  rest = utf8::TrimSpace(rest.substr(0, rest.find('\n')));
  std::string dir(rest);
  *gitDir = !dir.empty() && dir[0] == '/' ? dir : abs + "/" + dir;
  return {};
}

}  // namespace

// Opens exactly the git directory found for path, without searching its parents, then attaches the
// working tree by hand. The 0 passed to set_workdir keeps libgit2 from writing a .git link file.
static Result<git_repository*> plainOpen(const std::string& path) {
  const gitlib::Api& g = G();
  std::string gitDir, workTree;
  if (Error err = dotGitToOSFilesystems(path, &gitDir, &workTree)) return err;
  if (!Exists(gitDir)) return ErrRepositoryNotExists();
  git_repository* repo = nullptr;
  if (Error err = Check(g.git_repository_open_bare(&repo, gitDir.c_str()))) return err;
  if (!workTree.empty()) {
    if (Error err = Check(g.git_repository_set_workdir(repo, workTree.c_str(), 0))) {
      g.git_repository_free(repo);
      return err;
    }
  }
  return repo;
}

namespace {

// Resolves HEAD and checks its tree out (CheckoutTree counts it first).
Error checkout(const Context& ctx, git_repository* repo) {
  const gitlib::Api& g = G();
  if (g.git_repository_is_bare(repo)) return ErrWorktreeNotAvailable();
  git_oid head;
  if (Error err = Check(g.git_reference_name_to_id(&head, repo, "HEAD"))) return err;
  return lg::CheckoutTree(repo, lg::FromOid(head), false, ctx);
}

// Whether a deadline or a cancellation ended the step.
bool Ended(const Error& err) { return ferrors::Is(err, DeadlineExceeded()) || ferrors::Is(err, Canceled()); }


}  // namespace

Result<std::shared_ptr<Repository>> NewRepository(const Context& ctx0, const RepositoryOptions& o) {
  if (Error err = egress::CheckFromFeatureFlags(ctx0, o.URL)) return err;
  const Context ctx = WithGitTransferLimit(ctx0);
  std::optional<std::chrono::steady_clock::time_point> start;
  if (log::V(ctx, log::kDebug)) start = std::chrono::steady_clock::now();
  // Logs the elapsed time on whichever return follows. It holds references, so ctx and start must
  // be declared before it.
  struct Timer {
    const Context& ctx;
    std::optional<std::chrono::steady_clock::time_point>& start;
    ~Timer() {
      if (!start) return;
      auto d = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - *start);
      log::Debugf(ctx, "Repository open took %s.", Duration(d.count()).String());
    }
  } timer{ctx, start};
  const std::string shown = RedactURL(o.URL);
  log::Debugf(ctx, "Synchronizing repository %s", shown);
  auto loaded = gitlib::Load();
  if (!loaded.ok()) return loaded.error();
  CloneSettings s{o.URL, o.Auth.get(), o.Mirror, o.ReferenceName};

  Cleanup undo = Cleanup::None;
  auto clone = [&](const std::string& dir) -> Result<git_repository*> {
    // Runs before the test for an existing clone, so a refused scheme also prevents a reopen and
    // pull.
    if (Error err = CheckScheme(o.URL)) return err;
    return plainCloneContext(ctx, dir, s, &undo);
  };
  // A checkout refused before it wrote keeps the clone; one that a deadline
  // ended half way through leaves the path as the clone found it.
  auto checkoutClone = [&](git_repository* repo, const std::string& dir) -> Result<std::shared_ptr<Repository>> {
    auto r = MakeRepository(o.URL, repo, dir, o.Auth);
    Error err = checkout(ctx, repo);
    if (!err) return r;
    if (Ended(err)) {
      // Our reference to the repository is dropped before its files are deleted.
      r.reset();
      cleanUpDir(ctx, dir, undo);
    }
    return NewErrUnableToPerformOperation("checkout", o.URL, err);
  };

  std::string dir = o.Directory;
  if (!dir.empty()) {
    if (!o.TempDirPrefix.empty()) return Error::New("TempDirPrefix should only be provided when Directory is not provided");
    if (o.Clean) {
      // This removes an existing .git too, so a cleaned directory is cloned afresh instead of
      // pulled.
      if (Error err = CleanDirectory(dir)) return Errorf("unable to clean directory %s: %w", dir, err);
    }
    auto repo = clone(dir);
    if (!repo.ok() && ferrors::Is(repo.error(), ErrRepositoryAlreadyExists())) {
      auto opened = plainOpen(dir);
      if (!opened.ok()) return Error::New(Sprintf("unable to open existing repository at %s", dir));
      auto r = MakeRepository(o.URL, *opened, dir, o.Auth);
      auto wt = r->Worktree();
      // A repository without a working tree is refused here, before the pull touches the network.
      if (!wt.ok()) return wt.error();
      Error err = lg::PullBranch(*opened, "origin", "", false, ctx, o.Auth.get());
      if (err && !ferrors::Is(err, ErrAlreadyUpToDate())) {
        return Errorf("unable to perform pull on worktree %v: %w", wt->Root, err);
      }
      log::Debugf(ctx, "Finished pulling %s.", shown);
      return r;
    }
    if (!repo.ok()) return NewErrUnableToPerformOperation("clone", o.URL, repo.error());
    return checkoutClone(*repo, dir);
  }
  auto tmp = MkdirTemp(o.TempDir, o.TempDirPrefix);
  if (!tmp.ok()) return Errorf("unable to create temporary directory: %w", tmp.error());
  dir = *tmp;
  log::Debugf(ctx, "Cloning repository %s into temporary directory %s", shown, dir);
  auto repo = clone(dir);
  if (!repo.ok()) return NewErrUnableToPerformOperation("clone", o.URL, repo.error());
  return checkoutClone(*repo, dir);
}

Result<std::shared_ptr<Repository>> PlainOpenDetect(const std::string& dir) {
  auto loaded = gitlib::Load();
  if (!loaded.ok()) return loaded.error();
  const gitlib::Api& g = **loaded;
  git_repository* repo = nullptr;
  int rc = g.git_repository_open_ext(&repo, dir.c_str(), 0, nullptr);
  if (rc == GIT_ENOTFOUND) return ErrRepositoryNotExists();
  if (Error err = Check(rc)) return err;
  // A bare repository has no working tree, so its git directory stands in as the directory.
  const char* wd = g.git_repository_workdir(repo);
  std::string directory = wd ? wd : g.git_repository_path(repo);
  while (directory.size() > 1 && directory.back() == '/') directory.pop_back();
  return MakeRepository("", repo, directory, nullptr);
}

}  // namespace tarqo::git
