// Writing below a folder whose own place has been checked, without ever
// leaving it: folders are opened one name at a time from the root's
// descriptor and never through a symbolic link, and a file is written under
// a name of its own beside its place and renamed there when complete.
// Every name and path taken here that holds a NUL, which the system would
// read as its end, fails as the system fails on a bad name: "<op> <shown>:
// invalid argument".
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

#include "utils/ferrors/result.h"
#include "utils/remove_on_signal.h"

namespace tarqo {

// A descriptor closed when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { Reset(-1); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd_(o.Release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) Reset(o.Release());
    return *this;
  }
  int get() const { return fd_; }
  // The descriptor, no longer closed by this.
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void Reset(int fd);

 private:
  int fd_;
};

// A new file in an open folder, under a random name of its own, that is to
// take its final name (Rename) once it is complete. Until then it is removed
// when dropped, and should a signal end the run; no other file is ever
// opened. Errors name `shown`, the file the caller is writing.
class TempFile {
 public:
  // Creates the file in the folder dirfd, which dirPath names (for the
  // removal on signals): its name is prefix followed by random characters,
  // so that any number of them can be made in one folder; perm less the
  // umask. Fails with "open <shown>: ...".
  static Result<TempFile> Create(int dirfd, const std::string& dirPath, const std::string& prefix, unsigned perm,
                                 std::string shown);
  // Create for a file that is to become name: hidden, named after it
  // (".<name>.tmp-XXXXXXXXXXXX", shortened for a long name).
  static Result<TempFile> CreateFor(int dirfd, const std::string& dirPath, const std::string& name, unsigned perm,
                                    std::string shown);
  TempFile(TempFile&& o) noexcept;
  TempFile& operator=(TempFile&&) noexcept;
  ~TempFile();

  int fd() const { return fd_.get(); }
  const std::string& name() const { return name_; }
  Error Write(std::string_view data);  // "write <shown>: ..."
  Error Sync();                        // "sync <shown>: ..."
  Error Close();                       // "close <shown>: ..."

  // Renames the closed file to name in dirfd (its own folder), in place of
  // whatever is there: a symbolic link there is replaced, never followed.
  // Fails with "rename <shown>: ...".
  Error Rename(int dirfd, const std::string& name) { return Rename(dirfd, dirfd, name); }
  // The same into another folder of the same file system.
  Error Rename(int fromDirfd, int toDirfd, const std::string& name);
  // The same only where nothing is at name: false when something is (the
  // file is then dropped).
  Result<bool> RenameIfAbsent(int dirfd, const std::string& name);

 private:
  TempFile() = default;
  void Drop();

  Fd fd_;
  std::string path_;  // for the removal when dropped
  std::string name_;
  std::string shown_;
  RemoveOnSignal onSignal_;
  bool placed_ = false;
};

// Where PlaceFile keeps what was at the place: nowhere (nothing was
// there), at the placed file's former name (the two changed places in one
// step), or at that name followed by "~" (where the file system cannot
// exchange two names: it got a second name there, or was copied there).
enum class Kept : unsigned char { Nothing, AtFrom, Beside };

// Moves the complete file `from` of the folder fromDirfd to `name` in
// dirfd, a folder of the same file system, in place of what is there:
// anything but a folder ("rename <shown>: is a directory"); a symbolic link
// there is replaced, never followed. What it replaces is kept in fromDirfd
// (Kept) until PutBackFile or the caller removes it, so that name holds the
// old file or the new one at every moment. The move and record(kept) are
// one RemoveOnSignal::Step, so that an undo registered there sees both or
// neither. Fails with "rename <shown>: ...", having changed nothing.
Result<Kept> PlaceFile(int fromDirfd, const std::string& from, int dirfd, const std::string& name,
                       const std::string& shown, const std::function<void(Kept)>& record);
// Takes back what PlaceFile did: the old file at name again, or the new one
// removed where there was none. "rename <shown>: ..." or "remove <shown>: ...".
// On failure the old file is still in fromDirfd, at KeptName(kept, from).
Error PutBackFile(Kept kept, int fromDirfd, const std::string& from, int dirfd, const std::string& name,
                  const std::string& shown);
// The name in fromDirfd under which PlaceFile keeps the old file.
std::string KeptName(Kept kept, const std::string& from);

// For tests: PlaceFile as on a file system that cannot exchange two names,
// and also without second names; PutBackFile failing for the file of one
// name, as on an input/output error.
struct PlaceFileSeam {
  bool noExchange = false;
  bool noLink = false;
  std::string putBackFails;
};
PlaceFileSeam& PlaceFileTestSeam();

// What ConfinedDir does with a symbolic link it meets below its root.
enum class LinksBelow {
  Refuse,   // the user's own folders: the write fails naming the link
  Replace,  // the tool's own output: the link goes, a folder or file takes its place
};

// A folder opened once (following links to it: its place has been
// checked), below which folders are reached name by name without following
// any symbolic link.
class ConfinedDir {
 public:
  static Result<ConfinedDir> Open(const std::string& root, LinksBelow links);

  // The root as given, and rel joined to it (cleaned), for messages.
  const std::string& Root() const { return root_; }
  std::string Shown(const std::string& rel) const;
  LinksBelow Links() const { return links_; }
  // The root's own descriptor, for looking (never writing) below it.
  int fd() const { return fd_.get(); }

  // The folder at rel, a relative path ("" or "." for the root itself).
  // With create, missing folders are made with mode (before the umask). A
  // symbolic link on the way is refused ("refusing to write through the
  // symbolic link %s") or, with LinksBelow::Replace, removed and made a
  // folder; anything else in the way fails ("mkdir %s: not a directory").
  // A path that is absolute or climbs out with ".." fails.
  Result<Fd> OpenDir(const std::string& rel, bool create, mode_t mode = 0755) const;
  // The folder at rel, reached as OpenDir reaches it, as a root of its own
  // whose links below are dealt with as links says (a tool's own folder in
  // a user's one: the link at its own place refused, those below replaced).
  Result<ConfinedDir> Below(const std::string& rel, LinksBelow links, bool create, mode_t mode = 0755) const;

 private:
  std::string root_;
  Fd fd_;
  LinksBelow links_ = LinksBelow::Refuse;
};

// Refuses a symbolic link at name in dirfd: "refusing to write through the
// symbolic link %s" naming shown; nothing (or anything else) there is fine.
Error RefuseLinkAt(int dirfd, const std::string& name, const std::string& shown);

// Refuses a name or path that holds a NUL: "<op> <shown>: invalid argument".
Error RefuseNul(std::string_view name, std::string_view op, std::string_view shown);

}  // namespace tarqo
