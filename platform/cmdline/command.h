// Nested commands with aliases, persistent and local flags, pre-run steps and
// generated help, in the layout that Go command-line tools print.
//
// Running a command line (Execute on the root):
//   1. The command is found by its names and aliases along the arguments; an
//      unknown first word under the root fails with
//      `unknown command "x" for "root"` and a hint line pointing to --help.
//   2. A deprecated command prints its notice on the error stream.
//   3. The flags are parsed (the command's own, its own persistent ones, then
//      the persistent flags of its parents, nearest first, so a group's flag
//      shadows a root flag of the same name).
//   4. --help prints the help on the output stream and stops: status 0, no
//      pre-run. A command without an action (a group) does the same.
//   5. Args checks the positional arguments.
//   6. The nearest PersistentPreRun up the command path runs, and only that one.
//   7. PreRun, the command's preparation step.
//   8. Flags marked required must have been given.
//   9. Run, then PostRun and the nearest PersistentPostRun.
// A root with children also gets a "help" command and a "completion" command
// (scripts for bash, zsh, fish and powershell that ask the hidden
// "__complete" command for candidates); both run like any other command.
// Any error is printed once as "Error: " and its text on the error stream
// (no usage text follows) and returned; the program exits with status 1.
//
// Usage sketch:
//   auto get = std::make_unique<cmdline::Command>();
//   get->Use = "get";
//   get->Short = "List one or many resources";
//   auto sys = std::make_unique<cmdline::Command>();
//   sys->Use = "system [flags] [ID]";
//   sys->Aliases = {"systems"};
//   sys->DisableFlagsInUseLine = true;
//   sys->Flags().Bool(&compact, "compact", "c", false, "use compact system representation");
//   sys->Run = [&](cmdline::Command& cmd, const cmdline::Args& args) -> tarqo::Error { ... };
//   get->AddCommand(std::move(sys));
//   root.AddCommand(std::move(get));
//   root.SetArgs({"get", "system", "-c"});
//   tarqo::Error err = root.Execute();
#pragma once

#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmdline/flag.h"
#include "utils/context.h"
#include "utils/ferrors/error.h"

namespace cmdline {

class Command;
using Args = std::vector<std::string>;
// Every step of a command takes the command that runs and its positional arguments.
using RunFunc = std::function<tarqo::Error(Command& cmd, const Args& args)>;

// Positional-argument checks for Command::Args.
RunFunc NoArgs();         // `unknown command %q for %q`
RunFunc ArbitraryArgs();  // anything
RunFunc MinimumNArgs(int n);  // "requires at least %d arg(s), only received %d"
RunFunc MaximumNArgs(int n);  // "accepts at most %d arg(s), received %d"
RunFunc ExactArgs(int n);     // "accepts %d arg(s), received %d"
RunFunc RangeArgs(int min, int max);  // "accepts between %d and %d arg(s), received %d"
RunFunc MatchAll(std::vector<RunFunc> checks);  // the first failure

class Command {
 public:
  Command() = default;
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  // "name [args]": the first word is the command's name.
  std::string Use;
  std::vector<std::string> Aliases;
  // Further words for which "Did you mean this?" suggests this command.
  std::vector<std::string> SuggestFor;
  std::string Short;    // one line in the parent's command list
  std::string Long;     // the help's first paragraph (Short when empty)
  std::string Example;  // shown under "Examples:" as it is
  // A notice printed when the command runs; the command leaves help listings.
  std::string Deprecated;
  bool Hidden = false;
  // The usage line does not get " [flags]" appended.
  bool DisableFlagsInUseLine = false;
  // Every argument, flags included, reaches the command as positional.
  bool DisableFlagParsing = false;

  RunFunc Args;  // none: any arguments (the root refuses unknown command words)
  RunFunc PersistentPreRun;
  RunFunc PreRun;
  RunFunc Run;  // none: the command prints its help
  RunFunc PostRun;
  RunFunc PersistentPostRun;

  // Children, in the order added (help lists them by name).
  Command& AddCommand(std::unique_ptr<Command> child);
  // Adds a child that `build` makes when a command line first reaches it (or
  // BuildAll runs), so that a run pays only for the commands on its path.
  // Until then the child is a placeholder: `summary` with what the parent's
  // help, lookup, suggestions and completions read (Use, Aliases, SuggestFor,
  // Short, Hidden, Deprecated), which must be those of the built command. A
  // placeholder counts as listed unless hidden or deprecated: the built
  // command must run by itself or hold listed children.
  void AddLazyCommand(std::unique_ptr<Command> summary, std::function<std::unique_ptr<Command>()> build);
  // The children as they stand, placeholders included.
  const std::vector<std::unique_ptr<Command>>& Commands() const { return children_; }
  // Builds every placeholder below this command.
  void BuildAll();
  bool IsPlaceholder() const { return static_cast<bool>(build_); }
  Command* Parent() const { return parent_; }
  bool HasParent() const { return parent_ != nullptr; }
  Command& Root();
  bool HasSubCommands() const { return !children_.empty(); }

