#include "plugin/data_registry/data_registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "cli/archive.h"
#include "json/decode.h"
#include "json/patch.h"
#include "rego/bundle/bundle.h"
#include "rego/value/value_json.h"
#include "utils/sprintf.h"

namespace tarqo::data_registry {
namespace {

using ::testing::ElementsAre;

class Recorder : public ResponseWriter {
 public:
  void SetHeader(std::string_view name, std::string_view value) override { headers[std::string(name)] = value; }
  void WriteHeader(int s) override { status = s; }
  Error Write(std::string_view data) override {
    body.append(data);
    return Error();
  }
  std::map<std::string, std::string> headers;
  int status = 0;
  std::string body;
};

// The cpp-httplib form of the writer, as a server handler uses it.
class HttplibWriter : public ResponseWriter {
 public:
  explicit HttplibWriter(httplib::Response& res) : res_(res) {}
  void SetHeader(std::string_view name, std::string_view value) override {
    res_.set_header(std::string(name), std::string(value));
  }
  void WriteHeader(int status) override { res_.status = status; }
  Error Write(std::string_view data) override {
    res_.body.append(data);
    return Error();
  }

 private:
  httplib::Response& res_;
};

json::Json J(std::string_view text) { return *json::DecodeText(text); }

rego::bundle::Bundle ReadBundle(const std::string& bytes) {
  auto b = rego::bundle::Read(bytes);
  EXPECT_TRUE(b.ok()) << b.error().Message();
  return b.ok() ? *b : rego::bundle::Bundle();
}

std::vector<std::string> MemberNames(const std::string& bytes) {
  std::vector<std::string> out;
  for (const auto& e : clitest::ListTarGz(bytes)) out.push_back(e.name);
  return out;
}

// "op path value" of each operation of a delta bundle.
std::vector<std::string> Ops(const rego::bundle::Bundle& b) {
  std::vector<std::string> out;
  for (const auto& op : b.patch) out.push_back(op.op + " " + op.path + " " + rego::ToJSON(op.value));
  return out;
}

std::string Etag(const std::string& id) { return "\"" + id + "\""; }

TEST(DataRegistry, SnapshotsAndRevisions) {
  Datasource ds("sources/k8s");
  Recorder none;
  EXPECT_EQ(ds.WriteSnapshotTo(none).first, 0);
  EXPECT_EQ(none.status, 0);
  EXPECT_TRUE(none.headers.empty());

  // The member "" of a map stands for the whole document.
  auto r1 = ds.SetSnapshot(J(R"({"": {"a": 1, "b": [1, 2]}})"));
  ASSERT_TRUE(r1.ok());
  Recorder w;
  auto [n, err] = ds.WriteSnapshotTo(w);
  EXPECT_FALSE(err);
  EXPECT_EQ(w.body, R"({"a":1,"b":[1,2]})");
  EXPECT_EQ(n, static_cast<int64_t>(w.body.size()));
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.headers["Etag"], Etag(*r1));
  EXPECT_EQ(w.headers["Content-Type"], "application/json");
  EXPECT_EQ(w.headers["Content-Disposition"], "attachment; filename=\"data.json\"");

  // Equal data changes nothing; a change gets a new id.
  EXPECT_EQ(*ds.SetSnapshot(J(R"({"a": 1, "b": [1, 2]})")), *r1);
  auto r2 = ds.SetSnapshot(J(R"({"a": 2, "b": [1, 2]})"));
  ASSERT_TRUE(r2.ok());
  EXPECT_NE(*r2, *r1);
  EXPECT_EQ(r2->size(), 32u);

  // A patch that does not apply changes nothing.
  json::Patch bad;
  bad.Ops.push_back({"remove", "/missing", json::Json(), "", json::File()});
  auto failed = ds.AddPatch(bad);
  ASSERT_FALSE(failed.ok());
  EXPECT_THAT(failed.error().Message(), ::testing::StartsWith("applying patch error: "));
  json::Patch good;
  good.Ops.push_back({"add", "/c", J("true"), "", json::File()});
  auto r3 = ds.AddPatch(good);
  ASSERT_TRUE(r3.ok());

