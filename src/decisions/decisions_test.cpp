/*
 * Feeds log entries and mappings written as JSON through the conversion and compares the resulting
 * records. Most of the behaviour sits in one table whose rows are checked through a one-line
 * summary, so a new rule usually needs just a new row. Separate tests cover values nested
 * thousands of levels deep on a small stack, containers read as text or used as expectations, the
 * fields that say who decided, the document that paths are read from, and the preparation of
 * mappings.
 */
#include "decisions/decisions.h"

#include <gtest/gtest.h>

#include "json/decode.h"
#include "json/record.h"
#include "utils/testing/on_stack.h"

namespace tarqo::decisions {
namespace {

// A text that does not parse fails the test but still returns the entry, so the checks that follow
// run on whatever was read.
analysis::LogEntry Entry(std::string_view text) {
  analysis::LogEntry e;
  Error err = analysis::UnmarshalJSON(text, e);
  EXPECT_FALSE(err) << err.Message();
  return e;
}

// Goes through the JSON form of the mappings, so the member names and defaults of that form are
// exercised along with NewRuleMappings.
RuleMappings Mappings(std::string_view text) {
  systems::RuleDecisionMappings m;
  Error err = json::Unmarshal(text, &m);
  EXPECT_FALSE(err) << err.Message();
  return NewRuleMappings(m);
}

// One line per decision: what the vet check and the decision list read.
std::string Summary(const analysis::Decision& d) {
  std::string s = "allowed=";
  // A dash stands for a field that is not set, "err:" for one that carries an error, and "none"
  // for an allowed value with neither.
  if (!d.Allowed) s += "-";
  else if (!d.Allowed->Error.empty()) s += "err:" + d.Allowed->Error;
  else s += d.Allowed->Value ? (*d.Allowed->Value ? "true" : "false") : "none";
  s += " reason=";
  if (!d.Reason) s += "-";
  else if (!d.Reason->Error.empty()) s += "err:" + d.Reason->Error;
  else s += "'" + d.Reason->Value + "'";
  s += " columns=";
  // "-" and "[]" must stay apart: the first means no mappings were given, the second that they
  // name no column with a value.
  if (!d.Columns) {
    s += "-";
  } else {
    s += "[";
    for (const auto& c : *d.Columns) {
      // Values are shown as JSON, so a converted number and a text differ: n:integer=12 against
      // agent:="agent-1".
      s += c.Key + ":" + c.Type + "=" + (c.Error.empty() ? c.Value.MarshalJSON() : "err:" + c.Error) + ";";
    }
    s += "]";
  }
  s += " type=" + std::string(analysis::String(d.DecisionType));
  return s;
}

TEST(LogEntryToDecision, MappingsAndDecisionTypes) {
  struct Case {
    const char* name;
    std::string_view entry;
    // Unset passes a null pointer. "{}" passes mappings that are empty, and that alone turns the
    // type of an otherwise silent entry from UNKNOWN into ADVICE.
    std::optional<std::string_view> mappings;
    // The whole summary, error texts included. In the unparsable path "result." the reported
    // position lies just past its 7 characters. In the reason of an object, "a" comes before "b"
    // although it is written after it, the empty "e" adds nothing, and "m" shows without its
    // parent "n". Among the columns, "gone" is missing from the list because its path finds
    // nothing, while "bad", "c" and "idx" stay with their errors.
    std::string want;
  } cases[] = {
      {"outcome allowed, no mappings", R"({"result": {"outcome": {"allowed": true, "message": "ok"}}})", std::nullopt,
       "allowed=true reason='ok' columns=- type=ALLOWED"},
      {"no outcome, no mappings", R"({"result": {"x": 1}})", std::nullopt,
       "allowed=- reason=- columns=- type=UNKNOWN"},
      {"empty mappings give an empty column list", R"({"result": {"x": 1}})", R"({})",
       "allowed=- reason=- columns=[] type=ADVICE"},
      {"allowed mapping, default expectation", R"({"result": {"allow": true}})",
       R"({"allowed": {"path": "result.allow"}})", "allowed=true reason=- columns=[] type=ALLOWED"},
      {"allowed mapping negated", R"({"result": {"allow": true}})",
       R"({"allowed": {"path": "result.allow", "negated": true}})", "allowed=false reason=- columns=[] type=DENIED"},
      {"allowed mapping with an expected text", R"({"result": {"verdict": "permit"}})",
       R"({"allowed": {"path": "result.verdict", "expected": "permit"}})",
       "allowed=true reason=- columns=[] type=ALLOWED"},
      {"expected numbers compare by value", R"({"result": {"level": 1.0}})",
       R"({"allowed": {"path": "result.level", "expected": 1}})", "allowed=true reason=- columns=[] type=ALLOWED"},
      {"unparsable allowed path does not count", R"({"result": {"allow": true}})",
       R"({"allowed": {"path": "result."}})",
       "allowed=err:1:8 (7): no match found, expected: [A-Za-z_] reason=- columns=[] type=ADVICE"},
      {"missing allowed member falls back to the outcome",
       R"({"result": {"outcome": {"allowed": false}}})", R"({"allowed": {"path": "result.nope"}})",
       "allowed=false reason=- columns=[] type=DENIED"},
      {"stated decision type wins in any case",
       R"({"result": {"outcome": {"allowed": true, "decision_type": "advice"}}})", std::nullopt,
       "allowed=true reason=- columns=- type=ADVICE"},
      {"unknown stated decision type", R"({"result": {"outcome": {"allowed": true, "decision_type": "maybe"}}})",
       std::nullopt, "allowed=true reason=- columns=- type=UNKNOWN"},
      {"an error decides", R"({"error": {"code": "x"}, "result": {"outcome": {"allowed": true}}})", std::nullopt,
       "allowed=true reason=- columns=- type=ERROR"},
      {"navigating into a text", R"({"result": {"allow": "yes"}})", R"({"allowed": {"path": "result.allow.x"}})",
       "allowed=err:cannot navigate beyond result -> allow reason=- columns=[] type=ADVICE"},
      {"reason mapping to an empty text", R"({"result": {"why": ""}})", R"({"reason": {"path": "result.why"}})",
       "allowed=- reason='' columns=[] type=ADVICE"},
      {"reason of an object", R"({"result": {"why": {"b": ["x", "y"], "a": "z", "n": {"m": 2, "e": ""}}}})",
       R"({"reason": {"path": "result.why"}})", "allowed=- reason='a: z, b: x, b: y, m: 2' columns=[] type=ADVICE"},
      {"columns convert or carry their error",
       R"({"labels": {"id": "agent-1"}, "result": {"n": "12", "bad": "x", "f": "1.5", "b": "true"},
           "timestamp": "2024-05-01T10:00:00.5Z"})",
       R"({"columns": [{"key": "n", "path": "result.n", "type": "integer"},
                       {"key": "bad", "path": "result.bad", "type": "integer"},
                       {"key": "c", "path": "result.n", "type": "color"},
                       {"key": "gone", "path": "result.missing", "type": "integer"},
                       {"key": "f", "path": "result.f", "type": "float"},
                       {"key": "b", "path": "result.b", "type": "boolean"},
                       {"key": "agent", "path": "agent_id"},
                       {"key": "at", "path": "timestamp", "type": "date"},
                       {"key": "idx", "path": "result.n[0]"}]})",
       "allowed=- reason=- columns=[n:integer=12;bad:integer=err:value is not an integer;"
       "c:color=err:invalid type name color;f:float=1.5;b:boolean=true;agent:=\"agent-1\";"
       "at:date=\"2024-05-01T10:00:00.5Z\";idx:=err:cannot navigate beyond result -> n;] type=ADVICE"},
  };
  for (const Case& c : cases) {
    std::optional<RuleMappings> m;
    if (c.mappings) m = Mappings(*c.mappings);
    analysis::Decision d = LogEntryToDecision(m ? &*m : nullptr, Entry(c.entry));
    EXPECT_EQ(Summary(d), c.want) << c.name;
  }
}

