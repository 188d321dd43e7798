// Start-up step 2 for the Kubernetes client layer: its logger writes through
// the process's sink, so the layer's messages become structured log events.
#pragma once

namespace tarqo::k8s {

// Installs the adapter over ProcessSink() as the client layer's logger.
void InstallKubeLogger();

}  // namespace tarqo::k8s
