// What embedding code relies on of the engine: prepared evaluation in store
// transactions, the rule-indexing switch, print, metrics, runtime information.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rego/syntax/format.h"
#include "rego/syntax/parser.h"
#include "rego/syntax/transform.h"
#include "rego/evaluation/rego.h"
#include "rego/value/value_json.h"

namespace rego {
namespace {

// A store that records its calls; with `transactions` off it hands out none,
// as a document store without transactions does.
class RecordingStore : public Store {
 public:
  // The store takes over `root` by move into the in-memory store that does the real work;
  // `transactions` decides only whether that store's transactions are handed out or replaced by
  // null.
  RecordingStore(Value root, bool transactions) : mem_(std::move(root)), transactions_(transactions) {}

  // The call is logged before anything else, so attempts show up in `calls` even when the caller
  // gets a null transaction. A null pointer inside an ok result means "no transactions here",
  // which differs from an error.
  tarqo::Result<std::unique_ptr<Transaction>> NewTransaction(const tarqo::Context& ctx, bool write) override {
    calls.push_back(write ? "begin write" : "begin read");
    if (!transactions_) return std::unique_ptr<Transaction>();
    return mem_.NewTransaction(ctx, write);
  }
  tarqo::Result<Value> Read(const tarqo::Context& ctx, Transaction* txn, const StoragePath& path) override {
    // The log line tells whether a transaction came with the read: a read of the root is "read txn
    // /" with one and "read none /" without.
    calls.push_back(std::string("read ") + (txn ? "txn " : "none ") + StoragePathString(path));
    // The injected error comes after the logging, so a failed read still leaves its line in
    // `calls`.
    if (readError) return readError;
    return mem_.Read(ctx, txn, path);
  }
  tarqo::Error Write(const tarqo::Context& ctx, Transaction* txn, PatchOp op, const StoragePath& path,
                     const Value& value) override {
    calls.push_back("write");
    return mem_.Write(ctx, txn, op, path, value);
  }
  tarqo::Error Commit(const tarqo::Context& ctx, Transaction* txn) override {
    calls.push_back("commit");
    // Without transactions `txn` is null, so the in-memory store is left out and the commit counts
    // as successful.
    return transactions_ ? mem_.Commit(ctx, txn) : tarqo::Error();
  }
  void Abort(const tarqo::Context& ctx, Transaction* txn) override {
    calls.push_back(txn ? "abort" : "abort none");
    if (transactions_) mem_.Abort(ctx, txn);
  }

  // One line per call, in call order. Tests compare the whole list, so an extra, missing or
  // reordered store call makes them fail; they clear it to leave out calls of their own.
  std::vector<std::string> calls;
  // Unset by default; once set, every later Read returns it until a test assigns another.
  tarqo::Error readError;

