/*
 * Imports type packages into the store and removes them again. An import scans the package into an
 * in-memory tree, checks it against its manifest and the types it refers to, publishes its
 * rendered library, and writes the manifest and the files in one tree. Where the versioned policy
 * store is enabled, Create runs these steps on a second controller bound to a transaction and
 * commits at the end; otherwise the store and the policy manager are changed one after the other.
 * Deletion makes its refusal checks before the first change.
 */
#include "services/systems/configurator/templates/controller.h"

#include <set>

#include "http/errors.h"
#include "json/record.h"
#include "security/security.h"
#include "services/policies/v2/controller.h"
#include "services/policies/v2/status.h"
#include "services/systems/configurator/templates/template_parameters.h"
#include "storage/namespace2/namespace2.h"
#include "utils/ferrors/ferrors.h"
#include "utils/sprintf.h"

namespace tarqo::templates {

namespace {

fs::Bytes BytesOf(std::string_view s) { return fs::Bytes(s.begin(), s.end()); }

// Both the ending and the folder must match: "assets/x.rego" is stored like any other file,
// without policy checks.
bool IsPolicyTemplate(std::string_view name) {
  return (name.ends_with(".rego") || name.ends_with(".rego.template")) &&
         (name.starts_with("policies/") || name.starts_with("typelib/"));
}

// Carries over the message alone; the kind of the original error is dropped and callers get an
// internal server error.
Error InternalError(const Error& err) { return http::InternalServerError(err.Message()); }

}  // namespace

// Lives in Create and is filled by importSteps, because a failed Result has no type from which the
// identity could be read.
struct systemTypesControllerImpl::importState {
  std::string identity;  // of the loaded manifest, for the conflict message
};

std::shared_ptr<systemTypesControllerImpl> NewSystemTypesController(
    std::shared_ptr<fs::NamespaceReadWriter> ns, std::shared_ptr<systemtypes::PolicyManager> policyManager,
    std::shared_ptr<security::TokenProvider> tokenProvider, std::shared_ptr<policies::RootsController> rootsController) {
  return std::make_shared<systemTypesControllerImpl>(std::move(ns), std::move(policyManager), std::move(tokenProvider),
                                                     std::move(rootsController));
}

Result<SystemType> systemTypesControllerImpl::Create(const Context& ctx0, FileScanner& scanner, bool overwrite,
                                                     const std::shared_ptr<SystemTypeInfoProvider>& info) {
  // Every template of the package, from the manifest's to the library's,
  // charges one budget.
  const Context ctx = WithTemplateBudget(ctx0);
  // Read once, before any transaction exists; the answer fixes the mode for the whole import.
  TARQO_ASSIGN_OR_RETURN(policies::StoreStatus status, policies::StatusNs2(ctx, *rw));
  importState state;
  Result<SystemType> res = [&]() -> Result<SystemType> {
    if (!status.enabled) return importSteps(ctx, scanner, overwrite, info, false, state);
    std::shared_ptr<fs::Transaction> tx = namespace2::NewTransaction(rw);
    // Both the store and the roots controller are bound to tx, so the writes of importSteps are
    // held there. An error from it returns before Commit.
    systemTypesControllerImpl inTx(tx, policyManager, tokenProvider, policies::NewRootsController(ctx, tx));
    TARQO_ASSIGN_OR_RETURN(SystemType st, inTx.importSteps(ctx, scanner, overwrite, info, true, state));
    // Committing inside the lambda sends a conflict found at commit through the same translation
    // as one from a direct write.
    fs::TreeResult r = tx->Commit(ctx, "");
    if (r.error) return r.error;
    return st;
  }();
  // The identity has no patch number, so 2.1.0 and 2.1.5 of "envoy" both collide here and are
  // reported as "envoy:2.1.*".
  if (!res.ok() && As<fs::WriteConflictError>(res.error())) {
    return http::ConflictErrorf("system template package %s.* already exists", state.identity);
  }
  return res;
}

Result<SystemType> systemTypesControllerImpl::importSteps(const Context& ctx, FileScanner& scanner, bool overwrite,
                                                          const std::shared_ptr<SystemTypeInfoProvider>& info,
                                                          bool versioned, importState& state) {
  fs::FileTreePtr change = fs::NewFileTree();
  fs::NewDirectory()->WithMetadataKey("commit_log_root", true)->PutInto(*change, kManifestsPath);
  fs::FileTreePtr pkg = fs::NewFileTree();
  auto root = fs::NewDirectory()->WithMetadataKey("commit_log_root", true);
  // With overwrite the new folder replaces the old contents, so files absent from the new package
  // disappear. Without it the empty expected revision makes the write conflict if the folder is
  // already stored.
  if (overwrite) {
    root->WithMetadataKey("replace_contents", true);
  } else {
    root->WithExpectedRevision("");
  }
  pkg->SetFile(root);

  std::shared_ptr<SystemType> st;
  bool sawPolicyTemplates = false;
  std::set<std::string> keys;
  // The scan only collects. Members may arrive in any order, the manifest last included, so
  // whatever depends on the manifest waits until the scan has ended.
  Error scanErr = scanner.Scan([&](const std::string& name, std::string_view contents) -> Error {
    // The name must match exactly; "./manifest.yaml" is not taken for the manifest.
    if (name == "manifest.yaml") {
      TARQO_ASSIGN_OR_RETURN(st, loadManifest(ctx, contents, rw));
      state.identity = st->Id();
    } else if (IsPolicyTemplate(name)) {
      // Library files under "typelib/" do not count as policies of the type's own, so they do not
      // stop it from taking its prototype's libraries.
      if (name.starts_with("policies/")) sawPolicyTemplates = true;
      if (name.ends_with(".rego")) TARQO_RETURN_IF_ERROR(validateStaticRego(ctx, name, contents));
      // Drops the 9 characters of ".template", so "policies/a/b.rego" and
      // "policies/a/b.rego.template" give one key and the second is refused. The folder stays in
      // the key, which keeps the same name under "typelib/" apart.
      std::string key = name.ends_with(".template") ? name.substr(0, name.size() - 9) : name;
      if (!keys.insert(key).second) return http::InvalidParamErrorf("conflicting policy path %s", key);
    }
    // Every accepted member is kept, the manifest and unrelated files included.
    fs::NewFile()->WithContents(BytesOf(contents))->PutInto(*pkg, name);
    return {};
  });
  if (scanErr) {
    return http::InvalidParamErrorWithCause(Sprintf("error reading the package: %s", scanErr.Message()), scanErr);
  }
  if (!st) return http::InvalidParamError("manifest file is missing in the template package");

  // Without policies of its own, a type keeps its prototype's libraries.
  const bool noPolicies = st->Policies.empty() && !sawPolicyTemplates;
  // The prototype is looked up even when its libraries are not wanted, so an unknown one fails the
  // import.
  if (!st->Manifest.Prototype.empty()) {
    if (!info) return http::NotFoundErrorf("unknown system type %s", st->Manifest.Prototype);
    TARQO_ASSIGN_OR_RETURN(v1::SystemTypeInfo proto, info->GetSystemType(ctx, st->Manifest.Prototype));
    if (noPolicies) st->Manifest.Libraries = proto.SystemType.Libraries;
  }
  // Optional dependencies are not looked up at all; for a required one the provider's error is
  // passed on unchanged.
  for (const auto& dep : st->Dependencies) {
    if (dep.Optional) continue;
    if (!info) return http::NotFoundErrorf("unknown system type %s", dep.Type);
    if (auto found = info->GetSystemType(ctx, dep.Type); !found.ok()) return found.error();
  }
  // The tree is attached before rendering because the package is not in the store yet and the type
  // must read its files from memory.
  st->Tree = pkg;

  TARQO_ASSIGN_OR_RETURN(std::vector<systemtypes::Package> lib, st->RenderTypelibPolicies(ctx));
  if (versioned) {
    const std::string path = st->TypelibPath();
    // Returning no root removes the old one with its library. The next call creates it anew, so an
    // overwrite keeps no former library files.
    TARQO_RETURN_IF_ERROR(rootsController->Upsert(
        ctx, path, [](policies::RootInfo*) -> Result<std::optional<policies::Root>> { return std::nullopt; }));
    TARQO_RETURN_IF_ERROR(
        rootsController->Upsert(ctx, path, [](policies::RootInfo* current) -> Result<std::optional<policies::Root>> {
          current->Root.ReadOnly = true;
          return current->Root;
        }));
  }
  TARQO_ASSIGN_OR_RETURN(std::string tenant, security::tenantImpl(ctx, ""));
  // An empty library uploads nothing. Former modules have gone with the root above, or are removed
  // by the cleanup at the end.
  if (!lib.empty()) {
    if (Error err = uploadLibrary(ctx, tenant, lib, overwrite, versioned)) return InternalError(err);
  }

  // Encoded only now, so libraries taken from the prototype are part of the stored manifest.
  TARQO_ASSIGN_OR_RETURN(std::string manifest, json::Encode(*st));
  auto manifestFile = fs::NewFile()->WithContents(BytesOf(manifest));
  if (!overwrite) manifestFile->WithExpectedRevision("");
  manifestFile->PutInto(*change, std::string(kManifestsPath) + "/" + st->Id());
  change->PutTree(pkg, fs::NewPath(kPackagesPath).Append(st->Manifest.Name).Append(st->ShortVersion()));
  // Manifest and package files go in one write, so a conflict on either refuses both.
  if (fs::TreeResult r = rw->Write(ctx, change, ""); r.error) return r.error;

  // Comes after the write, so an import that the store refuses deletes no library packages.
  if (!versioned) TARQO_RETURN_IF_ERROR(cleanupTypelibPackages(ctx, *policyManager, tenant, lib, st->TypelibPath()));
  return *st;
}

Error systemTypesControllerImpl::uploadLibrary(const Context& ctx, const std::string& tenant,
                                               const std::vector<systemtypes::Package>& lib, bool overwrite,
                                               bool versioned) {
  if (!versioned) {
    if (Error err = policyManager->Create(ctx, tenant, lib, overwrite, {}, true)) return InternalError(err);
    return {};
  }
  policies::PoliciesCommit commit;
  commit.PolicyOverlayID.Type = "published";
  for (const auto& p : lib) {
    for (auto& [key, text] : p.ModulesContent(true)) {
      apis::policies::v2::PolicyFile f;
      f.Content = text;
      // An empty revision states that the module must be new; with overwrite the revision is left
      // unset.
      if (!overwrite) f.Revision = "";
      commit.Payload[key] = std::move(f);
    }
  }
  policies::SetPoliciesOptions opts;
  // importSteps has just marked the target root ReadOnly, hence this option for the upload.
  opts.ReadOnlyRoots = true;
  return policies::NewController(ctx, rw)->Upsert(ctx, "", commit, opts);
}

Error cleanupTypelibPackages(const Context& ctx, systemtypes::PolicyManager& pm, const std::string& tenant,
                             const std::vector<systemtypes::Package>& keep, const std::string& typelibPath) {
  // With an empty keep, every package listed below the path is deleted; that is how Delete clears
  // a library.
  std::set<std::string> ids;
  for (const auto& p : keep) ids.insert(p.Id());
  auto listed = pm.List(ctx, tenant, {typelibPath});
  if (!listed.ok()) return InternalError(listed.error());
  for (const auto& id : *listed) {
    if (ids.contains(id)) continue;
    if (Error err = pm.Delete(ctx, tenant, id)) return InternalError(err);
  }
  return {};
}

Error systemTypesControllerImpl::Delete(const Context& ctx, const std::string& name, const semver::Version& version,
                                        const systemtypes::TypeUsageChecker& inUse) {
  // One listing serves both to find the target and to find its dependents. target points into this
  // vector, which must therefore stay unchanged until the end.
  TARQO_ASSIGN_OR_RETURN(std::vector<SystemType> types, List(ctx, true));
  // The patch number is ignored: deleting 2.1.9 removes the stored 2.1, whichever patch was
  // imported.
  const std::string full = Sprintf("template.%s:%d.%d", name, version.Major, version.Minor);
  const SystemType* target = nullptr;
  std::set<std::string> dependents;
  for (const auto& t : types) {
    if (t.Manifest.Name == name && t.Version.Major == version.Major && t.Version.Minor == version.Minor) target = &t;
    bool depends = t.Manifest.Prototype == full;
    // An optional dependency does not hold the type back.
    for (const auto& d : t.Dependencies) depends = depends || (d.Type == full && !d.Optional);
    // The set sorts the names, which keeps the message the same whatever the listing order.
    if (depends) dependents.insert(t.TypeName());
  }
  if (!target) {
    return http::NotFoundErrorf("package for type template.%s:%d.%d is not found", name, version.Major, version.Minor);
  }
  if (!dependents.empty()) {
    std::string list;
    for (const auto& d : dependents) list += (list.empty() ? "" : ", ") + d;
    return http::ConflictErrorf(
        "cannot delete system type %s that has other types inheriting or depending on it. Conflicted types: [%s]",
        target->TypeName(), list);
  }
  TARQO_ASSIGN_OR_RETURN(bool used, inUse(ctx, target->TypeName()));
  if (used) {
    return http::ConflictErrorf("cannot delete template system type %s: type is used by one of the systems or stacks",
                                target->TypeName());
  }
  // An empty std::any marks a path for removal. Both paths are in one tree, so manifest and files
  // go in one write.
  TARQO_ASSIGN_OR_RETURN(fs::FileTreePtr removal,
                         fs::TryBuildFileTree({{std::string(kManifestsPath) + "/" + target->Id(), std::any()},
                                               {std::string(kPackagesPath) + "/" + name + "/" + target->ShortVersion(),
                                                std::any()}}));
  TARQO_ASSIGN_OR_RETURN(std::string tenant, security::tenantImpl(ctx, ""));
  TARQO_ASSIGN_OR_RETURN(policies::StoreStatus status, policies::StatusNs2(ctx, *rw));
  const std::string typelibPath = target->TypelibPath();
  if (status.enabled) {
    // Manifest, package folder and library root go together.
    std::shared_ptr<fs::Transaction> tx = namespace2::NewTransaction(rw);
    // Removing the root is held in tx along with the write below; an early return leaves both
    // uncommitted.
    TARQO_RETURN_IF_ERROR(policies::NewRootsController(ctx, tx)->Upsert(
        ctx, typelibPath, [](policies::RootInfo*) -> Result<std::optional<policies::Root>> { return std::nullopt; }));
    if (fs::TreeResult r = tx->Write(ctx, removal, ""); r.error) return r.error;
    return tx->Commit(ctx, "").error;
  }
  // The store goes first: if this write fails, the library and the token are still in place.
  if (fs::TreeResult r = rw->Write(ctx, removal, ""); r.error) return r.error;
  TARQO_RETURN_IF_ERROR(cleanupTypelibPackages(ctx, *policyManager, tenant, {}, typelibPath));
  // The result is dropped on purpose, since the type is already gone by now and a failed
  // revocation does not turn the deletion into an error.
  if (tokenProvider) (void)tokenProvider->Revoke(ctx, tenant, SystemTypeToken(full, "").Id);
  return {};
}

}  // namespace tarqo::templates
