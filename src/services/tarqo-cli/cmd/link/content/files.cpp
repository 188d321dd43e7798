/*
 * Writes files below a confined folder, copies and lists source trees, and decides which bundle
 * files belong to a system type. The public write functions and CopyFiles all end in one internal
 * Write, which cleans the path, opens its folder through ConfinedDir and puts the file in place by
 * renaming a temporary one. Its kept list selects the mode: null overwrites, a list leaves
 * existing files alone and collects their names. CopyFiles walks the source and passes each
 * regular file through an include function, such as the one SystemTypeFilesFilter makes, and an
 * optional transform. The gitignore update follows a link inside the project, so it resolves the
 * path first and writes on its own.
 */
#include "services/tarqo-cli/cmd/link/content/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <map>
#include <memory>
#include <vector>

#include "gitignore/gitignore.h"
#include "services/tarqo-cli/cmd/link/content/types.h"
#include "utils/ferrors/ferrors.h"
#include "utils/fsops.h"
#include "utils/osfile.h"
#include "utils/paths.h"
#include "utils/sprintf.h"

namespace tarqo::link::content {

namespace {

// A file descriptor read as a Reader.
class FdReader : public Reader {
 public:
  // The descriptor is borrowed: whoever opened it closes it, and must keep it open while the
  // reader is in use. The path serves only for error messages.
  FdReader(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  Result<size_t> Read(char* buf, size_t n) override {
    while (true) {
      ssize_t got = read(fd_, buf, n);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return fsops::PathError("read", path_, errno);
      // A read of 0 bytes means the end only if bytes were asked for; with n of 0 it is an
      // ordinary empty result.
      if (got == 0 && n > 0) return ErrEOF();
      return static_cast<size_t>(got);
    }
  }

 private:
  int fd_;
  std::string path_;
};

// Reads the rest of a reader.
Result<std::string> ReadAll(Reader& content) {
  std::string out;
  std::vector<char> buf(64 * 1024);
  while (true) {
    auto n = content.Read(buf.data(), buf.size());
    if (!n.ok()) {
      // The end of the data arrives as an error value, so this is the normal way out; any other
      // error drops what was read so far.
      if (Is(n.error(), ErrEOF())) return out;
      return n.error();
    }
    out.append(buf.data(), *n);
  }
}

// Writes the reader's bytes to rel below root; with kept, only when nothing
// is there (see WriteNewFile).
Error Write(const ConfinedDir& root, const std::string& rawRel, Reader& content, std::vector<std::string>* kept) {
  // All later steps use the cleaned path: a/./b/../f becomes a/f, so the folder is a, the name is
  // f, and b is never made.
  const std::string rel = CleanPath(rawRel);
  const std::string dirRel = fsops::Dir(rel);
  const std::string name = fsops::Base(rel);
  const std::string shown = root.Shown(rel);
  auto dir = root.OpenDir(dirRel, true);
  if (!dir.ok()) return Errorf("unable to create directories %s: %w", root.Shown(dirRel), dir.error());
  struct stat st;
  // Looks at the entry itself and not through a link, so a dangling link counts as there. st is
  // filled only when this is true.
  const bool there = fstatat(dir->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  // Keeps the existing entry whatever it holds. The new content is read only to decide whether to
  // name it: an identical file is passed over in silence, a different or unreadable one goes into
  // kept, and neither is an error.
  if (there && kept) {
    auto want = ReadAll(content);
    if (!want.ok()) return Errorf("could not write contents to file: %w", want.error());
    // Never waits on a FIFO there, nor reads through a link: anything but a
    // regular file is kept and named.
    auto have = ReadRegularFileAt(dir->get(), name, shown);
    if (!have.ok() || *have != *want) kept->push_back(shown);
    return {};
  }
  // With LinksBelow::Replace a link passes this check, and the rename at the end takes the place
  // of the link itself, leaving what it points to untouched.
  if (there && S_ISLNK(st.st_mode) && root.Links() == LinksBelow::Refuse) {
    return Errorf("could not create or open file: %w", RefuseLinkAt(dir->get(), name, shown));
  }
  if (there && S_ISDIR(st.st_mode)) {
    return Errorf("could not create or open file: %w", fsops::PathError("open", shown, EISDIR));
  }
  // The temporary file is made in the target's own folder, because a rename is a single step only
  // within one file system. Until then each failure below leaves the old file whole.
  auto tmp = TempFile::CreateFor(dir->get(), root.Shown(dirRel), name, 0644, shown);
  if (!tmp.ok()) return Errorf("could not create or open file: %w", tmp.error());
  std::vector<char> buf(64 * 1024);
  while (true) {
    auto n = content.Read(buf.data(), buf.size());
    if (!n.ok()) {
      if (Is(n.error(), ErrEOF())) break;
      return Errorf("could not write contents to file: %w", n.error());
    }
    if (Error err = tmp->Write(std::string_view(buf.data(), *n))) {
      return Errorf("could not write contents to file: %w", err);
    }
  }
  // Closed before the rename, so a late write error is reported while the old file is still in
  // place.
  if (Error err = tmp->Close()) return Errorf("could not flush file to disk: %w", err);
  if (kept) {
    // The check at the top may be out of date by now, so the rename itself must refuse an existing
    // name.
    auto placed = tmp->RenameIfAbsent(dir->get(), name);
    if (!placed.ok()) return Errorf("could not create or open file: %w", placed.error());
    if (!*placed) kept->push_back(shown);  // made meanwhile by someone else
    return {};
  }
  if (Error err = tmp->Rename(dir->get(), name)) return Errorf("could not create or open file: %w", err);
  return {};
}

}  // namespace

Error WriteFile(const ConfinedDir& root, const std::string& rel, Reader& content) {
  return Write(root, rel, content, nullptr);
}

Error WriteFile(const ConfinedDir& root, const std::string& rel, std::string_view content) {
  StringReader r(content);
  return Write(root, rel, r, nullptr);
}

// kept must not be null, since Write takes null as permission to overwrite.
Error WriteNewFile(const ConfinedDir& root, const std::string& rel, Reader& content, std::vector<std::string>* kept) {
  return Write(root, rel, content, kept);
}

Error WriteNewFile(const ConfinedDir& root, const std::string& rel, std::string_view content,
                   std::vector<std::string>* kept) {
  StringReader r(content);
  return Write(root, rel, r, kept);
}

// Adds the bundle entry once: a file that already ignores the folder is left unwritten. rel is
// read as given, without joining it to root, so it has to name the file from the working
// directory.
Error AddBundleToGitignore(const std::string& root, const std::string& rel) {
  // A link that stays in the project is the user's way of sharing the
  // file; one that leads out of it is never written through.
  ResolvedPath where = ResolveBelow(root, rel);
  if (!where.inside) {
    return Errorf("refusing to write %s: it leads to %s, outside the project %s", rel, where.real, where.realRoot);
  }
  std::string text;
  auto old = ReadRegularFile(rel);  // a FIFO there is refused, not waited on
  if (old.ok()) {
    text = std::move(*old);
  } else if (fsops::Exists(rel)) {
    return old.error();  // there, but unreadable: never replaced blindly
  }
  std::string_view rest = text;
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    // The last line may lack a newline; end is then npos, substr takes all that is left, and the
    // next line empties rest to end the loop.
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    // Four spellings count as already ignored. Trailing blanks and a carriage return are gone by
    // now, so "/bundle/ " with a Windows line end matches too.
    if (line == "bundle" || line == "bundle/" || line == "/bundle" || line == "/bundle/") return {};
  }
  // Without this, a last line such as dist would run into the first line of the added text, and
  // both rules would be lost.
  if (!text.empty() && text.back() != '\n') text += '\n';
  text += kGitignore;
  // Written where the link leads, below the project's real place, where no
  // link on the way is followed any more.
  auto realRel = fsops::Rel(where.realRoot, where.real);
  if (!realRel.ok()) return realRel.error();
  TARQO_ASSIGN_OR_RETURN(ConfinedDir project, ConfinedDir::Open(where.realRoot, LinksBelow::Refuse));
  auto dir = project.OpenDir(fsops::Dir(*realRel), true);
  // The message names the folder as the caller gave it, not the resolved one.
  if (!dir.ok()) return Errorf("unable to create directories %s: %w", fsops::Dir(rel), dir.error());
  return WriteFileAt(dir->get(), project.Shown(fsops::Dir(*realRel)), fsops::Base(*realRel), rel, text);
}

// A null include takes every regular file, a null transform copies the bytes unchanged, and a null
// kept overwrites. Nothing is rolled back: files written before an error stay in the target.
Error CopyFiles(const std::string& source, const ConfinedDir& target, const IncludeFilter& include,
                const ContentTransform& transform, std::vector<std::string>* kept) {
  auto absSource = fsops::Abs(source);
  if (!absSource.ok()) return Errorf("could not resolve the absolute path for %s", source);
  const std::string root = *absSource;
  // Where each written file came from: two sources that a transform gives
  // one path would have the later silently replace the earlier.
  std::map<std::string, std::string> sourceOf;
  return fsops::Walk(root, [&](const fsops::WalkEntry& entry) -> Error {
    if (entry.err) return Errorf("could not walk %q on %q: %w", root, entry.path, entry.err);
    if (entry.isDir || !entry.isRegular) return {};
    auto abs = fsops::Abs(entry.path);
    if (!abs.ok()) return Errorf("could not resolve the absolute path for %s", entry.path);
    auto rel = fsops::Rel(root, *abs);
    if (!rel.ok()) return Errorf("could not get relative path between %q and %q: %w", root, *abs, rel.error());
    std::string relPath = *rel;
    if (include && !include(*abs, relPath)) return {};
    // O_NONBLOCK and the check below: a FIFO put there since the walk looked
    // must not block the copy.
    int fd = open(abs->c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      return Errorf("could not open %q in source directory: %w", *abs, fsops::PathError("open", *abs, errno));
    }
    // Closes the descriptor on each way out of the callback, as FdReader doesn't. It holds the
    // address of fd, so fd has to stay in the same scope.
    std::unique_ptr<int, void (*)(int*)> closer(&fd, [](int* f) { close(*f); });
    if (struct stat st; fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      return Errorf("could not open %q in source directory: read %s: not a regular file", *abs, *abs);
    }
    FdReader file(fd, *abs);
    if (transform) {
      auto out = transform(relPath, file);
      if (!out.ok()) return Errorf("could not filter file %s: %w", relPath, out.error());
      if (!out->content) return Errorf("filtering file %s resulted in a non-existent reader", relPath);
      // The key is the cleaned path, so a/./x and a/x count as one. If a.yaml and b.yaml both turn
      // into x.rego, the second finds a.yaml stored here and the copy stops before x.rego is
      // overwritten.
      auto [first, fresh] = sourceOf.try_emplace(CleanPath(out->path), relPath);
      if (!fresh) {
        return Errorf("could not write file: %s and %s both give %s", fsops::Join(source, first->second),
                      fsops::Join(source, relPath), CleanPath(out->path));
      }
      StringReader transformed(*out->content);
      if (Error err = Write(target, out->path, transformed, kept)) {
        return Errorf("could not write file: %w", err);
      }
      return {};
    }
    // Needs no check for clashes, since the relative paths within one walk differ. The file is
    // streamed and not held in memory.
    if (Error err = Write(target, relPath, file, kept)) return Errorf("could not write file: %w", err);
    return {};
  });
}

// Adds to out, keyed by the path relative to dir with the absolute path as the value; entries
// already there stay unless a key is the same.
Error GatherPolicyFiles(const std::string& dir, bool includeTests, std::map<std::string, std::string>* out) {
  auto absDir = fsops::Abs(dir);
  if (!absDir.ok()) return Errorf("could not get absolute path of policy directory %s", dir);
  const std::string root = *absDir;
  return fsops::Walk(root, [&](const fsops::WalkEntry& entry) -> Error {
    if (entry.err) return Errorf("could not walk %q on %q: %w", root, entry.path, entry.err);
    if (entry.isDir || !entry.isRegular) return {};
    auto rel = fsops::Rel(root, entry.path);
    if (!rel.ok()) return Errorf("could not find relative path from %q to %q: %w", root, entry.path, rel.error());
    const std::string& r = *rel;
    bool rego = r.size() >= 5 && r.compare(r.size() - 5, 5, ".rego") == 0;
    // The test/ prefix is matched at the start of the relative path only, so policy/test/a.rego is
    // taken even without includeTests.
    if (rego && (includeTests || r.rfind("test/", 0) != 0)) (*out)[r] = entry.path;
    return {};
  });
}

// Sorts the patterns into two lists, negated ones to keep and the others to skip. The first that
// can't be parsed fails the whole filter, and those that parse to nothing add no rule.
Result<PathFilter> PathFilter::New(const std::vector<std::string>& patterns) {
  PathFilter f;
  for (const std::string& line : patterns) {
    TARQO_ASSIGN_OR_RETURN(gitignore::Pattern p, gitignore::Pattern::Parse(line));
    if (p.Empty()) continue;
    (p.Negated() ? f.keep_ : f.skip_).push_back(std::move(p));
  }
  return f;
}

// Keep patterns are tried first, so their place in the list doesn't matter, unlike in Git, where
// the last match wins. With *.rego and !x.rego in either order, x.rego is kept and y.rego dropped.
// A path that matches nothing is kept.
bool PathFilter::Keep(std::string_view rel) const {
  std::vector<std::string_view> segs = gitignore::SplitPath(rel);
  for (const gitignore::Pattern& p : keep_) {
    if (p.Matches(segs)) return true;
  }
  for (const gitignore::Pattern& p : skip_) {
    if (p.Matches(segs)) return false;
  }
  return true;
}

IncludeFilter SystemTypeFilesFilter(const std::string& name) {
  const SystemTypeLink* row = FindSupportedSystemType(name);
  if (row == nullptr) {
    std::cerr << Sprintf("Warning! Unknown system type %q provided! No filter applied to bundle.\n", name)
              << "This will likely cause problems.\n";
  }
  // The returned function outlives this call and may be copied, so the filter is shared through a
  // pointer. The Result is stored unopened: a pattern error surfaces only when a path is tested.
  // An unknown type gets no patterns and so keeps everything.
  auto filter = std::make_shared<Result<PathFilter>>(PathFilter::New(row ? row->Filter : std::vector<std::string>{}));
  return [filter](const std::string&, const std::string& rel) {
    // With broken patterns each path is left out with its own warning, so nothing gets into the
    // copy unfiltered.
    if (!filter->ok()) {
      std::cerr << Sprintf("Warning: excluding the path %q because there was an error processing file filters: %s\n",
                           rel, filter->error().Message());
      return false;
    }
    return (*filter)->Keep(rel);
  };
}

}  // namespace tarqo::link::content
