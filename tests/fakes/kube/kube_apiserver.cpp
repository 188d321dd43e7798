#include "fakes/kube/kube_apiserver.h"

#include <dirent.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "json/decode.h"
#include "json/value.h"
#include "nethttp/testing/loopback.h"

namespace tarqo::fakes {

namespace json = tarqo::json;
using Clock = std::chrono::steady_clock;

namespace {

// Discovery announces these for a resource that was registered with an empty verb list.
const char* const kAllVerbs[] = {"create", "delete", "deletecollection", "get", "list", "patch", "update", "watch"};

// Gives "" for a value that is not a string, so callers treat an absent field and an empty one
// alike.
std::string Str(const json::Object& o, std::string_view key) {
  json::Json v = o.Value(key);
  return v.IsString() ? std::string(v.Text()) : std::string();
}

// PutLocked and Delete set fields through the returned handle and then store or log o itself, so
// they count on it referring to o's own metadata. Without a metadata object the result tests
// false.
json::Object Meta(const json::Object& o) {
  json::Object m = o.Value("metadata").AsObject();
  return m ? m : json::Object();
}

// The body of a Kubernetes failure. It serves as an HTTP error body and also as the object of an
// ERROR event in a watch.
std::string StatusJSON(int code, const std::string& reason, const std::string& message) {
  json::Object s = json::NewObject({{"kind", json::String("Status")},
                                    {"apiVersion", json::String("v1")},
                                    {"metadata", json::NewObject()},
                                    {"status", json::String("Failure")},
                                    {"message", json::String(message)},
                                    {"reason", json::String(reason)},
                                    {"code", json::Float(int64_t(code))}});
  return s.MarshalJSON();
}

// Codes outside this list get "Unknown": a scripted 409 carries that reason.
std::string ReasonOf(int code) {
  switch (code) {
    case 400: return "BadRequest";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "NotFound";
    case 405: return "MethodNotAllowed";
    case 410: return "Expired";
    case 500: return "InternalError";
    case 503: return "ServiceUnavailable";
    default: return "Unknown";
  }
}

// Used when a scripted status came without a message; 400 and 405, for example, fall through to
// "scripted failure".
std::string DefaultMessage(int code) {
  switch (code) {
    case 401: return "Unauthorized";
    case 403: return "forbidden by the fake API server";
    case 404: return "the server could not find the requested resource";
    case 410: return "too old resource version";
    case 500: return "an internal error of the fake API server";
    case 503: return "the server is currently unable to handle the request";
    default: return "scripted failure";
  }
}

// "10s", "5m", "3h", "12d".
std::string Age(const std::string& created) {
  // creationTimestamp is "YYYY-MM-DDTHH:MM:SSZ"
  std::tm tm{};
  // Nineteen characters reach the end of the seconds. Anything shorter, such as the "" of a
  // missing timestamp, or text that does not parse gives <unknown>.
  if (created.size() < 19 || !strptime(created.c_str(), "%Y-%m-%dT%H:%M:%S", &tm)) return "<unknown>";
  // timegm reads the fields as UTC, which the trailing Z means; mktime would shift the age by the
  // local time zone.
  time_t then = timegm(&tm);
  long s = static_cast<long>(std::time(nullptr) - then);
  // A creation time in the future counts as just now.
  if (s < 0) s = 0;
  // Each unit runs on past the point where the next one begins, so that small ages stay precise:
  // 119 s is "119s", 120 s is "2m", 10799 s is "179m", three hours are "3h" and 48 hours are "2d".
  if (s < 120) return std::to_string(s) + "s";
  if (s < 3 * 3600) return std::to_string(s / 60) + "m";
  if (s < 48 * 3600) return std::to_string(s / 3600) + "h";
  return std::to_string(s / 86400) + "d";
}

std::string Now() {
  std::time_t t = std::time(nullptr);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&t));
  return buf;
}

// The value of a dotted field path of an object as text ("" when missing).
std::string FieldValue(const json::Object& o, const std::string& path) {
  // Descends one name per round, so "status.phase" looks up status, then phase in it. A key that
  // has a dot itself, such as the label kubernetes.io/hostname, cannot be reached because the path
  // splits there.
  json::Json cur = o;
  size_t start = 0;
  while (start <= path.size()) {
    size_t dot = path.find('.', start);
    std::string part = path.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    json::Object obj = cur.AsObject();
    // The path goes on but the value reached is no object, an array for example.
    if (!obj) return "";
    cur = obj.Value(part);
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  // Selectors compare text, so a number is matched by its Text() and a boolean by "true" or
  // "false". Null, objects and arrays count as "".
  if (cur.IsString() || cur.IsFloat()) return std::string(cur.Text());
  if (cur.IsBool()) return cur.BoolValue() ? "true" : "false";
  return "";
}

// One requirement of a field selector: the field's text equals value, or differs from it when
// notEqual is set.
struct Term {
  std::string field;
  bool notEqual = false;
  std::string value;
};

// Splits at commas that no backslash escapes, then at the operator, and unescapes the value last.
// For example, "status.phase!=Running,metadata.name=a\,b" gives status.phase other than Running,
// and metadata.name equal to "a,b".
std::vector<Term> ParseSelector(const std::string& s) {
  std::vector<Term> terms;
  size_t start = 0;
  while (start < s.size()) {
    size_t comma = start;
    for (; comma < s.size(); comma++) {
      // Steps over the escaped character so that an escaped comma does not end the term. A
      // backslash at the very end moves comma past the size; substr cuts the count back and the
      // outer loop ends.
      if (s[comma] == '\\') {
        comma++;
      } else if (s[comma] == ',') {
        break;
      }
    }
    std::string t = s.substr(start, comma - start);
    start = comma + 1;
    Term term;
    size_t ne = t.find("!=");
    size_t eq = t.find('=');
    // The operator that comes first decides: "a=b!=c" has its first '=' before the "!=", so it is
    // an equality with the value "b!=c".
    if (ne != std::string::npos && ne < eq) {
      term = {t.substr(0, ne), true, t.substr(ne + 2)};
    } else if (eq != std::string::npos) {
      // Both "=" and "==" mean equality; the second form has one more character to skip.
      size_t vstart = t.compare(eq, 2, "==") == 0 ? eq + 2 : eq + 1;
      term = {t.substr(0, eq), false, t.substr(vstart)};
    } else {
      // A piece without an operator, such as the empty one between two commas, adds no term.
      continue;
    }
    std::string v;
    for (size_t i = 0; i < term.value.size(); i++) {
      if (term.value[i] == '\\' && i + 1 < term.value.size()) i++;
      v += term.value[i];
    }
    term.value = v;
    terms.push_back(term);
  }
  return terms;
}

// The terms are joined by "and", so an empty list matches every object. A missing field reads as
// "", which means that "spec.nodeName!=a" also matches an object without a node name.
bool Matches(const json::Object& o, const std::vector<Term>& terms) {
  for (const Term& t : terms) {
    bool eq = FieldValue(o, t.field) == t.value;
    // The two flags are equal just when the term fails: an equality whose texts differ (both
    // false), or an inequality whose texts agree (both true).
    if (eq == t.notEqual) return false;
  }
  return true;
}

// An entry of the change log that watches read. Entries stand in rising order of rv, and object is
// the state that the change left, or for DELETED the last state under the deletion's own rv.
struct Change {
  int64_t rv;
  std::string resKey;  // "G/V/R"
  std::string type;
  json::Object object;
};

// An error to give in place of the normal answer. A positive times counts down and the entry goes
// when it reaches zero; zero or less keeps it for good. With watch unset it fits watch requests
// and plain ones alike.
struct ScriptedStatus {
  std::string method, path;
  int code;
  int times;
  std::optional<bool> watch;
  std::string message;
};

// A whole prepared answer with the same countdown as ScriptedStatus. It is given to plain requests
// only, as Handle passes over these for a watch.
struct ScriptedReply {
  std::string method, path;
  Reply reply;
  int times;
};

// The key of a resource in the store and the change log. The core group is empty, so pods give
// "/v1/pods" and deployments "apps/v1/deployments".
std::string ResKey(const KubeResource& r) { return r.group + "/" + r.version + "/" + r.name; }

// The apiVersion as objects write it: "v1" in the core group, "apps/v1" elsewhere.
std::string ApiVersionOf(const KubeResource& r) { return r.group.empty() ? r.version : r.group + "/" + r.version; }

}  // namespace

