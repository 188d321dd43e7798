// Data-format parsers: one contract, `Parser`, to decode a stream or bytes
// into a native value and to encode a native value into a stream or bytes,
// handed out by format name ("csv", "xml", "hcl2", "yaml", "json",
// "tfstate") or by file extension.
//
// Every format other than JSON first builds a generic value (a JSON document
// value) and then decodes it into the caller's target with the JSON record
// codec (json/record.h), so a target is always filled by its JSON field
// names, whatever the input format. Targets and values are anything that
// codec reads and writes: records with a field list, documents, texts,
// numbers, lists and maps of them.
//
// Per-call settings are options (decoder::Option, encoder::Option): each
// receives the concrete decoder or encoder, asks for the settings interface
// of the format it is meant for, and does nothing when that is not there.
// The CSV, XML, HCL2 and YAML decoders hand their options on to the JSON
// decoding that fills the target, so `json::UseNumber` reaches every format.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "json/decode.h"
#include "json/record.h"
#include "json/value.h"
#include "json/write.h"
#include "utils/ferrors/result.h"

namespace tarqo::parser {

// Where a decoder puts what it read: the caller's value, which must outlive
// the call.
class Target {
 public:
  template <class T>
  Target(T* v)  // NOLINT: implicit on purpose
      : address_(v), fromJson_([](void* p, const json::Json& in, const json::DecodeOptions& o) {
          return json::Unmarshal(in, static_cast<T*>(p), o);
        }) {}

  // Decodes a document value into the target.
  Error FromJson(const json::Json& v, const json::DecodeOptions& options) const {
    return fromJson_(address_, v, options);
  }
  void* Address() const { return address_; }

 private:
  void* address_;
  Error (*fromJson_)(void*, const json::Json&, const json::DecodeOptions&);
};

// What an encoder writes: the caller's value, which must outlive the call.
class Value {
 public:
  template <class T>
  Value(const T& v)  // NOLINT: implicit on purpose
      : address_(&v),
        toJson_([](const void* p) { return json::New(*static_cast<const T*>(p)); }),
        toText_([](const void* p) { return json::Encode(*static_cast<const T*>(p)); }),
        isList_(ListType<T>::value) {
    if constexpr (std::is_base_of_v<json::File, T>) isList_ = v.kind() == json::Kind::Array;
  }

  // The document form (JSON field names).
  Result<json::Json> ToJson() const { return toJson_(address_); }
  // The JSON text as Go's standard encoder writes it: record keys in field
  // order, map keys sorted, <, > and & escaped.
  Result<std::string> ToText() const { return toText_(address_); }
  // True for lists (std::vector, an optional list, a document array).
  bool IsList() const { return isList_; }

 private:
  template <class T>
  struct ListType : std::false_type {};
  template <class E, class A>
  struct ListType<std::vector<E, A>> : std::true_type {};
  template <class E>
  struct ListType<std::optional<E>> : ListType<E> {};

  const void* address_;
  Result<json::Json> (*toJson_)(const void*);
  Result<std::string> (*toText_)(const void*);
  bool isList_;
};

namespace decoder {

// A decoder made for one call.
class Decoder {
 public:
  virtual ~Decoder() = default;
  virtual Error Decode(const Target& target) = 0;
};

// A per-call setting: receives the decoder being built.
using Option = std::function<void(Decoder&)>;
using Options = std::vector<Option>;

// Calls the options in order on the decoder.
void ApplyOptions(Decoder& d, const Options& options);

}  // namespace decoder

namespace encoder {

// An encoder made for one call.
class Encoder {
 public:
  virtual ~Encoder() = default;
  virtual Error Encode(const Value& value) = 0;
};

using Option = std::function<void(Encoder&)>;
using Options = std::vector<Option>;

void ApplyOptions(Encoder& e, const Options& options);

}  // namespace encoder

// The format contract. Parsers hold no state between calls (the XML
// parser's UseNumber flag aside).
class Parser {
 public:
  virtual ~Parser() = default;

  virtual Error Decode(json::ByteSource& in, const Target& target, const decoder::Options& options) const = 0;
  virtual Error Encode(json::ByteSink& out, const Value& value, const encoder::Options& options) const = 0;

  Error Decode(json::ByteSource& in, const Target& target) const { return Decode(in, target, {}); }
  Error Encode(json::ByteSink& out, const Value& value) const { return Encode(out, value, {}); }

  // Encode into memory: on failure `out` holds what was written so far.
  Error Marshal(const Value& value, std::string* out, const encoder::Options& options = {}) const;
  // Decode from bytes in memory.
  Error Unmarshal(std::string_view data, const Target& target, const decoder::Options& options = {}) const;
};

using ParserPtr = std::shared_ptr<Parser>;

// The parser of a format name: "csv", "xml" (a fresh parser each time),
// "hcl2", "yaml", "json" and "tfstate" (the JSON parser). A non-empty
// `accepted` list must hold the name (exact comparison), else "unknown or
// ignored parser: %s"; other names fail with "unknown parser: %s".
Result<ParserPtr> New(std::string_view name, const std::vector<std::string>& accepted = {});

// New for names fixed in the program: a failure stops the process.
ParserPtr MustNew(std::string_view name, const std::vector<std::string>& accepted = {});

// The parser for a path's extension: the part after the last "." that
// follows the last "/", lower-cased; "tf", "tfvars" and "hcl" read as
// "hcl2", "yml" as "yaml". No extension gives the empty name.
Result<ParserPtr> NewFromPath(std::string_view path, const std::vector<std::string>& accepted = {});

// A byte source over memory (Go's bytes.Reader), which must outlive it.
class BytesSource : public json::ByteSource {
 public:
  explicit BytesSource(std::string_view data) : data_(data) {}
  Result<size_t> Read(char* buf, size_t n) override;

 private:
  std::string_view data_;
};

// Reads a source to its end.
Result<std::string> ReadAll(json::ByteSource& in);

}  // namespace tarqo::parser
