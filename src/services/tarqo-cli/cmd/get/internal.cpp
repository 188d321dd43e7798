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
#include <map>
#include <set>
#include <vector>

#include "apis/analysis/v1/analysis.h"
#include "archiveload/archive_loader.h"
#include "json/decode.h"
#include "json/record.h"
#include "services/tarqo-cli/api/client.h"
#include "utils/paths.h"
#include "utils/sprintf.h"
#include "utils/tar/limits.h"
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
  Fd(Fd&& o) noexcept : fd_(o.Release()) {}
  // The descriptor, no longer closed by this.
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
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

// The parts of a "/"-separated relative path.
std::vector<std::string> SplitPath(const std::string& rel) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t slash = rel.find('/', start);
    parts.push_back(rel.substr(start, slash - start));
    if (slash == std::string::npos) return parts;
    start = slash + 1;
  }
}

// The folder holding rel below the root, reached without following any
// symbolic link.
Result<Fd> OpenParent(int rootfd, const std::vector<std::string>& parts, const std::string& shown) {
  Fd dir(dup(rootfd));
  if (dir.get() < 0) return Errorf("open %s: %s", shown, ErrnoText(errno));
  for (size_t i = 0; i + 1 < parts.size(); i++) {
    int next = openat(dir.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return OpenFailed(dir.get(), parts[i], shown, errno);
    dir.Reset(next);
  }
  return dir;
}

// Reads the archive's entries one after the other.
class EntryReader {
 public:
  explicit EntryReader(std::string_view bytes) {
    archive_read_support_filter_gzip(r_.a);
    archive_read_support_format_tar(r_.a);
    if (archive_read_open_memory(r_.a, bytes.data(), bytes.size()) != ARCHIVE_OK) openErr_ = r_.Err();
  }
  // The next entry, or nullptr at the end.
  Result<archive_entry*> Next() {
    if (openErr_) return openErr_;
    archive_entry* e = nullptr;
    int rc = archive_read_next_header(r_.a, &e);
    if (rc == ARCHIVE_EOF) return static_cast<archive_entry*>(nullptr);
    if (rc < ARCHIVE_WARN) return r_.Err();
    return e;
  }
  // The current entry's contents, to out (or only read through, so that a
  // cut stream is found, when out is -1), counted in budget when given.
  Error Copy(int out, const std::string& shown, tar::UnpackBudget* budget = nullptr) {
    char buf[64 * 1024];
    while (true) {
      la_ssize_t n = archive_read_data(r_.a, buf, sizeof buf);
      if (n == 0) return {};
      if (n < 0) return r_.Err();
      if (budget) TARQO_RETURN_IF_ERROR(budget->Take(static_cast<size_t>(n)));
      if (out >= 0) TARQO_RETURN_IF_ERROR(WriteAll(out, buf, static_cast<size_t>(n), shown));
    }
  }

 private:
  ArchiveReader r_;
  Error openErr_;
};

// What the package puts at a path below the root.
struct Planned {
  bool dir = false;
  long entry = -1;  // a file's entry: the last one of that name
};

}  // namespace

