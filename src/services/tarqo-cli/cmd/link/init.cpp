// link init: the working directory becomes a project linked to a new or an
// existing system of the service.
#include <chrono>
#include <iostream>
#include <thread>

#include "apis/systems/v1/systems.h"
#include "json/record.h"
#include "services/tarqo-cli/api/client.h"
#include "services/tarqo-cli/api/inputs.h"
#include "services/tarqo-cli/cmd/cmdutil/helpers.h"
#include "services/tarqo-cli/cmd/link/config/config.h"
#include "services/tarqo-cli/cmd/link/content/bundle.h"
#include "services/tarqo-cli/cmd/link/content/files.h"
#include "services/tarqo-cli/cmd/link/content/types.h"
#include "services/tarqo-cli/cmd/link/internal.h"
#include "utils/confined.h"
#include "utils/ferrors/ferrors.h"
#include "utils/fsops.h"
#include "utils/regexp.h"
#include "utils/sprintf.h"
#include "utils/time/backoff.h"
#include "yaml/yaml.h"

namespace tarqo::link {

namespace systems = apis::systems::v1;

// Hands out a reference to one process-wide function object, so an assignment through it changes
// the later pauses of every caller. The object is allocated once and never freed, so it stays
// usable while static objects are destroyed at exit.
std::function<void(Duration)>& Sleep() {
  static auto* f = new std::function<void(Duration)>([](Duration d) {
    std::this_thread::sleep_for(std::chrono::nanoseconds(d.Nanoseconds()));
  });
  return *f;
}

namespace {

// Upper bound of each wait loop below. Attempt 0 goes ahead without a pause, so a wait that uses
// up its attempts makes 12 tries with 11 pauses between them.
constexpr int kAttempts = 12;

// What the run knows about the project, first from the flags and then from the prompts in RunInit.
// An empty string means the value is still to be asked for. When both type fields are set,
// systemType wins over type, for a new system and for an existing one.
struct InitOptions {
  bool create = false, existing = false, skipGit = false;
  std::string name, type, systemType, path, format;
};

// Called at the head of a wait loop with the number of the attempt about to start. Backoff gives
// no wait for attempt 0, so a loop pauses only after a try that did not settle it.
void Pause(int attempt) {
  Duration d = Backoff(attempt);
  if (d.Nanoseconds() > 0) Sleep()(d);
}

// Creates the system and waits in stages: until it reports ready and, for envoy only, until a
// first bundle exists and until its revision changes after the test policies are uploaded. Fills
// *entry before anything is sent and returns the id of the new system.
Result<std::string> CreateNewSystem(const InitOptions& o, const std::vector<content::SystemTypeLinkWithInfo>& list,
                                    content::SystemTypeLinkWithInfo* entry) {
  // The type is resolved first, so an unknown one fails before a system is created.
  auto found = o.systemType.empty() ? content::SystemTypeByName(list, o.type)
                                    : content::SystemTypeByTypeName(list, o.systemType);
  if (!found.ok()) return Errorf("could not get system type: %w", found.error());
  *entry = *found;
  api::CreateSystemInput in;
  in.Name = o.name;
  // The request carries the full type name whichever flag chose the entry, so a project given as
  // envoy may be sent as template.envoy:2.1.
  in.Type = entry->Info.TypeName;
  auto body = api::GlobalClient().CreateSystem(in);
  if (!body.ok()) return Errorf("unable to connect with system %s: %w", config::Get("system"), body.error());
  systems::SystemsPostResponse created;
  if (Error err = json::Unmarshal(std::string_view(*body), &created)) {
    return Errorf("unable to read system configuration: %w", api::AnswerShape(err));
  }
  // Without an id every later request would name no system (and read the
  // list of all systems instead).
  if (Error err = api::CheckNewSystemId(*body, o.name)) return err;
  const std::string id = created.Result.Id;

  // Running out of attempts is not an error here: a system that never reports "Ready" is used as
  // it is. A failed read, by contrast, ends the run at once.
  for (int attempt = 0; attempt < kAttempts; attempt++) {
    Pause(attempt);
    TARQO_ASSIGN_OR_RETURN(systems::SystemConfig system, ReadSystem(id));
    if (system.Status == "Ready") break;
  }
  if (entry->Link.Name != "envoy") return id;

  // Stays empty until a bundle is found, which also ends the loop below. Its revision is the
  // baseline for the wait after the upload, so it must be taken before the test policies are put.
  std::optional<apis::systems::v1::Bundle> initial;
  Error last;
  // Any failure to find a bundle is retried, since a fresh system may not have one yet. Only the
  // last error is kept, and it is reported when all attempts fail.
  for (int attempt = 0; attempt < kAttempts && !initial; attempt++) {
    Pause(attempt);
    auto b = content::FindLatestBundle(id);
    if (b.ok()) initial = *b;
    else last = b.error();
  }
  if (!initial) return Errorf("unable to find the initial bundle: %w", last);

  // The upload is keyed by file name without its directory: a file a/b.rego is sent as b.rego. Two
  // files with the same base name would collapse into one entry, so base names must be unique
  // among the test policies.
  std::map<std::string, std::string> modules;
  for (const auto& [file, text] : content::EnvoyTestPolicies()) modules[fsops::Base(file)] = text;
  if (auto put = api::GlobalClient().PutSystemPolicy(id, "test", modules); !put.ok()) {
    return Errorf("unable to add test policies to the system: %w", put.error());
  }
  // A revision other than the baseline means the service has built a new bundle: with r1 before
  // the upload, the loop goes on while it reads r1 and stops at r2. If the revision never changes,
  // the id is returned all the same.
  for (int attempt = 0; attempt < kAttempts; attempt++) {
    Pause(attempt);
    auto b = content::FindLatestBundle(id);
    // A bundle was found before the upload, so failing to find one now is an error and is not
    // retried.
    if (!b.ok()) return Errorf("unable to find the current bundle: %w", b.error());
    if (b->Revision != initial->Revision) break;
  }
  return id;
}

// Looks the system up by name, then picks the one whose type fits the flags or the answers. It
// only reads from the service. On success it fills *entry with the matching type and returns the
// id; a system that already has a git origin is turned away unless git is skipped.
Result<std::string> FindExistingSystem(const InitOptions& o, const std::vector<content::SystemTypeLinkWithInfo>& list,
                                       content::SystemTypeLinkWithInfo* entry) {
  // The name is quoted and anchored so that it matches as a whole: a.b becomes ^a\.b$, which
  // matches neither axb nor a.b2.
  auto body = api::GlobalClient().ListSystems("^" + tarqo::regexp::QuoteMeta(o.name) + "$", "", false, true, true, true, true);
  if (!body.ok()) return Errorf("unable to connect with system %s: %w", config::Get("system"), body.error());
  systems::SystemsListResponse resp;
  if (Error err = json::Unmarshal(std::string_view(*body), &resp)) {
    return Errorf("unable to read system list response: %w", api::AnswerShape(err));
  }
  if (resp.Result.empty()) return Errorf("could not find an existing system named %q", o.name);
  content::LinkedSystem linked;
  Error err;
  // With a full type name, the type is resolved first and the systems are then matched against it.
  // With a short name, one call finds both the system and its type. Either way, linked is complete
  // only when err is empty.
  if (!o.systemType.empty()) {
    auto found = content::SystemTypeByTypeName(list, o.systemType);
    if (!found.ok()) return Errorf("could not get system type: %w", found.error());
    linked.Type = *found;
    err = content::SystemBySystemType(resp.Result, linked);
  } else if (auto found = content::SystemByTypeName(resp.Result, list, o.type); found.ok()) {
    linked = *found;
  } else {
    err = found.error();
  }
  if (err) return Errorf("no valid systems named %q found: %w", o.name, err);
  const auto& sc = linked.System.SystemParameters.SourceControl;
  // Stops here, before any project file is written, because the later git step would meet a
  // configuration that is already there. With --skip-git that step does not run, so the system can
  // be linked as it stands.
  if (sc && sc->Origin && !o.skipGit) {
    std::cerr << Sprintf("%s(%s) is already configured for git integration\n", o.name, linked.System.Id)
              << Sprintf("Remote Repository: %s\n", nethttp::RedactURL(sc->Origin->URL));
    // A reference, when there is one, is shown in preference to a commit.
    if (!sc->Origin->Reference.empty()) {
      std::cerr << Sprintf("Git Reference: %s\n\n", sc->Origin->Reference);
    } else {
      std::cerr << Sprintf("Git Commit Hash: %s\n\n", sc->Origin->Commit);
    }
    return Error::New(
        "To reuse your existing git configuration, re-run this command as 'tarqo link init --skip-git'.\n"
        "To modify your existing git configuration with Tarqo Link, first run 'tarqo link init --skip-git' then run "
        "'tarqo link config git'.");
  }
  *entry = linked.Type;
  return linked.System.Id;
}

// A format that seeds and builds the sources.
Error CheckFormat(const std::string& format) {
  // The comparison is exact, so "Rego" or "yml" is refused.
  if (format == "rego" || format == "yaml") return {};
  return Errorf("invalid format %q: must be \"rego\" or \"yaml\"", format);
}

// The flags that give the values the run would ask for, in the order it
// would ask.
std::vector<std::string> UnansweredFlags(const InitOptions& o) {
  // Each test mirrors the condition of a prompt in RunInit, so a new prompt there needs its flag
  // here. With only --create and --name given and the YAML format off, the result is --type,
  // --path and --skip-git.
  std::vector<std::string> flags;
  if (!o.create && !o.existing) flags.push_back("--create or --existing");
  if (o.name.empty()) flags.push_back("--name");
  if (o.type.empty() && o.systemType.empty()) flags.push_back("--type");
  if (ExperimentalYAML() && o.format.empty()) flags.push_back("--format");
  if (o.path.empty()) flags.push_back("--path");
  if (!o.skipGit) flags.push_back("--skip-git");
  return flags;
}

// Runs in an order that keeps failures cheap: local checks, then questions, then the system on the
// service, then the project file, the bundle, the sources and the build. The options are taken by
// value, so the answers filled in here do not reach the flags' own storage.
Error RunInit(InitOptions o) {
  // A project there would be the user configuration file, and never found.
  auto wd = fsops::Getwd();
  if (!wd.ok()) return Errorf("could not get the current working directory: %w", wd.error());
  if (config::IsHomeDir(*wd)) {
    return Error::New(
        "cannot initialize a project in the home directory: its .tarqo/config is the user configuration; run "
        "'tarqo link init' in the project's own directory");
  }
  // Relative to the working directory itself. The project file is written well before the last
  // step, so a run that failed after that point also leads here next time.
  if (fsops::Exists("./.tarqo/config")) {
    return Error::New(
        "a tarqo link config file was found. If you would like to start over, remove the .tarqo directory and run "
        "'tarqo link init' again");
  }
  // Wrong values given as flags fail before anything is asked, created or written.
  if (ExperimentalYAML() && !o.format.empty()) TARQO_RETURN_IF_ERROR(CheckFormat(o.format));
  if (!o.path.empty()) TARQO_RETURN_IF_ERROR(config::CheckPolicyPath(*wd, o.path));
  // Without a terminal nothing can be asked: say which flags are missing
  // before anything is printed or created.
  if (!cmdutil::StdinIsTerminal()) {
    // Flags that answer every question let the run go on without a terminal. --skip-git must be
    // among them, because the git question comes near the end, long after the system exists.
    if (std::vector<std::string> flags = UnansweredFlags(o); !flags.empty()) return cmdutil::ErrNoTerminal(flags);
  }
  std::cout << "Welcome to Tarqo Link! Let's get you started...\n" << std::flush;
  // Fetched before the questions because it supplies the choices for the project type, and both
  // system lookups resolve the type against it.
  auto list = content::SupportedSystemTypesWithInfo();
  if (!list.ok()) return Errorf("could not request system types from Tarqo Orrim: %w", list.error());

  if (o.create && o.existing) {
    return Error::New(
        "both the 'new' and 'existing' options were provided, but only one is allowed when initializing Tarqo Link");
  }
  bool existing = o.existing;
  if (!o.create && !o.existing) {
    existing = cmdutil::PromptGetSelect("Do you want to create a new Tarqo Orrim system, or connect with an existing one?",
                                        {"New", "Existing"}, std::nullopt, "") == "Existing";
  }
  if (o.name.empty()) {
    cmdutil::PromptInput in;
    in.Label = std::string("What is the name of your project?") +
               (existing ? " (this must match your existing system name)" : "");
    in.Required = true;
    o.name = cmdutil::PromptGetInput(in);
  }
  if (o.type.empty() && o.systemType.empty()) {
    // Maps the title shown to the name stored in o.type. Titles act as keys, so of two types with
    // the same title only the later one could be chosen.
    std::map<std::string, std::string> titles;
    for (const auto& e : *list) titles[e.Info.SystemType.Title] = e.Link.Name;
    o.type = cmdutil::PromptGetSelect("What kind of project is this?", {}, titles, "");
  }
  // Without the experimental format there is no question and no flag for it, and the project is
  // always Rego.
  if (!ExperimentalYAML()) {
    o.format = "rego";
  } else if (o.format.empty()) {
    o.format = cmdutil::PromptGetSelect("How would you like to author your policies?", {},
                                        std::map<std::string, std::string>{{"Rego", "rego"}, {"Yaml", "yaml"}}, "");
  }
  if (o.path.empty()) {
    cmdutil::PromptInput in;
    in.Label = "Where should policies be stored in your project?";
    in.Default = "authorization";
    // The root is copied into the lambda, so the check does not depend on a local variable. An
    // empty answer stands for the default and is checked as "authorization".
    in.Validate = [root = *wd](const std::string& answer) {
      return config::CheckPolicyPath(root, answer.empty() ? "authorization" : answer);
    };
    o.path = cmdutil::PromptGetInput(in);
  }
  // Checked again whatever the source of the values, as the last gate before a system is created
  // or a directory is made from the path.
  TARQO_RETURN_IF_ERROR(config::CheckPolicyPath(*wd, o.path));
  TARQO_RETURN_IF_ERROR(CheckFormat(o.format));

  content::SystemTypeLinkWithInfo entry;
  // The first step that can change something on the service. Once a new system is created, a later
  // error ends the run but does not remove that system.
  auto id = existing ? FindExistingSystem(o, *list, &entry) : CreateNewSystem(o, *list, &entry);
  if (!id.ok()) return id.error();

  config::ConfigFile file;
  file.ConfigVersion = "1.0";
  file.Name = o.name;
  file.System = *id;
  file.Kind = entry.Link.Name;
  file.ProjectFormat = o.format;
  file.PolicyPath = o.path;
  // A type without a row in the supported list leaves the log columns at their default.
  if (const content::SystemTypeLink* row = content::FindSupportedSystemType(entry.Link.Name)) {
    file.LogColumns = row->LogColumns;
  }
  auto value = json::New(file);
  if (!value.ok()) return Errorf("failed to marshal configuration: %w", value.error());
  auto configPath = fsops::Abs("./.tarqo/config");
  if (!configPath.ok()) return Errorf("could not resolve the absolute path for the config file: %w", configPath.error());
  // Below the project, never through a link (a cloned .tarqo may be one).
  auto project = ConfinedDir::Open(*wd, LinksBelow::Refuse);
  if (!project.ok()) return Errorf("could not write the config file to disk: %w", project.error());
  // Written before the bundle is fetched, because LoadLinkConfig just below has to find it and the
  // build depends on the project format it records.
  if (Error err = content::WriteFile(*project, ".tarqo/config", yaml::Marshal(*value))) {
    return Errorf("could not write the config file to disk: %w", err);
  }
  if (Error err = config::LoadLinkConfig()) {
    return Errorf("your system was created, but we failed to initialize Tarqo Link: %w", err);
  }

  // The policy path holds two trees: with "authorization", the service's copy lies in
  // authorization/bundle and the user's sources in authorization/src. The first is listed in the
  // .gitignore file, the second is what the user edits.
  const std::string bundleDir = fsops::Join(o.path, "bundle");
  Error synced;
  for (int attempt = 0; attempt < kAttempts; attempt++) {
    Pause(attempt);
    synced = content::SyncBundles(*id, bundleDir, true);
    // Only a bundle that does not exist yet is worth another try. Success and any other error,
    // such as a failed download, leave the loop at once.
    if (!synced || !As<content::BundleNotFoundError>(synced)) break;
  }
  if (synced) return Errorf("unable to sync sync bundle from Tarqo Orrim: %w", synced);
  if (Error err = content::AddBundleToGitignore(*wd, fsops::Join(o.path, ".gitignore"))) {
    return Errorf("unable to write gitignore file: %w", err);
  }
  // The user's own sources are never replaced: files already there are left
  // as they are and named, and a link below src is never written through.
  // A bundle with nothing under the policy path leaves the project's
  // sources empty, as for a new system; the build walks them.
  const std::string srcDir = fsops::Join(o.path, "src");
  if (Error err = fsops::MkdirAll(srcDir, 0755)) return Errorf("could not create %q: %w", srcDir, err);
  auto src = ConfinedDir::Open(srcDir, LinksBelow::Refuse);
  if (!src.ok()) return Errorf("could not create %q: %w", srcDir, src.error());
  std::vector<std::string> kept;
  if (o.format == "rego") {
    // A Rego project starts from the files of the synced bundle that pass the filter for its
    // system type. Names of files left alone are collected in kept.
    if (Error err =
            content::CopyFiles(bundleDir, *src, content::SystemTypeFilesFilter(entry.Link.Name), nullptr, &kept)) {
      return Errorf("could not copy files: %w", err);
    }
  } else {
    // A YAML project starts from the built-in documents instead, because the bundle holds Rego and
    // not the YAML it could be built from.
    for (const auto& [name, text] : content::YamlStarterFiles()) {
      if (auto abs = fsops::Abs(fsops::Join(srcDir, name)); !abs.ok()) {
        return Errorf("could not get the absolute path for %q: %w", name, abs.error());
      }
      if (Error err = content::WriteNewFile(*src, name, text, &kept)) {
        return Errorf("could not write yaml file: %w", err);
      }
    }
  }
  for (const std::string& path : kept) {
    std::cerr << Sprintf("Warning: %s already exists with other content: your file is kept as it is\n", path);
  }
  // The build must come before the update: for a YAML project it produces the Rego that the update
  // then copies over the local bundle. For a Rego project it does nothing.
  if (Error err = RunBuild(true)) return Errorf("could not run build: %w", err);
  if (Error err = UpdateBundleFromLocal(true)) return Errorf("unable to update bundle from local sources: %w", err);
  if (!o.skipGit) {
    std::string when = cmdutil::PromptGetSelect("Do you want to set up git integration now or later?",
                                                {"Now", "Later"}, std::nullopt, "");
    if (when == "Now") {
      // Without a terminal, this point is reached only with --skip-git set, so here questions may
      // be asked. The other settings stay empty for ConfigureGit to gather.
      GitSettings settings;
      settings.IsTerminal = true;
      if (Error err = ConfigureGit(false, settings)) {
        return Errorf(
            "your system was created successfully, but there was an error configuring git: %w. To try again run "
            "'tarqo link config git'",
            err);
      }
    } else {
      std::cout << "No problem. FYI -- you'll need to set up git with 'tarqo link config git' before you can "
                   "deploy.\n";
    }
  }
  std::cout << "\nYou're all set, happy policy authoring!\n" << std::flush;
  return {};
}

}  // namespace

// The flags write through raw pointers into the shared options, and the Run lambda holds a
// reference to them, so they live as long as the command can run.
std::unique_ptr<cmdline::Command> CmdInit() {
  auto o = std::make_shared<InitOptions>();
  auto c = std::make_unique<cmdline::Command>();
  c->Use = "init";
  c->Short = "Initialize a new Tarqo Link project connecting to a new or existing Tarqo Orrim system";
  c->Flags().Bool(&o->create, "create", "c", false,
                  "whether or not to create a new Tarqo Orrim system (mutually exclusive with '-e')");
  c->Flags().Bool(&o->existing, "existing", "e", false,
                  "whether or not to connect with and existing Tarqo Orrim system (mutually exclusive with '-c')");
  c->Flags().String(&o->name, "name", "n", "",
                    "name of the managed system (must match a system in Tarqo Orrim if using '--existing')");
  c->Flags().String(&o->type, "type", "t", "", "system type of the initialized system (e.g. 'envoy')");
  c->Flags().String(&o->systemType, "system-type", "", "",
                    "fully qualified system type of the initialized system (e.g. template.envoy:2.1) -- setting this "
                    "overrides '--type'");
  c->Flags().String(&o->path, "path", "p", "", "local path used for storing and managing authorization files");
  c->Flags().Bool(&o->skipGit, "skip-git", "g", false, "whether or not to skip git setup");
  // Decided when the command is built: with the variable unset at that moment, --format is an
  // unknown flag.
  if (ExperimentalYAML()) {
    c->Flags().String(&o->format, "format", "f", "", "Author your project using 'rego' or the experimental 'yaml' format");
  }
  // Passes a copy of the options as they are after parsing, not as they were when the command was
  // set up.
  c->Run = [o](cmdline::Command&, const cmdline::Args&) { return RunInit(*o); };
  return c;
}

}  // namespace tarqo::link
