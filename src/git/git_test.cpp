#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include "fakes/git/git_servers.h"
#include "fakes/git/packs.h"
#include "fakes/service.h"
#include "features/flag.h"
#include "git/auth.h"
#include "git/libgit.h"
#include "git/repository.h"
#include "git/transport.h"
#include "net-egress-filters/filters.h"
#include "http/limiter.h"
#include "json/value.h"
#include "nethttp/client.h"
#include "utils/ferrors/ferrors.h"
#include "utils/sprintf.h"
#include "utils/testing/fresh_process.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TARQO_CLANG_SANITIZED 1
#endif
#endif
#ifndef TARQO_CLANG_SANITIZED
#define TARQO_CLANG_SANITIZED 0
#endif

// The leak checker's switches, present only when a sanitizer runtime is linked.
extern "C" void __lsan_disable() __attribute__((weak));
extern "C" void __lsan_enable() __attribute__((weak));

namespace tarqo::git {
namespace {

using fakes::GitHTTPServer;
using fakes::SSHServer;
using fakes::Sh;

// Loopback is refused by default: tests allow it.
Context TestContext(int64_t limitMB = -1) {
  Context ctx = features::WithOverride(Context(), "NET_EGRESS_ALLOW_CIDRS",
                               json::NewArraySlice({json::String("127.0.0.0/8")}));
  if (limitMB >= 0) ctx = features::WithOverride(ctx, "LIMIT_GIT_SIZE", json::Float(limitMB));
  return ctx;
}

std::string TempDir() { return fakes::TempDir("tarqo-git-test-"); }

bool Exists(const std::string& p) { return std::filesystem::exists(p); }

// Clones url into a new folder under a caller's deadline (none when zero),
// which must fail and leave no folder; returns the error's text.
std::string FailedCloneWithin(Duration callerTimeout, const std::string& url, std::shared_ptr<AuthMethod> auth) {
  auto [ctx, cancel] =
      callerTimeout > Duration() ? WithTimeout(TestContext(), callerTimeout) : WithCancel(TestContext());
  const std::string dir = TempDir() + "/new";
  auto r = NewRepository(ctx, {.URL = url, .Auth = std::move(auth), .Directory = dir});
  cancel();
  EXPECT_FALSE(r.ok());
  EXPECT_FALSE(Exists(dir));
  return r.ok() ? "" : r.error().Message();
}

class Git : public ::testing::Test {
 protected:
  void SetUp() override {
    InitTransports();
    server().Reset();
    server().ClearRequests();
  }
  static GitHTTPServer& server() { return GitHTTPServer::Shared(); }
  static fakes::GitRepos& repos() { return server().Repos(); }
  static std::string HTTPURL(const std::string& name) { return server().URL() + "/" + name + ".git"; }

