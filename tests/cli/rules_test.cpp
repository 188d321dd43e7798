// get rule and create rule against the fake service.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "cli/run.h"
#include "fakes/service.h"
#include "rego/syntax/parser.h"

namespace tarqo::clitest {
namespace {

using fakes::FakeService;
using fakes::Reply;

constexpr const char* kPolicies = R"({"request_id": "r1", "result": {
  "library/v1/kubernetes/admission/storage": {
    "repository_unsafe_exact": {"library-snippet": {
      "title": "Images: Prohibit unsafe repositories",
      "description": "Require container images to come from allowed registries.",
      "schema": {"parameters": [
        {"name": "whitelist", "type": "object", "label": "Allowed registries by host", "required": true,
         "value": {"type": "set_of_strings"}},
        {"name": "mode", "type": "string", "label": "Matching", "items": ["exact", "prefix"], "default": "exact"}]}}}},
  "library/v1/kubernetes/admission/network": {
    "repository_unsafe_exact": {"library-snippet": {"title": "Network: Prohibit unsafe repositories"}},
    "ingress_hosts": {"library-snippet": {"title": "Ingresses: Restrict hosts", "description": "Hosts.",
      "schema": {"type": "object", "required": ["hosts"], "properties": {
        "hosts": {"type": "array", "uniqueItems": true, "description": "allowed hosts", "items": {"type": "string"}},
        "level": {"type": "string", "enum": ["low", "high"]},
        "limits": {"type": "object", "description": "per host", "additionalProperties": {"type": "number"}}}}}}},
  "library/v1/kubernetes/admission/images": {
    "latest_tag": {"library-snippet": {"title": "Images: Prohibit latest tag"}, "other": {"title": "x"}}},
  "global/systemtypes/terraform:2.0/library/policy/s3": {
    "bucket_public": {"library-snippet": {"title": "S3: Prohibit public buckets", "schema": {}}}}
}})";

class RulesTest : public ::testing::Test {
 protected:
  RulesTest() {
    home.WriteConfig("token: T0K\n");
    fake.On("GET", "/v1/policies", Reply{200, kPolicies});
    fake.On("GET", "/v1/system-types", Reply{200, R"({"result": [{"name": "kubernetes", "version": "1.0.0"}]})"});
  }
  RunResult Run(std::vector<std::string> args, const std::string& input = "") {
    return Tarqo(home, std::move(args), {{"TARQO_URL", fake.URL()}}, input);
  }
  FakeService fake;
  Home home;
};

