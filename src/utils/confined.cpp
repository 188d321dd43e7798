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

void Fd::Reset(int fd) {
  if (fd_ >= 0) close(fd_);
  fd_ = fd;
}

namespace {

std::string RandomName(const std::string& prefix) {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string name = prefix;
  for (int i = 0; i < 12; i++) name += kChars[RandInt63n(36)];
  return name;
}

bool IsLinkAt(int dirfd, const std::string& name) {
  struct stat st;
  return fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

Error LinkRefused(const std::string& shown) { return Errorf("refusing to write through the symbolic link %s", shown); }

}  // namespace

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
  t.prefix_ = prefix;
  for (int attempt = 0;; attempt++) {
    t.name_ = RandomName(prefix);
    t.path_ = (dirPath == "/" ? "" : dirPath) + "/" + t.name_;
    // Registered first: a signal between the two never leaves the file behind.
    t.onSignal_ = RemoveOnSignal(t.path_);
    t.fd_.Reset(openat(dirfd, t.name_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, perm));
    if (t.fd_.get() >= 0) return t;
    int e = errno;
    t.onSignal_.Release();
    t.path_.clear();
    if (e != EEXIST || attempt == 20) return Errorf("open %s: %s", t.shown_, ErrnoText(e));
  }
}

Result<TempFile> TempFile::CreateFor(int dirfd, const std::string& dirPath, const std::string& name, unsigned perm,
                                     std::string shown) {
  return Create(dirfd, dirPath, "." + name.substr(0, 200) + ".tmp-", perm, std::move(shown));
}

TempFile::TempFile(TempFile&& o) noexcept
    : fd_(std::move(o.fd_)),
      path_(std::move(o.path_)),
      prefix_(std::move(o.prefix_)),
      name_(std::move(o.name_)),
      shown_(std::move(o.shown_)),
      onSignal_(std::move(o.onSignal_)),
      placed_(o.placed_) {
  o.placed_ = true;  // nothing left for it to remove
}

TempFile& TempFile::operator=(TempFile&& o) noexcept {
  if (this != &o) {
    Drop();
    fd_ = std::move(o.fd_);
    path_ = std::move(o.path_);
    prefix_ = std::move(o.prefix_);
    name_ = std::move(o.name_);
    shown_ = std::move(o.shown_);
    onSignal_ = std::move(o.onSignal_);
    placed_ = o.placed_;
    o.placed_ = true;
  }
  return *this;
}

TempFile::~TempFile() { Drop(); }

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
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Error TempFile::Sync() {
  if (fsync(fd_.get()) != 0) return Errorf("sync %s: %s", shown_, ErrnoText(errno));
  return {};
}

Error TempFile::Close() {
  if (close(fd_.Release()) != 0) return Errorf("close %s: %s", shown_, ErrnoText(errno));
  return {};
}

std::string TempFile::DirPath() const { return path_.substr(0, path_.size() - name_.size() - 1); }

