// The REST client of the API server: requests on the HTTP client with the
// configuration's address, TLS settings and credentials; failures as status
// errors (status.h); API warnings logged unless the configuration drops them.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "k8s/config.h"
#include "nethttp/request.h"
#include "utils/context.h"
#include "utils/ferrors/result.h"
#include "utils/time.h"

namespace kube {

using tarqo::Context;

struct RestRequest {
  std::string method = "GET";
  // The absolute API path ("/api/v1/pods"), joined to the host's own path.
  std::string path;
  std::vector<std::pair<std::string, std::string>> query;
  std::string accept = "application/json";
  std::string contentType;
  std::string body;
  // A watch: its answer may be silent for minutes (it carries
  // timeoutSeconds), so the idle deadline of the configuration does not
  // apply to it.
  bool watch = false;
};

struct RestResponse {
  int statusCode = 0;
  std::string contentType;
  std::string body;
};

class execAuthenticator;

class RESTClient {
 public:
  // Fails when a TLS file or the CA cannot be read.
  static tarqo::Result<std::shared_ptr<RESTClient>> New(Config config);

  // Sends the request and reads the whole answer. An answer outside 200-299
  // is a status error (ErrorFromResponse).
  tarqo::Result<RestResponse> Do(const Context& ctx, const RestRequest& r) const;

  // Sends the request and returns once the answer's headers are in, with its
  // body open for reading; an answer outside 200-299 is read and returned as
  // a status error. The request's context ends the exchange.
  tarqo::Result<std::unique_ptr<nethttp::Response>> Stream(const Context& ctx, const RestRequest& r) const;

  const Config& config() const { return config_; }
  // The server URL the paths are joined to.
  const std::string& base() const { return base_; }

 private:
  RESTClient() = default;
  tarqo::Result<std::unique_ptr<nethttp::Response>> send(const Context& ctx, const RestRequest& r, bool* usedExec) const;
  void logWarnings(const nethttp::Response& resp) const;

  Config config_;
  std::string base_;
  std::string caPEM_, certPEM_, keyPEM_;
  std::shared_ptr<execAuthenticator> exec_;
};

// A credential from an exec plugin, cached until it expires.
struct ExecCredential {
  std::string token;
  std::string clientCertificateData;
  std::string clientKeyData;
  std::optional<tarqo::Time> expiration;
};

// Runs the plugin once (no shell, the user's own command with its
// arguments and environment, KUBERNETES_EXEC_INFO set) and reads its output.
// The wait has no bound of its own: when ctx ends first, the plugin's
// process group is killed and the error is ctx's ("exec: executable %s: %w").
tarqo::Result<ExecCredential> RunExecPlugin(const Context& ctx, const ExecConfig& exec, const Config& cluster);

// Reads an ExecCredential document printed by a plugin of apiVersion.
tarqo::Result<ExecCredential> ParseExecCredential(std::string_view output, std::string_view apiVersion);

}  // namespace kube
