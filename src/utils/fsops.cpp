/*
 * Wraps POSIX file calls in helpers that report failure as an Error or Result carrying the errno
 * text. Replacing a folder ties much of it together: StagingDir::New clears out abandoned working
 * folders, makes and locks a new one, the caller fills the tree in it, and Commit hands that tree
 * to ReplaceDir. Locks and the mark file decide who may delete a working folder, so making one and
 * clearing one out follow matching orders: open, lock, then write or check the mark. Walk, ReadDir
 * and CloneTree share a second path, in which List reads and sorts a folder and Look classifies
 * each entry.
 */
#include "utils/fsops.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>  // renameat2
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "utils/osfile.h"
#include "utils/paths.h"
#include "utils/rand.h"
#include "utils/remove_on_signal.h"
#include "utils/sprintf.h"

namespace tarqo::fsops {

// The errno comes in as an argument, so a caller can save it before cleanup calls that may
// overwrite it.
Error PathError(std::string_view op, std::string_view path, int e) {
  return Errorf("%s %s: %s", op, path, ErrnoText(e));
}

Result<std::string> Getwd() {
  std::vector<char> buf(4096);
  while (getcwd(buf.data(), buf.size()) == nullptr) {
    // ERANGE means only that the buffer is too small: it grows from 4096 to 8192 bytes and so on
    // until the path fits.
    if (errno != ERANGE) return Errorf("getwd: %s", ErrnoText(errno));
    buf.resize(buf.size() * 2);
  }
  return std::string(buf.data());
}

Result<std::string> UserHomeDir() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return Error::New("$HOME is not defined");
  return std::string(home);
}

Result<std::string> Abs(const std::string& path) {
  if (!path.empty() && path[0] == '/') return CleanPath(path);
  TARQO_ASSIGN_OR_RETURN(std::string wd, Getwd());
  // An empty path ends up as the working directory itself, since Join then cleans its first part
  // alone.
  return Join(wd, path);
}

std::string Join(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  // Gluing an empty a to b would give "/b" and turn a relative path into an absolute one.
  if (a.empty()) return CleanPath(b);
  if (b.empty()) return CleanPath(a);
  std::string s(a);
  s += '/';
  s += b;
  return CleanPath(s);
}

std::string Dir(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slash is kept in the cut so that "/a" gives "/" and not an empty string; CleanPath drops
  // it from longer paths.
  return CleanPath(path.substr(0, slash + 1));
}

std::string Base(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // A path of slashes alone has shrunk to "/" by now; without this case the cut after the last
  // slash would return an empty name.
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Compares the two clean paths segment by segment, then climbs out of what is left of base and
// down into what is left of target. For base "a/b/c" and target "a/d" the shared "a" is passed,
// "b/c" remains with one slash, and the result is "../../d". It works on text alone, so links on
// the disk play no part.
Result<std::string> Rel(const std::string& basePath, const std::string& targetPath) {
  std::string base = CleanPath(basePath);
  std::string targ = CleanPath(targetPath);
  if (targ == base) return std::string(".");
  if (base == ".") base = "";
  bool baseSlashed = !base.empty() && base[0] == '/';
  bool targSlashed = !targ.empty() && targ[0] == '/';
  if (baseSlashed != targSlashed) return Errorf("Rel: can't make %s relative to %s", targetPath, basePath);
  size_t bl = base.size(), tl = targ.size();
  size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  // b0 and t0 mark where the current segments start, bi and ti where they end. The paths are known
  // to differ, so some pair of segments must differ and end the loop; a path that has run out
  // supplies an empty segment.
  while (true) {
    while (bi < bl && base[bi] != '/') bi++;
    while (ti < tl && targ[ti] != '/') ti++;
    if (targ.compare(t0, ti - t0, base, b0, bi - b0) != 0) break;
    if (bi < bl) bi++;
    if (ti < tl) ti++;
    b0 = bi;
    t0 = ti;
  }
  // Climbing out of ".." would need the name of the folder it left, which the text does not hold.
  if (base.compare(b0, bi - b0, "..") == 0) {
    return Errorf("Rel: can't make %s relative to %s", targetPath, basePath);
  }
  if (b0 != bl) {
    // One ".." leaves the last remaining segment of base, and each slash among the remaining ones
    // stands for one more.
    size_t seps = static_cast<size_t>(std::count(base.begin() + static_cast<long>(b0), base.end(), '/'));
    std::string out = "..";
    for (size_t i = 0; i < seps; i++) out += "/..";
    if (t0 != tl) out += "/" + targ.substr(t0);
    return out;
  }
  return targ.substr(t0);
}

bool Exists(const std::string& path) {
  struct stat st;
  // errno is read only when stat failed. A link that leads nowhere gives ENOENT and so does not
  // exist here.
  return stat(path.c_str(), &st) == 0 || errno != ENOENT;
}

Error MkdirAll(const std::string& path, mode_t mode) {
  struct stat st;
  // stat follows links, so a link to a directory counts as the directory.
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return PathError("mkdir", path, ENOTDIR);
  }
  // With its end slashes left on, "/a/b/" would give "/a/b" as its own parent.
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  size_t slash = trimmed.rfind('/');
  // The recursion stops at a name without a slash or directly below the root, whose parents need
  // no making.
  if (slash != std::string::npos && slash > 0) {
    TARQO_RETURN_IF_ERROR(MkdirAll(trimmed.substr(0, slash), mode));
  }
  if (mkdir(path.c_str(), mode) != 0) {
    int e = errno;
    // Another process may have made the directory since the first look, which is as good as making
    // it here. The errno of mkdir is saved because lstat may overwrite it.
    if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return PathError("mkdir", path, e);
  }
  return {};
}

