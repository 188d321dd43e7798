/*
 * Checks the schema table at three levels: the order in which the embedded files are walked, the
 * table built from them, and the merge rules on small YAML texts. The first two tests depend on
 * the embedded files themselves, so adding, renaming or removing one can mean updating the
 * expected lists. The merge test passes its own files and needs no embedded data.
 */
#include "plugin/schema.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tarqo::plugin {
namespace {

using ::testing::ElementsAre;

// The order matters because a later file's schema wins. The root file comes last since its entry
// name sorts after the directories: "s3" stands before "swagger.yaml" as '3' is below 'w'.
TEST(Schemas, EmbeddedFilesInWalkOrder) {
  EXPECT_THAT(SchemaFiles(),
              ElementsAre("aws/ecr/swagger.yaml", "aws/swagger.yaml", "gcs/bundle/swagger.yaml",
                          "gcs/content/swagger.yaml", "git/blame/swagger.yaml", "git/content/swagger.yaml",
                          "git/rego/swagger.yaml", "git/swagger.yaml", "http/swagger.yaml", "kafka/swagger.yaml",
                          "kubernetes/resources/swagger.yaml", "ldap/swagger.yaml", "okta/swagger.yaml",
                          "policy-library/swagger.yaml", "rest/swagger.yaml", "s3/bundle/swagger.yaml",
                          "s3/common/swagger.yaml", "s3/content/swagger.yaml", "swagger.yaml"));
}

TEST(Schemas, ThePutRequestChoosesAmongTheMarkedSchemas) {
  ASSERT_FALSE(BuildSchemas());
  const auto& table = Schemas();
  auto put = table.find("datasources.v1.DatasourcesPutRequest");
  ASSERT_NE(put, table.end());
  json::Array oneOf = put->second.AsObject().Value("oneOf").AsArray();
  std::vector<std::string> refs;
  oneOf.ForEach([&](int64_t, const json::File& e) { refs.emplace_back(e.AsObject().Value("$ref").Text()); });
  // The references follow the walk order, not the byte order of the names, which would put
  // lower-case "okta" after "S3".
  EXPECT_THAT(refs, ElementsAre("#/components/schemas/datasources.v1.AWS.ECR", "#/components/schemas/datasources.v1.GCS.Bundle",
                                "#/components/schemas/datasources.v1.GCS.Content",
                                "#/components/schemas/datasources.v1.Git.Blame",
                                "#/components/schemas/datasources.v1.Git.Content",
                                "#/components/schemas/datasources.v1.Git.Rego", "#/components/schemas/datasources.v1.HTTP",
                                "#/components/schemas/datasources.v1.Kafka",
                                "#/components/schemas/datasources.v1.Kubernetes.Resources",
                                "#/components/schemas/datasources.v1.LDAP", "#/components/schemas/datasources.v1.okta",
                                "#/components/schemas/datasources.v1.PolicyLibrary",
                                "#/components/schemas/datasources.v1.Rest",
                                "#/components/schemas/datasources.v1.S3.Bundle",
                                "#/components/schemas/datasources.v1.S3.Content"));
  // Every reference leads to a schema of the table, and so does every allOf part.
  for (const std::string& ref : refs) {
    const std::string name = ref.substr(std::string("#/components/schemas/").size());
    auto schema = table.find(name);
    ASSERT_NE(schema, table.end()) << ref;
    schema->second.AsObject().Value("allOf").AsArray().ForEach([&](int64_t, const json::File& part) {
      json::Json target = part.AsObject().Value("$ref");
      // A part written inline has no "$ref" and is skipped; 21 is the length of
      // "#/components/schemas/".
      if (target) {
        EXPECT_EQ(table.count(std::string(target.Text()).substr(21)), 1u) << target.Text();
      }
    });
  }
  EXPECT_EQ(table.at("datasources.v1.Kubernetes.Resources").AsObject().Value("title").Text(), "kubernetes/resources");
}

TEST(Schemas, LaterFilesReplaceEarlierSchemas) {
  auto merged = MergeSchemas({
      {"a.yaml", "components:\n  schemas:\n    x:\n      x-datasource: false\n      title: first\n"},
      {"b.yaml", "components:\n  schemas:\n    x:\n      title: second\n    y:\n      x-datasource: true\n"},
      {"swagger.yaml", "components:\n  schemas:\n    datasources.v1.DatasourcesPutRequest:\n      type: object\n"},
  });
  ASSERT_TRUE(merged.ok()) << merged.error().Message();
  EXPECT_EQ(merged->at("x").AsObject().Value("title").Text(), "second");
  // x is offered although its mark was false and stood only in a.yaml, whose schema b.yaml
  // replaced: having the key is what counts, and a mark outlives the replacement. The put request
  // keeps its other member, "type".
  EXPECT_EQ(merged->at("datasources.v1.DatasourcesPutRequest").MarshalJSON(),
            R"({"oneOf":[{"$ref":"#/components/schemas/x"},{"$ref":"#/components/schemas/y"}],"type":"object"})");
  // An unclosed list makes the whole merge fail; no partial table comes back.
  EXPECT_FALSE(MergeSchemas({{"bad.yaml", "a: [1"}}).ok());
}

}  // namespace
}  // namespace tarqo::plugin
