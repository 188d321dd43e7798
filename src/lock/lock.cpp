/*
 * Builds the lock table's layout on the first call and never frees it, so references stay valid.
 */
#include "lock/lock.h"

namespace tarqo::lock {

const TableLayout& LockTable() {
  static const auto* t = new TableLayout{"PAY_PER_REQUEST", {{"id", "S"}}, {{"id", "HASH"}}};
  return *t;
}

}  // namespace tarqo::lock
