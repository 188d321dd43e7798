/*
 * Exercises the command helpers on real descriptors: pipes, a pseudo-terminal, FIFOs, a socket and
 * devices. InputBound lowers the shared input limit for a scope, so that oversized input needs
 * only a few bytes. Writer feeds a FIFO from a second thread, since its reader and writer need
 * each other to proceed. The pre-run check is tested through a whole command tree, where a list of
 * steps records what ran and in which order.
 */
#include "cmd/cmd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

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
  // The blank line inside the first text becomes the bare prefix, and empty text gives the two
  // prefixes with nothing behind them.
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
  // Input that is not valid UTF-8 must come back byte for byte, neither trimmed nor repaired.
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << c.in;
}

TEST(RequiredFlag, TextAndMatchAcrossFlags) {
  Error a = ErrRequiredFlag("name");
  EXPECT_EQ(a.Message(), "--name flag must be specified");
  Error b = ErrRequiredFlag("type");
  EXPECT_TRUE(Is(a, b));
  EXPECT_TRUE(Is(Errorf("wrapped: %w", a), b));
  // The same words without the payload do not match: the type decides, not the message.
  EXPECT_FALSE(Is(Error::New("--name flag must be specified"), b));
  ASSERT_NE(As<RequiredFlagErr>(a), nullptr);
  EXPECT_EQ(As<RequiredFlagErr>(a)->Flag, "name");
}

// Lowers the input bound for one test.
class InputBound {
 public:
  // The old limit is saved in the initializer list, before the body overwrites it. The destructor
  // puts it back even when an ASSERT leaves the test early.
  explicit InputBound(size_t limit) : old_(MaxInputBytes()) { MaxInputBytes() = limit; }
  ~InputBound() { MaxInputBytes() = old_; }

 private:
  size_t old_;
};

TEST(ReadFromPipe, PipeAndTerminal) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(write(fds[1], "abc\n", 4), 4);
  // The reader sees the end of input only once the write end is closed; left open, the read below
  // would wait forever.
  close(fds[1]);
  auto data = ReadFromPipe(fds[0]);
  close(fds[0]);
  ASSERT_TRUE(data.ok()) << data.error().Message();
  EXPECT_EQ(*data, "abc\n");

  ASSERT_EQ(pipe(fds), 0);
  // Closed without a write, the pipe is at its end at once. Empty input is a success with an empty
  // string, not an error.
  close(fds[1]);
  auto empty = ReadFromPipe(fds[0]);
  close(fds[0]);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, "");

  // Standard input ends at the bound like any named input.
  {
    // Five bytes against a limit of four: the read fails and does not return a shortened text. The
    // limit is restored at the end of this block.
    InputBound bound(4);
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(write(fds[1], "abcde", 5), 5);
    close(fds[1]);
    auto tooLong = ReadFromPipe(fds[0]);
    close(fds[0]);
    ASSERT_FALSE(tooLong.ok());
    EXPECT_EQ(tooLong.error().Message(), "read /dev/stdin: larger than 4 bytes, the most the tool reads of one file");
  }

  int master, slave;
  // The slave end is a character device like a user's terminal. It must be refused without a read,
  // as nobody types on the master end.
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  auto tty = ReadFromPipe(slave);
  close(master);
  close(slave);
  ASSERT_FALSE(tty.ok());
  EXPECT_EQ(tty.error().Message(), "failed to read from stdin");
}

