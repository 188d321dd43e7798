// Reading JSON text into the document model.
//
// `Decoder` reads one value per `Decode` call from bytes in memory or from a
// byte stream; what follows a value stays for the next call. Numbers keep
// their text (malformed ones such as 1-2, 1e or 01 are refused), a repeated
// object member keeps its last value, containers nest at most 10000 levels,
// and the end of the input right after a value is no error. At the very end
// of the input Decode gives the end-of-input error (tarqo::ErrEOF). Once the reader
// holds an error, every later call returns it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "json/arena.h"
#include "json/value.h"
#include "utils/ferrors/result.h"
#include "utils/io.h"

namespace tarqo::json {

// A source of bytes (Go's io.Reader): Read fills up to n bytes and returns
// the count, 0 at the end of the input.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
};

// The deepest nesting of containers the reader accepts.
inline constexpr int kMaxDepth = 10000;

class Decoder {
 public:
  // Reads from bytes in memory, which must outlive the decoder.
  explicit Decoder(std::string_view data);
  // Reads from a stream through a buffer of bufSize bytes.
  explicit Decoder(ByteSource* source, size_t bufSize = 512);
  ~Decoder();
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // The next JSON value.
  Result<Json> Decode();

  // Reads the next value as text: a string gives its text, null the empty
  // text, anything else fails.
  Result<std::string> UnmarshalString();
  // Reads an object (null counts as an empty one) and calls fn once per
  // member in text order; fn must read the member's value from the decoder.
  Error UnmarshalObject(const std::function<Error(std::string_view name, Decoder& d)>& fn);
  // The same for the elements of an array.
  Error UnmarshalArray(const std::function<Error(Decoder& d)>& fn);
  // Reads past the next value without building it.
  Error Skip();

  // Skips white space; true when the input has ended.
  bool AtEnd();
  // Bytes consumed so far.
  int64_t Offset() const;
  // The error the reader holds, if any.
  const Error& Err() const { return err_; }

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
  Error err_;
};

// Decodes exactly one value from the text; anything but white space after
// it is an error.
Result<Json> DecodeText(std::string_view text);

// Checks that data holds one JSON value followed only by white space.
// An empty input fails with the reader's error; text after the value gives
// "extra characters after JSON end: parsing #N byte, around ...|...|...,
// whole buffer ...|...|...".
Error ValidateJson(std::string_view data);

}  // namespace tarqo::json
