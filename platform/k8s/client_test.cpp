// The client layer against the fake API server.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <thread>

#include "fakes/kube/kube_apiserver.h"
#include "fakes/service.h"
#include "k8s/clientset.h"
#include "k8s/discovery.h"
#include "k8s/dynamic.h"
#include "k8s/logger.h"
#include "k8s/status.h"
#include "k8s/watch.h"
#include "nethttp/curl_transport.h"
#include "nethttp/request.h"
#include "nethttp/testing/loopback.h"
#include "nethttp/testing/stalling.h"
#include "utils/context.h"
#include "utils/open_files.h"
#include "utils/sprintf.h"
#include "utils/testing/fresh_process.h"

namespace kube {
namespace {

using tarqo::Background;
using tarqo::fakes::FakeKubeAPIServer;
using tarqo::fakes::WatchStep;
namespace json = tarqo::json;

// Every test builds its client settings from this copy, so limits, tokens, timeouts or an exec
// plugin can be changed on it without touching the fake. The fake must outlive the clients made
// from it, since the copy only holds its address and CA.
Config ConfigFor(const FakeKubeAPIServer& f) {
  Config c;
  c.host = f.URL();
  c.tls.caData = f.CAPEM();
  return c;
}

// The first two arguments are both strings and easy to swap: the selector comes first, then the
// version. Empty strings and a zero timeout stay out of the query, as the exact query checks show:
// a call with only a selector sends only fieldSelector.
ListOptions Opts(std::string fieldSelector, std::string resourceVersion, int64_t timeoutSeconds) {
  ListOptions o;
  o.fieldSelector = std::move(fieldSelector);
  o.resourceVersion = std::move(resourceVersion);
  o.timeoutSeconds = timeoutSeconds;
  return o;
}

FakeKubeAPIServer::Options TLS(bool fixture) {
  FakeKubeAPIServer::Options o;
  o.tls = true;
  o.fixture = fixture;
  return o;
}

// mkdtemp writes the new name over the X characters in place, so the template has to be a writable
// array and not a pointer to a literal. Each call yields a different folder directly under /tmp,
// and the exec command test relies on two of them being siblings.
std::string TempDir() {
  char tmpl[] = "/tmp/k8s_client_test.XXXXXX";
  return mkdtemp(tmpl);
}

TEST(Client, DiscoveryAndMapper) {
  FakeKubeAPIServer fake;
  auto dc = DiscoveryClient::New(ConfigFor(fake));
  ASSERT_TRUE(dc.ok());
  auto v = (*dc)->ServerVersion(Background());
  ASSERT_TRUE(v.ok()) << v.error().Message();
  // The parts of the version are strings, not numbers: the minor one keeps its suffix, so "1" and
  // "29+" join to "1.29+".
  EXPECT_EQ(v->major + "." + v->minor, "1.29+");

  auto groups = (*dc)->ServerGroups(Background());
  ASSERT_TRUE(groups.ok());
  // Each group is flattened to name:preferredVersion so that one comparison covers content and
  // order. The core group has an empty name, which gives ":v1".
  std::vector<std::string> names;
  for (const auto& g : *groups) names.push_back(g.name + ":" + g.preferredVersion);
  EXPECT_EQ(names, (std::vector<std::string>{":v1", "apps:v1", "events.k8s.io:v1", "metrics.k8s.io:v1beta1"}));

  auto res = (*dc)->ServerResourcesForGroupVersion(Background(), {"metrics.k8s.io", "v1beta1"});
  ASSERT_TRUE(res.ok());
  ASSERT_EQ(res->resources.size(), 2u);
  EXPECT_EQ(res->resources[0].verbs, (std::vector<std::string>{"get", "list"}));

  // A failing group-version does not stop the mapper.
  fake.ScriptStatus("GET", "/apis/metrics.k8s.io/v1beta1", 503);
  // The 503 has to be scripted before this call, because the mapper fetches the resource lists
  // while it is being built. The kinds checked below come from other groups and must still
  // resolve.
  auto m = RESTMapper::FromDiscovery(Background(), **dc);
  ASSERT_TRUE(m.ok()) << m.error().Message();
  // A kind and its group are split at the first dot: "Deployment.apps" is kind Deployment in group
  // apps, and "Widget.example.com" is Widget in example.com. Without a dot the group is empty,
  // which is why the core resources print as "/v1" with nothing before the slash.
  struct Case {
    const char* gk;
    const char* gvr;
  } cases[] = {{"Deployment.apps", "apps/v1, Resource=deployments"},
               {"Service", "/v1, Resource=services"},
               {"ConfigMap", "/v1, Resource=configmaps"}};
  for (const auto& c : cases) {
    auto mapping = m->Mapping(ParseGroupKind(c.gk));
    ASSERT_TRUE(mapping.ok()) << c.gk;
    EXPECT_EQ(mapping->resource.String(), c.gvr);
  }
  auto missing = m->Mapping(ParseGroupKind("Widget.example.com"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "no matches for kind \"Widget\" in group \"example.com\"");
}

TEST(Client, ListGetLogsAndStatusErrors) {
  FakeKubeAPIServer fake;
  auto cs = Clientset::New(ConfigFor(fake));
  ASSERT_TRUE(cs.ok());
  auto pods = (*cs)->ListPods(Background(), "tarqo-orrim");
  ASSERT_TRUE(pods.ok()) << pods.error().Message();
  // The size is asserted, not just expected, because the lines after it index the first item and
  // would read past an empty list.
  ASSERT_EQ(pods->items.size(), 1u);
  EXPECT_EQ(PodContainerNames(pods->items[0]), (std::vector<std::string>{"orrim", "proxy"}));
  // API servers commonly leave kind out of the items of a list, but callers of this client get
  // items that name their own kind.
  EXPECT_EQ(pods->items[0].Value("kind").Text(), "Pod");
  // The version of the list is what a later watch starts from, so an empty one would leave a gap
  // between listing and watching.
  EXPECT_FALSE(pods->resourceVersion.empty());

  auto events = (*cs)->ListEvents(Background(), "tarqo-orrim");
  ASSERT_TRUE(events.ok());
  EXPECT_EQ(events->items.size(), 2u);

  auto log = (*cs)->GetLogs(Background(), "default", "web-1", "app");
  ASSERT_TRUE(log.ok());
  EXPECT_EQ(log->text, "web-1 started\nlistening on :8080\n");
  EXPECT_FALSE(log->cut);

  auto gone = (*cs)->GetPod(Background(), "default", "nope");
  ASSERT_FALSE(gone.ok());
  // The result is null when the error did not come from a server's answer, as with the failed
  // handshake in TLSAndCredentials, so it is checked before its fields are read.
  const StatusError* s = AsStatusError(gone.error());
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->code, 404);
  EXPECT_EQ(s->reason, "NotFound");
  EXPECT_EQ(gone.error().Message(), "pods \"nope\" not found");

  // Every namespace, with the field selector as sent.
  DynamicClient dyn((*cs)->rest());
  // An empty group selects the /api/v1 root instead of /apis, and an empty namespace drops the
  // namespaces segment, so the request goes to /api/v1/pods. The selector excludes tarqo-orrim,
  // which leaves web-1 alone.
  auto all = dyn.List(Background(), {"", "v1", "pods"}, "", Opts("metadata.namespace!=tarqo-orrim", "", 0));
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->items.size(), 1u);
  EXPECT_EQ(all->items[0].Value("metadata").AsObject().Value("name").Text(), "web-1");
  auto reqs = fake.RequestsTo("GET", "/api/v1/pods");
  ASSERT_FALSE(reqs.empty());
  // Both characters of "!=" are escaped inside the value, as %21 and %3D. The equals sign after
  // fieldSelector stays bare because it separates the key from the value.
  EXPECT_EQ(reqs.back().query, "fieldSelector=metadata.namespace%21%3Dtarqo-orrim");

