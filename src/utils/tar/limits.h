// The bounds of what the tool unpacks from an archive it was handed (a
// policy bundle, a system type package): each member, all of them together,
// and how many files there are. A small archive may inflate to any size or
// hold millions of empty members; these keep it from filling the disk, the
// memory or the time. A member's size is checked from its header before any
// of it is taken, and its bytes are counted as they come (a sparse member
// inflates beyond what the archive holds).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "utils/ferrors/error.h"

namespace tarqo::tar {

// The most one member may hold: 256 MiB, the most the tool reads of one answer.
int64_t& MaxMemberBytes();
// The most all members together may hold: 1 GiB.
int64_t& MaxUnpackedBytes();
// The most members other than directories an archive may hold: 100,000, as
// many as a checked-out git commit.
int64_t& MaxMembers();

// The most folders `get system-type --unpack` makes of a package, its
// directory entries and the parents of its members alike: 100,000, as many
// as a checked-out git commit may hold. Only that command counts them.
int64_t& MaxFolders();

// Counts one archive against the bounds.
class UnpackBudget {
 public:
  // `what` names the archive in the errors ("bundle", "package").
  explicit UnpackBudget(std::string what) : what_(std::move(what)) {}

  // A member named `name` begins; `size` is what its header says, -1 when
  // it says nothing; directories are not counted among the members. Errors
  // "<what> file '<name>' exceeded max size (N bytes)", "<what> exceeded max
  // size (N bytes)" and "<what> exceeded max number of files (N)".
  Error Member(std::string_view name, int64_t size, bool dir);
  // n more bytes of the current member came: the same errors once a bound is passed.
  Error Take(size_t n);

 private:
  Error MemberTooLarge() const;
  Error WholeTooLarge() const;
  std::string what_;
  std::string name_;
  int64_t member_ = 0;
  int64_t total_ = 0;
  int64_t files_ = 0;
};

}  // namespace tarqo::tar