// The package is read and checked whole before anything is written: names,
// kinds, and what is in DIR already. The files are then written beside
// their places and renamed into them only when all of them have been
// written; a failure on the way removes what this run made.
Error Unpack(std::string_view archiveBytes, const std::string& root) {
  TARQO_RETURN_IF_ERROR(archiveload::Load());
  Fd rootfd(open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (rootfd.get() < 0) return Errorf("open %s: %s", root, ErrnoText(errno));
  const std::string base = CleanPath(root);
  auto shown = [&](const std::string& rel) {
    return base == "." ? rel : base == "/" ? "/" + rel : base + "/" + rel;
  };

  // The plan: every path with what goes there, folders for the parents of
  // every entry; sorted, so that a folder comes before what it holds.
  std::map<std::string, Planned> plan;
  {
    // What the package unpacks to is bounded before anything is written.
    tar::UnpackBudget budget("package");
    EntryReader reader(archiveBytes);
    for (long index = 0;; index++) {
      TARQO_ASSIGN_OR_RETURN(archive_entry * e, reader.Next());
      if (e == nullptr) break;
      const char* name = archive_entry_pathname(e);
      if (name == nullptr) name = archive_entry_pathname_utf8(e);
      if (name == nullptr) return Error::New("archive entry without a name");
      TARQO_ASSIGN_OR_RETURN(std::string target, SafeJoin(root, {std::string_view(name)}));
      auto type = archive_entry_filetype(e);
      bool wanted = (type == AE_IFREG || type == AE_IFDIR) && archive_entry_hardlink(e) == nullptr;
      TARQO_RETURN_IF_ERROR(budget.Member(name, archive_entry_size_is_set(e) ? archive_entry_size(e) : -1));
      TARQO_RETURN_IF_ERROR(reader.Copy(-1, target, &budget));
      if (!wanted) continue;
      const bool dir = type == AE_IFDIR;
      std::string rel;
      if (target != base) rel = base == "." ? target : target.substr(base == "/" ? 1 : base.size() + 1);
      if (rel.empty()) {
        // The root exists already; its own entry has nothing to add.
        if (dir) continue;
        return Errorf("open %s: is a directory", target);
      }
      auto mark = [&](const std::string& path, bool isDir) -> Error {
        auto [it, fresh] = plan.try_emplace(path);
        if (!fresh && it->second.dir != isDir) {
          return Errorf("%s is both a file and a folder in the package", shown(path));
        }
        it->second.dir = isDir;
        if (!isDir) it->second.entry = index;
        return {};
      };
      for (size_t slash = rel.find('/'); slash != std::string::npos; slash = rel.find('/', slash + 1)) {
        TARQO_RETURN_IF_ERROR(mark(rel.substr(0, slash), true));
      }
      TARQO_RETURN_IF_ERROR(mark(rel, dir));
    }
  }

  // What is there already: folders may stay, files are replaced; nothing
  // else is in the way, and no symbolic link is followed. A path's folders
  // were checked before it, so none of them is a link.
  for (const auto& [rel, p] : plan) {
    struct stat st;
    if (fstatat(rootfd.get(), rel.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return Errorf("lstat %s: %s", shown(rel), ErrnoText(errno));
    }
    if (S_ISLNK(st.st_mode)) return Errorf("refusing to write through the symbolic link %s", shown(rel));
    if (p.dir && !S_ISDIR(st.st_mode)) return Errorf("mkdir %s: %s", shown(rel), ErrnoText(ENOTDIR));
    if (!p.dir && S_ISDIR(st.st_mode)) return Errorf("open %s: is a directory", shown(rel));
    if (!p.dir && !S_ISREG(st.st_mode)) return Errorf("open %s: not a regular file", shown(rel));
  }

  // The folders, then every file beside its place under a temporary name.
  struct Staged {
    std::string rel, tmp;
  };
  std::vector<std::string> made;
  std::vector<Staged> staged;
  // Removes the staged files from `from` on, and the folders made when they
  // are empty.
  auto undo = [&](size_t from) {
    auto drop = [&](const std::string& rel, const std::string& name, int flags) {
      std::vector<std::string> parts = SplitPath(rel);
      if (auto dir = OpenParent(rootfd.get(), parts, shown(rel)); dir.ok()) unlinkat(dir->get(), name.c_str(), flags);
    };
    for (size_t i = from; i < staged.size(); i++) drop(staged[i].rel, staged[i].tmp, 0);
    for (auto it = made.rbegin(); it != made.rend(); ++it) drop(*it, SplitPath(*it).back(), AT_REMOVEDIR);
  };
  auto stage = [&]() -> Error {
    for (const auto& [rel, p] : plan) {
      if (!p.dir) continue;
      std::vector<std::string> parts = SplitPath(rel);
      TARQO_ASSIGN_OR_RETURN(Fd parent, OpenParent(rootfd.get(), parts, shown(rel)));
      if (mkdirat(parent.get(), parts.back().c_str(), 0755) == 0) {
        made.push_back(rel);
        continue;
      }
      int e = errno;
      struct stat st;
      if (e != EEXIST || fstatat(parent.get(), parts.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
          !S_ISDIR(st.st_mode)) {
        return Errorf("mkdir %s: %s", shown(rel), ErrnoText(e));
      }
    }
    std::map<long, const std::string*> files;
    for (const auto& [rel, p] : plan) {
      if (!p.dir) files[p.entry] = &rel;
    }
    EntryReader reader(archiveBytes);
    for (long index = 0;; index++) {
      TARQO_ASSIGN_OR_RETURN(archive_entry * e, reader.Next());
      if (e == nullptr) return {};
      auto file = files.find(index);
      if (file == files.end()) continue;
      const std::string& rel = *file->second;
      std::vector<std::string> parts = SplitPath(rel);
      TARQO_ASSIGN_OR_RETURN(Fd parent, OpenParent(rootfd.get(), parts, shown(rel)));
      Fd out;
      std::string tmp;
      for (int attempt = 0; out.get() < 0; attempt++) {
        // Short, so that any name the archive holds has room beside it.
        tmp = Sprintf(".tarqo-unpack-%d-%d", static_cast<int>(getpid()), attempt);
        out.Reset(openat(parent.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (out.get() < 0 && (errno != EEXIST || attempt == 100)) {
          return Errorf("open %s: %s", shown(rel), ErrnoText(errno));
        }
      }
      staged.push_back({rel, tmp});
      TARQO_RETURN_IF_ERROR(reader.Copy(out.get(), shown(rel)));
      if (close(out.Release()) != 0) return Errorf("close %s: %s", shown(rel), ErrnoText(errno));
    }
  };
  if (Error err = stage()) {
    undo(0);
    return err;
  }
  for (size_t i = 0; i < staged.size(); i++) {
    const std::string& rel = staged[i].rel;
    std::vector<std::string> parts = SplitPath(rel);
    auto parent = OpenParent(rootfd.get(), parts, shown(rel));
    Error err = parent.ok() ? Error() : parent.error();
    if (!err && renameat(parent->get(), staged[i].tmp.c_str(), parent->get(), parts.back().c_str()) != 0) {
      err = Errorf("rename %s: %s", shown(rel), ErrnoText(errno));
    }
    if (err) {
      undo(i);
      return err;
    }
  }
  return {};
}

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
  if (Error err = json::Unmarshal(doc, &resp)) {
    return api::UnexpectedAnswer("decisions answer", err);
  }
  std::set<std::string> keys;
  for (const auto& item : resp.Result.Items) {
    if (!item.Decision.Columns) continue;
    for (const auto& col : *item.Decision.Columns) keys.insert(col.Key);
  }
  return std::vector<std::string>(keys.begin(), keys.end());
}

Error CheckArchive(std::string_view archiveBytes) {
  TARQO_RETURN_IF_ERROR(archiveload::Load());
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

}  // namespace tarqo::get