  // Each pass scripts one failing answer and uses it up with one list, so the codes do not run
  // into each other. The reason must be filled in for all four codes, since callers can branch on
  // it.
  for (int code : {403, 410, 500, 503}) {
    fake.ScriptStatus("GET", "/apis/apps/v1/deployments", code, 1);
    auto r = dyn.List(Background(), {"apps", "v1", "deployments"}, "");
    ASSERT_FALSE(r.ok());
    const StatusError* st = AsStatusError(r.error());
    ASSERT_NE(st, nullptr) << code;
    EXPECT_EQ(st->code, code);
    EXPECT_FALSE(st->reason.empty());
  }
}

// What a request for the named object sends (its target), or why it is
// refused. Names take one path segment each, as kubectl sends them.
std::string GetPodTarget(FakeKubeAPIServer& fake, const Clientset& cs, const std::string& ns, const std::string& name) {
  // The record is cleared first, so an empty one after the call means that the client sent
  // nothing. Without this, the target of an earlier case would be taken for the current one.
  fake.ClearRequests();
  auto pod = cs.GetPod(Background(), ns, name);
  auto reqs = fake.Requests();
  if (reqs.empty()) return "refused: " + pod.error().Message();
  return reqs.back().target;
}

TEST(Client, NamesAddressOneObject) {
  FakeKubeAPIServer fake;
  auto cs = Clientset::New(ConfigFor(fake));
  ASSERT_TRUE(cs.ok());
  // Characters that would end or split the path are escaped: in "sp ace?q=1#f" the space, question
  // mark and hash become %20, %3F and %23, while the equals sign stays. A slash, a percent sign,
  // "." and ".." are refused before sending, but "..." is an ordinary name. When several rules are
  // broken the message lists each: "a%2F/b" reports the slash and the percent sign.
  struct Case {
    std::string ns, name, want;
  } cases[] = {
      {"tarqo-orrim", "orrim-5d8f7c9b4-x2x7q", "/api/v1/namespaces/tarqo-orrim/pods/orrim-5d8f7c9b4-x2x7q"},
      {"tarqo-orrim", "sp ace?q=1#f", "/api/v1/namespaces/tarqo-orrim/pods/sp%20ace%3Fq=1%23f"},
      {"tarqo-orrim", "new\nline", "/api/v1/namespaces/tarqo-orrim/pods/new%0Aline"},
      {"tarqo-orrim", "...", "/api/v1/namespaces/tarqo-orrim/pods/..."},
      {"tarqo-orrim", "../../orrim/version", "refused: invalid resource name \"../../orrim/version\": [may not contain '/']"},
      {"tarqo-orrim", "..", "refused: invalid resource name \"..\": [may not be '..']"},
      {"tarqo-orrim", ".", "refused: invalid resource name \".\": [may not be '.']"},
      {"tarqo-orrim", "a%2F/b", "refused: invalid resource name \"a%2F/b\": [may not contain '/' may not contain '%']"},
      {"tarqo-orrim", "", "refused: resource name may not be empty"},
      {"../x", "p", "refused: invalid namespace \"../x\": [may not contain '/']"},
      {"..", "p", "refused: invalid namespace \"..\": [may not be '..']"},
  };
  for (const auto& c : cases) EXPECT_EQ(GetPodTarget(fake, **cs, c.ns, c.name), c.want) << c.name;

  // A log: the pod's name one segment, the container's one query value.
  fake.ClearRequests();
  (void)(*cs)->GetLogs(Background(), "tarqo-orrim", "sp ace", "c?x&y");
  ASSERT_EQ(fake.Requests().size(), 1u);
  // The ampersand in the container name is sent as %26, so "c?x&y" stays one value and y does not
  // become a second query parameter.
  EXPECT_EQ(fake.Requests()[0].target, "/api/v1/namespaces/tarqo-orrim/pods/sp%20ace/log?container=c%3Fx%26y");
  // The same name check guards the log call, which builds a longer path from the pod's name, and
  // the namespace check guards the list call below.
  EXPECT_EQ((*cs)->GetLogs(Background(), "tarqo-orrim", "../../version", "c").error().Message(),
            "invalid resource name \"../../version\": [may not contain '/']");
  EXPECT_EQ((*cs)->ListPods(Background(), "a/b").error().Message(), "invalid namespace \"a/b\": [may not contain '/']");
  // Names from discovery are one segment each too.
  EXPECT_EQ(ResourcePath({"g/../x", "..", "r?"}, "n s"), "/apis/g%2F..%2Fx/%2E%2E/namespaces/n%20s/r%3F");
}

TEST(Client, ErrorBodiesThatAreNoStatus) {
  // The message depends on the body. An empty one gives a stock text for the code, plain text is
  // added in parentheses without its line end, and a Status object supplies its own message and
  // reason. A Status with code 0 takes the HTTP code, so the third case still reports 500. A code
  // without a known reason, such as 418, leaves the reason empty.
  struct Case {
    int code;
    const char* body;
    const char* msg;
    const char* reason;
  } cases[] = {
      {404, "", "the server could not find the requested resource", "NotFound"},
      {503, "overloaded\n", "the server is currently unable to handle the request (overloaded)", "ServiceUnavailable"},
      {500, "{\"kind\":\"Status\",\"code\":0,\"message\":\"boom\",\"reason\":\"InternalError\"}", "boom", "InternalError"},
      {418, "", "the server responded with the status code 418 but did not return more information", ""},
  };
  for (const auto& c : cases) {
    tarqo::Error e = ErrorFromResponse(c.code, c.body);
    const StatusError* s = AsStatusError(e);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->code, c.code);
    EXPECT_EQ(e.Message(), c.msg);
    EXPECT_EQ(s->reason, c.reason);
  }
  // No HTTP code is at hand for a bare object, so one that is not a Status keeps code 0 and is
  // quoted in the message.
  tarqo::Error e = ErrorFromObject(json::NewObject({{"kind", json::String("Pod")}}));
  EXPECT_EQ(e.Message(), "unexpected object: {\"kind\":\"Pod\"}");
  EXPECT_EQ(AsStatusError(e)->code, 0);
}

