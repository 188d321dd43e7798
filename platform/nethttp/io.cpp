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

// Room for `more` bytes in s: doubling, but never past limit, and never
// through reserve on a filled string, which may double past what it is asked.
void Grow(std::string& s, size_t more, size_t limit) {
  if (s.size() + more <= s.capacity()) return;
  std::string bigger;
  bigger.reserve(std::min(std::max(s.capacity() * 2, s.size() + more), limit));
  bigger.append(s);
  s.swap(bigger);
}

}  // namespace

Error TooLargeError(size_t limit, std::string_view what) {
  std::string size = limit % (size_t{1} << 20) == 0 ? std::to_string(limit >> 20) + " MiB" : std::to_string(limit) + " bytes";
  return Error::WithPayload(std::string(what) + " is larger than " + size + ", the most the tool reads of one answer",
                            TooLarge{limit});
}

ReadAllResult ReadAllLimited(Reader& r, size_t limit) {
  ReadAllResult out;
  char buf[16384];
  for (;;) {
    // One byte past the limit tells a longer input from one of the limit's size.
    size_t want = std::min(sizeof buf, limit - out.data.size() + 1);
    ReadResult rr = r.Read(buf, want);
    if (out.data.size() + rr.n > limit) return {std::string(), TooLargeError(limit)};
    Grow(out.data, rr.n, limit);
    out.data.append(buf, rr.n);
    if (rr.err) {
      if (!rr.err.SameAs(ErrEOF())) out.err = rr.err;
      return out;
    }
  }
}

ReadPrefixResult ReadPrefix(Reader& r, size_t limit) {
  ReadPrefixResult out;
  char buf[16384];
  for (;;) {
    // One byte past the limit tells a longer input from one of the limit's size.
    size_t want = std::min(sizeof buf, limit - out.data.size() + 1);
    ReadResult rr = r.Read(buf, want);
    size_t keep = std::min(rr.n, limit - out.data.size());
    Grow(out.data, keep, limit);
    out.data.append(buf, keep);
    if (keep < rr.n) {
      out.cut = true;
      return out;
    }
    if (rr.err) {
      if (!rr.err.SameAs(ErrEOF())) out.err = rr.err;
      return out;
    }
  }
}

Error Drain(Reader& r, size_t limit) {
  char buf[16384];
  while (limit > 0) {
    ReadResult rr = r.Read(buf, std::min(sizeof buf, limit));
    if (rr.err) return rr.err.SameAs(ErrEOF()) ? Error() : rr.err;
    limit -= std::min(rr.n, limit);
  }
  return {};
}

}  // namespace nethttp