struct FakeKubeAPIServer::Impl {
  std::unique_ptr<nethttp::testing::TestCA> ca;
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  int port = 0;
  bool tls = false;

  mutable std::mutex mu;
  // Notified with mu held after each change and when the server stops. Waiting watches also wake
  // by themselves after 50 ms.
  std::condition_variable changed;
  bool stopping = false;
  std::vector<KubeResource> resources;
  std::string major = "1", minor = "29+", gitVersion = "v1.29.2";
  // resKey -> "ns/name" -> object
  std::map<std::string, std::map<std::string, json::Object>> objects;
  // Open watches keep an index into this log, so entries are only ever appended; Compact and
  // LoadFixtures leave them in place too.
  std::vector<Change> changes;
  // One counter for the objects of all resources, raised before it is given out, so the first
  // object gets 101.
  int64_t rv = 100;
  // An unscripted watch that asks to start from a lower resourceVersion is told that it expired.
  int64_t compactedBelow = 0;
  std::map<std::string, std::string> logs;  // "ns/pod/container"
  // Searched from the front, so of several entries that fit a request the one scripted first
  // answers.
  std::vector<ScriptedStatus> statuses;
  std::vector<ScriptedReply> replies;
  // Ends the streamed bodies of scripted replies.
  std::atomic<bool> halting{false};
  // By request path, a queue of scripts: each new watch on the path takes the one at the front,
  // and once the queue is empty watches follow the store.
  std::map<std::string, std::deque<std::vector<WatchStep>>> watchScripts;
  // Empty means that requests need no Authorization header.
  std::string token;
  // Seconds; both the longest a watch may ask for and what it gets when it asks for nothing.
  int watchCap = 1800;
  std::vector<RecordedRequest> requests;

  const KubeResource* FindResource(const std::string& group, const std::string& version, const std::string& name) const {
    for (const auto& r : resources) {
      if (r.group == group && r.version == version && r.name == name) return &r;
    }
    return nullptr;
  }
  // Subresources are passed over because they share a kind with their parent: "pods/log" is a Pod
  // as well, and an object must be stored under "pods".
  const KubeResource* FindKind(const std::string& apiVersion, const std::string& kind) const {
    for (const auto& r : resources) {
      if (ApiVersionOf(r) == apiVersion && r.kind == kind && r.name.find('/') == std::string::npos) return &r;
    }
    return nullptr;
  }

  // Called with mu held.
  std::string PutLocked(json::Object o) {
    // An object whose apiVersion and kind no registered resource has is not stored, which callers
    // see as the empty result.
    const KubeResource* r = FindKind(Str(o, "apiVersion"), Str(o, "kind"));
    if (!r) return "";
    json::Object m = Meta(o);
    if (!m) {
      m = json::NewObject();
      o.Set("metadata", m);
    }
    // A cluster-scoped object loses any namespace it came with, while a namespaced one without a
    // namespace lands in "default". The key built next depends on both.
    if (!r->namespaced) m.Remove("namespace");
    else if (Str(m, "namespace").empty()) m.Set("namespace", json::String("default"));
    // Pod web-1 in default gets "default/web-1", Node a gets "/a". Serve and Delete build the same
    // key to find an object again.
    std::string key = Str(m, "namespace") + "/" + Str(m, "name");
    auto& store = objects[ResKey(*r)];
    bool existed = store.count(key) > 0;
    // rv + 1 is the resourceVersion the object is about to get, so generated uids differ from each
    // other; the first one would be uid-101.
    if (Str(m, "uid").empty()) m.Set("uid", json::String("uid-" + std::to_string(rv + 1)));
    if (Str(m, "creationTimestamp").empty()) m.Set("creationTimestamp", json::String(Now()));
    rv++;
    m.Set("resourceVersion", json::String(std::to_string(rv)));
    store[key] = o;
    // The store and the log hold the same object, so it must not be changed in place from here on:
    // that would rewrite an event a watch has yet to send.
    changes.push_back({rv, ResKey(*r), existed ? "MODIFIED" : "ADDED", o});
    changed.notify_all();
    return std::to_string(rv);
  }

  // What a table row carries beside its cells: the object's metadata, without spec or status.
  json::Object PartialMeta(const json::Object& o) {
    return json::NewObject({{"kind", json::String("PartialObjectMetadata")},
                            {"apiVersion", json::String("meta.k8s.io/v1")},
                            {"metadata", Meta(o)}});
  }

  // The columns have to agree in number and order with the cells that Row writes; a change to one
  // needs the same change in the other.
  json::Array Columns(const KubeResource& r) {
    auto col = [](const char* name, const char* type, const char* format, const char* desc) {
      return json::NewObject({{"name", json::String(name)},
                              {"type", json::String(type)},
                              {"format", json::String(format)},
                              {"description", json::String(desc)},
                              {"priority", json::Float(int64_t(0))}});
    };
    json::Array cols = json::NewArraySlice();
    cols.Append(col("Name", "string", "name", "Name must be unique within a namespace."));
    if (r.name == "pods" && r.group.empty()) {
      cols.Append(col("Ready", "string", "", "The aggregate readiness state of this pod for accepting traffic."));
      cols.Append(col("Status", "string", "", "The aggregate status of the containers in this pod."));
      cols.Append(col("Restarts", "string", "", "The number of times the containers in this pod have been restarted."));
    }
    cols.Append(col("Age", "string", "", "CreationTimestamp is a timestamp representing the server time when this object was created."));
    return cols;
  }

