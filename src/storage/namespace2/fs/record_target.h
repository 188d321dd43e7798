// Metadata decoded into a native value by its JSON field names: records,
// maps and lists (mapstruct::DecodeInto).
#pragma once

#include <any>

#include "storage/namespace2/fs/file.h"
#include "utils/mapstruct/mapstruct.h"

namespace tarqo::fs {

template <class T>
class RecordTarget : public UnmarshalTarget {
 public:
  explicit RecordTarget(T* record) : record_(record) {}
  Error Decode(const std::any& source) override { return mapstruct::DecodeInto(source, record_); }

 private:
  T* record_;
};

}  // namespace tarqo::fs
