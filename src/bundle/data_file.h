// A data file of a policy tree ("data.json" or "data.yaml") as evaluation and
// the bundle writer receive it: the bytes as read and the value they decode
// to. Evaluation stores the value at the file's folder.
#pragma once

#include <optional>
#include <string>

#include "json/value.h"

namespace tarqo::bundle {

struct DataFile {
  // The file's text as read. Absent for a value that was never text: the
  // writer then encodes Value; present (even empty), it writes these bytes.
  std::optional<std::string> Content;
  json::Json Value;
};

}  // namespace tarqo::bundle