  static std::shared_ptr<Repository> Clone(const RepositoryOptions& o, const Context& ctx = TestContext()) {
    auto r = NewRepository(ctx, o);
    EXPECT_TRUE(r.ok()) << r.error().Message();
    return r.ok() ? *r : nullptr;
  }
};

TEST_F(Git, HTTPCloneWithTenantAuthChecksOutTheRemoteHead) {
  std::string head = repos().Commit("basic", "main", {{"a.txt", "A"}, {"dir/b.txt", "B"}});
  auto repo = Clone({.URL = HTTPURL("basic"), .Auth = NewHTTPTenantAuth("user", "secret", "acme")});
  ASSERT_TRUE(repo);
  EXPECT_EQ(repo->Head(), head);
  EXPECT_EQ(repo->HeadRef(), "refs/heads/main");
  EXPECT_EQ(repo->HeadBranchName(), "main");
  EXPECT_EQ(*repo->FileRead("dir/b.txt"), "B");
  auto requests = server().Requests();
  ASSERT_FALSE(requests.empty());
  for (const auto& r : requests) {
    EXPECT_EQ(r.authorization, "Basic dXNlcjpzZWNyZXQ=") << r.path;
    EXPECT_EQ(r.tenant, "acme") << r.path;
  }
  EXPECT_EQ(requests[0].path, "/basic.git/info/refs");
  EXPECT_EQ(requests.back().path, "/basic.git/git-upload-pack");
  // The negotiation keeps libgit2's multi_ack_detailed.
  EXPECT_NE(requests.back().body.find("multi_ack_detailed"), std::string::npos);
}

TEST_F(Git, ErrorStatusesCarryTheServersMessage) {
  repos().Commit("denied", "main", {{"a", "1"}});
  struct Case {
    std::string body;
    std::string want;
  } cases[] = {{"denied\n", "401 Unauthorized: denied"}, {"", "401 Unauthorized"}};
  for (const auto& c : cases) {
    server().SetHook([&](const fakes::HTTPRequestRecord&) { return fakes::HTTPHookReply{401, c.body}; });
    std::string dir = TempDir() + "/new";
    auto r = NewRepository(TestContext(), {.URL = HTTPURL("denied"), .Directory = dir});
    ASSERT_FALSE(r.ok());
    std::string msg = r.error().Message();
    EXPECT_NE(msg.find(c.want), std::string::npos) << msg;
    EXPECT_EQ(msg.find(c.want + ":"), std::string::npos) << msg;
    EXPECT_EQ(msg.rfind("unable to clone ", 0), 0u) << msg;
    // Nothing of the failed clone stays behind.
    EXPECT_FALSE(Exists(dir));
  }
}

// Redirects are followed on the first request only, as git does; every hop
// passes the outbound-address check, and what the credentials add stays with
// the remote's origin. A second listener records what a redirect brings it.
TEST_F(Git, RedirectsAreCheckedAndLeaveTheCredentialsHome) {
  std::string head = repos().Commit("moved", "main", {{"a.txt", "A"}});
  repos().Commit("late", "main", {{"a.txt", "A"}});
  fakes::FakeService other("127.0.0.2");
  other.On("GET", "/moved.git/info/refs", fakes::Reply(404, "gone \x1b]0;owned\x07", "text/plain"));
  const std::string home = server().URL();
  const std::string homeHost = home.substr(7);
  const std::string alias = "http://localhost:" + home.substr(home.rfind(':') + 1);
  const Context onlyHome = features::WithOverride(Context(), "NET_EGRESS_ALLOW_CIDRS",
                                                  json::NewArraySlice({json::String("127.0.0.1/32")}));
  // "localhost" is refused by name unless no name is.
  const Context byName = features::WithOverride(TestContext(), "NET_EGRESS_BLOCK_HOSTNAMES", json::NewArraySlice({}));
  const std::string refs = "/moved.git/info/refs?service=git-upload-pack";
  struct Case {
    std::string name;
    std::string repo;  // redirected at `from`
    std::string from;
    std::string to;
    Context ctx;
    std::string want;  // part of the error; empty for a clone of "moved"
  } cases[] = {
      {"to a refused address", "a", "/a.git/info/refs", other.URL() + refs, onlyHome,
       "connection to \"127.0.0.2\" denied"},
      {"to another host", "a", "/a.git/info/refs", other.URL() + refs, TestContext(),
       "404 Not Found: gone \\x1b]0;owned\\x07"},
      {"to another origin", "a", "/a.git/info/refs", alias + refs, byName, ""},
      {"within the origin", "a", "/a.git/info/refs", refs, TestContext(), ""},
      {"to no base", "a", "/a.git/info/refs", refs + "&x=1", TestContext(),
       "unable to update url base from redirection: asked for " + HTTPURL("a") +
           "/info/refs?service=git-upload-pack, redirected to " + home + refs + "&x=1"},
      {"of a later request", "late", "/late.git/git-upload-pack", other.URL() + "/moved.git/git-upload-pack",
       TestContext(), "redirects are followed only on the first request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server().ClearRequests();
    other.ClearRequests();
    server().SetHook([&](const fakes::HTTPRequestRecord& r) -> std::optional<fakes::HTTPHookReply> {
      if (r.path != c.from || r.host != homeHost) return std::nullopt;
      return fakes::HTTPHookReply{302, "", {{"Location", c.to}}};
    });
    auto r = NewRepository(c.ctx, {.URL = HTTPURL(c.repo), .Auth = NewHTTPTenantAuth("user", "secret", "acme")});
    if (c.want.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().Message();
      EXPECT_EQ((*r)->Head(), head);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_NE(r.error().Message().find(c.want), std::string::npos) << r.error().Message();
      EXPECT_EQ(r.error().Message().find('\x1b'), std::string::npos);
    }
    // The service's headers reach the remote's own origin only.
    auto requests = server().Requests();
    ASSERT_FALSE(requests.empty());
    for (const auto& q : requests) {
      const bool own = q.host == homeHost;
      EXPECT_EQ(q.tenant, own ? "acme" : "") << q.host << q.path;
      EXPECT_EQ(q.authorization, own ? "Basic dXNlcjpzZWNyZXQ=" : "") << q.host << q.path;
    }
    for (const auto& q : other.Requests()) {
      EXPECT_FALSE(q.HasHeader("Tarqo-Tenant"));
      EXPECT_FALSE(q.HasHeader("Authorization"));
    }
    if (c.want.empty()) {
      // Later requests go where the first one was sent.
      EXPECT_EQ(requests.back().path, "/moved.git/git-upload-pack");
      EXPECT_EQ(requests.back().host, c.to.rfind(alias, 0) == 0 ? alias.substr(7) : homeHost);
    } else {
      EXPECT_EQ(other.Requests().size(), c.name == "to another host" ? 1u : 0u);
    }
  }
}

// No error of the layer shows the password of the URL it was given: not the
// address check's, nor the transfer's when the check is off.
TEST_F(Git, ErrorsNeverShowTheURLsPassword) {
  struct NoNames final : egress::Resolver {
    Result<std::vector<egress::IPAddr>> LookupIP(const Context&, const std::string& host) const override {
      return Errorf("lookup %s: no such host", host);
    }
  };
  const Context checked = egress::WithResolver(TestContext(), std::make_shared<NoNames>());
  const Context unchecked = features::WithOverride(TestContext(), "DISABLE_NET_EGRESS_CHECK", json::Bool(true));
  const std::string closed = "http://bob:PW@127.0.0.1:1/x.git";
  const std::pair<const Context*, std::string> cases[] = {
      {&checked, "http://bob:PW@nonexistent.invalid/x.git"}, {&checked, "ssh://bob:PW@nonexistent.invalid/x.git"},
      {&checked, "http://bob:PW@/x.git"},                    {&checked, "http://bob:PW@ho st/x.git"},
      {&unchecked, "http://bob:PW@/x.git"},                  {&unchecked, "http://bob:PW@ho st/x.git"},
      {&unchecked, closed},
  };
  // Passwords holding blanks, tabs, line ends, quotes or a control before a
  // "#", and a user name holding "[": none of them parses.
  std::vector<std::pair<const Context*, std::string>> all(std::begin(cases), std::end(cases));
  for (const char* odd : {"http://bob:PW PW@127.0.0.1:1/x.git", "http://bob:PW\tPW@127.0.0.1:1/x.git",
                          "http://bob:PW\nPW@127.0.0.1:1/x.git", "http://bob:PW\"PW@127.0.0.1:1/x.git",
                          "http://bob:PW\x01PW#x@127.0.0.1:1/x.git", "http://my[bot]:PW@127.0.0.1:1/x.git"}) {
    all.emplace_back(&checked, odd);
    all.emplace_back(&unchecked, odd);
  }
  // scp-like remotes, whose host git reads as the text before the first
  // ":": "root" here, "localhost" (port 22) where the address check is off;
  // without a path it is no remote at all.
  for (const char* scp : {"root:PW@127.0.0.1:/path", "root:PW PW@127.0.0.1:/x.git", "root:PW\"PW@127.0.0.1:x.git",
                          "me@corp:PW@127.0.0.1:/path", "root:PW@127.0.0.1"}) {
    all.emplace_back(&checked, scp);
  }
  for (const char* scp : {"localhost:PW@127.0.0.1:/x.git", "localhost:PW PW@127.0.0.1:/x.git", "root:PW@127.0.0.1"}) {
    all.emplace_back(&unchecked, scp);
  }
  const TransferTimeouts saved = GitTransferTimeouts();
  GitTransferTimeouts() = {5 * Second, Second};
  for (const auto& [ctx, url] : all) {
    auto r = NewRepository(*ctx, {.URL = url});
    ASSERT_FALSE(r.ok()) << url;
    EXPECT_EQ(r.error().Message().find("PW"), std::string::npos) << r.error().Message();
  }
  GitTransferTimeouts() = saved;
  auto scp = NewRepository(checked, {.URL = "root:Pw9Sec@127.0.0.1:/path"});
  ASSERT_FALSE(scp.ok());
  EXPECT_EQ(scp.error().Message(), "Invalid parameters: invalid host in url \"root:xxxxx@127.0.0.1:/path\"");
}

TEST_F(Git, TheBudgetLetsExactlyItsBytesThrough) {
  repos().Commit("budget", "main", {{"data.bin", std::string(200000, 'x')}});
  for (int64_t extra : {0, 1}) {
    server().ClearRequests();
    server().SetPadTotal(1048576 + extra);
    auto r = NewRepository(TestContext(1), {.URL = HTTPURL("budget")});
    int64_t total = 0;
    for (const auto& q : server().Requests()) total += q.responseBytes;
    EXPECT_EQ(total, 1048576 + extra);
    if (extra == 0) {
      EXPECT_TRUE(r.ok()) << r.error().Message();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_NE(r.error().Message().find("max content download limit reached"), std::string::npos)
          << r.error().Message();
    }
  }
}

TEST_F(Git, ExhaustedBudgetIsFoundByIsThroughFetch) {
  repos().Commit("budget2", "main", {{"a", "1"}});
  auto repo = Clone({.URL = HTTPURL("budget2")});
  ASSERT_TRUE(repo);
  repos().Commit("budget2", "main", {{"a", "2"}, {"big", std::string(300000, 'y')}});
  server().SetPadTotal(3 * 1048576);
  Error err = repo->Fetch(TestContext(1), "", {});
  ASSERT_TRUE(err);
  EXPECT_TRUE(ferrors::Is(err, http::ErrMaxContentDownloadLimit())) << err.Message();
}

// An exception raised under a callback that libgit2 runs (here in the HTTP
// transport) does not unwind through libgit2: the clone fails inside it, the
// exception comes out once libgit2 has returned, and the next clone works.
TEST_F(Git, ExceptionsOfCallbacksComeOutAfterLibgit2) {
  repos().Commit("thrown", "main", {{"a", "1"}});
  struct Throwing final : nethttp::Transport {
    Result<std::unique_ptr<nethttp::Response>> RoundTrip(nethttp::Request&) override {
      throw std::runtime_error("the transport failed");
    }
  };
  gitlib::SetHTTPTransportFactory([] { return std::make_shared<Throwing>(); });
  try {
    (void)NewRepository(TestContext(), {.URL = HTTPURL("thrown"), .Directory = TempDir() + "/new"});
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "the transport failed");
  }
  InitTransports();
  EXPECT_TRUE(Clone({.URL = HTTPURL("thrown")}));
}

TEST_F(Git, OtherSchemesAndLocalPathsAreRefused) {
  repos().Commit("schemes", "main", {{"a", "1"}});
  for (const std::string& url : std::vector<std::string>{"git://127.0.0.1/schemes.git", "file://" + repos().Path("schemes"), repos().Path("schemes")}) {
    std::string dir = TempDir();
    auto r = NewRepository(TestContext(), {.URL = url, .Directory = dir});
    EXPECT_FALSE(r.ok()) << url;
  }
  // libgit2 itself serves none of them either, past the checks of NewRepository.
  auto repo = Clone({.URL = HTTPURL("schemes")});
  ASSERT_TRUE(repo);
  for (const std::string& url : std::vector<std::string>{"git://127.0.0.1/schemes.git", "file://" + repos().Path("schemes")}) {
    ASSERT_FALSE(repo->RemoteAdd("r" + std::to_string(url.size()), url));
    Error err = repo->Fetch(TestContext(), "r" + std::to_string(url.size()), {});
    ASSERT_TRUE(err) << url;
    EXPECT_NE(err.Message().find("unsupported scheme"), std::string::npos) << err.Message();
  }
}

// The SSH server's host key as a known fingerprint.
Context KnownSSHHost() {
  return features::WithOverride(TestContext(), "GIT_SSH_KNOWN_FINGERPRINTS",
                                json::String(SSHServer::Shared().HostFingerprint()));
}

// A login to the tests' sshd with a new key; the server runs the command
// for it, when one is given.
std::shared_ptr<AuthMethod> SSHLogin(const std::string& command = "") {
  SSHServer& sshd = SSHServer::Shared();
  auto auth = NewSSHAuthForUser(KnownSSHHost(), sshd.User(), sshd.NewClientKey("", command), "");
  EXPECT_TRUE(auth.ok()) << auth.error().Message();
  return auth.ok() ? *auth : nullptr;
}

// The TCP sockets this process holds open to the port: other tests' servers
// and their connections come and go on their own time.
int OpenSocketsTo(int port) {
  std::set<std::string> inodes;
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    const std::string link = std::filesystem::read_symlink(fd.path(), ec).string();
    if (link.rfind("socket:[", 0) == 0) inodes.insert(link.substr(8, link.size() - 9));
  }
  int n = 0;
  for (const char* table : {"/proc/self/net/tcp", "/proc/self/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode
      std::istringstream fields(line);
      std::string sl, local, remote, skip, inode;
      fields >> sl >> local >> remote;
      for (int i = 0; i < 6; i++) fields >> skip;
      fields >> inode;
      const size_t colon = remote.rfind(':');
      if (colon != std::string::npos && std::stoi(remote.substr(colon + 1), nullptr, 16) == port &&
          inodes.count(inode)) {
        n++;
      }
    }
  }
  return n;
}

TEST_F(Git, SSHClonesOnlyWithAKnownFingerprint) {
  repos().Commit("ssh", "main", {{"s.txt", "over ssh"}});
  SSHServer& sshd = SSHServer::Shared();
  Context known = features::WithOverride(TestContext(), "GIT_SSH_KNOWN_FINGERPRINTS",
                                         json::String(" , " + sshd.HostFingerprint() + " ,"));
  auto auth = NewSSHAuthForUser(known, sshd.User(), sshd.ClientKey(), "");
  ASSERT_TRUE(auth.ok()) << auth.error().Message();
  auto repo = Clone({.URL = sshd.URL("ssh"), .Auth = *auth}, known);
  ASSERT_TRUE(repo);
  EXPECT_EQ(*repo->FileRead("s.txt"), "over ssh");

  auto unknown = NewSSHAuthForUser(TestContext(), sshd.User(), sshd.ClientKey(), "");
  ASSERT_TRUE(unknown.ok());
  auto r = NewRepository(TestContext(), {.URL = sshd.URL("ssh"), .Auth = *unknown});
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Message().find("ssh: unknown fingerprint (" + sshd.HostFingerprint() + ") for 127.0.0.1"),
            std::string::npos)
      << r.error().Message();
}