TEST_F(RulesTest, GetRulesPrintsTheTable) {
  RunResult r = Run({"get", "rules"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "SYSTEM TYPE     ID                        TITLE\n"
            "terraform:2.0   bucket_public             S3: Prohibit public buckets\n"
            "kubernetes      ingress_hosts             Ingresses: Restrict hosts\n"
            "kubernetes      latest_tag                Images: Prohibit latest tag\n"
            "kubernetes      repository_unsafe_exact   Network: Prohibit unsafe repositories\n"
            "kubernetes      repository_unsafe_exact   Images: Prohibit unsafe repositories\n");
  EXPECT_EQ(r.err, "");
  auto reqs = fake.RequestsTo("GET", "/v1/policies");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].query, "metadata=library-snippet");
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer T0K");

  // A title is ignored when an id is given; a namespace narrows the list.
  r = Run({"get", "rule", "repository_unsafe_exact", "--title", "S3"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find("bucket_public"), std::string::npos);
  EXPECT_NE(r.out.find("Network: Prohibit"), std::string::npos);
  r = Run({"get", "rule", "--namespace", "library.v1.kubernetes.admission", "--title", "prohibit"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "SYSTEM TYPE   ID                        TITLE\n"
            "kubernetes    latest_tag                Images: Prohibit latest tag\n"
            "kubernetes    repository_unsafe_exact   Network: Prohibit unsafe repositories\n"
            "kubernetes    repository_unsafe_exact   Images: Prohibit unsafe repositories\n");
  r = Run({"get", "rule", "--system-type", "template.terraform:2.0", "-o", "json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            R"({"type":"library-snippet","path":"global/systemtypes/terraform:2.0/library/policy/s3","id":"bucket_public",)"
            R"("systemTypeName":"terraform","systemTypeTag":"2.0","namespace":["global","systemtypes","terraform:2.0",)"
            R"("library","policy","s3"],"title":"S3: Prohibit public buckets","schema":{}})"
            "\n");
  r = Run({"get", "rules", "--title", "ingresses", "-o", "yaml"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("id: ingress_hosts\n"), std::string::npos) << r.out;
}

TEST_F(RulesTest, GetRuleShowsOneRule) {
  RunResult r = Run({"get", "rule", "library.v1.kubernetes.admission.storage.repository_unsafe_exact"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "IMAGES: PROHIBIT UNSAFE REPOSITORIES\n"
            "Require container images to come from allowed registries.\n"
            "\n"
            "   SYSTEM TYPE: kubernetes \n"
            "   RULE ID:     library.v1.kubernetes.admission.storage.repository_unsafe_exact\n"
            "\n"
            "\n"
            "PARAMETERS\n"
            "----------\n"
            "NAME        TYPE     REQUIRED   DETAILS\n"
            "whitelist   object   true       Allowed registries by host\n"
            "mode        string   false      Matching\n");

  r = Run({"get", "rule", "ingress_hosts"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "INGRESSES: RESTRICT HOSTS\n"
            "Hosts.\n"
            "\n"
            "   SYSTEM TYPE: kubernetes \n"
            "   RULE ID:     library.v1.kubernetes.admission.network.ingress_hosts\n"
            "\n"
            "\n"
            "PARAMETERS\n"
            "----------\n"
            "KEY        TYPE     REQUIRED   DETAILS\n"
            "hosts      set                 allowed hosts\n"
            "hosts.#    string   true       \n"
            "level      string   false      \n"
            "limits     object   false      per host\n"
            "limits.*   number   false      \n");

  // Without parameters or properties only the header lines.
  r = Run({"get", "rule", "latest_tag"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "IMAGES: PROHIBIT LATEST TAG\n\n\n"
            "   SYSTEM TYPE: kubernetes \n"
            "   RULE ID:     library.v1.kubernetes.admission.images.latest_tag\n\n");

  // The title is upper-cased beyond ASCII.
  fake.On("GET", "/v1/policies", Reply{200, R"({"result": {"library/v1/x": {"\u00fcber": {"library-snippet": {
    "title": "\u00dcberpr\u00fcfung: Stra\u00dfe \u00e9t\u00e9"}}}}})"});
  r = Run({"get", "rule"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "\u00dcBERPR\u00dcFUNG: STRA\u00dfE \u00c9T\u00c9");
}

TEST_F(RulesTest, GetRuleFailures) {
  RunResult r = Run({"get", "rule", "nosuch"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: no rules found\n");

  fake.ClearRequests();
  r = Run({"get", "rule", "--namespace", "library[\"v1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Error: could not parse namespace \"library[\\\"v1\": namespace string parsing error: unterminated "
            "bracket sequence\n");
  EXPECT_TRUE(fake.Requests().empty());

  fake.On("GET", "/v1/policies", Reply{404, ""});
  r = Run({"get", "rules"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: failed to get rule(s): http GET policies request failed: resource not found\n");

  // An entry that cannot be read is skipped with a warning.
  fake.On("GET", "/v1/policies", Reply{200, R"({"result": {"library/v1/x": {"a": {"library-snippet": {"title": 1}},
                                                                            "b": {"library-snippet": {"title": "B"}}}}})"});
  r = Run({"get", "rules"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.rfind("WARNING: processing rules: failed to parse a: ", 0), 0u) << r.err;
  EXPECT_EQ(r.out, "B\n\n\n   SYSTEM TYPE: x \n   RULE ID:     library.v1.x.b\n\n");
}

TEST_F(RulesTest, CreateRuleWritesTheSnippet) {
  const std::string params = R"({"whitelist": {"hooli.com": {"gcr.io"}}})";
  const std::string want =
      "enforce[decision] {\n"
      "\tparameters := {\"whitelist\": {\"hooli.com\": {\"gcr.io\"}}}\n"
      "\tdata.library.v1.kubernetes.admission.storage.repository_unsafe_exact[message] with "
      "data.library.parameters as parameters\n"
      "\tdecision := {\"allowed\": false, \"message\": message}\n"
      "}\n\n";
  RunResult r = Run({"create", "rule", "library.v1.kubernetes.admission.storage.repository_unsafe_exact", "-t",
                     "enforce", "-p", params});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, want);
  EXPECT_EQ(r.err, "");

  // JSON has no sets: its arrays fill set parameters (as the help's example
  // does). An unquoted key is a Rego variable, no parameter name.
  r = Run({"create", "rule", "library.v1.kubernetes.admission.storage.repository_unsafe_exact", "-t", "enforce",
           "-p", R"({"whitelist": {"hooli.com": ["gcr.io", "gcr.io"]}})"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, want);
  r = Run({"create", "rule", "library.v1.kubernetes.admission.storage.repository_unsafe_exact", "-t", "enforce",
           "-p", R"({whitelist: {"hooli.com": []}})"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Error: generating snippet: invalid parameters: 2 errors occurred:\n"
            "\t* could not convert key whitelist into a string\n"
            "\t* \"whitelist\" is a required parameter\n");

  // -p wins over -f, even over a file that does not exist.
  r = Run({"create", "rule", "library.v1.kubernetes.admission.storage.repository_unsafe_exact", "-t", "enforce",
           "-f", "/nonexistent/params.json", "-p", params});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, want);

  // A file, and standard input with "-"; Rego objects do as well as JSON.
  std::ofstream(home.dir() + "/params.rego") << "{\n  \"whitelist\": {\n    \"hooli.com\": {\"gcr.io\"},\n  },\n}\n";
  r = Run({"create", "rule", "library.v1.kubernetes.admission.storage.repository_unsafe_exact", "-t", "enforce", "-f",
           "./sub/../params.rego"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The term keeps the lines it was written on.
  EXPECT_EQ(r.out,
            "enforce[decision] {\n"
            "\tparameters := {\n"
            "\t\t\"whitelist\": {\n"
            "\t\t\t\"hooli.com\": {\"gcr.io\"},\n"
            "\t\t},\n"
            "\t}\n"
            "\tdata.library.v1.kubernetes.admission.storage.repository_unsafe_exact[message] with "
            "data.library.parameters as parameters\n"
            "\tdecision := {\"allowed\": false, \"message\": message}\n"
            "}\n\n");
  r = Run({"create", "rule", "library.v1.kubernetes.admission.storage.repository_unsafe_exact", "-t", "ignore", "-f",
           "-"},
          R"({"whitelist": {}, "mode": "prefix"})");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("ignore[decision] {\n\tparameters := {\"whitelist\": {}, \"mode\": \"prefix\"}\n", 0), 0u)
      << r.out;

  // No parameters given: the defaults. The type is read in any case; none is monitor.
  struct Case {
    std::vector<std::string> flags;
    std::string head;
  };
  for (const Case& c : std::vector<Case>{{{"-t", "Enforce"}, "enforce"},
                                         {{"--enforcement-type", "MONITOR"}, "monitor"},
                                         {{"-t", "iGnOrE"}, "ignore"},
                                         {{}, "monitor"}}) {
    std::vector<std::string> args{"create", "rule", "library.v1.kubernetes.admission.storage.repository_unsafe_exact"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    r = Run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.head +
                         "[decision] {\n"
                         "\tparameters := {\"whitelist\": {}, \"mode\": \"exact\"}\n"
                         "\tdata.library.v1.kubernetes.admission.storage.repository_unsafe_exact[message] with "
                         "data.library.parameters as parameters\n"
                         "\tdecision := {\"allowed\": false, \"message\": message}\n"
                         "}\n\n");
  }
}

TEST_F(RulesTest, CreateRuleTakesTheDecisionFromTheSystemType) {
  fake.On("GET", "/v1/system-types/template.terraform:2.0",
          Reply{200, R"({"result": {"name": "terraform", "version": "2.0.0", "snippets": {"output_template":
                        {"policy": {"schema": {"decision": {"type": "object", "properties": {
                          "allowed": {"type": "boolean"}, "message": {"type": "string"},
                          "resource": {"type": "string", "default": "bucket"}}}}}}}}})"});
  RunResult r = Run({"create", "rule", "bucket_public", "-t", "enforce"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "enforce[decision] {\n"
            "\tdata.global.systemtypes[\"terraform:2.0\"].library.policy.s3.bucket_public[message]\n"
            "\tdecision := {\n"
            "\t\t\"allowed\": false,\n"
            "\t\t\"message\": message,\n"
            "\t\t\"resource\": \"bucket\",\n"
            "\t}\n"
            "}\n\n");
  EXPECT_EQ(fake.RequestsTo("GET", "/v1/system-types/template.terraform:2.0").size(), 1u);

  // Untagged rules use the newest version of their type; one without a
  // decision schema gets the default decision.
  fake.On("GET", "/v1/system-types",
          Reply{200, R"({"result": [
            {"name": "kubernetes", "version": "1.0.0", "snippets": {"output_template": {"policy": {"schema":
              {"decision": {"properties": {"old": {"type": "boolean"}}}}}}}},
            {"name": "kubernetes", "version": "1.2.0", "snippets": {"output_template": {"policy": {"schema":
              {"decision": {"properties": {"new": {"type": "boolean", "const": true}}}}}}}},
            {"name": "kubernetes", "version": "1.3.0-rc.1"},
            {"name": "kubernetes", "version": "x"},
            {"name": "kubernetes2", "version": "9.0.0"}]})"});
  r = Run({"create", "rule", "ingress_hosts"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\tdecision := {\n\t\t\"new\": true,\n\t}\n"), std::string::npos) << r.out;
  auto reqs = fake.RequestsTo("GET", "/v1/system-types");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].query, "all=true");

  fake.On("GET", "/v1/system-types", Reply{200, R"({"result": [{"name": "kubernetes", "version": "1.0.0"}]})"});
  r = Run({"create", "rule", "ingress_hosts", "-p", R"({"hosts": {"a"}})"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "monitor[decision] {\n"
            "\tparameters := {\"hosts\": {\"a\"}}\n"
            "\tdata.library.v1.kubernetes.admission.network.ingress_hosts[message] with "
            "data.library.parameters as parameters\n"
            "\tdecision := {\"allowed\": false, \"message\": message}\n"
            "}\n\n");

  fake.On("GET", "/v1/system-types", Reply{500, "down"});
  r = Run({"create", "rule", "ingress_hosts"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Error: generating snippet: could not create decision AST: could not get schema from decision schema "
            "provider: requesting all system types: http GET system-types request failed: internal error, try "
            "again: down\n");
}

// Every text from the service reaches the snippet as a Rego string
// literal: a byte-order mark in a namespace part or a decision default is
// written escaped, and the snippet parses.
TEST_F(RulesTest, SnippetsWriteTextsAsRegoStrings) {
  const std::string bom = "\xef\xbb\xbf";
  fake.On("GET", "/v1/policies", Reply{200, R"({"result": {"library/v1/kubernetes/odd)" + bom + R"(part": {
    "r": {"library-snippet": {"title": "Odd", "schema": {"decision": {"type": "object", "properties": {
      "allowed": {"type": "boolean"}, "message": {"type": "string"},
      "note": {"type": "string", "default": "a)" + bom + R"(b"}}}}}}}}})"});
  RunResult r = Run({"create", "rule", "r", "-t", "enforce"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "enforce[decision] {\n"
            "\tdata.library.v1.kubernetes[\"odd\\ufeffpart\"].r[message]\n"
            "\tdecision := {\n"
            "\t\t\"allowed\": false,\n"
            "\t\t\"message\": message,\n"
            "\t\t\"note\": \"a\\ufeffb\",\n"
            "\t}\n"
            "}\n\n");
  rego::ParserOptions v0;
  v0.version = rego::RegoVersion::V0;
  auto module = rego::ParseModule("snippet.rego", "package p\n\n" + r.out, v0);
  EXPECT_TRUE(module.ok()) << module.error().Message();
}

TEST_F(RulesTest, CreateRuleFailures) {
  fake.ClearRequests();
  for (std::vector<std::string> args : {std::vector<std::string>{"create", "rule"}, {"create", "rule", "  "}}) {
    RunResult r = Run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: must supply a valid rule ID argument or use interactive mode\n");
  }
  EXPECT_TRUE(fake.Requests().empty());

  // Any other enforcement type fails before the rules are read, also when the user could be asked.
  for (std::vector<std::string> args : {std::vector<std::string>{"create", "rule", "x", "-t", "X"},
                                        {"create", "rule", "-i", "-t", "enforced"}}) {
    RunResult r = Run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: unknown enforcement type \"" + args.back() +
                         "\": must be one of enforce, monitor, ignore\n");
    EXPECT_EQ(r.out, "");
  }
  EXPECT_TRUE(fake.Requests().empty());

  RunResult r = Run({"create", "rule", "nosuch"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: extracting rule using ID \"nosuch\": no rules found\n");

  r = Run({"create", "rule", "repository_unsafe_exact"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Error: extracting rule using ID \"repository_unsafe_exact\": multiple possible rules found\n\n"
            "Consider using a fully qualified rule ID:\n"
            "library.v1.kubernetes.admission.network.repository_unsafe_exact\n"
            "library.v1.kubernetes.admission.storage.repository_unsafe_exact\n\n");

  const std::string storage = "library.v1.kubernetes.admission.storage.repository_unsafe_exact";
  r = Run({"create", "rule", storage, "-p", R"({"colour": 1, "mode": "fuzzy"})"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Error: generating snippet: invalid parameters: 3 errors occurred:\n"
            "\t* unknown parameter \"colour\"\n"
            "\t* parameter \"mode\" was set to \"fuzzy\" but must be one of {exact, prefix}\n"
            "\t* \"whitelist\" is a required parameter\n");

  // A property outside its values is named by its place in the parameters.
  r = Run({"create", "rule", "ingress_hosts", "-p", R"({"hosts": {"a"}, "level": "mid"})"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Error: generating snippet: invalid properties: parameter \"level\" was set to \"mid\" but must be one of "
            "{low, high}\n");

  r = Run({"create", "rule", storage, "-p", "{not json"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("Error: parsing parameters: could not parse parameter string: ", 0), 0u) << r.err;

  r = Run({"create", "rule", storage, "-f", "missing.json"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Error: parsing parameters: could not read parameter file missing.json: open missing.json: no such file "
            "or directory\n");
}

// The interactive flow on a terminal: choose the rule, the enforcement type
// and every parameter.
TEST_F(RulesTest, CreateRuleInteractively) {
  RunResult r = TarqoOnPty(home, {"create", "rule", "-i"},
                           {{"Select a rule to use:", "j"},
                            {"Images: Prohibit unsafe repositories(library.v1.kubernetes.admission.storage)", "\r"},
                            {"How should this rule be enforced?", "\r"},
                            {"add new object key (leave blank to stop)", "hooli.com\r"},
                            {"add string (leave blank to stop)", "gcr.io\r"},
                            {"add string (leave blank to stop)", "\r"},
                            {"add new object key (leave blank to stop)", "\r"},
                            {"choose one:", "\r"}},
                           {{"TARQO_URL", fake.URL()}});
  std::string out;
  for (char c : r.out) {
    if (c != '\r') out += c;
  }
  ASSERT_EQ(r.status, 0) << out;
  EXPECT_NE(out.find("Gathering parameters...\n\nwhitelist: Allowed registries by host\n"), std::string::npos) << out;
  // Labels that end in a colon get no second one.
  EXPECT_EQ(out.find("::"), std::string::npos) << out;
  EXPECT_NE(out.find("choose one:\033[0m exact"), std::string::npos) << out;
  EXPECT_NE(out.find("enforce[decision] {\n"
                     "\tparameters := {\"whitelist\": {\"hooli.com\": {\"gcr.io\"}}, \"mode\": \"exact\"}\n"
                     "\tdata.library.v1.kubernetes.admission.storage.repository_unsafe_exact[message] with "
                     "data.library.parameters as parameters\n"
                     "\tdecision := {\"allowed\": false, \"message\": message}\n"
                     "}\n"),
            std::string::npos)
      << out;

  // get rule -i shows the chosen rule.
  r = TarqoOnPty(home, {"get", "rule", "-i"},
                 {{"Select a rule to show details for:", "\r"}}, {{"TARQO_URL", fake.URL()}});
  out.clear();
  for (char c : r.out) {
    if (c != '\r') out += c;
  }
  ASSERT_EQ(r.status, 0) << out;
  EXPECT_NE(out.find("IMAGES: PROHIBIT LATEST TAG\n"), std::string::npos) << out;
}

}  // namespace
}  // namespace tarqo::clitest
