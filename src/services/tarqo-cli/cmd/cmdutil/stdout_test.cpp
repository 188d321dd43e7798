#include "services/tarqo-cli/cmd/cmdutil/stdout.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace tarqo::cmdutil {
namespace {

// Everything that can be read from fd until its end.
std::string ReadAll(int fd) {
  std::string out;
  char buf[65536];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  return out;
}

// What reaches the descriptor: controls escaped, lines and tabs kept, a
// character of several bytes written with << seen whole.
TEST(EscapedOutput, ControlsAreEscapedLinesKept) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  {
    EscapedOutput buf(fds[1]);
    std::ostream out(&buf);
    out << "Error: a\x1b[2J\tb\n" << std::string("c\xc2\x9b\u00e9") << '\r' << '\n';
    out.flush();
  }
  ::close(fds[1]);
  EXPECT_EQ(ReadAll(fds[0]), "Error: a\\x1b[2J\tb\nc\\u009b\u00e9\\r\n");
  ::close(fds[0]);
}

// Passwords are masked whatever the pieces a line comes in; a line without
// an end goes out on a flush.
TEST(EscapedOutput, LinesAreShownWhole) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  {
    EscapedOutput buf(fds[1]);
    std::ostream out(&buf);
    out << "Error: Get \"http://kuser:" << "KPASSW0RD" << "@127.0.0.1:6443/\": refused\n";
    out << "name \xe2\x80" << "\xaetxt.exe" << '\n';
    out << "Prompt: " << std::flush;
    out << "no scheme found in url: bob:S3CRETPW@h - must include an http scheme (https://)";
    out.flush();
  }
  ::close(fds[1]);
  EXPECT_EQ(ReadAll(fds[0]),
            "Error: Get \"http://kuser:xxxxx@127.0.0.1:6443/\": refused\nname \\u202etxt.exe\nPrompt: "
            "no scheme found in url: bob:xxxxx@h - must include an http scheme (https://)");
  ::close(fds[0]);
}

// A pseudo-terminal whose output is read as written (no "\r" added).
struct Pty {
  int master = -1, slave = -1;
  Pty() {
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) ADD_FAILURE() << "openpty";
    termios t{};
    ::tcgetattr(slave, &t);
    t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    ::tcsetattr(slave, TCSANOW, &t);
  }
  ~Pty() {
    ::close(master);
    ::close(slave);
  }
  std::string Read() {
    std::string out;
    pollfd p{master, POLLIN, 0};
    while (::poll(&p, 1, 100) > 0) {
      char buf[4096];
      ssize_t n = ::read(master, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
};

// What each kind of output becomes on a terminal and on a pipe.
TEST(CheckedOutput, ShownOnATerminalKeptAsIsElsewhere) {
  // A line in pieces: the URL and the character of three bytes are cut.
  const std::vector<std::string> pieces = {"GET http://bob:S3", "CRET@h/ \x1b]0;t\x07 \xe2", "\x80\xae \xc2\x9b\r\tx\n"};
  const std::string raw = "GET http://bob:S3CRET@h/ \x1b]0;t\x07 \xe2\x80\xae \xc2\x9b\r\tx\n";
  const std::string masked = "GET http://bob:xxxxx@h/ \x1b]0;t\x07 \xe2\x80\xae \xc2\x9b\r\tx\n";
  const std::string escaped = "GET http://bob:S3CRET@h/ \\x1b]0;t\\x07 \\u202e \\u009b\\r\tx\n";
  const std::string shown = "GET http://bob:xxxxx@h/ \\x1b]0;t\\x07 \\u202e \\u009b\\r\tx\n";
  struct Case {
    bool terminal;
    Written kind;
    std::string want;
  } cases[] = {
      {false, Written::Message, masked},  {false, Written::Document, raw}, {false, Written::Secrets, raw},
      {true, Written::Message, shown},    {true, Written::Document, shown}, {true, Written::Secrets, escaped},
  };
  for (const Case& c : cases) {
    const std::string name = std::string(c.terminal ? "terminal " : "pipe ") + std::to_string(static_cast<int>(c.kind));
    std::string got;
    if (c.terminal) {
      Pty pty;
      CheckedOutput buf(pty.slave);
      std::ostream out(&buf);
      buf.Begin(c.kind);
      for (const std::string& p : pieces) out << p;
      buf.End(c.kind);
      // A message after the document is a message again.
      out << "then http://a:b@h/\n" << std::flush;
      EXPECT_FALSE(buf.Err()) << name;
      got = pty.Read();
      EXPECT_EQ(got, c.want + "then http://a:xxxxx@h/\n") << name;
    } else {
      int p[2];
      ASSERT_EQ(::pipe(p), 0);
      {
        CheckedOutput buf(p[1]);
        std::ostream out(&buf);
        buf.Begin(c.kind);
        for (const std::string& piece : pieces) out << piece;
        buf.End(c.kind);
        out << "then http://a:b@h/\n";
        EXPECT_FALSE(buf.Err()) << name;
      }
      ::close(p[1]);
      got = ReadAll(p[0]);
      ::close(p[0]);
      EXPECT_EQ(got, c.want + "then http://a:xxxxx@h/\n") << name;
    }
  }
}

TEST(CheckedOutput, FailuresAreKeptAndToldOnce) {
  struct Case {
    const char* name;
    std::string open;  // a path, or "closed" or "pipe without reader"
    std::string want;  // the error, empty for none
  } cases[] = {
      {"full device", "/dev/full", "writing the output: no space left on device"},
      {"closed descriptor", "closed", "writing the output: bad file descriptor"},
      // The reader has gone, as "| head" leaves it: quiet.
      {"closed pipe", "pipe without reader", ""},
      {"null device", "/dev/null", ""},
  };
  // A closed pipe fails the write with EPIPE only while SIGPIPE is ignored.
  struct sigaction ignore {}, old {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old), 0);
  for (const Case& c : cases) {
    int fd = -1;
    bool closed = false;
    if (c.open == "closed") {
      closed = true;
    } else if (c.open == "pipe without reader") {
      int p[2];
      ASSERT_EQ(::pipe(p), 0);
      ::close(p[0]);
      fd = p[1];
    } else {
      fd = ::open(c.open.c_str(), O_WRONLY);
      ASSERT_GE(fd, 0) << c.open;
    }
    CheckedOutput buf(fd, closed);
    std::ostream out(&buf);
    out << "rows" << '\n' << std::string(200000, 'x') << std::flush;
    // The stream never goes bad, so printers carry on alike.
    EXPECT_TRUE(out.good()) << c.name;
    Error err = buf.Err();
    EXPECT_EQ(err ? err.Message() : "", c.want) << c.name;
    out << "more";
    Error again = buf.Err();
    EXPECT_EQ(again ? again.Message() : "", c.want) << c.name;
    if (fd >= 0) ::close(fd);
  }
  ::sigaction(SIGPIPE, &old, nullptr);

  // Nothing written to a closed descriptor is no failure.
  CheckedOutput quiet(-1, true);
  std::ostream(&quiet) << std::flush;
  EXPECT_FALSE(quiet.Err());
}

TEST(CheckedOutput, WritesEverythingInOrder) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  std::string got;
  std::thread reader([&] { got = ReadAll(p[0]); });
  std::string want;
  {
    CheckedOutput buf(p[1]);
    std::ostream out(&buf);
    // Pieces of every size, across the 64 KiB the buffer collects.
    for (int i = 0; i < 3000; i++) {
      std::string piece = std::to_string(i) + std::string(static_cast<size_t>(i % 97), 'a' + i % 26) + "\n";
      out << piece;
      out.put('.');
      want += piece + ".";
    }
    EXPECT_FALSE(buf.Err());
  }
  ::close(p[1]);
  reader.join();
  ::close(p[0]);
  EXPECT_EQ(got, want);
}