  // Fills the cells in the order of Columns. The fixture's pod with two containers, both ready and
  // one of them restarted once, gives its name, "2/2", "Running", 1 and its age.
  json::Object Row(const KubeResource& r, const json::Object& o) {
    json::Array cells = json::NewArraySlice();
    json::Object m = Meta(o);
    cells.Append(json::String(Str(m, "name")));
    if (r.name == "pods" && r.group.empty()) {
      json::Object spec = o.Value("spec").AsObject();
      json::Object status = o.Value("status").AsObject();
      // The total comes from spec and the ready count from status, so a pod that has no
      // containerStatuses yet shows "0/1" and not "0/0".
      int64_t total = 0, ready = 0, restarts = 0;
      if (spec) {
        if (json::Array cs = spec.Value("containers").AsArray()) total = cs.Len();
      }
      if (status) {
        if (json::Array cs = status.Value("containerStatuses").AsArray()) {
          for (int64_t i = 0; i < cs.Len(); i++) {
            json::Object c = cs.Value(i).AsObject();
            if (!c) continue;
            if (c.Value("ready").BoolValue()) ready++;
            // std::stoll throws on text that is no number, hence the check of the type first.
            if (c.Value("restartCount").IsFloat()) restarts += std::stoll(std::string(c.Value("restartCount").Text()));
          }
        }
      }
      cells.Append(json::String(std::to_string(ready) + "/" + std::to_string(total)));
      cells.Append(json::String(status ? Str(status, "phase") : ""));
      cells.Append(json::Float(restarts));
    }
    cells.Append(json::String(Age(Str(m, "creationTimestamp"))));
    return json::NewObject({{"cells", cells}, {"object", PartialMeta(o)}});
  }

  // withColumns is false for the later events of a table watch, since the client keeps the column
  // definitions from the first one.
  json::Object Table(const KubeResource& r, const std::vector<json::Object>& items, bool withColumns,
                     const std::string& resourceVersion) {
    json::Array rows = json::NewArraySlice();
    for (const auto& o : items) rows.Append(Row(r, o));
    json::Object t = json::NewObject({{"kind", json::String("Table")},
                                      {"apiVersion", json::String("meta.k8s.io/v1")},
                                      {"metadata", json::NewObject({{"resourceVersion", json::String(resourceVersion)}})},
                                      {"rows", rows}});
    if (withColumns) t.Set("columnDefinitions", Columns(r));
    return t;
  }

  void Handle(const httplib::Request& req, httplib::Response& res);
  void Discovery(const std::string& path, httplib::Response& res, bool* handled);
  void Serve(const httplib::Request& req, httplib::Response& res, const std::vector<std::string>& parts, bool watch);
  void Watch(const httplib::Request& req, httplib::Response& res, const KubeResource& r, const std::string& ns,
             const std::string& path, bool table);
};

namespace {

void Send(httplib::Response& res, int code, const std::string& body, const char* type = "application/json") {
  res.status = code;
  res.set_content(body, type);
}

void ReplyStatus(httplib::Response& res, int code, const std::string& message) {
  Send(res, code, StatusJSON(code, ReasonOf(code), message));
}

// Starts behind the leading slash and drops empty parts, so "/api//v1/" gives "api" and "v1".
std::vector<std::string> Split(const std::string& path) {
  std::vector<std::string> parts;
  size_t start = 1;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    std::string p = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (!p.empty()) parts.push_back(p);
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return parts;
}

}  // namespace

// Answers /version, the root and the paths that list groups and resources, holding mu throughout.
// For any other path it sets *handled to false and leaves res untouched, and Handle goes on to
// Serve.
void FakeKubeAPIServer::Impl::Discovery(const std::string& path, httplib::Response& res, bool* handled) {
  *handled = true;
  std::lock_guard lock(mu);
  // Group-versions in the order of first registration.
  std::vector<std::pair<std::string, std::string>> gvs;
  // A linear search and not a set, because a set would sort the versions and lose the order of
  // registration, which decides the preferred version below.
  for (const auto& r : resources) {
    std::pair<std::string, std::string> gv{r.group, r.version};
    if (std::find(gvs.begin(), gvs.end(), gv) == gvs.end()) gvs.push_back(gv);
  }
  if (path == "/version") {
    Send(res, 200, json::NewObject({{"major", json::String(major)},
                                     {"minor", json::String(minor)},
                                     {"gitVersion", json::String(gitVersion)},
                                     {"gitCommit", json::String("0000000000000000000000000000000000000000")},
                                     {"gitTreeState", json::String("clean")},
                                     {"buildDate", json::String("2024-01-01T00:00:00Z")},
                                     {"goVersion", json::String("go1.21.0")},
                                     {"compiler", json::String("gc")},
                                     {"platform", json::String("linux/amd64")}})
                        .MarshalJSON());
    return;
  }
  if (path == "/" || path.empty()) {
    json::Array paths = json::NewArraySlice({json::String("/api"), json::String("/api/v1"), json::String("/apis")});
    std::vector<std::string> groups;
    for (const auto& [g, v] : gvs) {
      // The core group has an empty name and lives under /api, so it gets no /apis path.
      if (g.empty()) continue;
      if (std::find(groups.begin(), groups.end(), g) == groups.end()) {
        groups.push_back(g);
        paths.Append(json::String("/apis/" + g));
      }
      paths.Append(json::String("/apis/" + g + "/" + v));
    }
    paths.Append(json::String("/healthz"));
    paths.Append(json::String("/version"));
    Send(res, 200, json::NewObject({{"paths", paths}}).MarshalJSON());
    return;
  }
  if (path == "/api") {
    json::Object o = json::NewObject(
        {{"kind", json::String("APIVersions")},
         {"versions", json::NewArraySlice({json::String("v1")})},
         {"serverAddressByClientCIDRs",
          json::NewArraySlice({json::NewObject({{"clientCIDR", json::String("0.0.0.0/0")},
                                                {"serverAddress", json::String("127.0.0.1:" + std::to_string(port))}})})}});
    Send(res, 200, o.MarshalJSON());
    return;
  }
  // Needs a group with at least one registered version, since the first one becomes the preferred
  // version. Both callers take the name from gvs or check it against gvs first.
  auto groupObject = [&](const std::string& g) {
    json::Array versions = json::NewArraySlice();
    for (const auto& [gg, v] : gvs) {
      if (gg == g) {
        versions.Append(json::NewObject({{"groupVersion", json::String(g + "/" + v)}, {"version", json::String(v)}}));
      }
    }
    return json::NewObject({{"name", json::String(g)}, {"versions", versions}, {"preferredVersion", versions.Value(0)}});
  };
  if (path == "/apis") {
    json::Array groups = json::NewArraySlice();
    std::vector<std::string> seen;
    for (const auto& [g, v] : gvs) {
      // A group with several versions has several entries in gvs but is listed once, with its
      // versions inside.
      if (g.empty() || std::find(seen.begin(), seen.end(), g) != seen.end()) continue;
      seen.push_back(g);
      groups.Append(groupObject(g));
    }
    Send(res, 200, json::NewObject({{"kind", json::String("APIGroupList")}, {"apiVersion", json::String("v1")}, {"groups", groups}})
                        .MarshalJSON());
    return;
  }
  std::vector<std::string> parts = Split(path);
  std::string group, version;
  // Three shapes are left: "/api/v1" lists the core resources, "/apis/apps" describes a group and
  // returns at once, and "/apis/apps/v1" lists the resources of a group's version.
  if (parts.size() == 2 && parts[0] == "api") {
    version = parts[1];
  } else if (parts.size() == 2 && parts[0] == "apis") {
    bool known = false;
    for (const auto& [g, v] : gvs) known = known || g == parts[1];
    if (!known) {
      ReplyStatus(res, 404, "the server could not find the requested resource");
      return;
    }
    json::Object g = groupObject(parts[1]);
    g.Set("kind", json::String("APIGroup"));
    g.Set("apiVersion", json::String("v1"));
    Send(res, 200, g.MarshalJSON());
    return;
  } else if (parts.size() == 3 && parts[0] == "apis") {
    group = parts[1];
    version = parts[2];
  } else {
    *handled = false;
    return;
  }
  json::Array list = json::NewArraySlice();
  for (const auto& r : resources) {
    if (r.group != group || r.version != version) continue;
    json::Array verbs = json::NewArraySlice();
    if (r.verbs.empty()) {
      for (const char* v : kAllVerbs) verbs.Append(json::String(v));
    } else {
      for (const auto& v : r.verbs) verbs.Append(json::String(v));
    }
    json::Object entry = json::NewObject({{"name", json::String(r.name)},
                                          {"singularName", json::String(r.name.find('/') == std::string::npos ? std::string() : "")},
                                          {"namespaced", json::Bool(r.namespaced)},
                                          {"kind", json::String(r.kind)},
                                          {"verbs", verbs}});
    // A resource proper gets its kind in lower case as singular name, ConfigMap giving
    // "configmap". Subresources, which have a slash in the name, keep the empty one.
    if (r.name.find('/') == std::string::npos) {
      std::string singular = r.kind;
      for (char& c : singular) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      entry.Set("singularName", json::String(singular));
    }
    if (!r.shortNames.empty()) {
      json::Array sn = json::NewArraySlice();
      for (const auto& s : r.shortNames) sn.Append(json::String(s));
      entry.Set("shortNames", sn);
    }
    list.Append(entry);
  }
  // No resource registered under this group and version means that the version does not exist
  // here, so "/api/v2" is a 404 and not an empty list.
  if (list.Len() == 0) {
    ReplyStatus(res, 404, "the server could not find the requested resource");
    return;
  }
  std::string gv = group.empty() ? version : group + "/" + version;
  Send(res, 200, json::NewObject({{"kind", json::String("APIResourceList")},
                                   {"apiVersion", json::String("v1")},
                                   {"groupVersion", json::String(gv)},
                                   {"resources", list}})
                      .MarshalJSON());
}

