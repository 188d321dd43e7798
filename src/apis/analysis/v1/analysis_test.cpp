/*
 * Pins the JSON form of decision log records. Text writes a record, Read parses one, and
 * ExpectGolden compares a whole record with a named golden file, while short inline texts cover
 * the cases where absent, null and empty differ. FilledEntry is the base of FilledDecision, which
 * in turn feeds the search, response and sorting tests, so a change to either fixture affects
 * several golden files at once.
 */
#include "apis/analysis/v1/analysis.h"

#include <gtest/gtest.h>

#include "apis/testing/golden.h"
#include "json/record.h"

namespace tarqo::apis::analysis::v1 {
namespace {

using testing::ExpectGolden;
using testing::Read;
using testing::Text;

// The parse result is dereferenced without a check, so the text must be valid RFC 3339.
Time At(const char* text) { return *Time::Parse(Time::RFC3339, text); }

// Holds values whose text is easily changed on the way through JSON: the trailing zero in 1.50,
// the angle brackets in "a<b>", and a timestamp with nanoseconds and a +02:00 offset.
LogEntry FilledEntry() {
  LogEntry e;
  e.Labels = {{"id", "agent-1"}, {"system-id", "sys-1"}, {"version", "0.60.0"}};
  e.DecisionId = "d-1";
  e.BatchDecisionID = "b-1";
  e.Revision = "rev";
  e.Bundles = {{"main", {"r1"}}};
  e.Path = "policy/main";
  e.Query = "data.x = y";
  e.Input = *json::DecodeText(R"({"n":1.50,"user":"a<b>"})");
  // A null that is present, which differs from a Result that was never set; the Reading test below
  // checks the unset case.
  e.Result = json::Null();
  e.Erased = {"/input/password"};
  e.Error = *json::DecodeText(R"({"code":"eval_error"})");
  e.RequestedBy = "10.0.0.1:1234";
  e.Timestamp = At("2024-05-06T07:08:09.123456789+02:00");
  // Built from text because the value is above 2^53, where a double can no longer hold each
  // integer: 1234567890123456789 would become 1234567890123456768.
  e.Metrics = json::NewObject({{"timer_ns", json::Float(std::string_view("1234567890123456789"))}});
  e.NDBuiltinCache = {{"time.now_ns", json::NewObject({{"[]", json::Float(1)}})}};
  // This is 2^64 - 1, the largest unsigned 64-bit value, so a signed field or a trip through a
  // double would change it.
  e.RequestID = 18446744073709551615u;
  e.RequestContext = RequestContext{HTTPRequestContext{{{"X-Id", {"1", "2"}}}}};
  return e;
}

// The agent and system ids differ from the "id" and "system-id" labels set in FilledEntry, so a
// value taken from a label can be told from one taken from the decision's own key.
Decision FilledDecision() {
  Decision d;
  d.LogEntry = FilledEntry();
  d.Cursor = "c-1";
  d.AgentId = "agent-2";
  d.SystemId = "sys-2";
  d.SystemType = "template.envoy:2.1";
  d.KafkaTopic = "topic";
  d.PolicyType = "rules";
  d.Received = At("2024-05-06T07:08:10Z");
  d.Allowed = AllowedValue{true, ""};
  d.Reason = ReasonValue{"because", "", json::String("kept in memory only")};
  // The first column carries a type and a value; the second has neither and fills only the last
  // member.
  d.Columns = std::vector<ColumnValue>{{"user", "string", json::String("a"), ""}, {"n", "", json::Json(), "no value"}};
  d.Stacks = {"stack-1"};
  d.DecisionType = DecisionType::Allowed;
  d.FilteredFields = {"input.password"};
  return d;
}

TEST(DecisionType, TextForms) {
  // A number without a matching name still gets a text, both from String and in JSON, instead of
  // failing.
  EXPECT_EQ(String(static_cast<DecisionType>(7)), "UNKNOWN");
  EXPECT_EQ(Text(static_cast<DecisionType>(7)), R"("UNKNOWN")");
  EXPECT_EQ(Text(DecisionType::Advice), R"("ADVICE")");
  // Names match in either letter case, but nothing is trimmed: "allowed " with its trailing space
  // gives Unknown, as does the empty text. Neither is an error.
  struct Case {
    const char* json;
    DecisionType want;
  } cases[] = {{R"("allowed")", DecisionType::Allowed}, {R"("DENIED")", DecisionType::Denied},
               {R"("Error")", DecisionType::Error},     {R"("advice")", DecisionType::Advice},
               {R"("allowed ")", DecisionType::Unknown}, {R"("")", DecisionType::Unknown}};
  for (const auto& c : cases) {
    // Starting from Denied makes a read that leaves the target untouched fail for each row that
    // expects another value.
    DecisionType t = DecisionType::Denied;
    ASSERT_FALSE(json::Unmarshal(std::string_view(c.json), &t)) << c.json;
    EXPECT_EQ(t, c.want) << c.json;
  }
  DecisionType t;
  // An unrecognized string is accepted as Unknown, but a value of another JSON kind is an error.
  // The whole message is compared, so its wording is part of the contract.
  Error err = json::Unmarshal(std::string_view("1"), &t);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "json: cannot unmarshal number into Go value of type string");
}

TEST(LogEntry, Golden) {
  ExpectGolden(LogEntry{}, "log_entry_zero");
  ExpectGolden(FilledEntry(), "log_entry_filled");
}

TEST(LogEntry, Reading) {
  // Numbers keep their text; a present null input stays, a missing result is absent.
  auto e = Read<LogEntry>(R"({"input":null,"metrics":{"n":1.0e2},"labels":null,"error":null,)"
                          R"("timestamp":"0001-01-01T00:00:00Z","unknown":[1]})");
  EXPECT_TRUE(e.Input.IsNull());
  EXPECT_FALSE(e.Result);
  EXPECT_FALSE(e.Error);
  // The year 1 timestamp is the zero time and reads as not set, so it is also missing from the
  // text written below.
  EXPECT_FALSE(e.Timestamp);
  EXPECT_TRUE(e.Labels.empty());
  // The number comes back as 1.0e2 rather than 100, and the unknown key is dropped. The null
  // labels and error are gone too, while the null input is kept.
  EXPECT_EQ(Text(e), R"({"input":null,"metrics":{"n":1.0e2}})");
  EXPECT_EQ(Text(Read<LogEntry>("{}")), "{}");
}

TEST(Decision, Golden) {
  ExpectGolden(Decision{}, "decision_zero");
  // "decision_type" and "filtered_fields" are written but never read.
  ExpectGolden(FilledDecision(), "decision_filled", "decision_filled_read");
  // Aggregate order matters here: the decision comes first, then the processing time.
  ElasticSearchDecision esd{FilledDecision(), At("2024-05-06T07:08:11.5Z")};
  ExpectGolden(esd, "elastic_search_decision_filled", "elastic_search_decision_filled_read");
  ExpectGolden(ElasticSearchDecision{}, "elastic_search_decision_zero");
  DecisionsResponse resp;
  resp.SetRequestId("req-1");
  resp.Result.Cursor = "next";
  // The second item is a zero record, so the list covers a full and an empty entry side by side.
  resp.Result.Items = {esd, ElasticSearchDecision{}};
  ExpectGolden(resp, "decisions_response_filled", "decisions_response_filled_read");
  ExpectGolden(DecisionsResponse{}, "decisions_response_zero");
}

TEST(Decision, Columns) {
  Decision d;
  d.LogEntry.DecisionId = "d";
  d.Cursor = "c";
  // Never set: no "columns"; set but empty: [] as the last key.
  EXPECT_EQ(Text(d), R"({"decision_id":"d","cursor":"c","decision_type":"UNKNOWN"})");
  // Sets the optional to an empty list, which is enough to make the key appear.
  d.Columns.emplace();
  EXPECT_EQ(Text(d), R"({"decision_id":"d","cursor":"c","decision_type":"UNKNOWN","columns":[]})");
  // Filling this after the columns shows that the order of the keys does not follow the order of
  // assignment: "filtered_fields" still precedes "columns".
  d.FilteredFields = {"f"};
  // The empty type and the empty last member are left out, so only "key" and "value" are written.
  d.Columns->push_back({"k", "", json::Float(1), ""});
  EXPECT_EQ(Text(d), R"({"decision_id":"d","cursor":"c","decision_type":"UNKNOWN","filtered_fields":["f"],)"
                     R"("columns":[{"key":"k","value":1}]})");
}

TEST(Decision, SortKeysOnMarshal) {
  Decision d = FilledDecision();
  d.SortKeysOnMarshal = true;
  std::string text = Text(d);
  // The read-back golden is the one used for the unsorted decision, so the order of the keys must
  // not affect what is read.
  ExpectGolden(d, "decision_sorted", "decision_filled_read");
  // Top-level keys in byte order; nested records keep their field order.
  json::Json v = *json::DecodeText(text);
  std::vector<std::string> keys;
  // Walks the written text itself, so that the names are collected in the order in which they were
  // written.
  json::Decoder dec(text);
  ASSERT_FALSE(dec.UnmarshalObject([&](std::string_view name, json::Decoder& sub) {
    keys.emplace_back(name);
    // Skipping the value keeps names inside nested records out of the list, which must hold
    // top-level keys only.
    return sub.Skip();
  }));
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  EXPECT_EQ(keys.size(), v.AsObject().Len());
  EXPECT_NE(text.find(R"("columns":[{"key":"user","type":"string","value":"a"})"), std::string::npos);

  // "processed" stays last after sorted keys.
  ElasticSearchDecision esd{d, At("2024-05-06T07:08:11Z")};
  std::string withProcessed = Text(esd);
  // Cuts the closing brace from the decision's text and appends one more member, as {"a":1} would
  // become {"a":1,"processed":...}. In byte order "processed" would come before "received", so
  // this shows that it takes no part in the sorting.
  EXPECT_EQ(withProcessed, text.substr(0, text.size() - 1) + R"(,"processed":"2024-05-06T07:08:11Z"})");
}

TEST(Decision, ReadingPresetsFromLabels) {
  const char* labels = R"("labels":{"id":"a","system-id":"s","system-type":"t","kafka-topic":"k"})";
  // None of the four keys is present, so each field falls back to its label.
  auto d = Read<Decision>(std::string("{") + labels + "}");
  EXPECT_EQ(d.AgentId, "a");
  EXPECT_EQ(d.SystemId, "s");
  EXPECT_EQ(d.SystemType, "t");
  EXPECT_EQ(d.KafkaTopic, "k");
  // A present key wins, also when empty.
  d = Read<Decision>(std::string("{") + labels + R"(,"system_id":"","agent_id":"b"})");
  EXPECT_EQ(d.SystemId, "");
  EXPECT_EQ(d.AgentId, "b");
  EXPECT_EQ(d.SystemType, "t");
  // Type and filtered fields are not read; a zero "received" is absent.
  d = Read<Decision>(R"({"decision_type":"DENIED","filtered_fields":["x"],"received":"0001-01-01T00:00:00Z",)"
                     R"("input":{"big":12345678901234567890}})");
  EXPECT_EQ(d.DecisionType, DecisionType::Unknown);
  EXPECT_TRUE(d.FilteredFields.empty());
  EXPECT_FALSE(d.Received);
  // 12345678901234567890 is above the signed 64-bit maximum of 9223372036854775807, yet its digits
  // must come back unchanged.
  EXPECT_EQ(Text(d.LogEntry.Input), R"({"big":12345678901234567890})");
}

TEST(ElasticSearchDecision, ProcessedIsLast) {
  ElasticSearchDecision esd;
  // An empty but set list is written as the decision's last key, so the expected text shows
  // "processed" following even that.
  esd.Decision.Columns.emplace();
  esd.Processed = At("2024-01-01T00:00:00+01:00");
  EXPECT_EQ(Text(esd), R"({"decision_type":"UNKNOWN","columns":[],"processed":"2024-01-01T00:00:00+01:00"})");
  auto back = Read<ElasticSearchDecision>(Text(esd));
  // Stops the test before the dereference below if the time was not read.
  ASSERT_TRUE(back.Processed);
  // The offset is in seconds, so +01:00 gives 3600; the time is not converted to UTC.
  EXPECT_EQ(back.Processed->Offset(), 3600);
  ASSERT_TRUE(back.Decision.Columns);
  EXPECT_TRUE(back.Decision.Columns->empty());
}

}  // namespace
}  // namespace tarqo::apis::analysis::v1
