/*
 * Reads the files of a package from a folder, a tarball on disk or a stream, and hands each name
 * with its contents to a handler, whose first error ends the scan. NewFileScanner chooses by stat
 * and reports no error itself: a failed stat is kept in a scanner that returns it from Scan. Both
 * tarball scanners share scanTarball, where libarchive pulls gzip output through streamSource. Two
 * separate limits apply there, one on the uncompressed archive and one on what its members expand
 * to.
 */
#include "services/systems/configurator/templates/scanner.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "archiveload/archive_loader.h"
#include "utils/callback_fault.h"
#include "utils/ferrors/ferrors.h"
#include "utils/fsops.h"
#include "utils/gzip/gzip.h"
#include "utils/osfile.h"
#include "utils/sprintf.h"
#include "utils/tar/limits.h"

namespace tarqo::templates {

namespace {

using Handler = std::function<Error(const std::string& name, std::string_view contents)>;

Error PathError(std::string_view op, std::string_view path, int err) {
  return Errorf("%s %s: %s", op, path, std::strerror(err));
}

// A path cleaned lexically as Go's filepath.Clean does.
std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  std::vector<std::string> out;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    if (seg.empty() || seg == ".") {
    } else if (seg == "..") {
      // A ".." cancels the segment before it, is kept at the start of a relative path and vanishes
      // at the root: "a/../../b" gives "../b" and "/../a" gives "/a".
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.emplace_back("..");
      }
    } else {
      out.emplace_back(seg);
    }
    i = j + 1;
  }
  std::string s = rooted ? "/" : "";
  for (size_t k = 0; k < out.size(); k++) {
    if (k > 0) s += '/';
    s += out[k];
  }
  return s.empty() ? "." : s;
}

class errFileScanner final : public FileScanner {
 public:
  explicit errFileScanner(Error err) : err_(std::move(err)) {}
  Error Scan(const Handler&) override { return err_; }

 private:
  Error err_;
};

// The folder must be passed with a trailing slash, as NewFileScanner does, so that cutting its
// length off a path leaves a relative name such as rules/a.rego.
class directoryScanner final : public FileScanner {
 public:
  explicit directoryScanner(std::string dir) : dir_(std::move(dir)) {}

  // Depth first, each folder's entries in lexical order; regular files
  // only (links, devices and the like are skipped, never followed).
  Error Scan(const Handler& handle) override {
    return fsops::Walk(dir_, [&](const fsops::WalkEntry& e) -> Error {
      if (e.err) return e.err;
      if (!e.isRegular || e.path.size() <= dir_.size()) return {};
      TARQO_ASSIGN_OR_RETURN(std::string data, ReadRegularFile(e.path, /*noFollow=*/true));
      return handle(e.path.substr(dir_.size()), data);
    });
  }

 private:
  std::string dir_;
};

// Feeds libarchive from the gzip reader, counting the uncompressed bytes.
// An exception of the reader is kept and thrown again once libarchive has
// returned.
struct streamSource {
  Reader* gz = nullptr;
  int64_t total = 0;
  Error err;
  CallbackFault fault;
  // libarchive goes on using the returned block until the next read, so the buffer lives in the
  // struct and not on the callback's stack.
  char buf[65536];

  static la_ssize_t read(archive*, void* self, const void** out) {
    auto* s = static_cast<streamSource*>(self);
    return s->fault.Guard(la_ssize_t(-1), [&]() -> la_ssize_t {
      *out = s->buf;
      auto n = s->gz->Read(s->buf, sizeof s->buf);
      if (!n.ok()) {
        if (Is(n.error(), ErrEOF())) return 0;
        s->err = n.error();
        return -1;
      }
      s->total += static_cast<int64_t>(*n);
      // Tested after each read, so the limit is overshot by at most one buffer of 65536 bytes. A
      // package of exactly the limit passes.
      if (s->total > MaxPackageSize()) {
        s->err = Errorf("package exceeded max size (%d bytes)", MaxPackageSize());
        return -1;
      }
      return static_cast<la_ssize_t>(*n);
    });
  }
};

