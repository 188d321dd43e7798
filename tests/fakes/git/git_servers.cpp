/*
 * Runs real git over HTTP and SSH on loopback ports, against bare repositories in a temporary
 * folder. GitRepos makes commits through shell commands. GitHTTPServer offers a request to the
 * test's hook, otherwise runs git-http-backend as a CGI program, and may then pad or cut the
 * answer. SSHServer starts sshd over the same repositories, so creating it also creates the shared
 * HTTP server. Both shared servers last until the process exits, when exit handlers stop sshd and
 * then remove the temporary folders.
 */
#include "fakes/git/git_servers.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "fakes/git/packs.h"

extern char** environ;

namespace tarqo::fakes {

namespace {

std::mutex tempDirsMu;
// Allocated on first use and not deleted, so the list is still there when RemoveTempDirs runs at
// exit.
std::vector<std::string>* tempDirs = nullptr;

void RemoveTempDirs() {
  std::lock_guard lock(tempDirsMu);
  std::error_code ec;
  // The error code overload keeps a folder that cannot be removed from throwing during exit.
  for (const std::string& d : *tempDirs) std::filesystem::remove_all(d, ec);
}

}  // namespace

// mkdtemp replaces the six X's in place, so pattern ends up holding the real path. An empty TMPDIR
// counts as unset. The exit handler is registered once, by the first call that succeeds.
std::string TempDir(const std::string& prefix) {
  const char* t = std::getenv("TMPDIR");
  std::string pattern = std::string(t && *t ? t : "/tmp") + "/" + prefix + "XXXXXX";
  if (!mkdtemp(pattern.data())) {
    ADD_FAILURE() << "mkdtemp failed";
    return "";
  }
  std::lock_guard lock(tempDirsMu);
  if (!tempDirs) {
    tempDirs = new std::vector<std::string>;
    std::atexit(RemoveTempDirs);
  }
  tempDirs->push_back(pattern);
  return pattern;
}

namespace {

void WriteFile(const std::string& path, const std::string& data, mode_t mode = 0644) {
  std::ofstream(path, std::ios::binary) << data;
  // Set after the write, so the final mode does not depend on the umask.
  chmod(path.c_str(), mode);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A single quote cannot appear inside single quotes in the shell, so it closes the string, adds an
// escaped quote and opens it again: it's becomes 'it'\''s'.
std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

// The address leaves the port at 0, so bind picks a free one and getsockname reads it back. The
// socket is closed again so that another program can bind that number.
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

bool Accepts(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

// Runs a program with the environment and input; gives its standard output.
std::string RunCGI(const std::vector<std::string>& env, const std::string& input) {
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) return "";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  // The child must not keep the parent's ends: with a copy of in[1] open it would not see the end
  // of its own input.
  posix_spawn_file_actions_addclose(&fa, in[1]);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const char* prog = "/usr/lib/git-core/git-http-backend";
  char* argv[] = {const_cast<char*>(prog), nullptr};
  pid_t pid = 0;
  int rc = posix_spawn(&pid, prog, &fa, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // The parent drops the child's ends. While it held out[1], the read loop below would not reach
  // end of file.
  close(in[0]);
  close(out[1]);
  if (rc != 0) {
    close(in[1]);
    close(out[0]);
    return "";
  }
  // Input is written from a second thread while this one reads. Doing one after the other could
  // deadlock once both pipes are full, with the child blocked on output and the parent on input.
  std::thread writer([&] {
    size_t off = 0;
    while (off < input.size()) {
      ssize_t n = write(in[1], input.data() + off, input.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    // Closing the pipe is what tells the child that its input has ended.
    close(in[1]);
  });
  std::string output;
  char buf[65536];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof buf)) > 0) output.append(buf, static_cast<size_t>(n));
  close(out[0]);
  writer.join();
  int status = 0;
  // Reaps the child so that it does not stay a zombie; its exit status does not affect the result.
  waitpid(pid, &status, 0);
  return output;
}

// A progress packet of the side band of exactly size bytes (at least 6).
std::string ProgressPackets(int64_t size) {
  std::string out;
  while (size > 0) {
    int64_t n = std::min<int64_t>(size, 65520);
    // A packet needs 4 length digits, a band byte and at least one dot, so a remainder of 1 to 5
    // bytes could not be written. Size 65523 would leave 3 after a full packet; taking 65514
    // instead leaves 9.
    if (size - n > 0 && size - n < 6) n -= 6;
    char head[8];
    std::snprintf(head, sizeof head, "%04x", static_cast<unsigned>(n));
    out += head;
    // Band 2 carries progress text, which a client keeps apart from the pack data in band 1.
    out += '\x02';
    out += std::string(static_cast<size_t>(n - 5), '.');
    size -= n;
  }
  return out;
}

}  // namespace

// With set -e the first failing command in a sequence fails the whole call, which is reported as a
// test failure and gives an empty string. Error output is mixed into the result, and trailing
// newlines are dropped so that a printed hash can go straight into the next command.
std::string Sh(const std::string& command) {
  std::string full = "set -e; " + command;
  FILE* p = popen(("/bin/sh -c " + Quote(full) + " 2>&1").c_str(), "r");
  if (!p) {
    ADD_FAILURE() << "popen failed";
    return "";
  }
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int status = pclose(p);
  if (status != 0) {
    ADD_FAILURE() << "command failed: " << command << "\n" << out;
    return "";
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

GitRepos::GitRepos() : root_(TempDir("tarqo-git-repos-")) {}

// The repository path is quoted but args goes to the shell as it is, so the caller quotes what
// needs it.
std::string GitRepos::Git(const std::string& name, const std::string& args) const {
  return Sh("git --git-dir=" + Quote(Path(name)) + " " + args);
}

// Builds the commit from git's low-level commands with a private index and no checkout. The index
// starts empty, so the tree holds just the given files and nothing is carried over from the
// parent. Fixed names and dates make the hash depend on the arguments and the branch tip alone.
std::string GitRepos::Commit(const std::string& name, const std::string& branch, const Files& files,
                             const std::string& message, int64_t time) {
  std::string repo = Path(name);
  struct stat st;
  if (stat(repo.c_str(), &st) != 0) Sh("git init -q --bare -b main " + Quote(repo));
  std::string work = TempDir("tarqo-git-work-");
  std::string index = work + "/index";
  std::string env = "GIT_DIR=" + Quote(repo) + " GIT_INDEX_FILE=" + Quote(index) +
                    " GIT_AUTHOR_NAME=t GIT_AUTHOR_EMAIL=t@example.com GIT_COMMITTER_NAME=t"
                    " GIT_COMMITTER_EMAIL=t@example.com GIT_AUTHOR_DATE='" +
                    std::to_string(time) + " +0000' GIT_COMMITTER_DATE='" + std::to_string(time) + " +0000' ";
  std::string info;
  int i = 0;
  for (const auto& [path, content] : files) {
    // Contents go into numbered files, so folders in path need not be created; the index entry
    // below gives the blob its real path.
    std::string f = work + "/f" + std::to_string(i++);
    WriteFile(f, content);
    std::string blob = Sh(env + "git hash-object -w " + Quote(f));
    info += "100644 " + blob + "\t" + path + "\n";
  }
  WriteFile(work + "/info", info);
  Sh(env + "git update-index --add --index-info < " + Quote(work + "/info"));
  std::string tree = Sh(env + "git write-tree");
  // A branch that does not exist yet makes rev-parse fail; "|| true" keeps Sh from reporting that,
  // and the empty result means a commit without a parent.
  std::string parent = Sh(env + "git rev-parse -q --verify refs/heads/" + branch + " || true");
  std::string commit = Sh(env + "git commit-tree " + tree + (parent.empty() ? "" : " -p " + parent) + " -m " +
                          Quote(message));
  Sh(env + "git update-ref refs/heads/" + branch + " " + commit);
  Sh("rm -rf " + Quote(work));
  return commit;
}

struct GitHTTPServer::Impl {
  httplib::Server server;
  int port = 0;
  std::thread thread;
  mutable std::mutex mu;
  std::function<std::optional<HTTPHookReply>(const HTTPRequestRecord&)> hook;
  // For cutAfter and padTotal a negative value means off; 0 is a real setting.
  int64_t cutAfter = -1;
  int64_t padTotal = -1;
  // Response bytes recorded since the last ClearRequests, from which the padding works out how
  // much is missing.
  int64_t bytesSinceClear = 0;
  std::vector<HTTPRequestRecord> requests;
};

// Not deleted, because the detached server thread goes on using Impl until the process ends.
GitHTTPServer& GitHTTPServer::Shared() {
  static auto* s = new GitHTTPServer();
  return *s;
}

GitHTTPServer::GitHTTPServer() : impl_(new Impl()) {
  Impl* impl = impl_;
  const std::string root = repos_.Root();
  auto handle = [impl, root](const httplib::Request& req, httplib::Response& res) {
    HTTPRequestRecord rec;
    rec.method = req.method;
    rec.host = req.get_header_value("Host");
    rec.path = req.path;
    for (const auto& [k, v] : req.params) rec.query += (rec.query.empty() ? "" : "&") + k + "=" + v;
    rec.authorization = req.get_header_value("Authorization");
    rec.tenant = req.get_header_value("Tarqo-Tenant");
    rec.body = req.body;
    std::function<std::optional<HTTPHookReply>(const HTTPRequestRecord&)> hook;
    int64_t cut, pad, before;
    {
      // The settings are copied and the lock released before the hook or git runs. A hook can
      // therefore call the server's own methods without deadlock, and a slow request does not hold
      // up others.
      std::lock_guard<std::mutex> lock(impl->mu);
      hook = impl->hook;
      cut = impl->cutAfter;
      pad = impl->padTotal;
      before = impl->bytesSinceClear;
    }
    // Runs once on each way out of the handler, before the answer is sent, so a request shows up
    // in Requests() once its answer has been prepared.
    auto record = [&](int64_t bytes) {
      std::lock_guard<std::mutex> lock(impl->mu);
      rec.responseBytes = bytes;
      impl->bytesSinceClear += bytes;
      impl->requests.push_back(rec);
    };
    if (hook) {
      // A hook that returns no value lets the request go on to git.
      if (auto reply = hook(rec)) {
        res.status = reply->status;
        // set_content sets the content type itself, so that header is taken out of the list
        // instead of being set twice.
        std::string type = "text/plain";
        for (const auto& [k, v] : reply->headers) {
          if (k == "Content-Type") type = v;
          else res.set_header(k, v);
        }
        res.set_content(reply->body, type);
        record(static_cast<int64_t>(reply->body.size()));
        return;
      }
    }
    // This is the child's whole environment. HOME points at the repositories' root, which keeps
    // the user's own git settings out, and the GIT_CONFIG variables switch on pushes over HTTP.
    std::vector<std::string> env = {
        "GIT_PROJECT_ROOT=" + root,
        "GIT_HTTP_EXPORT_ALL=1",
        "REQUEST_METHOD=" + req.method,
        "PATH_INFO=" + req.path,
        "QUERY_STRING=" + rec.query,
        "CONTENT_TYPE=" + req.get_header_value("Content-Type"),
        "CONTENT_LENGTH=" + std::to_string(req.body.size()),
        "HTTP_CONTENT_ENCODING=" + req.get_header_value("Content-Encoding"),
        "GIT_CONFIG_COUNT=1",
        "GIT_CONFIG_KEY_0=http.receivepack",
        "GIT_CONFIG_VALUE_0=true",
        "PATH=/usr/bin:/bin",
        "HOME=" + root,
    };
    std::string out = RunCGI(env, req.body);
    size_t split = out.find("\r\n\r\n");
    // Length of the blank line that separates headers from body: 4 with CRLF, 2 when only LF is
    // found.
    size_t skip = 4;
    if (split == std::string::npos) {
      split = out.find("\n\n");
      skip = 2;
    }
    if (split == std::string::npos) {
      res.status = 500;
      res.set_content("bad CGI output", "text/plain");
      record(14);
      return;
    }
    std::string head = out.substr(0, split);
    std::string body = out.substr(split + skip);
    std::string contentType = "text/plain";
    std::istringstream lines(head);
    std::string line;
    res.status = 200;
    while (std::getline(lines, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string key = line.substr(0, colon), value = line.substr(colon + 1);
      while (!value.empty() && value[0] == ' ') value.erase(0, 1);
      // CGI passes the status as a header: "404 Not Found" gives 404, and without one the 200 set
      // above stays.
      if (key == "Status") res.status = std::atoi(value.c_str());
      else if (key == "Content-Type") contentType = value;
      else res.set_header(key, value);
    }
    const bool pack = req.path.size() >= 16 && req.path.compare(req.path.size() - 16, 16, "/git-upload-pack") == 0;
    if (pack && pad >= 0 && body.size() >= 4 && body.compare(body.size() - 4, 4, "0000") == 0) {
      // With a total of 1000, 300 bytes already recorded and a body of 500, 200 are missing. They
      // go in before the closing "0000" flush, since the client stops reading there. Less than 6
      // missing bytes cannot form a packet, so the body stays as it is.
      int64_t missing = pad - before - static_cast<int64_t>(body.size());
      if (missing >= 6) body.insert(body.size() - 4, ProgressPackets(missing));
    }
    record(static_cast<int64_t>(body.size()));
    if (pack && cut >= 0) {
      // Shared ownership keeps the body alive, because the provider is called after this handler
      // has returned.
      auto shared = std::make_shared<std::string>(std::move(body));
      res.set_content_provider(shared->size(), contentType,
                               [shared, cut](size_t offset, size_t length, httplib::DataSink& sink) {
                                 // The full size has been announced, so giving up at cut leaves
                                 // the client with a broken transfer. With a body of 1000 and a
                                 // cut of 600, bytes 0 to 599 are sent and the call at offset 600
                                 // fails; a cut at or beyond the size sends everything.
                                 if (static_cast<int64_t>(offset) >= cut) return false;
                                 size_t n = std::min<size_t>(length, static_cast<size_t>(cut) - offset);
                                 sink.write(shared->data() + offset, n);
                                 return true;
                               });
      return;
    }
    res.set_content(body, contentType);
  };
  impl->server.Get(".*", handle);
  impl->server.Post(".*", handle);
  impl->port = impl->server.bind_to_any_port("127.0.0.1");
  impl->thread = std::thread([impl] { impl->server.listen_after_bind(); });
  impl->thread.detach();
  while (!impl->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

std::string GitHTTPServer::URL() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

void GitHTTPServer::SetHook(std::function<std::optional<HTTPHookReply>(const HTTPRequestRecord&)> hook) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->hook = std::move(hook);
}

void GitHTTPServer::SetCutAfter(int64_t bytes) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->cutAfter = bytes;
}

void GitHTTPServer::SetPadTotal(int64_t total) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->padTotal = total;
}

// Turns off the hook, the cut and the padding but keeps the recorded requests and the byte count,
// which ClearRequests empties.
void GitHTTPServer::Reset() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->hook = nullptr;
  impl_->cutAfter = -1;
  impl_->padTotal = -1;
}

std::vector<HTTPRequestRecord> GitHTTPServer::Requests() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->requests;
}

void GitHTTPServer::ClearRequests() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->requests.clear();
  impl_->bytesSinceClear = 0;
}

namespace {
// Kept outside the class because an exit handler takes no arguments.
int sshdPid = 0;
void StopSSHD() {
  // A pid of 0 would make kill signal the whole process group.
  if (sshdPid > 0) {
    kill(sshdPid, SIGTERM);
    waitpid(sshdPid, nullptr, 0);
  }
}
}  // namespace

SSHServer& SSHServer::Shared() {
  static auto* s = new SSHServer();
  return *s;
}

SSHServer::SSHServer() {
  root_ = GitHTTPServer::Shared().Repos().Root();
  dir_ = TempDir("tarqo-sshd-");
  struct passwd* pw = getpwuid(getuid());
  user_ = pw ? pw->pw_name : "root";
  Sh("ssh-keygen -q -t ed25519 -N '' -f " + Quote(dir_ + "/host_key"));
  Sh("ssh-keygen -q -t ed25519 -N '' -f " + Quote(dir_ + "/client_key"));
  clientKey_ = ReadFile(dir_ + "/client_key");
  Sh("cp " + Quote(dir_ + "/client_key.pub") + " " + Quote(dir_ + "/authorized_keys"));
  std::string fp = Sh("ssh-keygen -l -E sha256 -f " + Quote(dir_ + "/host_key.pub"));
  // ssh-keygen prints the key size, the fingerprint and a comment, so the text from "SHA256:" up
  // to the next space is the fingerprint alone.
  size_t a = fp.find("SHA256:");
  fingerprint_ = fp.substr(a, fp.find(' ', a) - a);
  port_ = FreePort();
  // StrictModes is off because sshd would otherwise check the ownership and modes of the folders
  // above authorized_keys.
  WriteFile(dir_ + "/sshd_config",
            "ListenAddress 127.0.0.1\nPort " + std::to_string(port_) + "\nHostKey " + dir_ +
                "/host_key\nPidFile " + dir_ + "/sshd.pid\nAuthorizedKeysFile " + dir_ +
                "/authorized_keys\nStrictModes no\nUsePAM no\nPermitRootLogin prohibit-password\n"
                "PasswordAuthentication no\nKbdInteractiveAuthentication no\nPrintMotd no\nUseDNS no\n"
                "LogLevel ERROR\n");
  // When started as root, sshd wants its privilege separation folder; one that is already there
  // does no harm.
  if (geteuid() == 0) mkdir("/run/sshd", 0755);
  const char* prog = "/usr/sbin/sshd";
  std::string cfg = dir_ + "/sshd_config";
  std::string log = dir_ + "/sshd.log";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // -D keeps sshd in the foreground, so the spawned pid is the daemon itself and can be stopped
  // and waited for. -e sends its log to standard error, which goes to the file quoted when the
  // start fails.
  char* argv[] = {const_cast<char*>(prog), const_cast<char*>("-D"), const_cast<char*>("-e"),
                  const_cast<char*>("-f"),  cfg.data(),                nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, prog, &fa, nullptr, argv, environ) != 0) ADD_FAILURE() << "cannot start sshd";
  posix_spawn_file_actions_destroy(&fa);
  pid_ = sshdPid = pid;
  // Exit handlers run in reverse order. TempDir registered its own earlier, so sshd is stopped
  // before its folder is removed.
  std::atexit(StopSSHD);
  // Waits for the port to accept connections, up to 2000 tries 5 ms apart, about ten seconds.
  for (int i = 0; i < 2000 && !Accepts(port_); i++) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (!Accepts(port_)) ADD_FAILURE() << "sshd did not start: " << ReadFile(log);
}