TEST(CheckedOutput, ConcurrentWritersLoseNothing) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  std::string got;
  std::thread reader([&] { got = ReadAll(p[0]); });
  {
    CheckedOutput buf(p[1]);
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; t++) {
      writers.emplace_back([&buf, t] {
        std::ostream out(&buf);
        const std::string line = std::string(1, static_cast<char>('a' + t)) + "-line\n";
        for (int i = 0; i < 2000; i++) out << line;
      });
    }
    for (auto& w : writers) w.join();
    EXPECT_FALSE(buf.Err());
  }
  ::close(p[1]);
  reader.join();
  ::close(p[0]);
  for (char c : std::string("abcd")) {
    size_t n = 0;
    for (size_t at = 0; (at = got.find(std::string(1, c) + "-line\n", at)) != std::string::npos; at++) n++;
    EXPECT_EQ(n, 2000u) << c;
  }
}

// The names of descriptor 1 of this process, through links and the
// folders' links; every other name, a look-alike or another process's
// descriptor, is a file as any other.
TEST(NamesStdout, ByNameThroughLinks) {
  char tmpl[] = "/tmp/names-stdout-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  ASSERT_EQ(::symlink("/dev/stdout", (dir + "/out").c_str()), 0);
  ASSERT_EQ(::symlink("out", (dir + "/again").c_str()), 0);
  ASSERT_EQ(::symlink("/proc/self", (dir + "/me").c_str()), 0);
  ASSERT_EQ(::symlink("loop", (dir + "/loop").c_str()), 0);
  ASSERT_EQ(::symlink("/dev/null", (dir + "/null").c_str()), 0);
  ASSERT_EQ(::symlink("/proc/self/fd", (dir + "/fds").c_str()), 0);
  ASSERT_EQ(::symlink("fds/../fd/1", (dir + "/up").c_str()), 0);
  const std::string pid = std::to_string(::getpid());
  const std::string tid = std::to_string(::gettid());
  const struct {
    std::string path;
    bool names;
  } cases[] = {
      {"/dev/stdout", true},
      {"/dev/fd/1", true},
      {"/proc/self/fd/1", true},
      {"/proc/thread-self/fd/1", true},
      {"/proc/" + pid + "/fd/1", true},
      {"/proc/" + pid + "/task/" + tid + "/fd/1", true},
      {"//dev/./stdout", true},
      {dir + "/out", true},
      {dir + "/again", true},
      {dir + "/me/fd/1", true},
      {dir + "/../../dev/stdout", true},
      // ".." after a link goes up from where the link leads.
      {dir + "/fds/../fd/1", true},
      {dir + "/fds/../../self/fd/1", true},
      {dir + "/up", true},
      {dir + "/fds/../../" + pid + "/fd/1", true},
      {"/dev/null", false},
      {dir + "/null", false},
      {"/dev/stderr", false},
      {"/dev/fd/10", false},
      {"/proc/1/fd/1", false},
      {"/proc/self/fd/1/x", false},
      {dir + "/loop", false},
      {dir + "/missing", false},
      {"stdout", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(NamesStdout(c.path), c.names) << c.path;
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tarqo::cmdutil
