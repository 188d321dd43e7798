#include "utils/osfile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "utils/confined.h"
#include "utils/paths.h"
#include "utils/rand.h"
#include "utils/sprintf.h"

namespace tarqo {

std::string ErrnoText(int e) {
  std::string text = std::strerror(e);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Error MkdirAll(const std::string& dir, mode_t mode) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Errorf("mkdir %s: %s", dir, ErrnoText(ENOTDIR));
  }
  std::string d = dir;
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  size_t slash = d.rfind('/');
  if (slash != std::string::npos && slash > 0) TARQO_RETURN_IF_ERROR(MkdirAll(d.substr(0, slash), mode));
  if (::mkdir(d.c_str(), mode) != 0) {
    int e = errno;
    // Made meanwhile by someone else, or a path such as "x/.." that exists.
    if (::stat(d.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Errorf("mkdir %s: %s", d, ErrnoText(e));
  }
  return {};
}

Result<std::string> MkdirTemp(std::string dir, const std::string& pattern) {
  if (dir.empty()) {
    const char* t = std::getenv("TMPDIR");
    dir = t && *t ? t : "/tmp";
  }
  if (pattern.find('/') != std::string::npos) return Errorf("pattern contains path separator");
  size_t star = pattern.rfind('*');
  std::string pre = star == std::string::npos ? pattern : pattern.substr(0, star);
  std::string suf = star == std::string::npos ? "" : pattern.substr(star + 1);
  if (dir.back() != '/') dir += '/';
  for (int attempt = 0; attempt < 10000; attempt++) {
    std::string name = dir + pre + std::to_string(RandInt63n(10000000000LL)) + suf;
    if (::mkdir(name.c_str(), 0700) == 0) return name;
    if (errno != EEXIST) return Errorf("mkdir %s: %s", name, ErrnoText(errno));
  }
  return Errorf("mkdir %s: too many attempts", dir);
}

namespace {

constexpr size_t kNoLimit = SIZE_MAX;

// Reads the open file to its end and closes it.
Result<std::string> readAndClose(int fd, const std::string& path, size_t limit = kNoLimit) {
  Result<std::string> out = ReadOpenFile(fd, path, limit);
  close(fd);
  return out;
}

// Why a file of this kind is not read, or "" for one that is: regular
// files, and FIFOs where fifos.
const char* refused(mode_t mode, bool fifos) {
  if (S_ISREG(mode) || (fifos && S_ISFIFO(mode))) return "";
  if (S_ISDIR(mode)) return "is a directory";
  if (!fifos) return "not a regular file";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "is a device";
  if (S_ISSOCK(mode)) return "is a socket";
  return "not a regular file";
}

// Opens name below dirfd with flags, checks what the file opened is and
// reads it within limit.
Result<std::string> openAndRead(int dirfd, const std::string& name, const std::string& path, int flags, bool fifos,
                                size_t limit) {
  int fd = openat(dirfd, name.c_str(), O_RDONLY | O_CLOEXEC | flags);
  if (fd < 0) return Errorf("open %s: %s", path, ErrnoText(errno));
  struct stat st;
  if (fstat(fd, &st) != 0) {
    int e = errno;
    close(fd);
    return Errorf("stat %s: %s", path, ErrnoText(e));
  }
  if (const char* why = refused(st.st_mode, fifos); *why != '\0') {
    close(fd);
    return Errorf("read %s: %s", path, why);
  }
  // Plain blocking reads from here on, as for any file.
  if ((flags & O_NONBLOCK) != 0) {
    int now = fcntl(fd, F_GETFL);
    if (now >= 0) (void)fcntl(fd, F_SETFL, now & ~O_NONBLOCK);
  }
  return readAndClose(fd, path, limit);
}

}  // namespace

Result<std::string> ReadOpenFile(int fd, const std::string& shown, size_t limit) {
  std::string out;
  // Room for a regular file at once: large data files are read without
  // the string growing (and copying) as it fills.
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    out.reserve(std::min(static_cast<size_t>(st.st_size), limit));
  }
  char buf[65536];
  while (true) {
    // One byte past the limit tells a longer file from one of the limit's size.
    const size_t room = limit - out.size();
    ssize_t n = read(fd, buf, room < sizeof buf ? room + 1 : sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Errorf("read %s: %s", shown, ErrnoText(errno));
    if (n == 0) return out;
    if (static_cast<size_t>(n) > room) {
      constexpr size_t kMiB = size_t{1} << 20;
      const std::string size = limit % kMiB == 0 ? Sprintf("%d MiB", limit / kMiB) : Sprintf("%d bytes", limit);
      return Errorf("read %s: larger than %s, the most the tool reads of one file", shown, size);
    }
    out.append(buf, static_cast<size_t>(n));
  }
}

Result<std::string> ReadFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Errorf("open %s: %s", path, ErrnoText(errno));
  return readAndClose(fd, path);
}

Result<std::string> ReadRegularFile(const std::string& path, bool noFollow) {
  // O_NONBLOCK: opening a FIFO does not wait for a writer; what it is is
  // then asked of the file opened, so nothing can be swapped in between.
  return openAndRead(AT_FDCWD, path, path, O_NONBLOCK | (noFollow ? O_NOFOLLOW : 0), false, kNoLimit);
}

Result<std::string> ReadNamedFile(const std::string& path, size_t limit) {
  // A FIFO is opened so that it waits for its writer, as a shell's "<" does
  // (a FIFO opened without waiting reads as empty until one comes); anything
  // else is opened without waiting, and what was opened is what counts.
  struct stat st;
  const bool fifo = ::stat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
  return openAndRead(AT_FDCWD, path, path, fifo ? 0 : O_NONBLOCK, true, limit);
}

Result<std::string> ReadRegularFileAt(int dirfd, const std::string& name, const std::string& shown) {
  TARQO_RETURN_IF_ERROR(RefuseNul(name, "open", shown));
  return openAndRead(dirfd, name, shown, O_NONBLOCK | O_NOFOLLOW, false, kNoLimit);
}

Error WriteFile(const std::string& path, std::string_view data, unsigned perm, bool sync) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, perm);
  if (fd < 0) return Errorf("open %s: %s", path, ErrnoText(errno));
  auto fail = [&](const char* op) {
    int e = errno;
    close(fd);
    return Errorf("%s %s: %s", op, path, ErrnoText(e));
  };
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("write");
    data.remove_prefix(static_cast<size_t>(n));
  }
  if (sync && fsync(fd) != 0) return fail("sync");
  if (close(fd) != 0) return Errorf("close %s: %s", path, ErrnoText(errno));
  return {};
}

