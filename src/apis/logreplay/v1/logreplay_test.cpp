/*
 * Compares an empty and a fully filled replay request with stored JSON, so a change to a key or to
 * what is left out shows up.
 */
#include "apis/logreplay/v1/logreplay.h"

#include <gtest/gtest.h>

#include "apis/testing/golden.h"

namespace tarqo::apis::logreplay::v1 {
namespace {

using testing::ExpectGolden;

TEST(ReplayRequest, Golden) {
  // Zero: "max_samples": 0, "deterministic_policies": false and "mocks": null only.
  ExpectGolden(ReplayRequest{}, "replay_request_zero");
  ReplayRequest r;
  r.Duration = "20s";
  r.MaxSamples = 10;
  r.Policies = {{"policy/main.rego", "package main\n"}};
  // The second scope is empty on purpose: it covers an entry whose keys are all left out.
  r.Scope = {{"main/allow", 3, "24h", "2024-01-01T00:00:00Z"}, {}};
  r.DataPatches = {{json::NewObject({{"op", json::String("add")}, {"path", json::String("/x")}, {"value", json::Float(1)}})}};
  r.DecisionPatches = {{json::NewObject({{"op", json::String("remove")}, {"path", json::String("/input/y")}})}};
  r.SkipBatches = {"batch-1"};
  r.CompareFullResults = true;
  r.DeterministicPolicies = true;
  // Present but empty at first; after the next line only the vault mock is set and the other
  // builtins are written as null.
  r.Mocks = data::v1::BuiltinMocks{};
  r.Mocks->VaultSend = data::v1::MocksVaultSend{{{"secret", "a", json::NewObject({{"k", json::String("v")}})}}};
  ExpectGolden(r, "replay_request_filled");
}

}  // namespace
}  // namespace tarqo::apis::logreplay::v1
