// File-system operations with the error texts of Go's os and path/filepath
// packages ("mkdir /a/b: permission denied"): the working and home
// directories, absolute and relative paths, directory trees made and
// removed, and a walk over a tree that never follows symbolic links.
#pragma once

#include <sys/types.h>

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "utils/confined.h"
#include "utils/ferrors/result.h"
#include "utils/remove_on_signal.h"

namespace tarqo::fsops {

// The working directory; "getwd: %s".
Result<std::string> Getwd();
// $HOME; "$HOME is not defined" when it is empty or unset.
Result<std::string> UserHomeDir();
// The path made absolute against the working directory and cleaned.
Result<std::string> Abs(const std::string& path);
// filepath.Join: the non-empty parts joined with "/" and cleaned ("" when all are empty).
std::string Join(std::string_view a, std::string_view b);
// filepath.Dir and filepath.Base.
std::string Dir(std::string_view path);
std::string Base(std::string_view path);
// filepath.Rel: target relative to base, both made clean (and both absolute
// or both relative); "Rel: can't make %s relative to %s" otherwise.
Result<std::string> Rel(const std::string& base, const std::string& target);

// True unless the path's existence test (stat, following links) reports that
// it does not exist: permission errors and the like count as existing.
bool Exists(const std::string& path);

// Makes the directory and its missing parents with the mode; an existing
// directory is fine, anything else in the way fails ("mkdir %s: not a directory").
Error MkdirAll(const std::string& path, mode_t mode);
// Removes the path and everything below it without following links; a
// missing path is no error.
Error RemoveAll(const std::string& path);
// RemoveAll of name in the open folder dirfd; errors name shown.
Error RemoveAllAt(int dirfd, const std::string& name, const std::string& shown);
// Renames from (in fromDir) to `to` (in toDir) only where nothing is at
// `to`: 0, or the errno (EEXIST when something is there). A file system
// without RENAME_NOREPLACE gets a look first, then a plain rename.
int RenameIfAbsentAt(int fromDir, const std::string& from, int toDir, const std::string& to);
// Puts the directory `fresh` in the place of `path`: one exchange of the two
// names where the file system has it, then the old tree (now at `fresh`) is
// removed as far as it can be. Elsewhere by renames: the old one moves aside
// (into a folder ".<base>.tarqo-old-XXXXXXXX"), the fresh one moves in, and
// the old one is removed; when the second rename fails, or a signal ends
// the run between the two, the old one is moved back first. Either way path
// holds the old tree or the new one.
Error ReplaceDir(const std::string& fresh, const std::string& path);

// For tests: ReplaceDir as on a file system that refuses RENAME_EXCHANGE,
// and what it does between its two renames then.
struct ReplaceDirSeam {
  bool noExchange = false;
  std::function<void()> betweenRenames;
};
ReplaceDirSeam& ReplaceDirTestSeam();

// A working folder of this run in a user's folder: its name and path, its
// descriptor, which holds its lock (telling other runs that it is in use;
// the system lets go of it when the run ends, however it ends), and its
// removal should a signal end the run.
struct LockedDir {
  std::string name;
  std::string path;
  Fd lock;
  RemoveOnSignal onSignal;
};
// Makes and locks a new working folder in the open folder dirfd, which
// dirPath names: prefix followed by eight random characters, with mode
// (before the umask), marked as the tool's own by the file
// kWorkingFolderMark in it. The prefix is "." and "tarqo-<kind>-", a
// folder's name between them where it belongs to one
// (IsWorkingFolderName).
Result<LockedDir> MakeLockedIn(int dirfd, const std::string& dirPath, const std::string& prefix, mode_t mode);
// Removes the working folders in dirfd that MakeLockedIn made with one of
// the prefixes and that no run holds (a run ended by SIGKILL left them),
// and nothing else: a folder of such a name without the mark (the user's,
// or one an earlier version left) stays. abandoned, when given, is called
// first with each one's name and its locked descriptor.
void RemoveAbandonedIn(int dirfd, const std::string& dirPath, std::initializer_list<std::string> prefixes,
                       const std::function<void(const std::string& name, int fd)>& abandoned = {});

// The file that marks a working folder as the tool's own. Nothing that a
// package unpacks can make it there: a package member under a working
// folder's name is refused (RefuseWorkingFolderName).
inline constexpr const char* kWorkingFolderMark = ".tarqo-working-folder";
// Whether a name is one the tool gives its working folders: ".", a
// folder's name and "." or nothing, "tarqo-", a kind of lower-case letters,
// "-" and eight of [a-z0-9] (".tarqo-unpack-ab12cd34",
// ".bundle.tarqo-staging-ab12cd34").
bool IsWorkingFolderName(std::string_view name);
// Refuses a package member whose path ("/"-separated) holds a working
// folder's name: "%s is a name kept for the tool's working folders" with
// the first such segment.
Error RefuseWorkingFolderName(std::string_view path);

// A new, empty folder in which a replacement of `path` is built, and that
// Commit then puts in its place (ReplaceDir). It lies in a working folder
// beside path (".<base>.tarqo-staging-XXXXXXXX/<base>", mode 0755), which
// holds the mark beside it and, once the swap is done, the old tree until
// it is gone. Until then the working folder is removed should a signal end
// the run, and when it is dropped. While a run holds it, it holds a lock on
// it: making one first removes the working folders of path that no run
// holds any more (those a run ended by SIGKILL left, and ReplaceDir's
// ".<base>.tarqo-old-XXXXXXXX"), and no other folder.
class StagingDir {
 public:
  static Result<StagingDir> New(const std::string& path);
  StagingDir(StagingDir&& o) noexcept;
  StagingDir& operator=(StagingDir&&) = delete;
  ~StagingDir();

