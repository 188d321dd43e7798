/*
 * Checks how ids become metadata and how descriptors grow by copying. Results are compared as
 * compact JSON with sorted metadata keys, so one string covers the whole descriptor, including
 * keys that must be missing.
 */
#include "authz/actions/actions.h"

#include <gtest/gtest.h>

#include "json/record.h"

namespace tarqo::authz::actions {
namespace {

// The metadata as compact JSON, keys sorted.
std::string Text(const APIDescriptor& d) { return *json::Encode(d); }

// The cases cover each known prefix, with and without a further part, then the ids that name no
// owner: a prefix without a slash, an unknown prefix and the empty id.
TEST(ParseID, NamesTheOwnerOfKnownPrefixes) {
  struct Case {
    std::string id, want;
  };
  for (const Case& c : std::vector<Case>{
           {"systems/abc/x", R"({"id":"systems/abc/x","system_id":"abc"})"},
           {"metadata/abc", R"({"id":"metadata/abc","system_id":"abc"})"},
           {"stacks/s1", R"({"id":"stacks/s1","stack_id":"s1"})"},
           {"libraries/l1/rules", R"({"id":"libraries/l1/rules","library_id":"l1"})"},
           {"systems", R"({"id":"systems"})"},
           {"global/x", R"({"id":"global/x"})"},
           {"", R"({"id":""})"},
       }) {
    EXPECT_EQ(*json::Encode(parseID(c.id)), c.want) << c.id;
  }
  EXPECT_EQ(EntityKeyForAPI("systems"), "system_id");
  // Only the part before the first slash decides, so a longer API path gives the same key.
  EXPECT_EQ(EntityKeyForAPI("stacks/x"), "stack_id");
  EXPECT_EQ(EntityKeyForAPI("libraries"), "library_id");
  EXPECT_EQ(EntityKeyForAPI("policies"), "");
}

TEST(APIDescriptor, WithIDAddsTheIdsAndLeavesTheOriginalAlone) {
  APIDescriptor systems = Create("systems");
  // A bare id has no prefix to parse; system_id comes from the entity key that Create set for
  // "systems".
  APIDescriptor d = systems.WithID("abc");
  EXPECT_EQ(Text(d), R"({"action":"create","API":"systems","metadata":{"id":"abc","system_id":"abc","workspace_id":"default"}})");
  // The descriptor that WithID was called on must keep its metadata, since callers may derive
  // several from one.
  EXPECT_EQ(Text(systems), R"({"action":"create","API":"systems","metadata":{"workspace_id":"default"}})");

  // "policies" has no entity key, so stack_id here comes from parsing the id alone.
  EXPECT_EQ(Text(Update("policies").WithID("stacks/s1")),
            R"({"action":"update","API":"policies","metadata":{"id":"stacks/s1","stack_id":"s1","workspace_id":"default"}})");
  EXPECT_EQ(Delete("policies").Action, "delete");

  APIDescriptor bare{"read", "policies", {}, ""};
  EXPECT_EQ(Text(bare), R"({"action":"read","API":"policies"})");
  // An empty file's value is absent, so no "config" key appears, while the variable is still
  // added.
  EXPECT_EQ(Text(bare.WithConfig(json::File().AsJson()).WithVar("n", json::Float(1))),
            R"({"action":"read","API":"policies","metadata":{"n":1}})");
  EXPECT_EQ(Text(bare.WithConfig(json::Bool(true))), R"({"action":"read","API":"policies","metadata":{"config":true}})");
}

TEST(APIDescriptor, WithIDsGivesOneDescriptorPerItem) {
  struct System {
    std::string id;
  };
  // The entity key is left empty on purpose of the check below: WithIDs has to work it out from
  // the API, or system_id would be missing.
  APIDescriptor read{"read", "systems", {{"workspace_id", json::String("default")}}, ""};
  auto ds = read.WithIDs<System>({{"a"}, {"b"}}, [](const System& s) { return s.id; });
  ASSERT_EQ(ds.size(), 2u);
  EXPECT_EQ(ds[0].Metadata.at("system_id").Text(), "a");
  EXPECT_EQ(ds[1].Metadata.at("system_id").Text(), "b");
  EXPECT_EQ(ds[1].Metadata.at("id").Text(), "b");
  // No items give no descriptors, not one for the base.
  EXPECT_TRUE(read.WithIDs<System>({}, [](const System& s) { return s.id; }).empty());
}

}  // namespace
}  // namespace tarqo::authz::actions
