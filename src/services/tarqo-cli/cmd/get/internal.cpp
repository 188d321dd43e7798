#include "services/tarqo-cli/cmd/get/internal.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <set>

#include "apis/analysis/v1/analysis.h"
#include "json/decode.h"
#include "json/record.h"
#include "utils/paths.h"
#include "utils/sprintf.h"
#include "utils/time.h"
#include "utils/utf8.h"

namespace tarqo::get {

namespace {

// A descriptor closed when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { Reset(-1); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void Reset(int fd) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// The reason an open below the unpack root failed; a symbolic link in the
// way is named as such.
Error OpenFailed(int dirfd, const std::string& name, const std::string& path, int e) {
  struct stat st;
  if ((e == ELOOP || e == ENOTDIR || e == EEXIST) && fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISLNK(st.st_mode)) {
    return Errorf("refusing to write through the symbolic link %s", path);
  }
  return Errorf("open %s: %s", path, ErrnoText(e));
}

Error WriteAll(int fd, const char* data, size_t n, const std::string& path) {
  while (n > 0) {
    ssize_t w = write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return Errorf("write %s: %s", path, ErrnoText(errno));
    }
    data += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

struct ArchiveReader {
  archive* a = archive_read_new();
  ~ArchiveReader() { archive_read_free(a); }
  Error Err() const {
    const char* msg = archive_error_string(a);
    return Error::New(msg ? msg : "archive read error");
  }
};

// Writes one entry at the path below root given by its parts.
Error WriteEntry(ArchiveReader& r, archive_entry* e, int rootfd, const std::string& target,
                 const std::vector<std::string>& parts) {
  bool dir = archive_entry_filetype(e) == AE_IFDIR;
  Fd parent(dup(rootfd));
  if (parent.get() < 0) return Errorf("open %s: %s", target, ErrnoText(errno));
  std::string walked;
  for (size_t i = 0; i + 1 < parts.size(); i++) {
    int next = openat(parent.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return OpenFailed(parent.get(), parts[i], target, errno);
    parent.Reset(next);
  }
  const std::string& last = parts.back();
  if (dir) {
    if (mkdirat(parent.get(), last.c_str(), 0755) != 0) return Errorf("mkdir %s: %s", target, ErrnoText(errno));
    return {};
  }
  Fd out(openat(parent.get(), last.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666));
  if (out.get() < 0) return OpenFailed(parent.get(), last, target, errno);
  struct stat st;
  if (fstat(out.get(), &st) != 0 || !S_ISREG(st.st_mode)) return Errorf("open %s: not a regular file", target);
  (void)fcntl(out.get(), F_SETFL, fcntl(out.get(), F_GETFL) & ~O_NONBLOCK);
  char buf[64 * 1024];
  while (true) {
    la_ssize_t n = archive_read_data(r.a, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) return r.Err();
    TARQO_RETURN_IF_ERROR(WriteAll(out.get(), buf, static_cast<size_t>(n), target));
  }
  return {};
}

}  // namespace

std::string LowerASCII(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string TrimSpace(std::string_view s) { return std::string(utf8::TrimSpace(s)); }

std::string LogTime(const std::string& rfc3339) {
  auto t = Time::Parse(Time::RFC3339, rfc3339);
  if (!t.ok()) return rfc3339;
  return t->Local().Format(Time::StampMilli);
}

Result<std::vector<std::string>> DecisionColumnKeys(std::string_view body) {
  json::Decoder decoder(body);
  TARQO_ASSIGN_OR_RETURN(json::Json doc, decoder.Decode());
  // A decision's time that does not read takes no part in finding the
  // columns: its row shows the text as it came, the others are unharmed.
  json::Json items = doc.IsObject() ? doc.AsObject().Value("result") : json::Json();
  items = items.IsObject() ? items.AsObject().Value("items") : json::Json();
  if (items.IsArray()) {
    json::Array list = items.AsArray();
    for (int64_t i = 0; i < list.Len(); i++) {
      json::Json item = list.Value(i);
      if (!item.IsObject()) continue;
      json::Object o = item.AsObject();
      for (const char* name : {"timestamp", "received", "processed"}) {
        json::Json t = o.Value(name);
        if (t.IsString() && !Time::Parse(Time::RFC3339, t.Text()).ok()) o.Remove(name);
      }
    }
  }
  apis::analysis::v1::DecisionsResponse resp;
  TARQO_RETURN_IF_ERROR(json::Unmarshal(doc, &resp));
  std::set<std::string> keys;
  for (const auto& item : resp.Result.Items) {
    if (!item.Decision.Columns) continue;
    for (const auto& col : *item.Decision.Columns) keys.insert(col.Key);
  }
  return std::vector<std::string>(keys.begin(), keys.end());
}

Error CheckArchive(std::string_view archiveBytes) {
  ArchiveReader r;
  archive_read_support_filter_gzip(r.a);
  archive_read_support_format_tar(r.a);
  auto bad = [&](Error cause) { return Errorf("the package is not a gzip-compressed tar archive: %w", cause); };
  if (archive_read_open_memory(r.a, archiveBytes.data(), archiveBytes.size()) != ARCHIVE_OK) return bad(r.Err());
  while (true) {
    archive_entry* e = nullptr;
    int rc = archive_read_next_header(r.a, &e);
    // A plain tar passes through libarchive's "none" filter: only gzip is a package.
    if (archive_filter_code(r.a, 0) != ARCHIVE_FILTER_GZIP) return bad(Error::New("not gzip-compressed"));
    if (rc == ARCHIVE_EOF) return {};
    if (rc < ARCHIVE_WARN) return bad(r.Err());
    // Reading every member's data finds a truncated stream.
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    while ((rc = archive_read_data_block(r.a, &block, &size, &offset)) == ARCHIVE_OK) {
    }
    if (rc != ARCHIVE_EOF) return bad(r.Err());
  }
}

Error Unpack(std::string_view archiveBytes, const std::string& root) {
  ArchiveReader r;
  archive_read_support_filter_gzip(r.a);
  archive_read_support_format_tar(r.a);
  if (archive_read_open_memory(r.a, archiveBytes.data(), archiveBytes.size()) != ARCHIVE_OK) return r.Err();
  Fd rootfd(open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (rootfd.get() < 0) return Errorf("open %s: %s", root, ErrnoText(errno));
  std::string base = CleanPath(root);
  while (true) {
    archive_entry* e = nullptr;
    int rc = archive_read_next_header(r.a, &e);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN) return r.Err();
    const char* name = archive_entry_pathname(e);
    if (name == nullptr) name = archive_entry_pathname_utf8(e);
    if (name == nullptr) return Error::New("archive entry without a name");
    TARQO_ASSIGN_OR_RETURN(std::string target, SafeJoin(root, {std::string_view(name)}));
    auto type = archive_entry_filetype(e);
    if ((type != AE_IFREG && type != AE_IFDIR) || archive_entry_hardlink(e) != nullptr) continue;
    // The parts of target below the root.
    std::string rel;
    if (target != base) rel = base == "." ? target : target.substr(base == "/" ? 1 : base.size() + 1);
    if (rel.empty()) {
      // The root exists already; its own entry has nothing to add.
      if (type == AE_IFDIR) continue;
      return Errorf("open %s: is a directory", target);
    }
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
      size_t slash = rel.find('/', start);
      parts.push_back(rel.substr(start, slash - start));
      if (slash == std::string::npos) break;
      start = slash + 1;
    }
    TARQO_RETURN_IF_ERROR(WriteEntry(r, e, rootfd.get(), target, parts));
  }
  return {};
}

}  // namespace tarqo::get
