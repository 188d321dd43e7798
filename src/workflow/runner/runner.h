// The package values of the workflow runner: the path pattern of system
// policies, the runner's gauges and duration summaries, and the definition of
// the workflow table. Built on first use; nothing in the tool runs workflows.
#pragma once

namespace prometheus {
class Gauge;
class Summary;
class Registry;
}  // namespace prometheus

namespace re2 {
class RE2;
}

namespace awssdk::dynamodb {
struct CreateTableInput;
}

namespace tarqo::workflow::runner {

// "^systems/.*/".
const re2::RE2& SystemsPathPattern();

// Gauges and summaries named "tarqo_cicd_<name>". They stand in a registry of
// their own that the tool never exposes nor collects.
struct Metrics {
  prometheus::Gauge* TotalWorkflowsCreated;
  prometheus::Gauge* PreviousWorkflowSucceeded;
  prometheus::Gauge* PreviousWorkflowFailed;
  prometheus::Gauge* CurrentWorkflowsSucceeded;
  prometheus::Gauge* CurrentWorkflowsFailed;
  prometheus::Summary* ArgoExceedLimitWorkflowDuration;
  prometheus::Summary* ArgoBuildWorkflowDuration;
  prometheus::Summary* JobRunnerBuildWorkflowDuration;
  prometheus::Registry* registry;
};
const Metrics& RunnerMetrics();

// The workflow table: paid per request, keyed by `name`, with the index
// "StateIndex" over `state` and `timestamp`.
const awssdk::dynamodb::CreateTableInput& WorkflowTable();

}  // namespace tarqo::workflow::runner
