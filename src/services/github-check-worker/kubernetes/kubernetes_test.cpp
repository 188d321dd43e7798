/*
 * Runs the Kubernetes translator in both directions without a policy engine in between. YAML text
 * goes through Input and is compared, as JSON, with the expected admission reviews or error;
 * hand-written policy results go through Output and then Extract, and the findings are compared
 * list by list. The cases are tables, so a new behaviour is usually one more row. The last test
 * covers registration and calls Register itself before looking the names up.
 */
#include "services/github-check-worker/kubernetes/kubernetes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "rego/value/value_json.h"

namespace tarqo::kubernetes {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The inputs of a document, one line each.
std::string Input(const std::string& content) {
  // Errors are folded into the returned text behind "error: ", so one table can hold both good and
  // failing documents.
  auto v = k8sTranslator().Input("f.yaml", {"f.yaml", 0, 0, content}, {});
  if (!v.ok()) return "error: " + v.error().Message();
  std::string out;
  // The JSON is written without line breaks, so the number of lines equals the number of inputs.
  for (const rego::Value& in : *v) out += (out.empty() ? "" : "\n") + rego::ToJSON(in);
  return out;
}

TEST(Kubernetes, DocumentsBecomeAdmissionReviews) {
  // The JSON has its keys sorted, so within the request "kind", "namespace" and "object" fall
  // between "dryRun" and "operation". Head and tail are the constant text on either side of them.
  const std::string head = R"({"apiVersion":"admission.k8s.io/v1","kind":"AdmissionReview","request":{"dryRun":true,)";
  const std::string tail = R"("operation":"CREATE","userInfo":{"username":"tarqo-validate-check"}}})";
  struct Case {
    std::string content, want;
  };
  // The replica count is above the int64 maximum and must come through digit for digit. An
  // apiVersion with one slash splits into group and version, "v1" sets the version alone, and
  // "a/b/c" sets neither. Fields that are not text leave the review's own fields empty but stay
  // untouched in the object. YAML errors carry the file name, whereas a document of the wrong
  // shape gives an error without it.
  std::vector<Case> cases = {
      {"kind: Deployment\napiVersion: apps/v1\nmetadata: {name: a, namespace: prod}\nspec: {replicas: 12345678901234567890}",
       head + R"("kind":{"group":"apps","kind":"Deployment","version":"v1"},"namespace":"prod",)" +
           R"("object":{"apiVersion":"apps/v1","kind":"Deployment","metadata":{"name":"a","namespace":"prod"},)" +
           R"("spec":{"replicas":12345678901234567890}},)" + tail},
      {"apiVersion: v1\nkind: Pod", head + R"("kind":{"kind":"Pod","version":"v1"},"object":{"apiVersion":"v1","kind":"Pod"},)" + tail},
      {"apiVersion: a/b/c", head + R"("kind":{"kind":""},"object":{"apiVersion":"a/b/c"},)" + tail},
      {"apiVersion: 1\nkind: 2\nmetadata: {namespace: 3}",
       head + R"("kind":{"kind":""},"object":{"apiVersion":1,"kind":2,"metadata":{"namespace":3}},)" + tail},
      {R"({"kind": "Service", "metadata": {}})", head + R"("kind":{"kind":"Service"},"object":{"kind":"Service","metadata":{}},)" + tail},
      {"", head + R"("kind":{"kind":""},"object":null,)" + tail},
      {"- a\n- b", "error: json: cannot unmarshal array into Go value of type map[string]interface {}"},
      {"just text", "error: json: cannot unmarshal string into Go value of type map[string]interface {}"},
      {"a: [", "error: f.yaml: yaml: line 1: did not find expected node content"},
      {"a: [1", "error: f.yaml: yaml: line 1: did not find expected ',' or ']'"},
  };
  for (const Case& c : cases) EXPECT_EQ(Input(c.content), c.want) << c.content;
}

// Separators that the line split leaves in a document still start one of
// their own: each becomes an input, and none passes unread.
TEST(Kubernetes, EveryDocumentOfAPieceBecomesAnInput) {
  const std::string head = R"({"apiVersion":"admission.k8s.io/v1","kind":"AdmissionReview","request":{"dryRun":true,)";
  const std::string tail = R"("operation":"CREATE","userInfo":{"username":"tarqo-validate-check"}}})";
  // The expected review of a document that holds nothing but a kind, which must appear both in the
  // request and in the object.
  auto review = [&](const std::string& kind) {
    return head + R"("kind":{"kind":")" + kind + R"("},"object":{"kind":")" + kind + R"("},)" + tail;
  };
  struct Case {
    std::string content, want;
  };
  std::vector<Case> cases = {
      {"kind: A\r\n---\r\nkind: B\r\n", review("A") + "\n" + review("B")},
      {"kind: A\n--- # second\nkind: B", review("A") + "\n" + review("B")},
      {"kind: A\n---   \nkind: B\n---\t\nkind: C", review("A") + "\n" + review("B") + "\n" + review("C")},
      {"--- # first\nkind: A", review("A")},
      // Empty documents beside others are dropped, whatever the line ends.
      {"kind: A\r\n---\r\n---\r\nkind: B\r\n---\r\n", review("A") + "\n" + review("B")},
      {"# nothing but a comment", head + R"("kind":{"kind":""},"object":null,)" + tail},
      // One document that does not read fails the piece, wherever it is.
      {"kind: A\n...\nkind: B", "error: f.yaml: yaml: line 2: did not find expected <document start>"},
      {"kind: A\r\n---\r\n- b", "error: json: cannot unmarshal array into Go value of type map[string]interface {}"},
      {"kind: A\n--- # x\nb: [", "error: f.yaml: yaml: line 3: did not find expected node content"},
  };
  for (const Case& c : cases) EXPECT_EQ(Input(c.content), c.want) << c.content;
}

TEST(Kubernetes, ResultsGiveFailuresWarningsAndNotices) {
  struct Case {
    std::string result;
    bool mutating;
    std::vector<std::string> failures, warnings, notices;
  };
  // The outer "allowed" and "message" must not turn into findings; Extract reads the system and
  // the stacks alone. System entries come first, hence f1 before f2.
  const std::string outcome = R"({"outcome": {"allowed": false, "message": "ignored",
      "system": {"enforced": [{"allowed": false, "message": "f1"}, {"allowed": true, "message": "ok1"}],
                 "monitored": [{"message": "w1"}]},
      "stacks": {"s1": {"enforced": [{"allowed": true, "message": "ok2"}, {"allowed": false, "message": "f2"}],
                        "monitored": [{"message": "w2"}]}}}})";
  // The mutating flag changes only the notices: with it, the messages of allowed enforced
  // decisions, ok1 and ok2, are reported as well. Keys the record does not know, such as "enforce"
  // here, are ignored without an error and give empty findings.
  std::vector<Case> cases = {
      {outcome, false, {"f1", "f2"}, {"w1", "w2"}, {}},
      {outcome, true, {"f1", "f2"}, {"w1", "w2"}, {"ok1", "ok2"}},
      {R"({"decision": true})", false, {}, {}, {}},
      {R"({"outcome": {"system": {"enforce": [{"allowed": false, "message": "x"}]}}})", false, {}, {}, {}},
  };
  for (const Case& c : cases) {
    auto out = k8sTranslator().Output(*rego::ParseJSONValue(c.result), {});
    ASSERT_TRUE(out.ok()) << out.error().Message();
    worker::Findings f = (*out)->Extract(c.mutating);
    EXPECT_EQ(f.Failures, c.failures) << c.result;
    EXPECT_EQ(f.Warnings, c.warnings) << c.result;
    EXPECT_EQ(f.Notices, c.notices) << c.result;
  }
  // A known field of the wrong type fails in Output, so a malformed result cannot pass for one
  // without findings. The message spells out the path to the field.
  for (auto [result, message] : std::vector<std::pair<std::string, std::string>>{
           {"true", "json: cannot unmarshal bool into Go value of type k8sOutput"},
           {R"({"outcome": {"system": {"enforced": [{"allowed": "no"}]}}})",
            "json: cannot unmarshal string into Go struct field EnforcedDecision.outcome.system.enforced.allowed of type "
            "bool"}}) {
    auto out = k8sTranslator().Output(*rego::ParseJSONValue(result), {});
    ASSERT_FALSE(out.ok()) << result;
    EXPECT_EQ(out.error().Message(), message);
  }
}

// Each name needs its own lookup, since systems of either type are resolved by that exact string.
TEST(Kubernetes, RegistersBothTypeNames) {
  Register();
  EXPECT_TRUE(worker::GetTranslator("kubernetes").ok());
  EXPECT_TRUE(worker::GetTranslator("kubernetes:v2").ok());
}

}  // namespace
}  // namespace tarqo::kubernetes
