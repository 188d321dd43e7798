// Reads arbitrary bytes as an upload-pack answer through the pack guard, once
// whole and once in two parts split where the first byte says. The guard
// never takes more than its scratch buffer, and its verdict and its count do
// not depend on how the answer arrives.
#include <cstdint>
#include <string>
#include <string_view>

#include "gitlib/pack_guard.h"

namespace {

struct Verdict {
  bool failed = false;
  std::string message;
  int64_t used = 0;
};

Verdict Guard(std::string_view first, std::string_view rest) {
  Verdict v;
  // Small limits, so that inputs reach them.
  gitlib::PackGuard guard({1 << 16, 1 << 22}, v.used);
  tarqo::Error err = guard.Feed(first);
  if (!err) err = guard.Feed(rest);
  v.failed = static_cast<bool>(err);
  v.message = err ? err.Message() : "";
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view answer(reinterpret_cast<const char*>(data) + 1, size - 1);
  const size_t split = answer.empty() ? 0 : data[0] % (answer.size() + 1);
  Verdict whole = Guard(answer, {});
  Verdict parts = Guard(answer.substr(0, split), answer.substr(split));
  if (whole.failed != parts.failed || whole.message != parts.message || whole.used != parts.used) __builtin_trap();
  return 0;
}
