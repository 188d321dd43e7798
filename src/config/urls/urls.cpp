/*
 * Defines one accessor function for each default service address, and a function that runs them
 * all. An accessor parses its text on the first call, keeps the result in a static reference and
 * returns that same object afterwards. Calling Init early moves a parse failure to startup instead
 * of the first use of an address.
 */
#include "config/urls/urls.h"

#include <cstdio>
#include <cstdlib>

namespace tarqo::urls {
namespace {

// Does not return on failure: the parse error goes to stderr and the process exits with status 2,
// so accessors need no error path.
const nethttp::URL& Parse(const char* text) {
  auto u = nethttp::ParseURL(text);
  if (!u.ok()) {
    std::fprintf(stderr, "%s\n", u.error().Message().c_str());
    std::exit(2);
  }
  // The URL is moved to the heap and never freed, so the returned reference stays valid until the
  // process ends, even during static destruction.
  return *new nethttp::URL(std::move(*u));
}

}  // namespace

// The static local makes the parse happen once, even when several threads make the first call
// together. Two accessors with the same text, such as LibrariesURL and StacksURL, still hold
// separate URL objects.
#define TARQO_DEFAULT_URL(fn, text)   \
  const nethttp::URL& fn() {              \
    static const nethttp::URL& u = Parse(text); \
    return u;                          \
  }

TARQO_DEFAULT_URL(ActivityURL, "http://activity:8080")
TARQO_DEFAULT_URL(AgentBundleURL, "http://agent-bundle:8080")
TARQO_DEFAULT_URL(AgentStatusURL, "http://agent-status:8080")
TARQO_DEFAULT_URL(AgentStatusStoreURL, "http://agent-status-store:8080")
TARQO_DEFAULT_URL(AnalysisAPIURL, "http://analysis-api:8080")
TARQO_DEFAULT_URL(AuthorizationURL, "http://activity:8080")
TARQO_DEFAULT_URL(BlueprintsURL, "http://blueprints:8080")
TARQO_DEFAULT_URL(ConfigManagerURL, "http://config-manager.orrim-system.svc.cluster.local:8080")
TARQO_DEFAULT_URL(CoordinatorURL, "http://coordinator:8080")
TARQO_DEFAULT_URL(DocsURL, "http://docs:8080")
TARQO_DEFAULT_URL(VostrinURL, "http://vostrin:8080")
TARQO_DEFAULT_URL(GitHubCheckURL, "http://github-check:8080")
TARQO_DEFAULT_URL(GitHubDispatcherURL, "http://github-dispatcher:8080")
TARQO_DEFAULT_URL(IntegrationsURL, "http://integrations:8080")
TARQO_DEFAULT_URL(LibrariesURL, "http://stacks:8080")
TARQO_DEFAULT_URL(LogReplayURL, "http://log-replay:8080")
TARQO_DEFAULT_URL(MockOPAURL, "http://mock-opa:8080")
TARQO_DEFAULT_URL(NotificationIntegrationURL, "http://notification-integration:8080")
TARQO_DEFAULT_URL(PoliciesURL, "http://policies:8080")
TARQO_DEFAULT_URL(RelayURL, "http://relay-server:8080")
TARQO_DEFAULT_URL(StacksURL, "http://stacks:8080")
TARQO_DEFAULT_URL(SystemsURL, "http://systems:8080")
TARQO_DEFAULT_URL(TenantsURL, "http://tenants:8080")
TARQO_DEFAULT_URL(ProductionTenantsURL, "http://tenants.orrim-prod.svc.cluster.local:8080")
TARQO_DEFAULT_URL(TenantSignupURL, "http://tenant-signup:8080")
TARQO_DEFAULT_URL(SourceControlURL, "http://integrations:8080")
TARQO_DEFAULT_URL(TimeseriesURL, "http://timeseries:8080")
TARQO_DEFAULT_URL(UIURL, "http://ui:3141")
TARQO_DEFAULT_URL(StackTypesURL, "http://stacks:8080")

#undef TARQO_DEFAULT_URL

void Init() {
  // The list is kept by hand beside the macro lines above. An accessor left out of it would still
  // work, but its text would be parsed only on first use, so a bad address would end the process
  // at that later point.
  for (auto* fn : {ActivityURL, AgentBundleURL, AgentStatusURL, AgentStatusStoreURL, AnalysisAPIURL,
                   AuthorizationURL, BlueprintsURL, ConfigManagerURL, CoordinatorURL, DocsURL, VostrinURL,
                   GitHubCheckURL, GitHubDispatcherURL, IntegrationsURL, LibrariesURL, LogReplayURL,
                   MockOPAURL, NotificationIntegrationURL, PoliciesURL, RelayURL, StacksURL, SystemsURL,
                   TenantsURL, ProductionTenantsURL, TenantSignupURL, SourceControlURL, TimeseriesURL,
                   UIURL, StackTypesURL}) {
    (void)fn();
  }
}

}  // namespace tarqo::urls