// The order of the checks matters to tests: a wrong token wins over scripted answers, a scripted
// status over a scripted reply, and both over the normal answer.
void FakeKubeAPIServer::Impl::Handle(const httplib::Request& req, httplib::Response& res) {
  bool watch = req.get_param_value("watch") == "true" || req.get_param_value("watch") == "1";
  {
    std::lock_guard lock(mu);
    // Recorded before any check, so Requests() also shows those that were refused or got a
    // scripted answer.
    requests.push_back(RecordRequest(req));
    if (!token.empty() && req.get_header_value("Authorization") != "Bearer " + token) {
      Send(res, 401, StatusJSON(401, "Unauthorized", "Unauthorized"));
      return;
    }
    for (auto it = statuses.begin(); it != statuses.end(); ++it) {
      if (it->method != req.method || it->path != req.path) continue;
      if (it->watch && *it->watch != watch) continue;
      int code = it->code;
      std::string msg = it->message.empty() ? DefaultMessage(code) : it->message;
      // The code and message were copied above because erase destroys the entry. With times at 2
      // the entry answers twice: the first use leaves 1, the second removes it.
      if (it->times > 0 && --it->times == 0) statuses.erase(it);
      Send(res, code, StatusJSON(code, ReasonOf(code), msg));
      return;
    }
    for (auto it = replies.begin(); !watch && it != replies.end(); ++it) {
      if (it->method != req.method || it->path != req.path) continue;
      Reply reply = it->reply;
      if (it->times > 0 && --it->times == 0) replies.erase(it);
      // Streamed bodies watch halting, which the destructor sets so that they end.
      WriteReply(reply, res, &halting);
      return;
    }
  }
  // Comes after the scripts, so a test can still script an answer to a POST or another writing
  // method.
  if (req.method != "GET") {
    ReplyStatus(res, 405, "the fake API server only reads");
    return;
  }
  bool handled = false;
  // Called outside the block above because Discovery and Serve lock mu themselves, and a
  // std::mutex must not be locked twice by one thread.
  Discovery(req.path, res, &handled);
  if (handled) return;
  std::vector<std::string> parts = Split(req.path);
  Serve(req, res, parts, watch);
}

