// Git servers for tests, started once per test program and shared by its
// tests: git http-backend as a CGI behind a cpp-httplib server on 127.0.0.1,
// and a throwaway sshd on 127.0.0.1 that lets the test's own user in with a
// key made here. Both serve the bare repositories under Root().
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tarqo::fakes {

// Runs a shell command; fails the calling test (and returns "") when it fails.
std::string Sh(const std::string& command);

// A new directory "<TMPDIR>/<prefix>XXXXXX", removed with its contents when
// the program exits.
std::string TempDir(const std::string& prefix);

// A file of a commit made by GitRepos::Commit.
using Files = std::map<std::string, std::string>;

class GitRepos {
 public:
  // Bare repositories in a fresh temporary directory.
  GitRepos();
  const std::string& Root() const { return root_; }
  // Makes (or reuses) the bare repository "<name>.git" and commits the files
  // as the whole tree of branch (a new root commit unless the branch exists,
  // then a child). Gives the commit's hash.
  std::string Commit(const std::string& name, const std::string& branch, const Files& files,
                     const std::string& message = "change", int64_t time = 1700000000);
  // The repository's path.
  std::string Path(const std::string& name) const { return root_ + "/" + name + ".git"; }
  // Runs git in the repository.
  std::string Git(const std::string& name, const std::string& args) const;

 private:
  std::string root_;
};

struct HTTPRequestRecord {
  std::string method;
  std::string host;  // the Host header
  std::string path;
  std::string query;
  std::string authorization;
  std::string tenant;
  std::string body;
  int64_t responseBytes = 0;
};

// What a hook decides for one request: answer in place of git (status and
// body), or let git answer.
struct HTTPHookReply {
  int status = 0;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // e.g. Location, Content-Type (else text/plain)
};

class GitHTTPServer {
 public:
  // The one server of the test program, started on first use.
  static GitHTTPServer& Shared();

  std::string URL() const;  // "http://127.0.0.1:<port>"
  GitRepos& Repos() { return repos_; }

  // Answers requests that the hook takes (a reply with a status) in place of git.
  void SetHook(std::function<std::optional<HTTPHookReply>(const HTTPRequestRecord&)> hook);
  // Cuts the connection after that many bytes of each upload-pack result; -1 never.
  void SetCutAfter(int64_t bytes);
  // Pads the upload-pack result with progress packets so that the response
  // bodies since the last ClearRequests() add up to exactly total bytes; -1 never.
  void SetPadTotal(int64_t total);
  // Removes hooks, cuts and padding.
  void Reset();
  std::vector<HTTPRequestRecord> Requests() const;
  void ClearRequests();

 private:
  GitHTTPServer();
  struct Impl;
  Impl* impl_;
  GitRepos repos_;
};

class SSHServer {
 public:
  // The one sshd of the test program, started on first use over the
  // repositories of GitHTTPServer::Shared().
  static SSHServer& Shared();

  int Port() const { return port_; }
  // "ssh://<user>@127.0.0.1:<port>/<root>/<name>.git"
  std::string URL(const std::string& name) const;
  const std::string& User() const { return user_; }
  // The client key that the server accepts (OpenSSH text).
  const std::string& ClientKey() const { return clientKey_; }
  // The server's host key fingerprint, "SHA256:...".
  const std::string& HostFingerprint() const { return fingerprint_; }
  // A new client key (OpenSSH text) that the server accepts from now on,
  // encrypted with the passphrase unless it is empty. With a command, every
  // login with the key runs it (sh) in place of the one the client asked
  // for, which it finds in SSH_ORIGINAL_COMMAND.
  std::string NewClientKey(const std::string& passphrase = "", const std::string& command = "");

 private:
  SSHServer();
  int port_ = 0;
  int pid_ = 0;
  int keys_ = 0;
  std::string dir_, user_, clientKey_, fingerprint_, root_;
};

// A command for SSHServer::NewClientKey that plays upload-pack for one
// commit (40 hexadecimal digits) named HEAD and refs/heads/main: it
// advertises them (side band offered or not), waits for the end of the
// client's request ("done") and sends the answer as it is
// (UploadPackAnswer).
std::string UploadPackCommand(const std::string& commit, const std::string& answer, bool sideband = true);

}  // namespace tarqo::fakes
