// Byte streams of request and response bodies, after Go's io.Reader and
// io.ReadCloser: a read gives a count and an error together, and the end of
// the input is the error ErrEOF().
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "utils/ferrors/error.h"

namespace nethttp {

using ::tarqo::Error;

// The end of the input (Go's io.EOF, text "EOF"); compare with Is or SameAs.
const Error& ErrEOF();

struct ReadResult {
  size_t n = 0;
  Error err;
};

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to `size` bytes into buf. A result may carry bytes and an error
  // at once; ErrEOF() ends the input.
  virtual ReadResult Read(char* buf, size_t size) = 0;
};

class ReadCloser : public Reader {
 public:
  virtual Error Close() = 0;
};

// An in-memory body whose Close does nothing.
class BytesReader final : public ReadCloser {
 public:
  explicit BytesReader(std::string data) : data_(std::move(data)) {}
  ReadResult Read(char* buf, size_t size) override;
  Error Close() override { return {}; }
  // The bytes not read yet.
  std::string_view Remaining() const { return std::string_view(data_).substr(pos_); }
  size_t Size() const { return data_.size(); }

 private:
  std::string data_;
  size_t pos_ = 0;
};

std::unique_ptr<ReadCloser> NewBytesReader(std::string data);

// Reads to the end. On failure the bytes read so far come back with the error;
// EOF is not a failure.
struct ReadAllResult {
  std::string data;
  Error err;
};
ReadAllResult ReadAll(Reader& r);

// The most the tool reads of one answer (256 MiB): well above any real one,
// and an answer that inflates (gzip) beyond it cannot exhaust memory.
inline constexpr size_t kMaxAnswerBytes = size_t{256} << 20;

// The error of an input longer than the limit of ReadAllLimited; find it
// with tarqo::As<TooLarge>(err).
struct TooLarge {
  size_t limit = 0;
};
// "the answer is larger than 256 MiB, the most the tool reads of one
// answer", carrying TooLarge; `what` names the input in place of "the
// answer" (a stream's parts: "a watch event").
Error TooLargeError(size_t limit, std::string_view what = "the answer");

// Reads to the end as ReadAll does, holding no more than limit bytes: a
// longer input ends the reading with TooLargeError (and no data). The
// buffer never grows past the limit, so a limit-sized input costs about
// its own size.
ReadAllResult ReadAllLimited(Reader& r, size_t limit = kMaxAnswerBytes);

// Reads to the end or to limit bytes, whichever comes first, for an input
// whose beginning is worth keeping when it is too long (a log): cut tells
// that more followed, which was not read. A failed read ends it with its
// error and the bytes read so far.
struct ReadPrefixResult {
  std::string data;
  bool cut = false;
  Error err;
};
ReadPrefixResult ReadPrefix(Reader& r, size_t limit = kMaxAnswerBytes);

// Reads and discards to the end, or until `limit` bytes are gone (by
// default the answer bound, so that an endless body ends); the error of the
// first failed read, EOF not counted.
Error Drain(Reader& r, size_t limit = kMaxAnswerBytes);

}  // namespace nethttp
