// The globs of glob.match: text, ? (one character but a separator), *
// (any characters but separators), ** (any characters), [ranges] and
// {alternatives}, lexed as the reference lexes them.
//
// Matching never backtracks: a glob is an automaton run once over the text,
// as sets of states, so the cost is at worst the glob's length times the
// text's. A glob without alternatives (a sequence) runs as bit sets, one
// word for 64 states.
//
// Text that is not UTF-8 reads each invalid byte as one U+FFFD for ?, *,
// ranges and separators; a literal U+FFFD of the glob matches only a real one.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "utils/ferrors/result.h"

namespace rego {

class GlobPattern {
 public:
  // Errors read as the reference's ("glob: syntax error at 3: unexpected end
  // of input", the position in bytes).
  static tarqo::Result<std::shared_ptr<const GlobPattern>> Compile(std::string_view pattern,
                                                                   std::vector<uint32_t> separators);

  // Whether the whole text matches.
  bool Match(std::string_view text) const;
  // The same answer by the general automaton (the one alternatives need),
  // whatever the glob: tests compare the two.
  bool MatchGeneral(std::string_view text) const;

  struct Impl;
  explicit GlobPattern(std::unique_ptr<Impl> impl);
  ~GlobPattern();

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace rego
