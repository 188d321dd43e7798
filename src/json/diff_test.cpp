/*
 * Checks that Diff gives the expected patch text and that the patch, applied to x, yields y. Fixed
 * pairs pin the exact operations, number pairs that a double cannot tell apart pin exactness,
 * native values go through the template overload, and seeded random values cover shapes the fixed
 * cases miss. J turns literals into values and D turns a pair into patch text, while Rec serves as
 * the native record.
 */
#include "json/diff.h"

#include <gtest/gtest.h>

#include <random>

#include "json/compare.h"
#include "json/decode.h"

namespace tarqo::json {
namespace difftest {

Json J(std::string_view text) { return *DecodeText(text); }

std::string D(const File& x, const File& y) {
  auto p = Diff(x, y);
  EXPECT_TRUE(p.ok());
  return p->String();
}

struct Rec {
  std::string A;
  int B = 0;
  bool C = false;
};
TARQO_JSON_FIELDS(Rec, {"a", &T::A}, {"b", &T::B}, {"c", &T::C});

// Paths refer to the list as the earlier operations left it. For [1,2,3,4] to [9,3,4], removing /0
// leaves [2,3,4], so the next /0 meets the 2 and makes it 9.
TEST(Diff, Cases) {
  struct Case {
    const char* x;
    const char* y;
    const char* patch;
  } cases[] = {
      {"[1,2,3]", "[2,3]", R"([{"op":"remove","path":"/0"}])"},
      {"[1,2,3]", "[1,2]", R"([{"op":"remove","path":"/2"}])"},
      {"[1,2]", "[1,2,3]", R"([{"op":"add","path":"/2","value":3}])"},
      {"[1,2,3]", "[]", R"([{"op":"replace","path":"","value":[]}])"},
      {R"({"a/b":1,"c":2})", R"({"a/b":5,"c":2})", R"([{"op":"replace","path":"/a~1b","value":5}])"},
      {R"({"a":1,"c":2})", R"({"c":2})", R"([{"op":"remove","path":"/a"}])"},
      {R"({"a":1,"c":2})", R"({"a":3,"c":4})", R"([{"op":"replace","path":"","value":{"a":3,"c":4}}])"},
      {R"({"k":1,"r":{"a":1,"b":2,"c":3}})", R"({"k":1,"r":{"a":9,"b":9,"c":3}})",
       R"([{"op":"replace","path":"","value":{"k":1,"r":{"a":9,"b":9,"c":3}}}])"},
      {R"("1")", "1", "[]"},
      {"true", R"("true")", "[]"},
      {"1.0", "1", R"([{"op":"replace","path":"","value":1}])"},
      {"null", "1", R"([{"op":"replace","path":"","value":1}])"},
      {"1", "null", R"([{"op":"replace","path":"","value":null}])"},
      {"[1,2,3,4]", "[9,3,4]", R"([{"op":"remove","path":"/0"},{"op":"replace","path":"/0","value":9}])"},
      {"[1,2,3]", "[7,8]", R"([{"op":"replace","path":"","value":[7,8]}])"},
      {"[null,1]", "[2,1]", R"([{"op":"replace","path":"/0","value":2}])"},
      {"[]", "[null]", R"([{"op":"add","path":"/0","value":null}])"},
      {"{}", R"({"a":null})", R"([{"op":"add","path":"/a","value":null}])"},
      {"null", "null", "[]"},
      {"[0,1,2,3,4]", "[0,1,3,4]", R"([{"op":"remove","path":"/2"}])"},
      {"[5,1,2,3,4]", "[9,1,3,4]",
       R"([{"op":"replace","path":"/0","value":9},{"op":"replace","path":"/2","value":3},{"op":"replace","path":"/3","value":4},{"op":"remove","path":"/4"}])"},
  };
  for (const auto& c : cases) {
    Json x = J(c.x), y = J(c.y);
    auto p = Diff(x, y);
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(p->String(), c.patch) << c.x << " -> " << c.y;
    auto applied = p->ApplyTo(x);
    ASSERT_TRUE(applied.ok()) << c.x << " -> " << c.y << ": " << applied.error().Message();
    // An empty patch leaves x as it was, and Diff also gives one for the text "1" against the
    // number 1, so those cases don't have to end up Equal to y.
    EXPECT_TRUE(Equal(*applied, y) || std::string_view(c.patch) == "[]") << c.x << " -> " << c.y;
  }
}

// A number that changes is replaced, and the patch carries it through
// ApplyTo, also where old and new read as one double.
TEST(Diff, NumbersChangeExactly) {
  // Neither text of a pair can be told from the other as a double, and the last pair lies beyond
  // the double range, so its exponents decide. Each pair runs in both directions.
  const std::pair<const char*, const char*> pairs[] = {
      {"12345678901234567890", "12345678901234567891"},
      {"18446744073709551615", "18446744073709551614"},  // 2^64-1, 2^64-2
      {"9223372036854775808", "9223372036854775809"},    // 2^63, 2^63+1
      {"18446744073709551616", "18446744073709551617"},  // 2^64, 2^64+1
      {"100000000000000000000000", "100000000000000000000001"},
      {"1e-400", "0"},
      {"0.30000000000000001", "0.3"},
      {"1e99999999999999999999", "1e99999999999999999998"},
  };
  for (const auto& [a, b] : pairs) {
    for (const auto& [from, to] : {std::pair{a, b}, std::pair{b, a}}) {
      // The unchanged k keeps one of two members alike, so the patch names /n and doesn't replace
      // the whole object.
      Json x = J(std::string(R"({"n":)") + from + R"(,"k":1})"), y = J(std::string(R"({"n":)") + to + R"(,"k":1})");
      EXPECT_EQ(D(x, y), std::string(R"([{"op":"replace","path":"/n","value":)") + to + "}]") << from << " -> " << to;
      // A replace by a value that counts as equal leaves the document alone, so this flag also
      // shows that ApplyTo tells the two numbers apart.
      bool changed = false;
      auto applied = Diff(x, y)->ApplyTo(x, &changed);
      ASSERT_TRUE(applied.ok()) << from << " -> " << to;
      EXPECT_TRUE(changed) << from << " -> " << to;
      // The texts are compared, so a number rounded on its way through the patch would show.
      EXPECT_EQ(applied->MarshalJSON(), y.MarshalJSON()) << from << " -> " << to;
    }
  }
}

TEST(Diff, Natives) {
  Rec a{"x", 1, false};
  EXPECT_EQ(Diff(a, a)->Ops.size(), 0u);
  Rec b = a;
  b.B = 2;
  EXPECT_EQ(Diff(a, b)->String(), R"([{"op":"replace","path":"/b","value":2}])");
  Rec all{"y", 2, true};
  EXPECT_EQ(Diff(a, all)->String(), R"([{"op":"replace","path":"","value":{"a":"y","b":2,"c":true}}])");
  EXPECT_EQ(Diff(std::optional<Rec>(), a)->String(), R"([{"op":"add","path":"","value":{"a":"x","b":1,"c":false}}])");
  EXPECT_EQ(Diff(a, std::optional<Rec>())->String(), R"([{"op":"replace","path":"","value":null}])");
  EXPECT_EQ(Diff(std::string("1"), 1)->Ops.size(), 0u);
  // The display texts 1000000 and 1e+06 differ, so there is an operation, though its value is
  // written 1000000 as well.
  EXPECT_EQ(Diff(1000000, 1e6)->String(), R"([{"op":"replace","path":"","value":1000000}])");
  EXPECT_EQ(Diff(2, 2.0)->Ops.size(), 0u);
  std::map<std::string, int> m1{{"a", 1}, {"b", 2}}, m2{{"a", 1}};
  EXPECT_EQ(Diff(m1, m2)->String(), R"([{"op":"remove","path":"/b"}])");
  // The same value (shared) is not compared at all.
  Json shared = J("[1]");
  EXPECT_EQ(D(shared, shared), "[]");
}

// Random lists and objects: the patch always turns x into y.
Json RandomValue(std::mt19937& rng, int depth) {
  // Past depth 2 only the four scalar cases are drawn, which ends the recursion at depth 3.
  int k = static_cast<int>(rng() % (depth > 2 ? 4 : 6));
  switch (k) {
    case 0: return Float(static_cast<int64_t>(rng() % 4));
    // These letters spell no number or boolean, so an empty patch can't hide a difference in kind
    // and the random test can demand Equal.
    case 1: return String(std::string(1, static_cast<char>('a' + rng() % 3)));
    case 2: return Null();
    case 3: return Bool(rng() % 2);
    case 4: {
      std::vector<File> items;
      for (int i = 0, n = static_cast<int>(rng() % 6); i < n; i++) items.push_back(RandomValue(rng, depth + 1));
      return NewArraySlice(std::move(items));
    }
    default: {
      std::vector<std::pair<std::string, File>> m;
      for (int i = 0, n = static_cast<int>(rng() % 4); i < n; i++) {
        m.emplace_back(std::string(1, static_cast<char>('p' + rng() % 4)), RandomValue(rng, depth + 1));
      }
      return NewObject(std::move(m));
    }
  }
}

TEST(Diff, PatchesAlwaysApply) {
  // The fixed seed repeats the same values on each run of a build, so a failing round can be
  // reproduced.
  std::mt19937 rng(7);
  for (int round = 0; round < 3000; round++) {
    Json x = RandomValue(rng, 0), y = RandomValue(rng, 0);
    if (round % 3 == 0 && x.IsArray()) {
      // Lists that lose elements in the middle.
      Array a = x.AsArray().Clone(true);
      // A removal needs two elements or more, so it can't leave the list empty.
      if (a.Len() > 1) a.RemoveIdx(static_cast<int64_t>(rng() % a.Len()));
      if (a.Len() > 0 && rng() % 2) a.SetIdx(0, String("changed"));
      y = a;
    }
    auto p = Diff(x, y);
    ASSERT_TRUE(p.ok());
    auto out = p->ApplyTo(x);
    ASSERT_TRUE(out.ok()) << x.MarshalJSON() << " -> " << y.MarshalJSON() << ": " << p->String();
    EXPECT_TRUE(Equal(*out, y)) << x.MarshalJSON() << " -> " << y.MarshalJSON() << ": " << p->String();
  }
}

}  // namespace difftest
}  // namespace tarqo::json