namespace {

// What ReplaceAt gives the new file.
struct NewFile {
  unsigned perm = 0644;           // at creation, less the umask
  std::optional<mode_t> mode;     // set exactly afterwards, when given
  std::optional<uid_t> uid;       // the replaced file's owner, kept where allowed
  std::optional<gid_t> gid;
  bool sync = false;
};

// Writes data to a new file of our own in the open folder tmpfd (made with
// O_EXCL, so no other file is ever opened) and renames it to name in dirfd:
// whoever opens it finds the old file or all of the new one. Errors name
// shown; no temporary file is left behind, also when a signal ends the run.
Error ReplaceAt(int tmpfd, const std::string& tmpDir, int dirfd, const std::string& name, const std::string& shown,
                std::string_view data, const NewFile& nf) {
  TARQO_ASSIGN_OR_RETURN(TempFile tmp, TempFile::CreateFor(tmpfd, tmpDir, name, nf.perm, shown));
  if (nf.mode && fchmod(tmp.fd(), *nf.mode) != 0) return Errorf("chmod %s: %s", shown, ErrnoText(errno));
  // Only root may give a file away: others keep it as their own.
  if (nf.uid || nf.gid) (void)!fchown(tmp.fd(), nf.uid.value_or(uid_t(-1)), nf.gid.value_or(gid_t(-1)));
  TARQO_RETURN_IF_ERROR(tmp.Write(data));
  if (nf.sync) TARQO_RETURN_IF_ERROR(tmp.Sync());
  TARQO_RETURN_IF_ERROR(tmp.Close());
  TARQO_RETURN_IF_ERROR(tmp.Rename(tmpfd, dirfd, name));
  if (nf.sync) (void)fsync(dirfd);
  return {};
}

std::string DirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

std::string BaseOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

Result<Fd> OpenFolder(const std::string& dir, const std::string& shown) {
  Fd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return Errorf("open %s: %s", shown, ErrnoText(errno));
  return fd;
}

// The path with every symbolic link at its end followed, link after link:
// the file it finally names, which need not exist.
Result<std::string> FollowLinks(const std::string& path) {
  std::string p = path;
  for (int hops = 0; hops < 40; hops++) {
    struct stat st;
    if (lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return p;
    std::string to(static_cast<size_t>(st.st_size > 0 ? st.st_size : 4095) + 1, '\0');
    ssize_t n = readlink(p.c_str(), to.data(), to.size());
    if (n < 0) return Errorf("readlink %s: %s", p, ErrnoText(errno));
    to.resize(static_cast<size_t>(n));
    std::string dir = DirOf(p);
    p = to.empty() || to[0] == '/' || dir == "." ? to : (dir == "/" ? "" : dir) + "/" + to;
  }
  return Errorf("open %s: %s", path, ErrnoText(ELOOP));
}

// The options of WriteFileThrough for a new file in place of a regular file
// described by st (or of none, when st is null).
NewFile NewFileFor(const struct stat* st, const WriteThroughOptions& o) {
  NewFile nf;
  nf.perm = o.perm;
  nf.sync = o.sync;
  if (o.exactPerm) nf.mode = o.perm;
  if (st == nullptr) return nf;
  if (!o.exactPerm) nf.mode = st->st_mode & 07777;
  if (st->st_uid != geteuid()) nf.uid = st->st_uid;
  if (st->st_gid != getegid()) nf.gid = st->st_gid;
  return nf;
}

// A file the user may not write is refused as the shell's "> file" refuses
// it: the rename would replace it all the same.
Error CheckWritableAt(int dirfd, const std::string& name, const std::string& shown) {
  int fd = openat(dirfd, name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Errorf("open %s: %s", shown, ErrnoText(errno));
  close(fd);
  return {};
}

}  // namespace

Error WriteFileReplacing(const std::string& path, std::string_view data, unsigned perm, const std::string& tmpDir) {
  TARQO_RETURN_IF_ERROR(RefuseNul(path, "open", path));
  NewFile nf;
  nf.perm = perm;
  const std::string dir = DirOf(path);
  TARQO_ASSIGN_OR_RETURN(Fd dirfd, OpenFolder(dir, path));
  if (tmpDir.empty()) return ReplaceAt(dirfd.get(), dir, dirfd.get(), BaseOf(path), path, data, nf);
  TARQO_ASSIGN_OR_RETURN(Fd tmpfd, OpenFolder(tmpDir, path));
  return ReplaceAt(tmpfd.get(), tmpDir, dirfd.get(), BaseOf(path), path, data, nf);
}

Error WriteFileThrough(const std::string& path, std::string_view data, const WriteThroughOptions& o) {
  TARQO_RETURN_IF_ERROR(RefuseNul(path, "open", path));
  std::string target = path;
  struct stat st;
  const struct stat* old = nullptr;
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Errorf("open %s: %s", path, ErrnoText(EISDIR));
    // A FIFO or a device (also behind /dev/stdout) is the user's way of
    // taking the data: it is written as it is, never replaced by a file.
    if (!S_ISREG(st.st_mode)) return WriteFile(path, data, o.perm);
    if (char* real = realpath(path.c_str(), nullptr)) {
      target = real;
      std::free(real);
    }
    old = &st;
  } else if (errno == ENOENT || errno == ELOOP) {
    TARQO_ASSIGN_OR_RETURN(target, FollowLinks(path));  // a dangling link: the file it names
  }
  const std::string dir = DirOf(target);
  TARQO_ASSIGN_OR_RETURN(Fd dirfd, OpenFolder(dir, target));
  if (old) TARQO_RETURN_IF_ERROR(CheckWritableAt(dirfd.get(), BaseOf(target), target));
  return ReplaceAt(dirfd.get(), dir, dirfd.get(), BaseOf(target), target, data, NewFileFor(old, o));
}

Error WriteFileAt(int dirfd, const std::string& dirPath, const std::string& name, const std::string& shown,
                  std::string_view data, const WriteThroughOptions& o) {
  TARQO_RETURN_IF_ERROR(RefuseNul(name, "open", shown));
  struct stat st;
  const struct stat* old = nullptr;
  if (fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    TARQO_RETURN_IF_ERROR(RefuseLinkAt(dirfd, name, shown));
    if (S_ISDIR(st.st_mode)) return Errorf("open %s: %s", shown, ErrnoText(EISDIR));
    if (!S_ISREG(st.st_mode)) return Errorf("open %s: not a regular file", shown);
    TARQO_RETURN_IF_ERROR(CheckWritableAt(dirfd, name, shown));
    old = &st;
  } else if (errno != ENOENT) {
    return Errorf("lstat %s: %s", shown, ErrnoText(errno));
  }
  return ReplaceAt(dirfd, dirPath, dirfd, name, shown, data, NewFileFor(old, o));
}

Result<std::vector<std::string>> ReadDirNames(const std::string& dir) {
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Errorf("open %s: %s", dir, ErrnoText(errno));
  auto names = ReadDirNamesAt(fd, dir);
  close(fd);
  return names;
}

Result<std::vector<std::string>> ReadDirNamesAt(int dirfd, const std::string& shown) {
  // The stream owns a descriptor of its own, so dirfd stays the caller's.
  int fd = fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  DIR* d = fd < 0 ? nullptr : fdopendir(fd);
  if (!d) {
    int e = errno;
    if (fd >= 0) close(fd);
    return Errorf("open %s: %s", shown, ErrnoText(e));
  }
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

ResolvedPath ResolveBelow(const std::string& root, const std::string& path) {
  std::string clean = CleanPath(path);
  ResolvedPath out;
  out.real = clean == "." ? root : root + "/" + clean;
  out.realRoot = root;
  std::error_code ec1, ec2;
  std::filesystem::path realRoot = std::filesystem::weakly_canonical(root, ec1);
  std::filesystem::path realDir = std::filesystem::weakly_canonical(out.real, ec2);
  if (ec1 || ec2) return out;  // unreadable: the caller's own read reports it
  out.realRoot = realRoot.string();
  out.real = realDir.string();
  auto [rootEnd, dirAt] = std::mismatch(realRoot.begin(), realRoot.end(), realDir.begin(), realDir.end());
  out.inside = rootEnd == realRoot.end();
  return out;
}

std::optional<std::string> DirInside(const std::string& root, const std::string& path) {
  if (!path.empty() && path[0] == '/') return std::nullopt;
  std::string clean = CleanPath(path);
  if (clean == ".." || clean.rfind("../", 0) == 0) return std::nullopt;
  if (!ResolveBelow(root, clean).inside) return std::nullopt;
  return clean == "." ? root : root + "/" + clean;
}

}  // namespace tarqo
