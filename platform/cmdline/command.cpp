/*
 * Runs a tree of commands from an argument list: it finds the command, parses its flags, runs its
 * hooks and body, and renders help and usage text. Execute works from the root, lets Find walk
 * down the tree word by word, and gives the remaining arguments to ExecuteFound. Flags, streams,
 * environment and context are looked up through the parent links, so a command must be attached to
 * its parent before it is used. Lazy children stand in the tree as summaries and are replaced by
 * the real command when they are first looked up by word.
 */
#include "cmdline/command.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <iostream>
#include <sstream>

#include "utils/sprintf.h"

namespace cmdline {

using tarqo::Error;

namespace {

// Names never shorter than this in the command list, as Go tools print them.
constexpr size_t kMinNamePadding = 11;

// The cast matters: isspace is undefined for negative char values, which non-ASCII bytes can have.
std::string TrimRightSpace(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  return s;
}

std::string RightPad(const std::string& s, size_t width) {
  return s.size() >= width ? s : s + std::string(width - s.size(), ' ');
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Edit distance with insert, delete and replace at cost 1 each, keeping two rows of the table. A
// swap of neighbours counts as 2: "gte" against "get" keeps the g and replaces both other letters.
size_t Levenshtein(const std::string& a, const std::string& b) {
  std::vector<size_t> prev(b.size() + 1), cur(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + cost});
    }
    // The finished row becomes prev, which is why the result is read from prev after the loop.
    std::swap(prev, cur);
  }
  return prev[b.size()];
}

// Whether a flag word consumes the next argument as its value, judged with the
// flags the command knows (an unknown long flag is assumed to take one).
bool TakesNextArg(const std::string& s, const FlagSet& flags) {
  if (s.find('=') != std::string::npos) return false;
  if (s.size() > 2 && s[0] == '-' && s[1] == '-') {
    const Flag* f = flags.Lookup(std::string_view(s).substr(2));
    return f == nullptr || f->NoOptDefVal.empty();
  }
  // Only a lone shorthand such as "-n" can take the next word. In a longer one like "-nfoo" the
  // rest is already in the same argument, so it falls through to false.
  if (s.size() == 2 && s[0] == '-' && s[1] != '-') {
    const Flag* f = flags.ShorthandLookup(s[1]);
    return f == nullptr || f->NoOptDefVal.empty();
  }
  return false;
}

// Index of the first argument that is neither a flag nor a flag's value; -1 if none.
int FirstWord(const std::vector<std::string>& args, const FlagSet& flags) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    // Words after "--" are plain arguments and never name a command.
    if (s == "--") return -1;
    if (!s.empty() && s[0] == '-') {
      // Skips the value too: for {"-n", "x", "get"} with an -n that takes a value, the result is 2
      // and not 1.
      if (TakesNextArg(s, flags)) ++i;
      continue;
    }
    if (!s.empty()) return static_cast<int>(i);
  }
  return -1;
}

// Go's %#q of a list of texts: back-quoted where possible.
std::string BackquoteList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += " ";
    if (items[i].find('`') == std::string::npos) out += "`" + items[i] + "`";
    else out += tarqo::Quote(items[i]);
  }
  return out + "]";
}

}  // namespace

RunFunc NoArgs() {
  return [](Command& cmd, const ::cmdline::Args& args) -> Error {
    if (!args.empty()) {
      return Error::New(tarqo::Sprintf("unknown command %q for %q", args[0], cmd.CommandPath()));
    }
    return {};
  };
}

RunFunc ArbitraryArgs() {
  return [](Command&, const Args&) -> Error { return {}; };
}

// The check keeps its own copy of n because it runs long after this call. The count is cast to int
// so that both sides of the comparison are signed.
RunFunc MinimumNArgs(int n) {
  return [n](Command&, const ::cmdline::Args& args) -> Error {
    if (static_cast<int>(args.size()) < n) {
      return Error::New(tarqo::Sprintf("requires at least %d arg(s), only received %d", n, args.size()));
    }
    return {};
  };
}

