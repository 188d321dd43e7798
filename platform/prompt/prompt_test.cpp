/*
 * Runs the prompts against a real pseudo-terminal and checks both the returned answers and the
 * bytes drawn. A test starts the prompt on its own thread through Async, waits with WaitFor until
 * the expected text is on the screen, types keys, and then collects the result from the future.
 * Waiting first matters, because a drawn question shows that raw mode is already on. The line
 * prompts are tested with string streams where no terminal is needed, and with pipes where the
 * descriptor must not be one.
 */
#include "prompt/prompt.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <sstream>
#include <thread>

#include "utils/ferrors/ferrors.h"
#include "utils/sprintf.h"

namespace prompt {
namespace {

using namespace std::chrono_literals;

// A pseudo-terminal: the prompt runs on the slave side, the test types on
// the master side and reads what the prompt drew.
class Pty {
 public:
  // The size is set explicitly so that the terminal does not start out as 0 by 0.
  Pty() {
    winsize ws{};
    ws.ws_row = 24;
    ws.ws_col = 80;
    if (openpty(&master_, &slave_, nullptr, nullptr, &ws) != 0) ADD_FAILURE() << "openpty failed";
  }
  ~Pty() {
    close(master_);
    close(slave_);
  }
  // The prompt reads and draws on the same end, as on a real terminal.
  Terminal Term() const { return Terminal{slave_, slave_}; }
  int slave() const { return slave_; }

  // Reads what the prompt drew until `needle` shows up after the last match.
  bool WaitFor(const std::string& needle) {
    // The time limit makes a prompt that never draws the text fail the test instead of blocking
    // this wait.
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
      // Searching from seen_ makes successive waits match in order; text matched once is not found
      // again.
      size_t at = output_.find(needle, seen_);
      if (at != std::string::npos) {
        seen_ = at + needle.size();
        return true;
      }
      Drain(50);
    }
    ADD_FAILURE() << "never saw " << needle << " in " << output_;
    return false;
  }
  // Bytes written to the master side reach the slave as if typed on a keyboard.
  void Type(const std::string& keys) { ASSERT_EQ(write(master_, keys.data(), keys.size()), ssize_t(keys.size())); }
  // Gives late output 50 ms to arrive and returns everything drawn since the start, whatever
  // WaitFor has already matched.
  const std::string& Output() {
    Drain(50);
    return output_;
  }
  // Waits until the terminal's echo is off (a hidden read has begun).
  void WaitForNoEcho() {
    // At most 500 checks 10 ms apart, so about 5 seconds.
    for (int i = 0; i < 500; ++i) {
      termios t{};
      tcgetattr(slave_, &t);
      if (!(t.c_lflag & ECHO)) return;
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "echo never turned off";
  }
  bool EchoOn() const {
    termios t{};
    tcgetattr(slave_, &t);
    // Both flags are checked because RawMode clears both; ReadPassword turns off ECHO alone.
    return (t.c_lflag & ECHO) && (t.c_lflag & ICANON);
  }

 private:
  void Drain(int timeoutMs) {
    pollfd p{master_, POLLIN, 0};
    // Only the first poll waits. Once something has been read the timeout drops to 0, so the loop
    // takes what is there and stops.
    while (poll(&p, 1, timeoutMs) > 0) {
      char buf[4096];
      ssize_t n = read(master_, buf, sizeof buf);
      if (n <= 0) return;
      output_.append(buf, static_cast<size_t>(n));
      timeoutMs = 0;
    }
  }

  int master_ = -1, slave_ = -1;
  std::string output_;
  // Offset in output_ just after the last match of WaitFor.
  size_t seen_ = 0;
};

// launch::async forces a separate thread; a deferred call would not start before get(), and the
// test has to type while the prompt runs. The future's destructor waits for the prompt, so locals
// captured by reference and declared earlier outlive it.
template <class F>
auto Async(F f) {
  return std::async(std::launch::async, std::move(f));
}

TEST(Prompt, InputDefaultValidationAndRestore) {
  Pty pty;
  InputSpec spec;
  spec.label = "Where should policies be stored in your project?";
  spec.defaultValue = "authorization";
  auto answer = Async([&] { return Input(spec, pty.Term()); });
  ASSERT_TRUE(pty.WaitFor("[authorization]"));
  pty.Type("\r");
  auto r = answer.get();
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(*r, "authorization");
  // get() returns after Input has, so RawMode's destructor has already run.
  EXPECT_TRUE(pty.EchoOn());  // the terminal's settings are back

  InputSpec required;
  required.label = "What is the name of your project?";
  required.validate = Required();
  auto named = Async([&] { return Input(required, pty.Term()); });
  ASSERT_TRUE(pty.WaitFor("project?"));
  // No default is set, so Enter sends an empty answer to Required, which refuses it and keeps the
  // question open.
  pty.Type("\r");
  ASSERT_TRUE(pty.WaitFor("Value is required"));
  // The two backspaces cut "my-proj" to "my-pr", and "oj" completes it again.
  pty.Type("my-proj\x7f\x7foj\r");  // two backspaces
  auto n = named.get();
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, "my-proj");
}

TEST(Prompt, InputSuggestions) {
  Pty pty;
  InputSpec spec;
  spec.label = "Type";
  spec.suggest = ContainsSuggester({"envoy", "kubernetes", "terraform"});
  auto answer = Async([&] { return Input(spec, pty.Term()); });
  ASSERT_TRUE(pty.WaitFor("Type"));
  // Capitals show that matching ignores case: "er" is in kubernetes and terraform, but not in
  // envoy.
  pty.Type("ER");
  ASSERT_TRUE(pty.WaitFor("ER"));
  ASSERT_TRUE(pty.WaitFor("terraform"));
  const std::string& drawn = pty.Output();
  // Each frame starts with the clear sequence, so the last one begins at its final occurrence.
  // Looking at the whole output would fail, as the frame after "E" alone still lists envoy.
  std::string lastFrame = drawn.substr(drawn.rfind("\r\033[J"));
  EXPECT_EQ(lastFrame.find("envoy"), std::string::npos) << lastFrame;
  pty.Type("\t\r");  // Tab takes the first candidate
  auto r = answer.get();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "kubernetes");