namespace {

// Removes everything below the open directory fd, never following links.
Error RemoveBelow(int dirfd, const std::string& path) {
  // On success the stream takes over dirfd and closedir closes it, so this function owns the
  // descriptor it is given on every path and callers must not close it again.
  DIR* d = fdopendir(dirfd);
  if (d == nullptr) {
    int e = errno;
    close(dirfd);
    return PathError("open", path, e);
  }
  // The names are gathered before anything is removed, since deleting entries while readdir is
  // under way can change what it returns.
  std::vector<std::string> names;
  while (dirent* ent = readdir(d)) {
    std::string_view n = ent->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  Error first;
  for (const std::string& name : names) {
    std::string child = path + "/" + name;
    // Tries the plain unlink first and learns from its errno whether the entry may be a directory,
    // which saves a stat for each file. ENOENT means that someone else removed it already.
    if (unlinkat(dirfd, name.c_str(), 0) == 0 || errno == ENOENT) continue;
    if (errno != EISDIR && errno != EPERM) {
      if (!first) first = PathError("unlinkat", child, errno);
      continue;
    }
    // O_NOFOLLOW makes the open fail if the name has become a link meanwhile, so the removal stays
    // inside the tree.
    int sub = openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) {
      if (!first) first = PathError("unlinkat", child, errno);
      continue;
    }
    Error err = RemoveBelow(sub, child);
    // Only the first error is kept and the rest of the tree is still tried. The rmdir below may
    // then fail because the folder is not empty, but the error that caused it is the one returned.
    if (err && !first) first = err;
    if (unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT && !first) {
      first = PathError("unlinkat", child, errno);
    }
  }
  closedir(d);
  return first;
}

}  // namespace

Error RemoveAllAt(int dirfd, const std::string& name, const std::string& shown) {
  // A NUL inside name would end it early in c_str(), and the calls below would act on another
  // entry.
  TARQO_RETURN_IF_ERROR(RefuseNul(name, "unlinkat", shown));
  struct stat st;
  if (fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? Error() : PathError("lstat", shown, errno);
  }
  // The look did not follow links, so a link to a directory is unlinked here and its target is
  // left alone.
  if (!S_ISDIR(st.st_mode)) {
    if (unlinkat(dirfd, name.c_str(), 0) != 0 && errno != ENOENT) return PathError("unlinkat", shown, errno);
    return {};
  }
  int fd = openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return PathError("open", shown, errno);
  TARQO_RETURN_IF_ERROR(RemoveBelow(fd, shown));
  if (unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return PathError("unlinkat", shown, errno);
  }
  return {};
}

