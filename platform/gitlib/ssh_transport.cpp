// The SSH subtransport of libgit2, over libssh. libgit2's own (libssh2
// inside libgit2) waits on the server as long as the server likes and hands
// the pack to the indexer unread. Here libssh runs non-blocking and every
// wait is a poll of ours on the socket, so the operation's context, the
// whole-transfer deadline it carries and the idle deadline end any wait; the
// upload-pack answer passes the pack guard before libgit2 reads it, and what
// comes before a pack is charged to the operation's byte budget.
//
// One connection runs one git command for the whole operation: libgit2
// talks over it statefully (the advertisement, the negotiation, the pack),
// not in a request per exchange as over HTTP.
#include <libssh/libssh.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <memory>
#include <string>

#include "dynload/dynload.h"
#include "gitlib/pack_guard.h"
#include "gitlib/ssh_remote.h"
#include "gitlib/transport.h"
#include "utils/lookup_host.h"
#include "utils/sprintf.h"
#include "utils/terminal.h"
#include "utils/utf8.h"

namespace gitlib {

using ::tarqo::Errorf;

namespace {

#define GITLIB_SSH_FUNCTIONS(X)                                                                        \
  X(ssh_new) X(ssh_free) X(ssh_get_fd) X(ssh_options_set) X(ssh_set_blocking) X(ssh_connect)          \
  X(ssh_get_error) X(ssh_get_poll_flags) X(ssh_blocking_flush) X(ssh_get_server_publickey)            \
  X(ssh_get_publickey_hash) X(ssh_clean_pubkey_hash) X(ssh_key_free) X(ssh_session_is_known_server)   \
  X(ssh_userauth_none) X(ssh_userauth_list) X(ssh_userauth_publickey) X(ssh_pki_import_privkey_base64) \
  X(ssh_channel_new) X(ssh_channel_open_session) X(ssh_channel_request_exec)                         \
  X(ssh_channel_read_nonblocking) X(ssh_channel_write) X(ssh_channel_is_open) X(ssh_channel_is_eof)

struct SSHLib {
#define GITLIB_SSH_MEMBER(f) decltype(&::f) f = nullptr;
  GITLIB_SSH_FUNCTIONS(GITLIB_SSH_MEMBER)
#undef GITLIB_SSH_MEMBER
};

// libssh is opened on the first SSH transfer, as libgit2 is on the first
// repository; the table stays for the life of the process.
Result<const SSHLib*> LoadSSH() {
  static const Result<const SSHLib*> loaded = []() -> Result<const SSHLib*> {
    auto h = dynload::Open("libssh.so.4", "libssh");
    if (!h.ok()) return h.error();
    auto lib = std::make_unique<SSHLib>();
#define GITLIB_SSH_RESOLVE(f)                                          \
  {                                                                    \
    auto p = dynload::Symbol(*h, #f, "libssh");                        \
    if (!p.ok()) return Errorf("cannot load libssh: %w", p.error());   \
    lib->f = reinterpret_cast<decltype(&::f)>(*p);                     \
  }
    GITLIB_SSH_FUNCTIONS(GITLIB_SSH_RESOLVE)
#undef GITLIB_SSH_RESOLVE
    return static_cast<const SSHLib*>(lib.release());
  }();
  return loaded;
}

using Clock = std::chrono::steady_clock;

// What the command writes on its error stream is kept up to this size: it
// explains an answer that ends without a byte.
constexpr size_t kMaxErrorText = 64 * 1024;

// Each wait looks at the context this often: a cancellation ends it within that.
constexpr std::chrono::milliseconds kPollSlice(100);
// Reads of the error stream at a time (of 4 KiB).
constexpr int kDrainReads = 16;

const char* const kAuthFailed =
    "ssh: handshake failed: ssh: unable to authenticate, attempted methods [none publickey], no supported "
    "methods remain";
const char* const kNoMethod =
    "ssh: handshake failed: ssh: unable to authenticate, attempted methods [none], no supported methods "
    "remain";

// One SSH connection running one git command. After a failure every call
// gives that failure at once.
class Connection {
 public:
  Connection(const SSHLib& lib, Operation* op)
      : lib_(lib),
        op_(op),
        ctx_(op ? op->ctx : Context()),
        idleText_(op ? op->idleTimeout.String() : ""),
        idle_(op ? op->idleTimeout.Nanoseconds() : 0) {}
  ~Connection() {
    // Once ssh_connect has the socket, it is the session's: the session
    // closes it when it fails, or when freed (but not after ssh_disconnect,
    // which is left out for that reason).
    if (session_) lib_.ssh_free(session_);
    if (fd_ >= 0 && !handed_) close(fd_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Error Open(const SSHRemote& remote, const std::string& command);
  // Up to size bytes of the command's output; 0 at its end.
  Result<size_t> Read(char* buf, size_t size);
  Error Write(const char* data, size_t len);
  // Ends the connection's use with err.
  Error Stop(Error err) {
    if (!err_) err_ = std::move(err);
    return err_;
  }

 private:
  Error Connect(const SSHRemote& remote);
  Error StartSession(const SSHRemote& remote);
  Error CheckHostKey(const std::string& host);
  Error Login(const SSHRemote& remote);
  Error StartCommand(const std::string& command);
  Error Flush();
  // Reads what the command wrote on its error stream, a bounded amount at a
  // time: true when there may be more.
  bool DrainErrors();
  // The context's error, or the idle deadline's once it passed.
  Error Ended() const;
  // Waits until the socket is ready for what libssh needs (reading, and
  // writing while it holds unsent bytes), the idle time counted from the
  // last progress.
  Error Wait(short events = 0);
  void Progress() { last_ = Clock::now(); }
  std::string LibError() const { return session_ ? lib_.ssh_get_error(session_) : ""; }

  const SSHLib& lib_;
  Operation* const op_;
  const Context ctx_;
  const std::string idleText_;
  const std::chrono::nanoseconds idle_;
  Clock::time_point last_ = Clock::now();
  int fd_ = -1;
  bool handed_ = false;  // to the session
  ssh_session session_ = nullptr;
  ssh_channel channel_ = nullptr;  // freed with the session
  std::string errors_;
  Error err_;
};

Error Connection::Ended() const {
  if (Error err = ctx_.Err()) return err;
  if (idle_.count() > 0 && Clock::now() >= last_ + idle_) return Errorf("no data received for %s", idleText_);
  return {};
}

Error Connection::Wait(short events) {
  if (session_) {
    if (lib_.ssh_get_fd(session_) != fd_) return Error::New("SSH connection closed");
    events |= POLLIN;
    if (lib_.ssh_get_poll_flags(session_) & SSH_WRITE_PENDING) events |= POLLOUT;
  }
  pollfd p{fd_, events, 0};
  for (;;) {
    if (Error err = Ended()) return err;
    auto slice = kPollSlice;
    if (idle_.count() > 0) {
      slice = std::min(slice, std::chrono::ceil<std::chrono::milliseconds>(last_ + idle_ - Clock::now()));
    }
    const int r = poll(&p, 1, static_cast<int>(std::max<int64_t>(0, slice.count())));
    if (r > 0) {
      // Bytes that left for the server are progress; bytes that came are
      // progress once libssh hands them on.
      if (p.revents & POLLOUT) Progress();
      return {};
    }
    if (r < 0 && errno != EINTR) return Errorf("SSH could not wait for the server: %s", std::strerror(errno));
  }
}

Error Connection::Connect(const SSHRemote& remote) {
  // The lookup too ends at the idle deadline.
  Context lookupCtx = ctx_;
  tarqo::CancelFunc cancel = [] {};
  if (idle_.count() > 0) std::tie(lookupCtx, cancel) = tarqo::WithTimeout(ctx_, tarqo::Duration(idle_));
  auto addrs = tarqo::LookupHost(lookupCtx, remote.host, static_cast<uint16_t>(remote.port));
  const bool idleEnded = !addrs.ok() && !ctx_.Err() && lookupCtx.Err();
  cancel();
  if (idleEnded) return Errorf("no data received for %s", idleText_);
  if (!addrs.ok()) return addrs.error();
  int lastErrno = EHOSTUNREACH;
  for (const tarqo::HostAddress& a : *addrs) {
    Progress();
    fd_ = socket(a.addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
      lastErrno = errno;
      continue;
    }
    int failure = connect(fd_, reinterpret_cast<const sockaddr*>(&a.addr), a.len) == 0 ? 0 : errno;
    if (failure == EINPROGRESS) {
      if (Error err = Wait(POLLOUT)) return err;
      socklen_t len = sizeof failure;
      if (getsockopt(fd_, SOL_SOCKET, SO_ERROR, &failure, &len) < 0) failure = errno;
    }
    if (failure == 0) {
      const int on = 1;
      (void)setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      Progress();
      return {};
    }
    lastErrno = failure;
    close(fd_);
    fd_ = -1;
  }
  return Errorf("failed to connect to %s: %s", remote.host, std::strerror(lastErrno));
}

Error Connection::StartSession(const SSHRemote& remote) {
  session_ = lib_.ssh_new();
  if (!session_) return Error::New("failed to start SSH session: out of memory");
  // Only what the operation says counts: no ~/.ssh/config, no agent.
  const bool no = false;
  const unsigned int port = static_cast<unsigned int>(remote.port);
  const std::string& keyUser = op_ ? op_->sshUser : remote.user;
  const std::string& user = keyUser.empty() ? remote.user : keyUser;
  const int fd = fd_;
  if (lib_.ssh_options_set(session_, SSH_OPTIONS_PROCESS_CONFIG, &no) < 0 ||
      lib_.ssh_options_set(session_, SSH_OPTIONS_HOST, remote.host.c_str()) < 0 ||
      lib_.ssh_options_set(session_, SSH_OPTIONS_PORT, &port) < 0 ||
      lib_.ssh_options_set(session_, SSH_OPTIONS_USER, user.empty() ? nullptr : user.c_str()) < 0 ||
      lib_.ssh_options_set(session_, SSH_OPTIONS_FD, &fd) < 0) {
    return Errorf("failed to start SSH session: %s", LibError());
  }
  lib_.ssh_set_blocking(session_, 0);
  handed_ = true;
  for (;;) {
    const int rc = lib_.ssh_connect(session_);
    if (rc == SSH_OK) break;
    if (rc != SSH_AGAIN) return Errorf("failed to start SSH session: %s", LibError());
    if (Error err = Wait()) return err;
  }
  Progress();
  return {};
}

Error Connection::CheckHostKey(const std::string& host) {
  ssh_key key = nullptr;
  if (lib_.ssh_get_server_publickey(session_, &key) != SSH_OK) {
    return Errorf("failed to start SSH session: %s", LibError());
  }
  unsigned char* hash = nullptr;
  size_t len = 0;
  const int rc = lib_.ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &len);
  lib_.ssh_key_free(key);
  if (rc != 0) return Error::New("ssh: no SHA-256 host key fingerprint");
  HostKey shown{std::string(reinterpret_cast<const char*>(hash), len), host};
  lib_.ssh_clean_pubkey_hash(&hash);
  if (op_ && op_->checkHostKey) return op_->checkHostKey(shown);
  if (lib_.ssh_session_is_known_server(session_) != SSH_KNOWN_HOSTS_OK) {
    return Error::New("invalid or unknown remote ssh hostkey");
  }
  return {};
}

Error Connection::Login(const SSHRemote& remote) {
  const bool withKey = op_ && !op_->sshUser.empty();
  if (withKey && !remote.user.empty() && remote.user != op_->sshUser) {
    return Error::New("username does not match previous request");
  }
  int rc;
  while ((rc = lib_.ssh_userauth_none(session_, nullptr)) == SSH_AUTH_AGAIN) {
    if (Error err = Wait()) return err;
  }
  if (rc == SSH_AUTH_SUCCESS) return {};
  if (rc == SSH_AUTH_ERROR) return Errorf("ssh: handshake failed: %s", LibError());
  Progress();
  if (!withKey || !(lib_.ssh_userauth_list(session_, nullptr) & SSH_AUTH_METHOD_PUBLICKEY)) {
    return Error::New(kNoMethod);
  }
  ssh_key key = nullptr;
  const char* pass = op_->sshPassphrase.empty() ? nullptr : op_->sshPassphrase.c_str();
  if (lib_.ssh_pki_import_privkey_base64(op_->sshPrivateKey.c_str(), pass, nullptr, nullptr, &key) !=
      SSH_OK) {
    return Error::New("ssh: unable to parse the private key");
  }
  Error waited;
  while ((rc = lib_.ssh_userauth_publickey(session_, nullptr, key)) == SSH_AUTH_AGAIN) {
    if ((waited = Wait())) break;
  }
  lib_.ssh_key_free(key);
  if (waited) return waited;
  if (rc == SSH_AUTH_SUCCESS) return {};
  if (rc == SSH_AUTH_ERROR) return Errorf("ssh: handshake failed: %s", LibError());
  return Error::New(kAuthFailed);
}

Error Connection::StartCommand(const std::string& command) {
  channel_ = lib_.ssh_channel_new(session_);
  if (!channel_) return Errorf("failed to open SSH channel: %s", LibError());
  int rc;
  while ((rc = lib_.ssh_channel_open_session(channel_)) == SSH_AGAIN) {
    if (Error err = Wait()) return err;
  }
  if (rc != SSH_OK) return Errorf("failed to open SSH channel: %s", LibError());
  Progress();
  while ((rc = lib_.ssh_channel_request_exec(channel_, command.c_str())) == SSH_AGAIN) {
    if (Error err = Wait()) return err;
  }
  if (rc != SSH_OK) {
    return Errorf("SSH could not start %s: %s", command.substr(0, command.find(' ')), LibError());
  }
  Progress();
  return {};
}

Error Connection::Open(const SSHRemote& remote, const std::string& command) {
  Progress();
  Error err = Connect(remote);
  if (!err) err = StartSession(remote);
  if (!err) err = CheckHostKey(remote.host);
  if (!err) err = Login(remote);
  if (!err) err = StartCommand(command);
  return err ? Stop(err) : err;
}

bool Connection::DrainErrors() {
  char buf[4096];
  for (int i = 0; i < kDrainReads; i++) {
    const int n = lib_.ssh_channel_read_nonblocking(channel_, buf, sizeof buf, 1);
    if (n <= 0) return false;
    Progress();
    const size_t room = kMaxErrorText - std::min(kMaxErrorText, errors_.size());
    errors_.append(buf, std::min(static_cast<size_t>(n), room));
  }
  return true;
}

Result<size_t> Connection::Read(char* buf, size_t size) {
  if (err_) return err_;
  Progress();
  const auto want = static_cast<uint32_t>(std::min<size_t>(size, INT_MAX));
  for (;;) {
    if (Error err = Ended()) return Stop(err);
    // The error stream is read as it comes, so that it never holds up the
    // window that both streams share; a flood of it is read a bit at a time.
    const bool more = DrainErrors();
    const int n = lib_.ssh_channel_read_nonblocking(channel_, buf, want, 0);
    if (n > 0) return static_cast<size_t>(n);
    if (n == SSH_EOF) {
      while (DrainErrors() && !Ended()) {
      }
      std::string_view text = tarqo::utf8::TrimSpace(errors_);
      // An answer that ended without a byte for libgit2: the command's own
      // words say why.
      if (!text.empty()) return Stop(Error::New(tarqo::EscapeTerminal(text, tarqo::Layout::Kept)));
      return size_t{0};
    }
    if (n < 0) return Stop(Errorf("SSH could not read data: %s", LibError()));
    if (!more) {
      if (Error err = Wait()) return Stop(err);
    }
  }
}

Error Connection::Flush() {
  for (;;) {
    const int rc = lib_.ssh_blocking_flush(session_, 0);
    if (rc == SSH_OK) return {};
    if (rc != SSH_AGAIN) return Errorf("SSH could not write data: %s", LibError());
    if (Error err = Wait()) return err;
  }
}

Error Connection::Write(const char* data, size_t len) {
  if (err_) return err_;
  Progress();
  // Once the command has ended, it reads nothing more: what is written then
  // is dropped (libgit2 says goodbye with a flush after the command's
  // answer). Had it ended too soon, the read that follows says why.
  const auto ended = [&] { return !lib_.ssh_channel_is_open(channel_) || lib_.ssh_channel_is_eof(channel_); };
  while (len > 0 && !ended()) {
    // What libssh holds unsent stays within one write.
    if (Error err = Flush()) return Stop(err);
    const auto chunk = static_cast<uint32_t>(std::min<size_t>(len, INT_MAX));
    const int n = lib_.ssh_channel_write(channel_, data, chunk);
    if (n < 0) {
      if (ended()) break;
      return Stop(Errorf("SSH could not write data: %s", LibError()));
    }
    if (n > 0) {
      data += n;
      len -= static_cast<size_t>(n);
      Progress();
      continue;
    }
    // The server's window is closed: wait for it to open.
    if (Error err = Wait()) return Stop(err);
  }
  if (Error err = Flush()) return Stop(err);
  return {};
}

struct SSHSubtransport;

// The one stream of a connection: libgit2 gets it again for the service's
// later steps.
struct SSHStream {
  git_smart_subtransport_stream base{};
  SSHSubtransport* owner = nullptr;
  Operation* op = nullptr;
  std::string service;  // "upload-pack" or "receive-pack"
  std::unique_ptr<Connection> conn;
  // Counts what the upload-pack answer's pack inflates to before libgit2 reads it.
  std::unique_ptr<PackGuard> guard;
  // Bytes read before the guard starts (advertisements, a push's report),
  // which libgit2 keeps in memory: charged to the operation's byte budget.
  uint64_t unguarded = 0;
};

struct SSHSubtransport {
  git_smart_subtransport base{};
  git_transport* owner = nullptr;
  SSHStream* current = nullptr;
};

int ReadSSH(git_smart_subtransport_stream* base, char* buf, size_t size, size_t* read) {
  auto* s = reinterpret_cast<SSHStream*>(base);
  const Api& g = **Load();
  *read = 0;
  auto n = s->conn->Read(buf, size);
  if (!n.ok()) return Fail(g, s->op, n.error());
  if (s->guard && *n > 0) {
    // Nothing the guard refused reaches libgit2.
    if (Error err = s->guard->Feed(std::string_view(buf, *n))) return Fail(g, s->op, s->conn->Stop(err));
  } else if (s->op && *n > 0) {
    if (s->op->chargeSSHBytes) {
      if (Error err = s->op->chargeSSHBytes(static_cast<int64_t>(*n))) return Fail(g, s->op, s->conn->Stop(err));
    }
    if ((s->unguarded += *n) > static_cast<uint64_t>(std::max<int64_t>(s->op->maxSSHInflatedBytes, 0))) {
      return Fail(g, s->op, s->conn->Stop(PackGuard::AnswerTooLarge(s->op->maxSSHInflatedBytes)));
    }
  }
  *read = *n;
  return 0;
}

int WriteSSH(git_smart_subtransport_stream* base, const char* buf, size_t len) {
  auto* s = reinterpret_cast<SSHStream*>(base);
  if (Error err = s->conn->Write(buf, len)) return Fail(**Load(), s->op, err);
  return 0;
}

void SSHStreamFree(git_smart_subtransport_stream* base) {
  auto* s = reinterpret_cast<SSHStream*>(base);
  if (s->owner->current == s) s->owner->current = nullptr;
  delete s;
}

int StartSSHAction(git_smart_subtransport_stream** out, git_smart_subtransport* base, const char* url,
                   git_smart_service_t action) {
  auto* sub = reinterpret_cast<SSHSubtransport*>(base);
  const Api& g = **Load();
  if (action == GIT_SERVICE_UPLOADPACK || action == GIT_SERVICE_RECEIVEPACK) {
    SSHStream* s = sub->current;
    if (!s) {
      g.git_error_set_str(GIT_ERROR_NET, "the SSH connection was not opened");
      return -1;
    }
    if (action == GIT_SERVICE_UPLOADPACK && s->service == "upload-pack" && s->op && !s->guard) {
      Operation* op = s->op;
      s->guard = std::make_unique<PackGuard>(PackGuard::Limits{op->maxObjectBytes, op->maxSSHInflatedBytes},
                                             op->inflatedBytes);
    }
    *out = &s->base;
    return 0;
  }
  Operation* op = CurrentOperation(g, sub->owner);
  auto remote = ParseSSHRemote(url);
  if (!remote.ok()) return Fail(g, op, remote.error());
  auto lib = LoadSSH();
  if (!lib.ok()) return Fail(g, op, lib.error());
  auto s = std::make_unique<SSHStream>();
  s->base.subtransport = base;
  s->base.read = Guarded<ReadSSH>::Call;
  s->base.write = Guarded<WriteSSH>::Call;
  s->base.free = SSHStreamFree;
  s->owner = sub;
  s->op = op;
  s->service = action == GIT_SERVICE_UPLOADPACK_LS ? "upload-pack" : "receive-pack";
  s->conn = std::make_unique<Connection>(**lib, op);
  if (Error err = s->conn->Open(*remote, SSHCommand(s->service, remote->path))) return Fail(g, op, err);
  sub->current = s.get();
  *out = &s.release()->base;
  return 0;
}

// Stateful: libgit2 keeps the one stream for the whole operation.
git_smart_subtransport_definition sshDefinition = {MakeSubtransport<SSHSubtransport, StartSSHAction>, 0,
                                                   nullptr};

}  // namespace

int SSHTransportCallback(git_transport** out, git_remote* owner, void*) {
  return CallbackFaults().Guard(-1,
                                [&] { return (**Load()).git_transport_smart(out, owner, &sshDefinition); });
}

}  // namespace gitlib
