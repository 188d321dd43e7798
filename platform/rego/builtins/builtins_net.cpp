// net.cidr_* and net.lookup_ip_addr, with Go's address syntax and printing
// (IPv4-mapped IPv6 addresses print as IPv4).
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "rego/builtins/builtin_helpers.h"
#include "rego/builtins/builtins.h"
#include "utils/context.h"
#include "utils/signal.h"
#include "utils/sprintf.h"

namespace rego {
namespace {

using namespace bi;
using tarqo::Error;

using Bytes = std::array<uint8_t, 16>;

struct IP {
  Bytes b{};    // always 16 bytes; IPv4 as ::ffff:a.b.c.d
  bool v4 = false;  // written as dotted IPv4
};

bool IsV4Mapped(const Bytes& b) {
  for (int i = 0; i < 10; i++)
    if (b[i]) return false;
  return b[10] == 0xff && b[11] == 0xff;
}

// Go's net.ParseIP: dotted IPv4 without leading zeros, or IPv6.
bool ParseIPv4(std::string_view s, uint8_t out[4]) {
  int part = 0;
  size_t i = 0;
  while (part < 4) {
    if (i >= s.size() || !std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    size_t st = i;
    int v = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
      v = v * 10 + (s[i] - '0');
      if (v > 255) return false;
      i++;
    }
    if (i - st > 1 && s[st] == '0') return false;
    out[part++] = static_cast<uint8_t>(v);
    if (part < 4) {
      if (i >= s.size() || s[i] != '.') return false;
      i++;
    }
  }
  return i == s.size();
}

bool ParseIPv6(std::string_view s, Bytes* out) {
  Bytes b{};
  int ellipsis = -1;
  size_t i = 0;
  int n = 0;  // bytes filled
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    i = 2;
    if (i == s.size()) {
      *out = b;
      return true;
    }
  }
  while (n < 16) {
    size_t st = i;
    uint32_t v = 0;
    while (i < s.size() && std::isxdigit(static_cast<unsigned char>(s[i])) && i - st < 5) {
      char c = static_cast<char>(std::tolower(static_cast<unsigned char>(s[i])));
      v = v * 16 + static_cast<uint32_t>(std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : c - 'a' + 10);
      i++;
    }
    if (i == st || i - st > 4) return false;
    if (i < s.size() && s[i] == '.') {
      // An embedded IPv4 address ends the text.
      if (ellipsis < 0 && n != 12) return false;
      if (n + 4 > 16) return false;
      uint8_t v4[4];
      if (!ParseIPv4(s.substr(st), v4)) return false;
      std::memcpy(&b[static_cast<size_t>(n)], v4, 4);
      n += 4;
      i = s.size();
      break;
    }
    b[static_cast<size_t>(n)] = static_cast<uint8_t>(v >> 8);
    b[static_cast<size_t>(n + 1)] = static_cast<uint8_t>(v);
    n += 2;
    if (i == s.size()) break;
    if (s[i] != ':' || i + 1 == s.size()) return false;
    i++;
    if (s[i] == ':') {
      if (ellipsis >= 0) return false;
      ellipsis = n;
      i++;
      if (i == s.size()) break;
    }
  }
  if (i != s.size()) return false;
  if (n < 16) {
    if (ellipsis < 0) return false;
    int k = 16 - n;
    for (int j = n - 1; j >= ellipsis; j--) b[static_cast<size_t>(j + k)] = b[static_cast<size_t>(j)];
    for (int j = ellipsis + k - 1; j >= ellipsis; j--) b[static_cast<size_t>(j)] = 0;
  } else if (ellipsis >= 0) {
    return false;
  }
  *out = b;
  return true;
}

bool ParseIP(std::string_view s, IP* ip) {
  uint8_t v4[4];
  if (s.find(':') == std::string_view::npos) {
    if (!ParseIPv4(s, v4)) return false;
    ip->b = Bytes{};
    ip->b[10] = ip->b[11] = 0xff;
    std::memcpy(&ip->b[12], v4, 4);
    ip->v4 = true;
    return true;
  }
  if (!ParseIPv6(s, &ip->b)) return false;
  ip->v4 = IsV4Mapped(ip->b);
  return true;
}

// Go's IP.String.
std::string IPString(const Bytes& b) {
  if (IsV4Mapped(b)) return tarqo::Sprintf("%d.%d.%d.%d", b[12], b[13], b[14], b[15]);
  int bestStart = -1, bestLen = 0;
  for (int i = 0; i < 16;) {
    int j = i;
    while (j < 16 && b[static_cast<size_t>(j)] == 0 && b[static_cast<size_t>(j + 1)] == 0) j += 2;
    if (j - i > bestLen && j - i >= 4) {
      bestStart = i;
      bestLen = j - i;
    }
    i = j == i ? i + 2 : j;
  }
  std::string s;
  for (int i = 0; i < 16; i += 2) {
    if (i == bestStart) {
      s += "::";
      i += bestLen - 2;
      continue;
    }
    if (!s.empty() && s.back() != ':') s += ':';
    s += tarqo::Sprintf("%x", (b[static_cast<size_t>(i)] << 8) | b[static_cast<size_t>(i + 1)]);
  }
  return s;
}

// A network: the address as given, its prefix length in bits of its family
// (32 for IPv4, including IPv4-mapped networks written with a /96+ prefix).
struct Net {
  Bytes ip{};
  int bits = 0;    // prefix length counted from byte 0 of the 16
  bool v4 = false;  // printed as IPv4 (prefix - 96)
};

Bytes Mask(const Bytes& b, int bits) {
  Bytes r{};
  for (int i = 0; i < 16; i++) {
    int keep = std::clamp(bits - 8 * i, 0, 8);
    r[static_cast<size_t>(i)] = static_cast<uint8_t>(b[static_cast<size_t>(i)] & (0xFF00 >> keep));
  }
  return r;
}

// Go's net.ParseCIDR (the address is masked).
bool ParseCIDR(std::string_view s, Net* n) {
  size_t slash = s.find('/');
  if (slash == std::string_view::npos) return false;
  IP ip;
  if (!ParseIP(s.substr(0, slash), &ip)) return false;
  std::string_view len = s.substr(slash + 1);
  if (len.empty() || len.size() > 3) return false;
  int l = 0;
  for (char c : len) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    l = l * 10 + (c - '0');
  }
  bool v4text = s.substr(0, slash).find(':') == std::string_view::npos;
  int maxLen = v4text ? 32 : 128;
  if (l > maxLen) return false;
  n->bits = v4text ? l + 96 : l;
  // IPv6 text naming a mapped address with at least 96 bits of prefix is an IPv4 network.
  n->v4 = IsV4Mapped(ip.b) && n->bits >= 96;
  n->ip = Mask(ip.b, n->bits);
  return true;
}

