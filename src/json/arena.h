// Bump allocation of nodes for the reader.
//
// A document read from text is made of many small nodes that usually live
// and die together. While an ArenaScope is installed on a thread, new nodes
// come from aligned chunks of one Arena; each chunk counts its live nodes and
// goes back to the heap when the last of them dies, so nodes stay
// individually reference-counted and may outlive the arena and be shared
// with other documents.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace tarqo::json::detail {

class Arena {
 public:
  Arena() = default;
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;
  ~Arena() { Retire(); }

  // Memory for one node, or null when it is too large for a chunk.
  void* Alloc(size_t bytes) {
    bytes = (bytes + 7) & ~size_t(7);
    if (static_cast<size_t>(end_ - ptr_) < bytes) {
      if (bytes > kMaxArenaAlloc) return nullptr;
      NewChunk();
    }
    void* p = ptr_;
    ptr_ += bytes;
    count_++;
    return p;
  }

  // A chunk lives while any node in it does, so chunks stay small.
  static constexpr size_t kChunkSize = size_t(64) << 10;
  static constexpr size_t kMaxArenaAlloc = size_t(4) << 10;

 private:
  void NewChunk();
  void Retire();

  void* chunk_ = nullptr;
  char* ptr_ = nullptr;
  char* end_ = nullptr;
  int64_t count_ = 0;
};

// Header at the start of every chunk: the number of nodes and text
// references that still use the chunk.
struct ChunkHead {
  std::atomic<int64_t> live;
};
void FreeArenaNode(void* node) noexcept;
// The same for `n` nodes of one chunk at once.
// Drops n references (nodes or texts) to the chunk of p.
void ReleaseChunkRefs(const void* p, int64_t n) noexcept;
inline void* ChunkOf(const void* node) noexcept {
  return reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(node) & ~(uintptr_t(Arena::kChunkSize) - 1));
}
// Frees the memory of a node allocated from an arena chunk.
inline void RetainChunk(const void* p) noexcept {
  static_cast<ChunkHead*>(ChunkOf(p))->live.fetch_add(1, std::memory_order_relaxed);
}

// Installs an arena for the nodes made on this thread while it lives.
class ArenaScope {
 public:
  explicit ArenaScope(Arena* a);
  ~ArenaScope();
  ArenaScope(const ArenaScope&) = delete;
  ArenaScope& operator=(const ArenaScope&) = delete;

 private:
  Arena* prev_;
};

extern thread_local Arena* tlsArena;
inline Arena* CurrentArena() noexcept { return tlsArena; }

}  // namespace tarqo::json::detail
