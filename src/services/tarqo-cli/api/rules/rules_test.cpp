/*
 * Follows a library rule from metadata to snippet: references are written and parsed back,
 * metadata entries become Rule records, filters narrow them, and a rule's schema yields a decision
 * term or a snippet error. The list tests share the Meta() fixture, so adding an entry there
 * changes the counts and orders they expect, while the decision and snippet tests build bare rules
 * with WithSchema. Building a list from Meta() prints a warning for its malformed entry, which is
 * why those tests capture the standard error stream around the call. The last test drives the same
 * reading code through an HTTP request to a fake service.
 */
#include "services/tarqo-cli/api/rules/rules.h"

#include <gtest/gtest.h>

#include "fakes/service.h"
#include "services/tarqo-cli/api/client.h"
#include "utils/ferrors/ferrors.h"

namespace tarqo::rules {
namespace {

// An empty last adds no part, so {"a", "b"} gives a.b, and an empty namespace with "r" gives r
// without a leading dot. A part that is no plain identifier becomes a quoted string in brackets,
// with no dot before it, even in first place. Without the brackets the dot in terraform:2.0 would
// read as a separator.
TEST(Namespace, ReferencesDotIdentifiersAndBracketEverythingElse) {
  struct Case {
    Namespace ns;
    std::string last, want;
  } cases[] = {
      {{"library", "v1", "kubernetes"}, "r", "library.v1.kubernetes.r"},
      {{"global", "systemtypes", "terraform:2.0", "library", "x"}, "r", R"(global.systemtypes["terraform:2.0"].library.x.r)"},
      {{"a", "b"}, "", "a.b"},
      {{}, "r", "r"},
      {{}, "", ""},
      // Keywords, digits first, dashes, quotes, backslashes and control
      // characters can neither break nor change the reference.
      {{"a", "not", "1x", "a-b"}, "c\"]", R"(a["not"]["1x"]["a-b"]["c\"]"])"},
      {{"data", "x\\y", "t\tab\x01"}, "", R"(data["x\\y"]["t\tab\u0001"])"},
      {{"team-a", "x"}, "r", R"(["team-a"].x.r)"},
      {{"import"}, "", R"(["import"])"},
  };
  for (const auto& c : cases) EXPECT_EQ(Reference(c.ns, c.last), c.want) << c.want;
}

// Parsing is lenient about separators: empty parts are dropped, so both a..b. and a[""].b give two
// parts, and a doubled opening bracket or closing quote is tolerated. Inside quotes, dots and
// brackets are ordinary text, and a backslash makes the next character literal. The raw string
// "\n" holds a backslash and an n, so it reads as the letter n and not as a line break.
TEST(Namespace, FromStringReadsReferencesBack) {
  struct Case {
    std::string text;
    Namespace want;
  } cases[] = {
      {"library.v1.kubernetes", {"library", "v1", "kubernetes"}},
      {R"(global.systemtypes["terraform:2.0"])", {"global", "systemtypes", "terraform:2.0"}},
      {"a..b.", {"a", "b"}},
      {R"(a["x.y[z]"].b)", {"a", "x.y[z]", "b"}},
      {R"(a[["x"].b)", {"a", "x", "b"}},
      {R"(a["x""].b)", {"a", "x", "b"}},
      {R"(a["q\"uo\\te"])", {"a", "q\"uo\\te"}},
      {R"(a["\n"])", {"a", "n"}},
      {R"(a[""].b)", {"a", "b"}},
      {"", {}},
  };
  for (const auto& c : cases) {
    auto got = NamespaceFromString(c.text);
    // This has to stop the test on failure, because got is dereferenced on the next line and a
    // failed Result holds no value.
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.text;
  }
  // Whatever the parts hold, a reference reads back into them.
  for (const Namespace& ns : {Namespace{"a", "not", "1x", "a-b", "c\"]", "x\\y", "p.q[r]"}, Namespace{"-", "x"}}) {
    auto back = NamespaceFromString(Reference(ns));
    ASSERT_TRUE(back.ok()) << Reference(ns);
    EXPECT_EQ(*back, ns) << Reference(ns);
  }
}

