#include "json/arena.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <new>
#include <vector>

namespace tarqo::json::detail {

namespace {

// `live` starts at a large bias while the arena still allocates from the
// chunk, so that nodes dying meanwhile never bring it to zero; the arena
// exchanges the bias for its allocation count when it lets go.
using Chunk = ChunkHead;
constexpr int64_t kBias = int64_t(1) << 40;
constexpr size_t kHeader = 64;

// Free chunks kept for reuse, so that reading many documents neither maps
// fresh memory nor faults its pages in each time.
struct ChunkPool {
  std::mutex mu;
  std::vector<void*> free;
};
constexpr size_t kPoolMax = 256;

ChunkPool& Pool() {
  static ChunkPool* p = new ChunkPool;
  return *p;
}

void* TakeChunk() {
  ChunkPool& p = Pool();
  {
    std::lock_guard<std::mutex> l(p.mu);
    if (!p.free.empty()) {
      void* c = p.free.back();
      p.free.pop_back();
      return c;
    }
  }
  void* mem = std::aligned_alloc(Arena::kChunkSize, Arena::kChunkSize);
  if (!mem) throw std::bad_alloc();
  return mem;
}

void GiveChunk(void* mem) noexcept {
  ChunkPool& p = Pool();
  {
    std::lock_guard<std::mutex> l(p.mu);
    if (p.free.size() < kPoolMax) {
      p.free.push_back(mem);
      return;
    }
  }
  std::free(mem);
}

void ReleaseChunk(Chunk* c, int64_t n) noexcept {
  if (c->live.fetch_sub(n, std::memory_order_acq_rel) == n) {
    c->~Chunk();
    GiveChunk(c);
  }
}

}  // namespace

thread_local Arena* tlsArena = nullptr;

void Arena::NewChunk() {
  Retire();
  void* mem = TakeChunk();
  auto* c = new (mem) Chunk;
  c->live.store(kBias, std::memory_order_relaxed);
  chunk_ = c;
  ptr_ = static_cast<char*>(mem) + kHeader;
  end_ = static_cast<char*>(mem) + kChunkSize;
  count_ = 0;
}

void Arena::Retire() {
  if (!chunk_) return;
  auto* c = static_cast<Chunk*>(chunk_);
  // live = bias - deaths; after this it is allocations - deaths.
  ReleaseChunk(c, kBias - count_);
  chunk_ = nullptr;
  ptr_ = end_ = nullptr;
  count_ = 0;
}

void FreeArenaNode(void* node) noexcept { ReleaseChunk(static_cast<Chunk*>(ChunkOf(node)), 1); }

void ReleaseChunkRefs(const void* p, int64_t n) noexcept {
  if (n > 0) ReleaseChunk(static_cast<Chunk*>(ChunkOf(p)), n);
}

ArenaScope::ArenaScope(Arena* a) : prev_(tlsArena) { tlsArena = a; }
ArenaScope::~ArenaScope() { tlsArena = prev_; }


}  // namespace tarqo::json::detail
