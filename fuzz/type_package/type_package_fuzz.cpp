// Gzip tar bytes imported as a type package into an in-memory store (either
// mode of the policy store) with a provider that knows every type: any input
// imports or fails with an error, never crashes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "features/flag.h"
#include "services/policies/v2/roots_controller.h"
#include "services/systems/configurator/templates/controller.h"
#include "services/systems/configurator/templates/scanner.h"
#include "services/systems/converger/policy-manager/policy_manager.h"
#include "storage/commitlog/mocks/mock_registry.h"
#include "storage/namespace2/namespace2.h"
#include "types/types.h"
#include "utils/tar/limits.h"

namespace {

using namespace tarqo;

// Gives back an info for whatever type name is asked, with nothing but that name filled in, so an
// input cannot fail merely because the fuzzer did not hit on a known type.
class anyType final : public templates::SystemTypeInfoProvider {
 public:
  Result<templates::v1::SystemTypeInfo> GetSystemType(const Context&, const std::string& name) override {
    templates::v1::SystemTypeInfo info;
    info.TypeName = name;
    return info;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The limits are process-wide values reached by reference, so the static initializer sets them
  // once, before the first import. 16 << 20 is 16777216 bytes, 16 MiB for each.
  static const bool bounded = [] {
    templates::MaxPackageSize() = 16 << 20;
    tar::MaxMemberBytes() = 16 << 20;
    tar::MaxUnpackedBytes() = 16 << 20;
    return true;
  }();
  (void)bounded;
  // The input's length picks the policy store's mode, so no byte of the package is spent on it: 7
  // bytes give the versioned store under tenant "v", 8 bytes the other under "p".
  const bool versioned = size % 2 == 1;
  Context ctx = features::WithOverride(types::WithTenant(Context(), versioned ? "v" : "p"), "POLICIES_V2_ENABLED",
                                       json::Bool(versioned));
  auto provider = namespace2::NewNamespaceProvider(commitlog::mocks::NewMockRegistry());
  auto ns = provider->Open(ctx);
  if (!ns.ok()) std::abort();
  // The marker goes in before the controllers below are built on the same namespace.
  if (versioned) {
    (void)(*ns)->Write(ctx, fs::BuildFileTree({{"system/policies-v2/migrated", std::string("true")}}), "");
  }
  auto controller = templates::NewSystemTypesController(*ns, policymanager::NewMockPolicyManager(), nullptr,
                                                        policies::NewRootsController(ctx, *ns));
  // The third argument of Create follows divisibility by 3, independent of the parity above: sizes
  // 0 to 5 already meet all four combinations.
  auto scanner = templates::NewFileStreamScanner(
      std::make_shared<StringReader>(std::string_view(reinterpret_cast<const char*>(data), size)));
  (void)controller->Create(ctx, *scanner, size % 3 == 0, std::make_shared<anyType>());
  return 0;
}
