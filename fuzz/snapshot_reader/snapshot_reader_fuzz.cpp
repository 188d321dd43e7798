// Reads arbitrary bytes as a snapshot. Whatever reads must read the same
// after re-encoding, and a delta between the two must lead from one to the other.
#include <cstdint>
#include <string>

#include "../snapshot_reader/walk.h"
#include "json/collections.h"
#include "json/cow.h"
#include "json/delta.h"
#include "json/snapshot.h"

using namespace tarqo;
using namespace tarqo::json;

namespace {

std::shared_ptr<MultiReader> Space(std::string bytes) {
  return NewMultiReaderFromBytesReader(NewBytesReader(std::move(bytes)));
}

}  // namespace

namespace {

void Run(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  // The same bytes split in two parts must read the same.
  size_t cut = size / 2;
  auto joined = NewMultiReaderFromMultiReaders(Space(in.substr(0, cut)), static_cast<int64_t>(cut), Space(in.substr(cut)));
  auto root = OpenSnapshot(Space(in));
  auto root2 = OpenSnapshot(joined);
  if (root.ok() != root2.ok()) __builtin_trap();
  if (!root.ok()) return;
  fuzzwalk::Walk w, w2;
  Error err = CatchCorruption([&] { w.Value(*root, 0); });
  Error err2 = CatchCorruption([&] { w2.Value(*root2, 0); });
  if (static_cast<bool>(err) != static_cast<bool>(err2) || w.text != w2.text) __builtin_trap();
  if (err || !w.complete) return;
  // Views read in place see the same.
  fuzzwalk::ViewWalk vw;
  if (CatchCorruption([&] { vw.Value(View(*root), 0); }) || !vw.complete || vw.text != w.text) __builtin_trap();
  // Small enough to handle whole.
  std::string text;
  if (CatchCorruption([&] { text = root->MarshalJSON(); })) __builtin_trap();
  if (text != w.text) __builtin_trap();
  // Damaged name tables read, but need not survive a round trip.
  if (!w.canonical) return;
  auto again = Marshal(*root);
  if (!again.ok()) return;  // a blob inside an array, for instance
  auto reread = OpenSnapshot(Space(*again));
  if (!reread.ok()) __builtin_trap();
  std::string text2;
  if (CatchCorruption([&] { text2 = reread->MarshalJSON(); })) __builtin_trap();
  // The delta from the input to its re-encoding leads to the same text.
  auto oldR = newSnapshotReader(Space(in));
  auto newR = newSnapshotReader(Space(*again));
  auto d = diff(*oldR, static_cast<int64_t>(size), *newR);
  if (d.ok()) {
    auto layer = deltaPatch::Open(Space(in), static_cast<int64_t>(size), NewMultiReaderFromBytesReader(d->reader), {});
    if (!layer.ok()) __builtin_trap();
    std::string text3;
    if (CatchCorruption([&] { text3 = newFile(**layer, 0).MarshalJSON(); })) __builtin_trap();
    if (text3 != text2) __builtin_trap();
  }
  // As a resource tree.
  if (root->kind() == Kind::Object) {
    auto c = OpenCollections(Space(in));
    if (c.ok()) {
      (void)CatchCorruption([&] {
        (void)(*c)->CollectionNames();
        (*c)->WriteJSON("fuzz/doc", String("x"));
        (void)(*c)->Resource("fuzz/doc");
      });
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzwalk::OnBigStack([&] { Run(data, size); });
  return 0;
}