  auto picked = Async([&] { return Input(spec, pty.Term()); });
  ASSERT_TRUE(pty.WaitFor("Type"));
  // "r" leaves kubernetes and terraform, so the two Down keys below go from none to 0 and then to
  // 1.
  pty.Type("r");
  ASSERT_TRUE(pty.WaitFor("terraform"));
  pty.Type("\033[B\033[B\r");  // arrows pick the second candidate
  auto p = picked.get();
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(*p, "terraform");
}

TEST(Prompt, HiddenInputIsNotShown) {
  Pty pty;
  InputSpec spec;
  spec.label = "Git secret (access token or password)";
  spec.hidden = true;
  spec.validate = Required();
  auto answer = Async([&] { return Input(spec, pty.Term()); });
  ASSERT_TRUE(pty.WaitFor("password)"));
  // The two-byte é checks that a multi-byte character comes back whole.
  pty.Type("s3cr\xc3\xa9t\r");
  auto r = answer.get();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "s3cr\xc3\xa9t");
  // The output covers the finished line as well as the frames drawn while typing.
  EXPECT_EQ(pty.Output().find("s3cr"), std::string::npos);
}

TEST(Prompt, Select) {
  Pty pty;
  SelectSpec spec;
  spec.label = "How would you like to sync your policies?";
  spec.items = {"Commit", "Branch", "Tag"};
  spec.start = 1;
  auto first = Async([&] { return Select(spec, pty.Term()); });
  ASSERT_TRUE(pty.WaitFor("\u25b8 Branch"));  // starts on the default
  pty.Type("\r");
  EXPECT_EQ(*first.get(), 1u);

  auto moved = Async([&] { return Select(spec, pty.Term()); });
  ASSERT_TRUE(pty.WaitFor("Tag"));
  // The cursor starts at 1 and goes to 2, 2, 1, 0, 0, and j brings it back to 1.
  pty.Type("\033[B\033[B\033[A\033[A\033[Aj\r");  // down, down (stops at the end), up x3 (stops at the top), j
  EXPECT_EQ(*moved.get(), 1u);

  auto searched = Async([&] { return Select(spec, pty.Term()); });
  ASSERT_TRUE(pty.WaitFor("Tag"));
  // "t" still matches Commit and Tag, "ta" only Tag. The answer must be 2, its index in the full
  // list, although it is the only line left.
  pty.Type("/TA");
  ASSERT_TRUE(pty.WaitFor("Search:"));
  pty.Type("\r");
  EXPECT_EQ(*searched.get(), 2u);
  EXPECT_TRUE(pty.EchoOn());
}

