// Mocked results of policy built-in functions, as the evaluator, the
// compliance and test requests and the log replay carry them, and the
// reports of which calls the mocks answered.
//
// Each built-in has a family of four records: the mocks (a list of entries,
// always written), an entry (the request fields a call must match and the
// result), the response (the mocked and unmocked calls, each left out when
// empty) and a response entry (the request fields of one call).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/record_decl.h"
#include "json/value.h"

namespace tarqo::apis::data::v1 {

// The mocked result returned for a matching call.
using MockResult = json::Object;

// "opa.runtime" has a result only, and no response record.
struct MocksOPARuntime {
  MockResult Result;
};
TARQO_JSON_DECLARE_FIELDS(MocksOPARuntime);

// "http.send": a call matching an entry's request fields gets the entry's result.
struct MocksHttpData {
  std::string URL;
  std::string Method;
  MockResult Result;
};
TARQO_JSON_DECLARE_FIELDS(MocksHttpData);
struct MocksHttpSend {
  std::vector<MocksHttpData> Data;  // empty: the noop function is used
};
TARQO_JSON_DECLARE_FIELDS(MocksHttpSend);
// The request fields of one call of "http.send".
struct MocksHttpResponse {
  std::string Method;
  std::string URL;
};
TARQO_JSON_DECLARE_FIELDS(MocksHttpResponse);
struct MocksHttpSendResponse {
  std::vector<MocksHttpResponse> Mocked;
  std::vector<MocksHttpResponse> Unmocked;
};
TARQO_JSON_DECLARE_FIELDS(MocksHttpSendResponse);

// "sql.send": a call matching an entry's request fields gets the entry's result.
struct MocksSqlData {
  std::string Driver;
  std::string DataSourceName;
  std::string Query;
  json::Array Args;
  MockResult Result;
};
TARQO_JSON_DECLARE_FIELDS(MocksSqlData);
struct MocksSqlSend {
  std::vector<MocksSqlData> Data;  // empty: the noop function is used
};
TARQO_JSON_DECLARE_FIELDS(MocksSqlSend);
// The request fields of one call of "sql.send".
struct MocksSqlResponse {
  std::string Driver;
  std::string DataSourceName;
  std::string Query;
  json::Array Args;
};
TARQO_JSON_DECLARE_FIELDS(MocksSqlResponse);
struct MocksSqlSendResponse {
  std::vector<MocksSqlResponse> Mocked;
  std::vector<MocksSqlResponse> Unmocked;
};
TARQO_JSON_DECLARE_FIELDS(MocksSqlSendResponse);

// "dynamodb.get": a call matching an entry's request fields gets the entry's result.
struct MocksDynamoDBGetData {
  std::string Table;
  json::Object Key;
  std::string Region;
  MockResult Result;
};
TARQO_JSON_DECLARE_FIELDS(MocksDynamoDBGetData);
struct MocksDynamoDBGet {
  std::vector<MocksDynamoDBGetData> Data;  // empty: the noop function is used
};
TARQO_JSON_DECLARE_FIELDS(MocksDynamoDBGet);
// The request fields of one call of "dynamodb.get".
struct MocksDynamoDBResponseForGet {
  std::string Table;
  json::Object Key;
  std::string Region;
};
TARQO_JSON_DECLARE_FIELDS(MocksDynamoDBResponseForGet);
struct MocksDynamoDBGetResponse {
  std::vector<MocksDynamoDBResponseForGet> Mocked;
  std::vector<MocksDynamoDBResponseForGet> Unmocked;
};
TARQO_JSON_DECLARE_FIELDS(MocksDynamoDBGetResponse);

// "dynamodb.query": a call matching an entry's request fields gets the entry's result.
struct MocksDynamoDBQueryData {
  std::string Table;
  std::string KeyCondExpr;
  std::string Region;
  MockResult Result;
};
TARQO_JSON_DECLARE_FIELDS(MocksDynamoDBQueryData);
struct MocksDynamoDBQuery {
  std::vector<MocksDynamoDBQueryData> Data;  // empty: the noop function is used
};
TARQO_JSON_DECLARE_FIELDS(MocksDynamoDBQuery);
// The request fields of one call of "dynamodb.query".
struct MocksDynamoDBResponseForQuery {
  std::string Table;
  std::string KeyCondExpr;
  std::string Region;
};
TARQO_JSON_DECLARE_FIELDS(MocksDynamoDBResponseForQuery);
struct MocksDynamoDBQueryResponse {
  std::vector<MocksDynamoDBResponseForQuery> Mocked;
  std::vector<MocksDynamoDBResponseForQuery> Unmocked;
};
TARQO_JSON_DECLARE_FIELDS(MocksDynamoDBQueryResponse);

// "mongodb.find": a call matching an entry's request fields gets the entry's result.
struct MocksMongoDBFindData {
  std::string URI;
  std::string Database;
  std::string Collection;
  json::Object Filter;
  json::Object Options;
  MockResult Result;
};
TARQO_JSON_DECLARE_FIELDS(MocksMongoDBFindData);
struct MocksMongoDBFind {
  std::vector<MocksMongoDBFindData> Data;  // empty: the noop function is used
};
TARQO_JSON_DECLARE_FIELDS(MocksMongoDBFind);
// The request fields of one call of "mongodb.find".
struct MocksMongoDBResponseForFind {
  std::string Database;
  std::string Collection;
  json::Object Filter;
  json::Object Options;
  std::string URI;
};
TARQO_JSON_DECLARE_FIELDS(MocksMongoDBResponseForFind);
struct MocksMongoDBFindResponse {
  std::vector<MocksMongoDBResponseForFind> Mocked;
  std::vector<MocksMongoDBResponseForFind> Unmocked;
};
TARQO_JSON_DECLARE_FIELDS(MocksMongoDBFindResponse);

// "mongodb.find_one": a call matching an entry's request fields gets the entry's result.
struct MocksMongoDBFindOneData {
  std::string URI;
  std::string Database;
  std::string Collection;
  json::Object Filter;
  json::Object Options;
  MockResult Result;
};
TARQO_JSON_DECLARE_FIELDS(MocksMongoDBFindOneData);
struct MocksMongoDBFindOne {
  std::vector<MocksMongoDBFindOneData> Data;  // empty: the noop function is used
};
TARQO_JSON_DECLARE_FIELDS(MocksMongoDBFindOne);
// The request fields of one call of "mongodb.find_one".
struct MocksMongoDBResponseForFindOne {
  std::string Database;
  std::string Collection;
  json::Object Filter;
  json::Object Options;
  std::string URI;
};
TARQO_JSON_DECLARE_FIELDS(MocksMongoDBResponseForFindOne);
struct MocksMongoDBFindOneResponse {
  std::vector<MocksMongoDBResponseForFindOne> Mocked;
  std::vector<MocksMongoDBResponseForFindOne> Unmocked;
};
TARQO_JSON_DECLARE_FIELDS(MocksMongoDBFindOneResponse);

// "neo4j.query": a call matching an entry's request fields gets the entry's result.
struct MocksNeo4jQueryData {
  std::string URI;
  std::string Query;
  json::Object Parameters;
  MockResult Result;
};
TARQO_JSON_DECLARE_FIELDS(MocksNeo4jQueryData);
struct MocksNeo4jQuery {
  std::vector<MocksNeo4jQueryData> Data;  // empty: the noop function is used
};
TARQO_JSON_DECLARE_FIELDS(MocksNeo4jQuery);
// The request fields of one call of "neo4j.query".
struct MocksNeo4jQueryResponseForQuery {
  std::string URI;
  std::string Query;
  json::Object Parameters;
};
TARQO_JSON_DECLARE_FIELDS(MocksNeo4jQueryResponseForQuery);
struct MocksNeo4jQueryResponse {
  std::vector<MocksNeo4jQueryResponseForQuery> Mocked;
  std::vector<MocksNeo4jQueryResponseForQuery> Unmocked;
};
TARQO_JSON_DECLARE_FIELDS(MocksNeo4jQueryResponse);

// "vault.send": a call matching an entry's request fields gets the entry's result.
struct MocksVaultSendData {
  std::string MountPath;
  std::string Path;
  MockResult Result;
};
TARQO_JSON_DECLARE_FIELDS(MocksVaultSendData);
struct MocksVaultSend {
  std::vector<MocksVaultSendData> Data;  // empty: the noop function is used
};
TARQO_JSON_DECLARE_FIELDS(MocksVaultSend);
// The request fields of one call of "vault.send".
struct MocksVaultSendResponseForSend {
  std::string MountPath;
  std::string Path;
};
TARQO_JSON_DECLARE_FIELDS(MocksVaultSendResponseForSend);
struct MocksVaultSendResponse {
  std::vector<MocksVaultSendResponseForSend> Mocked;
  std::vector<MocksVaultSendResponseForSend> Unmocked;
};
TARQO_JSON_DECLARE_FIELDS(MocksVaultSendResponse);

// "redis.query": a call matching an entry's request fields gets the entry's result.
struct MocksRedisQueryData {
  int64_t Db = 0;
  std::string Command;
  std::string Addr;
  json::Array Args;
  MockResult Result;
};
TARQO_JSON_DECLARE_FIELDS(MocksRedisQueryData);
struct MocksRedisQuery {
  std::vector<MocksRedisQueryData> Data;  // empty: the noop function is used
};
TARQO_JSON_DECLARE_FIELDS(MocksRedisQuery);
// The request fields of one call of "redis.query".
struct MocksRedisQueryResponseForQuery {
  std::string Addr;
  int64_t Db = 0;
  std::string Command;
  json::Array Args;
};
TARQO_JSON_DECLARE_FIELDS(MocksRedisQueryResponseForQuery);
struct MocksRedisQueryResponse {
  std::vector<MocksRedisQueryResponseForQuery> Mocked;
  std::vector<MocksRedisQueryResponseForQuery> Unmocked;
};
TARQO_JSON_DECLARE_FIELDS(MocksRedisQueryResponse);

// Mocked results of policy built-in functions, by the built-in's name;
// a built-in without mocks is written as null.
struct BuiltinMocks {
  std::optional<MocksOPARuntime> OPARuntime;
  std::optional<MocksHttpSend> HttpSend;
  std::optional<MocksSqlSend> SqlSend;
  std::optional<MocksDynamoDBGet> DynamoDBGet;
  std::optional<MocksDynamoDBQuery> DynamoDBQuery;
  std::optional<MocksMongoDBFind> MongoDBFind;
  std::optional<MocksMongoDBFindOne> MongoDBFindOne;
  std::optional<MocksNeo4jQuery> Neo4jQuery;
  std::optional<MocksVaultSend> VaultSend;
  std::optional<MocksRedisQuery> RedisQuery;
};
TARQO_JSON_DECLARE_FIELDS(BuiltinMocks);

// Which calls of each built-in a mock answered and which it did not; only
// the built-ins that are set are written.
struct BuiltinMocksResponse {
  std::optional<MocksHttpSendResponse> HttpSend;
  std::optional<MocksSqlSendResponse> SqlSend;
  std::optional<MocksDynamoDBGetResponse> DynamoDBGet;
  std::optional<MocksDynamoDBQueryResponse> DynamoDBQuery;
  std::optional<MocksMongoDBFindResponse> MongoDBFind;
  std::optional<MocksMongoDBFindOneResponse> MongoDBFindOne;
  std::optional<MocksNeo4jQueryResponse> Neo4jQuery;
  std::optional<MocksVaultSendResponse> VaultSend;
  std::optional<MocksRedisQueryResponse> RedisQuery;
};
TARQO_JSON_DECLARE_FIELDS(BuiltinMocksResponse);

}  // namespace tarqo::apis::data::v1