// Indexes count bytes from zero, not characters. In a["é"x the é fills bytes 3 and 4 and the
// closing quote is byte 5, so x is reported at 6. The message still prints the offending character
// whole, as "found é" shows. Text that ends inside a bracket has no offending character, so that
// message carries no index.
TEST(Namespace, FromStringErrorPositions) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {"a[x]", "namespace string parsing error at index 2: expected a quote but found x"},
      {"ab.cd[ \"x\"]", "namespace string parsing error at index 6: expected a quote but found  "},
      {R"(a["x"y])", "namespace string parsing error at index 5: expected a closing bracket but found y"},
      {R"(a["x"].b["y"].)", ""},
      {R"(a["x"]["é"]ü)", ""},
      {"a[é]", "namespace string parsing error at index 2: expected a quote but found é"},
      {R"(a["é"x)", "namespace string parsing error at index 6: expected a closing bracket but found x"},
      {"a[", "namespace string parsing error: unterminated bracket sequence"},
      {R"(a["x)", "namespace string parsing error: unterminated bracket sequence"},
      {R"(a["x")", "namespace string parsing error: unterminated bracket sequence"},
      {R"(a["x\)", "namespace string parsing error: unterminated bracket sequence"},
  };
  for (const auto& c : cases) {
    auto got = NamespaceFromString(c.text);
    // An empty want marks text that must parse, such as a dot after the last bracket or a name
    // that directly follows one.
    if (c.want.empty()) {
      EXPECT_TRUE(got.ok()) << c.text;
      continue;
    }
    ASSERT_FALSE(got.ok()) << c.text;
    EXPECT_EQ(got.error().Message(), c.want) << c.text;
  }
}

// Prefixes and suffixes are compared by whole parts from the respective end. The empty namespace
// is a prefix and a suffix of the sample one, and a candidate longer than the namespace does not
// match.
TEST(Namespace, PrefixesAndSuffixes) {
  Namespace ns{"library", "v1", "kubernetes"};
  EXPECT_TRUE(HasPrefix(ns, {}));
  EXPECT_TRUE(HasSuffix(ns, {}));
  EXPECT_TRUE(HasPrefix(ns, {"library", "v1"}));
  EXPECT_FALSE(HasPrefix(ns, {"v1"}));
  EXPECT_TRUE(HasSuffix(ns, {"v1", "kubernetes"}));
  EXPECT_FALSE(HasSuffix(ns, {"library", "v1", "kubernetes", "x"}));
  EXPECT_TRUE(Equals(ns, {"library", "v1", "kubernetes"}));
  EXPECT_FALSE(Equals(ns, {"library", "v1"}));
  // A path, unlike a reference, keeps its empty parts: a//b/ has three slashes and so gives four
  // parts, two of them empty.
  EXPECT_EQ(NamespaceFromPath("a//b/"), (Namespace{"a", "", "b", ""}));
}

// Policy path, rule id and metadata key nest as in a real listing. The six readable rules fall
// under five ids, because repository_unsafe_exact occurs in two policies. "broken" holds an array
// where an object is needed, and the keys "library-snip" and "other" lack the full prefix, so
// these must add no rule.
PolicyMeta Meta() {
  return PolicyMeta{
      {"library/v1/kubernetes/admission/storage",
       {{"repository_unsafe_exact",
         {{"library-snippet", R"({"title": "Images: Prohibit unsafe repositories", "id": "ignored", "path": "ignored"})"},
          {"library-snip", R"({"title": "short key"})"},
          {"other", R"({"title": "other key"})"}}},
        {"broken", {{"library-snippet", R"(["not", "a", "rule"])"}}}}},
      {"library/v1/kubernetes/admission/network",
       {{"repository_unsafe_exact", {{"library-snippet", R"({"title": "Network copy"})"}}},
        {"ingress_hosts", {{"library-snippet/kubernetes:v2", R"({"title": "Ingresses: Restrict hosts"})"}}}}},
      {"global/systemtypes/terraform:2.0/library/policy",
       {{"bucket_public", {{"library-snippet", R"({"title": "S3: Public buckets"})"}}},
        {"bucket_tags", {{"library-snippet/terraform", R"({"title": "S3: Tags"})"}}},
        {"other_type", {{"library-snippet/aws", R"({"title": "Other"})"}}}}},
  };
}

