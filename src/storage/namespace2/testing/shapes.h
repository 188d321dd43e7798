// A seeded driver of one writer over a tiny tree (a, a/b, a/b/c and files
// f0..f2 in them), where the shapes that decide revision texts meet often:
// random steps write one or two files, delete files and directories,
// declare junctions of every kind (plain, configured, partitioned) with and
// without files, dissolve them, make log roots with and without files, and
// write, replace or delete on revisions held from earlier reads (files and
// directories). After every step a fresh handle reads the whole tree, and:
// - a text, once shown at a path, stands for one node there: the same type,
//   the same junction kind and, for a file, the same value;
// - a text a path stopped showing (another text, or nothing) never comes back;
// - a write or delete holding a text the path no longer shows is refused;
// - each file an acknowledged write wrote reads its value.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tarqo::namespace2::testing {

struct Shapes {
  uint64_t seed = 1;  // run r uses seed + r
  int runs = 100;     // each on a fresh store
  int steps = 12;
};

struct ShapesReport {
  int64_t steps = 0;         // steps taken, over all runs
  int64_t acknowledged = 0;  // writes the store acknowledged
  int64_t refused = 0;       // writes on held revisions that met a conflict
  // Each fault with its seed and the steps up to it (at most 5 runs).
  std::vector<std::string> faults;
};

// Retry delays are left out for the run (SetBackoffScale), and restored.
ShapesReport RunShapes(const Shapes& run);

}  // namespace tarqo::namespace2::testing