std::string NetString(const Net& n) {
  if (n.v4) return IPString(n.ip) + "/" + std::to_string(n.bits - 96);
  return IPString(n.ip) + "/" + std::to_string(n.bits);
}

bool NetContains(const Net& n, const Bytes& ip) { return Mask(ip, n.bits) == Mask(n.ip, n.bits); }

// Go's IPNet.Contains: an IPv4 network holds only IPv4 addresses and an
// IPv6 network only IPv6 ones.
bool GoContains(const Net& n, const Bytes& ip) { return IsV4Mapped(n.ip) == IsV4Mapped(ip) && NetContains(n, ip); }

Error InvalidCIDR(const std::string& s) { return BuiltinError("invalid CIDR address: " + s); }

Error CIDROperand(const Value& v, Net* n) {
  if (!ParseCIDR(v.Str(), n)) return InvalidCIDR(v.Str());
  return {};
}

// An address or a network; addresses are /32 or /128 networks.
Error AddrOrCIDR(const std::string& s, Net* n) {
  if (ParseCIDR(s, n)) return {};
  IP ip;
  if (ParseIP(s, &ip)) {
    n->ip = ip.b;
    n->v4 = ip.v4;
    n->bits = 128;
    return {};
  }
  return BuiltinError("not a valid textual representation of an IP address or CIDR: " + s);
}

