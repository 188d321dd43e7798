/*
 * Runs whole command lines against a small command tree and compares what comes back: the returned
 * error, both output streams and a log of the steps that ran. Most tests build an App, hand its
 * Run the words after the program name, and then read its fields, which the parsed flags and the
 * step handlers have filled in. Handlers made by Step write the log and can be told to fail, which
 * shows how far a run got before it stopped. The positional checks are called directly instead,
 * and the lazy children have a tree of their own that also logs which builders ran.
 */
#include "cmdline/command.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "utils/sprintf.h"

namespace cmdline {
namespace {

using tarqo::Error;

// A small tree shaped like the tool's: a root with persistent flags and a
// pre-run, a group, a hidden command, a deprecated one, and a group with its
// own pre-run and its own --debug.
struct App {
  // Owns the whole tree. The flags registered in the constructor point at fields of this App and
  // the handlers capture its address, so an App must stay at the address where it was constructed.
  std::unique_ptr<Command> root = std::make_unique<Command>();
  // One entry per step, such as "run:system abc". Nothing clears the list, so a second Run on the
  // same App appends to the first one's entries.
  std::vector<std::string> steps;
  std::string configPath;
  bool rootDebug = false;
  bool linkDebug = false;
  bool compact = false;
  std::string output;
  std::string name, type;
  std::string ns;
  // Overwritten by each handler from Step, so after a run it holds what the last of them saw.
  std::string calledAs;
  std::string failAt;  // step name that returns an error
  std::ostringstream out, err;

  // The label is captured by value because the handler runs long after this call has returned. The
  // same handler body serves checks, pre-runs, actions and post-runs, since they share one
  // signature.
  RunFunc Step(std::string label) {
    return [this, label](Command& cmd, const Args& args) -> Error {
      std::string line = label + ":" + cmd.Name();
      // The logged name is the command that runs, not the one that declares the step: the root's
      // pre-run for `get system abc` gives "root-prerun:system abc".
      for (const auto& a : args) line += " " + a;
      steps.push_back(line);
      calledAs = cmd.CalledAs();
      // The entry is already logged at this point, so the log of a failed run ends with the step
      // that failed. An empty failAt matches none of the labels in use.
      if (failAt == label) return Error::New(label + " failed");
      return {};
    };
  }