TEST(Prompt, Confirm) {
  struct Case {
    std::string keys;
    bool want;
  };
  // In the last case "maybe" is refused and cleared; if it were kept, the next answer would read
  // "mayben" and be refused too.
  for (const Case& c : {Case{"y\r", true}, Case{"\r", false}, Case{"YES\r", true}, Case{"maybe\rn\r", false}}) {
    Pty pty;
    auto answer = Async([&] { return Confirm("Do you want to overwrite this configuration", pty.Term()); });
    ASSERT_TRUE(pty.WaitFor("[y/N]"));
    pty.Type(c.keys);
    auto r = answer.get();
    ASSERT_TRUE(r.ok()) << c.keys;
    EXPECT_EQ(*r, c.want) << c.keys;
  }
}

TEST(Prompt, LabelsWithTheirOwnColonOrQuestionMark) {
  Pty pty;
  InputSpec number;
  number.label = "number:";
  number.defaultValue = "0";
  auto n = Async([&] { return Input(number, pty.Term()); });
  // The label's colon is gone before the bold text ends, and the default follows in faint.
  ASSERT_TRUE(pty.WaitFor("number\033[0m \033[2m[0]"));
  pty.Type("5\r");
  ASSERT_TRUE(n.get().ok());
  // On the answered line the colon is back, exactly once.
  ASSERT_TRUE(pty.WaitFor("number:\033[0m 5"));

  SelectSpec pick;
  pick.label = "choose one:";
  pick.items = {"low", "high"};
  auto p = Async([&] { return Select(pick, pty.Term()); });
  ASSERT_TRUE(pty.WaitFor("high"));
  pty.Type("\r");
  ASSERT_TRUE(p.get().ok());

  auto yes = Async([&] { return Confirm("Use the default value ({\"a\"})?", pty.Term()); });
  ASSERT_TRUE(pty.WaitFor("[y/N]"));
  pty.Type("y\r");
  ASSERT_TRUE(yes.get().ok());
  ASSERT_TRUE(pty.WaitFor("?\033[0m yes"));
  // Checked over everything drawn by the three prompts, so no frame may double the colon or put
  // one after a question mark.
  EXPECT_EQ(pty.Output().find("::"), std::string::npos) << pty.Output();
  EXPECT_EQ(pty.Output().find("?:"), std::string::npos) << pty.Output();
}

