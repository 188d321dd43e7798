// Answers that inflate: a gzip answer of about a megabyte that would inflate
// to a gibibyte ends the command with an error naming the limit, for JSON
// answers as for packages; nothing is written.
#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>

#include "cli/run.h"
#include "fakes/service.h"

namespace tarqo::clitest {
namespace {

namespace fs = std::filesystem;
using fakes::FakeService;
using fakes::Reply;

// Raw deflate blocks of `text`, ended by a full flush (byte-aligned, with no
// reference outside them) or, when last, by the final block.
std::string DeflateBlocks(const std::string& text, bool last) {
  z_stream zs{};
  deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, text.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = static_cast<uInt>(text.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, last ? Z_FINISH : Z_FULL_FLUSH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// A gzip stream of head, `count` times chunk, then tail, made without
// compressing more than one chunk: self-contained deflate blocks repeat.
std::string GzipOfRepeats(const std::string& head, const std::string& chunk, size_t count, const std::string& tail) {
  std::string out("\x1f\x8b\x08\0\0\0\0\0\0\x03", 10);
  out += DeflateBlocks(head, false);
  const std::string blocks = DeflateBlocks(chunk, false);
  for (size_t i = 0; i < count; i++) out += blocks;
  out += DeflateBlocks(tail, true);
  auto crc = [](const std::string& s) { return crc32(0, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())); };
  uLong sum = crc(head);
  const uLong chunkCrc = crc(chunk);
  for (size_t i = 0; i < count; i++) sum = crc32_combine(sum, chunkCrc, static_cast<z_off_t>(chunk.size()));
  sum = crc32_combine(sum, crc(tail), static_cast<z_off_t>(tail.size()));
  const uint64_t size = head.size() + chunk.size() * count + tail.size();
  for (uint32_t v : {static_cast<uint32_t>(sum), static_cast<uint32_t>(size)}) {
    for (int b = 0; b < 4; b++) out += static_cast<char>(v >> (8 * b) & 0xff);
  }
  return out;
}

// What one GiB of users inflates from.
std::string InflatingUsers() {
  std::string chunk;
  while (chunk.size() < (size_t{1} << 20)) chunk += R"({"id":"user","enabled":true,"roles":["viewer"]},)";
  return GzipOfRepeats(R"({"result":[)", chunk, 1024, R"({"id":"last"}]})");
}

TEST(AnswerLimitTest, AnAnswerThatInflatesPastTheLimitFails) {
  const std::string gz = InflatingUsers();
  ASSERT_LT(gz.size(), size_t{4} << 20);
  FakeService fake;
  // A content type the fake would not compress a second time.
  Reply users(200, gz, "application/json; charset=utf-8");
  users.headers.emplace_back("Content-Encoding", "gzip");
  fake.On("GET", "/v1/users", users);
  Reply package(200, gz, "application/gzip");
  package.headers.emplace_back("Content-Encoding", "gzip");
  fake.On("GET", "/v1/system-types/template.x:1.0", package);
  Home home;
  home.WriteConfig("organization_id: acme.example.com\ntoken: T0K\n");

  const std::string limit = "the answer is larger than 256 MiB, the most the tool reads of one answer\n";
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"get", "users"}, "Error: http GET users request failed: " + limit},
      {{"get", "users", "-o", "json"}, "Error: http GET users request failed: " + limit},
      {{"get", "system-type", "template.x:1.0", "x.tar.gz"}, "Error: http GET system-types request failed: " + limit},
  };
  for (const auto& [args, err] : cases) {
    RunResult r = Tarqo(home, args, {{"TARQO_URL", fake.URL()}});
    EXPECT_EQ(r.status, 1) << args.back();
    EXPECT_EQ(r.err, err);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(fs::exists(home.dir() + "/x.tar.gz"));
}

}  // namespace
}  // namespace tarqo::clitest
