// fake_kube_apiserver --port-file F [--fixtures DIR] [--tls DIR] [--kubeconfig F] [--token T]
//
// Runs the fake Kubernetes API server until SIGINT or SIGTERM. The port is
// written to the port file once the server listens. With --tls the server
// speaks HTTPS with a CA made at start, written to DIR/ca.crt; --kubeconfig
// writes a kube configuration for the server (with that CA and the token).
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "fakes/kube/kube_apiserver.h"

namespace {

bool Write(const std::string& path, const std::string& text) {
  std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp);
    out << text;
    if (!out) return false;
  }
  return std::rename(tmp.c_str(), path.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string portFile, fixtures, tlsDir, kubeconfig, token;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    auto value = [&](std::string* out) {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n", a.c_str());
        std::exit(2);
      }
      *out = argv[++i];
    };
    if (a == "--port-file") value(&portFile);
    else if (a == "--fixtures") value(&fixtures);
    else if (a == "--tls") value(&tlsDir);
    else if (a == "--kubeconfig") value(&kubeconfig);
    else if (a == "--token") value(&token);
    else {
      std::fprintf(stderr, "usage: fake_kube_apiserver --port-file F [--fixtures DIR] [--tls DIR] [--kubeconfig F] [--token T]\n");
      return 2;
    }
  }
  if (portFile.empty()) {
    std::fprintf(stderr, "--port-file is required\n");
    return 2;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  tarqo::fakes::FakeKubeAPIServer::Options opts;
  opts.tls = !tlsDir.empty();
  tarqo::fakes::FakeKubeAPIServer server(opts);
  if (!fixtures.empty()) {
    std::string err;
    if (!server.LoadFixtures(fixtures, &err)) {
      std::fprintf(stderr, "fixtures: %s\n", err.c_str());
      return 1;
    }
  }
  if (!token.empty()) server.RequireToken(token);
  if (opts.tls && !Write(tlsDir + "/ca.crt", server.CAPEM())) {
    std::fprintf(stderr, "cannot write %s/ca.crt\n", tlsDir.c_str());
    return 1;
  }
  if (!kubeconfig.empty() && !Write(kubeconfig, server.KubeConfigYAML(token))) {
    std::fprintf(stderr, "cannot write %s\n", kubeconfig.c_str());
    return 1;
  }
  if (!Write(portFile, std::to_string(server.Port()) + "\n")) {
    std::fprintf(stderr, "cannot write %s\n", portFile.c_str());
    return 1;
  }
  int sig = 0;
  sigwait(&set, &sig);
  return 0;
}