  // Flags of this command only, and flags this command passes to its children.
  FlagSet& Flags() { return local_; }
  FlagSet& PersistentFlags() { return persistent_; }
  // Everything the command accepts: its own flags, its own persistent flags
  // and those of its parents (nearest first); rebuilt on each call.
  FlagSet& AllFlags();
  // Shorthands for the command's own flag set.
  tarqo::Error MarkFlagRequired(std::string_view name) { return local_.MarkRequired(name); }
  tarqo::Error MarkFlagHidden(std::string_view name) { return local_.MarkHidden(name); }

  std::string Name() const;
  // The word by which the command was reached (a name or an alias); the name
  // when the command has not been reached from a command line.
  std::string CalledAs() const { return calledAs_.empty() ? Name() : calledAs_; }
  // The names from the root down to this command, joined by blanks.
  std::string CommandPath() const;
  std::string UseLine() const;
  std::string NameAndAliases() const;
  bool Runnable() const { return static_cast<bool>(Run); }
  // Listed in help: not hidden, not deprecated, not the help command, and
  // either runnable or holding listed children.
  bool IsAvailableCommand() const;
  bool HasAvailableSubCommands() const;
  // How many positional arguments came before "--" (-1 when there was none).
  int ArgsLenAtDash() const { return argsLenAtDash_; }

  // The help text (what --help prints) and the usage part of it.
  std::string HelpText();
  std::string UsageString();

  // Streams and environment; children use the root's unless given their own.
  void SetArgs(std::vector<std::string> args) { args_ = std::move(args); }
  void SetOut(std::ostream& out) { out_ = &out; }
  void SetErr(std::ostream& err) { err_ = &err; }
  void SetIn(std::istream& in) { in_ = &in; }
  std::ostream& OutOrStdout() const;
  std::ostream& ErrOrStderr() const;
  std::istream& InOrStdin() const;
  // With an injected environment, Getenv reads only that map; otherwise the process's.
  void SetEnv(std::map<std::string, std::string> env) { env_ = std::move(env); }
  std::optional<std::string> Getenv(std::string_view name) const;
  // The context the command runs with: the root's, the background one unless set.
  void SetContext(tarqo::Context ctx) { ctx_ = std::move(ctx); }
  const tarqo::Context& Context() const;

  // Runs the command line given with SetArgs (see the top of this file). Called
  // on any command, it runs from the root.
  tarqo::Error Execute();

  // Finds the command that `args` names below this one; `rest` receives the
  // arguments without the command words. Fails like step 1 above.
  Command* Find(const std::vector<std::string>& args, std::vector<std::string>* rest, tarqo::Error* err);

 private:
  tarqo::Error ExecuteFound(const std::vector<std::string>& args, bool* helpRequested);
  void InitDefaultHelpFlag();
  void InitDefaultHelpCommand();
  void InitDefaultCompletionCommand();
  FlagSet LocalFlagsForHelp();
  FlagSet InheritedFlagsForHelp();
  size_t NamePadding() const;
  bool IsAdditionalHelpTopicCommand() const;
  bool HasHelpSubCommands() const;
  std::string FindSuggestions(std::string_view typed) const;
  Command* FindChild(std::string_view word);
  Command* Built(std::unique_ptr<Command>& slot);

  Command* parent_ = nullptr;
  std::vector<std::unique_ptr<Command>> children_;
  std::function<std::unique_ptr<Command>()> build_;  // set on placeholders only
  FlagSet local_;
  FlagSet persistent_;
  FlagSet all_;
  bool helpFlag_ = false;
  Command* helpCommand_ = nullptr;
  std::string calledAs_;
  int argsLenAtDash_ = -1;
  std::vector<std::string> args_;
  std::ostream* out_ = nullptr;
  std::ostream* err_ = nullptr;
  std::istream* in_ = nullptr;
  std::optional<std::map<std::string, std::string>> env_;
  tarqo::Context ctx_;
};

}  // namespace cmdline
