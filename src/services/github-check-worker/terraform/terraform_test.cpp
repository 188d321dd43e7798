/*
 * Covers the Terraform translator from source text to policy input and from policy result to
 * findings, with tables of cases and no policy engine. The path matters as much as the content in
 * the input cases, because its ending chooses the parser and whether a plan is built. Expected
 * inputs are compact JSON with sorted keys, so any change in the produced structure shows up as a
 * text difference.
 */
#include "services/github-check-worker/terraform/terraform.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "rego/value/value_json.h"

namespace tarqo::terraform {
namespace {

// The inputs of a document, one line each.
std::string Input(const std::string& path, const std::string& content) {
  // The path is passed both as the argument and inside the document; the translator goes by the
  // argument and takes only the content from the document.
  auto v = tfTranslator().Input(path, {path, 0, 0, content}, {});
  if (!v.ok()) return "error: " + v.error().Message();
  std::string out;
  for (const rego::Value& in : *v) out += (out.empty() ? "" : "\n") + rego::ToJSON(in);
  return out;
}

TEST(Terraform, SourcesBecomePlansAndJSONPassesThrough) {
  // In key order "resource_changes" lies between the two version fields, so the expected changes
  // go between plan and tail.
  const std::string plan = R"({"format_version":"1.1","resource_changes":[)";
  const std::string tail = R"(],"terraform_version":"1.3.8"})";
  struct Case {
    std::string path, content, want;
  };
  // Two blocks with the same type and name decode into one list, and only the first, x = 1,
  // reaches the plan. The empty list "c" adds no change, while "b" given as an object instead of a
  // list leaves the value as it was. Expressions are evaluated on decoding, so 1 + 2 arrives as 3.
  // README has no ending, hence the empty parser name in its error. In the "---" row the first
  // value takes 8 bytes and the line break 2, so the dashes fill offsets 10 to 12 and the error
  // points just past them.
  std::vector<Case> cases = {
      {"infra/main.tf", "resource \"aws_s3_bucket\" \"logs\" {\n  bucket = \"logs\"\n  acl = \"private\"\n}\n",
       plan + R"({"address":"aws_s3_bucket.logs","change":{"after":{"acl":"private","bucket":"logs"}},)" +
           R"("name":"logs","type":"aws_s3_bucket"})" + tail},
      {"main.TF", "resource \"a\" \"b\" {\n  n = 1 + 2\n}\n", R"({"resource":{"a":{"b":[{"n":3}]}}})"},
      {"vars.tf", "variable \"region\" {\n  default = \"eu\"\n}\n", R"({"variable":{"region":[{"default":"eu"}]}})"},
      {"main.tf", "resource \"a\" \"b\" {\n  x = 1\n}\nresource \"a\" \"b\" {\n  x = 2\n}\n",
       plan + R"({"address":"a.b","change":{"after":{"x":1}},"name":"b","type":"a"})" + tail},
      {"main.tf.json", R"({"resource": {"a": {"b": [{"x": 1}], "c": []}}})",
       plan + R"({"address":"a.b","change":{"after":{"x":1}},"name":"b","type":"a"})" + tail},
      {"odd.tf.json", R"({"resource": {"a": {"b": {"x": 1}}}})", R"({"resource":{"a":{"b":{"x":1}}}})"},
      {"plan.json", R"({"format_version": "1.2", "resource_changes": []})",
       R"({"format_version":"1.2","resource_changes":[]})"},
      {"plan.json", "null", "error: unable to parse plan.json"},
      {"values.yaml", "a: 1", "error: unknown or ignored parser: yaml"},
      {"state.tfstate", "{}", "error: unknown or ignored parser: tfstate"},
      {"README", "x", "error: unknown or ignored parser: "},
      // A piece the separator lines left whole is never read in part: its
      // values each become an input, and what does not read is refused.
      {"plan.json", "{\"a\": 1}\n{\"b\": 2}\n", "{\"a\":1}\n{\"b\":2}"},
      {"plan.json", "{\"a\": 1}\r\n---\r\n{\"b\": 2}", "error: json: decode error: json: invalid number \"---\" at offset 13"},
      {"main.tf.json", "{\"resource\": {\"a\": {\"b\": [{\"x\": 1}]}}} null", "error: unable to parse main.tf.json"},
      {"main.tf", "resource \"a\" \"b\" {}\n--- # second\nresource \"c\" \"d\" {}\n",
       "error: hcl2: convert to bytes: 2:1: expected an attribute or block definition, found \"-\""},
  };
  for (const Case& c : cases) EXPECT_EQ(Input(c.path, c.content), c.want) << c.path;
}

TEST(Terraform, ResultsReadEnforceAndMonitorForTheSystem) {
  struct Case {
    std::string result;
    bool mutating;
    std::vector<std::string> failures, warnings, notices;
  };
  // The system uses "enforce" and "monitor" while the stacks use "enforced" and "monitored"; both
  // spellings appear here so that each is read in its own place.
  const std::string outcome = R"({"allowed": true, "outcome": {"allow": true, "reason": {"x": ["y"]},
      "decisions": {"enforce": [{"allowed": false, "message": "f1"}, {"allowed": true, "message": "ok1"}],
                    "monitor": [{"message": "w1"}]},
      "stacks": {"s": {"enforced": [{"allowed": false, "message": "f2"}], "monitored": [{"message": "w2"}]}}}})";
  // Mutating adds ok1 alone, since the stack has no allowed enforced decision. "enforced" under
  // the system's decisions is an unknown key and yields nothing, and an empty result is valid and
  // gives no findings.
  std::vector<Case> cases = {
      {outcome, false, {"f1", "f2"}, {"w1", "w2"}, {}},
      {outcome, true, {"f1", "f2"}, {"w1", "w2"}, {"ok1"}},
      {R"({"outcome": {"decisions": {"enforced": [{"allowed": false, "message": "x"}]}}})", false, {}, {}, {}},
      {R"({})", false, {}, {}, {}},
  };
  for (const Case& c : cases) {
    auto out = tfTranslator().Output(*rego::ParseJSONValue(c.result), {});
    ASSERT_TRUE(out.ok()) << out.error().Message();
    worker::Findings f = (*out)->Extract(c.mutating);
    EXPECT_EQ(f.Failures, c.failures) << c.result;
    EXPECT_EQ(f.Warnings, c.warnings) << c.result;
    EXPECT_EQ(f.Notices, c.notices) << c.result;
  }
  // A result that is not an object has to fail in Output instead of reading as one without
  // findings.
  auto out = tfTranslator().Output(rego::Value::Bool(false), {});
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().Message(), "json: cannot unmarshal bool into Go value of type tfOutput");
  // Registration is done explicitly here, just before the lookup that depends on it.
  Register();
  EXPECT_TRUE(worker::GetTranslator("template.terraform:2.0").ok());
}

}  // namespace
}  // namespace tarqo::terraform
