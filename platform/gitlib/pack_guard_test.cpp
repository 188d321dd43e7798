#include "gitlib/pack_guard.h"

#include <gtest/gtest.h>

#include <string>

#include "fakes/git/packs.h"

namespace {

// A blob whose zlib stream never ends: empty stored blocks inflate to
// nothing, so only the answer's own bytes can bound it.
std::string EndlessBlobPack(size_t blocks) {
  std::string body = "\x78\x01";
  for (size_t i = 0; i < blocks; i++) body.append("\x00\x00\x00\xff\xff", 5);
  tarqo::fakes::PackWriter p;
  p.Raw(tarqo::fakes::kPackBlob, 0, body);
  return p.Bytes();
}

TEST(PackGuard, AnAnswerIsBoundedByItsOwnBytes) {
  constexpr int64_t kLimit = 1 << 20;
  for (bool sideband : {true, false}) {
    for (size_t chunk : {size_t{1} << 16, size_t{4093}}) {
      SCOPED_TRACE(testing::Message() << "sideband " << sideband << ", chunks of " << chunk);
      const std::string answer = tarqo::fakes::UploadPackAnswer(EndlessBlobPack(kLimit / 5), sideband);
      ASSERT_GT(answer.size(), size_t{kLimit});
      int64_t used = 0;
      gitlib::PackGuard guard({kLimit, kLimit}, used);
      tarqo::Error err;
      size_t fed = 0;
      while (!err && fed < answer.size()) {
        err = guard.Feed(std::string_view(answer).substr(fed, chunk));
        fed += chunk;
      }
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Message(),
                "invalid git repository, the answer is larger than the maximum inflated size (1048576 bytes)");
      EXPECT_LE(fed, size_t{kLimit} + chunk);
      // What fits is taken: an answer just within the bound passes.
      int64_t usedSmall = 0;
      gitlib::PackGuard small({kLimit, kLimit}, usedSmall);
      const std::string within = tarqo::fakes::UploadPackAnswer(EndlessBlobPack(1000), sideband);
      EXPECT_FALSE(small.Feed(within.substr(0, within.size() - 40)));
    }
  }
}

}  // namespace
