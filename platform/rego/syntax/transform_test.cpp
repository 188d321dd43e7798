/*
 * Checks that moving a reference prefix reaches the places where a module can hold a reference,
 * and that undecidable references are refused. MoveAndFormat parses V0 source, applies the moves
 * through both overloads of MoveRefs, requires them to agree, and returns formatted text for the
 * tests to compare. The and/or test calls the rvalue overload directly, with default parser and
 * format options.
 */
#include "rego/syntax/transform.h"

#include <gtest/gtest.h>

#include "rego/syntax/format.h"
#include "rego/syntax/parser.h"

namespace rego {
namespace {

// Returns an empty string when the move is refused and puts the message in err if one is given. An
// expected "" in the tests below therefore means a refusal.
std::string MoveAndFormat(const char* src, std::vector<std::pair<const char*, const char*>> renames,
                          std::string* err = nullptr) {
  ParserOptions po;
  po.version = RegoVersion::V0;
  auto m = ParseModule("x.rego", src, po);
  EXPECT_TRUE(m.ok()) << m.error().Message();
  std::vector<RefMove> moves;
  for (auto& [from, to] : renames) {
    auto f = ParseRefPath(from);
    auto t = ParseRefPath(to);
    EXPECT_TRUE(f.ok() && t.ok());
    moves.push_back({*f, *t});
  }
  auto moved = MoveRefs(*m, moves);
  // The form that hands back unaffected modules agrees.
  auto same = MoveRefs(Module(*m), moves);
  EXPECT_EQ(moved.ok(), same.ok());
  if (moved.ok() && same.ok()) {
    EXPECT_EQ(moved->String(), same->String());
  }
  if (!moved.ok() && !same.ok()) {
    EXPECT_EQ(moved.error().Message(), same.error().Message());
  }
  if (!moved.ok()) {
    if (err) *err = moved.error().Message();
    return "";
  }
  FormatOptions fo;
  fo.version = RegoVersion::V0;
  auto out = FormatModule(*moved, fo);
  EXPECT_TRUE(out.ok());
  return *out;
}

TEST(MoveRefsTest, RewritesEveryReferenceWithThePrefix) {
  const char* src = R"(package stacks.x.rules

import data.stacks.x.lib as lib
import data.other

deny[msg] {
  data.stacks.x.config.enabled
  v := data.stacks.x.values[input.kind]
  not data.stacks.xy.keep
  msg := sprintf("%v", [data.stacks.x[input.k]])
  x := [y | y := data.stacks.x.list[_]]
  true with data.stacks.x.mode as "m"
}
)";
  // The prefix is compared term by term and not as text, so data.stacks.xy stays although it
  // begins with the same characters. The imports come out sorted, which puts data.other first.
  std::string out = MoveAndFormat(src, {{"data.stacks.x", "data.stacks.s1.x"}});
  EXPECT_EQ(out, R"(package stacks.s1.x.rules

import data.other
import data.stacks.s1.x.lib as lib

deny[msg] {
	data.stacks.s1.x.config.enabled
	v := data.stacks.s1.x.values[input.kind]
	not data.stacks.xy.keep
	msg := sprintf("%v", [data.stacks.s1.x[input.k]])
	x := [y | y := data.stacks.s1.x.list[_]]
	true with data.stacks.s1.x.mode as "m"
}
)");

  // Placeholder imports of a type library.
  out = MoveAndFormat("package p\n\nimport data.TYPELIB.lib\n\nq { lib.x }\n",
                      {{"data.TYPELIB", "data.global.systemtypes[\"t:1.0\"]"}});
  // The key "t:1.0" is a single term in spite of its dot, and is printed in brackets because it is
  // not a plain name.
  EXPECT_EQ(out, "package p\n\nimport data.global.systemtypes[\"t:1.0\"].lib\n\nq {\n\tlib.x\n}\n");
}

TEST(MoveRefsTest, ReachesIntoAndOrExpressions) {
  auto m = ParseModule("x.rego",
                       "package p\n\nimport future.keywords.and\nimport future.keywords.or\n\n"
                       "q if data.a.b.x and { data.a.b.y } or not data.a.b.z\n");
  ASSERT_TRUE(m.ok()) << m.error().Message();
  // The operands of and/or sit in bodies of their own inside the expression, so this fails if the
  // transform does not descend into them.
  auto moved = MoveRefs(std::move(*m), {{*ParseRefPath("data.a.b"), *ParseRefPath("data.c")}});
  ASSERT_TRUE(moved.ok()) << moved.error().Message();
  auto out = FormatModule(*moved);
  ASSERT_TRUE(out.ok());
  EXPECT_NE(out->find("q if data.c.x and { data.c.y } or not data.c.z"), std::string::npos) << *out;
}

TEST(MoveRefsTest, RefusesReferencesTooShortToDecide) {
  std::string err;
  // Here x is a variable that may or may not equal "x" when evaluated, so the prefix cannot be
  // decided.
  EXPECT_EQ(MoveAndFormat("package p\n\nq { data.stacks[x].y }\n", {{"data.stacks.x", "data.stacks.s1.x"}}, &err), "");
  EXPECT_NE(err.find("too short"), std::string::npos) << err;
  err.clear();
  // This reference ends before the source does, the other way of being too short.
  EXPECT_EQ(MoveAndFormat("package p\n\nq { data.stacks }\n", {{"data.stacks.x", "data.stacks.s1.x"}}, &err), "");
  EXPECT_NE(err.find("too short"), std::string::npos) << err;
  // Unrelated roots are left alone.
  EXPECT_EQ(MoveAndFormat("package p\n\nq { input[x] }\n", {{"data.stacks.x", "data.stacks.s1.x"}}),
            "package p\n\nq {\n\tinput[x]\n}\n");
}

}  // namespace
}  // namespace rego