// root_ follows the port directly, so it must be an absolute path for its leading slash to end the
// port number.
std::string SSHServer::URL(const std::string& name) const {
  return "ssh://" + user_ + "@127.0.0.1:" + std::to_string(port_) + root_ + "/" + name + ".git";
}

// The new key is appended, so keys handed out earlier still work, and sshd reads the file at
// login, so it needs no restart. The lock keeps key numbers unique and appended lines whole. A
// command, if given, is run by sshd in place of what the client asks for.
std::string SSHServer::NewClientKey(const std::string& passphrase, const std::string& command) {
  static std::mutex mu;
  std::lock_guard lock(mu);
  const std::string key = dir_ + "/client_key_" + std::to_string(++keys_);
  Sh("ssh-keygen -q -t ed25519 -N " + Quote(passphrase) + " -f " + Quote(key));
  std::string line;
  if (!command.empty()) {
    // authorized_keys takes the option's value in double quotes, \" for one.
    line = "command=\"";
    for (char c : command) line += c == '"' ? std::string("\\\"") : std::string(1, c);
    line += "\" ";
  }
  line += ReadFile(key + ".pub");
  std::ofstream(dir_ + "/authorized_keys", std::ios::app) << line;
  return ReadFile(key);
}

// Gives a shell command that plays the server's side of a fetch: it prints the advertisement,
// reads the request up to the line with "done", then prints the canned answer. Its files stay
// until the process exits, so the command can be run repeatedly.
std::string UploadPackCommand(const std::string& commit, const std::string& answer, bool sideband) {
  const std::string dir = TempDir("tarqo-upload-pack-");
  const std::string caps = std::string("multi_ack_detailed ") + (sideband ? "side-band-64k " : "") +
                           "ofs-delta symref=HEAD:refs/heads/main";
  // Capabilities follow a NUL byte in the first packet. The byte is built as a string of length 1
  // because a literal would end at it.
  WriteFile(dir + "/advertisement", PktLine(commit + " HEAD" + std::string(1, '\0') + caps + "\n") +
                                        PktLine(commit + " refs/heads/main\n") + "0000");
  WriteFile(dir + "/answer", answer);
  // The request ends with a flush and "0009done\n" (no want line holds "done").
  return "cat " + Quote(dir + "/advertisement") + "; sed -n '/done/q'; cat " + Quote(dir + "/answer");
}

}  // namespace tarqo::fakes