  App() {
    root->Use = "tarqo";
    root->Short = "tarqo contains commands to manage and interact with Tarqo Orrim.";
    // The expected help texts quote this default and description word for word, so a change here
    // has to be made there too.
    root->PersistentFlags().String(&configPath, "config", "", "/home/u/.tarqo/config", "configuration file location");
    root->PersistentFlags().Bool(&rootDebug, "debug", "", false, "shows details of API calls");
    root->PersistentPreRun = Step("root-prerun");

    auto configure = std::make_unique<Command>();
    configure->Use = "configure";
    // The alias has the same spelling as the root's --config flag. They do not clash, because a
    // flag is recognised by its dashes.
    configure->Aliases = {"config"};
    configure->Short = "Create a configuration file";
    configure->DisableFlagsInUseLine = true;
    configure->Run = Step("run");
    root->AddCommand(std::move(configure));

    auto get = std::make_unique<Command>();
    get->Use = "get";
    get->Short = "List one or many resources";
    auto system = std::make_unique<Command>();
    system->Use = "system [flags] [ID]";
    system->Aliases = {"systems"};
    system->Short = "Display system(s) information";
    system->Long = "Display all systems or a specific system's details.";
    system->Example = "  # Display all systems.\n  > tarqo get system";
    system->DisableFlagsInUseLine = true;
    system->Flags().Bool(&compact, "compact", "c", false, "use compact system representation");
    system->Flags().String(&output, "output", "o", "table", "format to output the results in");
    // Accepts any number of arguments and logs the moment of the check, which makes its place
    // before the pre-run visible.
    system->Args = Step("args");
    system->PreRun = Step("prerun");
    system->Run = Step("run");
    system->PostRun = Step("postrun");
    get->AddCommand(std::move(system));
    auto tokens = std::make_unique<Command>();
    tokens->Use = "tokens [flags] [TOKEN_ID]";
    tokens->Short = "Display tokens";
    // This check logs nothing, so a run it refuses leaves the step log empty.
    tokens->Args = MaximumNArgs(1);
    tokens->Run = Step("run");
    get->AddCommand(std::move(tokens));
    root->AddCommand(std::move(get));

    auto create = std::make_unique<Command>();
    create->Use = "create";
    create->Short = "Create a resource";
    auto csys = std::make_unique<Command>();
    csys->Use = "system --name=NAME --type=TYPE [flags]";
    csys->Short = "Create a new system";
    csys->DisableFlagsInUseLine = true;
    // Both flags are marked required below. When neither is given, one message names them
    // together.
    csys->Flags().String(&name, "name", "n", "", "the display name of the system");
    csys->Flags().String(&type, "type", "t", "", "system type");
    (void)csys->MarkFlagRequired("name");
    (void)csys->MarkFlagRequired("type");
    // Logs a fixed text, so `create system extra` leaves "args:system" and not "args:system
    // extra". It neither looks at failAt nor sets calledAs.
    csys->Args = [this](Command& cmd, const Args& args) -> Error {
      steps.push_back("args:system");
      if (!args.empty()) return Error::New("no arguments expected");
      return {};
    };
    csys->PreRun = Step("prerun");
    csys->Run = Step("run");
    create->AddCommand(std::move(csys));
    root->AddCommand(std::move(create));

    auto diff = std::make_unique<Command>();
    diff->Use = "diff";
    diff->Short = "Compare templates";
    // Keeps the command out of the root's help list while it can still be run by name.
    diff->Hidden = true;
    diff->Run = Step("run");
    root->AddCommand(std::move(diff));

    auto validate = std::make_unique<Command>();
    validate->Use = "validate";
    validate->Short = "Validate policy changes";
    auto monitor = std::make_unique<Command>();
    monitor->Use = "monitor ID [flags]";
    monitor->Short = "Monitor a system for policy violations";
    // This is the tail of the printed notice; the words `Command "monitor" is deprecated, ` are
    // put in front of it.
    monitor->Deprecated = "please use \"compliance\" command instead";
    monitor->Run = Step("run");
    validate->AddCommand(std::move(monitor));
    auto compliance = std::make_unique<Command>();
    compliance->Use = "compliance ID [flags]";
    compliance->Short = "Monitor a system/stack for policy violations";
    compliance->Run = Step("run");
    validate->AddCommand(std::move(compliance));
    root->AddCommand(std::move(validate));

    auto link = std::make_unique<Command>();
    link->Use = "link";
    link->Short = "Link connects your development workflow to the power of Tarqo Orrim";
    // Same name as the root's flag but bound to another variable, so a test can tell which of the
    // two a command line under link has set.
    link->PersistentFlags().Bool(&linkDebug, "debug", "", false, "shows details of API calls");
    // Takes the place of the root's pre-run for the commands below link; the two do not run one
    // after the other.
    link->PersistentPreRun = Step("link-prerun");
    auto init = std::make_unique<Command>();
    init->Use = "init";
    init->Short = "Initialize a project";
    init->Run = Step("run");
    link->AddCommand(std::move(init));
    auto gc = std::make_unique<Command>();
    // Has no pre-run of its own, so the search upwards from read must pass through this group to
    // reach link's.
    gc->Use = "global-config";
    gc->Short = "Global configuration";
    auto read = std::make_unique<Command>();
    read->Use = "read";
    read->Short = "Read it";
    read->Run = Step("run");
    gc->AddCommand(std::move(read));
    link->AddCommand(std::move(gc));
    root->AddCommand(std::move(link));

    auto support = std::make_unique<Command>();
    support->Use = "support";
    support->Aliases = {"sup"};
    support->Short = "Support commands to help debug and troubleshoot Tarqo Orrim";
    auto gdb = std::make_unique<Command>();
    gdb->Use = "generate-debug-bundle";
    gdb->Aliases = {"bundle", "gdb"};
    gdb->Short = "Create a debug bundle for Tarqo Orrim installations.";
    // The dot is an ordinary part of the flag's name.
    gdb->Flags().String(&ns, "k8s.namespace", "n", "tarqo-orrim", "k8s namespace to pull data from");
    gdb->Run = Step("run");
    gdb->PostRun = Step("postrun");
    support->AddCommand(std::move(gdb));
    root->AddCommand(std::move(support));

    // Set on the root alone; the children write to the root's streams because they have none of
    // their own.
    root->SetOut(out);
    root->SetErr(err);
  }