// Entries come as deep as the JSON reader allows; reading one as a decision
// fits the smallest stack the code runs on.
TEST(LogEntryToDecision, DeepEntryOnASmallStack) {
  const int depth = 9990;
  std::string why;
  // Objects and arrays alternate, and the closing loop runs backwards so that each bracket meets
  // its partner. A depth of 2 would give {"k":["deep"]}.
  for (int i = 0; i < depth; i++) why += i % 2 ? "[" : "{\"k\":";
  why += "\"deep\"";
  for (int i = depth - 1; i >= 0; i--) why += i % 2 ? "]" : "}";
  // The value sits inside two more objects, the entry and its result, which brings the nesting to
  // 9992 levels.
  const std::string text = R"({"result": {"outcome": {"allowed": true, "message": "m"}, "why": )" + why + "}}";
  // Parsing the entry and building the mappings stay outside the small stack, so the conversion is
  // what gets measured there.
  analysis::LogEntry e = Entry(text);
  // The allowed mapping expects the deep value itself.
  RuleMappings m = NewRuleMappings(systems::AllowedMapping{"result.why", false, *json::DecodeText(why)},
                                   systems::ReasonMapping{"result.why"},
                                   {{"w", "result.why", ""}, {"s", "result.why", "string"}, {"n", "result.why", "integer"}});
  // Declared out here so that the records outlive the small stack and are checked on the normal
  // one.
  std::optional<analysis::Decision> mapped, plain;
  ::tarqo::testing::OnStack(::tarqo::testing::kSmallStack, [&] {
    // Runs the deep value through each walk in turn: the comparison with the expected value, the
    // reason text and the display text of columns.
    mapped = LogEntryToDecision(&m, e);
    plain = LogEntryToDecision(nullptr, e);
  });
  ASSERT_TRUE(mapped && plain);
  ASSERT_TRUE(mapped->Reason && mapped->Allowed && mapped->Columns);
  // Thousands of objects each set the label "k: ", but each replaces the one before, so it appears
  // once.
  EXPECT_EQ(mapped->Reason->Value, "k: deep");
  EXPECT_EQ(mapped->Allowed->Value, true);
  ASSERT_EQ(mapped->Columns->size(), 3u);
  // A column without a type and a "string" column give the same text. It equals the input because
  // that was written without spaces and with one member per object.
  EXPECT_EQ((*mapped->Columns)[0].Value.Text(), why);
  EXPECT_EQ((*mapped->Columns)[1].Value.Text(), why);
  // For the integer column the container is not turned into text first; the conversion refuses it
  // as it is.
  EXPECT_EQ((*mapped->Columns)[2].Error, "value is not an integer");
  EXPECT_EQ(Summary(*plain), "allowed=true reason='m' columns=- type=ALLOWED");
}

