/*
 * Checks what RecoverPanic does with a thrown value: what the handler receives, what is logged and
 * whether the fault goes on to the caller. The fixture swaps the log writer for one that collects
 * lines in memory and puts the stderr one back after each test.
 */
#include "utils/recover/recover.h"

#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <vector>

#include "log/log.h"

namespace tarqo {
namespace {

class Capture final : public log::Writer {
 public:
  Error Write(std::string_view line) override {
    // The lock covers only writing; the tests read lines directly once the call under test has
    // returned.
    std::lock_guard lock(mu);
    lines.emplace_back(line);
    return {};
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

class RecoverPanicTest : public ::testing::Test {
 protected:
  void SetUp() override { log::SetWriter(capture); }
  void TearDown() override { log::SetWriter(log::StderrWriter()); }
  std::shared_ptr<Capture> capture = std::make_shared<Capture>();
};

TEST_F(RecoverPanicTest, TakesTheFaultAndLogsIt) {
  struct Case {
    std::function<void()> op;
    std::string value;       // what the handler sees
    std::string wantInLine;  // the error members of the event
  };
  const Error boom = Error::New("boom");
  std::vector<Case> cases = {
      {[&] { throw boom; }, "boom", R"("error":"boom")"},
      {[] { throw std::runtime_error("index out of range"); }, "index out of range",
       R"("error":"panic","panic":"index out of range")"},
      {[] { throw 42; }, "unknown fault", R"("error":"panic","panic":"unknown fault")"},
  };
  for (const auto& c : cases) {
    // Cleared per case, so that the size check below counts this case's events only.
    capture->lines.clear();
    std::vector<PanicValue> got;
    RecoverPanic([&](const PanicValue& v) { got.push_back(v); }, true, Background(), false, c.op);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].String(), c.value);
    ASSERT_EQ(capture->lines.size(), 1u);
    const std::string& line = capture->lines[0];
    EXPECT_NE(line.find(R"("level":"error")"), std::string::npos) << line;
    EXPECT_NE(line.find("\"stack\":"), std::string::npos) << line;
    EXPECT_NE(line.find(c.wantInLine), std::string::npos) << line;
  }
  // The error the fault was raised with is the one the handler receives.
  Error seen;
  RecoverPanic([&](const PanicValue& v) { seen = v.err; }, false, Background(), false, [&] { throw boom; });
  EXPECT_TRUE(seen.SameAs(boom));
}

TEST_F(RecoverPanicTest, QuietWithoutFaultOrLogging) {
  int calls = 0, runs = 0;
  // With logging and raising switched on, an operation that ends normally must still leave the
  // handler uncalled and the log empty; the last line of the test checks the log for both calls.
  RecoverPanic([&](const PanicValue&) { calls++; }, true, Background(), true, [&] { runs++; });
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(calls, 0);
  // A null handler is skipped, so this fault is taken without any trace.
  RecoverPanic(nullptr, false, Background(), false, [] { throw std::logic_error("x"); });
  EXPECT_TRUE(capture->lines.empty());
}

TEST_F(RecoverPanicTest, RaisesAgainOnlyWhenAsked) {
  int calls = 0;
  // The handler has run before the fault is raised again, and the caller still catches the
  // original type.
  EXPECT_THROW(RecoverPanic([&](const PanicValue&) { calls++; }, false, Background(), true,
                            [] { throw std::runtime_error("again"); }),
               std::runtime_error);
  EXPECT_EQ(calls, 1);
  EXPECT_NO_THROW(RecoverPanic(nullptr, false, Background(), false, [] { throw std::runtime_error("once"); }));
}

}  // namespace
}  // namespace tarqo