bool Contains(const Net& outer, const Net& inner) {
  if (outer.v4 != inner.v4 && !(IsV4Mapped(inner.ip) && IsV4Mapped(outer.ip))) return false;
  return outer.bits <= inner.bits && NetContains(outer, inner.ip);
}

Error CIDRContains(BuiltinContext&, Args a, Out out) {
  REGO_BI_TRY(WantString(a, 1));
  REGO_BI_TRY(WantString(a, 2));
  Net n, m;
  REGO_BI_TRY(CIDROperand(a[0], &n));
  REGO_BI_TRY(AddrOrCIDR(a[1].Str(), &m));
  *out = Value::Bool(Contains(n, m));
  return {};
}

Error CIDRIntersects(BuiltinContext&, Args a, Out out) {
  REGO_BI_TRY(WantString(a, 1));
  REGO_BI_TRY(WantString(a, 2));
  Net n, m;
  REGO_BI_TRY(CIDROperand(a[0], &n));
  REGO_BI_TRY(CIDROperand(a[1], &m));
  *out = Value::Bool(GoContains(n, m.ip) || GoContains(m, n.ip));
  return {};
}

Error CIDRIsValid(BuiltinContext&, Args a, Out out) {
  Net n;
  *out = Value::Bool(a[0].Is(Kind::String) && ParseCIDR(a[0].Str(), &n));
  return {};
}

Error CIDRExpand(BuiltinContext&, Args a, Out out) {
  REGO_BI_TRY(WantString(a, 1));
  Net n;
  REGO_BI_TRY(CIDROperand(a[0], &n));
  int hostBits = 128 - n.bits;
  // A limit the reference does not have: larger networks would exhaust memory.
  if (hostBits > 24) return BuiltinError("CIDR too large to expand: " + a[0].Str());
  std::vector<Term> r;
  uint64_t count = uint64_t(1) << hostBits;
  r.reserve(count);
  Bytes ip = n.ip;
  for (uint64_t k = 0; k < count; k++) {
    r.emplace_back(Value::String(IPString(ip)));
    for (int i = 15; i >= 0; i--)
      if (++ip[static_cast<size_t>(i)] != 0) break;
  }
  *out = Value::Set(std::move(r));
  return {};
}

// cidr_merge: the smallest set of networks covering the given ones. As in
// the reference, three families merge apart: IPv4 networks, IPv4-mapped ones
// written as IPv6 (::ffff:a.b.c.d with a prefix of 96 or more) and the other
// IPv6 networks. An IPv6 network covers the IPv4 ones of both kinds where
// they map to (::/0 covers every IPv4 network, ::/96 none); an IPv4 network
// and a mapped one never merge or cover each other, and print alike when
// equal.
using U128 = unsigned __int128;

bool Less(const Bytes& x, const Bytes& y) { return std::lexicographical_compare(x.begin(), x.end(), y.begin(), y.end()); }

struct MergeNet {
  U128 lo = 0, hi = 0;
  int width = 32;   // 32 or 128
  int prefix = 0;   // within the width
  Bytes shown{};    // the address printed (as given while the network is untouched)
};

U128 ToU128(const Bytes& b, int width) {
  U128 v = 0;
  for (int i = 16 - width / 8; i < 16; i++) v = v << 8 | b[static_cast<size_t>(i)];
  return v;
}

Bytes FromU128(U128 v, int width) {
  Bytes b{};
  if (width == 32) b[10] = b[11] = 0xff;
  for (int i = 15; i >= 16 - width / 8; i--) {
    b[static_cast<size_t>(i)] = static_cast<uint8_t>(v & 0xff);
    v >>= 8;
  }
  return b;
}

U128 HostMask(int width, int prefix) {
  int host = width - prefix;
  return host >= 128 ? ~U128(0) : (U128(1) << host) - 1;
}

MergeNet MakeMergeNet(const Bytes& addr, int width, int prefix) {
  MergeNet m;
  m.width = width;
  m.prefix = prefix;
  m.shown = addr;
  U128 v = ToU128(addr, width);
  m.lo = v & ~HostMask(width, prefix);
  m.hi = m.lo | HostMask(width, prefix);
  return m;
}