TEST(RuleList, ReadsSnippetKeysGroupsByIdAndWarnsAboutBadEntries) {
  // Capturing has to begin before the list is built, since the warning is printed during that
  // call.
  testing::internal::CaptureStderr();
  RuleList list = NewRuleList(Meta());
  std::string err = testing::internal::GetCapturedStderr();
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // text after the prefix describes the JSON problem and is not fixed here.
  EXPECT_EQ(err.rfind("WARNING: processing rules: failed to parse broken: ", 0), 0u) << err;
  // The first line break is also the last byte, which proves that there is exactly one warning and
  // that it fits on one line.
  EXPECT_EQ(err.find('\n'), err.size() - 1) << err;

  // Counts ids, not rules: the two copies of repository_unsafe_exact share one entry, and "broken"
  // leaves none behind.
  ASSERT_EQ(list.size(), 5u);
  const auto& dup = list.at("repository_unsafe_exact");
  ASSERT_EQ(dup.size(), 2u);
  // Sorted by full reference: network before storage.
  EXPECT_EQ(dup[0].Title, "Network copy");
  EXPECT_EQ(dup[1].Title, "Images: Prohibit unsafe repositories");
  // The id and path come from the map keys of the listing. The members of the same names inside
  // the metadata say "ignored" and must not replace them.
  EXPECT_EQ(dup[1].ID, "repository_unsafe_exact");
  EXPECT_EQ(dup[1].Path, "library/v1/kubernetes/admission/storage");
  EXPECT_EQ(dup[1].Type, "library-snippet");
  EXPECT_EQ(dup[1].SystemTypeName, "kubernetes");
  EXPECT_EQ(dup[1].SystemTypeTag, "");
  EXPECT_EQ(dup[1].CallPath(), "library.v1.kubernetes.admission.storage.repository_unsafe_exact");

  // System types from keys and paths.
  const Rule& hosts = list.at("ingress_hosts")[0];
  EXPECT_EQ(hosts.SystemTypeName, "kubernetes");  // the library path wins over the key
  // The key is the plain "library-snippet", so the system type can come only from the path part
  // terraform:2.0, which is split at the colon into name and tag.
  const Rule& pub = list.at("bucket_public")[0];
  EXPECT_EQ(pub.SystemTypeName, "terraform");
  EXPECT_EQ(pub.SystemTypeTag, "2.0");
  EXPECT_EQ(pub.CallPath(), R"(global.systemtypes["terraform:2.0"].library.policy.bucket_public)");
  // The key names terraform without a tag, and the path supplies the missing 2.0.
  const Rule& tags = list.at("bucket_tags")[0];
  EXPECT_EQ(tags.SystemTypeName, "terraform");
  EXPECT_EQ(tags.SystemTypeTag, "2.0");
  // The key says aws while the path says terraform:2.0. The key's name is kept, and the path's tag
  // is not attached to it.
  const Rule& other = list.at("other_type")[0];
  EXPECT_EQ(other.SystemTypeName, "aws");
  EXPECT_EQ(other.SystemTypeTag, "");
}

