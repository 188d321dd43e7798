// The data-source built-ins that policies written for the service may call:
// "sql.send", "dynamodb.get", "dynamodb.query", "mongodb.find",
// "mongodb.find_one", "neo4j.query", "vault.send" and "redis.query".
//
// Here they only answer from the built-in mocks and never contact a data
// source: a call that no mock answers gets an empty answer of the built-in's
// shape, so that a policy under check runs to its end.
#include <string>
#include <utility>

#include "eval/builtins/builtins.h"
#include "eval/builtins/mocking.h"
#include "json/compare.h"
#include "json/regoast/ast.h"
#include "log/log.h"
#include "utils/sprintf.h"

namespace tarqo::eval {

namespace {

using Args = std::span<const rego::Value>;
using Out = std::optional<rego::Value>*;

// Builds the one-member object that the empty answers share: emptyList("rows") gives {"rows": []},
// emptyObject("data") gives {"data": {}}.
rego::Value answer(std::string_view key, rego::Value v) {
  return rego::Value::Object({{rego::StringTerm(std::string(key)), rego::Term(std::move(v))}});
}
rego::Value emptyList(std::string_view key) { return answer(key, rego::Value::Array({})); }
rego::Value emptyObject(std::string_view key) { return answer(key, rego::Value::Object({})); }

// An optional object member; absent stays absent.
Result<json::Object> optionalObject(const rego::Value& req, std::string_view name) {
  // Absent and empty are not the same later on: toJSON writes an absent object as null, so a mock
  // without "filter" does not match a call that sends "filter": {}. A member that is present but
  // no object is an error.
  const rego::Value* v = requestField(req, name);
  if (v == nullptr) return json::Object();
  return readObject(*v);
}

// Operand 1 must be an object; without the built-in's mock the call gets
// the empty answer.
template <class Mock, class Call>
Error dataSource(const MockedBuiltin<Mock, Call>& builtin, rego::BuiltinContext& b, Args args, Out out) {
  // Runs before the mocks are looked at, so a request that is not an object fails with or without
  // mocks.
  TARQO_RETURN_IF_ERROR(rego::WantKind(args, 1, rego::Kind::Object));
  const Context& ctx = callContext(b);
  std::shared_ptr<const BuiltinMocks> m = GetMocks(ctx);
  // Two cases end here: the context carries no mocks at all, or its mocks leave this built-in out.
  // The request's members have not been read yet, which is why missed gets a null call, a missing
  // field raises no error and nothing is recorded.
  if (!m || !((*m).*builtin.mock)) {
    *out = builtin.missed(nullptr);
    return {};
  }
  return answerFromMocks(builtin, ctx, *((*m).*builtin.mock), args[0], out);
}

void logDynamoDB(const Context&, const Error& err) {
  log::Error(Background()).Err(err).Msg("dynamodb.send input error");
}

// --- sql.send -------------------------------------------------------------------------

Result<std::optional<mocks::MocksSqlResponse>> readSql(const rego::Value& req) {
  // The fields are read in this order and the first missing or mistyped one ends the read, so a
  // request with several such fields reports only the first.
  mocks::MocksSqlResponse c;
  TARQO_ASSIGN_OR_RETURN(c.Driver, readString(req, "driver"));
  TARQO_ASSIGN_OR_RETURN(c.DataSourceName, readString(req, "data_source_name"));
  TARQO_ASSIGN_OR_RETURN(c.Query, readString(req, "query"));
  // "args" may be left out; c.Args then stays absent and compares as null, which differs from an
  // empty list: a mock without Args is not matched by a call with "args": [].
  if (const rego::Value* a = requestField(req, "args")) {
    TARQO_ASSIGN_OR_RETURN(c.Args, readList(*a));
  }
  return std::optional(std::move(c));
}

// The initialisers are positional: which mock to use, how to read a request, when an entry
// matches, where to record the call and what an unanswered call gets, then a flag and the handler
// for input errors.
const MockedBuiltin<mocks::MocksSqlSend, mocks::MocksSqlResponse> kSqlSend{
    &BuiltinMocks::SqlSend,
    readSql,
    [](const Context& ctx, const mocks::MocksSqlData& e, const mocks::MocksSqlResponse& c) {
      // Letter case is ignored throughout, in the arguments' JSON text too: a mock for "SELECT 1"
      // with ["Bob"] answers a call for "select 1" with ["bob"]. The plain texts come first, so
      // arguments are serialised only when those agree.
      return equalFold(e.Driver, c.Driver) && equalFold(e.DataSourceName, c.DataSourceName) &&
             equalFold(e.Query, c.Query) && equalJSONFold(ctx, e.Args, c.Args);
    },
    updateSqlMockResult,
    [](const mocks::MocksSqlResponse*) { return emptyList("rows"); },
    true,
    [](const Context& ctx, const Error& err) { log::Errorf(ctx, "sql.send input error %v", err); },
};

// --- dynamodb.get, dynamodb.query ---------------------------------------------------

Result<std::optional<mocks::MocksDynamoDBResponseForGet>> readDynamoDBGet(const rego::Value& req) {
  mocks::MocksDynamoDBResponseForGet c;
  TARQO_ASSIGN_OR_RETURN(c.Table, readString(req, "table"));
  const rego::Value* key = requestField(req, "key");
  if (key == nullptr) return missingField("key");
  TARQO_ASSIGN_OR_RETURN(json::Json doc, json::OpaValueToJSON(*key));
  if (!doc.IsObject()) {
    return Errorf("could not coerce 'key' parameter of type %s into %s", json::GoTypeName(doc),
                  "map[string]interface {}");
  }
  c.Key = doc.AsObject();
  TARQO_ASSIGN_OR_RETURN(c.Region, readString(req, "region"));
  return std::optional(std::move(c));
}

const MockedBuiltin<mocks::MocksDynamoDBGet, mocks::MocksDynamoDBResponseForGet> kDynamoDBGet{
    &BuiltinMocks::DynamoDBGet,
    readDynamoDBGet,
    [](const Context& ctx, const mocks::MocksDynamoDBGetData& e, const mocks::MocksDynamoDBResponseForGet& c) {
      return equalFold(e.Table, c.Table) && equalJSONFold(ctx, e.Key, c.Key) && equalFold(e.Region, c.Region);
    },
    updateDynamoDBGetMockResult,
    [](const mocks::MocksDynamoDBResponseForGet*) { return emptyList("row"); },
    true,
    logDynamoDB,
};

Result<std::optional<mocks::MocksDynamoDBResponseForQuery>> readDynamoDBQuery(const rego::Value& req) {
  // Only these three members count. Two queries that differ in anything else, such as the values
  // bound to the expression, match the same mock entry and look alike in the record.
  mocks::MocksDynamoDBResponseForQuery c;
  TARQO_ASSIGN_OR_RETURN(c.Table, readString(req, "table"));
  TARQO_ASSIGN_OR_RETURN(c.KeyCondExpr, readString(req, "key_condition_expression"));
  TARQO_ASSIGN_OR_RETURN(c.Region, readString(req, "region"));
  return std::optional(std::move(c));
}

const MockedBuiltin<mocks::MocksDynamoDBQuery, mocks::MocksDynamoDBResponseForQuery> kDynamoDBQuery{
    &BuiltinMocks::DynamoDBQuery,
    readDynamoDBQuery,
    [](const Context&, const mocks::MocksDynamoDBQueryData& e, const mocks::MocksDynamoDBResponseForQuery& c) {
      return equalFold(e.Table, c.Table) && equalFold(e.KeyCondExpr, c.KeyCondExpr) &&
             equalFold(e.Region, c.Region);
    },
    updateDynamoDBQueryMockResult,
    [](const mocks::MocksDynamoDBResponseForQuery*) { return emptyList("rows"); },
    true,
    logDynamoDB,
};

// --- mongodb.find, mongodb.find_one ---------------------------------------------------

template <class Call>
Result<std::optional<Call>> readMongoDB(const rego::Value& req) {
  Call c;
  TARQO_ASSIGN_OR_RETURN(c.URI, readString(req, "uri"));
  TARQO_ASSIGN_OR_RETURN(c.Database, readString(req, "database"));
  TARQO_ASSIGN_OR_RETURN(c.Collection, readString(req, "collection"));
  TARQO_ASSIGN_OR_RETURN(c.Filter, optionalObject(req, "filter"));
  TARQO_ASSIGN_OR_RETURN(c.Options, optionalObject(req, "options"));
  return std::optional(std::move(c));
}

// Filter and options are compared as JSON text, where an absent one reads null; a mock that leaves
// "options" out therefore matches only calls that leave it out too.
template <class Entry, class Call>
bool matchMongoDB(const Context& ctx, const Entry& e, const Call& c) {
  return equalFold(e.URI, c.URI) && equalFold(e.Database, c.Database) && equalFold(e.Collection, c.Collection) &&
         equalJSONFold(ctx, e.Filter, c.Filter) && equalJSONFold(ctx, e.Options, c.Options);
}

// Also logs for "mongodb.find_one", so this message does not tell the two apart.
void logMongoDB(const Context& ctx, const Error& err) { log::Error(ctx).Err(err).Msg("mongodb.find input error"); }

const MockedBuiltin<mocks::MocksMongoDBFind, mocks::MocksMongoDBResponseForFind> kMongoDBFind{
    &BuiltinMocks::MongoDBFind,
    readMongoDB<mocks::MocksMongoDBResponseForFind>,
    matchMongoDB<mocks::MocksMongoDBFindData, mocks::MocksMongoDBResponseForFind>,
    updateMongoDBFindMockResult,
    [](const mocks::MocksMongoDBResponseForFind*) { return emptyList("results"); },
    true,
    logMongoDB,
};

const MockedBuiltin<mocks::MocksMongoDBFindOne, mocks::MocksMongoDBResponseForFindOne> kMongoDBFindOne{
    &BuiltinMocks::MongoDBFindOne,
    readMongoDB<mocks::MocksMongoDBResponseForFindOne>,
    matchMongoDB<mocks::MocksMongoDBFindOneData, mocks::MocksMongoDBResponseForFindOne>,
    updateMongoDBFindOneMockResult,
    [](const mocks::MocksMongoDBResponseForFindOne*) { return emptyObject("results"); },
    true,
    logMongoDB,
};

// --- neo4j.query ------------------------------------------------------------------------

Result<std::optional<mocks::MocksNeo4jQueryResponseForQuery>> readNeo4j(const rego::Value& req) {
  mocks::MocksNeo4jQueryResponseForQuery c;
  TARQO_ASSIGN_OR_RETURN(c.URI, readString(req, "uri"));
  TARQO_ASSIGN_OR_RETURN(c.Query, readString(req, "query"));
  TARQO_ASSIGN_OR_RETURN(c.Parameters, optionalObject(req, "parameters"));
  // A call without parameters becomes one with {}, and the matcher does the same to the mock's
  // entry, so leaving "parameters" out and sending {} are equal on either side. The recorded call
  // shows {} as well.
  if (c.Parameters.IsAbsent()) c.Parameters = json::NewObject();
  return std::optional(std::move(c));
}

const MockedBuiltin<mocks::MocksNeo4jQuery, mocks::MocksNeo4jQueryResponseForQuery> kNeo4jQuery{
    &BuiltinMocks::Neo4jQuery,
    readNeo4j,
    [](const Context& ctx, const mocks::MocksNeo4jQueryData& e, const mocks::MocksNeo4jQueryResponseForQuery& c) {
      return equalFold(e.URI, c.URI) && equalFold(e.Query, c.Query) &&
             equalJSONFold(ctx, e.Parameters.IsAbsent() ? json::NewObject() : e.Parameters, c.Parameters);
    },
    updateNeo4jQueryMockResult,
    [](const mocks::MocksNeo4jQueryResponseForQuery*) { return emptyList("results"); },
    false,
    nullptr,
};

// --- vault.send ---------------------------------------------------------------------------

// Only "kv2_get" requests are looked up.
Result<std::optional<mocks::MocksVaultSendResponseForSend>> readVault(const rego::Value& req) {
  const rego::Value* kv2 = requestField(req, "kv2_get");
  // A request of another kind is no error: the empty optional says that there is no call to look
  // up.
  if (kv2 == nullptr) return std::optional<mocks::MocksVaultSendResponseForSend>();
  // readObject cannot succeed here; it is called for its error. The check comes before the reads
  // below because they look members up in *kv2.
  if (!kv2->Is(rego::Kind::Object)) return readObject(*kv2).error();
  mocks::MocksVaultSendResponseForSend c;
  TARQO_ASSIGN_OR_RETURN(c.Path, readString(*kv2, "path"));
  TARQO_ASSIGN_OR_RETURN(c.MountPath, readString(*kv2, "mount_path"));
  return std::optional(std::move(c));
}

const MockedBuiltin<mocks::MocksVaultSend, mocks::MocksVaultSendResponseForSend> kVaultSend{
    &BuiltinMocks::VaultSend,
    readVault,
    [](const Context&, const mocks::MocksVaultSendData& e, const mocks::MocksVaultSendResponseForSend& c) {
      return equalFold(e.Path, c.Path) && equalFold(e.MountPath, c.MountPath);
    },
    updateVaultSendMockResult,
    [](const mocks::MocksVaultSendResponseForSend*) { return emptyObject("data"); },
    false,
    nullptr,
};

// --- redis.query ----------------------------------------------------------------------------

// One argument of a Redis call against the mock's argument at the same
// place: texts, booleans and null by kind and value, numbers by value,
// lists and objects by their JSON text.
bool sameRedisArg(const Context& ctx, const json::Json& mock, const json::Json& arg) {
  // A text never equals a number: mock "1" does not match argument 1.
  if (mock.kind() != arg.kind()) return false;
  switch (mock.kind()) {
    case json::Kind::Null:
      return true;
    case json::Kind::Bool:
      return mock.BoolValue() == arg.BoolValue();
    case json::Kind::String:
      // Exact, unlike the texts of the other data sources: "user:A" and "user:a" are two different
      // Redis keys.
      return mock.Text() == arg.Text();
    case json::Kind::Float:
      return json::Compare(mock, arg) == 0;
    case json::Kind::Array:
    case json::Kind::Object: {
      // A value that cannot be serialised matches nothing, not even another one that fails the
      // same way.
      std::optional<std::string> a = toJSON(ctx, mock), c = toJSON(ctx, arg);
      return a && c && *a == *c;
    }
    default:
      return false;
  }
}

bool sameRedisArgs(const Context& ctx, const json::Array& mock, const json::Array& args) {
  // An absent list counts as length 0, so a mock without Args matches a call with "args": [].
  const int64_t n = mock.IsAbsent() ? 0 : mock.Len();
  if (n != (args.IsAbsent() ? 0 : args.Len())) return false;
  for (int64_t i = 0; i < n; ++i) {
    if (!sameRedisArg(ctx, mock.Value(i), args.Value(i))) return false;
  }
  return true;
}

Result<std::optional<mocks::MocksRedisQueryResponseForQuery>> readRedis(const rego::Value& req) {
  mocks::MocksRedisQueryResponseForQuery c;
  TARQO_ASSIGN_OR_RETURN(c.Addr, readString(req, "addr"));
  // Without "db" the field keeps its initial value, which is then compared and recorded like one
  // that was sent.
  if (const rego::Value* db = requestField(req, "db")) {
    TARQO_ASSIGN_OR_RETURN(c.Db, readInt(*db));
  }
  TARQO_ASSIGN_OR_RETURN(c.Command, readString(req, "command"));
  const rego::Value* list = requestField(req, "args");
  // "args" is required even for a command that takes none; such a call sends [].
  if (list == nullptr) return missingField("args");
  TARQO_ASSIGN_OR_RETURN(c.Args, readList(*list));
  return std::optional(std::move(c));
}

const MockedBuiltin<mocks::MocksRedisQuery, mocks::MocksRedisQueryResponseForQuery> kRedisQuery{
    &BuiltinMocks::RedisQuery,
    readRedis,
    [](const Context& ctx, const mocks::MocksRedisQueryData& e, const mocks::MocksRedisQueryResponseForQuery& c) {
      // The command ignores case, as Redis does, while its arguments do not: "get" with ["k"]
      // matches a mock for "GET" with ["k"] but not one for "GET" with ["K"].
      return equalFold(e.Addr, c.Addr) && equalFold(e.Command, c.Command) && e.Db == c.Db &&
             sameRedisArgs(ctx, e.Args, c.Args);
    },
    updateRedisQueryMockResult,
    [](const mocks::MocksRedisQueryResponseForQuery*) { return emptyList("results"); },
    false,
    nullptr,
};

// Makes a plain function out of each constant, with nothing captured at run time. A reference
// template argument needs an object with static storage, so the constants cannot become ordinary
// locals.
template <const auto& builtin>
Error call(rego::BuiltinContext& b, Args args, Out out) {
  return dataSource(builtin, b, args, out);
}

}  // namespace

void registerDataSourceBuiltins(rego::BuiltinRegistry& r) {
  using namespace rego::types;
  struct Added {
    const char* name;
    const char* description;
    rego::BuiltinFunc fn;
  } added[] = {
      {"sql.send", "Returns query result rows to the given SQL query.", call<kSqlSend>},
      {"dynamodb.get", "Returns DynamoDB get result row.", call<kDynamoDBGet>},
      {"dynamodb.query", "Returns DynamoDB query result rows.", call<kDynamoDBQuery>},
      {"mongodb.find", "Returns query result rows to the given MongoDB operation.", call<kMongoDBFind>},
      {"mongodb.find_one", "Returns query result row to the given MongoDB operation.", call<kMongoDBFindOne>},
      {"neo4j.query", "Returns results for the given neo4j query.", call<kNeo4jQuery>},
      {"vault.send", "Returns results for the given vault query.", call<kVaultSend>},
      {"redis.query", "Returns results for the given redis query.", call<kRedisQuery>},
  };
  for (Added& a : added) {
    rego::Builtin b;
    b.name = a.name;
    // Only the outer shape is declared: an object with string keys and values of any type. Which
    // members must exist, and their types, is checked by the readers when the call runs.
    b.decl = Fn({Named(Obj(S(), Any()), "request")}, Named(Obj(Any(), Any()), "response"));
    b.fn = std::move(a.fn);
    // The answer depends on the mocks in the evaluation's context and not on the operand alone, so
    // equal calls may get different answers in different evaluations.
    b.nondeterministic = true;
    b.description = a.description;
    r.Register(std::move(b));
  }
}

}  // namespace tarqo::eval