std::string MergeNetString(const MergeNet& m) {
  if (m.width == 32) return IPString(m.shown) + "/" + std::to_string(m.prefix);
  Net n;
  n.ip = m.shown;
  n.bits = m.prefix;
  n.v4 = IsV4Mapped(m.shown) && m.prefix >= 96;
  return NetString(n);
}

std::vector<MergeNet> MergeNets(std::vector<MergeNet> nets) {
  std::sort(nets.begin(), nets.end(), [](const MergeNet& x, const MergeNet& y) {
    if (x.lo != y.lo) return x.lo < y.lo;
    if (x.hi != y.hi) return x.hi > y.hi;
    return Less(x.shown, y.shown);
  });
  std::vector<MergeNet> st;
  for (auto& n : nets) {
    if (!st.empty() && st.back().lo <= n.lo && n.hi <= st.back().hi) {
      // A network that absorbed another is printed in its masked form.
      st.back().shown = FromU128(st.back().lo, st.back().width);
      if (st.back().width == 128) st.back().shown = Mask(st.back().shown, st.back().prefix);
      continue;
    }
    st.push_back(n);
    // Siblings become their parent network.
    while (st.size() >= 2) {
      const MergeNet& x = st[st.size() - 2];
      const MergeNet& y = st.back();
      if (x.width != y.width || x.prefix != y.prefix || x.prefix == 0) break;
      U128 size = HostMask(x.width, x.prefix) + 1;
      if ((x.lo & size) != 0 || y.lo != x.lo + size) break;
      MergeNet m;
      m.width = x.width;
      m.prefix = x.prefix - 1;
      m.lo = x.lo;
      m.hi = y.hi;
      m.shown = FromU128(x.lo, x.width);
      if (x.width == 128) m.shown = Mask(x.shown, m.prefix);
      st.pop_back();
      st.pop_back();
      while (!st.empty() && m.lo <= st.back().lo && st.back().hi <= m.hi) st.pop_back();
      st.push_back(m);
    }
  }
  return st;
}

// Drops the IPv4 networks (either kind) that a merged IPv6 network covers.
void DropCovered(std::vector<MergeNet>* nets, const std::vector<MergeNet>& v6) {
  const U128 mapped = U128(0xffff) << 32;
  std::erase_if(*nets, [&](const MergeNet& n) {
    U128 lo = n.width == 32 ? mapped | n.lo : n.lo, hi = n.width == 32 ? mapped | n.hi : n.hi;
    // The last IPv6 network starting at or before lo (they are sorted and disjoint).
    auto it = std::upper_bound(v6.begin(), v6.end(), lo, [](U128 x, const MergeNet& m) { return x < m.lo; });
    return it != v6.begin() && hi <= std::prev(it)->hi;
  });
}

Error CIDRMerge(BuiltinContext&, Args a, Out out) {
  if (!a[0].Is(Kind::Array) && !a[0].Is(Kind::Set)) return OperandTypeError(1, a[0], "one of {array, set}");
  std::vector<MergeNet> v4, mapped, v6;
  for (const auto& t : a[0].Elems()) {
    if (!t.value.Is(Kind::String)) return BuiltinError("element must be string");
    const std::string& s = t.value.Str();
    bool v4text = s.find(':') == std::string::npos;
    if (s.find('/') != std::string::npos) {
      Net n;
      if (!ParseCIDR(s, &n)) return InvalidCIDR(s);
      if (v4text) v4.push_back(MakeMergeNet(n.ip, 32, n.bits - 96));
      else (n.v4 ? mapped : v6).push_back(MakeMergeNet(n.ip, 128, n.bits));
    } else {
      IP ip;
      if (!ParseIP(s, &ip)) return InvalidCIDR(s);
      if (!v4text) return BuiltinError("IPv6 invalid: needs prefix length");
      // Go's default (classful) mask of an IPv4 address; the address keeps its host bits.
      uint8_t first = ip.b[12];
      int ones = first < 0x80 ? 8 : first < 0xC0 ? 16 : 24;
      v4.push_back(MakeMergeNet(ip.b, 32, ones));
    }
  }
  v6 = MergeNets(std::move(v6));
  v4 = MergeNets(std::move(v4));
  mapped = MergeNets(std::move(mapped));
  DropCovered(&v4, v6);
  DropCovered(&mapped, v6);
  std::vector<Term> r;
  for (const auto* family : {&v4, &mapped, &v6})
    for (const auto& m : *family) r.emplace_back(Value::String(MergeNetString(m)));
  *out = Value::Set(std::move(r));
  return {};
}

