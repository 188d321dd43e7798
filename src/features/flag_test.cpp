/*
 * Exercises the flag readers against the sources they resolve from: the built-in default,
 * environment variables, the global and tenant stores, and overrides carried in a context. Most
 * tests build a few flags through the constructors, change one source, read with V and compare
 * both the result and the warnings captured by a log writer that stands in for the process one.
 * The last test instead compares the real flag table with a tab-separated file. Environment,
 * stores, log writer and restart hook are process-wide, so a test that changes one has to put it
 * back before the next test runs.
 */
#include "features/flag.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <map>
#include <sstream>

#include "features/glue.h"
#include "features/index_path.h"
#include "features/lookup.h"
#include "features/table.h"
#include "features/text_forms.h"
#include "json/compare.h"
#include "json/decode.h"
#include "json/record.h"
#include "log/log.h"
#include "types/types.h"

namespace tarqo::features {
namespace {

// Collects the lines the process logger writes during one test: the
// messages of warnings, and of info lines with their "flag" field.
class Logged : public log::Writer {
 public:
  // The threshold is set to info, so trace lines stay out unless a context lowers its own level.
  // The logger and the fixture share ownership of the writer.
  static std::shared_ptr<Logged> Install() {
    auto l = std::make_shared<Logged>();
    log::SetWriter(l);
    log::SetLevel(log::kInfo);
    return l;
  }
  ~Logged() override = default;

