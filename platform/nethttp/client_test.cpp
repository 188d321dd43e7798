#include "nethttp/client.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "nethttp/curl_transport.h"
#include "nethttp/no_proxy.h"
#include "nethttp/testing/loopback.h"
#include "nethttp/testing/stalling.h"
#include "utils/context.h"
#include "utils/ferrors/ferrors.h"
#include "utils/testing/fresh_process.h"

namespace nethttp {
namespace {

using testing::LoopbackServer;
using testing::TestCA;
using tarqo::Background;

std::unique_ptr<Response> Send(const Client& c, Request& req) {
  auto r = c.Do(req);
  EXPECT_TRUE(r.ok()) << r.error().Message();
  return r.ok() ? std::move(*r) : nullptr;
}

TEST(Base64, DecodesWhatEncodeWrites) {
  for (std::string bytes : {std::string(), std::string("h"), std::string("hi"), std::string("\x00\xffhi", 4)}) {
    auto back = Base64Decode(Base64Encode(bytes));
    ASSERT_TRUE(back.ok()) << bytes;
    EXPECT_EQ(*back, bytes);
  }
  EXPECT_EQ(Base64Encode(std::string("\x00\xffhi", 4)), "AP9oaQ==");
  for (const char* bad : {"aGk", "a=b=", "aG=k", "aA==aA==", "aGk*", "===="}) {
    EXPECT_FALSE(Base64Decode(bad).ok()) << bad;
  }
}

TEST(Client, SendsHeadersAndBodyAndReadsTheResponse) {
  LoopbackServer srv;
  httplib::Request seen;
  std::mutex mu;
  srv.server().Post("/echo", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    seen = req;
    res.status = 201;
    res.set_header("X-Multi", "one");
    res.set_content("got:" + req.body, "application/octet-stream");
  });
  srv.server().Get("/missing", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("{\"code\":\"x\"}", "application/json");
  });
  srv.Start();
  Client client;

  auto req = MakeRequest(Background(), "POST", srv.URL("/echo?a=1"), std::string("hello"));
  ASSERT_TRUE(req.ok());
  req->header.Set("x-custom", "v");
  auto resp = Send(client, *req);
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->statusCode, 201);
  EXPECT_EQ(resp->status, "201 Created");
  EXPECT_EQ(resp->header.Get("X-Multi"), "one");
  EXPECT_EQ(resp->contentLength, 9);
  auto body = ReadAll(*resp->body);
  EXPECT_FALSE(body.err);
  EXPECT_EQ(body.data, "got:hello");
  EXPECT_FALSE(resp->body->Close());
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(seen.get_header_value("X-Custom"), "v");
    EXPECT_EQ(seen.get_header_value("Content-Length"), "5");
    EXPECT_FALSE(seen.has_header("Expect"));
    EXPECT_FALSE(seen.has_header("Accept"));
    EXPECT_EQ(seen.get_param_value("a"), "1");
  }

  auto get = MakeRequest(Background(), "", srv.URL("/missing"));
  ASSERT_TRUE(get.ok());
  resp = Send(client, *get);
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->statusCode, 404);
  EXPECT_EQ(resp->status, "404 Not Found");
  EXPECT_EQ(ReadAll(*resp->body).data, "{\"code\":\"x\"}");
}

TEST(Client, StreamsLargeBodiesAndDecodesGzip) {
  LoopbackServer srv;
  std::string big(5 << 20, 'x');
  for (size_t i = 0; i < big.size(); i += 4097) big[i] = static_cast<char>('a' + i % 26);
  srv.server().Get("/big", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(big, "application/octet-stream");
  });
  srv.server().Get("/text", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(10000, 'z'), "text/plain");
  });
  srv.Start();
  Client client;
  auto req = MakeRequest(Background(), "GET", srv.URL("/big"));
  ASSERT_TRUE(req.ok());
  auto resp = Send(client, *req);
  ASSERT_TRUE(resp);
  std::string got;
  char buf[777];
  for (;;) {
    ReadResult r = resp->body->Read(buf, sizeof buf);
    got.append(buf, r.n);
    if (r.err) {
      EXPECT_TRUE(r.err.SameAs(ErrEOF())) << r.err.Message();
      break;
    }
  }
  EXPECT_EQ(got.size(), big.size());
  EXPECT_TRUE(got == big);

  auto text = MakeRequest(Background(), "GET", srv.URL("/text"));
  ASSERT_TRUE(text.ok());
  resp = Send(client, *text);
  ASSERT_TRUE(resp);
  EXPECT_TRUE(resp->uncompressed);
  EXPECT_EQ(resp->contentLength, -1);
  EXPECT_FALSE(resp->header.Has("Content-Encoding"));
  EXPECT_EQ(ReadAll(*resp->body).data, std::string(10000, 'z'));
}

