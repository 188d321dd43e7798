// The package archive of a system type, built from a directory in memory.
#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "archiveload/archive_loader.h"
#include "services/tarqo-cli/cmd/create/create.h"
#include "services/tarqo-cli/cmd/create/internal.h"
#include "utils/callback_fault.h"
#include "utils/fsops.h"
#include "utils/sprintf.h"
#include "utils/time.h"

namespace tarqo::create {

namespace {

// Resolves links, "." and ".." to an absolute path. A failure gives "" and leaves errno set, which
// PackDirectory turns into its message.
std::string RealPath(const std::string& path) {
  char* r = realpath(path.c_str(), nullptr);
  if (r == nullptr) return "";
  std::string out(r);
  std::free(r);
  return out;
}

// Compares text only, so both paths must come from RealPath. The "/" after the prefix matters:
// with root "/a/type", "/a/type/x" is inside, but "/a/type2" has "2" at index 7 and is outside.
// Root "/" has no such separator after it and needs its own case.
bool Within(const std::string& path, const std::string& root) {
  if (root == "/") return true;
  return path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
                          path[root.size()] == '/');
}

// Streams one archive into out_: Open, then Walk, then Finish, once each. libarchive keeps the
// object's address for WriteCallback from Open on, and the object owns the handle, so it cannot be
// copied.
class Packer {
 public:
  Packer(std::string root, std::string realRoot, int64_t mtime)
      : root_(std::move(root)), realRoot_(std::move(realRoot)), mtime_(mtime) {
    // Restricted pax writes plain tar headers and adds extended ones just where an entry needs
    // them, such as a very long name.
    archive_write_set_format_pax_restricted(a_);
    archive_write_add_filter_gzip(a_);
    // A last block of 1 byte means no padding, so the output ends with the gzip stream.
    archive_write_set_bytes_in_last_block(a_, 1);
  }
  // Freeing an archive that is still open can write once more through the callback; out_ and
  // fault_ are still alive in the destructor's body.
  ~Packer() { archive_write_free(a_); }
  Packer(const Packer&) = delete;
  Packer& operator=(const Packer&) = delete;

  Error Open() {
    int rc = archive_write_open(a_, this, nullptr, &Packer::WriteCallback, nullptr);
    fault_.Rethrow();
    if (rc != ARCHIVE_OK) return Err();
    return {};
  }

  // Adds the root's entries: its folders, and its files read whole. Only
  // the root may be reached through a symbolic link; a link below it
  // brings in the file it leads to.
  Error Walk() {
    // Cutting this prefix leaves the name relative to root: "type/policies/p.rego" under "type"
    // becomes "policies/p.rego".
    const std::string prefix = root_.ends_with('/') ? root_ : root_ + "/";
    return fsops::Walk(root_, [&](const fsops::WalkEntry& e) -> Error {
      if (e.err) return e.err;
      const std::string rel = e.path == root_ ? "." : e.path.substr(prefix.size());
      if (e.isDir) return Add(rel, AE_IFDIR, 0755, "");
      if (e.isLink) {
        // The package holds what lies in the directory, never files the link
        // would bring in from elsewhere.
        std::string target = RealPath(e.path);
        if (!target.empty() && !Within(target, realRoot_)) {
          return Errorf("symbolic link %s leads outside %s", e.path, root_);
        }
        // A link whose target does not resolve passes both checks and is left to ReadRegularFile.
        struct stat st;
        if (stat(e.path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
          return Errorf("symbolic link %s leads to a folder: links to folders are not followed into a package",
                        e.path);
        }
      }
      TARQO_ASSIGN_OR_RETURN(std::string data, ReadRegularFile(e.path));
      return Add(rel, AE_IFREG, 0644, data);
    });
  }

  // Closing writes the end of the archive and of the gzip stream, so out_ is complete only after
  // it. The text is moved out, which leaves the Packer spent.
  Result<std::string> Finish() {
    int rc = archive_write_close(a_);
    fault_.Rethrow();
    if (rc != ARCHIVE_OK) return Err();
    return std::move(out_);
  }

 private:
  // Runs inside libarchive: an exception is kept for the caller to throw.
  static la_ssize_t WriteCallback(archive*, void* self, const void* buf, size_t n) {
    auto* p = static_cast<Packer*>(self);
    return p->fault_.Guard(la_ssize_t(ARCHIVE_FATAL), [&] {
      p->out_.append(static_cast<const char*>(buf), n);
      return static_cast<la_ssize_t>(n);
    });
  }

  Error Err() const {
    const char* msg = archive_error_string(a_);
    return Error::New(msg ? msg : "archive write error");
  }

  // Writes one header and, for a non-empty file, its data in a single call.
  Error Add(const std::string& name, unsigned type, int mode, const std::string& data) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_filetype(e, type);
    archive_entry_set_perm(e, static_cast<mode_t>(mode));
    archive_entry_set_mtime(e, mtime_, 0);
    // The size goes into the tar header, so it must be known before the data is written.
    if (type == AE_IFREG) archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
    Error err;
    // libarchive's codes fall with severity: a warning still lets the entry through, anything
    // lower fails.
    if (archive_write_header(a_, e) < ARCHIVE_WARN) {
      err = Err();
    } else if (!data.empty() &&
               archive_write_data(a_, data.data(), data.size()) != static_cast<la_ssize_t>(data.size())) {
      err = Err();
    }
    // Freed before Rethrow, which may throw and would otherwise leak the entry.
    archive_entry_free(e);
    fault_.Rethrow();
    return err;
  }

  archive* a_ = archive_write_new();
  std::string root_;
  std::string realRoot_;
  int64_t mtime_;
  std::string out_;
  tarqo::CallbackFault fault_;
};

}  // namespace

Result<std::string> PackDirectory(const std::string& root) {
  // Must come first: constructing a Packer already calls libarchive.
  TARQO_RETURN_IF_ERROR(archiveload::Load());
  int64_t mtime = Time::Now().UTC().Unix();
  std::string realRoot = RealPath(root);
  if (realRoot.empty()) return Errorf("lstat %s: %s", root, ErrnoText(errno));
  Packer p(root, realRoot, mtime);
  TARQO_RETURN_IF_ERROR(p.Open());
  TARQO_RETURN_IF_ERROR(p.Walk());
  return p.Finish();
}

}  // namespace tarqo::create