TEST(RuleList, Filters) {
  testing::internal::CaptureStderr();
  RuleList all = NewRuleList(Meta());
  testing::internal::GetCapturedStderr();
  // Flattens a list into full references, by id in map order and then in each id's own sorted
  // order, so the results can be compared as plain vectors.
  auto ids = [](const RuleList& l) {
    std::vector<std::string> out;
    for (const auto& [id, rules] : l)
      for (const auto& r : rules) out.push_back(r.CallPath());
    return out;
  };
  EXPECT_EQ(ids(Filter(all, SystemTypeFilter("terraform"))),
            (std::vector<std::string>{R"(global.systemtypes["terraform:2.0"].library.policy.bucket_public)",
                                      R"(global.systemtypes["terraform:2.0"].library.policy.bucket_tags)"}));
  // The leading "template." is dropped before the name and tag are compared, so both rules of
  // terraform 2.0 remain.
  EXPECT_EQ(ids(Filter(all, SystemTypeFilter("template.terraform:2.0"))).size(), 2u);
  EXPECT_EQ(ids(Filter(all, SystemTypeFilter("terraform:1.0"))).size(), 0u);
  // ingress_hosts was found under a key ending in kubernetes:v2, but its system type was taken
  // from the library path, which has no tag. Asking for v2 therefore finds nothing.
  EXPECT_EQ(ids(Filter(all, SystemTypeFilter("kubernetes:v2"))).size(), 0u);
  // The two copies of repository_unsafe_exact and ingress_hosts; a filter without a tag accepts
  // rules whether or not they carry one.
  EXPECT_EQ(ids(Filter(all, SystemTypeFilter("kubernetes"))).size(), 3u);

  EXPECT_EQ(ids(Filter(all, IdFilter("repository_unsafe_exact"))).size(), 2u);
  EXPECT_EQ(ids(Filter(all, IdFilter("library.v1.kubernetes.admission.storage.repository_unsafe_exact"))),
            (std::vector<std::string>{"library.v1.kubernetes.admission.storage.repository_unsafe_exact"}));
  // Leaving out the leading "library" gives no match, because the namespace has to agree in full
  // and not just at its end.
  EXPECT_EQ(ids(Filter(all, IdFilter("v1.kubernetes.admission.storage.repository_unsafe_exact"))).size(), 0u);
  // This reference cannot be parsed. The filter has no way to return an error, so it matches no
  // rule.
  EXPECT_EQ(ids(Filter(all, IdFilter("a["))).size(), 0u);
  EXPECT_EQ(ids(Filter(all, IdFilter(""))).size(), 0u);

  EXPECT_EQ(ids(Filter(all, TitleFilter("s3:"))).size(), 2u);
  // Case is folded beyond ASCII, as Go's strings.ToLower does.
  Rule accented;
  accented.Title = "\u00c9COLE: R\u00e8gles";
  EXPECT_TRUE(TitleFilter("\u00e9cole: r\u00c8GLES")(accented));
  EXPECT_FALSE(TitleFilter("ecole")(accented));
  // Goes by the namespace and not by the system type, so the aws rule below global/systemtypes
  // counts as well.
  EXPECT_EQ(ids(Filter(all, PackagePrefixFilter({"global", "systemtypes"}))).size(), 3u);

  // Filters given to the list must all pass.
  testing::internal::CaptureStderr();
  // The first filter leaves the two bucket rules and the second keeps one of them, so a list that
  // applied just one filter would show a different result.
  RuleList both = NewRuleList(Meta(), {SystemTypeFilter("terraform"), TitleFilter("tags")});
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(ids(both), (std::vector<std::string>{R"(global.systemtypes["terraform:2.0"].library.policy.bucket_tags)"}));
}

TEST(RuleList, SingleRuleMessages) {
  testing::internal::CaptureStderr();
  RuleList all = NewRuleList(Meta());
  testing::internal::GetCapturedStderr();

  auto none = SingleRule(RuleList{}, true);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(), "no rules found");
  // Callers can recognise an empty result by this error value instead of comparing message text.
  // The message for several rules does not match it, as checked further down.
  EXPECT_TRUE(Is(none.error(), ErrNoRulesFound()));

  RuleList two = Filter(all, IdFilter("repository_unsafe_exact"));
  auto plain = SingleRule(two, false);
  ASSERT_FALSE(plain.ok());
  EXPECT_EQ(plain.error().Message(), "multiple possible rules found");
  auto qualified = SingleRule(two, true);
  ASSERT_FALSE(qualified.ok());
  // The candidates follow in list order, one to a line with a line break after the last, so
  // network comes before storage as in the sorted list.
  EXPECT_EQ(qualified.error().Message(),
            "multiple possible rules found\n\nConsider using a fully qualified rule ID:\n"
            "library.v1.kubernetes.admission.network.repository_unsafe_exact\n"
            "library.v1.kubernetes.admission.storage.repository_unsafe_exact\n");
  EXPECT_FALSE(Is(qualified.error(), ErrNoRulesFound()));

  // Two ids with one rule each are several rules too.
  auto ids = SingleRule(Filter(all, SystemTypeFilter("terraform")), true);
  ASSERT_FALSE(ids.ok());
  // The line break in the searched text ensures that the id ends its line, as the last part of a
  // full reference.
  EXPECT_NE(ids.error().Message().find("bucket_public\n"), std::string::npos);

  auto one = SingleRule(Filter(all, IdFilter("ingress_hosts")), true);
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one->Title, "Ingresses: Restrict hosts");
}

