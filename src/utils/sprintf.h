// Sprintf and Errorf with Go's formatting verbs, so that messages can be
// written exactly as the system prints them ("http %s %s request failed: %w").
//
// Supported verbs: %v %+v %#v %s %q %d %t %x %X %o %O %b %c %U %f %F %e %E %g %G %T
// %w %%,
// widths, precisions (also given as *), and the flags - + # 0 space.
// Arguments map to Go kinds: bool, signed and unsigned integers, floats, strings
// (std::string, string_view, const char*), Error (its text; %w makes it a
// cause in Errorf), nullptr (<nil>), std::optional (nil when empty), vectors
// (Go slices) and maps (Go maps, keys sorted). A type joins by providing
// `FmtArg ToFmtArg(const T&)` found by argument-dependent lookup, or a member
// `std::string String() const` (a Go Stringer).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "utils/ferrors/error.h"

namespace tarqo {

// One formatting argument, as Go would see it.
class FmtArg {
 public:
  enum class Kind : uint8_t { Nil, Bool, Int, Uint, Float, String, Bytes, Error, List, Map };

  FmtArg() : kind(Kind::Nil), typeName("<nil>") {}

  static FmtArg Nil(std::string_view typeName = "<nil>") {
    FmtArg a;
    a.typeName = typeName;
    return a;
  }
  static FmtArg Bool(bool v) {
    FmtArg a(Kind::Bool, "bool");
    a.b = v;
    return a;
  }
  static FmtArg Int(int64_t v, std::string_view typeName = "int") {
    FmtArg a(Kind::Int, typeName);
    a.i = v;
    return a;
  }
  static FmtArg Uint(uint64_t v, std::string_view typeName = "uint") {
    FmtArg a(Kind::Uint, typeName);
    a.u = v;
    return a;
  }
  static FmtArg Float(double v, int bits = 64) {
    FmtArg a(Kind::Float, bits == 32 ? "float32" : "float64");
    a.f = v;
    a.bits = bits;
    return a;
  }
  // A string that is only borrowed: it must outlive the Sprintf call.
  static FmtArg StringRef(std::string_view v, std::string_view typeName = "string") {
    FmtArg a(Kind::String, typeName);
    a.str = v;
    return a;
  }
  static FmtArg String(std::string v, std::string_view typeName = "string") {
    FmtArg a(Kind::String, typeName);
    a.owned = std::move(v);
    a.str = a.owned;
    a.ownsStr = true;
    return a;
  }
  // A Go []byte.
  static FmtArg Bytes(std::string v) {
    FmtArg a = String(std::move(v), "[]uint8");
    a.kind = Kind::Bytes;
    return a;
  }
  static FmtArg Err(const tarqo::Error& e, std::string_view typeName = "*errors.errorString") {
    if (!e) return Nil();
    FmtArg a(Kind::Error, typeName);
    a.err = e;
    return a;
  }
  // A value with a String method: %v, %s, %q and %x print `text`.
  static FmtArg Stringer(std::string text, std::string_view typeName) {
    FmtArg a = String(text, typeName);
    a.stringer = true;
    a.stringerText = std::move(text);
    return a;
  }
  // Gives any value a String method (Go's Stringer): %v, %s, %q, %x and %X
  // print `text`, the other verbs the value itself (%d of a time.Duration
  // prints its nanoseconds).
  FmtArg& SetStringer(std::string text) {
    stringer = true;
    stringerText = std::move(text);
    return *this;
  }
  static FmtArg List(std::vector<FmtArg> items, std::string_view typeName = "[]interface {}") {
    FmtArg a(Kind::List, typeName);
    a.items = std::move(items);
    return a;
  }
  // Entries are printed sorted by key, as Go's fmt does.
  static FmtArg Map(std::vector<std::pair<FmtArg, FmtArg>> entries,
                    std::string_view typeName = "map[string]interface {}") {
    FmtArg a(Kind::Map, typeName);
    a.entries = std::move(entries);
    return a;
  }