// Splits the path into group, version, namespace, resource, name and subresource, then gives one
// object, a pod's log, a watch or a list.
void FakeKubeAPIServer::Impl::Serve(const httplib::Request& req, httplib::Response& res,
                                    const std::vector<std::string>& parts, bool watch) {
  // /api/V/... or /apis/G/V/...
  size_t i = 0;
  std::string group, version;
  if (parts.size() >= 3 && parts[0] == "api") {
    version = parts[1];
    i = 2;
  } else if (parts.size() >= 4 && parts[0] == "apis") {
    group = parts[1];
    version = parts[2];
    i = 3;
  } else {
    ReplyStatus(res, 404, "the server could not find the requested resource");
    return;
  }
  std::string ns;
  // A namespace prefix needs a resource behind it. "/api/v1/namespaces/default/pods" has five
  // parts and means the pods in default; "/api/v1/namespaces/default" has four and means the
  // Namespace object itself, so it stays as resource and name.
  if (parts.size() > i + 2 && parts[i] == "namespaces") {
    ns = parts[i + 1];
    i += 2;
  }
  std::string resource = parts[i];
  std::string name = parts.size() > i + 1 ? parts[i + 1] : "";
  std::string sub = parts.size() > i + 2 ? parts[i + 2] : "";
  if (parts.size() > i + 3) {
    ReplyStatus(res, 404, "the server could not find the requested resource");
    return;
  }
  const KubeResource* r;
  {
    std::lock_guard lock(mu);
    r = FindResource(group, version, resource);
  }
  if (!r) {
    ReplyStatus(res, 404, "the server could not find the requested resource");
    return;
  }
  // Clients such as kubectl ask for a table through the Accept header, as in
  // "application/json;as=Table;v=v1;g=meta.k8s.io".
  bool table = req.get_header_value("Accept").find("as=Table") != std::string::npos;
  std::string key = ResKey(*r);
  if (!name.empty()) {
    std::unique_lock lock(mu);
    auto& store = objects[key];
    // A cluster-scoped object is stored without a namespace, so one in the path is ignored for it.
    auto it = store.find((r->namespaced ? ns : "") + "/" + name);
    if (it == store.end()) {
      // The lock goes before the answer is built, here and in the branches below, so that other
      // requests need not wait for it.
      lock.unlock();
      ReplyStatus(res, 404, r->name + " \"" + name + "\" not found");
      return;
    }
    json::Object o = it->second;
    if (sub == "log" && r->name == "pods" && r->group.empty()) {
      std::string container = req.get_param_value("container");
      std::vector<std::string> names;
      if (json::Object spec = o.Value("spec").AsObject()) {
        if (json::Array cs = spec.Value("containers").AsArray()) {
          for (int64_t k = 0; k < cs.Len(); k++) names.push_back(Str(cs.Value(k).AsObject(), "name"));
        }
      }
      // The container may be left out only when the pod has a single one. With two, the name stays
      // empty, is not found among them and gives a 400.
      if (container.empty() && names.size() == 1) container = names[0];
      if (std::find(names.begin(), names.end(), container) == names.end()) {
        lock.unlock();
        ReplyStatus(res, 400, "container " + container + " is not valid for pod " + name);
        return;
      }
      // A container that no log was set for gives an empty text and not an error.
      std::string text = logs[ns + "/" + name + "/" + container];
      lock.unlock();
      Send(res, 200, text, "text/plain");
      return;
    }
    if (!sub.empty()) {
      lock.unlock();
      ReplyStatus(res, 404, "the server could not find the requested resource");
      return;
    }
    lock.unlock();
    if (table) {
      Send(res, 200, Table(*r, {o}, true, Str(Meta(o), "resourceVersion")).MarshalJSON());
    } else {
      Send(res, 200, o.MarshalJSON());
    }
    return;
  }
  if (watch) {
    Watch(req, res, *r, r->namespaced ? ns : "", req.path, table);
    return;
  }
  std::vector<Term> terms = ParseSelector(req.get_param_value("fieldSelector"));
  std::vector<json::Object> items;
  std::string current;
  {
    // The items and the resourceVersion are read under one lock. A watch that starts from this
    // version then gets exactly the changes that the list does not show; read apart, a change in
    // between could be lost.
    std::lock_guard lock(mu);
    // The map sorts by "namespace/name", so a list comes in the same order whatever the order of
    // the puts.
    for (const auto& [k, o] : objects[key]) {
      if (!ns.empty() && Str(Meta(o), "namespace") != ns) continue;
      if (Matches(o, terms)) items.push_back(o);
    }
    current = std::to_string(rv);
  }
  if (table) {
    Send(res, 200, Table(*r, items, true, current).MarshalJSON());
    return;
  }
  // The list is written piece by piece: lists can be large.
  std::string body = "{\"apiVersion\":\"" + ApiVersionOf(*r) + "\",\"items\":[";
  for (size_t k = 0; k < items.size(); k++) {
    if (k) body += ',';
    items[k].AppendTo(body);
  }
  body += "],\"kind\":\"" + r->kind + "List\",\"metadata\":{\"resourceVersion\":\"" + current + "\"}}";
  Send(res, 200, body);
}

namespace {

// One event of a watch stream: a JSON object on a line of its own, where the newline tells the
// client that the event is complete.
std::string EventLine(const std::string& type, const json::Json& object) {
  std::string line = "{\"type\":\"" + type + "\",\"object\":";
  object.AppendTo(line);
  line += "}\n";
  return line;
}

}  // namespace

// Sets up the state of one watch and hands httplib a provider that it calls again and again after
// this method has returned. Each call writes what is due or waits briefly, until sink.done() or a
// false result ends the stream.
void FakeKubeAPIServer::Impl::Watch(const httplib::Request& req, httplib::Response& res, const KubeResource& r,
                                    const std::string& ns, const std::string& path, bool table) {
  // The position of one watch between two calls of its provider. A scripted watch moves through
  // script by step, and any other one through the change log by next.
  struct WatchState {
    std::vector<WatchStep> script;
    bool scripted = false;
    size_t step = 0;
    // Set by a Silence step: when the script has run out, the stream then stays open without
    // events until its deadline.
    bool quiet = false;
    // Only the first table of a stream carries the column definitions.
    bool first = true;
    size_t next = 0;  // index into changes
    bool initialSent = false;
    int64_t from = 0;
    bool fromEmpty = false;
    Clock::time_point deadline;
    std::vector<Term> terms;
  };
  // Shared, because the provider outlives this call and is held in a std::function, which may copy
  // it.
  auto st = std::make_shared<WatchState>();
  int64_t timeout = 0;
  if (std::string t = req.get_param_value("timeoutSeconds"); !t.empty()) timeout = std::stoll(t);
  std::string rvText = req.get_param_value("resourceVersion");
  st->terms = ParseSelector(req.get_param_value("fieldSelector"));
  {
    std::lock_guard lock(mu);
    // With the cap at 1800, a request for 30 seconds gets 30, while none, a negative one or 3600
    // gets 1800.
    if (timeout <= 0 || timeout > watchCap) timeout = watchCap;
    auto it = watchScripts.find(path);
    if (it != watchScripts.end() && !it->second.empty()) {
      // The script is used up by this watch; the client's next watch on the path gets the next
      // script.
      st->script = std::move(it->second.front());
      it->second.pop_front();
      st->scripted = true;
    }
    // No version or "0" asks for the present objects first, each as an ADDED event, and then for
    // the changes.
    st->fromEmpty = rvText.empty() || rvText == "0";
    st->from = st->fromEmpty ? 0 : std::stoll(rvText);
    // A watch from the very version of the last Compact still works: after Compact at 110, 109 is
    // refused and 110 goes on with 111. A scripted watch skips the check.
    if (!st->scripted && !st->fromEmpty && st->from < compactedBelow) {
      // The refusal is played as a script of one step, so the provider needs no path of its own
      // for it.
      st->script = {WatchStep::Gone()};
      st->scripted = true;
    }
  }
  st->deadline = Clock::now() + std::chrono::seconds(timeout);
  std::string key = ResKey(r);
  // The provider runs after this call, so it keeps its own copy of the resource.
  KubeResource res_ = r;
  res.status = 200;
  // Watch answers are never compressed: compression would hold events back.
  res.set_chunked_content_provider("application/json;stream=watch", [this, st, key, ns, table, res_](size_t, httplib::DataSink& sink) {
    // Sends one event, as a table of one row if the client wants tables. An ERROR keeps its Status
    // object, which a table could not show. A false result means that the connection failed.
    auto write = [&](const std::string& type, const json::Json& obj) {
      json::Json o = obj;
      if (table && type != "ERROR") {
        o = Table(res_, {obj.AsObject()}, st->first, Str(Meta(obj.AsObject()), "resourceVersion"));
        st->first = false;
      }
      std::string line = EventLine(type, o);
      return sink.write(line.data(), line.size());
    };
    if (st->scripted) {
      // One step for each call of the provider.
      if (st->step < st->script.size()) {
        const WatchStep& s = st->script[st->step++];
        switch (s.kind) {
          case WatchStep::Event: {
            // Object text that does not decode is sent as an empty object, so the event still goes
            // out.
            auto doc = json::DecodeText(s.objectJSON);
            return write(s.type, doc.ok() ? *doc : json::Json(json::NewObject()));
          }
          case WatchStep::Expired: {
            auto doc = json::DecodeText(StatusJSON(410, "Expired", "too old resource version"));
            return write("ERROR", *doc);
          }
          case WatchStep::Cut: {
            auto doc = json::DecodeText(s.objectJSON);
            std::string line = EventLine(s.type, doc.ok() ? *doc : json::Json(json::NewObject()));
            // Half a line leaves the client with an unfinished JSON text when the connection
            // drops.
            sink.write(line.data(), line.size() / 2);
            return false;  // drops the connection inside the event
          }
          case WatchStep::End:
            // Ends the chunked body properly, so the client sees a normal end and not a broken
            // connection, unlike Cut.
            sink.done();
            return true;
          case WatchStep::Silence:
            // Leaves the switch for the wait below. A step that follows a Silence is still played,
            // on the next call.
            st->quiet = true;
            break;
        }
        if (!st->quiet) return true;
      }
      // The script has run out without a Silence, so the stream ends at once and does not wait for
      // its deadline.
      if (!st->quiet) {
        sink.done();
        return true;
      }
      std::unique_lock lock(mu);
      // The short limit lets the provider return to httplib often and check the deadline, even
      // when nothing changes.
      changed.wait_for(lock, std::chrono::milliseconds(50));
      if (stopping || Clock::now() >= st->deadline) {
        lock.unlock();
        sink.done();
      }
      return true;
    }
    // Events are collected with mu held and written after its release, so a slow client does not
    // hold up the store.
    std::vector<std::pair<std::string, json::Object>> out;
    {
      std::unique_lock lock(mu);
      // Runs on the first call only. The snapshot and the position in the log are taken under the
      // same lock, so a change shows up in one of the two and not in both.
      if (!st->initialSent) {
        st->initialSent = true;
        if (st->fromEmpty) {
          for (const auto& [k, o] : objects[key]) {
            if (!ns.empty() && Str(Meta(o), "namespace") != ns) continue;
            if (Matches(o, st->terms)) out.emplace_back("ADDED", o);
          }
          st->next = changes.size();
        } else {
          // Skips what the client already knows: from 110, the first entry considered is 111.
          st->next = 0;
          while (st->next < changes.size() && changes[st->next].rv <= st->from) st->next++;
        }
      }
      // Waits only if there is nothing to send and no unread entry. Waking early does no harm: the
      // loop below finds nothing, and httplib calls again.
      if (out.empty() && st->next >= changes.size()) {
        changed.wait_for(lock, std::chrono::milliseconds(50));
      }
      // Moves past entries of other resources and namespaces too, so each entry is looked at once
      // per watch.
      for (; st->next < changes.size(); st->next++) {
        const Change& c = changes[st->next];
        if (c.resKey != key) continue;
        if (!ns.empty() && Str(Meta(c.object), "namespace") != ns) continue;
        if (Matches(c.object, st->terms)) out.emplace_back(c.type, c.object);
      }
      // Events that were already collected are still sent after the deadline; the end comes with a
      // later call that finds none.
      if (out.empty() && (stopping || Clock::now() >= st->deadline)) {
        lock.unlock();
        sink.done();
        return true;
      }
    }
    for (const auto& [type, o] : out) {
      if (!write(type, o)) return false;
    }
    return true;
  });
}

