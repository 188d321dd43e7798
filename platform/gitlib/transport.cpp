#include "gitlib/transport.h"

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "gitlib/pack_guard.h"
#include "nethttp/client.h"
#include "nethttp/curl_transport.h"
#include "utils/ferrors/ferrors.h"
#include "utils/redact.h"
#include "utils/sprintf.h"
#include "utils/terminal.h"

namespace gitlib {

using ::tarqo::Sprintf;

namespace {

struct FactoryHolder {
  std::mutex mu;
  std::function<std::shared_ptr<nethttp::Transport>()> factory;
  std::shared_ptr<nethttp::Transport> transport;
};

FactoryHolder& Holder() {
  static auto* h = new FactoryHolder();
  return *h;
}

// The transport of every exchange: made from the factory on first use.
std::shared_ptr<nethttp::Transport> HTTPTransport() {
  FactoryHolder& h = Holder();
  std::lock_guard<std::mutex> lock(h.mu);
  if (!h.transport) h.transport = h.factory ? h.factory() : nethttp::DefaultTransport();
  return h.transport;
}

struct Subtransport;

// One request and its response. libgit2 writes the whole request body first
// and then reads, so the body is kept until the first read sends it.
struct Stream {
  git_smart_subtransport_stream base{};
  Subtransport* owner = nullptr;
  std::string method;
  std::string url;
  std::string service;  // "upload-pack" or "receive-pack"
  bool ls = false;
  // The first request of the transfer: the only one whose redirects are
  // followed, as git does by default.
  bool initial = false;
  std::string body;
  std::unique_ptr<nethttp::Response> resp;
  bool sent = false;
  bool eof = false;
  Operation* op = nullptr;
  // Counts what an upload-pack answer's pack inflates to before libgit2 reads it.
  std::unique_ptr<PackGuard> guard;
};

struct Subtransport {
  git_smart_subtransport base{};
  git_transport* owner = nullptr;
  // The remote's URL as libgit2 names it, and the base that a redirect of
  // the first request moved it to: later requests go there.
  std::string remote;
  std::string redirected;
  bool started = false;
};

// The names of the headers that the operation's credentials put on a request.
std::vector<std::string> AuthHeaderNames(const Operation* op) {
  std::vector<std::string> names{"Authorization"};
  if (!op || !op->setHTTPAuth) return names;
  nethttp::Request probe;
  op->setHTTPAuth(probe);
  for (const auto& [k, vs] : probe.header) names.push_back(k);
  return names;
}

// The base of the remote after the first request was redirected to
// `landed`: the target without the request's own path and query, as git
// takes it.
Result<std::string> RedirectedBase(const std::string& asked, const std::string& landed, const std::string& suffix) {
  if (landed.size() > suffix.size() && landed.compare(landed.size() - suffix.size(), suffix.size(), suffix) == 0) {
    return landed.substr(0, landed.size() - suffix.size());
  }
  return Error::New(Sprintf("unable to update url base from redirection: asked for %s, redirected to %s",
                            ::tarqo::MaskOneURLPassword(asked), ::tarqo::MaskOneURLPassword(landed)));
}

int Send(const Api& g, Stream* s, Operation* op) {
  Context ctx = op ? op->ctx : Context();
  auto target = nethttp::ParseURL(s->url);
  if (!target.ok()) return Fail(g, op, Error::New(::tarqo::MaskURLPasswords(target.error().Message())));
  auto remote = nethttp::ParseURL(s->owner->remote);
  nethttp::URL u = *target;
  nethttp::Request req;
  req.method = s->method;
  req.ctx = ctx;
  std::optional<nethttp::Userinfo> user = u.user;
  u.user.reset();
  req.url = u;
  req.host = u.host;
  if (s->method == "POST") {
    req.header.Set("Content-Type", "application/x-git-" + s->service + "-request");
    req.header.Set("Accept", "application/x-git-" + s->service + "-result");
    req.contentLength = static_cast<int64_t>(s->body.size());
    std::string body = std::move(s->body);
    req.getBody = [body]() -> Result<std::unique_ptr<nethttp::ReadCloser>> { return nethttp::NewBytesReader(body); };
    req.body = nethttp::NewBytesReader(body);
  } else {
    req.header.Set("Accept", "*/*");
  }
  req.header.Set("User-Agent", "git/2.0 (tarqo)");
  if (op) req.deadlines.idle = op->idleTimeout;
  // Credentials are the remote's: a base that a redirect moved to another
  // origin gets none.
  const bool home = remote.ok() && nethttp::SameOrigin(*remote, u);
  if (home && op && op->setHTTPAuth) {
    op->setHTTPAuth(req);
  } else if (home && user) {
    req.header.Set("Authorization",
                   "Basic " + nethttp::Base64Encode(user->username + ":" + user->password.value_or("")));
  }
  nethttp::Client client(HTTPTransport());
  if (s->initial) {
    // Every hop is approved as the remote was, and what the credentials
    // added stays with the remote's origin.
    client.SetCheckRedirect([op, remote, names = AuthHeaderNames(op)](nethttp::Request& next,
                                                                       const nethttp::Request&) -> Error {
      if (op && op->checkRedirect) {
        if (Error err = op->checkRedirect(next.url)) return err;
      }
      if (!remote.ok() || !nethttp::SameOrigin(*remote, next.url)) {
        for (const std::string& n : names) next.header.Del(n);
      }
      return {};
    });
  } else {
    client.SetCheckRedirect([](nethttp::Request&, const nethttp::Request&) -> Error {
      return Error::New("redirects are followed only on the first request");
    });
  }
  const std::string asked = req.url.String();
  auto resp = client.Do(req);
  if (!resp.ok()) return Fail(g, op, resp.error());
  s->resp = std::move(*resp);
  s->sent = true;
  if (s->resp->statusCode != 200) {
    (void)s->resp->body->Close();
    return Fail(g, op, Error::New(Sprintf("unexpected http status code: %d", s->resp->statusCode)));
  }
  std::string want = "application/x-git-" + s->service + (s->ls ? "-advertisement" : "-result");
  std::string got = s->resp->header.Get("Content-Type");
  if (got != want) {
    (void)s->resp->body->Close();
    return Fail(g, op, Error::New(Sprintf("invalid content-type: '%s'", ::tarqo::EscapeTerminal(got))));
  }
  if (op && s->service == "upload-pack" && !s->ls) {
    s->guard = std::make_unique<PackGuard>(PackGuard::Limits{op->maxObjectBytes, op->maxInflatedBytes},
                                           op->inflatedBytes);
  }
  if (s->initial) {
    nethttp::URL landedURL = s->resp->requestURL;
    landedURL.user.reset();
    if (std::string landed = landedURL.String(); landed != asked) {
      auto base = RedirectedBase(asked, landed, "/info/refs?service=git-" + s->service);
      if (!base.ok()) {
        (void)s->resp->body->Close();
        return Fail(g, op, base.error());
      }
      s->owner->redirected = std::move(*base);
    }
  }
  return 0;
}

int ReadStream(git_smart_subtransport_stream* base, char* buf, size_t size, size_t* read) {
  auto* s = reinterpret_cast<Stream*>(base);
  const Api& g = **Load();
  *read = 0;
  if (!s->sent) s->op = CurrentOperation(g, s->owner->owner);
  Operation* op = s->op;
  if (!s->sent) {
    if (int rc = Send(g, s, op); rc < 0) return rc;
  }
  if (s->eof) return 0;
  nethttp::ReadResult r = s->resp->body->Read(buf, size);
  if (r.err) {
    if (!tarqo::ferrors::Is(r.err, nethttp::ErrEOF())) {
      // Bytes that came with a failure (the budget's last ones) are not
      // handed on: libgit2 might stop reading before it saw the failure.
      return Fail(g, op, r.err);
    }
    s->eof = true;
  }
  if (s->guard && r.n > 0) {
    // Nothing the guard refused reaches libgit2.
    if (Error err = s->guard->Feed(std::string_view(buf, r.n))) return Fail(g, op, err);
  }
  *read = r.n;
  return 0;
}

int WriteStream(git_smart_subtransport_stream* base, const char* buf, size_t len) {
  auto* s = reinterpret_cast<Stream*>(base);
  if (s->sent) {
    (**Load()).git_error_set_str(GIT_ERROR_NET, "request already sent");
    return -1;
  }
  s->body.append(buf, len);
  return 0;
}

void StreamFree(git_smart_subtransport_stream* base) {
  auto* s = reinterpret_cast<Stream*>(base);
  if (s->resp && s->resp->body) (void)s->resp->body->Close();
  delete s;
}

int StartAction(git_smart_subtransport_stream** out, git_smart_subtransport* base, const char* url,
                git_smart_service_t action) {
  auto* sub = reinterpret_cast<Subtransport*>(base);
  auto* s = new Stream();
  s->base.subtransport = base;
  s->base.read = Guarded<ReadStream>::Call;
  s->base.write = Guarded<WriteStream>::Call;
  s->base.free = StreamFree;
  s->owner = sub;
  std::string u = url;
  while (!u.empty() && u.back() == '/') u.pop_back();
  if (sub->remote.empty()) sub->remote = u;
  if (u == sub->remote && !sub->redirected.empty()) u = sub->redirected;
  switch (action) {
    case GIT_SERVICE_UPLOADPACK_LS:
    case GIT_SERVICE_RECEIVEPACK_LS:
      s->service = action == GIT_SERVICE_UPLOADPACK_LS ? "upload-pack" : "receive-pack";
      s->method = "GET";
      s->ls = true;
      s->initial = !sub->started;
      s->url = u + "/info/refs?service=git-" + s->service;
      break;
    case GIT_SERVICE_UPLOADPACK:
    case GIT_SERVICE_RECEIVEPACK:
      s->service = action == GIT_SERVICE_UPLOADPACK ? "upload-pack" : "receive-pack";
      s->method = "POST";
      s->url = u + "/git-" + s->service;
      break;
  }
  sub->started = true;
  *out = &s->base;
  return 0;
}

git_smart_subtransport_definition definition = {MakeSubtransport<Subtransport, StartAction>, 1, nullptr};

}  // namespace

Operation* CurrentOperation(const Api& g, git_transport* owner) {
  git_remote_connect_options opts;
  if (g.git_remote_connect_options_init(&opts, GIT_REMOTE_CONNECT_OPTIONS_VERSION) < 0) return nullptr;
  if (g.git_transport_remote_connect_options(&opts, owner) < 0) return nullptr;
  Operation* op = Bound(opts.callbacks) ? static_cast<Operation*>(opts.callbacks.payload) : nullptr;
  g.git_remote_connect_options_dispose(&opts);
  return op;
}

int Fail(const Api& g, Operation* op, const Error& err) {
  if (op) op->Fail(err);
  g.git_error_set_str(GIT_ERROR_NET, err.Message().c_str());
  return -1;
}

void SetHTTPTransportFactory(std::function<std::shared_ptr<nethttp::Transport>()> factory) {
  FactoryHolder& h = Holder();
  std::lock_guard<std::mutex> lock(h.mu);
  h.factory = std::move(factory);
  h.transport.reset();
}

int HTTPTransportCallback(git_transport** out, git_remote* owner, void*) {
  return CallbackFaults().Guard(-1, [&] { return (**Load()).git_transport_smart(out, owner, &definition); });
}

}  // namespace gitlib
