// Shared internals of the json component (not for other components).
#pragma once

#include <memory>
#include <string>

#include "json/reader.h"
#include "json/value.h"
#include "json/write.h"

namespace tarqo::json::detail {

struct ArrayBinaryNode : Node {
  std::shared_ptr<const arrayReader> content;
  int64_t offset;
  int64_t len;  // -1: the whole stored array
};

struct ObjectBinaryNode : Node {
  std::shared_ptr<const objectReader> content;
};

inline ArrayBinaryNode* ArrayBinaryOf(const File& f) {
  Node* n = Access::NodeOf(f);
  return Access::TagOf(f) == kArrayNode && n->type == NodeType::ArrayBinary ? static_cast<ArrayBinaryNode*>(n)
                                                                             : nullptr;
}
inline ObjectBinaryNode* ObjectBinaryOf(const File& f) {
  Node* n = Access::NodeOf(f);
  return Access::TagOf(f) == kObjectNode && n->type == NodeType::ObjectBinary ? static_cast<ObjectBinaryNode*>(n)
                                                                               : nullptr;
}

// Writes the document text of a value (absent writes null). False once the sink failed.
bool WriteValue(TextOut& out, const File& v);
// Writes the document text of the stored item at a value offset.
bool WriteStored(TextOut& out, const contentReader& r, int64_t offset);

// Reader errors inside views are damaged data.
[[noreturn]] void CorruptedBinary(const Error& e);

// Unwraps a reader result or raises the corruption fault.
template <class T>
T Must(Result<T> r) {
  if (!r.ok()) CorruptedBinary(r.error());
  return std::move(r).value();
}

// A collection keeps each child under the member "data:<child>".
constexpr std::string_view kDataPrefix = "data:";
inline bool IsDataMember(std::string_view name) { return name.starts_with(kDataPrefix); }

}  // namespace tarqo::json::detail
