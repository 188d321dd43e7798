/*
 * Turns resource coordinates and names into API server paths, sends the requests through a shared
 * RESTClient and decodes the JSON that comes back. List, Get and Watch check names first, so a
 * refused name costs no request, then build the path with ResourcePath and hand it to the
 * RESTClient, which reports answers outside 2xx as errors. List and Get have the whole body before
 * they decode it; Watch passes the open response to a WatchStream together with the function that
 * cancels it.
 */
#include "k8s/dynamic.h"

#include "json/decode.h"
#include "nethttp/url.h"
#include "utils/sprintf.h"

namespace kube {

using tarqo::Errorf;
using tarqo::Result;
using tarqo::Sprintf;
namespace json = tarqo::json;

std::string PathSegment(std::string_view name) {
  // Percent-escaping leaves dots as they are, and a bare "." or ".." segment could be resolved
  // away by a URL parser, which would turn the request to another path.
  if (name == ".") return "%2E";
  if (name == "..") return "%2E%2E";
  return nethttp::PathEscape(name);
}

std::string GroupVersionPath(const GroupVersion& gv) {
  return gv.group.empty() ? "/api/" + PathSegment(gv.version)
                          : "/apis/" + PathSegment(gv.group) + "/" + PathSegment(gv.version);
}

std::string ResourcePath(const GroupVersionResource& gvr, const std::string& ns) {
  std::string p = GroupVersionPath({gvr.group, gvr.version});
  if (!ns.empty()) p += "/namespaces/" + PathSegment(ns);
  return p + "/" + PathSegment(gvr.resource);
}

namespace {

// What the API server's path rules say of a name: "" when it may stand in a path.
std::string PathNameProblems(std::string_view name) {
  if (name == "." || name == "..") return Sprintf("[may not be '%s']", name);
  std::string out;
  // Both problems are gathered into one bracketed text: "a/b%c" gives "[may not contain '/' may
  // not contain '%']".
  for (const char* bad : {"/", "%"}) {
    if (name.find(bad) == std::string_view::npos) continue;
    out += out.empty() ? "[" : " ";
    out += Sprintf("may not contain '%s'", bad);
  }
  return out.empty() ? out : out + "]";
}

}  // namespace

tarqo::Error CheckName(std::string_view name) {
  if (name.empty()) return Errorf("resource name may not be empty");
  std::string problems = PathNameProblems(name);
  if (!problems.empty()) return Errorf("invalid resource name %q: %s", name, problems);
  return {};
}

tarqo::Error CheckNamespace(std::string_view ns) {
  // An empty namespace passes, since PathNameProblems finds nothing in it and ResourcePath then
  // leaves the namespace segment out.
  std::string problems = PathNameProblems(ns);
  if (!problems.empty()) return Errorf("invalid namespace %q: %s", ns, problems);
  return {};
}

Result<UnstructuredList> DecodeList(std::string_view body) {
  auto doc = json::DecodeText(body);
  if (!doc.ok()) return doc.error();
  json::Object o = doc->AsObject();
  if (!o) return Errorf("the answer is not an object");
  json::Json items = o.Value("items");
  // A null "items" passes and gives an empty list; a value of another type is refused.
  if (!items.IsArray() && !items.IsNull()) return Errorf("the answer's items are not a list");
  json::Json meta = o.Value("metadata");
  if (meta && !meta.IsObject()) return Errorf("the answer's metadata is not an object");
  UnstructuredList l;
  l.object = o;
  if (json::Object m = meta.AsObject()) l.resourceVersion = std::string(m.Value("resourceVersion").Text());
  std::string kind(o.Value("kind").Text());
  // The item kind is derived from the list kind: "PodList" gives "Pod". A bare "List" has no more
  // than four characters, so it stays whole.
  if (kind.size() > 4 && kind.ends_with("List")) kind.resize(kind.size() - 4);
  json::Json apiVersion = o.Value("apiVersion");
  json::Array a = items.AsArray();
  int64_t n = a ? a.Len() : 0;
  l.items.reserve(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; i++) {
    json::Object item = a.Value(i).AsObject();
    if (!item) return Errorf("item %d of the answer is not an object", i);
    // Only what an item lacks is filled in; a kind or apiVersion that is already text stays, so
    // mixed lists keep their own types.
    if (!item.Value("kind").IsString() && !kind.empty()) item.Set("kind", json::String(kind));
    if (!item.Value("apiVersion").IsString() && apiVersion.IsString()) item.Set("apiVersion", apiVersion);
    l.items.push_back(std::move(item));
  }
  return l;
}

Result<std::shared_ptr<DynamicClient>> DynamicClient::New(const Config& config) {
  auto rest = RESTClient::New(config);
  if (!rest.ok()) return rest.error();
  return std::make_shared<DynamicClient>(std::move(*rest));
}

namespace {

// Empty texts and numbers of zero or below are left out of the query, so the server applies its
// own defaults.
std::vector<std::pair<std::string, std::string>> query(const ListOptions& o, bool watch) {
  std::vector<std::pair<std::string, std::string>> q;
  if (!o.fieldSelector.empty()) q.emplace_back("fieldSelector", o.fieldSelector);
  if (!o.labelSelector.empty()) q.emplace_back("labelSelector", o.labelSelector);
  if (o.limit > 0) q.emplace_back("limit", std::to_string(o.limit));
  if (!o.resourceVersion.empty()) q.emplace_back("resourceVersion", o.resourceVersion);
  if (o.timeoutSeconds > 0) q.emplace_back("timeoutSeconds", std::to_string(o.timeoutSeconds));
  if (watch) q.emplace_back("watch", "true");
  return q;
}

}  // namespace

Result<UnstructuredList> DynamicClient::List(const Context& ctx, const GroupVersionResource& gvr,
                                             const std::string& ns, const ListOptions& opts) const {
  if (tarqo::Error err = CheckNamespace(ns)) return err;
  RestRequest r;
  r.path = ResourcePath(gvr, ns);
  r.query = query(opts, false);
  auto resp = rest_->Do(ctx, r);
  if (!resp.ok()) return resp.error();
  return DecodeList(resp->body);
}

Result<json::Object> DynamicClient::Get(const Context& ctx, const GroupVersionResource& gvr, const std::string& ns,
                                        const std::string& name) const {
  if (tarqo::Error err = CheckNamespace(ns)) return err;
  if (tarqo::Error err = CheckName(name)) return err;
  RestRequest r;
  r.path = ResourcePath(gvr, ns) + "/" + PathSegment(name);
  auto resp = rest_->Do(ctx, r);
  if (!resp.ok()) return resp.error();
  auto doc = json::DecodeText(resp->body);
  if (!doc.ok()) return doc.error();
  json::Object o = doc->AsObject();
  if (!o) return Errorf("the answer is not an object");
  return o;
}

Result<std::unique_ptr<WatchStream>> DynamicClient::Watch(const Context& ctx, const GroupVersionResource& gvr,
                                                          const std::string& ns, const ListOptions& opts) const {
  if (tarqo::Error err = CheckNamespace(ns)) return err;
  RestRequest r;
  r.path = ResourcePath(gvr, ns);
  r.query = query(opts, true);
  r.watch = true;
  // The watch runs under a context of its own, so that the stream can be cancelled without ending
  // the caller's ctx.
  auto [wctx, cancel] = tarqo::WithCancel(ctx);
  auto resp = rest_->Stream(wctx, r);
  if (!resp.ok()) {
    // No WatchStream exists yet to take over the cancel function, so it has to be called here.
    cancel();
    return resp.error();
  }
  return std::make_unique<WatchStream>(std::move(*resp), cancel, rest_->config().maxAnswerBytes);
}

}  // namespace kube
