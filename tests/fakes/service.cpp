#include "fakes/service.h"

#include "fakes/loopback.h"

#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <thread>

namespace tarqo::fakes {

namespace {

std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

struct Route {
  std::vector<Reply> replies;
  size_t next = 0;
};

// The state of one streamed body: what is left to send and, for gzip, the
// compressor, flushed after every chunk so that each one goes out at once.
class StreamWriter {
 public:
  StreamWriter(Reply::Stream s, const std::atomic<bool>* stopping) : s_(std::move(s)), stopping_(stopping) {
    if (s_.gzip) deflateInit2(&z_, Z_BEST_COMPRESSION, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY);
  }
  ~StreamWriter() {
    if (s_.gzip) deflateEnd(&z_);
  }
  StreamWriter(const StreamWriter&) = delete;
  StreamWriter& operator=(const StreamWriter&) = delete;

  // Writes the next chunk; false once the body is done or the client went.
  // (An endless body ends only with the client.)
  bool Next(httplib::DataSink& sink) {
    if (done_) return false;
    if (!first_ && !Wait(sink)) return false;
    first_ = false;
    std::string_view chunk = s_.chunk;
    if (s_.total >= 0 && static_cast<int64_t>(chunk.size()) >= s_.total - sent_) {
      chunk = chunk.substr(0, static_cast<size_t>(s_.total - sent_));
      done_ = true;
    }
    sent_ += static_cast<int64_t>(chunk.size());
    std::string out;
    if (!s_.gzip) {
      out = std::string(chunk);
    } else if (!repeat_.empty()) {
      out = repeat_;
    } else {
      out = Deflate(chunk, done_ ? Z_FINISH : Z_FULL_FLUSH);
      // After a full flush the same chunk compresses to the same bytes: an
      // endless body sends them again rather than compress it again.
      if (s_.total < 0 && out == last_) repeat_ = out;
      last_ = out;
    }
    if (!out.empty() && !sink.write(out.data(), out.size())) return false;
    if (done_) sink.done();
    return true;
  }

 private:
  // The pause before a chunk, in short steps that notice a client gone or a server stopping.
  bool Wait(httplib::DataSink& sink) {
    auto until = std::chrono::steady_clock::now() + s_.pause;
    while (std::chrono::steady_clock::now() < until) {
      if (stopping_->load() || !sink.is_writable()) return false;
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
          std::chrono::milliseconds(20), until - std::chrono::steady_clock::now()));
    }
    return !stopping_->load();
  }

  std::string Deflate(std::string_view in, int flush) {
    std::string out;
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z_.avail_in = static_cast<uInt>(in.size());
    char buf[16384];
    do {
      z_.next_out = reinterpret_cast<Bytef*>(buf);
      z_.avail_out = sizeof buf;
      deflate(&z_, flush);
      out.append(buf, sizeof buf - z_.avail_out);
    } while (z_.avail_out == 0);
    return out;
  }

  Reply::Stream s_;
  const std::atomic<bool>* stopping_;
  z_stream z_{};
  std::string last_, repeat_;
  int64_t sent_ = 0;
  bool first_ = true;
  bool done_ = false;
};

}  // namespace

struct FakeService::Impl {
  httplib::Server server;
  std::thread thread;
  std::string host;
  int port = 0;
  std::atomic<bool> stopping{false};
  mutable std::mutex mu;
  std::map<std::pair<std::string, std::string>, Route> routes;
  std::vector<RecordedRequest> requests;
  mutable std::condition_variable arrived;

  void Handle(const httplib::Request& req, httplib::Response& res) {
    RecordedRequest rec = RecordRequest(req);
    Reply reply;
    reply.status = 404;
    reply.contentType = "text/plain";
    {
      std::lock_guard lock(mu);
      requests.push_back(rec);
      arrived.notify_all();
      auto it = routes.find({req.method, req.path});
      if (it != routes.end() && !it->second.replies.empty()) {
        Route& r = it->second;
        reply = r.replies[std::min(r.next, r.replies.size() - 1)];
        if (r.next < r.replies.size()) r.next++;
      }
    }
    WriteReply(reply, res, &stopping);
  }
};

