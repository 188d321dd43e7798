#include "nethttp/curl_transport.h"

#include <curl/curl.h>

#include <array>
#include <cstring>
#include <mutex>
#include <vector>

#include "nethttp/cert_roots.h"
#include "nethttp/no_proxy.h"
#include "nethttp/stall.h"
#include "utils/callback_fault.h"
#include "utils/open_files.h"
#include "utils/io.h"
#include "utils/sprintf.h"

namespace nethttp {

using ::tarqo::Sprintf;
namespace {

// The process's one share handle: DNS answers and TLS sessions, which libcurl
// lets transfers on several threads share under the locks below. Connections
// are not shared through it: libcurl does not support one connection cache
// used by concurrent transfers (see CachePool). Created on first use and
// never destroyed.
struct Shared {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
};

void LockShare(CURL*, curl_lock_data data, curl_lock_access, void* userp) {
  static_cast<Shared*>(userp)->locks[data].lock();
}

void UnlockShare(CURL*, curl_lock_data data, void* userp) { static_cast<Shared*>(userp)->locks[data].unlock(); }

Shared& GetShared() {
  static Shared* s = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    auto* sh = new Shared();
    sh->share = curl_share_init();
    curl_share_setopt(sh->share, CURLSHOPT_LOCKFUNC, LockShare);
    curl_share_setopt(sh->share, CURLSHOPT_UNLOCKFUNC, UnlockShare);
    curl_share_setopt(sh->share, CURLSHOPT_USERDATA, sh);
    curl_share_setopt(sh->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(sh->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    return sh;
  }();
  return *s;
}

// Kept connections live in the connection caches of multi handles. A
// transfer borrows one cache for its whole life, so no two transfers ever
// use one cache at once, and hands it back when it ends; a later transfer
// to the same place (scheme, host and port) takes it with the connection
// it keeps. The process's one pool, never destroyed.
class CachePool {
 public:
  static CachePool& Get() {
    static auto* pool = new CachePool();
    return *pool;
  }

  // The idle cache last used for `key`, or a new one.
  CURLM* Take(const std::string& key) {
    {
      std::lock_guard lock(mu_);
      for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
        if (it->key == key) {
          CURLM* m = it->multi;
          idle_.erase(std::next(it).base());
          return m;
        }
      }
    }
    return curl_multi_init();
  }

  // Keeps the cache for a later transfer to `key`; beyond the idle limit the
  // oldest cache is closed with its connections.
  void Give(std::string key, CURLM* multi) {
    CURLM* evicted = nullptr;
    {
      std::lock_guard lock(mu_);
      idle_.push_back({std::move(key), multi});
      if (idle_.size() > kMaxIdle) {
        evicted = idle_.front().multi;
        idle_.erase(idle_.begin());
      }
    }
    if (evicted) curl_multi_cleanup(evicted);
  }

 private:
  static constexpr size_t kMaxIdle = 64;
  struct Entry {
    std::string key;
    CURLM* multi;
  };
  std::mutex mu_;
  std::vector<Entry> idle_;
};

// Received bytes beyond this stay in libcurl (the transfer pauses) until read.
constexpr size_t kMaxBuffered = 1 << 20;

std::string TrimSpace(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) b++;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n')) e--;
  return std::string(s.substr(b, e - b));
}

bool ValidHeaderName(std::string_view k) {
  if (k.empty()) return false;
  for (unsigned char c : k) {
    if (c <= ' ' || c >= 0x7f || c == ':') return false;
  }
  return true;
}

bool ValidHeaderValue(std::string_view v) {
  for (unsigned char c : v) {
    if ((c < ' ' && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

// One exchange: the easy handle, its private multi handle that drives it on
// the reading thread, and what has arrived so far.
struct Transfer {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  // Where the multi handle's cache goes back when the exchange ends; empty
  // for a transfer that keeps no connection.
  std::string poolKey;
  curl_slist* headers = nullptr;
  curl_slist* connectTo = nullptr;
  Context ctx;
  // The whole deadline, when the request has one: ctx is its.
  std::unique_ptr<DownloadDeadlines> limits;
  // The idle deadline (zero: none), counted while the exchange is driven:
  // a caller that takes its time between two reads is not a silent peer.
  std::chrono::nanoseconds idle{0};
  tarqo::Duration idleShown;
  std::chrono::steady_clock::time_point lastMoved = std::chrono::steady_clock::now();
  // `Get "http://host/path"` (no password), which names the exchange in
  // the error of a deadline that ends its body.
  std::string name;
  std::unique_ptr<ReadCloser> reqBody;
  std::function<Result<std::unique_ptr<ReadCloser>>()> getBody;
  Error reqBodyErr;

  int status = 0;
  std::string statusText;
  std::string proto;
  Header header;
  bool headersDone = false;

  std::string data;
  size_t dataPos = 0;
  bool paused = false;
  bool done = false;
  CURLcode result = CURLE_OK;
  Error abortErr;
  char errbuf[CURL_ERROR_SIZE] = {};
  // An exception of a callback, thrown again once libcurl has returned.
  tarqo::CallbackFault fault;

  ~Transfer() { Finish(); }

  // Ends the exchange (aborting it when it is still running) and frees the handles.
  void Finish() {
    // An unfinished exchange closes its connection here; a finished one
    // leaves it in the multi handle's cache, which goes back to the pool
    // once nothing of this exchange uses it.
    if (multi && easy) curl_multi_remove_handle(multi, easy);
    if (easy) {
      curl_easy_cleanup(easy);
      easy = nullptr;
    }
    if (multi) {
      // Only a finished exchange leaves a connection worth keeping; the
      // cache of any other would keep nothing but its own descriptors.
      if (poolKey.empty() || !done || result != CURLE_OK) curl_multi_cleanup(multi);
      else CachePool::Get().Give(std::move(poolKey), multi);
      multi = nullptr;
    }
    if (headers) {
      curl_slist_free_all(headers);
      headers = nullptr;
    }
    if (connectTo) {
      curl_slist_free_all(connectTo);
      connectTo = nullptr;
    }
    if (reqBody) {
      (void)reqBody->Close();
      reqBody.reset();
    }
  }

  bool HasData() const { return dataPos < data.size(); }

  // Bytes came or went, or the reader asks for more: the idle wait starts again.
  void Moved() {
    if (idle.count() > 0) lastMoved = std::chrono::steady_clock::now();
  }

  // Why the exchange must end now, if it must: its context, its whole
  // deadline or its idle one.
  Error Ended() const {
    if (Error err = ctx.Err()) return limits ? limits->Explain(err) : err;
    if (idle.count() > 0 && std::chrono::steady_clock::now() - lastMoved >= idle) {
      return Error::New(Sprintf("no data received for %s", idleShown.String()));
    }
    return {};
  }

  Error TransferError() const {
    if (abortErr) return abortErr;
    if (reqBodyErr) return reqBodyErr;
    if (result == CURLE_PARTIAL_FILE) return ::tarqo::ErrUnexpectedEOF();
    std::string why = errbuf[0] ? TrimSpace(errbuf) : curl_easy_strerror(result);
    if (result == CURLE_COULDNT_CONNECT || result == CURLE_COULDNT_RESOLVE_HOST) {
      why = ::tarqo::NameOpenFilesExhaustion(why);
    }
    return Error::New(why);
  }

  // Drives the exchange until `ready` holds, it ends, or the context ends.
  template <class F>
  Error Pump(F ready) {
    while (!ready() && !done) {
      if (Error err = Ended()) {
        // The client names the exchange of a failure before the headers;
        // a deadline's in the body is named here.
        if (headersDone && !err.SameAs(ctx.Err())) err = Error::Wrap(Sprintf("%s: %s", name, err), err);
        abortErr = err;
        done = true;
        result = CURLE_ABORTED_BY_CALLBACK;
        Finish();
        return abortErr;
      }
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi, &running);
      fault.Rethrow();
      if (mc != CURLM_OK) return Error::New(curl_multi_strerror(mc));
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg == CURLMSG_DONE) {
          done = true;
          result = msg->data.result;
        }
      }
      if (ready() || done) break;
      // Wake up now and then to notice the end of the context or of the idle wait.
      mc = curl_multi_poll(multi, nullptr, 0, 50, nullptr);
      if (mc != CURLM_OK) return Error::New(curl_multi_strerror(mc));
    }
    return {};
  }
};

size_t ReadHeader(Transfer* t, char* ptr, size_t total) {
  t->Moved();
  std::string_view line(ptr, total);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.substr(0, 5) == "HTTP/") {
    t->header = Header();
    t->headersDone = false;
    size_t sp = line.find(' ');
    t->proto = std::string(line.substr(0, sp));
    std::string rest = sp == std::string_view::npos ? "" : TrimSpace(line.substr(sp + 1));
    t->statusText = rest;
    t->status = rest.size() >= 3 ? std::atoi(rest.substr(0, 3).c_str()) : 0;
  } else if (line.empty()) {
    // An interim 1xx response is followed by the real one.
    if (t->status >= 200 || t->status == 101) t->headersDone = true;
  } else if (!t->headersDone) {
    size_t colon = line.find(':');
    if (colon != std::string_view::npos && colon > 0) {
      t->header.Add(line.substr(0, colon), TrimSpace(line.substr(colon + 1)));
    }
  }
  return total;
}

size_t TakeData(Transfer* t, char* ptr, size_t total) {
  t->headersDone = true;
  t->Moved();
  if (t->data.size() - t->dataPos >= kMaxBuffered) {
    t->paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  t->data.append(ptr, total);
  return total;
}

size_t GiveBody(Transfer* t, char* buf, size_t size) {
  if (!t->reqBody) return 0;
  for (;;) {
    ReadResult r = t->reqBody->Read(buf, size);
    if (r.err && !r.err.SameAs(ErrEOF())) {
      t->reqBodyErr = r.err;
      return CURL_READFUNC_ABORT;
    }
    if (r.n > 0) t->Moved();
    if (r.n > 0 || r.err) return r.n;
  }
}

int RewindBody(Transfer* t, curl_off_t offset, int origin) {
  if (offset != 0 || origin != SEEK_SET || !t->getBody) return CURL_SEEKFUNC_CANTSEEK;
  auto body = t->getBody();
  if (!body.ok()) return CURL_SEEKFUNC_FAIL;
  if (t->reqBody) (void)t->reqBody->Close();
  t->reqBody = std::move(*body);
  return CURL_SEEKFUNC_OK;
}

// The callbacks run inside libcurl: an exception is kept for Pump to throw
// and the transfer ends with the callback's failure code.
size_t OnHeader(char* ptr, size_t size, size_t nitems, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  return t->fault.Guard(size_t(0), [&] { return ReadHeader(t, ptr, size * nitems); });
}

size_t OnWrite(char* ptr, size_t size, size_t nmemb, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  return t->fault.Guard(size_t(0), [&] { return TakeData(t, ptr, size * nmemb); });
}

size_t OnRead(char* buf, size_t size, size_t nitems, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  return t->fault.Guard(size_t(CURL_READFUNC_ABORT), [&] { return GiveBody(t, buf, size * nitems); });
}

// Rewinds the body when libcurl must send it again on a fresh connection.
int OnSeek(void* userdata, curl_off_t offset, int origin) {
  auto* t = static_cast<Transfer*>(userdata);
  return t->fault.Guard(int(CURL_SEEKFUNC_FAIL), [&] { return RewindBody(t, offset, origin); });
}

class CurlBody final : public ReadCloser {
 public:
  explicit CurlBody(std::unique_ptr<Transfer> t) : t_(std::move(t)) {}
  ~CurlBody() override { (void)Close(); }

  ReadResult Read(char* buf, size_t size) override {
    if (!t_) return {0, Error::New("http: read on closed response body")};
    if (size == 0) return {};
    if (!t_->HasData() && !t_->done) {
      t_->Moved();
      if (t_->paused) {
        t_->paused = false;
        curl_easy_pause(t_->easy, CURLPAUSE_CONT);  // may hand held data to OnWrite at once
        t_->fault.Rethrow();
      }
      if (Error err = t_->Pump([this] { return t_->HasData(); })) return {0, err};
    }
    if (t_->HasData()) {
      size_t n = std::min(size, t_->data.size() - t_->dataPos);
      std::memcpy(buf, t_->data.data() + t_->dataPos, n);
      t_->dataPos += n;
      if (t_->dataPos == t_->data.size()) {
        t_->data.clear();
        t_->dataPos = 0;
      } else if (t_->dataPos >= (64 << 10)) {
        t_->data.erase(0, t_->dataPos);
        t_->dataPos = 0;
      }
      return {n, {}};
    }
    if (t_->result == CURLE_OK && !t_->abortErr) return {0, ErrEOF()};
    return {0, t_->TransferError()};
  }

  Error Close() override {
    t_.reset();
    return {};
  }

 private:
  std::unique_ptr<Transfer> t_;
};

std::chrono::nanoseconds InfoTime(CURL* easy, CURLINFO info) {
  curl_off_t us = 0;
  curl_easy_getinfo(easy, info, &us);
  return std::chrono::microseconds(us);
}

}  // namespace

std::string Base64Encode(std::string_view data) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < data.size(); i += 3) {
    uint32_t v = static_cast<uint8_t>(data[i]) << 16 | static_cast<uint8_t>(data[i + 1]) << 8 |
                 static_cast<uint8_t>(data[i + 2]);
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += alphabet[v >> 6 & 63];
    out += alphabet[v & 63];
  }
  if (i + 1 == data.size()) {
    uint32_t v = static_cast<uint8_t>(data[i]) << 16;
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += "==";
  } else if (i + 2 == data.size()) {
    uint32_t v = static_cast<uint8_t>(data[i]) << 16 | static_cast<uint8_t>(data[i + 1]) << 8;
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += alphabet[v >> 6 & 63];
    out += '=';
  }
  return out;
}

