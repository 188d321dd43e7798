// The fake Orrim service for tests: an HTTP server on 127.0.0.1 with a free
// port, running in the test process, that answers each route (method and
// path) with scripted replies and records every request it receives.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
struct Request;
struct Response;
}

namespace tarqo::fakes {

struct Reply {
  Reply() = default;
  Reply(int status, std::string body = "", std::string contentType = "application/json")
      : status(status), body(std::move(body)), contentType(std::move(contentType)) {}

  // A reply that announces its whole body but closes the connection after
  // sending only the first half of it.
  static Reply Dropped(int status = 200, std::string body = "{\"id\":\"dropped\"}") {
    Reply r(status, std::move(body));
    r.dropMidReply = true;
    return r;
  }

  // A body made as it is sent, without a length: `chunk` again and again,
  // until `total` bytes or, when total is negative, until the client goes;
  // with `pause` before every chunk but the first (a server that sends its
  // headers, then a byte now and then). With gzip the bytes go out
  // compressed (Content-Encoding: gzip), so that a few kilobytes on the wire
  // inflate to any size. The server library compresses some content types
  // itself (JSON, XML, text) for clients that accept gzip, and holds small
  // writes back while it does: streams keep the default type.
  struct Stream {
    std::string chunk;
    int64_t total = -1;
    bool gzip = false;
    std::chrono::milliseconds pause{0};
  };
  static Reply Streamed(Stream stream, int status = 200, std::string contentType = "application/octet-stream") {
    Reply r(status, "", std::move(contentType));
    r.stream = std::move(stream);
    return r;
  }

  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;  // e.g. Set-Cookie
  bool dropMidReply = false;
  std::optional<Stream> stream;
};

struct RecordedRequest {
  std::string method;
  std::string path;   // without the query, percent-escapes decoded
  std::string target;  // the request line's target as sent (escaped, with the query)
  std::string query;  // the raw query, without "?"
  std::string body;
  std::multimap<std::string, std::string> headers;  // names in lower case

  // The first value of a header (any case), or "".
  std::string Header(const std::string& name) const;
  bool HasHeader(const std::string& name) const;
};

// Answers res with the reply, as FakeService does; a streamed body ends
// once *stopping holds.
void WriteReply(const Reply& reply, httplib::Response& res, const std::atomic<bool>* stopping);

// The record of a request as a cpp-httplib server received it.
RecordedRequest RecordRequest(const httplib::Request& req);

class FakeService {
 public:
  // Starts serving at once, on 127.0.0.1 or the loopback address given
  // (127.0.0.2: another host for a client that tells hosts apart).
  explicit FakeService(const std::string& host = "127.0.0.1");
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  // Scripts a route. A list of replies is served in turn and its last reply
  // repeats. A route without a script answers 404 with an empty body.
  void On(const std::string& method, const std::string& path, Reply reply);
  void On(const std::string& method, const std::string& path, std::vector<Reply> replies);

  // Every request so far, in arrival order.
  std::vector<RecordedRequest> Requests() const;
  std::vector<RecordedRequest> RequestsTo(const std::string& method, const std::string& path) const;
  void ClearRequests();
  // Waits until at least n requests have come to the route, for at most
  // timeoutMs; true when they have.
  bool WaitForRequests(const std::string& method, const std::string& path, size_t n, int timeoutMs = 10000) const;

  int Port() const;
  // "http://127.0.0.1:<port>" (the host it listens on).
  std::string URL() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A listener on 127.0.0.1 that accepts every connection and closes it at
// once, unanswered: for clients that must cope with a dropped connection.
class DroppingServer {
 public:
  DroppingServer();
  ~DroppingServer();
  DroppingServer(const DroppingServer&) = delete;
  DroppingServer& operator=(const DroppingServer&) = delete;
  // "http://127.0.0.1:<port>".
  std::string URL() const;

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace tarqo::fakes
