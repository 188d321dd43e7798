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
#include <functional>
#include <map>
#include <memory>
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

Error WriteAll(int fd, const char* data, size_t n, const std::function<std::string()>& path) {
  while (n > 0) {
    ssize_t w = write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return Errorf("write %s: %s", path(), ErrnoText(errno));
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
  Error Copy(int out, const std::function<std::string()>& shown, tar::UnpackBudget* budget = nullptr) {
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

// A path of the package below the root, a folder or a file, and what this
// run did there. Those marks change only in steps of the run's end
// (RemoveOnSignal::Step), together with what they record, so that the undo
// that a signal calls finds each file and folder as it is.
struct Node {
  std::string name;
  Node* parent = nullptr;
  bool dir = true;
  long entry = -1;  // a file's entry: the last one of that name
  std::map<std::string, std::unique_ptr<Node>, std::less<>> children;
  bool made = false;    // a folder this run made
  bool placed = false;  // a file this run put in place, keeping what it replaced
  Kept kept = Kept::Nothing;
};

// The path of a node below the root.
std::string Rel(const Node& n) {
  std::vector<const Node*> chain;
  for (const Node* at = &n; at->parent != nullptr; at = at->parent) chain.push_back(at);
  std::string rel;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    if (!rel.empty()) rel += '/';
    rel += (*it)->name;
  }
  return rel;
}

// The most folder descriptors a walk holds, however deep the package.
constexpr size_t kHeldFolders = 32;

// Walks the plan below root, open as rootFd: visit for each node with its
// folder's descriptor (every node of a folder before anything below it),
// then into each folder in turn, and leave for each folder entered, after
// all it holds, with its parent's descriptor. Each folder is opened by name
// from its parent, never through a link, so that a deep path costs what a
// shallow one does; the descriptors of folders far above are let go and
// taken again on the way back, through "..", when that is the same folder
// still. A folder that cannot be opened is left out with all below it, or
// with need fails the walk.
Error WalkPlan(int rootFd, Node& root, bool need, const std::function<std::string(const Node&)>& shown,
               const std::function<Error(int dirfd, Node& n)>& visit,
               const std::function<void(int dirfd, Node& n)>& leave = {}) {
  struct Frame {
    Node* node;
    Fd fd;
    dev_t dev;
    ino_t ino;
    std::map<std::string, std::unique_ptr<Node>, std::less<>>::iterator next;
  };
  std::vector<Frame> stack;
  auto enter = [&](Node* n, Fd fd) -> Error {
    struct stat st;
    if (fstat(fd.get(), &st) != 0) return Errorf("open %s: %s", shown(*n), ErrnoText(errno));
    for (auto& [name, child] : n->children) TARQO_RETURN_IF_ERROR(visit(fd.get(), *child));
    stack.push_back({n, std::move(fd), st.st_dev, st.st_ino, n->children.begin()});
    if (stack.size() > kHeldFolders + 1) stack[stack.size() - 1 - kHeldFolders].fd.Reset(-1);
    return {};
  };
  Fd top(fcntl(rootFd, F_DUPFD_CLOEXEC, 0));
  if (top.get() < 0) return Errorf("open %s: %s", shown(root), ErrnoText(errno));
  TARQO_RETURN_IF_ERROR(enter(&root, std::move(top)));
  while (!stack.empty()) {
    Frame& at = stack.back();
    while (at.next != at.node->children.end() && !at.next->second->dir) ++at.next;
    if (at.next != at.node->children.end()) {
      Node* child = (at.next++)->second.get();
      Fd fd(openat(at.fd.get(), child->name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (fd.get() < 0) {
        if (need) return Errorf("open %s: %s", shown(*child), ErrnoText(errno));
        continue;
      }
      TARQO_RETURN_IF_ERROR(enter(child, std::move(fd)));
      continue;
    }
    if (stack.size() == 1) break;
    Frame& up = stack[stack.size() - 2];
    if (up.fd.get() < 0) {
      Fd again(openat(at.fd.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      struct stat st;
      if (again.get() < 0 || fstat(again.get(), &st) != 0 || st.st_dev != up.dev || st.st_ino != up.ino) {
        return Errorf("open %s: the folder moved meanwhile", shown(*up.node));
      }
      up.fd = std::move(again);
    }
    Node* done = at.node;
    stack.pop_back();
    if (leave) leave(stack.back().fd.get(), *done);
  }
  return {};
}

// What a failed put-back leaves: the old file beside its place under a name
// of its own, or, failing that, the working folder under a name that no
// later run removes.
const std::string kNotPutBack = ".tarqo-not-put-back";

// What the run holds, for its own work and for the undo that a signal
// calls: the plan, the root and the working folder.
struct Work {
  Node root;
  Fd rootFd;
  Fd workFd;
  std::string shownRoot;
  std::string workName;
  std::string workPath;
  RemoveOnSignal workOnSignal;  // the working folder's removal, let go of when it must stay
  bool keepWork = false;        // an old file the undo could not put back is in it
  bool workKept = false;        // and so it was let go of
  // Each old file not put back: why, and where it is (in the working folder
  // when inWork).
  struct NotPutBack {
    std::string why;
    std::string at;
    bool inWork;
  };
  std::vector<NotPutBack> notPutBack;

  std::string Shown(const Node& n) const { return CleanPath(shownRoot + "/" + Rel(n)); }
  static std::string Staged(const Node& n) { return std::to_string(n.entry); }

  // Puts back every file the run placed and removes the folders it made
  // (when empty), each in a step of its own: a signal meanwhile finds the
  // rest to take back. An old file that cannot be put back is never lost:
  // it moves beside its place, or the working folder stays with it.
  void Undo() {
    (void)WalkPlan(
        rootFd.get(), root, false, [&](const Node& n) { return Shown(n); },
        [&](int dirfd, Node& n) -> Error {
          if (n.dir) return {};
          RemoveOnSignal::Step([&] {
            if (!n.placed) return;
            n.placed = false;
            Error err = PutBackFile(n.kept, workFd.get(), Staged(n), dirfd, n.name, Shown(n));
            if (!err || n.kept == Kept::Nothing) return;
            const std::string old = KeptName(n.kept, Staged(n));
            if (fsops::RenameIfAbsentAt(workFd.get(), old, dirfd, n.name + kNotPutBack) == 0) {
              notPutBack.push_back({err.Message(), Shown(n) + kNotPutBack, false});
            } else {
              keepWork = true;
              notPutBack.push_back({err.Message(), old, true});
            }
          });
          return {};
        },
        [&](int dirfd, Node& n) {
          RemoveOnSignal::Step([&] {
            if (n.made) (void)unlinkat(dirfd, n.name.c_str(), AT_REMOVEDIR);
            n.made = false;
          });
        });
    RemoveOnSignal::Step([&] {
      if (!keepWork || workKept) return;
      workKept = true;
      workOnSignal.Release();
      const std::string kept = kNotPutBack + "-" + workName.substr(workName.rfind('-') + 1);
      if (fsops::RenameIfAbsentAt(rootFd.get(), workName, rootFd.get(), kept) == 0) {
        workName = kept;
        workPath = CleanPath(shownRoot + "/" + kept);
      }
    });
  }

  // err, followed by what the undo could not put back and where the old
  // files are.
  Error Report(Error err) const {
    for (const NotPutBack& np : notPutBack) {
      err = Errorf("%w; %s: its old file is kept at %s", err, np.why, np.inWork ? workPath + "/" + np.at : np.at);
    }
    return err;
  }
};

}  // namespace

UnpackSeam& UnpackTestSeam() {
  static auto* seam = new UnpackSeam();
  return *seam;
}

// The package is read and checked whole before anything is written: names,
// kinds, bounds, and what is in DIR already. Its files are then written in
// a working folder of the run inside DIR and moved into their places, each
// in place of its old file in one step (the old one kept in the working
// folder), only when all of them have been written; the working folder goes
// once all of them are in place. A failure or a signal on the way puts back
// what the run replaced and removes what it made; a kill leaves the working
// folder, which the next run removes (by its mark: a folder of the user's
// under such a name stays, and a package holding one is refused).
Error Unpack(std::string_view archiveBytes, const std::string& root) {
  TARQO_RETURN_IF_ERROR(archiveload::Load());
  TARQO_ASSIGN_OR_RETURN(ConfinedDir dest, ConfinedDir::Open(root, LinksBelow::Refuse));
  const std::string base = CleanPath(root);
  auto work = std::make_shared<Work>();
  work->shownRoot = root;
  auto shown = [&](const Node& n) { return work->Shown(n); };

  // The plan: the package's paths as a tree, with a folder for the parents
  // of every entry.
  std::map<long, Node*> files;
  {
    // What the package unpacks to is bounded before anything is written:
    // its files and bytes, its folders, and its names.
    tar::UnpackBudget budget("package");
    int64_t folders = 0;
    EntryReader reader(archiveBytes);
    for (long index = 0;; index++) {
      TARQO_ASSIGN_OR_RETURN(archive_entry * e, reader.Next());
      if (e == nullptr) break;
      const char* name = archive_entry_pathname(e);
      if (name == nullptr) name = archive_entry_pathname_utf8(e);
      if (name == nullptr) return Error::New("archive entry without a name");
      // The run's working folder is told from a look-alike by its mark,
      // which nothing unpacked may make: the whole package is refused.
      if (Error err = fsops::RefuseWorkingFolderName(name)) return Errorf("package file '%s': %w", name, err);
      TARQO_ASSIGN_OR_RETURN(std::string target, SafeJoin(root, {std::string_view(name)}));
      auto type = archive_entry_filetype(e);
      bool wanted = (type == AE_IFREG || type == AE_IFDIR) && archive_entry_hardlink(e) == nullptr;
      const bool dir = type == AE_IFDIR;
      std::string rel;
      if (target != base) rel = base == "." ? target : target.substr(base == "/" ? 1 : base.size() + 1);
      if (wanted) {
        if (Error err = CheckPathLength(base, rel)) return Errorf("package file '%s': %w", name, err);
      }
      TARQO_RETURN_IF_ERROR(
          budget.Member(name, archive_entry_size_is_set(e) ? archive_entry_size(e) : -1, type == AE_IFDIR));
      TARQO_RETURN_IF_ERROR(reader.Copy(-1, [&] { return target; }, &budget));
      if (!wanted) continue;
      if (rel.empty()) {
        // The root exists already; its own entry has nothing to add.
        if (dir) continue;
        return Errorf("open %s: is a directory", target);
      }
      Node* at = &work->root;
      for (size_t start = 0; start <= rel.size();) {
        size_t slash = rel.find('/', start);
        const bool last = slash == std::string::npos;
        if (last) slash = rel.size();
        const std::string_view part(rel.data() + start, slash - start);
        const bool isDir = !last || dir;
        auto it = at->children.find(part);
        if (it == at->children.end()) {
          if (isDir && ++folders > tar::MaxFolders()) {
            return Errorf("package exceeded max number of folders (%d)", tar::MaxFolders());
          }
          auto node = std::make_unique<Node>();
          node->name = std::string(part);
          node->parent = at;
          node->dir = isDir;
          it = at->children.emplace(node->name, std::move(node)).first;
        } else if (it->second->dir != isDir) {
          return Errorf("%s is both a file and a folder in the package", shown(*it->second));
        }
        at = it->second.get();
        start = slash + 1;
      }
      if (!dir) {
        if (at->entry >= 0) files.erase(at->entry);
        at->entry = index;
        files[index] = at;
      }
    }
  }

  // What is there already: folders may stay, files are replaced; nothing
  // else is in the way, no symbolic link is followed, and every folder is
  // on DIR's file system, where the working folder is.
  struct stat rootSt;
  if (fstat(dest.fd(), &rootSt) != 0) return Errorf("open %s: %s", root, ErrnoText(errno));
  TARQO_RETURN_IF_ERROR(WalkPlan(dest.fd(), work->root, false, shown, [&](int dirfd, Node& n) -> Error {
    struct stat st;
    if (fstatat(dirfd, n.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return {};
      return Errorf("lstat %s: %s", shown(n), ErrnoText(errno));
    }
    if (S_ISLNK(st.st_mode)) return Errorf("refusing to write through the symbolic link %s", shown(n));
    if (n.dir && !S_ISDIR(st.st_mode)) return Errorf("mkdir %s: %s", shown(n), ErrnoText(ENOTDIR));
    if (!n.dir && S_ISDIR(st.st_mode)) return Errorf("open %s: is a directory", shown(n));
    if (!n.dir && !S_ISREG(st.st_mode)) return Errorf("open %s: not a regular file", shown(n));
    if (n.dir && st.st_dev != rootSt.st_dev) {
      return Errorf("%s is on another file system than %s", shown(n), root);
    }
    return {};
  }));

  // Every file is written in the run's working folder, named after its
  // entry. Working folders that no run holds any more (a run killed
  // outright left them) go first.
  const std::string kWorkPrefix = ".tarqo-unpack-";
  fsops::RemoveAbandonedIn(dest.fd(), root, {kWorkPrefix});
  TARQO_ASSIGN_OR_RETURN(fsops::LockedDir workDir, fsops::MakeLockedIn(dest.fd(), root, kWorkPrefix, 0700));
  work->workName = workDir.name;
  work->workPath = workDir.path;
  work->workOnSignal = std::move(workDir.onSignal);
  auto dropWork = [&] {
    if (!work->keepWork) (void)fsops::RemoveAllAt(dest.fd(), work->workName, work->workPath);
    work->workOnSignal.Release();
  };
  work->workFd.Reset(fcntl(workDir.lock.get(), F_DUPFD_CLOEXEC, 0));
  work->rootFd.Reset(fcntl(dest.fd(), F_DUPFD_CLOEXEC, 0));
  if (work->workFd.get() < 0 || work->rootFd.get() < 0) {
    int e = errno;
    dropWork();
    return Errorf("open %s: %s", workDir.path, ErrnoText(e));
  }
  const UnpackSeam& seam = UnpackTestSeam();
  auto stage = [&]() -> Error {
    EntryReader reader(archiveBytes);
    size_t staged = 0;
    for (long index = 0;; index++) {
      TARQO_ASSIGN_OR_RETURN(archive_entry * e, reader.Next());
      if (e == nullptr) return {};
      auto file = files.find(index);
      if (file == files.end()) continue;
      const Node& n = *file->second;
      auto named = [&] { return shown(n); };
      Fd out(openat(work->workFd.get(), Work::Staged(n).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    0666));
      if (out.get() < 0) return Errorf("open %s: %s", named(), ErrnoText(errno));
      TARQO_RETURN_IF_ERROR(reader.Copy(out.get(), named));
      if (close(out.Release()) != 0) return Errorf("close %s: %s", named(), ErrnoText(errno));
      if (seam.staged) seam.staged(++staged);
    }
  };
  if (Error err = stage()) {
    dropWork();
    return err;
  }

  // Then the folders are made and each file takes its place, what it
  // replaces kept in the working folder. Until the last one is in, a
  // failure or a signal takes back all of them.
  RemoveOnSignal undo = RemoveOnSignal::Undo([work] { work->Undo(); });
  size_t placed = 0;
  Error err = WalkPlan(dest.fd(), work->root, true, shown, [&](int dirfd, Node& n) -> Error {
    if (n.dir) {
      int e = 0;
      RemoveOnSignal::Step([&] {
        if (mkdirat(dirfd, n.name.c_str(), 0755) == 0) {
          n.made = true;
        } else {
          e = errno;
        }
      });
      struct stat st;
      if (e == 0 || (e == EEXIST && fstatat(dirfd, n.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                     S_ISDIR(st.st_mode))) {
        return {};
      }
      if (e == EEXIST && S_ISLNK(st.st_mode)) return Errorf("refusing to write through the symbolic link %s", shown(n));
      return Errorf("mkdir %s: %s", shown(n), ErrnoText(e == EEXIST ? ENOTDIR : e));
    }
    auto kept = PlaceFile(work->workFd.get(), Work::Staged(n), dirfd, n.name, shown(n), [&](Kept k) {
      n.placed = true;
      n.kept = k;
    });
    if (!kept.ok()) return kept.error();
    if (seam.placed) seam.placed(++placed);
    return {};
  });
  if (err) {
    work->Undo();
    undo.Release();
    dropWork();
    return work->Report(std::move(err));
  }
  // All of them stay, handed back in one step: a signal before it takes
  // back every file, one after it none.
  undo.Release();
  if (seam.kept) seam.kept();
  dropWork();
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
