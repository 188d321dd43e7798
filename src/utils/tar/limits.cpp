/*
 * Holds the default bounds and does the counting for UnpackBudget. Member resets the count of the
 * current member, Take adds to that count and to the running total, and Charge adds to the total
 * alone.
 */
#include "utils/tar/limits.h"

#include "utils/sprintf.h"

namespace tarqo::tar {

int64_t& MaxMemberBytes() {
  static int64_t limit = int64_t{256} << 20;
  return limit;
}

int64_t& MaxUnpackedBytes() {
  static int64_t limit = int64_t{1} << 30;
  return limit;
}

int64_t& MaxMembers() {
  static int64_t limit = 100000;
  return limit;
}

int64_t& MaxFolders() {
  static int64_t limit = 100000;
  return limit;
}

Error UnpackBudget::MemberTooLarge() const {
  return Errorf("%s file '%s' exceeded max size (%d bytes)", what_, name_, MemberLimit());
}

Error UnpackBudget::WholeTooLarge() const { return Errorf("%s exceeded max size (%d bytes)", what_, TotalLimit()); }

Error UnpackBudget::Member(std::string_view name, int64_t size, bool dir) {
  name_ = std::string(name);
  member_ = 0;
  // Counted before it is compared: with a bound of 100000, file 100001 is the first refused.
  if (!dir && ++files_ > MembersLimit())
    return Errorf("%s exceeded max number of files (%d)", what_, MembersLimit());
  if (size > MemberLimit()) return MemberTooLarge();
  // The size is only compared here, since Take adds the bytes; an empty member passes even when
  // nothing is left.
  if (size > 0 && size > Left()) return WholeTooLarge();
  return {};
}

Error UnpackBudget::Take(size_t n) {
  const auto k = static_cast<int64_t>(n);
  member_ += k;
  total_ += k;
  if (member_ > MemberLimit()) return MemberTooLarge();
  if (total_ > TotalLimit()) return WholeTooLarge();
  return {};
}

Error UnpackBudget::Charge(int64_t n) {
  total_ += n;
  if (total_ > TotalLimit()) return WholeTooLarge();
  return {};
}

}  // namespace tarqo::tar
