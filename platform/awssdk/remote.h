// The remote credential providers: the container credentials endpoint
// (AWS_CONTAINER_CREDENTIALS_RELATIVE_URI or _FULL_URI, with
// AWS_CONTAINER_AUTHORIZATION_TOKEN) and the instance role of the instance
// metadata service (AWS_EC2_METADATA_SERVICE_ENDPOINT, session tokens first,
// plain requests when the service takes none).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "awssdk/credentials.h"
#include "nethttp/client.h"

namespace awssdk {

class EndpointProvider final : public Provider {
 public:
  // The request to the endpoint is given `timeout`, its answer read included.
  EndpointProvider(std::shared_ptr<nethttp::Client> client, std::string url, std::string authToken,
                   tarqo::Duration timeout = 5 * tarqo::Second)
      : client_(std::move(client)), url_(std::move(url)), authToken_(std::move(authToken)), timeout_(timeout) {}
  Result<Retrieved> Retrieve(const Context& ctx) override;

 private:
  std::shared_ptr<nethttp::Client> client_;
  std::string url_;
  std::string authToken_;
  tarqo::Duration timeout_;
};

class EC2RoleProvider final : public Provider {
 public:
  EC2RoleProvider(std::shared_ptr<nethttp::Client> client, std::string endpoint)
      : client_(std::move(client)), endpoint_(std::move(endpoint)) {}
  // Each request to the metadata service is given one second.
  Result<Retrieved> Retrieve(const Context& ctx) override;

 private:
  std::shared_ptr<nethttp::Client> client_;
  std::string endpoint_;
};

// The container endpoint when the environment names one, else the instance role.
std::shared_ptr<Provider> RemoteProvider(const std::shared_ptr<nethttp::Client>& client);

// The answers of the two services, decoded: credentials or an error.
Result<Retrieved> DecodeEndpointCredentials(std::string_view body);
Result<Retrieved> DecodeInstanceCredentials(std::string_view body);

}  // namespace awssdk
