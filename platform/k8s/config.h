// Client configuration: where the API server is and how to authenticate to
// it, from kube configuration files (KUBECONFIG, else ~/.kube/config), from
// the pod's service account (in-cluster), or empty.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nethttp/io.h"
#include "utils/ferrors/result.h"
#include "utils/time.h"

namespace kube {

// A credential plugin: a program of the user's that prints an ExecCredential.
struct ExecConfig {
  std::string apiVersion;  // client.authentication.k8s.io/v1 or v1beta1
  std::string command;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
  std::string installHint;
  bool provideClusterInfo = false;
};

struct TLSClientConfig {
  bool insecure = false;
  std::string serverName;
  // Files, or their contents (PEM) in the *Data fields, which win.
  std::string caFile, caData;
  std::string certFile, certData;
  std::string keyFile, keyData;
};

struct Config {
  // "https://host:port", possibly with a path prefix. Empty: http://localhost.
  std::string host;
  // Prefix of the API paths for clients of one group-version ("/api", "/apis").
  std::string apiPath;
  std::string bearerToken;
  // Read at each request when bearerToken is empty.
  std::string bearerTokenFile;
  std::string username, password;
  TLSClientConfig tls;
  std::optional<ExecConfig> exec;
  std::string userAgent;
  // Drop the API server's "Warning" headers instead of logging them.
  bool suppressWarnings = false;
  // The namespace of the chosen context ("" when it names none).
  std::string ns;
  // The most the client reads of one answer, decompressed (and of one
  // event of a watch): a longer one is an error naming the limit, a longer
  // pod log is cut there.
  size_t maxAnswerBytes = nethttp::kMaxAnswerBytes;
  // The longest wait for the next bytes of a request's answer (its headers
  // first); a watch, which may be silent for minutes, is exempt.
  tarqo::Duration idleTimeout = 30 * tarqo::Second;
};

// The host with its scheme: as given when it has one, else "https://" (with
// TLS settings) or "http://" in front; empty gives "http://localhost".
std::string DefaultServerURL(const Config& c);

// The records of a kube configuration file.
struct KubeCluster {
  std::string server;
  std::string tlsServerName;
  std::string certificateAuthority;      // a file
  std::string certificateAuthorityData;  // PEM (decoded from base64)
  bool insecureSkipTLSVerify = false;
};
struct KubeAuthInfo {
  std::string token;
  std::string tokenFile;
  std::string clientCertificate, clientCertificateData;
  std::string clientKey, clientKeyData;
  std::string username, password;
  std::optional<ExecConfig> exec;
  // The name of a legacy auth-provider entry; such users are refused.
  std::string authProvider;
};
struct KubeContext {
  std::string cluster;
  std::string user;
  std::string ns;
};
struct KubeConfig {
  std::map<std::string, KubeCluster> clusters;
  std::map<std::string, KubeAuthInfo> users;
  std::map<std::string, KubeContext> contexts;
  std::string currentContext;
  bool Empty() const { return clusters.empty() && users.empty() && contexts.empty() && currentContext.empty(); }
};

// Reads one file's text. Relative file names inside are made absolute against
// dir (the file's directory), and so is a credential command that holds a
// "/" ("./bin/cred"); a bare command name is left for the PATH lookup.
// "-data" members are base64 and come out decoded.
tarqo::Result<KubeConfig> ParseKubeConfig(std::string_view yamlText, std::string_view dir = "");

// The default loading rules: every file of the KUBECONFIG list (":"
// separated, missing files skipped) merged so that the first file naming an
// entry wins, and the first current-context set wins; without KUBECONFIG,
// ~/.kube/config when it exists. No file gives the empty configuration.
tarqo::Result<KubeConfig> LoadKubeConfig();

struct ConfigOverrides {
  std::string context;  // in place of current-context
  std::string cluster;  // in place of the context's cluster
};

// The client configuration of a context. A legacy auth-provider user fails
// with "auth-provider %q is not supported".
tarqo::Result<Config> ClientConfigFor(const KubeConfig& kc, const ConfigOverrides& overrides = {});

// The pod's configuration: KUBERNETES_SERVICE_HOST and _PORT, the service
// account's token file and ca.crt in ServiceAccountDir().
tarqo::Result<Config> InClusterConfig();
// "/var/run/secrets/kubernetes.io/serviceaccount", or what tests set.
std::string ServiceAccountDir();
void SetServiceAccountDir(std::string dir);

// What kubectl would use: the loaded kube configuration and its current
// context; when no file is found and the process runs in a cluster, the
// in-cluster configuration.
tarqo::Result<Config> DefaultClientConfig();

}  // namespace kube
