#include "fakes/postgres.h"

#include "fakes/loopback.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <vector>

namespace tarqo::fakes {

namespace {

constexpr const char* kBinDir = "/usr/lib/postgresql/15/bin";

// A port that was free a moment ago on 127.0.0.1.
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  int port = 0;
  socklen_t len = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  close(fd);
  return port;
}

std::string Tail(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string s = ss.str();
  if (s.size() > 2000) s = "..." + s.substr(s.size() - 2000);
  return s;
}

// Runs a server program with its output appended to logPath; as root through
// runuser, since initdb and the server refuse to run as root. The exit
// status, or -1 when it could not run.
int Run(std::vector<std::string> argv, const std::string& logPath) {
  if (geteuid() == 0) argv.insert(argv.begin(), {"/usr/sbin/runuser", "-u", "postgres", "--"});
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    int fd = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
      close(fd);
    }
    int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, 0);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string SafeName(const std::string& hint) {
  std::string out;
  for (char c : hint) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_') out += c;
    else if (c >= 'A' && c <= 'Z') out += static_cast<char>(c - 'A' + 'a');
  }
  if (out.empty() || (out[0] >= '0' && out[0] <= '9')) out = "db_" + out;
  return out.substr(0, 40);
}

std::mutex& Mu() {
  static std::mutex* mu = new std::mutex;
  return *mu;
}

}  // namespace

Postgres* Postgres::Shared(std::string* why) {
  std::lock_guard lock(Mu());
  static Postgres* shared = nullptr;
  static std::string failure;
  if (shared) return shared;
  if (!failure.empty()) {
    *why = failure;
    return nullptr;
  }
  auto* pg = new Postgres();
  failure = pg->Start();
  if (!failure.empty()) {
    *why = failure;
    return nullptr;
  }
  shared = pg;
  std::atexit([] { shared->Stop(); });
  return shared;
}

std::string Postgres::Start() {
  std::string initdb = std::string(kBinDir) + "/initdb", pgctl = std::string(kBinDir) + "/pg_ctl";
  for (const auto& p : {initdb, pgctl}) {
    if (access(p.c_str(), X_OK) != 0)
      return "PostgreSQL server program " + p + " not found (install the postgresql-15 package)";
  }
  // Under /tmp: the server's user cannot pass root's private build and temp folders.
  char tmpl[] = "/tmp/tarqo-pg.XXXXXX";
  if (!mkdtemp(tmpl)) return "cannot make a directory under /tmp for PostgreSQL";
  dir_ = tmpl;
  ownerPid_ = getpid();
  if (geteuid() == 0) {
    passwd* pw = getpwnam("postgres");
    if (!pw) return "running as root but there is no user postgres to run the server as";
    if (chown(dir_.c_str(), pw->pw_uid, pw->pw_gid) != 0) return "cannot give " + dir_ + " to the user postgres";
  } else {
    chmod(dir_.c_str(), 0700);
  }
  std::string log = dir_ + "/setup.log";
  if (Run({initdb, "-D", dir_ + "/data", "-U", "postgres", "-A", "trust", "--no-sync", "-E", "UTF8",
           "--locale=C.UTF-8"},
          log) != 0)
    return "initdb failed:\n" + Tail(log);
  for (int attempt = 0; attempt < 5; attempt++) {
    port_ = FreePort();
    std::string opts = "-c listen_addresses=127.0.0.1 -p " + std::to_string(port_) + " -k " + dir_ +
                       " -c fsync=off -c synchronous_commit=off -c full_page_writes=off -c max_connections=200";
    if (Run({pgctl, "-D", dir_ + "/data", "-l", dir_ + "/server.log", "-w", "-t", "60", "-o", opts, "start"}, log) ==
        0)
      return "";
  }
  return "pg_ctl could not start the server:\n" + Tail(dir_ + "/server.log");
}

