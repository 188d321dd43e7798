// The package values of the workflow runner: the path pattern of system
// policies, the runner's gauges and duration summaries, and the definition of
// the workflow table. Built on first use; nothing in the tool runs workflows.
#pragma once

#include "metrics/registry.h"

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
  metrics::prom::Gauge TotalWorkflowsCreated;
  metrics::prom::Gauge PreviousWorkflowSucceeded;
  metrics::prom::Gauge PreviousWorkflowFailed;
  metrics::prom::Gauge CurrentWorkflowsSucceeded;
  metrics::prom::Gauge CurrentWorkflowsFailed;
  metrics::prom::Summary ArgoExceedLimitWorkflowDuration;
  metrics::prom::Summary ArgoBuildWorkflowDuration;
  metrics::prom::Summary JobRunnerBuildWorkflowDuration;
  metrics::prom::Registry* registry;
};
const Metrics& RunnerMetrics();

// The workflow table: paid per request, keyed by `name`, with the index
// "StateIndex" over `state` and `timestamp`.
const awssdk::dynamodb::CreateTableInput& WorkflowTable();

}  // namespace tarqo::workflow::runner