// The schema is held as the text it was read from, including spaces and member order. Encoding
// removes the spaces but leaves z before a, so a parsed and re-sorted copy would fail here. The
// system type name "x" is not in the metadata; it is derived from the path library/v1/x.
TEST(Rule, JSONKeepsTheSchemaAsWrittenAndLeavesEmptyKeysOut) {
  auto r = NewRule("library/v1/x", "r", "library-snippet",
                   R"({"title": "T", "schema": {"z": 1, "a": [true, null]},
                       "policy": {"rule": {"type": "rego", "value": "{{this}}[m]"}}})");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->Schema.Text, R"({"z": 1, "a": [true, null]})");
  auto text = EncodeRule(*r);
  ASSERT_TRUE(text.ok()) << text.error().Message();
  EXPECT_EQ(*text,
            R"({"type":"library-snippet","path":"library/v1/x","id":"r","systemTypeName":"x","namespace":["library","v1","x"],)"
            R"("title":"T","schema":{"z":1,"a":[true,null]},"policy":{"rule":{"type":"rego","value":"{{this}}[m]"}}})");
  EXPECT_EQ(r->CallTemplate().Value, "{{this}}[m]");
  Rule bare;
  // Empty members are omitted, including type, path and id, so a default Rule encodes as an empty
  // object.
  EXPECT_EQ(*EncodeRule(bare), "{}");
  EXPECT_EQ(bare.CallTemplate().Type, "rego");
  EXPECT_EQ(bare.CallTemplate().Value, "{{this}}[message]");

  // A title that is a number makes the whole entry fail. The message names the rule id r, not the
  // path p.
  auto bad = NewRule("p", "r", "library-snippet", R"({"title": 5})");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message().rfind("failed to parse r: ", 0), 0u) << bad.error().Message();
}

// Fills in just an id, a namespace and the schema text, without going through NewRule. Policy
// stays unset, so the default call template applies to the snippets made from it.
Rule WithSchema(const std::string& schema) {
  Rule r;
  r.ID = "r";
  r.Namespace = {"library", "v1", "x"};
  r.Schema.Text = schema;
  return r;
}

// Turns a failure into text as well, so that a case can compare one string whether a term or an
// error is expected.
std::string DecisionText(const Rule& r) {
  auto t = r.Decision();
  if (!t.ok()) return "error: " + t.error().Message();
  return t->String();
}

