// Template values, parameter typing, the type's renderer and its functions,
// typed settings values and tokens.
#include <gtest/gtest.h>

#include "json/decode.h"
#include "services/systems/configurator/templates/templates_testing.h"

namespace tarqo::templates {
namespace {

using testing::LoadPackage;
using testing::Status;
using testing::Tenant;

// Parses a JSON literal for a test. Text that does not parse records a failed expectation, and the
// default Json comes back, so the test runs on instead of crashing on an empty result.
json::Json J(std::string_view text) {
  auto j = json::DecodeText(text);
  EXPECT_TRUE(j.ok()) << text;
  return j.ok() ? *j : json::Json();
}

// Builds a type by hand, with no package and no init call, so the manifest texts and their parsed
// twins (Version, APIVersion) have to be set in pairs here. The parse result is dereferenced
// unchecked, so apiVersion must be a valid semantic version.
SystemType Type(std::string apiVersion, std::string prototype = "") {
  SystemType st;
  st.Manifest.Name = "t";
  st.Manifest.Version = "1.0.3";
  st.Version = *semver::Parse("1.0.3");
  st.Manifest.APIVersion = apiVersion;
  st.APIVersion = *semver::Parse(apiVersion);
  st.Manifest.Prototype = std::move(prototype);
  return st;
}

// Folds both outcomes into one string: the rendered text, or "ERROR " followed by the message.
// That lets one column of a table hold expected successes and expected failures alike.
std::string Render(const SystemType& st, std::string_view text, const TemplateParameters& p, const Context& ctx = Tenant()) {
  auto r = st.RenderTemplate(ctx, text, p);
  return r.ok() ? *r : "ERROR " + r.error().Message();
}

TEST(TemplateParameters, BaseValues) {
  const struct {
    const char *api, *prototype, *want;
  } cases[] = {
      {"1.0.0-rc.1", "", "t|template.t:1.0|1.0.3|acme|<no value>|<no value>|<no value>|<no value>"},
      {"1.0.0", "", "t|template.t:1.0|1.0.3|acme|global.systemtypes[\"t:1.0\"]|global/systemtypes/t:1.0|<no value>|<no value>"},
      {"1.0.0", "template.terraform:1.0",
       "t|template.t:1.0|1.0.3|acme|global.systemtypes[\"t:1.0\"]|global/systemtypes/t:1.0|global.systemtypes[\"t:1.0\"]|"
       "global.systemtypes[\"terraform:1.0\"]"},
      {"1.0.0", "kubernetes",
       "t|template.t:1.0|1.0.3|acme|global.systemtypes[\"t:1.0\"]|global/systemtypes/t:1.0|global.systemtypes[\"t:1.0\"]|"},
  };
  for (const auto& c : cases) {
    SystemType st = Type(c.api, c.prototype);
    EXPECT_EQ(Render(st, "{{.Name}}|{{.TypeName}}|{{.Version}}|{{.Tenant}}|{{.TypeLib}}|{{.TypeLibPath}}|{{.TypeLibBase}}|"
                         "{{.TypeLibBasePath}}",
                     st.TemplateParameters(Tenant())),
              c.want)
        << c.api << " " << c.prototype;
  }
  // A context without a tenant gives no "Tenant" key (and no error here).
  SystemType st = Type("1.0.0");
  EXPECT_EQ(st.TemplateParameters(Context()).values().Find("Tenant"), nullptr);

  // With every input empty, OPADocs is still "v", because the prefix is put on whatever version
  // text there is.
  EXPECT_EQ(AgentVersionsOf("", "", "", ""), (std::map<std::string, std::string>{
                                                  {"Datasources", ""}, {"OPA", ""}, {"OPADocs", "v"}, {"OPAEnvoy", ""}, {"VEXA", ""}}));
  // The suffix after the dash is cut before the prefix goes on: "1.2.3-rootless" gives "v1.2.3".
  EXPECT_EQ(AgentVersionsOf("1.2.3-rootless", "e", "v", "d").at("OPADocs"), "v1.2.3");
  EXPECT_EQ(AgentVersions().at("OPADocs"), "v" + AgentVersions().at("OPA"));
}

TEST(TemplateParameters, ProcessingGivenValues) {
  // Wraps a JSON list of parameters in a single system group "g" and decodes it. An Error converts
  // to true when it holds a failure, so EXPECT_FALSE here demands a successful decode.
  auto groups = [](std::string params) {
    v1::Parameters p;
    EXPECT_FALSE(json::Unmarshal(J(R"({"system":[{"group":"g","parameters":)" + params + "}]}"), &p));
    return p.System;
  };
  // The messages show the title in brackets only when it differs from the name: "port (Port)",
  // plain "port" when both match, and "port ()" when there is no title. A given null counts as
  // supplied, so it never causes the "must be supplied" error: an untyped parameter keeps it as
  // <nil>, while the integer with a range rejects it in validation. Text is cast to the declared
  // type, so "42" and 42 end up equal, and an object given for an untyped parameter becomes its
  // JSON text.
  const struct {
    std::string params, given, want;  // want: the Params map as text, or the error
  } cases[] = {
      {R"([{"name":"port","title":"Port","type":"integer"}])", "{}",
       "Invalid parameters: parameter port (Port) value must be supplied"},
      {R"([{"name":"port","title":"port","type":"integer"}])", "{}", "Invalid parameters: parameter port value must be supplied"},
      {R"([{"name":"port","type":"integer"}])", "{}", "Invalid parameters: parameter port () value must be supplied"},
      {R"([{"name":"port","title":"port","type":"integer"}])", R"({"port":"abc"})",
       "Invalid parameters: parameter port cannot be cast to type integer"},
      {R"([{"name":"port","title":"port","type":"integer"}])", R"({"port":"42"})", "map[port:42]"},
      {R"([{"name":"port","title":"port","type":"integer"}])", R"({"port":42})", "map[port:42]"},
      {R"([{"name":"port","title":"port","type":"integer","default":7}])", "{}", "map[port:7]"},
      {R"([{"name":"port","title":"port","type":"integer","validation":"1,10"}])", R"({"port":11})",
       "Invalid parameters: parameter port value is not valid: outside of the range"},
      {R"([{"name":"port","title":"port","type":"integer","validation":"1,10"}])", R"({"port":null})",
       "Invalid parameters: parameter port value is not valid: value is not an integer"},
      {R"([{"name":"n","title":"n"}])", R"({"n":null})", "map[n:<nil>]"},
      {R"([{"name":"on","title":"on","type":"boolean"},{"name":"f","title":"f","type":"float"},)"
       R"({"name":"d","title":"d","type":"date"},{"name":"s","title":"s"}])",
       R"({"on":"true","f":"1.5","d":"2024-01-02","s":{"a":1}})",
       "map[d:2024-01-02 00:00:00 +0000 UTC f:1.5 on:true s:{\"a\":1}]"},
      {R"([{"name":"x","title":"x","validation":"("}])", R"({"x":"a"})",
       "Invalid parameters: invalid validation regex for parameter x: "},
  };
  for (const auto& c : cases) {
    // A fresh map for each case, since processParameters writes into the map it is handed and
    // leftovers would show up in the next comparison.
    tmpl::Map out;
    Error err = processParameters(groups(c.params), J(c.given).AsObject(), out);
    if (err) {
      // Only the start is compared, because the bad regex case ends in the regex library's own
      // wording.
      EXPECT_TRUE(err.Message().starts_with(c.want)) << c.params << " " << c.given << ": " << err.Message();
      EXPECT_EQ(Status(err), 400);
    } else {
      // The text form lists keys in sorted order: the case declaring on, f, d, s prints d, f, on,
      // s. The expected strings must follow that order, not the order of declaration.
      EXPECT_EQ(tmpl::Value::Map(out).String(), c.want) << c.params << " " << c.given;
    }
  }
}

// Follows a parameter record through its With... steps. Each step returns a new record and leaves
// its source as it was, so base, p and extra can be used again after others were derived from
// them.
TEST(TemplateParameters, InstanceDeploymentAndExtraValues) {
  auto st = LoadPackage("testdata/t");
  ASSERT_TRUE(st);
  auto base = st->TemplateParameters(Tenant());
  // The port arrives as the text "9" and greeting is not given, so the render below shows both the
  // given value and the package's "hello". Values.where is itself a template over the instance,
  // giving "s1-9" from the id and the port.
  auto p = base.WithInstanceParameters(Tenant(), st->Manifest.Parameters.System, "s1", J(R"({"port":"9"})").AsObject());
  ASSERT_TRUE(p.ok()) << p.error().Message();
  EXPECT_EQ(p->id(), "s1");
  EXPECT_EQ(Render(*st, "{{.ID}} {{.This.TypeName}} {{.Params.port}} {{.Params.greeting}} {{.Values.where}}", *p),
            "s1 template.t:1.0 9 hello s1-9");
  // The record it came from is unchanged.
  EXPECT_EQ(Render(*st, "{{.ID}}", base), "<no value>");

  // A derived type's "this" rides in the context.
  Context derived = Type("1.0.0").ThisContext(Tenant());
  EXPECT_EQ(st->ThisContext(derived).ValueAs<tmpl::Value>(ContextKey("this")), nullptr);
  // The package is still st, but the context was made by the hand-built type, so .This describes
  // that type.
  auto q = base.WithInstanceParameters(derived, st->Manifest.Parameters.System, "s2", {});
  ASSERT_TRUE(q.ok());
  EXPECT_EQ(Render(*st, "{{.This.Name}} {{.This.Version}}", *q), "t 1.0.3");

  // Works on a copy, because replacing Values on st would break the later checks that use it.
  SystemType bad = *st;
  bad.Values = {{"v", "{{ .Values.where }}"}, {"w", "{{ bad }}"}};
  // The error names w, the value that calls an unknown function. v is not blamed, though it reads
  // a key that does not exist.
  auto failed = bad.TemplateParameters(Tenant()).WithInstanceParameters(Tenant(), {}, "s1", {});
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.error().Message().starts_with(
      "Invalid parameters: cannot render template value w: Invalid parameters: template: :1: function \"bad\" not defined"))
      << failed.error().Message();
  bad.Values = {{"v", "{{ .Values.where }}"}};
  // Replacing Values dropped the package's "where", so v reads a missing key. That renders as "<no
  // value>" and is no error.
  EXPECT_EQ(Render(bad, "{{.Values.v}}", *bad.TemplateParameters(Tenant()).WithInstanceParameters(Tenant(), {}, "s1", {})),
            "<no value>");

  SystemType dep = *st;
  // Borrows the package's stack groups as deployment groups, which gives this copy a declared
  // "level" to process.
  dep.Manifest.Parameters.Deployment = st->Manifest.Parameters.Stack;
  // Starts from p, so the instance id and its port stay in the record. The tests of extra values
  // below depend on that.
  auto d = p->WithDeploymentParameters(J(R"({"level":"3"})").AsObject(),
                                       [](const std::string& name) -> Result<std::string> { return "secret-" + name; });
  ASSERT_TRUE(d.ok()) << d.error().Message();  // the type has no deployment groups
  auto dd = dep.TemplateParameters(Tenant())
                .WithDeploymentParameters(J(R"({"level":"3"})").AsObject(),
                                          [](const std::string& name) -> Result<std::string> { return "secret-" + name; });
  ASSERT_TRUE(dd.ok()) << dd.error().Message();
  // The function handed to WithDeploymentParameters is what backs the token template function:
  // token "agent" calls it with "agent".
  EXPECT_EQ(Render(dep, "{{.Deployment.level}} {{token \"agent\"}}", *dd), "3 secret-agent");
  // Level accepts "3" above but not "x", so deployment values go through type checks as system
  // values do.
  EXPECT_FALSE(dep.TemplateParameters(Tenant()).WithDeploymentParameters(J(R"({"level":"x"})").AsObject(), nullptr).ok());

  // Extra values land beside the built-in top-level keys and win over them: ID turns from "s1"
  // into "over", System is new, and Params.port is untouched.
  auto extra = d->WithExtraValues({{"ID", tmpl::Value::Text("over")}, {"System", tmpl::Value::Text("sys")}});
  EXPECT_EQ(Render(*st, "{{.ID}} {{.System}} {{.Params.port}}", extra), "over sys 9");
  auto f1 = extra.WithTemplateFunctions({{"hi", {{}, false, [](auto) -> Result<tmpl::Value> { return tmpl::Value::Text("1"); }}}});
  // A later registration replaces an earlier one of the same name, and even the built-in string
  // function gives way.
  auto f2 = f1.WithTemplateFunctions({{"hi", {{}, false, [](auto) -> Result<tmpl::Value> { return tmpl::Value::Text("2"); }}},
                                      {"string", {{tmpl::Param::Any}, false, [](auto) -> Result<tmpl::Value> {
                                                    return tmpl::Value::Text("mine");
                                                  }}}});
  // Rendered after f2 was made, to show that overriding "hi" there did not reach back into f1.
  EXPECT_EQ(Render(*st, "{{hi}}", f1), "1");
  EXPECT_EQ(Render(*st, "{{hi}} {{string 5}}", f2), "2 mine");
}

// Checks which template functions exist for which record, and the exact error text of each
// failure. A function whose backing is absent is not defined at all, so its use fails when the
// template is parsed, before anything runs.
TEST(RenderTemplate, Functions) {
  SystemType st = Type("1.0.0");
  auto urls = http::MakeTenantURLFactory("", "https://in.example/base/");
  // Collects the names the token source is asked for, in order. The lambda below holds it by
  // reference, so it has to outlive every record built with that lambda.
  std::vector<std::string> asked;
  auto typeTokens = [&](const std::string& name) -> Result<std::string> {
    asked.push_back(name);
    if (name == "bad") return Error::New("no such type");
    return "tt-" + name;
  };
  auto withAll = st.TemplateParameters(Tenant(), typeTokens).WithIngressFactory(urls);
  // Adds an instance id on top of the type tokens and URLs. That makes asset available, but not
  // token, which still has no source.
  auto instance = *withAll.WithInstanceParameters(Tenant(), {}, "s1", {});
  const struct {
    const TemplateParameters* p;
    std::string text, want;
  } cases[] = {
      {&withAll, "{{ .Missing }}", "<no value>"},
      {&withAll, "{{ include \"x\" . }}|{{ include \"y\" 2 }}", "|"},
      {&withAll, "{{ string 42 }} {{ integer \"42\" | printf \"%T\" }} {{ float \"1.5\" }} {{ boolean \"T\" }}",
       "42 int64 1.5 true"},
      {&withAll, "{{ (date \"2024-05-06T07:08:09Z\").Year }}", "2024"},
      {&withAll, "{{ string .Missing }}", "ERROR Invalid parameters: template: :1:3: executing \"\" at <string .Missing>: "
                                          "error calling string: interface conversion: interface {} is nil, not string"},
      {&withAll, "{{ integer 4 }}", "ERROR Invalid parameters: template: :1:3: executing \"\" at <integer 4>: "
                                    "error calling integer: value is not an integer"},
      {&withAll, "{{ typeToken }} {{ typeToken \"template.x:1.0\" }}", "tt-template.t:1.0 tt-template.x:1.0"},
      {&withAll, "{{ typeToken \"a\" \"b\" }}",
       "ERROR Invalid parameters: template: :1:3: executing \"\" at <typeToken \"a\" \"b\">: error calling typeToken: "
       "token function expects at most one argument"},
      {&withAll, "{{ typeToken \"bad\" }}", "ERROR Invalid parameters: template: :1:3: executing \"\" at <typeToken \"bad\">: "
                                            "error calling typeToken: no such type"},
      {&withAll, "{{ typeAsset \"logo\" }} {{ url \"//x/y\" }}",
       "https://in.example/base/v1/system-types/template.t:1.0/assets/logo https://in.example/base/x/y"},
      {&withAll, "{{ asset \"a\" }}", "ERROR Invalid parameters: template: :1: function \"asset\" not defined"},
      {&instance, "{{ asset \"a\" }}", "https://in.example/base/v1/systems/s1/assets/a"},
      {&instance, "{{ token \"a\" }}", "ERROR Invalid parameters: template: :1: function \"token\" not defined"},
      {&instance, "{{ \"a\" | indent -2 }}", "ERROR Invalid parameters: template: :1:9: executing \"\" at <indent -2>: "
                                          "error calling indent: strings: negative Repeat count"},
      {&instance, "{{ if }}", "ERROR Invalid parameters: template: :1: missing value for if"},
  };
  for (const auto& c : cases) EXPECT_EQ(Render(st, c.text, *c.p), c.want) << c.text;
  // With no argument typeToken asks for the type's own name, "template.t:1.0". The call with two
  // arguments leaves no entry, so it is turned down before the source is asked.
  EXPECT_EQ(asked, (std::vector<std::string>{"template.t:1.0", "template.x:1.0", "bad"}));

  // Has neither a token source nor a URL factory, so url and typeToken are unknown names here.
  auto plain = st.TemplateParameters(Tenant());
  EXPECT_EQ(Render(st, "{{ url \"x\" }}", plain), "ERROR Invalid parameters: template: :1: function \"url\" not defined");
  EXPECT_EQ(Render(st, "{{ typeToken }}", plain), "ERROR Invalid parameters: template: :1: function \"typeToken\" not defined");
  // A failed render would yield "ERROR ...", on which stoll throws, so this also checks that now
  // is defined without any extras. The clock is read twice, so the two times may differ by up to 5
  // seconds.
  const int64_t now = std::stoll(Render(st, "{{ now.Unix }}", plain));
  EXPECT_LE(std::abs(now - Time::Now().Unix()), 5);

  // Without a tenant nothing renders, not even plain text.
  auto noTenant = st.RenderTemplate(Context(), "plain", plain);
  ASSERT_FALSE(noTenant.ok());
  EXPECT_EQ(noTenant.error().Message(), "Unauthorized: Unable to identify the tenant");
  EXPECT_EQ(Status(noTenant.error()), 401);
  // With a tenant present the same call gets as far as the parser, and the unclosed action is a
  // 400 instead of a 401.
  EXPECT_EQ(Status(st.RenderTemplate(Tenant(), "{{", plain).error()), 400);
}

// Settings are JSON in which strings are templates. A leading {{~bool}} marker turns the rest of
// the rendered string into a boolean.
TEST(RenderTemplate, SettingsValues) {
  SystemType st = Type("1.0.0");
  auto p = *st.TemplateParameters(Tenant()).WithInstanceParameters(Tenant(), {}, "s1", {});
  // Keys are rendered too, and an entry whose key comes out empty is dropped: both "" and the
  // false if vanish along with their values. "{{~bool}}true" becomes true, and the bare marker
  // with nothing after it becomes false. Numbers and null pass through, and lists and nested
  // objects are rendered element by element.
  auto obj = st.renderObject(Tenant(), J(R"({"{{ .ID }}":"{{~bool}}true","":1,"{{ if false }}x{{ end }}":2,)"
                                         R"("list":["{{ .ID }}",3,null,"{{~bool}}"],"n":{"k":"v-{{ .ID }}"}})"),
                             p);
  ASSERT_TRUE(obj.ok()) << obj.error().Message();
  EXPECT_EQ(obj->MarshalJSON(), R"({"list":["s1",3,null,false],"n":{"k":"v-s1"},"s1":true})");
  // Marked text that is neither empty nor a boolean fails the whole object.
  EXPECT_EQ(st.renderObject(Tenant(), J(R"({"a":"{{~bool}}maybe"})"), p).error().Message(),
            "Invalid parameters: value is not a boolean");
  // A number is accepted where a string is wanted and is given back as its text.
  EXPECT_EQ(*st.renderString(Tenant(), J("12"), p), "12");
  EXPECT_EQ(*st.renderBool(Tenant(), J(R"("{{ eq .ID \"s1\" }}")"), p), true);
  // The template runs before the range is parsed: "s1" has length 2, so the text is "2-20" and the
  // range is {2, 20}.
  EXPECT_EQ(*st.renderSecondsRange(Tenant(), J(R"("{{ .ID | len }}-20")"), p), (systemtypes::SecondsRange{2, 20}));
  EXPECT_EQ(st.renderValue(Tenant(), J("[1]"), p)->MarshalJSON(), "[1]");
}

// Covers the defaults of a token declaration and how its scopes turn into path patterns.
TEST(Tokens, RenderedDeclarations) {
  SystemType st = Type("1.0.0");
  // Tokens is an optional map, so it needs a value before the entries below can be assigned
  // through it.
  st.Tokens.emplace();
  (*st.Tokens)["all"] = TokenConfig{};
  (*st.Tokens)["scoped"] = TokenConfig{.Description = "d", .TTL = "1h", .Scopes = std::vector<std::string>{"system", "assets"}};
  (*st.Tokens)["none"] = TokenConfig{.Scopes = std::vector<std::string>{}};
  (*st.Tokens)["skipped"] = std::nullopt;
  auto tokens = st.RenderTokens("s1", "systems/s1/");
  ASSERT_TRUE(tokens.ok()) << tokens.error().Message();
  // Four were declared, but the entry without a config is left out of the result.
  ASSERT_EQ(tokens->size(), 3u);
  const auto& all = tokens->at("all");
  EXPECT_EQ(all.Id, "systems/s1/all");
  EXPECT_EQ(all.Description, "generated by the t:1.0 template");
  EXPECT_EQ(all.TTL, "24h");
  // Absent scopes and empty scopes are opposites: no Scopes at all gives ".*", which matches every
  // path, while an empty list, as in "none" below, gives no path.
  EXPECT_EQ(all.Paths, (std::vector<std::string>{".*"}));
  const auto& scoped = tokens->at("scoped");
  // The ending ($|/) accepts the system itself and what lies below it, but not a longer id:
  // /systems/s1 and /systems/s1/x match, /systems/s10 does not.
  EXPECT_EQ(scoped.Paths, (std::vector<std::string>{"^/systems/s1($|/)", "^/systems/s1/assets/"}));
  EXPECT_EQ(scoped.Description, "d");
  EXPECT_EQ(scoped.TTL, "1h");
  EXPECT_TRUE(tokens->at("none").Paths.empty());
  // The id stands for itself in the patterns.
  EXPECT_EQ(st.RenderTokens("a.b", "")->at("scoped").Paths[0], "^/systems/a\\.b($|/)");

  (*st.Tokens)["bad"] = TokenConfig{.Scopes = std::vector<std::string>{"system", "everything"}};
  // One unknown scope fails the whole call, although the same token also lists a known one and the
  // other tokens are valid.
  auto bad = st.RenderTokens("s1", "");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "Invalid parameters: invalid token scope everything");
}

// The id and the pattern escape the type name differently: the id is URL-escaped, so ":" becomes
// "%3A", while the pattern is regex-escaped, so "." becomes "\." and the colon stays.
TEST(Tokens, TypeAssetToken) {
  const Time at = Time::Unix(1700000000, 0);
  // The clock is shared by the whole process. Pinning it makes the creation and modification times
  // exact.
  Clock() = [at] { return at; };
  auto t = SystemTypeToken("template.envoy:2.1", "service");
  // Put back before the first check, so that no later test runs with the pinned time.
  Clock() = [] { return Time::Now(); };
  EXPECT_EQ(t.Id, "access/system-types/template.envoy%3A2.1");
  EXPECT_EQ(t.Description, "token for system type assets of type template.envoy:2.1");
  EXPECT_EQ(t.TTL, "87600h");
  // The closing .+ needs at least one character, so the bare assets folder is not covered.
  EXPECT_EQ(t.Paths, (std::vector<std::string>{"^/system-types/template\\.envoy:2\\.1/assets/.+"}));
  EXPECT_EQ(t.Metadata.CreatedBy, "service");
  EXPECT_EQ(t.Metadata.LastModifiedBy, "service");
  EXPECT_EQ(t.Metadata.CreatedAt->Unix(), at.Unix());
  EXPECT_EQ(t.Metadata.LastModifiedAt->Unix(), at.Unix());
  // A space turns into "+", the form used in queries, and not into "%20".
  EXPECT_EQ(SystemTypeToken("template.a b:1.0", "u").Id, "access/system-types/template.a+b%3A1.0");
}

}  // namespace
}  // namespace tarqo::templates
