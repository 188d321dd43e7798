// Reading the compact binary JSON form lazily and without copying.
//
// A document is one byte buffer; every value is a frame read from its last
// byte backwards (a tag byte whose high four bits give the size of a length
// or integer field before it and whose low four bits give the type).
// Containers hold their members as consecutive frames, and a frame may refer
// to an identical value stored earlier in the buffer. Decoded texts and
// member lists point into the buffer, which must outlive them and not change.
//
// Malformed input gives the error "corrupted data"; nothing is read outside
// the buffer, and references must point strictly backwards.
//
// The "Tmp" operations reuse one record per kind and nesting position, so a
// depth-first consumer allocates almost nothing; a record they return stays
// valid only until the next temporary decoding of a container of its kind
// through the decoder that holds it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "utils/ferrors/result.h"

namespace tarqo::json::sjson {

class Array;
class Object;

// One decoded value.
struct Value {
  enum class Kind : uint8_t { False, True, Null, String, Number, Array, Object };
  Kind kind = Kind::Null;
  std::string_view text;    // String: the text, in the buffer
  std::string number;       // Number: the decimal text
  std::shared_ptr<sjson::Array> array;
  std::shared_ptr<sjson::Object> object;
};

// The failure of malformed input.
const Error& ErrCorrupted();

class decoder {
 public:
  decoder() = default;
  // A decoder over a whole document buffer.
  explicit decoder(std::string_view document) : data_(document) {}
  // Records reused by nesting position form a chain as deep as the document:
  // it is taken apart in a loop.
  ~decoder();
  decoder(const decoder&) = default;
  decoder(decoder&&) = default;
  decoder& operator=(const decoder&) = default;
  decoder& operator=(decoder&&) = default;

  // The value of the frame that ends at the last byte of frame; frame must
  // begin at the start of the document buffer (or anywhere before the
  // frame inside it). Containers come back as new records.
  Result<Value> Decode(std::string_view frame) const;
  // The same, with containers as reused records.
  Result<Value> DecodeTmp(std::string_view frame);

  std::string_view Data() const { return data_; }

 private:
  friend class Array;
  friend class Object;
  Result<Value> decode(std::string_view frame, bool tmp);

  std::string_view data_;
  std::shared_ptr<sjson::Array> lastArray_;
  std::shared_ptr<sjson::Object> lastObject_;
};

// Decodes the whole document: the value of the frame that ends at its last byte.
// The value and the records it leads to read document, which must outlive them.
Result<Value> DecodeDocument(std::string_view document);
// A temporary string would die before its values are read.
Result<Value> DecodeDocument(std::string&& document) = delete;

class Array : public decoder {
 public:
  // Member frames in order, in a new list (empty for no members).
  Result<std::vector<std::string_view>> Items() const;
  // The same in the record's reusable list.
  Result<const std::vector<std::string_view>*> ItemsTmp();
  // The members decoded with Decode.
  Result<std::vector<Value>> DecodeArray();
  bool WithRefs() const { return withRefs_; }

 private:
  friend class decoder;
  std::string_view payload_;
  std::vector<std::string_view> reusableItems_;
  bool withRefs_ = false;
};

class Object : public decoder {
 public:
  // Pairs as a flat list: key text, value frame, key text, ... in member
  // order, or sorted by key bytes when sorted is set.
  Result<std::vector<std::string_view>> Items(bool sorted) const;
  Result<const std::vector<std::string_view>*> ItemsTmp(bool sorted);
  // Key text to value decoded with Decode; of two equal keys the later wins.
  Result<std::unordered_map<std::string, Value>> DecodeMap();
  bool WithRefs() const { return withRefs_; }

 private:
  friend class decoder;
  std::string_view payload_;
  std::vector<std::string_view> reusableItems_;
  bool withRefs_ = false;
};

}  // namespace tarqo::json::sjson
