// Record type bytes of the snapshot encoding (the first byte of each record).
#pragma once

namespace tarqo::json {

enum RecordType : int {
  kRecNull = 1,
  kRecFalse = 2,
  kRecTrue = 3,
  kRecString = 4,
  kRecStringInt = 5,
  kRecNumber = 6,
  kRecArray = 7,
  kRecObject = 8,
  kRecThinObject = 9,
  kRecDeltaObject = 10,
  kRecBlob = 11,
};

}  // namespace tarqo::json
