#include "nethttp/io.h"

#include <cstring>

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

Error Drain(Reader& r) {
  char buf[16384];
  for (;;) {
    ReadResult rr = r.Read(buf, sizeof buf);
    if (rr.err) return rr.err.SameAs(ErrEOF()) ? Error() : rr.err;
  }
}

}  // namespace nethttp