 private:
  InMemoryStore mem_;
  bool transactions_;
};

PreparedEvalQuery Prepare(const std::string& module, const std::string& query, CompilerOptions o = {}) {
  auto c = CompileModules({{"t.rego", module}}, RegoVersion::V1, std::move(o));
  EXPECT_TRUE(c.ok()) << c.error().Message();
  auto pq = PreparedEvalQuery::Prepare(*c, query);
  EXPECT_TRUE(pq.ok()) << pq.error().Message();
  return *pq;
}

// Flattens a result to text: each expression's value as JSON followed by ";", so one row with 42
// gives "42;". An undefined query has no rows and gives "", which stays distinct from a failure,
// whose text starts with "error: ".
std::string Rows(const tarqo::Result<ResultSet>& rs) {
  if (!rs.ok()) return "error: " + rs.error().Message();
  std::string out;
  for (const auto& r : *rs) {
    for (const auto& e : r.expressions) out += ToJSON(e.value) + ";";
  }
  return out;
}

TEST(Prepared, EvaluatesInAReadTransactionItOpensAndAborts) {
  // The stored value is 41 and the rule adds 1, so the 42 expected below shows that the rule ran
  // over data read from the store.
  auto pq = Prepare("package t\np := data.d.v + 1", "data.t.p");
  tarqo::Context ctx;
  for (bool transactions : {true, false}) {
    RecordingStore store(*ParseJSONValue(R"({"d":{"v":41}})"), transactions);
    EvalParams p;
    p.store = &store;
    EXPECT_EQ(Rows(pq.Eval(p)), "42;");
    // A read transaction, aborted whatever happens, never committed.
    std::vector<std::string> want = {"begin read", transactions ? "read txn /" : "read none /",
                                     transactions ? "abort" : "abort none"};
    EXPECT_EQ(store.calls, want) << transactions;
  }

  // A caller's transaction is used as it is and left to the caller.
  RecordingStore store(*ParseJSONValue(R"({"d":{"v":1}})"), true);
  auto txn = store.NewTransaction(ctx, false);
  ASSERT_TRUE(txn.ok());
  // Drops the "begin read" that the test's own NewTransaction call logged, so that only the calls
  // made by Eval remain.
  store.calls.clear();
  EvalParams p;
  p.store = &store;
  // Eval gets a raw pointer; `txn` keeps ownership and has to outlive the evaluation.
  p.txn = txn->get();
  EXPECT_EQ(Rows(pq.Eval(p)), "2;");
  // Neither "begin read" nor "abort" may appear: Eval ends only a transaction that it opened
  // itself.
  EXPECT_EQ(store.calls, std::vector<std::string>{"read txn /"});
  store.Abort(ctx, txn->get());
}

TEST(Prepared, StoreErrors) {
  // The query asks for q, which does not depend on data, so it has a value even when the root
  // document cannot be found. The same query then fails on the other storage error, because the
  // root is read whether or not the rule needs it.
  auto pq = Prepare("package t\np := data.d.v\nq := 1", "data.t.q");
  RecordingStore store(Value::Object({}), true);
  EvalParams p;
  p.store = &store;
  // A store without a root document evaluates over empty data.
  store.readError = NewStorageError(kStorageNotFoundErr, "not found");
  EXPECT_EQ(Rows(pq.Eval(p)), "1;");
  // Any other storage error fails the evaluation with its text, after the
  // transaction was given back.
  store.calls.clear();
  store.readError = NewStorageError(kStorageInternalErr, "disk gone");
  EXPECT_EQ(Rows(pq.Eval(p)), "error: storage_internal_error: disk gone");
  EXPECT_EQ(store.calls.back(), "abort");

  // The in-memory store's own errors.
  tarqo::Context ctx;
  InMemoryStore mem(*ParseJSONValue(R"({"a":{"b":[1]}})"));
  auto r = mem.NewTransaction(ctx, false);
  ASSERT_TRUE(r.ok());
  // The parent "a" exists and only its member "x" is missing, which must still count as not found.
  auto missing = mem.Read(ctx, r->get(), {"a", "x"});
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(IsNotFound(missing.error()));
  // rfind with start position 0 can match only at the beginning, so this checks the prefix and
  // leaves the rest of the message free.
  EXPECT_EQ(missing.error().Message().rfind("storage_not_found_error: ", 0), 0u) << missing.error().Message();
  // An error converts to true when it is set, so this expects the write to be refused.
  EXPECT_TRUE(mem.Write(ctx, r->get(), PatchOp::Add, {"a", "c"}, Value::Int(1)));  // read-only transaction
  mem.Abort(ctx, r->get());
}

TEST(Prepared, StoragePaths) {
  struct Case {
    const char* text;
    StoragePath want;
  } cases[] = {
      {"", {}},
      {"/", {}},
      {"/a/b", {"a", "b"}},
      // Every part is a segment, empty ones included.
      {"/a//b", {"a", "", "b"}},
      {"/a/", {"a", ""}},
  };
  for (const auto& c : cases) {
    auto p = ParseStoragePath(c.text);
    ASSERT_TRUE(p.ok()) << c.text;
    EXPECT_EQ(*p, c.want) << c.text;
  }
  // A non-empty path has to begin with a slash; only the empty text is accepted without one, as
  // the root.
  EXPECT_FALSE(ParseStoragePath("a/b").ok());
}

TEST(Prepared, RuleIndexingSwitchKeepsResults) {
  std::string module = "package t\n";
  for (int i = 0; i < 50; i++) module += "allow if input.role == \"r" + std::to_string(i) + "\"\n";
  // This rule tests a second condition besides the role, so finding it by role is not enough:
  // level 4 satisfies it and level 1 does not.
  module += "allow if { input.role == \"admin\"; input.level > 3 }\n";
  auto pq = Prepare(module, "data.t.allow");
  // The inputs cover a role with one plain rule, the two-condition rule met and unmet, a role that
  // no rule names, and no role at all, where a lookup by `input.role` has no value to search for.
  for (const char* input : {R"({"role":"r17"})", R"({"role":"admin","level":4})", R"({"role":"admin","level":1})",
                            R"({"role":"nobody"})", "{}"}) {
    EvalParams on, off;
    on.input = off.input = *ParseJSONValue(input);
    off.ruleIndexing = false;
    EXPECT_EQ(Rows(pq.Eval(on)), Rows(pq.Eval(off))) << input;
  }
}

TEST(Prepared, PrintStatementsKeptOrDropped) {
  struct Lines : PrintHook {
    std::vector<std::string> lines;
    tarqo::Error Print(const Location&, const std::string& m) override {
      // The hook receives one finished message per print call, with the arguments joined by a
      // space and strings unquoted: "seen" and [1] arrive as "seen [1]".
      lines.push_back(m);
      return {};
    }
  };
  for (bool enable : {true, false}) {
    CompilerOptions o;
    o.enablePrint = enable;
    auto pq = Prepare("package t\np if {\n  print(\"seen\", input.x)\n}", "data.t.p", o);
    Lines hook;
    EvalParams p;
    p.print = &hook;
    p.input = *ParseJSONValue(R"({"x":[1]})");
    // The rule is true in both modes: dropping the print statement must not change what the body
    // gives.
    EXPECT_EQ(Rows(pq.Eval(p)), "true;");
    EXPECT_EQ(hook.lines, enable ? std::vector<std::string>{"seen [1]"} : std::vector<std::string>{}) << enable;
  }
}

TEST(Prepared, MetricsOfCompileAndEvaluation) {
  // One collector is passed by pointer to compilation, preparation and evaluation, so the names of
  // all three stages gather in it.
  Metrics m;
  CompilerOptions o;
  o.metrics = &m;
  auto c = CompileModules({{"t.rego", "package t\np := 1"}}, RegoVersion::V1, o);
  ASSERT_TRUE(c.ok());
  QueryOptions qo;
  qo.metrics = &m;
  auto pq = PreparedEvalQuery::Prepare(*c, "data.t.p", qo);
  ASSERT_TRUE(pq.ok());
  EvalParams p;
  p.metrics = &m;
  ASSERT_TRUE(pq->Eval(p).ok());
  for (const char* name : {"timer_rego_module_compile_ns", "timer_rego_query_parse_ns", "timer_rego_query_compile_ns",
                           "timer_rego_query_eval_ns"}) {
    // Only the presence of each timer is checked, since the durations differ from run to run.
    EXPECT_TRUE(m.values.count(name)) << name;
  }
  // The collector's document carries the same names.
  EXPECT_NE(m.AsValue().Get(Value::String("timer_rego_query_eval_ns")), nullptr);
}

TEST(Prepared, RuntimeInformation) {
  auto all = Prepare("package t\nall := opa.runtime()", "data.t.all");
  auto id = Prepare("package t\nid := opa.runtime().id", "data.t.id");
  EvalParams p;
  EXPECT_EQ(Rows(all.Eval(p)), "{};");
  // With no runtime set, `opa.runtime()` is an empty object, so `.id` is undefined: no rows and no
  // error.
  EXPECT_EQ(Rows(id.Eval(p)), "");
  // The queries prepared above are evaluated again with the new value, so the runtime information
  // has to be read at evaluation and not fixed when they are prepared.
  p.runtime = *ParseJSONValue(R"({"id":"r1","labels":{"a":"b"}})");
  EXPECT_EQ(Rows(all.Eval(p)), R"({"id":"r1","labels":{"a":"b"}};)");
  EXPECT_EQ(Rows(id.Eval(p)), R"("r1";)");
}

// References as callers build them: `data` followed by string segments,
// rendered as Rego text.
TEST(Refs, TextOfDataPaths) {
  struct Case {
    std::vector<std::string> segments;
    const char* text;
  } cases[] = {
      {{}, "data"},
      {{"a", "b"}, "data.a.b"},
      {{"a", "b-c"}, R"(data.a["b-c"])"},
      {{"a", "", "b"}, R"(data.a[""].b)"},
      {{"1a", "b"}, R"(data["1a"].b)"},
      // Keywords cannot follow a dot.
      {{"not", "x_1", "some"}, R"(data["not"].x_1["some"])"},
      {{"t:1.0", "q\"x"}, R"(data["t:1.0"]["q\"x"])"},
  };
  for (const auto& c : cases) {
    std::vector<Term> ref = {VarTerm("data")};
    for (const auto& s : c.segments) ref.push_back(StringTerm(s));
    // The list of terms and the single reference term built from it have to print the same text.
    EXPECT_EQ(RefString(ref), c.text);
    EXPECT_EQ(RefTerm(ref).String(), c.text);
  }
}

// Rule metadata comments are read from the parsed module: its comments with
// their rows, and the rows, heads, arguments and default marks of its rules.
TEST(ModuleShape, CommentsAndRuleRows) {
  // The raw string starts right after its opening parenthesis, so the first comment is on row 1
  // and the rows expected below can be counted directly in the text.
  const char* src = R"(# METADATA: Description
#   text: top
package x

# METADATA: thing
# k: v

# apart
allow { true }  # trailing
f(x) { x }
default d = false
a.b.c { true }
)";
  ParserOptions po;
  // These rule bodies have no `if`, which v0 syntax accepts.
  po.version = RegoVersion::V0;
  auto m = ParseModule("x.rego", src, po);
  ASSERT_TRUE(m.ok()) << m.error().Message();
  std::vector<std::pair<int, std::string>> comments;
  for (const auto& c : m->comments) comments.emplace_back(c.loc.Row(), c.text);
  // The text is everything after the "#", leading spaces included, and a comment behind a rule is
  // listed with that rule's row (9).
  std::vector<std::pair<int, std::string>> want = {
      {1, " METADATA: Description"}, {2, "   text: top"}, {5, " METADATA: thing"},
      {6, " k: v"},                  {8, " apart"},        {9, " trailing"}};
  EXPECT_EQ(comments, want);
  EXPECT_EQ(m->package.loc.Row(), 3);
  // Stops the test on a wrong count, because the loop below reads `rules` by index up to 3.
  ASSERT_EQ(m->rules.size(), 4u);
  struct RuleShape {
    int row;
    std::string first;
    size_t args;
    bool isDefault;
  };
  std::vector<RuleShape> rules;
  for (const auto& r : m->rules)
    rules.push_back({r.loc.Row(), r.head.ref.at(0).String(), r.head.args.size(), r.isDefault});
  const RuleShape wantRules[] = {{9, "allow", 0, false}, {10, "f", 1, false}, {11, "d", 0, true}, {12, "a", 0, false}};
  for (size_t i = 0; i < 4; i++) {
    EXPECT_EQ(rules[i].row, wantRules[i].row) << i;
    EXPECT_EQ(rules[i].first, wantRules[i].first) << i;
    EXPECT_EQ(rules[i].args, wantRules[i].args) << i;
    EXPECT_EQ(rules[i].isDefault, wantRules[i].isDefault) << i;
  }
}