// What SSH reads before a pack (the advertisement, which libgit2 holds in
// memory) is charged to the transfer's byte budget as every HTTP answer is;
// the pack is not, the pack guard bounds it. At LIMIT_GIT_SIZE 0 no
// transfer passes, over HTTP or SSH.
TEST_F(Git, SSHChargesWhatComesBeforeThePackToTheBudget) {
  std::string noise;
  uint32_t x = 2463534242u;
  for (int i = 0; i < 2 << 20; i++) noise += static_cast<char>((x ^= x << 13, x ^= x >> 17, x ^= x << 5) >> 24);
  repos().Commit("ssh-budget", "main", {{"noise", noise}});
  const std::string limit = "max content download limit reached";
  struct Case {
    std::string url;
    std::shared_ptr<AuthMethod> auth;
    int64_t limitMB;
    std::string want;  // empty: the clone succeeds
  } cases[] = {
      {SSHServer::Shared().URL("ssh-budget"), SSHLogin(), 1, ""},
      {HTTPURL("ssh-budget"), nullptr, 1, limit},
      {SSHServer::Shared().URL("ssh-budget"), SSHLogin(), 0, limit},
      {HTTPURL("ssh-budget"), nullptr, 0, limit},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url + " at " + std::to_string(c.limitMB));
    const std::string parent = TempDir();
    auto r = NewRepository(TestContext(c.limitMB), {.URL = c.url, .Auth = c.auth, .Directory = parent + "/new"});
    if (c.want.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().Message();
      EXPECT_EQ(*(*r)->FileRead("noise"), noise);
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), "unable to clone " + c.url + ": " + c.want);
    EXPECT_FALSE(Exists(parent + "/new"));
  }
}

// An SSH remote whose command writes references for ever ends at the byte
// budget within little memory: in a fresh process under an address-space
// limit (where no sanitizer reserves address space of its own), which the
// advertisement's 2 GiB bound alone would pass.
TEST_F(Git, AnEndlessSSHAdvertisementEndsAtTheBudget) {
  // "003a" announces the 58 bytes of "<id> refs/heads/x\n".
  const std::shared_ptr<AuthMethod> endless = SSHLogin("yes '003a" + std::string(39, '0') + "1 refs/heads/x'");
  const std::string url = SSHServer::Shared().URL("endless");
  tarqo::testing::InFreshProcess([&] {
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__) && !TARQO_CLANG_SANITIZED
    std::ifstream statm("/proc/self/statm");
    uint64_t pages = 0;
    statm >> pages;
    const rlim_t room = pages * sysconf(_SC_PAGESIZE) + (rlim_t{1} << 30);
    const rlimit limit{room, room};
    ASSERT_EQ(setrlimit(RLIMIT_AS, &limit), 0);
#endif
    const std::string parent = TempDir();
    auto r = NewRepository(TestContext(16), {.URL = url, .Auth = endless, .Directory = parent + "/new"});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), "unable to clone " + url + ": max content download limit reached");
    EXPECT_FALSE(Exists(parent + "/new"));
  });
}

// Over SSH, with a key that a passphrase protects: a clone, a push, a
// listing and a fetch (an existing clone pulled), each on a connection of
// its own that closes when it ends. Logins that cannot work say why.
TEST_F(Git, SSHFetchesPushesAndLogsInWithAKeyFromMemory) {
  repos().Commit("ssh-rw", "main", {{"a.txt", "1"}});
  SSHServer& sshd = SSHServer::Shared();
  const int sockets = OpenSocketsTo(sshd.Port());
  auto auth = NewSSHAuthForUser(KnownSSHHost(), sshd.User(), sshd.NewClientKey("pass phrase"), "pass phrase");
  ASSERT_TRUE(auth.ok()) << auth.error().Message();
  const std::string dir = TempDir();
  auto repo = Clone({.URL = sshd.URL("ssh-rw"), .Auth = *auth, .Directory = dir});
  ASSERT_TRUE(repo);
  EXPECT_EQ(*repo->FileRead("a.txt"), "1");

  ASSERT_FALSE(repo->FileWrite("b.txt", "pushed").second);
  ASSERT_FALSE(repo->IndexAdd("b.txt"));
  ASSERT_FALSE(repo->CommitCreate("Ann", "ann@example.com", "add b"));
  Error pushed = repo->Push("", "main", "feature");
  ASSERT_FALSE(pushed) << pushed.Message();
  EXPECT_EQ(repos().Git("ssh-rw", "rev-parse refs/heads/feature"), repo->Head());

  const std::string second = repos().Commit("ssh-rw", "main", {{"a.txt", "2"}}, "second", 1700000100);
  auto pulled = Clone({.URL = sshd.URL("ssh-rw"), .Auth = *auth, .Directory = TempDir()});
  ASSERT_TRUE(pulled);
  auto again = Clone({.URL = sshd.URL("ssh-rw"), .Auth = *auth, .Directory = pulled->Directory()});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Head(), second);
  EXPECT_EQ(*again->FileRead("a.txt"), "2");

  // Refused before a byte of git: the server's words when its git refuses.
  const std::string keys = TempDir();
  Sh("ssh-keygen -q -t ed25519 -N '' -f " + keys + "/unknown");
  std::ifstream keyFile(keys + "/unknown");
  const std::string unknown((std::istreambuf_iterator<char>(keyFile)), std::istreambuf_iterator<char>());
  auto unknownKey = NewSSHAuthForUser(KnownSSHHost(), sshd.User(), unknown, "");
  ASSERT_TRUE(unknownKey.ok()) << unknownKey.error().Message();
  const std::string elsewhere =
      "ssh://nobody@127.0.0.1:" + std::to_string(sshd.Port()) + repos().Path("ssh-rw");
  struct Case {
    std::string url;
    std::shared_ptr<AuthMethod> auth;
    std::string want;
  } cases[] = {
      {sshd.URL("ssh-rw"), *unknownKey,
       "ssh: handshake failed: ssh: unable to authenticate, attempted methods [none publickey], no supported "
       "methods remain"},
      {sshd.URL("ssh-rw"), nullptr, "invalid or unknown remote ssh hostkey"},
      {elsewhere, *auth, "username does not match previous request"},
      {sshd.URL("nothere"), *auth,
       "fatal: '" + repos().Path("nothere") + "' does not appear to be a git repository"},
  };
  for (const Case& c : cases) {
    const std::string parent = TempDir();
    auto r = NewRepository(TestContext(), {.URL = c.url, .Auth = c.auth, .Directory = parent + "/new"});
    ASSERT_FALSE(r.ok()) << c.want;
    EXPECT_EQ(r.error().Message(), "unable to clone " + c.url + ": " + c.want);
    EXPECT_FALSE(Exists(parent + "/new"));
  }
  EXPECT_EQ(OpenSocketsTo(sshd.Port()), sockets);
}

