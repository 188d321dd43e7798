/*
 * Shared groundwork for built-in functions: finding rune boundaries in UTF-8 text in place,
 * bounded JSON text, checks ahead of arithmetic, and integer text made with GMP. The rest shapes
 * registry entries. Add builds an entry, has WithNames put argument and result names from a fixed
 * table on its declaration, and registers it. DocumentBuiltins works on entries that are already
 * registered, so it has to run after them: it copies an entry, fills in the documentation and
 * registers the copy under the same name.
 */
#include "rego/builtins/builtin_helpers.h"

#include <gmp.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "rego/builtins/builtin_docs.h"
#include "rego/value/number.h"

namespace rego::bi {

size_t SkipRunes(std::string_view s, size_t pos, uint64_t n) {
  // ASCII bytes step by one without a decode. The loop also ends at the end of the text, so a huge
  // n costs no more than the text's length.
  for (; n > 0 && pos < s.size(); n--) pos += static_cast<unsigned char>(s[pos]) < 0x80 ? 1 : DecodeRune(s, pos).len;
  return pos;
}

size_t LastRuneStart(std::string_view s, size_t begin, size_t end) {
  // A rune has at most three continuation bytes: its first byte is among
  // the last four, else the last byte stands alone.
  size_t k = end - 1;
  while (k > begin && end - k < 4 && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) k--;
  // The decode must end exactly at end; otherwise the bytes stepped over do not belong to the rune
  // at k. For "a" followed by a lone 0x80, k steps back to the "a", whose length 1 stops short of
  // end, so the stray byte is returned as a rune of its own.
  return k + DecodeRune(s, k).len == end ? k : end - 1;
}

// ASCII members go into a table indexed by code point, the others into a list that Has searches
// linearly. Invalid bytes land in the list as U+FFFD.
RuneSet::RuneSet(std::string_view runes) {
  for (size_t i = 0; i < runes.size();) {
    const Rune r = DecodeRune(runes, i);
    if (r.cp < 0x80) ascii_[r.cp] = true;
    else others_.push_back(r.cp);
    i += r.len;
  }
}

bool RuneSet::Has(std::string_view s, size_t pos, size_t len) const {
  const auto c = static_cast<unsigned char>(s[pos]);
  if (c < 0x80) return ascii_[c];
  // The text is cut at the end of the rune, so the decode cannot take in bytes after it. An
  // invalid byte in s matches when the set holds U+FFFD or was itself built from any invalid byte.
  const Rune r = DecodeRune(s.substr(0, pos + len), pos);
  return std::find(others_.begin(), others_.end(), r.cp) != others_.end();
}

tarqo::Error JSONOf(const Value& v, std::string* out, const JSONOptions& opts) {
  out->clear();
  // The failure is rebuilt from its message alone, so it reaches the evaluator as a plain built-in
  // error.
  if (tarqo::Error err = AppendJSONWithin(out, v, kMaxJSONText, opts)) return BuiltinError(err.Message());
  return {};
}

tarqo::Error CheckArithmetic(const BuiltinContext& bctx, const Value& v) {
  if (!num::Bounded(v)) return BuiltinError("number too big");
  // Only large numbers pay for the look at the context, and a call without a context skips it. The
  // error carries the cancel code, which sets it apart from the plain error for a number that is
  // too big.
  if (num::Large(v) && bctx.ctx && bctx.ctx->Err())
    return NewEvalError(kEvalCancelErr, "caller cancelled query execution", bctx.Loc());
  return {};
}

tarqo::Error CheckArithmetic(const BuiltinContext& bctx, Args a) {
  for (const Value& v : a) REGO_BI_TRY(CheckArithmetic(bctx, v));
  return {};
}

// Works in two ways. Text made only of digits with an optional leading minus is tidied as text and
// keeps all its digits; anything else, such as 12.5 or 1e30, goes through a 64-bit rounding in
// GMP. So 1e30 does not come out as exactly 10^30, while the same number written out in digits
// does.
std::string TruncatedIntegerText(const Value& v) {
  const std::string& text = v.NumberText();
  bool integerLiteral = !text.empty();
  for (size_t i = 0; i < text.size(); i++)
    if (!(std::isdigit(static_cast<unsigned char>(text[i])) || (i == 0 && text[i] == '-'))) integerLiteral = false;
  if (integerLiteral) {
    // Leading zeros go, but the last digit stays: "-007" becomes "-7", and "-000" is first "-0"
    // and then "0".
    size_t i = text[0] == '-' ? 1 : 0;
    while (i + 1 < text.size() && text[i] == '0') i++;
    std::string r = (text[0] == '-' ? "-" : "") + text.substr(i);
    return r == "-0" ? "0" : r;
  }
  const Decimal& d = v.AsDecimal();
  if (d.IsZero()) return "0";
  // n/den exactly, then rounded to 64 significant bits, then truncated.
  mpz_t n, den, q, r;
  mpz_inits(n, den, q, r, nullptr);
  mpz_set_str(n, d.digits.c_str(), 10);
  // The value is digits * 10^(exp - number of digits). With digits "125" and exp 2 the shift is
  // -1, giving n = 125 and den = 10, that is 12.5. The sign is kept apart in d.negative until the
  // end.
  int64_t shift = d.exp - static_cast<int64_t>(d.digits.size());
  mpz_set_ui(den, 1);
  if (shift >= 0) {
    mpz_t p;
    mpz_init(p);
    mpz_ui_pow_ui(p, 10, static_cast<unsigned long>(shift));
    mpz_mul(n, n, p);
    mpz_clear(p);
  } else {
    mpz_ui_pow_ui(den, 10, static_cast<unsigned long>(-shift));
  }
  // k with 2^63 <= n*2^k/den < 2^64.
  long k = 64 - (static_cast<long>(mpz_sizeinbase(n, 2)) - static_cast<long>(mpz_sizeinbase(den, 2)));
  // The bit lengths put the first quotient at 64 or 65 bits, so at most one step down is needed.
  // For 125/10 the lengths are 7 and 4, so k starts at 61; 12.5 * 2^61 has 65 bits, and k = 60
  // gives the 64 wanted.
  for (;;) {
    mpz_t nn, dd;
    mpz_inits(nn, dd, nullptr);
    if (k >= 0) {
      mpz_mul_2exp(nn, n, static_cast<unsigned long>(k));
      mpz_set(dd, den);
    } else {
      mpz_set(nn, n);
      mpz_mul_2exp(dd, den, static_cast<unsigned long>(-k));
    }
    mpz_tdiv_qr(q, r, nn, dd);
    size_t bits = mpz_sizeinbase(q, 2);
    if (bits > 64) {
      k--;
    } else if (bits < 64) {
      k++;
    } else {
      // Round half to even.
      mpz_mul_2exp(r, r, 1);
      // r now holds twice the remainder, so comparing it with the divisor tells whether the
      // dropped part is below, at or above one half. Rounding up may carry q to 2^64, which is
      // still exact in 64 bits of precision. This is why 0.999... with thirty nines gives 1 and
      // not 0.
      int c = mpz_cmp(r, dd);
      if (c > 0 || (c == 0 && mpz_odd_p(q))) mpz_add_ui(q, q, 1);
      mpz_clears(nn, dd, nullptr);
      break;
    }
    mpz_clears(nn, dd, nullptr);
  }
  // The value is q / 2^k. Shifting right drops the fraction; a negative k means the number is
  // beyond 64 bits, and its low bits are filled with zeros. The sign comes after this step, so
  // truncation is towards zero: -12.5 gives -12.
  if (k >= 0)
    mpz_tdiv_q_2exp(q, q, static_cast<unsigned long>(k));
  else
    mpz_mul_2exp(q, q, static_cast<unsigned long>(-k));
  if (d.negative) mpz_neg(q, q);
  // Two bytes beyond the digits leave room for a minus sign and the terminating NUL. The size may
  // also be one digit too high, hence the cut at the NUL.
  std::string out(mpz_sizeinbase(q, 10) + 2, '\0');
  mpz_get_str(out.data(), 10, q);
  out.resize(std::strlen(out.c_str()));
  mpz_clears(n, den, q, r, nullptr);
  return out;
}

// Text that GMP cannot read as a decimal integer, the empty text included, counts as 0. "-255" in
// base 16 gives "-ff".
std::string IntegerTextInBase(const std::string& dec, int base) {
  mpz_t z;
  mpz_init(z);
  if (mpz_set_str(z, dec.c_str(), 10) != 0) mpz_set_ui(z, 0);
  std::string out(mpz_sizeinbase(z, base) + 2, '\0');
  mpz_get_str(out.data(), base, z);
  out.resize(std::strlen(out.c_str()));
  mpz_clear(z);
  return out;
}

namespace {

// The reference's names of the arguments and results of the built-ins
// registered through Add (type errors show them: "want: (x: string)").
struct DeclNames {
  const char* builtin;
  std::vector<const char*> args;
  const char* result;
};
const std::vector<DeclNames>& NameTable() {
  // Allocated once and never freed, so the table stays usable while other statics are destroyed at
  // exit.
  static const auto* t = new std::vector<DeclNames>{
    {"base64.decode", {"x"}, "y"},
    {"base64.encode", {"x"}, "y"},
    {"base64.is_valid", {"x"}, "result"},
    {"base64url.decode", {"x"}, "y"},
    {"base64url.encode", {"x"}, "y"},
    {"base64url.encode_no_pad", {"x"}, "y"},
    {"bits.and", {"x", "y"}, "z"},
    {"bits.lsh", {"x", "s"}, "z"},
    {"bits.negate", {"x"}, "z"},
    {"bits.or", {"x", "y"}, "z"},
    {"bits.rsh", {"x", "s"}, "z"},
    {"bits.xor", {"x", "y"}, "z"},
    {"contains", {"haystack", "needle"}, "result"},
    {"glob.match", {"pattern", "delimiters", "match"}, "result"},
    {"glob.quote_meta", {"pattern"}, "output"},
    {"graph.reachable", {"graph", "initial"}, "output"},
    {"graph.reachable_paths", {"graph", "initial"}, "output"},
    {"hex.decode", {"x"}, "y"},
    {"hex.encode", {"x"}, "y"},
    {"indexof_n", {"haystack", "needle"}, "output"},
    {"json.filter", {"object", "paths"}, "filtered"},
    {"json.match_schema", {"document", "schema"}, "output"},
    {"json.patch", {"target", "patches"}, "output"},
    {"json.remove", {"object", "paths"}, "output"},
    {"json.verify_schema", {"schema"}, "output"},
    {"net.cidr_contains", {"cidr", "cidr_or_ip"}, "result"},
    {"net.cidr_contains_matches", {"cidrs", "cidrs_or_ips"}, "output"},
    {"net.cidr_expand", {"cidr"}, "hosts"},
    {"net.cidr_intersects", {"cidr1", "cidr2"}, "result"},
    {"net.cidr_is_valid", {"cidr"}, "result"},
    {"net.cidr_merge", {"addrs"}, "output"},
    {"net.lookup_ip_addr", {"name"}, "addrs"},
    {"rand.intn", {"str", "n"}, "y"},
    {"regex.find_all_string_submatch_n", {"pattern", "value", "number"}, "output"},
    {"regex.find_n", {"pattern", "value", "number"}, "output"},
    {"regex.globs_match", {"glob1", "glob2"}, "result"},
    {"regex.is_valid", {"pattern"}, "result"},
    {"regex.match", {"pattern", "value"}, "result"},
    {"regex.replace", {"s", "pattern", "value"}, "output"},
    {"regex.split", {"pattern", "value"}, "output"},
    {"regex.template_match", {"template", "value", "delimiter_start", "delimiter_end"}, "result"},
    {"rego.metadata.chain", {}, "chain"},
    {"rego.metadata.rule", {}, "output"},
    {"rego.parse_module", {"filename", "rego"}, "output"},
    {"replace", {"x", "old", "new"}, "y"},
    {"semver.compare", {"a", "b"}, "result"},
    {"semver.is_valid", {"vsn"}, "result"},
    {"sprintf", {"format", "values"}, "output"},
    {"strings.any_prefix_match", {"search", "base"}, "result"},
    {"strings.any_suffix_match", {"search", "base"}, "result"},
    {"strings.render_template", {"value", "vars"}, "result"},
    {"strings.replace_n", {"patterns", "value"}, "output"},
    {"strings.split_n", {"x", "delimiter", "n"}, "ys"},
    {"time.add_date", {"ns", "years", "months", "days"}, "output"},
    {"time.clock", {"x"}, "output"},
    {"time.date", {"x"}, "date"},
    {"time.diff", {"ns1", "ns2"}, "output"},
    {"time.format", {"x"}, "formatted timestamp"},
    {"time.parse_duration_ns", {"duration"}, "ns"},
    {"time.parse_ns", {"layout", "value"}, "ns"},
    {"time.parse_rfc3339_ns", {"value"}, "ns"},
    {"time.weekday", {"x"}, "day"},
    {"trace", {"note"}, "result"},
    {"units.parse", {"x"}, "y"},
    {"units.parse_bytes", {"x"}, "y"},
    {"uri.is_valid", {"uri"}, "result"},
    {"uri.parse", {"uri"}, "output"},
    {"urlquery.decode", {"x"}, "y"},
    {"urlquery.decode_object", {"x"}, "object"},
    {"urlquery.encode", {"x"}, "y"},
    {"urlquery.encode_object", {"object"}, "y"},
    {"uuid.parse", {"uuid"}, "result"},
    {"uuid.rfc4122", {"k"}, "output"},
    {"yaml.is_valid", {"x"}, "result"},
    {"yaml.marshal", {"x"}, "y"},
    {"yaml.unmarshal", {"x"}, "y"},
  };
  return *t;
}

// Returns the declaration unchanged when it is null or variadic, when the table lacks the name, or
// when the argument counts differ. An empty name in the table leaves that one type as it was.
TypeRef WithNames(const std::string& name, TypeRef decl) {
  if (!decl || decl->variadic) return decl;
  for (const auto& n : NameTable()) {
    if (name != n.builtin || n.args.size() != decl->args.size()) continue;
    std::vector<TypeRef> args;
    for (size_t i = 0; i < n.args.size(); i++)
      args.push_back(*n.args[i] ? types::Named(decl->args[i], n.args[i]) : decl->args[i]);
    TypeRef result = decl->result && *n.result ? types::Named(decl->result, n.result) : decl->result;
    return types::Fn(std::move(args), std::move(result));
  }
  return decl;
}

}  // namespace

void DocumentBuiltins(BuiltinRegistry& r) {
  for (const BuiltinDoc& d : BuiltinDocs()) {
    auto cur = r.Lookup(d.name);
    if (!cur) continue;
    // Registered entries are const and may be held by others, so the change is made on a copy.
    Builtin b = *cur;
    b.description = d.description;
    b.categories.clear();
    // Splits at commas without trimming spaces: "a,b" gives "a" and "b", and a trailing comma adds
    // no empty entry.
    for (std::string_view cs = d.categories; !cs.empty();) {
      size_t comma = cs.find(',');
      b.categories.emplace_back(cs.substr(0, comma));
      cs = comma == std::string_view::npos ? std::string_view() : cs.substr(comma + 1);
    }
    const TypeRef& decl = b.decl;
    // On a mismatch the declaration stays as it is, though the description and categories above
    // are still replaced.
    if (decl && !decl->variadic && decl->args.size() == static_cast<size_t>(d.nargs)) {
      auto named = [](const TypeRef& t, const ArgDoc& a) {
        // An empty documented name keeps the name the type already has, such as one given by
        // WithNames.
        return types::Named(t, *a.name ? a.name : t->name, a.description);
      };
      std::vector<TypeRef> args;
      for (int i = 0; i < d.nargs; i++) args.push_back(named(decl->args[static_cast<size_t>(i)], d.args[i]));
      // decl refers to b.decl itself. That works because the new function type is complete before
      // the assignment replaces what decl refers to.
      b.decl = types::Fn(std::move(args), decl->result ? named(decl->result, d.result) : nullptr);
    }
    r.Register(std::move(b));
  }
}

void Add(BuiltinRegistry& r, std::string name, TypeRef decl, BuiltinFunc fn, bool nondeterministic) {
  Builtin b;
  b.name = std::move(name);
  // Reads b.name, since name has been moved from by now.
  b.decl = WithNames(b.name, std::move(decl));
  b.fn = std::move(fn);
  b.nondeterministic = nondeterministic;
  r.Register(std::move(b));
}

}  // namespace rego::bi
