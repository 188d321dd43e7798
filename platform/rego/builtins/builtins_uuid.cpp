// uuid.rfc4122, uuid.parse and rand.intn. The random ones give the same
// result for the same operands within one evaluation.
#include <cstdlib>

#include "rego/builtins/builtin_helpers.h"
#include "rego/builtins/builtins.h"
#include "utils/rand.h"
#include "utils/sprintf.h"
#include "utils/uuid.h"

namespace rego {
namespace {

using namespace bi;
using tarqo::Error;

// The evaluation's earlier result for `key`, or a new one from `make`.
template <class F>
Error Memo(BuiltinContext& bctx, const std::string& key, F&& make, Out out) {
  // Without a cache each call makes a new result, and equal operands need not agree.
  if (bctx.cache) {
    auto it = bctx.cache->find(key);
    if (it != bctx.cache->end()) {
      *out = *static_cast<const Value*>(it->second.get());
      return {};
    }
  }
  Value v;
  // An error from make leaves before the store, so a failure is not remembered and the next call
  // tries again.
  REGO_BI_TRY(make(&v));
  if (bctx.cache) (*bctx.cache)[key] = std::make_shared<Value>(v);
  *out = v;
  return {};
}

// The operand only selects the cache entry. It has no part in the UUID, so the same string gives a
// different one in another evaluation.
Error UUIDRFC4122(BuiltinContext& bctx, Args a, Out out) {
  REGO_BI_TRY(WantString(a, 1));
  return Memo(
      bctx, "uuid.rfc4122\x1f" + a[0].Str(),
      [](Value* v) -> Error {
        auto u = tarqo::NewUUID();
        if (!u.ok()) return u.error();
        *v = Value::String(u->String());
        return {};
      },
      out);
}

Error RandIntn(BuiltinContext& bctx, Args a, Out out) {
  REGO_BI_TRY(WantString(a, 1));
  int64_t n;
  REGO_BI_TRY(WantInteger(a, 2, &n));
  // A bound of zero would leave nothing to draw from, so it is answered here without touching the
  // generator or the cache.
  if (n == 0) {
    *out = Value::Int(0);
    return {};
  }
  // A negative bound counts by its size, so 5 and -5 share one key and one result. INT64_MIN has
  // no positive counterpart in 64 bits and is taken as INT64_MAX.
  if (n < 0) n = n == INT64_MIN ? INT64_MAX : -n;
  return Memo(
      bctx, "rand.intn\x1f" + a[0].Str() + "\x1f" + std::to_string(n),
      [n](Value* v) -> Error {
        *v = Value::Int(tarqo::RandInt63n(n));
        return {};
      },
      out);
}

// Gives a digit's value, or -1 for any other character, which ParseUUID tests for.
int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The accepted spellings: 8-4-4-4-12 hex digits, in braces, after
// "urn:uuid:", or 32 digits without dashes.
bool ParseUUID(std::string_view s, uint8_t u[16]) {
  if (s.size() == 45) {
    std::string p(s.substr(0, 9));
    for (auto& c : p) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (p != "urn:uuid:") return false;
    s.remove_prefix(9);
  } else if (s.size() == 38) {
    if (s.front() != '{' || s.back() != '}') return false;
    s = s.substr(1, 36);
  } else if (s.size() == 32) {
    for (int i = 0; i < 16; i++) {
      int hi = Hex(s[2 * i]), lo = Hex(s[2 * i + 1]);
      if (hi < 0 || lo < 0) return false;
      u[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return true;
  }
  if (s.size() != 36 || s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') return false;
  // Where each byte's first hex digit stands once the dashes at 8, 13, 18 and 23 are passed over.
  static const int pos[16] = {0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34};
  for (int i = 0; i < 16; i++) {
    int hi = Hex(s[pos[i]]), lo = Hex(s[pos[i] + 1]);
    if (hi < 0 || lo < 0) return false;
    u[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

Error UUIDParse(BuiltinContext&, Args a, Out out) {
  REGO_BI_TRY(WantString(a, 1));
  uint8_t u[16];
  // Text that is not a UUID is no error here: out is left unset.
  if (!ParseUUID(a[0].Str(), u)) return {};
  // The version is the high half of byte 6. The variant is read from the leading bits of byte 8:
  // 10, then 110, then 111, with a leading 0 left for "Reserved".
  int version = u[6] >> 4;
  const char* variant = (u[8] & 0xc0) == 0x80 ? "RFC4122" : (u[8] & 0xe0) == 0xc0 ? "Microsoft"
                        : (u[8] & 0xe0) == 0xe0                  ? "Future"
                                                                 : "Reserved";
  std::vector<std::pair<Term, Term>> items;
  auto add = [&](const char* k, Value v) { items.emplace_back(Term(Value::String(k)), Term(std::move(v))); };
  add("version", Value::Int(version));
  add("variant", Value::String(variant));
  // Only versions 1 and 2 get time and node fields; the others yield just the version and variant.
  if (version == 1 || version == 2) {
    auto be = [&](int from, int n) {
      uint64_t v = 0;
      for (int i = 0; i < n; i++) v = v << 8 | u[from + i];
      return v;
    };
    // The 60-bit time is stored with its low part first: bytes 0 to 3 are the lowest 32 bits, 4
    // and 5 the next 16, and 6 and 7 the top 12 once the version bits are masked off.
    int64_t t = static_cast<int64_t>(be(0, 4) | be(4, 2) << 32 | (be(6, 2) & 0xfff) << 48);
    // 100-nanosecond intervals since 1582-10-15.
    const int64_t g1582 = 0x01B21DD213814000LL;
    add("time", Value::Int((t - g1582) * 100));
    // The top two bits of byte 8 belong to the variant, which leaves 14 for the sequence.
    add("clocksequence", Value::Int(static_cast<int64_t>(be(8, 2) & 0x3fff)));
    std::string node;
    for (int i = 10; i < 16; i++) node += tarqo::Sprintf(i == 10 ? "%02x" : "-%02x", u[i]);
    add("nodeid", Value::String(node));
    // The two lowest bits of the first node byte are the flags of a MAC address: 0x02 for locally
    // administered and 0x01 for multicast.
    std::string mac = std::string(u[10] & 0x02 ? "local" : "global") + ":" + (u[10] & 0x01 ? "multicast" : "unicast");
    add("macvariables", Value::String(mac));
    if (version == 2) {
      static const char* domains[] = {"Person", "Group", "Org"};
      // Domains without a name show their number, so 7 gives "Domain7".
      add("domain", Value::String(u[9] < 3 ? domains[u[9]] : tarqo::Sprintf("Domain%d", u[9])));
      add("id", Value::Int(static_cast<int64_t>(be(0, 4))));
    }
  }
  *out = Value::Object(std::move(items));
  return {};
}

}  // namespace

void RegisterUUIDBuiltins(BuiltinRegistry& r) {
  using namespace types;
  // The two built-ins that go through Memo are the ones registered with the extra argument true;
  // uuid.parse depends on its operand alone.
  Add(r, "uuid.rfc4122", Fn({S()}, S()), UUIDRFC4122, true);
  Add(r, "uuid.parse", Fn({S()}, Obj(S(), Any())), UUIDParse);
  Add(r, "rand.intn", Fn({S(), N()}, N()), RandIntn, true);
}

}  // namespace rego