  // Takes the words without the program name: {"get", "system"} stands for `tarqo get system`.
  Error Run(std::vector<std::string> args) {
    root->SetArgs(std::move(args));
    return root->Execute();
  }
};

TEST(Command, CallingOrder) {
  App app;
  // The flag stands after the positional argument, so parsing must go on past "abc" and still
  // leave it as the sole argument.
  ASSERT_FALSE(app.Run({"get", "system", "abc", "-c"}));
  EXPECT_EQ(app.steps, (std::vector<std::string>{"args:system abc", "root-prerun:system abc", "prerun:system abc",
                                                 "run:system abc", "postrun:system abc"}));
  EXPECT_TRUE(app.compact);
  EXPECT_EQ(app.out.str(), "");
  EXPECT_EQ(app.err.str(), "");
}

TEST(Command, FlagsBeforeCommandWords) {
  App app;
  // The search for command words has to step over flags and their values. "/x/y" and "json" are
  // values and not commands, while --debug takes no value, so "get" after it is a command word. -o
  // belongs to system, which has not been found yet when -o is met.
  ASSERT_FALSE(app.Run({"--config", "/x/y", "--debug", "get", "-o", "json", "systems"}));
  EXPECT_EQ(app.configPath, "/x/y");
  EXPECT_TRUE(app.rootDebug);
  EXPECT_EQ(app.output, "json");
  EXPECT_EQ(app.calledAs, "systems");
  EXPECT_EQ(app.steps.back(), "postrun:system");
}

TEST(Command, HelpStopsBeforeAnyStep) {
  for (std::vector<std::string> args : {std::vector<std::string>{"get", "system", "--help"},
                                        std::vector<std::string>{"get", "system", "-h", "x", "--nonsense-after-help"}}) {
    App app;
    Error err = app.Run(args);
    // The first command line has three words and the second has five, so the size selects the
    // expectation.
    if (args.size() == 3) {
      ASSERT_FALSE(err) << err.Message();
      EXPECT_TRUE(app.steps.empty());
      // Flags are ordered by long name (compact, help, output), not by shorthand. The false
      // default of --compact is left out while "table" is shown in quotes. The usage line ends as
      // Use does, with no second [flags].
      EXPECT_EQ(app.out.str(),
                "Display all systems or a specific system's details.\n"
                "\n"
                "Usage:\n"
                "  tarqo get system [flags] [ID]\n"
                "\n"
                "Aliases:\n"
                "  system, systems\n"
                "\n"
                "Examples:\n"
                "  # Display all systems.\n"
                "  > tarqo get system\n"
                "\n"
                "Flags:\n"
                "  -c, --compact         use compact system representation\n"
                "  -h, --help            help for system\n"
                "  -o, --output string   format to output the results in (default \"table\")\n"
                "\n"
                "Global Flags:\n"
                "      --config string   configuration file location (default \"/home/u/.tarqo/config\")\n"
                "      --debug           shows details of API calls\n");
    } else {
      // An unknown flag is an error even beside --help.
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Message(), "unknown flag: --nonsense-after-help");
      EXPECT_TRUE(app.steps.empty());
    }
  }
}

TEST(Command, RootAndGroupsPrintHelp) {
  App app;
  // With no words the root itself is the command found, and since it has no action it prints its
  // help.
  ASSERT_FALSE(app.Run({}));
  EXPECT_TRUE(app.steps.empty());
  // Children are sorted by name, not by the order added. The help and completion commands appear
  // although App does not add them, and the hidden diff is missing. Names fill a column of twelve
  // characters: "get" is followed by nine blanks, "completion" by two.
  EXPECT_EQ(app.out.str(),
            "tarqo contains commands to manage and interact with Tarqo Orrim.\n"
            "\n"
            "Usage:\n"
            "  tarqo [command]\n"
            "\n"
            "Available Commands:\n"
            "  completion  Generate the autocompletion script for the specified shell\n"
            "  configure   Create a configuration file\n"
            "  create      Create a resource\n"
            "  get         List one or many resources\n"
            "  help        Help about any command\n"
            "  link        Link connects your development workflow to the power of Tarqo Orrim\n"
            "  support     Support commands to help debug and troubleshoot Tarqo Orrim\n"
            "  validate    Validate policy changes\n"
            "\n"
            "Flags:\n"
            "      --config string   configuration file location (default \"/home/u/.tarqo/config\")\n"
            "      --debug           shows details of API calls\n"
            "  -h, --help            help for tarqo\n"
            "\n"
            "Use \"tarqo [command] --help\" for more information about a command.\n");

  App group;
  ASSERT_FALSE(group.Run({"validate"}));
  EXPECT_TRUE(group.steps.empty());
  // The deprecated monitor is left out, so compliance is the one command listed. The root's
  // persistent flags move from "Flags" to "Global Flags" here, because for this group they are
  // inherited.
  EXPECT_EQ(group.out.str(),
            "Validate policy changes\n"
            "\n"
            "Usage:\n"
            "  tarqo validate [command]\n"
            "\n"
            "Available Commands:\n"
            "  compliance  Monitor a system/stack for policy violations\n"
            "\n"
            "Flags:\n"
            "  -h, --help   help for validate\n"
            "\n"
            "Global Flags:\n"
            "      --config string   configuration file location (default \"/home/u/.tarqo/config\")\n"
            "      --debug           shows details of API calls\n"
            "\n"
            "Use \"tarqo validate [command] --help\" for more information about a command.\n");

  // An unknown word below a group is refused as at the root, without the help.
  App unknownBelow;
  Error below = unknownBelow.Run({"get", "nosuch"});
  ASSERT_TRUE(below);
  EXPECT_EQ(below.Message(), "unknown command \"nosuch\" for \"tarqo get\"");
  // The hint names the group that was reached, so the user is sent to that group's help and not to
  // the root's.
  EXPECT_EQ(unknownBelow.err.str(),
            "Error: unknown command \"nosuch\" for \"tarqo get\"\nRun 'tarqo get --help' for usage.\n");
  EXPECT_EQ(unknownBelow.out.str(), "");
  EXPECT_TRUE(unknownBelow.steps.empty());

  // The completion group too, for a shell it has no script for.
  App unknownShell;
  Error shell = unknownShell.Run({"completion", "bogus"});
  ASSERT_TRUE(shell);
  EXPECT_EQ(unknownShell.err.str(),
            "Error: unknown command \"bogus\" for \"tarqo completion\"\nRun 'tarqo completion --help' for usage.\n");
  EXPECT_EQ(unknownShell.out.str(), "");
}

TEST(Command, UnknownCommand) {
  App app;
  Error err = app.Run({"nosuch"});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "unknown command \"nosuch\" for \"tarqo\"");
  EXPECT_EQ(app.err.str(), "Error: unknown command \"nosuch\" for \"tarqo\"\nRun 'tarqo --help' for usage.\n");
  EXPECT_EQ(app.out.str(), "");
  EXPECT_TRUE(app.steps.empty());