TEST(Client, WatchStreams) {
  FakeKubeAPIServer fake;
  auto dyn = DynamicClient::New(ConfigFor(fake));
  ASSERT_TRUE(dyn.ok());
  GroupVersionResource pods{"", "v1", "pods"};
  const std::string pod = R"({"apiVersion":"v1","kind":"Pod","metadata":{"name":"p","namespace":"default","resourceVersion":"7"}})";

  // Events, a 410 Status, then the end.
  fake.ScriptWatch("/api/v1/pods", {WatchStep::Ev("MODIFIED", pod), WatchStep::Gone(), WatchStep::Close()});
  // The version and the timeout passed here show up in the query checked further down, where Watch
  // has added watch=true itself.
  auto w = (*dyn)->Watch(Background(), pods, "", Opts("", "5", 180));
  ASSERT_TRUE(w.ok()) << w.error().Message();
  auto n = (*w)->Wait();
  ASSERT_EQ(n.kind, WatchStream::Next::Event);
  EXPECT_EQ(n.event.type, "MODIFIED");
  // An expired version reaches the consumer as an ERROR event within a stream that opened
  // normally, not as a failed Watch call. The event's object is the Status, so ErrorFromObject
  // recovers code 410 from it.
  n = (*w)->Wait();
  ASSERT_EQ(n.event.type, "ERROR");
  tarqo::Error gone = ErrorFromObject(n.event.object);
  const StatusError* s = AsStatusError(gone);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->code, 410);
  EXPECT_EQ((*w)->Wait().kind, WatchStream::Next::Ended);
  EXPECT_EQ(fake.RequestsTo("GET", "/api/v1/pods").back().query, "resourceVersion=5&timeoutSeconds=180&watch=true");

  // A stream cut inside an event ends after the whole events.
  fake.ScriptWatch("/api/v1/pods", {WatchStep::Ev("ADDED", pod), WatchStep::CutInside("ADDED", pod)});
  // The first event arrives whole, then the half event is dropped and the stream reports its end.
  // A cut connection is thus no ERROR event, unlike an event that is too large.
  w = (*dyn)->Watch(Background(), pods, "");
  ASSERT_TRUE(w.ok());
  EXPECT_EQ((*w)->Wait().kind, WatchStream::Next::Event);
  EXPECT_EQ((*w)->Wait().kind, WatchStream::Next::Ended);

  // A silent stream: a signal ends the wait, Stop ends the stream.
  fake.ScriptWatch("/api/v1/pods", {WatchStep::Quiet()});
  w = (*dyn)->Watch(Background(), pods, "");
  ASSERT_TRUE(w.ok());
  tarqo::Signal timer = tarqo::Signal::After(tarqo::Millisecond * 50);
  // Wait returns at the first of an event, the end of the stream or one of these signals. The
  // number it reports is the signal's place in this vector, here 0 for the only one.
  std::vector<tarqo::Signal> sigs{timer};
  auto quiet = (*w)->Wait(sigs);
  EXPECT_EQ(quiet.kind, WatchStream::Next::Signalled);
  EXPECT_EQ(quiet.signal, 0);
  (*w)->Stop();
  // After Stop a further Wait returns Ended at once instead of blocking, so a consumer loop needs
  // no separate flag.
  EXPECT_EQ((*w)->Wait().kind, WatchStream::Next::Ended);

  // A live watch from a version sees later changes; a compacted version gets 410.
  std::string from = fake.ResourceVersion();
  w = (*dyn)->Watch(Background(), pods, "default", Opts("", from, 0));
  ASSERT_TRUE(w.ok());
  fake.Put(pod);
  n = (*w)->Wait();
  ASSERT_EQ(n.kind, WatchStream::Next::Event);
  EXPECT_EQ(n.event.type, "ADDED");
  EXPECT_EQ(n.event.object.AsObject().Value("metadata").AsObject().Value("name").Text(), "p");
  ASSERT_TRUE(fake.Delete("v1", "Pod", "default", "p"));
  EXPECT_EQ((*w)->Wait().event.type, "DELETED");
  (*w)->Stop();
  fake.Compact();
  // Opening the watch still succeeds with a compacted version; the refusal is the first event.
  // Code that only checks the result of Watch would miss it.
  w = (*dyn)->Watch(Background(), pods, "", Opts("", from, 0));
  ASSERT_TRUE(w.ok());
  EXPECT_EQ((*w)->Wait().event.type, "ERROR");
}

