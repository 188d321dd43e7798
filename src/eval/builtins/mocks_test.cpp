/*
 * Checks what mocked built-ins answer to a policy and what they leave behind in the call record.
 * The usual path parses a mock set from JSON, wraps a context with UseMocks, evaluates small
 * queries in that context, then compares the answer texts and the record's JSON. The context and
 * the returned `calls` pointer share one record, so the expected record text depends on the
 * earlier calls of the same test. One test runs without mocks, one evaluates from several threads,
 * and one fills a record list directly without a policy.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <tuple>

#include "eval/builtins/builtins.h"
#include "eval/builtins/mocking.h"
#include "eval/builtins/testing.h"

namespace tarqo::eval {
namespace {

using ::testing::HasSubstr;
using testing::Eval;
using testing::Mocks;
using testing::RecordJSON;

// Covers the three states a context can be in: no mocks at all, mocks but no call record, and
// mocks with a record.
TEST(UseMocks, RecordsOnlyWhatIsMocked) {
  const Context base;
  MockedContext none = UseMocks(base, nullptr);
  EXPECT_EQ(GetMocks(none.ctx), nullptr);
  EXPECT_EQ(none.calls, nullptr);

  // opa.runtime answers straight from its one result and never records a call, so mocks that name
  // nothing else give a context with mocks but a null record.
  BuiltinMocks runtimeOnly = Mocks(R"({"opa.runtime": {"result": {"env": {}}}})");
  MockedContext r = UseMocks(base, &runtimeOnly);
  ASSERT_NE(GetMocks(r.ctx), nullptr);
  EXPECT_EQ(r.calls, nullptr);
  EXPECT_EQ(GetMocksResponse(r.ctx), nullptr);

  // Both lists are present but empty. That is enough for a record to exist, with one member for
  // each built-in named here.
  BuiltinMocks two = Mocks(R"({"http.send": {"data": []}, "redis.query": {"data": []}})");
  MockedContext t = UseMocks(base, &two);
  ASSERT_NE(t.calls, nullptr);
  // The context and the caller must hold the same record object; with two copies, calls made
  // through `t.ctx` would never show up in `t.calls`.
  EXPECT_EQ(GetMocksResponse(t.ctx), t.calls);
  // An empty mock list answers {} and records nothing: both lists stay out.
  EXPECT_EQ(Eval(t.ctx, R"(x := http.send({"method": "GET", "url": "/a"}))"), "{}");
  EXPECT_EQ(RecordJSON(t.calls), R"({"http.send":{},"redis.query":{}})");
}

// http.send compares url and method exactly, and a call that no entry answers gets a 404 object
// rather than an error, so a policy under test keeps running.
TEST(Mocks, HttpSendMissesAreSortedAndUnique) {
  // All three entries have the same url and method. The first has no result and is stepped over,
  // the second answers, and the third is never reached because the search returns at the first
  // match; a status of 500 in the answer would mean the order was lost. The body number is above
  // 2^64 and beyond the exact range of a double, so it stays right only if it is carried as text.
  BuiltinMocks m = Mocks(R"({"http.send": {"data": [
      {"url": "/hit", "method": "GET"},
      {"url": "/hit", "method": "GET", "result": {"status_code": 200, "body": {"n": 123456789012345678901}}},
      {"url": "/hit", "method": "GET", "result": {"status_code": 500}}]}})");
  MockedContext mc = UseMocks(Context(), &m);
  EXPECT_EQ(Eval(mc.ctx, R"(x := http.send({"method": "GET", "url": "/items"}))"),
            R"({"status":"404 Mock Not Found: GET /items","status_code":404})");
  // Sent out of order and with GET b twice, to exercise sorting and duplicate removal. The last
  // pair differs from the mocked call only in the case of its method, so it has to miss.
  for (auto [method, url] : {std::pair{"POST", "a"}, {"GET", "b"}, {"GET", "b"}, {"GET", "a"}, {"get", "/hit"}}) {
    Eval(mc.ctx, std::string("x := http.send({\"method\": \"") + method + "\", \"url\": \"" + url + "\"})");
  }
  // The first entry with a result answers, its number exactly as written.
  EXPECT_EQ(Eval(mc.ctx, R"(r := http.send({"method": "GET", "url": "/hit"}); x := [r.status_code, r.body.n - 123456789012345678900])"),
            "[200,1]");
  // Misses are ordered by method, then url, in byte order: "/items" comes before "a", and "get"
  // comes last because capitals sort before small letters. Six misses were made, but GET b was
  // repeated, so five remain.
  EXPECT_EQ(RecordJSON(mc.calls),
            R"({"http.send":{"mocked":[{"method":"GET","url":"/hit"}],"unmocked":[{"method":"GET","url":"/items"},)"
            R"({"method":"GET","url":"a"},{"method":"GET","url":"b"},{"method":"POST","url":"a"},)"
            R"({"method":"get","url":"/hit"}]}})");
}

TEST(Mocks, DataSourcesWithoutMocksAnswerEmpty) {
  // A policy calling the added built-ins compiles with the engine's own
  // built-in table and runs to its end.
  const std::map<std::string, std::string> policy = {{"p.rego", R"(package p
rows := sql.send({"driver": "postgres", "data_source_name": "dsn", "query": "select 1"})
row := dynamodb.get({"table": "t", "key": {"id": "1"}, "region": "r"})
)"}};
  // A plain context carries no mocks, which is a different case from an empty mock list: each
  // built-in answers with its own empty shape, such as {"rows":[]}, instead of {}.
  const Context ctx;
  EXPECT_EQ(Eval(ctx, "x := [data.p.rows, data.p.row]", policy), R"([{"rows":[]},{"row":[]}])");
  struct Case {
    const char* call;
    const char* want;
  } cases[] = {
      {"dynamodb.query({})", R"({"rows":[]})"},   {"mongodb.find({})", R"({"results":[]})"},
      {"mongodb.find_one({})", R"({"results":{}})"}, {"neo4j.query({})", R"({"results":[]})"},
      {"vault.send({})", R"({"data":{}})"},          {"redis.query({})", R"({"results":[]})"},
  };
  // An empty request is enough here, because without mocks no required member is asked for. With a
  // non-empty mock list the same {} would fail on its first missing field.
  for (const Case& c : cases) EXPECT_EQ(Eval(ctx, std::string("x := ") + c.call), c.want) << c.call;
  // The string goes through json.unmarshal, whose result type is unknown to the compiler. A
  // literal string would be rejected by type checking, and the operand check at run time would not
  // be reached.
  EXPECT_THAT(Eval(ctx, R"(x := sql.send(json.unmarshal("\"select\"")))"),
              HasSubstr("operand 1 must be object but got string"));
}

// Runs each data-source built-in against entries that differ from the calls in letter case, member
// order, or absent versus empty values, then checks that each call was recorded under the right
// heading.
TEST(Mocks, DataSourceMatching) {
  // Entry order matters for sql.send: the entry with args stands first, so a call without args has
  // to be refused by it before reaching the second. For redis.query the first entry names no db
  // and the second names 2, so a call with args ["k"] and no db fits neither: the first wants
  // three args, the second another db.
  BuiltinMocks m = Mocks(R"({
    "sql.send": {"data": [
      {"driver": "postgres", "data_source_name": "dsn", "query": "q", "args": [1, "A"], "result": {"rows": ["args"]}},
      {"driver": "postgres", "data_source_name": "dsn", "query": "q", "result": {"rows": ["none"]}}]},
    "dynamodb.get": {"data": [{"table": "T", "key": {"Id": "A", "n": 1}, "region": "eu", "result": {"row": ["k"]}}]},
    "dynamodb.query": {"data": [{"table": "T", "key_condition_expression": "id = :v", "region": "eu",
                                 "result": {"rows": ["q"]}}]},
    "mongodb.find": {"data": [{"uri": "m://h", "database": "d", "collection": "c", "filter": {"a": 1},
                               "result": {"results": ["f"]}}]},
    "mongodb.find_one": {"data": [{"uri": "m://h", "database": "d", "collection": "c", "result": {"results": {"o": 1}}}]},
    "neo4j.query": {"data": [{"uri": "bolt://h", "query": "match", "result": {"results": ["no params"]}},
                             {"uri": "bolt://h", "query": "other", "parameters": {}, "result": {"results": ["empty"]}}]},
    "vault.send": {"data": [{"mount_path": "kv", "path": "p", "result": {"data": {"s": "v"}}}]},
    "redis.query": {"data": [
      {"addr": "h:6379", "command": "get", "args": ["k", 1, {"b": 2, "a": [1]}], "result": {"results": ["db0"]}},
      {"addr": "h:6379", "db": 2, "command": "get", "args": ["k"], "result": {"results": ["db2"]}}]}
  })");
  MockedContext mc = UseMocks(Context(), &m);
  struct Case {
    const char* call;
    const char* want;
  } cases[] = {
      // Strings fold case; JSON texts of args fold too; absent and empty args differ.
      {R"(sql.send({"driver": "POSTGRES", "data_source_name": "DSN", "query": "Q", "args": [1, "a"]}))",
       R"({"rows":["args"]})"},
      {R"(sql.send({"driver": "postgres", "data_source_name": "dsn", "query": "q"}))", R"({"rows":["none"]})"},
      {R"(sql.send({"driver": "postgres", "data_source_name": "dsn", "query": "q", "args": []}))", R"({"rows":[]})"},
      {R"(dynamodb.get({"table": "t", "key": {"n": 1, "id": "a"}, "region": "EU"}))", R"({"row":["k"]})"},
      {R"(dynamodb.query({"table": "t", "key_condition_expression": "ID = :V", "region": "eu"}))",
       R"({"rows":["q"]})"},
      {R"(mongodb.find({"uri": "m://h", "database": "d", "collection": "c", "filter": {"a": 1}}))",
       R"({"results":["f"]})"},
      {R"(mongodb.find({"uri": "m://h", "database": "d", "collection": "c"}))", R"({"results":[]})"},
      {R"(mongodb.find_one({"uri": "m://h", "database": "d", "collection": "c"}))", R"({"results":{"o":1}})"},
      // No parameters and {} are the same for neo4j, on both sides.
      {R"(neo4j.query({"uri": "bolt://h", "query": "match"}))", R"({"results":["no params"]})"},
      {R"(neo4j.query({"uri": "bolt://h", "query": "match", "parameters": {}}))", R"({"results":["no params"]})"},
      {R"(neo4j.query({"uri": "bolt://h", "query": "other"}))", R"({"results":["empty"]})"},
      {R"(vault.send({"kv2_get": {"mount_path": "KV", "path": "P"}}))", R"({"data":{"s":"v"}})"},
      {R"(vault.send({"other": 1}))", R"({"data":{}})"},
      // Redis: db 0 unless given; args place by place, numbers by value, objects by sorted JSON.
      {R"(redis.query({"addr": "H:6379", "command": "GET", "args": ["k", 1.0, {"a": [1], "b": 2}]}))",
       R"({"results":["db0"]})"},
      {R"(redis.query({"addr": "h:6379", "command": "get", "args": ["K", 1, {"a": [1], "b": 2}]}))",
       R"({"results":[]})"},
      {R"(redis.query({"addr": "h:6379", "command": "get", "db": 2, "args": ["k"]}))", R"({"results":["db2"]})"},
      {R"(redis.query({"addr": "h:6379", "command": "get", "args": ["k"]}))", R"({"results":[]})"},
  };
  // The calls share one record, which the check below reads as a whole. Adding a case here
  // therefore changes the expected record too, unless it repeats a call already recorded.
  for (const Case& c : cases) EXPECT_EQ(Eval(mc.ctx, std::string("x := ") + c.call), c.want) << c.call;
  // Records hold the request's own spelling, not the entry's, hence "POSTGRES" and 1.0. The 17
  // calls leave 15 records: the two neo4j "match" calls become equal once missing parameters are
  // written as {}, and vault.send without "kv2_get" looks nothing up, so it is not recorded.
  // Absent sql.send args appear as null and empty ones as [], which keeps a hit and a miss apart
  // that otherwise look alike.
  EXPECT_EQ(RecordJSON(mc.calls),
            R"({"sql.send":{"mocked":[{"driver":"POSTGRES","data_source_name":"DSN","query":"Q","args":[1,"a"]},)"
            R"({"driver":"postgres","data_source_name":"dsn","query":"q","args":null}],)"
            R"("unmocked":[{"driver":"postgres","data_source_name":"dsn","query":"q","args":[]}]},)"
            R"("dynamodb.get":{"mocked":[{"table":"t","key":{"id":"a","n":1},"region":"EU"}]},)"
            R"("dynamodb.query":{"mocked":[{"table":"t","key_condition_expression":"ID = :V","region":"eu"}]},)"
            R"("mongodb.find":{"mocked":[{"database":"d","collection":"c","filter":{"a":1},"options":null,)"
            R"("uri":"m://h"}],"unmocked":[{"database":"d","collection":"c","filter":null,"options":null,)"
            R"("uri":"m://h"}]},)"
            R"("mongodb.find_one":{"mocked":[{"database":"d","collection":"c","filter":null,"options":null,)"
            R"("uri":"m://h"}]},)"
            R"("neo4j.query":{"mocked":[{"uri":"bolt://h","query":"match","parameters":{}},)"
            R"({"uri":"bolt://h","query":"other","parameters":{}}]},)"
            R"("vault.send":{"mocked":[{"mount_path":"KV","path":"P"}]},)"
            R"("redis.query":{"mocked":[{"addr":"H:6379","db":0,"query":"GET","args":["k",1.0,{"a":[1],"b":2}]},)"
            R"({"addr":"h:6379","db":2,"query":"get","args":["k"]}],)"
            R"("unmocked":[{"addr":"h:6379","db":0,"query":"get","args":["K",1,{"a":[1],"b":2}]},)"
            R"({"addr":"h:6379","db":0,"query":"get","args":["k"]}]}})");
}

// A request that cannot be read must fail before matching starts, leaving neither a hit nor a
// miss. The mock lists need at least one entry: an empty list answers {} before the request is
// read, and no error would appear.
TEST(Mocks, RequestFieldErrorsRecordNothing) {
  BuiltinMocks m = Mocks(R"({"http.send": {"data": [{"url": "/a", "method": "GET"}]},
    "sql.send": {"data": [{"driver": "d"}]}, "dynamodb.get": {"data": [{"table": "t"}]},
    "mongodb.find": {"data": [{"uri": "u"}]}, "vault.send": {"data": [{"path": "p"}]},
    "redis.query": {"data": [{"addr": "a"}]}})");
  MockedContext mc = UseMocks(Context(), &m);
  const std::string before = RecordJSON(mc.calls);
  // Two pairs are easy to confuse. A db of 1.0 is refused although its value is whole, because
  // only a plain decimal integer is accepted, while a db of "1" fails earlier on its kind. And
  // redis.query insists on args, whereas sql.send accepts a request without them.
  struct Case {
    const char* call;
    const char* want;
  } cases[] = {
      {R"(http.send({"method": "GET"}))", "operand 1 missing required request parameters(s): url"},
      {R"(http.send({"url": "/a", "method": 1}))", "operand 1 must be string but got number"},
      {R"(sql.send({"driver": "d", "data_source_name": "s", "query": 7}))", "operand 1 must be string but got number"},
      {R"(sql.send({"driver": "d", "data_source_name": "s", "query": "q", "args": "x"}))",
       "could not coerce value of type string into []any"},
      {R"(dynamodb.get({"table": "t", "region": "r"}))", "operand 1 missing required request parameters(s): key"},
      {R"(dynamodb.get({"table": "t", "key": [1], "region": "r"}))",
       "could not coerce 'key' parameter of type []interface {} into map[string]interface {}"},
      {R"(mongodb.find({"uri": "u", "database": "d", "collection": "c", "filter": 3}))",
       "could not coerce value of type json.Number into map[string]any"},
      {R"(vault.send({"kv2_get": "p"}))", "could not coerce value of type string into map[string]any"},
      {R"(vault.send({"kv2_get": {"path": "p"}}))", "operand 1 missing required request parameters(s): mount_path"},
      {R"(redis.query({"addr": "a", "db": 1.0, "command": "c", "args": []}))",
       "failed to convert ast.Number '1.0' to int"},
      {R"(redis.query({"addr": "a", "db": "1", "command": "c", "args": []}))", "operand 1 must be int but got string"},
      {R"(redis.query({"addr": "a", "command": "c"}))", "operand 1 missing required request parameters(s): args"},
  };
  for (const Case& c : cases) EXPECT_THAT(Eval(mc.ctx, std::string("x := ") + c.call), HasSubstr(c.want)) << c.call;
  EXPECT_EQ(RecordJSON(mc.calls), before);
}

// Evaluations running in parallel in one context must lose no call and store none twice, although
// each of them inserts into the same sorted lists.
TEST(Mocks, ConcurrentEvaluationsShareOneRecord) {
  BuiltinMocks m = Mocks(R"({"http.send": {"data": [{"url": "u0", "method": "GET", "result": {"ok": true}}]}})");
  MockedContext mc = UseMocks(Context(), &m);
  // An Error converts to true when it holds a failure, so false means success. This test drives
  // the engine directly, and without the registration http.send would be the engine's own and
  // ignore the mocks.
  ASSERT_FALSE(RegisterBuiltins());
  auto compiler = rego::CompileModules({});
  ASSERT_TRUE(compiler.ok());
  // 8 evaluations of 125 calls each over 300 distinct urls: 1,000 calls.
  auto pq = rego::PreparedEvalQuery::Prepare(
      *compiler, R"(x := [r | some i in numbers.range(0, 124); r := http.send({"method": "GET", "url": sprintf("u%d", [(input * 37 + i) % 300])})])");
  ASSERT_TRUE(pq.ok()) << pq.error().Message();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // `t` is captured by value because the loop changes it while threads are starting. The rest is
    // shared by reference, including the one prepared query, and stays alive because the threads
    // are joined in this scope.
    threads.emplace_back([&, t] {
      rego::EvalParams p;
      p.ctx = &mc.ctx;
      // Without strict errors a failing built-in call is merely undefined, and the comprehension
      // would silently drop it; with them the evaluation fails and the check on `rs` sees it.
      p.strictBuiltinErrors = true;
      p.input = rego::Value::Int(t);
      auto rs = pq->Eval(p);
      EXPECT_TRUE(rs.ok() && rs->size() == 1);
    });
  }
  // The record is read below without taking its lock, so every writer has to be finished first.
  for (std::thread& t : threads) t.join();
  // Rebuilds the urls with the policy's formula. The ranges overlap and wrap round: input 0 covers
  // u0 to u124 and input 7 covers u259 to u299, then u0 to u83. Together the eight cover all 300.
  std::set<std::string> urls;
  for (int t = 0; t < 8; ++t) {
    for (int i = 0; i < 125; ++i) urls.insert("u" + std::to_string((t * 37 + i) % 300));
  }
  const auto& r = *mc.calls->HttpSend;
  // u0 is requested by inputs 0, 5, 6 and 7 (for input 5 at i = 115, as 185 + 115 = 300), yet it
  // is kept as a single hit.
  ASSERT_EQ(r.Mocked.size(), 1u);
  // The one added is u0, the only mocked url; the other 299 are misses.
  ASSERT_EQ(r.Unmocked.size() + 1, urls.size());
  // Strictly less proves both order and uniqueness. The comparison is by text, so "u10" comes
  // before "u2".
  for (size_t i = 1; i < r.Unmocked.size(); ++i) EXPECT_LT(r.Unmocked[i - 1].URL, r.Unmocked[i].URL);
}

// Calls insertSorted with no policy or context. The function expects its caller to hold the
// recording lock; a list local to one thread needs none.
TEST(InsertSorted, SortKeysAndDuplicates) {
  // Redis calls order by addr, command, db (by value), then args.
  std::vector<mocks::MocksRedisQueryResponseForQuery> list;
  auto args = [](std::initializer_list<json::Json> a) { return json::NewArraySlice(a); };
  // Chosen so that each part of the key decides once: addr puts b last, command puts "get" with db
  // 10 before "set" with db 2, and db puts 9 before 10, which a comparison as text would reverse.
  // The last tuple repeats the one before it and must vanish.
  for (auto [addr, cmd, db] : {std::tuple{"b", "get", 10}, {"a", "set", 2}, {"a", "get", 10}, {"a", "get", 9},
                               {"a", "get", 9}}) {
    insertSorted(list, mocks::MocksRedisQueryResponseForQuery{addr, db, cmd, args({json::String("k")})});
  }
  // Same addr, command and db as an existing call, but with absent args: it is no duplicate and
  // has to be kept beside the one with ["k"].
  insertSorted(list, mocks::MocksRedisQueryResponseForQuery{"a", 9, "get", json::Array()});
  std::vector<std::string> got;
  // Prints the parts in key order, and absent args as null, so that they cannot be mistaken for an
  // empty list.
  for (const auto& c : list) got.push_back(c.Addr + " " + c.Command + " " + std::to_string(c.Db) + " " + (c.Args.IsAbsent() ? "null" : c.Args.MarshalJSON()));
  // Six insertions leave five calls.
  EXPECT_EQ(got, (std::vector<std::string>{"a get 9 [\"k\"]", "a get 9 null", "a get 10 [\"k\"]", "a set 2 [\"k\"]",
                                           "b get 10 [\"k\"]"}));
}

}  // namespace
}  // namespace tarqo::eval
