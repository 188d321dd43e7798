#include "utils/confined.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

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

Result<TempFile> TempFile::Create(int dirfd, const std::string& dirPath, const std::string& prefix, unsigned perm,
                                  std::string shown) {
  TempFile t;
  t.shown_ = std::move(shown);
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

Error TempFile::Rename(int fromDirfd, int toDirfd, const std::string& name) {
  if (renameat(fromDirfd, name_.c_str(), toDirfd, name.c_str()) != 0) {
    return Errorf("rename %s: %s", shown_, ErrnoText(errno));
  }
  placed_ = true;
  onSignal_.Release();
  return {};
}

Result<bool> TempFile::RenameIfAbsent(int dirfd, const std::string& name) {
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

Error RefuseLinkAt(int dirfd, const std::string& name, const std::string& shown) {
  return IsLinkAt(dirfd, name) ? LinkRefused(shown) : Error();
}

Result<ConfinedDir> ConfinedDir::Open(const std::string& root, LinksBelow links) {
  ConfinedDir d;
  d.root_ = root;
  d.links_ = links;
  d.fd_.Reset(open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.fd_.get() < 0) return Errorf("open %s: %s", root, ErrnoText(errno));
  return d;
}

std::string ConfinedDir::Shown(const std::string& rel) const { return CleanPath(root_ + "/" + rel); }

Result<Fd> ConfinedDir::OpenDir(const std::string& rel, bool create) const {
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
      if (mkdirat(dir.get(), name.c_str(), 0755) != 0 && errno != EEXIST) {
        return Errorf("mkdir %s: %s", shown, ErrnoText(errno));
      }
    }
  }
  return dir;
}

}  // namespace tarqo
