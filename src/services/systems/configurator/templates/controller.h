// The system type controller: imports a type package into a tenant's store
// (manifest, package files and type library) and deletes a stored type.
//
// The store layout: "system-types/manifests/<identity>" holds the loaded
// manifest as JSON; "system-types/packages/<name>/<major.minor>" the package
// files as imported; in versioned mode the root "global/systemtypes/<identity>"
// holds the rendered type library in its "published" overlay, otherwise the
// policy manager holds it.
#pragma once

#include <memory>
#include <string>

#include "security/providers.h"
#include "services/policies/v2/roots_controller.h"
#include "services/systems/configurator/templates/reader.h"
#include "services/systems/configurator/templates/system_type.h"
#include "services/systems/system-types/plugin.h"
#include "storage/namespace2/fs/namespace.h"

namespace tarqo::templates {

class systemTypesControllerImpl : public systemTypesReaderImpl {
 public:
  systemTypesControllerImpl(std::shared_ptr<fs::NamespaceReadWriter> ns,
                            std::shared_ptr<systemtypes::PolicyManager> policyManager,
                            std::shared_ptr<security::TokenProvider> tokenProvider,
                            std::shared_ptr<policies::RootsController> rootsController)
      : systemTypesReaderImpl(ns),
        rw(std::move(ns)),
        policyManager(std::move(policyManager)),
        tokenProvider(std::move(tokenProvider)),
        rootsController(std::move(rootsController)) {}

  // Imports one package; the loaded type reads its files from the package
  // held in memory. A second import of an identity without overwrite is 409.
  // In versioned mode every change is made in one transaction.
  Result<SystemType> Create(const Context& ctx, FileScanner& scanner, bool overwrite,
                            const std::shared_ptr<SystemTypeInfoProvider>& info);
  // Removes one stored type version unless other types inherit from or
  // depend on it, or the checker reports it in use.
  Error Delete(const Context& ctx, const std::string& name, const semver::Version& version,
               const systemtypes::TypeUsageChecker& inUse);

  std::shared_ptr<fs::NamespaceReadWriter> rw;
  std::shared_ptr<systemtypes::PolicyManager> policyManager;
  std::shared_ptr<security::TokenProvider> tokenProvider;
  std::shared_ptr<policies::RootsController> rootsController;

 private:
  struct importState;
  Result<SystemType> importSteps(const Context& ctx, FileScanner& scanner, bool overwrite,
                                 const std::shared_ptr<SystemTypeInfoProvider>& info, bool versioned,
                                 importState& state);
  Error uploadLibrary(const Context& ctx, const std::string& tenant, const std::vector<systemtypes::Package>& lib,
                      bool overwrite, bool versioned);
};

std::shared_ptr<systemTypesControllerImpl> NewSystemTypesController(
    std::shared_ptr<fs::NamespaceReadWriter> ns, std::shared_ptr<systemtypes::PolicyManager> policyManager,
    std::shared_ptr<security::TokenProvider> tokenProvider, std::shared_ptr<policies::RootsController> rootsController);

// Removes from the policy manager every package below the library path
// whose identity is not one of keep.
Error cleanupTypelibPackages(const Context& ctx, systemtypes::PolicyManager& pm, const std::string& tenant,
                             const std::vector<systemtypes::Package>& keep, const std::string& typelibPath);

}  // namespace tarqo::templates