RunFunc MaximumNArgs(int n) {
  return [n](Command&, const ::cmdline::Args& args) -> Error {
    if (static_cast<int>(args.size()) > n) {
      return Error::New(tarqo::Sprintf("accepts at most %d arg(s), received %d", n, args.size()));
    }
    return {};
  };
}

RunFunc ExactArgs(int n) {
  return [n](Command&, const ::cmdline::Args& args) -> Error {
    if (static_cast<int>(args.size()) != n) {
      return Error::New(tarqo::Sprintf("accepts %d arg(s), received %d", n, args.size()));
    }
    return {};
  };
}

// Both bounds are included: RangeArgs(1, 2) accepts one or two arguments.
RunFunc RangeArgs(int min, int max) {
  return [min, max](Command&, const ::cmdline::Args& args) -> Error {
    int n = static_cast<int>(args.size());
    if (n < min || n > max) {
      return Error::New(tarqo::Sprintf("accepts between %d and %d arg(s), received %d", min, max, n));
    }
    return {};
  };
}

// Runs the checks in the given order and returns the first error, so later checks may rely on what
// earlier ones have established.
RunFunc MatchAll(std::vector<RunFunc> checks) {
  return [checks = std::move(checks)](Command& cmd, const ::cmdline::Args& args) -> Error {
    for (const auto& check : checks) {
      if (Error err = check(cmd, args)) return err;
    }
    return {};
  };
}

Command& Command::AddCommand(std::unique_ptr<Command> child) {
  // Must come before the move, which leaves child empty. The returned reference is to the command
  // object itself, so it stays valid when more children are added.
  child->parent_ = this;
  children_.push_back(std::move(child));
  return *children_.back();
}

// The summary supplies what listings need, such as name and short text, without running build. A
// reference to the summary must not be kept, since Built destroys it.
void Command::AddLazyCommand(std::unique_ptr<Command> summary, std::function<std::unique_ptr<Command>()> build) {
  summary->build_ = std::move(build);
  AddCommand(std::move(summary));
}

// Replaces a summary in its slot with the command it builds; for a command without a builder it
// returns the slot as it is. Pointers to the old summary are invalid afterwards.
Command* Command::Built(std::unique_ptr<Command>& slot) {
  if (slot->build_) {
    // Held in a local first: the slot owns the function that is running, so it may be overwritten
    // only after the call has returned.
    std::unique_ptr<Command> built = slot->build_();
    // Set by hand because the new command goes straight into the slot and does not pass through
    // AddCommand.
    built->parent_ = this;
    slot = std::move(built);
  }
  return slot.get();
}

void Command::BuildAll() {
  for (auto& c : children_) Built(c)->BuildAll();
}

Command& Command::Root() {
  Command* c = this;
  while (c->parent_ != nullptr) c = c->parent_;
  return *c;
}

// Rebuilds the union of the command's own flags and the persistent flags of its ancestors, nearest
// first. The result lives in all_, so the next call on the same command clears and refills the set
// an earlier reference points to, and a flag added to local_ shows up only after another call.
FlagSet& Command::AllFlags() {
  all_.Clear();
  for (const auto& f : local_.All()) all_.AddShared(f);
  for (const auto& f : persistent_.All()) all_.AddShared(f);
  for (Command* p = parent_; p != nullptr; p = p->parent_) {
    for (const auto& f : p->persistent_.All()) all_.AddShared(f);
  }
  return all_;
}

// The first word of Use: "help [command]" gives "help".
std::string Command::Name() const {
  size_t sp = Use.find(' ');
  return sp == std::string::npos ? Use : Use.substr(0, sp);
}

std::string Command::CommandPath() const {
  if (parent_ == nullptr) return Name();
  return parent_->CommandPath() + " " + Name();
}

