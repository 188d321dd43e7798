// Generated from the flag list; edit the list, not the code.
#include "features/table.h"

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <unordered_map>

#include "features/lookup.h"
#include "json/decode.h"
#include "utils/sprintf.h"

namespace tarqo::features {
namespace {

using Mode = FeatureFlagMode;

// One typed pointer per flag, plus two collections over the same flag objects. The typed slots
// serve the accessors at the end of the file, `all` serves AllFlags and `byName` serves
// GetFeatureFlagValue. Builder::Add fills the three together, so a flag needs a slot here, an Add
// call in Build and an accessor, with the same name and the same flag type in each. The table does
// not change once Build has returned it.
struct Table {
  // A slot is null until its Add call has succeeded. Callers never meet the null: when one flag
  // fails, Build returns an error in place of the table.
  const Float64Flag* ACTIVITY_GC_RATE_LIMIT = nullptr;
  // Duration defaults are written as text in Build and go through Builder::Dur, so a wrong one
  // shows up when the table is built and not when the code is compiled.
  const DurationFlag* ACTIVITY_LOGS_BUFFER_FLUSH_INTERVAL = nullptr;
  const IntFlag* ACTIVITY_LOGS_BUFFER_MAX_CAPASITY = nullptr;
  const IntFlag* ACTIVITY_LOGS_MAX_RECORDS_PER_BUNDLE = nullptr;
  const BoolFlag* ACTIVITY_LOGS_USE_BUFFERED_OPTION = nullptr;
  const BoolFlag* ACTIVITY_LOGS_WRITING_ENABLED = nullptr;
  // Text flags carry no list of accepted values in the table. Where a description names choices,
  // the code that reads the flag has to deal with other texts.
  const StringFlag* AGENTLOADER_CLUSTER = nullptr;
  const BoolFlag* AGENTLOADER_DEBUG_ENABLED = nullptr;
  const BoolFlag* AGENTLOADER_V2 = nullptr;
  const IntFlag* AGENTLOADER_V2_ES_BATCH_SIZE = nullptr;
  const IntFlag* AGENTLOADER_V2_ES_PARALLEL_BATCHES = nullptr;
  const IntFlag* AGENTLOADER_V2_WORKERS = nullptr;
  const StringFlag* AGENT_STATUS_BACKEND = nullptr;
  const DurationFlag* AGENT_STATUS_S3_READ = nullptr;
  const DurationFlag* AGENT_STATUS_S3_WRITE = nullptr;
  const DurationFlag* AGENT_STATUS_TIMEOUT = nullptr;
  const BoolFlag* AI_PROMPT_API_ENABLED = nullptr;
  const BoolFlag* ALLOW_DUPLICATE_GIT_CONFIG = nullptr;
  const BoolFlag* APP_POLICY_BUILDER_ENABLED = nullptr;
  const BoolFlag* AUTHZ_CENTRALIZED = nullptr;
  const BoolFlag* AUTHZ_CHANGE_DETECTION = nullptr;
  // Version 1 and version 2 of authorization have separate switches, and no slot refers to
  // another. The table leaves it to whoever sets and reads the flags to keep a consistent
  // combination; the description of `AUTHZ_V2_ENABLED` gives the rule.
  const BoolFlag* AUTHZ_ENFORCEMENT_ENABLED = nullptr;
  const BoolFlag* AUTHZ_EVAL_ENABLED = nullptr;
  const DurationFlag* AUTHZ_MAX_LOAD_DELAY = nullptr;
  const BoolFlag* AUTHZ_STACKS_ENABLED = nullptr;
  const IntFlag* AUTHZ_V2_CACHE_SIZE = nullptr;
  const BoolFlag* AUTHZ_V2_CHANGE_DETECTION = nullptr;
  const BoolFlag* AUTHZ_V2_ENABLED = nullptr;
  const BoolFlag* AUTHZ_V2_ENFORCEMENT_ENABLED = nullptr;
  const BoolFlag* AUTHZ_V2_EXPANDED_ROLES_ENABLED = nullptr;
  const BoolFlag* AUTHZ_V2_READING_ENABLED = nullptr;
  const StringFlag* AWS_CONFIGURATOR_REMOVE_ENVS = nullptr;
  // JSON slots hold structured settings. Their defaults are decoded from text by Builder::Json
  // while the table is built, and null, an empty list and an empty object are three different
  // defaults there.
  const JsonFlag* BUNDLES_JOB_LIMITS = nullptr;
  const BoolFlag* BUNDLE_BUILDS_JOBS = nullptr;
  const BoolFlag* BUNDLE_BUILD_BJSON = nullptr;
  const BoolFlag* BUNDLE_CONTENT_DIFF = nullptr;
  const BoolFlag* BUNDLE_DEPENDENCIES = nullptr;
  const BoolFlag* BUNDLE_FILTER_ORRIM_POLICIES = nullptr;
  const BoolFlag* BUNDLE_FILTER_STACKS = nullptr;
  const BoolFlag* BUNDLE_OPTIMIZATION_ENABLED = nullptr;
  // Int64Flag and IntFlag slots both get an int64_t default below. Add deduces one flag type from
  // the slot and from the maker's result, so slot and maker have to name the same type or the call
  // does not compile.
  const Int64Flag* BUNDLE_PARALLEL_LIMIT = nullptr;
  const BoolFlag* BUNDLE_PREBUILD = nullptr;
  const DurationFlag* BUNDLE_PREBUILD_GC_INTERVAL = nullptr;
  const BoolFlag* CLOSE_ORPHAN_COMMIT_LOGS = nullptr;
  const BoolFlag* COMPLIANCE_JOBS = nullptr;
  const JsonFlag* COMPLIANCE_JOB_LIMITS = nullptr;
  const JsonFlag* COMPLIANCE_JOB_PATCH = nullptr;
  const IntFlag* COMPLIANCE_RESULTS_PAGE_SIZE = nullptr;
  const DurationFlag* COMPLIANCE_RESULTS_RETENTION = nullptr;
  const StringFlag* COMPLIANCE_RESULTS_STORAGE_BACKEND = nullptr;
  const IntFlag* CONCURRENT_INPROC_BUNDLE_BUILDS = nullptr;
  const IntFlag* CONCURRENT_JOB_BUNDLE_BUILDS = nullptr;
  const BoolFlag* CUSTOM_LIBRARY_UI = nullptr;
  const BoolFlag* CUSTOM_TRANSFORMATIONS_UI = nullptr;
  const BoolFlag* DASHBOARD_ENHANCEMENTS_ENABLED = nullptr;
  const DurationFlag* DATABASE_CONNECTION_MAX_LIFETIME = nullptr;
  const IntFlag* DATABASE_MAX_IDLE_CONNECTIONS = nullptr;
  const IntFlag* DATABASE_MAX_OPEN_CONNECTIONS = nullptr;
  const DurationFlag* DATASOURCES_CONFIG_POLL = nullptr;
  const BoolFlag* DATASOURCES_UNRELEASED_UI = nullptr;
  const BoolFlag* DATASOURCE_DISABLE_AUTOMOUNT = nullptr;
  const BoolFlag* DATASOURCE_OKTA = nullptr;
  // Not to be confused with `DATASOURCES_CONFIG_POLL`: the plural one paces the service's checks
  // of its configuration, this one spaces the polls of a single data source.
  const DurationFlag* DATASOURCE_POLL_LIMIT = nullptr;
  const BoolFlag* DATASOURCE_STATUS_FOOTER = nullptr;
  const BoolFlag* DATA_FILES = nullptr;
  const BoolFlag* DATA_FILTER_ENABLED = nullptr;
  const BoolFlag* DEBUG_UI = nullptr;
  const DurationFlag* DECISIONS_GC_HISTORY = nullptr;
  const Float64Flag* DECISIONS_GC_RATE_LIMIT = nullptr;
  const StringFlag* DECISIONS_S3_URL = nullptr;
  const IntFlag* DECISION_LOG_MAX_S3_DOWNLOADERS = nullptr;
  const BoolFlag* DELTA_BUNDLES_ALLOWED = nullptr;
  // Three states matter here: null, an empty list and a list with users. A reader that tests only
  // for emptiness would merge the first two, to which the description in Build gives opposite
  // effects.
  const JsonFlag* DISABLE_LOCAL_LOGIN_EXCEPT = nullptr;
  const BoolFlag* DISABLE_LOCAL_LOGIN_IF_SSO_ENABLED = nullptr;
  const BoolFlag* DISABLE_NET_EGRESS_CHECK = nullptr;
  const JsonFlag* DYNAMODB_EXCLUDE_TABLES = nullptr;
  const BoolFlag* ENABLE_LEGACY_DRAFTS = nullptr;
  const BoolFlag* ENCRYPT_DECISIONS = nullptr;
  const BoolFlag* ENVCONFIG_DYNAMODB_AUTOSCALING = nullptr;
  const BoolFlag* ENVCONFIG_DYNAMODB_CONTINUOUS_BACKUPS = nullptr;
  const BoolFlag* ES_ACTIVITY_INDEX = nullptr;
  const BoolFlag* ES_ACTIVITY_SEARCH = nullptr;
  const Int64Flag* ES_INDEX_SHARDS = nullptr;
  const DurationFlag* ES_MAX_ACTIVITY_AGE = nullptr;
  const BoolFlag* EVAL_NATIVE_AST = nullptr;
  const DurationFlag* EXPORTER_POSITIONS_WRITE_DELAY = nullptr;
  const BoolFlag* EXTERNAL_BUNDLES_ENABLED = nullptr;
  const StringFlag* EXTERNAL_KMS_KEY = nullptr;
  const JsonFlag* EXTERNAL_KMS_KEY_CONFIG = nullptr;
  const BoolFlag* FILTER_BUNDLE_SIGNATURES = nullptr;
  // A map flag holds one value per key in place of a single value. The index path given in Build
  // chooses the key from the caller's index arguments.
  const BoolMapFlag* GATEWAY_DISABLED_SERVICES = nullptr;
  const IntFlag* GIT_CONVERGENCE_CONCURRENCY = nullptr;
  const BoolFlag* GIT_IN_MEMORY_ONLY = nullptr;
  const StringFlag* GIT_SSH_KNOWN_FINGERPRINTS = nullptr;
  const JsonFlag* GS_REGIONS = nullptr;
  const BoolFlag* HEAP_MIDDLEWARE_ENABLED = nullptr;
  const BoolFlag* INDEX_DECISIONS = nullptr;
  const BoolFlag* INSPECTOR_LAKE = nullptr;
  const BoolFlag* INSPECTOR_OBSERVE = nullptr;
  const BoolFlag* INSPECTOR_STORAGE = nullptr;
  const BoolFlag* INSPECTOR_TARQO_TELEMETRY = nullptr;
  const StringFlag* K8SCTL_ENV = nullptr;
  const BoolFlag* K8STATE_SYNCER_ENABLED = nullptr;
  const BoolFlag* KUBERNETES_MODULE_VIEW = nullptr;
  const BoolFlag* LIBRARY_EDITING_ENABLED = nullptr;
  const JsonFlag* LIMIT_DASHBOARD_ENHANCEMENTS = nullptr;
  const Int64Flag* LIMIT_GIT_SIZE = nullptr;
  const StringFlag* LOCAL_IP_ADDRESSES = nullptr;
  const BoolFlag* LOGREPLAY_STACK_ROLE = nullptr;
  const BoolFlag* LOG_REPLAY_V2_ENABLED = nullptr;
  const Int64Flag* LOG_VIEW_LIMIT_SIZE = nullptr;
  const DurationFlag* LOG_VIEW_LIMIT_TIME = nullptr;
  const StringFlag* MAINTENANCE_WINDOW = nullptr;
  const StringFlag* METADATA_FLAGS_FILTER = nullptr;
  // The four egress lists are separate flags, two for address ranges and two for host-name
  // patterns. `DISABLE_NET_EGRESS_CHECK` is a further flag that, by its description, switches the
  // filter off as a whole, whatever these lists hold.
  const JsonFlag* NET_EGRESS_ALLOW_CIDRS = nullptr;
  const JsonFlag* NET_EGRESS_ALLOW_HOSTNAMES = nullptr;
  const JsonFlag* NET_EGRESS_BLOCK_CIDRS = nullptr;
  const JsonFlag* NET_EGRESS_BLOCK_HOSTNAMES = nullptr;
  const BoolFlag* NEW_UI = nullptr;
  const IntFlag* NEW_UI_BANNER_FREQUENCY = nullptr;
  const JsonFlag* OIDC = nullptr;
  const BoolFlag* OIDC_OVERRIDE_DISCOVERY_ISSUER_URL_ALLOWED = nullptr;
  const BoolFlag* OIDC_SKIP_TOKEN_ISSUER_VERIFICATION_ALLOWED = nullptr;
  const BoolFlag* OPS_GATEWAY_ENABLE_TOKEN_AUTH = nullptr;
  const StringFlag* OZ_CLUSTER = nullptr;
  const StringFlag* OZ_INTERNAL_TOKENS = nullptr;
  const StringFlag* OZ_JWT_POOLID = nullptr;
  const StringFlag* OZ_JWT_REGION = nullptr;
  const BoolFlag* OZ_LEADER = nullptr;
  const StringFlag* OZ_LEADER_URL = nullptr;
  const BoolFlag* PLAYGROUND_UI = nullptr;
  const BoolFlag* POLICIES_V2_ENABLED = nullptr;
  const Int64Flag* POLICY_PACKAGE_LIMIT = nullptr;
  const IntFlag* POLICY_SIZE_LIMIT = nullptr;
  const BoolFlag* RECORD_API_CALLS = nullptr;
  const BoolFlag* REPO_SCAN_ENABLED = nullptr;
  const JsonFlag* REQUEST_INSTRUMENTATION = nullptr;
  const StringFlag* REQUEST_LOG_ASPECT = nullptr;
  const StringFlag* REQUEST_LOG_LEVEL = nullptr;
  const BoolFlag* ROLE_WORKSPACE_SYSTEM_CREATOR_ENABLED = nullptr;
  const JsonFlag* S3_REGIONS = nullptr;
  const BoolFlag* SBOM = nullptr;
  const StringFlag* SECONDARY_INGRESS_URL = nullptr;
  const StringFlag* SES_MAIL_TARGET = nullptr;
  const IntMapFlag* SHARDING = nullptr;
  const BoolFlag* SHOW_EXPERIMENTAL_APIS = nullptr;
  const BoolFlag* SHOW_ORRIM_ARN = nullptr;
  const StringFlag* SIGN_UP_URL = nullptr;
  const BoolFlag* SJSON_DATA_LOADING = nullptr;
  const BoolFlag* SKIP_INITIAL_SYSTEM_STATUS = nullptr;
  const StringFlag* SKIP_SYSTEM_TYPE_IMPORT = nullptr;
  const BoolFlag* SLACK_INTEGRATION = nullptr;
  // The stack and system variants of the compliance job settings have slots of their own, next to
  // the general `COMPLIANCE_JOB_LIMITS` and `COMPLIANCE_JOB_PATCH`. The table does not merge them;
  // each slot yields just its own flag.
  const JsonFlag* STACK_COMPLIANCE_JOB_LIMITS = nullptr;
  const JsonFlag* STACK_COMPLIANCE_JOB_PATCH = nullptr;
  const DurationFlag* STACK_COMPLIANCE_JOB_TIMEOUT = nullptr;
  const IntFlag* STANDBY_TENANT_POOL_SIZE = nullptr;
  const BoolFlag* STORAGE_DELTA_PATCH = nullptr;
  const DurationFlag* STORAGE_GC_HISTORY = nullptr;
  const BoolFlag* STORAGE_GC_MIGRATION = nullptr;
  const Float64Flag* STORAGE_GC_RATE_LIMIT = nullptr;
  const DurationFlag* STORAGE_HISTORY_QUERY_LIMIT = nullptr;
  const BoolFlag* STRESS_ADD_DECISION_PROCESSING_TIMESTAMPS = nullptr;
  const BoolFlag* STRICT_POLICY_PATHS = nullptr;
  const BoolFlag* SYSTEMS_INSTRUCTIONS_ENABLED = nullptr;
  const JsonFlag* SYSTEM_COMPLIANCE_JOB_LIMITS = nullptr;
  const JsonFlag* SYSTEM_COMPLIANCE_JOB_PATCH = nullptr;
  const DurationFlag* SYSTEM_COMPLIANCE_JOB_TIMEOUT = nullptr;
  const BoolFlag* SYSTEM_TYPES_MIGRATIONS_COMPATIBILITY_CHECK = nullptr;
  const BoolFlag* TENANT_ES_ACTIVITY_INDICES = nullptr;
  const BoolFlag* TENANT_ES_DECISIONS_INDICES = nullptr;
  const BoolFlag* TERRAFORM_RUN_TASKS_ENABLED = nullptr;
  const StringFlag* TESTER_SKIP_TEST = nullptr;
  const IntFlag* TIMESERIES_CONCURRENT_EVALS = nullptr;
  const IntFlag* TIMESERIES_CONCURRENT_USAGE = nullptr;
  const IntFlag* TIMESERIES_DYNAMODB_CONCURRENT_WRITES = nullptr;
  const DurationFlag* TIMESERIES_GC_HISTORY = nullptr;
  const Float64Flag* TIMESERIES_GC_RATE_LIMIT = nullptr;
  const IntFlag* TIMESERIES_METRICS_PARALLELISM = nullptr;
  const BoolFlag* TIMESERIES_V2 = nullptr;
  const IntFlag* TIMESERIES_V2_DYNAMODB_CONCURRENT_WRITES = nullptr;
  const BoolFlag* TOKENS_EXPIRY_ALERT_ENABLED = nullptr;
  const BoolFlag* TOKENS_REVOKE_EXPIRED = nullptr;
  const StringFlag* TRACKING_UI = nullptr;
  const StringFlag* UPDATES_BACKEND = nullptr;
  const DurationFlag* USER_SESSION_TTL_DURATION = nullptr;
  // In the order of the Add calls in Build. The pointers are the same ones the typed slots hold,
  // seen through the base class, and the vector does not own or delete them.
  std::vector<const FeatureFlag*> all;
  // Maps the exact flag name to a function that reads the flag and wraps the value in a
  // FlagReading. The function hides the flag's type, which a lookup by run-time name cannot know
  // at compile time.
  std::unordered_map<std::string, std::function<FlagReading(const Context&, const IndexArgs&)>> byName;
};

// A built-in default that does not parse is a fault of the table.
struct Builder {
  // Holds the first failure of the whole build; an empty one means that none has occurred. Later
  // failures are passed over, so the reported message names the earliest problem.
  Error err;

