// The guard of an upload-pack answer. It reads the answer as libgit2 does
// (pkt-lines, then the pack, raw or in side band 1) and counts what the pack
// declares it inflates to before libgit2's indexer inflates any of it:
// every object's size, every delta's result size and an index entry per
// object. A few bytes of pack may declare gigabytes, and libgit2 inflates
// whatever it is given, also objects that no commit names.
//
// Finding where an object ends takes inflating its zlib stream: the guard
// inflates each one into a scratch buffer and holds it to its declared size.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "utils/ferrors/result.h"

namespace gitlib {

// What libgit2 keeps for each object of a pack it indexes, about.
inline constexpr int64_t kPackEntryBytes = 64;

class PackGuard {
 public:
  struct Limits {
    // The largest commit, tag or delta result.
    int64_t maxObject = 0;
    // Everything the packs of one transfer declare together, and the bytes
    // of each answer.
    int64_t maxInflated = 0;
  };

  // used counts what the packs of the transfer declared so far: the answers
  // of one transfer share it.
  PackGuard(Limits limits, int64_t& used);
  ~PackGuard();
  PackGuard(const PackGuard&) = delete;
  PackGuard& operator=(const PackGuard&) = delete;

  // The next bytes of the answer. An error ("invalid git repository, ...")
  // once the pack goes past a limit or cannot be read as libgit2 would read
  // it; every later call gives the same error.
  tarqo::Error Feed(std::string_view bytes);

  // The error of an answer whose own bytes pass maxInflated.
  static tarqo::Error AnswerTooLarge(int64_t maxInflated);

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace gitlib