// An exception raised in a callback that libcurl runs (here the request
// body's read) does not unwind through libcurl: the transfer ends and the
// exception comes out of the call that drove it; the next exchange works.
TEST(Client, ExceptionsOfCallbacksComeOutAfterLibcurl) {
  LoopbackServer srv;
  srv.server().Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.body, "text/plain");
  });
  srv.Start();
  class Throwing final : public ReadCloser {
   public:
    ReadResult Read(char*, size_t) override { throw std::runtime_error("the body failed"); }
    Error Close() override { return {}; }
  };
  CurlTransport transport;
  auto req = MakeRequest(Background(), "POST", srv.URL("/echo"), std::string("hello"));
  ASSERT_TRUE(req.ok());
  req->body = std::make_unique<Throwing>();
  req->getBody = nullptr;
  try {
    (void)transport.RoundTrip(*req);
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "the body failed");
  }
  auto again = MakeRequest(Background(), "POST", srv.URL("/echo"), std::string("hello"));
  ASSERT_TRUE(again.ok());
  auto resp = transport.RoundTrip(*again);
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  EXPECT_EQ(ReadAll(*(*resp)->body).data, "hello");
}

TEST(Client, ReusesConnections) {
  LoopbackServer srv;
  srv.server().set_keep_alive_max_count(5);
  srv.server().set_keep_alive_timeout(5);
  std::mutex mu;
  std::vector<int> ports;
  srv.server().Get("/p", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    ports.push_back(req.remote_port);
    res.set_content("ok", "text/plain");
  });
  srv.Start();
  Client client;
  for (int i = 0; i < 3; i++) {
    auto req = MakeRequest(Background(), "GET", srv.URL("/p"));
    ASSERT_TRUE(req.ok());
    auto resp = Send(client, *req);
    ASSERT_TRUE(resp);
    EXPECT_EQ(ReadAll(*resp->body).data, "ok");
    EXPECT_EQ(resp->timing.connectionReused, i > 0);
    (void)resp->body->Close();
  }
  // Let the server end the kept connection, so that it stops at once.
  auto last = MakeRequest(Background(), "GET", srv.URL("/p"));
  ASSERT_TRUE(last.ok());
  last->header.Set("Connection", "close");
  ASSERT_TRUE(Send(client, *last));
  std::lock_guard lock(mu);
  ASSERT_EQ(ports.size(), 4u);
  EXPECT_EQ(ports[0], ports[1]);
  EXPECT_EQ(ports[1], ports[2]);
}

TEST(Client, FollowsRedirectsTheWayGoDoes) {
  LoopbackServer srv;
  std::mutex mu;
  std::vector<std::string> log;
  srv.server().Post("/see-other", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 303;
    res.set_header("Location", "/target");
  });
  srv.server().Post("/temporary", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 307;
    res.set_header("Location", "target");
  });
  srv.server().Get("/other-host", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "http://localhost:" + std::to_string(srv.port()) + "/target");
  });
  srv.server().Get("/loop", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "/loop");
  });
  auto target = [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    log.push_back(req.method + " " + req.body + " auth=" + req.get_header_value("Authorization") +
                  " x=" + req.get_header_value("X-Keep"));
    res.set_content("done", "text/plain");
  };
  srv.server().Get("/target", target);
  srv.server().Post("/target", target);
  srv.Start();
  Client client;

  auto req = MakeRequest(Background(), "POST", srv.URL("/see-other"), std::string("body"));
  ASSERT_TRUE(req.ok());
  req->header.Set("Authorization", "Bearer t");
  req->header.Set("X-Keep", "k");
  auto resp = Send(client, *req);
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->statusCode, 200);
  EXPECT_EQ(resp->requestURL.path, "/target");

  req = MakeRequest(Background(), "POST", srv.URL("/temporary"), std::string("again"));
  ASSERT_TRUE(req.ok());
  resp = Send(client, *req);
  ASSERT_TRUE(resp);

  req = MakeRequest(Background(), "GET", srv.URL("/other-host"));
  ASSERT_TRUE(req.ok());
  req->header.Set("Authorization", "Bearer secret");
  req->header.Set("X-Keep", "k");
  resp = Send(client, *req);
  ASSERT_TRUE(resp);

  {
    std::lock_guard lock(mu);
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0], "GET  auth=Bearer t x=k");
    EXPECT_EQ(log[1], "POST again auth= x=");
    // A different host does not get the credentials.
    EXPECT_EQ(log[2], "GET  auth= x=k");
  }

  req = MakeRequest(Background(), "GET", srv.URL("/loop"));
  ASSERT_TRUE(req.ok());
  auto loop = client.Do(*req);
  ASSERT_FALSE(loop.ok());
  EXPECT_EQ(loop.error().Message(), "Get \"/loop\": stopped after 10 redirects");

  // A redirect check sees the request about to go out and may change it; its error stops the client.
  Client checked;
  std::vector<std::string> seen;
  checked.SetCheckRedirect([&](Request& next, const Request& previous) -> tarqo::Error {
    seen.push_back(previous.url.path + " -> " + next.url.String());
    next.header.Del("X-Keep");
    if (next.url.path == "/loop") return tarqo::Error::New("no loops");
    return {};
  });
  req = MakeRequest(Background(), "GET", srv.URL("/other-host"));
  ASSERT_TRUE(req.ok());
  req->header.Set("X-Keep", "k");
  ASSERT_TRUE(Send(checked, *req));
  req = MakeRequest(Background(), "GET", srv.URL("/loop"));
  ASSERT_TRUE(req.ok());
  auto refused = checked.Do(*req);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(), "Get \"/loop\": no loops");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], "/other-host -> http://localhost:" + std::to_string(srv.port()) + "/target");
  std::lock_guard lock(mu);
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[3], "GET  auth= x=");
}

