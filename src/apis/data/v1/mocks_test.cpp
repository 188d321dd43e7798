/*
 * Pins the JSON form of the builtin mock records and of the response records that list calls. Two
 * builders fill one value of each kind, and the golden test compares them, together with
 * default-constructed ones, against stored text. The last test spells out inline how an unset
 * builtin differs from one that is set but empty. The records are filled by position, so the order
 * of the values in the braces has to follow the order of the struct members.
 */
#include "apis/data/v1/mocks.h"

#include <gtest/gtest.h>

#include "apis/testing/golden.h"

namespace tarqo::apis::data::v1 {
namespace {

using testing::ExpectGolden;
using testing::Text;

// The number marks which mock a result belongs to: Result(4) gives {"body":{"n":4}}, so two
// swapped results show up in the golden text.
json::Object Result(int n) { return json::NewObject({{"body", json::NewObject({{"n", json::Float(n)}})}}); }

BuiltinMocks FilledMocks() {
  BuiltinMocks m;
  m.OPARuntime = MocksOPARuntime{Result(0)};
  // The URL holds &, < and >, which some JSON writers escape, so the golden text fixes how they
  // come out.
  m.HttpSend = MocksHttpSend{{{"https://example.com/a?b=<c>", "GET", Result(1)}}};
  m.SqlSend = MocksSqlSend{{{"postgres", "postgres://db", "SELECT 1", json::NewArraySlice({json::Float(1), json::String("x")}), Result(2)}}};
  m.DynamoDBGet = MocksDynamoDBGet{{{"t", json::NewObject({{"id", json::String("k")}}), "us-east-1", Result(3)}}};
  m.DynamoDBQuery = MocksDynamoDBQuery{{{"t", "id = :v", "us-east-1", Result(4)}}};
  m.MongoDBFind = MocksMongoDBFind{{{"mongodb://h", "db", "c", json::NewObject({{"a", json::Float(1)}}),
                                     json::NewObject({{"limit", json::Float(2)}}), Result(5)}}};
  m.MongoDBFindOne = MocksMongoDBFindOne{{{"mongodb://h", "db", "c", json::NewObject({{"a", json::Float(1)}}), json::Object(), Result(6)}}};
  m.Neo4jQuery = MocksNeo4jQuery{{{"neo4j://h", "MATCH (n) RETURN n", json::NewObject({{"p", json::Bool(true)}}), Result(7)}}};
  m.VaultSend = MocksVaultSend{{{"secret", "a/b", Result(8)}}};
  m.RedisQuery = MocksRedisQuery{{{3, "GET", "localhost:6379", json::NewArraySlice({json::String("k")}), Result(9)}}};
  return m;
}

BuiltinMocksResponse FilledResponse() {
  BuiltinMocksResponse r;
  // The only entry here with both lists filled; the others leave one of them empty, which covers
  // each list on its own.
  r.HttpSend = MocksHttpSendResponse{{{"GET", "https://example.com/a"}}, {{"POST", "https://example.com/b"}}};
  r.SqlSend = MocksSqlSendResponse{{{"postgres", "postgres://db", "SELECT 1", json::NewArraySlice({json::Float(1)})}}, {}};
  r.DynamoDBGet = MocksDynamoDBGetResponse{{}, {{"t", json::NewObject({{"id", json::String("k")}}), "eu-west-1"}}};
  r.DynamoDBQuery = MocksDynamoDBQueryResponse{{{"t", "id = :v", "eu-west-1"}}, {}};
  r.MongoDBFind = MocksMongoDBFindResponse{{{"db", "c", json::Object(), json::Object(), "mongodb://h"}}, {}};
  // The address comes last here but first in the mock itself. Both are plain strings, so a mix-up
  // would still compile.
  r.MongoDBFindOne = MocksMongoDBFindOneResponse{{{"db", "c", json::NewObject({{"a", json::Float(1)}}), json::Object(), "mongodb://h"}}, {}};
  r.Neo4jQuery = MocksNeo4jQueryResponse{{{"neo4j://h", "MATCH (n) RETURN n", json::Object()}}, {}};
  r.VaultSend = MocksVaultSendResponse{{{"secret", "a/b"}}, {}};
  r.RedisQuery = MocksRedisQueryResponse{{{"localhost:6379", 3, "GET", json::NewArraySlice({json::String("k")})}}, {}};
  return r;
}

TEST(BuiltinMocks, Golden) {
  ExpectGolden(BuiltinMocks{}, "builtin_mocks_zero");
  ExpectGolden(FilledMocks(), "builtin_mocks_filled");
  ExpectGolden(BuiltinMocksResponse{}, "builtin_mocks_response_zero");
  ExpectGolden(FilledResponse(), "builtin_mocks_response_filled");
}

TEST(BuiltinMocks, AbsentBuiltinsAreNullOrLeftOut) {
  BuiltinMocks m;
  // Set but without entries, so it is written as an empty "data" list, while the untouched
  // builtins become null.
  m.HttpSend = MocksHttpSend{};
  EXPECT_EQ(Text(m),
            R"({"opa.runtime":null,"http.send":{"data":[]},"sql.send":null,"dynamodb.get":null,)"
            R"("dynamodb.query":null,"mongodb.find":null,"mongodb.find_one":null,"neo4j.query":null,)"
            R"("vault.send":null,"redis.query":null})");
  BuiltinMocksResponse r;
  r.RedisQuery = MocksRedisQueryResponse{{{"addr", 1, "PING", json::Array()}}, {}};
  // The Redis response entry writes the command under "query".
  EXPECT_EQ(Text(r), R"({"redis.query":{"mocked":[{"addr":"addr","db":1,"query":"PING","args":null}]}})");
  EXPECT_EQ(Text(MocksRedisQueryData{1, "PING", "addr", json::Array(), json::Object()}),
            R"({"db":1,"command":"PING","addr":"addr","args":null,"result":null})");
}

}  // namespace
}  // namespace tarqo::apis::data::v1
