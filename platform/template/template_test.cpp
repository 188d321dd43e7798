#include "template/template.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "json/decode.h"
#include "json/value.h"
#include "utils/ferrors/ferrors.h"
#include "utils/sprintf.h"
#include "utils/testing/on_stack.h"
#include "utils/utf8.h"

namespace tmpl {
namespace {

using tarqo::Result;

// A file that cannot be opened reads as an empty string, not as an error. Binary mode keeps the
// bytes exactly as stored.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Lets a lambda with no written return type deduce Result<Value>, the type that Func::fn returns.
Result<Value> Ok(Value v) { return v; }

// The stand-in functions of the case table; testdata/gen/main.go defines the
// same ones in Go.
FuncMap StandIns() {
  // Each entry is a Func in member order: parameter kinds, the variadic flag, the callable. The
  // bodies read a[0], a[1] and so on without checks because arguments are matched to params before
  // the call is made.
  FuncMap m;
  m["fail"] = {{}, false, [](std::span<const Value>) -> Result<Value> { return tarqo::Error::New("boom"); }};
  m["failIf"] = {{Param::Bool}, false, [](std::span<const Value> a) -> Result<Value> {
                   if (a[0].AsBool()) return tarqo::Error::New("failed on request");
                   return Value::Text("ok");
                 }};
  // add and add64 differ in the integer sub-type they accept and return, so cases can tell Go's
  // int (literals, len) from int64 (plain integers in the case data).
  m["add"] = {{Param::Int, Param::Int}, false,
              [](std::span<const Value> a) { return Ok(Value::Int(a[0].AsInt() + a[1].AsInt())); }};
  m["add64"] = {{Param::Int64, Param::Int64}, false,
                [](std::span<const Value> a) { return Ok(Value::Int64(a[0].AsInt() + a[1].AsInt())); }};
  m["upper"] = {{Param::Text}, false,
                [](std::span<const Value> a) { return Ok(Value::Text(tarqo::utf8::ToUpper(a[0].AsText()))); }};
  // The first argument is the separator: "," "a" "b" gives "a,b", and a separator alone gives an
  // empty text.
  m["join"] = {{Param::Text, Param::Text}, true, [](std::span<const Value> a) {
                 std::string out;
                 for (size_t i = 1; i < a.size(); i++) {
                   if (i > 1) out += a[0].AsText();
                   out += a[i].AsText();
                 }
                 return Ok(Value::Text(out));
               }};
  m["echo"] = {{Param::Any}, false, [](std::span<const Value> a) { return Ok(a[0]); }};
  // Shows which Go type an argument arrived with: an int64 5 gives "int64:5". Null and Missing are
  // answered before the formatting, both as "<nil>".
  m["kind"] = {{Param::Any}, false, [](std::span<const Value> a) {
                 if (a[0].IsNil()) return Ok(Value::Text("<nil>"));
                 return Ok(Value::Text(tarqo::Sprintf("%T:%v", a[0], a[0])));
               }};
  m["half"] = {{Param::Float}, false, [](std::span<const Value> a) { return Ok(Value::Float(a[0].AsFloat() / 2)); }};
  m["neg"] = {{Param::Bool}, false, [](std::span<const Value> a) { return Ok(Value::Bool(!a[0].AsBool())); }};
  m["nilval"] = {{}, false, [](std::span<const Value>) { return Ok(Value::Null()); }};
  m["list"] = {{Param::Any}, true, [](std::span<const Value> a) { return Ok(Value::List(List(a.begin(), a.end()))); }};
  // Arguments are taken in pairs of key and value. The variadic kind is Text, so values must be
  // texts too. A last key without a value is dropped, and a repeated key keeps its later value.
  m["dict"] = {{Param::Text}, true, [](std::span<const Value> a) {
                 Map out;
                 for (size_t i = 0; i + 1 < a.size(); i += 2) out[std::string(a[i].AsText())] = a[i + 1];
                 return Ok(Value::Map(std::move(out)));
               }};
  // Throws where fail returns an error, to cover the path that catches exceptions from functions.
  m["panicky"] = {{}, false, [](std::span<const Value>) -> Result<Value> { throw std::runtime_error("oops"); }};
  return m;
}

// Case data: JSON with tags for Go's types (see testdata/gen/main.go).
Value FromJson(const tarqo::json::Json& j) {
  using tarqo::json::Kind;
  switch (j.kind()) {
    case Kind::Null: return Value::Null();
    case Kind::Bool: return Value::Bool(j.BoolValue());
    case Kind::String: return Value::Text(std::string(j.Text()));
    // Numbers arrive as their text, and its spelling picks the Go type: "1.0" and "1e3" become
    // floats, "12" becomes an int64. Go's plain int needs the $int tag.
    case Kind::Float: {
      std::string text(j.Text());
      if (text.find_first_of(".eE") != std::string::npos) return Value::Float(std::stod(text));
      return Value::Int64(std::stoll(text));
    }
    case Kind::Array: {
      List items;
      j.AsArray().ForEach([&](int64_t, const tarqo::json::File& e) {
        items.push_back(FromJson(e.AsJson()));
        return true;
      });
      return Value::List(std::move(items));
    }
    case Kind::Object: {
      auto o = j.AsObject();
      // An object with exactly one member may be a tag: {"$int": "5"} becomes Int(5). A single
      // member with any other name, or a tag beside other members, falls through and makes an
      // ordinary map.
      if (o.Len() == 1) {
        std::string tag = o.Names()[0];
        std::string arg(o.Value(tag).Text());
        if (tag == "$int") return Value::Int(std::stoll(arg));
        if (tag == "$int64") return Value::Int64(std::stoll(arg));
        if (tag == "$float64") return Value::Float(std::stod(arg));
        if (tag == "$number") return Value::Number(arg);
        if (tag == "$time") return Value::Time(*tarqo::Time::Parse(tarqo::Time::RFC3339Nano, arg));
        if (tag == "$func") return Value::Function(StandIns().at(arg));
      }
      Map m;
      o.ForEach([&](std::string_view k, const tarqo::json::File& e) {
        m[std::string(k)] = FromJson(e.AsJson());
        return true;
      });
      return Value::Map(std::move(m));
    }
    // Other kinds become a Missing value, which templates see differently from the Null of a JSON
    // null.
    default: return Value();
  }
}

// The part of an error that says where it happened: "template: NAME:LINE:" of
// a parse error, up to "at <NODE>" of an execution error. The rest is ours to word.
std::string Position(const std::string& err) {
  // For an execution error the cut falls just after the ">" of the node: `template: t:1:3:
  // executing "t" at <f>: error calling f: boom` keeps everything up to and including `<f>`.
  size_t exec = err.find(": executing \"");
  if (exec != std::string::npos) {
    size_t at = err.find("\" at <", exec);
    size_t end = at == std::string::npos ? std::string::npos : err.find(">: ", at);
    if (end != std::string::npos) return err.substr(0, end + 1);
  }
  if (err.starts_with("template: ")) {
    // The search starts at 10, the length of "template: ", so it finds the colon that ends the
    // name: "template: t:3: text" is cut to "template: t:3:".
    size_t colon = err.find(':', 10);
    // With no colon found, colon + 1 wraps round to 0; the npos test below then rejects the
    // result.
    size_t i = colon + 1;
    while (i < err.size() && isdigit(static_cast<unsigned char>(err[i]))) i++;
    if (colon != std::string::npos && i > colon + 1 && i < err.size() && err[i] == ':') return err.substr(0, i + 1);
  }
  // An error in neither form is compared whole, wording included.
  return err;
}

// stage is "parse" or "exec" for a failure and empty for success. output is filled only on
// success, error only on failure.
struct Outcome {
  std::string output, stage, error;
};

Outcome RunCase(const tarqo::json::Object& c) {
  Template t = New("t");
  // Functions and delimiters are set before any Parse, which rejects unknown function names and
  // reads the delimiters in force.
  t.Funcs(StandIns());
  if (auto d = c.Value("delims"); d.IsArray()) {
    t.Delims(std::string(d.AsArray().Value(0).Text()), std::string(d.AsArray().Value(1).Text()));
  }
  // Pairs of template name and text, parsed in this order, so a later text may redefine what an
  // earlier one defined. An empty name stands for t itself.
  std::vector<std::pair<std::string, std::string>> texts;
  if (auto text = c.Value("text"); text.IsString()) texts.emplace_back("", std::string(text.Text()));
  if (auto more = c.Value("texts"); more.IsArray()) {
    more.AsArray().ForEach([&](int64_t, const tarqo::json::File& e) {
      auto o = e.AsObject();
      texts.emplace_back(o.Value("name").IsString() ? std::string(o.Value("name").Text()) : "",
                         std::string(o.Value("text").Text()));
      return true;
    });
  }
  for (const auto& [name, text] : texts) {
    // New returns a template of the same set, so what it parses can be called from t. The first
    // parse error ends the case.
    Template target = name.empty() ? t : t.New(name);
    if (auto err = target.Parse(text)) return {"", "parse", err.Message()};
  }
  // A case without data runs with a Missing dot, whereas "data": null gives a Null one.
  Value data = c.Value("data").IsAbsent() ? Value() : FromJson(c.Value("data"));
  // "exec" names another template of the set to run in place of t.
  auto out = c.Value("exec").IsString() ? t.ExecuteTemplate(c.Value("exec").Text(), data) : t.Execute(data);
  if (!out.ok()) return {"", "exec", out.error().Message()};
  return {*out, "", ""};
}

// Every case of testdata/cases.json against what Go's text/template gave.
TEST(Template, CaseTableMatchesGo) {
  auto cases = tarqo::json::DecodeText(ReadFile("testdata/cases.json"));
  auto expected = tarqo::json::DecodeText(ReadFile("testdata/expected.json"));
  ASSERT_TRUE(cases.ok() && expected.ok());
  int count = 0;
  cases->AsArray().ForEach([&](int64_t, const tarqo::json::File& e) {
    auto c = e.AsObject();
    std::string name(c.Value("name").Text());
    auto want = expected->AsObject().Value(name).AsObject();
    SCOPED_TRACE(name);
    Outcome got = RunCase(c);
    // An expected entry without a stage is a case that succeeds.
    std::string wantStage = want.Value("stage").IsString() ? std::string(want.Value("stage").Text()) : "";
    EXPECT_EQ(got.stage, wantStage) << got.error;
    if (wantStage.empty()) {
      EXPECT_EQ(got.output, std::string(want.Value("output").IsString() ? want.Value("output").Text() : ""));
    } else {
      // Only the position must agree with Go's; both full messages are printed when it does not.
      std::string wantError(want.Value("error").Text());
      EXPECT_EQ(Position(got.error), Position(wantError)) << "got:  " << got.error << "\nwant: " << wantError;
    }
    count++;
    return true;
  });
  // Fails the test if the table held no cases, which would otherwise pass without checking
  // anything.
  EXPECT_GT(count, 0);
}

}  // namespace
}  // namespace tmpl