// A body the server cannot have again.
class StreamBody final : public ReadCloser {
 public:
  explicit StreamBody(std::string data) : bytes_(std::move(data)) {}
  ReadResult Read(char* buf, size_t size) override { return bytes_.Read(buf, size); }
  tarqo::Error Close() override { return {}; }

 private:
  BytesReader bytes_;
};

// A request body (a password, a key, uploaded decisions) goes only to the
// origin it was sent to; a redirect that drops it may lead anywhere.
TEST(Client, RedirectsNeverCarryABodyToAnotherOrigin) {
  LoopbackServer srv, other;
  std::mutex mu;
  std::vector<std::string> log;
  auto target = [&](const std::string& who) {
    return [&, who](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu);
      log.push_back(who + " " + req.method + " " + req.body + " auth=" + req.get_header_value("Authorization"));
      res.set_content("done", "text/plain");
    };
  };
  auto move = [](const httplib::Request& req, httplib::Response& res) {
    res.status = std::stoi(req.get_param_value("code"));
    res.set_header("Location", req.get_param_value("to"));
  };
  for (auto* s : {&srv, &other}) {
    std::string who = s == &srv ? "srv" : "other";
    s->server().Get("/target", target(who)).Post("/target", target(who)).Put("/target", target(who));
  }
  srv.server().Get("/move", move).Post("/move", move).Put("/move", move);
  srv.Start();
  other.Start();
  const std::string here = srv.URL("/target"), there = other.URL("/target");
  const std::string otherHost = "http://localhost:" + std::to_string(srv.port()) + "/target";
  auto refusal = [&](const std::string& method, const std::string& op, const std::string& to, const std::string& dest) {
    return op + " \"" + to + "\": refusing to re-send the body of " + method + " to another origin (http://127.0.0.1:" +
           std::to_string(srv.port()) + " → " + dest + ")";
  };
  enum Body { None, Bytes, Stream };
  struct Case {
    std::string method;
    int code;
    std::string to;
    Body body;
    std::string want;  // what the target logged, or the client's error
  } cases[] = {
      {"POST", 307, there, Bytes, refusal("POST", "Post", there, "http://127.0.0.1:" + std::to_string(other.port()))},
      {"PUT", 308, there, Bytes, refusal("PUT", "Put", there, "http://127.0.0.1:" + std::to_string(other.port()))},
      {"POST", 307, otherHost, Bytes, refusal("POST", "Post", otherHost, "http://localhost:" + std::to_string(srv.port()))},
      {"POST", 307, there, Stream, refusal("POST", "Post", there, "http://127.0.0.1:" + std::to_string(other.port()))},
      {"POST", 308, here, Bytes, "srv POST secret auth=Bearer t"},
      {"POST", 303, there, Bytes, "other GET  auth="},
      {"PUT", 302, there, Bytes, "other GET  auth="},
      {"GET", 307, there, None, "other GET  auth="},
      // Once sent, a stream cannot be sent again: the caller gets the redirect.
      {"POST", 307, here, Stream, "307"},
  };
  Client client;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + std::to_string(c.code) + " " + c.to);
    log.clear();
    std::string url = srv.URL("/move?code=" + std::to_string(c.code) + "&to=" + c.to);
    auto req = c.body == Stream ? MakeRequest(Background(), c.method, url, std::make_unique<StreamBody>("secret"))
                                : MakeRequest(Background(), c.method, url, std::string(c.body == Bytes ? "secret" : ""));
    ASSERT_TRUE(req.ok());
    req->header.Set("Authorization", "Bearer t");
    auto resp = client.Do(*req);
    std::lock_guard lock(mu);
    if (!resp.ok()) {
      EXPECT_EQ(resp.error().Message(), c.want);
      EXPECT_TRUE(log.empty());
      continue;
    }
    (void)(*resp)->body->Close();
    std::string got = log.empty() ? std::to_string((*resp)->statusCode) : log.at(0);
    EXPECT_EQ(got, c.want);
  }
}

