#include "services/tarqo-cli/cmd/link/content/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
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
  FdReader(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  Result<size_t> Read(char* buf, size_t n) override {
    while (true) {
      ssize_t got = read(fd_, buf, n);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return fsops::PathError("read", path_, errno);
      if (got == 0 && n > 0) return ErrEOF();
      return static_cast<size_t>(got);
    }
  }

 private:
  int fd_;
  std::string path_;
};


Error WriteAll(int fd, const std::string& path, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fsops::PathError("write", path, errno);
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

namespace {

// Writes the reader's bytes to the cleaned path; with kept, only when
// nothing is there (see WriteNewFile).
Error Write(const std::string& rawPath, Reader& content, std::vector<std::string>* kept) {
  std::string path = CleanPath(rawPath);
  std::string dir = fsops::Dir(path);
  if (Error err = fsops::MkdirAll(dir, 0755)) return Errorf("unable to create directories %s: %w", dir, err);
  int flags = kept ? O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC : O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC;
  int fd = open(path.c_str(), flags, 0644);
  if (fd < 0 && kept && errno == EEXIST) {
    std::string want;
    std::vector<char> buf(64 * 1024);
    while (true) {
      auto n = content.Read(buf.data(), buf.size());
      if (!n.ok()) {
        if (Is(n.error(), ErrEOF())) break;
        return Errorf("could not write contents to file: %w", n.error());
      }
      want.append(buf.data(), *n);
    }
    // Never waits on a FIFO there: anything but a regular file is kept and named.
    auto have = ReadRegularFile(path);
    if (!have.ok() || *have != want) kept->push_back(rawPath);
    return {};
  }
  if (fd < 0) return Errorf("could not create or open file: %w", fsops::PathError("open", path, errno));
  std::vector<char> buf(64 * 1024);
  while (true) {
    auto n = content.Read(buf.data(), buf.size());
    if (!n.ok()) {
      if (Is(n.error(), ErrEOF())) break;
      close(fd);
      return Errorf("could not write contents to file: %w", n.error());
    }
    if (Error err = WriteAll(fd, path, std::string_view(buf.data(), *n))) {
      close(fd);
      return Errorf("could not write contents to file: %w", err);
    }
  }
  if (close(fd) != 0) return Errorf("could not flush file to disk: %w", fsops::PathError("close", path, errno));
  return {};
}

}  // namespace

Error WriteFile(const std::string& path, Reader& content) { return Write(path, content, nullptr); }

Error WriteFile(const std::string& path, std::string_view content) {
  StringReader r(content);
  return Write(path, r, nullptr);
}

Error WriteNewFile(const std::string& path, Reader& content, std::vector<std::string>* kept) {
  return Write(path, content, kept);
}

Error WriteNewFile(const std::string& path, std::string_view content, std::vector<std::string>* kept) {
  StringReader r(content);
  return Write(path, r, kept);
}

Error AddBundleToGitignore(const std::string& path) {
  std::string text;
  auto old = ReadRegularFile(path);  // a FIFO there is refused, not waited on
  if (old.ok()) {
    text = std::move(*old);
  } else if (fsops::Exists(path)) {
    return old.error();  // there, but unreadable: never replaced blindly
  }
  std::string_view rest = text;
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    if (line == "bundle" || line == "bundle/" || line == "/bundle" || line == "/bundle/") return {};
  }
  if (!text.empty() && text.back() != '\n') text += '\n';
  text += kGitignore;
  if (Error err = fsops::MkdirAll(fsops::Dir(path), 0755)) {
    return Errorf("unable to create directories %s: %w", fsops::Dir(path), err);
  }
  return WriteFileThrough(path, text);
}

Error CopyFiles(const std::string& source, const std::string& target, const IncludeFilter& include,
                const ContentTransform& transform, std::vector<std::string>* kept) {
  auto absSource = fsops::Abs(source);
  if (!absSource.ok()) return Errorf("could not resolve the absolute path for %s", source);
  const std::string root = *absSource;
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
    std::unique_ptr<int, void (*)(int*)> closer(&fd, [](int* f) { close(*f); });
    if (struct stat st; fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      return Errorf("could not open %q in source directory: read %s: not a regular file", *abs, *abs);
    }
    FdReader file(fd, *abs);
    if (transform) {
      auto out = transform(relPath, file);
      if (!out.ok()) return Errorf("could not filter file %s: %w", relPath, out.error());
      if (!out->content) return Errorf("filtering file %s resulted in a non-existent reader", relPath);
      StringReader transformed(*out->content);
      if (Error err = Write(fsops::Join(target, out->path), transformed, kept)) {
        return Errorf("could not write file: %w", err);
      }
      return {};
    }
    if (Error err = Write(fsops::Join(target, relPath), file, kept)) return Errorf("could not write file: %w", err);
    return {};
  });
}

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
    if (rego && (includeTests || r.rfind("test/", 0) != 0)) (*out)[r] = entry.path;
    return {};
  });
}

Result<PathFilter> PathFilter::New(const std::vector<std::string>& patterns) {
  PathFilter f;
  for (const std::string& line : patterns) {
    TARQO_ASSIGN_OR_RETURN(gitignore::Pattern p, gitignore::Pattern::Parse(line));
    if (p.Empty()) continue;
    (p.Negated() ? f.keep_ : f.skip_).push_back(std::move(p));
  }
  return f;
}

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
  auto filter = std::make_shared<Result<PathFilter>>(PathFilter::New(row ? row->Filter : std::vector<std::string>{}));
  return [filter](const std::string&, const std::string& rel) {
    if (!filter->ok()) {
      std::cerr << Sprintf("Warning: excluding the path %q because there was an error processing file filters: %s\n",
                           rel, filter->error().Message());
      return false;
    }
    return (*filter)->Keep(rel);
  };
}

}  // namespace tarqo::link::content
