#include "nethttp/io.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "utils/ferrors/ferrors.h"

namespace nethttp {
namespace {

// An endless input of one byte repeated, read in pieces of at most `piece`.
class Endless final : public Reader {
 public:
  explicit Endless(size_t piece) : piece_(piece) {}
  ReadResult Read(char* buf, size_t size) override {
    size_t n = std::min(size, piece_);
    std::fill(buf, buf + n, 'x');
    read_ += n;
    return {n, {}};
  }
  size_t read() const { return read_; }

 private:
  size_t piece_;
  size_t read_ = 0;
};

TEST(ReadAllLimited, UpToTheLimitAndNotAByteMore) {
  for (size_t size : {0u, 1u, 99u, 100u}) {
    BytesReader r(std::string(size, 'a'));
    ReadAllResult got = ReadAllLimited(r, 100);
    EXPECT_FALSE(got.err) << size;
    EXPECT_EQ(got.data, std::string(size, 'a'));
    EXPECT_LE(got.data.capacity(), 100u) << size;
  }
  BytesReader over(std::string(101, 'a'));
  ReadAllResult got = ReadAllLimited(over, 100);
  EXPECT_EQ(got.err.Message(), "the answer is larger than 100 bytes, the most the tool reads of one answer");
  EXPECT_TRUE(tarqo::As<TooLarge>(got.err));
  EXPECT_EQ(got.data, "");

  // An input that never ends is read one byte past the limit.
  Endless endless(7000);
  got = ReadAllLimited(endless, size_t{1} << 20);
  EXPECT_EQ(got.err.Message(), "the answer is larger than 1 MiB, the most the tool reads of one answer");
  EXPECT_EQ(endless.read(), (size_t{1} << 20) + 1);
  EXPECT_EQ(kMaxAnswerBytes, size_t{256} << 20);
}

// A failed read comes back with what was read before it.
TEST(ReadAllLimited, ReadErrorsKeepTheBytesBeforeThem) {
  class Failing final : public Reader {
   public:
    ReadResult Read(char* buf, size_t) override {
      if (done_) return {0, Error::New("connection reset")};
      done_ = true;
      buf[0] = 'z';
      return {1, {}};
    }

   private:
    bool done_ = false;
  } r;
  ReadAllResult got = ReadAllLimited(r, 10);
  EXPECT_EQ(got.err.Message(), "connection reset");
  EXPECT_EQ(got.data, "z");
}

// A long input keeps its first bytes, up to the limit, and tells it went on;
// no more than one byte past the limit is read.
TEST(ReadPrefix, KeepsTheBeginningOfALongInput) {
  for (size_t size : {0u, 1u, 99u, 100u}) {
    BytesReader r(std::string(size, 'a'));
    ReadPrefixResult got = ReadPrefix(r, 100);
    EXPECT_FALSE(got.err) << size;
    EXPECT_FALSE(got.cut) << size;
    EXPECT_EQ(got.data, std::string(size, 'a'));
  }
  BytesReader over(std::string(100, 'a') + "b");
  ReadPrefixResult got = ReadPrefix(over, 100);
  EXPECT_FALSE(got.err);
  EXPECT_TRUE(got.cut);
  EXPECT_EQ(got.data, std::string(100, 'a'));

  Endless endless(7000);
  got = ReadPrefix(endless, size_t{1} << 20);
  EXPECT_TRUE(got.cut);
  EXPECT_EQ(got.data.size(), size_t{1} << 20);
  EXPECT_LE(got.data.capacity(), size_t{1} << 20);
  EXPECT_EQ(endless.read(), (size_t{1} << 20) + 1);
}

// Draining stops at its limit, so that an endless input ends.
TEST(Drain, ToTheEndOrTheLimit) {
  BytesReader short_(std::string(50, 'a'));
  EXPECT_FALSE(Drain(short_, 100));
  EXPECT_EQ(short_.Remaining(), "");
  Endless endless(7000);
  EXPECT_FALSE(Drain(endless, 100000));
  EXPECT_EQ(endless.read(), 100000u);
  // Without a limit given, the answer bound holds.
  Endless unbounded(size_t{1} << 20);
  EXPECT_FALSE(Drain(unbounded));
  EXPECT_EQ(unbounded.read(), kMaxAnswerBytes);
}

}  // namespace
}  // namespace nethttp