Result<std::string> Base64Decode(std::string_view text) {
  auto digit = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  if (text.size() % 4 != 0) return Error::New("illegal base64 data: length is not a multiple of 4");
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    int pad = 0;
    uint32_t acc = 0;
    for (size_t j = 0; j < 4; j++) {
      char c = text[i + j];
      // "=" only ends the last group, in its last one or two places.
      if (c == '=' && i + 4 == text.size() && j >= 2) {
        pad++;
        acc <<= 6;
        continue;
      }
      int d = digit(c);
      if (d < 0 || pad > 0) return Error::New("illegal base64 data at input byte " + std::to_string(i + j));
      acc = (acc << 6) | uint32_t(d);
    }
    out.push_back(char(acc >> 16));
    if (pad < 2) out.push_back(char(acc >> 8 & 0xff));
    if (pad < 1) out.push_back(char(acc & 0xff));
  }
  return out;
}

Result<std::unique_ptr<Response>> CurlTransport::RoundTrip(Request& req) {
  if (req.url.scheme != "http" && req.url.scheme != "https") {
    return Error::New(Sprintf("unsupported protocol scheme %q", req.url.scheme));
  }
  if (req.url.host.empty()) return Error::New("http: no Host in request URL");
  for (const auto& [k, vs] : req.header) {
    if (!ValidHeaderName(k)) return Error::New(Sprintf("net/http: invalid header field name %q", k));
    for (const auto& v : vs) {
      if (!ValidHeaderValue(v)) return Error::New(Sprintf("net/http: invalid header field value for %q", k));
    }
  }
  if (Error err = req.ctx.Err()) return err;
  if (Error err = LoadCurl()) return err;

  Shared& shared = GetShared();
  auto t = std::make_unique<Transfer>();
  t->ctx = req.ctx;
  const tarqo::Duration total = std::max(req.deadlines.total, tarqo::Duration());
  const tarqo::Duration idle = EffectiveIdle(req.deadlines);
  if (total > tarqo::Duration()) {
    t->limits = std::make_unique<DownloadDeadlines>(req.ctx, total, tarqo::Duration());
    t->ctx = t->limits->ctx();
  }
  t->idle = std::chrono::nanoseconds(idle.Nanoseconds());
  t->idleShown = idle;
  t->name = Sprintf("%s %q", ErrorOp(req.method), req.url.Redacted());
  t->easy = curl_easy_init();
  if (options_.sharedPool) {
    t->poolKey = req.url.scheme + "://" + req.url.host;
    t->multi = CachePool::Get().Take(t->poolKey);
  } else {
    t->multi = curl_multi_init();
  }
  if (!t->easy || !t->multi) {
    return Error::New(::tarqo::NameOpenFilesExhaustion("http: cannot make a transfer handle"));
  }
  CURL* e = t->easy;

  URL target = req.url;
  target.user.reset();
  target.fragment.clear();
  target.rawFragment.clear();
  std::string urlText = target.scheme + "://" + target.host + target.RequestURI();
  const bool otherName = !options_.serverName.empty() && target.scheme == "https";
  if (otherName) {
    // libcurl verifies and names the URL's host: the URL names the server
    // name and the connection is sent to the real address.
    auto bracketed = [](const std::string& h) { return h.find(':') != std::string::npos ? "[" + h + "]" : h; };
    const std::string port = target.Port().empty() ? "443" : target.Port();
    urlText = "https://" + bracketed(options_.serverName) + ":" + port + target.RequestURI();
    t->connectTo = curl_slist_append(nullptr, ("::" + bracketed(target.Hostname()) + ":" + port).c_str());
    curl_easy_setopt(e, CURLOPT_CONNECT_TO, t->connectTo);
  }
  curl_easy_setopt(e, CURLOPT_URL, urlText.c_str());
  if (options_.sharedPool) curl_easy_setopt(e, CURLOPT_SHARE, shared.share);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  SetNoProxy(e, target.Hostname());
  // HTTP/1.1 keeps every pooled connection usable from any thread.
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connectTimeout.count()));
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  if (options_.keepAlive.count() > 0) {
    curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, static_cast<long>(options_.keepAlive.count()));
    curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, static_cast<long>(options_.keepAlive.count()));
  }
  if (options_.maxConnectionAge.count() > 0)
    curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, static_cast<long>(options_.maxConnectionAge.count()));
  if (options_.maxConnections > 0) curl_easy_setopt(e, CURLOPT_MAXCONNECTS, options_.maxConnections);
  if (options_.expectContinueTimeout.count() > 0)
    curl_easy_setopt(e, CURLOPT_EXPECT_100_TIMEOUT_MS, static_cast<long>(options_.expectContinueTimeout.count()));
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnWrite);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());

  curl_blob ca{}, cert{}, key{};
  // Roots of the caller, else those SSL_CERT_FILE and SSL_CERT_DIR name,
  // replace the system's: libcurl's own bundle path must not add to them.
  // Only TLS needs them: libcurl keeps a copy with every handle and
  // connection, which for the system's roots is most of a megabyte (many
  // long watches each hold one).
  const std::optional<std::string>& envRoots = EnvironmentRoots();
  const bool tls = req.url.scheme == "https";
  const std::string* roots = !options_.caPEM.empty() ? &options_.caPEM : envRoots ? &*envRoots : nullptr;
  if (roots && tls) {
    curl_easy_setopt(e, CURLOPT_CAINFO, static_cast<const char*>(nullptr));
    curl_easy_setopt(e, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    if (!roots->empty()) {
      // The process's roots live as long as the process: the handle may point at them.
      ca = {const_cast<char*>(roots->data()), roots->size(),
            static_cast<unsigned int>(roots == &options_.caPEM ? CURL_BLOB_COPY : CURL_BLOB_NOCOPY)};
      curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &ca);
    }
  }
  if (options_.insecureSkipVerify) {
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  if (!options_.certPEM.empty()) {
    cert = {options_.certPEM.data(), options_.certPEM.size(), CURL_BLOB_COPY};
    key = {options_.keyPEM.data(), options_.keyPEM.size(), CURL_BLOB_COPY};
    curl_easy_setopt(e, CURLOPT_SSLCERT_BLOB, &cert);
    curl_easy_setopt(e, CURLOPT_SSLCERTTYPE, "PEM");
    curl_easy_setopt(e, CURLOPT_SSLKEY_BLOB, &key);
    curl_easy_setopt(e, CURLOPT_SSLKEYTYPE, "PEM");
  }

  const std::string& m = req.method;
  bool hasBody = req.body != nullptr;
  if (m == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (hasBody || m == "POST" || m == "PUT" || m == "PATCH") {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    if (hasBody) {
      t->reqBody = std::move(req.body);
      t->getBody = req.getBody;
      curl_easy_setopt(e, CURLOPT_READFUNCTION, OnRead);
      curl_easy_setopt(e, CURLOPT_READDATA, t.get());
      curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, OnSeek);
      curl_easy_setopt(e, CURLOPT_SEEKDATA, t.get());
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(req.contentLength > 0 ? req.contentLength : -1));
    } else {
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, "");
    }
    if (m != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
  } else if (m == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
  }

  bool askedGzip = false;
  if (!options_.disableCompression && !req.header.Has("Accept-Encoding") && !req.header.Has("Range") &&
      m != "HEAD") {
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");
    askedGzip = true;
  }

  auto addHeader = [&](const std::string& line) { t->headers = curl_slist_append(t->headers, line.c_str()); };
  for (const auto& [k, vs] : req.header) {
    if (k == "Host" || k == "Content-Length" || k == "Transfer-Encoding") continue;
    for (const auto& v : vs) addHeader(v.empty() ? k + ";" : k + ": " + v);
  }
  if (!req.host.empty() && req.host != req.url.host) {
    addHeader("Host: " + req.host);
  } else if (otherName) {
    addHeader("Host: " + req.url.host);
  }
  if (req.url.user && !req.header.Has("Authorization")) {
    std::string cred = req.url.user->username + ":" + req.url.user->password.value_or("");
    addHeader("Authorization: Basic " + Base64Encode(cred));
  }
  // No headers of libcurl's own beyond those the exchange needs.
  if (!req.header.Has("Accept")) addHeader("Accept:");
  addHeader("Expect:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headers);

  auto start = std::chrono::steady_clock::now();
  curl_multi_add_handle(t->multi, e);
  Transfer* raw = t.get();
  if (options_.responseHeaderTimeout.count() > 0) {
    // The wait for headers ends the exchange at the limit, but not a later
    // read of the body.
    auto limit = start + options_.responseHeaderTimeout;
    bool timedOut = false;
    if (Error err = raw->Pump([raw, limit, &timedOut] {
          timedOut = !raw->headersDone && std::chrono::steady_clock::now() >= limit;
          return raw->headersDone || timedOut;
        }))
      return err;
    if (timedOut) return Error::New("net/http: timeout awaiting response headers");
  } else if (Error err = raw->Pump([raw] { return raw->headersDone; })) {
    return err;
  }
  if (!raw->headersDone) return raw->TransferError();

  auto resp = std::make_unique<Response>();
  resp->statusCode = raw->status;
  resp->status = raw->statusText;
  resp->proto = raw->proto;
  resp->header = std::move(raw->header);
  raw->header = Header();
  resp->requestMethod = req.method;
  resp->requestURL = req.url;
  std::string cl = resp->header.Get("Content-Length");
  if (!cl.empty() && cl.find_first_not_of("0123456789") == std::string::npos && cl.size() < 19) {
    resp->contentLength = std::stoll(cl);
  }
  if (resp->statusCode == 204 || resp->statusCode == 304) resp->contentLength = 0;
  if (askedGzip && resp->header.Get("Content-Encoding") == "gzip") {
    resp->header.Del("Content-Encoding");
    resp->header.Del("Content-Length");
    resp->contentLength = -1;
    resp->uncompressed = true;
  }
  Timing& tm = resp->timing;
  tm.start = start;
  auto dns = InfoTime(e, CURLINFO_NAMELOOKUP_TIME_T);
  auto conn = InfoTime(e, CURLINFO_CONNECT_TIME_T);
  auto app = InfoTime(e, CURLINFO_APPCONNECT_TIME_T);
  auto pre = InfoTime(e, CURLINFO_PRETRANSFER_TIME_T);
  auto first = InfoTime(e, CURLINFO_STARTTRANSFER_TIME_T);
  long connects = 0;
  curl_easy_getinfo(e, CURLINFO_NUM_CONNECTS, &connects);
  tm.connectionReused = connects == 0;
  tm.dnsLookup = dns;
  tm.tcpConnection = conn > dns ? conn - dns : std::chrono::nanoseconds(0);
  tm.tlsHandshake = app > conn ? app - conn : std::chrono::nanoseconds(0);
  tm.serverProcessing = first > pre ? first - pre : std::chrono::nanoseconds(0);
  tm.total = first;
  resp->body = std::make_unique<CurlBody>(std::move(t));
  return resp;
}

