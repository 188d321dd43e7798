/*
 * Ties the mock records and the reports of mocked calls to their JSON keys. BuiltinMocks and
 * BuiltinMocksResponse are the two roots: each maps a built-in's name to that built-in's record,
 * which leads through "data", or through "mocked" and "unmocked", to the entries. The quoted keys
 * are the exchanged format, so a member can be renamed freely, but a changed key alters what is
 * read and written. A request field added to a family needs a line in both its entry and its
 * response entry.
 */
#include "apis/data/v1/mocks.h"

#include "json/record.h"

namespace tarqo::apis::data::v1 {

// The result sits beside the request fields in one flat object, not in an object of its own.
TARQO_JSON_DEFINE_FIELDS(MocksHttpData,
                         {"url", &T::URL},
                         {"method", &T::Method},
                         {"result", &T::Result});
// No OmitEmpty here, because an empty list has a meaning of its own: the noop function is used.
TARQO_JSON_DEFINE_FIELDS(MocksHttpSend, {"data", &T::Data});
// Reports the call only, so "result" has no place here. The keys are also listed in another order
// than in the mock entry, with "method" first.
TARQO_JSON_DEFINE_FIELDS(MocksHttpResponse,
                         {"method", &T::Method},
                         {"url", &T::URL});
// The two lists are omitted independently, so a report with only unmocked calls has no "mocked"
// key.
TARQO_JSON_DEFINE_FIELDS(MocksHttpSendResponse,
                         {"mocked", &T::Mocked, json::OmitEmpty},
                         {"unmocked", &T::Unmocked, json::OmitEmpty});

// The arguments are a JSON array, so they are told apart by position and not by name.
TARQO_JSON_DEFINE_FIELDS(MocksSqlData,
                         {"driver", &T::Driver},
                         {"data_source_name", &T::DataSourceName},
                         {"query", &T::Query},
                         {"args", &T::Args},
                         {"result", &T::Result});
TARQO_JSON_DEFINE_FIELDS(MocksSqlSend, {"data", &T::Data});
// Repeats the four request keys of MocksSqlData without the result; keep the spellings equal so
// that a reported call can be compared with an entry.
TARQO_JSON_DEFINE_FIELDS(MocksSqlResponse,
                         {"driver", &T::Driver},
                         {"data_source_name", &T::DataSourceName},
                         {"query", &T::Query},
                         {"args", &T::Args});
TARQO_JSON_DEFINE_FIELDS(MocksSqlSendResponse,
                         {"mocked", &T::Mocked, json::OmitEmpty},
                         {"unmocked", &T::Unmocked, json::OmitEmpty});

// "key" is a JSON object, so a key made of several attributes fits in one field.
TARQO_JSON_DEFINE_FIELDS(MocksDynamoDBGetData,
                         {"table", &T::Table},
                         {"key", &T::Key},
                         {"region", &T::Region},
                         {"result", &T::Result});
TARQO_JSON_DEFINE_FIELDS(MocksDynamoDBGet, {"data", &T::Data});
TARQO_JSON_DEFINE_FIELDS(MocksDynamoDBResponseForGet,
                         {"table", &T::Table},
                         {"key", &T::Key},
                         {"region", &T::Region});
TARQO_JSON_DEFINE_FIELDS(MocksDynamoDBGetResponse,
                         {"mocked", &T::Mocked, json::OmitEmpty},
                         {"unmocked", &T::Unmocked, json::OmitEmpty});

// The JSON key is spelled out in full while the member name is shortened.
// MocksDynamoDBResponseForQuery uses the same pair, so a change to the key belongs in both.
TARQO_JSON_DEFINE_FIELDS(MocksDynamoDBQueryData,
                         {"table", &T::Table},
                         {"key_condition_expression", &T::KeyCondExpr},
                         {"region", &T::Region},
                         {"result", &T::Result});
TARQO_JSON_DEFINE_FIELDS(MocksDynamoDBQuery, {"data", &T::Data});
TARQO_JSON_DEFINE_FIELDS(MocksDynamoDBResponseForQuery,
                         {"table", &T::Table},
                         {"key_condition_expression", &T::KeyCondExpr},
                         {"region", &T::Region});
TARQO_JSON_DEFINE_FIELDS(MocksDynamoDBQueryResponse,
                         {"mocked", &T::Mocked, json::OmitEmpty},
                         {"unmocked", &T::Unmocked, json::OmitEmpty});

// "filter" and "options" are JSON objects, so their contents are carried as they are and have no
// field list here.
TARQO_JSON_DEFINE_FIELDS(MocksMongoDBFindData,
                         {"uri", &T::URI},
                         {"database", &T::Database},
                         {"collection", &T::Collection},
                         {"filter", &T::Filter},
                         {"options", &T::Options},
                         {"result", &T::Result});
TARQO_JSON_DEFINE_FIELDS(MocksMongoDBFind, {"data", &T::Data});
// Same request keys as the mock entry, but "uri" is listed last instead of first.
TARQO_JSON_DEFINE_FIELDS(MocksMongoDBResponseForFind,
                         {"database", &T::Database},
                         {"collection", &T::Collection},
                         {"filter", &T::Filter},
                         {"options", &T::Options},
                         {"uri", &T::URI});
TARQO_JSON_DEFINE_FIELDS(MocksMongoDBFindResponse,
                         {"mocked", &T::Mocked, json::OmitEmpty},
                         {"unmocked", &T::Unmocked, json::OmitEmpty});

// Uses the same keys as MocksMongoDBFindData but is a separate type, so a key changed for one
// built-in does not follow for the other.
TARQO_JSON_DEFINE_FIELDS(MocksMongoDBFindOneData,
                         {"uri", &T::URI},
                         {"database", &T::Database},
                         {"collection", &T::Collection},
                         {"filter", &T::Filter},
                         {"options", &T::Options},
                         {"result", &T::Result});
TARQO_JSON_DEFINE_FIELDS(MocksMongoDBFindOne, {"data", &T::Data});
// As for "mongodb.find", the report lists "uri" last.
TARQO_JSON_DEFINE_FIELDS(MocksMongoDBResponseForFindOne,
                         {"database", &T::Database},
                         {"collection", &T::Collection},
                         {"filter", &T::Filter},
                         {"options", &T::Options},
                         {"uri", &T::URI});
TARQO_JSON_DEFINE_FIELDS(MocksMongoDBFindOneResponse,
                         {"mocked", &T::Mocked, json::OmitEmpty},
                         {"unmocked", &T::Unmocked, json::OmitEmpty});

// The query's parameters form a JSON object and so go by name, unlike the positional "args" of the
// SQL entries.
TARQO_JSON_DEFINE_FIELDS(MocksNeo4jQueryData,
                         {"uri", &T::URI},
                         {"query", &T::Query},
                         {"parameters", &T::Parameters},
                         {"result", &T::Result});
TARQO_JSON_DEFINE_FIELDS(MocksNeo4jQuery, {"data", &T::Data});
TARQO_JSON_DEFINE_FIELDS(MocksNeo4jQueryResponseForQuery,
                         {"uri", &T::URI},
                         {"query", &T::Query},
                         {"parameters", &T::Parameters});
TARQO_JSON_DEFINE_FIELDS(MocksNeo4jQueryResponse,
                         {"mocked", &T::Mocked, json::OmitEmpty},
                         {"unmocked", &T::Unmocked, json::OmitEmpty});

// The mount path and the path below it are separate keys and are not joined here.
TARQO_JSON_DEFINE_FIELDS(MocksVaultSendData,
                         {"mount_path", &T::MountPath},
                         {"path", &T::Path},
                         {"result", &T::Result});
TARQO_JSON_DEFINE_FIELDS(MocksVaultSend, {"data", &T::Data});
TARQO_JSON_DEFINE_FIELDS(MocksVaultSendResponseForSend,
                         {"mount_path", &T::MountPath},
                         {"path", &T::Path});
TARQO_JSON_DEFINE_FIELDS(MocksVaultSendResponse,
                         {"mocked", &T::Mocked, json::OmitEmpty},
                         {"unmocked", &T::Unmocked, json::OmitEmpty});

// The database number is an integer that starts at 0 and has no OmitEmpty, so database 0 is
// written out rather than left out.
TARQO_JSON_DEFINE_FIELDS(MocksRedisQueryData,
                         {"db", &T::Db},
                         {"command", &T::Command},
                         {"addr", &T::Addr},
                         {"args", &T::Args},
                         {"result", &T::Result});
TARQO_JSON_DEFINE_FIELDS(MocksRedisQuery, {"data", &T::Data});
// Command goes under the key "query" here but under "command" in MocksRedisQueryData, so a
// reported call does not have the same keys as a mock entry.
TARQO_JSON_DEFINE_FIELDS(MocksRedisQueryResponseForQuery,
                         {"addr", &T::Addr},
                         {"db", &T::Db},
                         {"query", &T::Command},
                         {"args", &T::Args});
TARQO_JSON_DEFINE_FIELDS(MocksRedisQueryResponse,
                         {"mocked", &T::Mocked, json::OmitEmpty},
                         {"unmocked", &T::Unmocked, json::OmitEmpty});

// Has no "data" list, since there are no request fields to match: the result stands directly under
// the built-in's name.
TARQO_JSON_DEFINE_FIELDS(MocksOPARuntime, {"result", &T::Result});

// The dot is part of the key, so "http.send" is one name and not a nested path. Without OmitEmpty
// a fresh record lists all ten built-ins, each as null.
TARQO_JSON_DEFINE_FIELDS(BuiltinMocks,
                         {"opa.runtime", &T::OPARuntime},
                         {"http.send", &T::HttpSend},
                         {"sql.send", &T::SqlSend},
                         {"dynamodb.get", &T::DynamoDBGet},
                         {"dynamodb.query", &T::DynamoDBQuery},
                         {"mongodb.find", &T::MongoDBFind},
                         {"mongodb.find_one", &T::MongoDBFindOne},
                         {"neo4j.query", &T::Neo4jQuery},
                         {"vault.send", &T::VaultSend},
                         {"redis.query", &T::RedisQuery});

// Lists nine built-ins, as "opa.runtime" has no report. Unset ones are omitted, so a fresh record
// gives {}. With just one unmocked HTTP call, method "GET" and URL "u", the text is
// {"http.send":{"unmocked":[{"method":"GET","url":"u"}]}}. A new built-in needs a line here as
// well as in BuiltinMocks if its calls are to be reported.
TARQO_JSON_DEFINE_FIELDS(BuiltinMocksResponse,
                         {"http.send", &T::HttpSend, json::OmitEmpty},
                         {"sql.send", &T::SqlSend, json::OmitEmpty},
                         {"dynamodb.get", &T::DynamoDBGet, json::OmitEmpty},
                         {"dynamodb.query", &T::DynamoDBQuery, json::OmitEmpty},
                         {"mongodb.find", &T::MongoDBFind, json::OmitEmpty},
                         {"mongodb.find_one", &T::MongoDBFindOne, json::OmitEmpty},
                         {"neo4j.query", &T::Neo4jQuery, json::OmitEmpty},
                         {"vault.send", &T::VaultSend, json::OmitEmpty},
                         {"redis.query", &T::RedisQuery, json::OmitEmpty});

}  // namespace tarqo::apis::data::v1
