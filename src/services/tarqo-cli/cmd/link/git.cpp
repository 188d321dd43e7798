// link config git: the project's system deployed from a git repository,
// with its credentials stored as secrets of the service (verified under
// temporary names first).
#include <unistd.h>

#include <cerrno>
#include <iostream>

#include "apis/git/v1/git.h"
#include "apis/systems/v1/systems.h"
#include "cmd/cmd.h"
#include "json/record.h"
#include "nethttp/url.h"
#include "services/tarqo-cli/api/client.h"
#include "services/tarqo-cli/cmd/cmdutil/helpers.h"
#include "services/tarqo-cli/cmd/link/config/config.h"
#include "services/tarqo-cli/cmd/link/internal.h"
#include "utils/terminal.h"
#include "utils/ferrors/ferrors.h"
#include "utils/fsops.h"
#include "utils/osfile.h"
#include "utils/paths.h"
#include "utils/sprintf.h"

namespace tarqo::link {

namespace git = apis::git::v1;
namespace systems = apis::systems::v1;

namespace {

// What the user gave, before any of it becomes a stored secret. The kind decides which fields
// count: "https" uses username and secret, "ssh" uses privateKey and passphrase, where an empty
// passphrase means that the key has none. systemId becomes part of the ids under which the secrets
// are stored.
struct Credentials {
  std::string kind;  // "https" or "ssh"
  std::string systemId;
  std::string username;
  std::string secret;
  std::string privateKey;
  std::string passphrase;
};

std::string Ask(const std::string& label, bool required, const std::string& def = "") {
  cmdutil::PromptInput in;
  in.Label = label;
  in.Required = required;
  in.Default = def;
  return cmdutil::PromptGetInput(in);
}

std::string AskHidden(const std::string& label, bool required) {
  cmdutil::PromptInput in;
  in.Label = label;
  in.Required = required;
  return cmdutil::PromptGetSecret(in);
}

// Writes to standard error, apart from the result messages on standard output. The URL is redacted
// because a stored configuration may not have passed CheckRepositoryURL. A reference is shown in
// preference to a commit.
void PrintOrigin(const git::GitRepoConfig& origin) {
  std::cerr << Sprintf("Remote Repository: %s\n", nethttp::RedactURL(origin.URL));
  if (!origin.Reference.empty()) {
    std::cerr << Sprintf("Git Reference: %s\n\n", origin.Reference);
  } else {
    std::cerr << Sprintf("Git Commit Hash: %s\n\n", origin.Commit);
  }
}

// A password inside the repository URL would travel in the service's
// non-secret records and be shown wherever they are: refused, before
// anything is sent. A URL with only a user name is fine.
Error CheckRepositoryURL(const std::string& url) {
  if (!nethttp::HasPassword(url)) return {};
  return Error::New(
      "the repository URL holds a password, which would be stored and shown in the clear: give HTTPS credentials "
      "with --username (-u) and --password-stdin (-p), or an SSH key with --key-file (-k)");
}

// The path of the project's Rego directory relative to its root.
Result<std::string> RepositoryPath() {
  // With the project root at /p and the Rego directory at /p/policy the result is "policy".
  // ConfigureGit stores this path and UpdateGitReference compares against it, so both must get it
  // here.
  auto rel = fsops::Rel(config::Get("projectRoot"), config::GetRegoPath());
  if (!rel.ok()) return Errorf("could not find the relative git path: %w", rel.error());
  return *rel;
}

}  // namespace

// Tells a failed request apart from an answer that cannot be decoded, so the message shows whether
// the service was reached.
Result<systems::SystemConfig> ReadSystem(const std::string& id) {
  auto body = api::GlobalClient().GetSystem(id, false);
  if (!body.ok()) return Errorf("unable to connect with system %s: %w", id, body.error());
  systems::SystemsGetResponse resp;
  if (Error err = json::Unmarshal(std::string_view(*body), &resp)) {
    return Errorf("unable to read system configuration: %w", api::AnswerShape(err));
  }
  return std::move(resp.Result);
}

Result<systems::SystemConfig> getSystem() { return ReadSystem(config::Get("system")); }

// Settles which commit or reference is deployed and writes it into record.Origin, which the caller
// must have set, as it is dereferenced unchecked. Setting one of Commit and Reference clears the
// other, so a value from an earlier configuration cannot linger beside the new one. With no choice
// made and no terminal, the origin is left as it came.
Error gatherSyncSettings(git::SourceControlConfig& record, GitSettings& settings) {
  // Asks only when no flag made the choice already. The answer goes into settings, so the prompted
  // and the flagged case share the code below.
  if (!settings.Auto && settings.Commit.empty() && settings.Branch.empty() && settings.Tag.empty() &&
      settings.IsTerminal) {
    std::string style =
        cmdutil::PromptGetSelect("How would you like to sync your policies?", {"Commit", "Branch", "Tag"}, std::nullopt, "");
    if (style == "Tag") {
      settings.Tag = Ask("Git tag", true);
    } else if (style == "Branch") {
      settings.Branch = Ask("Git branch (e.g. main)", true);
    } else if (style == "Commit") {
      auto head = cmdutil::GitCurrentHead(".");
      // Failing to read HEAD is no error here: the prompt then merely has no default. With Auto
      // below, the same failure ends the command, since there is nobody to ask.
      settings.Commit = head.ok() ? Ask("Git commit hash (default: current HEAD)", false, *head)
                                  : Ask("Git commit hash", false);
    } else {
      return Errorf("not sure how you got here, but your git sync style %q is unknown", style);
    }
  }
  git::GitRepoConfig& origin = *record.Origin;
  // The order of the branches is the precedence: Auto, then commit, branch and tag. If both a
  // commit and a branch are set, the commit is used.
  if (settings.Auto) {
    auto head = cmdutil::GitCurrentHead(".");
    if (!head.ok()) return Errorf("unable to automatically detect the current HEAD: %w", head.error());
    std::cout << Sprintf("Using current git head %s\n", EscapeTerminal(*head)) << std::flush;
    origin.Commit = *head;
    origin.Reference.clear();
  } else if (!settings.Commit.empty()) {
    origin.Commit = settings.Commit;
    origin.Reference.clear();
  } else if (!settings.Branch.empty()) {
    // The branch is stored as a full reference with a leading slash: "main" becomes
    // "/refs/heads/main". Tags get the same form under "/refs/tags/".
    origin.Reference = "/refs/heads/" + settings.Branch;
    origin.Commit.clear();
  } else if (!settings.Tag.empty()) {
    origin.Reference = "/refs/tags/" + settings.Tag;
    origin.Commit.clear();
  }
  return {};
}

// Stores the value and returns only its id, which is what the git configuration holds in place of
// the credential. The pattern takes the system id as its one argument: "systems/%s/git" for system
// abc gives "systems/abc/git".
Result<std::string> writeSecret(const std::string& pattern, const std::string& systemId, const std::string& name,
                                const std::string& value) {
  std::string id = Sprintf(pattern, systemId);
  Error err = api::GlobalClient().CreateSecret(id, name, "", value);
  if (err) return err;
  return id;
}

// Deletion is best effort and never changes the outcome of the caller. A 404 counts as done,
// because a temporary secret may never have been stored; any other failure only prints a warning.
void deleteSecret(const std::string& id) {
  Error err = api::GlobalClient().DeleteSecret(id);
  if (!err) return;
  const api::ApiError* apiErr = As<api::ApiError>(err);
  if (apiErr != nullptr && apiErr->StatusCode == 404) return;
  std::cerr << Sprintf("Warning: unable to delete previous secret %s: %s\n", id, err.Message());
}

// Stores the credentials under temporary ids, lets the service check the repository with them, and
// removes them again, so failed credentials do not replace the ones in use. On return origin still
// names the temporary ids; writeGitConfig must follow to put the lasting ones in their place.
Error validateGitConfig(git::GitRepoConfig& origin, const Credentials& creds) {
  // Every temporary secret asked for is deleted again, whatever happens:
  // one whose write failed may have been stored all the same.
  std::vector<std::string> temps;
  Error err;
  // Reports failure through the captured err and returns the id in either case. Callers look at
  // err before the next write, or a later failure would replace the first one.
  auto write = [&](const std::string& pattern, const std::string& name, const std::string& value,
                   const char* failure) -> std::string {
    std::string id = Sprintf(pattern, creds.systemId);
    temps.push_back(id);
    if (Error e = api::GlobalClient().CreateSecret(id, name, "", value)) err = Errorf(failure, e);
    return id;
  };
  if (creds.kind == "ssh") {
    std::string key = write("systems/%s/git/ssh/key-temp", "", creds.privateKey, "could not create key secret: %w");
    origin.SSHCredentials = git::SSHCredentials{key, ""};
    if (!err && !creds.passphrase.empty()) {
      origin.SSHCredentials->Passphrase = write("systems/%s/git/ssh/passphrase-temp", "", creds.passphrase,
                                                "could not create passphrase secret: %w");
    }
  } else {
    origin.Credentials = write("systems/%s/git-temp", creds.username, creds.secret, "could not create key secret: %w");
  }
  // The service is asked only when each secret was stored. The clean-up after it runs on both
  // outcomes and leaves err untouched.
  if (!err) err = api::GlobalClient().ValidateSourceControl(origin);
  for (auto it = temps.rbegin(); it != temps.rend(); ++it) deleteSecret(*it);
  return err;
}

// The order matters: new secrets are written first, then the system is updated to name them, and
// only then are the obsolete ones deleted. If a step fails before the deletion, the secrets
// gathered as obsolete are still there for the configuration that names them.
Error writeGitConfig(git::SourceControlConfig& record, const Credentials& creds, systems::SystemConfig& system) {
  std::vector<std::string> obsolete;
  const auto& current = system.SystemParameters.SourceControl;
  if (current && current->Origin) {
    const git::GitRepoConfig& old = *current->Origin;
    // Gathers just the secrets of the other kind. Going from SSH to HTTPS, for example, marks the
    // key and, if there is one, the passphrase. The ids are copied as strings because assigning
    // the new record further down overwrites what current and old refer to.
    if (creds.kind == "ssh") {
      if (!old.Credentials.empty()) obsolete.push_back(old.Credentials);
    } else if (old.SSHCredentials) {
      if (!old.SSHCredentials->PrivateKey.empty()) obsolete.push_back(old.SSHCredentials->PrivateKey);
      if (!old.SSHCredentials->Passphrase.empty()) obsolete.push_back(old.SSHCredentials->Passphrase);
    }
  }
  git::GitRepoConfig& origin = *record.Origin;
  if (creds.kind == "ssh") {
    auto key = writeSecret("systems/%s/git/ssh/key", creds.systemId, "", creds.privateKey);
    if (!key.ok()) return Errorf("could not create key secret: %w", key.error());
    // Replaces the whole credentials object, so a temporary passphrase id left by
    // validateGitConfig goes away with the temporary key id.
    origin.SSHCredentials = git::SSHCredentials{*key, ""};
    if (!creds.passphrase.empty()) {
      auto pass = writeSecret("systems/%s/git/ssh/passphrase", creds.systemId, "", creds.passphrase);
      if (!pass.ok()) return Errorf("could not create passphrase secret: %w", pass.error());
      origin.SSHCredentials->Passphrase = *pass;
    }
  } else {
    auto id = writeSecret("systems/%s/git", creds.systemId, creds.username, creds.secret);
    if (!id.ok()) return Errorf("could not create key secret: %w", id.error());
    origin.Credentials = *id;
  }
  // The system's full parameters are sent back, not just the git part, so the settings read by
  // getSystem are carried along. An encoding failure takes the same error path as a failed update.
  system.SystemParameters.SourceControl = record;
  auto body = api::EncodeBody(system.SystemParameters);
  Error err = body.ok() ? api::GlobalClient().UpdateSystem(system.Id, *body) : body.error();
  if (err) return Errorf("could not update system %s: %w", system.Id, err);
  std::cout << Sprintf("Your system has been successfully configured for git deployment with %s\n",
                       EscapeTerminal(origin.URL))
            << std::flush;
  for (const std::string& id : obsolete) deleteSecret(id);
  return {};
}

// Collects URL, credentials and reference, tries them out through validateGitConfig and stores
// them through writeGitConfig. Until the trial nothing is changed on the service, so an early
// return leaves the system as it was. Keeping an existing configuration counts as success, not as
// an error.
Error ConfigureGit(bool force, GitSettings settings) {
  // Checked before the first request. A URL typed at the prompt arrives later and needs its own
  // check there.
  TARQO_RETURN_IF_ERROR(CheckRepositoryURL(settings.Repository));
  TARQO_ASSIGN_OR_RETURN(systems::SystemConfig system, getSystem());
  git::SourceControlConfig record;
  record.Origin = git::GitRepoConfig{};
  git::GitRepoConfig& origin = *record.Origin;
  origin.URL = settings.Repository;
  Credentials creds{"", system.Id, settings.Username, settings.Secret, "", ""};

  const auto& current = system.SystemParameters.SourceControl;
  if (current && current->Origin && !force) {
    std::cerr << "This system appears to already be configured for git integration\n";
    PrintOrigin(*current->Origin);
    // Without a terminal nobody can confirm, so the existing configuration stays unless force was
    // given.
    if (!settings.IsTerminal) {
      std::cerr << "The git configuration was not overwritten: use --force (-f) to overwrite it\n";
      return {};
    }
    if (!cmdutil::PromptGetConfirm("Do you want to overwrite this configuration")) {
      std::cerr << "Git configuration was not overwritten\n";
      return {};
    }
  }
  if (origin.URL.empty() && settings.IsTerminal) {
    origin.URL = Ask("Git remote URL", true);
    TARQO_RETURN_IF_ERROR(CheckRepositoryURL(origin.URL));
  }
  if (origin.URL.rfind("https://", 0) == 0) {
    creds.kind = "https";
    if (creds.username.empty() && settings.IsTerminal) creds.username = Ask("Git username", true);
    if (creds.secret.empty() && settings.IsTerminal) {
      creds.secret = AskHidden("Git secret (access token or password)", true);
    }
  } else if (origin.URL.rfind("git@", 0) == 0) {
    creds.kind = "ssh";
    std::string keyPath = settings.KeyPath;
    if (keyPath.empty() && settings.IsTerminal) keyPath = Ask("SSH Private Key File Path", true);
    auto key = ReadFile(CleanPath(keyPath));
    if (!key.ok()) return Errorf("could not read key file: %w", key.error());
    creds.privateKey = std::move(*key);
    // For SSH the secret read from standard input is the key's passphrase. It takes precedence
    // over SkipPassphrase, which only suppresses the question.
    if (!settings.Secret.empty()) {
      creds.passphrase = settings.Secret;
    } else if (!settings.SkipPassphrase && settings.IsTerminal) {
      creds.passphrase = AskHidden("SSH Key Passphrase (optional)", false);
    }
  } else {
    return Error::New("[repository-url] must be a valid git remote address starting with git@ or https://");
  }
  if (Error err = gatherSyncSettings(record, settings)) return Errorf("could not configure git: %w", err);
  // Set before the trial, because the service is given the whole origin to validate, path
  // included.
  TARQO_ASSIGN_OR_RETURN(origin.Path, RepositoryPath());
  if (Error err = validateGitConfig(origin, creds)) return Errorf("invalid git config: %w", err);
  return writeGitConfig(record, creds, system);
}

// Changes only the commit or reference of the stored configuration. No secrets are written: the
// origin read from the service already names them, and the validation uses those.
Error UpdateGitReference(GitSettings settings) {
  TARQO_ASSIGN_OR_RETURN(systems::SystemConfig system, getSystem());
  // A reference into system, not a copy: what gatherSyncSettings changes through it is what gets
  // encoded and sent below.
  auto& current = system.SystemParameters.SourceControl;
  if (!current || !current->Origin) {
    return Error::New(
        "git deployment is not configured\n\nTo configure it run 'tarqo link config git' without the '--update-ref' flag");
  }
  TARQO_ASSIGN_OR_RETURN(std::string path, RepositoryPath());
  // This function never rewrites the stored path, so a policy directory moved since the setup
  // would still be deployed from its old place. The user has to correct it or configure git anew.
  if (path != current->Origin->Path) {
    return Errorf(cmd::lineFmt("", "", R"(path mismatch

			configured path: %s
			actual path:     %s

			Correct your path or reconfigure git before updating your git reference

			Maybe try running 'tarqo link config git' without the '--update-ref' flag
			)"),
                  current->Origin->Path, path);
  }
  std::cout << "Updating your git reference\n" << std::flush;
  if (Error err = gatherSyncSettings(*current, settings)) return Errorf("could not gather git reference settings: %w", err);
  if (Error err = api::GlobalClient().ValidateSourceControl(*current->Origin)) {
    return Errorf("could not validate your publish settings: %w", err);
  }
  auto body = api::EncodeBody(system.SystemParameters);
  Error err = body.ok() ? api::GlobalClient().UpdateSystem(system.Id, *body) : body.error();
  if (err) return Errorf("could not update system %s: %w", system.Id, err);
  std::cout << "Your git reference has been successfully updated!\n" << std::flush;
  return {};
}

namespace {

// One line of standard input, without its line end; the input must have one.
Result<std::string> ReadPasswordLine() {
  std::string line;
  while (true) {
    char c;
    // Reads byte by byte, so nothing after the line end is taken from standard input.
    ssize_t n = read(0, &c, 1);
    // A signal that interrupts the read is no failure; the same byte is asked for again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fsops::PathError("read", "/dev/stdin", errno);
    // Input that ends before a newline is an error even when characters were read: "abc" without a
    // line end gives end of file, not "abc". A bare newline gives an empty string.
    if (n == 0) return ErrEOF();
    if (c == '\n') return line;
    line += c;
  }
}

}  // namespace

std::unique_ptr<cmdline::Command> CmdConfigGit() {
  struct Options {
    bool force = false, passwordStdin = false, skipPassphrase = false, updateRef = false, autoHead = false;
    std::string repository, username, keyFile, commit, branch, tag;
  };
  // Shared ownership keeps the options alive after this function returns: the flags write into
  // them through raw pointers at parse time, and the copy of the pointer in Run holds them until
  // the command is destroyed.
  auto o = std::make_shared<Options>();
  auto c = std::make_unique<cmdline::Command>();
  c->Use = "git [repository-url]";
  c->Short = "Set up or modify git configuration for a Tarqo Link project";
  c->Flags().Bool(&o->force, "force", "f", false, "force an overwrite of git settings if they already exist");
  c->Flags().String(&o->repository, "repository", "r", "", "git remote repository URL");
  c->Flags().String(&o->username, "username", "u", "", "username used for HTTPS repository access");
  c->Flags().Bool(&o->passwordStdin, "password-stdin", "p", false,
                  "take the password or SSH passphrase from stdin instead of prompting for it");
  c->Flags().String(&o->keyFile, "key-file", "k", "",
                    "location of the file containing your private key used for SSH repository access");
  c->Flags().Bool(&o->skipPassphrase, "skip-passphrase", "s", false,
                  "skips asking for a passphrase for the SSH key and assumes there is none");
  c->Flags().Bool(&o->updateRef, "update-ref", "d", false,
                  "update the deployed git reference only -- when true, repository url and credential values are "
                  "ignored");
  c->Flags().Bool(&o->autoHead, "auto", "a", false,
                  "automatically detect the current commit and use it for the configuration");
  c->Flags().String(&o->commit, "commit", "c", "",
                    "a specific commit hash to use for configuration (mutually exclusive with '-b' and '-t')");
  c->Flags().String(&o->branch, "branch", "b", "",
                    "a branch name to use for configuration (mutually exclusive with '-c' and '-t')");
  c->Flags().String(&o->tag, "tag", "t", "",
                    "a tag name to use for configuration (mutually exclusive with '-b' and '-c')");
  c->Run = [o](cmdline::Command&, const cmdline::Args& args) -> Error {
    GitSettings s;
    s.Repository = o->repository;
    s.Username = o->username;
    s.KeyPath = o->keyFile;
    s.SkipPassphrase = o->skipPassphrase;
    s.Auto = o->autoHead;
    s.Commit = o->commit;
    s.Branch = o->branch;
    s.Tag = o->tag;
    // Handled before the repository argument and standard input are looked at, so neither is used
    // in an update and --password-stdin reads nothing.
    if (o->updateRef) {
      // Only the reference is asked for here, and only on a terminal.
      s.IsTerminal = isatty(0) != 0;
      return UpdateGitReference(s);
    }
    // The flag wins: with both given, the argument is ignored and the warning is not printed.
    if (s.Repository.empty() && !args.empty()) {
      s.Repository = args[0];
      std::cerr << "Warning: Use of the repository-url argument is deprecated and will be removed in a future "
                   "version. Use the '--repository' flag instead.\n";
    }
    if (o->passwordStdin) {
      auto line = ReadPasswordLine();
      if (!line.ok()) return Errorf("could not read password from stdin: %w", line.error());
      s.Secret = std::move(*line);
      // Standard input has served for the password, so it cannot answer prompts as well. Whatever
      // else is needed must come from flags, including --force when a configuration exists.
      s.IsTerminal = false;
    }
    return ConfigureGit(o->force, s);
  };
  return c;
}

}  // namespace tarqo::link
