// http.send against servers on loopback: status codes, errors as data,
// redirects, time limits, TLS, caching, header checks, and the client and
// outbound hooks.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "nethttp/testing/loopback.h"
#include "nethttp/testing/stalling.h"
#include "rego/builtins/http_client.h"
#include "rego/evaluation/rego.h"
#include "rego/value/value_json.h"

namespace rego {
namespace {

using nethttp::testing::LoopbackServer;
using nethttp::testing::TestCA;

// A string as the results print it.
std::string J(const std::string& s) { return ToJSON(Value::String(s)); }

// Evaluates `expr` (which may use input.url) and returns x as JSON, or the error.
std::string Send(const std::string& expr, const std::string& url = "", bool strict = true) {
  // The module is empty on purpose: only the query, bound to x, is under test. A failure at
  // compile, prepare or eval comes back as text with its own prefix, so a test can compare one
  // string whatever the outcome.
  auto c = CompileModules({{"test.rego", "package t\n"}});
  if (!c.ok()) return "compile: " + c.error().Message();
  auto pq = PreparedEvalQuery::Prepare(*c, "x := " + expr);
  if (!pq.ok()) return "prepare: " + pq.error().Message();
  EvalParams p;
  // With strict errors a failing builtin ends the evaluation and gives "error: ..."; without them
  // the failed call is merely undefined and the result set is empty.
  p.strictBuiltinErrors = strict;
  // input.url is set even when url is empty, so expressions that spell out their own URL can leave
  // the argument away.
  p.input = Value::Object({{Term(Value::String("url")), Term(Value::String(url))}});
  auto rs = pq->Eval(p);
  if (!rs.ok()) return "error: " + rs.error().Message();
  if (rs->empty()) return "undefined";
  for (const auto& [n, v] : (*rs)[0].bindings)
    if (n == "x") return ToJSON(v);
  return "no x";
}

// Fixture with a loopback server whose routes each provoke one behaviour of http.send. Handlers
// run on the server's threads while the test thread reads hits_, which is why the counter is
// atomic. Each test gets a new fixture, so the counter starts at 0.
class HTTPSend : public ::testing::Test {
 protected:
  void SetUp() override {
    // The cache outlives a single evaluation, so it has to be emptied or answers stored by an
    // earlier test could be served here.
    ClearHTTPSendCache();
    auto& s = srv_.server();
    // 1.50 has a trailing zero so that the tests can tell a decoder that keeps the number's
    // spelling from one that does not.
    s.Get("/json", [](const httplib::Request&, httplib::Response& r) {
      r.set_content(R"({"a": 1, "b": [1.50, "x"]})", "application/json");
    });
    s.Get("/text", [](const httplib::Request&, httplib::Response& r) {
      // Setting the header twice sends two header lines, which the result must show as a list of
      // two values.
      r.set_header("X-Multi", "a");
      r.set_header("X-Multi", "b");
      r.set_content("hello", "text/plain");
    });
    // The digits in the path become the status: /status/404 answers 404, with the same small JSON
    // body for each code.
    s.Get(R"(/status/(\d+))", [](const httplib::Request& q, httplib::Response& r) {
      r.status = std::stoi(q.matches[1]);
      r.set_content(R"({"s": 1})", "application/json");
    });
    // Reports the request as the server saw it. Only five headers are listed, so those the client
    // adds for itself, such as Host, do not get into the expected strings. The names are compared
    // with exact case, so a header shows up only if it arrived in its canonical spelling.
    auto echo = [](const httplib::Request& q, httplib::Response& r) {
      std::string hs;
      for (const auto& [k, v] : q.headers)
        if (k == "Authorization" || k == "Cookie" || k == "X-Other" || k == "Referer" || k == "Content-Type")
          hs += k + "=" + v + ";";
      r.set_content(ToJSON(Value::Object({{Term(Value::String("method")), Term(Value::String(q.method))},
                                          {Term(Value::String("body")), Term(Value::String(q.body))},
                                          {Term(Value::String("headers")), Term(Value::String(hs))}})),
                    "application/json");
    };
    s.Get("/echo", echo);
    s.Post("/echo", echo);
    s.Put("/echo", echo);
    // The Location is whatever "to" holds, relative or absolute, and the status is "code" or else
    // 302. "/redirect?to=/echo&code=307" therefore answers 307 with Location "/echo".
    s.Get("/redirect", [](const httplib::Request& q, httplib::Response& r) {
      r.status = q.has_param("code") ? std::stoi(q.get_param_value("code")) : 302;
      r.set_header("Location", q.get_param_value("to"));
    });
    // Routes are registered per method, so redirects of a POST need an entry of their own.
    s.Post("/redirect", [](const httplib::Request& q, httplib::Response& r) {
      r.status = q.has_param("code") ? std::stoi(q.get_param_value("code")) : 302;
      r.set_header("Location", q.get_param_value("to"));
    });
    // Points at itself, so only the client's own limit on hops can end the chain.
    s.Get("/loop", [](const httplib::Request&, httplib::Response& r) {
      r.status = 302;
      r.set_header("Location", "/loop");
    });
    // 800 ms lies between the limits the time tests use: longer than 200ms, shorter than 5s.
    s.Get("/slow", [](const httplib::Request&, httplib::Response& r) {
      std::this_thread::sleep_for(std::chrono::milliseconds(800));
      r.set_content("{}", "application/json");
    });
    // n counts the requests that really arrived. A repeated n in a result means that the answer
    // did not come from the server; "cc" lets the test choose the Cache-Control header.
    s.Get("/count", [this](const httplib::Request& q, httplib::Response& r) {
      int n = ++hits_;
      if (q.has_param("cc")) r.set_header("Cache-Control", q.get_param_value("cc"));
      r.set_content("{\"n\": " + std::to_string(n) + "}", "application/json");
    });
    s.Get("/etag", [this](const httplib::Request& q, httplib::Response& r) {
      // Counted before the validator is looked at, so a 304 raises the counter as well although it
      // carries no n.
      int n = ++hits_;
      r.set_header("Cache-Control", "no-cache");
      r.set_header("ETag", "\"v1\"");
      if (q.get_header_value("If-None-Match") == "\"v1\"") {
        r.status = 304;
        return;
      }
      r.set_content("{\"n\": " + std::to_string(n) + "}", "application/json");
    });
    // Comes last, so that every route is in place before the first request can arrive.
    srv_.Start();
  }