// A container read as a text column shows as the document model displays it;
// an expected container compares by value.
TEST(LogEntryToDecision, ContainersAsTextAndExpectations) {
  // Mixes what the display text has to get right: escapes, a non-ASCII letter, null, an empty
  // member name, a number with a trailing zero, and empty containers at two levels.
  const std::string value = R"({"a": [1, "x\n\u00e9", true, null, {"": 2.50}, []], "b": {}, "c": "q\"t"})";
  analysis::LogEntry e = Entry(R"({"result": {"v": )" + value + "}}");
  struct Case {
    const char* expected;
    // The first expectation is the same value with its members in another order and its numbers
    // spelled differently, and matches. The others differ by a text inside the array, by one more
    // element, and by being an array instead of an object.
    bool allowed;
  } cases[] = {
      {R"({"c": "q\"t", "b": {}, "a": [1.0, "x\n\u00e9", true, null, {"": 2.5}, []]})", true},
      {R"({"c": "q\"t", "b": {}, "a": [1, "x\n", true, null, {"": 2.5}, []]})", false},
      {R"({"c": "q\"t", "b": {}, "a": [1, "x\n\u00e9", true, null, {"": 2.5}, [], 0]})", false},
      {R"([1])", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    RuleMappings m = Mappings(std::string(R"({"allowed": {"path": "result.v", "expected": )") + c.expected +
                              R"(}, "columns": [{"key": "t", "path": "result.v", "type": "string"}]})");
    analysis::Decision d = LogEntryToDecision(&m, e);
    ASSERT_TRUE(d.Columns && d.Columns->size() == 1);
    // The expected text comes from the document model itself, so the column's own way of building
    // it cannot drift from String() unnoticed.
    EXPECT_EQ((*d.Columns)[0].Value.Text(), json::DecodeText(value)->String());
    EXPECT_EQ(d.Allowed->Value, c.allowed);
  }
}