  App close;
  ASSERT_TRUE(close.Run({"gte"}));
  // The suggestion stands between the error line and the hint, set off by blank lines, with the
  // candidate indented by a tab.
  EXPECT_EQ(close.err.str(),
            "Error: unknown command \"gte\" for \"tarqo\"\n\nDid you mean this?\n\tget\n\n"
            "Run 'tarqo --help' for usage.\n");
}

TEST(Command, ErrorsArePrintedOnceWithoutUsage) {
  struct Case {
    std::vector<std::string> args;
    // Empty when the failure comes from the parser or a built-in check rather than from a step.
    std::string failAt;
    std::string message;
    // The complete log expected, which pins both the order of the steps and the point where the
    // run stopped.
    std::vector<std::string> steps;
  };
  // The log shows the stage of each failure. `-o` without a value fails in parsing, before the
  // argument check, so nothing is logged. `create system` gets through args, root-prerun and
  // prerun, and is stopped by the required flags before run.
  std::vector<Case> cases = {
      {{"get", "system", "x"}, "args", "args failed", {"args:system x"}},
      {{"get", "system", "x"}, "root-prerun", "root-prerun failed", {"args:system x", "root-prerun:system x"}},
      {{"get", "system"}, "prerun", "prerun failed", {"args:system", "root-prerun:system", "prerun:system"}},
      {{"get", "system"}, "run", "run failed", {"args:system", "root-prerun:system", "prerun:system", "run:system"}},
      {{"get", "tokens", "a", "b"}, "", "accepts at most 1 arg(s), received 2", {}},
      {{"get", "system", "-o"}, "", "flag needs an argument: 'o' in -o", {}},
      // Positional check before the pre-run; required flags after the preparation step.
      {{"create", "system", "extra"}, "", "no arguments expected", {"args:system"}},
      {{"create", "system"},
       "",
       "required flag(s) \"name\", \"type\" not set",
       {"args:system", "root-prerun:system", "prerun:system"}},
  };
  for (const auto& c : cases) {
    // A fresh App per case, since the log and the streams keep what earlier runs wrote.
    App app;
    app.failAt = c.failAt;
    Error err = app.Run(c.args);
    ASSERT_TRUE(err) << c.message;
    EXPECT_EQ(err.Message(), c.message);
    // Comparing the whole stream also catches a second copy of the message or a usage text after
    // it.
    EXPECT_EQ(app.err.str(), "Error: " + c.message + "\n");
    EXPECT_EQ(app.out.str(), "");
    EXPECT_EQ(app.steps, c.steps) << c.message;
  }
  App ok;
  // A value joined by "=" and one given as the next word after a shorthand both count as setting a
  // required flag.
  ASSERT_FALSE(ok.Run({"create", "system", "--name=a", "-t", "b"}));
  EXPECT_EQ(ok.steps.back(), "run:system");
}