  // Builds the text of a call. `extra` is spliced in behind the URL and so has to begin with a
  // comma, as in ", \"raise_error\": false".
  std::string Req(const std::string& path, const std::string& extra = "") {
    return "http.send({\"method\": \"get\", \"url\": \"" + srv_.URL(path) + "\"" + extra + "})";
  }

  LoopbackServer srv_;
  std::atomic<int> hits_{0};
};

TEST_F(HTTPSend, ResponseShapeAndBodies) {
  // The decoded body prints compactly but keeps 1.50 as it was written; raw_body below keeps the
  // blanks too.
  EXPECT_EQ(Send(Req("/json") + ".body"), R"({"a":1,"b":[1.50,"x"]})");
  EXPECT_EQ(Send(Req("/json") + ".raw_body"), R"("{\"a\": 1, \"b\": [1.50, \"x\"]}")");
  EXPECT_EQ(Send(Req("/json") + ".status"), R"("200 OK")");
  // Header names are looked up in lower case, and a header holds a list even when it was sent
  // once.
  EXPECT_EQ(Send(Req("/json") + ".headers[\"content-type\"]"), R"(["application/json"])");
  EXPECT_EQ(Send(Req("/text") + ".headers[\"x-multi\"]"), R"(["a","b"])");
  // A body that is not declared as JSON is not decoded and gives null, with the text left in
  // raw_body. Forcing the JSON decoder on "hello" gives null as well, not an error.
  EXPECT_EQ(Send(Req("/text") + ".body"), "null");
  EXPECT_EQ(Send(Req("/text", ", \"force_json_decode\": true") + ".body"), "null");
  // The YAML decoder takes the same text but normalises the number: 1.50 becomes 1.5.
  EXPECT_EQ(Send(Req("/json", ", \"force_yaml_decode\": true") + ".body"), R"({"a":1,"b":[1.5,"x"]})");
}

TEST_F(HTTPSend, StatusCodesAreResultsNotErrors) {
  // Strict errors are on here, so an error status that counted as a failed call would show up as
  // "error: ..." in place of the code.
  for (int code : {201, 204, 400, 404, 500, 503}) {
    EXPECT_EQ(Send(Req("/status/" + std::to_string(code)) + ".status_code"), std::to_string(code));
    EXPECT_EQ(Send(Req("/status/" + std::to_string(code), ", \"raise_error\": false") + ".status_code"),
              std::to_string(code));
  }
  EXPECT_EQ(Send(Req("/status/404") + ".status"), R"("404 Not Found")");
}

TEST_F(HTTPSend, MethodsBodiesAndHeaders) {
  std::string url = srv_.URL("/echo");
  // The set {"x"} arrives as the array ["x"], since JSON has no sets. The empty "headers" shows
  // that no Content-Type was added for the body.
  EXPECT_EQ(Send(R"(http.send({"method": "post", "url": input.url, "body": {"a": [1, {"x"}]}}).body)", url),
            R"({"body":"{\"a\":[1,[\"x\"]]}","headers":"","method":"POST"})");
  // raw_body goes out unencoded, and the lower-case header name reaches the server as
  // Content-Type.
  EXPECT_EQ(Send(R"(http.send({"method": "put", "url": input.url, "raw_body": "raw", "headers": {"content-type": "text/x"}}).body)", url),
            R"({"body":"raw","headers":"Content-Type=text/x;","method":"PUT"})");
  // Header values must be strings; the number 1 is refused, not converted.
  EXPECT_EQ(Send(R"(http.send({"method": "get", "url": input.url, "headers": {"a": 1}}))", url),
            R"(error: 1: eval_builtin_error: http.send: invalid type for headers value "1")");
}

TEST_F(HTTPSend, RedirectsOnlyWhenAsked) {
  // Without enable_redirect the 302 itself is the result, and its Location can be read from the
  // headers.
  std::string to = srv_.URL("/redirect?to=/json");
  EXPECT_EQ(Send(R"(http.send({"method": "get", "url": input.url}).status_code)", to), "302");
  EXPECT_EQ(Send(R"(http.send({"method": "get", "url": input.url}).headers.location)", to), R"(["/json"])");
  // The Location "/json" is relative and has to be resolved against the URL of the request that
  // was redirected.
  EXPECT_EQ(Send(R"(http.send({"method": "get", "url": input.url, "enable_redirect": true}).body)", to),
            R"({"a":1,"b":[1.50,"x"]})");
  // 307 keeps the method and body; 303 turns to GET without a body.
  EXPECT_EQ(Send(R"(http.send({"method": "post", "url": input.url, "enable_redirect": true, "raw_body": "abc"}).body)",
                 srv_.URL("/redirect?to=/echo&code=307")),
            R"({"body":"abc","headers":)" + J("Referer=" + srv_.URL("/redirect?to=/echo&code=307") + ";") +
                R"(,"method":"POST"})");
  // Same chain with 303. Only the method is picked out of the echo, and it must have changed from
  // POST to GET.
  EXPECT_EQ(Send(R"(http.send({"method": "post", "url": input.url, "enable_redirect": true, "raw_body": "abc"}).body.method)",
                 srv_.URL("/redirect?to=/echo&code=303")),
            R"("GET")");
  // Credentials stay behind when the host changes.
  std::string other = "http://localhost:" + std::to_string(srv_.port()) + "/echo";
  // "localhost" reaches the same server on the same port, yet the differing host name counts as
  // another host. Authorization and Cookie are dropped, while X-Other and the Referer still go
  // along.
  EXPECT_EQ(Send(R"(http.send({"method": "get", "url": input.url, "enable_redirect": true, "headers": {"Authorization": "x", "Cookie": "c", "X-Other": "o"}}).body.headers)",
                 srv_.URL("/redirect?code=302&to=" + other)),
            J("Referer=" + srv_.URL("/redirect?code=302&to=" + other) + ";X-Other=o;"));
  // Ten redirects are the limit; going past it is an error, not a result with the last 302.
  EXPECT_EQ(Send(R"(http.send({"method": "get", "url": input.url, "enable_redirect": true}))", srv_.URL("/loop")),
            "error: 1: eval_builtin_error: http.send: Get \"" + srv_.URL("/loop") + "\": stopped after 10 redirects");
}

TEST_F(HTTPSend, NetworkErrorsRaisedOrReturned) {
  // Relies on nothing listening on port 1 of loopback, so the connection is refused at once and no
  // outside network is needed.
  std::string refused = "http://127.0.0.1:1/";
  EXPECT_EQ(Send(R"(http.send({"method": "get", "url": input.url}))", refused),
            "error: 1: eval_builtin_error: http.send: Get \"http://127.0.0.1:1/\": dial tcp 127.0.0.1:1: connect: "
            "connection refused");
  // With raise_error false the failure becomes an ordinary object: status_code 0 and an error with
  // a code. The code tells a failed exchange (network_error) from a bad request object
  // (internal_error, below).
  EXPECT_EQ(Send(R"(http.send({"method": "get", "url": input.url, "raise_error": false}))", refused),
            R"({"error":{"code":"eval_http_send_network_error","message":"Get \"http://127.0.0.1:1/\": dial tcp 127.0.0.1:1: connect: connection refused"},"status_code":0})");
  // Without strict errors a failed call is undefined.
  EXPECT_EQ(Send(R"(http.send({"method": "get", "url": input.url}))", refused, false), "undefined");
  // Errors in the request object become data too when raise_error is false.
  EXPECT_EQ(Send(R"(http.send({"method": "get", "url": input.url, "foo": 1, "raise_error": false}))", refused),
            R"({"error":{"code":"eval_http_send_internal_error","message":"http.send({\"method\": \"get\", \"url\": input.url, \"foo\": 1, \"raise_error\": false}): eval_type_error: http.send: operand 1 invalid request parameters(s): {\"foo\"}"},"status_code":0})");
  // raise_error is absent here, so the missing "method" is raised as a type error.
  EXPECT_EQ(Send(R"(http.send({"url": input.url}))", refused),
            R"(error: 1: eval_type_error: http.send: operand 1 missing required request parameters(s): {"method"})");
  // A scheme other than the supported ones is reported as a failure of the exchange, in the same
  // form as a refused connection.
  EXPECT_EQ(Send(R"(http.send({"method": "get", "url": "ftp://x"}))"),
            R"(error: 1: eval_builtin_error: http.send: Get "ftp://x": unsupported protocol scheme "ftp")");
}

// A proxy from the environment never carries a request for this machine
// (nor its token); one for another host still goes through it.
TEST_F(HTTPSend, NoProxyCarriesARequestForThisMachine) {
  // Must exist before the calls below, since it stands in as the proxy they would use.
  nethttp::testing::RecordingProxy proxy;
  const std::string call = R"(http.send({"method": "get", "url": input.url,)"
                           R"( "headers": {"Authorization": "Bearer T0KEN"}}).raw_body)";
  const std::string port = std::to_string(srv_.port());
  for (const std::string host : {"127.0.0.1", "localhost", "127.1", "[::ffff:127.0.0.1]"}) {
    EXPECT_EQ(Send(call, "http://" + host + ":" + port + "/echo"),
              J(R"({"body":"","headers":"Authorization=Bearer T0KEN;","method":"GET"})"))
        << host;
  }
  EXPECT_TRUE(proxy.Seen().empty());
  // Names under .invalid never resolve, so this answer can only have come by way of the proxy.
  EXPECT_EQ(Send(call, "http://orrim.invalid/x"), J("from the proxy"));
  // Comparing the whole list shows that this was the one request the proxy saw, token included.
  EXPECT_EQ(proxy.Seen(), std::vector<std::string>{"GET http://orrim.invalid/x Bearer T0KEN"});
}

TEST_F(HTTPSend, TimeLimit) {
  // /slow needs 800 ms, so 200ms runs out and 5s does not. The raised error and the error returned
  // as data word the same timeout differently, and both wordings are pinned.
  std::string url = srv_.URL("/slow");
  EXPECT_EQ(Send(R"(http.send({"method": "get", "url": input.url, "timeout": "200ms"}))", url),
            "error: 1: eval_builtin_error: http.send: Get " + url + ": request timed out");
  EXPECT_EQ(Send(R"(http.send({"method": "get", "url": input.url, "timeout": "200ms", "raise_error": false}).error.message)", url),
            "\"Get \\\"" + url + "\\\": context deadline exceeded (Client.Timeout exceeded while awaiting headers)\"");
  EXPECT_EQ(Send(R"(http.send({"method": "get", "url": input.url, "timeout": "5s"}).status_code)", url), "200");

  // Without a time limit of its own ("timeout": 0) the call ends at the HTTP
  // layer's idle deadline; with one, the policy's limit rules alone.
  nethttp::testing::ScopedDefaultIdle shortIdle(tarqo::Millisecond * 200);
  // The server stays silent for 800 ms, four times the idle deadline just set, and the call still
  // succeeds because it brings its own timeout.
  EXPECT_EQ(Send(R"(http.send({"method": "get", "url": input.url, "timeout": "5s"}).status_code)", url), "200");
  for (const auto& stall : nethttp::testing::Stalls()) {
    SCOPED_TRACE(stall.name);
    // A peer of its own for each way of stalling, so that one stalled connection cannot affect the
    // next case.
    nethttp::testing::StallingListener peer(stall.mode, stall.every);
    EXPECT_EQ(Send(R"(http.send({"method": "get", "url": input.url, "timeout": 0}))", peer.URL("/x")),
              "error: 1: eval_builtin_error: http.send: Get \"" + peer.URL("/x") + "\": no data received for 200ms");
  }
}

TEST_F(HTTPSend, SameRequestOnceWithinAnEvaluation) {
  std::string url = srv_.URL("/count");
  // Two identical calls in one query cause one request, hence [1,1] and not [1,2]. The next Send
  // is a new evaluation without "cache", so the server is asked again and answers 2.
  EXPECT_EQ(Send(R"([http.send({"method": "get", "url": input.url}).body.n, http.send({"method": "get", "url": input.url}).body.n])", url),
            "[1,1]");
  EXPECT_EQ(Send(R"(http.send({"method": "get", "url": input.url}).body.n)", url), "2");
}

TEST_F(HTTPSend, CacheAcrossEvaluations) {
  // %3D is an encoded "=", so the server sends back "max-age=60". The numbers expected in this
  // test are running totals of hits_: adding, dropping or moving a request shifts all those after
  // it.
  std::string fresh = srv_.URL("/count?cc=max-age%3D60");
  std::string q = R"(http.send({"method": "get", "url": input.url, "cache": true}).body.n)";
  EXPECT_EQ(Send(q, fresh), "1");
  EXPECT_EQ(Send(q, fresh), "1");
  // Without "cache" the server is asked.
  EXPECT_EQ(Send(R"(http.send({"method": "get", "url": input.url}).body.n)", fresh), "2");
  // A different URL, so nothing stored for `fresh` applies. no-store forbids keeping the answer,
  // and both calls reach the server: 3, then 4.
  std::string noStore = srv_.URL("/count?cc=no-store");
  EXPECT_EQ(Send(q, noStore), "3");
  EXPECT_EQ(Send(q, noStore), "4");
  // force_cache keeps what the headers would not.
  std::string forced = R"(http.send({"method": "get", "url": input.url, "force_cache": true, "force_cache_duration_seconds": 60}).body.n)";
  // The first forced call has to ask (5); the second is answered from the entry kept for 60
  // seconds, despite no-store.
  EXPECT_EQ(Send(forced, noStore), "5");
  EXPECT_EQ(Send(forced, noStore), "5");
  // Refused before any request goes out, which is why the next count is 6.
  EXPECT_EQ(Send(R"(http.send({"method": "get", "url": input.url, "force_cache": true}))", noStore),
            "error: 1: eval_builtin_error: http.send: 'force_cache' set but 'force_cache_duration_seconds' parameter is missing");
  // A stale entry with a validator is revalidated: 304 keeps the cached body.
  std::string etag = srv_.URL("/etag");
  // The first call stores n = 6 with its ETag. no-cache makes the second one ask again with
  // If-None-Match; the server answers 304 and the stored body, still 6, is the result.
  EXPECT_EQ(Send(q, etag), "6");
  EXPECT_EQ(Send(q, etag), "6");
  // 7 and not 6: the revalidation did reach the server, even though the body did not change.
  EXPECT_EQ(hits_.load(), 7);
}

TEST_F(HTTPSend, TLS) {
  TestCA ca;
  LoopbackServer tls(ca);
  // Registered before Start, as in the fixture; this server presents a certificate issued by the
  // test CA.
  tls.server().Get("/x", [](const httplib::Request&, httplib::Response& r) { r.set_content("{\"ok\": true}", "application/json"); });
  tls.Start();
  Value input = Value::String(ca.CAPEM());
  std::string url = tls.URL("/x");
  auto q = [&](const std::string& extra) {
    return "http.send({\"method\": \"get\", \"url\": \"" + url + "\"" + extra + "})";
  };
  // ToJSON escapes the line breaks of the PEM text, so it can be spliced into the query as a
  // string literal.
  std::string caJSON = ToJSON(input);
  // The same server three ways: accepted when its CA is given, accepted when verification is
  // turned off, refused when neither is asked for.
  EXPECT_EQ(Send(q(", \"tls_ca_cert\": " + caJSON) + ".body"), R"({"ok":true})");
  EXPECT_EQ(Send(q(", \"tls_insecure_skip_verify\": true") + ".body"), R"({"ok":true})");
  // Only the first 90 characters of both sides are compared, so the detail that follows the reason
  // may vary.
  EXPECT_EQ(Send(q("")).substr(0, 90),
            ("error: 1: eval_builtin_error: http.send: Get \"" + url + "\": tls: failed to verify certificate").substr(0, 90));
  // Text without a certificate in it is an error of its own; it is not ignored in favour of the
  // default roots.
  EXPECT_EQ(Send(q(", \"tls_ca_cert\": \"junk\"")), "error: 1: eval_builtin_error: http.send: could not append certificates");
}

// Keeps every byte that reaches it and answers each connection with a 200
// once a header block has come, then reads on until the client closes, so
// that anything written after the first request is kept too.
class RecordingListener {
 public:
  // The address is zeroed, so the port is 0 and the kernel picks a free one; getsockname then
  // reads back which.
  RecordingListener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // Evaluated left to right, stopping at the first step that fails. A constructor cannot use a
    // fatal ASSERT, so the failure is recorded and the object is left without a thread.
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 16) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "no loopback listener";
      return;
    }
    port_ = ntohs(a.sin_port);
    // Started last: Serve uses fd_ and must not run before the socket listens.
    thread_ = std::thread([this] { Serve(); });
  }
  // The order matters. shutdown wakes the thread blocked in accept, join waits until Serve has let
  // go of fd_, and only then is the descriptor closed, so its number cannot be reused while the
  // thread still uses it.
  ~RecordingListener() {
    shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    close(fd_);
  }

