// Reads arbitrary bytes as a compact binary JSON document; what decodes must
// encode into a snapshot that reads back as the same document.
#include <cstdint>
#include <string>

#include "../snapshot_reader/walk.h"
#include "json/sjson/sjson.h"
#include "json/snapshot.h"
#include "json/write.h"

using namespace tarqo;
using namespace tarqo::json;

namespace {

// Renders a decoded value as JSON text on its own, giving Run something to hold against the
// snapshot's output. Once complete is false the text is only a prefix and must not be compared.
struct Walk {
  int budget = 20000;
  bool complete = true;
  std::string text;

  void Value(const sjson::Value& v, int depth) {
    // The budget is shared by the whole walk and drops by one per value, while depth counts
    // nesting from 0 at the root. Passing either bound cuts the walk short without counting as a
    // failure.
    if (--budget < 0 || depth > 200) {
      complete = false;
      return;
    }
    using K = sjson::Value::Kind;
    switch (v.kind) {
      case K::False: text += "false"; return;
      case K::True: text += "true"; return;
      case K::Null: text += "null"; return;
      case K::String: text += Quoted(v.text, Escape::Document); return;
      case K::Number: text += marshalStringJSON(v.number, false); return;
      case K::Array: {
        auto items = v.array->Items();
        if (!items.ok()) {
          complete = false;
          return;
        }
        text += '[';
        for (size_t i = 0; i < items->size() && complete; i++) {
          if (i) text += ',';
          auto e = v.array->Decode((*items)[i]);
          if (!e.ok()) {
            complete = false;
            return;
          }
          Value(*e, depth + 1);
        }
        text += ']';
        return;
      }
      case K::Object: {
        auto items = v.object->Items(true);
        if (!items.ok()) {
          complete = false;
          return;
        }
        text += '{';
        // The comma can't depend on i as it does for arrays, because the first pair may be skipped
        // as a repeat.
        bool first = true;
        // Names and encoded values alternate, hence the step of two. Items a, 1, a, 2, b, 3 skip i
        // = 0, since the name at 2 is equal, and give {"a":2,"b":3}. Only neighbouring names are
        // compared, so repeats must be adjacent.
        for (size_t i = 0; i + 1 < items->size() && complete; i += 2) {
          // A repeated key: the later value wins.
          if (i + 3 < items->size() && (*items)[i] == (*items)[i + 2]) continue;
          if (!first) text += ',';
          first = false;
          text += Quoted((*items)[i], Escape::Document);
          text += ':';
          auto e = v.object->Decode((*items)[i + 1]);
          if (!e.ok()) {
            complete = false;
            return;
          }
          Value(*e, depth + 1);
        }
        text += '}';
        return;
      }
    }
  }
};

}  // namespace

void Run(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto v = sjson::DecodeDocument(in);
  if (!v.ok()) return;
  Walk w;
  w.Value(*v, 0);
  if (!w.complete) return;
  // A document that can't be translated ends the run quietly; once translated, it must read
  // without corruption and match the walked text exactly.
  auto t = translate(*v);
  if (!t.ok()) return;
  std::string text;
  if (CatchCorruption([&] { text = newFile(*t->reader, 0).MarshalJSON(); })) __builtin_trap();
  if (text != w.text) __builtin_trap();
  // Temporary decoding walks the same members.
  sjson::decoder d(in);
  // Input that DecodeDocument accepted must be accepted here too. The map or array decoded below
  // is dropped, so its errors are tolerated.
  auto tmp = d.DecodeTmp(in);
  if (!tmp.ok()) __builtin_trap();
  if (tmp->kind == sjson::Value::Kind::Object) (void)tmp->object->DecodeMap();
  if (tmp->kind == sjson::Value::Kind::Array) (void)tmp->array->DecodeArray();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzwalk::OnBigStack([&] { Run(data, size); });
  return 0;
}
