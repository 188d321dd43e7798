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
#include "utils/confined.h"
#include "utils/fsops.h"
#include "utils/osfile.h"
#include "utils/paths.h"
#include "utils/sprintf.h"
#include "utils/tar/limits.h"
#include "utils/time.h"
#include "utils/utf8.h"

namespace tarqo::get {

namespace {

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
// written, the files they replace kept aside until the last one is in
// place; a failure on the way removes what this run made and puts back
// what it replaced.
Error Unpack(std::string_view archiveBytes, const std::string& root) {
  TARQO_RETURN_IF_ERROR(archiveload::Load());
  TARQO_ASSIGN_OR_RETURN(ConfinedDir dest, ConfinedDir::Open(root, LinksBelow::Refuse));
  const std::string base = CleanPath(root);
  auto shown = [&](const std::string& rel) { return dest.Shown(rel); };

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
      TARQO_RETURN_IF_ERROR(
          budget.Member(name, archive_entry_size_is_set(e) ? archive_entry_size(e) : -1, type == AE_IFDIR));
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
    if (fstatat(dest.fd(), rel.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return Errorf("lstat %s: %s", shown(rel), ErrnoText(errno));
    }
    if (S_ISLNK(st.st_mode)) return Errorf("refusing to write through the symbolic link %s", shown(rel));
    if (p.dir && !S_ISDIR(st.st_mode)) return Errorf("mkdir %s: %s", shown(rel), ErrnoText(ENOTDIR));
    if (!p.dir && S_ISDIR(st.st_mode)) return Errorf("open %s: is a directory", shown(rel));
    if (!p.dir && !S_ISREG(st.st_mode)) return Errorf("open %s: not a regular file", shown(rel));
  }

  // The folders, then every file beside its place under a temporary name of
  // its own, which a signal removes.
  struct Staged {
    std::string rel;
    TempFile tmp;
  };
  std::vector<std::string> made;
  std::vector<Staged> staged;
  // Removes the staged files from `from` on, and the folders made when they
  // are empty.
  auto undo = [&](size_t from) {
    staged.erase(staged.begin() + static_cast<std::ptrdiff_t>(from), staged.end());
    for (auto it = made.rbegin(); it != made.rend(); ++it) {
      if (auto dir = dest.OpenDir(fsops::Dir(*it), false); dir.ok()) {
        unlinkat(dir->get(), fsops::Base(*it).c_str(), AT_REMOVEDIR);
      }
    }
  };
  auto stage = [&]() -> Error {
    for (const auto& [rel, p] : plan) {
      if (!p.dir) continue;
      TARQO_ASSIGN_OR_RETURN(Fd parent, dest.OpenDir(fsops::Dir(rel), false));
      const std::string name = fsops::Base(rel);
      if (mkdirat(parent.get(), name.c_str(), 0755) == 0) {
        made.push_back(rel);
        continue;
      }
      int e = errno;
      struct stat st;
      if (e != EEXIST || fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) {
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
      TARQO_ASSIGN_OR_RETURN(Fd parent, dest.OpenDir(fsops::Dir(rel), false));
      // Short, so that any name the archive holds has room beside it.
      TARQO_ASSIGN_OR_RETURN(TempFile tmp,
                             TempFile::Create(parent.get(), dest.Shown(fsops::Dir(rel)), ".tarqo-unpack-", 0666, shown(rel)));
      TARQO_RETURN_IF_ERROR(reader.Copy(tmp.fd(), shown(rel)));
      TARQO_RETURN_IF_ERROR(tmp.Close());
      staged.push_back({rel, std::move(tmp)});
    }
  };
  if (Error err = stage()) {
    undo(0);
    return err;
  }
  // Each file takes its place with what it replaces kept aside, so that a
  // rename that fails puts every file the run replaced back (and removes
  // those it added); a signal meanwhile does the same.
  std::vector<std::pair<std::string, KeptFile>> placed;
  auto putBack = [&] {
    for (auto it = placed.rbegin(); it != placed.rend(); ++it) {
      if (auto parent = dest.OpenDir(fsops::Dir(it->first), false); parent.ok()) {
        (void)it->second.PutBack(parent->get());
      }
    }
  };
  for (size_t i = 0; i < staged.size(); i++) {
    const std::string& rel = staged[i].rel;
    auto parent = dest.OpenDir(fsops::Dir(rel), false);
    auto kept = parent.ok() ? staged[i].tmp.RenameKeeping(parent->get(), fsops::Base(rel))
                            : Result<KeptFile>(parent.error());
    if (!kept.ok()) {
      putBack();
      undo(i);
      return kept.error();
    }
    placed.emplace_back(rel, std::move(*kept));
  }
  for (auto& [rel, kept] : placed) {
    if (auto parent = dest.OpenDir(fsops::Dir(rel), false); parent.ok()) kept.Keep(parent->get());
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