TEST(Prompt, TextsFromOutsideAreDrawnEscaped) {
  // Titles from a service: a clear-screen, a window title, a C1 control and
  // a right-to-left override; none may reach the terminal as it is.
  Pty pty;
  SelectSpec pick;
  pick.label = "Pick a system type \x1b[2J";
  // The literal is split after \x9b because a hex escape takes every hex digit that follows and
  // would swallow "31".
  pick.items = {"Envoy\x1b]0;owned\x07", "Kube\xc2\x9b" "31m", "exe.\xe2\x80\xaetxt"};
  auto p = Async([&] { return Select(pick, pty.Term()); });
  ASSERT_TRUE(pty.WaitFor("exe.\\u202etxt"));
  // The search runs on the raw items, and only what is drawn is escaped.
  pty.Type("/exe\r");
  EXPECT_EQ(*p.get(), 2u);
  ASSERT_TRUE(pty.WaitFor("\u2714"));
  ASSERT_TRUE(pty.WaitFor("exe.\\u202etxt"));  // the chosen line too
  const std::string drawn = pty.Output();
  EXPECT_NE(drawn.find("Envoy\\x1b]0;owned\\x07"), std::string::npos) << drawn;
  EXPECT_NE(drawn.find("Kube\\u009b31m"), std::string::npos) << drawn;
  EXPECT_NE(drawn.find("Pick a system type \\x1b[2J"), std::string::npos) << drawn;
  // The prompt writes escape sequences of its own, so the check names only ones it does not use:
  // "\x1b[2J" differs from its faint code "\x1b[2m" in the last byte.
  for (const char* raw : {"\x1b]", "\x1b[2J", "\xc2\x9b", "\xe2\x80\xae"}) {
    EXPECT_EQ(drawn.find(raw), std::string::npos) << raw;
  }

  // A check's message and the answer left on the screen show no URL
  // password; what is typed is escaped as it is drawn.
  Pty typed;
  InputSpec url;
  url.label = "organization URL";
  url.validate = [](const std::string& v) -> tarqo::Error {
    if (v.find('?') != std::string::npos) return tarqo::Errorf("url %s has a query", v);
    return {};
  };
  auto u = Async([&] { return Input(url, typed.Term()); });
  ASSERT_TRUE(typed.WaitFor("organization URL"));
  typed.Type("http://bob:S3CRET@h/?q\r");
  ASSERT_TRUE(typed.WaitFor(">> url http://bob:xxxxx@h/?q has a query"));
  // Two backspaces remove "?q" from the text that stayed in the line, and the rest passes the
  // check.
  typed.Type("\x7f\x7f\r");
  auto r = u.get();
  ASSERT_TRUE(r.ok());
  // The password is masked only on the screen; the caller gets the answer as typed.
  EXPECT_EQ(*r, "http://bob:S3CRET@h/");
  ASSERT_TRUE(typed.WaitFor("\u2714"));
  ASSERT_TRUE(typed.WaitFor("http://bob:xxxxx@h/"));
}

TEST(Prompt, FailuresEndTheProcess) {
  Pty pty;
  SelectSpec pick;
  pick.label = "Pick";
  pick.items = {"a", "b"};
  auto interrupted = Async([&] { return Select(pick, pty.Term()); });
  ASSERT_TRUE(pty.WaitFor("Pick"));
  // Raw mode turns signals off, so this byte reaches the prompt as a key and does not interrupt
  // the test.
  pty.Type("\x03");
  auto r = interrupted.get();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(tarqo::Is(r.error(), ErrInterrupt()));

  InputSpec name;
  name.label = "Name";
  auto ended = Async([&] { return Input(name, pty.Term()); });
  ASSERT_TRUE(pty.WaitFor("Name"));
  pty.Type("\x04");
  EXPECT_EQ(ended.get().error().Message(), "^D");

  // Not a terminal.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // Called directly, without a thread: reading the terminal settings fails on a pipe, so the
  // prompt returns before it draws or waits.
  auto notTty = Confirm("Sure", Terminal{fds[0], fds[1]});
  close(fds[0]);
  close(fds[1]);
  ASSERT_FALSE(notTty.ok());
  EXPECT_EQ(notTty.error().Message(), "inappropriate ioctl for device");

  std::ostringstream err;
  int code = -1;
  // This hook returns, so Fail returns too and OrFail goes on to its fallback, a size_t of 0.
  SetFailureHooksForTesting(&err, [&](int c) { code = c; });
  size_t v = OrFail(std::move(r));
  // The hooks point at local variables and must be reset before these go out of scope.
  SetFailureHooksForTesting(nullptr, nullptr);
  EXPECT_EQ(v, 0u);
  EXPECT_EQ(code, 1);
  EXPECT_EQ(err.str(), "Prompt failed: ^C\n");
}