std::string Command::UseLine() const {
  std::string line = parent_ != nullptr ? parent_->CommandPath() + " " + Use : Use;
  if (DisableFlagsInUseLine) return line;
  bool hasFlags = local_.HasAvailableFlags() || persistent_.HasAvailableFlags();
  for (Command* p = parent_; p != nullptr && !hasFlags; p = p->parent_) hasFlags = p->persistent_.HasAvailableFlags();
  // A Use text that already places "[flags]" itself keeps it where it is and gets no second one.
  if (hasFlags && line.find("[flags]") == std::string::npos) line += " [flags]";
  return line;
}

// With Use "get" and the aliases "get", "g", "g" the result is "get, g".
std::string Command::NameAndAliases() const {
  // An alias that repeats the name, or another alias, is listed once.
  std::vector<std::string> names{Name()};
  std::string out = Name();
  for (const auto& a : Aliases) {
    if (std::find(names.begin(), names.end(), a) != names.end()) continue;
    names.push_back(a);
    out += ", " + a;
  }
  return out;
}

bool Command::IsAvailableCommand() const {
  if (!Deprecated.empty() || Hidden) return false;
  // The generated help command does not count as available, so a parent whose only child it is
  // shows no command list. UsageString adds it back when there is a list.
  if (parent_ != nullptr && parent_->helpCommand_ == this) return false;
  return Runnable() || HasAvailableSubCommands() || IsPlaceholder();
}

bool Command::HasAvailableSubCommands() const {
  for (const auto& c : children_) {
    if (c->IsAvailableCommand()) return true;
  }
  return false;
}

// A help topic is a command that cannot run and whose children, if there are any, are all topics
// too. A leaf without Run therefore qualifies, while a lazy summary does not, as what it will
// become is not known yet.
bool Command::IsAdditionalHelpTopicCommand() const {
  if (Runnable() || !Deprecated.empty() || Hidden || IsPlaceholder()) return false;
  for (const auto& c : children_) {
    if (!c->IsAdditionalHelpTopicCommand()) return false;
  }
  return true;
}

bool Command::HasHelpSubCommands() const {
  for (const auto& c : children_) {
    if (c->IsAdditionalHelpTopicCommand()) return true;
  }
  return false;
}

size_t Command::NamePadding() const {
  size_t width = kMinNamePadding;
  if (parent_ != nullptr) {
    // The width comes from the siblings, hidden ones included, so that the short texts line up in
    // one column.
    for (const auto& c : parent_->children_) width = std::max(width, c->Name().size());
  }
  return width;
}

// The nearest stream set on the way up wins, so setting one on the root redirects the whole tree
// unless a command below has its own.
std::ostream& Command::OutOrStdout() const {
  for (const Command* c = this; c != nullptr; c = c->parent_) {
    if (c->out_ != nullptr) return *c->out_;
  }
  return std::cout;
}

std::ostream& Command::ErrOrStderr() const {
  for (const Command* c = this; c != nullptr; c = c->parent_) {
    if (c->err_ != nullptr) return *c->err_;
  }
  return std::cerr;
}

std::istream& Command::InOrStdin() const {
  for (const Command* c = this; c != nullptr; c = c->parent_) {
    if (c->in_ != nullptr) return *c->in_;
  }
  return std::cin;
}

