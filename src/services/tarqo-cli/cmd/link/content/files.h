// File operations of the link workflow: writing a file with its
// directories, copying the regular files of a tree through an include filter
// and a content transform, gathering the Rego files of a tree, and the
// bundle filter of a system type.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gitignore/gitignore.h"
#include "utils/confined.h"
#include "utils/ferrors/result.h"
#include "utils/io.h"

namespace tarqo::link::content {

// Keep (true) or skip a file, given its absolute path and its path relative
// to the copied directory.
using IncludeFilter = std::function<bool(const std::string& abs, const std::string& rel)>;

// What a content transform gives: the relative path to write and the
// content (none is an error of the transform's making).
struct Transformed {
  std::string path;
  std::optional<std::string> content;
};
// Called with a file's relative path and the opened file.
using ContentTransform = std::function<Result<Transformed>(const std::string& rel, Reader& file)>;

// The link commands write below a folder whose own place has been checked
// (the project, its policy folders, a staging folder), through the confined
// writer of utils/confined.h: a symbolic link below it is never written
// through, but refused (the user's own folders) or replaced (the tool's own
// output), as the ConfinedDir says.

// Writes the reader's bytes to the cleaned relative path below root (mode
// 0644), making missing directories with mode 0755. The file is written
// beside its place and renamed there when complete: the path holds the old
// file or all of the new one, never a part.
Error WriteFile(const ConfinedDir& root, const std::string& rel, Reader& content);
Error WriteFile(const ConfinedDir& root, const std::string& rel, std::string_view content);

// WriteFile for a file the user may have written already: only when nothing
// is at the path (never through a link, never over a file made meanwhile).
// Something already there is left as it is, and its path (root.Shown) is
// added to *kept unless it holds the same content (an unreadable file or a
// link counts as other content).
Error WriteNewFile(const ConfinedDir& root, const std::string& rel, Reader& content, std::vector<std::string>* kept);
Error WriteNewFile(const ConfinedDir& root, const std::string& rel, std::string_view content,
                   std::vector<std::string>* kept);

// Copies the regular files below source to the same relative paths below
// target, in lexical order; symbolic links and other special files are
// skipped. The first failure ends the copy. Files already in target are
// replaced, or, with kept, left alone as WriteNewFile leaves them. Two
// sources that the transform gives one path fail the copy naming both.
Error CopyFiles(const std::string& source, const ConfinedDir& target, const IncludeFilter& include,
                const ContentTransform& transform, std::vector<std::string>* kept = nullptr);

// Makes sure the .gitignore at rel below the project root ignores the
// folder "bundle": the user's lines are kept, "bundle" is added when no line
// names it already. A link is written through while it leads to a file in
// the project; one that leads out of it is refused, as is a file the user
// may not write. A missing file is created with the single line "bundle".
Error AddBundleToGitignore(const std::string& root, const std::string& rel);

// The files below dir whose relative path ends in ".rego" (not those under
// "test/" unless includeTests), relative path to absolute path. A walk
// failure is returned with what was gathered before it.
Error GatherPolicyFiles(const std::string& dir, bool includeTests, std::map<std::string, std::string>* out);

// The keep/skip decision over gitignore patterns: a path that matches a
// negated pattern is kept wherever that pattern stands; otherwise one that
// matches any other pattern is skipped; one that matches nothing is kept.
class PathFilter {
 public:
  // Fails with the first pattern that cannot be evaluated.
  static Result<PathFilter> New(const std::vector<std::string>& patterns);
  bool Keep(std::string_view rel) const;

 private:
  std::vector<gitignore::Pattern> keep_;
  std::vector<gitignore::Pattern> skip_;
};

// The include filter of a short system type name: its patterns decide; a
// file that matches a negated pattern is always kept, else one that matches
// any other pattern is skipped. An unknown name warns and keeps everything.
IncludeFilter SystemTypeFilesFilter(const std::string& name);

}  // namespace tarqo::link::content