// The tenant, the cloud's signature headers and the metadata service's
// token stay with their origin like the credentials, and a signed request does not leave its origin at all:
// the other listener receives nothing of it.
TEST(Client, SignedRequestsAndTheirHeadersStayWithTheirOrigin) {
  LoopbackServer srv, other;
  std::mutex mu;
  std::vector<std::string> log;
  auto record = [&](const std::string& who) {
    return [&, who](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu);
      log.push_back(who + " tenant=" + req.get_header_value("Tarqo-Tenant") + " token=" +
                    req.get_header_value("X-Amz-Security-Token") + " date=" + req.get_header_value("X-Amz-Date") +
                    " imds=" + req.get_header_value("X-aws-ec2-metadata-token") + " keep=" +
                    req.get_header_value("X-Keep"));
      res.set_content("done", "text/plain");
    };
  };
  srv.server().Get("/target", record("srv"));
  other.server().Get("/target", record("other"));
  srv.server().Get("/move", [&](const httplib::Request& req, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", req.get_param_value("to"));
  });
  srv.Start();
  other.Start();
  const std::string here = srv.URL("/target"), there = other.URL("/target");
  struct Case {
    std::string to;
    bool keepOrigin;
    std::string want;  // what a listener logged, or the client's error
  } cases[] = {
      {there, false, "other tenant= token= date= imds= keep=k"},
      {here, false, "srv tenant=acme token=tok date=20150830T123600Z imds=it keep=k"},
      {there, true,
       "Get \"" + there + "\": refusing to follow a redirect of a signed request to another origin (http://127.0.0.1:" +
           std::to_string(srv.port()) + " → http://127.0.0.1:" + std::to_string(other.port()) + ")"},
      {here, true, "srv tenant=acme token=tok date=20150830T123600Z imds=it keep=k"},
  };
  Client client;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.to + (c.keepOrigin ? " signed" : ""));
    log.clear();
    auto req = MakeRequest(Background(), "GET", srv.URL("/move?to=" + c.to));
    ASSERT_TRUE(req.ok());
    req->keepOrigin = c.keepOrigin;
    req->header.Set("Tarqo-Tenant", "acme");
    req->header.Set("X-Amz-Security-Token", "tok");
    req->header.Set("X-Amz-Date", "20150830T123600Z");
    req->header.Set("X-aws-ec2-metadata-token", "it");
    req->header.Set("X-Keep", "k");
    auto resp = client.Do(*req);
    std::lock_guard lock(mu);
    if (!resp.ok()) {
      EXPECT_EQ(resp.error().Message(), c.want);
      EXPECT_TRUE(tarqo::ferrors::As<RedirectRefused>(resp.error()));
      EXPECT_TRUE(log.empty());
      continue;
    }
    (void)(*resp)->body->Close();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0], c.want);
  }
}

// Nothing sent over TLS continues in the clear, whatever the client.
TEST(Client, NeverFollowsHttpsToHttp) {
  TestCA ca;
  LoopbackServer tls(ca), plain;
  std::atomic<int> reached = 0;
  plain.server().Get("/target", [&](const httplib::Request&, httplib::Response&) { reached++; });
  plain.Start();
  testing::RedirectEveryGet(tls, plain.URL());
  tls.Start();
  CurlTransport::Options opts;
  opts.caPEM = ca.CAPEM();
  Client client(std::make_shared<CurlTransport>(opts));
  auto req = MakeRequest(Background(), "GET", tls.URL("/target"));
  ASSERT_TRUE(req.ok());
  auto resp = client.Do(*req);
  ASSERT_FALSE(resp.ok());
  EXPECT_EQ(resp.error().Message(), "Get \"" + plain.URL("/target") + "\": refusing to follow a redirect from https to http");
  EXPECT_EQ(reached, 0);
}

TEST(Client, KeepsCookiesInAJar) {
  LoopbackServer srv;
  std::string cookie;
  srv.server().Post("/login", [&](const httplib::Request&, httplib::Response& res) {
    res.set_header("Set-Cookie", "gosessid=abc123; Path=/; HttpOnly");
    res.set_content("{}", "application/json");
  });
  srv.server().Get("/v1/me", [&](const httplib::Request& req, httplib::Response& res) {
    cookie = req.get_header_value("Cookie");
    res.set_content("{}", "application/json");
  });
  srv.Start();
  Client client(nullptr, NewCookieJar());
  auto req = MakeRequest(Background(), "POST", srv.URL("/login"));
  ASSERT_TRUE(req.ok());
  ASSERT_TRUE(Send(client, *req));
  req = MakeRequest(Background(), "GET", srv.URL("/v1/me"));
  ASSERT_TRUE(req.ok());
  ASSERT_TRUE(Send(client, *req));
  EXPECT_EQ(cookie, "gosessid=abc123");
}