void* CurlShare() { return GetShared().share; }

int CurlPerform(void* easy, const std::string& origin, tarqo::Duration idle, bool* stalled) {
  using Clock = std::chrono::steady_clock;
  auto* e = static_cast<CURL*>(easy);
  GetShared();
  if (stalled) *stalled = false;
  const tarqo::Duration wait = EffectiveIdle({{}, idle});
  CURLM* m = CachePool::Get().Take(origin);
  if (!m) return CURLE_OUT_OF_MEMORY;
  if (curl_multi_add_handle(m, e) != CURLM_OK) {
    curl_multi_cleanup(m);
    return CURLE_FAILED_INIT;
  }
  // Every byte that comes or goes, the headers included, starts the idle wait again.
  auto moved = [e] {
    curl_off_t down = 0, up = 0;
    long head = 0;
    curl_easy_getinfo(e, CURLINFO_SIZE_DOWNLOAD_T, &down);
    curl_easy_getinfo(e, CURLINFO_SIZE_UPLOAD_T, &up);
    curl_easy_getinfo(e, CURLINFO_HEADER_SIZE, &head);
    return down + up + head;
  };
  curl_off_t seen = 0;
  Clock::time_point last = Clock::now();
  CURLcode rc = CURLE_OK;
  for (bool done = false; !done;) {
    int running = 0;
    if (curl_multi_perform(m, &running) != CURLM_OK) {
      rc = CURLE_SEND_ERROR;
      break;
    }
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) {
        done = true;
        rc = msg->data.result;
      }
    }
    if (done) break;
    const Clock::time_point now = Clock::now();
    if (curl_off_t n = moved(); n != seen) {
      seen = n;
      last = now;
    } else if (wait > tarqo::Duration() && now - last >= wait.ToChrono()) {
      if (stalled) *stalled = true;
      rc = CURLE_OPERATION_TIMEDOUT;
      break;
    }
    if (curl_multi_poll(m, nullptr, 0, 50, nullptr) != CURLM_OK) {
      rc = CURLE_RECV_ERROR;
      break;
    }
  }
  curl_multi_remove_handle(m, e);
  // As for the transport: only a finished exchange leaves a connection to keep.
  if (rc == CURLE_OK) CachePool::Get().Give(origin, m);
  else curl_multi_cleanup(m);
  return rc;
}

}  // namespace nethttp
