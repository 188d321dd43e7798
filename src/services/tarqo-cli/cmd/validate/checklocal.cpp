// validate check-local: a repository's checks run on this machine the way
// the service's pull-request checker runs them.
#include <sys/stat.h>
#include <unistd.h>

#include <iostream>
#include <map>
#include <mutex>

#include "cmd/cmd.h"
#include "http/url_factory.h"
#include "json/record.h"
#include "services/github-check-worker/worker/worker.h"
#include "services/tarqo-cli/cmd/cmdutil/stdout.h"
#include "services/tarqo-cli/cmd/configure/configure.h"
#include "services/tarqo-cli/cmd/validate/internal.h"
#include "utils/osfile.h"
#include "utils/paths.h"
#include "utils/sprintf.h"
#include "utils/terminal.h"

namespace tarqo::validate {

namespace {

// The flag values of check-local. The command registers its flags with pointers to these fields,
// and Run reads them after parsing.
struct cmdLocalCheck {
  std::string repoPath = ".";
  std::string detailedOutputPath;
  Duration timeout = Hour;
  bool debugLogging = false;
};

// Keeps the summary of every completed check by conclusion.
class cliUpdater final : public store::CheckUpdater {
 public:
  // Receives progress from the worker and keeps only what runCheck prints later. An update without
  // a conclusion belongs to a check still under way and is dropped.
  Error Update(const Context&, const github::UpdateCheckRunOptions& u) override {
    if (!u.Conclusion) return {};
    // The overall check is recorded only when it fails, so it can never show up among the
    // warnings. A failure of the run as a whole is then still seen when no single check carries
    // it.
    if (u.Name == worker::kOverallCheck && *u.Conclusion != "failure") return {};
    std::string summary = u.Output ? u.Output->Summary.value_or("") : "";
    std::lock_guard lock(mu);
    // A later update with the same conclusion and name replaces the earlier summary.
    res[*u.Conclusion][u.Name] = std::move(summary);
    return {};
  }

  // The names recorded under a conclusion, "Tarqo Check" left out unless it
  // is the only one.
  std::vector<std::string> Names(const std::string& conclusion) {
    std::lock_guard lock(mu);
    std::vector<std::string> names;
    auto it = res.find(conclusion);
    if (it == res.end()) return names;
    for (const auto& [name, summary] : it->second) {
      if (name != worker::kOverallCheck || it->second.size() == 1) names.push_back(name);
    }
    return names;
  }
  // The lookup uses operator[], which would insert an empty entry for an unknown pair, so runCheck
  // passes only names that Names returned for the same conclusion. The mutex is not recursive:
  // Names and Summary must not call each other while holding it.
  std::string Summary(const std::string& conclusion, const std::string& name) {
    std::lock_guard lock(mu);
    return res[conclusion][name];
  }

 private:
  // Conclusion to check name to summary. Both maps are ordered, so names come out sorted whatever
  // order the checks finish in.
  std::map<std::string, std::map<std::string, std::string>> res;
  // Guards res; Update, Names and Summary each hold it for their whole access.
  std::mutex mu;
};

// The names as shown: each escaped (they come from the checks file).
std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); i++) out += (i ? ", " : "") + EscapeTerminal(names[i]);
  return out;
}

}  // namespace

// Turns the --repo-path value into an absolute path for the worker. stat follows links, so a link
// to a directory is accepted, while an empty path fails there already.
Result<std::string> verifyDirectory(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Errorf("stat %s: %s", path, ErrnoText(errno));
  if (!S_ISDIR(st.st_mode)) return Errorf("provided path %q is not a directory", path);
  if (!path.empty() && path[0] == '/') return CleanPath(path);
  char cwd[4096];
  // A relative path is joined to the working directory: "." in /work/repo gives "/work/repo/."
  // before cleaning. A working directory too long for the buffer makes getcwd return null and ends
  // in an error rather than a cut path.
  if (!::getcwd(cwd, sizeof cwd)) return Errorf("getwd: %s", ErrnoText(errno));
  return CleanPath(std::string(cwd) + "/" + path);
}