  // A delta from the first revision holds every later change in order, and
  // the equal snapshot and the failed patch left no trace in the history.
  Recorder d;
  EXPECT_FALSE(ds.WriteBundleTo(Context(), *r1, d).second);
  EXPECT_EQ(d.headers["Etag"], Etag(*r3));
  EXPECT_EQ(d.headers["Content-Type"], "application/gzip");
  EXPECT_EQ(d.headers["Content-Disposition"], "attachment; filename=\"delta-bundle.tar.gz\"");
  EXPECT_THAT(MemberNames(d.body), ElementsAre(".manifest", "patch.json"));
  auto delta = ReadBundle(d.body);
  EXPECT_EQ(delta.manifest.revision, *r3);
  EXPECT_THAT(Ops(delta), ElementsAre("replace sources/k8s/a 2", "add sources/k8s/c true"));
}

// A number that changes is a change, also where old and new read as one
// double: the document served and the delta both hold the new number.
TEST(DataRegistry, LargeNumbersChangeExactly) {
  const std::pair<std::string, std::string> pairs[] = {
      {"12345678901234567890", "12345678901234567891"},
      {"18446744073709551615", "18446744073709551614"},
      {"9223372036854775808", "9223372036854775809"},
      {"18446744073709551616", "18446744073709551617"},
  };
  for (const auto& [from, to] : pairs) {
    Datasource ds("sources/x");
    auto r1 = ds.SetSnapshot(J(R"({"n": )" + from + R"(, "k": 1})"));
    auto r2 = ds.SetSnapshot(J(R"({"n": )" + to + R"(, "k": 1})"));
    ASSERT_TRUE(r1.ok() && r2.ok()) << from;
    EXPECT_NE(*r1, *r2) << from;
    Recorder w;
    ds.WriteSnapshotTo(w);
    EXPECT_EQ(w.body, R"({"k":1,"n":)" + to + "}") << from;
    Recorder d;
    EXPECT_FALSE(ds.WriteBundleTo(Context(), *r1, d).second);
    EXPECT_THAT(Ops(ReadBundle(d.body)), ElementsAre("replace sources/x/n " + to)) << from;
  }
}

TEST(DataRegistry, FullBundleAndDeltaPaths) {
  struct Case {
    std::string path;
    std::vector<std::string> fullRoots;
    std::string deltaRoot;
    std::string opPath;
  } cases[] = {
      {"sources/k8s", {"sources/k8s"}, "sources/k8s", "sources/k8s/a"},
      {"/sources/k8s", {"sources/k8s"}, "/sources/k8s", "/sources/k8s/a"},
  };
  for (const Case& c : cases) {
    Datasource ds(c.path);
    auto r1 = *ds.SetSnapshot(J(R"({"a": 1})"));
    Recorder full;
    auto [n, err] = ds.WriteBundleTo(Context(), "", full);
    EXPECT_FALSE(err);
    EXPECT_EQ(n, static_cast<int64_t>(full.body.size()));
    EXPECT_EQ(full.headers["Etag"], Etag(r1));
    EXPECT_EQ(full.headers["Content-Disposition"], "attachment; filename=\"bundle.tar.gz\"");
    EXPECT_THAT(MemberNames(full.body), ElementsAre(".manifest", "sources", "sources/k8s", "sources/k8s/data.json"));
    auto b = ReadBundle(full.body);
    EXPECT_EQ(b.manifest.revision, r1);
    EXPECT_EQ(b.manifest.roots, c.fullRoots) << c.path;
    EXPECT_EQ(rego::ToJSON(b.data), R"({"sources":{"k8s":{"a":1}}})");

    // An unknown revision also gives the full bundle.
    Recorder unknown;
    ds.WriteBundleTo(Context(), "no-such-revision", unknown);
    EXPECT_EQ(unknown.body, full.body);

    ASSERT_TRUE(ds.SetSnapshot(J(R"({"a": 2})")).ok());
    Recorder d;
    ds.WriteBundleTo(Context(), r1, d);
    // The reader trims the roots' slashes; the manifest as written keeps them.
    auto names = MemberNames(d.body);
    ASSERT_EQ(names.size(), 2u);
    auto delta = ReadBundle(d.body);
    EXPECT_THAT(Ops(delta), ElementsAre("replace " + c.opPath + " 2"));
    EXPECT_EQ(clitest::ListTarGz(d.body)[0].data,
              R"({"revision":")" + delta.manifest.revision + R"(","roots":[")" + c.deltaRoot + R"("]})");
  }
}

TEST(DataRegistry, MembersNamedDotsStayMembers) {
  Datasource ds("sources/k8s");
  auto r1 = *ds.SetSnapshot(J(R"({"a": {}})"));
  ASSERT_TRUE(ds.SetSnapshot(J(R"({"a": {"..": 1, ".": 2}})")).ok());
  Recorder d;
  ds.WriteBundleTo(Context(), r1, d);
  auto ops = Ops(ReadBundle(d.body));
  EXPECT_THAT(ops, ElementsAre("replace sources/k8s/a {\".\":2,\"..\":1}"));
  ASSERT_TRUE(ds.SetSnapshot(J(R"({"a": {"..": 3, ".": 2, "x": 0}})")).ok());
  Recorder d2;
  ds.WriteBundleTo(Context(), r1, d2);
  EXPECT_THAT(Ops(ReadBundle(d2.body)), ElementsAre("replace sources/k8s/a {\".\":2,\"..\":1}",
                                                    "replace sources/k8s/a/.. 3", "add sources/k8s/a/x 0"));
}

// Each `from` in s replaced in one pass from the left.
std::string ReplaceAll(const std::string& s, const std::string& from, const std::string& to) {
  std::string out;
  size_t at = 0;
  for (size_t k; (k = s.find(from, at)) != std::string::npos; at = k + from.size()) out += s.substr(at, k - at) + to;
  return out + s.substr(at);
}

// How agents read the path of a delta operation, as recorded from the
// reference agent (testdata/reference_patch_paths.json: each path applied
// below the root sources/k8s, and the members it reached): the path
// trimmed of its outer "/", within a root by its text, split at "/", each
// segment unescaped (%XX; a bad escape refuses the patch), then ~1 read as
// "/" and ~0 as "~". The members below the root, or none when refused.
std::optional<std::vector<std::string>> ReferenceMembers(std::string_view path, std::string_view root) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path != root && !path.starts_with(std::string(root) + "/")) return std::nullopt;
  path.remove_prefix(std::min(path.size(), root.size() + 1));
  std::vector<std::string> out;
  if (path.empty()) return out;
  for (size_t at = 0; at <= path.size();) {
    size_t end = std::min(path.find('/', at), path.size());
    std::string seg;
    for (size_t i = at; i < end; i++) {
      if (path[i] != '%') {
        seg += path[i];
        continue;
      }
      if (i + 2 >= end || !std::isxdigit(static_cast<unsigned char>(path[i + 1])) ||
          !std::isxdigit(static_cast<unsigned char>(path[i + 2]))) {
        return std::nullopt;
      }
      seg += static_cast<char>(std::stoi(std::string(path.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    }
    out.push_back(ReplaceAll(ReplaceAll(seg, "~1", "/"), "~0", "~"));
    at = end + 1;
  }
  return out;
}

TEST(DataRegistry, ReferencePathRulesAsRecorded) {
  std::ifstream in("testdata/reference_patch_paths.json");
  std::stringstream text;
  text << in.rdbuf();
  json::Array cases = J(text.str()).AsArray();
  ASSERT_TRUE(cases);
  ASSERT_GT(cases.Len(), 20);
  for (int64_t i = 0; i < cases.Len(); i++) {
    json::Object c = cases.Value(i).AsObject();
    std::string path(c.Value("path").Text());
    auto got = ReferenceMembers(path, "sources/k8s");
    json::Array want = c.Value("members").AsArray();
    if (!want) {
      EXPECT_FALSE(got) << path;
      continue;
    }
    ASSERT_TRUE(got) << path;
    std::vector<std::string> members;
    for (int64_t k = 0; k < want.Len(); k++) members.emplace_back(want.Value(k).Text());
    EXPECT_EQ(*got, members) << path;
  }
}

// Every member a delta changes is the member agents change: names that
// hold escapes, pointer escapes or dots reach the agent as they are.
TEST(DataRegistry, DeltaPathsNameTheMemberForAgents) {
  const std::string names[] = {"A",  "%41", "pct%2Fkey", "pct/key", "a~1b", "~",      "%",
                               "%%", "a b", "a+b",       "..",      ".",    "\u20ac", "a%2F%25b~0~1/"};
  for (const std::string& name : names) {
    for (const char* base : {"sources/k8s", "/sources/k8s"}) {
      Datasource ds(base);
      const std::string key = json::String(name).MarshalJSON();
      // Each state and the one operation (and its member) that leads to it.
      struct Step {
        std::string doc, op;
        std::vector<std::string> members;
      } steps[] = {
          {R"({"x": {)" + key + R"(: 1, "k": 0}, "k": 0})", "", {}},
          {R"({"x": {)" + key + R"(: 2, "k": 0}, "k": 0})", "replace", {"x", name}},
          {R"({"x": {"k": 0}, "k": 0})", "remove", {"x", name}},
          {R"({"x": {"k": 0}, "k": 0, )" + key + R"(: 3})", "add", {name}},
      };
      std::string since;
      for (const Step& step : steps) {
        auto r = ds.SetSnapshot(J(step.doc));
        ASSERT_TRUE(r.ok()) << name;
        if (!since.empty()) {
          Recorder d;
          ds.WriteBundleTo(Context(), since, d);
          auto delta = ReadBundle(d.body);
          ASSERT_EQ(delta.patch.size(), 1u) << base << " " << name << " " << step.op;
          EXPECT_EQ(delta.patch[0].op, step.op);
          auto members = ReferenceMembers(delta.patch[0].path, "sources/k8s");
          ASSERT_TRUE(members) << name << ": " << delta.patch[0].path;
          EXPECT_EQ(*members, step.members) << base << " " << name << ": " << delta.patch[0].path;
        }
        since = *r;
      }
    }
  }
}

// A member named "" has no path agents read as meant (they drop a final
// empty segment, so its removal would remove its parent): a change to it
// goes as the full bundle, until an agent holds a revision after it.
TEST(DataRegistry, AChangeToAnEmptyNameSendsTheFullBundle) {
  Datasource ds("sources/k8s");
  auto r1 = *ds.SetSnapshot(J(R"({"c": {"": 1, "k": 2}})"));
  auto r2 = *ds.SetSnapshot(J(R"({"c": {"k": 2}})"));
  auto r3 = *ds.SetSnapshot(J(R"({"c": {"k": 3}})"));
  Recorder full;
  ds.WriteBundleTo(Context(), r1, full);
  auto b = ReadBundle(full.body);
  EXPECT_TRUE(b.patch.empty());
  EXPECT_EQ(b.manifest.revision, r3);
  EXPECT_EQ(rego::ToJSON(b.data), R"({"sources":{"k8s":{"c":{"k":3}}}})");
  EXPECT_EQ(full.headers["Content-Disposition"], "attachment; filename=\"bundle.tar.gz\"");

  Recorder delta;
  ds.WriteBundleTo(Context(), r2, delta);
  EXPECT_THAT(Ops(ReadBundle(delta.body)), ElementsAre("replace sources/k8s/c/k 3"));

  // A patch handed over directly is held to the same rule.
  json::Patch p;
  ASSERT_FALSE(p.UnmarshalJSON(R"([{"op": "add", "path": "/c/", "value": 5}])"));
  ASSERT_TRUE(ds.AddPatch(p).ok());
  Recorder again;
  ds.WriteBundleTo(Context(), r3, again);
  EXPECT_TRUE(ReadBundle(again.body).patch.empty());
  EXPECT_EQ(rego::ToJSON(ReadBundle(again.body).data), R"({"sources":{"k8s":{"c":{"":5,"k":3}}}})");
}

// The registry's own path: cleaned once when it is made, and a registry at
// the root holds only objects (agents refuse any other root document).
TEST(DataRegistry, ThePathIsCleanedAndTheRootHoldsObjects) {
  Datasource trailing("a/b/");
  EXPECT_EQ(trailing.Path(), "a/b");
  auto r1 = trailing.SetSnapshot(J(R"({"x": 1})"));
  ASSERT_TRUE(r1.ok());
  Recorder full;
  EXPECT_FALSE(trailing.WriteBundleTo(Context(), "", full).second);
  EXPECT_EQ(ReadBundle(full.body).manifest.roots, std::vector<std::string>{"a/b"});
  EXPECT_EQ(rego::ToJSON(ReadBundle(full.body).data), R"({"a":{"b":{"x":1}}})");
  ASSERT_TRUE(trailing.SetSnapshot(J(R"({"x": 2})")).ok());
  Recorder d;
  EXPECT_FALSE(trailing.WriteBundleTo(Context(), *r1, d).second);
  EXPECT_THAT(Ops(ReadBundle(d.body)), ElementsAre("replace a/b/x 2"));

  for (const char* root : {"/", ""}) {
    Datasource ds(root);
    for (const char* bad : {"[1,2]", "7", "null", "\"s\"", R"({"": 7})"}) {
      auto r = ds.SetSnapshot(J(bad));
      ASSERT_FALSE(r.ok()) << root << " " << bad;
      EXPECT_EQ(r.error().Message(), "root value must be object");
    }
    Recorder none;
    EXPECT_EQ(ds.WriteSnapshotTo(none).first, 0);
    auto first = ds.SetSnapshot(J(R"({"a": 1})"));
    ASSERT_TRUE(first.ok());
    EXPECT_FALSE(ds.SetSnapshot(J("[1]")).ok());
    json::Patch p;
    ASSERT_FALSE(p.UnmarshalJSON(R"([{"op": "replace", "path": "", "value": 7}])"));
    EXPECT_EQ(ds.AddPatch(p).error().Message(), "applying patch error: root value must be object");
    Recorder whole;
    ds.WriteBundleTo(Context(), "", whole);
    EXPECT_EQ(rego::ToJSON(ReadBundle(whole.body).data), R"({"a":1})") << root;
  }
}

TEST(DataRegistry, TheHistoryKeepsAHundredRevisions) {
  Datasource ds("d");
  const std::string first = *ds.SetSnapshot(J(R"({"n": 0})"));
  std::string second;
  std::string last;
  for (int i = 1; i <= 100; i++) {
    last = *ds.SetSnapshot(J(Sprintf(R"({"n": %d})", i)));
    if (i == 1) second = last;
  }
  Recorder full;
  ds.WriteBundleTo(Context(), first, full);
  EXPECT_THAT(MemberNames(full.body), ElementsAre(".manifest", "d", "d/data.json"));
  EXPECT_EQ(ReadBundle(full.body).manifest.revision, last);
  EXPECT_EQ(rego::ToJSON(ReadBundle(full.body).data), R"({"d":{"n":100}})");

  Recorder delta;
  ds.WriteBundleTo(Context(), second, delta);
  EXPECT_EQ(ReadBundle(delta.body).patch.size(), 99u);
}

TEST(DataRegistry, LongPolling) {
  Datasource ds("d");
  // Before the first snapshot a request waits for it.
  Recorder early;
  std::thread waiting([&] { EXPECT_FALSE(ds.WriteBundleTo(Context(), "", early).second); });
  const std::string r1 = *ds.SetSnapshot(J(R"({"v": 1})"));
  waiting.join();
  EXPECT_EQ(ReadBundle(early.body).manifest.revision, r1);

  // At the newest revision it waits for the next change and gets just that.
  Recorder next;
  std::thread current([&] { EXPECT_FALSE(ds.WriteBundleTo(Context(), r1, next).second); });
  const std::string r2 = *ds.SetSnapshot(J(R"({"v": 2})"));
  current.join();
  EXPECT_EQ(next.headers["Etag"], Etag(r2));
  EXPECT_THAT(Ops(ReadBundle(next.body)), ElementsAre("replace d/v 2"));

  // The end of its context ends the wait with the context's error.
  auto [ctx, cancel] = WithCancel(Context());
  std::pair<int64_t, Error> ended;
  Recorder unused;
  std::thread cancelled([&, c = ctx] { ended = ds.WriteBundleTo(c, r2, unused); });
  cancel();
  cancelled.join();
  EXPECT_EQ(ended.first, 0);
  EXPECT_EQ(ended.second.Message(), "context canceled");
  EXPECT_EQ(unused.status, 0);

  // Stop wakes every waiting request: nothing written, no error.
  std::vector<std::thread> stopped;
  std::vector<std::pair<int64_t, Error>> results(3, {-1, Error::New("not run")});
  std::vector<Recorder> writers(3);
  for (int i = 0; i < 3; i++) {
    stopped.emplace_back([&, i] { results[i] = ds.WriteBundleTo(Context(), r2, writers[i]); });
  }
  ds.Stop();
  for (auto& t : stopped) t.join();
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(results[i].first, 0);
    EXPECT_FALSE(results[i].second);
    EXPECT_TRUE(writers[i].body.empty());
  }
  // A stopped registry answers nothing.
  EXPECT_EQ(*ds.SetSnapshot(J("{}")), "");
  json::Patch p;
  p.Ops.push_back({"add", "/x", J("1"), "", json::File()});
  EXPECT_EQ(*ds.AddPatch(p), "");
  Recorder after;
  EXPECT_EQ(ds.WriteSnapshotTo(after).first, 0);
  EXPECT_EQ(ds.WriteBundleTo(Context(), "", after).first, 0);
  EXPECT_TRUE(after.body.empty());
}

TEST(DataRegistry, ServedOverHTTP) {
  Datasource ds("sources/k8s");
  httplib::Server server;
  server.Get("/bundle", [&](const httplib::Request& req, httplib::Response& res) {
    HttplibWriter w(res);
    ds.WriteBundleTo(Context(), req.get_param_value("since"), w);
  });
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });

  httplib::Client client("127.0.0.1", port);
  std::thread writer([&] { EXPECT_TRUE(ds.SetSnapshot(J(R"({"a": 1})")).ok()); });
  auto full = client.Get("/bundle");
  writer.join();
  ASSERT_TRUE(full);
  EXPECT_EQ(full->status, 200);
  EXPECT_EQ(full->get_header_value("Content-Type"), "application/gzip");
  const std::string etag = full->get_header_value("Etag");
  auto b = ReadBundle(full->body);
  EXPECT_EQ(Etag(b.manifest.revision), etag);

  std::thread change([&] { EXPECT_TRUE(ds.SetSnapshot(J(R"({"a": 1, "b": 2})")).ok()); });
  auto delta = client.Get("/bundle?since=" + b.manifest.revision);
  change.join();
  ASSERT_TRUE(delta);
  EXPECT_THAT(Ops(ReadBundle(delta->body)), ElementsAre("add sources/k8s/b 2"));
  ds.Stop();
  server.stop();
  serving.join();
}

