// link bundle update|list|promote|activate: the project's bundles, locally
// and on the service.
#include <iostream>

#include "apis/systems/v1/bundles.h"
#include "json/record.h"
#include "services/tarqo-cli/api/client.h"
#include "services/tarqo-cli/cmd/cmdutil/output.h"
#include "services/tarqo-cli/cmd/link/config/config.h"
#include "services/tarqo-cli/cmd/link/content/bundle.h"
#include "services/tarqo-cli/cmd/link/content/files.h"
#include "services/tarqo-cli/cmd/link/internal.h"
#include "utils/confined.h"
#include "utils/fsops.h"
#include "utils/sprintf.h"
#include "utils/time.h"
#include "yaml/yaml.h"

namespace tarqo::link {

namespace bundles = apis::systems::v1;

// One row of the output, flattened from the service's bundle record. Digest may hold only the
// first 8 characters when GetBundleList made the row, but holds the full digest after
// PromoteBundle. A zero LastDeployedAt means that no deployment time is known.
struct BundleInfo {
  std::string Type;
  int64_t Version = 0;
  std::string Digest;
  Time BuiltAt;
  Time LastDeployedAt;
  bool Promotable = false;
  bool Active = false;
};
// These keys name the fields in the YAML output as well as in the JSON, because YAMLOf goes
// through the JSON value. Renaming one changes both formats for scripts that read them.
TARQO_JSON_FIELDS(BundleInfo,
                  {"type", &T::Type},
                  {"version", &T::Version},
                  {"digest", &T::Digest},
                  {"builtAt", &T::BuiltAt},
                  {"lastDeployedAt", &T::LastDeployedAt},
                  {"promotable", &T::Promotable},
                  {"active", &T::Active});

namespace {

// The layout carries no year, and "_2" pads a one-digit day with a space, so the columns line up:
// "Mar  5 14:03:07.250".
constexpr std::string_view kShortClock = "Jan _2 15:04:05.000";

Error UnknownOutput(const std::string& output) {
  return Errorf("unknown output type %s: must be one of %s", output, cmdutil::OutputFlag().Type());
}

// Converts to a JSON value first, so that a type needs only its JSON field table to be printable
// as YAML too.
template <class T>
Result<std::string> YAMLOf(const T& v) {
  TARQO_ASSIGN_OR_RETURN(json::Json value, json::New(v));
  return cmdutil::MarshalYAML(value);
}

}  // namespace

// Accepts 8 characters or more, which matches the shortened digests that the list command prints:
// a value copied from there works, while 7 characters are refused. Only the first argument is
// read.
Result<std::string> digestFromArgs(const cmdline::Args& args) {
  if (args.empty()) return Error::New("the bundle-digest argument is required");
  if (args[0].size() <= 7) {
    return Errorf("at least 8 characters are needed to identify a digest - %q is only %d characters", args[0],
                  args[0].size());
  }
  return args[0];
}

// The bundles keep the order in which the service sent them. GetAvailableBundle and the row limit
// in GetBundleList both depend on that order. A failed request and an undecodable answer get
// different messages.
Result<std::vector<bundles::Bundle>> GetAvailableBundles(const std::string& system) {
  auto body = api::GlobalClient().ListBundles(system);
  if (!body.ok()) return Errorf("could not request bundles list: %w", body.error());
  bundles::SystemsGetBundlesResponse resp;
  if (Error err = json::Unmarshal(std::string_view(*body), &resp)) {
    return Errorf("could not decode bundles list: %w", api::AnswerShape(err));
  }
  return std::move(resp.Result);
}

// Finds a bundle by comparing the start of each digest with the prefix, so a full digest works as
// well as a short one. The comparison is case-sensitive, and the first match in the service's
// order is returned. An empty prefix would match any bundle, which is why the commands pass their
// argument through digestFromArgs first.
Result<bundles::Bundle> GetAvailableBundle(const std::string& system, const std::string& prefix) {
  auto list = GetAvailableBundles(system);
  if (!list.ok()) return Errorf("unable to get available bundles: %w", list.error());
  for (bundles::Bundle& b : *list) {
    if (b.Digest.rfind(prefix, 0) == 0) return std::move(b);
  }
  return Errorf("no bundle found for digest %q", prefix);
}

Result<std::vector<bundles::BundleActivation>> GetActiveBundles(const std::string& system) {
  auto body = api::GlobalClient().GetActiveBundles(system);
  if (!body.ok()) return Errorf("could not request bundles list: %w", body.error());
  bundles::SystemsGetBundleDeployResponse resp;
  if (Error err = json::Unmarshal(std::string_view(*body), &resp)) {
    return Errorf("could not decode bundles list: %w", api::AnswerShape(err));
  }
  // A system without a primary bundle gives an error here rather than an empty list, and
  // GetBundleList passes that error on, so listing fails for such a system even if it has
  // available bundles.
  if (!resp.Result.Primary) return Error::New("no primary bundle is available");
  // The primary bundle comes first, followed by the additional ones.
  std::vector<bundles::BundleActivation> out{*resp.Result.Primary};
  out.insert(out.end(), resp.Result.AdditionalBundles.begin(), resp.Result.AdditionalBundles.end());
  return out;
}

// Joins two answers of the service: the available bundles give the rows, and the active ones only
// set the Active mark. Both requests must succeed before any row is made. An empty type means no
// filter on type, and a limit of zero or less means no limit.
Result<std::vector<BundleInfo>> GetBundleList(const std::string& system, int limit, const std::string& type,
                                              bool promotableOnly, bool fullDigests) {
  auto available = GetAvailableBundles(system);
  if (!available.ok()) return Errorf("could not get available bundles: %w", available.error());
  auto active = GetActiveBundles(system);
  if (!active.ok()) return Errorf("could not get active bundles: %w", active.error());
  std::vector<BundleInfo> out;
  for (const bundles::Bundle& b : *available) {
    // The bundle's Id serves as its type here: it is compared with the type filter and later shown
    // in the Type column.
    if (!type.empty() && type != b.Id) continue;
    // A bundle counts as promotable only if the service says explicitly that it holds no system
    // data. If SystemData is absent, the bundle is treated as not promotable, and a "context"
    // bundle never qualifies.
    bool promotable = b.SystemData.has_value() && !*b.SystemData && b.Id != "context";
    if (promotableOnly && !promotable) continue;
    bool isActive = false;
    for (const auto& a : *active) {
      // All three values have to agree. An older version with the same Id is a different bundle
      // and must not be marked as active.
      if (a.Id == b.Id && a.Revision == b.Revision && a.Version == b.Version) isActive = true;
    }
    // A 64-character digest is cut to its first 8, the shortest prefix that digestFromArgs
    // accepts. Shorter digests stay as they are.
    std::string digest = fullDigests || b.Digest.size() <= 8 ? b.Digest : b.Digest.substr(0, 8);
    // The initializer is positional, so it must follow the field order of BundleInfo. A bundle
    // without a deployment time gets the zero Time, which the table shows as "-".
    out.push_back(BundleInfo{b.Id, b.Version, digest, b.CreatedAt, b.LastDeployedAt.value_or(Time()), promotable,
                             isActive});
    // Checked after the filters and the push, so the limit counts rows that were kept, not bundles
    // looked at. With a limit of 2 and five bundles of which the second, fourth and fifth pass,
    // the loop ends at the fourth.
    if (limit > 0 && static_cast<int>(out.size()) == limit) break;
  }
  return out;
}

// JSON and YAML carry the rows with their field names and full times; the table shortens the times
// and marks active bundles with "*". The format name is compared exactly, and another name prints
// nothing and returns an error.
Error OutputBundleList(const std::string& output, const std::vector<BundleInfo>& rows) {
  if (output == "json") {
    auto text = json::Encode(rows);
    if (!text.ok()) return Errorf("could not format bundle list as JSON: %w", text.error());
    cmdutil::PrintJSONDocument(*text);
  } else if (output == "yaml") {
    TARQO_ASSIGN_OR_RETURN(std::string text, YAMLOf(rows));
    cmdutil::PrintDocument(text + "\n");
  } else if (output == "table") {
    std::vector<cmdutil::Row> table;
    for (const BundleInfo& b : rows) {
      table.push_back({b.Active ? "*" : "", b.BuiltAt.Format(kShortClock), b.Type, b.Digest,
                       std::to_string(b.Version), b.LastDeployedAt.IsZero() ? "-" : b.LastDeployedAt.Format(kShortClock),
                       b.Promotable ? "true" : "false"});
    }
    cmdutil::PrintCustomTable(cmdutil::Row{"", "BUILT", "TYPE", "DIGEST", "VERSION", "LAST DEPLOYED", "PROMOTABLE"},
                              table, "No bundles found.");
    std::cout << "\n";
  } else {
    return UnknownOutput(output);
  }
  std::cout << std::flush;
  return {};
}

// Prints the digests as they stand in the rows, so whether they are full or shortened was already
// decided in GetBundleList. JSON and YAML give a list of strings, the table format one digest per
// line without a heading.
Error OutputBundleDigests(const std::string& output, const std::vector<BundleInfo>& rows) {
  std::vector<std::string> digests;
  for (const BundleInfo& b : rows) digests.push_back(b.Digest);
  if (output == "json") {
    auto text = json::Encode(digests);
    if (!text.ok()) return Errorf("could not digest list as JSON: %w", text.error());
    cmdutil::PrintJSONDocument(*text);
  } else if (output == "yaml") {
    auto text = YAMLOf(digests);
    if (!text.ok()) return Errorf("could not format digest list as YAML: %w", text.error());
    cmdutil::PrintDocument(*text + "\n");
  } else if (output == "table") {
    std::string text;
    // The newline goes before each digest except the first, and the final one is added when
    // printing. Two digests give two lines; no digests give one blank line.
    for (const std::string& d : digests) text += (text.empty() ? "" : "\n") + d;
    std::cout << text << "\n";
  } else {
    return UnknownOutput(output);
  }
  std::cout << std::flush;
  return {};
}

// Copies a bundle from one system to another and describes the copy. The source and target are
// names from the project's targets, and an empty source means the project's own system. The names
// and the digest are all resolved before the copy request, so a mistyped one changes nothing on
// the service. The target must be given by name, since the default is worked out by the command.
Result<BundleInfo> PromoteBundle(const std::string& source, const std::string& prefix, const std::string& target,
                                 bool activate) {
  auto targets = config::GetPromotionTargets();
  std::string sourceSystem = config::Get("system");
  if (!source.empty()) {
    auto it = targets.find(source);
    if (it == targets.end()) {
      return Errorf("unknown source %q - add %q to your project configuration as a target before trying again", source,
                    source);
    }
    sourceSystem = it->second.SystemId;
  }
  // The prefix is looked up in the source system, since that is where the bundle exists before the
  // copy. The lookup also supplies the version number that the copy request needs.
  auto bundle = GetAvailableBundle(sourceSystem, prefix);
  if (!bundle.ok()) return Errorf("bundle not found: %w", bundle.error());
  auto to = targets.find(target);
  if (to == targets.end()) {
    return Errorf("unknown target %q - add %q to your project configuration as a target before trying again", target,
                  target);
  }
  const std::string targetSystem = to->second.SystemId;
  auto body = api::GlobalClient().CopyBundleTo(targetSystem, sourceSystem, bundle->Version);
  if (!body.ok()) return Errorf("unable to copy bundle: %w", body.error());
  bundles::PostBundleResponse resp;
  if (Error err = json::Unmarshal(std::string_view(*body), &resp)) {
    return Errorf("unable to unmarshal bundle copy response: %w", api::AnswerShape(err));
  }
  const bundles::Bundle& made = resp.Result;
  // The copy has just been made, so it starts with no deployment time and not active; the block
  // below changes both if activation was asked for.
  BundleInfo info{made.Id, made.Version, made.Digest, made.CreatedAt, Time(), true, false};
  if (activate) {
    // Activation uses the Id, revision and version from the copy's answer, not those of the source
    // bundle, because it addresses the bundle in the target system. If it fails, the error is
    // returned although the copy already exists there.
    auto done = api::GlobalClient().ActivateBundle(targetSystem, made.Id, made.Revision, made.Version);
    if (!done.ok()) return Errorf("unable to activate bundle: %w", done.error());
    info.Active = true;
    // This is the local clock at the moment the call succeeded, not a time reported by the
    // service, so a later listing may show a slightly different value.
    info.LastDeployedAt = Time::Now();
  }
  return info;
}

// The table format lists one property per line instead of one bundle per line. Times are printed
// in full here, unlike the short clock of the bundle list.
Error OutputNewBundle(const std::string& output, const BundleInfo& info) {
  if (output == "json") {
    auto text = json::Encode(info);
    if (!text.ok()) return Errorf("could not format bundle as JSON: %w", text.error());
    cmdutil::PrintJSONDocument(*text);
  } else if (output == "yaml") {
    auto text = YAMLOf(info);
    if (!text.ok()) return Errorf("could not format bundle as YAML: %w", text.error());
    cmdutil::PrintDocument(*text + "\n");
  } else if (output == "table") {
    std::vector<cmdutil::Row> rows{{"Built", info.BuiltAt.String()},
                                   {"Type", info.Type},
                                   {"Digest", info.Digest},
                                   {"Version", std::to_string(info.Version)},
                                   {"Promotable", info.Promotable ? "true" : "false"},
                                   {"Active", info.Active ? "true" : "false"}};
    // Without an activation the time is zero, and the row is left out rather than shown empty.
    if (!info.LastDeployedAt.IsZero()) rows.push_back({"Last Deployed", info.LastDeployedAt.String()});
    cmdutil::PrintCustomTable(std::nullopt, rows, "");
    std::cout << "\n";
  } else {
    return UnknownOutput(output);
  }
  std::cout << std::flush;
  return {};
}

// Activates a bundle that is already on the system, without copying anything. An empty target
// means the project's own system.
Error ActivateBundle(const std::string& prefix, const std::string& target) {
  std::string system = config::Get("system");
  if (!target.empty()) {
    auto targets = config::GetPromotionTargets();
    auto it = targets.find(target);
    if (it == targets.end()) {
      return Errorf("unknown target %q - add the target %q to your project configuration before trying again", target,
                    target);
    }
    system = it->second.SystemId;
  }
  // The service call needs the Id, revision and version, so the digest prefix is first resolved
  // against the bundles of that same system. A bundle that exists only on another system is not
  // found here and has to be promoted first.
  auto bundle = GetAvailableBundle(system, prefix);
  if (!bundle.ok()) return Errorf("bundle not found: %w", bundle.error());
  auto done = api::GlobalClient().ActivateBundle(system, bundle->Id, bundle->Revision, bundle->Version);
  if (!done.ok()) return Errorf("unable to activate bundle: %w", done.error());
  return {};
}

namespace {

// The project's Rego copied over the bundle being put together in stage.
Error ApplyLocalPolicies(const fsops::StagingDir& stage, bool quiet) {
  if (!quiet) std::cout << "Applying local policies to bundle\n" << std::flush;
  TARQO_ASSIGN_OR_RETURN(ConfinedDir into, ConfinedDir::Open(stage.Path(), LinksBelow::Replace));
  // GetRegoPath gives the sources of a rego project and the build output of other projects, so the
  // build has to run before this. No transform is passed, because the files are already Rego.
  return content::CopyFiles(config::GetRegoPath(), into, nullptr, nullptr);
}

// A new bundle folder, to be filled and swapped in.
Result<fsops::StagingDir> StageBundle() {
  const std::string bundle = config::GetBundlePath();
  // Creates the parent folder, not the bundle folder itself, so that a project which never had a
  // bundle can be staged too.
  TARQO_RETURN_IF_ERROR(fsops::MkdirAll(fsops::Dir(bundle), 0755));
  return fsops::StagingDir::New(bundle);
}

}  // namespace

// Starts from a clone of the current bundle, so the parts that do not come from the project are
// kept, and then lays the project's Rego over it. Any failure returns before Commit and leaves the
// current bundle as it was. The build must be up to date before the call.
Error UpdateBundleFromLocal(bool quiet) {
  TARQO_ASSIGN_OR_RETURN(fsops::StagingDir stage, StageBundle());
  TARQO_RETURN_IF_ERROR(fsops::CloneTree(config::GetBundlePath(), stage.Path()));
  TARQO_RETURN_IF_ERROR(ApplyLocalPolicies(stage, quiet));
  return stage.Commit();
}

namespace {

std::unique_ptr<cmdline::Command> CmdBundleUpdate() {
  // The flag's storage is shared with the Run closure because both are used after this function
  // has returned; a local variable would be gone by then. The other commands below hold their
  // options in the same way.
  auto refresh = std::make_shared<bool>(false);
  auto c = std::make_unique<cmdline::Command>();
  c->Use = "update";
  c->Short = "Update the local bundle with any current changes, optionally refreshing it from Tarqo Orrim";
  c->Flags().Bool(refresh.get(), "refresh", "r", false, "download the latest bundle from Tarqo Orrim when updating");
  c->Run = [refresh](cmdline::Command&, const cmdline::Args&) -> Error {
    // Builds first and quietly, since the policies copied below may be build output. A failed
    // build ends the command before the bundle is touched.
    if (Error err = RunBuild(true)) return Errorf("could not run build: %w", err);
    std::cout << "Updating your local bundle...\n\n" << std::flush;
    if (!*refresh) {
      if (Error err = UpdateBundleFromLocal(false)) {
        return Errorf("unable to update bundle with local policies: %w", err);
      }
      std::cout << "Your local bundle has been updated!\n" << std::flush;
      return {};
    }
    // The service's bundle and the local policies are put together beside
    // the bundle and swapped in at once: until then the previous bundle
    // stays as it was, whatever ends the run.
    std::cout << "Refreshing your local bundle from Tarqo Orrim\n" << std::flush;
    auto stage = StageBundle();
    if (!stage.ok()) {
      return Errorf("unable to refresh bundle from Tarqo Orrim: could not clean out old bundles: %w", stage.error());
    }
    if (Error err = content::SyncBundles(config::Get("system"), config::GetBundlePath(), false, &*stage)) {
      return Errorf("unable to refresh bundle from Tarqo Orrim: %w", err);
    }
    // The local policies go in after the service's files, so that the project's version wins where
    // both have the same file. Commit follows only if the copy succeeded.
    Error err = ApplyLocalPolicies(*stage, false);
    if (!err) err = stage->Commit();
    if (err) return Errorf("unable to update bundle with local policies: %w", err);
    std::cout << "Your local bundle has been updated!\n" << std::flush;
    return {};
  };
  return c;
}

// Resolves the target name to a system, has GetBundleList collect and filter the rows, and passes
// them to one of the two printers. The digest-only option changes just the printing, so the
// filters, the limit and the full-digests option apply to it as well.
std::unique_ptr<cmdline::Command> CmdBundleList() {
  struct Options {
    std::string target, type;
    int limit = 0;
    bool promotable = false, digestOnly = false, fullDigests = false;
  };
  auto o = std::make_shared<Options>();
  auto c = std::make_unique<cmdline::Command>();
  c->Use = "list";
  c->Short = "List available bundles available for Tarqo Link systems or targets";
  c->Flags().String(&o->target, "target", "t", "",
                    "source the bundle list from a specific target, or omit for the default Tarqo Link system");
  c->Flags().String(&o->type, "type", "k", "", "only display bundles of a specific type: 'policy' or 'context'");
  c->Flags().Int(&o->limit, "limit", "n", 0, "limit the number of systems returned");
  c->Flags().Bool(&o->promotable, "promotable", "p", false, "only display bundles that are promotable");
  c->Flags().Bool(&o->digestOnly, "digest-only", "i", false,
                  "output the bundle digest identifier only rather than the full bundle information");
  c->Flags().Bool(&o->fullDigests, "full-digests", "f", false,
                  "output the full digest string rather than the first 8 characters");
  cmdutil::AddOutputFlag(*c);
  c->Run = [o](cmdline::Command&, const cmdline::Args&) -> Error {
    std::string system = config::Get("system");
    if (!o->target.empty()) {
      auto targets = config::GetPromotionTargets();
      auto it = targets.find(o->target);
      if (it == targets.end()) {
        return Errorf(
            "unable to list bundles: unknown target %q - add %q to your project configuration as a target before "
            "trying again",
            o->target, o->target);
      }
      // From here on only the system id matters; the target's name was needed just to find it in
      // the project configuration.
      system = it->second.SystemId;
    }
    auto rows = GetBundleList(system, o->limit, o->type, o->promotable, o->fullDigests);
    if (!rows.ok()) return Errorf("could not get bundles: %w", rows.error());
    std::string output = cmdutil::OutputFlag().String();
    Error err = o->digestOnly ? OutputBundleDigests(output, *rows) : OutputBundleList(output, *rows);
    if (err) return Errorf("unable to output result: %w", err);
    return {};
  };
  return c;
}

// Checks the digest argument and settles the target before PromoteBundle sends its first request,
// then prints the resulting copy.
std::unique_ptr<cmdline::Command> CmdBundlePromote() {
  struct Options {
    std::string source, target;
    bool activate = false;
  };
  auto o = std::make_shared<Options>();
  auto c = std::make_unique<cmdline::Command>();
  c->Use = "promote [bundle-digest]";
  c->Short = "Promote a bundle to a target system identified by the bundle digest";
  c->Flags().String(&o->source, "source", "s", "",
                    "source the bundle from a specific target, or omit for the default Tarqo Link system");
  c->Flags().String(&o->target, "target", "t", "",
                    "promote the bundle to a specific target. Optional if a defaultTarget is defined");
  c->Flags().Bool(&o->activate, "activate", "a", false, "automatically activate the new bundle after promotion");
  cmdutil::AddOutputFlag(*c);
  c->Run = [o](cmdline::Command&, const cmdline::Args& args) -> Error {
    TARQO_ASSIGN_OR_RETURN(std::string prefix, digestFromArgs(args));
    // An explicit target wins. Otherwise the default depends on the source: with a source given,
    // its own defaultSource entry is used, and without one the project's defaultTarget. If neither
    // is set, the command stops here.
    std::string target = o->target;
    if (target.empty()) {
      auto found = config::GetDefaultTarget(o->source);
      if (!found.ok()) return Errorf("no target found: %w", found.error());
      target = *found;
    }
    auto info = PromoteBundle(o->source, prefix, target, o->activate);
    if (!info.ok()) return Errorf("promoting bundle: %w", info.error());
    if (Error err = OutputNewBundle(cmdutil::OutputFlag().String(), *info)) {
      return Errorf("unable to output result: %w", err);
    }
    return {};
  };
  return c;
}

// Without the target option this acts on the project's own system; unlike promote, it does not
// consult defaultTarget.
std::unique_ptr<cmdline::Command> CmdBundleActivate() {
  auto target = std::make_shared<std::string>();
  auto c = std::make_unique<cmdline::Command>();
  c->Use = "activate [bundle-digest]";
  c->Short = "Activate a bundle on the default or a target system identified by the bundle digest";
  c->Flags().String(target.get(), "target", "t", "",
                    "activate the bundle on a specific target instead of the base system");
  cmdutil::AddOutputFlag(*c);
  c->Run = [target](cmdline::Command&, const cmdline::Args& args) -> Error {
    TARQO_ASSIGN_OR_RETURN(std::string prefix, digestFromArgs(args));
    if (Error err = ActivateBundle(prefix, *target)) return Errorf("activating bundle: %w", err);
    // Shows the prefix as the user typed it, not the full digest of the bundle that it matched.
    std::cout << Sprintf("Bundle %q activated successfully!\n", prefix) << std::flush;
    return {};
  };
  return c;
}

}  // namespace

// The group has no Run of its own and only gathers the four subcommands.
std::unique_ptr<cmdline::Command> CmdBundle() {
  auto c = std::make_unique<cmdline::Command>();
  c->Use = "bundle";
  c->Short = "Interact with the bundles for a Tarqo Link project, locally and remotely";
  c->AddCommand(CmdBundleUpdate());
  c->AddCommand(CmdBundleList());
  c->AddCommand(CmdBundlePromote());
  c->AddCommand(CmdBundleActivate());
  return c;
}

}  // namespace tarqo::link
