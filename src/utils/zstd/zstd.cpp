/*
 * Compresses through libzstd with reusable encoders and decompresses whole inputs. GetEncoder
 * takes an idle encoder from its level's pool or makes one, and Reset binds it to a writer; Write
 * and Close then push data through stream, and the release function closes the frame and gives the
 * encoder back. Reset must come before the first Write, since dest_ is null until then. The first
 * error stays in err_ until the next Reset.
 */
#include "utils/zstd/zstd.h"

#include <zstd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

namespace tarqo::zstd {

namespace {

// The library levels behind the four speeds.
int LibraryLevel(int level) {
  switch (level) {
    case SpeedFastest: return 1;
    case SpeedDefault: return 3;
    case SpeedBetterCompression: return 7;
    default: return 11;
  }
}

[[noreturn]] void Stop(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

}  // namespace

// cctx is owned and freed by ~Encoder; out is scratch space that stream overwrites on each turn.
struct Encoder::State {
  ZSTD_CCtx* cctx = nullptr;
  std::string out;
};

Encoder::Encoder(int level) : s_(std::make_unique<State>()), level_(level) {
  s_->cctx = ZSTD_createCCtx();
  if (!s_->cctx) Stop("zstd: cannot make an encoder");
  size_t rc = ZSTD_CCtx_setParameter(s_->cctx, ZSTD_c_compressionLevel, LibraryLevel(level));
  if (ZSTD_isError(rc)) Stop(ZSTD_getErrorName(rc));
  s_->out.resize(ZSTD_CStreamOutSize());
}

Encoder::~Encoder() { ZSTD_freeCCtx(s_->cctx); }

// Drops a frame left unfinished and clears the kept error, so a failed encoder can be used again.
void Encoder::Reset(Writer* dest) {
  // Keeps the parameters and the tables.
  ZSTD_CCtx_reset(s_->cctx, ZSTD_reset_session_only);
  dest_ = dest;
  err_ = Error();
  closed_ = false;
}

Error Encoder::stream(std::string_view in, bool end) {
  ZSTD_inBuffer ib{in.data(), in.size(), 0};
  for (;;) {
    ZSTD_outBuffer ob{s_->out.data(), s_->out.size(), 0};
    size_t rc = ZSTD_compressStream2(s_->cctx, &ob, &ib, end ? ZSTD_e_end : ZSTD_e_continue);
    if (ZSTD_isError(rc)) return Error::New(std::string("zstd: ") + ZSTD_getErrorName(rc));
    if (ob.pos > 0) {
      if (Error e = dest_->Write(std::string_view(s_->out.data(), ob.pos))) return e;
    }
    // When ending, zero means the frame is fully flushed; otherwise it is enough that the input is
    // consumed, though the library may still hold some of it back.
    if (end ? rc == 0 : ib.pos == ib.size) return Error();
  }
}

Error Encoder::Write(std::string_view data) {
  if (err_) return err_;
  if (closed_) return Error::New("zstd: write to a closed encoder");
  err_ = stream(data, false);
  return err_;
}

// A second Close returns the first one's result. After a failed Write the frame is not ended.
Error Encoder::Close() {
  if (closed_) return err_;
  closed_ = true;
  if (err_) return err_;
  err_ = stream({}, true);
  return err_;
}

namespace {

struct Pool {
  std::mutex mu;
  std::vector<std::unique_ptr<Encoder>> items;
};

Pool* Pools() {
  // Never deleted, so a release that runs during process exit still finds its pool.
  static auto* pools = new Pool[4];
  return pools;
}

}  // namespace

std::pair<Encoder*, Release> GetEncoder(Writer& out, int level) {
  if (level < SpeedFastest || level > SpeedBestCompression) Stop("zstd: invalid encoder level");
  Pool& pool = Pools()[level - 1];
  std::unique_ptr<Encoder> e;
  {
    std::lock_guard<std::mutex> l(pool.mu);
    if (!pool.items.empty()) {
      e = std::move(pool.items.back());
      pool.items.pop_back();
    }
  }
  if (!e) e = std::make_unique<Encoder>(level);
  e->Reset(&out);
  Encoder* raw = e.get();
  // std::function needs a copyable callable, and a unique_ptr is not. Copies of the release share
  // this holder, so a second call through any of them finds it empty. The raw pointer must not be
  // used after the release, and the writer must outlive it, because Close still writes there.
  auto holder = std::make_shared<std::unique_ptr<Encoder>>(std::move(e));
  Release release = [holder, &pool]() -> Error {
    if (!*holder) return Error::New("zstd: encoder released twice");
    Error err = (*holder)->Close();
    std::lock_guard<std::mutex> l(pool.mu);
    // With 64 encoders idle, this one stays in the holder and is destroyed by the reset below.
    if (pool.items.size() < 64) pool.items.push_back(std::move(*holder));
    holder->reset();
    return err;
  };
  return {raw, std::move(release)};
}

Result<std::string> DecodeAll(std::string_view compressed) {
  ZSTD_DCtx* d = ZSTD_createDCtx();
  std::string out;
  std::string buf(ZSTD_DStreamOutSize(), '\0');
  ZSTD_inBuffer ib{compressed.data(), compressed.size(), 0};
  size_t last = 0;
  while (ib.pos < ib.size) {
    ZSTD_outBuffer ob{buf.data(), buf.size(), 0};
    last = ZSTD_decompressStream(d, &ob, &ib);
    if (ZSTD_isError(last)) {
      ZSTD_freeDCtx(d);
      return Error::New(std::string("zstd: ") + ZSTD_getErrorName(last));
    }
    out.append(buf.data(), ob.pos);
    if (ob.pos == 0 && last != 0 && ib.pos == ib.size) break;
  }
  ZSTD_freeDCtx(d);
  // Zero means a frame was decoded and flushed in full, so anything else means the input stopped
  // inside one. Empty input leaves last at zero and gives an empty string.
  if (last != 0) return Error::New("zstd: unexpected end of frame");
  return out;
}

}  // namespace tarqo::zstd
