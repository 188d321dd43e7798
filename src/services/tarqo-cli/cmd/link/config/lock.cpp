/*
 * Makes runs on one project take turns through flock on the folder's descriptor, trying without
 * blocking first so that the message appears before the real wait.
 */
#include "services/tarqo-cli/cmd/link/config/lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <mutex>

#include "utils/osfile.h"
#include "utils/sprintf.h"

namespace tarqo::link::config {

Error LockProject(const std::string& dir) {
  static std::mutex mu;
  static bool held = false;
  std::lock_guard lock(mu);
  if (held) return {};
  // The descriptor stays open, and the lock held, until the process ends;
  // programs the run starts do not inherit it.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Errorf("could not lock the project folder: open %s: %s", dir, ErrnoText(errno));
  int rc = ::flock(fd, LOCK_EX | LOCK_NB);
  if (rc != 0 && errno == EWOULDBLOCK) {
    std::cerr << Sprintf("Waiting for another tarqo link command in %s to finish...\n", dir) << std::flush;
    // A signal can interrupt the wait, which is then taken up again.
    while ((rc = ::flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
    }
  }
  if (rc != 0) {
    // close may overwrite errno.
    int e = errno;
    ::close(fd);
    // These errors count as a file system without locks; held is set so that later calls do not
    // try again.
    if (e == ENOLCK || e == EOPNOTSUPP || e == EINVAL || e == EBADF) {
      held = true;
      return {};
    }
    return Errorf("could not lock the project folder: flock %s: %s", dir, ErrnoText(e));
  }
  held = true;
  return {};
}

}  // namespace tarqo::link::config
