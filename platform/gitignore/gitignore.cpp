/*
 * Compiles one ignore-file line into a list of path elements and tests split paths against it.
 * Parse strips the markers for negation, directories and anchoring, then turns each
 * slash-separated part into a literal, a list of items or a globstar. Matches runs the elements
 * over the path's segments, keeping the set of prefix lengths reached so far, and calls
 * MatchSegment for the elements that are not globstars. It reports only whether the pattern
 * applies; the negation flag plays no part in the answer.
 */
#include "gitignore/gitignore.h"

#include <cctype>
#include <cstring>

#include "utils/sprintf.h"

namespace gitignore {

// Empty segments are dropped, so "/a//b/" gives a and b, and "" gives an empty list.
std::vector<std::string_view> SplitPath(std::string_view path) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash > start) out.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

namespace {

bool InClass(std::string_view name, unsigned char c) {
  if (name == "alnum") return std::isalnum(c);
  if (name == "alpha") return std::isalpha(c);
  if (name == "blank") return c == ' ' || c == '\t';
  if (name == "cntrl") return std::iscntrl(c);
  if (name == "digit") return std::isdigit(c);
  if (name == "graph") return std::isgraph(c);
  if (name == "lower") return std::islower(c);
  if (name == "print") return std::isprint(c);
  if (name == "punct") return std::ispunct(c);
  if (name == "space") return std::isspace(c);
  if (name == "upper") return std::isupper(c);
  return std::isxdigit(c);  // "xdigit", checked by the caller
}

bool KnownClass(std::string_view name) {
  static constexpr const char* kNames[] = {"alnum", "alpha", "blank", "cntrl", "digit", "graph",
                                           "lower", "print", "punct", "space", "upper", "xdigit"};
  for (const char* n : kNames) {
    if (name == n) return true;
  }
  return false;
}

}  // namespace

