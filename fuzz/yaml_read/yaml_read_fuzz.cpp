// Reads arbitrary bytes as YAML. Besides crashes, hangs and unbounded
// memory it checks that every document read writes YAML that reads back as
// the same value (numbers compared by value).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "json/value.h"
#include "strconv/strconv.h"
#include "yaml/yaml.h"

namespace {

namespace tj = tarqo::json;

// Texts the check cannot carry over: bytes that are no UTF-8, and the line
// breaks of YAML 1.1 (NEL, LS, PS) that YAML 1.2 readers take as text.
bool Awkward(std::string_view s) {
  const auto byte = [&](size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0; };
  const auto cont = [&](size_t i) { return (byte(i) & 0xC0) == 0x80; };
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = byte(i), c1 = byte(i + 1);
    size_t w = 0;
    if (c < 0x80) {
      w = 1;
    } else if (c >= 0xC2 && c <= 0xDF && cont(i + 1)) {
      w = 2;
    } else if (c >= 0xE0 && c <= 0xEF && cont(i + 1) && cont(i + 2) && !(c == 0xE0 && c1 < 0xA0) &&
               !(c == 0xED && c1 >= 0xA0)) {
      w = 3;
    } else if (c >= 0xF0 && c <= 0xF4 && cont(i + 1) && cont(i + 2) && cont(i + 3) && !(c == 0xF0 && c1 < 0x90) &&
               !(c == 0xF4 && c1 >= 0x90)) {
      w = 4;
    }
    if (w == 0) return true;
    if (c == 0xC2 && c1 == 0x85) return true;
    if (c == 0xE2 && c1 == 0x80 && (byte(i + 2) == 0xA8 || byte(i + 2) == 0xA9)) return true;
    if (c < 0x20 && c != '\n' && c != '\t') return true;
    i += w;
  }
  return false;
}

bool HasAwkward(const tj::Json& v) {
  bool bad = false;
  switch (v.kind()) {
    case tj::Kind::String: return Awkward(v.Text());
    case tj::Kind::Array:
      v.AsArray().ForEach([&](int64_t, const tj::File& e) { bad = bad || HasAwkward(e.AsJson()); });
      return bad;
    case tj::Kind::Object:
      v.AsObject().ForEach([&](std::string_view n, const tj::File& e) { bad = bad || Awkward(n) || HasAwkward(e.AsJson()); });
      return bad;
    default: return false;
  }
}

bool Same(const tj::Json& a, const tj::Json& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case tj::Kind::Float: {
      auto x = strconv::ParseFloat(a.Text()), y = strconv::ParseFloat(b.Text());
      if (x.ok() != y.ok()) return false;
      return !x.ok() || *x == *y;
    }
    case tj::Kind::String: return a.Text() == b.Text();
    case tj::Kind::Bool: return a.BoolValue() == b.BoolValue();
    case tj::Kind::Array: {
      if (a.AsArray().Len() != b.AsArray().Len()) return false;
      for (int64_t i = 0; i < a.AsArray().Len(); i++) {
        if (!Same(a.AsArray().Value(i), b.AsArray().Value(i))) return false;
      }
      return true;
    }
    case tj::Kind::Object: {
      if (a.AsObject().Names() != b.AsObject().Names()) return false;
      for (const auto& n : a.AsObject().Names()) {
        if (!Same(a.AsObject().Value(n), b.AsObject().Value(n))) return false;
      }
      return true;
    }
    default: return true;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view src(reinterpret_cast<const char*>(data), size);
  auto docs = yaml::ParseAll(src);
  if (!docs.ok()) return 0;
  for (const tj::Json& doc : *docs) {
    if (HasAwkward(doc)) continue;
    for (bool doubles : {false, true}) {
      yaml::WriteOptions o;
      o.numbersAsDoubles = doubles;
      const std::string text = yaml::Marshal(doc, o);
      // Written straight from the value, the text reads as through nodes.
      if (text != yaml::Write(yaml::FromJson(doc, o))) std::abort();
      auto back = yaml::Parse(text);
      if (!back.ok()) std::abort();
      if (!doubles && !Same(doc, *back)) std::abort();
    }
  }
  return 0;
}
