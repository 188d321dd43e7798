// Tests: the fake API server as the data source's cluster, reached through
// a kube configuration and TARQO_CLUSTER_NAME as outside a cluster.
#pragma once

#include <stdlib.h>

#include <fstream>
#include <string>

#include "fakes/kube/kube_apiserver.h"

namespace tarqo::resources::testing {

class Cluster {
 public:
  explicit Cluster(fakes::FakeKubeAPIServer::Options options = {}) : fake(options) {
    char tmpl[] = "/tmp/resources_test.XXXXXX";
    dir_ = mkdtemp(tmpl);
    std::ofstream(dir_ + "/config") << fake.KubeConfigYAML();
    setenv("KUBECONFIG", (dir_ + "/config").c_str(), 1);
    setenv("TARQO_CLUSTER_NAME", "fake", 1);
    unsetenv("KUBERNETES_SERVICE_HOST");
  }
  ~Cluster() {
    unsetenv("KUBECONFIG");
    unsetenv("TARQO_CLUSTER_NAME");
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }

  tarqo::fakes::FakeKubeAPIServer fake;

 private:
  std::string dir_;
};

}  // namespace tarqo::resources::testing