// Commits that a peer may send, made in the server's repository `name`.
struct Trees {
  std::string name;
  std::string Repo() const { return GitHTTPServer::Shared().Repos().Path(name); }
  std::string Git(const std::string& args) const { return GitHTTPServer::Shared().Repos().Git(name, args); }
  void Init() const {
    std::filesystem::remove_all(Repo());
    Sh("git init -q --bare -b main " + Repo());
  }
  std::string CommitOf(const std::string& tree, const std::string& parent = "") const {
    return Sh("GIT_AUTHOR_NAME=t GIT_AUTHOR_EMAIL=t@x GIT_COMMITTER_NAME=t GIT_COMMITTER_EMAIL=t@x git --git-dir=" +
              Repo() + " commit-tree " + tree + (parent.empty() ? "" : " -p " + parent) + " -m t");
  }
  // A tree of n entries "<mode> <type> <id>" named e000000, e000001, ...
  std::string Tree(int n, const std::string& entry) const {
    std::string list = TempDir() + "/list";
    Sh("awk 'BEGIN { for (i = 0; i < " + std::to_string(n) + "; i++) printf \"" + entry +
       "\\te%06d\\n\", i }' > " + list);
    return Git("mktree --missing < " + list);
  }
  std::string Wide(int n, const std::string& entry, const std::string& parent) const {
    return CommitOf(Tree(n, entry), parent);
  }
  // `levels` levels of n entries that all name the one tree below, the
  // last ones the empty tree: n^levels paths in a few kilobytes.
  std::string Repeated(int levels, int n) const {
    std::string tree = Git("hash-object -w -t tree --stdin </dev/null");
    for (int i = 0; i < levels; i++) tree = Tree(n, "040000 tree " + tree);
    return CommitOf(tree);
  }
  // n entries that all name the empty blob (or the empty tree): nothing to write.
  std::string ManyFiles(int n, const std::string& parent = "") const {
    return Wide(n, "100644 blob " + Git("hash-object -w --stdin </dev/null"), parent);
  }
  std::string ManyDirs(int n) const {
    return Wide(n, "040000 tree " + Git("hash-object -w -t tree --stdin </dev/null"), "");
  }
  // One file at the path.
  std::string At(const std::string& path) const {
    static int made = 0;
    std::string ref = "refs/made/" + std::to_string(made++);
    std::string stream = TempDir() + "/stream";
    std::ofstream(stream) << "commit " << ref << "\ncommitter t <t@x> 1700000000 +0000\ndata 4\ndeep\nM 100644 inline "
                          << path << "\ndata 1\nx\n\n";
    Git("fast-import --quiet < " + stream);
    return Git("rev-parse " + ref);
  }
  // One file below `depth` - 1 folders: a path of depth names.
  std::string Deep(int depth) const {
    std::string path;
    for (int i = 1; i < depth; i++) path += "d/";
    return At(path + "f");
  }
  // One file below 16 folders of 250-byte names: a path of 4,016 bytes and the file's name.
  std::string Long(size_t fileName) const {
    std::string path;
    for (int i = 0; i < 16; i++) path += std::string(250, 'p') + "/";
    return At(path + std::string(fileName, 'f'));
  }
  std::string Files(const fakes::Files& files) const {
    return GitHTTPServer::Shared().Repos().Commit(name, "scratch", files);
  }
  // References <prefix>0 .. <prefix>n-1 at the commit (annotated tags of it
  // with `annotated`), written into packed-refs at once.
  void Refs(const std::string& prefix, int n, const std::string& commit, bool annotated = false) const {
    std::string target = commit;
    if (annotated) {
      std::string tag = TempDir() + "/tag";
      std::ofstream(tag) << "object " << commit << "\ntype commit\ntag t\ntagger t <t@x> 1700000000 +0000\n\nt\n";
      target = Git("hash-object -w -t tag " + tag);
    }
    const std::string packed = Repo() + "/packed-refs";
    const bool fresh = !Exists(packed);
    std::ofstream out(packed, std::ios::app);
    if (fresh) out << "# pack-refs with: peeled fully-peeled \n";
    for (int i = 0; i < n; i++) {
      out << target << " " << prefix << i << "\n";
      if (annotated) out << "^" << commit << "\n";
    }
  }
  // n empty files in 99 folders (fast-import builds one wide folder in
  // quadratic time).
  std::string SpreadFiles(int n) const {
    std::string stream = TempDir() + "/stream";
    {
      std::ofstream out(stream);
      out << "blob\nmark :1\ndata 0\n\ncommit refs/made/spread\ncommitter t <t@x> 1700000000 +0000\ndata 1\nc\n";
      for (int i = 0; i < n; i++) out << "M 100644 :1 d" << i % 99 << "/e" << i << "\n";
      out << "\n";
    }
    Git("fast-import --quiet < " + stream);
    return Git("rev-parse refs/made/spread");
  }
};

// What a checkout would write is counted from the trees and object headers
// before anything is written: past a bound the checkout fails, the clone
// stays, and nothing of the commit is in the working tree.
TEST_F(Git, CheckoutRefusesWhatItCouldNotHoldAndKeepsTheClone) {
  const int64_t maxBytes = MaxCheckoutBytes();
  struct Case {
    std::string name;
    std::function<std::pair<std::string, std::string>(const Trees&)> commits;  // at the bound, past it
    std::string error;
    int64_t maxBytes = 0;  // 0: the real budget
    // Part of the checkout's error, when the clone's folder makes it another.
    std::string checkoutError = "";
  } cases[] = {
      {"files", [](const Trees& t) { return std::pair(t.ManyFiles(100000), t.ManyFiles(100001)); },
       "invalid git repository, maximum # of git files exceeded (100000)"},
      {"directories", [](const Trees& t) { return std::pair(t.ManyDirs(100000), t.ManyDirs(100001)); },
       "invalid git repository, maximum # of git directories exceeded (100000)"},
      // With the folder of a checkout, no path is that deep.
      {"depth", [](const Trees& t) { return std::pair(t.Deep(2048), t.Deep(2049)); },
       "invalid git repository, maximum tree depth exceeded (2048)", 0, "exceeds the path limit (4096 bytes)"},
      {"name",
       [](const Trees& t) { return std::pair(t.At(std::string(255, 'n')), t.At(std::string(256, 'n'))); },
       "invalid git repository, a path component of 256 bytes exceeds the file name limit (255 bytes)"},
      {"path", [](const Trees& t) { return std::pair(t.Long(79), t.Long(80)); },
       "invalid git repository, a path of 4096 bytes exceeds the path limit (4096 bytes)", 0,
       "exceeds the path limit (4096 bytes)"},
      // Paths are charged: 100 empty files take their tree's 3,500 bytes and their paths' 700.
      {"paths", [](const Trees& t) { return std::pair(t.ManyFiles(100), t.ManyFiles(101)); },
       "invalid git repository, maximum checkout size exceeded (4200 bytes)", 4200},
      {"one-file",
       [](const Trees& t) {
         return std::pair(t.Files({{"e", std::string(900, 'a')}}), t.Files({{"e", std::string(1001, 'a')}}));
       },
       "invalid git repository, \"e\" exceeds the maximum checkout size (1000 bytes)", 1000},
      // One blob at two paths is written twice.
      {"all-files",
       [](const Trees& t) {
         return std::pair(t.Files({{"e", std::string(900, 'a')}}),
                          t.Files({{"e", std::string(600, 'a')}, {"f/g", std::string(600, 'a')}}));
       },
       "invalid git repository, maximum checkout size exceeded (1000 bytes)", 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Trees t{"hostile-" + c.name};
    t.Init();
    auto [under, over] = c.commits(t);
    t.Git("update-ref refs/heads/main " + over);
    MaxCheckoutBytes() = c.maxBytes ? c.maxBytes : maxBytes;
    std::string dir = TempDir();
    auto r = NewRepository(TestContext(), {.URL = HTTPURL(t.name), .Directory = dir});
    ASSERT_FALSE(r.ok());
    if (c.checkoutError.empty()) {
      EXPECT_EQ(r.error().Message(), "unable to checkout " + HTTPURL(t.name) + ": " + c.error);
    } else {
      EXPECT_EQ(r.error().Message().rfind("unable to checkout " + HTTPURL(t.name) + ": invalid git repository, ", 0), 0u)
          << r.error().Message();
      EXPECT_NE(r.error().Message().find(c.checkoutError), std::string::npos) << r.error().Message();
    }
    EXPECT_TRUE(Exists(dir + "/.git/HEAD"));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1) << "only .git";

    git_repository* raw = nullptr;
    ASSERT_EQ(lg::G().git_repository_open(&raw, t.Repo().c_str()), 0);
    EXPECT_EQ(CheckFilesLimit(raw, HashFromHex(under)).Message(), "");
    EXPECT_EQ(CheckFilesLimit(raw, HashFromHex(over)).Message(), c.error);
    lg::G().git_repository_free(raw);
  }
  MaxCheckoutBytes() = maxBytes;
}

