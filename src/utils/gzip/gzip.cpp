/*
 * Wraps zlib's deflate and inflate behind a Writer and a Reader and lends both from pools. Writes,
 * flushes and the close go through one loop that drains zlib into a fixed buffer and passes it to
 * the destination. Reads refill an input buffer on demand and step from one gzip member to the
 * next. Both classes keep their first stream error in err_ and repeat it until Reset, which must
 * come before the first use. The release functions close an object and put it back for the next
 * borrower.
 */
#include "utils/gzip/gzip.h"

#include <zlib.h>

#include "utils/ferrors/ferrors.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace tarqo::gzip {

namespace {

constexpr size_t kChunk = 32 << 10;

// Made on first use and never destroyed, so the reference stays valid even during program exit.
const Error& ErrHeader() {
  static const Error* e = new Error(Error::New("gzip: invalid header"));
  return *e;
}
const Error& ErrChecksum() {
  static const Error* e = new Error(Error::New("gzip: invalid checksum"));
  return *e;
}

[[noreturn]] void Stop(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

}  // namespace

// Held through a pointer because zlib's internal state points back at the z_stream, which must not
// move once set up.
struct GzipWriter::State {
  z_stream z{};
  std::string out;
};

GzipWriter::GzipWriter(int level) : s_(std::make_unique<State>()), level_(level) {
  // HuffmanOnly (-2) is no zlib level, so it becomes the default level with the Huffman-only
  // strategy; other levels pass through unchanged.
  int zl = level == HuffmanOnly ? Z_DEFAULT_COMPRESSION : level;
  int strategy = level == HuffmanOnly ? Z_HUFFMAN_ONLY : Z_DEFAULT_STRATEGY;
  // windowBits 31: a gzip wrapper around the deflate stream.
  if (deflateInit2(&s_->z, zl, Z_DEFLATED, 31, 8, strategy) != Z_OK) Stop("gzip: cannot make a writer");
  s_->out.resize(kChunk);
}

GzipWriter::~GzipWriter() { deflateEnd(&s_->z); }

void GzipWriter::Reset(Writer* dest) {
  deflateReset(&s_->z);
  dest_ = dest;
  err_ = Error();
  closed_ = false;
}

// Hands in to deflate and writes out each bufferful. With Z_FINISH it loops until Z_STREAM_END, as
// the trailer may need several rounds. Otherwise it is finished once the input is used up and
// output space is left over: a completely filled buffer may mean that more is pending, so it goes
// round again.
Error GzipWriter::deflateSome(int flush, std::string_view in) {
  z_stream& z = s_->z;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  for (;;) {
    z.next_out = reinterpret_cast<Bytef*>(s_->out.data());
    z.avail_out = static_cast<uInt>(s_->out.size());
    int rc = deflate(&z, flush);
    if (rc == Z_STREAM_ERROR) return Error::New("gzip: compression failed");
    size_t produced = s_->out.size() - z.avail_out;
    if (produced > 0) {
      if (Error e = dest_->Write(std::string_view(s_->out.data(), produced))) return e;
    }
    if (flush == Z_FINISH) {
      if (rc == Z_STREAM_END) return Error();
      continue;
    }
    if (z.avail_in == 0 && z.avail_out != 0) return Error();
  }
}

Error GzipWriter::Write(std::string_view data) {
  // A failed write leaves a gap in the stream, so the first error sticks until Reset.
  if (err_) return err_;
  if (closed_) return Error::New("gzip: write to a closed writer");
  // zlib counts in 32 bits: hand large inputs over in pieces.
  while (!data.empty()) {
    std::string_view piece = data.substr(0, size_t(1) << 30);
    if ((err_ = deflateSome(Z_NO_FLUSH, piece))) return err_;
    data.remove_prefix(piece.size());
  }
  return Error();
}

Error GzipWriter::Flush() {
  if (err_ || closed_) return err_;
  err_ = deflateSome(Z_SYNC_FLUSH, {});
  return err_;
}

Error GzipWriter::Close() {
  // A repeated Close gives the first one's result and does not write a second trailer.
  if (closed_) return err_;
  closed_ = true;
  if (err_) return err_;
  err_ = deflateSome(Z_FINISH, {});
  return err_;
}

struct GzipReader::State {
  z_stream z{};
  gz_header head{};
  std::string in;
  bool ended = false;  // the current member ended
};

GzipReader::GzipReader() : s_(std::make_unique<State>()) {
  if (inflateInit2(&s_->z, 31) != Z_OK) Stop("gzip: cannot make a reader");
  s_->in.resize(kChunk);
}

GzipReader::~GzipReader() { inflateEnd(&s_->z); }

// Overwrites the whole input buffer, so call it only when avail_in is 0. A read of zero bytes
// counts as the end of the data.
Error GzipReader::fill() {
  TARQO_ASSIGN_OR_RETURN(size_t n, src_->Read(s_->in.data(), s_->in.size()));
  s_->z.next_in = reinterpret_cast<Bytef*>(s_->in.data());
  s_->z.avail_in = static_cast<uInt>(n);
  if (n == 0) return ErrEOF();
  return Error();
}

// Feeds input until the member's header has been read.
Error GzipReader::readHeader() {
  z_stream& z = s_->z;
  // inflateReset detaches the header record, so it is cleared and attached again for each member;
  // done then tells when the header is complete.
  s_->head = gz_header{};
  inflateGetHeader(&z, &s_->head);
  char none;
  s_->ended = false;
  while (!s_->head.done) {
    if (z.avail_in == 0) {
      Error e = fill();
      if (e) return e;
    }
    z.next_out = reinterpret_cast<Bytef*>(&none);
    // No output space, so inflate can parse the header but cannot deliver data that Read would
    // miss. next_out still needs a real address, since inflate rejects a null one.
    z.avail_out = 0;
    int rc = inflate(&z, Z_NO_FLUSH);
    if (rc == Z_DATA_ERROR || rc == Z_NEED_DICT || rc == Z_STREAM_ERROR || rc == Z_MEM_ERROR) return ErrHeader();
    if (rc == Z_BUF_ERROR && z.avail_in != 0 && !s_->head.done) return ErrHeader();
    // A member without data (a BGZF end block, gzip of nothing) can end
    // within its header's input: nothing of it is left to read.
    if (rc == Z_STREAM_END) s_->ended = true;
  }
  return Error();
}

Error GzipReader::Reset(Reader* src) {
  src_ = src;
  inflateReset(&s_->z);
  // Drops input left over from the previous source of a pooled reader.
  s_->z.avail_in = 0;
  s_->z.next_in = nullptr;
  err_ = readHeader();
  return err_;
}

// Returns as soon as some bytes are decoded, so the count may be below n; for n above 0 it is
// never 0. An error met along with data is kept in err_ and reported by the next call.
Result<size_t> GzipReader::Read(char* buf, size_t n) {
  if (err_) return err_;
  if (n == 0) return size_t(0);
  z_stream& z = s_->z;
  for (;;) {
    if (s_->ended) {
      // Another member may follow.
      if (z.avail_in == 0) {
        if (Error e = fill()) {
          err_ = e;
          return err_;
        }
      }
      inflateReset(&z);
      if ((err_ = readHeader())) {
        // The input ended inside a following member's header, which is a cut stream and not a
        // proper end.
        if (Is(err_, ErrEOF())) err_ = ErrUnexpectedEOF();
        return err_;
      }
      if (s_->ended) continue;  // a member without data: the next one, or the end
    }
    if (z.avail_in == 0) {
      Error e = fill();
      if (e) {
        // The source may only end between members; here the current one is still unfinished.
        err_ = Is(e, ErrEOF()) ? ErrUnexpectedEOF() : e;
        return err_;
      }
    }
    z.next_out = reinterpret_cast<Bytef*>(buf);
    // avail_out has 32 bits, so a single call offers at most 1 GiB of a larger buffer.
    z.avail_out = static_cast<uInt>(std::min<size_t>(n, size_t(1) << 30));
    int rc = inflate(&z, Z_NO_FLUSH);
    size_t got = std::min<size_t>(n, size_t(1) << 30) - z.avail_out;
    if (rc == Z_STREAM_END) {
      s_->ended = true;
      if (z.avail_in == 0) {
        // Look for a following member; at the end of the input the stream is done.
        auto more = src_->Read(s_->in.data(), s_->in.size());
        if (!more.ok() || *more == 0) {
          err_ = more.ok() || Is(more.error(), ErrEOF()) ? ErrEOF() : more.error();
          if (got > 0) return got;
          return err_;
        }
        z.next_in = reinterpret_cast<Bytef*>(s_->in.data());
        z.avail_in = static_cast<uInt>(*more);
      }
      if (got > 0) return got;
      continue;
    }
    if (rc == Z_DATA_ERROR) {
      // zlib gives this message for a CRC mismatch; a wrong length in the trailer has another
      // message and takes the general branch.
      err_ = z.msg && std::strcmp(z.msg, "incorrect data check") == 0 ? ErrChecksum()
                                                                        : Error::New(std::string("gzip: ") + (z.msg ? z.msg : "corrupt input"));
      if (got > 0) return got;
      return err_;
    }
    if (rc == Z_MEM_ERROR || rc == Z_NEED_DICT || rc == Z_STREAM_ERROR) {
      err_ = Error::New("gzip: corrupt input");
      return err_;
    }
    if (got > 0) return got;
  }
}

Error GzipReader::Close() { return Error(); }

namespace {

template <class T>
class Pool {
 public:
  std::unique_ptr<T> Take() {
    std::lock_guard<std::mutex> l(mu_);
    // Null tells the caller to make a new object, which happens outside the lock.
    if (items_.empty()) return nullptr;
    auto t = std::move(items_.back());
    items_.pop_back();
    return t;
  }
  void Put(std::unique_ptr<T> t) {
    std::lock_guard<std::mutex> l(mu_);
    // Idle objects beyond a few are dropped.
    if (items_.size() < 64) items_.push_back(std::move(t));
  }

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<T>> items_;
};

Pool<GzipWriter>* WriterPools() {
  // One pool per level from -2 to 9, indexed by level + 2: HuffmanOnly uses 0 and BestCompression
  // 11.
  static auto* pools = new Pool<GzipWriter>[12];
  return pools;
}

Pool<GzipReader>& ReaderPool() {
  static auto* pool = new Pool<GzipReader>;
  return *pool;
}

}  // namespace

std::pair<GzipWriter*, Release> GetWriterLevel(Writer& out, int level) {
  if (level < HuffmanOnly || level > BestCompression) Stop("gzip: invalid compression level");
  Pool<GzipWriter>& pool = WriterPools()[level + 2];
  std::unique_ptr<GzipWriter> w = pool.Take();
  if (!w) w = std::make_unique<GzipWriter>(level);
  w->Reset(&out);
  GzipWriter* raw = w.get();
  // std::function needs a copyable callable, so the unique_ptr sits in a shared holder. Copies of
  // the release function share it, and once one has run it is null, which is how a second call is
  // noticed.
  auto holder = std::make_shared<std::unique_ptr<GzipWriter>>(std::move(w));
  Release release = [holder, &pool]() -> Error {
    if (!*holder) return Error::New("gzip: writer released twice");
    Error err = (*holder)->Close();
    // Goes back even when Close failed, since the Reset before the next loan clears the error and
    // the stream state.
    pool.Put(std::move(*holder));
    return err;
  };
  return {raw, std::move(release)};
}

std::pair<GzipWriter*, Release> GetWriter(Writer& out) { return GetWriterLevel(out, DefaultCompression); }

Result<std::pair<GzipReader*, Release>> GetReader(Reader& in) {
  std::unique_ptr<GzipReader> r = ReaderPool().Take();
  if (!r) r = std::make_unique<GzipReader>();
  if (Error err = r->Reset(&in)) {
    // A refused header does no lasting harm to the reader: its next Reset starts afresh.
    ReaderPool().Put(std::move(r));
    return err;
  }
  GzipReader* raw = r.get();
  auto holder = std::make_shared<std::unique_ptr<GzipReader>>(std::move(r));
  Release release = [holder]() -> Error {
    if (!*holder) return Error::New("gzip: reader released twice");
    Error err = (*holder)->Close();
    ReaderPool().Put(std::move(*holder));
    return err;
  };
  return std::pair<GzipReader*, Release>{raw, std::move(release)};
}

}  // namespace tarqo::gzip
