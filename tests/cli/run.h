// Runs the built tarqo binary as a child process with a temporary HOME and
// TMPDIR, a given environment and standard input, or on a pseudo-terminal.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace tarqo::clitest {

struct RunResult {
  std::string out;
  std::string err;
  int status = -1;
};

inline std::string Binary() { return std::string(TARQO_BINARY_DIR) + "/tarqo"; }

// A temporary home directory, removed at the end.
class Home {
 public:
  Home() {
    char tmpl[] = "/tmp/tarqo-cli-test-XXXXXX";
    dir_ = mkdtemp(tmpl);
    std::filesystem::create_directories(dir_ + "/tmp");
  }
  ~Home() { std::filesystem::remove_all(dir_); }
  const std::string& dir() const { return dir_; }
  std::string ConfigPath() const { return dir_ + "/.tarqo/config"; }
  void WriteConfig(const std::string& text, mode_t mode = 0600) const {
    std::filesystem::create_directories(dir_ + "/.tarqo");
    std::ofstream(ConfigPath()) << text;
    chmod(ConfigPath().c_str(), mode);
  }
  std::string ReadConfig() const {
    std::ifstream in(ConfigPath());
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  bool ConfigExists() const { return std::filesystem::exists(ConfigPath()); }
  mode_t ConfigMode() const {
    struct stat st;
    if (stat(ConfigPath().c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
  }

 private:
  std::string dir_;
};

inline std::vector<std::string> Environment(const Home& home, const std::map<std::string, std::string>& extra) {
  std::map<std::string, std::string> env{{"HOME", home.dir()}, {"TMPDIR", home.dir() + "/tmp"},
                                         {"PATH", "/usr/bin:/bin"}, {"LOG_LEVEL", "error"}};
  // Sanitizer builds set these for the tarqo processes too (suppressions, leak checks).
  for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (const char* v = std::getenv(name)) env[name] = v;
  }
  for (const auto& [k, v] : extra) env[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

inline std::vector<char*> CStrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Runs the program argv[0] (a path) with its arguments; stdin gets `input`
// (then end of input). It runs in the home directory, or in cwd when given.
inline RunResult Spawn(const Home& home, std::vector<std::string> argv,
                       const std::map<std::string, std::string>& env = {}, const std::string& input = "",
                       const std::string& cwd = "") {
  RunResult r;
  int inPipe[2], outPipe[2], errPipe[2];
  if (pipe(inPipe) || pipe(outPipe) || pipe(errPipe)) return r;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, inPipe[0], 0);
  posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, errPipe[1], 2);
  for (int fd : {inPipe[0], inPipe[1], outPipe[0], outPipe[1], errPipe[0], errPipe[1]}) {
    posix_spawn_file_actions_addclose(&fa, fd);
  }
  const std::string dir = cwd.empty() ? home.dir() : cwd;
  posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
  std::vector<std::string> envs = Environment(home, env);
  auto cargv = CStrings(argv);
  auto cenv = CStrings(envs);
  pid_t pid;
  int rc = posix_spawn(&pid, argv[0].c_str(), &fa, nullptr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&fa);
  close(inPipe[0]);
  close(outPipe[1]);
  close(errPipe[1]);
  if (rc != 0) {
    close(inPipe[1]);
    close(outPipe[0]);
    close(errPipe[0]);
    return r;
  }
  signal(SIGPIPE, SIG_IGN);
  if (!input.empty()) (void)!write(inPipe[1], input.data(), input.size());
  close(inPipe[1]);
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  int open = 2;
  // Reads to the end however long the program stays quiet (sanitizer builds
  // are slow). Once it has exited, a second of quiet ends the reading: what
  // still holds the pipes is a process it left behind. After five minutes
  // it is killed.
  int st = 0;
  bool exited = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  while (open > 0) {
    int ready = poll(fds, 2, 1000);
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) {
      if (exited) break;
      if (waitpid(pid, &st, WNOHANG) == pid) {
        exited = true;
      } else if (std::chrono::steady_clock::now() > deadline) {
        kill(pid, SIGKILL);
        break;
      }
      continue;
    }
    for (int i = 0; i < 2; i++) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        open--;
      } else {
        (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
      }
    }
  }
  for (auto& p : fds) {
    if (p.fd >= 0) close(p.fd);
  }
  if (!exited) waitpid(pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// Spawn attributes (to destroy after use) that start the signals a test
// sends at their defaults, as from a shell, whatever the test runs under
// (nohup, an ignored SIGPIPE).
inline void SignalsAtDefault(posix_spawnattr_t* attr) {
  posix_spawnattr_init(attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigdefault(attr, &defaults);
  posix_spawnattr_setflags(attr, POSIX_SPAWN_SETSIGDEF);
}

// Starts tarqo with the file actions given, in cwd (the home folder when
// empty), with the signals it handles at their defaults; its pid, or -1.
inline pid_t StartTarqo(const Home& home, const std::vector<std::string>& args,
                        const std::map<std::string, std::string>& env,
                        const std::string& cwd, posix_spawn_file_actions_t* fa) {
  posix_spawn_file_actions_addchdir_np(fa, (cwd.empty() ? home.dir() : cwd).c_str());
  std::vector<std::string> argv{Binary()};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> envs = Environment(home, env);
  auto cargv = CStrings(argv);
  auto cenv = CStrings(envs);
  posix_spawnattr_t attr;
  SignalsAtDefault(&attr);
  pid_t pid = -1;
  if (posix_spawn(&pid, cargv[0], fa, &attr, cargv.data(), cenv.data()) != 0) pid = -1;
  posix_spawnattr_destroy(&attr);
  return pid;
}

// tarqo started in the background with its standard output and error
// streams going to files, as with "> out.txt", so that a test can watch
// what it has written while it runs, and stop it with a signal. A run still
// going at the end is killed.
class Background {
 public:
  Background(const Home& home, std::vector<std::string> args, const std::map<std::string, std::string>& env = {},
             const std::string& cwd = "") {
    static int count = 0;
    const std::string base = home.dir() + "/background-" + std::to_string(getpid()) + "-" + std::to_string(count++);
    outPath_ = base + ".out";
    errPath_ = base + ".err";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_ = StartTarqo(home, args, env, cwd, &fa);
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Background() {
    if (pid_ > 0 && !done_) {
      kill(pid_, SIGKILL);
      Wait();
    }
  }
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  std::string Out() const { return Read(outPath_); }
  std::string Err() const { return Read(errPath_); }
  // Waits until the standard output holds text; false when it does not
  // within the timeout, or the run ended without it.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (Out().find(text) != std::string::npos) return true;
      if (!done_ && pid_ > 0 && waitpid(pid_, &status_, WNOHANG) == pid_) done_ = true;
      if (done_) return Out().find(text) != std::string::npos;
      usleep(20000);
    }
    return false;
  }
  void Signal(int sig) {
    if (pid_ > 0 && !done_) kill(pid_, sig);
  }
  // Waits for the end: the exit status, or minus the signal that ended the
  // run. After five minutes the run is killed.
  int Wait() {
    if (pid_ <= 0) return -1000;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (!done_) {
      if (waitpid(pid_, &status_, WNOHANG) == pid_) {
        done_ = true;
      } else if (std::chrono::steady_clock::now() > deadline) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status_, 0);
        done_ = true;
      } else {
        usleep(20000);
      }
    }
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : WIFSIGNALED(status_) ? -WTERMSIG(status_) : -1000;
  }

