/*
 * Runs the spinner against a pseudo-terminal, whose slave end passes the terminal check, and reads
 * what was drawn from the master end. A pipe stands for output that is not a terminal. The tests
 * rely on short sleeps to let the drawing thread produce its frames.
 */
#include "spinner/spinner.h"

#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace spinner {
namespace {

using namespace std::chrono_literals;

std::string Drain(int fd) {
  std::string out;
  pollfd p{fd, POLLIN, 0};
  // Output counts as complete after 50 ms of silence, so the writing end may stay open. A closed
  // pipe also wakes poll, and read then returns 0, which ends the loop.
  while (poll(&p, 1, 50) > 0) {
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Options SupportStyle(int fd) {
  Options o;
  o.frames = {"[    ]", "[   =]", "[  ==]", "[ ===]", "[====]", "[=== ]", "[==  ]", "[=   ]"};
  o.interval = 20ms;
  o.suffix = " action: collect";
  o.finalMsg = " ";
  o.fd = fd;
  return o;
}

TEST(Spinner, AnimatesOnATerminal) {
  int master, slave;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  Spinner s(SupportStyle(slave));
  s.Start();
  EXPECT_TRUE(s.Active());
  // At 20 ms a frame this leaves room for about twelve frames, well over the three looked for
  // below.
  std::this_thread::sleep_for(250ms);
  s.Stop();
  EXPECT_FALSE(s.Active());
  s.Stop();  // a second stop does nothing
  std::string out = Drain(master);
  // Searching backwards from position 0 tests for a prefix: hiding the cursor comes before the
  // first frame.
  EXPECT_EQ(out.rfind("\033[?25l", 0), 0u) << out;
  // The frames come in order, each followed by the message.
  size_t a = out.find("[    ] action: collect");
  size_t b = out.find("[   =] action: collect");
  size_t c = out.find("[  ==] action: collect");
  ASSERT_NE(a, std::string::npos) << out;
  ASSERT_NE(b, std::string::npos) << out;
  ASSERT_NE(c, std::string::npos) << out;
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  // The order Stop writes in: erase the line, show the cursor, then the final message, here one
  // space.
  std::string tail = "\r\033[K\033[?25h ";
  EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
  close(master);
  close(slave);
}

TEST(Spinner, TextsFromOutsideAreShownSafely) {
  // A pod name with controls and a message naming a URL with its password.
  int master, slave;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  Options o = SupportStyle(slave);
  o.suffix = " pod \x1b]0;title\x07x\xe2\x80\xae\n";
  Spinner s(o);
  s.Start();
  // Lets some frames go out with the first suffix before it is replaced; both must be found in the
  // output.
  std::this_thread::sleep_for(60ms);
  s.SetSuffix(" Get http://kuser:KPASSW0RD@h/\r");
  std::this_thread::sleep_for(60ms);
  s.Stop();
  std::string out = Drain(master);
  EXPECT_NE(out.find("[    ] pod \\x1b]0;title\\x07x\\u202e\\n"), std::string::npos) << out;
  EXPECT_NE(out.find(" Get http://kuser:xxxxx@h/\\r"), std::string::npos) << out;
  EXPECT_EQ(out.find("KPASSW0RD"), std::string::npos) << out;
  // The spinner's own sequences begin with escape and "[", so escape and "]" could only come from
  // the suffix.
  EXPECT_EQ(out.find("\x1b]"), std::string::npos) << out;
  close(master);
  close(slave);
}

TEST(Spinner, SilentOffATerminal) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  {
    // The inner block destroys the spinner before the pipe is closed, so anything its destructor
    // wrote would be caught too.
    Spinner s(SupportStyle(fds[1]));
    s.Start();
    EXPECT_FALSE(s.Active());
    std::this_thread::sleep_for(50ms);
    s.Stop();
  }
  close(fds[1]);
  // Even the final message must be absent, as Stop returns early for a spinner that was not
  // started.
  EXPECT_EQ(Drain(fds[0]), "");
  close(fds[0]);
}

}  // namespace
}  // namespace spinner
