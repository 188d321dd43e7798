/*
 * Asks an API server which groups, versions and resources it serves, and uses the answers to find
 * the resource behind a kind. Version, group and resource answers are decoded leniently field by
 * field, but an answer of the wrong overall shape is an error. RESTMapper::FromDiscovery reads the
 * groups, then one resource list for each version, and keeps them in memory. Mapping afterwards
 * searches that copy without further requests, so it does not see resources added to the server
 * later.
 */
#include "k8s/discovery.h"

#include "json/decode.h"
#include "k8s/dynamic.h"
#include "utils/sprintf.h"

namespace kube {

using tarqo::Errorf;
using tarqo::Result;
namespace json = tarqo::json;

namespace {

// A member that is absent or not a string reads as empty, so one odd field does not fail the whole
// answer.
std::string textOf(const json::Object& o, std::string_view key) {
  json::Json v = o.Value(key);
  return v.IsString() ? std::string(v.Text()) : std::string();
}

std::vector<std::string> texts(const json::Object& o, std::string_view key) {
  std::vector<std::string> out;
  if (json::Array a = o.Value(key).AsArray()) {
    for (int64_t i = 0; i < a.Len(); i++) {
      // Items that are not strings are left out, so the result can be shorter than the list.
      if (json::Json v = a.Value(i); v.IsString()) out.emplace_back(v.Text());
    }
  }
  return out;
}

Result<json::Object> getObject(const Context& ctx, const RESTClient& rest, const std::string& path) {
  RestRequest r;
  r.path = path;
  auto resp = rest.Do(ctx, r);
  if (!resp.ok()) return resp.error();
  auto doc = json::DecodeText(resp->body);
  if (!doc.ok()) return doc.error();
  json::Object o = doc->AsObject();
  // Valid JSON of another type, such as a list, is refused here, so callers can read members
  // straight away.
  if (!o) return Errorf("the answer of %s is not an object", path);
  return o;
}

}  // namespace

Result<std::shared_ptr<DiscoveryClient>> DiscoveryClient::New(const Config& config) {
  auto rest = RESTClient::New(config);
  if (!rest.ok()) return rest.error();
  return std::make_shared<DiscoveryClient>(std::move(*rest));
}

Result<VersionInfo> DiscoveryClient::ServerVersion(const Context& ctx) const {
  auto o = getObject(ctx, *rest_, "/version");
  if (!o.ok()) return o.error();
  VersionInfo v;
  v.major = textOf(*o, "major");
  v.minor = textOf(*o, "minor");
  v.gitVersion = textOf(*o, "gitVersion");
  v.gitCommit = textOf(*o, "gitCommit");
  v.platform = textOf(*o, "platform");
  // Keeps the whole answer, including members that have no field of their own.
  v.raw = *o;
  return v;
}

Result<std::vector<APIGroup>> DiscoveryClient::ServerGroups(const Context& ctx) const {
  std::vector<APIGroup> groups;
  auto core = getObject(ctx, *rest_, "/api");
  if (!core.ok()) return core.error();
  // The core group is served under /api and not listed under /apis. Its name stays empty, and it
  // is placed ahead of the named groups.
  APIGroup c;
  c.versions = texts(*core, "versions");
  if (!c.versions.empty()) {
    // This code reads no preferred version from the /api answer, so the first one listed stands in
    // for it.
    c.preferredVersion = c.versions.front();
    groups.push_back(std::move(c));
  }
  auto apis = getObject(ctx, *rest_, "/apis");
  if (!apis.ok()) return apis.error();
  if (json::Array list = apis->Value("groups").AsArray()) {
    for (int64_t i = 0; i < list.Len(); i++) {
      json::Object g = list.Value(i).AsObject();
      if (!g) continue;
      APIGroup group;
      group.name = textOf(g, "name");
      if (json::Array vs = g.Value("versions").AsArray()) {
        for (int64_t k = 0; k < vs.Len(); k++) {
          if (json::Object v = vs.Value(k).AsObject()) group.versions.push_back(textOf(v, "version"));
        }
      }
      if (json::Object p = g.Value("preferredVersion").AsObject()) group.preferredVersion = textOf(p, "version");
      // Mapping orders its search by the preferred version, so a group that states none gets its
      // first version.
      if (group.preferredVersion.empty() && !group.versions.empty()) group.preferredVersion = group.versions.front();
      groups.push_back(std::move(group));
    }
  }
  return groups;
}

Result<APIResourceList> DecodeAPIResourceList(std::string_view body) {
  auto doc = json::DecodeText(body);
  if (!doc.ok()) return doc.error();
  json::Object o = doc->AsObject();
  if (!o) return Errorf("the resource list is not an object");
  APIResourceList l;
  l.groupVersion = textOf(o, "groupVersion");
  json::Json resources = o.Value("resources");
  // A missing or null list means no resources, while a number or a string there is an error.
  if (resources && !resources.IsArray() && !resources.IsNull()) return Errorf("the resources are not a list");
  if (json::Array a = resources.AsArray()) {
    for (int64_t i = 0; i < a.Len(); i++) {
      json::Object r = a.Value(i).AsObject();
      // Stricter than the group list, which skips such items: one bad resource refuses the whole
      // list. The index in the message starts at 0.
      if (!r) return Errorf("resource %d is not an object", i);
      APIResource res;
      res.name = textOf(r, "name");
      res.singularName = textOf(r, "singularName");
      res.kind = textOf(r, "kind");
      json::Json ns = r.Value("namespaced");
      res.namespaced = ns.IsBool() && ns.BoolValue();
      res.verbs = texts(r, "verbs");
      res.shortNames = texts(r, "shortNames");
      l.resources.push_back(std::move(res));
    }
  }
  return l;
}

Result<APIResourceList> DiscoveryClient::ServerResourcesForGroupVersion(const Context& ctx,
                                                                       const GroupVersion& gv) const {
  // Sends the request itself instead of using getObject, because DecodeAPIResourceList takes the
  // raw text and does its own shape check.
  RestRequest r;
  r.path = kube::GroupVersionPath(gv);
  auto resp = rest_->Do(ctx, r);
  if (!resp.ok()) return resp.error();
  return DecodeAPIResourceList(resp->body);
}

Result<RESTMapper> RESTMapper::FromDiscovery(const Context& ctx, const DiscoveryClient& dc) {
  auto groups = dc.ServerGroups(ctx);
  if (!groups.ok()) return groups.error();
  RESTMapper m;
  for (APIGroup& g : *groups) {
    groupResources gr;
    for (const std::string& v : g.versions) {
      auto list = dc.ServerResourcesForGroupVersion(ctx, {g.name, v});
      // A version whose list cannot be had is left out, so one failing version does not cost the
      // mapper all the others. Its kinds are then unknown to Mapping unless another version of the
      // group has them.
      if (!list.ok()) continue;
      // Replaces what the server wrote with the group and version that were asked for, since
      // Mapping parses this text to order the lists and to fill its answer.
      list->groupVersion = GroupVersion{g.name, v}.String();
      gr.lists.push_back(std::move(*list));
    }
    // Moved after the loop because the loop still reads the group's name and versions.
    gr.group = std::move(g);
    m.groups_.push_back(std::move(gr));
  }
  return m;
}

Result<RESTMapping> RESTMapper::Mapping(const GroupKind& gk) const {
  for (const groupResources& gr : groups_) {
    if (gr.group.name != gk.group) continue;
    // The preferred version first, then the others in order.
    std::vector<const APIResourceList*> order;
    for (const auto& l : gr.lists) {
      // Listed versions v1beta1, v1 with v1 preferred are searched as v1, v1beta1. The pointers
      // refer into groups_, which this const method leaves alone.
      if (ParseGroupVersion(l.groupVersion).version == gr.group.preferredVersion) order.insert(order.begin(), &l);
      else order.push_back(&l);
    }
    for (const APIResourceList* l : order) {
      for (const APIResource& r : l->resources) {
        // A name with a slash is a subresource, such as "pods/status", which can carry the same
        // kind as its parent. Without this test it could be returned in place of "pods".
        if (r.kind == gk.kind && r.name.find('/') == std::string::npos) {
          GroupVersion gv = ParseGroupVersion(l->groupVersion);
          return RESTMapping{{gv.group, gv.version, r.name}, r.kind, r.namespaced};
        }
      }
    }
  }
  // Reached when the group is unknown as well as when none of its lists has the kind; both give
  // this same message.
  return Errorf("no matches for kind %q in group %q", gk.kind, gk.group);
}

}  // namespace kube
