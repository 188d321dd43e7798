#include "services/github-check-worker/worker/glob.h"

#include <sys/stat.h>

#include <set>
#include <utility>

#include "utils/osfile.h"
#include "utils/paths.h"
#include "utils/utf8.h"

namespace tarqo::worker {

namespace {

// Deeper patterns are refused rather than walked.
constexpr size_t kSeparatorsLimit = 10000;

struct Chunk {
  bool star = false;
  std::string_view chunk;
  std::string_view rest;
};

// The leading stars and the text up to the next star outside a class.
Chunk scanChunk(std::string_view pattern) {
  Chunk c;
  while (!pattern.empty() && pattern[0] == '*') {
    pattern.remove_prefix(1);
    c.star = true;
  }
  bool inRange = false;
  size_t i = 0;
  for (; i < pattern.size(); i++) {
    char ch = pattern[i];
    if (ch == '\\') {
      if (i + 1 < pattern.size()) i++;
    } else if (ch == '[') {
      inRange = true;
    } else if (ch == ']') {
      inRange = false;
    } else if (ch == '*' && !inRange) {
      break;
    }
  }
  c.chunk = pattern.substr(0, i);
  c.rest = pattern.substr(i);
  return c;
}

// One character of a class, escapes read.
Error getEsc(std::string_view* chunk, char32_t* r) {
  std::string_view c = *chunk;
  if (c.empty() || c[0] == '-' || c[0] == ']') return ErrBadPattern();
  if (c[0] == '\\') {
    c.remove_prefix(1);
    if (c.empty()) return ErrBadPattern();
  }
  utf8::Rune rn = utf8::DecodeRune(c);
  Error err;
  if (rn.cp == utf8::kRuneError && rn.len == 1) err = ErrBadPattern();
  c.remove_prefix(rn.len);
  if (c.empty()) err = ErrBadPattern();
  *r = rn.cp;
  *chunk = c;
  return err;
}

// Matches the chunk at the start of s; the rest of s when it does. After a
// failure the chunk is still read to the end so that a malformed pattern
// is reported.
Error matchChunk(std::string_view chunk, std::string_view s, std::string_view* rest, bool* ok) {
  bool failed = false;
  while (!chunk.empty()) {
    if (!failed && s.empty()) failed = true;
    switch (chunk[0]) {
      case '[': {
        char32_t r = 0;
        if (!failed) {
          utf8::Rune rn = utf8::DecodeRune(s);
          r = rn.cp;
          s.remove_prefix(rn.len);
        }
        chunk.remove_prefix(1);
        bool negated = false;
        if (!chunk.empty() && chunk[0] == '^') {
          negated = true;
          chunk.remove_prefix(1);
        }
        bool match = false;
        int nrange = 0;
        for (;;) {
          if (!chunk.empty() && chunk[0] == ']' && nrange > 0) {
            chunk.remove_prefix(1);
            break;
          }
          char32_t lo = 0;
          if (Error err = getEsc(&chunk, &lo)) return err;
          char32_t hi = lo;
          if (chunk[0] == '-') {
            chunk.remove_prefix(1);
            if (Error err = getEsc(&chunk, &hi)) return err;
          }
          if (lo <= r && r <= hi) match = true;
          nrange++;
        }
        if (match == negated) failed = true;
        break;
      }
      case '?':
        if (!failed) {
          if (s[0] == '/') failed = true;
          s.remove_prefix(utf8::DecodeRune(s).len);
        }
        chunk.remove_prefix(1);
        break;
      case '\\':
        chunk.remove_prefix(1);
        if (chunk.empty()) return ErrBadPattern();
        [[fallthrough]];
      default:
        if (!failed) {
          if (chunk[0] != s[0]) failed = true;
          s.remove_prefix(1);
        }
        chunk.remove_prefix(1);
        break;
    }
  }
  *ok = !failed;
  *rest = failed ? std::string_view() : s;
  return {};
}

bool hasMeta(std::string_view path) { return path.find_first_of("*?[\\") != std::string_view::npos; }

bool isDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string joinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return CleanPath(name);
  return CleanPath(dir + "/" + name);
}

// The names in dir matching the pattern, appended in lexical order.
Error globDir(const std::string& dir, std::string_view pattern, std::vector<std::string>* matches) {
  if (!isDir(dir)) return {};
  auto names = ReadDirNames(dir);
  if (!names.ok()) return {};
  for (const std::string& n : *names) {
    TARQO_ASSIGN_OR_RETURN(bool matched, Match(pattern, n));
    if (matched) matches->push_back(joinPath(dir, n));
  }
  return {};
}

// The folders of one step of the walk that it goes into, in their order:
// each folder once, however many links lead to it, and under its own name
// when it has one among them. A link to a folder above would otherwise
// take the walk around the cycle once per link at every step.
std::vector<std::string> enterOnce(std::vector<std::string> candidates) {
  struct Candidate {
    std::pair<dev_t, ino_t> id;
    bool link = false;
    bool keep = false;
  };
  std::vector<Candidate> found(candidates.size());
  for (size_t i = 0; i < candidates.size(); i++) {
    struct stat st, lst;
    if (::stat(candidates[i].c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    found[i].id = {st.st_dev, st.st_ino};
    found[i].link = ::lstat(candidates[i].c_str(), &lst) == 0 && S_ISLNK(lst.st_mode);
    found[i].keep = true;
  }
  std::set<std::pair<dev_t, ino_t>> entered;
  for (bool links : {false, true}) {
    for (Candidate& c : found) {
      if (c.keep && c.link == links) c.keep = entered.insert(c.id).second;
    }
  }
  std::vector<std::string> out;
  for (size_t i = 0; i < candidates.size(); i++) {
    if (found[i].keep) out.push_back(std::move(candidates[i]));
  }
  return out;
}

}  // namespace

const Error& ErrBadPattern() {
  static const Error* e = new Error(Error::New("syntax error in pattern"));
  return *e;
}

Result<std::vector<std::string>> Glob(const Context& ctx, std::string_view pattern) {
  if (auto m = Match(pattern, ""); !m.ok()) return m.error();
  if (!hasMeta(pattern)) {
    struct stat st;
    if (::lstat(std::string(pattern).c_str(), &st) != 0) return std::vector<std::string>{};
    return std::vector<std::string>{std::string(pattern)};
  }
  std::vector<std::string_view> segments;
  for (size_t start = 0; start <= pattern.size();) {
    size_t slash = pattern.find('/', start);
    if (slash == std::string_view::npos) slash = pattern.size();
    if (slash > start) segments.push_back(pattern.substr(start, slash - start));
    start = slash + 1;
  }
  if (segments.size() > kSeparatorsLimit) return ErrBadPattern();
  // The leading segments without meta characters name the folder the walk
  // starts in; then each segment is one step down.
  std::string dir = pattern[0] == '/' ? "/" : "";
  size_t step = 0;
  while (step < segments.size() && !hasMeta(segments[step])) dir = joinPath(dir, std::string(segments[step++]));
  std::vector<std::string> current{dir.empty() ? "." : dir};
  for (; step < segments.size(); step++) {
    std::vector<std::string> next;
    for (const std::string& d : current) {
      // A walk may be long: it stops when the caller's time is up.
      if (Error err = ctx.Err()) return err;
      if (hasMeta(segments[step])) {
        if (Error err = globDir(d, segments[step], &next)) return err;
        continue;
      }
      std::string path = joinPath(d, std::string(segments[step]));
      struct stat st;
      if (::lstat(path.c_str(), &st) == 0) next.push_back(std::move(path));
    }
    current = step + 1 < segments.size() ? enterOnce(std::move(next)) : std::move(next);
  }
  return current;
}

Result<bool> Match(std::string_view pattern, std::string_view name) {
  while (!pattern.empty()) {
    Chunk c = scanChunk(pattern);
    pattern = c.rest;
    if (c.star && c.chunk.empty()) return name.find('/') == std::string_view::npos;
    std::string_view t;
    bool ok = false;
    Error err = matchChunk(c.chunk, name, &t, &ok);
    if (ok && (t.empty() || !pattern.empty())) {
      name = t;
      continue;
    }
    if (err) return err;
    bool advanced = false;
    if (c.star) {
      for (size_t i = 0; i < name.size() && name[i] != '/'; i++) {
        Error e = matchChunk(c.chunk, name.substr(i + 1), &t, &ok);
        if (ok) {
          if (pattern.empty() && !t.empty()) continue;
          name = t;
          advanced = true;
          break;
        }
        if (e) return e;
      }
    }
    if (advanced) continue;
    // No match; the rest of the pattern must still be well formed.
    while (!pattern.empty()) {
      Chunk r = scanChunk(pattern);
      pattern = r.rest;
      std::string_view unused;
      bool unusedOK;
      if (Error e = matchChunk(r.chunk, "", &unused, &unusedOK)) return e;
    }
    return false;
  }
  return name.empty();
}

}  // namespace tarqo::worker