TEST(Command, NearestPersistentPreRunAndShadowedDebug) {
  App app;
  ASSERT_FALSE(app.Run({"link", "global-config", "read", "--debug"}));
  // "root-prerun" must be absent: the search stops at link, the first command up the path that has
  // a persistent pre-run.
  EXPECT_EQ(app.steps, (std::vector<std::string>{"link-prerun:read", "run:read"}));
  EXPECT_TRUE(app.linkDebug);
  EXPECT_FALSE(app.rootDebug);
  // The indices follow the order of the AddCommand calls in App: 5 is link, 1 is global-config, 0
  // is read. Reordering the constructor breaks this line and the other tests that index children.
  Command* read = app.root->Commands()[5]->Commands()[1]->Commands()[0].get();
  EXPECT_EQ(read->CommandPath(), "tarqo link global-config read");

  App help;
  ASSERT_FALSE(help.Run({"link", "init", "--help"}));
  // Inherited flags from several levels end up in one list: config comes from the root, and debug
  // is declared both there and on link.
  EXPECT_NE(help.out.str().find("Global Flags:\n"
                                "      --config string   configuration file location (default "
                                "\"/home/u/.tarqo/config\")\n"
                                "      --debug           shows details of API calls\n"),
            std::string::npos);
}

TEST(Command, AliasesHiddenAndDeprecated) {
  App alias;
  ASSERT_FALSE(alias.Run({"config"}));
  // The typed word is kept for CalledAs, while the steps below log the command's real name,
  // configure.
  EXPECT_EQ(alias.calledAs, "config");
  EXPECT_EQ(alias.steps, (std::vector<std::string>{"root-prerun:configure", "run:configure"}));

  App dotted;
  // Aliases are resolved at both levels, "sup" for the group and "gdb" for the command below it.
  ASSERT_FALSE(dotted.Run({"sup", "gdb", "--k8s.namespace", "ns1"}));
  EXPECT_EQ(dotted.ns, "ns1");
  EXPECT_EQ(dotted.steps.back(), "postrun:generate-debug-bundle");

  App hidden;
  ASSERT_FALSE(hidden.Run({"diff"}));
  EXPECT_EQ(hidden.steps.back(), "run:diff");

  App deprecated;
  ASSERT_FALSE(deprecated.Run({"validate", "monitor", "abc"}));
  // The notice goes to the error stream and does not stop the run, as the next check shows.
  EXPECT_EQ(deprecated.err.str(), "Command \"monitor\" is deprecated, please use \"compliance\" command instead\n");
  EXPECT_EQ(deprecated.steps.back(), "run:monitor abc");

  // An alias that repeats the name or another alias is listed once.
  Command token;
  token.Use = "token ID";
  token.Aliases = {"token", "tok", "tok"};
  EXPECT_EQ(token.NameAndAliases(), "token, tok");
}