// A list, a get or a log whose answer stops coming (its headers sent, then
// nothing) ends at the idle deadline; one that trickles, with the caller's
// context. A watch may stay silent longer.
TEST(Client, RequestsThatStallEnd) {
  FakeKubeAPIServer fake;
  Config c = ConfigFor(fake);
  // The limit lies between the two scripted gaps: 5 seconds of silence exceed 200 ms, while a byte
  // every 50 ms keeps restarting the count.
  c.idleTimeout = tarqo::Millisecond * 200;
  auto dyn = *DynamicClient::New(c);
  auto set = *Clientset::New(c);
  const std::string ns = "/api/v1/namespaces/tarqo-orrim";
  const GroupVersionResource configMaps{"", "v1", "configmaps"};
  using tarqo::fakes::Reply;
  const Reply stalled = Reply::Streamed({"{", -1, false, std::chrono::seconds(5)});
  const Reply trickle = Reply::Streamed({" ", -1, false, std::chrono::milliseconds(50)});
  // The parameter is generic because the list, pod and log calls return different result types
  // that share ok and error.
  auto message = [](const auto& r) { return r.ok() ? std::string("ok") : r.error().Message(); };

  // The error names the request that fell silent.
  auto silent = [&](const std::string& target) {
    // The full URL is expected, including the query, so the log case also names its container.
    return "Get \"" + fake.URL() + ns + target + "\": no data received for 200ms";
  };
  fake.ScriptReply("GET", ns + "/configmaps", stalled, 1);
  EXPECT_EQ(message(dyn->List(Background(), configMaps, "tarqo-orrim")), silent("/configmaps"));
  fake.ScriptReply("GET", ns + "/pods/orrim-5d8f7c9b4-x2x7q", stalled, 1);
  EXPECT_EQ(message(set->GetPod(Background(), "tarqo-orrim", "orrim-5d8f7c9b4-x2x7q")),
            silent("/pods/orrim-5d8f7c9b4-x2x7q"));
  fake.ScriptReply("GET", ns + "/pods/orrim-5d8f7c9b4-x2x7q/log", stalled, 1);
  EXPECT_EQ(message(set->GetLogs(Background(), "tarqo-orrim", "orrim-5d8f7c9b4-x2x7q", "orrim")),
            silent("/pods/orrim-5d8f7c9b4-x2x7q/log?container=orrim"));
  fake.ScriptReply("GET", ns + "/configmaps", trickle, 1);
  // The 500 ms deadline is well beyond the 200 ms idle limit. If trickled bytes did not count as
  // activity, the idle error would come first and the message would differ.
  auto [ctx, cancel] = tarqo::WithTimeout(Background(), tarqo::Millisecond * 500);
  EXPECT_EQ(message(dyn->List(ctx, configMaps, "tarqo-orrim")), "context deadline exceeded");
  cancel();
  // The trickle was scripted for one answer, so this request gets the fake's normal list. It also
  // shows that the client still works after its earlier requests were abandoned.
  EXPECT_EQ(message(dyn->List(Background(), configMaps, "tarqo-orrim")), "ok");

  // A watch outlives the client's idle deadline and the HTTP layer's default one.
  nethttp::testing::ScopedDefaultIdle shortIdle(tarqo::Millisecond * 100);
  fake.ScriptWatch(ns + "/configmaps", {WatchStep::Quiet()});
  auto w = dyn->Watch(Background(), configMaps, "tarqo-orrim");
  ASSERT_TRUE(w.ok()) << w.error().Message();
  // The wait of 500 ms passes both the 100 ms default of the HTTP layer and the client's 200 ms.
  // If either applied to the watch, the stream would end first and the kind would not be
  // Signalled.
  std::vector<tarqo::Signal> later{tarqo::Signal::After(tarqo::Millisecond * 500)};
  EXPECT_EQ((*w)->Wait(later).kind, WatchStream::Next::Signalled);
  (*w)->Stop();
}

// Every answer is read up to the client's limit: a longer one is an error
// naming it, a longer pod log is cut there, a longer watch event ends the
// stream with an ERROR event, a plugin that prints more is cut off.
TEST(Client, AnswersAreBounded) {
  FakeKubeAPIServer fake;
  RestRequest list;
  list.path = "/api/v1/namespaces/tarqo-orrim/pods";
  // One request under the default limit measures the real length of the answer, so the loop can
  // test the exact edge: a limit of size bytes passes and size - 1 fails.
  auto whole = (*Clientset::New(ConfigFor(fake)))->rest()->Do(Background(), list);
  ASSERT_TRUE(whole.ok());
  const size_t size = whole->body.size();
  for (size_t limit : {size, size - 1}) {
    Config c = ConfigFor(fake);
    c.maxAnswerBytes = limit;
    auto pods = (*Clientset::New(c))->ListPods(Background(), "tarqo-orrim");
    if (limit == size) {
      EXPECT_TRUE(pods.ok()) << pods.error().Message();
    } else {
      ASSERT_FALSE(pods.ok());
      EXPECT_EQ(pods.error().Message(), tarqo::Sprintf("the answer is larger than %d bytes, the most the tool reads "
                                                       "of one answer", limit));
    }
  }

  Config c = ConfigFor(fake);
  c.maxAnswerBytes = 1000;
  auto cs = Clientset::New(c);
  ASSERT_TRUE(cs.ok());
  // The edge again: 1000 bytes under a limit of 1000 are complete, and one byte more sets cut. The
  // text kept is the first 1000 bytes in each case, so a cut log is still returned as a success.
  struct LogCase {
    std::string log;
    bool cut;
  } logs[] = {{std::string(1000, 'x'), false}, {std::string(1000, 'x') + "y", true}, {std::string(300000, 'z'), true}};
  for (const auto& l : logs) {
    fake.SetLog("default", "web-1", "app", l.log);
    auto got = (*cs)->GetLogs(Background(), "default", "web-1", "app");
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(got->cut, l.cut) << l.log.size();
    EXPECT_EQ(got->text, l.log.substr(0, 1000));
  }

  auto dyn = DynamicClient::New(c);
  const std::string small = R"({"apiVersion":"v1","kind":"Pod","metadata":{"name":"p"}})";
  const std::string big = R"({"apiVersion":"v1","kind":"Pod","metadata":{"name":")" + std::string(2000, 'b') + R"("}})";
  // The name in the middle event alone is 2000 bytes, double the limit. The small event after it
  // must not be delivered, because the stream ends once the error has been reported.
  fake.ScriptWatch("/api/v1/pods", {WatchStep::Ev("ADDED", small), WatchStep::Ev("ADDED", big), WatchStep::Ev("ADDED", small)});
  auto w = (*dyn)->Watch(Background(), {"", "v1", "pods"}, "");
  ASSERT_TRUE(w.ok()) << w.error().Message();
  EXPECT_EQ((*w)->Wait().event.type, "ADDED");
  auto n = (*w)->Wait();
  ASSERT_EQ(n.event.type, "ERROR");
  // The client's own failure has the same shape as a server's ERROR event, so a consumer decodes
  // both with ErrorFromObject.
  EXPECT_EQ(ErrorFromObject(n.event.object).Message(),
            "unable to decode an event from the watch stream: a watch event is larger than 1000 bytes, the most the "
            "tool reads of one answer");
  EXPECT_EQ((*w)->Wait().kind, WatchStream::Next::Ended);

  // The command yes prints without end, so this returns only because reading stops at the limit.
  // The fields are the API version, the command, its arguments, its environment, the install hint
  // and a final flag. The error names 1000 bytes, since the plugin shares the limit for answers.
  ExecConfig endless{"client.authentication.k8s.io/v1", "yes", {}, {}, "", false};
  c.exec = endless;
  auto r = (*DiscoveryClient::New(c))->ServerVersion(Background());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(),
            "getting credentials: exec: executable yes: its output is larger than 1000 bytes, the most the tool reads "
            "of one answer");
}

