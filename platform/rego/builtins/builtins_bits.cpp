// bits.*: bitwise operations on integers of any size (two's complement).
#include <gmp.h>

#include <cstring>

#include "rego/builtins/builtin_helpers.h"
#include "rego/builtins/builtins.h"
#include "rego/value/number.h"

namespace rego {
namespace {

using namespace bi;
using tarqo::Error;

// Owns one GMP integer, so the early error returns below release it. Copying is deleted because
// two owners would clear the same memory twice.
struct Z {
  mpz_t v;
  Z() { mpz_init(v); }
  ~Z() { mpz_clear(v); }
  Z(const Z&) = delete;
  Z& operator=(const Z&) = delete;
};

// Reads operand pos (counted from 1) through its decimal text into out, which must already be
// initialised. The size check comes first, before any digits are written out.
Error IntOperand(Args a, int pos, mpz_t out) {
  REGO_BI_TRY(WantNumber(a, pos));
  if (!num::Bounded(Arg(a, pos))) return BuiltinError("number too big");
  auto text = num::IntegerText(Arg(a, pos));
  if (!text) return TypeError("operand " + std::to_string(pos) + " must be integer number but got floating-point number");
  mpz_set_str(out, text->c_str(), 10);
  return {};
}

Value FromZ(const mpz_t z) {
  if (mpz_fits_slong_p(z)) return Value::Int(mpz_get_si(z));
  // The two extra bytes hold a minus sign and the terminating NUL. mpz_sizeinbase may be one too
  // high in base 10, so the string is cut to its real length.
  std::string s(mpz_sizeinbase(z, 10) + 2, '\0');
  mpz_get_str(s.data(), 10, z);
  s.resize(std::strlen(s.c_str()));
  return num::FromIntegerText(std::move(s));
}

template <void (*Op)(mpz_ptr, mpz_srcptr, mpz_srcptr)>
Error Binary(BuiltinContext&, Args a, Out out) {
  Z x, y, r;
  REGO_BI_TRY(IntOperand(a, 1, x.v));
  REGO_BI_TRY(IntOperand(a, 2, y.v));
  Op(r.v, x.v, y.v);
  *out = FromZ(r.v);
  return {};
}

Error Negate(BuiltinContext&, Args a, Out out) {
  Z x, r;
  REGO_BI_TRY(IntOperand(a, 1, x.v));
  // The complement equals -x - 1, so 5 gives -6.
  mpz_com(r.v, x.v);
  *out = FromZ(r.v);
  return {};
}

// The shift count: an unsigned integer.
Error ShiftCount(Args a, mpz_t n) {
  REGO_BI_TRY(IntOperand(a, 2, n));
  if (mpz_sgn(n) < 0) return TypeError("operand 2 must be an unsigned integer number but got a negative integer");
  return {};
}

Error Lsh(BuiltinContext&, Args a, Out out) {
  Z x, n, r;
  REGO_BI_TRY(IntOperand(a, 1, x.v));
  REGO_BI_TRY(ShiftCount(a, n.v));
  // Tested before the limit below, so zero shifted by a huge count is still zero.
  if (mpz_sgn(x.v) == 0) {
    *out = Value::Int(0);
    return {};
  }
  // Results beyond a million bits are refused rather than exhausting memory.
  if (mpz_cmp_ui(n.v, 1u << 20) > 0) return BuiltinError("shift count too large");
  mpz_mul_2exp(r.v, x.v, mpz_get_ui(n.v));
  *out = FromZ(r.v);
  return {};
}

Error Rsh(BuiltinContext&, Args a, Out out) {
  Z x, n, r;
  REGO_BI_TRY(IntOperand(a, 1, x.v));
  REGO_BI_TRY(ShiftCount(a, n.v));
  // Such a count shifts out every bit, leaving only the sign: -1 or 0.
  if (!mpz_fits_ulong_p(n.v)) {
    *out = Value::Int(mpz_sgn(x.v) < 0 ? -1 : 0);
    return {};
  }
  // Rounds toward negative infinity, as an arithmetic shift does: -5 shifted by 1 gives -3.
  mpz_fdiv_q_2exp(r.v, x.v, mpz_get_ui(n.v));
  *out = FromZ(r.v);
  return {};
}

}  // namespace

void RegisterBitsBuiltins(BuiltinRegistry& r) {
  using namespace types;
  Add(r, "bits.and", Fn({N(), N()}, N()), Binary<mpz_and>);
  Add(r, "bits.or", Fn({N(), N()}, N()), Binary<mpz_ior>);
  Add(r, "bits.xor", Fn({N(), N()}, N()), Binary<mpz_xor>);
  Add(r, "bits.negate", Fn({N()}, N()), Negate);
  Add(r, "bits.lsh", Fn({N(), N()}, N()), Lsh);
  Add(r, "bits.rsh", Fn({N(), N()}, N()), Rsh);
}

}  // namespace rego