// A pull request's head, a pull, the files of a commit, one file of it and
// a patch between two commits are counted as the first checkout is.
TEST_F(Git, EveryCheckoutAndReadOfFilesIsCounted) {
  const int64_t maxBytes = MaxCheckoutBytes();
  Trees t{"hostile-heads"};
  t.Init();
  std::string main = t.Files({{"a", "1"}, {"big", std::string(2000, 'b')}});
  std::string next = t.Files({{"a", "2"}, {"big", std::string(2000, 'b')}});
  fakes::Files many{{"a", "1"}};
  for (int i = 0; i < 20; i++) many["f" + std::to_string(i)] = "";
  std::string wide = t.Files(many);
  t.Git("update-ref refs/heads/main " + main);
  t.Git("update-ref refs/pull/1/head " + t.ManyFiles(100001));
  std::string named = t.At(std::string(256, 'n'));
  t.Git("update-ref refs/pull/2/head " + named);
  // A billion paths in three trees of 35 KB.
  std::string repeated = t.Repeated(3, 1000);
  t.Git("update-ref refs/heads/repeated " + repeated);
  std::string dir = TempDir();
  auto repo = Clone({.URL = HTTPURL(t.name), .Directory = dir});
  ASSERT_TRUE(repo);

  const std::string longName = "invalid git repository, a path component of 256 bytes exceeds the file name limit (255 bytes)";
  EXPECT_EQ(repo->CheckoutRef(TestContext(), "refs/pull/1/head").Message(),
            "invalid git repository, maximum # of git files exceeded (100000)");
  EXPECT_EQ(repo->CheckoutRef(TestContext(), "refs/pull/2/head").Message(), longName);
  EXPECT_EQ(repo->Head(), main);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 3) << ".git, a and big";

  auto commit = repo->Commit(TestContext(), "", named);
  ASSERT_TRUE(commit.ok()) << commit.error().Message();
  EXPECT_EQ((*commit)->Files("").error().Message(), longName);

  // Both sides of a patch are walked first: a billion paths are refused at once.
  auto head = repo->Commit(TestContext(), "", main);
  auto rep = repo->Commit(TestContext(), "", repeated);
  auto child = repo->Commit(TestContext(), "", next);
  ASSERT_TRUE(head.ok() && rep.ok() && child.ok());
  const std::string billion = "invalid git repository, maximum # of git directories exceeded (100000)";
  EXPECT_EQ((*head)->Patch(**rep).error().Message(), billion);
  EXPECT_EQ((*rep)->Patch(**head).error().Message(), billion);
  auto patch = (*head)->Patch(**child);
  ASSERT_TRUE(patch.ok()) << patch.error().Message();
  EXPECT_NE(patch->find("\n-1\n"), std::string::npos) << *patch;
  EXPECT_NE(patch->find("\n+2\n"), std::string::npos) << *patch;

  MaxCheckoutBytes() = 1000;
  EXPECT_EQ((*head)->File("big").error().Message(),
            "invalid git repository, \"big\" exceeds the maximum checkout size (1000 bytes)");
  EXPECT_EQ((*head)->Files("").error().Message(),
            "invalid git repository, \"big\" exceeds the maximum checkout size (1000 bytes)");
  EXPECT_EQ(*(*head)->File("a"), "1");
  // The trees on the way to one file count too: this top one holds 21 entries.
  auto w = repo->Commit(TestContext(), "", wide);
  ASSERT_TRUE(w.ok());
  MaxCheckoutBytes() = 300;
  EXPECT_EQ((*w)->File("a").error().Message(),
            "invalid git repository, \".\" exceeds the maximum checkout size (300 bytes)");
  // A commit is read whole: its header is read first.
  MaxCheckoutBytes() = 150;
  auto large = repo->Commit(TestContext(), "", next);
  ASSERT_FALSE(large.ok());
  EXPECT_EQ(large.error().Message().rfind("unable to get commit with sha " + next + " from ref : invalid git repository, object " +
                                              next + " of ",
                                          0),
            0u)
      << large.error().Message();
  EXPECT_NE(large.error().Message().find("exceeds the maximum object size (150 bytes)"), std::string::npos);
  MaxCheckoutBytes() = maxBytes;

  // Reopening the clone pulls main, which now holds too many files.
  t.Git("update-ref refs/heads/main " + t.ManyFiles(100001, main));
  auto pulled = NewRepository(TestContext(), {.URL = HTTPURL(t.name), .Directory = dir});
  ASSERT_FALSE(pulled.ok());
  EXPECT_EQ(pulled.error().Message(), "unable to perform pull on worktree " + dir +
                                          ": invalid git repository, maximum # of git files exceeded (100000)");
}