// A body without end, as a server streaming events faster than they are
// used; it counts what is read of it.
class EndlessEvents final : public nethttp::ReadCloser {
 public:
  // The argument is an approximate size. The JSON around the name takes 67 bytes with the newline,
  // so 200 gives a name of 130 and an event of 197; the test therefore calculates with EventSize.
  // It must be at least 70, or the unsigned subtraction wraps around.
  explicit EndlessEvents(size_t eventBytes) {
    std::string name(eventBytes - 70, 'n');
    event_ = R"({"type":"MODIFIED","object":{"kind":"Pod","metadata":{"name":")" + name + R"("}}})" + "\n";
  }
  // Fills the whole buffer on each call by repeating the event, so one read can hold many events
  // or only a part of one. The position is kept between calls, and the modulo sets it back to 0
  // when an event's last byte has been copied. Only the closed flag makes it stop giving data.
  nethttp::ReadResult Read(char* buf, size_t size) override {
    if (closed_) return {0, tarqo::Error::New("closed")};
    size_t n = 0;
    while (n < size) {
      size_t take = std::min(size - n, event_.size() - at_);
      std::memcpy(buf + n, event_.data() + at_, take);
      n += take;
      at_ = (at_ + take) % event_.size();
    }
    read_ += n;
    return {n, {}};
  }
  tarqo::Error Close() override {
    closed_ = true;
    return {};
  }
  size_t EventSize() const { return event_.size(); }
  // Atomic because the test polls it while the watch's reader is adding to it.
  std::atomic<size_t> read_{0};

 private:
  std::string event_;
  size_t at_ = 0;
  // Set by Close and looked at when a Read begins, possibly on different threads, so it is atomic
  // as well.
  std::atomic<bool> closed_{false};
};

// A consumer that does not keep up holds the reader back: the watch reads
// a bounded amount ahead (its queue and one read), then waits; what it
// takes from the queue lets it go on, in order, with nothing lost.
TEST(Client, WatchReaderWaitsForItsConsumer) {
  for (size_t eventBytes : {size_t(200), size_t(200000)}) {
    auto body = std::make_unique<EndlessEvents>(eventBytes);
    // Ownership moves into the response and then into the watch. This pointer is only borrowed,
    // and its last use comes before the watch is stopped.
    EndlessEvents* b = body.get();
    auto resp = std::make_unique<nethttp::Response>();
    resp->statusCode = 200;
    resp->body = std::move(body);
    WatchStream w(std::move(resp), [] {});
    // The queue is limited by a number of events and by bytes, whichever is reached first. At
    // least one event is always admitted, or an event larger than the byte limit could never pass.
    const size_t queued = std::min(kWatchQueueEvents, std::max<size_t>(1, kWatchQueueBytes / b->EventSize()));
    // The most that may have been read: a full queue, one event in the reader's hands that does
    // not fit, and one read buffer of 32 KiB.
    const size_t bound = (queued + 1) * b->EventSize() + 32 * 1024;
    // Until nothing more is read for a while (the reader waits).
    size_t before = 0;
    // The reader counts as waiting after 40 unchanged samples, about 200 ms at 5 ms each. A count
    // of zero does not qualify, as the reader may not have started. The loop gives up after 2000
    // samples, about 10 seconds.
    for (int i = 0, still = 0; i < 2000 && still < 40; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      size_t now = b->read_.load();
      still = now == before && now > 0 ? still + 1 : 0;
      before = now;
    }
    EXPECT_LE(b->read_.load(), bound) << eventBytes;
    // The lower bound matters too: a reader that stopped early would meet the upper one without
    // ever filling its queue.
    EXPECT_GE(b->read_.load(), queued * b->EventSize()) << eventBytes;
    // Taking events lets the reader on; each is whole.
    for (size_t i = 0; i < 3 * queued; i++) {
      auto n = w.Wait();
      ASSERT_EQ(n.kind, WatchStream::Next::Event) << i;
      ASSERT_EQ(n.event.object.AsObject().Value("metadata").AsObject().Value("name").Text().size(), eventBytes - 70);
    }
    EXPECT_GT(b->read_.load(), bound);
    w.Stop();
  }
}

TEST(Client, EventDecoderFramesAnyChunks) {
  // The first event has braces and an escaped quote inside a string, which must not count as
  // structure; the second nests an object in an array. A decoder that only counted braces would
  // split the first one wrongly.
  std::string text =
      "{\"type\":\"ADDED\",\"object\":{\"a\":\"}{\\\"\"}}\n{\"type\":\"DELETED\",\"object\":{\"b\":[1,{\"c\":2}]}}\n";
  // The sizes run from single bytes to 1000, which is longer than the whole text, so both events
  // then arrive in one Feed.
  for (size_t chunk : {1u, 3u, 7u, 1000u}) {
    EventDecoder d;
    std::vector<std::string> types;
    for (size_t i = 0; i < text.size(); i += chunk) {
      d.Feed(std::string_view(text).substr(i, chunk));
      // One Feed can complete several events, so Next is called until it returns an empty value.
      // That means more bytes are needed and is not an error.
      for (;;) {
        auto e = d.Next();
        ASSERT_TRUE(e.ok());
        if (!*e) break;
        types.push_back((*e)->type);
      }
    }
    EXPECT_EQ(types, (std::vector<std::string>{"ADDED", "DELETED"})) << chunk;
    EXPECT_FALSE(d.Pending());
  }
  EventDecoder d;
  // Complete JSON that is not an object is an error at once, rather than something to wait on for
  // more bytes.
  d.Feed("[1]");
  EXPECT_FALSE(d.Next().ok());
}