void WriteReply(const Reply& reply, httplib::Response& res, const std::atomic<bool>* stopping) {
  res.status = reply.status;
  for (const auto& [k, v] : reply.headers) res.headers.emplace(k, v);
  if (reply.stream) {
    if (reply.stream->gzip) res.set_header("Content-Encoding", "gzip");
    auto writer = std::make_shared<StreamWriter>(*reply.stream, stopping);
    res.set_chunked_content_provider(reply.contentType.c_str(),
                                     [writer](size_t, httplib::DataSink& sink) { return writer->Next(sink); });
    return;
  }
  if (reply.dropMidReply) {
    std::string part = reply.body.substr(0, reply.body.size() / 2);
    res.set_content_provider(reply.body.size(), reply.contentType.c_str(),
                             [part](size_t offset, size_t, httplib::DataSink& sink) {
                               if (offset == 0) sink.write(part.data(), part.size());
                               return false;  // closes the connection
                             });
    return;
  }
  res.set_content(reply.body, reply.contentType.c_str());
}

RecordedRequest RecordRequest(const httplib::Request& req) {
  RecordedRequest rec;
  rec.method = req.method;
  rec.path = req.path;
  rec.target = req.target;
  size_t q = req.target.find('?');
  if (q != std::string::npos) rec.query = req.target.substr(q + 1);
  rec.body = req.body;
  for (const auto& [k, v] : req.headers) rec.headers.emplace(Lower(k), v);
  return rec;
}

std::string RecordedRequest::Header(const std::string& name) const {
  auto it = headers.find(Lower(name));
  return it == headers.end() ? "" : it->second;
}

bool RecordedRequest::HasHeader(const std::string& name) const { return headers.count(Lower(name)) > 0; }

FakeService::FakeService(const std::string& host) : impl_(std::make_unique<Impl>()) {
  Impl* impl = impl_.get();
  impl->host = host;
  auto handler = [impl](const httplib::Request& req, httplib::Response& res) { impl->Handle(req, res); };
  impl->server.Get(".*", handler);
  impl->server.Post(".*", handler);
  impl->server.Put(".*", handler);
  impl->server.Delete(".*", handler);
  impl->server.Patch(".*", handler);
  // One request per connection, announced with "Connection: close", so that
  // no kept connection holds a server thread. The wait for a connection's
  // first request stays: without it a request that arrives a moment after
  // the connection is dropped unanswered.
  impl->server.set_keep_alive_max_count(1);
  impl->port = impl->server.bind_to_any_port(host);
  impl->thread = std::thread([impl] { impl->server.listen_after_bind(); });
  for (int i = 0; i < 1000 && !impl->server.is_running(); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

FakeService::~FakeService() {
  impl_->stopping = true;
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

void FakeService::On(const std::string& method, const std::string& path, Reply reply) {
  On(method, path, std::vector<Reply>{std::move(reply)});
}

void FakeService::On(const std::string& method, const std::string& path, std::vector<Reply> replies) {
  std::lock_guard lock(impl_->mu);
  impl_->routes[{method, path}] = Route{std::move(replies), 0};
}

std::vector<RecordedRequest> FakeService::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

std::vector<RecordedRequest> FakeService::RequestsTo(const std::string& method, const std::string& path) const {
  std::lock_guard lock(impl_->mu);
  std::vector<RecordedRequest> out;
  for (const auto& r : impl_->requests) {
    if (r.method == method && r.path == path) out.push_back(r);
  }
  return out;
}

void FakeService::ClearRequests() {
  std::lock_guard lock(impl_->mu);
  impl_->requests.clear();
}

bool FakeService::WaitForRequests(const std::string& method, const std::string& path, size_t n,
                                  int timeoutMs) const {
  std::unique_lock lock(impl_->mu);
  return impl_->arrived.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
    size_t count = 0;
    for (const auto& r : impl_->requests) {
      if (r.method == method && r.path == path) count++;
    }
    return count >= n;
  });
}

int FakeService::Port() const { return impl_->port; }

std::string FakeService::URL() const { return "http://" + impl_->host + ":" + std::to_string(impl_->port); }

DroppingServer::DroppingServer() {
  fd_ = ListenOnLoopback(port_);
  if (fd_ < 0) return;
  int fd = fd_;
  thread_ = std::thread([fd] {
    while (true) {
      int c = accept(fd, nullptr, nullptr);
      if (c < 0) return;  // the listener was shut down
      close(c);
    }
  });
}

DroppingServer::~DroppingServer() {
  if (fd_ >= 0) {
    shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    close(fd_);
  }
}

std::string DroppingServer::URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

}  // namespace tarqo::fakes