// A fetch counts the references it would write before libgit2 writes any,
// over HTTP and SSH alike: those its refspecs select (every one for a
// mirror) and the tags it follows; peeled entries name none. Past the bound
// the fetch fails and nothing is written (a clone leaves no folder); the
// references a clone never writes, such as a host's pull request heads, do
// not count.
TEST_F(Git, FetchesCountTheRefsTheyWouldWrite) {
  struct Bound {
    const int64_t saved = MaxFetchedRefs();
    Bound() { MaxFetchedRefs() = 5; }
    ~Bound() { MaxFetchedRefs() = saved; }
  } bound;
  const std::string refused = "invalid git repository, maximum # of git refs exceeded (5)";
  struct Case {
    std::string name;
    std::function<void(const Trees&, const std::string&)> refs;  // beside main
    bool mirror;
    std::string want;  // empty: the clone succeeds
  } cases[] = {
      {"at-the-bound", [](const Trees& t, const std::string& c) { t.Refs("refs/heads/b", 4, c); }, false, ""},
      {"one-branch-more", [](const Trees& t, const std::string& c) { t.Refs("refs/heads/b", 5, c); }, false, refused},
      {"pull-heads",
       [](const Trees& t, const std::string& c) {
         t.Refs("refs/heads/b", 4, c);
         t.Refs("refs/pull/", 50, c);
       },
       false, ""},
      {"pull-heads-mirrored",
       [](const Trees& t, const std::string& c) {
         t.Refs("refs/heads/b", 4, c);
         t.Refs("refs/pull/", 50, c);
       },
       true, refused},
      {"tags", [](const Trees& t, const std::string& c) { t.Refs("refs/tags/v", 5, c); }, false, refused},
      {"annotated-tags", [](const Trees& t, const std::string& c) { t.Refs("refs/tags/v", 4, c, true); }, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Trees t{"refs-" + c.name};
    t.Init();
    const std::string main = t.Files({{"a", "1"}});
    t.Git("update-ref refs/heads/main " + main + " && git --git-dir=" + t.Repo() + " update-ref -d refs/heads/scratch");
    c.refs(t, main);
    for (const auto& [url, auth] : {std::pair(HTTPURL(t.name), std::shared_ptr<AuthMethod>()),
                                    std::pair(SSHServer::Shared().URL(t.name), SSHLogin())}) {
      const std::string parent = TempDir();
      auto r = NewRepository(TestContext(), {.URL = url, .Auth = auth, .Directory = parent + "/new", .Mirror = c.mirror});
      if (c.want.empty()) {
        ASSERT_TRUE(r.ok()) << url << ": " << r.error().Message();
        EXPECT_EQ((*r)->Head(), main);
        continue;
      }
      ASSERT_FALSE(r.ok()) << url;
      EXPECT_EQ(r.error().Message(), "unable to clone " + url + ": " + c.want);
      EXPECT_FALSE(Exists(parent + "/new"));
    }
  }

  // A fetch into a clone: refused before any reference changes. The count
  // reads the advertisement that the fetch then goes on with.
  Trees t{"refs-grown"};
  t.Init();
  t.Git("update-ref refs/heads/main " + t.Files({{"a", "1"}}));
  server().ClearRequests();
  auto repo = Clone({.URL = HTTPURL(t.name)});
  ASSERT_TRUE(repo);
  int advertisements = 0;
  for (const auto& q : server().Requests()) advertisements += q.path.ends_with("/info/refs");
  EXPECT_EQ(advertisements, 1);
  t.Refs("refs/heads/b", 5, t.Files({{"a", "2"}}));
  EXPECT_EQ(repo->Fetch(TestContext(), "", {}).Message(), refused);
  EXPECT_EQ(Sh("git -C " + repo->Directory() + " for-each-ref --format='%(refname)' refs/remotes"),
            "refs/remotes/origin/main\nrefs/remotes/origin/scratch");
  MaxFetchedRefs() = 8;
  EXPECT_FALSE(repo->Fetch(TestContext(), "", {}));
  EXPECT_EQ(Sh("git -C " + repo->Directory() + " for-each-ref refs/remotes | wc -l"), "7");
}

// The caller's deadline and the whole one hold after the transfer too:
// while libgit2 writes the references of a fetch (10,000 of them take
// seconds, their transfer a fraction of one) and while it writes the files
// of a checkout (99,000 of them). A clone so ended leaves nothing behind,
// whichever step it reached.
TEST_F(Git, DeadlinesHoldWhileReferencesAndFilesAreWritten) {
  const TransferTimeouts saved = GitTransferTimeouts();
  Trees refs{"deadline-refs"};
  refs.Init();
  const std::string main = refs.Files({{"a", "1"}});
  refs.Git("update-ref refs/heads/main " + main);
  refs.Refs("refs/heads/b", 10000, main);
  Trees files{"deadline-files"};
  files.Init();
  files.Git("update-ref refs/heads/main " + files.SpreadFiles(99000));
  struct Case {
    std::string url;
    std::shared_ptr<AuthMethod> auth;
    Duration callerTimeout;  // zero: none
    Duration total;          // of the transfer, and of the checkout
    std::string want;        // the error's end
  } cases[] = {
      {HTTPURL(refs.name), nullptr, Second, saved.total, "context deadline exceeded"},
      {HTTPURL(refs.name), nullptr, {}, Second, "the git transfer took longer than 1s"},
      {HTTPURL(files.name), nullptr, 500 * Millisecond, saved.total, "context deadline exceeded"},
      {HTTPURL(files.name), nullptr, {}, 500 * Millisecond, " took longer than 500ms"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url + " " + c.want);
    GitTransferTimeouts() = {c.total, saved.idle};
    const std::string msg = FailedCloneWithin(c.callerTimeout, c.url, c.auth);
    EXPECT_TRUE(msg.starts_with("unable to clone " + c.url + ": ") || msg.starts_with("unable to checkout " + c.url + ": "))
        << msg;
    EXPECT_TRUE(msg.ends_with(c.want)) << msg;
  }
  GitTransferTimeouts() = saved;
}

// A server that stops sending or trickles, over HTTP and over SSH: a
// transfer ends once no byte came for the idle time (an SSH server that
// never greets, or whose command never answers, alike), or at its whole
// deadline, each with an error naming it; the caller's context ends either
// sooner. Nothing of the clone stays behind.
TEST_F(Git, TransfersThatStallEnd) {
  const TransferTimeouts saved = GitTransferTimeouts();
  fakes::FakeService slow;
  // "aaaa" announces a pkt-line of 43,686 bytes: libgit2 waits for all of them.
  const std::string type = "application/x-git-upload-pack-advertisement";
  slow.On("GET", "/stalled.git/info/refs", fakes::Reply::Streamed({"a", -1, false, std::chrono::seconds(30)}, 200, type));
  slow.On("GET", "/trickle.git/info/refs",
          fakes::Reply::Streamed({"a", -1, false, std::chrono::milliseconds(50)}, 200, type));
  const std::shared_ptr<AuthMethod> silent = SSHLogin("exec sleep 10");
  const std::shared_ptr<AuthMethod> trickling = SSHLogin("while :; do printf a; sleep 0.05; done");
  // A listener that never accepts: the connection is made, no greeting comes.
  const int mute = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(mute, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(listen(mute, 1), 0);
  ASSERT_EQ(getsockname(mute, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string muteURL = "ssh://git@127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/x.git";
  const std::string sshURL = SSHServer::Shared().URL("stalled");
  // An SSH login takes a few waits of its own: the trickles there wait longer.
  const TransferTimeouts quick{Second, 200 * Millisecond}, patient{2 * Second, Second};
  struct Case {
    std::string url;
    std::shared_ptr<AuthMethod> auth;
    TransferTimeouts timeouts;
    Duration callerTimeout;  // zero: none
    std::string want;
  } cases[] = {
      {slow.URL() + "/stalled.git", nullptr, quick, {},
       "limited reader read error: Get \"" + slow.URL() +
           "/stalled.git/info/refs?service=git-upload-pack\": no data received for 200ms"},
      {slow.URL() + "/trickle.git", nullptr, quick, {}, "the git transfer took longer than 1s"},
      {slow.URL() + "/trickle.git", nullptr, quick, 400 * Millisecond,
       "limited reader read error: context deadline exceeded"},
      {sshURL, silent, quick, {}, "no data received for 200ms"},
      {muteURL, silent, quick, {}, "no data received for 200ms"},
      {sshURL, trickling, patient, {}, "the git transfer took longer than 2s"},
      {sshURL, trickling, {5 * Second, Second}, Second, "context deadline exceeded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    GitTransferTimeouts() = c.timeouts;
    EXPECT_EQ(FailedCloneWithin(c.callerTimeout, c.url, c.auth), "unable to clone " + c.url + ": " + c.want);
  }
  close(mute);

  // A push to a server that stops reading after its advertisement: the
  // pack's writes wait for a window that never opens.
  GitTransferTimeouts() = saved;
  repos().Commit("deaf", "main", {{"a", "1"}});
  const std::shared_ptr<AuthMethod> deaf =
      SSHLogin("case \"$SSH_ORIGINAL_COMMAND\" in git-receive-pack*) git receive-pack --advertise-refs " +
               repos().Path("deaf") + "; exec sleep 10;; *) eval \"$SSH_ORIGINAL_COMMAND\";; esac");
  auto repo = Clone({.URL = SSHServer::Shared().URL("deaf"), .Auth = deaf});
  ASSERT_TRUE(repo);
  // More than the 2 MiB window of the server's channel, incompressible.
  Sh("head -c 4194304 /dev/urandom > " + repo->Directory() + "/noise");
  ASSERT_FALSE(repo->IndexAdd("noise"));
  ASSERT_FALSE(repo->CommitCreate("Ann", "ann@example.com", "noise"));
  GitTransferTimeouts() = patient;
  EXPECT_EQ(repo->Push("", "main", "main").Message(),
            "unable to push branch main to origin: no data received for 1s");
  GitTransferTimeouts() = saved;
}

// What a pack declares is counted as it arrives, before libgit2 reads it,
// from an HTTP server and from an SSH server alike: a commit or a delta
// result past the checkout budget, objects and delta results together past
// eight times the transfer budget (a chain of deltas or ones no commit names
// alike), an object that inflates past its header, a header that announces
// billions of objects, bytes that are no pack. The pack is read the same
// with or without side band. Packs over SSH are not charged to the byte
// budget: their bound is eight times LIMIT_GIT_SIZE, never less than at its
// default.
TEST_F(Git, PacksAreCountedBeforeLibgit2ReadsThem) {
  repos().Commit("packed", "main", {{"a", "1"}});
  const std::string head = repos().Git("packed", "rev-parse main");
  using fakes::PackWriter;
  const auto deltas = [](bool chain) {
    PackWriter p;
    uint64_t base = p.Offset();
    p.Add(fakes::kPackBlob, "x");
    for (int i = 0; i < 4; i++) {
      uint64_t at = p.OfsDelta(base, fakes::DeltaData(1, 3 << 20));
      if (chain) base = at;
    }
    return p.Bytes();
  };
  const auto hugeCommit = [] {
    PackWriter p;
    p.Raw(fakes::kPackCommit, int64_t{1} << 30, fakes::Zlib("tree "));
    return p.Bytes();
  };
  const auto billions = [] {
    PackWriter p;
    p.Add(fakes::kPackBlob, "x");
    return p.Bytes(0xffffffff);
  };
  enum Over { kBoth, kHTTP, kSSH };
  struct Case {
    std::string name;
    std::function<std::string()> pack;
    bool sideband;
    int64_t limitMB;  // -1: the default
    Over over;
    std::string want;
  } cases[] = {
      {"commit", hugeCommit, true, -1, kBoth,
       "a commit of 1073741824 bytes exceeds the maximum object size (536870912 bytes)"},
      {"commit without side band", hugeCommit, false, -1, kBoth,
       "a commit of 1073741824 bytes exceeds the maximum object size (536870912 bytes)"},
      {"delta result",
       [] {
         PackWriter p;
         const uint64_t base = p.Offset();
         p.Add(fakes::kPackBlob, "x");
         p.OfsDelta(base, fakes::DeltaData(1, uint64_t{1} << 31));
         return p.Bytes();
       },
       true, -1, kBoth,
       "a delta result of 2147483648 bytes exceeds the maximum object size (536870912 bytes)"},
      {"unreferenced deltas", [&] { return deltas(false); }, true, 1, kHTTP,
       "the pack inflates past the maximum inflated size (8388608 bytes)"},
      {"delta chain", [&] { return deltas(true); }, true, 1, kHTTP,
       "the pack inflates past the maximum inflated size (8388608 bytes)"},
      {"lying header",
       [] {
         PackWriter p;
         p.Raw(fakes::kPackBlob, 10, fakes::Zlib(std::string(100000, '\0')));
         return p.Bytes();
       },
       true, -1, kBoth, "a pack object inflates past its declared size (10 bytes)"},
      {"billions of objects", billions, true, -1, kBoth,
       "the pack inflates past the maximum inflated size (2147483648 bytes)"},
      {"billions of objects, a larger budget", billions, true, 1024, kBoth,
       "the pack inflates past the maximum inflated size (8589934592 bytes)"},
      {"billions of objects, a small byte budget", billions, true, 1, kSSH,
       "the pack inflates past the maximum inflated size (2147483648 bytes)"},
      {"no pack", [] { return std::string("garbage, and more of it"); }, true, -1, kBoth,
       "unreadable pack: no pack signature"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string answer = fakes::UploadPackAnswer(c.pack(), c.sideband);
    server().SetHook([&](const fakes::HTTPRequestRecord& r) -> std::optional<fakes::HTTPHookReply> {
      if (r.path != "/packed.git/git-upload-pack") return std::nullopt;
      return fakes::HTTPHookReply{200, answer, {{"Content-Type", "application/x-git-upload-pack-result"}}};
    });
    std::vector<std::pair<std::string, std::shared_ptr<AuthMethod>>> remotes;
    if (c.over != kSSH) remotes.emplace_back(HTTPURL("packed"), nullptr);
    if (c.over != kHTTP) {
      remotes.emplace_back(SSHServer::Shared().URL("packed"),
                           SSHLogin(fakes::UploadPackCommand(head, answer, c.sideband)));
    }
    for (const auto& [url, auth] : remotes) {
      const std::string parent = TempDir();
      auto r =
          NewRepository(TestContext(c.limitMB), {.URL = url, .Auth = auth, .Directory = parent + "/new"});
      ASSERT_FALSE(r.ok()) << url;
      EXPECT_EQ(r.error().Message(), "unable to clone " + url + ": invalid git repository, " + c.want);
      EXPECT_FALSE(Exists(parent + "/new"));
    }
  }
}

// A server that offers no side band sends the pack raw after its NAK: a
// whole pack read that way clones as one in side band does.
TEST_F(Git, APackWithoutSideBandClones) {
  fakes::PackWriter p;
  const std::string tree = p.Add(fakes::kPackTree, fakes::TreeEntry("100644", "a.txt", p.Add(fakes::kPackBlob, "A")));
  const std::string commit = fakes::Hex(p.Commit(tree));
  const std::string pack = p.Bytes();
  server().SetHook([&](const fakes::HTTPRequestRecord& r) -> std::optional<fakes::HTTPHookReply> {
    if (r.path == "/raw.git/info/refs") {
      const std::string ads = fakes::PktLine("# service=git-upload-pack\n") + "0000" +
                              fakes::PktLine(commit + " HEAD" + std::string(1, '\0') +
                                             "multi_ack_detailed ofs-delta symref=HEAD:refs/heads/main\n") +
                              fakes::PktLine(commit + " refs/heads/main\n") + "0000";
      return fakes::HTTPHookReply{200, ads, {{"Content-Type", "application/x-git-upload-pack-advertisement"}}};
    }
    if (r.path == "/raw.git/git-upload-pack") {
      return fakes::HTTPHookReply{200, fakes::UploadPackAnswer(pack, false),
                                  {{"Content-Type", "application/x-git-upload-pack-result"}}};
    }
    return std::nullopt;
  });
  auto repo = Clone({.URL = HTTPURL("raw")});
  ASSERT_TRUE(repo);
  EXPECT_EQ(repo->Head(), commit);
  EXPECT_EQ(*repo->FileRead("a.txt"), "A");
}

TEST_F(Git, AnExistingCloneIsReopenedAndPulled) {
  repos().Commit("reopen", "main", {{"v", "1"}});
  std::string dir = TempDir();
  ASSERT_TRUE(Clone({.URL = HTTPURL("reopen"), .Directory = dir}));
  std::string second = repos().Commit("reopen", "main", {{"v", "2"}}, "second", 1700000100);
  auto again = Clone({.URL = HTTPURL("reopen"), .Directory = dir});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Head(), second);
  EXPECT_EQ(*again->FileRead("v"), "2");
  // Nothing new: the pull succeeds.
  ASSERT_TRUE(Clone({.URL = HTTPURL("reopen"), .Directory = dir}));
  // With Clean, a fresh clone replaces the old one.
  std::ofstream(dir + "/stray") << "x";
  ASSERT_TRUE(Clone({.URL = HTTPURL("reopen"), .Directory = dir, .Clean = true}));
  EXPECT_FALSE(Exists(dir + "/stray"));
  // A prefix with a directory fails before any transfer.
  server().ClearRequests();
  auto r = NewRepository(TestContext(), {.URL = HTTPURL("reopen"), .Directory = dir, .TempDirPrefix = "x"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "TempDirPrefix should only be provided when Directory is not provided");
  EXPECT_TRUE(server().Requests().empty());
}

TEST_F(Git, PushTagsAndRemoteDeletions) {
  repos().Commit("push", "main", {{"a", "1"}});
  auto repo = Clone({.URL = HTTPURL("push"), .Auth = NewHTTPTenantAuth("u", "p", "t")});
  ASSERT_TRUE(repo);
  ASSERT_FALSE(repo->FileWrite("new.txt", "hello").second);
  ASSERT_FALSE(repo->IndexAdd("new.txt"));
  ASSERT_FALSE(repo->CommitCreate("Ann", "ann@example.com", "add new"));
  std::string local = repo->Head();
  ASSERT_FALSE(repo->Push("", "main", "feature"));
  EXPECT_EQ(repos().Git("push", "rev-parse refs/heads/feature"), local);
  // The remote's fetch refspec maps the pushed branch to its tracking branch.
  EXPECT_EQ(Sh("git -C " + repo->Directory() + " rev-parse refs/remotes/origin/feature"), local);
  // Pushing the same again is no error.
  EXPECT_FALSE(repo->Push("", "main", "feature"));

  ASSERT_FALSE(repo->TagCreateAndPush(TestContext(), "", "v1", local, "Ann", "ann@example.com", "release"));
  EXPECT_EQ(repos().Git("push", "cat-file -t refs/tags/v1"), "tag");
  auto tag = repo->Tag("v1");
  ASSERT_TRUE(tag.ok()) << tag.error().Message();
  EXPECT_EQ(tag->Target.String(), local);
  EXPECT_EQ(tag->Message, "release");
  // The same tag again fails: within the same second the push has nothing to
  // do ("already up-to-date" is a failure here), later the remote keeps its tag.
  Error again = repo->TagCreateAndPush(TestContext(), "", "v1", local, "Ann", "ann@example.com", "release");
  EXPECT_EQ(again.Message().rfind("unable to push tag \"v1\" to remote \"origin\": ", 0), 0u) << again.Message();

  ASSERT_FALSE(repo->DeleteRemoteRefs(TestContext(), "", {"feature", "refs/tags/v1"}));
  EXPECT_EQ(repos().Git("push", "for-each-ref --format='%(refname)'"), "refs/heads/main");
  EXPECT_FALSE(repo->DeleteRemoteReference("", "refs/heads/feature"));
}

// Remotes that we write read back with git as its own `git remote add`
// writes them, and transfers go to the URLs git resolves for them.
TEST_F(Git, RemotesAreWrittenAndRewrittenAsGitDoes) {
  std::string head = repos().Commit("rw", "main", {{"a", "1"}});
  repos().Commit("rwpush", "main", {{"b", "1"}});
  auto repo = Clone({.URL = HTTPURL("rw"), .Auth = NewHTTPTenantAuth("u", "p", "t")});
  ASSERT_TRUE(repo);
  const std::string git = "git -C " + repo->Directory() + " ";
  const std::string entries = "config --get-regexp '^remote\\.'";
  std::string twin = TempDir() + "/twin";
  Sh("git init -q " + twin + " && cd " + twin + " && git remote add origin " + HTTPURL("rw") +
     " && git remote add up https://fetch.invalid/rw.git && git remote add dest https://push.invalid/rwpush.git");
  ASSERT_FALSE(repo->RemoteAdd("up", "https://fetch.invalid/rw.git"));
  ASSERT_FALSE(repo->RemoteAdd("dest", "https://push.invalid/rwpush.git"));
  EXPECT_EQ(Sh(git + entries), Sh("git -C " + twin + " " + entries));
  Error again = repo->RemoteAdd("up", "https://other.invalid/x.git");
  EXPECT_EQ(again ? again.Message() : "", "error adding remote: remote already exists");
  Error bad = repo->RemoteAdd("a b", "https://other.invalid/x.git");
  EXPECT_EQ(bad ? bad.Message() : "", "error adding remote: 'a b' is not a valid remote name.");
  EXPECT_EQ(Sh(git + "config --get-all remote.up.url"), "https://fetch.invalid/rw.git");

  // Neither invalid host answers: only the rewrites lead to the server.
  Sh(git + "config url." + server().URL() + "/.insteadOf https://fetch.invalid/ && " + git + "config url." +
     server().URL() + "/.pushInsteadOf https://push.invalid/");
  ASSERT_FALSE(repo->Fetch(TestContext(), "up", {}));
  EXPECT_EQ(Sh(git + "rev-parse refs/remotes/up/main"), head);
  ASSERT_FALSE(repo->Push("dest", "main", "copy"));
  EXPECT_EQ(repos().Git("rwpush", "rev-parse refs/heads/copy"), head);
  EXPECT_EQ(Sh(git + "rev-parse refs/remotes/dest/copy"), head);

  // A remote with several fetch refspecs goes through libgit2's own lookup,
  // which leaks PCRE2 match data in 1.5.1 (scripts/lsan.supp).
  Sh(git + "config --add remote.up.fetch +refs/heads/main:refs/mirror/main");
  {
    if (__lsan_disable) __lsan_disable();
    Error err = repo->Fetch(TestContext(), "up", {});
    if (__lsan_enable) __lsan_enable();
    ASSERT_FALSE(err) << err.Message();
  }
  EXPECT_EQ(Sh(git + "rev-parse refs/mirror/main"), head);
}

// The URL a transfer uses, for each direction, is the one `git remote
// get-url` gives: the longest insteadOf prefix, a pushurl before
// pushInsteadOf, pushInsteadOf before insteadOf.
TEST(Remotes, TransferURLsAreTheOnesGitResolves) {
  InitTransports();
  std::string dir = TempDir() + "/work";
  Sh("git init -q " + dir + " && cd " + dir +
     " && git config url.https://m.example/.insteadOf https://a.example/"
     " && git config url.https://longer.example/.insteadOf https://a.example/x"
     " && git config url.ssh://pa.example/.pushInsteadOf https://a.example/"
     " && git config url.ssh://pb.example/.pushInsteadOf https://b.example/"
     " && git remote add plain https://c.example/p.git && git remote add long https://a.example/x.git"
     " && git remote add both https://a.example/g.git && git remote add pushed https://b.example/f.git"
     " && git config remote.pushed.pushurl https://a.example/p.git"
     " && git config remote.onlypush.pushurl https://b.example/q.git"
     " && git config remote.dotted.name.url https://a.example/d.git");
  const gitlib::Api& g = lg::G();
  git_repository* raw = nullptr;
  ASSERT_EQ(g.git_repository_open(&raw, dir.c_str()), 0);
  std::unique_ptr<git_repository, void (*)(git_repository*)> repo(raw, g.git_repository_free);
  auto url = [&](const std::string& name, git_direction dir) -> std::string {
    lg::Owned<git_remote> r(g.git_remote_free);
    if (Error err = lg::OpenRemote(raw, name, dir, r)) return err.Message();
    return g.git_remote_url(r.get());
  };
  for (const char* name : {"plain", "long", "both", "pushed", "onlypush", "dotted.name"}) {
    EXPECT_EQ(url(name, GIT_DIRECTION_PUSH), Sh("git -C " + dir + " remote get-url --push " + name)) << name;
    if (std::string_view(name) != "onlypush") {
      EXPECT_EQ(url(name, GIT_DIRECTION_FETCH), Sh("git -C " + dir + " remote get-url " + name)) << name;
    }
  }
  EXPECT_EQ(url("onlypush", GIT_DIRECTION_FETCH), "Malformed remote 'onlypush' - missing fetch URL");
  EXPECT_EQ(url("none", GIT_DIRECTION_FETCH), "remote 'none' does not exist");
  EXPECT_EQ(url("a b", GIT_DIRECTION_FETCH), "'a b' is not a valid remote name.");
  std::filesystem::remove_all(std::filesystem::path(dir).parent_path());
}

TEST_F(Git, ACutConnectionLeavesThePathAsItWas) {
  std::string noise;
  uint32_t x = 12345;
  for (int i = 0; i < 100000; i++) noise += static_cast<char>((x = x * 1103515245 + 12345) >> 24);
  repos().Commit("cut", "main", {{"big", noise}});
  server().SetCutAfter(2000);
  std::string parent = TempDir();
  auto r = NewRepository(TestContext(), {.URL = HTTPURL("cut"), .Directory = parent + "/new"});
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(Exists(parent + "/new"));
  std::string empty = parent + "/empty";
  mkdir(empty.c_str(), 0755);
  r = NewRepository(TestContext(), {.URL = HTTPURL("cut"), .Directory = empty});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Exists(empty));
  EXPECT_TRUE(std::filesystem::is_empty(empty));
  // A failed clone's error hides its cause from Is.
  EXPECT_FALSE(ferrors::Is(r.error(), r.error().Cause()) && r.error().Cause());
}

TEST_F(Git, TwoClonesAtOnceShareTheCache) {
  repos().Commit("twice", "main", {{"a", std::string(50000, 'q')}});
  std::shared_ptr<Repository> a, b;
  std::thread t1([&] { a = Clone({.URL = HTTPURL("twice")}); });
  std::thread t2([&] { b = Clone({.URL = HTTPURL("twice")}); });
  t1.join();
  t2.join();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->Head(), b->Head());
  EXPECT_NE(a->Directory(), b->Directory());
}

TEST(PlainOpenDetect, FindsTheEnclosingRepository) {
  std::string dir = TempDir();
  const std::string git = "git -c user.name=t -c user.email=t@example.com ";
  Sh("cd " + dir + " && git init -q -b main work && mkdir -p work/a/b && cd work && " + git +
     "remote add origin https://git.example.com/p.git && " + git + "commit -q --allow-empty -m one");
  auto r = PlainOpenDetect(dir + "/work/a/b");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ((*r)->HeadRef(), "refs/heads/main");
  EXPECT_EQ((*r)->Worktree()->Root, dir + "/work");
  auto remotes = (*r)->Remotes();
  ASSERT_TRUE(remotes.ok());
  ASSERT_EQ(remotes->size(), 1u);
  EXPECT_EQ((*remotes)[0].URLs, std::vector<std::string>{"https://git.example.com/p.git"});

  Sh("cd " + dir + "/work && git checkout -q --detach");
  EXPECT_EQ((*PlainOpenDetect(dir + "/work"))->HeadRef(), "HEAD");

  Sh("git init -q --bare " + dir + "/bare.git");
  auto bare = PlainOpenDetect(dir + "/bare.git");
  ASSERT_TRUE(bare.ok()) << bare.error().Message();
  EXPECT_TRUE(ferrors::Is((*bare)->Worktree().error(), ErrWorktreeNotAvailable()));

  auto none = PlainOpenDetect(dir);
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(ferrors::Is(none.error(), ErrRepositoryNotExists()));
  std::filesystem::remove_all(dir);
}

// Remotes come from the configuration as written: every url entry in order,
// insteadOf not applied, a remote with only a push URL, dotted names.
TEST(Remotes, ReadTheRemoteEntriesOfTheConfiguration) {
  std::string dir = TempDir();
  Sh("cd " + dir + " && git init -q -b main work && cd work && git remote add origin https://a.example/x.git && " +
     "git config --add remote.origin.url https://b.example/x.git && git remote add up.stream ssh://h/y.git && " +
     "git config remote.pushonly.pushurl https://c.example/z.git && " +
     "git config url.https://mirror.example/.insteadOf https://a.example/");
  auto r = PlainOpenDetect(dir + "/work");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  auto remotes = (*r)->Remotes();
  ASSERT_TRUE(remotes.ok()) << remotes.error().Message();
  struct Want {
    std::string name;
    std::vector<std::string> urls;
  };
  const std::vector<Want> want = {
      {"origin", {"https://a.example/x.git", "https://b.example/x.git"}},
      {"pushonly", {}},
      {"up.stream", {"ssh://h/y.git"}},
  };
  ASSERT_EQ(remotes->size(), want.size());
  for (size_t i = 0; i < want.size(); i++) {
    EXPECT_EQ((*remotes)[i].Name, want[i].name);
    EXPECT_EQ((*remotes)[i].URLs, want[i].urls) << want[i].name;
    auto one = (*r)->Remote(want[i].name);
    ASSERT_TRUE(one.ok()) << want[i].name;
    EXPECT_EQ(one->URLs, want[i].urls) << want[i].name;
  }
  // An empty name is the repository's remote, "origin".
  EXPECT_EQ((*r)->Remote("")->Name, "origin");
  auto missing = (*r)->Remote("up");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "remote not found");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tarqo::git
