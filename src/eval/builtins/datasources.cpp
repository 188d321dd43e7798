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

rego::Value answer(std::string_view key, rego::Value v) {
  return rego::Value::Object({{rego::StringTerm(std::string(key)), rego::Term(std::move(v))}});
}
rego::Value emptyList(std::string_view key) { return answer(key, rego::Value::Array({})); }
rego::Value emptyObject(std::string_view key) { return answer(key, rego::Value::Object({})); }

// An optional object member; absent stays absent.
Result<json::Object> optionalObject(const rego::Value& req, std::string_view name) {
  const rego::Value* v = requestField(req, name);
  if (v == nullptr) return json::Object();
  return readObject(*v);
}

Error SqlSend(rego::BuiltinContext& b, Args args, Out out) {
  TARQO_RETURN_IF_ERROR(rego::WantKind(args, 1, rego::Kind::Object));
  const Context& ctx = callContext(b);
  std::shared_ptr<const BuiltinMocks> m = GetMocks(ctx);
  if (!m || !m->SqlSend) {
    *out = emptyList("rows");
    return {};
  }
  if (m->SqlSend->Data.empty()) {
    *out = noop();
    return {};
  }
  const rego::Value& req = args[0];
  mocks::MocksSqlResponse call;
  TARQO_ASSIGN_OR_RETURN(call.Driver, readString(req, "driver"));
  TARQO_ASSIGN_OR_RETURN(call.DataSourceName, readString(req, "data_source_name"));
  TARQO_ASSIGN_OR_RETURN(call.Query, readString(req, "query"));
  if (const rego::Value* a = requestField(req, "args")) {
    TARQO_ASSIGN_OR_RETURN(call.Args, readList(*a));
  }
  for (const mocks::MocksSqlData& e : m->SqlSend->Data) {
    if (e.Result.IsAbsent() || !equalFold(e.Driver, call.Driver) ||
        !equalFold(e.DataSourceName, call.DataSourceName) || !equalFold(e.Query, call.Query) ||
        !equalJSONFold(ctx, e.Args, call.Args)) {
      continue;
    }
    updateSqlMockResult(ctx, call, true);
    Result<rego::Value> v = resultValue(e.Result);
    if (!v.ok()) {
      log::Errorf(ctx, "sql.send input error %v", v.error());
      return v.error();
    }
    *out = std::move(v).value();
    return {};
  }
  updateSqlMockResult(ctx, call, false);
  *out = emptyList("rows");
  return {};
}

Error DynamoDBGet(rego::BuiltinContext& b, Args args, Out out) {
  TARQO_RETURN_IF_ERROR(rego::WantKind(args, 1, rego::Kind::Object));
  const Context& ctx = callContext(b);
  std::shared_ptr<const BuiltinMocks> m = GetMocks(ctx);
  if (!m || !m->DynamoDBGet) {
    *out = emptyList("row");
    return {};
  }
  if (m->DynamoDBGet->Data.empty()) {
    *out = noop();
    return {};
  }
  const rego::Value& req = args[0];
  mocks::MocksDynamoDBResponseForGet call;
  TARQO_ASSIGN_OR_RETURN(call.Table, readString(req, "table"));
  const rego::Value* key = requestField(req, "key");
  if (key == nullptr) return missingField("key");
  TARQO_ASSIGN_OR_RETURN(json::Json keyDoc, json::OpaValueToJSON(*key));
  if (!keyDoc.IsObject()) {
    return Errorf("could not coerce 'key' parameter of type %s into %s", json::GoTypeName(keyDoc),
                  "map[string]interface {}");
  }
  call.Key = keyDoc.AsObject();
  TARQO_ASSIGN_OR_RETURN(call.Region, readString(req, "region"));
  for (const mocks::MocksDynamoDBGetData& e : m->DynamoDBGet->Data) {
    if (e.Result.IsAbsent() || !equalFold(e.Table, call.Table) || !equalJSONFold(ctx, e.Key, call.Key) ||
        !equalFold(e.Region, call.Region)) {
      continue;
    }
    updateDynamoDBGetMockResult(ctx, call, true);
    Result<rego::Value> v = resultValue(e.Result);
    if (!v.ok()) {
      log::Error(Background()).Err(v.error()).Msg("dynamodb.send input error");
      return v.error();
    }
    *out = std::move(v).value();
    return {};
  }
  updateDynamoDBGetMockResult(ctx, call, false);
  *out = emptyList("row");
  return {};
}

