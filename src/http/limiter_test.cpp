#include "http/limiter.h"

#include <gtest/gtest.h>

#include <limits>

#include "utils/ferrors/ferrors.h"

namespace tarqo::http {
namespace {

// Gives its bytes `chunk` at a time.
class ChunkReader final : public nethttp::ReadCloser {
 public:
  ChunkReader(std::string data, size_t chunk) : data_(std::move(data)), chunk_(chunk) {}
  nethttp::ReadResult Read(char* buf, size_t size) override {
    if (pos_ >= data_.size()) return {0, nethttp::ErrEOF()};
    size_t n = std::min({size, chunk_, data_.size() - pos_});
    data_.copy(buf, n, pos_);
    pos_ += n;
    return {n, {}};
  }
  Error Close() override {
    closed = true;
    return {};
  }
  bool closed = false;
  size_t consumed() const { return pos_; }

 private:
  std::string data_;
  size_t chunk_;
  size_t pos_ = 0;
};

nethttp::ReadAllResult ReadThrough(std::shared_ptr<Limiter> l, std::string body, size_t chunk) {
  auto r = LimitReaderWithLimiter(std::make_unique<ChunkReader>(std::move(body), chunk), std::move(l));
  return nethttp::ReadAll(*r);
}

TEST(Limiter, ExactlyTheBudgetPasses) {
  for (size_t chunk : {size_t(1), size_t(3), size_t(100)}) {
    SCOPED_TRACE(chunk);
    auto ten = ReadThrough(NewLimiter(10), std::string(10, 'a'), chunk);
    EXPECT_FALSE(ten.err);
    EXPECT_EQ(ten.data.size(), 10u);

    auto l = NewLimiter(10);
    auto r = LimitReaderWithLimiter(std::make_unique<ChunkReader>(std::string(11, 'a'), chunk), l);
    auto eleven = nethttp::ReadAll(*r);
    EXPECT_TRUE(eleven.err.SameAs(ErrMaxContentDownloadLimit()));
    EXPECT_EQ(eleven.data.size(), 11u);
    EXPECT_TRUE(l->Exhausted());
    // A further read fails at once.
    char buf[4];
    auto again = r->Read(buf, sizeof buf);
    EXPECT_EQ(again.n, 0u);
    EXPECT_TRUE(again.err.SameAs(ErrMaxContentDownloadLimit()));
  }
}

TEST(Limiter, BodiesShareOneBudget) {
  auto l = NewLimiter(10);
  auto first = ReadThrough(l, "123456", 4);
  EXPECT_FALSE(first.err);
  auto second = ReadThrough(l, "12345", 4);
  EXPECT_TRUE(Is(second.err, ErrMaxContentDownloadLimit()));
  EXPECT_LE(l->N(), 0);
}

TEST(Limiter, ZeroLimiterReadsWithoutLimitButAUsedUpBudgetDoesNot) {
  auto zero = std::make_shared<Limiter>();
  EXPECT_TRUE(zero->Unlimited());
  auto all = ReadThrough(zero, std::string(1000, 'z'), 64);
  EXPECT_FALSE(all.err);
  EXPECT_EQ(all.data.size(), 1000u);

  // A failed read that leaves the count at exactly 0 is still a used-up budget.
  auto l = NewLimiter(3);
  EXPECT_TRUE(ReadThrough(l, "abcd", 4).err.SameAs(ErrMaxContentDownloadLimit()));
  EXPECT_EQ(l->N(), 0);
  EXPECT_FALSE(l->Unlimited());
  EXPECT_TRUE(ReadThrough(l, "x", 1).err.SameAs(ErrMaxContentDownloadLimit()));

  // A copy keeps the count, without an extra byte.
  auto src = NewLimiter(5);
  EXPECT_TRUE(src->Acquire(2));
  Limiter copy(*src);
  EXPECT_EQ(copy.N(), src->N());
}

TEST(Limiter, MaximaAtTheEdges) {
  // A negative maximum lets nothing through; it is no zero Limiter.
  auto negative = NewLimiter(-1);
  EXPECT_FALSE(negative->Unlimited());
  EXPECT_TRUE(ReadThrough(negative, "x", 1).err.SameAs(ErrMaxContentDownloadLimit()));
  // The largest maximum does not wrap around to a used-up budget.
  auto huge = NewLimiter(std::numeric_limits<int64_t>::max());
  auto all = ReadThrough(huge, std::string(100, 'h'), 7);
  EXPECT_FALSE(all.err);
  EXPECT_EQ(all.data.size(), 100u);
}

TEST(Limiter, CloseDrainsNoMoreThanTheBudgetLeft) {
  auto inner = std::make_unique<ChunkReader>(std::string(100000, 'a'), 1000);
  auto* raw = inner.get();
  auto l = NewLimiter(10);
  auto r = LimitReaderWithLimiter(std::move(inner), l);
  char buf[4];
  ASSERT_EQ(r->Read(buf, sizeof buf).n, 4u);
  EXPECT_FALSE(r->Close());
  EXPECT_TRUE(raw->closed);
  EXPECT_LE(raw->consumed(), 4u + 7u);  // 6 bytes left in the budget, plus the one that fails
  EXPECT_EQ(l->N(), 7);                 // draining is not charged

  // A body within the budget is drained to its end.
  auto small = std::make_unique<ChunkReader>("abcdef", 2);
  auto* smallRaw = small.get();
  auto sr = LimitReaderWithLimiter(std::move(small), NewLimiter(10));
  EXPECT_FALSE(sr->Close());
  EXPECT_EQ(smallRaw->consumed(), 6u);
}

// Without a budget, or with one larger than any answer, closing an endless
// body stops at the answer bound.
TEST(Limiter, CloseOfAnEndlessBodyEnds) {
  class Endless final : public nethttp::ReadCloser {
   public:
    nethttp::ReadResult Read(char*, size_t size) override {
      read += size;
      return {size, {}};
    }
    Error Close() override { return {}; }
    size_t read = 0;
  };
  for (auto limiter : {std::shared_ptr<Limiter>(), NewLimiter(std::numeric_limits<int64_t>::max())}) {
    auto inner = std::make_unique<Endless>();
    auto* raw = inner.get();
    auto r = LimitReaderWithLimiter(std::move(inner), limiter);
    EXPECT_FALSE(r->Close());
    EXPECT_EQ(raw->read, nethttp::kMaxAnswerBytes);
  }
}

TEST(Limiter, ReadErrorsAreWrappedAndCloseDrains) {
  class Failing final : public nethttp::ReadCloser {
   public:
    nethttp::ReadResult Read(char*, size_t) override { return {0, Error::New("boom")}; }
    Error Close() override { return Error::New("close boom"); }
  };
  auto r = LimitReaderWithLimiter(std::make_unique<Failing>(), NewLimiter(5));
  char buf[8];
  auto got = r->Read(buf, sizeof buf);
  EXPECT_EQ(got.err.Message(), "limited reader read error: boom");
  EXPECT_EQ(r->Close().Message(), "limited reader close error: close boom");

  auto inner = std::make_unique<ChunkReader>("abcdef", 2);
  auto* raw = inner.get();
  auto lr = LimitReaderWithLimiter(std::move(inner), nullptr);
  EXPECT_FALSE(lr->Close());
  EXPECT_TRUE(raw->closed);
}

}  // namespace
}  // namespace tarqo::http