// The entries of a cidr_contains_matches operand: (key, text).
Error MatchEntries(const Value& v, int pos, std::vector<std::pair<Value, std::string>>* out) {
  auto text = [&](const Value& x, std::string* s) -> Error {
    if (x.Is(Kind::String)) {
      *s = x.Str();
      return {};
    }
    if (x.Is(Kind::Array) && x.Len() > 0) {
      const Value& f = x.Elems()[0].value;
      if (!f.Is(Kind::String)) return OperandTypeError(pos, f, "string");
      *s = f.Str();
      return {};
    }
    return BuiltinError("operand " + std::to_string(pos) + ": element must be string or non-empty array");
  };
  switch (v.kind()) {
    case Kind::String: out->emplace_back(v, v.Str()); return {};
    case Kind::Array: {
      int64_t i = 0;
      for (const auto& t : v.Elems()) {
        std::string s;
        REGO_BI_TRY(text(t.value, &s));
        out->emplace_back(Value::Int(i++), s);
      }
      return {};
    }
    case Kind::Set:
      for (const Term* t : v.SortedElems()) {
        std::string s;
        REGO_BI_TRY(text(t->value, &s));
        out->emplace_back(t->value, s);
      }
      return {};
    case Kind::Object:
      for (const auto* kv : v.SortedItems()) {
        std::string s;
        REGO_BI_TRY(text(kv->second.value, &s));
        out->emplace_back(kv->first.value, s);
      }
      return {};
    default: return OperandTypeError(pos, v, "one of {string, array, set, object}");
  }
}

Error CIDRContainsMatches(BuiltinContext&, Args a, Out out) {
  std::vector<std::pair<Value, std::string>> xs, ys;
  REGO_BI_TRY(MatchEntries(a[0], 1, &xs));
  REGO_BI_TRY(MatchEntries(a[1], 2, &ys));
  std::vector<Net> nets;
  for (const auto& [k, s] : xs) {
    Net n;
    if (!ParseCIDR(s, &n)) return InvalidCIDR(s);
    nets.push_back(n);
  }
  std::vector<Net> others;
  for (const auto& [k, s] : ys) {
    Net n;
    REGO_BI_TRY(AddrOrCIDR(s, &n));
    others.push_back(n);
  }
  std::vector<Term> r;
  for (size_t i = 0; i < xs.size(); i++)
    for (size_t j = 0; j < ys.size(); j++)
      if (Contains(nets[i], others[j])) r.emplace_back(Value::Array({Term(xs[i].first), Term(ys[j].first)}));
  *out = Value::Set(std::move(r));
  return {};
}

// The resolver's first name server as Go names it in lookup errors
// ("10.0.0.2:53", "[fd00::1]:53"); Go's default when none is configured.
std::string NameServer() {
  std::ifstream f("/etc/resolv.conf");
  std::string line;
  while (std::getline(f, line)) {
    std::istringstream ls(line);
    std::string key, addr;
    if (!(ls >> key >> addr) || key != "nameserver") continue;
    if (addr.find(':') != std::string::npos) return "[" + addr + "]:53";
    return addr + ":53";
  }
  return "127.0.0.1:53";
}

// One getaddrinfo call, shared with the task running it so that a caller
// that stops waiting (deadline, cancellation) leaves it to finish alone.
struct Resolution {
  std::string name;
  int rc = 0;
  std::vector<Bytes> addrs;
  tarqo::Signal done = tarqo::Signal::Make();
};