TEST(Client, StopsWhenTheContextEnds) {
  LoopbackServer srv;
  std::atomic<bool> release{false};
  srv.server().Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
    for (int i = 0; i < 300 && !release; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    res.set_content("late", "text/plain");
  });
  srv.Start();
  auto [ctx, cancel] = tarqo::WithTimeout(Background(), tarqo::Millisecond * 150);
  auto req = MakeRequest(ctx, "GET", srv.URL("/slow"));
  ASSERT_TRUE(req.ok());
  auto start = std::chrono::steady_clock::now();
  auto resp = Client().Do(*req);
  auto took = std::chrono::steady_clock::now() - start;
  release = true;
  cancel();
  ASSERT_FALSE(resp.ok());
  EXPECT_TRUE(tarqo::Is(resp.error(), tarqo::DeadlineExceeded()));
  EXPECT_EQ(resp.error().Message(), "Get \"" + srv.URL("/slow") + "\": context deadline exceeded");
  EXPECT_LT(took, std::chrono::seconds(2));
}

// A request's own deadlines end an answer whose headers never come, one
// that falls silent after its headers and one that trickles, with an error
// naming the exchange (its password masked) and the limit; a redirect keeps
// them. A request without an idle deadline of its own gets the process's
// default; one that sets None is left to its context.
TEST(Client, RequestDeadlinesEndStalledAndTricklingAnswers) {
  LoopbackServer srv;
  std::atomic<bool> stop{false};
  auto pause = [&](int ms) {
    for (int i = 0; i < ms / 10 && !stop; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  };
  srv.server().Get("/no-headers", [&](const httplib::Request&, httplib::Response& res) {
    pause(3000);
    res.set_content("late", "text/plain");
  });
  // A byte, then nothing (silent) or a byte every 20 ms (trickle).
  auto bytes = [&](int every) {
    return [&, every](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/octet-stream", [&, every](size_t, httplib::DataSink& sink) {
        if (!sink.write("x", 1)) return false;
        pause(every);
        return !stop.load();
      });
    };
  };
  srv.server().Get("/silent", bytes(3000));
  srv.server().Get("/trickle", bytes(20));
  srv.server().Get("/moved", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/silent"); });
  srv.Start();
  testing::ScopedDefaultIdle shortIdle(tarqo::Millisecond * 200);
  const Deadlines idle{{}, tarqo::Millisecond * 200};
  const Deadlines both{tarqo::Millisecond * 500, tarqo::Millisecond * 200};
  const Deadlines none{{}, Deadlines::None};
  const std::string withPassword = "http://ann:s3cret@127.0.0.1:" + std::to_string(srv.port());
  const std::string masked = "http://ann:xxxxx@127.0.0.1:" + std::to_string(srv.port());
  struct Case {
    std::string url;
    Deadlines deadlines;
    tarqo::Duration timeout;  // of the context; zero: none
    std::string want;
  } cases[] = {
      {srv.URL("/no-headers"), idle, {}, "Get \"" + srv.URL("/no-headers") + "\": no data received for 200ms"},
      {srv.URL("/silent"), idle, {}, "Get \"" + srv.URL("/silent") + "\": no data received for 200ms"},
      {srv.URL("/moved"), idle, {}, "Get \"" + srv.URL("/silent") + "\": no data received for 200ms"},
      {srv.URL("/trickle"), both, {}, "Get \"" + srv.URL("/trickle") + "\": the download took longer than 500ms"},
      {withPassword + "/no-headers", {}, {}, "Get \"" + masked + "/no-headers\": no data received for 200ms"},
      {withPassword + "/silent", {}, {}, "Get \"" + masked + "/silent\": no data received for 200ms"},
      {srv.URL("/trickle"), {}, tarqo::Millisecond * 400, "context deadline exceeded"},
      {srv.URL("/no-headers"), none, tarqo::Millisecond * 400,
       "Get \"" + srv.URL("/no-headers") + "\": context deadline exceeded"},
      {srv.URL("/silent"), none, tarqo::Millisecond * 400, "context deadline exceeded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto [ctx, cancel] = c.timeout > tarqo::Duration() ? tarqo::WithTimeout(Background(), c.timeout)
                                                       : tarqo::WithCancel(Background());
    auto req = MakeRequest(ctx, "GET", c.url);
    ASSERT_TRUE(req.ok());
    req->deadlines = c.deadlines;
    auto start = std::chrono::steady_clock::now();
    auto resp = Client().Do(*req);
    std::string got;
    if (!resp.ok()) {
      got = resp.error().Message();
    } else {
      ReadAllResult all = ReadAll(*(*resp)->body);
      got = all.err ? all.err.Message() : "read " + all.data;
    }
    EXPECT_EQ(got, c.want);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    cancel();
  }
  stop = true;
}

// The idle wait counts while the peer is waited for: a caller that takes
// its time between two reads of a prompt answer is no silent peer.
TEST(Client, ASlowReaderIsNoStalledPeer) {
  LoopbackServer srv;
  const std::string big(4 << 20, 'b');
  srv.server().Get("/big", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(big, "application/octet-stream");
  });
  srv.Start();
  auto req = MakeRequest(Background(), "GET", srv.URL("/big"));
  ASSERT_TRUE(req.ok());
  req->deadlines.idle = tarqo::Millisecond * 300;
  auto resp = Send(Client(), *req);
  ASSERT_TRUE(resp);
  size_t total = 0;
  char buf[1 << 20];
  for (int reads = 0;; reads++) {
    ReadResult r = resp->body->Read(buf, sizeof buf);
    total += r.n;
    if (r.err) {
      EXPECT_TRUE(r.err.SameAs(ErrEOF())) << r.err.Message();
      break;
    }
    if (reads < 2) std::this_thread::sleep_for(std::chrono::milliseconds(700));
  }
  EXPECT_EQ(total, size_t{4} << 20);
}