FakeKubeAPIServer::FakeKubeAPIServer() : FakeKubeAPIServer(Options{}) {}

namespace {

// Put in this order into a fresh store, so they get the resourceVersions 101 to 110. Each kind
// here must be among the resources that the constructor registers.
const char* const kFixture[] = {
    R"({"apiVersion":"v1","kind":"Namespace","metadata":{"name":"default","creationTimestamp":"2024-01-01T00:00:00Z"},"status":{"phase":"Active"}})",
    R"({"apiVersion":"v1","kind":"Namespace","metadata":{"name":"tarqo-orrim","creationTimestamp":"2024-01-01T00:00:00Z"},"status":{"phase":"Active"}})",
    R"({"apiVersion":"v1","kind":"Node","metadata":{"name":"a","labels":{"kubernetes.io/hostname":"a"},"creationTimestamp":"2024-01-01T00:00:00Z"},"status":{"nodeInfo":{"kubeletVersion":"v1.29.2"}}})",
    R"({"apiVersion":"v1","kind":"Pod","metadata":{"name":"web-1","namespace":"default","labels":{"app":"web"},"creationTimestamp":"2024-01-01T00:00:00Z","managedFields":[{"manager":"kubectl","operation":"Update"}]},"spec":{"nodeName":"a","containers":[{"name":"app","image":"web:1"}]},"status":{"phase":"Running","containerStatuses":[{"name":"app","ready":true,"restartCount":0}]}})",
    R"({"apiVersion":"apps/v1","kind":"Deployment","metadata":{"name":"orrim","namespace":"tarqo-orrim","creationTimestamp":"2024-01-01T00:00:00Z"},"spec":{"replicas":1,"selector":{"matchLabels":{"app":"orrim"}},"template":{"metadata":{"labels":{"app":"orrim"}},"spec":{"containers":[{"name":"orrim","image":"orrim:1"},{"name":"proxy","image":"proxy:1"}]}}},"status":{"replicas":1,"readyReplicas":1}})",
    R"({"apiVersion":"v1","kind":"Service","metadata":{"name":"orrim","namespace":"tarqo-orrim","creationTimestamp":"2024-01-01T00:00:00Z"},"spec":{"selector":{"app":"orrim"},"ports":[{"port":8080,"protocol":"TCP"}]}})",
    R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"orrim-config","namespace":"tarqo-orrim","creationTimestamp":"2024-01-01T00:00:00Z"},"data":{"log-level":"info"}})",
    R"({"apiVersion":"v1","kind":"Pod","metadata":{"name":"orrim-5d8f7c9b4-x2x7q","namespace":"tarqo-orrim","labels":{"app":"orrim"},"creationTimestamp":"2024-01-01T00:00:00Z"},"spec":{"nodeName":"a","containers":[{"name":"orrim","image":"orrim:1"},{"name":"proxy","image":"proxy:1"}]},"status":{"phase":"Running","containerStatuses":[{"name":"orrim","ready":true,"restartCount":0},{"name":"proxy","ready":true,"restartCount":1}]}})",
    R"({"apiVersion":"v1","kind":"Event","metadata":{"name":"orrim-5d8f7c9b4-x2x7q.1","namespace":"tarqo-orrim","creationTimestamp":"2024-01-01T00:00:00Z"},"involvedObject":{"kind":"Pod","name":"orrim-5d8f7c9b4-x2x7q","namespace":"tarqo-orrim"},"reason":"Scheduled","message":"Successfully assigned tarqo-orrim/orrim-5d8f7c9b4-x2x7q to a","type":"Normal"})",
    R"({"apiVersion":"v1","kind":"Event","metadata":{"name":"orrim-5d8f7c9b4-x2x7q.2","namespace":"tarqo-orrim","creationTimestamp":"2024-01-01T00:00:00Z"},"involvedObject":{"kind":"Pod","name":"orrim-5d8f7c9b4-x2x7q","namespace":"tarqo-orrim"},"reason":"Started","message":"Started container orrim","type":"Normal"})",
};

}  // namespace

