/*
 * Encodes the question as JSON, posts it and turns the reply into denied positions. Whatever
 * prevents a clear answer, from encoding and transport to an unexpected status or undecodable
 * JSON, comes back as an error. Callers can thus tell it from an empty list, which means that
 * nothing is denied.
 */
#include "authz/client/client.h"

#include "apis/authz/v2/authz.h"
#include "config/urls/urls.h"
#include "http/requests.h"
#include "json/record.h"
#include "log/log.h"
#include "nethttp/client.h"
#include "security/security.h"
#include "utils/sprintf.h"

namespace tarqo::authz::client {

namespace v2 = apis::authz::v2;

Result<std::vector<int64_t>> Client::Eval(const Context& ctx, const std::string& tenant,
                                          const security::Principal* principal,
                                          const std::vector<actions::APIDescriptor>& descriptors) const {
  v2::AuthorizationPostRequest body;
  // A null principal leaves the field at its default; the question is still sent.
  if (principal) body.Principal = {principal->Name(), principal->User(), principal->Claims()};
  for (const auto& d : descriptors) {
    json::Object metadata = json::NewObject();
    for (const auto& [k, v] : d.Metadata) metadata.Set(k, v);
    body.APIDescriptors.push_back({d.Action, d.API, metadata});
  }
  auto encoded = json::Encode(body);
  if (!encoded.ok()) return encoded.error();
  // The base keeps its own path: "/base/" becomes "/base/v1/authorize". An empty tenant gives a
  // null option and no tenant header.
  auto req = http::NewRequest(ctx, "POST", base_.JoinPath({"v1", "authorize"}),
                              nethttp::NewBytesReader(std::move(*encoded)),
                              {http::WithJSONContentType(), tenant.empty() ? nullptr : http::WithTenant(tenant)});
  if (!req.ok()) return req.error();
  req->deadlines.idle = idle_;
  auto sent = nethttp::DefaultClient()->Do(*req);
  if (!sent.ok()) return sent.error();
  std::unique_ptr<nethttp::Response> resp = std::move(*sent);
  auto all = nethttp::ReadAllLimited(*resp->body);
  (void)resp->body->Close();
  int status = resp->statusCode;
  // An answer cut short (a peer fallen silent) allows nothing, whatever its status.
  if (all.err) return all.err;

  std::vector<int64_t> denied;
  // For one descriptor the status alone decides and the body is not decoded. Zero descriptors take
  // the bulk branches.
  if (descriptors.size() == 1) {
    if (status == 401) {
      denied = {0};
    } else if (status != 200) {
      return Errorf("Error from authz server on singleton eval. Got status code %d", status);
    }
  } else if (status == 200) {
    v2::AuthorizationPostResponse answer;
    if (Error err = json::Unmarshal(all.data, &answer)) return err;
    // A missing or null list denies nothing.
    denied = answer.DeniedIndices.value_or(std::vector<int64_t>{});
  } else if (status == 401) {
    for (size_t i = 0; i < descriptors.size(); i++) denied.push_back(int64_t(i));
  } else {
    return Errorf("Error from authz server on bulk eval (%d descriptors). Got status code %d",
                  int64_t(descriptors.size()), status);
  }
  log::Debugf(ctx, "Authorization status for eval (%d descriptors): %v", int64_t(descriptors.size()), denied);
  return denied;
}

Result<std::vector<int64_t>> Eval(const Context& ctx, const std::string& tenant, const security::Principal* principal,
                                  const std::vector<actions::APIDescriptor>& descriptors) {
  // The URL is asked for on each call, and the default idle limit applies.
  return Client(urls::AuthorizationURL()).Eval(ctx, tenant, principal, descriptors);
}

}  // namespace tarqo::authz::client