  std::string URL(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  int Connections() const { return connections_.load(); }
  // Returns a copy made under the lock, since Serve may be appending at the same time.
  std::string Received() {
    std::lock_guard<std::mutex> l(mu_);
    return bytes_;
  }

 private:
  // Takes one connection at a time; others wait in the backlog of 16. A failing accept, such as
  // after the destructor's shutdown, ends the thread.
  void Serve() {
    for (;;) {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      connections_++;
      timeval wait{5, 0};  // a stuck client does not hold the test
      setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
      // Belongs to this connection and this thread, so it needs no lock; bytes_ gathers the bytes
      // of all connections and does.
      std::string got;
      char buf[4096];
      bool answered = false;
      // Ends when the client closes (0), on an error, or when five seconds pass without data (-1).
      for (ssize_t n; (n = recv(c, buf, sizeof buf, 0)) > 0;) {
        got.append(buf, static_cast<size_t>(n));
        {
          std::lock_guard<std::mutex> l(mu_);
          bytes_.append(buf, static_cast<size_t>(n));
        }
        // Searches everything received so far, because the blank line that ends the headers may be
        // split over two reads. `answered` keeps it to one reply per connection even if a second
        // header block follows.
        if (!answered && got.find("\r\n\r\n") != std::string::npos) {
          static const char kReply[] =
              "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
          // One byte less than the array, to leave out the closing NUL. MSG_NOSIGNAL keeps a
          // client that has already gone from killing the test with SIGPIPE.
          send(c, kReply, sizeof kReply - 1, MSG_NOSIGNAL);
          answered = true;
        }
      }
      close(c);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> connections_{0};
  // Guards bytes_, which Serve writes and Received reads from another thread.
  std::mutex mu_;
  std::string bytes_;
  std::thread thread_;
};

// Moves on by one character after each match, so overlapping matches count too: "aa" occurs twice
// in "aaa".
size_t Count(const std::string& s, const std::string& part) {
  size_t n = 0;
  for (size_t at = s.find(part); at != std::string::npos; at = s.find(part, at + 1)) n++;
  return n;
}

// A header that would end early on the wire (a policy copying input.user
// into it) is refused before any connection, as the reference refuses it.
TEST(HTTPSendHeaders, RefusedBeforeAnythingIsSent) {
  // Shared by all cases, so a single connection from any one of them shows up in the count checked
  // after the loop.
  RecordingListener l;
  std::string url = l.URL("/");
  struct Case {
    // Rego source for the headers object. These are raw C++ strings, so \r\n stays an escape here
    // and turns into real control characters only when the query is parsed.
    std::string headers;
    std::string want;  // after "Get <url>: net/http: "
  } cases[] = {
      {R"({"X-User": "bob\r\n\r\nGET /admin HTTP/1.1\r\nHost: internal\r\nAuthorization: Bearer stolen"})",
       R"(invalid header field value for "X-User")"},
      {R"({"x-user": "bob\n"})", R"(invalid header field value for "X-User")"},
      {R"({"X-User": "a\rb"})", R"(invalid header field value for "X-User")"},
      {R"({"X-User": "a\u0000b"})", R"(invalid header field value for "X-User")"},
      {R"({"X-User": "a\u007fb"})", R"(invalid header field value for "X-User")"},
      {R"({"host": "a\r\nb"})", R"(invalid header field value for "Host")"},
      {R"({"X-A\r\nB": "v"})", R"(invalid header field name "X-A\r\nB")"},
      {R"({"X-A\nB": "v"})", R"(invalid header field name "X-A\nB")"},
      {R"({"x user": "v"})", R"(invalid header field name "x user")"},
      {R"({"": "v"})", R"(invalid header field name "")"},
      {R"({"x-é": "v"})", R"(invalid header field name "x-é")"},
  };
  for (const Case& c : cases) {
    // The header object is pasted in as text; the URL travels through input.
    std::string q = R"(http.send({"method": "get", "url": input.url, "headers": )" + c.headers + "})";
    EXPECT_EQ(Send(q, url), "error: 1: eval_builtin_error: http.send: Get \"" + url + "\": net/http: " + c.want)
        << c.headers;
  }
  // As data when asked, like any failure of the exchange.
  EXPECT_EQ(Send(R"(http.send({"method": "get", "url": input.url, "raise_error": false, "headers": {"X-User": "a\nb"}}))",
                 url),
            R"({"error":{"code":"eval_http_send_network_error","message":"Get \")" + url +
                R"(\": net/http: invalid header field value for \"X-User\""},"status_code":0})");
  // No connection at all, not merely no bytes: the check has to come before connecting.
  EXPECT_EQ(l.Connections(), 0);
  EXPECT_EQ(l.Received(), "");

  // Tabs and bytes above ASCII are values Go sends as they are.
  EXPECT_EQ(Send(R"(http.send({"method": "get", "url": input.url, "headers": {"X-User": "bob\t1", "X-Name": "é"}}).status_code)",
                 url),
            "200");
  // The listener stores the bytes before it replies, so once Send has its 200 the whole header
  // block is here.
  std::string wire = l.Received();
  // Exactly one request line, so no header value has opened a second request.
  EXPECT_EQ(Count(wire, " HTTP/1.1\r\n"), 1u) << wire;
  // The line ends on both sides are part of the search, so the value must arrive whole and on a
  // line of its own.
  EXPECT_NE(wire.find("\r\nX-User: bob\t1\r\n"), std::string::npos) << wire;
  EXPECT_NE(wire.find("\r\nX-Name: é\r\n"), std::string::npos) << wire;
}

// The client checks again before it writes, whoever built the request.
TEST(HTTPSendHeaders, TheClientChecksBeforeItWrites) {
  RecordingListener l;
  // Called directly, so nothing that http.send checks beforehand can hide what the client does
  // itself.
  auto client = NewCurlHTTPSendClient();
  HTTPSendRequest req;
  req.url = l.URL("/x");
  req.headers = {{"X-User", "bob\r\nAuthorization: Bearer stolen"}};
  auto r = client->Do(tarqo::Background(), req);
  ASSERT_FALSE(r.ok());
  // No leading Get "<url>" here, unlike the errors seen through http.send: the client returns the
  // bare reason.
  EXPECT_EQ(r.error().Message(), R"(net/http: invalid header field value for "X-User")");
  // The same through the name. The message shows the control characters as escapes, so the error
  // text stays on one line.
  req.headers = {{"X-A\r\n\r\nGET /admin HTTP/1.1\r\nX-B", "1"}};
  r = client->Do(tarqo::Background(), req);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), R"(net/http: invalid header field name "X-A\r\n\r\nGET /admin HTTP/1.1\r\nX-B")");
  // Checked before the good request below, which does connect.
  EXPECT_EQ(l.Connections(), 0);

  // Same client and request object as before: a refusal must leave the client usable.
  req.headers = {{"X-User", "bob"}};
  r = client->Do(tarqo::Background(), req);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->statusCode, 200);
  std::string wire = l.Received();
  // rfind with position 0 can match only at the start, so this tests a prefix. No method was set
  // in the request, and it goes out as GET.
  EXPECT_EQ(wire.rfind("GET /x HTTP/1.1\r\n", 0), 0u) << wire;
  EXPECT_EQ(Count(wire, " HTTP/1.1\r\n"), 1u) << wire;
  EXPECT_NE(wire.find("\r\nX-User: bob\r\n"), std::string::npos) << wire;
}

