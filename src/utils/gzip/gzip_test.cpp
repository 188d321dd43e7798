/*
 * Round-trips text through the pooled writers and readers and checks how broken, joined, empty and
 * cut streams end. Compress and Decompress borrow and release for each call, so successive calls
 * at a level also exercise reuse. The in-memory streams can fail on demand or deliver input in
 * small steps, which moves the points where the reader has to refill.
 */
#include "utils/gzip/gzip.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "utils/ferrors/ferrors.h"

namespace tarqo::gzip {
namespace {

// Hides the StringWriter of the enclosing namespace and adds a switch that makes writes fail.
class StringWriter : public Writer {
 public:
  Error Write(std::string_view d) override {
    if (fail) return Error::New("disk full");
    s.append(d);
    return Error();
  }
  std::string s;
  bool fail = false;
};

// Owns its text and returns at most step bytes per read, so headers and trailers get split across
// refills.
class StringReader : public Reader {
 public:
  explicit StringReader(std::string s, size_t step = 7) : s_(std::move(s)), step_(step) {}
  Result<size_t> Read(char* buf, size_t n) override {
    if (pos_ >= s_.size()) return ErrEOF();
    size_t k = std::min({n, step_, s_.size() - pos_});
    std::memcpy(buf, s_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  std::string s_;
  size_t step_;
  size_t pos_ = 0;
};

std::string Compress(std::string_view text, int level) {
  StringWriter out;
  auto [w, release] = GetWriterLevel(out, level);
  EXPECT_FALSE(w->Write(text));
  EXPECT_FALSE(release());
  // Complete only after release, which writes the remaining data and the trailer.
  return out.s;
}

Result<std::string> Decompress(std::string gz, size_t step = 7) {
  StringReader in(std::move(gz), step);
  TARQO_ASSIGN_OR_RETURN(auto lent, GetReader(in));
  std::string out;
  // Tiny on purpose: longer texts need many Read calls, with decoded data waiting inside inflate
  // between them.
  char buf[5];
  for (;;) {
    auto n = lent.first->Read(buf, sizeof buf);
    if (!n.ok()) {
      // Released before either return, so the reader goes back to its pool on errors too.
      Error rel = lent.second();
      if (Is(n.error(), ErrEOF())) {
        if (rel) return rel;
        return out;
      }
      return n.error();
    }
    out.append(buf, *n);
  }
}

TEST(Gzip, ReusedWritersGiveOwnStreams) {
  std::string big(10000, 'a');
  for (int level = HuffmanOnly; level <= BestCompression; level++) {
    // From the second text on, each level gets back the writer that the previous text released.
    for (std::string text : {big, std::string("short"), std::string()}) {
      auto back = Decompress(Compress(text, level));
      ASSERT_TRUE(back.ok()) << level << ": " << back.error().Message();
      EXPECT_EQ(*back, text) << level;
    }
  }
}

TEST(Gzip, BrokenInputIsRefused) {
  StringReader empty("");
  EXPECT_FALSE(GetReader(empty).ok());
  StringReader notGzip("this is not gzip at all");
  auto r = GetReader(notGzip);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "gzip: invalid header");
  // The reader that just refused a header is the one lent again here, so this also shows that it
  // recovers.
  auto good = Decompress(Compress("fine", -1));
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, "fine");
  // A damaged checksum.
  std::string gz = Compress("checked text", 9);
  // The trailer is four CRC bytes and four length bytes, so size - 6 is the third CRC byte.
  gz[gz.size() - 6] ^= 1;
  EXPECT_FALSE(Decompress(gz).ok());
}

TEST(Gzip, ConcatenatedMembersReadAsOne) {
  auto back = Decompress(Compress("one ", 1) + Compress("two", 9));
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(*back, "one two");
}

// A member without data ends the stream as gzip -dc reads it, at every
// size of the reads that bring the input in.
TEST(Gzip, EmptyMembersAnywhereInTheStream) {
  // The end-of-file block of BGZF: a member with an extra field and no data.
  const std::string bgzfEnd("\x1f\x8b\x08\x04\0\0\0\0\0\xff\x06\0BC\x02\0\x1b\0\x03\0\0\0\0\0\0\0\0\0", 28);
  const std::string big(100000, 'x');
  struct Case {
    const char* name;
    std::string gz;
    std::string text;
  };
  const Case cases[] = {
      {"empty last member", Compress("abc", 6) + Compress("", 6), "abc"},
      {"empty first member", Compress("", 6) + Compress("abc", 6), "abc"},
      {"empty members only", Compress("", 6) + Compress("", 1), ""},
      {"empty member between", Compress("a", 6) + Compress("", 6) + Compress("b", 6), "ab"},
      {"BGZF end block", Compress(big, 1) + bgzfEnd, big},
      {"BGZF end block alone", bgzfEnd, ""},
  };
  for (const Case& c : cases) {
    // A step of 20 matches the size of an empty member from Compress (10 header, 2 data and 8
    // trailer bytes), so reads can end exactly between members. The largest step is limited by the
    // reader's own buffer.
    for (size_t step : {size_t(1), size_t(7), size_t(20), size_t(1) << 20}) {
      auto back = Decompress(c.gz, step);
      ASSERT_TRUE(back.ok()) << c.name << ", reads of " << step << ": " << back.error().Message();
      EXPECT_EQ(*back, c.text) << c.name << ", reads of " << step;
    }
  }
  // A cut member after an empty one is still a cut stream.
  std::string cut = Compress("abc", 6) + Compress("", 6) + Compress("def", 6);
  // Removes the length field of the last trailer: all the data is there, but the member never
  // finishes.
  cut.resize(cut.size() - 4);
  auto back = Decompress(cut, 1 << 20);
  ASSERT_FALSE(back.ok());
  EXPECT_TRUE(Is(back.error(), ErrUnexpectedEOF())) << back.error().Message();
}

TEST(Gzip, FailingStreamStillReturnsWriter) {
  StringWriter out;
  out.fail = true;
  auto [w, release] = GetWriterLevel(out, 5);
  (void)w->Write("some text");
  Error err = release();
  // Whichever call meets the failure first, the writer keeps it and release reports it.
  EXPECT_EQ(err.Message(), "disk full");
  // The same level, so this borrows the writer that has just failed.
  auto back = Decompress(Compress("after failure", 5));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, "after failure");
}

}  // namespace
}  // namespace tarqo::gzip