int RenameIfAbsentAt(int fromDir, const std::string& from, int toDir, const std::string& to) {
  if (renameat2(fromDir, from.c_str(), toDir, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  // EINVAL comes from a file system that does not know the flag and ENOSYS from a kernel without
  // the call; other errors are the real answer.
  if (errno != EINVAL && errno != ENOSYS) return errno;
  struct stat st;
  // A plain rename would replace a file at the target. Not following links makes even a dangling
  // one count as something there.
  if (fstatat(toDir, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
  return renameat(fromDir, from.c_str(), toDir, to.c_str()) == 0 ? 0 : errno;
}

Error RemoveAll(const std::string& path) {
  if (path.empty()) return {};
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return errno == ENOENT ? Error() : PathError("lstat", path, errno);
  if (!S_ISDIR(st.st_mode)) {
    if (unlink(path.c_str()) != 0 && errno != ENOENT) return PathError("unlinkat", path, errno);
    return {};
  }
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return PathError("open", path, errno);
  TARQO_RETURN_IF_ERROR(RemoveBelow(fd, path));
  if (rmdir(path.c_str()) != 0 && errno != ENOENT) return PathError("unlinkat", path, errno);
  return {};
}

namespace {

// These 36 characters match the 36 in RandomSuffix, and the checks on names use the same set, so a
// change here has to reach RandInt63n's argument too.
constexpr char kSuffixChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
constexpr size_t kSuffixLen = 8;

std::string RandomSuffix() {
  std::string s;
  for (size_t i = 0; i < kSuffixLen; i++) s += kSuffixChars[RandInt63n(36)];
  return s;
}

// Whether name is prefix followed by a suffix of RandomSuffix's making.
bool MadeBeside(std::string_view name, std::string_view prefix) {
  // The exact length is part of the test: ".a.tarqo-old-" has 13 characters, so only names of 21
  // can match it.
  if (name.size() != prefix.size() + kSuffixLen || name.substr(0, prefix.size()) != prefix) return false;
  return name.substr(prefix.size()).find_first_not_of(kSuffixChars) == std::string_view::npos;
}

// The working folders beside base: a staging tree, and an old tree moved
// aside by a swap. Named so that no user's folder looks like one, since
// those that no run holds are removed; the base is cut short so that the
// name stays within the system's limit.
std::string BesidePrefix(const std::string& base, std::string_view kind) {
  // With the cut at 200, the longest staging name is 1 + 200 + 7 + 7 + 1 + 8 = 224 bytes, below
  // the usual limit of 255.
  return "." + base.substr(0, 200) + ".tarqo-" + std::string(kind) + "-";
}

// Takes the lock of a working folder: held, it tells other runs that the
// folder is in use; the system lets go of it when the run ends, however.
bool LockFolder(int fd) {
  // LOCK_NB makes a lock held elsewhere fail at once. flock belongs to the open file description,
  // so a second open of the folder in this same process is refused as well.
  while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

// A new working folder of the kind beside path, made and locked.
Result<LockedDir> MakeLockedBeside(const std::string& path, std::string_view kind) {
  std::string clean = CleanPath(path);
  std::string dir = Dir(clean);
  Fd dirfd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dirfd.get() < 0) return PathError("open", dir, errno);
  // Lying beside path, the folder is normally on the same file system, which rename needs.
  return MakeLockedIn(dirfd.get(), dir, BesidePrefix(Base(clean), kind), 0755);
}

// Removes the working folders beside path that no run holds, and nothing
// else: only names of MakeLockedBeside's making.
void RemoveAbandonedBeside(const std::string& path) {
  std::string clean = CleanPath(path);
  std::string dir = Dir(clean);
  std::string base = Base(clean);
  const std::string oldPrefix = BesidePrefix(base, "old");
  Fd dirfd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Nothing is reported here; StagingDir::New opens the same parent again right after and returns
  // the error from there.
  if (dirfd.get() < 0) return;
  RemoveAbandonedIn(dirfd.get(), dir, {BesidePrefix(base, "staging"), oldPrefix},
                    [&](const std::string& name, int fd) {
                      // A swap that a run killed outright left half done: the
                      // old tree goes back to its place, where nothing took it.
                      if (name.rfind(oldPrefix, 0) == 0) (void)RenameIfAbsentAt(fd, base, dirfd.get(), base);
                    });
}

}  // namespace

bool IsWorkingFolderName(std::string_view name) {
  // The shortest name has 17 characters: the dot, "tarqo-", a kind of one letter, a dash and the
  // suffix.
  if (name.size() < 1 + 6 + 1 + 1 + kSuffixLen || name[0] != '.') return false;
  const size_t dash = name.size() - kSuffixLen - 1;
  if (name[dash] != '-' || name.substr(dash + 1).find_first_not_of(kSuffixChars) != std::string_view::npos) {
    return false;
  }
  // Reads the kind backwards from the dash. In ".tarqo-old-ab12cd34" dash is 10 and kind stops at
  // 7, just after "tarqo-", which leaves the dot at 0.
  size_t kind = dash;
  while (kind > 0 && name[kind - 1] >= 'a' && name[kind - 1] <= 'z') kind--;
  // An empty kind is no name of the tool's, and a kind starting before 7 would make the index kind
  // - 7 wrap around.
  if (kind == dash || kind < 7) return false;
  return name.substr(kind - 6, 6) == "tarqo-" && name[kind - 7] == '.';
}

Error RefuseWorkingFolderName(std::string_view path) {
  for (size_t at = 0; at <= path.size();) {
    // Without a further slash find gives npos, which min turns into the end of the path; at then
    // becomes size + 1 and ends the loop.
    size_t end = std::min(path.find('/', at), path.size());
    std::string_view segment = path.substr(at, end - at);
    if (IsWorkingFolderName(segment)) return Errorf("%s is a name kept for the tool's working folders", segment);
    at = end + 1;
  }
  return {};
}

Result<LockedDir> MakeLockedIn(int dirfd, const std::string& dirPath, const std::string& prefix, mode_t mode) {
  for (int attempt = 0; attempt < 100; attempt++) {
    LockedDir made;
    made.name = prefix + RandomSuffix();
    made.path = Join(dirPath, made.name);
    // Registered first: a signal between the two never leaves the folder behind.
    made.onSignal = RemoveOnSignal(made.path);
    if (mkdirat(dirfd, made.name.c_str(), mode) != 0) {
      int e = errno;
      // After a failed mkdir the name may belong to another run, and a signal must not remove that
      // folder.
      made.onSignal.Release();
      if (e != EEXIST) return PathError("mkdir", made.path, e);
      continue;
    }
    made.lock.Reset(openat(dirfd, made.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // ENOENT falls through to the next attempt, since the folder was removed between mkdir and
    // open.
    if (made.lock.get() < 0 && errno != ENOENT) return PathError("open", made.path, errno);
    // Another run clearing out abandoned folders may have taken it first,
    // or removed it already: then it is theirs, and another name is tried.
    struct stat st;
    // The link count is checked after the lock is taken, because an open descriptor keeps a
    // removed directory alive and its lock can still be had.
    if (made.lock.get() >= 0 && LockFolder(made.lock.get()) && fstat(made.lock.get(), &st) == 0 && st.st_nlink > 0) {
      // Marked as the tool's own before anything is put in it.
      Fd mark(openat(made.lock.get(), kWorkingFolderMark, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (mark.get() >= 0) return made;
      // The errno is saved before the removal can overwrite it. The mark could not be made, so the
      // folder is still empty and a plain rmdir is enough.
      int e = errno;
      (void)unlinkat(dirfd, made.name.c_str(), AT_REMOVEDIR);
      made.onSignal.Release();
      return PathError("open", Join(made.path, kWorkingFolderMark), e);
    }
    made.onSignal.Release();
  }
  return Errorf("mkdir %s: too many attempts", Join(dirPath, prefix + "*"));
}

void RemoveAbandonedIn(int dirfd, const std::string& dirPath, std::initializer_list<std::string> prefixes,
                       const std::function<void(const std::string& name, int fd)>& abandoned) {
  auto names = ReadDirNamesAt(dirfd, dirPath);
  if (!names.ok()) return;
  for (const std::string& name : *names) {
    if (std::none_of(prefixes.begin(), prefixes.end(), [&](const std::string& p) { return MadeBeside(name, p); })) {
      continue;
    }
    Fd fd(openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // The lock fails while another run holds the folder. Once taken, it is held by fd until the
    // removal below is over, which keeps other runs from clearing the same folder.
    if (fd.get() < 0 || !LockFolder(fd.get())) continue;
    struct stat st;
    // A link or a directory under the mark's name does not count as the mark.
    if (fstatat(fd.get(), kWorkingFolderMark, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    // Runs before the removal so that it can still move contents out of the folder.
    if (abandoned) abandoned(name, fd.get());
    (void)RemoveAllAt(dirfd, name, Join(dirPath, name));
  }
}

ReplaceDirSeam& ReplaceDirTestSeam() {
  // Never freed, so it outlives other statics at exit. It is shared by the whole process: a test
  // that sets it changes later ReplaceDir calls until it is set back.
  static auto* seam = new ReplaceDirSeam();
  return *seam;
}

Error ReplaceDir(const std::string& fresh, const std::string& path) {
  struct stat st;
  // lstat looks at path itself, so a link there is replaced as a link and not followed.
  if (lstat(path.c_str(), &st) == 0) {
    const ReplaceDirSeam& seam = ReplaceDirTestSeam();
    // One exchange where the file system has it: path is never missing, and
    // the old tree leaves under the fresh one's name.
    if (!seam.noExchange &&
        renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) == 0) {
      (void)RemoveAll(fresh);
      return {};
    }
    // An exchange that failed for whatever reason leads here, not just one that the file system
    // lacks.
    TARQO_ASSIGN_OR_RETURN(LockedDir aside, MakeLockedBeside(path, "old"));
    std::string moved = aside.path + "/" + Base(path);
    // Should the run end between the two renames, the old tree goes back
    // to its place before its folder is removed.
    RemoveOnSignal back = RemoveOnSignal::RenameBack(moved, path);
    if (rename(path.c_str(), moved.c_str()) != 0) {
      int e = errno;
      // Nothing has moved yet, so there is nothing for a signal to put back.
      back.Release();
      (void)RemoveAll(aside.path);
      return Errorf("rename %s %s: %s", path, moved, ErrnoText(e));
    }
    if (seam.betweenRenames) seam.betweenRenames();
    if (rename(fresh.c_str(), path.c_str()) != 0) {
      int e = errno;
      (void)rename(moved.c_str(), path.c_str());
      back.Release();
      (void)RemoveAll(aside.path);
      return Errorf("rename %s %s: %s", fresh, path, ErrnoText(e));
    }
    // The new tree is at path from here on, so a signal must no longer move the old one over it.
    back.Release();
    (void)RemoveAll(aside.path);  // the swap is done; what is left aside is only clutter
    return {};
  }
  // errno is still that of the lstat above. With nothing at path a single rename does the job.
  if (errno != ENOENT) return PathError("lstat", path, errno);
  if (rename(fresh.c_str(), path.c_str()) != 0) return Errorf("rename %s %s: %s", fresh, path, ErrnoText(errno));
  return {};
}

Result<StagingDir> StagingDir::New(const std::string& path) {
  // Goes first because it may put an old tree back at path, which Commit then finds and replaces.
  RemoveAbandonedBeside(path);
  TARQO_ASSIGN_OR_RETURN(LockedDir made, MakeLockedBeside(path, "staging"));
  StagingDir s;
  s.target_ = path;
  // From here s owns the folder: the early return below drops s, and its destructor removes the
  // folder.
  s.work_ = std::move(made.path);
  s.lock_ = std::move(made.lock);
  s.onSignal_ = std::move(made.onSignal);
  // The tree is named after its target, never after the mark beside it.
  std::string base = Base(CleanPath(path));
  // The mark already lies in the working folder, and a directory of the same name could not be
  // made beside it.
  if (base == kWorkingFolderMark) base = "tree";
  s.dir_ = Join(s.work_, base);
  if (mkdirat(s.lock_.get(), base.c_str(), 0755) != 0) return PathError("mkdir", s.dir_, errno);
  return s;
}

StagingDir::StagingDir(StagingDir&& o) noexcept
    : target_(std::move(o.target_)),
      work_(std::move(o.work_)),
      dir_(std::move(o.dir_)),
      lock_(std::move(o.lock_)),
      onSignal_(std::move(o.onSignal_)),
      done_(o.done_) {
  // The source gives up the folder; otherwise its destructor would remove the tree that the new
  // object now holds.
  o.done_ = true;
}

StagingDir::~StagingDir() {
  // Runs before the members are destroyed, so the lock is still held while the folder goes.
  if (!done_) (void)RemoveAll(work_);
}

Error StagingDir::Commit() {
  // On failure done_ stays false and the destructor removes the staged tree. After success Path()
  // still gives the old staging path, though the tree is now at target_.
  TARQO_RETURN_IF_ERROR(ReplaceDir(dir_, target_));
  done_ = true;
  (void)RemoveAll(work_);  // the swap is done; what is left is the old tree, if anything
  return {};
}

Error CloneTree(const std::string& from, const std::string& into) {
  struct stat st;
  // Only a missing tree counts as empty; other failures come back through Walk's first report.
  if (stat(from.c_str(), &st) != 0 && errno == ENOENT) return {};
  const std::string root = CleanPath(from);
  return Walk(root, [&](const WalkEntry& e) -> Error {
    if (e.err) return e.err;
    if (e.path == root) return {};
    // For root "/src", "/src/a" gives into + "/a". Root "/" is itself the slash that the rest
    // needs, so nothing is cut off.
    const std::string to = into + e.path.substr(root == "/" ? 0 : root.size());
    if (e.isDir) {
      // Walk reports a folder before its contents, so the parent of each entry is already there.
      if (mkdir(to.c_str(), 0755) != 0) return PathError("mkdir", to, errno);
      return {};
    }
    if (e.isLink) {
      std::string target(4096, '\0');
      ssize_t n = readlink(e.path.c_str(), target.data(), target.size());
      if (n < 0) return PathError("readlink", e.path, errno);
      // readlink writes no ending NUL, so the string is cut to the length it returned.
      target.resize(static_cast<size_t>(n));
      if (symlink(target.c_str(), to.c_str()) != 0) return PathError("symlink", to, errno);
      return {};
    }
    if (!e.isRegular) return {};
    if (link(e.path.c_str(), to.c_str()) == 0) return {};
    // Where a second name cannot be made (another user's file, too many names): a copy.
    Fd in(open(e.path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (in.get() < 0) return PathError("open", e.path, errno);
    struct stat ist;
    // The name may have changed kind since Walk looked at it. O_NONBLOCK keeps the open from
    // waiting on a FIFO, and this check then leaves it out.
    if (fstat(in.get(), &ist) != 0 || !S_ISREG(ist.st_mode)) return {};
    // O_EXCL refuses to write over an existing entry, and the mask drops the set-user, set-group
    // and sticky bits.
    Fd out(open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, ist.st_mode & 0777));
    if (out.get() < 0) return PathError("open", to, errno);
    char buf[64 * 1024];
    while (true) {
      ssize_t n = read(in.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return PathError("read", e.path, errno);
      if (n == 0) break;
      // write may take less than asked: of 65536 bytes it may take 40000, and the next round
      // writes the other 25536.
      for (ssize_t done = 0; done < n;) {
        ssize_t w = write(out.get(), buf + done, static_cast<size_t>(n - done));
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return PathError("write", to, errno);
        done += w;
      }
    }
    // Closed by hand because some file systems report a failed write only at close.
    if (close(out.Release()) != 0) return PathError("close", to, errno);
    return {};
  });
}

namespace {

// Inode numbers are unique only within one file system, so the device is part of the identity.
struct DirId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const DirId&) const = default;
};

// An entry looked at, with the identity of what it is (to find loops).
struct Found {
  WalkEntry entry;
  DirId id;
};

Found Look(std::string path, bool follow) {
  Found f;
  f.entry.path = std::move(path);
  const char* p = f.entry.path.c_str();
  struct stat st;
  if (lstat(p, &st) != 0) {
    f.entry.err = PathError("lstat", f.entry.path, errno);
    return f;
  }
  if (S_ISLNK(st.st_mode)) {
    f.entry.isLink = true;
    if (!follow) return f;
    // A link that leads nowhere stays a link; one to itself fails here
    // ("too many levels of symbolic links").
    if (stat(p, &st) != 0) {
      if (errno != ENOENT) f.entry.err = PathError("stat", f.entry.path, errno);
      return f;
    }
  }
  f.entry.isDir = S_ISDIR(st.st_mode);
  f.entry.isRegular = S_ISREG(st.st_mode);
  // After a followed link st holds the target's data, so the identity is that of the folder it
  // leads to, which is what loop detection compares.
  f.id = {st.st_dev, st.st_ino};
  return f;
}

Result<std::vector<Found>> List(const std::string& dir, bool follow) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return PathError("open", dir, errno);
  std::vector<std::string> names;
  int readErr = 0;
  while (true) {
    // readdir returns null both at the end and on failure; only an errno cleared beforehand tells
    // them apart.
    errno = 0;
    dirent* ent = readdir(d);
    if (ent == nullptr) {
      readErr = errno;
      break;
    }
    std::string_view n = ent->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  closedir(d);
  if (readErr != 0) return PathError("readdirent", dir, readErr);
  std::sort(names.begin(), names.end());
  std::vector<Found> out;
  out.reserve(names.size());
  const std::string prefix = !dir.empty() && dir.back() == '/' ? dir : dir + "/";
  // An entry that cannot be looked at does not fail the list; it carries its own error.
  for (const std::string& name : names) out.push_back(Look(prefix + name, follow));
  return out;
}

// The folders from the root down to the one being walked.
using Chain = std::vector<std::pair<DirId, std::string>>;

Error WalkDir(const WalkEntry& dir, const std::function<Error(const WalkEntry&)>& fn, bool follow, Chain& chain) {
  // The whole folder is listed before fn sees its first entry, so what fn adds or removes beside
  // that entry does not change this list.
  auto list = List(dir.path, follow);
  if (!list.ok()) {
    WalkEntry failed = dir;
    failed.err = list.error();
    // This is the folder's second report. If fn returns no error, the walk goes on with the next
    // sibling.
    return fn(failed);
  }
  for (Found& f : *list) {
    if (!f.entry.err && f.entry.isDir) {
      // Only folders above this one are compared, so two links to the same folder are both walked,
      // while one leading upwards is stopped.
      auto again = std::find_if(chain.begin(), chain.end(), [&](const auto& c) { return c.first == f.id; });
      if (again != chain.end()) {
        f.entry.err = Errorf("%s leads back to %s: a symbolic link loop", f.entry.path, again->second);
      }
    }
    Error err = fn(f.entry);
    // Tested before the general error check, which would end the walk. For a file it merely moves
    // on to the next entry.
    if (err.SameAs(SkipDir())) continue;
    if (err) return err;
    if (f.entry.err || !f.entry.isDir) continue;
    chain.emplace_back(f.id, f.entry.path);
    err = WalkDir(f.entry, fn, follow, chain);
    // Popped before the error check so that the chain again ends at the current folder.
    chain.pop_back();
    if (err) return err;
  }
  return {};
}

}  // namespace

const Error& SkipDir() {
  static const Error* skip = new Error(Error::New("skip this directory"));
  return *skip;
}

Error Walk(const std::string& root, const std::function<Error(const WalkEntry&)>& fn, WalkOptions options) {
  // The root is the caller's choice and is followed when it is a link.
  Found top = Look(root, true);
  if (top.entry.err) return fn(top.entry);
  Error err = fn(top.entry);
  if (err.SameAs(SkipDir())) return {};
  if (err || !top.entry.isDir) return err;
  // The root's identity starts the chain, so a link back to the root is caught as well.
  Chain chain{{top.id, root}};
  return WalkDir(top.entry, fn, options.followLinks, chain);
}

Result<std::vector<WalkEntry>> ReadDir(const std::string& dir, WalkOptions options) {
  TARQO_ASSIGN_OR_RETURN(std::vector<Found> found, List(dir, options.followLinks));
  std::vector<WalkEntry> out;
  out.reserve(found.size());
  for (Found& f : found) out.push_back(std::move(f.entry));
  return out;
}

}  // namespace tarqo::fsops