namespace tmpl {
namespace {

// Nested("(", "1", ")", 2) gives "((1))".
std::string Nested(std::string_view open, std::string_view mid, std::string_view close, int n) {
  std::string s;
  for (int i = 0; i < n; i++) s += open;
  s += mid;
  for (int i = 0; i < n; i++) s += close;
  return s;
}

// Templates come from uploaded packages: every bound ends in an error, never
// a crash, a hang or an unbounded allocation.
TEST(Template, BoundsEndInErrors) {
  Limits small;
  small.maxSteps = 10000;
  small.maxOutput = 1000;
  small.maxTemplateDepth = 50;
  small.maxNesting = 100;
  struct Case {
    std::string name, text;
    Limits limits;
    std::string error;  // a part of the message
  };
  // The numbers pass their bounds clearly. Output would be 100 * 16 = 1600 bytes against 1000. The
  // doubled text starts at 2 bytes and reaches 1024 at the ninth doubling. The 5000 nested
  // parentheses or blocks pass the nesting bound of 100, while the 90 in the recursion case stay
  // under it, so that case parses and fails while running. Its bound of 67108864 bytes is the
  // default 64 << 20.
  const Case cases[] = {
      {"range over a huge integer", "{{range 1000000000000}}{{end}}", small, "steps"},
      {"range over a huge integer, default bound", "{{range 1000000000000}}{{end}}", Limits{}, "steps"},
      {"output", "{{range 100}}0123456789abcdef{{end}}", small, "exceeds 1000 bytes"},
      {"recursion", "{{define \"a\"}}{{template \"a\" .}}{{end}}{{template \"a\"}}", small,
       "exceeded maximum template depth (50)"},
      {"nested parentheses", "{{" + Nested("(", "1", ")", 5000) + "}}", Limits{}, "exceeded maximum nesting depth"},
      {"nested blocks", Nested("{{if 1}}", "x", "{{end}}", 5000), Limits{}, "exceeded maximum nesting depth"},
      {"printf padding", "{{printf \"%1000000d%1000000d\" 1 2}}", small, "would exceed 1000 bytes"},
      {"doubling text", "{{$x := \"ab\"}}{{range 100}}{{$x = printf \"%s%s\" $x $x}}{{end}}", small,
       "exceeds 1000 bytes"},
      // Each call holds two frames a block: the frames' memory runs out long
      // before the depth bound.
      {"blocks nested around recursion",
       "{{define \"r\"}}" + Nested("{{with .}}", "{{template \"r\" .}}", "{{end}}", 90) + "{{end}}{{template \"r\" 1}}",
       Limits{}, "exceeded maximum template stack size (67108864 bytes)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Template t = New("t");
    t.SetLimits(c.limits);
    tarqo::Error err = t.Parse(c.text);
    // The nesting cases may fail in Parse already, the others in Execute; the message is taken
    // from whichever fails first.
    if (!err) {
      auto out = t.Execute(Value());
      ASSERT_FALSE(out.ok());
      err = out.error();
    }
    EXPECT_NE(err.Message().find(c.error), std::string::npos) << err.Message();
  }
}

// A caller's function costs what the built-ins cost for the texts it is
// given and makes; one that makes more than it is given asks first; and a
// template it runs counts in the caller's budget.
TEST(Template, CallerFunctionsAreChargedAsBuiltinsAre) {
  Limits small;
  small.maxSteps = 10000;
  small.maxOutput = 1000;
  // Lets a 320000 byte text pass the output bound, so that the step budget is what refuses it.
  Limits wide = small;
  wide.maxOutput = 1 << 20;
  Template inner = New("inner");
  // An Error tests true when it holds a failure, so ASSERT_FALSE here means that the text parsed.
  ASSERT_FALSE(inner.Parse("{{range 4000}}{{end}}"));
  FuncMap funcs;
  // Makes its text without asking first, so an oversized one is found when it is returned.
  funcs["text"] = {{Param::Int}, false, [](std::span<const Value> a) -> tarqo::Result<Value> {
                     return Value::Text(std::string(static_cast<size_t>(a[0].AsInt()), 'x'));
                   }};
  funcs["echo"] = {{Param::Any}, false, [](std::span<const Value> a) -> tarqo::Result<Value> { return a[0]; }};
  // Returns a tiny text whatever the size asked about, so a failure can only come from
  // CheckTextSize.
  funcs["sized"] = {{Param::Int}, false, [](std::span<const Value> a) -> tarqo::Result<Value> {
                      if (tarqo::Error err = CheckTextSize(static_cast<uint64_t>(a[0].AsInt()))) return err;
                      return Value::Text("ok");
                    }};
  // The copy of inner shares its set. Its executions have the default limits, yet their steps
  // count in the caller's budget of 10000.
  funcs["inner"] = {{}, false, [inner](std::span<const Value>) -> tarqo::Result<Value> {
                      auto out = inner.Execute(Value());
                      if (!out.ok()) return out.error();
                      return Value::Text(*out);
                    }};
  // An echo of 1000 bytes costs about 1000 / 16 steps for the text given and as many for the one
  // returned, roughly 125: ten calls fit in 10000 steps, a hundred do not. A text of 320000 bytes
  // needs 20000 steps. Two runs of inner iterate 8000 times and fit; three make 12000 and do not.
  struct Case {
    std::string name, text;
    Limits limits;
    std::string error;  // a part of it; empty: accepted
  } cases[] = {
      {"a text at the output bound", "{{text 1000}}", small, ""},
      {"a text past it", "{{text 1001}}", small, "error calling text: text of 1001 bytes exceeds 1000 bytes"},
      {"texts given and made", "{{$x := text 1000}}{{range 10}}{{$y := echo $x}}{{end}}", small, ""},
      {"texts given and made, ten times more", "{{$x := text 1000}}{{range 100}}{{$y := echo $x}}{{end}}", small,
       "exceeded maximum number of execution steps (10000)"},
      {"sized past the output bound", "{{sized 1001}}", small, "error calling sized: text of 1001 bytes exceeds 1000 bytes"},
      {"sized past the steps left", "{{sized 320000}}", wide,
       "error calling sized: exceeded maximum number of execution steps (10000)"},
      {"a template run by a function", "{{inner}}{{inner}}", small, ""},
      {"three of them", "{{inner}}{{inner}}{{inner}}", small, "exceeded maximum number of execution steps (10000)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Template t = New("t");
    t.SetLimits(c.limits);
    t.Funcs(funcs);
    ASSERT_FALSE(t.Parse(c.text));
    auto out = t.Execute(Value());
    if (c.error.empty()) {
      EXPECT_TRUE(out.ok()) << out.error().Message();
    } else {
      ASSERT_FALSE(out.ok());
      EXPECT_NE(out.error().Message().find(c.error), std::string::npos) << out.error().Message();
    }
  }
}

// Executions given one budget are bounded together: each runs within its
// own limits, and the budget's steps or output run out in the one that
// passes it, however the total is split. A template run by a function
// counts in its caller's execution only.
TEST(Template, ExecutionsShareABudget) {
  FuncMap funcs;
  funcs["sized"] = {{Param::Int}, false, [](std::span<const Value> a) -> tarqo::Result<Value> {
                      if (tarqo::Error err = CheckTextSize(static_cast<uint64_t>(a[0].AsInt()))) return err;
                      return Value::Text("ok");
                    }};
  Template inner = New("inner");
  ASSERT_FALSE(inner.Parse("{{range 400}}{{end}}"));
  // The generous budget passed here must not take the charge: the steps belong to the execution
  // that called the function. If they went to own, the third {{inner}} below would succeed.
  funcs["inner"] = {{}, false, [inner](std::span<const Value>) -> tarqo::Result<Value> {
                      Budget own(1000000, 1000000);
                      auto out = inner.Execute(Value(), &own);
                      if (!out.ok()) return out.error();
                      return Value::Text(*out);
                    }};
  // Against 1000 steps and 1000 bytes: two outputs of 300 bytes fit and a further 500 makes 1100;
  // two ranges of 400 fit and a third makes 1200. After 600 bytes are written, a text of 500 is
  // refused because 400 are left.
  struct Case {
    std::string name;
    std::vector<std::string> texts;  // run one after the other with one budget
    size_t failing;                  // the first that fails; texts.size() for none
    std::string error;
  } cases[] = {
      {"output within", {"{{range 30}}0123456789{{end}}", "{{range 30}}0123456789{{end}}"}, 2, ""},
      {"output past it",
       {"{{range 30}}0123456789{{end}}", "{{range 30}}0123456789{{end}}", "{{range 50}}0123456789{{end}}"}, 2,
       "templates together exceeded their budget of 1000 bytes of output"},
      {"steps past it", {"{{range 400}}{{end}}", "{{range 400}}{{end}}", "{{range 400}}{{end}}"}, 2,
       "templates together exceeded their budget of 1000 execution steps"},
      {"a text the output left cannot hold", {"{{range 60}}0123456789{{end}}", "{{sized 500}}"}, 1,
       "error calling sized: templates together exceeded their budget of 1000 bytes of output"},
      {"templates run by functions", {"{{inner}}", "{{inner}}", "{{inner}}"}, 2,
       "templates together exceeded their budget of 1000 execution steps"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One budget for the texts of a case, and a fresh one for the next case. The templates keep
    // the default limits, so a failure comes from the budget.
    Budget budget(1000, 1000);
    for (size_t i = 0; i < c.texts.size(); i++) {
      Template t = New("t");
      t.Funcs(funcs);
      ASSERT_FALSE(t.Parse(c.texts[i]));
      auto out = t.Execute(Value(), &budget);
      // Texts before the failing one must succeed. With failing equal to texts.size(), that is the
      // whole list.
      if (i < c.failing) {
        EXPECT_TRUE(out.ok()) << i << ": " << out.error().Message();
        continue;
      }
      ASSERT_FALSE(out.ok());
      EXPECT_NE(out.error().Message().find(c.error), std::string::npos) << out.error().Message();
      // The budget is spent once a text has failed, so later texts are not run.
      break;
    }
  }
}

// An "else if" chain nests in the tree but not in the parser or executor.
TEST(Template, LongElseIfChain) {
  // Each arm prints its own number, so the output shows which one was taken. The 5000 conditions
  // are far beyond the default nesting bound of 100, which the chain must not count against.
  std::string text = "{{if eq . 0}}0";
  for (int i = 1; i < 5000; i++) text += tarqo::Sprintf("{{else if eq . %d}}%d", i, i);
  text += "{{else}}none{{end}}";
  Template t = New("t");
  ASSERT_FALSE(t.Parse(text));
  // 4999 matches the last condition, so the whole chain is walked; -1 matches none and reaches the
  // else.
  EXPECT_EQ(*t.Execute(Value::Int(4999)), "4999");
  EXPECT_EQ(*t.Execute(Value::Int(-1)), "none");
}

// Data as deep as it comes is built, printed and freed on the smallest
// thread stack, by every way a template prints a value.
TEST(Template, DeepDataOnSmallStacks) {
  constexpr int kDepth = 30000;
  std::string got;
  // The value is created inside the lambda so that freeing it also happens on the small stack. An
  // ASSERT that fails in there leaves only the lambda; got then stays empty and the checks below
  // fail too.
  tarqo::testing::OnStack(tarqo::testing::kSmallStack, [&] {
    Value v = Value::Number("1");
    for (int i = 0; i < kDepth; i++)
      v = i % 2 ? Value::List({v, Value::Text("s")}) : Value::Map({{"k", v}, {"n", Value::Null()}});
    Template t = New("t");
    ASSERT_FALSE(t.Parse("{{.}}|{{printf \"%v|%#v|%q\" . . .}}|{{print .}}"));
    auto out = t.Execute(v);
    ASSERT_TRUE(out.ok()) << out.error().Message();
    got = std::move(*out);
  });
  // The innermost members, as Go prints them (the reference's templates).
  for (const char* inner : {"[map[k:1 n:<nil>] s]", "[]interface {}{map[string]interface {}{\"k\":\"1\", \"n\":interface {}(nil)}, \"s\"}",
                            "[map[\"k\":\"1\" \"n\":<nil>] \"s\"]"})
    EXPECT_NE(got.find(inner), std::string::npos) << inner;
}

TEST(Template, SetOfTemplates) {
  Template t = New("main");
  ASSERT_FALSE(t.Parse("{{define \"item\"}}<{{.}}>{{end}}{{range .}}{{template \"item\" .}}{{end}}"));
  ASSERT_FALSE(t.New("other").Parse("other {{len .}}"));
  // The define and the separate Parse both added to the one set that t shares.
  EXPECT_EQ(t.Templates(), (std::vector<std::string>{"item", "main", "other"}));
  ASSERT_TRUE(t.Lookup("other").has_value());
  EXPECT_FALSE(t.Lookup("nope").has_value());

  Value data = Value::List({Value::Text("a"), Value::Int(1)});
  EXPECT_EQ(*t.Execute(data), "<a><1>");
  EXPECT_EQ(*t.ExecuteTemplate("other", data), "other 2");
  EXPECT_EQ(*t.Lookup("item")->Execute(Value::Text("x")), "<x>");

  // A failed parse leaves the set as it was.
  EXPECT_TRUE(t.New("bad").Parse("{{define \"item\"}}new{{end}}{{"));
  // The failing text had a complete new "item" before its unclosed action, yet the old one still
  // runs.
  EXPECT_EQ(*t.Execute(data), "<a><1>");
  // New alone does not put a name into the set; a successful Parse does.
  EXPECT_FALSE(t.Lookup("bad").has_value());

  // Templates run concurrently over shared data.
  std::vector<std::thread> threads;
  // Atomic because the four threads add to it: 4 * 200 matching outputs make 800.
  std::atomic<int> good = 0;
  for (int i = 0; i < 4; i++) {
    threads.emplace_back([&] {
      for (int k = 0; k < 200; k++) good += *t.Execute(data) == "<a><1>";
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good, 800);
}

// A function's error ends the execution and stays reachable as the cause.
TEST(Template, FunctionErrorIsCause) {
  tarqo::Error boom = tarqo::Error::New("boom");
  Template t = New("t");
  t.Funcs({{"f", Func{{}, false, [&](std::span<const Value>) -> tarqo::Result<Value> { return boom; }}}});
  ASSERT_FALSE(t.Parse("x{{f}}"));
  auto out = t.Execute(Value());
  ASSERT_FALSE(out.ok());
  // The column counts from 0: in "x{{f}}" the f is at offset 3.
  EXPECT_EQ(out.error().Message(), "template: t:1:3: executing \"t\" at <f>: error calling f: boom");
  // The wrapped error must still lead to the very error the function returned, not just repeat its
  // text.
  EXPECT_TRUE(tarqo::Is(out.error(), boom));
}

}  // namespace
}  // namespace tmpl
