// Sprintf and Errorf with any format over a fixed set of arguments of every
// kind: no crash, no hang, and %w causes always point at given errors.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "utils/ferrors/ferrors.h"
#include "utils/sprintf.h"
#include "utils/time.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  std::string format(reinterpret_cast<const char*>(data), size);
  tarqo::Error boom = tarqo::Error::New("boom");
  std::vector<std::string> list{"a", "\xff"};
  std::map<std::string, double> m{{"k", 1.5}, {"\x01", -0.0}};
  std::string s1 = tarqo::Sprintf(format, 42, -7, 3.25, "text\xc3", true, nullptr, list, m, boom, 12 * tarqo::Second,
                                   uint64_t(18446744073709551615ULL), 1e300, 0.1f, tarqo::FmtArg::Bytes("\x00\xfe"));
  tarqo::Error e = tarqo::Errorf(format, boom, 1, "x", boom, tarqo::Error());
  if (s1.empty() && !format.empty() && format.find('%') == std::string::npos) std::abort();
  tarqo::ferrors::Walk(e, [&](const tarqo::Error& x) {
    if (!x.SameAs(e) && !x.SameAs(boom)) std::abort();
    return true;
  });
  return 0;
}