TEST(Command, HelpCommandRunsThePreRun) {
  // The help command is an ordinary command: the root's pre-run runs first.
  App app;
  ASSERT_FALSE(app.Run({"help", "get"}));
  // "get" is a positional argument of the help command here, so the get group is described but not
  // run.
  EXPECT_EQ(app.steps, (std::vector<std::string>{"root-prerun:help get"}));
  // rfind with position 0 can match at the start alone, so this is a prefix test.
  EXPECT_EQ(app.out.str().rfind("List one or many resources\n\nUsage:\n  tarqo get [command]\n", 0), 0u);

  App unknown;
  // An unknown topic is not a failure: the run returns no error, and the message with the root's
  // usage goes to the error stream.
  ASSERT_FALSE(unknown.Run({"help", "nosuch"}));
  EXPECT_EQ(unknown.err.str().rfind("Unknown help topic [`nosuch`]\nUsage:\n  tarqo [command]\n", 0), 0u);
}

TEST(Command, ChainedPreparationStep) {
  // How a command adds a flag check after an existing preparation step.
  App app;
  // Child 1 of the root is get and its child 0 is system. The step is replaced before Run, so the
  // coming run uses the new one.
  Command& sys = *app.root->Commands()[1]->Commands()[0];
  // The old step must be copied out first. A new step that called sys.PreRun instead would find
  // itself there and recurse without end.
  RunFunc previous = sys.PreRun;
  sys.PreRun = [previous](Command& cmd, const Args& args) -> Error {
    // A command may have no preparation step, and calling an empty std::function throws.
    if (previous) {
      // An Error is true when it holds a failure, so a failing earlier step ends the chain before
      // the flag is looked at.
      if (Error e = previous(cmd, args)) return e;
    }
    auto v = cmd.AllFlags().GetString("output");
    if (!v.ok()) return v.error();
    // Matches exactly two blanks, the value passed below; the default "table" would pass.
    if (*v == "  ") return Error::New("--output flag must be specified");
    return {};
  };
  Error err = app.Run({"get", "system", "-o", "  "});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "--output flag must be specified");
  // The old step logged its entry before the new check failed, and no "run" entry follows it.
  EXPECT_EQ(app.steps.back(), "prerun:system");
}

TEST(Command, ArgsChecks) {
  // Stands alone without a parent, so the path quoted in the messages is just "x".
  Command cmd;
  cmd.Use = "x";
  struct Case {
    RunFunc check;
    std::vector<std::string> args;
    // Empty means the check must pass, since a default Error has an empty message.
    std::string want;
  };
  // In the MatchAll case two arguments satisfy the minimum of 1 and break the maximum of 1, and
  // the text of the failing check comes through unchanged.
  std::vector<Case> cases = {
      {NoArgs(), {"a"}, "unknown command \"a\" for \"x\""},
      {NoArgs(), {}, ""},
      {ArbitraryArgs(), {"a", "b"}, ""},
      {MinimumNArgs(2), {"a"}, "requires at least 2 arg(s), only received 1"},
      {MaximumNArgs(1), {"a", "b"}, "accepts at most 1 arg(s), received 2"},
      {ExactArgs(1), {}, "accepts 1 arg(s), received 0"},
      {RangeArgs(1, 2), {"a", "b", "c"}, "accepts between 1 and 2 arg(s), received 3"},
      {MatchAll({MinimumNArgs(1), MaximumNArgs(1)}), {"a", "b"}, "accepts at most 1 arg(s), received 2"},
  };
  for (const auto& c : cases) {
    Error err = c.check(cmd, c.args);
    EXPECT_EQ(err.Message(), c.want);
  }
}

