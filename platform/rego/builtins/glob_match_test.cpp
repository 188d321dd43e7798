// Globs: glob.match against the reference engine's answers
// (testdata/glob_cases.json, texts in hex so that they may hold bytes that
// are not UTF-8), the bit-set and general automata against each other, and
// inputs that a backtracking matcher or a recursive reader would not survive.
#include "rego/builtins/glob_match.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>

#include "rego/builtins/builtins.h"
#include "rego/value/value_json.h"
#include "utils/utf8.h"

namespace rego {
namespace {

std::string Unhex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// glob.match's delimiters: null for none, [] for ".".
std::vector<uint32_t> Separators(const Value& d) {
  std::vector<uint32_t> seps;
  if (!d.Is(Kind::Array)) return seps;
  for (const Term& t : d.Elems()) seps.push_back(tarqo::utf8::DecodeRune(t.value.Str(), 0).cp);
  if (seps.empty()) seps.push_back('.');
  return seps;
}

TEST(Glob, MatchesTheReferenceEngine) {
  std::ifstream f("testdata/glob_cases.json");
  ASSERT_TRUE(f) << "testdata/glob_cases.json";
  std::stringstream ss;
  ss << f.rdbuf();
  auto doc = ParseJSONValue(ss.str());
  ASSERT_TRUE(doc.ok()) << doc.error().Message();
  auto builtin = BuiltinRegistry::Global().Lookup("glob.match");
  ASSERT_TRUE(builtin);
  int n = 0;
  for (const Term& c : doc->Get(Value::String("cases"))->value.Elems()) {
    const Value& pattern = c.value.Get(Value::String("p"))->value;
    const Value& delims = c.value.Get(Value::String("d"))->value;
    std::string text = Unhex(c.value.Get(Value::String("t"))->value.Str());
    bool want = c.value.Get(Value::String("want"))->value.AsBool();
    std::string what = ToJSON(c.value);

    std::vector<Value> args{pattern, delims, Value::String(text)};
    BuiltinContext bctx;
    std::optional<Value> out;
    ASSERT_FALSE(builtin->fn(bctx, args, &out)) << what;
    ASSERT_TRUE(out) << what;
    EXPECT_EQ(out->AsBool(), want) << what;

    auto glob = GlobPattern::Compile(pattern.Str(), Separators(delims));
    ASSERT_TRUE(glob.ok()) << what;
    EXPECT_EQ((*glob)->MatchGeneral(text), want) << what;
    n++;
  }
  EXPECT_GT(n, 500);
}

// Random globs without alternatives (which run as bit sets) answer as the
// general automaton does, on texts with separators, U+FFFD and bytes that
// are not UTF-8, and on globs longer than a word of states.
TEST(Glob, BitSetsAgreeWithTheGeneralAutomaton) {
  const std::vector<std::string> atoms = {"a", "b", "*", "**", "?", "[ab]", "[!a]", "[a-c]", "[.]", ".", "\\*",
                                          "\xEF\xBF\xBD", "\xC3\xA9"};
  const std::vector<std::string> chars = {"a", "b", "c", ".", "*", "\xEF\xBF\xBD", "\xC3\xA9", "\xFF", "\xE2\x82"};
  const std::vector<std::vector<uint32_t>> seps = {{}, {'.'}, {'.', 'b'}, {0xFFFD}};
  std::mt19937 rng(71);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  for (int i = 0; i < 4000; i++) {
    std::string p, t;
    size_t len = i % 10 == 0 ? 40 + pick(60) : pick(7);
    for (size_t k = 0; k < len; k++) p += atoms[pick(atoms.size())];
    for (size_t k = pick(len + 4); k > 0; k--) t += chars[pick(chars.size())];
    const auto& s = seps[pick(seps.size())];
    auto glob = GlobPattern::Compile(p, s);
    ASSERT_TRUE(glob.ok()) << p << ": " << glob.error().Message();
    EXPECT_EQ((*glob)->Match(t), (*glob)->MatchGeneral(t)) << p << " / " << t << " / " << s.size();
  }
}

// Each star reads on from where the last one left off: 8,000 stars against
// 24,000 characters are a few million steps, not an exponential search.
TEST(Glob, StarsDoNotBacktrack) {
  std::string stars, text(24000, 'a');
  for (int i = 0; i < 8000; i++) stars += "*a";
  struct Case {
    std::string pattern;
    std::vector<uint32_t> seps;
    bool want;
  } cases[] = {
      {stars + "b", {}, false},
      {stars + "b", {'.'}, false},
      {stars + "*", {'.'}, true},
      {"**" + stars + "?", {}, true},
  };
  for (const Case& c : cases) {
    auto glob = GlobPattern::Compile(c.pattern, c.seps);
    ASSERT_TRUE(glob.ok());
    EXPECT_EQ((*glob)->Match(text), c.want) << c.pattern.substr(c.pattern.size() - 4);
  }
  // With alternatives: the general automaton, linear in states per character.
  std::string alts;
  for (int i = 0; i < 1000; i++) alts += "{*a,x}";
  auto glob = GlobPattern::Compile(alts + "b", {});
  ASSERT_TRUE(glob.ok());
  EXPECT_FALSE((*glob)->Match(std::string(3000, 'a')));
  EXPECT_TRUE((*glob)->Match(std::string(3000, 'a') + "b"));
}

// Braces nest as deep as the text is long; nothing recurses.
TEST(Glob, DeepBraces) {
  const size_t depth = 200000;
  std::string open(depth, '{'), close(depth, '}');
  auto glob = GlobPattern::Compile(open + "a" + close, {});
  ASSERT_TRUE(glob.ok());
  EXPECT_TRUE((*glob)->Match("a"));
  EXPECT_FALSE((*glob)->Match("b"));
  auto unclosed = GlobPattern::Compile(open + "a", {});
  ASSERT_FALSE(unclosed.ok());
  EXPECT_EQ(unclosed.error().Message(), "glob: syntax error at " + std::to_string(depth + 1) + ": unclosed `{`");
}

}  // namespace
}  // namespace rego