  // Each line must be one JSON document. A line that does not parse fails the running test and is
  // not recorded, yet the logger still gets a success result.
  Error Write(std::string_view line) override {
    Result<json::Json> v = json::DecodeText(line);
    EXPECT_TRUE(v.ok()) << line;
    if (!v.ok()) return Error();
    const json::Object o = v->AsObject();
    const std::string level(o.Value("level").Text());
    const std::string msg(o.Value("message").Text());
    // Taken after parsing, since the lock only has to cover the three lists that the accessors
    // read.
    std::lock_guard l(mu_);
    lines_.emplace_back(line);
    if (level == "warn") warnings_.push_back(msg);
    // The flag name is folded into the text, giving entries such as "restarting ...
    // flag=TQ_TEST_RESTART", so one string comparison covers both fields.
    if (level == "info") infos_.push_back(msg + " flag=" + std::string(o.Value("flag").Text()));
    return Error();
  }
  // Hands over the warnings and empties the list, so a second call returns only what was logged
  // since the first. The per-case comparisons below depend on this; Infos and Lines return copies
  // and keep accumulating.
  std::vector<std::string> Warnings() {
    std::lock_guard l(mu_);
    std::vector<std::string> w;
    w.swap(warnings_);
    return w;
  }
  std::vector<std::string> Infos() {
    std::lock_guard l(mu_);
    return infos_;
  }
  std::vector<std::string> Lines() {
    std::lock_guard l(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::vector<std::string> warnings_;
  std::vector<std::string> infos_;
};

// Restores the logger when a test ends.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override { logged = Logged::Install(); }
  // GoogleTest runs this even after a failed ASSERT has left the test body early, so the capture
  // does not leak into later tests.
  void TearDown() override { log::SetWriter(log::StderrWriter()); }
  std::shared_ptr<Logged> logged;
};

// Uses EXPECT because a fatal ASSERT cannot be used in a function that returns a value. Bad text
// therefore marks the test as failed and continues with a default-constructed value.
json::Json J(std::string_view text) {
  Result<json::Json> v = json::DecodeText(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : json::Json();
}

// Compares decoded values, so the expected text need not match the spacing of the actual document.
MATCHER_P(JsonEq, text, "") { return json::Equal(arg, J(text)); }

// Sets an environment variable for the scope of one test.
class Env {
 public:
  // The final 1 makes setenv replace a value that is already there. Only the name's pointer is
  // kept, so it must outlive the object; string literals do.
  Env(const char* name, const char* value) : name_(name) { setenv(name, value, 1); }
  // Removes the variable and does not bring back an earlier value, so two nested objects for one
  // name would leave it unset after the inner one ends.
  ~Env() { unsetenv(name_); }

 private:
  const char* name_;
};

// Takes ownership of the flag a constructor returned, so it is destroyed with the test's local
// variable. A failed result is reported with its message and gives a null pointer, which the
// caller would then dereference. The message is only evaluated on failure, when there is an error
// to read.
template <class T>
std::unique_ptr<T> Must(Result<T*> r) {
  EXPECT_TRUE(r.ok()) << r.error().Message();
  return std::unique_ptr<T>(r.ok() ? *r : nullptr);
}

const std::string kFromEnv = " is read from the environment";

using FeatureFlags = LogTest;

TEST_F(FeatureFlags, EnvironmentReadings) {
  Logged& log = *logged;
  const Context ctx;
  auto b = Must(NewBoolFlag("TQ_TEST_BOOL", "", "", FeatureFlagMode::PerTenant, false));
  auto d = Must(NewDurationFlag("TQ_TEST_DUR", "", "", FeatureFlagMode::PerTenant, 5 * Second));
  auto i = Must(NewIntFlag("TQ_TEST_INT", "", "", FeatureFlagMode::PerTenant, 3));
  auto s = Must(NewStringFlag("TQ_TEST_STR", "", "", FeatureFlagMode::PerTenant, "def"));
  auto j = Must(NewJsonFlag("TQ_TEST_JSON", "", "", FeatureFlagMode::PerTenant, J(R"(["a"])")));
  auto f = Must(NewFloat64Flag("TQ_TEST_FLOAT", "", "", FeatureFlagMode::PerTenant, 1.5));

  // Unset: the default, and nothing logged.
  EXPECT_FALSE(b->V(ctx));
  EXPECT_EQ(d->V(ctx), 5 * Second);
  EXPECT_TRUE(log.Warnings().empty());

  struct Case {
    const char* env;
    std::function<void()> check;
    std::vector<std::string> warnings;  // after the "read from the environment" line
  };
  // A variable that is set but empty is not the same as an unset one: it is picked up, logged and
  // then rejected as a boolean, just like "yes". A rejected boolean logs two warnings after the
  // environment line.
  const Case cases[] = {
      {"T", [&] { EXPECT_TRUE(b->V(ctx)); }, {}},
      {"yes", [&] { EXPECT_FALSE(b->V(ctx)); },
       {"invalid representation of the boolean feature flag TQ_TEST_BOOL", "feature flag TQ_TEST_BOOL is not a bool"}},
      {"", [&] { EXPECT_FALSE(b->V(ctx)); },
       {"invalid representation of the boolean feature flag TQ_TEST_BOOL", "feature flag TQ_TEST_BOOL is not a bool"}},
  };
  for (const Case& c : cases) {
    // Lives for one iteration, so the variable is gone before the next case sets it.
    Env e("TQ_TEST_BOOL", c.env);
    c.check();
    std::vector<std::string> want = {"feature flag TQ_TEST_BOOL" + kFromEnv};
    want.insert(want.end(), c.warnings.begin(), c.warnings.end());
    EXPECT_EQ(log.Warnings(), want) << c.env;
  }

  struct DurCase {
    const char* env;
    Duration want;
    bool warns;
  };
  // A bare "90" has no unit and is refused, leaving the 5 second default, while "0" is accepted
  // without one. "1h30m" reads as 90 minutes.
  for (const DurCase& c : {DurCase{"90", 5 * Second, true}, DurCase{"0", Duration(0), false},
                           DurCase{"1h30m", 90 * Minute, false}}) {
    Env e("TQ_TEST_DUR", c.env);
    EXPECT_EQ(d->V(ctx), c.want) << c.env;
    std::vector<std::string> want = {"feature flag TQ_TEST_DUR" + kFromEnv};
    if (c.warns) want.push_back("invalid string representation of the duration feature flag TQ_TEST_DUR");
    EXPECT_EQ(log.Warnings(), want) << c.env;
  }

  struct IntCase {
    const char* env;
    int64_t want;
    bool warns;
  };
  // Only plain decimal integers pass: an exponent or a fraction is refused even where the value is
  // whole, as in "1e3". 9223372036854775808 is one above the largest int64_t and gives the default
  // 3, not a wrapped or clamped number.
  for (const IntCase& c : {IntCase{"+5", 5, false}, IntCase{"-7", -7, false}, IntCase{"1e3", 3, true},
                           IntCase{"1.5", 3, true}, IntCase{"9223372036854775808", 3, true}}) {
    Env e("TQ_TEST_INT", c.env);
    EXPECT_EQ(i->V(ctx), c.want) << c.env;
    std::vector<std::string> want = {"feature flag TQ_TEST_INT" + kFromEnv};
    if (c.warns) want.push_back("invalid numeric representation of the int feature flag TQ_TEST_INT");
    EXPECT_EQ(log.Warnings(), want) << c.env;
  }

  {
    Env e("TQ_TEST_STR", "\"quoted\"");
    EXPECT_EQ(s->V(ctx), "\"quoted\"");  // text flags take the text as it is
    // A hexadecimal float with a binary exponent: 1 times 2 to the power -2 is 0.25.
    Env e2("TQ_TEST_FLOAT", "0x1p-2");
    EXPECT_EQ(f->V(ctx), 0.25);
  }
  {
    Env e("TQ_TEST_STR", "");
    // For a text flag the empty string is a valid value, so it wins over the default "def".
    EXPECT_EQ(s->V(ctx), "");
  }
  // Discards the warnings of the text and float reads above.
  log.Warnings();
  {
    Env e("TQ_TEST_JSON", " [\"x\", 1] trailing text");
    // Only the first JSON value is taken; leading space and the text after it are ignored.
    EXPECT_THAT(j->V(ctx), JsonEq(R"(["x",1])"));
    // Numbers keep their decimal text, so the element reads back as "1".
    EXPECT_EQ(j->V(ctx).AsArray().Value(1).Text(), "1");
  }
  {
    Env e("TQ_TEST_JSON", "");
    EXPECT_THAT(j->V(ctx), JsonEq(R"(["a"])"));
    // This call also drains the list, which the exact count of two in the next block relies on.
    EXPECT_EQ(log.Warnings().back(), "cannot parse environment variable TQ_TEST_JSON");
  }
  // Every read logs the environment warning again: nothing is cached.
  {
    Env e("TQ_TEST_INT", "4");
    i->V(ctx);
    i->V(ctx);
    EXPECT_EQ(log.Warnings().size(), 2u);
  }
}

TEST_F(FeatureFlags, IndexPaths) {
  const Context ctx;
  auto m = Must(NewIntMapFlag("TQ_TEST_MAP", "", "$1", FeatureFlagMode::PerTenant, {{"default", 1}}));
  EXPECT_EQ(m->V(ctx, {"any"}), 1);
  // With no arguments "$1" expands to "default", so the same entry is found.
  EXPECT_EQ(m->V(ctx), 1);
  {
    // A plain number given to a map flag applies whatever the key is.
    Env e("TQ_TEST_MAP", "7");
    EXPECT_EQ(m->V(ctx, {"a"}), 7);
    EXPECT_EQ(m->V(ctx, {"b"}), 7);
  }

  // "$1/$2" with A and B: a match on the first part ranks above one on the second.
  auto m2 = Must(NewIntMap2Flag("TQ_TEST_MAP2", "", "$1/$2", FeatureFlagMode::PerTenant,
                                {{"default", {{"default", 0}}}}));
  const Context over = WithOverride(ctx, "TQ_TEST_MAP2",
                                    J(R"({"A":{"default":1},"default":{"B":2}})"));
  // Both A/default (1) and default/B (2) match here, and the first part decides, giving 1.
  EXPECT_EQ(m2->V(over, {"A", "B"}), 1);
  // No entry for C exists, so the path falls to default/B.
  EXPECT_EQ(m2->V(over, {"C", "B"}), 2);
  // The override has no default/default entry, so the 0 comes from the flag's built-in map.
  EXPECT_EQ(m2->V(over, {"C", "D"}), 0);  // nothing matches: the default, without a warning
  EXPECT_EQ(m2->V(over, {"A"}), 1);       // "$2" beyond the arguments reads "default"

  // A flag name in the path expands to that flag's text.
  auto byName = Must(NewStringMapFlag("TQ_TEST_BYNAME", "", "$UPDATES_BACKEND", FeatureFlagMode::PerTenant,
                                      {{"default", "d"}, {"coordinator", "c"}}));
  // UPDATES_BACKEND reads as "coordinator" by default, which selects that key. Setting that flag
  // in the environment would change this result.
  EXPECT_EQ(byName->V(ctx), "c");
}

TEST_F(FeatureFlags, ExpandIndexPart) {
  // Stands in for the registry and knows a single name, so other names take the path of an unknown
  // flag.
  const FlagTextLookup lookup = [](const std::string& name) -> std::optional<std::string> {
    if (name == "FLAG") return "on";
    return std::nullopt;
  };
  const std::vector<std::string> args = {"a", "b"};
  struct Case {
    const char* part;
    const char* want;
  };
  // Without braces one digit is read, so "$12" is argument 1 followed by a literal 2, while
  // "${12}" asks for argument 12. Arguments count from 1. A reference that cannot be resolved
  // turns the whole part into "default", dropping the text around it: "pre-$3" does not become
  // "pre-default". Malformed references do not count as unresolved: "a$" stays as it is and "${x"
  // loses only its "${".
  const Case cases[] = {
      {"$1", "a"},          {"x$2y", "xby"},      {"$3", "default"},   {"pre-$3", "default"},
      {"${2}", "b"},        {"$12", "a2"},        {"${12}", "default"}, {"$FLAG", "on"},
      {"${FLAG}x", "onx"},  {"$NOFLAG", "default"}, {"$flag", "default"}, {"a$", "a$"},
      {"$%", "$%"},         {"${x", "x"},         {"${}y", "y"},       {"plain", "plain"},
      {"$0", "default"},    {"$$", "default"},    {"${255}", "default"},
  };
  for (const Case& c : cases) EXPECT_EQ(ExpandIndexPart(c.part, args, lookup), c.want) << c.part;
  EXPECT_EQ(ExpandIndexPath("$1/$2", args, lookup), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(ExpandIndexPath("$1/$2", {}, lookup), (std::vector<std::string>{"default", "default"}));
}

TEST_F(FeatureFlags, StoresOverridesAndTenants) {
  Logged& log = *logged;
  auto pt = Must(NewIntFlag("TQ_TEST_PT", "", "", FeatureFlagMode::PerTenant, 1));
  auto go = Must(NewIntFlag("TQ_TEST_GO", "", "", FeatureFlagMode::GlobalOnly, 1));
  const Context ctx;
  const Context t1 = types::WithTenant(ctx, "t1");
  SetGlobalValue("TQ_TEST_PT", {json::Float("10"), "10", 3});
  SetGlobalValue("TQ_TEST_GO", {json::Float("10"), "10", 3});
  SetTenantValue("t1", "TQ_TEST_PT", {json::Float(20), "20", 4});
  // Stored for a GlobalOnly flag on purpose: the reads below must still give the global 10 and
  // version 3.
  SetTenantValue("t1", "TQ_TEST_GO", {json::Float(20), "20", 4});
  EXPECT_EQ(pt->V(ctx), 10);
  EXPECT_EQ(pt->V(t1), 20);
  EXPECT_EQ(go->V(t1), 10);
  EXPECT_EQ(pt->Version(t1), std::make_pair(int64_t{4}, true));
  EXPECT_EQ(go->Version(t1), std::make_pair(int64_t{3}, false));
  // The override is text, and the int flag parses it to 30. It beats the tenant's 20 and reports
  // version 0 with the flag set to true.
  const Context over = WithOverride(t1, "TQ_TEST_PT", json::String("30"));
  EXPECT_EQ(pt->V(over), 30);
  EXPECT_EQ(pt->Version(over), std::make_pair(int64_t{0}, true));
  SetGlobalValue("TQ_TEST_GO", {json::Bool(true), "true", 5});
  EXPECT_EQ(go->V(ctx), 1);
  // Comparing the whole list also shows that the store and override reads before this one logged
  // no warning.
  EXPECT_EQ(log.Warnings(), std::vector<std::string>{"invalid value type for the int feature flag TQ_TEST_GO"});
  ClearStores();
  EXPECT_EQ(pt->V(t1), 1);
}

TEST_F(FeatureFlags, SubscriptionsAndWatch) {
  auto f = Must(NewBoolFlag("TQ_TEST_SUB", "", "", FeatureFlagMode::PerTenant, false));
  const Context ctx;
  int calls = 0;
  // The callback runs once during this call, hence the count of 1 before anything is stored.
  std::function<void()> stop = f->Watch(ctx, [&] { ++calls; });
  EXPECT_EQ(calls, 1);
  SetGlobalValue("TQ_TEST_SUB", {json::Bool(true), "true", 1});
  EXPECT_EQ(calls, 2);
  // Changes are detected by version, not by value, so rewriting version 1 is silent.
  SetGlobalValue("TQ_TEST_SUB", {json::Bool(true), "true", 1});  // same version: no call
  EXPECT_EQ(calls, 2);
  stop();
  stop();  // twice does no harm
  SetGlobalValue("TQ_TEST_SUB", {json::Bool(false), "false", 2});
  EXPECT_EQ(calls, 2);

  // A watch whose context ends stops with it.
  auto [child, cancel] = glue::WithCancel(ctx);
  int childCalls = 0;
  // The returned stop function is dropped, so cancelling the context is what ends this watch. It
  // has to happen before the function returns, because the callback refers to a local counter.
  f->Watch(child, [&] { ++childCalls; });
  SetGlobalValue("TQ_TEST_SUB", {json::Bool(true), "true", 3});
  // One call at registration and one for version 3.
  EXPECT_EQ(childCalls, 2);
  cancel();
  SetGlobalValue("TQ_TEST_SUB", {json::Bool(true), "true", 4});
  EXPECT_EQ(childCalls, 2);
  ClearStores();
}

TEST_F(FeatureFlags, RestartOnChange) {
  Logged& log = *logged;
  std::atomic<int> restarts = 0;
  // Replaces the real interrupt, which would otherwise hit the test process.
  SetRestartHook([&] { ++restarts; });
  auto f = Must(NewIntFlag("TQ_TEST_RESTART", "", "", FeatureFlagMode::GlobalRestart, 1));
  const Context ctx;
  SetGlobalValue("TQ_TEST_RESTART", {json::Float(2), "2", 7});
  // The first read starts the watch, with version 7 as the one to compare against. The value must
  // be stored before it, or the store itself would count as a change.
  EXPECT_EQ(f->V(ctx), 2);
  // The value changes from 2 to 3 but the version does not, so no restart follows.
  SetGlobalValue("TQ_TEST_RESTART", {json::Float(3), "3", 7});  // same version
  EXPECT_EQ(restarts, 0);
  SetGlobalValue("TQ_TEST_RESTART", {json::Float(3), "3", 8});
  EXPECT_EQ(restarts, 1);
  SetGlobalValue("TQ_TEST_RESTART", {json::Float(4), "4", 9});  // the watch has ended
  EXPECT_EQ(restarts, 1);
  EXPECT_EQ(log.Infos(),
            std::vector<std::string>{"restarting due to init feature flag change flag=TQ_TEST_RESTART"});
  // The hook refers to the local counter and must be removed before it goes out of scope.
  SetRestartHook(nullptr);
  ClearStores();
}

TEST_F(FeatureFlags, ConstructorChecks) {
  Result<IntMapFlag*> r = NewIntMapFlag("TQ_BAD", "", "$1", FeatureFlagMode::PerTenant, {{"x", 1}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "fallback default of the TQ_BAD feature flag is missing");
  // The outer map has its "default" entry but the inner one does not; the check covers both
  // levels.
  Result<IntMap2Flag*> r2 =
      NewIntMap2Flag("TQ_BAD2", "", "$1/$2", FeatureFlagMode::PerTenant, {{"default", {{"x", 1}}}});
  ASSERT_FALSE(r2.ok());
  auto d = Must(NewDurationFlag("TQ_D", "", "", FeatureFlagMode::PerTenant, 90 * Second));
  // The base form holds a duration as normalised text, so 90 seconds appear as "1m30s".
  EXPECT_THAT(d->BaseDefault(), JsonEq(R"("1m30s")"));
}

TEST_F(FeatureFlags, TextForms) {
  EXPECT_EQ(ParseIntText("+5"), 5);
  // The smallest int64_t has no positive counterpart, so its magnitude is accepted only with the
  // minus sign; the next line refuses it without one.
  EXPECT_EQ(ParseIntText("-9223372036854775808"), INT64_MIN);
  EXPECT_FALSE(ParseIntText("9223372036854775808"));
  EXPECT_FALSE(ParseIntText(""));
  EXPECT_FALSE(ParseIntText("+"));
  // Surrounding space is not trimmed, and the float form below refuses it too.
  EXPECT_FALSE(ParseIntText(" 1"));
  EXPECT_EQ(ParseFloatText("1e3"), 1000.0);
  EXPECT_EQ(ParseFloatText(".5"), 0.5);
  EXPECT_TRUE(std::isinf(*ParseFloatText("-Inf")));
  EXPECT_TRUE(std::isnan(*ParseFloatText("NaN")));
  // Beyond the range of a double, this is refused instead of becoming infinity; infinity has to be
  // spelled out, as in "-Inf".
  EXPECT_FALSE(ParseFloatText("1e400"));
  // Hexadecimal needs the "p" exponent, which is why "0x1p-2" is accepted in the environment test.
  EXPECT_FALSE(ParseFloatText("0x10"));
  EXPECT_FALSE(ParseFloatText("1.5 "));
  EXPECT_FALSE(ParseFloatText(""));
  EXPECT_EQ(ParseBoolText("True"), true);
  EXPECT_FALSE(ParseBoolText("yes"));
}

// The registry's lines come out through the process logger: warnings as
// structured lines, the trace line only at trace verbosity, never a value.
TEST_F(FeatureFlags, LinesThroughTheProcessLogger) {
  auto f = Must(NewStringFlag("TQ_TEST_SECRET", "", "", FeatureFlagMode::PerTenant, "d"));
  const Context ctx;
  EXPECT_EQ(f->V(ctx), "d");
  // Falling back to the default is silent at the info level.
  EXPECT_TRUE(logged->Lines().empty());
  {
    Env e("TQ_TEST_SECRET", "hunter2");
    // The level is lowered for this context alone, so this read adds the trace line ahead of the
    // environment warning.
    EXPECT_EQ(f->V(log::WithLogLevel(ctx, log::kTrace)), "hunter2");
  }
  const std::vector<std::string> lines = logged->Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(R"("level":"trace")"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(R"("message":"Reading feature TQ_TEST_SECRET from global configuration")"),
            std::string::npos)
      << lines[0];
  // A prefix check: rfind limited to position 0 succeeds only if the line starts with this text,
  // so the level must be the first field.
  EXPECT_EQ(lines[1].rfind(R"({"level":"warn",)", 0), 0u) << lines[1];
  EXPECT_NE(lines[1].find(R"("message":"feature flag TQ_TEST_SECRET is read from the environment")"),
            std::string::npos)
      << lines[1];
  for (const std::string& l : lines) EXPECT_EQ(l.find("hunter2"), std::string::npos) << l;
}

struct Limits {
  std::string cpu;
  int64_t replicas = 0;
};
TARQO_JSON_FIELDS(Limits, {"cpu", &T::cpu}, {"replicas", &T::replicas});

TEST_F(FeatureFlags, JsonValuesAndUnmarshal) {
  const Context ctx;
  auto list = Must(NewJsonFlag("TQ_TEST_LIST", "", "", FeatureFlagMode::PerTenant, J(R"(["a","b"])")));
  std::vector<std::string> texts;
  // An Error converts to true when it holds an error, so ASSERT_FALSE means that decoding
  // succeeded.
  ASSERT_FALSE(list->Unmarshal(ctx, &texts));
  EXPECT_EQ(texts, (std::vector<std::string>{"a", "b"}));
  {
    // A value that does not fit the target: the decoder's error, unchanged.
    Env e("TQ_TEST_LIST", R"(["a", 1])");
    Error err = list->Unmarshal(ctx, &texts);
    ASSERT_TRUE(err);
    EXPECT_NE(err.Message().find("cannot unmarshal number"), std::string::npos) << err.Message();
  }
  auto rec = Must(NewJsonFlag("TQ_TEST_REC", "", "", FeatureFlagMode::PerTenant, J(R"({"cpu":"2.0"})")));
  Limits lim;
  // An override replaces the default document as a whole and is not merged with it, so cpu stays
  // empty although the default names one.
  ASSERT_FALSE(rec->Unmarshal(WithOverride(ctx, "TQ_TEST_REC", J(R"({"replicas":3})")), &lim));
  EXPECT_EQ(lim.cpu, "");
  EXPECT_EQ(lim.replicas, 3);
  ASSERT_FALSE(rec->Unmarshal(ctx, &lim));
  EXPECT_EQ(lim.cpu, "2.0");

  // Map kinds hold document values; a JSON map flag walks its index path.
  auto jm = Must(NewJsonMapFlag("TQ_TEST_JMAP", "", "$1", FeatureFlagMode::PerTenant,
                                {{"default", J("[]")}, {"eu", J(R"(["x"])")}}));
  EXPECT_THAT(jm->V(ctx, {"eu"}), JsonEq(R"(["x"])"));
  EXPECT_THAT(jm->V(ctx, {"us"}), JsonEq("[]"));
  EXPECT_THAT(jm->BaseDefault(), JsonEq(R"({"default":[],"eu":["x"]})"));

  // Sizes: a text with a unit as written, a plain number in mebibytes.
  auto sz = Must(NewSizeMapFlag("TQ_TEST_SIZE", "", "$1", FeatureFlagMode::PerTenant,
                                {{"default", json::String("10MB")}, {"big", json::Float(2)}}));
  // "10MB" gives 10485760 bytes, and the plain 2 below gives 2097152.
  EXPECT_EQ(sz->V(ctx, {"any"}), 10 * 1048576);  // units count in powers of 1024
  EXPECT_EQ(sz->V(ctx, {"big"}), 2 * 1048576);
}

// Every row of the table reads as its default when nothing overrides it.
TEST(FeatureFlagTable, Defaults) {
  // A returned error means the table could not be built, and the remaining checks would have
  // nothing to compare.
  ASSERT_FALSE(BuildTable());
  // The path is relative, so the test has to run from the directory that holds testdata.
  std::ifstream in("testdata/defaults.tsv");
  ASSERT_TRUE(in) << "testdata/defaults.tsv";
  const Context ctx;
  std::map<std::string, FeatureFlagMode> modes;
  for (const FeatureFlag* f : AllFlags()) modes[f->Name()] = f->Mode();
  std::string line;
  size_t rows = 0;
  // A row holds the flag name, its expected default as text and its mode as a number, separated by
  // tabs.
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string name, want, mode;
    std::getline(fields, name, '\t');
    std::getline(fields, want, '\t');
    std::getline(fields, mode, '\t');
    // A variable left in the developer's shell would replace the default, so it is reported by
    // name here instead of as a puzzling mismatch.
    ASSERT_EQ(getenv(name.c_str()), nullptr) << name << " is set in the environment";
    // The key is meant to match no map entry, so a map flag indexed by its argument reads its
    // "default" entry.
    std::optional<FlagReading> r = GetFeatureFlagValue(ctx, name, {"some-key"});
    ASSERT_TRUE(r) << name;
    std::string got;
    // Document values are compared by their JSON text, other readings by their plain text form.
    if (const json::Json* v = std::get_if<json::Json>(&r->value)) {
      got = v->MarshalJSON();
    } else {
      got = r->Text();
    }
    EXPECT_EQ(got, want) << name;
    // Checked first because operator[] would insert a missing name with mode 0, which is PerTenant
    // and could pass unnoticed.
    ASSERT_TRUE(modes.count(name)) << name;
    EXPECT_EQ(std::to_string(static_cast<int>(modes[name])), mode) << name;
    ++rows;
  }
  // Catches a flag added to the table without a row in the file. The fixed count on the next line
  // must be updated whenever a flag is added or removed.
  EXPECT_EQ(rows, AllFlags().size());
  EXPECT_EQ(rows, 185u);
  for (const FeatureFlag* f : AllFlags()) EXPECT_FALSE(f->Description().empty()) << f->Name();

  // Modes, typed access and the spelling of the one misspelt name.
  EXPECT_EQ(STORAGE_GC_MIGRATION().Mode(), FeatureFlagMode::GlobalRestart);
  EXPECT_EQ(SHOW_EXPERIMENTAL_APIS().Mode(), FeatureFlagMode::GlobalOnly);
  EXPECT_EQ(LIMIT_GIT_SIZE().V(ctx), 256);
  EXPECT_EQ(DATASOURCE_POLL_LIMIT().V(ctx), 10 * Second);
  EXPECT_EQ(STORAGE_HISTORY_QUERY_LIMIT().V(ctx), Duration(0));
  EXPECT_EQ(UPDATES_BACKEND().V(ctx), "coordinator");
  EXPECT_TRUE(STRICT_POLICY_PATHS().V(ctx));
  // A JSON flag can have null as its default, which differs from the empty array expected below.
  EXPECT_TRUE(DISABLE_LOCAL_LOGIN_EXCEPT().V(ctx).IsNull());
  EXPECT_THAT(NET_EGRESS_ALLOW_CIDRS().V(ctx), JsonEq("[]"));
  EXPECT_FALSE(GATEWAY_DISABLED_SERVICES().V(ctx, {"svc"}));
  EXPECT_EQ(SHARDING().V(ctx, {"cluster"}), 1);
  EXPECT_TRUE(GetFeatureFlagValue(ctx, "ACTIVITY_LOGS_BUFFER_MAX_CAPASITY", {}));
  // Names are matched by exact case, and an unknown name gives an empty result instead of a
  // default.
  EXPECT_FALSE(GetFeatureFlagValue(ctx, "limit_git_size", {}));
  EXPECT_FALSE(GetFeatureFlagValue(ctx, "NO_SUCH_FLAG", {}));
}

}  // namespace
}  // namespace tarqo::features
