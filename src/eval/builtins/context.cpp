// The context values of the built-ins: the evaluation timestamp, the mocks
// and the call record.
#include "eval/builtins/builtins.h"

#include "json/record.h"

namespace tarqo::eval {

namespace {

// The value stored under a key and the type its getter asks for must agree: a value of another
// type counts as absent, so a mismatch would go unnoticed.
const ContextKey kTimestampKey{"timestamp"};
const ContextKey kMocksRequestKey{"mocks_request"};
const ContextKey kMocksResponseKey{"mocks_response"};

}  // namespace

const ContextKey& TimestampKey() { return kTimestampKey; }

Context WithTimestamp(const Context& ctx, Time at) { return WithValue(ctx, kTimestampKey, at); }

std::optional<Time> GetTimestamp(const Context& ctx) {
  if (const Time* t = ctx.ValueAs<Time>(kTimestampKey)) return *t;
  return std::nullopt;
}

Result<BuiltinMocks> ParseMocks(std::string_view text) {
  BuiltinMocks m;
  json::DecodeOptions opts;
  opts.useNumber = true;
  TARQO_RETURN_IF_ERROR(json::Unmarshal(text, &m, opts));
  return m;
}

MockedContext UseMocks(const Context& ctx, const BuiltinMocks* mocks) {
  if (mocks == nullptr) return {ctx, nullptr};
  // The evaluations share this one copy, so the caller may change or drop its own mocks while they
  // still run.
  auto request = std::make_shared<const BuiltinMocks>(*mocks);
  std::shared_ptr<BuiltinMocksResponse> calls;
  // One empty record per mocked built-in; "opa.runtime" calls are never recorded.
  auto expect = [&calls](bool mocked, auto member) {
    // A built-in without mocks keeps an empty optional in the record, and record() in mocking.cpp
    // drops calls whose optional is empty. With only HttpSend mocked, "sql.send" calls leave no
    // trace.
    if (!mocked) return;
    // Stays null until the first mocked built-in asks for it; the code below relies on that to
    // tell whether there is anything to record.
    if (!calls) calls = std::make_shared<BuiltinMocksResponse>();
    ((*calls).*member).emplace();
  };
  expect(mocks->HttpSend.has_value(), &BuiltinMocksResponse::HttpSend);
  expect(mocks->SqlSend.has_value(), &BuiltinMocksResponse::SqlSend);
  expect(mocks->DynamoDBGet.has_value(), &BuiltinMocksResponse::DynamoDBGet);
  expect(mocks->DynamoDBQuery.has_value(), &BuiltinMocksResponse::DynamoDBQuery);
  expect(mocks->MongoDBFind.has_value(), &BuiltinMocksResponse::MongoDBFind);
  expect(mocks->MongoDBFindOne.has_value(), &BuiltinMocksResponse::MongoDBFindOne);
  expect(mocks->Neo4jQuery.has_value(), &BuiltinMocksResponse::Neo4jQuery);
  expect(mocks->VaultSend.has_value(), &BuiltinMocksResponse::VaultSend);
  expect(mocks->RedisQuery.has_value(), &BuiltinMocksResponse::RedisQuery);
  Context out = WithValue(ctx, kMocksRequestKey, std::shared_ptr<const BuiltinMocks>(request));
  // With only "opa.runtime" mocked, calls is null here and the mocks travel without a record.
  if (calls) out = WithValue(out, kMocksResponseKey, calls);
  return {out, calls};
}

std::shared_ptr<const BuiltinMocks> GetMocks(const Context& ctx) {
  const auto* m = ctx.ValueAs<std::shared_ptr<const BuiltinMocks>>(kMocksRequestKey);
  return m ? *m : nullptr;
}

std::shared_ptr<BuiltinMocksResponse> GetMocksResponse(const Context& ctx) {
  const auto* r = ctx.ValueAs<std::shared_ptr<BuiltinMocksResponse>>(kMocksResponseKey);
  return r ? *r : nullptr;
}

}  // namespace tarqo::eval
