// The default base URLs of the in-cluster services that the backend calls.
// Each is parsed once, on first use; Init parses them all in their order.
#pragma once

#include "nethttp/url.h"

namespace tarqo::urls {

const nethttp::URL& ActivityURL();
const nethttp::URL& AgentBundleURL();
const nethttp::URL& AgentStatusURL();
const nethttp::URL& AgentStatusStoreURL();
const nethttp::URL& AnalysisAPIURL();
// The activity service as the remote authorization service; its route is appended.
const nethttp::URL& AuthorizationURL();
const nethttp::URL& BlueprintsURL();
const nethttp::URL& ConfigManagerURL();
// The coordinator of change notifications.
const nethttp::URL& CoordinatorURL();
const nethttp::URL& DocsURL();
const nethttp::URL& VostrinURL();
const nethttp::URL& GitHubCheckURL();
const nethttp::URL& GitHubDispatcherURL();
const nethttp::URL& IntegrationsURL();
const nethttp::URL& LibrariesURL();
const nethttp::URL& LogReplayURL();
const nethttp::URL& MockOPAURL();
const nethttp::URL& NotificationIntegrationURL();
const nethttp::URL& PoliciesURL();
const nethttp::URL& RelayURL();
const nethttp::URL& StacksURL();
const nethttp::URL& SystemsURL();
const nethttp::URL& TenantsURL();
const nethttp::URL& ProductionTenantsURL();
const nethttp::URL& TenantSignupURL();
const nethttp::URL& SourceControlURL();
const nethttp::URL& TimeseriesURL();
const nethttp::URL& UIURL();
const nethttp::URL& StackTypesURL();

// Parses every default in order; a default that does not parse ends the process.
void Init();

}  // namespace tarqo::urls
