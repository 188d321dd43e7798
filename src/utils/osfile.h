// Whole-file reads with the error texts Go's os package gives, and
// directories confined below a root.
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

// Writes a whole file, created with perm or truncated (Go's os.WriteFile);
// with sync the data is flushed to disk before the file is closed. Fails
// with "open %s: %s", "write %s: %s", "sync %s: %s" or "close %s: %s".
Error WriteFile(const std::string& path, std::string_view data, unsigned perm, bool sync = false);

// Writes a whole file by way of a new file in tmpDir (path's own directory
// when empty; it must be on path's file system) that is then renamed to
// path: whoever opens path finds the old file or all of the new one, and
// two writers at once leave one whole file. The new file gets perm less the
// umask. Fails with "open %s: %s", "write %s: %s", "close %s: %s" or
// "rename %s: %s" naming path, and then leaves no temporary file behind.
Error WriteFileReplacing(const std::string& path, std::string_view data, unsigned perm,
                         const std::string& tmpDir = "");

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

// root joined with a relative path, when that stays inside root: the path
// is not absolute, does not climb out with "..", and no symbolic link on the
// way leads out of root. Nothing when it leads out. A path that does not
// exist is checked as far as it exists.
std::optional<std::string> DirInside(const std::string& root, const std::string& path);

}  // namespace tarqo
