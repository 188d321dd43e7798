/*
 * Checks the inputs of three scaling operations and answers each valid one with the client's
 * unsupported result. Validation runs first, so a caller with missing parameters hears about those
 * and not about the unsupported operation.
 */
#include "awssdk/applicationautoscaling.h"

#include "awssdk/validate.h"

namespace awssdk::applicationautoscaling {

namespace {

// Adds the three checks shared by the register and policy inputs to the caller's collector, which
// the caller then turns into an error with Err().
void Target(ErrInvalidParams& e, const std::string& ns, const std::string& id, const std::string& dim) {
  e.Required("ResourceId", !id.empty());
  e.Required("ScalableDimension", !dim.empty());
  e.Required("ServiceNamespace", !ns.empty());
}

}  // namespace

Error DescribeScalableTargetsInput::Validate() const {
  ErrInvalidParams e("DescribeScalableTargetsInput");
  e.Required("ServiceNamespace", !ServiceNamespace.empty());
  return e.Err();
}

Error RegisterScalableTargetInput::Validate() const {
  ErrInvalidParams e("RegisterScalableTargetInput");
  // An empty ResourceId skips the length check because Target already reports it as missing; the
  // same field would otherwise be examined twice.
  if (!ResourceId.empty()) e.MinLen("ResourceId", ResourceId.size(), 1);
  Target(e, ServiceNamespace, ResourceId, ScalableDimension);
  return e.Err();
}

Error PutScalingPolicyInput::Validate() const {
  ErrInvalidParams e("PutScalingPolicyInput");
  e.Required("PolicyName", !PolicyName.empty());
  Target(e, ServiceNamespace, ResourceId, ScalableDimension);
  return e.Err();
}

Result<DescribeScalableTargetsOutput> ApplicationAutoScaling::DescribeScalableTargetsWithContext(
    const Context&, const DescribeScalableTargetsInput& in) {
  if (Error e = in.Validate()) return e;
  return client_.Unsupported("DescribeScalableTargets");
}

Result<RegisterScalableTargetOutput> ApplicationAutoScaling::RegisterScalableTarget(
    const RegisterScalableTargetInput& in) {
  if (Error e = in.Validate()) return e;
  return client_.Unsupported("RegisterScalableTarget");
}

Result<PutScalingPolicyOutput> ApplicationAutoScaling::PutScalingPolicy(const PutScalingPolicyInput& in) {
  if (Error e = in.Validate()) return e;
  return client_.Unsupported("PutScalingPolicy");
}

}  // namespace awssdk::applicationautoscaling