Error scanTarball(Reader& in, const Handler& handle) {
  TARQO_RETURN_IF_ERROR(archiveload::Load());
  TARQO_ASSIGN_OR_RETURN(auto lent, gzip::GetReader(in));
  auto [gz, release] = lent;
  // Declared before src and freer, so it is destroyed after them: the gzip reader goes back only
  // once the archive that reads from it has been freed.
  struct Releaser {
    gzip::Release& r;
    ~Releaser() { r(); }
  } releaser{release};

  streamSource src;
  src.gz = gz;
  archive* a = archive_read_new();
  struct Freer {
    archive* a;
    ~Freer() { archive_read_free(a); }
  } freer{a};
  archive_read_support_format_tar(a);
  auto fail = [&]() -> Error {
    // The reader's own error comes first, since libarchive knows only that the callback failed.
    if (src.err) return src.err;
    const char* msg = archive_error_string(a);
    return Error::New(msg ? msg : "archive read failed");
  };
  int opened = archive_read_open(a, &src, nullptr, &streamSource::read, nullptr);
  // Needed after each call that may read: an exception must not cross libarchive's C frames, so
  // Guard holds it until control is back here.
  src.fault.Rethrow();
  if (opened != ARCHIVE_OK) return fail();
  // What the members expand to is bounded apart from the archive's own
  // bytes: a sparse member declares gigabytes that a few bytes hold.
  tar::UnpackBudget budget("package");
  for (;;) {
    archive_entry* e = nullptr;
    int rc = archive_read_next_header(a, &e);
    src.fault.Rethrow();
    if (rc == ARCHIVE_EOF) return {};
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return fail();
    const char* raw = archive_entry_pathname(e);
    std::string name = raw ? raw : "";
    // Charged before the skips below, so links, folders and hidden entries count too. A member
    // without a declared size is passed as -1.
    TARQO_RETURN_IF_ERROR(budget.Member(name, archive_entry_size_is_set(e) ? archive_entry_size(e) : -1,
                                        archive_entry_filetype(e) == AE_IFDIR));
    // Links (hard ones read as regular entries) and hidden entries are skipped.
    if (archive_entry_filetype(e) != AE_IFREG || archive_entry_hardlink(e) != nullptr) continue;
    if (name.starts_with('.') || name.find("/.") != std::string::npos) continue;
    std::string data;
    char buf[65536];
    for (;;) {
      la_ssize_t n = archive_read_data(a, buf, sizeof buf);
      src.fault.Rethrow();
      if (n < 0) return fail();
      if (n == 0) break;
      // Taken before the append, so data never grows past what the budget has granted.
      TARQO_RETURN_IF_ERROR(budget.Take(static_cast<size_t>(n)));
      data.append(buf, static_cast<size_t>(n));
    }
    TARQO_RETURN_IF_ERROR(handle(name, data));
  }
}

// Does not rewind its reader, so a second Scan goes on where the first stopped; tarballScanner
// opens its file anew each time.
class tarballStreamScanner final : public FileScanner {
 public:
  explicit tarballStreamScanner(std::shared_ptr<Reader> r) : r_(std::move(r)) {}
  Error Scan(const Handler& handle) override { return scanTarball(*r_, handle); }

 private:
  std::shared_ptr<Reader> r_;
};

// Owns the descriptor and closes it. End of input is reported as ErrEOF, not as a count of 0, and
// interrupted reads are retried.
class fdReader final : public Reader {
 public:
  explicit fdReader(int fd) : fd_(fd) {}
  ~fdReader() override { ::close(fd_); }
  Result<size_t> Read(char* buf, size_t n) override {
    for (;;) {
      ssize_t k = ::read(fd_, buf, n);
      if (k < 0 && errno == EINTR) continue;
      if (k < 0) return Error::New(std::strerror(errno));
      if (k == 0) return ErrEOF();
      return static_cast<size_t>(k);
    }
  }

 private:
  int fd_;
};

class tarballScanner final : public FileScanner {
 public:
  explicit tarballScanner(std::string path) : path_(std::move(path)) {}
  Error Scan(const Handler& handle) override {
    int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return PathError("open", path_, errno);
    fdReader in(fd);
    return scanTarball(in, handle);
  }

 private:
  std::string path_;
};

}  // namespace

// Returns a reference, so an assignment changes the limit for the whole process. It starts at
// 1073741824 bytes.
int64_t& MaxPackageSize() {
  static int64_t limit = int64_t{1} << 30;
  return limit;
}

std::shared_ptr<FileScanner> NewFileScanner(const std::string& path) {
  std::string clean = CleanPath(path);
  struct stat st;
  if (::stat(clean.c_str(), &st) != 0) return std::make_shared<errFileScanner>(PathError("stat", clean, errno));
  // stat follows links, so a link to a folder is scanned as that folder, although links inside it
  // are skipped. Whatever is not a folder is read as a tarball.
  if (S_ISDIR(st.st_mode)) return std::make_shared<directoryScanner>(clean + "/");
  return std::make_shared<tarballScanner>(clean);
}

std::shared_ptr<FileScanner> NewFileStreamScanner(std::shared_ptr<Reader> r) {
  return std::make_shared<tarballStreamScanner>(std::move(r));
}

}  // namespace tarqo::templates