TEST(Client, TLSAndCredentials) {
  FakeKubeAPIServer fake(TLS(true));
  fake.RequireToken("sekret");
  Config c = ConfigFor(fake);
  c.bearerToken = "sekret";
  auto dc = DiscoveryClient::New(c);
  ASSERT_TRUE(dc.ok());
  EXPECT_TRUE((*dc)->ServerVersion(Background()).ok());

  // Another CA fails the handshake; no token is refused with 401.
  FakeKubeAPIServer other(TLS(false));
  Config wrong = c;
  // Only the CA differs from the working settings, so the failure can come only from verifying the
  // certificate.
  wrong.tls.caData = other.CAPEM();
  auto bad = (*DiscoveryClient::New(wrong))->ServerVersion(Background());
  ASSERT_FALSE(bad.ok());
  // The handshake fails before any HTTP answer exists, so there is no status to find. The missing
  // token below does get an answer, and its 401 is readable.
  EXPECT_EQ(AsStatusError(bad.error()), nullptr);
  Config noToken = c;
  noToken.bearerToken.clear();
  auto unauth = (*DiscoveryClient::New(noToken))->ServerVersion(Background());
  ASSERT_FALSE(unauth.ok());
  EXPECT_EQ(AsStatusError(unauth.error())->code, 401);
  Config insecure = noToken;
  // The CA is cleared because roots together with the insecure flag are refused, as the server
  // name test below shows for a kube configuration.
  insecure.tls.caData.clear();
  insecure.tls.insecure = true;
  insecure.bearerToken = "sekret";
  EXPECT_TRUE((*DiscoveryClient::New(insecure))->ServerVersion(Background()).ok());

  // In-cluster: the service account's token and CA from a moved folder.
  std::string sa = TempDir();
  // The file ends in a newline, as token files often do, and the fake expects the bare token, so
  // the client has to trim it. The stream is a temporary that closes at the end of the statement,
  // so the content is on disk before it is read.
  std::ofstream(sa + "/token") << "sekret\n";
  std::ofstream(sa + "/ca.crt") << fake.CAPEM();
  std::string oldDir = ServiceAccountDir();
  SetServiceAccountDir(sa);
  setenv("KUBERNETES_SERVICE_HOST", "127.0.0.1", 1);
  setenv("KUBERNETES_SERVICE_PORT", std::to_string(fake.Port()).c_str(), 1);
  auto ic = InClusterConfig();
  // The environment and the folder are shared by the whole process. They are put back before the
  // assertion, which would leave the function on failure and pass the changes on to later tests.
  unsetenv("KUBERNETES_SERVICE_HOST");
  unsetenv("KUBERNETES_SERVICE_PORT");
  SetServiceAccountDir(oldDir);
  ASSERT_TRUE(ic.ok()) << ic.error().Message();
  auto v = (*DiscoveryClient::New(*ic))->ServerVersion(Background());
  EXPECT_TRUE(v.ok()) << v.error().Message();
}

// An API server whose certificate names another host than the address it
// is reached at: tls-server-name is the name verified and sent in SNI.
TEST(Client, TLSServerNameAndRootsWithInsecure) {
  nethttp::testing::TestCA ca("DNS:kube.internal.example");
  nethttp::testing::LoopbackServer server(ca);
  // The handler runs on the server's side while the test runs here, so entries are added under
  // this lock.
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> seen;  // SNI, Host
  server.server().Get("/version", [&](const httplib::Request& req, httplib::Response& res) {
    // Both the connection and the name can be null, when there is no TLS or the client sent no
    // SNI. An empty string is recorded then, since a std::string must not be built from null.
    const char* sni = req.ssl ? SSL_get_servername(req.ssl, TLSEXT_NAMETYPE_host_name) : nullptr;
    std::lock_guard lock(mu);
    seen.emplace_back(sni ? sni : "", req.get_header_value("Host"));
    res.set_content(R"({"major":"1","minor":"29","gitVersion":"v1.29.2"})", "application/json");
  });
  server.Start();
  const std::string dir = TempDir();
  std::ofstream(dir + "/ca.pem") << ca.CAPEM();
  const std::string host = "127.0.0.1:" + std::to_string(server.port());
  auto clusterConfig = [&](const std::string& extra) {
    // The extra lines are indented by four spaces to become keys of the cluster. The folder passed
    // last is the base for relative paths, which is how "ca.pem" finds the file written above.
    auto kc = ParseKubeConfig("clusters:\n- name: c\n  cluster:\n    server: https://" + host + "\n" + extra +
                                  "contexts:\n- name: x\n  context: {cluster: c}\ncurrent-context: x\n",
                              dir);
    EXPECT_TRUE(kc.ok()) << kc.error().Message();
    return ClientConfigFor(*kc);
  };
  // Gives back the first error of the three steps, or an empty one on success, so refused settings
  // and failed requests are checked in the same way.
  auto version = [&](const std::string& extra) -> tarqo::Error {
    auto c = clusterConfig(extra);
    if (!c.ok()) return c.error();
    auto dc = DiscoveryClient::New(*c);
    if (!dc.ok()) return dc.error();
    auto v = (*dc)->ServerVersion(Background());
    return v.ok() ? tarqo::Error() : v.error();
  };

  EXPECT_FALSE(version("    certificate-authority: ca.pem\n").Message().empty()) << "the address is not the name";
  tarqo::Error named = version("    certificate-authority: ca.pem\n    tls-server-name: kube.internal.example\n");
  EXPECT_FALSE(named) << named.Message();
  // Still one entry after two attempts: the first failed in the handshake and never reached the
  // handler. In the entry, SNI carries the configured name while the Host header keeps the address
  // and port.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], (std::pair<std::string, std::string>{"kube.internal.example", host}));
  EXPECT_FALSE(version("    certificate-authority: ca.pem\n    tls-server-name: other.example\n").Message().empty());

  // Roots and no verification together are refused, as kubectl refuses them.
  for (const std::string& roots : {std::string("    certificate-authority: ca.pem\n"),
                                   "    certificate-authority-data: " + nethttp::Base64Encode(ca.CAPEM()) + "\n"}) {
    EXPECT_EQ(version(roots + "    insecure-skip-tls-verify: true\n").Message(),
              "specifying a root certificates file with the insecure flag is not allowed");
  }
  EXPECT_FALSE(version("    insecure-skip-tls-verify: true\n"));
  // Only the named and the insecure requests arrived. The wrong server name and the two refused
  // combinations added nothing.
  EXPECT_EQ(seen.size(), 2u);
}

