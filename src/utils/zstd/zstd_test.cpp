#include "utils/zstd/zstd.h"

#include <gtest/gtest.h>

namespace tarqo::zstd {
namespace {

class StringWriter : public Writer {
 public:
  Error Write(std::string_view d) override {
    s.append(d);
    return Error();
  }
  std::string s;
};

TEST(Zstd, PooledEncodersGiveIndependentFrames) {
  for (int level = SpeedFastest; level <= SpeedBestCompression; level++) {
    for (const char* text : {"first stream first stream first stream", "second"}) {
      StringWriter out;
      auto [enc, release] = GetEncoder(out, level);
      ASSERT_FALSE(enc->Write(text));
      ASSERT_FALSE(release());
      auto back = DecodeAll(out.s);
      ASSERT_TRUE(back.ok()) << back.error().Message();
      EXPECT_EQ(*back, text);
    }
  }
}

}  // namespace
}  // namespace tarqo::zstd
