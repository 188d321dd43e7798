/*
 * Runs whole command lines through a FlagSet and compares the bound variables, positional
 * arguments, error texts, notices and help listing with exact expectations. Define binds a shared
 * set of flags to a Vars object, Parse then writes through those pointers, and the tests read the
 * results back from Vars or through the typed getters. The variables have to stay alive while
 * their flags are set or read. The last tests call the integer and CSV helpers directly, without a
 * FlagSet.
 */
#include "cmdline/flag.h"

#include <gtest/gtest.h>

#include <sstream>

namespace cmdline {
namespace {

using namespace std::chrono_literals;

// Define overwrites these fields with the flag defaults, so the initialisers here count only until
// it has run.
struct Vars {
  std::string name;
  bool debug = false;
  bool all = false;
  int rows = 0;
  tarqo::Duration lookBack;
  std::vector<std::string> paths;
  std::vector<std::string> files;
  std::vector<int> revisions;
  std::map<std::string, std::string> drafts;
  std::string ns;
};

// The defaults reach v during this call, before any parsing: afterwards v.lookBack is 5s and
// v.paths is {".*"}. Marks and lookups by name must come after it.
void Define(FlagSet& fs, Vars& v) {
  fs.String(&v.name, "name", "n", "", "the name");
  fs.Bool(&v.debug, "debug", "", false, "shows details");
  fs.Bool(&v.all, "all", "a", false, "all of them");
  fs.Int(&v.rows, "max-rows", "r", 0, "rows");
  fs.Duration(&v.lookBack, "look-back", "b", 5s, "how far back");
  // The non-empty default lets the tests tell replacing a default from adding to it.
  fs.StringSlice(&v.paths, "path", "p", {".*"}, "token access path");
  fs.StringArray(&v.files, "file", "f", {}, "files");
  fs.IntSlice(&v.revisions, "revisions", "", {}, "revisions");
  fs.StringToString(&v.drafts, "drafts", "d", {}, "draft policies (path=rego file)");
  fs.String(&v.ns, "k8s.namespace", "", "tarqo-orrim", "k8s namespace");
}

TEST(FlagParse, Forms) {
  Vars v;
  FlagSet fs;
  Define(fs, v);
  std::ostringstream notices;
  // In "-ar" the switch a takes no value, so r may follow it in the same word and takes "7" from
  // the next one. "-ffile1" and "-f=file2" both attach the value, and the "=" is not part of it.
  // After "--" even "--name" and "-a" are plain arguments.
  auto r = fs.Parse({"pos1", "--name=x", "-ar", "7", "pos2", "--look-back", "90s", "-p", "a,b", "--path=c",
                     "-ffile1", "-f=file2", "--revisions", "1,2", "--revisions=3", "-d", "x/y=a.rego",
                     "--drafts", "p=q,r=s", "--k8s.namespace", "ns1", "--debug", "--", "--name", "-a"},
                    notices);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->args, (std::vector<std::string>{"pos1", "pos2", "--name", "-a"}));
  // Only pos1 and pos2 stand before the "--"; the two words after it are returned in args but not
  // counted here.
  EXPECT_EQ(r->argsLenAtDash, 2);
  EXPECT_EQ(v.name, "x");
  EXPECT_TRUE(v.all);
  EXPECT_TRUE(v.debug);
  EXPECT_EQ(v.rows, 7);
  EXPECT_EQ(v.lookBack, 90s);
  EXPECT_EQ(v.paths, (std::vector<std::string>{"a", "b", "c"}));  // the default is replaced
  EXPECT_EQ(v.files, (std::vector<std::string>{"file1", "file2"}));
  // "1,2" gives two elements and the later "3" is added, because a list is cleared just on its
  // first successful Set.
  EXPECT_EQ(v.revisions, (std::vector<int>{1, 2, 3}));
  // "x/y=a.rego" has one equals sign and is taken whole; "p=q,r=s" has two and is split at the
  // comma. Both settings end up in one map.
  EXPECT_EQ(v.drafts, (std::map<std::string, std::string>{{"x/y", "a.rego"}, {"p", "q"}, {"r", "s"}}));
  EXPECT_EQ(v.ns, "ns1");
  EXPECT_TRUE(fs.Changed("k8s.namespace"));
  // An unknown name counts as unchanged and is not an error.
  EXPECT_FALSE(fs.Changed("nonexistent"));
  EXPECT_EQ(notices.str(), "");
}

TEST(FlagParse, DefaultsStayWhenNotGiven) {
  Vars v;
  FlagSet fs;
  Define(fs, v);
  std::ostringstream notices;
  // A lone "-" is accepted without an error, and neither word sets a flag.
  ASSERT_TRUE(fs.Parse({"-", "x"}, notices).ok());
  EXPECT_EQ(v.paths, (std::vector<std::string>{".*"}));
  EXPECT_EQ(v.lookBack, 5s);
  EXPECT_EQ(v.ns, "tarqo-orrim");
  EXPECT_FALSE(fs.Changed("path"));
  EXPECT_FALSE(fs.Changed("debug"));
}

TEST(FlagParse, BoolForms) {
  struct Case {
    std::vector<std::string> args;
    bool want;
    std::vector<std::string> positional;
  };
  std::vector<Case> cases = {
      {{"--all"}, true, {}},
      {{"--all=false"}, false, {}},
      {{"--all", "false"}, true, {"false"}},  // a switch never takes the next word
      {{"-a=false"}, false, {}},
      {{"--all=T"}, true, {}},
  };
  // Each case gets new variables and flags, since a set flag keeps its value and its Changed mark.
  for (const auto& c : cases) {
    Vars v;
    FlagSet fs;
    Define(fs, v);
    std::ostringstream notices;
    auto r = fs.Parse(c.args, notices);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(v.all, c.want) << c.args[0];
    EXPECT_EQ(r->args, c.positional);
  }
}

TEST(FlagParse, Errors) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  // For "-ax" the message says "in -x": the switch a has already been consumed, and the text names
  // what is left of the group. Rejected values are reported under both the shorthand and the long
  // name, where the flag has both.
  std::vector<Case> cases = {
      {{"--nosuch"}, "unknown flag: --nosuch"},
      {{"-x"}, "unknown shorthand flag: 'x' in -x"},
      {{"-ax"}, "unknown shorthand flag: 'x' in -x"},
      {{"--name"}, "flag needs an argument: --name"},
      {{"-n"}, "flag needs an argument: 'n' in -n"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"--max-rows=abc"},
       "invalid argument \"abc\" for \"-r, --max-rows\" flag: strconv.ParseInt: parsing \"abc\": invalid syntax"},
      {{"--look-back", "1d"},
       "invalid argument \"1d\" for \"-b, --look-back\" flag: time: unknown unit \"d\" in duration \"1d\""},
      {{"--all=maybe"},
       "invalid argument \"maybe\" for \"-a, --all\" flag: strconv.ParseBool: parsing \"maybe\": invalid syntax"},
      {{"--revisions", "1,x"},
       "invalid argument \"1,x\" for \"--revisions\" flag: strconv.Atoi: parsing \"x\": invalid syntax"},
      {{"-d", "novalue"}, "invalid argument \"novalue\" for \"-d, --drafts\" flag: novalue must be formatted as key=value"},
  };
  for (const auto& c : cases) {
    Vars v;
    FlagSet fs;
    Define(fs, v);
    std::ostringstream notices;
    auto r = fs.Parse(c.args, notices);
    ASSERT_FALSE(r.ok()) << c.args[0];
    EXPECT_EQ(r.error().Message(), c.want);
  }
}