// In the oneOf case, the second alternative requires denied first, so denied is left out. allowed
// comes second there and stays, and alternatives with an empty or missing required list remove
// nothing. allowed has no const and becomes false, while message remains the Rego variable despite
// its const "ignored". A property without a type gives an empty string, and an array with
// uniqueItems gives an empty set.
TEST(Decision, SchemaForms) {
  // The provider returns a whole document with the member "decision", not the bare list of items.
  DecisionSchemaProvider provider = [](const Rule&) -> Result<std::optional<std::string>> {
    return std::optional<std::string>(R"({"decision": [{"type": "rego", "key": "k", "value": "1"}]})");
  };
  // No schema: the default, whatever the provider says.
  EXPECT_EQ(DecisionText(WithSchema("").WithDefaultDecisionSchemaProvider(provider)),
            R"({"allowed": false, "message": message})");
  // A schema without a decision asks the provider, or takes the default.
  EXPECT_EQ(DecisionText(WithSchema("{}").WithDefaultDecisionSchemaProvider(provider)), R"({"k": 1})");
  EXPECT_EQ(DecisionText(WithSchema("{}")), R"({"allowed": false, "message": message})");
  // Its own decision wins over the provider.
  EXPECT_EQ(DecisionText(WithSchema(R"({"decision": {"properties": {"allowed": {"type": "boolean", "const": true}}}})")
                             .WithDefaultDecisionSchemaProvider(provider)),
            R"({"allowed": true})");
  // oneOf: the first required name of every alternative but the first is left out.
  EXPECT_EQ(DecisionText(WithSchema(R"({"decision": {
      "oneOf": [{"required": ["allowed"]}, {"required": ["denied", "allowed"]}, {"required": []}, {}],
      "properties": {"allowed": {"type": "boolean"}, "denied": {"type": "boolean", "const": true},
                     "message": {"type": "string", "const": "ignored"}, "n": {"type": "number", "default": 1.5},
                     "s": {}, "set": {"type": "array", "uniqueItems": true}}}})")),
            R"({"allowed": false, "message": message, "n": "1.5", "s": "", "set": set()})");
  EXPECT_EQ(DecisionText(WithSchema(R"({"decision": "x"})")),
            "error: could not unmarshal decision schema: unknown decision schema type: String");
  // An explicit null is not the same as a missing member: {} falls back to the default decision,
  // whereas null is an unknown kind of schema and fails.
  EXPECT_EQ(DecisionText(WithSchema(R"({"decision": null})")),
            "error: could not unmarshal decision schema: unknown decision schema type: Null");
  EXPECT_EQ(DecisionText(WithSchema(R"({"decision": true})")),
            "error: could not unmarshal decision schema: unknown decision schema type: True");
  EXPECT_EQ(DecisionText(WithSchema(R"({"decision": [{"type": "magic"}]})")),
            "error: could not unmarshal decision schema: unknown decision item type \"magic\"");
  // An item's value is Rego source, and a lone brace does not parse. Just the start of the message
  // is compared, because the rest depends on the parser.
  EXPECT_EQ(DecisionText(WithSchema(R"({"decision": [{"type": "rego", "key": "k", "value": "{"}]})")).rfind(
                "error: ", 0),
            0u);
  std::string badItem = DecisionText(WithSchema(R"({"decision": [{"type": "toggle", "toggles": 3}]})"));
  EXPECT_EQ(badItem.rfind("error: could not unmarshal decision schema: could not unmarshal decision item type \"toggle\": ", 0),
            0u)
      << badItem;
  // An error from the provider must reach the caller with its context and must not fall back to
  // the default decision.
  DecisionSchemaProvider failing = [](const Rule&) -> Result<std::optional<std::string>> {
    return Error::New("boom");
  };
  EXPECT_EQ(DecisionText(WithSchema("{}").WithDefaultDecisionSchemaProvider(failing)),
            "error: could not get schema from decision schema provider: boom");
}

TEST(Decision, Toggles) {
  RuleDecisionToggle t;
  t.Label = "Outcome";
  EXPECT_EQ(t.Key(), "");
  EXPECT_EQ(t.Value(), "");
  EXPECT_EQ(t.CurrentToggle(), nullptr);
  // Filling Toggles is enough to get a current toggle, since the current index starts at 0.
  t.Toggles = {{"denied", true, "Deny"}, {"warned", false, "Warn"}};
  EXPECT_EQ(t.Key(), "denied");
  EXPECT_EQ(t.Value(), "true");
  // An Error converts to true when it holds a failure, so false here means that the switch
  // succeeded.
  EXPECT_FALSE(t.Toggle("warned"));
  EXPECT_EQ(t.Key(), "warned");
  EXPECT_EQ(t.Value(), "false");
  // A failed switch leaves the selection alone, so the current toggle is still "Warn" afterwards.
  // The message quotes the entry's label and the unknown key.
  Error err = t.Toggle("nope");
  EXPECT_EQ(err.Message(), "could not toggle \"Outcome\": toggle key \"nope\" not found");
  EXPECT_EQ(t.CurrentToggle()->Label, "Warn");
}