// Writes text into the FIFO at path, or endlessly when text is empty, until
// the reader goes; SIGPIPE is held back in the writing thread only. The
// writer gives up when no reader opens the FIFO within seconds, so that a
// reader that fails early leaves no thread behind.
std::thread Writer(std::string path, std::string text) {
  return std::thread([path = std::move(path), text = std::move(text)] {
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    // Without the mask, writing after the reader has closed would raise SIGPIPE and end the whole
    // test process; with it, the write fails and the loop can stop.
    pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
    int fd = -1;
    for (int tries = 0; fd < 0 && tries < 5000; tries++) {
      // Opening a FIFO for writing without blocking fails while no reader has it open, so the
      // thread tries again each millisecond, up to 5000 times or about five seconds.
      fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (fd < 0) return;
    // Back to blocking mode once a reader is there, so that a full pipe makes the write wait and
    // not fail.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    const std::string chunk = text.empty() ? std::string(65536, 'x') : text;
    do {
      // For the endless writer this is the only way out: the write fails once the reader has
      // closed its end.
      if (write(fd, chunk.data(), chunk.size()) < 0) break;
    } while (text.empty());
    // Closing gives the reader its end of input.
    close(fd);
  });
}

// A file the user names is read when it is a regular file or a FIFO, never
// past the bound; anything else is refused before a read, without waiting.
TEST(ReadFileOrStdin, NamedFilesWithinTheBound) {
  namespace fs = std::filesystem;
  char tmpl[] = "/tmp/cmd-named-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  InputBound bound(1000);
  // The limit itself is still allowed: 1000 bytes are read, and 1001 in the next file are refused.
  std::ofstream(dir + "/exact.rego") << std::string(1000, 'a');
  std::ofstream(dir + "/long.rego") << std::string(1001, 'a');
  ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0600), 0);
  ASSERT_EQ(mkfifo((dir + "/endless").c_str(), 0600), 0);
  const std::string socketPath = dir + "/socket";
  int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socketPath.c_str());
  // Binding creates the socket's entry in the file system. Nothing listens on it, as the test
  // needs only a name that cannot be opened as a file.
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  // The path names the pipe's read end by its descriptor, which therefore stays open until all
  // cases have run.
  const std::string pipeName = "/dev/fd/" + std::to_string(pipeFds[0]);  // as bash's <(...) names it

  struct Case {
    std::string name;
    std::string writes;  // into the FIFO first, by another thread; "*" writes forever
    std::string want;    // the text, or the error
    bool ok;
  } cases[] = {
      {dir + "/exact.rego", "", std::string(1000, 'a'), true},
      {dir + "/long.rego", "", "read " + dir + "/long.rego: larger than 1000 bytes, the most the tool reads of one file",
       false},
      {dir + "/fifo", "package p\n", "package p\n", true},
      {dir + "/endless", "*", "read " + dir + "/endless: larger than 1000 bytes, the most the tool reads of one file",
       false},
      {pipeName, "package q\n", "package q\n", true},
      {"/dev/zero", "", "read /dev/zero: is a device", false},
      {"/dev/null", "", "read /dev/null: is a device", false},
      {dir, "", "read " + dir + ": is a directory", false},
      {socketPath, "", "open " + socketPath + ": no such device or address", false},
      {dir + "/missing.rego", "", "open " + dir + "/missing.rego: no such file or directory", false},
  };
  for (const auto& c : cases) {
    std::thread writer;
    if (c.name == pipeName) {
      // The short text fits into the pipe's buffer, so this thread can write it before anyone
      // reads.
      ASSERT_EQ(write(pipeFds[1], c.writes.data(), c.writes.size()), static_cast<ssize_t>(c.writes.size()));
      // Closed before the read, or the reader would never reach the end of input.
      close(pipeFds[1]);
    } else if (!c.writes.empty()) {
      // Started before the read, because the FIFO needs both sides. The "*" of the table becomes
      // the empty text that Writer takes as endless.
      writer = Writer(c.name, c.writes == "*" ? "" : c.writes);
    }
    auto got = ReadFileOrStdin(c.name);
    // Joined before the checks: an ASSERT that returned with the thread still joinable would
    // destroy it and terminate the process.
    if (writer.joinable()) writer.join();
    if (c.ok) {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.name;
    } else {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error().Message(), c.want) << c.name;
    }
  }
  close(pipeFds[0]);
  close(sock);
  fs::remove_all(dir);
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
  // Installed after PreRun is set, so it chains behind that step. Installed earlier, it would be
  // overwritten by the assignment.
  InstallPreRunE(*child, RequireStringFlags({"name", "system.type"}));
  root.AddCommand(std::move(child));
  std::ostringstream out, err;
  root.SetOut(out);
  root.SetErr(err);

  // Two spaces count as blank. The other flag is missing as well, but only the first in the list
  // is reported.
  root.SetArgs({"init", "--name", "  "});
  Error e = root.Execute();
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(), "--name flag must be specified");
  // The existing step ran before the check failed, and the command's own action did not run.
  EXPECT_EQ(steps, std::vector<std::string>{"prerun"});

  // Forgets the first run, so that the list shows the second one alone.
  steps.clear();
  root.SetArgs({"init", "--name", "x", "--system.type", "y"});
  EXPECT_FALSE(root.Execute());
  EXPECT_EQ(steps, (std::vector<std::string>{"prerun", "run"}));

  cmdline::Command bad;
  bad.Use = "bad";
  InstallPreRunE(bad, RequireStringFlags({"missing"}));
  // The step is called directly, without parsing any arguments. A name that was never defined
  // gives the lookup's own error, not the one for a missing flag.
  Error notDefined = bad.PreRun(bad, {});
  ASSERT_TRUE(notDefined);
  EXPECT_EQ(notDefined.Message(), "flag accessed but not defined: missing");
}

}  // namespace
}  // namespace tarqo::cmd