// A credential command written as a path is the one beside the kube
// configuration, not one of the same name in the working folder.
TEST(Client, ExecCommandBesideTheKubeConfiguration) {
  FakeKubeAPIServer fake;
  fake.RequireToken("beside");
  const std::string conf = TempDir(), work = TempDir();
  // Writes a command that prints a credential with the given token, so the token the server
  // receives tells which of the two copies ran. The file is closed before it is made executable
  // and run, as Linux refuses to execute a file that is open for writing.
  auto plugin = [](const std::string& path, const std::string& token) {
    mkdir(path.substr(0, path.rfind('/')).c_str(), 0700);
    std::ofstream(path) << "#!/bin/sh\nprintf '{\"apiVersion\":\"client.authentication.k8s.io/v1\","
                           "\"kind\":\"ExecCredential\",\"status\":{\"token\":\"" + token + "\"}}'\n";
    chmod(path.c_str(), 0755);
  };
  plugin(conf + "/bin/cred", "beside");
  plugin(work + "/bin/cred", "from-the-working-folder");
  std::ofstream(conf + "/config") << "clusters:\n- name: c\n  cluster: {server: \"" << fake.URL() << "\"}\n"
                                  << "users:\n- name: u\n  user:\n    exec:\n"
                                  << "      apiVersion: client.authentication.k8s.io/v1\n      command: ./bin/cred\n"
                                  << "contexts:\n- name: x\n  context: {cluster: c, user: u}\ncurrent-context: x\n";
  char old[4096];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(chdir(work.c_str()), 0);
  const char* oldKube = getenv("KUBECONFIG");
  // Copied because the pointer from getenv may no longer be valid once setenv changes the
  // variable.
  std::string keptKube = oldKube ? oldKube : "";
  // Named relative to the working folder, the file's folder is still where
  // the command is found.
  setenv("KUBECONFIG", ("../" + conf.substr(conf.rfind('/') + 1) + "/config").c_str(), 1);
  auto c = DefaultClientConfig();
  if (oldKube) setenv("KUBECONFIG", keptKube.c_str(), 1);
  else unsetenv("KUBECONFIG");
  ASSERT_TRUE(c.ok()) << c.error().Message();
  // The path is already absolute in the configuration, so running the command later does not
  // depend on the working folder. The relative "../" part of the file's own path has been resolved
  // as well.
  EXPECT_EQ(c->exec->command, conf + "/bin/cred");
  // This runs while the working folder still holds the decoy, so a lookup there would send the
  // other token and be refused. The folder is restored only afterwards.
  auto v = (*DiscoveryClient::New(*c))->ServerVersion(Background());
  ASSERT_EQ(chdir(old), 0);
  EXPECT_TRUE(v.ok()) << v.error().Message();

  // Other paths are made absolute alike; a bare name is left for PATH.
  const std::pair<std::string, std::string> commands[] = {
      {"bin/cred", conf + "/bin/cred"}, {"../x/cred", conf.substr(0, conf.rfind('/')) + "/x/cred"},
      {"/usr/bin/cred", "/usr/bin/cred"}, {"cred", "cred"}};
  // Only a command with a slash is a path. "../x/cred" has its dots folded away, giving a sibling
  // of the configuration's folder, while "cred" stays as written.
  for (const auto& [command, want] : commands) {
    auto kc = ParseKubeConfig("users:\n- name: u\n  user:\n    exec:\n      apiVersion: client.authentication.k8s.io/v1\n"
                              "      command: " + command + "\n",
                              conf);
    ASSERT_TRUE(kc.ok()) << kc.error().Message();
    EXPECT_EQ(kc->users.at("u").exec->command, want);
  }
}

TEST(Client, ExecCredentialPlugin) {
  FakeKubeAPIServer fake;
  fake.RequireToken("from-plugin");
  std::string dir = TempDir();
  // The script adds a line to the count file on each run and exits with code 3 unless the
  // information it is given says "interactive":false. A client that left this out would fail every
  // request here.
  std::string plugin = dir + "/plugin";
  // Counts its runs and prints a token of the version it was given.
  std::ofstream(plugin) << "#!/bin/sh\n"
                           "echo run >> \"$COUNT\"\n"
                           "case \"$KUBERNETES_EXEC_INFO\" in *'\"interactive\":false'*) ;; *) exit 3;; esac\n"
                           "printf '{\"apiVersion\":\"%s\",\"kind\":\"ExecCredential\",\"status\":{\"token\":\"from-plugin\"%s}}' "
                           "\"$VERSION\" \"$EXPIRY\"\n";
  chmod(plugin.c_str(), 0755);
  // Counts the lines the script has added. A missing file cannot be read and gives 0.
  auto runs = [&] {
    std::ifstream in(dir + "/count");
    std::string line;
    int n = 0;
    while (std::getline(in, line)) n++;
    return n;
  };
  // The plugin repeats the version it finds in VERSION, which must match the configured one. The
  // count file is removed on each pass, so the second version starts from zero.
  for (const char* version : {"client.authentication.k8s.io/v1", "client.authentication.k8s.io/v1beta1"}) {
    std::remove((dir + "/count").c_str());
    Config c;
    c.host = fake.URL();
    c.exec = ExecConfig{version, plugin, {}, {{"COUNT", dir + "/count"}, {"VERSION", version}, {"EXPIRY", ""}}, "", false};
    auto dc = DiscoveryClient::New(c);
    ASSERT_TRUE(dc.ok());
    ASSERT_TRUE((*dc)->ServerVersion(Background()).ok());
    ASSERT_TRUE((*dc)->ServerVersion(Background()).ok());
    EXPECT_EQ(runs(), 1) << "the credential is cached";
  }
  // An expired credential is fetched again.
  std::remove((dir + "/count").c_str());
  Config c;
  c.host = fake.URL();
  // EXPIRY is pasted into the status object right after the token, hence its leading comma. The
  // date lies in the past, so the credential is stale as soon as it arrives and two requests cost
  // two runs.
  c.exec = ExecConfig{"client.authentication.k8s.io/v1", plugin, {},
                      {{"COUNT", dir + "/count"}, {"VERSION", "client.authentication.k8s.io/v1"},
                       {"EXPIRY", ",\"expirationTimestamp\":\"2001-01-01T00:00:00Z\""}}, "", false};
  auto dc = DiscoveryClient::New(c);
  ASSERT_TRUE((*dc)->ServerVersion(Background()).ok());
  ASSERT_TRUE((*dc)->ServerVersion(Background()).ok());
  EXPECT_EQ(runs(), 2);

  // Three ways to fail: a command that does not exist, whose message ends with the install hint
  // after an empty line; one that exits with a code other than zero; and one that answers with
  // another API version. COUNT points to /dev/null in the last, because the script writes there
  // before it prints.
  struct Fail {
    ExecConfig exec;
    const char* err;
  } fails[] = {
      {{"client.authentication.k8s.io/v1", dir + "/none", {}, {}, "install it", false},
       "getting credentials: exec: executable DIR/none not found\n\ninstall it"},
      {{"client.authentication.k8s.io/v1", "false", {}, {}, "", false},
       "getting credentials: exec: executable false failed with exit code 1"},
      {{"client.authentication.k8s.io/v1", plugin, {}, {{"COUNT", "/dev/null"}, {"VERSION", "v9"}}, "", false},
       "getting credentials: exec plugin is configured to use API version client.authentication.k8s.io/v1, plugin "
       "returned version v9"},
  };
  for (auto& f : fails) {
    Config fc;
    fc.host = fake.URL();
    fc.exec = f.exec;
    auto r = (*DiscoveryClient::New(fc))->ServerVersion(Background());
    ASSERT_FALSE(r.ok());
    std::string want = f.err;
    // The folder is random, so the table writes DIR for it; 3 is the length of that marker.
    // Messages without it are compared as they stand.
    if (size_t p = want.find("DIR"); p != std::string::npos) want.replace(p, 3, dir);
    EXPECT_EQ(r.error().Message(), want);
  }
  Config badVersion;
  badVersion.exec = ExecConfig{"client.authentication.k8s.io/v1alpha1", "x", {}, {}, "", false};
  // An unsupported version is refused when the client is made, so the command "x" is never run.
  auto r = RESTClient::New(badVersion);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "exec plugin: invalid apiVersion \"client.authentication.k8s.io/v1alpha1\"");
}

