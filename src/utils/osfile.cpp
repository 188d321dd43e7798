#include "utils/osfile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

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

Result<std::string> ReadFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Errorf("open %s: %s", path, ErrnoText(errno));
  std::string out;
  // Room for a regular file at once: large data files are read without
  // the string growing (and copying) as it fills.
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  while (true) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      close(fd);
      return Errorf("read %s: %s", path, ErrnoText(e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return out;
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

Error WriteFileReplacing(const std::string& path, std::string_view data, unsigned perm, const std::string& tmpDir) {
  std::string dir = tmpDir;
  if (dir.empty()) {
    size_t slash = path.rfind('/');
    dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  }
  size_t slash = path.rfind('/');
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  // A name of our own, made with O_EXCL so that the umask applies and no
  // other file is ever opened.
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; fd < 0; attempt++) {
    tmp = (dir == "/" ? "" : dir) + "/." + base + ".tmp-" + std::to_string(RandInt63n(int64_t(1) << 62));
    fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, perm);
    if (fd < 0 && (errno != EEXIST || attempt == 100)) return Errorf("open %s: %s", path, ErrnoText(errno));
  }
  auto fail = [&](const char* op, int e) {
    unlink(tmp.c_str());
    return Errorf("%s %s: %s", op, path, ErrnoText(e));
  };
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      close(fd);
      return fail("write", e);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  if (close(fd) != 0) return fail("close", errno);
  if (rename(tmp.c_str(), path.c_str()) != 0) return fail("rename", errno);
  return {};
}

Result<std::vector<std::string>> ReadDirNames(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (!d) return Errorf("open %s: %s", dir, ErrnoText(errno));
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

std::optional<std::string> DirInside(const std::string& root, const std::string& path) {
  if (!path.empty() && path[0] == '/') return std::nullopt;
  std::string clean = CleanPath(path);
  if (clean == ".." || clean.rfind("../", 0) == 0) return std::nullopt;
  std::string dir = clean == "." ? root : root + "/" + clean;
  std::error_code ec1, ec2;
  std::filesystem::path realRoot = std::filesystem::weakly_canonical(root, ec1);
  std::filesystem::path realDir = std::filesystem::weakly_canonical(dir, ec2);
  if (ec1 || ec2) return dir;  // unreadable: the caller's own read reports it
  auto [rootEnd, dirAt] = std::mismatch(realRoot.begin(), realRoot.end(), realDir.begin(), realDir.end());
  if (rootEnd != realRoot.end()) return std::nullopt;
  return dir;
}

}  // namespace tarqo