TEST(Command, Completion) {
  App app;
  // The last word is the prefix to complete. A candidate is printed as its name, a tab and its
  // description, and a line made of a colon and a number closes the list.
  ASSERT_FALSE(app.Run({"__complete", "g"}));
  EXPECT_EQ(app.out.str(), "get\tList one or many resources\n:4\n");
  // The pre-run runs for completion requests too. Its entry goes on with the arguments, so just
  // the beginning is compared.
  EXPECT_TRUE(app.steps.size() == 1 && app.steps[0].rfind("root-prerun:__complete", 0) == 0);

  App flags;
  // The candidates mix system's own --compact with --config inherited from the root.
  ASSERT_FALSE(flags.Run({"__complete", "get", "system", "--c"}));
  EXPECT_EQ(flags.out.str(),
            "--compact\tuse compact system representation\n--config\tconfiguration file location\n:4\n");

  App leaf;
  // The empty last word stands for a word not yet begun. The leaf command has no children to
  // offer, so the closing line is the whole output.
  ASSERT_FALSE(leaf.Run({"__complete", "--debug", "get", "system", ""}));
  EXPECT_EQ(leaf.out.str(), ":0\n");

  App script;
  ASSERT_FALSE(script.Run({"completion", "bash"}));
  EXPECT_NE(script.out.str().find("complete -F __tarqo_complete tarqo\n"), std::string::npos);
  EXPECT_EQ(script.steps, (std::vector<std::string>{"root-prerun:bash"}));  // it logs in like any command

  // The bash script reads the candidates (a stand-in answers for the tool).
  std::string path = ::testing::TempDir() + "/tarqo_completion.bash";
  {
    // The stream lives in a scope of its own, so the file is flushed and closed before bash reads
    // it.
    std::ofstream f(path);
    f << script.out.str();
    // A shell function named tarqo takes the place of the program. COMP_WORDS and COMP_CWORD are
    // the variables bash fills during completion, and index 1 selects "ge". The doubled
    // backslashes leave \t and \n for printf to expand.
    f << "tarqo() { printf 'get\\tList\\ngenerate\\tMake\\n:4\\n'; }\n"
         "COMP_WORDS=(tarqo ge); COMP_CWORD=1; __tarqo_complete; echo \"${COMPREPLY[*]}\"\n";
  }
  FILE* p = popen(("bash " + path).c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[256] = {};
  // fread goes on until the buffer is full or the pipe ends, so one call collects the whole short
  // output.
  size_t n = fread(buf, 1, sizeof buf - 1, p);
  pclose(p);
  // The descriptions and the closing ":4" line must not turn up among the candidates.
  EXPECT_EQ(std::string(buf, n), "get generate\n");
}

TEST(Command, DisableFlagParsing) {
  App app;
  // Child 3 is diff, in the order App adds its children.
  Command& diff = *app.root->Commands()[3];
  diff.DisableFlagParsing = true;
  ASSERT_FALSE(app.Run({"diff", "--nosuch", "-x", "--help"}));
  // Even --help arrives as a plain argument, so the command runs instead of printing its help.
  EXPECT_EQ(app.steps.back(), "run:diff --nosuch -x --help");
}

TEST(Command, InjectedEnvironment) {
  App app;
  app.root->SetEnv({{"TARQO_LINK_EXPERIMENTAL_YAML", "enable"}});
  // The child has no environment of its own and reads the map set on the root.
  EXPECT_EQ(app.root->Commands()[0]->Getenv("TARQO_LINK_EXPERIMENTAL_YAML"), "enable");
  // A name missing from the map gives no value, even when the process has such a variable.
  EXPECT_EQ(app.root->Getenv("HOME"), std::nullopt);
}

// Children added lazily are built only when a command line reaches them; the
// parent's help, suggestions and completions read their summaries.
TEST(Command, LazyChildrenAreBuiltWhenReached) {
  struct Tree {
    std::unique_ptr<Command> root = std::make_unique<Command>();
    // built records the Use of a child whenever its builder runs, so a repeated entry would reveal
    // a second build; ran records the full paths of executed leaves.
    std::vector<std::string> built, ran;
    std::ostringstream out, err;

    Tree() {
      root->Use = "tarqo";
      root->SetOut(out);
      root->SetErr(err);
      // use and shortText may be kept as bare pointers because the callers pass string literals,
      // which outlive the tree.
      auto lazy = [this](const char* use, const char* shortText, std::vector<std::string> aliases) {
        auto summary = std::make_unique<Command>();
        summary->Use = use;
        summary->Short = shortText;
        summary->Aliases = aliases;
        // The builder captures copies, because it runs after this helper has returned. It sets the
        // same Use, Short and Aliases as the summary, so the child looks the same before and after
        // it is built.
        root->AddLazyCommand(std::move(summary), [this, use, shortText, aliases] {
          built.push_back(use);
          auto group = std::make_unique<Command>();
          group->Use = use;
          group->Short = shortText;
          group->Aliases = aliases;
          auto leaf = std::make_unique<Command>();
          leaf->Use = "system";
          leaf->Short = "Display systems";
          leaf->Run = [this](Command& cmd, const Args&) -> Error {
            // The path is right only if the built group has been linked to the root: "tarqo
            // support system".
            ran.push_back(cmd.CommandPath());
            return {};
          };
          group->AddCommand(std::move(leaf));
          return group;
        });
      };
      lazy("get", "List one or many resources", {});
      lazy("support", "Support commands", {"sup"});
    }
    Error Run(std::vector<std::string> args) {
      root->SetArgs(std::move(args));
      return root->Execute();
    }
  };

  Tree help;
  ASSERT_FALSE(help.Run({"--help"}));
  // Placeholders are sorted in among the ordinary children, so help follows directly after get.
  EXPECT_NE(help.out.str().find("\n  get         List one or many resources\n  help"), std::string::npos)
      << help.out.str();
  EXPECT_NE(help.out.str().find("\n  support     Support commands\n"), std::string::npos);
  EXPECT_TRUE(help.built.empty());

  Tree typo;
  // The suggestion comes from the placeholder's name, and the failed lookup must not build
  // anything.
  ASSERT_TRUE(typo.Run({"gte"}));
  EXPECT_NE(typo.err.str().find("Did you mean this?\n\tget\n"), std::string::npos) << typo.err.str();
  EXPECT_TRUE(typo.built.empty());

  Tree complete;
  ASSERT_FALSE(complete.Run({"__complete", "s"}));
  // The child is offered once under its name; its alias "sup" also begins with "s" but is not a
  // candidate of its own.
  EXPECT_EQ(complete.out.str(), "support\tSupport commands\n:4\n");
  EXPECT_TRUE(complete.built.empty());

  Tree run;
  ASSERT_FALSE(run.Run({"sup", "system"}));
  EXPECT_EQ(run.ran, (std::vector<std::string>{"tarqo support system"}));
  // get is not on the path of this command line, so its builder has not run.
  EXPECT_EQ(run.built, (std::vector<std::string>{"support"}));
  // This time the child is reached by its name instead of its alias, and the command built by the
  // first run must be found again.
  ASSERT_FALSE(run.Run({"support", "system"}));
  EXPECT_EQ(run.built, (std::vector<std::string>{"support"}));  // once

  Tree all;
  all.root->BuildAll();
  // Building follows the order in which the children were added.
  EXPECT_EQ(all.built, (std::vector<std::string>{"get", "support"}));
  for (const auto& c : all.root->Commands()) {
    EXPECT_FALSE(c->IsPlaceholder()) << c->Name();
    // Root climbs the parent links, so this shows that a built child hangs in the tree as its
    // placeholder did.
    EXPECT_EQ(&c->Root(), all.root.get());
  }
}

}  // namespace
}  // namespace cmdline