// Applies a bundle to a reader's copy of the document.
void Apply(const rego::bundle::Bundle& b, const std::string& prefix, json::Json* doc) {
  if (b.patch.empty()) {
    *doc = *J(rego::ToJSON(b.data)).Extract("/" + prefix);
    return;
  }
  json::Patch p;
  for (const auto& op : b.patch) {
    ASSERT_EQ(op.path.rfind(prefix, 0), 0u) << op.path;
    p.Ops.push_back({op.op, op.path.substr(prefix.size()), J(rego::ToJSON(op.value)), "", json::File()});
  }
  auto next = p.ApplyTo(*doc);
  ASSERT_TRUE(next.ok()) << next.error().Message();
  *doc = *next;
}

TEST(DataRegistry, ManyReadersFollowOneWriter) {
  Datasource ds("sources/k8s");
  auto [ctx, cancelCtx] = WithCancel(Context());
  auto cancel = cancelCtx;  // a plain variable, which lambdas can capture
  std::atomic<bool> done{false};
  std::mutex finalMu;
  std::string finalRevision;
  std::string finalDoc;

  constexpr int kReaders = 50;
  constexpr int kChanges = 200;
  std::vector<std::string> seen(kReaders);
  std::vector<std::string> revisions(kReaders);
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; r++) {
    readers.emplace_back([&, r, c = ctx] {
      json::Json doc;
      std::string rev;
      for (;;) {
        if (done.load()) {
          std::lock_guard l(finalMu);
          if (rev == finalRevision) break;
        }
        Recorder w;
        auto [n, err] = ds.WriteBundleTo(c, rev, w);
        if (err) continue;  // the writer finished while this reader waited
        auto b = ReadBundle(w.body);
        Apply(b, "sources/k8s", &doc);
        rev = b.manifest.revision;
      }
      seen[r] = doc.MarshalJSON();
      revisions[r] = rev;
    });
  }
  std::thread writer([&] {
    std::map<std::string, int> items;
    for (int i = 0; i < kChanges; i++) {
      items[Sprintf("k%02d", (i * 7) % 23)] = i;
      if (i % 5 == 0) items.erase(Sprintf("k%02d", (i * 3) % 23));
      std::string text = "{";
      for (const auto& [k, v] : items) text += Sprintf("\"%s\":%d,", k, v);
      text += Sprintf("\"n\":%d}", i);
      auto id = ds.SetSnapshot(J(text));
      ASSERT_TRUE(id.ok());
      std::lock_guard l(finalMu);
      finalRevision = *id;
      finalDoc = J(text).MarshalJSON();
    }
    done.store(true);
    cancel();
  });
  writer.join();
  for (auto& t : readers) t.join();
  for (int r = 0; r < kReaders; r++) {
    EXPECT_EQ(revisions[r], finalRevision) << r;
    EXPECT_EQ(seen[r], finalDoc) << r;
  }
}

}  // namespace
}  // namespace tarqo::data_registry
