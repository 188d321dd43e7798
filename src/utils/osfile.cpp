#include "utils/osfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "utils/paths.h"
#include "utils/sprintf.h"

namespace tarqo {

std::string ErrnoText(int e) {
  std::string text = std::strerror(e);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Result<std::string> ReadFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Errorf("open %s: %s", path, ErrnoText(errno));
  std::string out;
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
