/*
 * Sends text through pooled encoders and back through DecodeAll, at each level and with output
 * larger than one buffer.
 */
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
    // The second text reuses the encoder just released at this level, so anything left over from
    // the first frame would show.
    for (const char* text : {"first stream first stream first stream", "second"}) {
      StringWriter out;
      auto [enc, release] = GetEncoder(out, level);
      // An Error tests true when it holds a failure, so ASSERT_FALSE means success.
      ASSERT_FALSE(enc->Write(text));
      ASSERT_FALSE(release());
      auto back = DecodeAll(out.s);
      ASSERT_TRUE(back.ok()) << back.error().Message();
      EXPECT_EQ(*back, text);
    }
  }
}

TEST(Zstd, DecodesOutputLargerThanOneBuffer) {
  // A few bytes of input that expand past the decoder's output buffer.
  std::string text(3 << 20, 'z');
  // The different ending shows whether the last bytes arrive after the long run.
  text += "end";
  StringWriter out;
  auto [enc, release] = GetEncoder(out, SpeedDefault);
  ASSERT_FALSE(enc->Write(text));
  ASSERT_FALSE(release());
  ASSERT_LT(out.s.size(), 4096u);
  auto back = DecodeAll(out.s);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(*back, text);
  // A frame cut short is still refused.
  EXPECT_FALSE(DecodeAll(out.s.substr(0, out.s.size() - 2)).ok());
}

}  // namespace
}  // namespace tarqo::zstd
