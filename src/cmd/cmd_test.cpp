#include "cmd/cmd.h"

#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <sstream>

#include "utils/ferrors/ferrors.h"
#include "utils/sprintf.h"

namespace tarqo::cmd {
namespace {

TEST(LineFmt, TrimsAndPrefixesEveryLine) {
  struct Case {
    std::string first, second, text, want;
  } cases[] = {
      {"  ", "", "\n    a\n\n    b\n", "  a\n  \n  b"},
      {"", "", "\n\tCreate a configuration file.\n\n\tNext line.  \n", "Create a configuration file.\n\nNext line."},
      {"> ", "# ", "one", "> # one"},
      {"  ", "x", "", "  x"},
  };
  for (const auto& c : cases) EXPECT_EQ(lineFmt(c.first, c.second, c.text), c.want) << c.text;
}

TEST(TrimSpace, UnicodeWhiteSpaceAsGo) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {" \t tok \r\n", "tok"},
      {"\u00a0tok\u00a0", "tok"},                          // no-break space, as pasted from a page
      {"\u3000\u2003a b\u2029\u0085\u202f\u205f\u1680", "a b"},
      {"\u00a0\u2000 \u200a", ""},
      {"\u200btok\u200b", "\u200btok\u200b"},  // zero width space is no white space
      {"\xc2tok\xe2\x80", "\xc2tok\xe2\x80"},    // broken sequences stay
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << c.in;
}

TEST(RequiredFlag, TextAndMatchAcrossFlags) {
  Error a = ErrRequiredFlag("name");
  EXPECT_EQ(a.Message(), "--name flag must be specified");
  Error b = ErrRequiredFlag("type");
  EXPECT_TRUE(Is(a, b));
  EXPECT_TRUE(Is(Errorf("wrapped: %w", a), b));
  EXPECT_FALSE(Is(Error::New("--name flag must be specified"), b));
  ASSERT_NE(As<RequiredFlagErr>(a), nullptr);
  EXPECT_EQ(As<RequiredFlagErr>(a)->Flag, "name");
}

TEST(ReadFromPipe, PipeAndTerminal) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(write(fds[1], "abc\n", 4), 4);
  close(fds[1]);
  auto data = ReadFromPipe(fds[0]);
  close(fds[0]);
  ASSERT_TRUE(data.ok()) << data.error().Message();
  EXPECT_EQ(*data, "abc\n");

  ASSERT_EQ(pipe(fds), 0);
  close(fds[1]);
  auto empty = ReadFromPipe(fds[0]);
  close(fds[0]);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, "");

  int master, slave;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  auto tty = ReadFromPipe(slave);
  close(master);
  close(slave);
  ASSERT_FALSE(tty.ok());
  EXPECT_EQ(tty.error().Message(), "failed to read from stdin");
}

TEST(RequireStringFlags, BlankValuesFailAfterExistingPreRun) {
  cmdline::Command root;
  root.Use = "tarqo";
  auto child = std::make_unique<cmdline::Command>();
  std::string name, type;
  std::vector<std::string> steps;
  child->Use = "init";
  child->Flags().String(&name, "name", "", "", "");
  child->Flags().String(&type, "system.type", "", "", "");
  child->PreRun = [&](cmdline::Command&, const cmdline::Args&) -> Error {
    steps.push_back("prerun");
    return {};
  };
  child->Run = [&](cmdline::Command&, const cmdline::Args&) -> Error {
    steps.push_back("run");
    return {};
  };
  InstallPreRunE(*child, RequireStringFlags({"name", "system.type"}));
  root.AddCommand(std::move(child));
  std::ostringstream out, err;
  root.SetOut(out);
  root.SetErr(err);

  root.SetArgs({"init", "--name", "  "});
  Error e = root.Execute();
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(), "--name flag must be specified");
  EXPECT_EQ(steps, std::vector<std::string>{"prerun"});

  steps.clear();
  root.SetArgs({"init", "--name", "x", "--system.type", "y"});
  EXPECT_FALSE(root.Execute());
  EXPECT_EQ(steps, (std::vector<std::string>{"prerun", "run"}));

  cmdline::Command bad;
  bad.Use = "bad";
  InstallPreRunE(bad, RequireStringFlags({"missing"}));
  Error notDefined = bad.PreRun(bad, {});
  ASSERT_TRUE(notDefined);
  EXPECT_EQ(notDefined.Message(), "flag accessed but not defined: missing");
}

}  // namespace
}  // namespace tarqo::cmd