// Registers the resources before it loads the fixture, because PutLocked drops objects of an
// unknown kind. The server thread starts last, which is why the store can be filled here without
// holding mu.
FakeKubeAPIServer::FakeKubeAPIServer(Options options) : impl_(std::make_unique<Impl>()) {
  Impl* impl = impl_.get();
  // An empty verb list stands for all verbs; Discovery fills them in.
  const std::vector<std::string> all;
  auto add = [&](std::string g, std::string v, std::string n, std::string k, bool nsd, std::vector<std::string> verbs,
                 std::vector<std::string> shortNames) {
    impl->resources.push_back({std::move(g), std::move(v), std::move(n), std::move(k), nsd, std::move(verbs), std::move(shortNames)});
  };
  add("", "v1", "configmaps", "ConfigMap", true, all, {"cm"});
  add("", "v1", "events", "Event", true, all, {"ev"});
  add("", "v1", "namespaces", "Namespace", false, {"create", "delete", "get", "list", "patch", "update", "watch"}, {"ns"});
  add("", "v1", "nodes", "Node", false, all, {"no"});
  add("", "v1", "pods", "Pod", true, all, {"po"});
  add("", "v1", "pods/log", "Pod", true, {"get"}, {});
  add("", "v1", "secrets", "Secret", true, all, {});
  add("", "v1", "services", "Service", true, all, {"svc"});
  add("apps", "v1", "deployments", "Deployment", true, all, {"deploy"});
  // A store of its own beside the core events: the fixture's events have apiVersion v1 and do not
  // show up under this group.
  add("events.k8s.io", "v1", "events", "Event", true, all, {"ev"});
  add("metrics.k8s.io", "v1beta1", "nodes", "NodeMetrics", false, {"get", "list"}, {});
  add("metrics.k8s.io", "v1beta1", "pods", "PodMetrics", true, {"get", "list"}, {});
  if (options.fixture) {
    for (const char* text : kFixture) impl->PutLocked(json::DecodeText(text)->AsObject());
    impl->logs["default/web-1/app"] = "web-1 started\nlistening on :8080\n";
    impl->logs["tarqo-orrim/orrim-5d8f7c9b4-x2x7q/orrim"] = "orrim started\n";
    impl->logs["tarqo-orrim/orrim-5d8f7c9b4-x2x7q/proxy"] = "proxy started\n";
  }

  impl->tls = options.tls;
  if (options.tls) {
    // A new authority for each server. Clients need its certificate from CAPEM() or from the
    // kubeconfig to verify the connection.
    impl->ca = std::make_unique<nethttp::testing::TestCA>();
    impl->server = std::make_unique<httplib::SSLServer>(impl->ca->cert(), impl->ca->key());
  } else {
    impl->server = std::make_unique<httplib::Server>();
  }
  // Watches hold a server thread each for as long as they run.
  impl->server->new_task_queue = [] { return new httplib::ThreadPool(64); };
  auto handler = [impl](const httplib::Request& req, httplib::Response& res) { impl->Handle(req, res); };
  // Every path, those with a line break in a name too ("." stops at one).
  const char* any = "[\\s\\S]*";
  impl->server->Get(any, handler);
  impl->server->Post(any, handler);
  impl->server->Put(any, handler);
  impl->server->Delete(any, handler);
  impl->server->Patch(any, handler);
  // One request per connection, so that idle connections do not occupy the threads that watches
  // need.
  impl->server->set_keep_alive_max_count(1);
  // The port is bound before the thread starts, so Port() and URL() are right as soon as the
  // constructor returns.
  impl->port = impl->server->bind_to_any_port("127.0.0.1");
  impl->thread = std::thread([impl] { impl->server->listen_after_bind(); });
  // Waits up to about a second for the listening loop, so that a server destroyed right away is
  // already running when stop() is called.
  for (int i = 0; i < 1000 && !impl->server->is_running(); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Streams have to be told to end before the join: halting ends the scripted bodies, stopping the
// watches. Otherwise the join could wait for a watch until its deadline, by default half an hour
// away.
FakeKubeAPIServer::~FakeKubeAPIServer() {
  impl_->halting = true;
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
    impl_->changed.notify_all();
  }
  impl_->server->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

int FakeKubeAPIServer::Port() const { return impl_->port; }

std::string FakeKubeAPIServer::URL() const {
  return std::string(impl_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->port);
}

std::string FakeKubeAPIServer::CAPEM() const { return impl_->ca ? impl_->ca->CAPEM() : ""; }

namespace {
std::string Base64(const std::string& in) {
  static const char* tbl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Takes whole groups of three bytes, each giving four characters: "abc" becomes "YWJj". The
  // casts to uint8_t keep bytes from 0x80 up from turning negative and spilling into the other
  // bits.
  for (; i + 2 < in.size(); i += 3) {
    uint32_t n = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    out += tbl[n >> 18];
    out += tbl[(n >> 12) & 63];
    out += tbl[(n >> 6) & 63];
    out += tbl[n & 63];
  }
  // One byte left over gives two characters and "==" ("a" becomes "YQ=="); two give three and "="
  // ("ab" becomes "YWI=").
  if (i + 1 == in.size()) {
    uint32_t n = uint8_t(in[i]) << 16;
    out += tbl[n >> 18];
    out += tbl[(n >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    uint32_t n = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += tbl[n >> 18];
    out += tbl[(n >> 12) & 63];
    out += tbl[(n >> 6) & 63];
    out += '=';
  }
  return out;
}
}  // namespace

std::string FakeKubeAPIServer::KubeConfigYAML(const std::string& token) const {
  std::ostringstream y;
  y << "apiVersion: v1\nkind: Config\nclusters:\n- name: fake\n  cluster:\n    server: " << URL() << "\n";
  // Indented to belong to the cluster entry begun above, so it has to come before the contexts.
  // Without TLS there is no authority and no such line.
  if (impl_->ca) y << "    certificate-authority-data: " << Base64(CAPEM()) << "\n";
  y << "contexts:\n- name: fake\n  context:\n    cluster: fake\n    user: fake\ncurrent-context: fake\n";
  y << "users:\n- name: fake\n  user:";
  if (token.empty()) {
    // An explicit empty mapping, as a bare "user:" would be null in YAML.
    y << " {}\n";
  } else {
    y << "\n    token: " << token << "\n";
  }
  return y.str();
}

// A kind has to be registered here before Put accepts objects of it.
void FakeKubeAPIServer::AddResource(KubeResource r) {
  std::lock_guard lock(impl_->mu);
  impl_->resources.push_back(std::move(r));
}

void FakeKubeAPIServer::SetVersion(const std::string& major, const std::string& minor, const std::string& gitVersion) {
  std::lock_guard lock(impl_->mu);
  impl_->major = major;
  impl_->minor = minor;
  impl_->gitVersion = gitVersion;
}

// Gives the new resourceVersion, or "" when the text is no JSON object or its kind is not
// registered. The text is decoded before mu is taken.
std::string FakeKubeAPIServer::Put(const std::string& objectJSON) {
  auto doc = json::DecodeText(objectJSON);
  if (!doc.ok() || !doc->IsObject()) return "";
  std::lock_guard lock(impl_->mu);
  return impl_->PutLocked(doc->AsObject().Clone(true));
}

bool FakeKubeAPIServer::Delete(const std::string& apiVersion, const std::string& kind, const std::string& ns,
                               const std::string& name) {
  std::lock_guard lock(impl_->mu);
  const KubeResource* r = impl_->FindKind(apiVersion, kind);
  // An unknown kind or a missing object changes nothing: no event is logged and the
  // resourceVersion stays.
  if (!r) return false;
  auto& store = impl_->objects[ResKey(*r)];
  auto it = store.find((r->namespaced ? ns : "") + "/" + name);
  if (it == store.end()) return false;
  // Earlier log entries hold the stored object, so the deletion's resourceVersion goes into a deep
  // copy and their events keep the old one.
  json::Object o = it->second.Clone(true);
  store.erase(it);
  impl_->rv++;
  Meta(o).Set("resourceVersion", json::String(std::to_string(impl_->rv)));
  impl_->changes.push_back({impl_->rv, ResKey(*r), "DELETED", o});
  impl_->changed.notify_all();
  return true;
}

// Removes no entry from the log: watches that are open go on undisturbed, and only new ones from
// an older version are refused.
void FakeKubeAPIServer::Compact() {
  std::lock_guard lock(impl_->mu);
  impl_->compactedBelow = impl_->rv;
}

std::string FakeKubeAPIServer::ResourceVersion() const {
  std::lock_guard lock(impl_->mu);
  return std::to_string(impl_->rv);
}

// The text is served only if the pod exists and its spec names the container; setting it creates
// neither.
void FakeKubeAPIServer::SetLog(const std::string& ns, const std::string& pod, const std::string& container,
                               std::string text) {
  std::lock_guard lock(impl_->mu);
  impl_->logs[ns + "/" + pod + "/" + container] = std::move(text);
}

// Entries for the same request queue up behind each other, so one with times at zero hides the
// later ones that fit the same requests.
void FakeKubeAPIServer::ScriptStatus(const std::string& method, const std::string& path, int code, int times,
                                     std::optional<bool> watch, std::string message) {
  std::lock_guard lock(impl_->mu);
  impl_->statuses.push_back({method, path, code, times, watch, std::move(message)});
}

void FakeKubeAPIServer::ScriptReply(const std::string& method, const std::string& path, Reply reply, int times) {
  std::lock_guard lock(impl_->mu);
  impl_->replies.push_back({method, path, std::move(reply), times});
}

// The path must equal the request's path without its query. While a watch plays a script, changes
// to the store do not reach it.
void FakeKubeAPIServer::ScriptWatch(const std::string& path, std::vector<WatchStep> steps) {
  std::lock_guard lock(impl_->mu);
  impl_->watchScripts[path].push_back(std::move(steps));
}

void FakeKubeAPIServer::RequireToken(std::string token) {
  std::lock_guard lock(impl_->mu);
  impl_->token = std::move(token);
}

// Applies to watches that start afterwards; those already open keep their deadline.
void FakeKubeAPIServer::SetWatchTimeoutCap(int seconds) {
  std::lock_guard lock(impl_->mu);
  impl_->watchCap = seconds;
}

// Gives a copy, so the caller can go through it while further requests are being recorded.
std::vector<RecordedRequest> FakeKubeAPIServer::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

std::vector<RecordedRequest> FakeKubeAPIServer::RequestsTo(const std::string& method, const std::string& path) const {
  std::lock_guard lock(impl_->mu);
  std::vector<RecordedRequest> out;
  for (const auto& r : impl_->requests) {
    if (r.method == method && r.path == path) out.push_back(r);
  }
  return out;
}

void FakeKubeAPIServer::ClearRequests() {
  std::lock_guard lock(impl_->mu);
  impl_->requests.clear();
}

// Replaces the objects and logs with those of a directory. If the directory cannot be opened, the
// store stays as it was; after a bad file the old content is gone and what was loaded before the
// error remains.
bool FakeKubeAPIServer::LoadFixtures(const std::string& dir, std::string* error) {
  DIR* d = opendir(dir.c_str());
  if (!d) {
    *error = "cannot open " + dir;
    return false;
  }
  std::vector<std::string> files;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n.size() > 5 && n.ends_with(".json")) files.push_back(n);
  }
  closedir(d);
  // readdir gives names in no fixed order; sorting makes the resourceVersions the same on every
  // run.
  std::sort(files.begin(), files.end());
  // Held until the end, so that no request sees a store that is half loaded.
  std::lock_guard lock(impl_->mu);
  impl_->objects.clear();
  impl_->logs.clear();
  for (const auto& f : files) {
    std::ifstream in(dir + "/" + f);
    std::stringstream ss;
    ss << in.rdbuf();
    auto doc = json::DecodeText(ss.str());
    if (!doc.ok() || !doc->IsObject()) {
      *error = f + ": not a JSON object";
      return false;
    }
    json::Object o = doc->AsObject();
    std::vector<json::Object> items;
    // A file with an "items" array, as kubectl writes for a list, gives each of its items; any
    // other file is one object.
    if (json::Array list = o.Value("items").AsArray()) {
      for (int64_t i = 0; i < list.Len(); i++) items.push_back(list.Value(i).AsObject());
    } else {
      items.push_back(o);
    }
    for (auto& item : items) {
      if (!item || impl_->PutLocked(item.Clone(true)).empty()) {
        *error = f + ": an object of no served kind";
        return false;
      }
    }
  }
  // logs/<ns>/<pod>/<container>.log
  std::string logsDir = dir + "/logs";
  // The logs directory is optional: when it is missing, the call still succeeds.
  if (DIR* l1 = opendir(logsDir.c_str())) {
    while (dirent* nsEnt = readdir(l1)) {
      std::string ns = nsEnt->d_name;
      if (ns == "." || ns == "..") continue;
      DIR* l2 = opendir((logsDir + "/" + ns).c_str());
      // A plain file among the directories fails to open as one and is passed over.
      if (!l2) continue;
      while (dirent* podEnt = readdir(l2)) {
        std::string pod = podEnt->d_name;
        if (pod == "." || pod == "..") continue;
        DIR* l3 = opendir((logsDir + "/" + ns + "/" + pod).c_str());
        if (!l3) continue;
        while (dirent* cEnt = readdir(l3)) {
          std::string c = cEnt->d_name;
          // This also drops "." and "..", so they need no check of their own at this level.
          if (!c.ends_with(".log")) continue;
          std::ifstream in(logsDir + "/" + ns + "/" + pod + "/" + c);
          std::stringstream ss;
          ss << in.rdbuf();
          // Cuts off the four characters of ".log", so "app.log" becomes the log of the container
          // app.
          impl_->logs[ns + "/" + pod + "/" + c.substr(0, c.size() - 4)] = ss.str();
        }
        closedir(l3);
      }
      closedir(l2);
    }
    closedir(l1);
  }
  return true;
}

}  // namespace tarqo::fakes