// Runs the checks through the worker, then writes the report, prints failures and warnings, and
// turns failed checks into the returned error. Mistakes in the setup return before anything is
// printed.
Error runCheck(const Context& parent, const std::string& dir, const std::string& outputPath, Duration timeout,
               bool debug) {
  // The deadline is passed to Execute alone; writing the report and printing are not bound by it.
  auto [ctx, cancel] = WithTimeout(parent, timeout);
  struct Release {
    CancelFunc& f;
    // Cancels on every return path. The guard holds a reference, so it has to be declared after
    // cancel and is destroyed before it.
    ~Release() { f(); }
  } release{cancel};

  const std::string token = configure::SavedToken();
  if (token.empty()) return Error::New("check command requires token authentication");
  auto abs = verifyDirectory(dir);
  if (!abs.ok()) return Errorf("unable to check directory at %q: %w", dir, abs.error());

  // Shared with the worker, which fills it during Execute; it is read here only once Execute has
  // returned.
  auto updater = std::make_shared<cliUpdater>();
  const std::string orgID = configure::SavedOrganizationID();
  const std::string address = orgID.size() >= 4 && orgID.rfind("http", 0) == 0 ? orgID : "https://" + orgID;
  auto urls = http::NewTenantURLFactory()->WithOverrideURL(address);
  TARQO_ASSIGN_OR_RETURN(std::unique_ptr<worker::CheckWorker> w,
                         worker::NewCheckWorker(urls, "", token, nullptr, nullptr, updater, 0, std::nullopt,
                                                std::nullopt));
  if (debug) w->DebugLogging(true);
  // An error here means the run itself broke off, so neither report nor summary follows. Failed
  // checks arrive through the updater instead.
  if (Error err = w->Execute(ctx, *abs)) return err;

  // Written before the failures are turned into an error, so a run with failed checks still leaves
  // its report.
  if (!outputPath.empty()) {
    TARQO_ASSIGN_OR_RETURN(std::string text, json::Encode(w->Output()));
    // The old report stays whole until the new one is: a full disk never leaves half of either.
    WriteThroughOptions opts;
    opts.perm = 0666;
    if (Error err = cmdutil::WriteNamedFile(outputPath, text + "\n", opts)) return err;
  }
  // Failures are shown before warnings. A "neutral" check is printed as a warning but does not
  // make the command fail.
  for (const char* conclusion : {"failure", "neutral"}) {
    std::vector<std::string> names = updater->Names(conclusion);
    if (names.empty()) continue;
    const char* noun = names.size() == 1 ? "Check" : "Checks";
    const char* head = std::string_view(conclusion) == "failure" ? "%s %s failed" : "%s %s returned a warning";
    std::cout << Sprintf(head, noun, joined(names)) << "\n\n";
    for (const std::string& name : names) {
      std::cout << EscapeTerminal(updater->Summary(conclusion, name), Layout::Kept) << "\n";
    }
    std::cout << "\n";
  }
  std::cout << std::flush;
  // With "foo" and the overall check both failed, Names gives one entry and the error reads "1
  // Check Failed". If only the overall check failed it is counted itself, so the command still
  // fails.
  size_t failed = updater->Names("failure").size();
  if (failed > 0) return Errorf("%d %s Failed", failed, failed == 1 ? "Check" : "Checks");
  // Reached only when no failure was recorded.
  for (const auto& [name, output] : w->Output()) {
    std::cout << Sprintf("Check %s passed: %s.\n", EscapeTerminal(name), EscapeTerminal(output.Title.value_or("")));
  }
  std::cout << std::flush;
  return {};
}

std::unique_ptr<cmdline::Command> CmdValidateLocalCheck() {
  // Flags hold raw pointers into opts, and Run's captured shared_ptr keeps it alive after this
  // function returns.
  auto opts = std::make_shared<cmdLocalCheck>();
  auto c = std::make_unique<cmdline::Command>();
  c->Use = "check-local";
  c->Aliases = {"cl"};
  c->Short = "Execute policies against a local git repository";
  c->Long = cmd::lineFmt("", "", R"(
Execute policies against a local git repository.

The 'check-local' command looks for a .tarqo.yaml file in the root
of the git repository and runs the checks present in that file against
the local git repository, using policies from Tarqo)");
  c->Example = R"(.tarqo.yaml file:
checks:
  foo:
    system_id: b52e42c6ab574d9ab8bc5e7a86ce72ea
    files:
      - k8s/prod/*.yaml
  bar:
    system_id: a2b8c104cb1c4dd385f14569b333ab19
    files:
      - k8s/test/*.yaml

Here, "foo" and "bar" are the user-defined names of the checks. Their values
are used only in reporting the results. The files field indicates which files
the check should be ran against. Wildcards are accepted.
)";
  c->Flags().Duration(&opts->timeout, "timeout", "", Hour, "set test timeout");
  c->Flags().String(&opts->repoPath, "repo-path", "r", ".",
                    "path to git repo, default is set to the current directory");
  c->Flags().String(&opts->detailedOutputPath, "output", "o", "",
                    "if specified, detailed output of each check will be saved as json to this file");
  c->Flags().Bool(&opts->debugLogging, "debug", "", false, "");
  c->Run = [opts](cmdline::Command& cmd, const cmdline::Args&) -> Error {
    return runCheck(cmd.Context(), opts->repoPath, opts->detailedOutputPath, opts->timeout, opts->debugLogging);
  };
  return c;
}

}  // namespace tarqo::validate