TEST(FlagParse, DeprecationNotices) {
  Vars v;
  FlagSet fs;
  Define(fs, v);
  ASSERT_TRUE(fs.MarkDeprecated("name", "use --id instead").ok());
  ASSERT_TRUE(fs.MarkShorthandDeprecated("max-rows", "use --max-rows").ok());
  // Marking an unknown name fails and leaves the notices below unaffected.
  EXPECT_FALSE(fs.MarkDeprecated("nosuch", "x").ok());
  std::ostringstream notices;
  ASSERT_TRUE(fs.Parse({"--name", "a", "-r", "2"}, notices).ok());
  EXPECT_EQ(v.name, "a");
  // Deprecated flags still work; they merely add a line. The flag notice and the shorthand notice
  // are separate, so using -r warns although --max-rows itself is not deprecated.
  EXPECT_EQ(notices.str(),
            "Flag --name has been deprecated, use --id instead\n"
            "Flag shorthand -r has been deprecated, use --max-rows\n");
}

TEST(FlagSet, TypedGetters) {
  Vars v;
  FlagSet fs;
  Define(fs, v);
  std::ostringstream notices;
  ASSERT_TRUE(fs.Parse({"--name", " x ", "-r", "3", "-p", "a,b"}, notices).ok());
  // The surrounding spaces survive, because a string flag stores its text untrimmed.
  EXPECT_EQ(*fs.GetString("name"), " x ");
  EXPECT_EQ(*fs.GetInt("max-rows"), 3);
  EXPECT_EQ(*fs.GetDuration("look-back"), 5s);
  EXPECT_EQ(*fs.GetStringSlice("path"), (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(*fs.GetBool("all"));
  // An unknown name and a flag of another kind give different errors; the second one names the
  // wanted type and the actual type.
  EXPECT_EQ(fs.GetString("nosuch").error().Message(), "flag accessed but not defined: nosuch");
  EXPECT_EQ(fs.GetString("all").error().Message(), "trying to get string value of flag of type bool");
}

// A value limited to a list of words, the way commands build choice flags.
class Choice : public Value {
 public:
  // A refused word returns before value_ is assigned, so the earlier choice stays in force.
  tarqo::Error Set(std::string_view t) override {
    if (t != "json" && t != "table") return tarqo::Error::New("must be one of {json, table}");
    value_ = t;
    return {};
  }
  // Before the first accepted Set this reports "table", which is how the default gets into the
  // help text.
  std::string String() const override { return value_.empty() ? "table" : value_; }
  std::string Type() const override { return "{json, table}"; }

 private:
  std::string value_;
};

TEST(FlagSet, Usages) {
  Vars v;
  FlagSet fs;
  Define(fs, v);
  fs.Var(std::make_shared<Choice>(), "output", "o", "format to output the results in");
  std::string hidden;
  fs.String(&hidden, "organization-id", "", "", "your organization ID or URL");
  ASSERT_TRUE(fs.MarkHidden("organization-id").ok());
  // Replaces only the text shown in help; the bound map stays empty.
  fs.Lookup("drafts")->DefValue = "none";
  std::string from;
  // The word in backquotes stands in the type column instead of "string", and the backquotes are
  // dropped from the usage text.
  fs.String(&from, "from", "", "-15m", "read `file` from here");
  // Lines are ordered by long name, not by shorthand. Zero defaults such as false, 0, "" and []
  // are left out, and so is the hidden flag. Defaults of type string are quoted, while the Choice
  // default is not.
  EXPECT_EQ(fs.FlagUsages(),
            "  -a, --all                     all of them\n"
            "      --debug                   shows details\n"
            "  -d, --drafts stringToString   draft policies (path=rego file) (default none)\n"
            "  -f, --file stringArray        files\n"
            "      --from file               read file from here (default \"-15m\")\n"
            "      --k8s.namespace string    k8s namespace (default \"tarqo-orrim\")\n"
            "  -b, --look-back duration      how far back (default 5s)\n"
            "  -r, --max-rows int            rows\n"
            "  -n, --name string             the name\n"
            "  -o, --output {json, table}    format to output the results in (default table)\n"
            "  -p, --path strings            token access path (default [.*])\n"
            "      --revisions ints          revisions\n");
}

TEST(FlagSet, InvalidChoiceNamesTheFlag) {
  FlagSet fs;
  fs.Var(std::make_shared<Choice>(), "output", "o", "format");
  std::ostringstream notices;
  auto r = fs.Parse({"-o", "JSON"}, notices);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "invalid argument \"JSON\" for \"-o, --output\" flag: must be one of {json, table}");
  // The failed Set left the value untouched, so it still reads as the default.
  EXPECT_EQ(fs.Lookup("output")->value->String(), "table");
}

TEST(Values, GoInt) {
  struct Case {
    std::string text;
    int64_t v;
    bool ok;
  };
  // "010" is octal and gives 8, while "08" fails because 8 is not an octal digit. An underscore
  // may follow a prefix or separate two digits, but not be doubled. Where ok is false, v is not
  // compared.
  std::vector<Case> cases = {
      {"10", 10, true},   {"0x1f", 31, true}, {"010", 8, true},      {"0b101", 5, true},
      {"0o17", 15, true}, {"1_000", 1000, true}, {"0x_1f", 31, true}, {"-9223372036854775808", INT64_MIN, true},
      {"9223372036854775808", 0, false}, {"abc", 0, false}, {"", 0, false}, {"08", 0, false}, {"1__0", 0, false},
  };
  for (const auto& c : cases) {
    auto r = ParseGoInt(c.text);
    EXPECT_EQ(r.ok(), c.ok) << c.text;
    if (c.ok && r.ok()) {
      EXPECT_EQ(*r, c.v) << c.text;
    }
  }
  // 2147483648 is 2^31, one above the largest signed 32-bit number.
  EXPECT_EQ(ParseGoInt("2147483648", 32).error().Message(),
            "strconv.ParseInt: parsing \"2147483648\": value out of range");
}

TEST(Values, CSV) {
  // The input ends in two commas, so two empty fields follow d"e and the result has five fields.
  EXPECT_EQ(*ReadCSVLine("a,\"b,c\",\"d\"\"e\",,"), (std::vector<std::string>{"a", "b,c", "d\"e", "", ""}));
  EXPECT_FALSE(ReadCSVLine("a\"b").ok());
  EXPECT_FALSE(ReadCSVLine("\"ab").ok());
  // The leading space alone forces quotes around " x", while the empty field is written bare.
  EXPECT_EQ(WriteCSVLine({"a", "b,c", "d\"e", "", " x"}), "a,\"b,c\",\"d\"\"e\",,\" x\"");
}

}  // namespace
}  // namespace cmdline