// Every way through the layer gets its idle deadline, the transfers that
// callers set up on libcurl themselves included (CurlPerform), against a
// listener that never answers and one that falls silent after its headers.
TEST(Client, TheDefaultIdleDeadlineEndsEveryExchange) {
  testing::ScopedDefaultIdle shortIdle(tarqo::Millisecond * 200);
  for (const auto& stall : testing::Stalls()) {
    SCOPED_TRACE(stall.name);
    testing::StallingListener peer(stall.mode, stall.every);
    auto req = MakeRequest(Background(), "POST", peer.URL("/x"), std::string("{}"));
    ASSERT_TRUE(req.ok());
    auto resp = Client().Do(*req);
    std::string got = resp.ok() ? ReadAll(*(*resp)->body).err.Message() : resp.error().Message();
    EXPECT_EQ(got, "Post \"" + peer.URL("/x") + "\": no data received for 200ms");

    ASSERT_FALSE(LoadCurl());
    CURL* e = curl_easy_init();
    const std::string url = peer.URL("/y");
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t n, void*) { return size * n; });
    bool stalled = false;
    EXPECT_EQ(CurlPerform(e, peer.URL(), {}, &stalled), CURLE_OPERATION_TIMEDOUT);
    EXPECT_TRUE(stalled);
    curl_easy_cleanup(e);
    // The client went: so did its connections.
    for (int i = 0; i < 200 && peer.Open() > 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(peer.Open(), 0);
    EXPECT_EQ(peer.Accepted(), 2);
  }
}

// A proxy from the environment never carries a request for this machine,
// nor the token it holds; requests for other hosts still go through it.
TEST(Client, NoProxyCarriesARequestForThisMachine) {
  LoopbackServer srv;
  srv.server().Get("/creds", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("direct " + req.get_header_value("Authorization"), "text/plain");
  });
  srv.Start();
  testing::RecordingProxy proxy;
  Client client;
  auto get = [&](const std::string& url) {
    auto req = MakeRequest(Background(), "GET", url);
    EXPECT_TRUE(req.ok()) << url;
    req->header.Set("Authorization", "Bearer T0KEN");
    auto resp = client.Do(*req);
    return resp.ok() ? ReadAll(*(*resp)->body).data : "error: " + resp.error().Message();
  };
  const std::string port = std::to_string(srv.port());
  // Also the spellings libcurl's list matches by text only, with a zone, and
  // the unspecified addresses, which reach this machine.
  for (const std::string host : {"127.0.0.1", "localhost", "127.1", "0x7f.0.0.1", "[::ffff:127.0.0.1]",
                                 "[::ffff:127.0.0.1%251]", "[::ffff:7f00:1%25lo]", "0.0.0.0", "0", "0x0", "0.0"}) {
    EXPECT_EQ(get("http://" + host + ":" + port + "/creds"), "direct Bearer T0KEN") << host;
  }
  // Nothing listens on ::1 here: the dial fails, without the proxy.
  for (const std::string host : {"[::1]", "[::1%25lo]", "[::]", "[0:0:0:0:0:0:0:0]"}) {
    EXPECT_EQ(get("http://" + host + ":" + port + "/creds").rfind("error: ", 0), 0u) << host;
  }
  EXPECT_TRUE(proxy.Seen().empty());
  EXPECT_EQ(get("http://orrim.invalid/x"), "from the proxy");
  EXPECT_EQ(proxy.Seen(), std::vector<std::string>{"GET http://orrim.invalid/x Bearer T0KEN"});
}

