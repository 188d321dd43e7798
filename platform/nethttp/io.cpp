#include "nethttp/io.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "utils/io.h"

namespace nethttp {

const Error& ErrEOF() { return ::tarqo::ErrEOF(); }

ReadResult BytesReader::Read(char* buf, size_t size) {
  if (pos_ >= data_.size()) return {0, ErrEOF()};
  if (size == 0) return {};
  size_t n = std::min(size, data_.size() - pos_);
  std::memcpy(buf, data_.data() + pos_, n);
  pos_ += n;
  return {n, {}};
}

std::unique_ptr<ReadCloser> NewBytesReader(std::string data) {
  return std::make_unique<BytesReader>(std::move(data));
}

ReadAllResult ReadAll(Reader& r) {
  ReadAllResult out;
  char buf[16384];
  for (;;) {
    ReadResult rr = r.Read(buf, sizeof buf);
    out.data.append(buf, rr.n);
    if (rr.err) {
      if (!rr.err.SameAs(ErrEOF())) out.err = rr.err;
      return out;
    }
  }
}

namespace {

// "the answer is larger than 256 MiB, the most the tool reads of one answer".
Error TooLargeError(size_t limit) {
  std::string size = limit % (size_t{1} << 20) == 0 ? std::to_string(limit >> 20) + " MiB" : std::to_string(limit) + " bytes";
  return Error::WithPayload("the answer is larger than " + size + ", the most the tool reads of one answer",
                            TooLarge{limit});
}

}  // namespace

ReadAllResult ReadAllLimited(Reader& r, size_t limit) {
  ReadAllResult out;
  char buf[16384];
  for (;;) {
    // One byte past the limit tells a longer input from one of the limit's size.
    size_t want = std::min(sizeof buf, limit - out.data.size() + 1);
    ReadResult rr = r.Read(buf, want);
    if (out.data.size() + rr.n > limit) return {std::string(), TooLargeError(limit)};
    if (out.data.size() + rr.n > out.data.capacity()) {
      // Doubling, but never past the limit: no copy several times the input's size.
      out.data.reserve(std::min(std::max(out.data.capacity() * 2, out.data.size() + rr.n), limit));
    }
    out.data.append(buf, rr.n);
    if (rr.err) {
      if (!rr.err.SameAs(ErrEOF())) out.err = rr.err;
      return out;
    }
  }
}

Error Drain(Reader& r) {
  char buf[16384];
  for (;;) {
    ReadResult rr = r.Read(buf, sizeof buf);
    if (rr.err) return rr.err.SameAs(ErrEOF()) ? Error() : rr.err;
  }
}

}  // namespace nethttp