// A namespace part is written after a dot exactly when it parses on its own
// as a v0 expression.
TEST(ModuleShape, PartsThatParseAsExpressions) {
  ParserOptions po;
  po.version = RegoVersion::V0;
  struct Case {
    const char* text;
    bool parses;
  } cases[] = {
      {"v1", true},          {"library", true}, {"x_1", true},   {"a-b", true},  {"2.0", true},
      {"terraform:2.0", false}, {"a b", false},  {"", false},     {"a[", false},  {"x:1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseExpr(c.text, po).ok(), c.parses) << c.text;
}

// A type library module moved under its store path: the package itself moves,
// and the destination's segments that are no identifiers print in brackets.
TEST(ModuleShape, PackageMovedUnderATypeLibrary) {
  ParserOptions po;
  po.version = RegoVersion::V0;
  auto m = ParseModule("global/systemtypes/t:1.0/lib/util.rego",
                       "package TYPELIB.lib\n\nimport data.TYPELIB.other\n\nf(x) = y { y := other.g(x) }\n", po);
  ASSERT_TRUE(m.ok()) << m.error().Message();
  // The pair is the old prefix and the new one. What follows the prefix is kept:
  // `data.TYPELIB.other` becomes `data.global.systemtypes["t:1.0"].other`.
  auto moved = MoveRefs(*m, {{*ParseRefPath("data.TYPELIB"), *ParseRefPath(R"(data.global.systemtypes["t:1.0"])")}});
  ASSERT_TRUE(moved.ok()) << moved.error().Message();
  // The package path prints without the leading `data` that the references passed to MoveRefs
  // carry.
  EXPECT_EQ(PackagePathString(moved->package.path), R"(global.systemtypes["t:1.0"].lib)");
  FormatOptions fo;
  fo.version = RegoVersion::V0;
  auto out = FormatModule(*moved, fo);
  ASSERT_TRUE(out.ok()) << out.error().Message();
  // The call `other.g(x)` stays as written, because the moved import still ends in `other` and so
  // binds the same name. The formatter also puts the one-line body on a line of its own, indented
  // by a tab.
  EXPECT_EQ(*out, "package global.systemtypes[\"t:1.0\"].lib\n\nimport data.global.systemtypes[\"t:1.0\"].other\n\n"
                  "f(x) = y {\n\ty := other.g(x)\n}\n");
}

}  // namespace
}  // namespace rego
