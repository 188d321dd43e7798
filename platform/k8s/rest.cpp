/*
 * Sends HTTP requests to an API server and supplies their credentials, including those printed by
 * an external plugin. Do reads a whole answer on top of Stream, and Stream hands each attempt to
 * send, which builds the URL, the headers and the TLS options anew. With an exec plugin
 * configured, send asks the execAuthenticator, which runs the plugin through RunExecPlugin only
 * when it has no valid cached credential. A 401 drops that cache and Stream tries once more. The
 * cache is shared by the requests of one client and guarded by a mutex.
 */
#include "k8s/rest.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <thread>

#include "json/decode.h"
#include "k8s/logger.h"
#include "k8s/status.h"
#include "nethttp/curl_transport.h"
#include "nethttp/io.h"
#include "utils/open_files.h"
#include "utils/osfile.h"
#include "utils/sprintf.h"
#include "utils/time/clock.h"

extern char** environ;

namespace kube {

using tarqo::Error;
using tarqo::Errorf;
using tarqo::Result;
namespace json = tarqo::json;

// The cached credential of an exec plugin, shared by the requests of a client.
class execAuthenticator {
 public:
  execAuthenticator(ExecConfig exec, Config cluster) : exec_(std::move(exec)), cluster_(std::move(cluster)) {}

  // The cached credential, or the plugin's new one: one request runs the
  // plugin at a time, and both waits (for another request's run, and for
  // its own) end with ctx.
  Result<ExecCredential> Get(const tarqo::Context& ctx) {
    std::unique_lock lock(mu_);
    // The end of ctx does not wake a condition variable, so the wait is cut into steps of 50 ms
    // and ctx is looked at between them.
    while (running_) {
      if (Error err = ctx.Err()) return err;
      done_.wait_for(lock, std::chrono::milliseconds(50));
    }
    // A credential without an expiration stays valid until Invalidate drops it.
    if (cached_ && (!cached_->expiration || tarqo::time::Now().Before(*cached_->expiration))) return *cached_;
    running_ = true;
    // The plugin may take long, so the lock is free while it runs: waiting requests can then
    // notice the end of their own ctx. running_ keeps a second run from starting.
    lock.unlock();
    auto c = RunExecPlugin(ctx, exec_, cluster_);
    lock.lock();
    running_ = false;
    // A failed run is not cached; the next request that wakes finds no valid credential and runs
    // the plugin itself.
    if (c.ok()) cached_ = *c;
    done_.notify_all();
    return c;
  }
  // After a 401 the next request runs the plugin again.
  void Invalidate() {
    std::lock_guard lock(mu_);
    cached_.reset();
  }

