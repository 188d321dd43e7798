/*
 * Builds the runner's path pattern, metrics and table definition, each on the first call to its
 * function. Later calls return a reference to the same object. Initialization of function-local
 * statics is thread-safe, and the objects are never deleted, so the references stay valid until
 * the process ends.
 */
#include "workflow/runner/runner.h"

#include <re2/re2.h>

#include "awssdk/dynamodb/dynamodb.h"

namespace tarqo::workflow::runner {

const re2::RE2& SystemsPathPattern() {
  static const auto* re = new re2::RE2("^systems/.*/");
  return *re;
}

const Metrics& RunnerMetrics() {
  static const auto* m = [] {
    auto* r = metrics::prom::NewRegistry();
    auto gauge = [r](const char* name, const char* help) {
      return r->Gauges(std::string("tarqo_cicd_") + name, help).Add({});
    };
    auto summary = [r](const char* name, const char* help) {
      // Each pair is a quantile and its allowed error: {0.9, 0.01} accepts a value ranked between
      // 0.89 and 0.91.
      static const metrics::prom::Summary::Quantiles objectives{{0.5, 0.05}, {0.9, 0.01}, {0.99, 0.001}};
      // Observations age out after two hours.
      return metrics::prom::AddSummary(r->Summaries(std::string("tarqo_cicd_") + name, help), {}, objectives, 2 * 3600);
    };
    // Filled by position, so the order must follow the fields of Metrics. Two gauges swapped here
    // would still compile and report under each other's names.
    return new Metrics{
        gauge("total_workflows_created",
              "workflows created since current runner started (includes newly created and completed after the "
              "restart)"),
        gauge("previous_workflow_succeeded", "workflows created before the current runner started and succeeded after that"),
        gauge("previous_workflow_failed", "workflows created before the current runner started and failed after that"),
        gauge("current_workflows_succeeded", "workflows succeeded since current runner started"),
        gauge("current_workflows_failed", "workflows failed since current runner started"),
        summary("argo_exceed_limit_workflow_duration_seconds", "argo workflow duration in seconds exceeded the limit"),
        summary("argo_build_workflow_duration_seconds", "argo build workflow duration in seconds"),
        summary("job_runner_build_workflow_duration_seconds", "job runner build workflow duration in seconds"),
        r,
    };
  }();
  return *m;
}

const awssdk::dynamodb::CreateTableInput& WorkflowTable() {
  static const auto* t = [] {
    namespace db = awssdk::dynamodb;
    // TableName stays unset; a caller copies the definition and names the table.
    auto* in = new db::CreateTableInput();
    in->BillingMode = "PAY_PER_REQUEST";
    // DynamoDB wants exactly the attributes used in a key of the table or an index declared here,
    // so the other projected ones are absent.
    in->AttributeDefinitions = {{"name", "S"}, {"state", "S"}, {"timestamp", "N"}};
    in->KeySchema = {{"name", "HASH"}};
    db::GlobalSecondaryIndex gsi;
    gsi.IndexName = "StateIndex";
    gsi.KeySchema = {{"state", "HASH"}, {"timestamp", "RANGE"}};
    // INCLUDE copies the listed attributes into the index, so a query by state can read them
    // without fetching the table item.
    gsi.Projection = db::Projection{{"name", "sequence", "url", "error", "started"}, "INCLUDE"};
    in->GlobalSecondaryIndexes = {gsi};
    return in;
  }();
  return *t;
}

}  // namespace tarqo::workflow::runner