// A plugin that never answers (and has started a child of its own) is
// waited for as long as the request allows: then the request fails with its
// context's error and the plugin's whole process group is gone.
TEST(Client, AnExecPluginThatNeverAnswersEndsWithTheRequest) {
  // Each plugin starts a child and records both; it then holds its output
  // open, or closes it and lingers (the end of its output is no answer).
  const struct {
    const char* name;
    // The exec replaces the shell but keeps its process number, so the number recorded from $$ is
    // that of the long sleep. The second form also closes its output, so the reader sees the end
    // while the process lives on.
    const char* lingers;
  } cases[] = {
      {"holds its output", "exec sleep 100000"},
      {"closes its output", "exec sleep 100000 >&-"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeKubeAPIServer fake;
    const std::string dir = TempDir();
    const std::string plugin = dir + "/plugin";
    // The background child closes its output at once, so it does not hold the pipe open itself. It
    // is there to show that ending only the direct process would not be enough. The numbers are
    // written before the script begins to linger.
    std::ofstream(plugin) << "#!/bin/sh\nsleep 100000 >&- &\necho $$ $! > \"$PIDS\"\n" << tc.lingers << "\n";
    chmod(plugin.c_str(), 0755);
    Config c;
    c.host = fake.URL();
    c.exec = ExecConfig{"client.authentication.k8s.io/v1", plugin, {}, {{"PIDS", dir + "/pids"}}, "", false};
    auto dc = DiscoveryClient::New(c);
    ASSERT_TRUE(dc.ok());
    auto [ctx, cancel] = tarqo::WithTimeout(Background(), tarqo::Millisecond * 300);
    auto v = (*dc)->ServerVersion(ctx);
    cancel();
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(v.error().Message(), "getting credentials: exec: executable " + plugin + ": context deadline exceeded");
    std::ifstream in(dir + "/pids");
    pid_t shell = 0, child = 0;
    ASSERT_TRUE(in >> shell >> child);
    // Gone, or a zombie that the machine's first process has yet to reap.
    auto gone = [](pid_t pid) {
      // The third field of this file is the process state, and Z marks a zombie. If the file
      // cannot be read, the process no longer exists.
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string pidText, name, state;
      return !(stat >> pidText >> name >> state) || state == "Z";
    };
    // A killed process takes a moment to disappear, so this polls for up to about 2 seconds, 200
    // times 10 ms, and stops early once both are gone.
    for (int i = 0; i < 200 && !(gone(shell) && gone(child)); i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(gone(shell));
    EXPECT_TRUE(gone(child));
  }
}

// The plugin runs with the open-file limit the process started with, not
// the one it raised for itself.
TEST(Client, ExecPluginGetsTheStartingOpenFileLimit) {
  // Limits belong to the whole process, and lowering one here would also affect the other tests,
  // so the body runs in a process of its own.
  tarqo::testing::InFreshProcess([] {
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_max < 1024) GTEST_SKIP() << "hard limit below 1024";
    // Only the soft limit is lowered. The hard one stays at 1024 or more, which leaves
    // RaiseOpenFileLimit room to go above 512. The order matters: 512 has to be in force before
    // the raise to count as the starting limit.
    limit.rlim_cur = 512;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
    tarqo::RaiseOpenFileLimit();
    FakeKubeAPIServer fake;
    // The plugin builds its token from the soft limit it sees. Only 512 yields "limit-512"; a
    // plugin that inherited the raised limit would send another token and be refused.
    fake.RequireToken("limit-512");
    const std::string plugin = TempDir() + "/plugin";
    std::ofstream(plugin) << "#!/bin/sh\nprintf '{\"apiVersion\":\"client.authentication.k8s.io/v1\","
                             "\"kind\":\"ExecCredential\",\"status\":{\"token\":\"limit-%s\"}}' \"$(ulimit -Sn)\"\n";
    chmod(plugin.c_str(), 0755);
    Config c;
    c.host = fake.URL();
    c.exec = ExecConfig{"client.authentication.k8s.io/v1", plugin, {}, {}, "", false};
    auto v = (*DiscoveryClient::New(c))->ServerVersion(Background());
    EXPECT_TRUE(v.ok()) << v.error().Message();
  });
}

// Keeps only the message texts, from Info and Error in one list, and accepts every level so that
// nothing is filtered out beforehand. The list is mutable because the logging methods are const.
class CaptureLogger : public Logger {
 public:
  bool Enabled(int) const override { return true; }
  void Info(int, std::string_view msg, const std::vector<json::Json>&) const override { lines.emplace_back(msg); }
  void Error(const tarqo::Error&, std::string_view msg, const std::vector<json::Json>&) const override {
    lines.emplace_back(msg);
  }
  mutable std::vector<std::string> lines;
};

TEST(Client, WarningsLoggedUnlessSuppressed) {
  tarqo::fakes::FakeService svc;
  tarqo::fakes::Reply reply(200, "{\"major\":\"1\"}");
  // A Warning header holds a code, an agent and a quoted text. Only the text inside the quotes is
  // expected in the log.
  reply.headers.emplace_back("Warning", "299 - \"v1beta1 is deprecated\"");
  svc.On("GET", "/version", reply);
  auto logger = std::make_shared<CaptureLogger>();
  SetLogger(logger);
  Config c;
  c.host = svc.URL();
  ASSERT_TRUE((*DiscoveryClient::New(c))->ServerVersion(Background()).ok());
  c.suppressWarnings = true;
  ASSERT_TRUE((*DiscoveryClient::New(c))->ServerVersion(Background()).ok());
  // The logger is shared by the process, so it is removed before the check. The test's own pointer
  // keeps the captured lines readable. Two requests received the warning, but the second client
  // suppressed it, which leaves one line.
  SetLogger(nullptr);
  EXPECT_EQ(logger->lines, (std::vector<std::string>{"v1beta1 is deprecated"}));
}

}  // namespace
}  // namespace kube