// A request that cannot have a descriptor says so, naming the limit.
TEST(Client, DescriptorExhaustionIsNamed) {
  ::tarqo::testing::InFreshProcess([] {
    LoopbackServer srv;
    srv.server().Get("/x", [](const httplib::Request&, httplib::Response& res) { res.set_content("x", "text/plain"); });
    srv.Start();
    Client client;
    auto get = [&] {
      auto req = MakeRequest(Background(), "GET", srv.URL("/x"));
      EXPECT_TRUE(req.ok());
      auto resp = client.Do(*req);
      return resp.ok() ? ReadAll(*(*resp)->body).data : resp.error().Message();
    };
    ASSERT_EQ(get(), "x");  // libcurl loaded, its handles made
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    limit.rlim_cur = 256;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
    std::vector<int> held;
    for (int fd; (fd = open("/dev/null", O_RDONLY)) >= 0;) held.push_back(fd);
    const std::string err = get();
    for (int fd : held) close(fd);
    EXPECT_NE(err.find(": too many open files (this process holds all the 256 descriptors its limit allows)"),
              std::string::npos)
        << err;
    EXPECT_EQ(get(), "x");
  });
}

// What no_proxy lists is kept beside this machine's names; "*" alone turns
// every proxy off, as libcurl reads it.
TEST(NoProxy, ThisMachineBesideWhatTheEnvironmentLists) {
  testing::RecordingProxy proxy;
  EXPECT_EQ(NoProxyHosts(), "localhost,127.0.0.0/8,::1");
  proxy.Set("NO_PROXY", " .corp.example ");
  EXPECT_EQ(NoProxyHosts(), "localhost,127.0.0.0/8,::1,.corp.example");
  proxy.Set("no_proxy", "a.example, b.example");
  EXPECT_EQ(NoProxyHosts(), "localhost,127.0.0.0/8,::1,a.example, b.example");
  proxy.Set("no_proxy", "*");
  EXPECT_EQ(NoProxyHosts(), "*");
  for (const char* host : {"localhost", "LocalHost", "127.0.0.1", "127.255.0.9", "127.1", "0x7f.1", "017700000001",
                           "2130706433", "::1", "0:0:0:0:0:0:0:1", "::ffff:127.0.0.1", "::ffff:7f00:2",
                           "::1%lo", "::ffff:127.0.0.1%1", "::ffff:7f00:1%lo", "::ffff:127.0.0.1%25",
                           "0.0.0.0", "0", "00", "0x0", "0.0", "0.0.0", "::", "0:0:0:0:0:0:0:0", "::0", "::%lo",
                           "::ffff:0.0.0.0", "::ffff:0:0"}) {
    EXPECT_TRUE(IsProxyExemptHost(host)) << host;
  }
  for (const char* host : {"128.0.0.1", "10.0.0.1", "orrim.invalid", "127.evil.example", "::2", "::ffff:10.0.0.1",
                           "", "0.0.0.1", "1", "::ffff:0:1", "::ffff:10.0.0.1%lo", "fe80::1%lo", "127.0.0.1%lo",
                           "0%lo", "::0:2"}) {
    EXPECT_FALSE(IsProxyExemptHost(host)) << host;
  }
  EXPECT_FALSE(IsProxyExemptHost(std::string_view("127.0.0.1\0x", 11)));
}

TEST(Client, ReportsDialFailuresAndBadSchemes) {
  auto req = MakeRequest(Background(), "GET", "http://127.0.0.1:1/x");
  ASSERT_TRUE(req.ok());
  auto resp = Client().Do(*req);
  ASSERT_FALSE(resp.ok());
  EXPECT_EQ(resp.error().Message().rfind("Get \"http://127.0.0.1:1/x\": ", 0), 0u) << resp.error().Message();

  req = MakeRequest(Background(), "GET", "ftp://127.0.0.1/x");
  ASSERT_TRUE(req.ok());
  resp = Client().Do(*req);
  ASSERT_FALSE(resp.ok());
  EXPECT_EQ(resp.error().Message(), "Get \"ftp://127.0.0.1/x\": unsupported protocol scheme \"ftp\"");

  auto bad = MakeRequest(Background(), "BAD METHOD", "http://h/");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "net/http: invalid method \"BAD METHOD\"");
}

TEST(Client, TalksTLSWithATrustedCA) {
  TestCA ca;
  LoopbackServer srv(ca);
  srv.server().Get("/secure", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("secret", "text/plain");
  });
  srv.Start();

  CurlTransport::Options opts;
  opts.caPEM = ca.CAPEM();
  Client trusting(std::make_shared<CurlTransport>(opts));
  auto req = MakeRequest(Background(), "GET", srv.URL("/secure"));
  ASSERT_TRUE(req.ok());
  auto resp = Send(trusting, *req);
  ASSERT_TRUE(resp);
  EXPECT_EQ(ReadAll(*resp->body).data, "secret");
  (void)resp->body->Close();

  // Without the CA the server's certificate is refused.
  CurlTransport::Options other;
  other.caPEM = TestCA().CAPEM();
  Client strict(std::make_shared<CurlTransport>(other));
  req = MakeRequest(Background(), "GET", srv.URL("/secure"));
  ASSERT_TRUE(req.ok());
  auto refused = strict.Do(*req);
  EXPECT_FALSE(refused.ok());
}

