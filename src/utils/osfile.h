// Whole-file reads with the error texts Go's os package gives, and
// directories confined below a root. A file name or path holding a NUL,
// which the system would read as its end, is refused by every writer here
// ("open %s: invalid argument").
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/ferrors/result.h"

namespace tarqo {

// The system's text for an errno value as Go prints it ("no such file or directory").
std::string ErrnoText(int e);

// The whole content of a file, following symbolic links (Go's os.ReadFile);
// fails with "open %s: %s" or "read %s: %s".
Result<std::string> ReadFile(const std::string& path);
// The same for a file the tool came upon (walking a folder, at a fixed name
// in a project) rather than one the user named: anything but a regular file
// fails with "read %s: not a regular file" ("read %s: is a directory" for a
// folder) without waiting, so a FIFO there never blocks the run. Links are
// followed unless noFollow ("open %s: too many levels of symbolic links").
Result<std::string> ReadRegularFile(const std::string& path, bool noFollow = false);

// The same for a file the user named (a flag's value), which may also be a
// FIFO or a pipe (bash's <(...)): it is waited on and read as a shell's
// "< path" would. A directory ("read %s: is a directory"), a device ("read
// %s: is a device") or a socket ("read %s: is a socket") is refused without
// a read, and opening one does not wait. No more than limit bytes are read:
// a longer file fails with "read %s: larger than 256 MiB, the most the tool
// reads of one file" (the limit as MiB, or as bytes when not whole MiB).
Result<std::string> ReadNamedFile(const std::string& path, size_t limit);

// Reads an open file to its end, within limit as ReadNamedFile does, and
// leaves it open; errors name shown.
Result<std::string> ReadOpenFile(int fd, const std::string& shown, size_t limit);

// ReadRegularFile of name in the open folder dirfd, never through a
// symbolic link; errors name shown.
Result<std::string> ReadRegularFileAt(int dirfd, const std::string& name, const std::string& shown);

// Writes a whole file, created with perm or truncated (Go's os.WriteFile);
// with sync the data is flushed to disk before the file is closed. Fails
// with "open %s: %s", "write %s: %s", "sync %s: %s" or "close %s: %s".
Error WriteFile(const std::string& path, std::string_view data, unsigned perm, bool sync = false);

// Writes a whole file by way of a new file in tmpDir (path's own directory
// when empty; it must be on path's file system) that is then renamed to
// path: whoever opens path finds the old file or all of the new one, and
// two writers at once leave one whole file. The new file gets perm less the
// umask. Fails with "open %s: %s", "write %s: %s", "close %s: %s" or
// "rename %s: %s" naming path, and then leaves no temporary file behind
// (nor when a signal ends the run meanwhile). For tool-owned files: a path
// the user names is written with WriteFileThrough.
Error WriteFileReplacing(const std::string& path, std::string_view data, unsigned perm,
                         const std::string& tmpDir = "");

// How WriteFileThrough sets the mode of the file it writes.
struct WriteThroughOptions {
  unsigned perm = 0644;    // of a new file, less the umask
  bool exactPerm = false;  // perm exactly, whatever the umask and the old file's mode (secrets)
  bool sync = false;       // the data and the folder's entry flushed to disk
};

// Writes a whole file at a path the user named, as the user would expect a
// shell's "> path" to go, but never half-written:
// - symbolic links are followed, link after link, so the link stays and the
//   file it names changes (a dangling link gets that file created);
// - a regular file there, or none, is replaced as a whole by a new file
//   beside it (WriteFileReplacing), which keeps the old file's mode (unless
//   exactPerm) and, where allowed, its owner; a file the user may not
//   write (mode 0444, a read-only file system) is refused as the shell
//   refuses it ("open %s: permission denied"), never replaced;
// - anything else (a FIFO, a character device) is opened and written as it
//   is, without a temporary file or rename; a directory is an error.
// Errors name the file written ("open %s: %s", "write %s: %s", ...).
Error WriteFileThrough(const std::string& path, std::string_view data, const WriteThroughOptions& o = {});

// WriteFileThrough for the file name in the open folder dirfd (named
// dirPath), never through a link: a symbolic link at name is refused
// ("refusing to write through the symbolic link %s"), as is anything but a
// regular file. Errors name shown.
Error WriteFileAt(int dirfd, const std::string& dirPath, const std::string& name, const std::string& shown,
                  std::string_view data, const WriteThroughOptions& o = {});

// Go's os.MkdirAll: the directory and its missing parents, made with mode
// (before the umask); "mkdir %s: %s" names the path that failed ("not a
// directory" when something else is in the way).
Error MkdirAll(const std::string& dir, mode_t mode);

// Go's os.MkdirTemp: a new directory, private to the user (0700), in dir
// (TMPDIR, else "/tmp", when dir is empty) named by the pattern with its last
// "*" replaced by a random number (appended when there is no "*").
Result<std::string> MkdirTemp(std::string dir, const std::string& pattern);

// The names in a directory ("." and ".." left out) in byte order; fails
// with "open %s: %s".
Result<std::vector<std::string>> ReadDirNames(const std::string& dir);
// The same of the open folder dirfd (left open); fails with "open <shown>: %s".
Result<std::vector<std::string>> ReadDirNamesAt(int dirfd, const std::string& shown);

// Where root joined with a relative path really is: the symbolic links on
// the way resolved as far as the path exists (weakly_canonical), and where
// root really is; inside tells whether the first lies under the second. A
// path that cannot be resolved (unreadable) is taken as it stands, inside.
struct ResolvedPath {
  std::string real;
  std::string realRoot;
  bool inside = true;
};
ResolvedPath ResolveBelow(const std::string& root, const std::string& path);

// root joined with a relative path, when that stays inside root: the path
// is not absolute, does not climb out with "..", and no symbolic link on the
// way leads out of root. Nothing when it leads out. A path that does not
// exist is checked as far as it exists.
std::optional<std::string> DirInside(const std::string& root, const std::string& path);

}  // namespace tarqo
