/*
 * Checks both forms of the reader by offset: ranges within a part, across the boundary and past
 * the end, before and after appends. Bytes gives the whole range or an error, while ReadAt may
 * give fewer bytes along with ErrEOF().
 */
#include "utils/multi_reader.h"

#include <gtest/gtest.h>

#include "utils/ferrors/ferrors.h"
#include "utils/io.h"

namespace tarqo {
namespace {

// Cuts the buffer to the reported count, so a short read shows as a shorter text.
std::string Read(const MultiReader& m, int64_t off, size_t n, Error* err = nullptr) {
  std::string buf(n, '\0');
  ReadAtResult r = m.ReadAt(std::span<char>(buf.data(), buf.size()), off);
  if (err) *err = r.err;
  buf.resize(r.n);
  return buf;
}

TEST(MultiReader, BytesFormSpansTheAppends) {
  auto m = NewMultiReaderFromBytesReader(NewBytesReader("snapshot"));
  EXPECT_EQ(m->Len(), 8);
  auto head = m->Bytes(0, 4);
  ASSERT_TRUE(head.ok());
  m->Append("+delta");
  m->Append("!");
  EXPECT_EQ(m->Len(), 15);
  EXPECT_EQ(head->view(), "snap");  // earlier results stay unchanged
  // The first part ends at 8: "shot" comes from it and "+d" from the appended bytes.
  EXPECT_EQ(m->Bytes(4, 6)->view(), "shot+d");
  EXPECT_EQ(m->Bytes(8, 7)->view(), "+delta!");
  EXPECT_TRUE(Is(m->Bytes(10, 6).error(), ErrEOF()));
  // Starts in the first part and fails only in the second: 4 + 12 is 16, one past the end.
  EXPECT_TRUE(Is(m->Bytes(4, 12).error(), ErrEOF()));
  // Within one part the bytes are shared, not copied.
  auto a = m->Bytes(1, 2), b = m->Bytes(3, 2);
  EXPECT_TRUE(a->SharesWith(*b));

  Error err;
  EXPECT_EQ(Read(*m, 6, 4, &err), "ot+d");
  EXPECT_FALSE(err);
  // Only 15 - 12 = 3 of the 10 bytes exist.
  EXPECT_EQ(Read(*m, 12, 10, &err), "ta!");
  EXPECT_TRUE(Is(err, ErrEOF()));
  EXPECT_EQ(Read(*m, 20, 1, &err), "");
  EXPECT_TRUE(Is(err, ErrEOF()));
  EXPECT_EQ(Read(*m, -1, 1, &err), "");
  EXPECT_EQ(err.Message(), "bytes.Reader.ReadAt: negative offset");
}

TEST(MultiReader, JoinedFormReadsSnapshotThenDelta) {
  auto snap = NewMultiReaderFromBytesReader(NewBytesReader("0123456789"));
  auto delta = NewMultiReaderFromBytesReader(NewBytesReader("abcdef"));
  auto joined = NewMultiReaderFromMultiReaders(snap, snap->Len(), delta);
  EXPECT_EQ(joined->Len(), 16);
  EXPECT_EQ(joined->Bytes(8, 5)->view(), "89abc");
  EXPECT_EQ(joined->Bytes(10, 6)->view(), "abcdef");
  EXPECT_EQ(joined->Bytes(0, 10)->view(), "0123456789");
  EXPECT_TRUE(Is(joined->Bytes(12, 5).error(), ErrEOF()));
  EXPECT_EQ(Read(*joined, 7, 6), "789abc");
  joined->Append("XY");  // goes to the delta
  EXPECT_EQ(joined->Len(), 18);
  // joined holds the same reader, not a copy, so delta itself has grown from 6 to 8.
  EXPECT_EQ(delta->Len(), 8);
  EXPECT_EQ(joined->Bytes(14, 4)->view(), "efXY");

  auto alone = NewMultiReaderFromMultiReaders(snap, 10, nullptr);
  EXPECT_EQ(alone->Len(), 10);
  EXPECT_TRUE(Is(alone->Bytes(8, 3).error(), ErrEOF()));
  alone->Append("Z");  // grows the first part
  // snap is the first part here and now holds 11 bytes; joined still takes only its first 10.
  EXPECT_EQ(alone->Len(), 11);
  EXPECT_EQ(alone->Bytes(8, 3)->view(), "89Z");
}

TEST(MultiReader, CountsNearTheTopOfInt64AreRefused) {
  // A length read from damaged data must not wrap the range check.
  const int64_t huge = INT64_MAX - 2;
  auto bytes = NewMultiReaderFromBytesReader(NewBytesReader("0123456789"));
  auto joined = NewMultiReaderFromMultiReaders(bytes, 10, NewMultiReaderFromBytesReader(NewBytesReader("ab")));
  for (const auto& m : {bytes, joined}) {
    // 0 and 5 start in the first part; 11 is past the end of bytes but inside the second part of
    // joined.
    for (int64_t off : {int64_t(0), int64_t(5), int64_t(11)}) {
      EXPECT_TRUE(Is(m->Bytes(off, huge).error(), ErrEOF())) << off;
    }
  }
}

}  // namespace
}  // namespace tarqo
