// The bounds of what the tool unpacks from an archive it was handed (a
// policy bundle, a system type package): each member, and all of them
// together. A small archive may inflate to any size; these keep it from
// filling the disk or the memory. A member's size is checked from its
// header before any of it is taken, and its bytes are counted as they come
// (a sparse member inflates beyond what the archive holds).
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

// Counts one archive against the bounds.
class UnpackBudget {
 public:
  // `what` names the archive in the errors ("bundle", "package").
  explicit UnpackBudget(std::string what) : what_(std::move(what)) {}

  // A member named `name` begins; `size` is what its header says, -1 when
  // it says nothing. Errors "<what> file '<name>' exceeded max size (N
  // bytes)" and "<what> exceeded max size (N bytes)".
  Error Member(std::string_view name, int64_t size);
  // n more bytes of the current member came: the same errors once a bound is passed.
  Error Take(size_t n);

 private:
  Error MemberTooLarge() const;
  Error WholeTooLarge() const;
  std::string what_;
  std::string name_;
  int64_t member_ = 0;
  int64_t total_ = 0;
};

}  // namespace tarqo::tar