tarqo::Result<Pattern> Pattern::Parse(std::string_view line) {
  Pattern p;
  std::string s(line);
  // Trailing blanks go unless the last one is escaped.
  while (!s.empty() && s.back() == ' ') {
    size_t slashes = 0;
    for (size_t i = s.size() - 1; i > 0 && s[i - 1] == '\\'; i--) slashes++;
    if (slashes % 2 == 1) break;
    s.pop_back();
  }
  if (s.empty() || s[0] == '#') {
    p.empty_ = true;
    return p;
  }
  if (s[0] == '!') {
    p.negated_ = true;
    s.erase(0, 1);
  }
  if (!s.empty() && s.back() == '/') {
    p.dirOnly_ = true;
    s.pop_back();
  }
  if (s.empty() || s == "/") {
    p.empty_ = true;
    return p;
  }
  // Taken after the trailing slash is gone, so "build/" still matches at any depth, while "/build"
  // and "doc/build" hold only from the top.
  bool anchored = s.find('/') != std::string::npos;
  if (s[0] == '/') s.erase(0, 1);

  std::vector<std::string_view> parts;
  std::string_view rest = s;
  while (true) {
    size_t slash = rest.find('/');
    parts.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (!anchored) p.elements_.push_back(Element{true, "", false, {}});
  for (std::string_view part : parts) {
    if (part == "**") {
      if (p.elements_.empty() || !p.elements_.back().globstar) p.elements_.push_back(Element{true, "", false, {}});
      continue;
    }
    Element e;
    bool plain = true;
    for (size_t i = 0; i < part.size(); i++) {
      char c = part[i];
      Item item{Item::Char};
      if (c == '\\') {
        if (++i >= part.size()) return tarqo::Errorf("invalid pattern %q: trailing backslash", line);
        item.c = part[i];
      } else if (c == '?') {
        item.kind = Item::Any;
        plain = false;
      } else if (c == '*') {
        item.kind = Item::Star;
        plain = false;
        if (!e.items.empty() && e.items.back().kind == Item::Star) continue;
      } else if (c == '[') {
        item.kind = Item::Set;
        plain = false;
        size_t j = i + 1;
        if (j < part.size() && (part[j] == '!' || part[j] == '^')) {
          item.negated = true;
          j++;
        }
        bool first = true;
        bool closed = false;
        // One bit per byte value: 'a' is 97, so it sets bit 1 of byte 12.
        auto add = [&item](unsigned char b) { item.set[b >> 3] |= static_cast<uint8_t>(1u << (b & 7)); };
        while (j < part.size()) {
          unsigned char b = static_cast<unsigned char>(part[j]);
          // A ] right after the opening, or after its ! or ^, is an ordinary member: "[]a]" holds
          // ] and a.
          if (b == ']' && !first) {
            closed = true;
            break;
          }
          first = false;
          if (b == '[' && j + 1 < part.size() && part[j + 1] == ':') {
            size_t end = part.find(":]", j + 2);
            if (end == std::string_view::npos) return tarqo::Errorf("invalid pattern %q: unterminated character class", line);
            std::string_view name = part.substr(j + 2, end - j - 2);
            if (!KnownClass(name)) return tarqo::Errorf("invalid pattern %q: unknown character class %q", line, name);
            for (int x = 0; x < 256; x++) {
              if (InClass(name, static_cast<unsigned char>(x))) add(static_cast<unsigned char>(x));
            }
            j = end + 2;
            continue;
          }
          if (b == '\\') {
            if (++j >= part.size()) break;
            b = static_cast<unsigned char>(part[j]);
          }
          // A minus just before the closing ] is a plain member, so "[a-]" holds a and -.
          if (j + 2 < part.size() && part[j + 1] == '-' && part[j + 2] != ']') {
            size_t k = j + 2;
            if (part[k] == '\\' && k + 1 < part.size()) k++;
            unsigned char hi = static_cast<unsigned char>(part[k]);
            // x is an int because an unsigned char would wrap at 255 and never leave the loop. A
            // reversed range such as z-a adds nothing.
            for (int x = b; x <= hi; x++) add(static_cast<unsigned char>(x));
            j = k + 1;
            continue;
          }
          add(b);
          j++;
        }
        if (!closed) return tarqo::Errorf("invalid pattern %q: unterminated bracket expression", line);
        i = j;
      } else {
        item.c = c;
      }
      e.items.push_back(item);
    }
    // Escaped wildcards still count as plain, so "\*.c" becomes the literal "*.c" and is matched
    // by one comparison.
    if (plain) {
      e.plain = true;
      for (const Item& item : e.items) e.literal += item.c;
      e.items.clear();
    }
    p.elements_.push_back(std::move(e));
  }
  return p;
}

bool Pattern::MatchSegment(const Element& e, std::string_view seg) {
  if (e.plain) return seg == e.literal;
  const std::vector<Item>& items = e.items;
  auto one = [](const Item& it, unsigned char c) {
    switch (it.kind) {
      case Item::Char:
        return static_cast<unsigned char>(it.c) == c;
      case Item::Any:
        return true;
      case Item::Set:
        return (((it.set[c >> 3] >> (c & 7)) & 1) != 0) != it.negated;
      case Item::Star:
        break;
    }
    return false;
  };
  // One star is enough to backtrack to: a later star covers anything an
  // earlier one could have taken.
  size_t p = 0, s = 0, starP = std::string::npos, starS = 0;
  while (s < seg.size()) {
    if (p < items.size() && items[p].kind == Item::Star) {
      starP = p++;
      starS = s;
      continue;
    }
    if (p < items.size() && one(items[p], static_cast<unsigned char>(seg[s]))) {
      p++;
      s++;
      continue;
    }
    // On a mismatch the last star takes one more byte and the rest starts over. With "*ab" on
    // "aab", b fails at the second a, the star then takes the first a, and ab fits.
    if (starP == std::string::npos) return false;
    p = starP + 1;
    s = ++starS;
  }
  while (p < items.size() && items[p].kind == Item::Star) p++;
  return p == items.size();
}

bool Pattern::Matches(const std::vector<std::string_view>& segs) const {
  if (empty_ || segs.empty()) return false;
  const size_t n = segs.size();
  // reach[k]: the elements so far can match the first k segments.
  uint8_t small[2][64];
  std::vector<uint8_t> big[2];
  uint8_t* cur = small[0];
  uint8_t* next = small[1];
  // The table needs n + 1 entries, for zero to n segments, so paths of up to 63 segments stay on
  // the stack.
  if (n + 1 > 64) {
    big[0].assign(n + 1, 0);
    big[1].assign(n + 1, 0);
    cur = big[0].data();
    next = big[1].data();
  }
  std::memset(cur, 0, n + 1);
  cur[0] = 1;
  for (size_t i = 0; i < elements_.size(); i++) {
    const Element& e = elements_[i];
    std::memset(next, 0, n + 1);
    bool any = false;
    if (e.globstar) {
      // "**" at the end (after something) needs at least one segment.
      bool oneOrMore = i + 1 == elements_.size() && i > 0;
      uint8_t seen = 0;
      for (size_t k = 0; k <= n; k++) {
        if (oneOrMore) {
          next[k] = seen;
          seen |= cur[k];
        } else {
          seen |= cur[k];
          next[k] = seen;
        }
        any |= next[k] != 0;
      }
    } else {
      for (size_t k = 0; k < n; k++) {
        if (cur[k] && MatchSegment(e, segs[k])) {
          next[k + 1] = 1;
          any = true;
        }
      }
    }
    if (!any) return false;
    std::swap(cur, next);
  }
  // The path itself, or (as a directory) one of its parents.
  for (size_t k = 1; k <= n; k++) {
    // k < n means that a parent directory matched, which covers everything below it. The kind of
    // the path itself is not known here, so "build/" matches build/x but not build.
    if (cur[k] && (!dirOnly_ || k < n)) return true;
  }
  return false;
}

}  // namespace gitignore