void Resolve(Resolution& r) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  r.rc = getaddrinfo(r.name.c_str(), nullptr, &hints, &res);
  for (addrinfo* p = r.rc == 0 ? res : nullptr; p; p = p->ai_next) {
    Bytes b{};
    if (p->ai_family == AF_INET) {
      b[10] = b[11] = 0xff;
      std::memcpy(&b[12], &reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr, 4);
    } else if (p->ai_family == AF_INET6) {
      std::memcpy(b.data(), &reinterpret_cast<sockaddr_in6*>(p->ai_addr)->sin6_addr, 16);
    } else {
      continue;
    }
    r.addrs.push_back(b);
  }
  if (res) freeaddrinfo(res);
  r.done.Close();
}

// The evaluation ending while a lookup waits stops the evaluation, with the
// texts Go gives a lookup whose context ended.
Error LookupEnded(const BuiltinContext& bctx, const std::string& name, const Error& why) {
  const char* reason = tarqo::Is(why, tarqo::DeadlineExceeded()) ? "i/o timeout" : "operation was canceled";
  return NewEvalError(kEvalCancelErr, "net.lookup_ip_addr: lookup " + name + ": " + reason, bctx.Loc());
}

Error LookupIPAddr(BuiltinContext& bctx, Args a, Out out) {
  REGO_BI_TRY(WantString(a, 1));
  const std::string& name = a[0].Str();
  IP ip;
  if (ParseIP(name, &ip)) {
    *out = Value::Set({Term(Value::String(IPString(ip.b)))});
    return {};
  }
  const tarqo::Context* ctx = bctx.ctx;
  if (ctx && ctx->Err()) return LookupEnded(bctx, name, ctx->Err());
  auto r = std::make_shared<Resolution>();
  r->name = name;
  tarqo::Signal stop = ctx ? ctx->Done() : tarqo::Signal();
  if (!stop) {
    Resolve(*r);
  } else {
    // getaddrinfo cannot be interrupted: it runs on a task of its own.
    std::thread([r] { Resolve(*r); }).detach();
    if (tarqo::WaitAny({r->done, stop}) != 0) return LookupEnded(bctx, name, ctx->Err());
  }
  if (r->rc != 0) {
    std::string why = r->rc == EAI_NONAME || r->rc == EAI_NODATA ? "no such host" : gai_strerror(r->rc);
    if (!why.empty()) why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
    return BuiltinError("lookup " + name + " on " + NameServer() + ": " + why);
  }
  std::vector<Term> ts;
  for (const auto& b : r->addrs) ts.emplace_back(Value::String(IPString(b)));
  *out = Value::Set(std::move(ts));
  return {};
}

}  // namespace

void RegisterNetBuiltins(BuiltinRegistry& r) {
  using namespace types;
  Add(r, "net.cidr_contains", Fn({S(), S()}, B()), CIDRContains);
  Add(r, "net.cidr_intersects", Fn({S(), S()}, B()), CIDRIntersects);
  Add(r, "net.cidr_is_valid", Fn({S()}, B()), CIDRIsValid);
  Add(r, "net.cidr_expand", Fn({S()}, SetOf(S())), CIDRExpand);
  Add(r, "net.cidr_merge", Fn({AnyOf({Arr(AnyOf({S()})), SetOf(S())})}, SetOf(S())), CIDRMerge);
  TypeRef cm = AnyOf({S(), Arr(AnyOf({S(), Arr(Any())})), Obj(S(), AnyOf({S(), Arr(Any())})), SetOf(AnyOf({S(), Arr(Any())}))});
  Add(r, "net.cidr_contains_matches", Fn({cm, cm}, SetOf(ArrOf({Any(), Any()}))), CIDRContainsMatches);
  Add(r, "net.lookup_ip_addr", Fn({S()}, SetOf(S())), LookupIPAddr, true);
  {
    Builtin b;
    b.name = "net.cidr_overlap";
    b.decl = Fn({S(), S()}, B());
    b.fn = CIDRContains;
    b.deprecated = true;
    r.Register(std::move(b));
  }
}

}  // namespace rego
