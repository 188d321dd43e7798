/*
 * Prints a broken trie invariant's message to stderr, then aborts without unwinding the stack.
 */
#include "storage/namespace2/fs/pathmap/pathmap.h"

#include <cstdio>
#include <cstdlib>

namespace tarqo::pathmap::detail {

void Fatal(const char* message) {
  std::fprintf(stderr, "%s\n", message);
  std::abort();
}

}  // namespace tarqo::pathmap::detail