  FmtArg(const FmtArg& o) { *this = o; }
  FmtArg(FmtArg&& o) noexcept { *this = std::move(o); }
  FmtArg& operator=(const FmtArg& o);
  FmtArg& operator=(FmtArg&& o) noexcept;
  ~FmtArg();

  Kind kind;
  bool b = false;
  bool stringer = false;
  bool ownsStr = false;
  int bits = 64;
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;
  std::string_view str;
  std::string owned;
  std::string stringerText;
  tarqo::Error err;
  std::vector<FmtArg> items;
  std::vector<std::pair<FmtArg, FmtArg>> entries;
  std::string typeName;

 private:
  FmtArg(Kind k, std::string_view t) : kind(k), typeName(t) {}
};

class Duration;
class Time;
// time.Duration prints as its text for %v and %s and as nanoseconds for %d;
// time.Time as its String form.
FmtArg ToFmtArg(const Duration& d);
FmtArg ToFmtArg(const Time& t);

namespace fmt_detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class K, class V, class C, class A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};
template <class K, class V, class H, class E, class A>
struct IsMap<std::unordered_map<K, V, H, E, A>> : std::true_type {};

// Go's type names for C++ integers: a C++ int is Go's int, 64-bit types are int64.
template <class T>
std::string_view IntTypeName() {
  if constexpr (std::is_same_v<T, signed char>) return "int8";
  else if constexpr (std::is_same_v<T, short>) return "int16";
  else if constexpr (std::is_same_v<T, int>) return "int";
  else if constexpr (std::is_same_v<T, long> || std::is_same_v<T, long long>) return "int64";
  else if constexpr (std::is_same_v<T, unsigned char>) return "uint8";
  else if constexpr (std::is_same_v<T, unsigned short>) return "uint16";
  else if constexpr (std::is_same_v<T, unsigned>) return "uint";
  else return "uint64";
}

}  // namespace fmt_detail

// Converts a C++ value to a formatting argument (Go's view of it).
template <class T>
FmtArg ToFmtArgDefault(const T& v);
template <class T>
FmtArg MakeFmtArg(const T& v);

namespace fmt_detail {
// The Go type name of a container's element type (FmtArg elements are Go's interface {}).
template <class T>
std::string ElemTypeName() {
  if constexpr (std::is_same_v<T, FmtArg>) {
    return "interface {}";
  } else if constexpr (std::is_same_v<T, const char*> || std::is_same_v<T, char*>) {
    return "string";
  } else if constexpr (IsOptional<T>::value) {
    return "*" + ElemTypeName<typename T::value_type>();
  } else if constexpr (std::is_default_constructible_v<T>) {
    return MakeFmtArg(T()).typeName;
  } else {
    return "interface {}";
  }
}
}  // namespace fmt_detail

template <class T>
FmtArg MakeFmtArg(const T& v) {
  if constexpr (requires { ToFmtArg(v); }) {
    return ToFmtArg(v);
  } else {
    return ToFmtArgDefault(v);
  }
}

