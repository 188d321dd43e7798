// A seeded random driver of the namespace store, as services drive it:
// threads on several handles of one tenant, started together on a fresh
// store, write one to three files, delete files and subtrees (and make
// deleted directories again at once), write on condition and count (read,
// add one, write on condition) in overlapping directories, declare and
// dissolve junctions of every kind over them (configured and partitioned
// ones also where directories were just removed), replace directories by
// files and files by directories (also on condition), and write on
// revisions they read earlier while the folders of those files are removed
// (and made again, or made junctions) meanwhile. Afterwards every
// acknowledged operation is replayed in revision order, and the store must
// read, at every revision it wrote, what the operations acknowledged up to
// it made: each acknowledged value at its own revision and after, until a
// later acknowledged write or delete of its path. Counters and conditional
// writes must also have read what the acknowledged operations had made, and
// no update may be lost, across deletes too.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tarqo::namespace2::testing {

struct RandomWrites {
  uint64_t seed = 1;
  int handles = 4;
  int threads = 8;
  int rounds = 4;       // each on a fresh store
  int operations = 10;  // per thread and round
  bool deletes = true;     // without: writes, conditional writes and counters only
  bool junctions = false;  // junction declarations and dissolutions too
  bool types = false;      // directories made files and files directories too
  // Writes on revisions read earlier, and the folders of those files
  // removed meanwhile (made again, or junctions declared there).
  bool held = false;
};

struct RandomWritesReport {
  int64_t acknowledged = 0;  // operations the store acknowledged
  int64_t refused = 0;       // conditional writes and counter attempts that met a conflict
  int64_t revisions = 0;     // index entries written
  double writeMillis = 0;    // the threads' operations
  double checkMillis = 0;    // the replay and the reads at every revision
  // What did not hold, first ones first (at most 20); empty when all held.
  std::vector<std::string> faults;
};

// Runs each round on a fresh in-memory registry. Retry delays are left out
// for the run (SetBackoffScale), and restored afterwards.
RandomWritesReport RunRandomWrites(const RandomWrites& run);

}  // namespace tarqo::namespace2::testing
