// The auto scaling client of the SQL mode: it does nothing.
#pragma once

#include "awssdk/applicationautoscaling.h"

namespace tarqo::aws::applicationautoscaling {

namespace sdk = awssdk::applicationautoscaling;

class DummyApplicationAutoScaling final : public sdk::ApplicationAutoScalingAPI {
 public:
  // Each returns no output and no error.
  Result<sdk::DescribeScalableTargetsOutput> DescribeScalableTargetsWithContext(
      const Context&, const sdk::DescribeScalableTargetsInput&) override {
    return sdk::DescribeScalableTargetsOutput{};
  }
  Result<sdk::RegisterScalableTargetOutput> RegisterScalableTarget(const sdk::RegisterScalableTargetInput&) override {
    return sdk::RegisterScalableTargetOutput{};
  }
  Result<sdk::PutScalingPolicyOutput> PutScalingPolicy(const sdk::PutScalingPolicyInput&) override {
    return sdk::PutScalingPolicyOutput{};
  }
};

}  // namespace tarqo::aws::applicationautoscaling