template <class T>
FmtArg ToFmtArgDefault(const T& v) {
  using D = std::decay_t<T>;
  if constexpr (std::is_same_v<D, FmtArg>) {
    return v;
  } else if constexpr (std::is_same_v<D, bool>) {
    return FmtArg::Bool(v);
  } else if constexpr (std::is_same_v<D, char>) {
    // A lone char is a Go byte (uint8).
    return FmtArg::Uint(static_cast<unsigned char>(v), "uint8");
  } else if constexpr (std::is_enum_v<D>) {
    return FmtArg::Int(static_cast<int64_t>(v));
  } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
    return FmtArg::Int(v, fmt_detail::IntTypeName<D>());
  } else if constexpr (std::is_integral_v<D>) {
    return FmtArg::Uint(v, fmt_detail::IntTypeName<D>());
  } else if constexpr (std::is_floating_point_v<D>) {
    return FmtArg::Float(static_cast<double>(v), sizeof(D) == 4 ? 32 : 64);
  } else if constexpr (std::is_same_v<D, std::string> || std::is_same_v<D, std::string_view>) {
    return FmtArg::StringRef(v);
  } else if constexpr (std::is_array_v<T> && std::is_same_v<std::remove_cv_t<std::remove_extent_t<T>>, char>) {
    return FmtArg::StringRef(std::string_view(v));
  } else if constexpr (std::is_same_v<D, const char*> || std::is_same_v<D, char*>) {
    return v ? FmtArg::StringRef(v) : FmtArg::Nil("*uint8");
  } else if constexpr (std::is_same_v<D, Error>) {
    // Go's type names of errors.New and of fmt.Errorf's errors.
    return FmtArg::Err(v, v.Causes().empty() ? (v.Cause() ? "*fmt.wrapError" : "*errors.errorString")
                                             : "*fmt.wrapErrors");
  } else if constexpr (std::is_same_v<D, std::nullptr_t>) {
    return FmtArg::Nil();
  } else if constexpr (fmt_detail::IsOptional<D>::value) {
    if (!v) return FmtArg::Nil();
    return MakeFmtArg(*v);
  } else if constexpr (fmt_detail::IsVector<D>::value) {
    std::vector<FmtArg> items;
    items.reserve(v.size());
    for (const auto& x : v) items.push_back(MakeFmtArg(x));
    return FmtArg::List(std::move(items), "[]" + fmt_detail::ElemTypeName<typename D::value_type>());
  } else if constexpr (fmt_detail::IsMap<D>::value) {
    std::vector<std::pair<FmtArg, FmtArg>> entries;
    entries.reserve(v.size());
    for (const auto& [k, x] : v) entries.emplace_back(MakeFmtArg(k), MakeFmtArg(x));
    return FmtArg::Map(std::move(entries), "map[" + fmt_detail::ElemTypeName<typename D::key_type>() + "]" +
                                                fmt_detail::ElemTypeName<typename D::mapped_type>());
  } else if constexpr (requires { { v.String() } -> std::convertible_to<std::string>; }) {
    return FmtArg::Stringer(v.String(), "stringer");
  } else {
    static_assert(sizeof(T) == 0, "no Go formatting for this type: add ToFmtArg");
  }
}

// Formats with Go's fmt.Sprintf rules.
std::string SprintfArgs(std::string_view format, std::span<const FmtArg> args);
inline std::string SprintfArgs(std::string_view format, const std::vector<FmtArg>& args) {
  return SprintfArgs(format, std::span<const FmtArg>(args));
}

template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  const std::array<FmtArg, sizeof...(A)> list{MakeFmtArg(args)...};
  return SprintfArgs(format, std::span<const FmtArg>(list));
}

// Go's fmt.Errorf: the formatted text; each %w operand that is an error
// becomes a cause (one: a single cause; several: a list of causes).
Error ErrorfArgs(std::string_view format, std::span<const FmtArg> args);
inline Error ErrorfArgs(std::string_view format, const std::vector<FmtArg>& args) {
  return ErrorfArgs(format, std::span<const FmtArg>(args));
}

template <class... A>
Error Errorf(std::string_view format, const A&... args) {
  const std::array<FmtArg, sizeof...(A)> list{MakeFmtArg(args)...};
  return ErrorfArgs(format, std::span<const FmtArg>(list));
}

// Go's strconv.Quote: a double-quoted Go string literal.
std::string Quote(std::string_view s);
// Go's strconv.QuoteToASCII.
std::string QuoteToASCII(std::string_view s);
// Go's strconv.IsPrint.
bool IsPrint(char32_t r);

// Go's strconv.FormatFloat(v, fmt, prec, bits) for fmt in "eEfgG"; prec -1 is shortest.
std::string FormatFloat(double v, char fmt, int prec, int bits = 64);

}  // namespace tarqo
