// Application Auto Scaling: the request and answer records the back end
// uses, their parameter checks, and the operations. The client carries its
// configuration and session and calls nothing: every operation fails.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "awssdk/client.h"

namespace awssdk::applicationautoscaling {

// NextToken also appears in the output record, so a token taken from one answer can be put in the
// next request.
struct DescribeScalableTargetsInput {
  std::string ServiceNamespace;
  std::vector<std::string> ResourceIds;
  std::string ScalableDimension;
  int64_t MaxResults = 0;
  std::string NextToken;
  Error Validate() const;
};

struct ScalableTarget {
  std::string ServiceNamespace;
  std::string ResourceId;
  std::string ScalableDimension;
  int64_t MinCapacity = 0;
  int64_t MaxCapacity = 0;
  std::string RoleARN;
};

struct DescribeScalableTargetsOutput {
  std::vector<ScalableTarget> ScalableTargets;
  std::string NextToken;
};

// Validate on an empty record reports three missing fields: ResourceId, ScalableDimension and
// ServiceNamespace, in that order. Unset capacities and an empty RoleARN are not reported. The
// tests fill this record by position, so the field order matters.
struct RegisterScalableTargetInput {
  std::string ServiceNamespace;
  std::string ResourceId;
  std::string ScalableDimension;
  // Optional, so that a capacity of 0 set by the caller differs from one left unset.
  std::optional<int64_t> MinCapacity;
  std::optional<int64_t> MaxCapacity;
  std::string RoleARN;
  Error Validate() const;
};

struct RegisterScalableTargetOutput {
  std::string ScalableTargetARN;
};

struct TargetTrackingScalingPolicyConfiguration {
  double TargetValue = 0;
  std::string PredefinedMetricType;
  // As with the capacities above, an explicit cooldown of 0 stays distinct from no value.
  std::optional<int64_t> ScaleInCooldown;
  std::optional<int64_t> ScaleOutCooldown;
  bool DisableScaleIn = false;
};

struct PutScalingPolicyInput {
  std::string PolicyName;
  std::string ServiceNamespace;
  std::string ResourceId;
  std::string ScalableDimension;
  std::string PolicyType;  // "TargetTrackingScaling", "StepScaling"
  // The member has the same name as its type. The namespace qualifier keeps the type name from
  // changing its meaning inside the struct, which compilers may reject.
  std::optional<applicationautoscaling::TargetTrackingScalingPolicyConfiguration>
      TargetTrackingScalingPolicyConfiguration;
  Error Validate() const;
};

struct PutScalingPolicyOutput {
  std::string PolicyARN;
  std::vector<std::string> Alarms;
};

// The virtual destructor lets an implementation be destroyed through a pointer to this interface.
class ApplicationAutoScalingAPI {
 public:
  virtual ~ApplicationAutoScalingAPI() = default;
  // The one operation here that takes a Context; the other two have no way to receive a deadline
  // or cancellation.
  virtual Result<DescribeScalableTargetsOutput> DescribeScalableTargetsWithContext(
      const Context& ctx, const DescribeScalableTargetsInput& in) = 0;
  virtual Result<RegisterScalableTargetOutput> RegisterScalableTarget(const RegisterScalableTargetInput& in) = 0;
  virtual Result<PutScalingPolicyOutput> PutScalingPolicy(const PutScalingPolicyInput& in) = 0;
};

class ApplicationAutoScaling final : public ApplicationAutoScalingAPI {
 public:
  // Takes the shared pointer by value and moves it on, so a caller that keeps its own copy still
  // shares the session.
  explicit ApplicationAutoScaling(std::shared_ptr<Session> session)
      : client_("application-autoscaling", std::move(session)) {}
  const ServiceClient& client() const { return client_; }
  Result<DescribeScalableTargetsOutput> DescribeScalableTargetsWithContext(
      const Context& ctx, const DescribeScalableTargetsInput& in) override;
  // Validation comes first: an incomplete record gives InvalidParameter, a complete one
  // UnsupportedOperation.
  Result<RegisterScalableTargetOutput> RegisterScalableTarget(const RegisterScalableTargetInput& in) override;
  Result<PutScalingPolicyOutput> PutScalingPolicy(const PutScalingPolicyInput& in) override;

 private:
  ServiceClient client_;
};

}  // namespace awssdk::applicationautoscaling
