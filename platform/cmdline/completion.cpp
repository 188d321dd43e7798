// The "completion" command (shell scripts) and the hidden "__complete"
// command that the scripts call for candidates: one per line, a tab and the
// command's short help after command names, then ":" and a directive
// (4: offer no file names; 0: the shell may fall back to file names).
#include <algorithm>
#include <ostream>

#include "cmdline/command.h"

namespace cmdline {

using tarqo::Error;

namespace {

// The four scripts below have this name written into their text, so a change here alone would
// leave them calling a command that is no longer registered.
constexpr const char* kCompleteCommand = "__complete";

// The search resumes after the inserted text, so a replacement that contains the pattern is not
// expanded again: "PROG x" with "PROG2" for "PROG" gives "PROG2 x". The pattern must not be empty,
// as an empty match would keep the loop going forever.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
  size_t at = 0;
  while ((at = text.find(from, at)) != std::string::npos) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
  return text;
}

// In the scripts PROG stands for the program's name, which Replace fills in. Here the slice skips
// the program itself and stops before the word at the cursor: for "PROG a b" with COMP_CWORD 2 it
// holds only "a". The current word is passed last even when empty, since Complete takes its last
// argument as the word being typed.
const char* kBash = R"(# bash completion for PROG
__PROG_complete() {
    local cur="${COMP_WORDS[COMP_CWORD]}"
    local words=("${COMP_WORDS[@]:1:COMP_CWORD-1}")
    local out
    out=$(PROG __complete "${words[@]}" "$cur" 2>/dev/null) || return
    local directive=${out##*:}
    COMPREPLY=()
    local line
    while IFS= read -r line; do
        [[ -z $line || $line == :* ]] && continue
        COMPREPLY+=("${line%%$'\t'*}")
    done <<< "$out"
    if [[ ${#COMPREPLY[@]} -eq 0 && $directive != 4 ]]; then
        compopt -o default 2>/dev/null
    fi
}
complete -F __PROG_complete PROG
)";

// words counts from 1 and starts with the program, hence the slice from 2 to CURRENT-1. The "--"
// after compadd keeps candidates such as "--help" from being read as its own options.
const char* kZsh = R"(#compdef PROG
# zsh completion for PROG
_PROG() {
    local out line directive
    local -a names
    out=$(PROG __complete "${(@)words[2,CURRENT-1]}" "${words[CURRENT]}" 2>/dev/null) || return 1
    for line in "${(@f)out}"; do
        if [[ $line == :* ]]; then
            directive=${line#:}
        elif [[ -n $line ]]; then
            names+=("${line%%$'\t'*}")
        fi
    done
    if (( ${#names} )); then
        compadd -- "${names[@]}"
    elif [[ $directive != 4 ]]; then
        _files
    fi
}
compdef _PROG PROG
)";

// The tokens before the cursor include the program, so they are taken from the second on.
// Descriptions stay in the output because fish splits them off at the tab itself. The directive
// line is dropped, and -f turns file names off whatever it says.
const char* kFish = R"(# fish completion for PROG
function __PROG_complete
    set -l tokens (commandline -opc)
    set -l current (commandline -ct)
    PROG __complete $tokens[2..-1] $current 2>/dev/null | string match -v -r '^:'
end
complete -c PROG -f -a '(__PROG_complete)'
)";

// A word already begun is also the last element of the command line, so it is cut from the list
// before being passed separately. The name stands in for a missing description because
// CompletionResult rejects an empty tooltip.
const char* kPowershell = R"(# powershell completion for PROG
Register-ArgumentCompleter -Native -CommandName 'PROG' -ScriptBlock {
    param($wordToComplete, $commandAst, $cursorPosition)
    $words = @($commandAst.CommandElements | Select-Object -Skip 1 | ForEach-Object { $_.ToString() })
    if ($wordToComplete -ne '' -and $words.Count -gt 0) { $words = @($words | Select-Object -SkipLast 1) }
    $out = & 'PROG' __complete @words $wordToComplete 2>$null
    $out | Where-Object { $_ -and $_ -notlike ':*' } | ForEach-Object {
        $name, $desc = $_ -split "`t", 2
        if (-not $desc) { $desc = $name }
        [System.Management.Automation.CompletionResult]::new($name, $name, 'ParameterValue', $desc)
    }
}
)";

// The last argument is the word being typed and those before it select the command: for
// "completion" and "ba", the lookup uses "completion" and "ba" filters what is offered. Every path
// returns success, since the bash and zsh scripts discard the output of a failed call.
Error Complete(Command& cmd, const Args& args) {
  std::vector<std::string> words = args;
  std::string current;
  if (!words.empty()) {
    current = words.back();
    words.pop_back();
  }
  Command& root = cmd.Root();
  std::vector<std::string> rest;
  Error err;
  Command* target = root.Find(words, &rest, &err);
  std::ostream& out = cmd.OutOrStdout();
  // Words that lead to no command still get a directive line, so the shell offers nothing instead
  // of file names.
  if (target == nullptr || err) {
    out << ":4\n";
    return {};
  }
  // Zero survives only for a command without sub-commands when the word does not start with a
  // dash; its arguments may then be file names.
  int directive = 0;
  if (!current.empty() && current[0] == '-') {
    directive = 4;
    target->HelpText();  // makes sure the help flag exists
    for (const Flag* f : target->AllFlags().Sorted()) {
      if (f->Hidden) continue;
      std::string longName = "--" + f->Name;
      if (longName.rfind(current, 0) == 0) out << longName << "\t" << f->Usage << "\n";
      // "-" matches both the long and the short form, "-h" only the short one and "--h" only the
      // long one.
      if (!f->Shorthand.empty() && f->ShorthandDeprecated.empty() && current.size() <= 2 &&
          ("-" + f->Shorthand).rfind(current, 0) == 0) {
        out << "-" << f->Shorthand << "\t" << f->Usage << "\n";
      }
    }
  } else if (target->HasSubCommands()) {
    directive = 4;
    // Sorting a separate list of pointers leaves the command's own order of children untouched.
    std::vector<Command*> children;
    for (const auto& c : target->Commands()) children.push_back(c.get());
    std::sort(children.begin(), children.end(), [](Command* a, Command* b) { return a->Name() < b->Name(); });
    for (Command* c : children) {
      // "help" is let in by name, whatever IsAvailableCommand says of it. An empty current word is
      // a prefix of every name, so it filters nothing.
      bool listed = c->IsAvailableCommand() || c->Name() == "help";
      if (listed && c->Name().rfind(current, 0) == 0) out << c->Name() << "\t" << c->Short << "\n";
    }
  }
  // This must stay the last line written, because the bash script reads the directive from
  // whatever follows the last colon.
  out << ":" << directive << "\n";
  return {};
}

}  // namespace

// A command without children gets neither command, so this has to run after the program's own
// commands are added. A child already using either name stops both from being added.
void Command::InitDefaultCompletionCommand() {
  if (children_.empty()) return;
  for (const auto& c : children_) {
    if (c->Name() == "completion" || c->Name() == kCompleteCommand) return;
  }
  // Its scripts are made only when a command line reaches it.
  constexpr const char* kUse = "completion";
  // Being constexpr, these two can be used in the lambda without a capture.
  constexpr const char* kShort = "Generate the autocompletion script for the specified shell";
  auto summary = std::make_unique<Command>();
  summary->Use = kUse;
  summary->Short = kShort;
  AddLazyCommand(std::move(summary), [prog = Name()] {
    auto completion = std::make_unique<Command>();
    completion->Use = kUse;
    completion->Short = kShort;
    completion->Long = "Generate the autocompletion script for " + prog +
                       " for the specified shell.\nSee each sub-command's help for details on how to use the generated "
                       "script.\n";
    // No argument check of its own: as every group, it refuses a shell it
    // has no command for instead of printing its help.
    struct Shell {
      const char* name;
      const char* script;
      const char* howTo;
    };
    const Shell shells[] = {
        {"bash", kBash, "To load completions in your current shell session:\n\n\tsource <(PROG completion bash)\n"},
        {"fish", kFish, "To load completions in your current shell session:\n\n\tPROG completion fish | source\n"},
        {"powershell", kPowershell,
         "To load completions in your current shell session:\n\n"
         "\tPROG completion powershell | Out-String | Invoke-Expression\n"},
        {"zsh", kZsh, "To load completions in your current shell session:\n\n\tsource <(PROG completion zsh)\n"},
    };
    for (const Shell& shell : shells) {
      auto sub = std::make_unique<Command>();
      sub->Use = shell.name;
      sub->Short = std::string("Generate the autocompletion script for ") + shell.name;
      sub->Long = std::string("Generate the autocompletion script for the ") + shell.name + " shell.\n\n" +
                  Replace(shell.howTo, "PROG", prog);
      sub->Args = NoArgs();
      sub->DisableFlagsInUseLine = true;
      std::string script = Replace(shell.script, "PROG", prog);
      // Inside a Command method plain Args would name the field set above, so the type is
      // qualified. The script is captured by copy because the lambda outlives this pass of the
      // loop.
      sub->Run = [script](Command& c, const ::cmdline::Args&) -> Error {
        c.OutOrStdout() << script;
        return {};
      };
      completion->AddCommand(std::move(sub));
    }
    return completion;
  });

  auto complete = std::make_unique<Command>();
  complete->Use = std::string(kCompleteCommand) + " [command-line words to complete]";
  complete->Short = "Request shell completion choices for the specified command-line";
  complete->Hidden = true;
  // Words to complete, such as "--na", must reach Complete untouched and not be parsed as flags of
  // this command.
  complete->DisableFlagParsing = true;
  complete->Run = Complete;
  AddCommand(std::move(complete));
}

}  // namespace cmdline