 private:
  std::mutex mu_;
  std::condition_variable done_;
  bool running_ = false;
  ExecConfig exec_;
  Config cluster_;
  std::optional<ExecCredential> cached_;
};

namespace {

Result<std::string> pemOf(const std::string& data, const std::string& file) {
  // Inline data wins over the file; with neither, the result is empty and no error.
  if (!data.empty() || file.empty()) return data;
  return tarqo::ReadFile(file);
}

bool allowedExecVersion(std::string_view v) {
  return v == "client.authentication.k8s.io/v1" || v == "client.authentication.k8s.io/v1beta1";
}

}  // namespace

Result<std::shared_ptr<RESTClient>> RESTClient::New(Config config) {
  // Roots given and not to be used: kubectl refuses the contradiction.
  if (config.tls.insecure && (!config.tls.caData.empty() || !config.tls.caFile.empty())) {
    return Errorf("specifying a root certificates file with the insecure flag is not allowed");
  }
  std::shared_ptr<RESTClient> c(new RESTClient());
  auto ca = pemOf(config.tls.caData, config.tls.caFile);
  if (!ca.ok()) return ca.error();
  auto cert = pemOf(config.tls.certData, config.tls.certFile);
  if (!cert.ok()) return cert.error();
  auto key = pemOf(config.tls.keyData, config.tls.keyFile);
  if (!key.ok()) return key.error();
  // Checked here so that a wrong version fails when the client is built, not at its first request.
  if (config.exec && !allowedExecVersion(config.exec->apiVersion)) {
    return Errorf("exec plugin: invalid apiVersion %q", config.exec->apiVersion);
  }
  c->caPEM_ = std::move(*ca);
  c->certPEM_ = std::move(*cert);
  c->keyPEM_ = std::move(*key);
  c->base_ = DefaultServerURL(config);
  while (!c->base_.empty() && c->base_.back() == '/') c->base_.pop_back();
  // The authenticator takes a copy of config, so it has to be made before config is moved from on
  // the next line.
  if (config.exec) c->exec_ = std::make_shared<execAuthenticator>(*config.exec, config);
  c->config_ = std::move(config);
  return c;
}

Result<std::unique_ptr<nethttp::Response>> RESTClient::send(const Context& ctx, const RestRequest& r,
                                                           bool* usedExec) const {
  std::string url = base_ + r.path;
  // Names and values are both escaped: a label selector "a=b" becomes "?labelSelector=a%3Db".
  for (size_t i = 0; i < r.query.size(); i++) {
    url += (i == 0 ? "?" : "&") + nethttp::QueryEscape(r.query[i].first) + "=" + nethttp::QueryEscape(r.query[i].second);
  }
  auto req = nethttp::MakeRequest(ctx, r.method, url, r.body);
  if (!req.ok()) return req.error();
  req->header.Set("Accept", r.accept);
  if (!r.contentType.empty()) req->header.Set("Content-Type", r.contentType);
  req->header.Set("User-Agent", config_.userAgent.empty() ? "tarqo" : config_.userAgent);
  // A watch may rightly stay silent: its reader watches it (the HTTP layer
  // would end it at its default idle deadline).
  req->deadlines.idle = r.watch ? nethttp::Deadlines::None : config_.idleTimeout;

  nethttp::CurlTransport::Options opts;
  opts.caPEM = caPEM_;
  opts.insecureSkipVerify = config_.tls.insecure;
  opts.serverName = config_.tls.serverName;
  opts.certPEM = certPEM_;
  opts.keyPEM = keyPEM_;
  *usedExec = false;
  // One source for the credential is used per request, in this order: exec plugin, bearer token,
  // user name and password.
  if (exec_) {
    auto cred = exec_->Get(ctx);
    if (!cred.ok()) return Errorf("getting credentials: %w", cred.error());
    *usedExec = true;
    if (!cred->token.empty()) {
      req->header.Set("Authorization", "Bearer " + cred->token);
    } else {
      // A plugin that gives no token gave a certificate and key, which take the place of the
      // configured pair for this request.
      opts.certPEM = cred->clientCertificateData;
      opts.keyPEM = cred->clientKeyData;
    }
  } else if (!config_.bearerTokenFile.empty() || !config_.bearerToken.empty()) {
    // The configured token serves as fallback when the file cannot be read.
    std::string token = config_.bearerToken;
    if (!config_.bearerTokenFile.empty()) {
      // The file is read again at each request: the kubelet rotates it.
      if (auto t = tarqo::ReadFile(config_.bearerTokenFile); t.ok()) token = std::move(*t);
    }
    while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
    if (!token.empty()) req->header.Set("Authorization", "Bearer " + token);
  } else if (!config_.username.empty() || !config_.password.empty()) {
    req->header.Set("Authorization", "Basic " + nethttp::Base64Encode(config_.username + ":" + config_.password));
  }
  nethttp::CurlTransport transport(std::move(opts));
  auto resp = transport.RoundTrip(*req);
  if (!resp.ok()) return Errorf("%s %q: %w", r.method == "GET" ? "Get" : r.method, url, resp.error());
  return resp;
}

void RESTClient::logWarnings(const nethttp::Response& resp) const {
  if (config_.suppressWarnings) return;
  const auto& values = resp.header.Values("Warning");
  if (values.empty()) return;
  auto logger = GetLogger();
  for (const std::string& v : values) {
    // 299 - "text"
    std::string text = v;
    size_t q = v.find('"');
    size_t e = v.rfind('"');
    // Takes what lies between the first and the last quote: in 299 - "old API" the quotes stand at
    // 6 and 14, so 7 characters from position 7 are logged. With one quote or none the whole value
    // is.
    if (q != std::string::npos && e > q) text = v.substr(q + 1, e - q - 1);
    logger->Info(0, text, {json::String("warning"), json::Bool(true)});
  }
}

Result<std::unique_ptr<nethttp::Response>> RESTClient::Stream(const Context& ctx, const RestRequest& r) const {
  // Runs at most twice: the second attempt can only return.
  for (int attempt = 0;; attempt++) {
    bool usedExec = false;
    auto resp = send(ctx, r, &usedExec);
    if (!resp.ok()) return resp.error();
    logWarnings(**resp);
    int code = (*resp)->statusCode;
    // The body is still unread here; the caller has to read and close it.
    if (code >= 200 && code <= 299) return resp;
    // An error answer too long to hold is one without a status.
    auto body = nethttp::ReadAllLimited(*(*resp)->body, config_.maxAnswerBytes);
    (void)(*resp)->body->Close();
    // A credential from the plugin may be refused before its expiration, so the first 401 earns
    // one retry with a new one. Other kinds of credential get no retry.
    if (code == 401 && usedExec && attempt == 0) {
      exec_->Invalidate();
      continue;
    }
    return ErrorFromResponse(code, body.data);
  }
}

Result<RestResponse> RESTClient::Do(const Context& ctx, const RestRequest& r) const {
  auto resp = Stream(ctx, r);
  if (!resp.ok()) return resp.error();
  RestResponse out;
  out.statusCode = (*resp)->statusCode;
  out.contentType = (*resp)->header.Get("Content-Type");
  auto body = nethttp::ReadAllLimited(*(*resp)->body, config_.maxAnswerBytes);
  (void)(*resp)->body->Close();
  // Unlike in Stream, where an error answer is reported even without its full body, a body that
  // fails to read or is too long fails the request here.
  if (body.err) return body.err;
  out.body = std::move(body.data);
  return out;
}

// ---- Exec credential plugins --------------------------------------------------

Result<ExecCredential> ParseExecCredential(std::string_view output, std::string_view apiVersion) {
  auto doc = json::DecodeText(output);
  if (!doc.ok()) return Errorf("decoding stdout: %w", doc.error());
  json::Object o = doc->AsObject();
  if (!o) return Errorf("decoding stdout: not an object");
  std::string kind(o.Value("kind").Text());
  std::string version(o.Value("apiVersion").Text());
  if (kind != "ExecCredential" || version != apiVersion) {
    return Errorf("exec plugin is configured to use API version %s, plugin returned version %s", apiVersion,
                  version);
  }
  json::Object status = o.Value("status").AsObject();
  if (!status) return Errorf("exec plugin didn't return a status field");
  ExecCredential c;
  c.token = std::string(status.Value("token").Text());
  c.clientCertificateData = std::string(status.Value("clientCertificateData").Text());
  c.clientKeyData = std::string(status.Value("clientKeyData").Text());
  if (c.token.empty() && c.clientCertificateData.empty() && c.clientKeyData.empty()) {
    return Errorf("exec plugin didn't return a token or cert/key pair");
  }
  // One of the pair without the other is refused even when a token came with it.
  if (c.clientCertificateData.empty() != c.clientKeyData.empty()) {
    return Errorf("exec plugin returned only certificate or key, not both");
  }
  // A missing or empty timestamp leaves expiration unset, which the cache takes as valid until a
  // 401.
  if (json::Json exp = status.Value("expirationTimestamp"); exp.IsString() && !exp.Text().empty()) {
    auto t = tarqo::Time::Parse(tarqo::Time::RFC3339, exp.Text());
    if (!t.ok()) return Errorf("exec plugin: invalid expirationTimestamp: %w", t.error());
    c.expiration = *t;
  }
  return c;
}

Result<ExecCredential> RunExecPlugin(const Context& ctx, const ExecConfig& exec, const Config& cluster) {
  if (!allowedExecVersion(exec.apiVersion)) return Errorf("exec plugin: invalid apiVersion %q", exec.apiVersion);
  if (Error err = ctx.Err()) return Errorf("exec: executable %s: %w", exec.command, err);
  json::Object spec = json::NewObject({{"interactive", json::Bool(false)}});
  if (exec.provideClusterInfo) {
    std::string ca = cluster.tls.caData;
    if (ca.empty() && !cluster.tls.caFile.empty()) {
      // A root file that cannot be read is no error here; the plugin is then told of no
      // certificate authority.
      if (auto pem = tarqo::ReadFile(cluster.tls.caFile); pem.ok()) ca = *pem;
    }
    json::Object info = json::NewObject({{"server", json::String(DefaultServerURL(cluster))}});
    if (!ca.empty()) info.Set("certificate-authority-data", json::String(nethttp::Base64Encode(ca)));
    if (cluster.tls.insecure) info.Set("insecure-skip-tls-verify", json::Bool(true));
    if (!cluster.tls.serverName.empty()) info.Set("tls-server-name", json::String(cluster.tls.serverName));
    spec.Set("cluster", info);
  }
  json::Object execInfo = json::NewObject({{"kind", json::String("ExecCredential")},
                                           {"apiVersion", json::String(exec.apiVersion)},
                                           {"spec", spec}});

  std::vector<std::string> envs;
  for (char** e = environ; e && *e; e++) {
    // An inherited value is dropped, matched by its 21 characters including "=", so that it cannot
    // stand before the one added below.
    if (std::strncmp(*e, "KUBERNETES_EXEC_INFO=", 21) != 0) envs.emplace_back(*e);
  }
  for (const auto& [k, v] : exec.env) envs.push_back(k + "=" + v);
  envs.push_back("KUBERNETES_EXEC_INFO=" + execInfo.MarshalJSON());
  std::vector<std::string> args{exec.command};
  args.insert(args.end(), exec.args.begin(), exec.args.end());
  // These arrays hold pointers into args and envs, so neither vector may change until the child
  // has started.
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);

