// One signed exchange with a service: its endpoint, the request signed with
// Signature Version 4 and the configuration's credentials, the whole
// response read.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "awssdk/config.h"
#include "nethttp/header.h"

namespace awssdk {

struct ClientInfo {
  std::string ServiceName;  // "sts", "kms", "api.ecr", ...
  std::string SigningName;
  std::string SigningRegion;
  std::string Endpoint;  // URL with scheme
};

// The service's endpoint for the session's configuration: the configured
// endpoint (given a scheme when it has none: http with DisableSSL, else
// https), else the one of the environment (AWS_ENDPOINT_URL_<SERVICE>, then
// AWS_ENDPOINT_URL), else the partition's one for the region.
tarqo::Result<ClientInfo> ResolveClient(const Session& session, const std::string& service);

struct HTTPResult {
  int status = 0;
  nethttp::Header header;
  std::string body;
};

// Sends a request to the client's endpoint; signed unless anonymous.
// Transport failures read "RequestError: send request failed" with the
// failure as cause; any status is a result. A redirect to another origin is
// such a failure, and an answer over 256 MiB (nethttp::kMaxAnswerBytes,
// decompressed) too.
tarqo::Result<HTTPResult> Send(const Context& ctx, const Session& session, const ClientInfo& info,
                               const std::string& method, std::map<std::string, std::string> headers,
                               const std::string& body, bool anonymous = false);

// A client that carries its configuration and session but calls nothing:
// every operation fails. The services the back end reaches only in their
// SQL form (object storage, tables, auto scaling) or not at all in the tool
// (queues, mail, DNS, registries) are of this kind.
class ServiceClient {
 public:
  ServiceClient(std::string service, std::shared_ptr<Session> session)
      : service_(std::move(service)), session_(std::move(session)) {}
  const std::string& ServiceName() const { return service_; }
  const Session& session() const { return *session_; }
  const Config& config() const { return session_->config; }
  // "UnsupportedOperation: <service> <op> is not available in this build".
  Error Unsupported(const std::string& op) const;

 private:
  std::string service_;
  std::shared_ptr<Session> session_;
};

}  // namespace awssdk