Error DynamoDBQuery(rego::BuiltinContext& b, Args args, Out out) {
  TARQO_RETURN_IF_ERROR(rego::WantKind(args, 1, rego::Kind::Object));
  const Context& ctx = callContext(b);
  std::shared_ptr<const BuiltinMocks> m = GetMocks(ctx);
  if (!m || !m->DynamoDBQuery) {
    *out = emptyList("rows");
    return {};
  }
  if (m->DynamoDBQuery->Data.empty()) {
    *out = noop();
    return {};
  }
  const rego::Value& req = args[0];
  mocks::MocksDynamoDBResponseForQuery call;
  TARQO_ASSIGN_OR_RETURN(call.Table, readString(req, "table"));
  TARQO_ASSIGN_OR_RETURN(call.KeyCondExpr, readString(req, "key_condition_expression"));
  TARQO_ASSIGN_OR_RETURN(call.Region, readString(req, "region"));
  for (const mocks::MocksDynamoDBQueryData& e : m->DynamoDBQuery->Data) {
    if (e.Result.IsAbsent() || !equalFold(e.Table, call.Table) || !equalFold(e.KeyCondExpr, call.KeyCondExpr) ||
        !equalFold(e.Region, call.Region)) {
      continue;
    }
    updateDynamoDBQueryMockResult(ctx, call, true);
    Result<rego::Value> v = resultValue(e.Result);
    if (!v.ok()) {
      log::Error(Background()).Err(v.error()).Msg("dynamodb.send input error");
      return v.error();
    }
    *out = std::move(v).value();
    return {};
  }
  updateDynamoDBQueryMockResult(ctx, call, false);
  *out = emptyList("rows");
  return {};
}

// "mongodb.find" and "mongodb.find_one" differ only in their records and
// their empty answer.
template <class Mock, class Call>
Error MongoDB(rego::BuiltinContext& b, Args args, Out out, const std::optional<Mock> BuiltinMocks::*member,
              void (*update)(const Context&, const Call&, bool), rego::Value (*empty)()) {
  TARQO_RETURN_IF_ERROR(rego::WantKind(args, 1, rego::Kind::Object));
  const Context& ctx = callContext(b);
  std::shared_ptr<const BuiltinMocks> m = GetMocks(ctx);
  if (!m || !((*m).*member)) {
    *out = empty();
    return {};
  }
  const Mock& mock = *((*m).*member);
  if (mock.Data.empty()) {
    *out = noop();
    return {};
  }
  const rego::Value& req = args[0];
  Call call;
  TARQO_ASSIGN_OR_RETURN(call.URI, readString(req, "uri"));
  TARQO_ASSIGN_OR_RETURN(call.Database, readString(req, "database"));
  TARQO_ASSIGN_OR_RETURN(call.Collection, readString(req, "collection"));
  TARQO_ASSIGN_OR_RETURN(call.Filter, optionalObject(req, "filter"));
  TARQO_ASSIGN_OR_RETURN(call.Options, optionalObject(req, "options"));
  for (const auto& e : mock.Data) {
    if (e.Result.IsAbsent() || !equalFold(e.URI, call.URI) || !equalFold(e.Database, call.Database) ||
        !equalFold(e.Collection, call.Collection) || !equalJSONFold(ctx, e.Filter, call.Filter) ||
        !equalJSONFold(ctx, e.Options, call.Options)) {
      continue;
    }
    update(ctx, call, true);
    Result<rego::Value> v = resultValue(e.Result);
    if (!v.ok()) {
      log::Error(ctx).Err(v.error()).Msg("mongodb.find input error");
      return v.error();
    }
    *out = std::move(v).value();
    return {};
  }
  update(ctx, call, false);
  *out = empty();
  return {};
}