Error TempFile::Rename(int fromDirfd, int toDirfd, const std::string& name) {
  TARQO_RETURN_IF_ERROR(RefuseNul(name, "rename", shown_));
  if (renameat(fromDirfd, name_.c_str(), toDirfd, name.c_str()) != 0) {
    return Errorf("rename %s: %s", shown_, ErrnoText(errno));
  }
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
        e = errno;
      } else {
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

Result<KeptFile> TempFile::RenameKeeping(int dirfd, const std::string& name) {
  TARQO_RETURN_IF_ERROR(RefuseNul(name, "rename", shown_));
  const std::string dir = DirPath();
  KeptFile kept;
  kept.name_ = name;
  kept.shown_ = shown_;
  // Where nothing is there, the new file alone (a file made there meanwhile
  // is kept like any other); a signal then removes it. Registered after the
  // rename: before it, the path may hold someone else's file.
  int e = fsops::RenameIfAbsentAt(dirfd, name_, dirfd, name);
  if (e == 0) {
    placed_ = true;
    onSignal_.Release();
    kept.onSignal_ = RemoveOnSignal(dir + "/" + name);
    return kept;
  }
  struct stat st;
  if (e != EEXIST) return Errorf("rename %s: %s", shown_, ErrnoText(e));
  // The old one moves aside under a name no other file has, and back should
  // the new one not follow it.
  for (int attempt = 0;; attempt++) {
    kept.aside_ = RandomName(prefix_);
    // Registered first: a signal between the two never leaves it aside.
    kept.onSignal_ = RemoveOnSignal::RenameBack(dir + "/" + kept.aside_, dir + "/" + name);
    e = fsops::RenameIfAbsentAt(dirfd, name, dirfd, kept.aside_);
    if (e == 0) break;
    kept.onSignal_.Release();
    if (e != EEXIST || attempt == 20) return Errorf("rename %s: %s", shown_, ErrnoText(e));
  }
  // Only a file is replaced: a folder made there meanwhile goes back.
  e = fstatat(dirfd, kept.aside_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ? errno
      : S_ISDIR(st.st_mode)                                                ? EISDIR
                                                                           : 0;
  Error err = e != 0 ? Errorf("rename %s: %s", shown_, ErrnoText(e)) : Rename(dirfd, name);
  if (err) {
    (void)renameat(dirfd, kept.aside_.c_str(), dirfd, name.c_str());
    kept.onSignal_.Release();
    return err;
  }
  return kept;
}

void KeptFile::Keep(int dirfd) {
  if (!aside_.empty()) (void)unlinkat(dirfd, aside_.c_str(), 0);
  onSignal_.Release();
}

Error KeptFile::PutBack(int dirfd) {
  Error err;
  if (!aside_.empty()) {
    if (renameat(dirfd, aside_.c_str(), dirfd, name_.c_str()) != 0) {
      err = Errorf("rename %s: %s", shown_, ErrnoText(errno));
    }
  } else if (unlinkat(dirfd, name_.c_str(), 0) != 0 && errno != ENOENT) {
    err = Errorf("remove %s: %s", shown_, ErrnoText(errno));
  }
  onSignal_.Release();
  return err;
}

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
  d.links_ = links;
  d.fd_ = std::move(fd);
  return d;
}

Result<Fd> ConfinedDir::OpenDir(const std::string& rel, bool create, mode_t mode) const {
  TARQO_RETURN_IF_ERROR(RefuseNul(rel, create ? "mkdir" : "open", Shown(rel)));
  std::string clean = CleanPath(rel);
  if (clean[0] == '/' || clean == ".." || clean.rfind("../", 0) == 0) {
    return Errorf("open %s: not a path below %s", rel, root_);
  }
  Fd dir(fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
  if (dir.get() < 0) return Errorf("open %s: %s", root_, ErrnoText(errno));
  if (clean == ".") return dir;
  size_t start = 0;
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
      int e = errno;
      if (round == 3) return Errorf("open %s: %s", shown, ErrnoText(e));
      if ((e == ELOOP || e == ENOTDIR) && IsLinkAt(dir.get(), name)) {
        if (links_ == LinksBelow::Refuse || !create) return LinkRefused(shown);
        if (unlinkat(dir.get(), name.c_str(), 0) != 0 && errno != ENOENT) {
          return Errorf("remove %s: %s", shown, ErrnoText(errno));
        }
        e = ENOENT;
      }
      if (e == ENOTDIR) return Errorf("%s %s: %s", create ? "mkdir" : "open", shown, ErrnoText(ENOTDIR));
      if (e != ENOENT || !create) return Errorf("open %s: %s", shown, ErrnoText(e));
      if (mkdirat(dir.get(), name.c_str(), mode) != 0 && errno != EEXIST) {
        return Errorf("mkdir %s: %s", shown, ErrnoText(errno));
      }
    }
  }
  return dir;
}

}  // namespace tarqo