// A client installed by the process sees every exchange; the outbound check
// approves each hop and its pin reaches the client.
class FakeClient : public HTTPSendClient {
 public:
  // Records the request, then answers by the end of the URL: ".../start" redirects to another host
  // and everything else gets a 200 with JSON. Two hops can thus be played without a network.
  tarqo::Result<HTTPSendResponse> Do(const tarqo::Context&, const HTTPSendRequest& req) override {
    seen.push_back(req.method + " " + req.url + " pin=" + req.pin);
    HTTPSendResponse r;
    if (req.url.ends_with("/start")) {
      r.statusCode = 302;
      r.status = "302 Found";
      r.headers = {{"Location", "https://other.example/next"}};
      return r;
    }
    r.statusCode = 200;
    r.status = "200 OK";
    r.headers = {{"Content-Type", "application/json"}};
    r.body = "{\"ok\": true}";
    return r;
  }
  std::vector<std::string> seen;
};

TEST(HTTPSendHooks, ClientAndOutboundCheck) {
  auto fake = std::make_shared<FakeClient>();
  // Replaces the client for the whole process, not for one call. The test keeps its own reference
  // so that it can read `seen` afterwards.
  SetHTTPSendClient(fake);
  std::vector<std::string> checked;
  // Returns the pin for an approved URL, or an error that stops the request. It captures `checked`
  // by reference, so it must be uninstalled before this test returns.
  SetHTTPSendOutboundCheck([&](const tarqo::Context&, const std::string& url) -> tarqo::Result<std::string> {
    checked.push_back(url);
    if (url.find("forbidden") != std::string::npos) return tarqo::Error::New("destination not allowed");
    return std::string("pinned");
  });
  EXPECT_EQ(Send(R"(http.send({"method": "get", "url": "https://api.example/start", "enable_redirect": true}).body)"),
            R"({"ok":true})");
  // The pin shows up on both hops, so the redirect target went through the check as well and not
  // only the URL the policy named.
  EXPECT_EQ(fake->seen, (std::vector<std::string>{"GET https://api.example/start pin=pinned",
                                                  "GET https://other.example/next pin=pinned"}));
  EXPECT_EQ(checked, (std::vector<std::string>{"https://api.example/start", "https://other.example/next"}));
  // An error from the check is wrapped with the method and URL and, with raise_error false, handed
  // back as a network error.
  EXPECT_EQ(Send(R"(http.send({"method": "get", "url": "https://forbidden.example/", "raise_error": false}))"),
            R"({"error":{"code":"eval_http_send_network_error","message":"Get \"https://forbidden.example/\": destination not allowed"},"status_code":0})");
  // Both hooks outlive the test unless cleared; a later http.send would then call a lambda whose
  // captured vector is gone.
  SetHTTPSendOutboundCheck(nullptr);
  SetHTTPSendClient(nullptr);
}

}  // namespace
}  // namespace rego
