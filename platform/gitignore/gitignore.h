// Patterns of the gitignore syntax, matched against slash-separated paths
// relative to the top of a tree.
//
// A line is blank or a comment ("#") and matches nothing, or a pattern: a
// leading "!" negates it ("\!" and "\#" start literal text); trailing blanks
// are dropped unless escaped; a trailing "/" matches directories only. A
// pattern with a "/" at its start or in its middle is anchored at the top of
// the tree (a leading "/" is dropped), any other matches at every depth. In
// a segment "*" matches any run of characters, "?" one character, "[...]"
// one character of a set ("[!...]" or "[^...]" of its complement, ranges
// "a-z", classes "[:alpha:]"), and "\" takes the next character literally.
// A segment "**" matches any number of segments: at the start and in the
// middle none or more, at the end one or more (everything inside).
//
// A path matches a pattern when the pattern matches the path itself or one
// of its parent directories (the directory's contents go with it). Matching
// is polynomial in the lengths of pattern and path, whatever the stars.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "utils/ferrors/result.h"

namespace gitignore {

// The segments of a path; empty segments (a leading "/", "//") are left out.
std::vector<std::string_view> SplitPath(std::string_view path);

class Pattern {
 public:
  // Fails for a pattern that cannot be evaluated: an unterminated bracket
  // expression, an unknown class or a trailing backslash.
  static tarqo::Result<Pattern> Parse(std::string_view line);

  // A blank line or a comment.
  bool Empty() const { return empty_; }
  bool Negated() const { return negated_; }
  bool Matches(std::string_view path) const { return Matches(SplitPath(path)); }
  bool Matches(const std::vector<std::string_view>& segments) const;

 private:
  struct Item {
    enum Kind : uint8_t { Char, Any, Star, Set } kind;
    char c = 0;             // Char
    bool negated = false;   // Set
    uint8_t set[32] = {};   // Set: bitmap of bytes
  };
  struct Element {
    bool globstar = false;
    std::string literal;      // when plain is set: the whole segment
    bool plain = false;
    std::vector<Item> items;  // otherwise
  };
  static bool MatchSegment(const Element& e, std::string_view seg);

  bool empty_ = false;
  bool negated_ = false;
  bool dirOnly_ = false;
  std::vector<Element> elements_;
};

}  // namespace gitignore