 private:
  static std::string Read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  pid_t pid_ = -1;
  std::string outPath_, errPath_;
  bool done_ = false;
  int status_ = 0;
};

// The command line that runs tarqo with the arguments where file
// permissions bind it as they bind any user: as root (as in CI), through
// setpriv without the capabilities that pass over them.
inline std::vector<std::string> BoundByPermissions(const std::vector<std::string>& args) {
  std::vector<std::string> argv;
  if (geteuid() == 0) argv = {"/usr/bin/setpriv", "--bounding-set", "-dac_override,-dac_read_search", "--"};
  argv.push_back(Binary());
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// Runs tarqo with the arguments, as Spawn does.
inline RunResult Tarqo(const Home& home, std::vector<std::string> args,
                       const std::map<std::string, std::string>& env = {}, const std::string& input = "",
                       const std::string& cwd = "") {
  args.insert(args.begin(), Binary());
  return Spawn(home, std::move(args), env, input, cwd);
}

// Runs the program argv[0] on a pseudo-terminal: each (wait-for, keys) step
// waits until the terminal shows the text, then types the keys. Returns
// everything shown.
inline RunResult SpawnOnPty(const Home& home, std::vector<std::string> argv,
                            const std::vector<std::pair<std::string, std::string>>& steps,
                            const std::map<std::string, std::string>& env = {}, const std::string& cwd = "") {
  RunResult r;
  std::vector<std::string> envs = Environment(home, env);
  auto cargv = CStrings(argv);
  auto cenv = CStrings(envs);
  winsize ws{};
  ws.ws_row = 24;
  ws.ws_col = 100;
  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, &ws);
  if (pid == 0) {
    if (chdir((cwd.empty() ? home.dir() : cwd).c_str()) != 0) _exit(127);
    execve(cargv[0], cargv.data(), cenv.data());
    _exit(127);
  }
  auto drain = [&](int ms) {
    pollfd p{master, POLLIN, 0};
    while (poll(&p, 1, ms) > 0) {
      char buf[4096];
      ssize_t n = read(master, buf, sizeof buf);
      if (n <= 0) return false;
      r.out.append(buf, static_cast<size_t>(n));
      ms = 0;
    }
    return true;
  };
  size_t seen = 0;
  for (const auto& [wait, keys] : steps) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    size_t at;
    while ((at = r.out.find(wait, seen)) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      if (!drain(50)) break;
    }
    if (at == std::string::npos) break;
    seen = at + wait.size();
    (void)!write(master, keys.data(), keys.size());
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int st = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    bool alive = drain(50);
    if (waitpid(pid, &st, WNOHANG) == pid) {
      drain(0);
      r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      break;
    }
    if (!alive) {
      waitpid(pid, &st, 0);
      r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      break;
    }
  }
  if (r.status == -1) {
    kill(pid, SIGKILL);
    waitpid(pid, &st, 0);
  }
  close(master);
  return r;
}

// Runs tarqo with the arguments on a pseudo-terminal, as SpawnOnPty does.
inline RunResult TarqoOnPty(const Home& home, std::vector<std::string> args,
                            const std::vector<std::pair<std::string, std::string>>& steps,
                            const std::map<std::string, std::string>& env = {}, const std::string& cwd = "") {
  args.insert(args.begin(), Binary());
  return SpawnOnPty(home, std::move(args), steps, env, cwd);
}

}  // namespace tarqo::clitest
