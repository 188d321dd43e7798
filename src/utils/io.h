// The end-of-data errors of readers (Go's io.EOF and io.ErrUnexpectedEOF) and
// the byte stream interfaces.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

#include "utils/ferrors/error.h"
#include "utils/ferrors/result.h"

namespace tarqo {

// "EOF": no more data. Test with Is(err, ErrEOF()).
const Error& ErrEOF();
// "unexpected EOF": the data ended inside a record.
const Error& ErrUnexpectedEOF();
// "file already exists": a store refused to make what it holds already
// (Go's fs.ErrExist). Test with Is(err, ErrExist()).
const Error& ErrExist();

// A destination of bytes (Go's io.Writer): Write takes all of data or fails.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual Error Write(std::string_view data) = 0;
};

// A source of bytes (Go's io.Reader): Read fills up to n bytes and returns
// the count; at the end of the data it returns ErrEOF().
class Reader {
 public:
  virtual ~Reader() = default;
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
};

// Appends what is written to a text (Go's bytes.Buffer as a writer).
class StringWriter final : public Writer {
 public:
  Error Write(std::string_view data) override {
    out.append(data);
    return {};
  }
  std::string out;
};

// Reads a text it does not own, which must outlive it (Go's strings.Reader).
class StringReader : public Reader {
 public:
  explicit StringReader(std::string_view s) : s_(s) {}
  Result<size_t> Read(char* buf, size_t n) override {
    if (s_.empty() && n > 0) return ErrEOF();
    size_t k = std::min(n, s_.size());
    std::copy_n(s_.data(), k, buf);
    s_.remove_prefix(k);
    return k;
  }

 private:
  std::string_view s_;
};

}  // namespace tarqo
