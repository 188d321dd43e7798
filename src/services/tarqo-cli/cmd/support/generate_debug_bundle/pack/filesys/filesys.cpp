#include "services/tarqo-cli/cmd/support/generate_debug_bundle/pack/filesys/filesys.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "services/tarqo-cli/cmd/support/generate_debug_bundle/log/log.h"
#include "utils/osfile.h"
#include "utils/paths.h"
#include "utils/sprintf.h"

namespace tarqo::support::filesys {

Error Add(const std::string& path, std::string_view contents) {
  return AddUnder(stdlog::StagingDir(), path, contents);
}

Error AddUnder(const std::string& root, const std::string& path, std::string_view contents) {
  auto file = SafeJoin(root, {path});
  if (!file.ok()) return Errorf("failed to write file %q: %w", path, file.error());
  std::string dir = file->substr(0, file->rfind('/'));
  // The root itself is never made again: once it is removed (a signal ends
  // the run) nothing collected may reappear.
  struct stat st;
  if (::stat(root.c_str(), &st) != 0) {
    return Errorf("failed to create dir %q: %w", dir, Errorf("stat %s: %s", root, ErrnoText(errno)));
  }
  if (Error err = MkdirAll(dir, 0755)) return Errorf("failed to create dir %q: %w", dir, err);
  // Each object has a member of its own: one never replaces another.
  int fd = ::open(file->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return Errorf("failed to write file %q: %w", *file, Errorf("open %s: %s", *file, ErrnoText(errno)));
  // A member cut short (a full disk) goes, so the archive never holds a
  // part of a file as if it were the whole.
  auto fail = [&](const char* op, int e) {
    ::unlink(file->c_str());
    return Errorf("failed to write file %q: %w", *file, Errorf("%s %s: %s", op, *file, ErrnoText(e)));
  };
  while (!contents.empty()) {
    ssize_t n = ::write(fd, contents.data(), contents.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return fail("write", e);
    }
    contents.remove_prefix(static_cast<size_t>(n));
  }
  if (::close(fd) != 0) return fail("close", errno);
  return {};
}

}  // namespace tarqo::support::filesys
