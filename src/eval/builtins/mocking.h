// What the mocked built-ins share: reading their request object, comparing
// request fields with mock entries, and recording each call as a hit or a
// miss in the context's call record.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apis/data/v1/mocks.h"
#include "json/value.h"
#include "rego/builtins/builtins.h"
#include "rego/value/value.h"
#include "utils/context.h"
#include "utils/ferrors/result.h"

namespace tarqo::eval {

namespace mocks = apis::data::v1;

// The request context of a built-in call (the background context when the
// evaluation was given none).
const Context& callContext(const rego::BuiltinContext& b);

// Declares and registers the eight data-source built-ins.
void registerDataSourceBuiltins(rego::BuiltinRegistry& r);

// --- the request object (operand 1) ------------------------------------------

// The member `name` of the request object, or null.
const rego::Value* requestField(const rego::Value& req, std::string_view name);
// "operand 1 missing required request parameters(s): <name>".
Error missingField(std::string_view name);
// A required string member; another kind is the operand type error
// expecting "string".
Result<std::string> readString(const rego::Value& req, std::string_view name);
// A number written as a plain decimal 64-bit integer; another kind is the
// operand type error expecting "int", another number
// "failed to convert ast.Number '%+v' to int".
Result<int64_t> readInt(const rego::Value& v);
// A list (an array, or a set), numbers as written; else "could not coerce
// value of type %T into []any".
Result<json::Array> readList(const rego::Value& v);
// An object; else "could not coerce value of type %T into map[string]any".
Result<json::Object> readObject(const rego::Value& v);

// --- answers --------------------------------------------------------------------

// The answer of a mocked built-in whose mock list is empty: {}.
rego::Value noop();
// A mock's result as a policy value.
Result<rego::Value> resultValue(const json::Object& result);

// --- the shape of a mocked call -----------------------------------------------

// How one built-in answers from its mocks.
template <class Mock, class Call>
struct MockedBuiltin {
  using Entry = typename decltype(Mock::Data)::value_type;
  // Its member of the mock record.
  const std::optional<Mock> apis::data::v1::BuiltinMocks::*mock;
  // The call's fields, read in the built-in's order; none when the request
  // asks for nothing to be looked up (answered with missed(none), unrecorded).
  Result<std::optional<Call>> (*read)(const rego::Value& req);
  // Whether an entry with a result answers the call.
  bool (*matches)(const Context& ctx, const Entry& e, const Call& call);
  void (*update)(const Context& ctx, const Call& call, bool hit);
  // The answer to a call that no entry answers (null for a call not looked up).
  rego::Value (*missed)(const Call* call);
  // Hits are recorded before their result is converted, else only after a
  // successful conversion.
  bool recordFirst;
  // Logs a result that does not convert; null logs nothing.
  void (*logFailure)(const Context& ctx, const Error& err);
};

// Answers a call of a mocked built-in: {} for an empty mock list, the first
// matching entry's result (a hit), or the miss answer (a miss).
template <class Mock, class Call>
Error answerFromMocks(const MockedBuiltin<Mock, Call>& b, const Context& ctx, const Mock& mock,
                      const rego::Value& req, std::optional<rego::Value>* out) {
  if (mock.Data.empty()) {
    *out = noop();
    return {};
  }
  TARQO_ASSIGN_OR_RETURN(std::optional<Call> call, b.read(req));
  if (!call) {
    *out = b.missed(nullptr);
    return {};
  }
  for (const auto& e : mock.Data) {
    if (e.Result.IsAbsent() || !b.matches(ctx, e, *call)) continue;
    if (b.recordFirst) b.update(ctx, *call, true);
    Result<rego::Value> v = resultValue(e.Result);
    if (!v.ok()) {
      if (b.logFailure) b.logFailure(ctx, v.error());
      return v.error();
    }
    if (!b.recordFirst) b.update(ctx, *call, true);
    *out = std::move(v).value();
    return {};
  }
  b.update(ctx, *call, false);
  *out = b.missed(&*call);
  return {};
}

// --- comparisons ----------------------------------------------------------------

// The compact JSON text with object members in name order; absent values
// are "null". A value that cannot be written is logged ("toJSON
// serialization error") and gives nothing.
std::optional<std::string> toJSON(const Context& ctx, const json::File& v);
// Equal under Unicode simple case folding.
bool equalFold(std::string_view a, std::string_view b);
// The JSON texts equal under case folding; a text that cannot be made
// matches nothing.
bool equalJSONFold(const Context& ctx, const json::File& a, const json::File& b);

// --- the call record --------------------------------------------------------------

// Adds `call` to `list`, kept in ascending order of the built-in's sort key
// and free of calls with the same JSON text. The caller holds the recording
// lock (the update functions below take it).
template <class Call>
void insertSorted(std::vector<Call>& list, const Call& call);

// Record one call as a hit (Mocked) or a miss (Unmocked) in the call record
// of the context; nothing when the context has no record for the built-in.
void updateHttpMockResult(const Context& ctx, const mocks::MocksHttpResponse& call, bool hit);
void updateSqlMockResult(const Context& ctx, const mocks::MocksSqlResponse& call, bool hit);
void updateDynamoDBGetMockResult(const Context& ctx, const mocks::MocksDynamoDBResponseForGet& call, bool hit);
void updateDynamoDBQueryMockResult(const Context& ctx, const mocks::MocksDynamoDBResponseForQuery& call, bool hit);
void updateMongoDBFindMockResult(const Context& ctx, const mocks::MocksMongoDBResponseForFind& call, bool hit);
void updateMongoDBFindOneMockResult(const Context& ctx, const mocks::MocksMongoDBResponseForFindOne& call, bool hit);
void updateNeo4jQueryMockResult(const Context& ctx, const mocks::MocksNeo4jQueryResponseForQuery& call, bool hit);
void updateVaultSendMockResult(const Context& ctx, const mocks::MocksVaultSendResponseForSend& call, bool hit);
void updateRedisQueryMockResult(const Context& ctx, const mocks::MocksRedisQueryResponseForQuery& call, bool hit);

}  // namespace tarqo::eval