Error MongoDBFind(rego::BuiltinContext& b, Args args, Out out) {
  return MongoDB<mocks::MocksMongoDBFind, mocks::MocksMongoDBResponseForFind>(
      b, args, out, &BuiltinMocks::MongoDBFind, updateMongoDBFindMockResult, [] { return emptyList("results"); });
}

Error MongoDBFindOne(rego::BuiltinContext& b, Args args, Out out) {
  return MongoDB<mocks::MocksMongoDBFindOne, mocks::MocksMongoDBResponseForFindOne>(
      b, args, out, &BuiltinMocks::MongoDBFindOne, updateMongoDBFindOneMockResult,
      [] { return emptyObject("results"); });
}

Error Neo4jQuery(rego::BuiltinContext& b, Args args, Out out) {
  TARQO_RETURN_IF_ERROR(rego::WantKind(args, 1, rego::Kind::Object));
  const Context& ctx = callContext(b);
  std::shared_ptr<const BuiltinMocks> m = GetMocks(ctx);
  if (!m || !m->Neo4jQuery) {
    *out = emptyList("results");
    return {};
  }
  if (m->Neo4jQuery->Data.empty()) {
    *out = noop();
    return {};
  }
  const rego::Value& req = args[0];
  mocks::MocksNeo4jQueryResponseForQuery call;
  TARQO_ASSIGN_OR_RETURN(call.URI, readString(req, "uri"));
  TARQO_ASSIGN_OR_RETURN(call.Query, readString(req, "query"));
  TARQO_ASSIGN_OR_RETURN(call.Parameters, optionalObject(req, "parameters"));
  if (call.Parameters.IsAbsent()) call.Parameters = json::NewObject();
  for (const mocks::MocksNeo4jQueryData& e : m->Neo4jQuery->Data) {
    const json::Object params = e.Parameters.IsAbsent() ? json::NewObject() : e.Parameters;
    if (e.Result.IsAbsent() || !equalFold(e.URI, call.URI) || !equalFold(e.Query, call.Query) ||
        !equalJSONFold(ctx, params, call.Parameters)) {
      continue;
    }
    TARQO_ASSIGN_OR_RETURN(rego::Value v, resultValue(e.Result));
    updateNeo4jQueryMockResult(ctx, call, true);
    *out = std::move(v);
    return {};
  }
  updateNeo4jQueryMockResult(ctx, call, false);
  *out = emptyList("results");
  return {};
}

Error VaultSend(rego::BuiltinContext& b, Args args, Out out) {
  TARQO_RETURN_IF_ERROR(rego::WantKind(args, 1, rego::Kind::Object));
  const Context& ctx = callContext(b);
  std::shared_ptr<const BuiltinMocks> m = GetMocks(ctx);
  if (!m || !m->VaultSend) {
    *out = emptyObject("data");
    return {};
  }
  if (m->VaultSend->Data.empty()) {
    *out = noop();
    return {};
  }
  const rego::Value* kv2 = requestField(args[0], "kv2_get");
  if (kv2 == nullptr) {
    *out = emptyObject("data");
    return {};
  }
  if (!kv2->Is(rego::Kind::Object)) return readObject(*kv2).error();
  mocks::MocksVaultSendResponseForSend call;
  TARQO_ASSIGN_OR_RETURN(call.Path, readString(*kv2, "path"));
  TARQO_ASSIGN_OR_RETURN(call.MountPath, readString(*kv2, "mount_path"));
  for (const mocks::MocksVaultSendData& e : m->VaultSend->Data) {
    if (e.Result.IsAbsent() || !equalFold(e.Path, call.Path) || !equalFold(e.MountPath, call.MountPath)) continue;
    TARQO_ASSIGN_OR_RETURN(rego::Value v, resultValue(e.Result));
    updateVaultSendMockResult(ctx, call, true);
    *out = std::move(v);
    return {};
  }
  updateVaultSendMockResult(ctx, call, false);
  *out = emptyObject("data");
  return {};
}

