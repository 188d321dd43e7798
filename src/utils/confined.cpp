/*
 * Reaches folders and puts files in place relative to open descriptors. ConfinedDir walks from its
 * root to a folder, and a TempFile made there is written, synced, closed and then renamed to its
 * final name. PlaceFile instead moves a finished file over an old one and keeps the old one, so
 * that PutBackFile can undo the move with the Kept value it returned. A TempFile that was not
 * placed removes itself, and its signal registration covers the same span. Failures come back as
 * errors naming the path shown to the user.
 */
#include "utils/confined.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "utils/fsops.h"
#include "utils/osfile.h"
#include "utils/paths.h"
#include "utils/rand.h"
#include "utils/sprintf.h"

namespace tarqo {

// Passing -1 just closes. The descriptor already held must not be passed: it would be closed and
// then kept.
void Fd::Reset(int fd) {
  if (fd_ >= 0) close(fd_);
  fd_ = fd;
}

namespace {

// Twelve characters out of 36 give 36^12, about 4.7e18 names, so a clash is rare; Create handles
// one by trying another name.
std::string RandomName(const std::string& prefix) {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string name = prefix;
  for (int i = 0; i < 12; i++) name += kChars[RandInt63n(36)];
  return name;
}

// A failed lookup counts as no link. It may overwrite errno, so a caller that still needs the
// earlier value saves it first.
bool IsLinkAt(int dirfd, const std::string& name) {
  struct stat st;
  return fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

Error LinkRefused(const std::string& shown) { return Errorf("refusing to write through the symbolic link %s", shown); }

}  // namespace

// Has to run before c_str() is handed to a system call: "a", NUL, "b" would otherwise act on the
// file "a".
Error RefuseNul(std::string_view name, std::string_view op, std::string_view shown) {
  if (name.find('\0') == std::string_view::npos) return {};
  return Errorf("%s %s: %s", op, shown, ErrnoText(EINVAL));
}

Result<TempFile> TempFile::Create(int dirfd, const std::string& dirPath, const std::string& prefix, unsigned perm,
                                  std::string shown) {
  TARQO_RETURN_IF_ERROR(RefuseNul(prefix, "open", shown));
  TARQO_RETURN_IF_ERROR(RefuseNul(dirPath, "open", shown));
  TempFile t;
  t.shown_ = std::move(shown);
  // Only a name already taken leads to another try, at most 21 in all (attempt 0 to 20); other
  // errors end the loop at once.
  for (int attempt = 0;; attempt++) {
    t.name_ = RandomName(prefix);
    t.path_ = (dirPath == "/" ? "" : dirPath) + "/" + t.name_;
    // Registered first: a signal between the two never leaves the file behind.
    t.onSignal_ = RemoveOnSignal(t.path_);
    t.fd_.Reset(openat(dirfd, t.name_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, perm));
    if (t.fd_.get() >= 0) return t;
    // Still the errno of openat: fd_ held nothing before, so Reset made no close call that could
    // change it.
    int e = errno;
    t.onSignal_.Release();
    // After EEXIST the path names somebody else's file; with path_ empty, Drop does not unlink it.
    t.path_.clear();
    if (e != EEXIST || attempt == 20) return Errorf("open %s: %s", t.shown_, ErrnoText(e));
  }
}

Result<TempFile> TempFile::CreateFor(int dirfd, const std::string& dirPath, const std::string& name, unsigned perm,
                                     std::string shown) {
  // The cut at 200 bytes keeps the whole name to 1 + 200 + 5 + 12 = 218 bytes, below the usual
  // limit of 255.
  return Create(dirfd, dirPath, "." + name.substr(0, 200) + ".tmp-", perm, std::move(shown));
}

TempFile::TempFile(TempFile&& o) noexcept
    : fd_(std::move(o.fd_)),
      path_(std::move(o.path_)),
      name_(std::move(o.name_)),
      shown_(std::move(o.shown_)),
      onSignal_(std::move(o.onSignal_)),
      placed_(o.placed_) {
  o.placed_ = true;  // nothing left for it to remove
}

TempFile& TempFile::operator=(TempFile&& o) noexcept {
  if (this != &o) {
    // The file held so far goes first, unless placed, because its path is about to be overwritten.
    Drop();
    fd_ = std::move(o.fd_);
    path_ = std::move(o.path_);
    name_ = std::move(o.name_);
    shown_ = std::move(o.shown_);
    onSignal_ = std::move(o.onSignal_);
    placed_ = o.placed_;
    o.placed_ = true;
  }
  return *this;
}

TempFile::~TempFile() { Drop(); }

// May run more than once: placed_ is set after the first time, so a later call unlinks nothing.
// The signal registration is released last, so that the file stays covered until it has been
// unlinked.
void TempFile::Drop() {
  fd_.Reset(-1);
  if (!placed_ && !path_.empty()) unlink(path_.c_str());
  placed_ = true;
  onSignal_.Release();
}

Error TempFile::Write(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = write(fd_.get(), data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Errorf("write %s: %s", shown_, ErrnoText(errno));
    // A write may take just part of the data: if 4 of 10 bytes went out, the next round sends the
    // other 6.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Error TempFile::Sync() {
  if (fsync(fd_.get()) != 0) return Errorf("sync %s: %s", shown_, ErrnoText(errno));
  return {};
}

Error TempFile::Close() {
  // Ownership is given up before the result is known: Linux frees the number even when close
  // fails, and closing it again could hit a descriptor opened since.
  if (close(fd_.Release()) != 0) return Errorf("close %s: %s", shown_, ErrnoText(errno));
  return {};
}

Error TempFile::Rename(int fromDirfd, int toDirfd, const std::string& name) {
  TARQO_RETURN_IF_ERROR(RefuseNul(name, "rename", shown_));
  if (renameat(fromDirfd, name_.c_str(), toDirfd, name.c_str()) != 0) {
    return Errorf("rename %s: %s", shown_, ErrnoText(errno));
  }
  // The temporary name is gone, so the destructor has nothing to remove. On the failure path above
  // placed_ stays false and the file is still dropped.
  placed_ = true;
  onSignal_.Release();
  return {};
}

Result<bool> TempFile::RenameIfAbsent(int dirfd, const std::string& name) {
  TARQO_RETURN_IF_ERROR(RefuseNul(name, "rename", shown_));
  if (renameat2(dirfd, name_.c_str(), dirfd, name.c_str(), RENAME_NOREPLACE) != 0) {
    int e = errno;
    if (e == EINVAL || e == ENOSYS) {
      // A file system without the flag: a second name, which is never made over an existing one.
      if (linkat(dirfd, name_.c_str(), dirfd, name.c_str(), 0) != 0) {
        // linkat reports a taken name as EEXIST too, so both ways meet in the check below.
        e = errno;
      } else {
        // The file now has both names. It counts as placed even if removing the temporary one
        // fails.
        e = 0;
        (void)unlinkat(dirfd, name_.c_str(), 0);
      }
    }
    if (e == EEXIST) {
      Drop();
      return false;
    }
    if (e != 0) return Errorf("rename %s: %s", shown_, ErrnoText(e));
  }
  placed_ = true;
  onSignal_.Release();
  return true;
}

PlaceFileSeam& PlaceFileTestSeam() {
  // Not deleted at exit, so the reference stays valid while other statics are destroyed.
  static auto* seam = new PlaceFileSeam();
  return *seam;
}

namespace {

// A copy of the regular file name in dirfd at `to` in toDirfd, with its
// mode: an errno on failure (EISDIR for a folder), the copy removed.
int CopyFileAt(int dirfd, const std::string& name, int toDirfd, const std::string& to) {
  // O_NONBLOCK keeps the open from hanging on a FIFO; what was opened is checked only afterwards,
  // on the descriptor.
  Fd in(openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (in.get() < 0) return errno;
  struct stat st;
  if (fstat(in.get(), &st) != 0) return errno;
  if (!S_ISREG(st.st_mode)) return S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
  // O_EXCL makes an existing `to` an error. The removal at the end is reached only after this open
  // succeeded, so it touches no file but the copy made here.
  Fd out(openat(toDirfd, to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 07777));
  if (out.get() < 0) return errno;
  char buf[64 * 1024];
  int e = 0;
  while (e == 0) {
    ssize_t n = read(in.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      e = n < 0 ? errno : 0;
      break;
    }
    for (ssize_t done = 0; done < n && e == 0;) {
      ssize_t w = write(out.get(), buf + done, static_cast<size_t>(n - done));
      // An interrupted write leaves done as it was, and the same bytes are sent again.
      if (w < 0 && errno != EINTR) e = errno;
      if (w > 0) done += w;
    }
  }
  // Some file systems report a failed write only at close; an earlier error takes precedence.
  if (close(out.Release()) != 0 && e == 0) e = errno;
  if (e != 0) (void)unlinkat(toDirfd, to.c_str(), 0);
  return e;
}

}  // namespace

// Tries three ways in turn. Placing "new" at "a", a plain rename suffices if "a" is free; else the
// two names are exchanged, leaving the old file at "new"; else the old file is linked or copied to
// "new~" and "new" is renamed over "a".
Result<Kept> PlaceFile(int fromDirfd, const std::string& from, int dirfd, const std::string& name,
                       const std::string& shown, const std::function<void(Kept)>& record) {
  TARQO_RETURN_IF_ERROR(RefuseNul(name, "rename", shown));
  auto failed = [&](int e) { return Errorf("rename %s: %s", shown, ErrnoText(e)); };
  const PlaceFileSeam& seam = PlaceFileTestSeam();
  int e = 0;
  // Where nothing is there, the file alone (a file made there meanwhile is
  // kept like any other).
  RemoveOnSignal::Step([&] {
    e = fsops::RenameIfAbsentAt(fromDirfd, from, dirfd, name);
    if (e == 0) record(Kept::Nothing);
  });
  if (e == 0) return Kept::Nothing;
  if (e != EEXIST) return failed(e);
  if (!seam.noExchange) {
    RemoveOnSignal::Step([&] {
      if (renameat2(fromDirfd, from.c_str(), dirfd, name.c_str(), RENAME_EXCHANGE) != 0) {
        e = errno;
        return;
      }
      // Only a file is replaced: a folder made there meanwhile goes back.
      struct stat st;
      // After the exchange, `from` names what stood at the place, so looking there tells whether a
      // folder was displaced.
      if (fstatat(fromDirfd, from.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
        (void)renameat2(fromDirfd, from.c_str(), dirfd, name.c_str(), RENAME_EXCHANGE);
        // Differs from EINVAL and ENOSYS, so the call fails below instead of going on to the
        // fallback.
        e = EISDIR;
        return;
      }
      e = 0;
      record(Kept::AtFrom);
    });
    if (e == 0) return Kept::AtFrom;
    // A file system without the exchange says so with EINVAL.
    if (e != EINVAL && e != ENOSYS) return failed(e);
  }
  // Elsewhere the old file gets a second name first, or a copy, so that
  // the rename that follows replaces it in one step.
  const std::string aside = from + "~";
  // Without AT_SYMLINK_FOLLOW, linkat gives a symbolic link itself the second name, not its
  // target.
  if (seam.noLink || linkat(dirfd, name.c_str(), fromDirfd, aside.c_str(), 0) != 0) {
    struct stat st;
    // A folder cannot be hard-linked, so that failure is turned into EISDIR here.
    if (fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) return failed(EISDIR);
    if ((e = CopyFileAt(dirfd, name, fromDirfd, aside)) != 0) return failed(e);
  }
  RemoveOnSignal::Step([&] {
    e = renameat(fromDirfd, from.c_str(), dirfd, name.c_str()) == 0 ? 0 : errno;
    if (e == 0) record(Kept::Beside);
  });
  if (e == 0) return Kept::Beside;
  (void)unlinkat(fromDirfd, aside.c_str(), 0);
  return failed(e);
}

Error PutBackFile(Kept kept, int fromDirfd, const std::string& from, int dirfd, const std::string& name,
                  const std::string& shown) {
  if (!PlaceFileTestSeam().putBackFails.empty() && name == PlaceFileTestSeam().putBackFails) {
    return Errorf("%s %s: %s", kept == Kept::Nothing ? "remove" : "rename", shown, ErrnoText(EIO));
  }
  if (kept == Kept::Nothing) {
    // A file that is already gone counts as removed.
    if (unlinkat(dirfd, name.c_str(), 0) != 0 && errno != ENOENT) {
      return Errorf("remove %s: %s", shown, ErrnoText(errno));
    }
    return {};
  }
  const std::string old = KeptName(kept, from);
  // One rename both restores the old file and replaces the new one, so name is not empty in
  // between.
  if (renameat(fromDirfd, old.c_str(), dirfd, name.c_str()) != 0) {
    return Errorf("rename %s: %s", shown, ErrnoText(errno));
  }
  return {};
}

std::string KeptName(Kept kept, const std::string& from) { return kept == Kept::Beside ? from + "~" : from; }

Error RefuseLinkAt(int dirfd, const std::string& name, const std::string& shown) {
  TARQO_RETURN_IF_ERROR(RefuseNul(name, "lstat", shown));
  return IsLinkAt(dirfd, name) ? LinkRefused(shown) : Error();
}

Result<ConfinedDir> ConfinedDir::Open(const std::string& root, LinksBelow links) {
  TARQO_RETURN_IF_ERROR(RefuseNul(root, "open", root));
  ConfinedDir d;
  d.root_ = root;
  d.links_ = links;
  d.fd_.Reset(open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.fd_.get() < 0) return Errorf("open %s: %s", root, ErrnoText(errno));
  return d;
}

std::string ConfinedDir::Shown(const std::string& rel) const { return CleanPath(root_ + "/" + rel); }

Result<ConfinedDir> ConfinedDir::Below(const std::string& rel, LinksBelow links, bool create,
                                       mode_t mode) const {
  TARQO_ASSIGN_OR_RETURN(Fd fd, OpenDir(rel, create, mode));
  ConfinedDir d;
  d.root_ = Shown(rel);
  // Governs later walks from d; the walk that led here obeyed this folder's own links_.
  d.links_ = links;
  d.fd_ = std::move(fd);
  return d;
}

Result<Fd> ConfinedDir::OpenDir(const std::string& rel, bool create, mode_t mode) const {
  TARQO_RETURN_IF_ERROR(RefuseNul(rel, create ? "mkdir" : "open", Shown(rel)));
  std::string clean = CleanPath(rel);
  // Relies on cleaning to leave ".." only at the front: "a/../../b" becomes "../b" and fails,
  // "a/../b" becomes "b" and passes.
  if (clean[0] == '/' || clean == ".." || clean.rfind("../", 0) == 0) {
    return Errorf("open %s: not a path below %s", rel, root_);
  }
  // A duplicate, because the walk closes each folder as it moves on, and the root's own descriptor
  // must stay open for later calls.
  Fd dir(fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
  if (dir.get() < 0) return Errorf("open %s: %s", root_, ErrnoText(errno));
  if (clean == ".") return dir;
  size_t start = 0;
  // For "a/b", start goes 0, 2, 4: the names are "a" and "b", and 4 exceeds the length of 3, which
  // ends the walk.
  while (start <= clean.size()) {
    size_t slash = clean.find('/', start);
    if (slash == std::string::npos) slash = clean.size();
    const std::string name = clean.substr(start, slash - start);
    const std::string shown = Shown(clean.substr(0, slash));
    start = slash + 1;
    // A few rounds: what is in the way is dealt with, then the name opened again.
    for (int round = 0;; round++) {
      int next = openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (next >= 0) {
        dir.Reset(next);
        break;
      }
      // Saved before IsLinkAt, whose own lookup may change errno.
      int e = errno;
      // Four opens at most, with up to three repairs between them, so a name that keeps changing
      // cannot hold the loop forever.
      if (round == 3) return Errorf("open %s: %s", shown, ErrnoText(e));
      // With O_DIRECTORY and O_NOFOLLOW together, a link can show up as ENOTDIR as well as ELOOP,
      // so the name itself is looked at.
      if ((e == ELOOP || e == ENOTDIR) && IsLinkAt(dir.get(), name)) {
        // Without create even LinksBelow::Replace refuses: a mere lookup removes nothing.
        if (links_ == LinksBelow::Refuse || !create) return LinkRefused(shown);
        if (unlinkat(dir.get(), name.c_str(), 0) != 0 && errno != ENOENT) {
          return Errorf("remove %s: %s", shown, ErrnoText(errno));
        }
        // With the link gone the name is treated as missing, so the folder is made below.
        e = ENOENT;
      }
      if (e == ENOTDIR) return Errorf("%s %s: %s", create ? "mkdir" : "open", shown, ErrnoText(ENOTDIR));
      if (e != ENOENT || !create) return Errorf("open %s: %s", shown, ErrnoText(e));
      // EEXIST means someone else made the name first; the next round opens it and finds out what
      // it is.
      if (mkdirat(dir.get(), name.c_str(), mode) != 0 && errno != EEXIST) {
        return Errorf("mkdir %s: %s", shown, ErrnoText(errno));
      }
    }
  }
  return dir;
}

}  // namespace tarqo
