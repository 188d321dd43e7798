/*
 * Pins path mapping, module checks and the key and error helpers to literal paths and messages.
 * Each test builds its own sandboxes from short strings and shares no state with the others. The
 * modules are a few lines of inline text, and the error trees are put together by hand, so no
 * stored data is needed.
 */
#include "eval/sandbox.h"

#include <gtest/gtest.h>

#include "storage/namespace/namespace.h"
#include "utils/ferrors/ferrors.h"
#include "utils/sprintf.h"

namespace tarqo::eval {
namespace {

fs::Path P(std::string_view s) { return fs::NewPath(s); }

TEST(Sandbox, StaticSandboxes) {
  EXPECT_EQ(StaticSandbox("systems/abc/policy/com")->Global(P("")).String(), "systems/abc");
  EXPECT_EQ(StaticSandbox("playground/x/y")->Global(P("")).String(), "playground");
  // This compares pointers, so the fallback has to return the one shared identity sandbox, not
  // another that behaves alike.
  for (const char* identity : {"systems", "stacks/s1/x", ""}) EXPECT_EQ(StaticSandbox(identity), IdentitySandbox());
  EXPECT_EQ(IdentitySandbox()->Global(P("")).String(), "");

  SandboxPtr s = StaticSandbox("systems/abc");
  struct Case {
    std::string path, global, local;
    bool visible, omitted;
  };
  // Each path is fed unchanged to all four methods, as a local and as a global path. So "policy/x"
  // maps into the root but, read as a global path, is not visible.
  const std::vector<Case> cases = {
      {"policy/x", "systems/abc/policy/x", "policy/x", false, false},
      {"metadata/xyz/labels", "metadata/xyz/labels", "metadata/xyz/labels", true, true},
      {"metadata/abc/labels", "metadata/abc/labels", "metadata/abc/labels", true, false},
      {"metadata", "metadata", "metadata", true, false},
      {"systems/abc/x", "systems/abc/systems/abc/x", "x", true, false},
      {"globalx/y", "systems/abc/globalx/y", "globalx/y", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(s->Global(P(c.path)).String(), c.global) << c.path;
    EXPECT_EQ(s->Local(P(c.path)).String(), c.local) << c.path;
    EXPECT_EQ(s->Visible(P(c.path)), c.visible) << c.path;
    EXPECT_EQ(s->IsNameOmitted(P(c.path)), c.omitted) << c.path;
  }
  // The empty global path is the whole store, which a rooted sandbox does not show.
  EXPECT_FALSE(s->Visible(P("")));
  EXPECT_EQ(GlobalPrefixes(),
            (std::vector<std::string>{"global", "libraries", "library", "metadata", "results", "stacks", "tarqo"}));
}

TEST(Sandbox, DynamicSandbox) {
  SandboxPtr s = NewDynamicSandbox({{P("shared"), P("")}, {P("lib"), P("systems/base")}}, P("systems/abc"),
                                   {{"metadata", {P("abc/*")}}});
  EXPECT_EQ(s->Global(P("")).String(), "systems/abc");
  EXPECT_EQ(s->Global(P("shared/x")).String(), "shared/x");
  EXPECT_EQ(s->Global(P("lib/f")).String(), "systems/base/lib/f");
  EXPECT_EQ(s->Global(P("policy")).String(), "systems/abc/policy");
  EXPECT_EQ(s->Local(P("systems/abc/policy")).String(), "policy");
  EXPECT_TRUE(s->Visible(P("shared/y")));
  EXPECT_FALSE(s->Visible(P("systems/other")));
  // "policy/x" is under no filter key, and "metadata/abc" matches through the empty segment added
  // to it.
  for (const char* visible : {"metadata/abc/x", "metadata/abc", "policy/x"})
    EXPECT_FALSE(s->IsNameOmitted(P(visible))) << visible;
  for (const char* hidden : {"metadata/def", "metadata"}) EXPECT_TRUE(s->IsNameOmitted(P(hidden))) << hidden;

  // Without a sandbox path it maps nothing.
  SandboxPtr none = NewDynamicSandbox({}, P(""), {{"metadata", {P("abc/*")}}});
  EXPECT_EQ(none->Global(P("a")).String(), "a");
  EXPECT_TRUE(none->Visible(P("a")));
  // The filter would hide this name if the sandbox path were not empty.
  EXPECT_FALSE(none->IsNameOmitted(P("metadata/def")));
}

TEST(Sandbox, ModuleNamesAndParsing) {
  Context ctx;
  SandboxPtr abc = StaticSandbox("systems/abc");
  auto m = ParseModule(ctx, "systems/abc/policy/com/rules.rego", "package policy.com\nx = 1\n", *abc, true);
  // Stops the test on failure, because the module is dereferenced again further down.
  ASSERT_TRUE(m.ok()) << m.error().Message();

  // A key that does not match is refused only when the check is asked for.
  const char* text = "package policy.other\nx = 1\n";
  EXPECT_TRUE(ParseModule(ctx, "systems/abc/policy/com/rules.rego", text, *abc, false).ok());
  auto wrong = ParseModule(ctx, "systems/abc/policy/com/rules.rego", text, *abc, true);
  ASSERT_FALSE(wrong.ok());
  // The message names the local key, without "systems/abc/", and the folder shown is local too.
  EXPECT_EQ(wrong.error().Message(),
            "policy/com/rules.rego: rego module key (data.policy.com) does not reflect its package (data.policy.other)");
  EXPECT_FALSE(ValidateModuleName(ctx, "global/lib/x.rego",
                                  *ParseModule(ctx, "k", "package global.lib\n", *IdentitySandbox(), false),
                                  *IdentitySandbox()));
  // A key without a folder never matches.
  Error bare = ValidateModuleName(ctx, "x.rego", *m, *IdentitySandbox());
  // The empty folder counts as one empty segment, which is printed as data[""].
  EXPECT_EQ(bare.Message(), R"(x.rego: rego module key (data[""]) does not reflect its package (data.policy.com))");

  // v0 unless the options say otherwise.
  const char* v1 = "package p\nallow if { true }\n";
  // Without an import, "if" is not a keyword in v0, so the same text fails here and parses as v1
  // below.
  auto asV0 = ParseModule(ctx, "p/p.rego", v1, *IdentitySandbox(), false);
  ASSERT_FALSE(asV0.ok());
  EXPECT_TRUE(asV0.error().Message().starts_with("p/p.rego: rego module parsing failure: ")) << asV0.error().Message();
  ParserOptions opts;
  opts.RegoVersion = rego::RegoVersion::V1;
  EXPECT_TRUE(ParseModule(ctx, "p/p.rego", v1, *IdentitySandbox(), false, nullptr, opts).ok());
}

TEST(Sandbox, KeysAndErrors) {
  EXPECT_EQ(AppendSuffix("/a/b/", "c"), "a/b/c");
  EXPECT_EQ(AppendSuffix("", "c"), "c");
  EXPECT_EQ(AppendSuffix("a", ""), "a");
  // The empty suffix in the middle must not leave a double slash.
  EXPECT_EQ(AppendSuffix("a", {"b", "", "c"}), "a/b/c");
  EXPECT_TRUE(hasPrefix("x/y", {"q", ""}));
  EXPECT_TRUE(hasPrefix("a/b/c", {"a/b"}));
  // "a/bc" begins with the text "a/b", but its second segment differs.
  EXPECT_FALSE(hasPrefix("a/bc", {"a/b"}));

  EXPECT_EQ(newErrExecution("", "just the reason").Message(), "just the reason");
  Error cause = Errorf("outer: %w", Error::New("inner"));
  Error e = newErrExecution("n", "r", {cause});
  EXPECT_EQ(e.Message(), "n: r");
  const auto* exec = ferrors::As<ExecutionError>(e);
  ASSERT_NE(exec, nullptr);
  EXPECT_EQ(exec->Errors().size(), 2u);  // the cause and its own cause
  // The cause must stay reachable through the error chain as well as in the payload's list.
  EXPECT_TRUE(ferrors::Is(e, cause));

  // The answer sits below a wrapper, so looking at the outermost error alone would not find it.
  EXPECT_TRUE(IsNotFound(Errorf("reading: %w", ns::NewNotFoundError("l"))));
  EXPECT_FALSE(IsNotFound(Error::New("other")));
}

}  // namespace
}  // namespace tarqo::eval
