#include "services/tarqo-cli/cli/startup.h"

#include <cerrno>
#include <cstdlib>
#include <iostream>

#include "eval/builtins/builtins.h"
#include "eval/metrics.h"
#include "git/transport.h"
#include "http/requests.h"
#include "log/integrations/k8s/kube_logger.h"
#include "log/interceptor/interceptor.h"
#include "log/log.h"
#include "metrics/metrics.h"
#include "nethttp/request.h"
#include "plugin/kubernetes/resources/plugin.h"
#include "security/tables/tables.h"
#include "services/github-check-worker/kubernetes/kubernetes.h"
#include "services/github-check-worker/terraform/terraform.h"
#include "services/coordinator/proto/file.h"
#include "services/gateway/heap/heap.h"
#include "services/tarqo-cli/api/client.h"
#include "services/web/dstore/dstore.h"
#include "services/web/internal/proto/gen/dstore/v1/file.h"
#include "services/web/internal/proto/gen/membership/v1/file.h"
#include "storage/commitlog/metrics.h"
#include "storage/updates/backends/backends.h"
#include "storage/updates/updates.h"
#include "services/tarqo-cli/cmd/configure/configure.h"
#include "services/tarqo-cli/cli/build_commit.h"
#include "utils/build_info.h"
#include "utils/open_files.h"

namespace tarqo::cli {

namespace {

// The message files stay linked in, though no command uses them; each joins
// the message runtime's pool when it is first asked for (dstorev1::File and
// the others, or the descriptor of one of its messages).
using FileFn = decltype(&dstorev1::File);
[[gnu::used]] const FileFn kMessageFiles[] = {dstorev1::File, membershipv1::File, coordinatorproto::File};

// Ends a start that cannot complete, with the message on the standard error
// stream (shown as every message is).
[[noreturn]] void Stop(const Error& err) {
  const std::string& msg = err.Message();
  std::cerr << msg << (!msg.empty() && msg.back() == '\n' ? "" : "\n") << std::flush;
  std::exit(2);
}

}  // namespace

void Startup() {
  // Steps join here in their order as their components land.

  // The soft limit of open descriptors is raised to the hard limit, as
  // programs of the platform do at start (each watch of the Kubernetes data
  // source holds three); child processes get the limit back.
  RaiseOpenFileLimit();

  // The wire messages of the internal services (key-value store, membership,
  // lease coordination) join the message runtime's pool when first asked for
  // (dstorev1::File and the others, or a message's descriptor): parsing their
  // descriptors took a tenth of the start. The key-value store client's fixed
  // values are made.
  (void)dstore::ErrTaskNotFound();
  (void)dstore::WebPath();

  // 2. Structured logging from LOG_FORMAT and LOG_LEVEL (an unusable value
  // ends the start with status 2), the logging sink for the Kubernetes client
  // layer and the published variable "system" that holds the metric groups.
  // The fixed values of the same subsystem are made with it: the
  // instrumentation cache and the security table definitions. The default
  // service addresses (urls::Init), which no command reads, are parsed each
  // at its first use. The security interceptors' header tables, patterns and
  // content-security-policy values (security::InitInterceptors), which no
  // command reads, are made on first use. The Kubernetes client layer logs
  // through that sink.
  log::Init();
  k8s::InstallKubeLogger();
  (void)metrics::Root();
  (void)interceptor::Cache();
  tables::Init();

  // 3. The build identity: the commit id handed in by the build, or "dev-%d".
  if (Error err = InitBuildIdentity(BuildCommit(), BuildRelease())) Stop(err);

  // 4. The feature-flag table, every flag with its default, is built at the
  // first read of a flag (features::BuildTable): building it took longer than
  // a command that reads no flag runs. A broken default then ends the process
  // with its message and status 2, as it would have here. The git URL forms
  // of the same subsystem are likewise compiled at their first use
  // (git::url::Init), before any task can share them.

  // 5. The HTTP request metrics, the storage layer's families (the
  // persistent-cache ones registered) and the evaluator's module-cache
  // counters, in the process-wide registry that the tool never exposes. Each
  // registers at its first use, and all of them before anyone reads the
  // registry: a command that neither reads nor updates a metric does not
  // load the registry module.
  metrics::RegisterBeforeFirstRead([] {
    http::RegisterRequestMetrics();
    (void)commitlog::StorageMetrics();
    (void)eval::RegisterMetrics();
  });

  // 5b. The HTTP layer's idle deadline: a request that moves no byte for 5
  // minutes ends (`no data received for 5m0s`); TARQO_HTTP_IDLE_TIMEOUT
  // (a duration such as 90s) sets another. An unusable value ends the start
  // with status 2, as LOG_LEVEL's does.
  if (const char* idle = std::getenv("TARQO_HTTP_IDLE_TIMEOUT"); idle && *idle) {
    auto d = ParseDuration(idle);
    if (!d.ok() || *d <= Duration()) {
      Stop(Errorf("invalid TARQO_HTTP_IDLE_TIMEOUT %q: a positive duration such as 90s or 5m is expected", idle));
    }
    nethttp::SetDefaultIdleTimeout(*d);
  }

  // 6. The git transports: the git binding gets the maker of its HTTP
  // transport (errors with the server's message, the byte budget, the
  // process-wide transport) and sets up its table of transports when libgit2
  // is first loaded, so that commands without a repository never load it.
  git::InitTransports();

  // 7. The analytics upload task, waiting on its queue for the life of the
  // process. The server package tables (the ingress templates and the
  // Kubernetes kinds, k8sapi::Init), which no command reads, are made when
  // first read; a failure ends the process then with its message and status 2.
  if (Error err = heap::Start()) Stop(err);

  // 8. The shared REST builder (user agent "tarqo-cli/0.13.4", JSON content
  // type), then the default configuration path under the home directory.
  (void)api::GlobalRest();
  configure::UpdateConfigPath();

  // 9. The Rego built-ins: the engine's table, filled with its own first, gets
  // the replaced time, token, HTTP and runtime built-ins and the data-source
  // built-ins. The table is built when first used, and changed as it is
  // built, before any evaluation sees it; a failure ends the process then.
  eval::RegisterBuiltinsOnFirstUse(Stop);

  // 10. The registries: the data source "kubernetes/resources"; the check
  // translators "kubernetes", "kubernetes:v2" and "template.terraform:2.0";
  // the change-notification backends "coordinator" and "web", unless the
  // program's name ends in ".test". The data-source request schema
  // (plugin::Schemas) is merged from its embedded descriptions on first use
  // instead: reading them takes a few milliseconds that no command needs.
  // The data sources' "json", "xml" and "yaml" parsers (plugin::Parsers) are
  // likewise made on first use, as are the values no command reads: the
  // systems' certificate path (cert::CertificatesPath) and the install
  // instructions' agent versions (envoyinstall/kubernetesinstall::AgentVersions).
  resources::Register();
  kubernetes::Register();
  terraform::Register();
  if (updates::RegistersBackends(program_invocation_name)) updates::backends::Register();
}

}  // namespace tarqo::cli