  Duration Dur(const char* text) {
    Result<Duration> d = ParseDuration(text);
    if (!d.ok()) {
      // `err` is only written while it is empty. The message carries the text that failed, not the
      // name of the flag.
      if (!err) err = Errorf("invalid duration %s", text);
      return Duration();
    }
    return *d;
  }

  // Same pattern as Dur: a failed decode is recorded and a default-constructed value takes its
  // place until Build gives up. The text "null" decodes to a JSON null, so it counts as a proper
  // default and not as a failure.
  json::Json Json(const char* text) {
    Result<json::Json> v = json::DecodeText(text);
    if (!v.ok()) {
      if (!err) err = Errorf("invalid default %s: %w", text, v.error());
      return json::Json();
    }
    return *v;
  }

  // Registers one flag in the slot, in `all` and in `byName`, or in none of them when the maker
  // failed. `Flag` is deduced from both the slot and the result, which ties the two types
  // together. The arguments are evaluated before the body runs, so an error recorded by Dur or
  // Json for this flag comes ahead of an error of its maker.
  template <class Flag>
  void Add(Table& t, const Flag*& slot, Result<Flag*> made) {
    if (!made.ok()) {
      // Returning without touching the table keeps null pointers out of `all` and `byName`.
      if (!err) err = made.error();
      return;
    }
    const Flag* f = *made;
    slot = f;
    t.all.push_back(f);
    // The lambda keeps the raw pointer by value; it stays valid because nothing here deletes a
    // flag. The type that V returns selects the alternative of the FlagReading variant. The key
    // comes from the flag object itself, and assignment through [] means that a repeated name
    // would replace the earlier reader while `all` kept both flags.
    t.byName[f->Name()] = [f](const Context& ctx, const IndexArgs& args) { return FlagReading{f->V(ctx, args)}; };
  }
};

// Makes the whole table in one pass: registry set-up, one Add per flag, then a single look at the
// collected error. It is to be reached through Built only. Code called from here must not use a
// flag accessor, AllFlags or GetFeatureFlagValue: they would enter the initialisation of Built's
// static a second time from the same thread, which C++ leaves undefined.
Result<Table*> Build() {
  // Comes before the first maker call, so the registry's stores and subscription register exist
  // when the flags are created.
  InitRegistry();
  // Allocated on the heap and kept through a pointer, so the slots and the collections have
  // addresses that outlast this function.
  auto* t = new Table();
  Builder b;
  // The Add calls share one layout: the slot, then a maker with the flag's name, its description,
  // its index path, its mode and its default. The rate is a floating-point number, so fractions of
  // a capacity unit per second can be set.
  b.Add(*t, t->ACTIVITY_GC_RATE_LIMIT, NewFloat64Flag("ACTIVITY_GC_RATE_LIMIT", "Most DynamoDB capacity units per second that the garbage collection of activity log entries may consume.", "", Mode(1), 30.0));
  // 180 s is three minutes. By the description of the next flag a full buffer is flushed too, so
  // this interval bounds how long records wait when traffic is low.
  b.Add(*t, t->ACTIVITY_LOGS_BUFFER_FLUSH_INTERVAL, NewDurationFlag("ACTIVITY_LOGS_BUFFER_FLUSH_INTERVAL", "Interval at which the buffered activity log writer flushes its buffer.", "", Mode(0), b.Dur("180s")));
  b.Add(*t, t->ACTIVITY_LOGS_BUFFER_MAX_CAPASITY, NewIntFlag("ACTIVITY_LOGS_BUFFER_MAX_CAPASITY", "Most activity log records held in the writer's buffer before it is flushed.", "", Mode(0), int64_t{10000}));
  // With the defaults, a full buffer of 10000 records that all belong to one tenant fills 10000 /
  // 100 = 100 files; records of several tenants go to files of their own.
  b.Add(*t, t->ACTIVITY_LOGS_MAX_RECORDS_PER_BUNDLE, NewIntFlag("ACTIVITY_LOGS_MAX_RECORDS_PER_BUNDLE", "Most activity log records stored in each per-tenant file.", "", Mode(0), int64_t{100}));
  b.Add(*t, t->ACTIVITY_LOGS_USE_BUFFERED_OPTION, NewBoolFlag("ACTIVITY_LOGS_USE_BUFFERED_OPTION", "Activity logs go through the buffered writer.", "", Mode(0), false));
  b.Add(*t, t->ACTIVITY_LOGS_WRITING_ENABLED, NewBoolFlag("ACTIVITY_LOGS_WRITING_ENABLED", "The gateway writes activity logs.", "", Mode(0), true));
  // Here "default" is the name of a sub-cluster, an ordinary text value. It is unrelated to the
  // "default" key in the map flags further down.
  b.Add(*t, t->AGENTLOADER_CLUSTER, NewStringFlag("AGENTLOADER_CLUSTER", "Agent-loader sub-cluster on which the tenant runs (tenants of the version-2 agent loader only).", "", Mode(0), std::string("default")));
  b.Add(*t, t->AGENTLOADER_DEBUG_ENABLED, NewBoolFlag("AGENTLOADER_DEBUG_ENABLED", "Debug statistics of the agent loader components.", "", Mode(0), false));
  b.Add(*t, t->AGENTLOADER_V2, NewBoolFlag("AGENTLOADER_V2", "Version 2 of the agent loader.", "", Mode(0), false));
  b.Add(*t, t->AGENTLOADER_V2_ES_BATCH_SIZE, NewIntFlag("AGENTLOADER_V2_ES_BATCH_SIZE", "Most decisions that the version-2 agent loader inserts into the search index with one bulk insert.", "", Mode(0), int64_t{32}));
  // Together with the batch size above, the defaults allow 32 * 2 = 64 decisions in flight towards
  // the search index. Raising either of the two scales the product.
  b.Add(*t, t->AGENTLOADER_V2_ES_PARALLEL_BATCHES, NewIntFlag("AGENTLOADER_V2_ES_PARALLEL_BATCHES", "Most bulk inserts that the version-2 agent loader runs in parallel.", "", Mode(0), int64_t{2}));
  b.Add(*t, t->AGENTLOADER_V2_WORKERS, NewIntFlag("AGENTLOADER_V2_WORKERS", "Size of the worker pool of the version-2 agent loader.", "", Mode(1), int64_t{128}));
  // The backend names appear in the description only, and the maker receives just the text. A new
  // backend therefore needs a change where the flag is read, besides the description here.
  b.Add(*t, t->AGENT_STATUS_BACKEND, NewStringFlag("AGENT_STATUS_BACKEND", "Storage backend of agent statuses: \"inmem\", \"es\" or \"dummy\".", "", Mode(1), std::string("es")));
  b.Add(*t, t->AGENT_STATUS_S3_READ, NewDurationFlag("AGENT_STATUS_S3_READ", "Interval at which agent statuses are read from S3.", "", Mode(0), b.Dur("30s")));
  // Write and read intervals are 30 s each. A status that just misses a write and then a read can
  // be close to 60 s old before another reader sees it, transfer time aside, so the two are best
  // weighed together.
  b.Add(*t, t->AGENT_STATUS_S3_WRITE, NewDurationFlag("AGENT_STATUS_S3_WRITE", "Interval at which agent statuses are written to S3.", "", Mode(0), b.Dur("30s")));
  // One hour is 120 read intervals of 30 s, so an entry outlasts many missed cycles before it
  // expires. Zero has the special meaning of no limit and does not mean immediate expiry.
  b.Add(*t, t->AGENT_STATUS_TIMEOUT, NewDurationFlag("AGENT_STATUS_TIMEOUT", "How long an agent status entry is stored before it expires (0: no limit).", "", Mode(1), b.Dur("1h")));
  b.Add(*t, t->AI_PROMPT_API_ENABLED, NewBoolFlag("AI_PROMPT_API_ENABLED", "Opt-in to prompt services of outside providers for the policy builder.", "", Mode(0), false));
  b.Add(*t, t->ALLOW_DUPLICATE_GIT_CONFIG, NewBoolFlag("ALLOW_DUPLICATE_GIT_CONFIG", "allow multiple systems, stacks to point to the same git configuration", "", Mode(0), true));
  b.Add(*t, t->APP_POLICY_BUILDER_ENABLED, NewBoolFlag("APP_POLICY_BUILDER_ENABLED", "The application-centric policy builder, which authors and reviews policy rules through snippets; it affects policy authoring in Entitlements systems only.", "", Mode(0), false));
  b.Add(*t, t->AUTHZ_CENTRALIZED, NewBoolFlag("AUTHZ_CENTRALIZED", "Enables centralized authz service", "", Mode(0), false));
  // The wider of two switches: it speaks of role bindings of both versions, while
  // `AUTHZ_V2_CHANGE_DETECTION` speaks of version 2 only. Both start switched off.
  b.Add(*t, t->AUTHZ_CHANGE_DETECTION, NewBoolFlag("AUTHZ_CHANGE_DETECTION", "Change detection triggers the reload of role bindings (version 1 or 2) after a related change.", "", Mode(0), false));
  // Enforcement and evaluation (`AUTHZ_EVAL_ENABLED`) are separate and both start on. According to
  // the description a running gateway does not act on a change of this flag, so the value read
  // through the accessor and the gateway's behaviour may differ until the restart.
  b.Add(*t, t->AUTHZ_ENFORCEMENT_ENABLED, NewBoolFlag("AUTHZ_ENFORCEMENT_ENABLED", "The gateway enforces authorization on each request; when off, version-1 authorization is off entirely. A change takes effect only when the gateway restarts.", "", Mode(0), true));
  b.Add(*t, t->AUTHZ_EVAL_ENABLED, NewBoolFlag("AUTHZ_EVAL_ENABLED", "The gateway evaluates authorization on each request.", "", Mode(0), true));
  // 1800 s is 30 minutes, which bounds how long a changed policy waits for the timed reload.
  b.Add(*t, t->AUTHZ_MAX_LOAD_DELAY, NewDurationFlag("AUTHZ_MAX_LOAD_DELAY", "Interval at which the authorization policies are reloaded and recompiled.", "", Mode(0), b.Dur("1800s")));
  b.Add(*t, t->AUTHZ_STACKS_ENABLED, NewBoolFlag("AUTHZ_STACKS_ENABLED", "Authorization over stack resources.", "", Mode(0), false));
  // Counts decisions for each tenant, so the memory it costs grows with size times tenants: a size
  // of 1000 with 50 tenants means up to 50000 cached decisions.
  b.Add(*t, t->AUTHZ_V2_CACHE_SIZE, NewIntFlag("AUTHZ_V2_CACHE_SIZE", "Number of authorization decisions cached per tenant.", "", Mode(1), int64_t{0}));
  b.Add(*t, t->AUTHZ_V2_CHANGE_DETECTION, NewBoolFlag("AUTHZ_V2_CHANGE_DETECTION", "Change detection triggers the reload of version-2 role bindings after a related change.", "", Mode(0), false));
  // Starts off while `AUTHZ_ENFORCEMENT_ENABLED` starts on, which fits the rule in the description
  // that version-1 enforcement is to be off once this is on. Nothing in Build links the two, so
  // switching versions means setting two flags.
  b.Add(*t, t->AUTHZ_V2_ENABLED, NewBoolFlag("AUTHZ_V2_ENABLED", "The version-2 authorization routes (\"/v2/authz\"), migration when needed, and enforcement; `AUTHZ_ENFORCEMENT_ENABLED` is to be off then.", "", Mode(0), false));
  b.Add(*t, t->AUTHZ_V2_ENFORCEMENT_ENABLED, NewBoolFlag("AUTHZ_V2_ENFORCEMENT_ENABLED", "Enables authz v2 enforcement at each request in controllers", "", Mode(0), false));
  b.Add(*t, t->AUTHZ_V2_EXPANDED_ROLES_ENABLED, NewBoolFlag("AUTHZ_V2_EXPANDED_ROLES_ENABLED", "Roles beyond the version-1 compatible ones.", "", Mode(0), false));
  b.Add(*t, t->AUTHZ_V2_READING_ENABLED, NewBoolFlag("AUTHZ_V2_READING_ENABLED", "Version-2 enforcement, and the existing routes read from the version-2 authorization store.", "", Mode(0), false));
  // The "*" means that every environment is ignored, so the configurator converges none until the
  // flag is set to something else. `K8SCTL_ENV` uses the same notation the other way round: there
  // the list names what to converge, and "*" converges all.
  b.Add(*t, t->AWS_CONFIGURATOR_REMOVE_ENVS, NewStringFlag("AWS_CONFIGURATOR_REMOVE_ENVS", "Environments that the cloud configurator ignores while it converges: the empty text for none, \"*\" for all, else a comma-separated list of environments.", "", Mode(0), std::string("*")));
  // The request is what the scheduler reserves and the limit is what the job may reach, as in
  // Kubernetes resource settings: here CPU may grow from 0.5 to 2.0, four times, and memory from
  // 256Mi to 2Gi, eight times. Quantities are strings, and the JSON quotes are escaped for the C++
  // literal.
  b.Add(*t, t->BUNDLES_JOB_LIMITS, NewJsonFlag("BUNDLES_JOB_LIMITS", "CPU and memory limits and requests of bundle builder jobs.", "", Mode(0), b.Json("{\"limits\":{\"cpu\":\"2.0\",\"memory\":\"2Gi\"},\"requests\":{\"cpu\":\"0.5\",\"memory\":\"256Mi\"}}")));
  b.Add(*t, t->BUNDLE_BUILDS_JOBS, NewBoolFlag("BUNDLE_BUILDS_JOBS", "Out-of-process (job) bundle builds for the tenant.", "", Mode(0), false));
  b.Add(*t, t->BUNDLE_BUILD_BJSON, NewBoolFlag("BUNDLE_BUILD_BJSON", "Bundles are built in the bjson format for loading.", "", Mode(0), false));
  b.Add(*t, t->BUNDLE_CONTENT_DIFF, NewBoolFlag("BUNDLE_CONTENT_DIFF", "Bundle policies, data and signatures are compared so that needless bundle builds are skipped.", "", Mode(0), true));
  b.Add(*t, t->BUNDLE_DEPENDENCIES, NewBoolFlag("BUNDLE_DEPENDENCIES", "Bundle dependencies are recorded.", "", Mode(0), false));
  b.Add(*t, t->BUNDLE_FILTER_ORRIM_POLICIES, NewBoolFlag("BUNDLE_FILTER_ORRIM_POLICIES", "Policies that only the Orrim service uses are left out of bundles.", "", Mode(0), false));
  b.Add(*t, t->BUNDLE_FILTER_STACKS, NewBoolFlag("BUNDLE_FILTER_STACKS", "Extra stacks are filtered out of bundles.", "", Mode(0), false));
  b.Add(*t, t->BUNDLE_OPTIMIZATION_ENABLED, NewBoolFlag("BUNDLE_OPTIMIZATION_ENABLED", "Bundles are unpacked and rebuilt before they enter the bundle registry, so that the optimization_level and entrypoints fields of a system's bundle_registry object (otherwise ignored) take effect.", "", Mode(0), false));
  // Zero switches the limit off; it does not stop downloads. The same convention holds for
  // `POLICY_PACKAGE_LIMIT` and `POLICY_SIZE_LIMIT`.
  b.Add(*t, t->BUNDLE_PARALLEL_LIMIT, NewInt64Flag("BUNDLE_PARALLEL_LIMIT", "Most parallel uncached downloads through the bundles route (0: no limit).", "", Mode(0), int64_t{0}));
  b.Add(*t, t->BUNDLE_PREBUILD, NewBoolFlag("BUNDLE_PREBUILD", "System bundles are pre-built.", "", Mode(0), false));
  b.Add(*t, t->BUNDLE_PREBUILD_GC_INTERVAL, NewDurationFlag("BUNDLE_PREBUILD_GC_INTERVAL", "Interval of the check for removed bundles among the pre-built ones.", "", Mode(0), b.Dur("600s")));
  b.Add(*t, t->CLOSE_ORPHAN_COMMIT_LOGS, NewBoolFlag("CLOSE_ORPHAN_COMMIT_LOGS", "Commit logs that neither the ns1 nor the ns2 catalog reaches any more are closed, then their HEAD is removed.", "", Mode(0), false));
  b.Add(*t, t->COMPLIANCE_JOBS, NewBoolFlag("COMPLIANCE_JOBS", "Compliance checks always run as asynchronous jobs.", "", Mode(0), false));
  // Same shape as `BUNDLES_JOB_LIMITS` with more memory at the top: 8Gi against a request of
  // 256Mi, a factor of 32. By their descriptions the stack and system limits fall back to this
  // object while they are null, so an edit here reaches those jobs too.
  b.Add(*t, t->COMPLIANCE_JOB_LIMITS, NewJsonFlag("COMPLIANCE_JOB_LIMITS", "CPU and memory limits and requests of compliance jobs.", "", Mode(0), b.Json("{\"limits\":{\"cpu\":\"2.0\",\"memory\":\"8Gi\"},\"requests\":{\"cpu\":\"0.5\",\"memory\":\"256Mi\"}}")));
  // An empty list is a valid JSON Patch without operations and leaves a manifest as it is. Null
  // would not be a patch; the stack and system variants use null to say that this one applies.
  b.Add(*t, t->COMPLIANCE_JOB_PATCH, NewJsonFlag("COMPLIANCE_JOB_PATCH", "JSON Patch applied to compliance job manifests.", "", Mode(0), b.Json("[]")));
  // At 500 per file, 1200 violations take three files of 500, 500 and 200. Zero and negative
  // numbers both mean unlimited, so a reader has to test for <= 0 before dividing by this value.
  b.Add(*t, t->COMPLIANCE_RESULTS_PAGE_SIZE, NewIntFlag("COMPLIANCE_RESULTS_PAGE_SIZE", "Most violations stored in one file of the compliance results store (0 or less: unlimited).", "", Mode(0), int64_t{500}));
  b.Add(*t, t->COMPLIANCE_RESULTS_RETENTION, NewDurationFlag("COMPLIANCE_RESULTS_RETENTION", "Age after which stored compliance results are discarded.", "", Mode(0), b.Dur("48h")));
  b.Add(*t, t->COMPLIANCE_RESULTS_STORAGE_BACKEND, NewStringFlag("COMPLIANCE_RESULTS_STORAGE_BACKEND", "Storage backend of compliance results: \"ns1\", \"ns2\", or the empty text for no storage.", "", Mode(0), std::string("ns2")));
  // The limit is per replica: three registry replicas may together run 3 * 16 = 48 in-process
  // builds by default.
  b.Add(*t, t->CONCURRENT_INPROC_BUNDLE_BUILDS, NewIntFlag("CONCURRENT_INPROC_BUNDLE_BUILDS", "Most concurrent in-process bundle builds per bundle registry replica.", "", Mode(2), int64_t{16}));
  // Job builds run outside the replica's process, and their limit is four times the in-process
  // one. The two are counted apart, so one replica may have 16 + 64 = 80 builds under way.
  b.Add(*t, t->CONCURRENT_JOB_BUNDLE_BUILDS, NewIntFlag("CONCURRENT_JOB_BUNDLE_BUILDS", "Most concurrent out-of-process (job) bundle builds per bundle registry replica.", "", Mode(2), int64_t{64}));
  b.Add(*t, t->CUSTOM_LIBRARY_UI, NewBoolFlag("CUSTOM_LIBRARY_UI", "The custom library user interface.", "", Mode(0), true));
  b.Add(*t, t->CUSTOM_TRANSFORMATIONS_UI, NewBoolFlag("CUSTOM_TRANSFORMATIONS_UI", "The user interface for picking a transformation on a data source.", "", Mode(0), true));
  b.Add(*t, t->DASHBOARD_ENHANCEMENTS_ENABLED, NewBoolFlag("DASHBOARD_ENHANCEMENTS_ENABLED", "Workspace and system dashboards show system and stack counts, decision counts, latency and similar figures.", "", Mode(0), false));
  b.Add(*t, t->DATABASE_CONNECTION_MAX_LIFETIME, NewDurationFlag("DATABASE_CONNECTION_MAX_LIFETIME", "Maximum lifetime for a single database connection (<= 0 = no limit)", "", Mode(1), b.Dur("60s")));
  // Zero or less keeps no idle connections, whereas zero or less for the open connections in the
  // next flag means unlimited. The same number thus has opposite effects in two neighbouring
  // settings.
  b.Add(*t, t->DATABASE_MAX_IDLE_CONNECTIONS, NewIntFlag("DATABASE_MAX_IDLE_CONNECTIONS", "Maximum number of idle database connections (<= 0 = no idle connections are retained)", "", Mode(1), int64_t{8}));
  b.Add(*t, t->DATABASE_MAX_OPEN_CONNECTIONS, NewIntFlag("DATABASE_MAX_OPEN_CONNECTIONS", "Maximum number of open database connection (<= 0 = unlimited)", "", Mode(1), int64_t{0}));
  b.Add(*t, t->DATASOURCES_CONFIG_POLL, NewDurationFlag("DATASOURCES_CONFIG_POLL", "Pause between two configuration checks of the data-source service.", "", Mode(0), b.Dur("10s")));
  b.Add(*t, t->DATASOURCES_UNRELEASED_UI, NewBoolFlag("DATASOURCES_UNRELEASED_UI", "Unreleased data sources are shown.", "", Mode(0), false));
  b.Add(*t, t->DATASOURCE_DISABLE_AUTOMOUNT, NewBoolFlag("DATASOURCE_DISABLE_AUTOMOUNT", "No automatically created data sources that mount known policies.", "", Mode(0), false));
  b.Add(*t, t->DATASOURCE_OKTA, NewBoolFlag("DATASOURCE_OKTA", "The Okta data source (affects the data-sources route).", "", Mode(0), true));
  // A minimum distance and not a schedule: a data source set to poll every 3 s is polled no more
  // often than every 10 s, and one set to 60 s is unaffected.
  b.Add(*t, t->DATASOURCE_POLL_LIMIT, NewDurationFlag("DATASOURCE_POLL_LIMIT", "Minimum time between per-datasource polling (0 = no limit).", "", Mode(0), b.Dur("10s")));
  b.Add(*t, t->DATASOURCE_STATUS_FOOTER, NewBoolFlag("DATASOURCE_STATUS_FOOTER", "Data-source status in the page footer.", "", Mode(0), false));
  b.Add(*t, t->DATA_FILES, NewBoolFlag("DATA_FILES", "Files named \"data.json\" and \"data.yaml\" are accepted wherever Rego files are: the policy routes accept them, systems and stacks report them as modules, and git convergence syncs them.", "", Mode(0), false));
  b.Add(*t, t->DATA_FILTER_ENABLED, NewBoolFlag("DATA_FILTER_ENABLED", "Enables static analysis to minimize loading of data for evaluation and bundle construction", "", Mode(0), false));
  b.Add(*t, t->DEBUG_UI, NewBoolFlag("DEBUG_UI", "Unminified user interface code with source maps is served.", "", Mode(0), false));
  // 336 h is 14 days. Storage commits and time-series entries have the same default in flags of
  // their own, so a change of the history length for all three takes three settings.
  b.Add(*t, t->DECISIONS_GC_HISTORY, NewDurationFlag("DECISIONS_GC_HISTORY", "How long decision batches are stored before they expire (0: no limit).", "", Mode(0), b.Dur("336h")));
  // Measured in DynamoDB capacity units, like the activity log rate at the top.
  // `STORAGE_GC_RATE_LIMIT` and `TIMESERIES_GC_RATE_LIMIT` count database operations, so the
  // numbers 30.0 and 10.0 cannot be compared.
  b.Add(*t, t->DECISIONS_GC_RATE_LIMIT, NewFloat64Flag("DECISIONS_GC_RATE_LIMIT", "Most DynamoDB capacity units per second that the garbage collection of decision batches may consume.", "", Mode(0), 30.0));
  // ExpandIndexPart handles the same "${NAME}" notation, but in index paths. The placeholder of
  // this flag stands in its value, and Build does nothing with it.
  b.Add(*t, t->DECISIONS_S3_URL, NewStringFlag("DECISIONS_S3_URL", "S3 URL of a customer-owned bucket to which decision logs are also written; it may hold the placeholder \"${TENANT}\".", "", Mode(0), std::string()));
  b.Add(*t, t->DECISION_LOG_MAX_S3_DOWNLOADERS, NewIntFlag("DECISION_LOG_MAX_S3_DOWNLOADERS", "Most parallel S3 downloads of decision logs per tenant.", "", Mode(0), int64_t{5}));
  b.Add(*t, t->DELTA_BUNDLES_ALLOWED, NewBoolFlag("DELTA_BUNDLES_ALLOWED", "Delta bundles are served from the archive.", "", Mode(0), true));
  // The default null keeps the flag without effect. It is not interchangeable with "[]", which by
  // the description turns local login off for all users.
  b.Add(*t, t->DISABLE_LOCAL_LOGIN_EXCEPT, NewJsonFlag("DISABLE_LOCAL_LOGIN_EXCEPT", "Users exempt when local user-name and password login is disabled for everyone else. null: the flag has no effect; an empty list: local login is disabled for all users.", "", Mode(0), b.Json("null")));
  b.Add(*t, t->DISABLE_LOCAL_LOGIN_IF_SSO_ENABLED, NewBoolFlag("DISABLE_LOCAL_LOGIN_IF_SSO_ENABLED", "No local user-name and password login while an SSO provider is enabled.", "", Mode(0), false));
  b.Add(*t, t->DISABLE_NET_EGRESS_CHECK, NewBoolFlag("DISABLE_NET_EGRESS_CHECK", "Switches the outbound connection filter off: every address is allowed.", "", Mode(0), false));
  // Null stands here where the egress lists use "[]" for no entries, so a reader has to accept
  // both a null and a list.
  b.Add(*t, t->DYNAMODB_EXCLUDE_TABLES, NewJsonFlag("DYNAMODB_EXCLUDE_TABLES", "DynamoDB tables left out of creation and destruction; \"*\" leaves out all.", "", Mode(1), b.Json("null")));
  b.Add(*t, t->ENABLE_LEGACY_DRAFTS, NewBoolFlag("ENABLE_LEGACY_DRAFTS", "Enables legacy-style draft query paths where draft was indicated by `.user@host` suffix", "", Mode(0), false));
  b.Add(*t, t->ENCRYPT_DECISIONS, NewBoolFlag("ENCRYPT_DECISIONS", "Decision log batches are encrypted.", "", Mode(0), false));
  b.Add(*t, t->ENVCONFIG_DYNAMODB_AUTOSCALING, NewBoolFlag("ENVCONFIG_DYNAMODB_AUTOSCALING", "Provisioned DynamoDB tables in the environment instead of on-demand ones.", "", Mode(0), false));
  b.Add(*t, t->ENVCONFIG_DYNAMODB_CONTINUOUS_BACKUPS, NewBoolFlag("ENVCONFIG_DYNAMODB_CONTINUOUS_BACKUPS", "Tables can be restored to any point in time of the last 35 days.", "", Mode(0), false));
  // The order of switching matters: index first, search later. If `ES_ACTIVITY_SEARCH` went on at
  // the same moment, searches would cover only the activity written since then.
  b.Add(*t, t->ES_ACTIVITY_INDEX, NewBoolFlag("ES_ACTIVITY_INDEX", "Activity is written to its own search index, like decisions; it becomes searchable through the version-2 activity route once `ES_ACTIVITY_SEARCH` is on.", "", Mode(0), false));
  b.Add(*t, t->ES_ACTIVITY_SEARCH, NewBoolFlag("ES_ACTIVITY_SEARCH", "The version-2 activity search route (\"/v2/activity\"), to be enabled some time after `ES_ACTIVITY_INDEX`.", "", Mode(0), false));
  b.Add(*t, t->ES_INDEX_SHARDS, NewInt64Flag("ES_INDEX_SHARDS", "Number of shards of each search index.", "", Mode(0), int64_t{5}));
  // 168 h is seven days, half of the 14 days that decision batches are kept by default. The age
  // counts from the time of the request, not from the time of indexing.
  b.Add(*t, t->ES_MAX_ACTIVITY_AGE, NewDurationFlag("ES_MAX_ACTIVITY_AGE", "Age, counted from the request time, after which an activity record in the search index may be garbage-collected.", "", Mode(0), b.Dur("168h")));
  b.Add(*t, t->EVAL_NATIVE_AST, NewBoolFlag("EVAL_NATIVE_AST", "The evaluation store holds the policy engine's native value types.", "", Mode(0), true));
  // The marker in use can be up to a minute ahead of the stored one, so an exporter that stops
  // suddenly may find a position that old when it starts again.
  b.Add(*t, t->EXPORTER_POSITIONS_WRITE_DELAY, NewDurationFlag("EXPORTER_POSITIONS_WRITE_DELAY", "Longest delay between a change of an exporter's position marker and its write to the database.", "", Mode(0), b.Dur("1m")));
  b.Add(*t, t->EXTERNAL_BUNDLES_ENABLED, NewBoolFlag("EXTERNAL_BUNDLES_ENABLED", "External bundles.", "", Mode(0), false));
  b.Add(*t, t->EXTERNAL_KMS_KEY, NewStringFlag("EXTERNAL_KMS_KEY", "ARN of a customer-owned KMS key, used together with the service's own key to encrypt data.", "", Mode(0), std::string()));
  b.Add(*t, t->EXTERNAL_KMS_KEY_CONFIG, NewJsonFlag("EXTERNAL_KMS_KEY_CONFIG", "Configuration for using the customer-owned KMS key beside the service's own key to encrypt and decrypt data.", "", Mode(0), b.Json("{}")));
  b.Add(*t, t->FILTER_BUNDLE_SIGNATURES, NewBoolFlag("FILTER_BUNDLE_SIGNATURES", "Downloaded bundles carry empty policy and data signatures in place of the real ones.", "", Mode(0), false));
  // "$1" takes the first index argument as the key: the argument "web" gives the key "web". In
  // ExpandIndexPart a missing argument turns the part into "default", and the map has an entry of
  // that name. Services switched off would be further pairs beside that entry, which keeps the
  // general answer.
  b.Add(*t, t->GATEWAY_DISABLED_SERVICES, NewBoolMapFlag("GATEWAY_DISABLED_SERVICES", "Services switched off in the gateway; the index argument names the service. No service is switched off by default.", "$1", Mode(0), Map<bool>{{"default", false}}));
  b.Add(*t, t->GIT_CONVERGENCE_CONCURRENCY, NewIntFlag("GIT_CONVERGENCE_CONCURRENCY", "Number of concurrent workers that bring git-backed systems, stacks and libraries in step with their repositories.", "", Mode(2), int64_t{8}));
  b.Add(*t, t->GIT_IN_MEMORY_ONLY, NewBoolFlag("GIT_IN_MEMORY_ONLY", "Git operations run in memory only.", "", Mode(0), false));
  b.Add(*t, t->GIT_SSH_KNOWN_FINGERPRINTS, NewStringFlag("GIT_SSH_KNOWN_FINGERPRINTS", "Comma-separated fingerprints of the public keys of further git servers that may be reached over SSH, besides those of GitHub and Bitbucket.", "", Mode(0), std::string()));
  // Decodes to a list of objects with value, title and description. The entries after "auto" are
  // ordered by title, and their description repeats the value, so an edited region code changes in
  // two places. Some titles hold letters outside ASCII, so the source has to stay UTF-8 for the
  // JSON to decode to the same names.
  b.Add(*t, t->GS_REGIONS, NewJsonFlag("GS_REGIONS", "Selectable regions.", "", Mode(0), b.Json("[{\"value\":\"auto\",\"title\":\"Auto\",\"description\":\"For S3 compatible datasinks\"},{\"value\":\"europe-west1\",\"title\":\"Belgium\",\"description\":\"europe-west1\"},{\"value\":\"asia-south2\",\"title\":\"Delhi\",\"description\":\"asia-south2\"},{\"value\":\"europe-north1\",\"title\":\"Finland\",\"description\":\"europe-north1\"},{\"value\":\"europe-west3\",\"title\":\"Frankfurt\",\"description\":\"europe-west3\"},{\"value\":\"asia-east2\",\"title\":\"Hong Kong\",\"description\":\"asia-east2\"},{\"value\":\"us-central1\",\"title\":\"Iowa\",\"description\":\"us-central1\"},{\"value\":\"nam4\",\"title\":\"Iowa and South Carolina\",\"description\":\"nam4\"},{\"value\":\"asia-southeast2\",\"title\":\"Jakarta\",\"description\":\"asia-southeast2\"},{\"value\":\"us-west4\",\"title\":\"Las Vegas\",\"description\":\"us-west4\"},{\"value\":\"europe-west2\",\"title\":\"London\",\"description\":\"europe-west2\"},{\"value\":\"us-west2\",\"title\":\"Los Angeles\",\"description\":\"us-west2\"},{\"value\":\"australia-southeast2\",\"title\":\"Melbourne\",\"description\":\"australia-southeast2\"},{\"value\":\"northamerica-northeast1\",\"title\":\"Montréal\",\"description\":\"northamerica-northeast1\"},{\"value\":\"asia-south1\",\"title\":\"Mumbai\",\"description\":\"asia-south1\"},{\"value\":\"europe-west4\",\"title\":\"Netherlands\",\"description\":\"europe-west4\"},{\"value\":\"eur4\",\"title\":\"Netherlands and Finland\",\"description\":\"eur4\"},{\"value\":\"us-east4\",\"title\":\"Northern Virginia\",\"description\":\"us-east4\"},{\"value\":\"us-west1\",\"title\":\"Oregon\",\"description\":\"us-west1\"},{\"value\":\"asia-northeast2\",\"title\":\"Osaka\",\"description\":\"asia-northeast2\"},{\"value\":\"asia\",\"title\":\"Regions in Asia\",\"description\":\"asia\"},{\"value\":\"eu\",\"title\":\"Regions in European Union\",\"description\":\"eu\"},{\"value\":\"us\",\"title\":\"Regions in United States\",\"description\":\"us\"},{\"value\":\"us-west3\",\"title\":\"Salt Lake City\",\"description\":\"us-west3\"},{\"value\":\"southamerica-east1\",\"title\":\"São Paulo\",\"description\":\"southamerica-east1\"},{\"value\":\"asia-northeast3\",\"title\":\"Seoul\",\"description\":\"asia-northeast3\"},{\"value\":\"asia-southeast1\",\"title\":\"Singapore\",\"description\":\"asia-southeast1\"},{\"value\":\"us-east1\",\"title\":\"South Carolina\",\"description\":\"us-east1\"},{\"value\":\"australia-southeast1\",\"title\":\"Sydney\",\"description\":\"australia-southeast1\"},{\"value\":\"asia-east1\",\"title\":\"Taiwan\",\"description\":\"asia-east1\"},{\"value\":\"asia-northeast1\",\"title\":\"Tokyo\",\"description\":\"asia-northeast1\"},{\"value\":\"asia1\",\"title\":\"Tokyo and Osaka\",\"description\":\"asia1\"},{\"value\":\"northamerica-northeast2\",\"title\":\"Toronto\",\"description\":\"northamerica-northeast2\"},{\"value\":\"europe-central2\",\"title\":\"Warsaw\",\"description\":\"europe-central2\"},{\"value\":\"europe-west6\",\"title\":\"Zürich\",\"description\":\"europe-west6\"}]")));
  b.Add(*t, t->HEAP_MIDDLEWARE_ENABLED, NewBoolFlag("HEAP_MIDDLEWARE_ENABLED", "Gateway middleware that sends API analytics to Heap.", "", Mode(0), false));
  b.Add(*t, t->INDEX_DECISIONS, NewBoolFlag("INDEX_DECISIONS", "Decisions are indexed in the search index.", "", Mode(0), true));
  b.Add(*t, t->INSPECTOR_LAKE, NewBoolFlag("INSPECTOR_LAKE", "The inspector uploads its reports to a data lake.", "", Mode(0), false));
  b.Add(*t, t->INSPECTOR_OBSERVE, NewBoolFlag("INSPECTOR_OBSERVE", "The inspector uploads its reports to Observe.", "", Mode(0), false));
  b.Add(*t, t->INSPECTOR_STORAGE, NewBoolFlag("INSPECTOR_STORAGE", "The inspector uploads its reports to an S3 bucket.", "", Mode(0), false));
  b.Add(*t, t->INSPECTOR_TARQO_TELEMETRY, NewBoolFlag("INSPECTOR_TARQO_TELEMETRY", "The inspector sends its reports to the Tarqo telemetry service.", "", Mode(0), false));
  b.Add(*t, t->K8SCTL_ENV, NewStringFlag("K8SCTL_ENV", "Environments to converge: the empty text for none, \"*\" for all, else a comma-separated list.", "", Mode(0), std::string()));
  b.Add(*t, t->K8STATE_SYNCER_ENABLED, NewBoolFlag("K8STATE_SYNCER_ENABLED", "The current state of a cluster is collected from the cluster-state service.", "", Mode(0), false));
  b.Add(*t, t->KUBERNETES_MODULE_VIEW, NewBoolFlag("KUBERNETES_MODULE_VIEW", "The Kubernetes module view, which exposes the Rego modules and offers Add Policy, Add Data Source and Add Monitor Policy.", "", Mode(0), false));
  b.Add(*t, t->LIBRARY_EDITING_ENABLED, NewBoolFlag("LIBRARY_EDITING_ENABLED", "Libraries become first-class resources in the user interface: their policies and data are edited in the libraries namespace, and git libraries become read-only.", "", Mode(0), false));
  // The empty list names no system type, while null would mean all of them. With this default,
  // turning on `DASHBOARD_ENHANCEMENTS_ENABLED` alone is not enough; a list of type names or null
  // has to be set as well.
  b.Add(*t, t->LIMIT_DASHBOARD_ENHANCEMENTS, NewJsonFlag("LIMIT_DASHBOARD_ENHANCEMENTS", "System types in which the dashboard enhancements are offered: type names with wildcards, a \"~\" prefix negates, null is unlimited; takes effect only while `DASHBOARD_ENHANCEMENTS_ENABLED` is on.", "", Mode(0), b.Json("[]")));
  // Counted in units of 2^20 bytes: 256 * 1048576 = 268435456 bytes. A reader that hands the plain
  // number to a byte limit would be off by a factor of about a million.
  b.Add(*t, t->LIMIT_GIT_SIZE, NewInt64Flag("LIMIT_GIT_SIZE", "Largest git repository transfer, in megabytes of 2^20 bytes. The git layer turns it into the byte budget of its repository transfers.", "", Mode(0), int64_t{256}));
  // A single text with several ranges, separated by a comma and a blank, so a reader has to split
  // it and trim the pieces. The egress lists below hold their ranges as JSON arrays instead and
  // need no splitting.
  b.Add(*t, t->LOCAL_IP_ADDRESSES, NewStringFlag("LOCAL_IP_ADDRESSES", "Address ranges, besides localhost, that may reach the liveness and readiness endpoints.", "", Mode(0), std::string("10.0.0.0/8, 100.64.0.0/10, 172.16.0.0/12, 192.168.0.0/16, 198.18.0.0/15")));
  b.Add(*t, t->LOGREPLAY_STACK_ROLE, NewBoolFlag("LOGREPLAY_STACK_ROLE", "A log-replay role of a stack allows replaying the decisions of every system that matches the stack.", "", Mode(0), true));
  b.Add(*t, t->LOG_REPLAY_V2_ENABLED, NewBoolFlag("LOG_REPLAY_V2_ENABLED", "The version-2 log replay route (\"/v2/logreplay\"), which the user interface then uses instead of version 1.", "", Mode(0), false));
  b.Add(*t, t->LOG_VIEW_LIMIT_SIZE, NewInt64Flag("LOG_VIEW_LIMIT_SIZE", "Most decisions that one response of the decisions route returns.", "", Mode(0), int64_t{1000}));
  // 72 h is three days, well inside the 336 h for which decision batches are kept by default. The
  // views therefore stop showing records long before their batches expire.
  b.Add(*t, t->LOG_VIEW_LIMIT_TIME, NewDurationFlag("LOG_VIEW_LIMIT_TIME", "Greatest age of the decision log records that the decision views return.", "", Mode(0), b.Dur("72h")));
  b.Add(*t, t->MAINTENANCE_WINDOW, NewStringFlag("MAINTENANCE_WINDOW", "Next API maintenance window. Format: comma-separated list of [datetime[~duration]]", "", Mode(0), std::string()));
  b.Add(*t, t->METADATA_FLAGS_FILTER, NewStringFlag("METADATA_FLAGS_FILTER", "Comma-separated flag names; Rego snippets that carry one of them are filtered out.", "", Mode(0), std::string("pre-release")));
  b.Add(*t, t->NET_EGRESS_ALLOW_CIDRS, NewJsonFlag("NET_EGRESS_ALLOW_CIDRS", "Address ranges that the outbound connection filter always allows.", "", Mode(0), b.Json("[]")));
  // The hyphen is escaped in layers. The C++ literal "\\\\-" yields "\\-" in the JSON text, the
  // decoder turns that into "\-", and the regular expression reads it as a plain hyphen. Dropping
  // one pair of backslashes leaves "\-" in the JSON text, which is not a valid JSON escape.
  b.Add(*t, t->NET_EGRESS_ALLOW_HOSTNAMES, NewJsonFlag("NET_EGRESS_ALLOW_HOSTNAMES", "Host-name patterns that the outbound connection filter always allows.", "", Mode(0), b.Json("[\"^tarqo\\\\-relay$\"]")));
  // Six ranges, denied unless an allow list covers the address: the description of
  // `NET_EGRESS_ALLOW_CIDRS` says that its ranges are always allowed. The text is JSON, so each
  // range is a quoted string and the quotes are escaped for C++.
  b.Add(*t, t->NET_EGRESS_BLOCK_CIDRS, NewJsonFlag("NET_EGRESS_BLOCK_CIDRS", "Address ranges that the outbound connection filter denies.", "", Mode(0), b.Json("[\"0.0.0.0/8\",\"127.0.0.0/8\",\"172.20.0.0/16\",\"100.64.0.0/10\",\"192.168.0.0/16\",\"10.100.0.0/16\"]")));
  b.Add(*t, t->NET_EGRESS_BLOCK_HOSTNAMES, NewJsonFlag("NET_EGRESS_BLOCK_HOSTNAMES", "Host-name patterns that the outbound connection filter denies.", "", Mode(0), b.Json("[\"^localhost$\"]")));
  b.Add(*t, t->NEW_UI, NewBoolFlag("NEW_UI", "The new user interface is shown by default.", "", Mode(0), false));
  b.Add(*t, t->NEW_UI_BANNER_FREQUENCY, NewIntFlag("NEW_UI_BANNER_FREQUENCY", "How often the banner of the new user interface is shown.", "", Mode(0), int64_t{0}));
  b.Add(*t, t->OIDC, NewJsonFlag("OIDC", "OIDC provider to create for the tenant.", "", Mode(0), b.Json("{}")));
  b.Add(*t, t->OIDC_OVERRIDE_DISCOVERY_ISSUER_URL_ALLOWED, NewBoolFlag("OIDC_OVERRIDE_DISCOVERY_ISSUER_URL_ALLOWED", "The discovery issuer URL may be overridden when an identity provider is validated.", "", Mode(0), false));
  b.Add(*t, t->OIDC_SKIP_TOKEN_ISSUER_VERIFICATION_ALLOWED, NewBoolFlag("OIDC_SKIP_TOKEN_ISSUER_VERIFICATION_ALLOWED", "The token issuer check of an identity provider may be deferred.", "", Mode(0), false));
  b.Add(*t, t->OPS_GATEWAY_ENABLE_TOKEN_AUTH, NewBoolFlag("OPS_GATEWAY_ENABLE_TOKEN_AUTH", "Authentication by service and JWT token in the operations gateway.", "", Mode(0), false));
  b.Add(*t, t->OZ_CLUSTER, NewStringFlag("OZ_CLUSTER", "Cluster id.", "", Mode(0), std::string("us-east-1")));
  b.Add(*t, t->OZ_INTERNAL_TOKENS, NewStringFlag("OZ_INTERNAL_TOKENS", "Active internal cross-region tokens, comma-separated.", "", Mode(0), std::string()));
  b.Add(*t, t->OZ_JWT_POOLID, NewStringFlag("OZ_JWT_POOLID", "AWS Cognito pool id.", "", Mode(0), std::string()));
  b.Add(*t, t->OZ_JWT_REGION, NewStringFlag("OZ_JWT_REGION", "AWS Cognito region.", "", Mode(0), std::string()));
  b.Add(*t, t->OZ_LEADER, NewBoolFlag("OZ_LEADER", "This region is the leader region.", "", Mode(0), false));
  b.Add(*t, t->OZ_LEADER_URL, NewStringFlag("OZ_LEADER_URL", "URL of the global leader.", "", Mode(0), std::string()));
  b.Add(*t, t->PLAYGROUND_UI, NewBoolFlag("PLAYGROUND_UI", "The Rego playground, where users try small policies and share them.", "", Mode(0), true));
  b.Add(*t, t->POLICIES_V2_ENABLED, NewBoolFlag("POLICIES_V2_ENABLED", "Flag to switch backend to v2/policies API", "", Mode(0), false));
  b.Add(*t, t->POLICY_PACKAGE_LIMIT, NewInt64Flag("POLICY_PACKAGE_LIMIT", "Most packages per policy (0: no limit).", "", Mode(0), int64_t{0}));
  // Counted in bytes, unlike `LIMIT_GIT_SIZE`, which counts units of 2^20 bytes: a limit of one
  // such unit is 1048576 here and 1 there.
  b.Add(*t, t->POLICY_SIZE_LIMIT, NewIntFlag("POLICY_SIZE_LIMIT", "Largest accepted policy module, in bytes (0: no limit).", "", Mode(0), int64_t{0}));
  b.Add(*t, t->RECORD_API_CALLS, NewBoolFlag("RECORD_API_CALLS", "HTTP API calls are recorded for replay.", "", Mode(0), false));
  b.Add(*t, t->REPO_SCAN_ENABLED, NewBoolFlag("REPO_SCAN_ENABLED", "The repository scan feature.", "", Mode(0), true));
  b.Add(*t, t->REQUEST_INSTRUMENTATION, NewJsonFlag("REQUEST_INSTRUMENTATION", "Overrides of the HTTP request log level and instrumentation.", "", Mode(0), b.Json("{}")));
  b.Add(*t, t->REQUEST_LOG_ASPECT, NewStringFlag("REQUEST_LOG_ASPECT", "When not empty, the user interface sends this value in the \"Tarqo-Log-Aspect\" header of its API requests.", "", Mode(0), std::string()));
  // Level and aspect are two independent texts, each sent in a header of its own.
  // `REQUEST_INSTRUMENTATION` is the JSON flag beside them that overrides log level and
  // instrumentation.
  b.Add(*t, t->REQUEST_LOG_LEVEL, NewStringFlag("REQUEST_LOG_LEVEL", "When not empty, the user interface sends this value in the \"Tarqo-Log-Level\" header of its API requests.", "", Mode(0), std::string()));
  b.Add(*t, t->ROLE_WORKSPACE_SYSTEM_CREATOR_ENABLED, NewBoolFlag("ROLE_WORKSPACE_SYSTEM_CREATOR_ENABLED", "The WorkspaceSystemCreator role: its holders create systems and become SystemOwner of each system they create.", "", Mode(0), false));
  // Same object shape as `GS_REGIONS`, so one reader can handle both, but ordered by region code
  // and not by title. The code appears twice in each entry, as value and as description; both
  // change together when an entry is edited.
  b.Add(*t, t->S3_REGIONS, NewJsonFlag("S3_REGIONS", "Selectable AWS regions.", "", Mode(0), b.Json("[{\"value\":\"af-south-1\",\"title\":\"Africa (Cape Town)\",\"description\":\"af-south-1\"},{\"value\":\"ap-east-1\",\"title\":\"Asia Pacific (Hong Kong)\",\"description\":\"ap-east-1\"},{\"value\":\"ap-northeast-1\",\"title\":\"Asia Pacific (Tokyo)\",\"description\":\"ap-northeast-1\"},{\"value\":\"ap-northeast-2\",\"title\":\"Asia Pacific (Seoul)\",\"description\":\"ap-northeast-2\"},{\"value\":\"ap-northeast-3\",\"title\":\"Asia Pacific (Osaka)\",\"description\":\"ap-northeast-3\"},{\"value\":\"ap-south-1\",\"title\":\"Asia Pacific (Mumbai)\",\"description\":\"ap-south-1\"},{\"value\":\"ap-southeast-1\",\"title\":\"Asia Pacific (Singapore\",\"description\":\"ap-southeast-1\"},{\"value\":\"ap-southeast-2\",\"title\":\"Asia Pacific (Sydney)\",\"description\":\"ap-southeast-2\"},{\"value\":\"ca-central-1\",\"title\":\"Canada (Central)\",\"description\":\"ca-central-1\"},{\"value\":\"eu-central-1\",\"title\":\"Europe (Frankfurt)\",\"description\":\"eu-central-1\"},{\"value\":\"eu-central-2\",\"title\":\"Europe (Zurich)\",\"description\":\"eu-central-2\"},{\"value\":\"eu-north-1\",\"title\":\"Europe (Stockholm)\",\"description\":\"eu-north-1\"},{\"value\":\"eu-south-1\",\"title\":\"Europe (Milan)\",\"description\":\"eu-south-1\"},{\"value\":\"eu-west-1\",\"title\":\"Europe (Ireland)\",\"description\":\"eu-west-1\"},{\"value\":\"eu-west-2\",\"title\":\"Europe (London)\",\"description\":\"eu-west-2\"},{\"value\":\"eu-west-3\",\"title\":\"Europe (Paris)\",\"description\":\"eu-west-3\"},{\"value\":\"me-south-1\",\"title\":\"Middle East (Bahrain)\",\"description\":\"me-south-1\"},{\"value\":\"sa-east-1\",\"title\":\"South America (Sao Paulo)\",\"description\":\"sa-east-1\"},{\"value\":\"us-east-1\",\"title\":\"US East (N. Virginia)\",\"description\":\"us-east-1\"},{\"value\":\"us-east-2\",\"title\":\"US East (Ohio)\",\"description\":\"us-east-2\"},{\"value\":\"us-west-1\",\"title\":\"US West (N. California)\",\"description\":\"us-west-1\"},{\"value\":\"us-west-2\",\"title\":\"US West (Oregon)\",\"description\":\"us-west-2\"}]")));
  b.Add(*t, t->SBOM, NewBoolFlag("SBOM", "The software bill of materials of each bundle is collected and written.", "", Mode(0), false));
  b.Add(*t, t->SECONDARY_INGRESS_URL, NewStringFlag("SECONDARY_INGRESS_URL", "Optional secondary ingress to redirect status and discovery.", "", Mode(0), std::string()));
  // The default is a bare C string that converts to the maker's text parameter, where the text
  // flags above build a std::string first. A reader of the flag sees no difference between the two
  // forms.
  b.Add(*t, t->SES_MAIL_TARGET, NewStringFlag("SES_MAIL_TARGET", "Address of the mail-sending (SES) endpoint.", "", Mode(0), "http://tarqo-mailer:8080/v1/email"));
  // Works like `GATEWAY_DISABLED_SERVICES`: the first index argument is the key, and "$1" without
  // an argument expands to "default", the one key present. The braces build a Map<int64_t>, so
  // more clusters are further pairs beside the existing one.
  b.Add(*t, t->SHARDING, NewIntMapFlag("SHARDING", "Shard count per tenant for each of the service's predefined clusters; the index argument names the cluster. One shard everywhere by default.", "$1", Mode(0), Map<int64_t>{{"default", 1}}));
  b.Add(*t, t->SHOW_EXPERIMENTAL_APIS, NewBoolFlag("SHOW_EXPERIMENTAL_APIS", "Experimental routes appear in the OpenAPI documentation.", "", Mode(1), false));
  b.Add(*t, t->SHOW_ORRIM_ARN, NewBoolFlag("SHOW_ORRIM_ARN", "The Orrim ARN is displayed.", "", Mode(0), false));
  b.Add(*t, t->SIGN_UP_URL, NewStringFlag("SIGN_UP_URL", "URL to which the gateway service redirects sign-ups.", "", Mode(0), std::string()));
  b.Add(*t, t->SJSON_DATA_LOADING, NewBoolFlag("SJSON_DATA_LOADING", "The data route (PUT \"/v1/data\") loads JSON into the sJSON form instead of decoding it, to save memory.", "", Mode(0), false));
  b.Add(*t, t->SKIP_INITIAL_SYSTEM_STATUS, NewBoolFlag("SKIP_INITIAL_SYSTEM_STATUS", "No bulk loading of system statuses when a page loads; each status loads when its system is visited.", "", Mode(0), false));
  b.Add(*t, t->SKIP_SYSTEM_TYPE_IMPORT, NewStringFlag("SKIP_SYSTEM_TYPE_IMPORT", "Comma-separated system type patterns (\"*\" and \"?\" wildcards) that the automatic system type import skips.", "", Mode(0), std::string()));
  b.Add(*t, t->SLACK_INTEGRATION, NewBoolFlag("SLACK_INTEGRATION", "Slack alerts.", "", Mode(0), true));
  // Null is a signal here, not an empty setting: by the description the general limits then apply,
  // which by default means at most 2.0 CPU and 8Gi. Build does nothing to merge an object given
  // here with the general one.
  b.Add(*t, t->STACK_COMPLIANCE_JOB_LIMITS, NewJsonFlag("STACK_COMPLIANCE_JOB_LIMITS", "CPU and memory limits of stack compliance jobs; null: `COMPLIANCE_JOB_LIMITS` applies.", "", Mode(0), b.Json("null")));
  // Null and "[]" differ: null hands over to `COMPLIANCE_JOB_PATCH`, while an empty list is a
  // patch of its own that changes nothing, even when the general patch has operations.
  b.Add(*t, t->STACK_COMPLIANCE_JOB_PATCH, NewJsonFlag("STACK_COMPLIANCE_JOB_PATCH", "JSON Patch applied to stack compliance job manifests; null: `COMPLIANCE_JOB_PATCH` applies.", "", Mode(0), b.Json("null")));
  // 600 s gives a job ten minutes. Unlike limits and patch, the timeout has no null state that
  // points to a general flag: stack and system jobs each have one of their own with the same
  // default.
  b.Add(*t, t->STACK_COMPLIANCE_JOB_TIMEOUT, NewDurationFlag("STACK_COMPLIANCE_JOB_TIMEOUT", "Time to live of a stack compliance job.", "", Mode(0), b.Dur("600s")));
  b.Add(*t, t->STANDBY_TENANT_POOL_SIZE, NewIntFlag("STANDBY_TENANT_POOL_SIZE", "Size of the pool of standby tenants kept ready for sign-ups.", "", Mode(0), int64_t{0}));
  b.Add(*t, t->STORAGE_DELTA_PATCH, NewBoolFlag("STORAGE_DELTA_PATCH", "HTTP PATCH operations become storage deltas directly, without a JSON diff.", "", Mode(0), false));
  b.Add(*t, t->STORAGE_GC_HISTORY, NewDurationFlag("STORAGE_GC_HISTORY", "How long storage commits are stored before they expire (0: no limit).", "", Mode(0), b.Dur("336h")));
  b.Add(*t, t->STORAGE_GC_MIGRATION, NewBoolFlag("STORAGE_GC_MIGRATION", "Storage log identifiers are migrated to the form that garbage collection can handle.", "", Mode(2), true));
  // At 10.0 operations per second the collection gets 36000 in an hour and 864000 in a day; a
  // backlog that needs more operations than that takes longer than a day to clear.
  b.Add(*t, t->STORAGE_GC_RATE_LIMIT, NewFloat64Flag("STORAGE_GC_RATE_LIMIT", "Most database operations per second of the garbage collection of storage commits.", "", Mode(0), 10.0));
  // Zero means that the range is not limited, so a reader has to test for it before comparing:
  // taken literally, a longest range of 0 s would refuse any query with a real range.
  b.Add(*t, t->STORAGE_HISTORY_QUERY_LIMIT, NewDurationFlag("STORAGE_HISTORY_QUERY_LIMIT", "Longest time range of one storage history query (0: no limit).", "", Mode(0), b.Dur("0s")));
  b.Add(*t, t->STRESS_ADD_DECISION_PROCESSING_TIMESTAMPS, NewBoolFlag("STRESS_ADD_DECISION_PROCESSING_TIMESTAMPS", "Decisions get processing timestamps as they enter the search index (stress tests).", "", Mode(0), false));
  b.Add(*t, t->STRICT_POLICY_PATHS, NewBoolFlag("STRICT_POLICY_PATHS", "In policies v2 mode a Rego package path must equal the directory path of its module.", "", Mode(0), true));
  b.Add(*t, t->SYSTEMS_INSTRUCTIONS_ENABLED, NewBoolFlag("SYSTEMS_INSTRUCTIONS_ENABLED", "System records (\"/v1/systems/{id}\") carry install and uninstall instructions.", "", Mode(0), true));
  b.Add(*t, t->SYSTEM_COMPLIANCE_JOB_LIMITS, NewJsonFlag("SYSTEM_COMPLIANCE_JOB_LIMITS", "CPU and memory limits of system compliance jobs; null: `COMPLIANCE_JOB_LIMITS` applies.", "", Mode(0), b.Json("null")));
  b.Add(*t, t->SYSTEM_COMPLIANCE_JOB_PATCH, NewJsonFlag("SYSTEM_COMPLIANCE_JOB_PATCH", "JSON Patch applied to system compliance job manifests; null: `COMPLIANCE_JOB_PATCH` applies.", "", Mode(0), b.Json("null")));
  b.Add(*t, t->SYSTEM_COMPLIANCE_JOB_TIMEOUT, NewDurationFlag("SYSTEM_COMPLIANCE_JOB_TIMEOUT", "Time to live of a system compliance job.", "", Mode(0), b.Dur("600s")));
  b.Add(*t, t->SYSTEM_TYPES_MIGRATIONS_COMPATIBILITY_CHECK, NewBoolFlag("SYSTEM_TYPES_MIGRATIONS_COMPATIBILITY_CHECK", "A system type migration proceeds only when the related systems and stacks stay compatible with it; off skips the check, for migrations whose lookup of systems and stacks takes too long.", "", Mode(0), true));
  b.Add(*t, t->TENANT_ES_ACTIVITY_INDICES, NewBoolFlag("TENANT_ES_ACTIVITY_INDICES", "Activity indices per tenant in the search index.", "", Mode(0), false));
  b.Add(*t, t->TENANT_ES_DECISIONS_INDICES, NewBoolFlag("TENANT_ES_DECISIONS_INDICES", "Decision indices per tenant in the search index.", "", Mode(0), false));
  b.Add(*t, t->TERRAFORM_RUN_TASKS_ENABLED, NewBoolFlag("TERRAFORM_RUN_TASKS_ENABLED", "The Terraform Run Tasks services.", "", Mode(0), true));
  b.Add(*t, t->TESTER_SKIP_TEST, NewStringFlag("TESTER_SKIP_TEST", "Comma-separated names of tests to skip.", "", Mode(0), std::string()));
  b.Add(*t, t->TIMESERIES_CONCURRENT_EVALS, NewIntFlag("TIMESERIES_CONCURRENT_EVALS", "Most concurrent violation evaluations.", "", Mode(1), int64_t{1}));
  b.Add(*t, t->TIMESERIES_CONCURRENT_USAGE, NewIntFlag("TIMESERIES_CONCURRENT_USAGE", "Most concurrent usage evaluations.", "", Mode(1), int64_t{1}));
  // Applies per tenant: with 8 writes each, 16 busy tenants may have 128 under way. That equals
  // the default of the version-2 limit further down, which is one number for all tenants together,
  // so the two settings scale differently as tenants are added.
  b.Add(*t, t->TIMESERIES_DYNAMODB_CONCURRENT_WRITES, NewIntFlag("TIMESERIES_DYNAMODB_CONCURRENT_WRITES", "Most concurrent DynamoDB writes of one tenant when the minute, hourly and all-time aggregation buckets are incremented; a per-tenant value gives tenants with a high decision rate more throughput.", "", Mode(0), int64_t{8}));
  b.Add(*t, t->TIMESERIES_GC_HISTORY, NewDurationFlag("TIMESERIES_GC_HISTORY", "How long time-series entries are stored before they expire (0: no limit).", "", Mode(0), b.Dur("336h")));
  b.Add(*t, t->TIMESERIES_GC_RATE_LIMIT, NewFloat64Flag("TIMESERIES_GC_RATE_LIMIT", "Most database operations per second of the garbage collection of time-series entries.", "", Mode(0), 10.0));
  // Threads per request, so load multiplies: five requests at once use up to 5 * 16 = 80 threads.
  b.Add(*t, t->TIMESERIES_METRICS_PARALLELISM, NewIntFlag("TIMESERIES_METRICS_PARALLELISM", "Number of threads that serve one request of the time-series metrics route (\"/v1/timeseries/metrics\").", "", Mode(0), int64_t{16}));
  b.Add(*t, t->TIMESERIES_V2, NewBoolFlag("TIMESERIES_V2", "The version-2 time-series writer.", "", Mode(0), false));
  b.Add(*t, t->TIMESERIES_V2_DYNAMODB_CONCURRENT_WRITES, NewIntFlag("TIMESERIES_V2_DYNAMODB_CONCURRENT_WRITES", "Most concurrent time-series writes of all tenants together.", "", Mode(1), int64_t{128}));
  b.Add(*t, t->TOKENS_EXPIRY_ALERT_ENABLED, NewBoolFlag("TOKENS_EXPIRY_ALERT_ENABLED", "Warnings are sent when tokens are about to expire.", "", Mode(0), true));
  b.Add(*t, t->TOKENS_REVOKE_EXPIRED, NewBoolFlag("TOKENS_REVOKE_EXPIRED", "Expired tokens are revoked.", "", Mode(0), true));
  b.Add(*t, t->TRACKING_UI, NewStringFlag("TRACKING_UI", "User interface analytics to Heap: the empty text for no tracking, \"internal\" for tracking to the development project, \"production\" for tracking to the production project.", "", Mode(0), std::string()));
  b.Add(*t, t->UPDATES_BACKEND, NewStringFlag("UPDATES_BACKEND", "updates / change notifications backend name. One of ['coordinator', 'web', 'none']", "", Mode(0), std::string("coordinator")));
  b.Add(*t, t->USER_SESSION_TTL_DURATION, NewDurationFlag("USER_SESSION_TTL_DURATION", "Time after which a user's session times out.", "", Mode(0), b.Dur("1h")));
  // One check covers every Add, Dur and Json call above. It stands after the last of them, since a
  // flag added below it could fail without being reported.
  if (b.err) return b.err;
  // The pointer converts to a successful Result. From here on the accessors reach the table
  // through TheTable as a constant, so their callers cannot add a flag later.
  return t;
}

// Built once, on first use or by BuildTable, and never destroyed.
const Result<Table*>& Built() {
  // Initialised on the first call; C++ makes other threads that arrive meanwhile wait, so Build
  // runs once. The Result is kept whether it holds a table or an error, hence a failed build is
  // not tried again. It sits behind a pointer that is not deleted, so the table still exists while
  // other static objects are being destroyed at exit.
  static const Result<Table*>* built = new Result<Table*>(Build());
  return *built;
}

// The way in for the accessors, AllFlags and GetFeatureFlagValue. A table that failed to build
// ends the process here, which is why those functions have no build error to report. A program
// that wants to handle the failure itself calls BuildTable first.
const Table& TheTable() {
  const Result<Table*>& t = Built();
  if (!t.ok()) {
    std::fprintf(stderr, "%s\n", t.error().Message().c_str());
    std::exit(2);
  }
  return **t;
}

}  // namespace

// Forces the build and reports its outcome without ending the process. Called at program start, it
// brings up a bad default before the first flag is read. Later calls do not build again and return
// the same outcome, since Built keeps it.
Error BuildTable() { return Built().ok() ? Error() : Built().error(); }

// Refers to the vector inside the table, which is filled before a caller can see it and not
// changed afterwards, so the reference can be kept and walked by several threads.
const std::vector<const FeatureFlag*>& AllFlags() { return TheTable().all; }

// Reads a flag whose name is known only at run time. The name must match letter for letter,
// including case. A known flag gives a reading even if its value is a JSON null or an empty text,
// so callers can tell that apart from an unknown name. FlagReading::Text turns the result into
// text.
std::optional<FlagReading> GetFeatureFlagValue(const Context& ctx, const std::string& name,
                                               const IndexArgs& args) {
  const Table& t = TheTable();
  auto it = t.byName.find(name);
  if (it == t.byName.end()) return std::nullopt;
  // Calls the lambda stored by Add, which asks the flag for its value with this context and these
  // arguments on each call; the table keeps no value.
  return it->second(ctx, args);
}

// The accessors from here on hand out the flag object, not its value; the value comes from V with
// a context and index arguments. The dereference cannot meet a null, because TheTable returns only
// after Build succeeded, and then each slot is filled. The first accessor called in a process
// builds the whole table if BuildTable has not run. The references stay valid until the process
// ends.
const Float64Flag& ACTIVITY_GC_RATE_LIMIT() { return *TheTable().ACTIVITY_GC_RATE_LIMIT; }
const DurationFlag& ACTIVITY_LOGS_BUFFER_FLUSH_INTERVAL() { return *TheTable().ACTIVITY_LOGS_BUFFER_FLUSH_INTERVAL; }
const IntFlag& ACTIVITY_LOGS_BUFFER_MAX_CAPASITY() { return *TheTable().ACTIVITY_LOGS_BUFFER_MAX_CAPASITY; }
const IntFlag& ACTIVITY_LOGS_MAX_RECORDS_PER_BUNDLE() { return *TheTable().ACTIVITY_LOGS_MAX_RECORDS_PER_BUNDLE; }
const BoolFlag& ACTIVITY_LOGS_USE_BUFFERED_OPTION() { return *TheTable().ACTIVITY_LOGS_USE_BUFFERED_OPTION; }
const BoolFlag& ACTIVITY_LOGS_WRITING_ENABLED() { return *TheTable().ACTIVITY_LOGS_WRITING_ENABLED; }
const StringFlag& AGENTLOADER_CLUSTER() { return *TheTable().AGENTLOADER_CLUSTER; }
const BoolFlag& AGENTLOADER_DEBUG_ENABLED() { return *TheTable().AGENTLOADER_DEBUG_ENABLED; }
const BoolFlag& AGENTLOADER_V2() { return *TheTable().AGENTLOADER_V2; }
const IntFlag& AGENTLOADER_V2_ES_BATCH_SIZE() { return *TheTable().AGENTLOADER_V2_ES_BATCH_SIZE; }
const IntFlag& AGENTLOADER_V2_ES_PARALLEL_BATCHES() { return *TheTable().AGENTLOADER_V2_ES_PARALLEL_BATCHES; }
const IntFlag& AGENTLOADER_V2_WORKERS() { return *TheTable().AGENTLOADER_V2_WORKERS; }
const StringFlag& AGENT_STATUS_BACKEND() { return *TheTable().AGENT_STATUS_BACKEND; }
const DurationFlag& AGENT_STATUS_S3_READ() { return *TheTable().AGENT_STATUS_S3_READ; }
const DurationFlag& AGENT_STATUS_S3_WRITE() { return *TheTable().AGENT_STATUS_S3_WRITE; }
const DurationFlag& AGENT_STATUS_TIMEOUT() { return *TheTable().AGENT_STATUS_TIMEOUT; }
const BoolFlag& AI_PROMPT_API_ENABLED() { return *TheTable().AI_PROMPT_API_ENABLED; }
const BoolFlag& ALLOW_DUPLICATE_GIT_CONFIG() { return *TheTable().ALLOW_DUPLICATE_GIT_CONFIG; }
const BoolFlag& APP_POLICY_BUILDER_ENABLED() { return *TheTable().APP_POLICY_BUILDER_ENABLED; }
const BoolFlag& AUTHZ_CENTRALIZED() { return *TheTable().AUTHZ_CENTRALIZED; }
const BoolFlag& AUTHZ_CHANGE_DETECTION() { return *TheTable().AUTHZ_CHANGE_DETECTION; }
const BoolFlag& AUTHZ_ENFORCEMENT_ENABLED() { return *TheTable().AUTHZ_ENFORCEMENT_ENABLED; }
const BoolFlag& AUTHZ_EVAL_ENABLED() { return *TheTable().AUTHZ_EVAL_ENABLED; }
const DurationFlag& AUTHZ_MAX_LOAD_DELAY() { return *TheTable().AUTHZ_MAX_LOAD_DELAY; }
const BoolFlag& AUTHZ_STACKS_ENABLED() { return *TheTable().AUTHZ_STACKS_ENABLED; }
const IntFlag& AUTHZ_V2_CACHE_SIZE() { return *TheTable().AUTHZ_V2_CACHE_SIZE; }
const BoolFlag& AUTHZ_V2_CHANGE_DETECTION() { return *TheTable().AUTHZ_V2_CHANGE_DETECTION; }
const BoolFlag& AUTHZ_V2_ENABLED() { return *TheTable().AUTHZ_V2_ENABLED; }
const BoolFlag& AUTHZ_V2_ENFORCEMENT_ENABLED() { return *TheTable().AUTHZ_V2_ENFORCEMENT_ENABLED; }
const BoolFlag& AUTHZ_V2_EXPANDED_ROLES_ENABLED() { return *TheTable().AUTHZ_V2_EXPANDED_ROLES_ENABLED; }
const BoolFlag& AUTHZ_V2_READING_ENABLED() { return *TheTable().AUTHZ_V2_READING_ENABLED; }
const StringFlag& AWS_CONFIGURATOR_REMOVE_ENVS() { return *TheTable().AWS_CONFIGURATOR_REMOVE_ENVS; }
const JsonFlag& BUNDLES_JOB_LIMITS() { return *TheTable().BUNDLES_JOB_LIMITS; }
const BoolFlag& BUNDLE_BUILDS_JOBS() { return *TheTable().BUNDLE_BUILDS_JOBS; }
const BoolFlag& BUNDLE_BUILD_BJSON() { return *TheTable().BUNDLE_BUILD_BJSON; }
const BoolFlag& BUNDLE_CONTENT_DIFF() { return *TheTable().BUNDLE_CONTENT_DIFF; }
const BoolFlag& BUNDLE_DEPENDENCIES() { return *TheTable().BUNDLE_DEPENDENCIES; }
const BoolFlag& BUNDLE_FILTER_ORRIM_POLICIES() { return *TheTable().BUNDLE_FILTER_ORRIM_POLICIES; }
const BoolFlag& BUNDLE_FILTER_STACKS() { return *TheTable().BUNDLE_FILTER_STACKS; }
const BoolFlag& BUNDLE_OPTIMIZATION_ENABLED() { return *TheTable().BUNDLE_OPTIMIZATION_ENABLED; }
const Int64Flag& BUNDLE_PARALLEL_LIMIT() { return *TheTable().BUNDLE_PARALLEL_LIMIT; }
const BoolFlag& BUNDLE_PREBUILD() { return *TheTable().BUNDLE_PREBUILD; }
const DurationFlag& BUNDLE_PREBUILD_GC_INTERVAL() { return *TheTable().BUNDLE_PREBUILD_GC_INTERVAL; }
const BoolFlag& CLOSE_ORPHAN_COMMIT_LOGS() { return *TheTable().CLOSE_ORPHAN_COMMIT_LOGS; }
const BoolFlag& COMPLIANCE_JOBS() { return *TheTable().COMPLIANCE_JOBS; }
const JsonFlag& COMPLIANCE_JOB_LIMITS() { return *TheTable().COMPLIANCE_JOB_LIMITS; }
const JsonFlag& COMPLIANCE_JOB_PATCH() { return *TheTable().COMPLIANCE_JOB_PATCH; }
const IntFlag& COMPLIANCE_RESULTS_PAGE_SIZE() { return *TheTable().COMPLIANCE_RESULTS_PAGE_SIZE; }
const DurationFlag& COMPLIANCE_RESULTS_RETENTION() { return *TheTable().COMPLIANCE_RESULTS_RETENTION; }
const StringFlag& COMPLIANCE_RESULTS_STORAGE_BACKEND() { return *TheTable().COMPLIANCE_RESULTS_STORAGE_BACKEND; }
const IntFlag& CONCURRENT_INPROC_BUNDLE_BUILDS() { return *TheTable().CONCURRENT_INPROC_BUNDLE_BUILDS; }
const IntFlag& CONCURRENT_JOB_BUNDLE_BUILDS() { return *TheTable().CONCURRENT_JOB_BUNDLE_BUILDS; }
const BoolFlag& CUSTOM_LIBRARY_UI() { return *TheTable().CUSTOM_LIBRARY_UI; }
const BoolFlag& CUSTOM_TRANSFORMATIONS_UI() { return *TheTable().CUSTOM_TRANSFORMATIONS_UI; }
const BoolFlag& DASHBOARD_ENHANCEMENTS_ENABLED() { return *TheTable().DASHBOARD_ENHANCEMENTS_ENABLED; }
const DurationFlag& DATABASE_CONNECTION_MAX_LIFETIME() { return *TheTable().DATABASE_CONNECTION_MAX_LIFETIME; }
const IntFlag& DATABASE_MAX_IDLE_CONNECTIONS() { return *TheTable().DATABASE_MAX_IDLE_CONNECTIONS; }
const IntFlag& DATABASE_MAX_OPEN_CONNECTIONS() { return *TheTable().DATABASE_MAX_OPEN_CONNECTIONS; }
const DurationFlag& DATASOURCES_CONFIG_POLL() { return *TheTable().DATASOURCES_CONFIG_POLL; }
const BoolFlag& DATASOURCES_UNRELEASED_UI() { return *TheTable().DATASOURCES_UNRELEASED_UI; }
const BoolFlag& DATASOURCE_DISABLE_AUTOMOUNT() { return *TheTable().DATASOURCE_DISABLE_AUTOMOUNT; }
const BoolFlag& DATASOURCE_OKTA() { return *TheTable().DATASOURCE_OKTA; }
const DurationFlag& DATASOURCE_POLL_LIMIT() { return *TheTable().DATASOURCE_POLL_LIMIT; }
const BoolFlag& DATASOURCE_STATUS_FOOTER() { return *TheTable().DATASOURCE_STATUS_FOOTER; }
const BoolFlag& DATA_FILES() { return *TheTable().DATA_FILES; }
const BoolFlag& DATA_FILTER_ENABLED() { return *TheTable().DATA_FILTER_ENABLED; }
const BoolFlag& DEBUG_UI() { return *TheTable().DEBUG_UI; }
const DurationFlag& DECISIONS_GC_HISTORY() { return *TheTable().DECISIONS_GC_HISTORY; }
const Float64Flag& DECISIONS_GC_RATE_LIMIT() { return *TheTable().DECISIONS_GC_RATE_LIMIT; }
const StringFlag& DECISIONS_S3_URL() { return *TheTable().DECISIONS_S3_URL; }
const IntFlag& DECISION_LOG_MAX_S3_DOWNLOADERS() { return *TheTable().DECISION_LOG_MAX_S3_DOWNLOADERS; }
const BoolFlag& DELTA_BUNDLES_ALLOWED() { return *TheTable().DELTA_BUNDLES_ALLOWED; }
// The flag may read as null, so the caller has to test for null before it treats the value as a
// list of users.
const JsonFlag& DISABLE_LOCAL_LOGIN_EXCEPT() { return *TheTable().DISABLE_LOCAL_LOGIN_EXCEPT; }
const BoolFlag& DISABLE_LOCAL_LOGIN_IF_SSO_ENABLED() { return *TheTable().DISABLE_LOCAL_LOGIN_IF_SSO_ENABLED; }
const BoolFlag& DISABLE_NET_EGRESS_CHECK() { return *TheTable().DISABLE_NET_EGRESS_CHECK; }
const JsonFlag& DYNAMODB_EXCLUDE_TABLES() { return *TheTable().DYNAMODB_EXCLUDE_TABLES; }
const BoolFlag& ENABLE_LEGACY_DRAFTS() { return *TheTable().ENABLE_LEGACY_DRAFTS; }
const BoolFlag& ENCRYPT_DECISIONS() { return *TheTable().ENCRYPT_DECISIONS; }
const BoolFlag& ENVCONFIG_DYNAMODB_AUTOSCALING() { return *TheTable().ENVCONFIG_DYNAMODB_AUTOSCALING; }
const BoolFlag& ENVCONFIG_DYNAMODB_CONTINUOUS_BACKUPS() { return *TheTable().ENVCONFIG_DYNAMODB_CONTINUOUS_BACKUPS; }
const BoolFlag& ES_ACTIVITY_INDEX() { return *TheTable().ES_ACTIVITY_INDEX; }
const BoolFlag& ES_ACTIVITY_SEARCH() { return *TheTable().ES_ACTIVITY_SEARCH; }
const Int64Flag& ES_INDEX_SHARDS() { return *TheTable().ES_INDEX_SHARDS; }
const DurationFlag& ES_MAX_ACTIVITY_AGE() { return *TheTable().ES_MAX_ACTIVITY_AGE; }
const BoolFlag& EVAL_NATIVE_AST() { return *TheTable().EVAL_NATIVE_AST; }
const DurationFlag& EXPORTER_POSITIONS_WRITE_DELAY() { return *TheTable().EXPORTER_POSITIONS_WRITE_DELAY; }
const BoolFlag& EXTERNAL_BUNDLES_ENABLED() { return *TheTable().EXTERNAL_BUNDLES_ENABLED; }
const StringFlag& EXTERNAL_KMS_KEY() { return *TheTable().EXTERNAL_KMS_KEY; }
const JsonFlag& EXTERNAL_KMS_KEY_CONFIG() { return *TheTable().EXTERNAL_KMS_KEY_CONFIG; }
const BoolFlag& FILTER_BUNDLE_SIGNATURES() { return *TheTable().FILTER_BUNDLE_SIGNATURES; }
// Read it with the service name as the first index argument. Without an argument the key becomes
// "default", and the answer is then the general one and not that of a service.
const BoolMapFlag& GATEWAY_DISABLED_SERVICES() { return *TheTable().GATEWAY_DISABLED_SERVICES; }
const IntFlag& GIT_CONVERGENCE_CONCURRENCY() { return *TheTable().GIT_CONVERGENCE_CONCURRENCY; }
const BoolFlag& GIT_IN_MEMORY_ONLY() { return *TheTable().GIT_IN_MEMORY_ONLY; }
const StringFlag& GIT_SSH_KNOWN_FINGERPRINTS() { return *TheTable().GIT_SSH_KNOWN_FINGERPRINTS; }
const JsonFlag& GS_REGIONS() { return *TheTable().GS_REGIONS; }
const BoolFlag& HEAP_MIDDLEWARE_ENABLED() { return *TheTable().HEAP_MIDDLEWARE_ENABLED; }
const BoolFlag& INDEX_DECISIONS() { return *TheTable().INDEX_DECISIONS; }
const BoolFlag& INSPECTOR_LAKE() { return *TheTable().INSPECTOR_LAKE; }
const BoolFlag& INSPECTOR_OBSERVE() { return *TheTable().INSPECTOR_OBSERVE; }
const BoolFlag& INSPECTOR_STORAGE() { return *TheTable().INSPECTOR_STORAGE; }
const BoolFlag& INSPECTOR_TARQO_TELEMETRY() { return *TheTable().INSPECTOR_TARQO_TELEMETRY; }
const StringFlag& K8SCTL_ENV() { return *TheTable().K8SCTL_ENV; }
const BoolFlag& K8STATE_SYNCER_ENABLED() { return *TheTable().K8STATE_SYNCER_ENABLED; }
const BoolFlag& KUBERNETES_MODULE_VIEW() { return *TheTable().KUBERNETES_MODULE_VIEW; }
const BoolFlag& LIBRARY_EDITING_ENABLED() { return *TheTable().LIBRARY_EDITING_ENABLED; }
const JsonFlag& LIMIT_DASHBOARD_ENHANCEMENTS() { return *TheTable().LIMIT_DASHBOARD_ENHANCEMENTS; }
const Int64Flag& LIMIT_GIT_SIZE() { return *TheTable().LIMIT_GIT_SIZE; }
const StringFlag& LOCAL_IP_ADDRESSES() { return *TheTable().LOCAL_IP_ADDRESSES; }
const BoolFlag& LOGREPLAY_STACK_ROLE() { return *TheTable().LOGREPLAY_STACK_ROLE; }
const BoolFlag& LOG_REPLAY_V2_ENABLED() { return *TheTable().LOG_REPLAY_V2_ENABLED; }
const Int64Flag& LOG_VIEW_LIMIT_SIZE() { return *TheTable().LOG_VIEW_LIMIT_SIZE; }
const DurationFlag& LOG_VIEW_LIMIT_TIME() { return *TheTable().LOG_VIEW_LIMIT_TIME; }
const StringFlag& MAINTENANCE_WINDOW() { return *TheTable().MAINTENANCE_WINDOW; }
const StringFlag& METADATA_FLAGS_FILTER() { return *TheTable().METADATA_FLAGS_FILTER; }
const JsonFlag& NET_EGRESS_ALLOW_CIDRS() { return *TheTable().NET_EGRESS_ALLOW_CIDRS; }
// Gives patterns and not plain names: an entry is written as a regular expression, in which an
// unescaped dot would fit any character.
const JsonFlag& NET_EGRESS_ALLOW_HOSTNAMES() { return *TheTable().NET_EGRESS_ALLOW_HOSTNAMES; }
const JsonFlag& NET_EGRESS_BLOCK_CIDRS() { return *TheTable().NET_EGRESS_BLOCK_CIDRS; }
const JsonFlag& NET_EGRESS_BLOCK_HOSTNAMES() { return *TheTable().NET_EGRESS_BLOCK_HOSTNAMES; }
const BoolFlag& NEW_UI() { return *TheTable().NEW_UI; }
const IntFlag& NEW_UI_BANNER_FREQUENCY() { return *TheTable().NEW_UI_BANNER_FREQUENCY; }
const JsonFlag& OIDC() { return *TheTable().OIDC; }
const BoolFlag& OIDC_OVERRIDE_DISCOVERY_ISSUER_URL_ALLOWED() { return *TheTable().OIDC_OVERRIDE_DISCOVERY_ISSUER_URL_ALLOWED; }
const BoolFlag& OIDC_SKIP_TOKEN_ISSUER_VERIFICATION_ALLOWED() { return *TheTable().OIDC_SKIP_TOKEN_ISSUER_VERIFICATION_ALLOWED; }
const BoolFlag& OPS_GATEWAY_ENABLE_TOKEN_AUTH() { return *TheTable().OPS_GATEWAY_ENABLE_TOKEN_AUTH; }
const StringFlag& OZ_CLUSTER() { return *TheTable().OZ_CLUSTER; }
const StringFlag& OZ_INTERNAL_TOKENS() { return *TheTable().OZ_INTERNAL_TOKENS; }
const StringFlag& OZ_JWT_POOLID() { return *TheTable().OZ_JWT_POOLID; }
const StringFlag& OZ_JWT_REGION() { return *TheTable().OZ_JWT_REGION; }
const BoolFlag& OZ_LEADER() { return *TheTable().OZ_LEADER; }
const StringFlag& OZ_LEADER_URL() { return *TheTable().OZ_LEADER_URL; }
const BoolFlag& PLAYGROUND_UI() { return *TheTable().PLAYGROUND_UI; }
const BoolFlag& POLICIES_V2_ENABLED() { return *TheTable().POLICIES_V2_ENABLED; }
const Int64Flag& POLICY_PACKAGE_LIMIT() { return *TheTable().POLICY_PACKAGE_LIMIT; }
const IntFlag& POLICY_SIZE_LIMIT() { return *TheTable().POLICY_SIZE_LIMIT; }
const BoolFlag& RECORD_API_CALLS() { return *TheTable().RECORD_API_CALLS; }
const BoolFlag& REPO_SCAN_ENABLED() { return *TheTable().REPO_SCAN_ENABLED; }
const JsonFlag& REQUEST_INSTRUMENTATION() { return *TheTable().REQUEST_INSTRUMENTATION; }
const StringFlag& REQUEST_LOG_ASPECT() { return *TheTable().REQUEST_LOG_ASPECT; }
const StringFlag& REQUEST_LOG_LEVEL() { return *TheTable().REQUEST_LOG_LEVEL; }
const BoolFlag& ROLE_WORKSPACE_SYSTEM_CREATOR_ENABLED() { return *TheTable().ROLE_WORKSPACE_SYSTEM_CREATOR_ENABLED; }
const JsonFlag& S3_REGIONS() { return *TheTable().S3_REGIONS; }
const BoolFlag& SBOM() { return *TheTable().SBOM; }
const StringFlag& SECONDARY_INGRESS_URL() { return *TheTable().SECONDARY_INGRESS_URL; }
const StringFlag& SES_MAIL_TARGET() { return *TheTable().SES_MAIL_TARGET; }
// Read it with the cluster name as the first index argument, so that the key picks the count of
// that cluster.
const IntMapFlag& SHARDING() { return *TheTable().SHARDING; }
const BoolFlag& SHOW_EXPERIMENTAL_APIS() { return *TheTable().SHOW_EXPERIMENTAL_APIS; }
const BoolFlag& SHOW_ORRIM_ARN() { return *TheTable().SHOW_ORRIM_ARN; }
const StringFlag& SIGN_UP_URL() { return *TheTable().SIGN_UP_URL; }
const BoolFlag& SJSON_DATA_LOADING() { return *TheTable().SJSON_DATA_LOADING; }
const BoolFlag& SKIP_INITIAL_SYSTEM_STATUS() { return *TheTable().SKIP_INITIAL_SYSTEM_STATUS; }
const StringFlag& SKIP_SYSTEM_TYPE_IMPORT() { return *TheTable().SKIP_SYSTEM_TYPE_IMPORT; }
const BoolFlag& SLACK_INTEGRATION() { return *TheTable().SLACK_INTEGRATION; }
// Returns the stack flag alone. The step from a null value to `COMPLIANCE_JOB_LIMITS` is not made
// here, so the caller reads that flag next when this one is null.
const JsonFlag& STACK_COMPLIANCE_JOB_LIMITS() { return *TheTable().STACK_COMPLIANCE_JOB_LIMITS; }
const JsonFlag& STACK_COMPLIANCE_JOB_PATCH() { return *TheTable().STACK_COMPLIANCE_JOB_PATCH; }
const DurationFlag& STACK_COMPLIANCE_JOB_TIMEOUT() { return *TheTable().STACK_COMPLIANCE_JOB_TIMEOUT; }
const IntFlag& STANDBY_TENANT_POOL_SIZE() { return *TheTable().STANDBY_TENANT_POOL_SIZE; }
const BoolFlag& STORAGE_DELTA_PATCH() { return *TheTable().STORAGE_DELTA_PATCH; }
const DurationFlag& STORAGE_GC_HISTORY() { return *TheTable().STORAGE_GC_HISTORY; }
const BoolFlag& STORAGE_GC_MIGRATION() { return *TheTable().STORAGE_GC_MIGRATION; }
const Float64Flag& STORAGE_GC_RATE_LIMIT() { return *TheTable().STORAGE_GC_RATE_LIMIT; }
const DurationFlag& STORAGE_HISTORY_QUERY_LIMIT() { return *TheTable().STORAGE_HISTORY_QUERY_LIMIT; }
const BoolFlag& STRESS_ADD_DECISION_PROCESSING_TIMESTAMPS() { return *TheTable().STRESS_ADD_DECISION_PROCESSING_TIMESTAMPS; }
const BoolFlag& STRICT_POLICY_PATHS() { return *TheTable().STRICT_POLICY_PATHS; }
const BoolFlag& SYSTEMS_INSTRUCTIONS_ENABLED() { return *TheTable().SYSTEMS_INSTRUCTIONS_ENABLED; }
const JsonFlag& SYSTEM_COMPLIANCE_JOB_LIMITS() { return *TheTable().SYSTEM_COMPLIANCE_JOB_LIMITS; }
const JsonFlag& SYSTEM_COMPLIANCE_JOB_PATCH() { return *TheTable().SYSTEM_COMPLIANCE_JOB_PATCH; }
const DurationFlag& SYSTEM_COMPLIANCE_JOB_TIMEOUT() { return *TheTable().SYSTEM_COMPLIANCE_JOB_TIMEOUT; }
const BoolFlag& SYSTEM_TYPES_MIGRATIONS_COMPATIBILITY_CHECK() { return *TheTable().SYSTEM_TYPES_MIGRATIONS_COMPATIBILITY_CHECK; }
const BoolFlag& TENANT_ES_ACTIVITY_INDICES() { return *TheTable().TENANT_ES_ACTIVITY_INDICES; }
const BoolFlag& TENANT_ES_DECISIONS_INDICES() { return *TheTable().TENANT_ES_DECISIONS_INDICES; }
const BoolFlag& TERRAFORM_RUN_TASKS_ENABLED() { return *TheTable().TERRAFORM_RUN_TASKS_ENABLED; }
const StringFlag& TESTER_SKIP_TEST() { return *TheTable().TESTER_SKIP_TEST; }
const IntFlag& TIMESERIES_CONCURRENT_EVALS() { return *TheTable().TIMESERIES_CONCURRENT_EVALS; }
const IntFlag& TIMESERIES_CONCURRENT_USAGE() { return *TheTable().TIMESERIES_CONCURRENT_USAGE; }
const IntFlag& TIMESERIES_DYNAMODB_CONCURRENT_WRITES() { return *TheTable().TIMESERIES_DYNAMODB_CONCURRENT_WRITES; }
const DurationFlag& TIMESERIES_GC_HISTORY() { return *TheTable().TIMESERIES_GC_HISTORY; }
const Float64Flag& TIMESERIES_GC_RATE_LIMIT() { return *TheTable().TIMESERIES_GC_RATE_LIMIT; }
const IntFlag& TIMESERIES_METRICS_PARALLELISM() { return *TheTable().TIMESERIES_METRICS_PARALLELISM; }
const BoolFlag& TIMESERIES_V2() { return *TheTable().TIMESERIES_V2; }
// Shared by all tenants, so a reader needs one common counter for it, where
// `TIMESERIES_DYNAMODB_CONCURRENT_WRITES` calls for one counter per tenant.
const IntFlag& TIMESERIES_V2_DYNAMODB_CONCURRENT_WRITES() { return *TheTable().TIMESERIES_V2_DYNAMODB_CONCURRENT_WRITES; }
const BoolFlag& TOKENS_EXPIRY_ALERT_ENABLED() { return *TheTable().TOKENS_EXPIRY_ALERT_ENABLED; }
const BoolFlag& TOKENS_REVOKE_EXPIRED() { return *TheTable().TOKENS_REVOKE_EXPIRED; }
const StringFlag& TRACKING_UI() { return *TheTable().TRACKING_UI; }
const StringFlag& UPDATES_BACKEND() { return *TheTable().UPDATES_BACKEND; }
// The value comes back as a Duration, so callers need no unit of their own, unlike the size flags,
// whose plain numbers depend on the description for their unit.
const DurationFlag& USER_SESSION_TTL_DURATION() { return *TheTable().USER_SESSION_TTL_DURATION; }

}  // namespace tarqo::features
