// Reads arbitrary bytes as a delta behind a fixed snapshot. Whatever reads
// must read the same through the delta the layer writes back, also after a
// further change.
#include <cstdint>
#include <string>

#include "../snapshot_reader/walk.h"
#include "json/collections.h"
#include "json/cow.h"
#include "json/decode.h"
#include "json/delta.h"
#include "json/snapshot.h"

using namespace tarqo;
using namespace tarqo::json;

namespace {

std::shared_ptr<MultiReader> Space(std::string bytes) {
  return NewMultiReaderFromBytesReader(NewBytesReader(std::move(bytes)));
}

const std::string& Base() {
  static const std::string* b = [] {
    auto doc = DecodeText(R"({"a":[1,"x",{"b":"c"},[2]],"d":"e","f":{"g":null,"h":true},"n":1.5,"s":"12"})");
    return new std::string(*Marshal(*doc));
  }();
  return *b;
}

std::string Read(const std::shared_ptr<deltaPatch>& layer, bool* ok) {
  std::string text;
  *ok = !CatchCorruption([&] { text = newFile(*layer, 0).MarshalJSON(); });
  return text;
}

void Run(const uint8_t* data, size_t size) {
  const std::string& base = Base();
  int64_t S = static_cast<int64_t>(base.size());
  std::string in(reinterpret_cast<const char*>(data), size);
  auto layer = deltaPatch::Open(Space(base), S, Space(in), {});
  if (!layer.ok()) return;
  fuzzwalk::Walk w;
  Error err = CatchCorruption([&] { w.Value(newFile(**layer, 0), 0); });
  if (err || !w.complete || !w.canonical) return;
  bool ok = false;
  std::string text = Read(*layer, &ok);
  if (!ok || text != w.text) __builtin_trap();
  // The layer's own delta reads the same.
  auto d = (*layer)->serialize();
  if (!d.ok()) return;
  auto again = deltaPatch::Open(Space(base), S, NewMultiReaderFromBytesReader(d->reader), {});
  if (!again.ok()) __builtin_trap();
  if (Read(*again, &ok) != text || !ok) __builtin_trap();
  // A change through the layer, written back and reopened.
  Op op;
  op.Op = "add";
  op.Path = "/zz";
  op.Value = String("new");
  if ((*layer)->apply({op})) return;
  std::string changed = Read(*layer, &ok);
  if (!ok) __builtin_trap();
  auto d2 = (*layer)->serialize();
  if (!d2.ok()) return;
  auto third = deltaPatch::Open(Space(base), S, NewMultiReaderFromBytesReader(d2->reader), {});
  if (!third.ok()) __builtin_trap();
  if (Read(*third, &ok) != changed || !ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzwalk::OnBigStack([&] { Run(data, size); });
  return 0;
}