void Postgres::Stop() {
  // A forked child (a death test) must leave the parent's cluster alone.
  if (getpid() != ownerPid_) return;
  Run({std::string(kBinDir) + "/pg_ctl", "-D", dir_ + "/data", "-m", "immediate", "stop"}, "/dev/null");
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string Postgres::URL(const std::string& database, const std::string& user, const std::string& password) const {
  std::string auth = user;
  if (!password.empty()) auth += ":" + password;
  return "postgres://" + auth + "@127.0.0.1:" + std::to_string(port_) + "/" + database + "?sslmode=disable";
}

std::string Postgres::DatabaseOf(const std::string& url) {
  std::string db = url.substr(url.rfind('/') + 1);
  return db.substr(0, db.find('?'));
}

std::string Postgres::NewDatabase(const std::string& hint, std::string* why, const std::string& options) {
  std::string name;
  {
    std::lock_guard lock(Mu());
    name = SafeName(hint) + "_" + std::to_string(++databases_);
  }
  std::string err = Exec("postgres", "CREATE DATABASE " + name + (options.empty() ? "" : " " + options));
  if (!err.empty()) {
    *why = "cannot create database " + name + ": " + err;
    return "";
  }
  return URL(name);
}

std::string Postgres::Exec(const std::string& database, const std::string& sql) const {
  PGconn* c = PQconnectdb(URL(database).c_str());
  std::string err;
  if (PQstatus(c) != CONNECTION_OK) {
    err = PQerrorMessage(c);
  } else {
    PGresult* r = PQexec(c, sql.c_str());
    ExecStatusType st = PQresultStatus(r);
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) err = PQresultErrorMessage(r);
    PQclear(r);
  }
  PQfinish(c);
  return err;
}

SilentPostgres::SilentPostgres() {
  fd_ = ListenOnLoopback(port_);
  if (fd_ < 0) return;
  thread_ = std::thread([this] { Serve(); });
}

SilentPostgres::~SilentPostgres() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) close(fd_);
}

std::string SilentPostgres::URL() const {
  return "postgres://postgres@127.0.0.1:" + std::to_string(port_) + "/silent?sslmode=disable&gssencmode=disable";
}

void SilentPostgres::Serve() {
  // Per connection, what it sent before its startup message was whole.
  std::map<int, std::string> pending;
  std::map<int, bool> greeted;
  while (!stop_) {
    std::vector<pollfd> fds{{fd_, POLLIN, 0}};
    for (const auto& [c, _] : pending) fds.push_back({c, POLLIN, 0});
    if (poll(fds.data(), fds.size(), 50) <= 0) continue;
    if (fds[0].revents & POLLIN) {
      int c = accept(fd_, nullptr, nullptr);
      if (c >= 0) pending[c];
    }
    for (size_t i = 1; i < fds.size(); i++) {
      if (!fds[i].revents) continue;
      int c = fds[i].fd;
      char buf[4096];
      ssize_t n = read(c, buf, sizeof buf);
      if (n <= 0) {
        close(c);
        pending.erase(c);
        greeted.erase(c);
        continue;
      }
      if (greeted[c]) continue;
      std::string& in = pending[c];
      in.append(buf, static_cast<size_t>(n));
      if (in.size() < 4) continue;
      uint32_t want = (uint32_t(uint8_t(in[0])) << 24) | (uint32_t(uint8_t(in[1])) << 16) |
                      (uint32_t(uint8_t(in[2])) << 8) | uint32_t(uint8_t(in[3]));
      if (in.size() < want) continue;
      // AuthenticationOk, then ReadyForQuery (idle); nothing after that.
      static const char kHello[] = {'R', 0, 0, 0, 8, 0, 0, 0, 0, 'Z', 0, 0, 0, 5, 'I'};
      if (write(c, kHello, sizeof kHello) == static_cast<ssize_t>(sizeof kHello)) logins_++;
      greeted[c] = true;
      in.clear();
    }
  }
  for (const auto& [c, _] : pending) close(c);
}

}  // namespace tarqo::fakes
