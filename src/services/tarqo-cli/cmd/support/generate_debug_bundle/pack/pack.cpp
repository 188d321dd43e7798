/*
 * Packs the regular files below a directory into a gzip-compressed tar, written to a descriptor
 * the caller has opened. TarGZ sets up the libarchive writer and hands it to a Packer, whose Walk
 * goes down the tree and calls AddFile for each regular file. The first error stops the walk and
 * comes back to TarGZ, which closes the archive before it returns that error.
 */
#include "services/tarqo-cli/cmd/support/generate_debug_bundle/pack/pack.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "archiveload/archive_loader.h"
#include "utils/osfile.h"
#include "utils/sprintf.h"

namespace tarqo::support::pack {
namespace {

// Frees the writer on each way out of TarGZ, the early return after a failed open included.
struct ArchiveFree {
  void operator()(archive* a) const { archive_write_free(a); }
};
struct EntryFree {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};

// libarchive's text with the system's reason, which its own texts for
// failed writes leave out ("Write error" alone does not tell a full disk).
Error ArchiveError(archive* a) {
  // The text is null when libarchive has recorded none.
  const char* msg = archive_error_string(a);
  std::string text = msg != nullptr ? msg : "archive error";
  // The reason is added only for a positive errno that the text does not already spell out, so it
  // never appears twice.
  if (const int e = archive_errno(a); e > 0 && text.find(std::strerror(e)) == std::string::npos) {
    text += ": " + ErrnoText(e);
  }
  return Error::New(text);
}

// Empty when the id has no entry, the lookup fails or the entry does not fit the buffer; AddFile
// then stores the number alone.
std::string UserName(uid_t uid) {
  struct passwd pw, *found = nullptr;
  char buf[4096];
  if (getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found != nullptr) return found->pw_name;
  return "";
}

std::string GroupName(gid_t gid) {
  struct group gr, *found = nullptr;
  char buf[4096];
  if (getgrgid_r(gid, &gr, buf, sizeof buf, &found) == 0 && found != nullptr) return found->gr_name;
  return "";
}

class Packer {
 public:
  Packer(std::string root, archive* a) : root_(std::move(root)), a_(a) {}

  // Go's filepath.Walk from path, whose lstat is st.
  Error Walk(const std::string& path, const struct stat& st) {
    // The mode comes from lstat, so links are not followed: they are passed over without an error,
    // as are sockets and other special files. Directories get no entry of their own, so an empty
    // one leaves no trace.
    if (S_ISREG(st.st_mode)) return AddFile(path, st);
    if (!S_ISDIR(st.st_mode)) return {};
    DIR* d = ::opendir(path.c_str());
    if (d == nullptr) return Errorf("open %s: %s", path, ErrnoText(errno));
    std::vector<std::string> names;
    // readdir returns null both at the end and on failure; only errno tells them apart, so it
    // starts at 0.
    errno = 0;
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(std::move(name));
    }
    // Saved first, since closedir may change errno.
    int readErr = errno;
    ::closedir(d);
    if (readErr != 0) return Errorf("readdirent %s: %s", path, ErrnoText(readErr));
    // readdir gives no fixed order; sorting by bytes makes the order of the members repeatable.
    // The directory is closed by now, so deep trees do not pile up open descriptors.
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
      std::string child = path + "/" + name;
      struct stat cst;
      // An entry that vanished since the listing ends the walk with an error.
      if (::lstat(child.c_str(), &cst) != 0) return Errorf("lstat %s: %s", child, ErrnoText(errno));
      TARQO_RETURN_IF_ERROR(Walk(child, cst));
    }
    return {};
  }

 private:
  Error AddFile(const std::string& path, const struct stat& st) {
    std::unique_ptr<archive_entry, EntryFree> e(archive_entry_new());
    if (!e) return Errorf("failed to create header: %w", Error::New("out of memory"));
    // The path below the root, without the root's one leading occurrence.
    std::string name = path.compare(0, root_.size(), root_) == 0 ? path.substr(root_.size()) : path;
    // With root "/tmp/t", the path "/tmp/t/k8s/a.json" first becomes "/k8s/a.json" and then
    // "k8s/a.json", so members unpack relative to the current directory.
    if (!name.empty() && name[0] == '/') name.erase(0, 1);
    archive_entry_set_pathname(e.get(), name.c_str());
    archive_entry_set_filetype(e.get(), AE_IFREG);
    archive_entry_set_perm(e.get(), st.st_mode & 07777);
    // The size goes into the header ahead of the data, so it has to be known before the file is
    // read.
    archive_entry_set_size(e.get(), st.st_size);
    // Rounded to the nearest second: 10.5 becomes 11, 10.4 becomes 10.
    time_t secs = st.st_mtim.tv_sec + (st.st_mtim.tv_nsec >= 500000000 ? 1 : 0);
    archive_entry_set_mtime(e.get(), secs, 0);
    archive_entry_set_uid(e.get(), st.st_uid);
    archive_entry_set_gid(e.get(), st.st_gid);
    if (std::string u = UserName(st.st_uid); !u.empty()) archive_entry_set_uname(e.get(), u.c_str());
    if (std::string g = GroupName(st.st_gid); !g.empty()) archive_entry_set_gname(e.get(), g.c_str());
    // A warning still leaves a usable entry, so only results below ARCHIVE_WARN count as failures.
    if (archive_write_header(a_, e.get()) < ARCHIVE_WARN) return Errorf("failed to write header: %w", ArchiveError(a_));

    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Errorf("failed to open %s: %w", path, Errorf("open %s: %s", path, ErrnoText(errno)));
    Error err;
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        err = Errorf("failed to write contents to archive: %w", Errorf("read %s: %s", path, ErrnoText(errno)));
        break;
      }
      if (n == 0) break;
      // libarchive takes no more bytes than the header announced, so a file that has grown since
      // its lstat gives a short count and fails here.
      if (archive_write_data(a_, buf, static_cast<size_t>(n)) != n) {
        err = Errorf("failed to write contents to archive: %w", ArchiveError(a_));
        break;
      }
    }
    ::close(fd);
    return err;
  }

  std::string root_;
  // Borrowed: TarGZ owns the writer and outlives the Packer.
  archive* a_;
};

}  // namespace

// The descriptor stays the caller's to close; libarchive does not close it.
Error TarGZ(const std::string& root, int fd) {
  // Must succeed before the first libarchive call below.
  TARQO_RETURN_IF_ERROR(archiveload::Load());
  std::unique_ptr<archive, ArchiveFree> a(archive_write_new());
  archive_write_set_format_pax_restricted(a.get());
  archive_write_add_filter_gzip(a.get());
  // A value of 1 leaves the last block unpadded, whatever kind of file the descriptor refers to.
  archive_write_set_bytes_in_last_block(a.get(), 1);
  if (archive_write_open_fd(a.get(), fd) != ARCHIVE_OK) return ArchiveError(a.get());
  struct stat st;
  Error err;
  if (::lstat(root.c_str(), &st) != 0) {
    err = Errorf("lstat %s: %s", root, ErrnoText(errno));
  } else {
    err = Packer(root, a.get()).Walk(root, st);
  }
  // The archive is finished also after a failure, so that what was written stays readable.
  if (archive_write_close(a.get()) != ARCHIVE_OK && !err) err = ArchiveError(a.get());
  // An error from the walk wins over one from closing, which counts only when the walk went well:
  // the last data is flushed at close, so a full disk may show only there.
  return err;
}

}  // namespace tarqo::support::pack