  const std::string& Path() const { return dir_; }
  Error Commit();

 private:
  StagingDir() = default;
  std::string target_;
  std::string work_;  // the working folder
  std::string dir_;   // the tree in it
  Fd lock_;
  RemoveOnSignal onSignal_;
  bool done_ = false;
};

// Fills the empty folder `into` with a copy of the tree at `from` (a link at
// from itself is followed): folders are made, regular files get a second
// name where the file system allows it and are copied otherwise, symbolic
// links are made anew (never followed); other kinds are left out. A missing
// `from` is an empty tree. Files are never changed in place by the link
// commands, so the two trees never see each other's writes.
Error CloneTree(const std::string& from, const std::string& into);

// What a walk reports of each entry: its path (root joined with the names
// below it), what it is, and the error of looking at it (an unreadable
// folder, an entry removed meanwhile, a link that leads nowhere or loops).
struct WalkEntry {
  std::string path;
  bool isDir = false;
  bool isRegular = false;
  // A symbolic link: without followLinks it is neither a directory nor a
  // regular file; with it, isDir and isRegular tell what it leads to (a
  // link that leads nowhere is neither).
  bool isLink = false;
  Error err;
};
struct WalkOptions {
  // Links below the root are followed, into directories too. A link that
  // leads back to a folder above it (a loop, which would never end) is an
  // entry with an error naming both; so is one that loops on itself.
  bool followLinks = false;
};
// Returned by a walk's fn for a directory: the walk goes on without it.
const Error& SkipDir();
// filepath.Walk: the root, then the entries below it in lexical order,
// directories before their contents. A root that is a symbolic link is
// followed; links below it are followed only with followLinks. An entry
// that cannot be looked at reaches fn with its error (a folder that cannot
// be read, a second time after its first report); fn returning an error
// ends the walk with it. Never throws and never loops: a walk ends.
Error Walk(const std::string& root, const std::function<Error(const WalkEntry&)>& fn, WalkOptions options = {});
// The entries of one folder, as a walk reports them, in lexical order;
// fails with "open %s: %s" or "readdirent %s: %s" naming the folder.
Result<std::vector<WalkEntry>> ReadDir(const std::string& dir, WalkOptions options = {});

// "<op> <path>: <errno text>", as Go's *PathError (ErrnoText of utils/osfile.h).
Error PathError(std::string_view op, std::string_view path, int e);

}  // namespace tarqo::fsops
