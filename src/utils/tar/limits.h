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
  // A reader with bounds of its own: each member, all of them, and how many
  // members (0: any number).
  UnpackBudget(std::string what, int64_t memberBytes, int64_t totalBytes, int64_t members)
      : what_(std::move(what)),
        memberLimit_(memberBytes),
        totalLimit_(totalBytes),
        membersLimit_(members > 0 ? members : INT64_MAX) {}

  // A member named `name` begins; `size` is what its header says, -1 when
  // it says nothing; directories are not counted among the members. Errors
  // "<what> file '<name>' exceeded max size (N bytes)", "<what> exceeded max
  // size (N bytes)" and "<what> exceeded max number of files (N)".
  Error Member(std::string_view name, int64_t size, bool dir);
  // n more bytes of the current member came: the same errors once a bound is passed.
  Error Take(size_t n);
  // n bytes that reading the members builds besides their bytes (the values
  // parsed from them), counted against the whole only: "<what> exceeded max
  // size (N bytes)" once it is passed.
  Error Charge(int64_t n);
  // What the whole may still take.
  int64_t Left() const { return TotalLimit() - total_; }

 private:
  Error MemberTooLarge() const;
  Error WholeTooLarge() const;
  int64_t MemberLimit() const { return memberLimit_ >= 0 ? memberLimit_ : MaxMemberBytes(); }
  int64_t TotalLimit() const { return totalLimit_ >= 0 ? totalLimit_ : MaxUnpackedBytes(); }
  int64_t MembersLimit() const { return membersLimit_ >= 0 ? membersLimit_ : MaxMembers(); }
  std::string what_;
  // The tool's bounds (read when used) where these are -1.
  int64_t memberLimit_ = -1;
  int64_t totalLimit_ = -1;
  int64_t membersLimit_ = -1;
  std::string name_;
  int64_t member_ = 0;
  int64_t total_ = 0;
  int64_t files_ = 0;
};

}  // namespace tarqo::tar