TEST(Prompt, ReadLineAndPassword) {
  std::istringstream in("first\nsecond\r\nlast");
  EXPECT_EQ(*ReadLine(in), "first");
  EXPECT_EQ(*ReadLine(in), "second");
  // "last" has no line end, so it is refused although the stream did deliver it.
  EXPECT_EQ(ReadLine(in).error().Message(), "EOF");  // no line end
  std::istringstream empty("");
  EXPECT_EQ(ReadLine(empty).error().Message(), "EOF");

  Pty pty;
  auto pw = Async([&] { return ReadPassword(pty.slave()); });
  // Typing before echo is off would let the terminal echo the password and fail the check on the
  // output.
  pty.WaitForNoEcho();
  pty.Type("hunter2\n");
  auto r = pw.get();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "hunter2");
  EXPECT_EQ(pty.Output().find("hunter2"), std::string::npos);
  EXPECT_TRUE(pty.EchoOn());

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  EXPECT_FALSE(ReadPassword(fds[0]).ok());
  close(fds[0]);
  close(fds[1]);
}

TEST(Prompt, LinePrompts) {
  std::istringstream in("  https://x.example \nabc\nabd\n");
  std::ostringstream err;
  // Descriptor -1 is no terminal, yet a visible question is still asked and answered from `in`.
  LineIO io{&in, &err, -1};
  EXPECT_EQ(*Line("organization URL", false, io), "https://x.example");
  EXPECT_EQ(err.str(), "organization URL: \n");
  auto mismatch = LineWithConfirmation("password", false, io);
  EXPECT_EQ(mismatch.error().Message(), "inputs do not match");
  EXPECT_EQ(err.str(), "organization URL: \npassword: \nConfirm password: \n");
  // A failure names the question.
  auto ended = Line("username", false, io);
  EXPECT_EQ(ended.error().Message(), "unable to read the username: standard input is not a terminal");
  EXPECT_EQ(err.str(), "organization URL: \npassword: \nConfirm password: \nusername: \n");

  // A no-break space and an ideographic space surround the answers; both are trimmed, so the two
  // lines compare equal.
  std::istringstream same("\u00a0tok \n tok\u3000\n");
  EXPECT_EQ(*LineWithConfirmation("access token", false, LineIO{&same, &err, -1}), "tok");

  // Hidden input needs a terminal; without one the question is not shown.
  std::istringstream unused("x\n");
  std::ostringstream none;
  auto hidden = Line("password", true, LineIO{&unused, &none, -1});
  EXPECT_EQ(hidden.error().Message(), "unable to read the password: standard input is not a terminal");
  EXPECT_EQ(none.str(), "");
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // A pipe is an open descriptor, unlike -1, but still no terminal, and must give the same error.
  hidden = Line("password", true, LineIO{&unused, &none, fds[0]});
  EXPECT_EQ(hidden.error().Message(), "unable to read the password: standard input is not a terminal");
  close(fds[0]);
  close(fds[1]);

  Pty pty;
  // `unused` is never read here, since a hidden answer comes from the terminal descriptor.
  auto pw = Async([&] { return LineWithConfirmation("password", true, LineIO{&unused, &err, pty.slave()}); });
  pty.WaitForNoEcho();
  pty.Type("one\n");
  // The second question turns echo off again after turning it back on.
  std::this_thread::sleep_for(50ms);
  pty.WaitForNoEcho();
  pty.Type("two\n");
  EXPECT_EQ(pw.get().error().Message(), "inputs do not match");

  // The input ending on a terminal (Ctrl-D) names the question it left open.
  Pty ended2;
  auto confirm = Async([&] { return LineWithConfirmation("password", true, LineIO{&unused, &err, ended2.slave()}); });
  ended2.WaitForNoEcho();
  ended2.Type("one\n");
  std::this_thread::sleep_for(50ms);
  ended2.WaitForNoEcho();
  // At the start of a line in line mode, Ctrl-D makes the read return 0 bytes, which ReadPassword
  // reports as the end of the input.
  ended2.Type("\x04");
  EXPECT_EQ(confirm.get().error().Message(), "unable to read the password confirmation: the input ended");
}

}  // namespace
}  // namespace prompt
