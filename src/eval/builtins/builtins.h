// The Rego built-ins that this system changes in the engine's process-wide
// table, and the request context values they read.
//
// RegisterBuiltins (start-up, once) replaces "time.now_ns",
// "io.jwt.decode_verify", "http.send" and "opa.runtime", and adds "sql.send",
// "dynamodb.get", "dynamodb.query", "mongodb.find", "mongodb.find_one",
// "neo4j.query", "vault.send" and "redis.query". Every evaluation in the
// process sees them; what they do depends on the context of the evaluation:
//
//   Context ctx = WithTimestamp(parent, at);      // time.now_ns() answers `at`
//   auto [mocked, calls] = UseMocks(ctx, &mocks);  // canned answers, calls recorded
//   ... evaluate with `mocked` ...
//   // once the evaluations are done: calls->HttpSend->Unmocked, ...
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "apis/data/v1/mocks.h"
#include "utils/context.h"
#include "utils/ferrors/result.h"
#include "utils/time.h"

namespace tarqo::eval {

using apis::data::v1::BuiltinMocks;
using apis::data::v1::BuiltinMocksResponse;

// "timestamp": the fixed point in time of an evaluation. A value under the
// key that is not a Time counts as absent.
const ContextKey& TimestampKey();
Context WithTimestamp(const Context& ctx, Time at);
std::optional<Time> GetTimestamp(const Context& ctx);

// Reads a mock record from its JSON text; numbers in results and request
// values keep their text.
Result<BuiltinMocks> ParseMocks(std::string_view text);

// The context that UseMocks derives and the call record it created (null
// when no built-in other than "opa.runtime" is mocked).
struct MockedContext {
  Context ctx;
  std::shared_ptr<BuiltinMocksResponse> calls;
};

// Carries `mocks` (copied) in a derived context under "mocks_request" and, for
// the built-ins it mocks, a fresh record of hits and misses under
// "mocks_response". Null mocks give the context back unchanged. The record
// is filled by the evaluations that use the context; read it once they have
// finished.
MockedContext UseMocks(const Context& ctx, const BuiltinMocks* mocks);

// What the built-ins read: the mocks and the call record, or null.
std::shared_ptr<const BuiltinMocks> GetMocks(const Context& ctx);
std::shared_ptr<BuiltinMocksResponse> GetMocksResponse(const Context& ctx);

// Changes the engine's built-in table; the first call does the work, later
// calls return at once. Fails only when the engine lacks a built-in that
// is replaced.
Error RegisterBuiltins();
// The same change, made on the table when it is first built instead: the
// start-up step of a process that may never evaluate a policy. A failure is
// handed to onError (which ends the process) at that time.
void RegisterBuiltinsOnFirstUse(void (*onError)(const Error&));

}  // namespace tarqo::eval
