/*
 * Fetches temporary credentials over HTTP from a container endpoint or the instance metadata
 * service. RemoteProvider picks one from the environment; the chosen provider's Retrieve makes its
 * requests through Exchange and passes the final body to a decoder. Both decoders end in
 * ToRetrieved, which insists on both keys and parses the expiry. Failures on the way are wrapped
 * in errors whose codes name the source.
 */
#include "awssdk/remote.h"

#include <cstdlib>

#include "awssdk/awserr.h"
#include "json/record.h"

namespace awssdk {

namespace {

// An unset variable and an empty one look the same to callers, which test with empty().
std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Hosts the container credentials may reach over plain HTTP: this
// machine's loopback, or the container agent's link-local address.
bool TrustedPlainHost(const std::string& host) { return nethttp::IsLoopbackHost(host) || host == "169.254.170.2"; }

// The JSON answer of both services.
struct CredentialsAnswer {
  // Only the instance path looks at Code and Message; the container path goes straight to the
  // keys.
  std::string Code;
  std::string Message;
  std::string AccessKeyId;
  std::string SecretAccessKey;
  std::string Token;
  std::string Expiration;
};
TARQO_JSON_FIELDS(CredentialsAnswer, {"Code", &T::Code}, {"Message", &T::Message},
                  {"AccessKeyId", &T::AccessKeyId}, {"SecretAccessKey", &T::SecretAccessKey},
                  {"Token", &T::Token}, {"Expiration", &T::Expiration});

struct EndpointError {
  std::string Code;
  std::string Message;
};
TARQO_JSON_FIELDS(EndpointError, {"code", &T::Code}, {"message", &T::Message});

// The caller supplies the provider name stored with the keys and the error code used for failures,
// so both services can share this step.
Result<Retrieved> ToRetrieved(const CredentialsAnswer& a, const char* provider, const char* code) {
  if (a.AccessKeyId.empty() || a.SecretAccessKey.empty())
    return NewError(code, "failed to decode credentials", Error::New("the answer carries no keys"));
  Retrieved r{Value{a.AccessKeyId, a.SecretAccessKey, a.Token, provider}, std::nullopt};
  // Without an expiration the expires member stays nullopt. One that is present but not RFC 3339
  // rejects the whole answer, keys included.
  if (!a.Expiration.empty()) {
    auto t = Time::Parse(Time::RFC3339, a.Expiration);
    if (!t.ok()) return NewError(code, "failed to decode credentials", t.error());
    r.expires = *t;
  }
  return r;
}

struct Answer {
  int status = 0;
  std::string body;
};

// Makes one request and reads its whole answer within the limit. Any HTTP status is returned as an
// Answer; an error means that the request could not be built, sent or read. Callers therefore
// check the result first and the status second.
Result<Answer> Exchange(const Context& parent, nethttp::Client& client, const std::string& method,
                        const std::string& url, const std::vector<std::pair<std::string, std::string>>& headers,
                        tarqo::Duration limit) {
  Context ctx = parent;
  // Starts as a no-op so that each exit below can call it whether or not a timeout was set.
  tarqo::CancelFunc cancel = [] {};
  // A limit of zero or less adds no timeout and leaves only the parent's own.
  if (limit > tarqo::Duration()) std::tie(ctx, cancel) = tarqo::WithTimeout(parent, limit);
  auto req = nethttp::MakeRequest(ctx, method, url, std::string());
  if (!req.ok()) {
    cancel();
    return req.error();
  }
  for (const auto& [k, v] : headers) req->header.Set(k, v);
  // The tokens are the endpoint's, and so is the trust in its answer: a
  // redirect elsewhere is refused, not followed without them.
  req->keepOrigin = true;
  auto resp = client.Do(*req);
  if (!resp.ok()) {
    cancel();
    return resp.error();
  }
  auto all = nethttp::ReadAllLimited(*(*resp)->body);
  (void)(*resp)->body->Close();
  // Comes after the body is read, because the read runs under the same context and an earlier
  // cancel could cut it short.
  cancel();
  if (all.err) return all.err;
  return Answer{(*resp)->statusCode, std::move(all.data)};
}

}  // namespace

Result<Retrieved> DecodeEndpointCredentials(std::string_view body) {
  CredentialsAnswer a;
  if (Error e = tarqo::json::Unmarshal(body, &a))
    return NewError("SerializationError", "failed to decode credentials", e);
  return ToRetrieved(a, "CredentialsEndpointProvider", "CredentialsEndpointError");
}

Result<Retrieved> DecodeInstanceCredentials(std::string_view body) {
  CredentialsAnswer a;
  if (Error e = tarqo::json::Unmarshal(body, &a))
    return NewError("SerializationError", "failed to decode EC2 Role Credentials", e);
  // The service can report a failure inside a well-formed answer, so Code is checked before the
  // keys. Its own code is passed on when there is one, else EC2RoleRequestError.
  if (a.Code != "Success") return NewError(a.Code.empty() ? "EC2RoleRequestError" : a.Code, a.Message);
  return ToRetrieved(a, "EC2RoleProvider", "EC2RoleRequestError");
}

Result<Retrieved> EndpointProvider::Retrieve(const Context& ctx) {
  // The token goes only to the local agent or over TLS.
  auto u = nethttp::ParseURL(url_);
  if (!u.ok()) return NewError("CredentialsEndpointError", "invalid credentials endpoint", u.error());
  if (u->scheme != "https" && !(u->scheme == "http" && TrustedPlainHost(u->Hostname())))
    return NewError("CredentialsEndpointError", "invalid endpoint host, must be loopback or use https");
  std::vector<std::pair<std::string, std::string>> headers{{"Accept", "application/json"}};
  if (!authToken_.empty()) headers.emplace_back("Authorization", authToken_);
  auto a = Exchange(ctx, *client_, "GET", url_, headers, timeout_);
  if (!a.ok()) return NewError("CredentialsEndpointError", "failed to load credentials", a.error());
  if (a->status < 200 || a->status > 299) {
    // The decoding result is ignored on purpose: if the error body is not JSON, the empty fields
    // select the default code and message below, and the status is still reported.
    EndpointError e;
    (void)tarqo::json::Unmarshal(a->body, &e);
    return NewRequestFailure(e.Code.empty() ? "CredentialsEndpointError" : e.Code,
                             e.Message.empty() ? "failed to load credentials" : e.Message, a->status, "");
  }
  return DecodeEndpointCredentials(a->body);
}

// Runs up to three requests in order: a PUT for a session token, a GET for the role name, and a
// GET for that role's credentials. Each later step needs the result of the one before, and each
// has its own one-second limit.
Result<Retrieved> EC2RoleProvider::Retrieve(const Context& ctx) {
  // Just these three spellings switch the lookup off; a value such as "1" does not.
  if (std::string off = Getenv("AWS_EC2_METADATA_DISABLED"); off == "true" || off == "TRUE" || off == "True")
    return NewError("EC2RoleRequestError", "no EC2 instance role found",
                    Error::New("the instance metadata service is disabled"));
  const tarqo::Duration limit = tarqo::Second;
  std::vector<std::pair<std::string, std::string>> headers;
  auto token = Exchange(ctx, *client_, "PUT", endpoint_ + "/latest/api/token",
                        {{"X-aws-ec2-metadata-token-ttl-seconds", "21600"}}, limit);
  // On 200 the token goes with both later requests. On 403, 404 or 405 the headers stay empty and
  // the lookup continues without a token. Another status, such as 500, ends it, as does a failed
  // exchange.
  if (token.ok() && token->status == 200) {
    headers.emplace_back("X-aws-ec2-metadata-token", token->body);
  } else if (token.ok() && token->status != 403 && token->status != 404 && token->status != 405) {
    // Only a service without session tokens answers plain requests.
    return NewRequestFailure("EC2MetadataError", "failed to get session token", token->status, "");
  } else if (!token.ok()) {
    return NewError("EC2RoleRequestError", "no EC2 instance role found", token.error());
  }
  std::string base = endpoint_ + "/latest/meta-data/iam/security-credentials/";
  auto roles = Exchange(ctx, *client_, "GET", base, headers, limit);
  if (!roles.ok()) return NewError("EC2RoleRequestError", "no EC2 instance role found", roles.error());
  // Takes the first line as the role: "app\nother" gives "app". With no newline, find returns npos
  // and the whole body is used.
  std::string role = roles->body.substr(0, roles->body.find('\n'));
  // An empty name with status 200 also means no role, and would otherwise turn the next request
  // into the listing again.
  if (roles->status != 200 || role.empty())
    return NewError("EC2RoleRequestError", "no EC2 instance role found",
                    NewRequestFailure("EC2MetadataError", "failed to make EC2Metadata request", roles->status, ""));
  auto creds = Exchange(ctx, *client_, "GET", base + role, headers, limit);
  if (!creds.ok()) return NewError("EC2RoleRequestError", "failed to get " + role + " EC2 instance role credentials",
                                   creds.error());
  if (creds->status != 200)
    return NewError("EC2RoleRequestError", "failed to get " + role + " EC2 instance role credentials",
                    NewRequestFailure("EC2MetadataError", "failed to make EC2Metadata request", creds->status, ""));
  return DecodeInstanceCredentials(creds->body);
}

// The environment is read once, here; the provider keeps the resulting strings, so later changes
// to the variables do not reach it.
std::shared_ptr<Provider> RemoteProvider(const std::shared_ptr<nethttp::Client>& client) {
  std::string relative = Getenv("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI"), full = Getenv("AWS_CONTAINER_CREDENTIALS_FULL_URI");
  // The relative path wins when both variables are set. It is appended directly to the host, so it
  // has to begin with '/'.
  if (!relative.empty())
    return std::make_shared<EndpointProvider>(client, "http://169.254.170.2" + relative,
                                              Getenv("AWS_CONTAINER_AUTHORIZATION_TOKEN"));
  if (!full.empty())
    return std::make_shared<EndpointProvider>(client, full, Getenv("AWS_CONTAINER_AUTHORIZATION_TOKEN"));
  std::string endpoint = Getenv("AWS_EC2_METADATA_SERVICE_ENDPOINT");
  if (endpoint.empty()) endpoint = "http://169.254.169.254";
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
  return std::make_shared<EC2RoleProvider>(client, endpoint);
}

}  // namespace awssdk