// Transfers on many threads at once, through one client, to one TLS server
// and to two: connection caches are lent to one exchange at a time and their
// connections reused, while the TLS session and DNS caches are shared.
// ThreadSanitizer checks the sharing.
TEST(Client, SendsFromManyThreadsAtOnce) {
  constexpr int kThreads = 10;
  constexpr int kRequests = 12;
  TestCA ca;
  for (int servers : {1, 2}) {
    SCOPED_TRACE(servers);
    // The client ports each server saw, declared before the servers that write them.
    std::mutex mu;
    std::vector<std::set<int>> ports(servers);
    std::vector<std::unique_ptr<LoopbackServer>> srvs;
    for (int s = 0; s < servers; s++) {
      auto& srv = *srvs.emplace_back(std::make_unique<LoopbackServer>(ca));
      // Enough workers for every kept connection; a short keep-alive so that
      // the server stops soon after the test.
      srv.server().new_task_queue = [] { return new httplib::ThreadPool(2 * kThreads + 4); };
      srv.server().set_keep_alive_max_count(1000);
      srv.server().set_keep_alive_timeout(1);
      srv.server().Get(R"(/t/(\d+)/(\d+))", [&, s](const httplib::Request& req, httplib::Response& res) {
        {
          std::lock_guard lock(mu);
          ports[s].insert(req.remote_port);
        }
        res.set_content(std::to_string(s) + req.path, "text/plain");
      });
      srv.Start();
    }
    CurlTransport::Options opts;
    opts.caPEM = ca.CAPEM();
    Client client(std::make_shared<CurlTransport>(opts));
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kRequests; i++) {
          int s = (t + i) % servers;
          std::string path = "/t/" + std::to_string(t) + "/" + std::to_string(i);
          auto req = MakeRequest(Background(), "GET", srvs[s]->URL(path));
          if (!req.ok()) {
            failures++;
            continue;
          }
          auto resp = client.Do(*req);
          if (!resp.ok() || (*resp)->statusCode != 200 ||
              ReadAll(*(*resp)->body).data != std::to_string(s) + path) {
            failures++;
            continue;
          }
          (void)(*resp)->body->Close();
        }
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    // A cache is made only when every one for the origin is lent out, so a
    // server sees about one connection per thread (more when a connection
    // idles past the server's keep-alive on a slow machine): far fewer than
    // its requests.
    std::lock_guard lock(mu);
    const size_t requests = kThreads * kRequests / servers;
    for (int s = 0; s < servers; s++) {
      EXPECT_GE(ports[s].size(), 1u);
      EXPECT_LE(ports[s].size(), requests / 2) << "server " << s;
    }
  }
}

// Answers every request with 204 and no traffic.
class NoContent final : public Transport {
 public:
  Result<std::unique_ptr<Response>> RoundTrip(Request& req) override {
    auto r = std::make_unique<Response>();
    r->statusCode = 204;
    r->status = "204 No Content";
    r->body = NewBytesReader("");
    r->requestURL = req.url;
    return r;
  }
};

TEST(Client, WarnsOnceAboutCredentialsOverPlainHTTP) {
  // The warning is given once per process: checked in a fresh one.
  ::tarqo::testing::InFreshProcess([] {
    Client client(std::make_shared<NoContent>());
    auto send = [&](const std::string& url, const std::string& auth) {
      auto req = MakeRequest(Background(), "GET", url);
      ASSERT_TRUE(req.ok());
      if (!auth.empty()) req->header.Set("Authorization", auth);
      ASSERT_TRUE(client.Do(*req).ok());
    };
    ::testing::internal::CaptureStderr();
    send("http://127.0.0.1:8080/v1", "Bearer t");
    send("http://LOCALHOST/v1", "Bearer t");
    send("http://[::1]:8080/v1", "Bearer t");
    send("https://example.invalid/v1", "Bearer t");
    send("http://example.invalid/v1", "");
    send("http:///v1", "Bearer t");  // no host: the request goes nowhere
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ::testing::internal::CaptureStderr();
    send("http://app.localhost:8080/v1", "Bearer t");
    send("http://other.invalid/v1", "Basic x");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Warning: credentials are sent unencrypted to app.localhost:8080 (plain http)\n");
  });
}

}  // namespace
}  // namespace nethttp
