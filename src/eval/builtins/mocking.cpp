/*
 * Turns the request object of a mocked built-in into plain fields, compares calls with mock
 * entries, and keeps the record of calls that mocks did or did not answer. Each update function
 * hands its call to record(), which finds the call record in the context, takes the one
 * process-wide lock and lets insertSorted place the call by its compareCalls order. UseMocks must
 * have put the record in the context before; otherwise the call is dropped without an error.
 * Insertions have to go through insertSorted, whose binary search relies on the lists being in
 * order.
 */
#include "eval/builtins/mocking.h"

#include <charconv>
#include <mutex>

#include "eval/builtins/builtins.h"
#include "json/compare.h"
#include "json/record.h"
#include "json/regoast/ast.h"
#include "log/log.h"
#include "rego/builtins/builtins.h"
#include "utils/sprintf.h"
#include "utils/utf8.h"

namespace tarqo::eval {

namespace {

// One lock for every recording, of every built-in and every context: held
// only while a call is inserted.
std::mutex& recordingLock() {
  // Never freed, so a thread that still evaluates while the process shuts down does not find the
  // mutex destroyed.
  static std::mutex* mu = new std::mutex();
  return *mu;
}

Result<json::Json> toDocument(const rego::Value& v) { return json::OpaValueToJSON(v); }

// --- sort keys -------------------------------------------------------------------

int sign(int c) { return c < 0 ? -1 : (c > 0 ? 1 : 0); }

// Compares bytes, so case counts here although matching ignores it: calls to "GET" and "get" are
// recorded as two. compare() may return any int; sign brings it to -1, 0 or 1.
int compareText(std::string_view a, std::string_view b) { return sign(a.compare(b)); }

int compareJSON(const json::File& a, const json::File& b) {
  // Only toJSON's error log needs a context, and the sort has none to pass. A value that cannot be
  // serialised sorts as the empty text, ahead of any JSON text.
  static const Context background;
  return compareText(toJSON(background, a).value_or(""), toJSON(background, b).value_or(""));
}

// Not a - b: the difference of two int64_t values can overflow and need not fit the int returned.
int compareNumber(int64_t a, int64_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

// The first non-zero comparison decides.
template <class... C>
int chain(C... c) {
  // The comparisons run left to right and stop at the first non-zero result: with equal drivers
  // and data sources "a" and "b", r becomes -1 and neither the queries nor the arguments are
  // compared.
  int r = 0;
  ((r == 0 ? (r = c()) : 0), ...);
  return r;
}

// insertSorted picks the overload by call type. The overloads must be declared above it, since
// ordinary name lookup in a template sees only earlier declarations.
int compareCalls(const mocks::MocksHttpResponse& a, const mocks::MocksHttpResponse& b) {
  return chain([&] { return compareText(a.Method, b.Method); }, [&] { return compareText(a.URL, b.URL); });
}

int compareCalls(const mocks::MocksSqlResponse& a, const mocks::MocksSqlResponse& b) {
  return chain([&] { return compareText(a.Driver, b.Driver); },
               [&] { return compareText(a.DataSourceName, b.DataSourceName); },
               [&] { return compareText(a.Query, b.Query); }, [&] { return compareJSON(a.Args, b.Args); });
}

int compareCalls(const mocks::MocksDynamoDBResponseForGet& a, const mocks::MocksDynamoDBResponseForGet& b) {
  return chain([&] { return compareText(a.Table, b.Table); }, [&] { return compareJSON(a.Key, b.Key); },
               [&] { return compareText(a.Region, b.Region); });
}

int compareCalls(const mocks::MocksDynamoDBResponseForQuery& a, const mocks::MocksDynamoDBResponseForQuery& b) {
  return chain([&] { return compareText(a.Table, b.Table); },
               [&] { return compareText(a.KeyCondExpr, b.KeyCondExpr); },
               [&] { return compareText(a.Region, b.Region); });
}

template <class M>
int compareMongo(const M& a, const M& b) {
  return chain([&] { return compareText(a.URI, b.URI); }, [&] { return compareText(a.Database, b.Database); },
               [&] { return compareText(a.Collection, b.Collection); },
               [&] { return compareJSON(a.Filter, b.Filter); }, [&] { return compareJSON(a.Options, b.Options); });
}
int compareCalls(const mocks::MocksMongoDBResponseForFind& a, const mocks::MocksMongoDBResponseForFind& b) {
  return compareMongo(a, b);
}
int compareCalls(const mocks::MocksMongoDBResponseForFindOne& a, const mocks::MocksMongoDBResponseForFindOne& b) {
  return compareMongo(a, b);
}

int compareCalls(const mocks::MocksNeo4jQueryResponseForQuery& a, const mocks::MocksNeo4jQueryResponseForQuery& b) {
  return chain([&] { return compareText(a.URI, b.URI); }, [&] { return compareText(a.Query, b.Query); },
               [&] { return compareJSON(a.Parameters, b.Parameters); });
}

int compareCalls(const mocks::MocksVaultSendResponseForSend& a, const mocks::MocksVaultSendResponseForSend& b) {
  return chain([&] { return compareText(a.MountPath, b.MountPath); }, [&] { return compareText(a.Path, b.Path); });
}

int compareCalls(const mocks::MocksRedisQueryResponseForQuery& a, const mocks::MocksRedisQueryResponseForQuery& b) {
  return chain([&] { return compareText(a.Addr, b.Addr); }, [&] { return compareText(a.Command, b.Command); },
               [&] { return compareNumber(a.Db, b.Db); }, [&] { return compareJSON(a.Args, b.Args); });
}

template <class Call>
std::string callJSON(const Call& c) {
  // A call that cannot be encoded yields the empty text, so two such calls with equal sort keys
  // count as the same.
  Result<std::string> text = json::Encode(c);
  return text.ok() ? *text : std::string();
}

template <class Response, class Call>
void record(const Context& ctx, std::optional<Response> BuiltinMocksResponse::*member, const Call& call, bool hit) {
  std::shared_ptr<BuiltinMocksResponse> calls = GetMocksResponse(ctx);
  if (!calls) return;
  // Evaluations that share the context share the record too. The search for the place and the
  // insertion have to happen under one lock, or another insertion could move the place in between.
  std::lock_guard<std::mutex> lock(recordingLock());
  std::optional<Response>& r = (*calls).*member;
  if (!r) return;
  insertSorted(hit ? r->Mocked : r->Unmocked, call);
}

}  // namespace

const Context& callContext(const rego::BuiltinContext& b) {
  // A reference is returned, so the fallback must outlive its callers; it is created once and
  // never freed.
  static const Context* background = new Context();
  return b.ctx ? *b.ctx : *background;
}

// --- the request object ----------------------------------------------------------

const rego::Value* requestField(const rego::Value& req, std::string_view name) {
  // The pointer leads into req and is good only as long as req. A member set to null is present
  // and gives a pointer; only a missing one gives a null pointer.
  const rego::Term* t = req.Get(rego::Value::String(std::string(name)));
  return t ? &t->value : nullptr;
}

Error missingField(std::string_view name) {
  return rego::TypeError(Sprintf("operand 1 missing required request parameters(s): %v", name));
}

Result<std::string> readString(const rego::Value& req, std::string_view name) {
  const rego::Value* v = requestField(req, name);
  if (v == nullptr) return missingField(name);
  if (!v->Is(rego::Kind::String)) return rego::OperandTypeError(1, *v, "string");
  return v->Str();
}

Result<int64_t> readInt(const rego::Value& v) {
  if (!v.Is(rego::Kind::Number)) return rego::OperandTypeError(1, v, "int");
  const std::string& text = v.NumberText();
  int64_t n = 0;
  // The whole text must be an integer in range: "12" gives 12, while "1.0" stops at the point and
  // "1e3" at the e, and both are refused, as is anything beyond int64_t.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) {
    return Errorf("failed to convert ast.Number '%+v' to int", text);
  }
  return n;
}

Result<json::Array> readList(const rego::Value& v) {
  TARQO_ASSIGN_OR_RETURN(json::Json doc, toDocument(v));
  if (!doc.IsArray()) return Errorf("could not coerce value of type %s into []any", json::GoTypeName(doc));
  return doc.AsArray();
}

Result<json::Object> readObject(const rego::Value& v) {
  TARQO_ASSIGN_OR_RETURN(json::Json doc, toDocument(v));
  if (!doc.IsObject()) return Errorf("could not coerce value of type %s into map[string]any", json::GoTypeName(doc));
  return doc.AsObject();
}

// --- answers -----------------------------------------------------------------------

rego::Value noop() { return rego::Value::Object({}); }

Result<rego::Value> resultValue(const json::Object& result) {
  rego::Value v;
  TARQO_RETURN_IF_ERROR(json::CatchCorruption([&] { v = json::AST(result); }));
  return v;
}

// --- comparisons -------------------------------------------------------------------

std::optional<std::string> toJSON(const Context& ctx, const json::File& v) {
  // Absent and JSON null thus compare as equal.
  if (v.IsAbsent()) return std::string("null");
  std::string text;
  if (Error err = json::CatchCorruption([&] { text = v.MarshalJSON(); })) {
    log::Error(ctx).Err(err).Msg("toJSON serialization error");
    return std::nullopt;
  }
  return text;
}

bool equalFold(std::string_view a, std::string_view b) { return utf8::EqualFold(a, b); }

bool equalJSONFold(const Context& ctx, const json::File& a, const json::File& b) {
  // Folding covers member names as well as values: {"Id":"A"} equals {"id":"a"}. A side that fails
  // to serialise makes the result false, even if both do.
  std::optional<std::string> ta = toJSON(ctx, a);
  if (!ta) return false;
  std::optional<std::string> tb = toJSON(ctx, b);
  return tb && utf8::EqualFold(*ta, *tb);
}

// --- the call record ------------------------------------------------------------------

template <class Call>
void insertSorted(std::vector<Call>& list, const Call& call) {
  // Finds the first recorded call that does not sort before the new one. With keys a, c, e and a
  // new c, mid 1 gives hi = 1, mid 0 gives lo = 1, and the search ends at the old c, index 1.
  size_t lo = 0, hi = list.size();
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (compareCalls(list[mid], call) >= 0) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  // Every field of a call is written, so calls whose sort keys differ differ
  // in their JSON text too: only an equal key needs the texts.
  if (lo < list.size() && compareCalls(list[lo], call) == 0 && callJSON(list[lo]) == callJSON(call)) return;
  list.insert(list.begin() + static_cast<std::ptrdiff_t>(lo), call);
}

// The template body is visible only in this file, so other files link against these
// instantiations. A new call type needs a line here and a compareCalls overload above.
template void insertSorted(std::vector<mocks::MocksHttpResponse>&, const mocks::MocksHttpResponse&);
template void insertSorted(std::vector<mocks::MocksSqlResponse>&, const mocks::MocksSqlResponse&);
template void insertSorted(std::vector<mocks::MocksDynamoDBResponseForGet>&,
                           const mocks::MocksDynamoDBResponseForGet&);
template void insertSorted(std::vector<mocks::MocksDynamoDBResponseForQuery>&,
                           const mocks::MocksDynamoDBResponseForQuery&);
template void insertSorted(std::vector<mocks::MocksMongoDBResponseForFind>&,
                           const mocks::MocksMongoDBResponseForFind&);
template void insertSorted(std::vector<mocks::MocksMongoDBResponseForFindOne>&,
                           const mocks::MocksMongoDBResponseForFindOne&);
template void insertSorted(std::vector<mocks::MocksNeo4jQueryResponseForQuery>&,
                           const mocks::MocksNeo4jQueryResponseForQuery&);
template void insertSorted(std::vector<mocks::MocksVaultSendResponseForSend>&,
                           const mocks::MocksVaultSendResponseForSend&);
template void insertSorted(std::vector<mocks::MocksRedisQueryResponseForQuery>&,
                           const mocks::MocksRedisQueryResponseForQuery&);

// Each wrapper fixes the member of the record that its call type belongs to; hit then selects
// Mocked or Unmocked in it.
void updateHttpMockResult(const Context& ctx, const mocks::MocksHttpResponse& call, bool hit) {
  record(ctx, &BuiltinMocksResponse::HttpSend, call, hit);
}
void updateSqlMockResult(const Context& ctx, const mocks::MocksSqlResponse& call, bool hit) {
  record(ctx, &BuiltinMocksResponse::SqlSend, call, hit);
}
void updateDynamoDBGetMockResult(const Context& ctx, const mocks::MocksDynamoDBResponseForGet& call, bool hit) {
  record(ctx, &BuiltinMocksResponse::DynamoDBGet, call, hit);
}
void updateDynamoDBQueryMockResult(const Context& ctx, const mocks::MocksDynamoDBResponseForQuery& call, bool hit) {
  record(ctx, &BuiltinMocksResponse::DynamoDBQuery, call, hit);
}
void updateMongoDBFindMockResult(const Context& ctx, const mocks::MocksMongoDBResponseForFind& call, bool hit) {
  record(ctx, &BuiltinMocksResponse::MongoDBFind, call, hit);
}
void updateMongoDBFindOneMockResult(const Context& ctx, const mocks::MocksMongoDBResponseForFindOne& call,
                                    bool hit) {
  record(ctx, &BuiltinMocksResponse::MongoDBFindOne, call, hit);
}
void updateNeo4jQueryMockResult(const Context& ctx, const mocks::MocksNeo4jQueryResponseForQuery& call, bool hit) {
  record(ctx, &BuiltinMocksResponse::Neo4jQuery, call, hit);
}
void updateVaultSendMockResult(const Context& ctx, const mocks::MocksVaultSendResponseForSend& call, bool hit) {
  record(ctx, &BuiltinMocksResponse::VaultSend, call, hit);
}
// A miss on db 2 goes to RedisQuery->Unmocked, ahead of one on db 10 with the same address and
// command.
void updateRedisQueryMockResult(const Context& ctx, const mocks::MocksRedisQueryResponseForQuery& call, bool hit) {
  record(ctx, &BuiltinMocksResponse::RedisQuery, call, hit);
}

}  // namespace tarqo::eval
