/*
 * Checks how configuration objects become selectors, masks and namespace filters, and what those
 * then decide or cut. The first three tests feed JSON text through ConfigWith into a parse
 * function and then question the result, so parsing and lookup are tested together. Expected
 * documents are compared as marshalled text, whose object members come out in sorted order. The
 * last test calls deleteInMap directly, because it is about pruning, which the mask cases do not
 * do.
 */
#include "plugin/kubernetes/resources/filters.h"

#include <gtest/gtest.h>

#include "json/decode.h"

namespace tarqo::resources {
namespace {

// The decoded value is dereferenced without a check, so jsonText has to be valid JSON.
plugin::Config ConfigWith(const char* key, const char* jsonText) {
  plugin::Config c;
  c.Set(key, plugin::Value(*json::DecodeText(jsonText)));
  return c;
}

// Keeps two outcomes apart: "[]" is a selector that matches everything, "none" a resource that is
// switched off.
std::string Printed(const Selector& s) { return s ? "[" + s->String() + "]" : "none"; }

TEST(Selectors, PresetsKeysAndGroups) {
  struct Case {
    const char* config;
    const char* g;
    const char* v;
    const char* r;
    const char* want;
  } cases[] = {
      {"{}", "", "v1", "secrets", "none"},
      {"{}", "", "v1", "events", "none"},
      {"{}", "events.k8s.io", "v1", "events", "none"},
      {"{}", "", "v1", "pods", "[]"},
      {R"({"/v1/secrets": ""})", "", "v1", "secrets", "[]"},
      {R"({"/v1/secrets": null})", "", "v1", "secrets", "none"},
      {R"({"pods": null, "*": ""})", "", "v1", "pods", "none"},
      {R"({"pods": null, "*": ""})", "metrics.k8s.io", "v1beta1", "pods", "none"},
      {R"({"apps/*": null, "apps/v1/deployments": "*"})", "apps", "v1", "deployments", "[]"},
      {R"({"apps/*": null, "apps/v1/deployments": "*"})", "apps", "v1", "replicasets", "none"},
      {R"({"pods": "metadata.namespace!=kube-system"})", "", "v1", "pods", "[metadata.namespace!=kube-system]"},
  };
  for (const auto& c : cases) {
    auto s = parseFieldSelectors(ConfigWith("selectors", c.config));
    ASSERT_TRUE(s.ok()) << c.config;
    EXPECT_EQ(Printed((*s)->GetSelector(c.g, c.v, c.r)), c.want) << c.config << " " << c.g << "/" << c.v << "/" << c.r;
  }

  auto off = *parseFieldSelectors(ConfigWith("selectors", R"({"apps/*": null})"));
  EXPECT_FALSE(off->IsGroupEnabled("apps", "v1"));
  EXPECT_TRUE(off->IsGroupEnabled("", "v1"));
  off->AddSelector("apps/v1/deployments", kube::FieldSelector());
  EXPECT_TRUE(off->IsGroupEnabled("apps", "v1"));
  off->DeleteSelector("apps/v1/deployments");
  off->AddSelector("apps/v1/*", kube::FieldSelector());
  EXPECT_TRUE(off->IsGroupEnabled("apps", "v1"));  // G/V/* decides before G/*

  struct Fail {
    const char* config;
    const char* err;
  } fails[] = {
      {R"({"pods": 5})", "5 is not a string"},
      {R"({"pods": "oops"})", "cannot parse selector oops: invalid selector: 'oops'; can't understand 'oops'"},
  };
  for (const auto& f : fails) {
    auto s = parseFieldSelectors(ConfigWith("selectors", f.config));
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().Message(), f.err);
  }
}

TEST(Masks, ParseAndApply) {
  const char* pod = R"({"metadata":{"name":"p","managedFields":[{"m":1}],"annotations":{"a":"1","b":"2"}},
                        "spec":{"containers":[{"name":"a","env":[1,2]},{"name":"b","env":[3]}]}})";
  struct Case {
    const char* masks;
    const char* resource;
    const char* want;
  } cases[] = {
      {R"({"pods": ["metadata.managedFields"]})", "pods",
       R"({"metadata":{"annotations":{"a":"1","b":"2"},"name":"p"},"spec":{"containers":[{"env":[1,2],"name":"a"},{"env":[3],"name":"b"}]}})"},
      {R"({"pods": ["metadata.managedFields"]})", "nodes", nullptr},  // unchanged
      {R"({"*": ["*"]})", "pods", "{}"},
      // Both keys apply, "pods" first.
      {R"({"pods": ["metadata"], "*": ["spec.containers[_].env"]})", "pods",
       R"({"spec":{"containers":[{"name":"a"},{"name":"b"}]}})"},
      {R"({"pods": ["spec.containers[1]", "metadata.annotations[_]"]})", "pods",
       R"({"metadata":{"annotations":{},"managedFields":[{"m":1}],"name":"p"},"spec":{"containers":[{"env":[1,2],"name":"a"}]}})"},
      // The legacy dotted form, and indexes out of range or not numbers.
      {R"({"pods": ["metadata/annotations.'a'", "spec.containers[7]", "spec.containers[\"x\"]"]})", "pods",
       R"({"metadata":{"annotations":{"b":"2"},"managedFields":[{"m":1}],"name":"p"},"spec":{"containers":[{"env":[1,2],"name":"a"},{"env":[3],"name":"b"}]}})"},
  };
  // For example, "spec.containers[1]" with "metadata.annotations[_]" drops the second container
  // and both annotations, yet the empty "annotations":{} stays, since masks do not prune.
  for (const auto& c : cases) {
    auto m = parseMasks(ConfigWith("masks", c.masks));
    ASSERT_TRUE(m.ok()) << c.masks << ": " << m.error().Message();
    // Decoded anew for each case, because ApplyMasks cuts in place.
    json::Object o = json::DecodeText(pod)->AsObject();
    ASSERT_FALSE(ApplyMasks(*m, "", "v1", c.resource, o)) << c.masks;
    // A null want stands for the untouched pod, marshalled the same way so that member order and
    // spacing match.
    std::string want = c.want ? c.want : json::DecodeText(pod)->MarshalJSON();
    EXPECT_EQ(o.MarshalJSON(), want) << c.masks;
  }

  // The path parses, but its first element is the number 0 while the top level is an object with
  // text keys, so applying it fails. An index past the end of a list, such as 7 above, is passed
  // over instead.
  auto m = parseMasks(ConfigWith("masks", R"({"pods": ["[0]"]})"));
  ASSERT_TRUE(m.ok());
  json::Object o = json::DecodeText(pod)->AsObject();
  Error err = ApplyMasks(*m, "", "v1", "pods", o);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "object key 0 is not a string");

  struct Fail {
    const char* masks;
    const char* err;
  } fails[] = {
      {R"({"pods": "metadata"})", "invalid masks config: json: cannot unmarshal string into Go value of type []string"},
      {R"({"pods": ["a..b[_]"]})", nullptr},  // a parse error of the path itself
  };
  // Where err is null, only the failure is checked, not its text.
  for (const auto& f : fails) {
    auto r = parseMasks(ConfigWith("masks", f.masks));
    ASSERT_FALSE(r.ok()) << f.masks;
    if (f.err) {
      EXPECT_EQ(r.error().Message(), f.err);
    }
  }
}

TEST(NamespaceFilters, ParseAndCheck) {
  // "default" has its own entry; "kube-system" and the cluster-scoped "" fall to "*" and are
  // refused. Without a "*" entry, as in the empty map below, the answer is true.
  auto f = parseNamespaceFilters(ConfigWith("namespaces", R"({"*": false, "default": true})"));
  ASSERT_TRUE(f.ok());
  EXPECT_TRUE(CheckNamespace(*f, "default"));
  EXPECT_FALSE(CheckNamespace(*f, "kube-system"));
  EXPECT_FALSE(CheckNamespace(*f, ""));
  EXPECT_TRUE(CheckNamespace({}, "anything"));
  auto bad = parseNamespaceFilters(ConfigWith("namespaces", R"({"default": "yes"})"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "default is not a boolean");
}

TEST(Delete, PruneRemovesEmptyParents) {
  json::Object doc = json::DecodeText(R"({"pods":{"default":{"web-1":{}},"other":{"x":{}}},"nodes":{"a":{}}})")->AsObject();
  std::vector<references::Element> path{std::string("pods"), std::string("default"), std::string("web-1")};
  // Cutting "web-1" empties "default", which goes too; "pods" still holds "other" and stays.
  ASSERT_FALSE(deleteInMap(path, Error(), doc, true));
  EXPECT_EQ(doc.MarshalJSON(), R"({"nodes":{"a":{}},"pods":{"other":{"x":{}}}})");
  path = {std::string("pods"), std::string("other"), std::string("x")};
  // "x" was the last thing below "pods", so "other" and then "pods" go. "nodes" is off the path
  // and stays.
  ASSERT_FALSE(deleteInMap(path, Error(), doc, true));
  EXPECT_EQ(doc.MarshalJSON(), R"({"nodes":{"a":{}}})");
  // Without pruning the parents stay; a carried error comes back at once.
  json::Object keep = json::DecodeText(R"({"a":{"b":[{"c":1}]}})")->AsObject();
  path = {std::string("a"), std::string("b"), references::Wildcard{}, std::string("c")};
  ASSERT_FALSE(deleteInMap(path, Error(), keep, false));
  EXPECT_EQ(keep.MarshalJSON(), R"({"a":{"b":[{}]}})");
  // "c" is already gone, but pruning still works upwards: the empty object leaves the list, the
  // list leaves "a", and "a" leaves the root.
  ASSERT_FALSE(deleteInMap(path, Error(), keep, true) );
  EXPECT_EQ(keep.MarshalJSON(), R"({})");
  EXPECT_EQ(deleteInMap(path, Error::New("bad path"), keep, true).Message(), "bad path");
}

}  // namespace
}  // namespace tarqo::resources