TEST(LogEntryToDecision, WhoDecided) {
  // The outcome names the system type, so no label is needed for it. Its policy type is empty,
  // which makes the entry's path stand in.
  analysis::LogEntry e = Entry(R"({
    "labels": {"id": "a1", "system-id": "s1"}, "path": "rules/main",
    "result": {"outcome": {"system_type": "kubernetes", "policy_type": "", "stacks": {"st2": {}, "st1": {}}}}})");
  analysis::Decision d = LogEntryToDecision(nullptr, e);
  EXPECT_EQ(d.AgentId, "a1");
  EXPECT_EQ(d.SystemId, "s1");
  EXPECT_EQ(d.SystemType, "kubernetes");
  EXPECT_EQ(d.PolicyType, "rules/main");
  std::vector<std::string> stacks = d.Stacks;
  // Sorted first, so that the check does not depend on the order in which the names are listed.
  std::sort(stacks.begin(), stacks.end());
  EXPECT_EQ(stacks, (std::vector<std::string>{"st1", "st2"}));

  // The other way round: the outcome has no system type, so the label is used, and its policy type
  // wins over the path. Without stacks the list stays empty.
  e = Entry(R"({"labels": {"system-type": "envoy"}, "path": "p", "result": {"outcome": {"policy_type": "ingress"}}})");
  d = LogEntryToDecision(nullptr, e);
  EXPECT_EQ(d.SystemType, "envoy");
  EXPECT_EQ(d.PolicyType, "ingress");
  EXPECT_TRUE(d.Stacks.empty());
}

TEST(DecisionDocument, Members) {
  // The input is an explicit null and has to appear, whereas the result is missing from the entry
  // and must not. No time of receipt is set either.
  analysis::LogEntry e = Entry(R"({
    "decision_id": "d1", "labels": {"id": "a1", "system-id": "s1"}, "bundles": {"main": {"revision": "r7"}},
    "input": null, "timestamp": "2024-05-01T10:00:00.120Z", "metrics": {"timer_ns": 5}})");
  analysis::Decision d = LogEntryToDecision(nullptr, e);
  // Members come out sorted by name, not in the order they were set, and the timestamp loses the
  // trailing zero of its fraction.
  EXPECT_EQ(DecisionDocument(d).MarshalJSON(),
            R"({"agent_id":"a1","bundles":{"main":{"revision":"r7"}},"decision_id":"d1","erased":[],"error":null,)"
            R"("input":null,"labels":{"id":"a1","system-id":"s1"},"metrics":{"timer_ns":5},"path":"","query":"",)"
            R"("requested_by":"","revision":"","system_id":"s1","timestamp":"2024-05-01T10:00:00.12Z"})");
}

TEST(NewRuleMappings, KeepsParseErrorsAndOrder) {
  // Neither "a b" nor "y[_]" is a valid path, yet both mappings are kept with their error, and the
  // column before the bad one is unaffected.
  RuleMappings m = NewRuleMappings(std::nullopt, systems::ReasonMapping{"a b"},
                                   {systems::ColumnMapping{"k1", "x", ""}, systems::ColumnMapping{"k2", "y[_]", ""}});
  EXPECT_FALSE(m.Allowed);
  ASSERT_TRUE(m.Reason);
  EXPECT_TRUE(m.Reason->ParsedPath.Error());
  ASSERT_EQ(m.Columns.size(), 2u);
  EXPECT_EQ(m.Columns[0].Key, "k1");
  EXPECT_FALSE(m.Columns[0].ParsedPath.Error());
  EXPECT_EQ(m.Columns[1].ParsedPath.Error().Message(), "usage of underscore symbol is not allowed");
}

}  // namespace
}  // namespace tarqo::decisions
