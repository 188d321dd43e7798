/*
 * Checks the in-memory policy store through its public interface, with one manager carried through
 * the whole test. Packages are created first, then listed, read, replaced and deleted, so each
 * step relies on what the earlier ones left in the map.
 */
#include "services/systems/converger/policy-manager/policy_manager.h"

#include <gtest/gtest.h>

#include "http/errors.h"

namespace tarqo::policymanager {
namespace {

using systemtypes::NewModuleDefinition;
using systemtypes::Package;

// The path serves as the id under which the package is later found; the one module "a" comes back
// under the key "a.rego".
Package Pkg(const std::string& path, const std::string& text) {
  return Package("global", "", path, {NewModuleDefinition("a", text, true)});
}

TEST(MockPolicyManager, StoresListsAndRemovesPackages) {
  Context ctx;
  auto pm = NewMockPolicyManager();
  ASSERT_FALSE(pm->Create(ctx, "t", {Pkg("global/systemtypes/envoy:2.1/x", "package x\n"),
                                     Pkg("global/systemtypes/envoy:2.10/x", "package y\n"),
                                     Pkg("global/systemtypes/envoy:2.1/b", "package b\n")},
                          false, {}, true));
  // No prefixes means no matches, not everything.
  EXPECT_TRUE(pm->List(ctx, "t", {})->empty());
  // The second prefix is itself a stored id and matches nothing, since it would need a further "/"
  // after "b". That package is listed through the first prefix, "envoy:2.10/x" is left out, and
  // the ids come back sorted.
  EXPECT_EQ(*pm->List(ctx, "t", {"global/systemtypes/envoy:2.1", "global/systemtypes/envoy:2.1/b"}),
            (std::vector<std::string>{"global/systemtypes/envoy:2.1/b", "global/systemtypes/envoy:2.1/x"}));

  // Stored with owner "t" but read with another one, as the owner plays no part in the key.
  auto got = pm->Get(ctx, "other owner", "global/systemtypes/envoy:2.1/x");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->Language, "rego");
  EXPECT_EQ(got->Modules, (std::map<std::string, std::string>{{"a.rego", "package x\n"}}));
  EXPECT_TRUE(got->Packages.empty());
  ASSERT_TRUE(got->Metadata);
  EXPECT_EQ(got->Metadata->CreatedAt, got->Metadata->LastModifiedAt);

  // Create without overwrite keeps what is stored; Put replaces it.
  ASSERT_FALSE(pm->Create(ctx, "t", {Pkg("global/systemtypes/envoy:2.1/x", "package changed\n")}, false, {}, true));
  EXPECT_EQ(pm->Get(ctx, "t", "global/systemtypes/envoy:2.1/x")->Modules.at("a.rego"), "package x\n");
  ASSERT_FALSE(pm->Put(ctx, "t", {Pkg("global/systemtypes/envoy:2.1/x", "package changed\n")}, false));
  EXPECT_EQ(pm->Get(ctx, "t", "global/systemtypes/envoy:2.1/x")->Modules.at("a.rego"), "package changed\n");

  ASSERT_FALSE(pm->Delete(ctx, "t", "global/systemtypes/envoy:2.1/x"));
  // Deleting an id that was never stored must not fail.
  ASSERT_FALSE(pm->Delete(ctx, "t", "never/stored"));
  auto gone = pm->Get(ctx, "t", "global/systemtypes/envoy:2.1/x");
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().Message(), "Resource not found: not found");
  // The status and code travel in the error's payload, so callers can tell a missing package
  // without parsing the message.
  const auto* h = gone.error().Payload<http::HttpError>();
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->status, 404);
  EXPECT_EQ(h->code, "resource_not_found");
  EXPECT_TRUE(pm->Eval(ctx, "t", "data", nullptr, json::Null(), nullptr)->AsJson().IsNull());
}

}  // namespace
}  // namespace tarqo::policymanager
