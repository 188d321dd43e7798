#include "services/github-check-worker/worker/glob.h"

#include <sys/stat.h>

#include "utils/osfile.h"
#include "utils/paths.h"
#include "utils/utf8.h"

namespace tarqo::worker {

namespace {

// Deeper patterns are refused rather than recursed into.
constexpr int kSeparatorsLimit = 10000;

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

Result<std::vector<std::string>> globWithLimit(std::string_view pattern, int depth) {
  if (auto m = Match(pattern, ""); !m.ok()) return m.error();
  if (depth == kSeparatorsLimit) return ErrBadPattern();
  if (!hasMeta(pattern)) {
    struct stat st;
    if (::lstat(std::string(pattern).c_str(), &st) != 0) return std::vector<std::string>{};
    return std::vector<std::string>{std::string(pattern)};
  }
  size_t slash = pattern.rfind('/');
  std::string_view dir = slash == std::string_view::npos ? std::string_view() : pattern.substr(0, slash + 1);
  std::string_view file = slash == std::string_view::npos ? pattern : pattern.substr(slash + 1);
  std::string cleanDir = dir.empty() ? "." : dir == "/" ? "/" : std::string(dir.substr(0, dir.size() - 1));
  std::vector<std::string> matches;
  if (!hasMeta(cleanDir)) {
    if (Error err = globDir(cleanDir, file, &matches)) return err;
    return matches;
  }
  if (cleanDir == pattern) return ErrBadPattern();
  TARQO_ASSIGN_OR_RETURN(std::vector<std::string> dirs, globWithLimit(cleanDir, depth + 1));
  for (const std::string& d : dirs) {
    if (Error err = globDir(d, file, &matches)) return err;
  }
  return matches;
}

}  // namespace

const Error& ErrBadPattern() {
  static const Error* e = new Error(Error::New("syntax error in pattern"));
  return *e;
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

Result<std::vector<std::string>> Glob(std::string_view pattern) { return globWithLimit(pattern, 0); }

}  // namespace tarqo::worker