  int fds[2];
  // Close-on-exec keeps other children from inheriting the write end, which would hold back the
  // end of the output.
  if (pipe2(fds, O_CLOEXEC) != 0) return Errorf("exec: pipe: %s", tarqo::ErrnoText(errno));
  pid_t pid = 0;
  // A command with a "/" runs as named (ParseKubeConfig made it absolute);
  // a bare name is looked up on this process's PATH, as kubectl looks it
  // up. The plugin gets the open-file limit this process started with, and
  // a process group of its own, which ends whole with the request.
  int rc = tarqo::StartChild(&pid, exec.command, argv.data(), envp.data(), fds[1], true);
  // The parent's copy of the write end has to go, or read would never report the end of the
  // output.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    if (rc == ENOENT) {
      std::string msg = tarqo::Sprintf("exec: executable %s not found", exec.command);
      if (!exec.installHint.empty()) msg += "\n\n" + exec.installHint;
      return Error::New(msg);
    }
    return Errorf("exec: %s: %s", exec.command, tarqo::ErrnoText(rc));
  }
  // The plugin's output is awaited as long as the request allows (a login
  // may take a while), no longer.
  std::string out;
  char buf[4096];
  bool tooLong = false;
  Error ended;
  for (;;) {
    if ((ended = ctx.Err())) break;
    pollfd p{fds[0], POLLIN, 0};
    // Nothing to read within 50 ms, or an interrupted poll, leads back to the check of ctx.
    if (poll(&p, 1, 50) <= 0) continue;
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n > 0) {
      // A plugin that never stops printing is cut off (its next write fails).
      if (out.size() + static_cast<size_t>(n) > cluster.maxAnswerBytes) {
        tooLong = true;
        break;
      }
      out.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  close(fds[0]);
  // A plugin that closed its output may still linger: its exit too is
  // awaited only as long as the request allows.
  int status = 0;
  if (!tooLong && !ended) {
    for (;;) {
      const pid_t r = waitpid(pid, &status, WNOHANG);
      // The exit is tested before ctx, so ended is set only while the child is unreaped and its
      // pid, used by kill below, still belongs to it.
      if (r == pid || (r < 0 && errno != EINTR)) break;
      if ((ended = ctx.Err())) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  if (tooLong || ended) {
    // The negative pid addresses the whole process group, so helpers the plugin started in it end
    // too; the wait after it reaps the plugin.
    kill(-pid, SIGKILL);
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (ended) return Errorf("exec: executable %s: %w", exec.command, ended);
  if (tooLong) {
    return Errorf("exec: executable %s: %w", exec.command,
                  nethttp::TooLargeError(cluster.maxAnswerBytes, "its output"));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    // Death by a signal is given as shells do: 128 plus its number, so signal 15 reads as 143.
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return Errorf("exec: executable %s failed with exit code %d", exec.command, code);
  }
  return ParseExecCredential(out, exec.apiVersion);
}

}  // namespace kube