// One argument of a Redis call against the mock's argument at the same
// place: texts, booleans and null by kind and value, numbers by value,
// lists and objects by their JSON text.
bool sameRedisArg(const Context& ctx, const json::Json& mock, const json::Json& arg) {
  if (mock.kind() != arg.kind()) return false;
  switch (mock.kind()) {
    case json::Kind::Null:
      return true;
    case json::Kind::Bool:
      return mock.BoolValue() == arg.BoolValue();
    case json::Kind::String:
      return mock.Text() == arg.Text();
    case json::Kind::Float:
      return json::Compare(mock, arg) == 0;
    case json::Kind::Array:
    case json::Kind::Object: {
      std::optional<std::string> a = toJSON(ctx, mock), c = toJSON(ctx, arg);
      return a && c && *a == *c;
    }
    default:
      return false;
  }
}

bool sameRedisArgs(const Context& ctx, const json::Array& mock, const json::Array& args) {
  const int64_t n = mock.IsAbsent() ? 0 : mock.Len();
  if (n != (args.IsAbsent() ? 0 : args.Len())) return false;
  for (int64_t i = 0; i < n; ++i) {
    if (!sameRedisArg(ctx, mock.Value(i), args.Value(i))) return false;
  }
  return true;
}

Error RedisQuery(rego::BuiltinContext& b, Args args, Out out) {
  TARQO_RETURN_IF_ERROR(rego::WantKind(args, 1, rego::Kind::Object));
  const Context& ctx = callContext(b);
  std::shared_ptr<const BuiltinMocks> m = GetMocks(ctx);
  if (!m || !m->RedisQuery) {
    *out = emptyList("results");
    return {};
  }
  if (m->RedisQuery->Data.empty()) {
    *out = noop();
    return {};
  }
  const rego::Value& req = args[0];
  mocks::MocksRedisQueryResponseForQuery call;
  TARQO_ASSIGN_OR_RETURN(call.Addr, readString(req, "addr"));
  if (const rego::Value* db = requestField(req, "db")) {
    TARQO_ASSIGN_OR_RETURN(call.Db, readInt(*db));
  }
  TARQO_ASSIGN_OR_RETURN(call.Command, readString(req, "command"));
  const rego::Value* list = requestField(req, "args");
  if (list == nullptr) return missingField("args");
  TARQO_ASSIGN_OR_RETURN(call.Args, readList(*list));
  for (const mocks::MocksRedisQueryData& e : m->RedisQuery->Data) {
    if (e.Result.IsAbsent() || !equalFold(e.Addr, call.Addr) || !equalFold(e.Command, call.Command) ||
        e.Db != call.Db || !sameRedisArgs(ctx, e.Args, call.Args)) {
      continue;
    }
    TARQO_ASSIGN_OR_RETURN(rego::Value v, resultValue(e.Result));
    updateRedisQueryMockResult(ctx, call, true);
    *out = std::move(v);
    return {};
  }
  updateRedisQueryMockResult(ctx, call, false);
  *out = emptyList("results");
  return {};
}

}  // namespace

void registerDataSourceBuiltins(rego::BuiltinRegistry& r) {
  using namespace rego::types;
  struct Added {
    const char* name;
    const char* description;
    rego::BuiltinFunc fn;
  } added[] = {
      {"sql.send", "Returns query result rows to the given SQL query.", SqlSend},
      {"dynamodb.get", "Returns DynamoDB get result row.", DynamoDBGet},
      {"dynamodb.query", "Returns DynamoDB query result rows.", DynamoDBQuery},
      {"mongodb.find", "Returns query result rows to the given MongoDB operation.", MongoDBFind},
      {"mongodb.find_one", "Returns query result row to the given MongoDB operation.", MongoDBFindOne},
      {"neo4j.query", "Returns results for the given neo4j query.", Neo4jQuery},
      {"vault.send", "Returns results for the given vault query.", VaultSend},
      {"redis.query", "Returns results for the given redis query.", RedisQuery},
  };
  for (Added& a : added) {
    rego::Builtin b;
    b.name = a.name;
    b.decl = Fn({Named(Obj(S(), Any()), "request")}, Named(Obj(Any(), Any()), "response"));
    b.fn = std::move(a.fn);
    b.nondeterministic = true;
    b.description = a.description;
    r.Register(std::move(b));
  }
}

}  // namespace tarqo::eval