// Failures surface in two places. Snippet rejects a bad enforcement type, an unreadable schema and
// unsuitable parameters, while the call template is not examined until Output. The template cases
// therefore obtain a snippet successfully first.
TEST(Snippet, Failures) {
  Rule r = WithSchema(R"({"parameters": [{"name": "n", "type": "number", "required": true}]})");
  EXPECT_EQ(ValidateEnforcementType("Enforce").Message(), "unknown enforcement type \"Enforce\"");
  EXPECT_FALSE(ValidateEnforcementType("ignore"));
  auto s = r.Snippet("Enforce", std::nullopt);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Message(), "invalid enforcement type: unknown enforcement type \"Enforce\"");
  s = r.Snippet("enforce", rego::ObjectTerm({{rego::StringTerm("n"), rego::StringTerm("x")}}));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Message(), "invalid parameters: n should be a number");
  // set_of_numbers is known as the value type of an object parameter but not as a parameter type
  // of its own, so reading the schema already fails.
  s = WithSchema(R"({"parameters": [{"name": "n", "type": "set_of_numbers"}]})").Snippet("enforce", std::nullopt);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Message(),
            "could not get rule schema: getting parameters from schema: parsing parameter list: unknown parameter type "
            "\"set_of_numbers\"");
  // With no parameters given, the snippet needs default values, and a boolean property has none to
  // offer.
  s = WithSchema(R"({"type": "boolean", "title": "flag"})").Snippet("enforce", std::nullopt);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Message(),
            "could not create AST for default properties: \"flag\" is an unknown basic property type: boolean");
  s = WithSchema(R"({"type": "object", "properties": {"a": {"type": "string"}}})")
          .Snippet("enforce", rego::ArrayTerm({}));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Message(), "invalid properties: parameters should be an object");

  Rule custom;
  custom.ID = "r";
  custom.Namespace = {"a"};
  custom.Policy = RulePolicy{{"wasm", "{{this}}"}};
  auto snippet = custom.Snippet("monitor", std::nullopt);
  ASSERT_TRUE(snippet.ok()) << snippet.error().Message();
  auto out = snippet->Output();
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().Message(),
            "could not set snippet path: \"a.r\" declares a policy template type of \"wasm\" -- the only supported "
            "type is \"rego\"");
  // Once {{this}} is replaced by a.r the call reads a.r[ x, whose bracket is not closed, so it
  // cannot be parsed as Rego.
  custom.Policy = RulePolicy{{"rego", "{{this}}[ x"}};
  out = custom.Snippet("monitor", std::nullopt)->Output();
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().Message().rfind("could not set snippet path: could not parse rule call AST: ", 0), 0u);
}

TEST(GetRules, AsksForLibrarySnippetsAndReadsTheListing) {
  fakes::FakeService svc;
  svc.On("GET", "/v1/policies",
         fakes::Reply(200, R"({"result": {"library/v1/x": {"r": {"library-snippet": {"title": "T",
                              "schema": {"b": 1, "a": 2}}}}}})"));
  auto client = api::Client::New(svc.URL());
  ASSERT_TRUE(client.ok());
  auto list = GetRules(client->WithToken(Background(), "t"));
  ASSERT_TRUE(list.ok()) << list.error().Message();
  ASSERT_EQ(list->size(), 1u);
  // The nested schema keeps its spacing and has b before a, so decoding the listing must cut out
  // the original text and not write it anew.
  EXPECT_EQ(list->at("r")[0].Schema.Text, R"({"b": 1, "a": 2})");
  // The recorded requests are read before the next calls, which would add to the count of one.
  auto reqs = svc.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].query, "metadata=library-snippet");

  // Setting the route again replaces its reply, so the same client meets a list where an object is
  // needed and then a server error.
  svc.On("GET", "/v1/policies", fakes::Reply(200, R"({"result": []})"));
  list = GetRules(client->WithToken(Background(), "t"));
  ASSERT_FALSE(list.ok());
  EXPECT_EQ(list.error().Message().rfind("could not unmarshal policy meta: ", 0), 0u) << list.error().Message();

  svc.On("GET", "/v1/policies", fakes::Reply(500, "down"));
  list = GetRules(client->WithToken(Background(), "t"));
  ASSERT_FALSE(list.ok());
  // The response body "down" is appended to the message, so the service's own explanation is not
  // lost.
  EXPECT_EQ(list.error().Message(), "http GET policies request failed: internal error, try again: down");
}

}  // namespace
}  // namespace tarqo::rules
