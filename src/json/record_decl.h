// Declares a record's JSON field list without pulling in the codec, so that a
// header of many records stays light: the header says
//   TARQO_JSON_DECLARE_FIELDS(Type);
// and one .cpp file gives the list with TARQO_JSON_DEFINE_FIELDS(Type, ...)
// (record.h). Code that only uses the record compiles none of its per-field
// codec.
#pragma once

namespace tarqo::json {
template <class T>
class Fields;
}  // namespace tarqo::json

#define TARQO_JSON_DECLARE_FIELDS(Type) const ::tarqo::json::Fields<Type>& JsonFields(const Type*)