std::optional<std::string> Command::Getenv(std::string_view name) const {
  const Command* root = this;
  while (root->parent_ != nullptr) root = root->parent_;
  // An environment set on the root replaces that of the process entirely: a name it lacks is
  // reported as unset, with no fallback to getenv.
  if (root->env_) {
    auto it = root->env_->find(std::string(name));
    if (it == root->env_->end()) return std::nullopt;
    return it->second;
  }
  // The view need not end in a zero byte, so getenv gets a copy. A variable set to empty text is
  // returned as "", distinct from nullopt.
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

const tarqo::Context& Command::Context() const {
  const Command* root = this;
  while (root->parent_ != nullptr) root = root->parent_;
  return root->ctx_;
}

FlagSet Command::LocalFlagsForHelp() {
  FlagSet out;
  for (const auto& f : local_.All()) out.AddShared(f);
  for (const auto& f : persistent_.All()) out.AddShared(f);
  return out;
}

FlagSet Command::InheritedFlagsForHelp() {
  FlagSet out;
  FlagSet local = LocalFlagsForHelp();
  for (Command* p = parent_; p != nullptr; p = p->parent_) {
    for (const auto& f : p->persistent_.All()) {
      // A flag of the command hides an ancestor's flag of the same name, so that help does not
      // list the name under both headings.
      if (local.Lookup(f->Name) == nullptr) out.AddShared(f);
    }
  }
  return out;
}

// Each section opens with its own blank line and adds no newline at its end, so sections can be
// left out without leaving gaps. Flag texts are trimmed for the same reason, and the single final
// newline is added on return.
std::string Command::UsageString() {
  std::string s = "Usage:";
  if (Runnable()) s += "\n  " + UseLine();
  bool listed = HasAvailableSubCommands();
  if (listed) s += "\n  " + CommandPath() + " [command]";
  if (!Aliases.empty()) s += "\n\nAliases:\n  " + NameAndAliases();
  if (!Example.empty()) s += "\n\nExamples:\n" + Example;
  if (listed) {
    s += "\n\nAvailable Commands:";
    std::vector<Command*> sorted;
    for (const auto& c : children_) sorted.push_back(c.get());
    // Commands are sorted by name in a separate list, which leaves children_ in the order they
    // were added; the help topics below keep that order.
    std::sort(sorted.begin(), sorted.end(), [](Command* a, Command* b) { return a->Name() < b->Name(); });
    for (Command* c : sorted) {
      if (c->IsAvailableCommand() || c == helpCommand_) {
        s += "\n  " + RightPad(c->Name(), c->NamePadding()) + " " + c->Short;
      }
    }
  }
  FlagSet local = LocalFlagsForHelp();
  if (local.HasAvailableFlags()) s += "\n\nFlags:\n" + TrimRightSpace(local.FlagUsages());
  FlagSet inherited = InheritedFlagsForHelp();
  if (inherited.HasAvailableFlags()) s += "\n\nGlobal Flags:\n" + TrimRightSpace(inherited.FlagUsages());
  if (HasHelpSubCommands()) {
    s += "\n\nAdditional help topics:";
    size_t width = kMinNamePadding;
    for (const auto& c : children_) width = std::max(width, c->CommandPath().size());
    for (const auto& c : children_) {
      if (c->IsAdditionalHelpTopicCommand()) s += "\n  " + RightPad(c->CommandPath(), width) + " " + c->Short;
    }
  }
  if (listed) s += "\n\nUse \"" + CommandPath() + " [command] --help\" for more information about a command.";
  return s + "\n";
}

std::string Command::HelpText() {
  // Registers --help before the usage text is made, since UsageString lists only flags that
  // already exist. A pure help topic, with no Run and no children, prints just its description.
  InitDefaultHelpFlag();
  std::string s;
  std::string about = TrimRightSpace(Long.empty() ? Short : Long);
  if (!about.empty()) s += about + "\n\n";
  if (Runnable() || HasSubCommands()) s += UsageString();
  return s;
}

// Can be called repeatedly: once a "help" flag is visible, own or inherited, nothing is added. The
// shorthand h is given up if another flag already uses it. The new flag goes into local_, so
// callers must call AllFlags again to see it.
void Command::InitDefaultHelpFlag() {
  FlagSet& all = AllFlags();
  if (all.Lookup("help") != nullptr) return;
  std::string shorthand = all.ShorthandLookup('h') == nullptr ? "h" : "";
  std::string name = Name();
  local_.Bool(&helpFlag_, "help", shorthand, false, "help for " + (name.empty() ? std::string("this command") : name));
}

void Command::InitDefaultHelpCommand() {
  // A program without subcommands gets no help command, and a child already named "help" is kept
  // in its place.
  if (children_.empty() || helpCommand_ != nullptr) return;
  for (const auto& c : children_) {
    if (c->Name() == "help") return;
  }
  auto help = std::make_unique<Command>();
  help->Use = "help [command]";
  help->Short = "Help about any command";
  help->Long = "Help provides help for any command in the application.\nSimply type " + Name() +
               " help [path to command] for full details.";
  help->Run = [](Command& cmd, const ::cmdline::Args& args) -> Error {
    Command& root = cmd.Root();
    std::vector<std::string> rest;
    Error err;
    // With no arguments Find stays at the root, so a plain "help" prints the root's help.
    Command* target = root.Find(args, &rest, &err);
    if (target == nullptr || err) {
      cmd.ErrOrStderr() << "Unknown help topic " << BackquoteList(args) << "\n";
      // Unlike HelpText, UsageString does not register the help flag, so it is done here for
      // --help to be listed.
      root.InitDefaultHelpFlag();
      cmd.ErrOrStderr() << root.UsageString();
      return {};
    }
    cmd.OutOrStdout() << target->HelpText();
    return {};
  };
  helpCommand_ = &AddCommand(std::move(help));
}

// Names are tried on all children before any alias, so an alias can never hide a command of that
// name. A lazy match is built before it is returned.
Command* Command::FindChild(std::string_view word) {
  for (auto& c : children_) {
    if (c->Name() == word) return Built(c);
  }
  for (auto& c : children_) {
    for (const auto& a : c->Aliases) {
      if (a == word) return Built(c);
    }
  }
  return nullptr;
}

std::string Command::FindSuggestions(std::string_view typed) const {
  std::vector<std::string> found;
  std::string lowered = Lower(typed);
  for (const auto& c : children_) {
    if (!c->IsAvailableCommand()) continue;
    std::string name = c->Name();
    // Close means at most two edits away or starting with what was typed, ignoring case: "gte" and
    // "g" both suggest "get". SuggestFor entries are compared exactly, case included.
    bool close = Levenshtein(lowered, Lower(name)) <= 2 || Lower(name).rfind(lowered, 0) == 0;
    if (!close) {
      for (const auto& s : c->SuggestFor) close = close || s == typed;
    }
    if (close) found.push_back(name);
  }
  if (found.empty()) return "";
  std::string out = "\n\nDid you mean this?\n";
  for (const auto& f : found) out += "\t" + f + "\n";
  return out;
}

// Walks down from this command, one word at a time. For "-n x get pod", where -n takes a value,
// the word "get" is matched and removed, and {"-n", "x", "pod"} is left for the command found. The
// returned pointer is never null: on an unknown word it is the deepest command reached, with *err
// set.
Command* Command::Find(const std::vector<std::string>& args, std::vector<std::string>* rest, Error* err) {
  Command* cur = this;
  std::vector<std::string> remaining = args;
  std::string calledAs;
  while (true) {
    // Evaluated with the flags of the current command, because each level may know other flags and
    // so judge differently which words are values.
    int idx = FirstWord(remaining, cur->AllFlags());
    if (idx < 0) break;
    Command* next = cur->FindChild(remaining[static_cast<size_t>(idx)]);
    if (next == nullptr) break;
    calledAs = remaining[static_cast<size_t>(idx)];
    // Only the command word goes. Flags written before it stay in the list and are parsed later by
    // the command that is found.
    remaining.erase(remaining.begin() + idx);
    cur = next;
  }
  if (!calledAs.empty()) cur->calledAs_ = calledAs;
  *rest = remaining;
  // Without an argument check of its own, a group refuses a first word that
  // names no command, so that a mistyped command never passes for success. A
  // command below the root that also runs by itself takes its words as
  // arguments.
  if (!cur->Args && cur->HasSubCommands() && (!cur->HasParent() || !cur->Runnable())) {
    int idx = FirstWord(remaining, cur->AllFlags());
    if (idx >= 0) {
      const std::string& word = remaining[static_cast<size_t>(idx)];
      *err = Error::New(tarqo::Sprintf("unknown command %q for %q", word, cur->CommandPath()) +
                        cur->FindSuggestions(word));
    }
  }
  return cur;
}

// Runs one command with its remaining arguments: flags, help, argument check, pre-run hooks,
// required flags, Run, post-run hooks. The first error ends the sequence, so a failing Run skips
// the post-run hooks. Showing help is not an error; it is reported through helpRequested and
// printed by Execute.
Error Command::ExecuteFound(const std::vector<std::string>& args, bool* helpRequested) {
  if (!Deprecated.empty()) {
    ErrOrStderr() << "Command " << tarqo::Quote(Name()) << " is deprecated, " << Deprecated << "\n";
  }
  InitDefaultHelpFlag();
  ParseResult parsed;
  if (DisableFlagParsing) {
    // The words go through untouched, so even "--help" reaches the command as an ordinary
    // argument.
    parsed.args = args;
  } else {
    std::ostringstream notices;
    // Flags are gathered after InitDefaultHelpFlag, so --help is known to the parser. Notices are
    // buffered and printed only if parsing succeeds.
    auto r = AllFlags().Parse(args, notices);
    if (!r.ok()) return r.error();
    if (!notices.str().empty()) ErrOrStderr() << notices.str();
    parsed = std::move(r).value();
  }
  argsLenAtDash_ = parsed.argsLenAtDash;
  const ::cmdline::Args& positional = parsed.args;

  // Comes before the argument check, so asking for help works even with missing or surplus
  // arguments.
  if (helpFlag_ || !Runnable()) {
    *helpRequested = true;
    return {};
  }
  if (Args) {
    if (Error e = Args(*this, positional)) return e;
  }
  // Only the nearest hook on the way up runs, the command's own first. A command that sets one
  // therefore replaces its ancestors' hook, and must do their work itself if it is still needed.
  for (Command* c = this; c != nullptr; c = c->parent_) {
    if (c->PersistentPreRun) {
      if (Error e = c->PersistentPreRun(*this, positional)) return e;
      break;
    }
  }
  if (PreRun) {
    if (Error e = PreRun(*this, positional)) return e;
  }

  std::vector<std::string> missing;
  // Checked after the pre-run hooks, which have thus already run when a required flag turns out to
  // be missing.
  for (const Flag* f : AllFlags().Sorted()) {
    if (f->Required && !f->Changed) missing.push_back(f->Name);
  }
  if (!missing.empty()) {
    std::string names;
    // The separator closes one quote and opens the next, and the message supplies the outer pair:
    // file and name give required flag(s) "file", "name" not set.
    for (size_t i = 0; i < missing.size(); ++i) names += (i ? "\", \"" : "") + missing[i];
    return Error::New("required flag(s) \"" + names + "\" not set");
  }

  if (Error e = Run(*this, positional)) return e;
  if (PostRun) {
    if (Error e = PostRun(*this, positional)) return e;
  }
  // As with the pre-run hook, the nearest one alone runs, and it comes after the command's own
  // PostRun.
  for (Command* c = this; c != nullptr; c = c->parent_) {
    if (c->PersistentPostRun) {
      if (Error e = c->PersistentPostRun(*this, positional)) return e;
      break;
    }
  }
  return {};
}

Error Command::Execute() {
  Command& root = Root();
  // Lookup must start at the root, whose args_ holds the words to run, so a call on a subcommand
  // is passed up.
  if (&root != this) return root.Execute();
  // The generated commands must be in the tree before Find, or their names would be refused as
  // unknown.
  InitDefaultHelpCommand();
  InitDefaultCompletionCommand();
  std::vector<std::string> rest;
  Error err;
  Command* cmd = Find(args_, &rest, &err);
  if (err) {
    ErrOrStderr() << "Error: " << err.Message() << "\n"
                  << "Run '" << cmd->CommandPath() << " --help' for usage.\n";
    return err;
  }
  bool helpRequested = false;
  err = cmd->ExecuteFound(rest, &helpRequested);
  if (err) {
    ErrOrStderr() << "Error: " << err.Message() << "\n";
    return err;
  }
  // Help that was asked for goes to the output stream and counts as success, while errors above go
  // to the error stream.
  if (helpRequested) cmd->OutOrStdout() << cmd->HelpText();
  return {};
}

}  // namespace cmdline
